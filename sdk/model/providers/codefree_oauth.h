#pragma once
// The CodeFree OAuth client: the resolved configuration (caller's options,
// environment, built-in defaults), the two token requests and how their
// answers and failures are read, the redaction of bodies shown in error
// texts, and the fetch of the user's encrypted API key.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/time/duration.h"
#include "sdk/model/providers/config.h"

namespace nuvrel::sdk::model::providers {

inline constexpr char kCodeFreeTokenPath[] = "/login/oauth/access_token";
inline constexpr char kCodeFreeAuthorizePath[] = "/login/oauth/authorize";
inline constexpr char kCodeFreeAPIKeyPath[] = "/api/acbackend/usermanager/v1/users/apikey";

// Client authentication methods of the refresh request.
inline constexpr char kCodeFreeAuthNone[] = "none";
inline constexpr char kCodeFreeAuthBody[] = "body";
inline constexpr char kCodeFreeAuthBasic[] = "basic";

struct CodeFreeOAuthConfig {
  std::string BaseURL{};                     // normalised, never empty
  std::shared_ptr<HttpClient> HTTPClient{};  // null: the control client
  std::string CredentialPath{};              // never empty
  std::string ClientID{};                    // never empty
  std::string ClientSecret{};                // may be empty
  std::string ClientAuthMethod{};            // "none", "body" or "basic"
};

// A decoded token-endpoint answer.
struct CodeFreeOAuthTokenResponse {
  std::string AccessToken{};
  std::string TokenType{};
  std::string RefreshToken{};
  std::int64_t ExpiresIn = 0;              // seconds
  std::int64_t RefreshTokenExpiresIn = 0;  // seconds
  std::string UserID{};                    // the service sends it as "id_token"
  std::string SessionID{};                 // the service's session token
  std::string OriginalToken{};
  std::string RawDebug{};  // the body, redacted, for error texts
};

// The structured failure of the token endpoint ("error", "error_description"),
// found with base::As.
struct CodeFreeTokenEndpointError : virtual base::ErrorPayload {
  std::string Code{};
  std::string Description{};
};

base::Error NewCodeFreeTokenEndpointError(std::string code, std::string description);

// The CodeFree HTTP clients: a TLS handshake bound of 45 s, the given
// response-header bound (none for zero) and no overall time limit. The
// control client waits at most 90 s for response headers.
std::shared_ptr<HttpClient> NewCodeFreeHTTPClient(base::Duration response_header_timeout);
std::shared_ptr<HttpClient> NewCodeFreeControlHTTPClient();

struct CodeFreeDefaultCredentialPaths {
  std::string Primary;  // ~/.nuvrel/providers/codefree/oauth_creds.json
  std::string Legacy;   // ~/.codefree-cli/oauth_creds.json
};

base::Result<CodeFreeDefaultCredentialPaths> ResolveCodeFreeDefaultCredentialPaths();
// CODEFREE_OAUTH_CREDS_PATH (trimmed, used as it stands) or the primary default.
base::Result<std::string> ResolveCodeFreeCredentialPath();

// Trimmed, the default base URL when empty, then without trailing slashes.
std::string NormalizeCodeFreeBaseURL(std::string_view base_url);
// "none", "body" or "basic", from `method` or else the environment; an
// unknown method is "body", none at all depends on whether there is a secret.
std::string NormalizeCodeFreeClientAuthMethod(std::string_view method,
                                              std::string_view client_secret);

base::Result<CodeFreeOAuthConfig> ResolveCodeFreeOAuthConfig(
    std::string_view base_url, std::shared_ptr<HttpClient> http_client,
    std::string_view credential_path, std::string_view client_id, std::string_view client_secret,
    std::string_view client_auth_method);

// The service's redirect page under the configuration's base URL.
base::Result<std::string> CodeFreeRedirectURI(const CodeFreeOAuthConfig& config);

// Trades an authorization code for a token set (GET, parameters in the
// query, no client authentication).
base::Result<CodeFreeOAuthTokenResponse> ExchangeCodeFreeAuthorizationCode(
    const base::Context& ctx, std::string_view code_verifier, std::string_view code,
    const CodeFreeOAuthConfig& config);

// Trades a refresh token for a new token set (POST form, client
// authentication by the configuration's method).
base::Result<CodeFreeOAuthTokenResponse> RefreshCodeFreeToken(const base::Context& ctx,
                                                              std::string_view refresh_token,
                                                              const CodeFreeOAuthConfig& config);

// The error of a failed token-endpoint answer: a CodeFreeTokenEndpointError
// when the body names one, else the status with the redacted body.
base::Error ReadCodeFreeTokenEndpointError(const base::Response* resp);

// A token answer as JSON, else as a URL-encoded form.
base::Result<CodeFreeOAuthTokenResponse> DecodeCodeFreeTokenResponse(std::string_view body);
// A trimmed decimal 64-bit integer; 0 for anything else.
std::int64_t ParseCodeFreeInt64(std::string_view text);

bool IsCodeFreeSensitiveField(std::string_view key);
// The trimmed text, or "[redacted len=N]" under a sensitive key.
std::string RedactCodeFreeSensitiveField(std::string_view key, std::string_view text);
// The value, or its redacted form under a sensitive key.
base::Json RedactCodeFreeSensitiveValue(std::string_view key, const base::Json& value);
// A body fit for an error text: top-level JSON members or form values under
// sensitive keys are redacted, and so is anything under a sensitive key
// nested deeper in a JSON object or list; other text is returned trimmed.
std::string RedactCodeFreeTokenDebug(std::string_view body);
// `value` with every text or value under a sensitive key redacted, at any
// depth; an object under a sensitive key becomes "[redacted]" whole.
base::Json RedactCodeFreeResponseValue(std::string_view key, const base::Json& value);
// A failure body fit for an error text: JSON redacted at any depth (compact,
// keys sorted), a key=value form redacted per value, other text trimmed.
std::string RedactCodeFreeFailureBody(std::string_view body);

// The user's API key, still encrypted, as the service hands it out.
base::Result<std::string> FetchCodeFreeEncryptedAPIKey(const base::Context& ctx,
                                                       std::string_view session_token,
                                                       std::string_view user_id,
                                                       const CodeFreeOAuthConfig& config);

}  // namespace nuvrel::sdk::model::providers
