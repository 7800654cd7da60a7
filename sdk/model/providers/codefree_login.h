#pragma once
// The CodeFree browser login: OAuth 2 authorization code with PKCE (S256),
// whose redirect ends on a short-lived loopback server of this process, and
// the ensure operations that use stored credentials when they are usable and
// otherwise run one login shared by every concurrent caller for the same
// credential file and service.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/duration.h"
#include "sdk/model/providers/codefree_creds.h"
#include "sdk/model/providers/codefree_oauth.h"
#include "sdk/model/providers/config.h"

namespace nuvrel::sdk::model::providers {

inline constexpr char kCodeFreeDefaultCallbackHost[] = "127.0.0.1";

struct CodeFreeAuthOptions {
  std::string BaseURL{};                     // empty: the default base URL
  std::shared_ptr<HttpClient> HTTPClient{};  // null: the control client
  std::string CredentialPath{};              // empty: the credential path
  std::string ClientID{};                    // empty: environment, then built-in default
  std::string ClientSecret{};                // empty: environment, then none
  std::string ClientAuthMethod{};            // empty: environment, then by the secret
  std::string CallbackHost{};                // empty: 127.0.0.1
  int CallbackPort = 0;                      // 0: a free port
  base::Duration LoginTimeout{0};            // zero or less: 300 s
  // Open the browser even when OnAuthorizationURL shows the URL.
  bool OpenBrowser = false;
  // Shows the authorization URL to the user; may be empty.
  std::function<void(const std::string& url)> OnAuthorizationURL{};
};

// One redirect received by the loopback server.
struct CodeFreeOAuthCallback {
  std::string Code{};
  std::string State{};
  std::string Err{};
};

// A running loopback flow; the login that starts it closes it.
class CodeFreeLoginFlowSession {
 public:
  virtual ~CodeFreeLoginFlowSession() = default;
  // Stops the server and frees the port.
  virtual base::Status Close() = 0;
  virtual std::string CodeChallenge() const = 0;
  virtual std::string CodeVerifier() const = 0;
  virtual std::string State() const = 0;
  // The first redirect that carries this flow's state and a code or an
  // error; others are answered with an error page and do not end the wait.
  virtual base::Result<CodeFreeOAuthCallback> Wait(const base::Context& ctx) = 0;
};

// Listens on host:port (0: a free port) and serves the callback path. Only
// GET requests from a loopback peer, addressed to this server and carrying
// the flow's state, count as redirects.
base::Result<std::shared_ptr<CodeFreeLoginFlowSession>> NewCodeFreeLoginFlow(
    const std::string& host, int port);

// Stored credentials when they finalise, else one (shared) browser login.
base::Result<CodeFreeAuthResult> CodeFreeEnsureAuth(const base::Context& ctx,
                                                    const CodeFreeAuthOptions& options);
// True exactly when a login ran and succeeded.
base::Result<bool> CodeFreeEnsureModelSelectionAuth(const base::Context& ctx,
                                                    const CodeFreeAuthOptions& options);
// Runs one browser login and writes the credential file.
base::Result<CodeFreeAuthResult> CodeFreeLogin(const base::Context& ctx,
                                               const CodeFreeAuthOptions& options);

// How many callers wait for the login in flight for this credential path and
// normalised base URL, besides the one running it.
std::size_t CodeFreeLoginWaiters(std::string_view credential_path, std::string_view base_url);

base::Result<std::string> BuildCodeFreeAuthorizationURL(std::string_view state,
                                                        std::string_view code_challenge,
                                                        const CodeFreeOAuthConfig& config);

// `n` secure random bytes in URL-safe base64 without padding.
base::Result<std::string> CodeFreeRandomURLSafe(std::size_t n);
// `n` secure random decimal digits.
base::Result<std::string> CodeFreeRandomDigits(int n);
// The S256 code challenge of a verifier (RFC 7636).
std::string CodeFreeS256(std::string_view verifier);

// Opens `url` with the platform's opener (xdg-open, or open on macOS).
base::Status DefaultCodeFreeOpenBrowser(const std::string& url);
// Writes the URL to standard error with a line asking the user to open it.
void DefaultCodeFreePrintURL(const std::string& url);

}  // namespace nuvrel::sdk::model::providers
