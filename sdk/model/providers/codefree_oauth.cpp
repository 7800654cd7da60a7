/*
 * Implements the CodeFree OAuth client apart from the browser flow: it resolves configuration from
 * arguments, environment and settings, exchanges an authorization code or refresh token at the
 * token endpoint, fetches the encrypted API key, and redacts token-bearing text for errors and
 * debug output. Both token calls build a request and pass it to PerformTokenRequest, which turns a
 * status of 300 or more into a parsed endpoint error and otherwise decodes the body as JSON, then
 * as a form. The redaction helpers share one list of sensitive keys and walk JSON to any depth, so
 * the bodies shown in errors and RawDebug have those keys' values hidden.
 */
#include "sdk/model/providers/codefree_oauth.h"

#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/encoding/base64.h"
#include "base/encoding/url.h"
#include "base/fs/fs.h"
#include "base/json/record_reader.h"
#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "sdk/model/providers/codefree_settings.h"

namespace nuvrel::sdk::model::providers {

namespace {

// Failure bodies are cut to this many bytes before they are parsed or shown.
constexpr std::size_t kFailureBodyLimit = 4096;

// Keys are compared after trimming and lower-casing, so "Access_Token" matches as well.
constexpr std::array<std::string_view, 13> kSensitiveFields = {
    "code",          "apikey",        "userid",         "api_key",    "user_id",
    "id_token",      "ori_token",     "sessionid",      "session_id", "access_token",
    "authorization", "refresh_token", "ori_session_id",
};

// Returns the first non-empty candidate; every candidate is evaluated before the call, so each
// lookup runs even when an earlier one wins.
std::string FirstNonEmpty(std::initializer_list<std::string> values) {
  for (const std::string& v : values) {
    if (!v.empty()) return v;
  }
  return "";
}

// The first value of `key`, or empty text.
std::string FirstValue(const base::Values& values, const std::string& key) {
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return "";
  return it->second.front();
}

// Picks one of four messages by which parts remain after trimming; for example, code
// "invalid_grant" with an empty description gives "providers: codefree token endpoint error
// invalid_grant".
std::string TokenEndpointErrorText(std::string_view code, std::string_view description) {
  const std::string c = base::TrimSpace(code);
  const std::string d = base::TrimSpace(description);
  if (!c.empty() && !d.empty()) {
    return base::Sprintf("providers: codefree token endpoint error %s: %s", c, d);
  }
  if (!c.empty()) return base::Sprintf("providers: codefree token endpoint error %s", c);
  if (!d.empty()) return base::Sprintf("providers: codefree token endpoint error: %s", d);
  return "providers: codefree token endpoint error";
}

// A client set in the config wins; otherwise the current hooks' control client factory supplies
// one on every call.
std::shared_ptr<HttpClient> ClientOf(const CodeFreeOAuthConfig& config) {
  if (config.HTTPClient) return config.HTTPClient;
  return CurrentCodeFreeHooks().ControlHTTPClientFactory();
}

std::string TokenEndpoint(const CodeFreeOAuthConfig& config) {
  return config.BaseURL + kCodeFreeTokenPath;
}

// Sends one token request and reads its answer.
base::Result<CodeFreeOAuthTokenResponse> PerformTokenRequest(const base::Context& ctx,
                                                             const base::Request& req,
                                                             const CodeFreeOAuthConfig& config) {
  // Transport errors pass through unchanged; any status of 300 or more that reaches here becomes
  // an endpoint error read from the body.
  auto resp = ClientOf(config)->Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status >= 300) return std::unexpected(ReadCodeFreeTokenEndpointError(&*resp));
  // A decode failure wraps the decode error and appends the redacted body; on success the redacted
  // body is kept as RawDebug.
  auto decoded = DecodeCodeFreeTokenResponse(resp->body);
  if (!decoded) {
    return std::unexpected(base::Errorf("%w; token response=%s", decoded.error(),
                                        RedactCodeFreeTokenDebug(resp->body)));
  }
  decoded->RawDebug = RedactCodeFreeTokenDebug(resp->body);
  return decoded;
}

// The authorization-code exchange: parameters in the query, nothing else.
base::Result<CodeFreeOAuthTokenResponse> DoCodeFreeAuthCodeTokenRequest(
    const base::Context& ctx, const base::Values& params, const CodeFreeOAuthConfig& config) {
  base::Request req;
  req.method = "GET";
  req.url = TokenEndpoint(config);
  // Parameters go in the URL; an empty set leaves no trailing '?'.
  const std::string query = base::EncodeQuery(params);
  if (!query.empty()) req.url += "?" + query;
  return PerformTokenRequest(ctx, req, config);
}

// The refresh: a form body with the configured client authentication.
base::Result<CodeFreeOAuthTokenResponse> DoCodeFreeTokenRequest(const base::Context& ctx,
                                                                base::Values params,
                                                                const CodeFreeOAuthConfig& config) {
  base::Request req;
  req.method = "POST";
  req.url = TokenEndpoint(config);
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // Body authentication adds client_secret to the form, and basic authentication sends base64 of
  // "id:secret"; any other method, including none, sends neither.
  if (config.ClientAuthMethod == kCodeFreeAuthBody) {
    params["client_secret"] = {config.ClientSecret};
  } else if (config.ClientAuthMethod == kCodeFreeAuthBasic) {
    req.headers.emplace_back(
        "Authorization",
        "Basic " + base::Base64StdEncode(config.ClientID + ":" + config.ClientSecret));
  }
  req.body = base::EncodeQuery(params);
  return PerformTokenRequest(ctx, req, config);
}

// The trimmed top-level string member `key`; empty when absent or not a string.
std::string StringMember(const base::Json& obj, const std::string& key) {
  // A value that is not a string counts as absent instead of failing the decode.
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return base::TrimSpace(it->get<std::string>());
}

// Go's json.Unmarshal into the token record; nullopt when that fails.
std::optional<CodeFreeOAuthTokenResponse> DecodeTokenJSON(std::string_view body) {
  auto parsed = base::Parse(body);
  if (!parsed) return std::nullopt;
  const base::Json& obj = *parsed;
  CodeFreeOAuthTokenResponse out;
  std::string id, session, original;
  // The reader checks each listed field's type; a wrong type, such as text where expires_in
  // expects a number, makes the whole JSON decode fail, and the caller then falls back to form
  // parsing.
  base::RecordReader r(obj, "providers.codeFreeOAuthTokenResponse");
  r.String("access_token", out.AccessToken);
  r.String("token_type", out.TokenType);
  r.String("refresh_token", out.RefreshToken);
  r.Int("expires_in", out.ExpiresIn);
  r.Int("refresh_token_expires_in", out.RefreshTokenExpiresIn);
  r.String("id_token", id);
  r.String("ori_session_id", session);
  r.String("ori_token", original);
  if (r.Err()) return std::nullopt;
  // The user id prefers id_token, then userId, user_id and uid, and the session id prefers
  // ori_session_id, then session_id; for example, {"uid":"7"} gives UserID "7".
  if (obj.is_object()) {
    out.UserID = FirstNonEmpty({base::TrimSpace(id), StringMember(obj, "userId"),
                                StringMember(obj, "user_id"), StringMember(obj, "uid")});
    out.SessionID = FirstNonEmpty({base::TrimSpace(session), StringMember(obj, "ori_session_id"),
                                   StringMember(obj, "session_id")});
  }
  out.OriginalToken = base::TrimSpace(original);
  return out;
}

}  // namespace

// The message is built from the trimmed parts, while the payload keeps the code and description
// exactly as received.
base::Error NewCodeFreeTokenEndpointError(std::string code, std::string description) {
  std::string text = TokenEndpointErrorText(code, description);
  CodeFreeTokenEndpointError payload;
  payload.Code = std::move(code);
  payload.Description = std::move(description);
  return base::Error::WithPayload(std::move(text), std::move(payload));
}

// The TLS handshake is bounded at 45 seconds; the header wait is the caller's duration truncated
// to whole milliseconds.
std::shared_ptr<HttpClient> NewCodeFreeHTTPClient(base::Duration response_header_timeout) {
  base::ClientOptions options;
  options.tls_handshake_timeout = std::chrono::seconds(45);
  options.response_header_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(response_header_timeout);
  return NewHttpClient(options);
}

std::shared_ptr<HttpClient> NewCodeFreeControlHTTPClient() {
  // Allows 90 seconds for response headers.
  return NewCodeFreeHTTPClient(std::chrono::seconds(90));
}

// Both paths lie under the home directory, the primary under .nuvrel and the legacy one under
// .codefree-cli; a failed home lookup is wrapped with context.
base::Result<CodeFreeDefaultCredentialPaths> ResolveCodeFreeDefaultCredentialPaths() {
  auto home = base::HomeDir();
  if (!home) {
    return std::unexpected(base::Errorf("providers: resolve codefree home dir: %w", home.error()));
  }
  return CodeFreeDefaultCredentialPaths{
      .Primary = base::path::Join(*home, ".nuvrel", "providers/codefree", "oauth_creds.json"),
      .Legacy = base::path::Join(*home, ".codefree-cli", "oauth_creds.json"),
  };
}

// A non-empty path from the environment wins over the primary default.
base::Result<std::string> ResolveCodeFreeCredentialPath() {
  std::string from_env = CodeFreeEnv(kCodeFreeCredsPathEnv);
  if (!from_env.empty()) return from_env;
  auto paths = ResolveCodeFreeDefaultCredentialPaths();
  if (!paths) return std::unexpected(paths.error());
  return paths->Primary;
}

std::string NormalizeCodeFreeBaseURL(std::string_view base_url) {
  std::string out = base::TrimSpace(base_url);
  if (out.empty()) out = base::TrimSpace(CodeFreeSettings().DefaultBaseURL);
  return base::TrimRight(out, "/");
}

// An explicit method, or else the environment's, is lower-cased and kept when it names a known
// method. With no method at all, the choice depends on the secret: none without one, body with
// one. An unknown name also gives body.
std::string NormalizeCodeFreeClientAuthMethod(std::string_view method,
                                              std::string_view client_secret) {
  std::string m = base::TrimSpace(method);
  if (m.empty()) m = CodeFreeEnv(kCodeFreeClientAuthMethodEnv);
  m = base::ToLower(m);
  if (m == kCodeFreeAuthNone || m == kCodeFreeAuthBasic || m == kCodeFreeAuthBody) return m;
  if (m.empty() && base::TrimSpace(client_secret).empty()) return kCodeFreeAuthNone;
  return kCodeFreeAuthBody;
}

// Takes each field from the argument first, then from the environment, then from settings, and
// fails when no base URL or client id results. The auth method is resolved after the secret
// because its default depends on whether a secret exists.
base::Result<CodeFreeOAuthConfig> ResolveCodeFreeOAuthConfig(
    std::string_view base_url, std::shared_ptr<HttpClient> http_client,
    std::string_view credential_path, std::string_view client_id, std::string_view client_secret,
    std::string_view client_auth_method) {
  CodeFreeOAuthConfig config;
  config.CredentialPath = base::TrimSpace(credential_path);
  if (config.CredentialPath.empty()) {
    auto path = ResolveCodeFreeCredentialPath();
    if (!path) return std::unexpected(path.error());
    config.CredentialPath = std::move(*path);
  }
  config.ClientSecret =
      FirstNonEmpty({base::TrimSpace(client_secret), CodeFreeEnv(kCodeFreeClientSecretEnv)});
  config.BaseURL = NormalizeCodeFreeBaseURL(base_url);
  if (config.BaseURL.empty()) config.BaseURL = NormalizeCodeFreeBaseURL("");
  if (config.BaseURL.empty()) {
    return std::unexpected(base::Error::New("providers: codefree base url is not configured"));
  }
  config.ClientID = FirstNonEmpty({base::TrimSpace(client_id), CodeFreeEnv(kCodeFreeClientIDEnv),
                                   base::TrimSpace(CodeFreeSettings().DefaultClientID)});
  if (config.ClientID.empty()) {
    return std::unexpected(base::Error::New("providers: codefree oauth client id is empty"));
  }
  config.ClientAuthMethod =
      NormalizeCodeFreeClientAuthMethod(client_auth_method, config.ClientSecret);
  config.HTTPClient = std::move(http_client);
  return config;
}

base::Result<std::string> CodeFreeRedirectURI(const CodeFreeOAuthConfig& config) {
  std::string page = base::TrimSpace(CodeFreeSettings().RedirectPath);
  if (page.empty()) {
    return std::unexpected(
        base::Error::New("providers: codefree oauth redirect page is not configured"));
  }
  if (!page.starts_with('/')) page.insert(0, "/");
  return config.BaseURL + page;
}

base::Result<CodeFreeOAuthTokenResponse> ExchangeCodeFreeAuthorizationCode(
    const base::Context& ctx, std::string_view code_verifier, std::string_view code,
    const CodeFreeOAuthConfig& config) {
  // The redirect URI is resolved first, so a missing redirect page fails before any request is
  // sent.
  auto redirect_uri = CodeFreeRedirectURI(config);
  if (!redirect_uri) return std::unexpected(redirect_uri.error());
  base::Values params;
  params["client_id"] = {config.ClientID};
  const std::string verifier = base::TrimSpace(code_verifier);
  // The verifier is sent only when it is non-blank, so an exchange without PKCE omits it.
  if (!verifier.empty()) params["code_verifier"] = {verifier};
  params["code"] = {base::TrimSpace(code)};
  params["grant_type"] = {"authorization_code"};
  params["redirect_uri"] = {*redirect_uri};
  return DoCodeFreeAuthCodeTokenRequest(ctx, params, config);
}

base::Result<CodeFreeOAuthTokenResponse> RefreshCodeFreeToken(const base::Context& ctx,
                                                              std::string_view refresh_token,
                                                              const CodeFreeOAuthConfig& config) {
  // A refresh goes through the POST form path, which adds client authentication; the code exchange
  // sends none.
  base::Values params;
  params["refresh_token"] = {base::TrimSpace(refresh_token)};
  params["client_id"] = {config.ClientID};
  params["grant_type"] = {"refresh_token"};
  return DoCodeFreeTokenRequest(ctx, std::move(params), config);
}

// Tries the body as a form, then as JSON, for error and error_description, and the first that
// yields either becomes a typed endpoint error; a JSON body read as a form has no error key and
// falls through. Otherwise the error carries the status alone, or the status and the redacted
// body.
base::Error ReadCodeFreeTokenEndpointError(const base::Response* resp) {
  if (resp == nullptr) return base::Error::New("providers: empty codefree token response");
  const std::string text =
      base::TrimSpace(std::string_view(resp->body).substr(0, kFailureBodyLimit));
  if (auto form = base::ParseQuery(text)) {
    std::string code = FirstValue(*form, "error");
    std::string description = FirstValue(*form, "error_description");
    if (!code.empty() || !description.empty()) {
      return NewCodeFreeTokenEndpointError(std::move(code), std::move(description));
    }
  }
  if (auto parsed = base::Parse(text); parsed && parsed->is_object()) {
    std::string code, description;
    base::RecordReader r(*parsed, "providers.codeFreeOAuthErrorResponse");
    r.String("error", code);
    r.String("error_description", description);
    if (!r.Err() && (!code.empty() || !description.empty())) {
      return NewCodeFreeTokenEndpointError(std::move(code), std::move(description));
    }
  }
  if (text.empty()) {
    return base::Errorf("providers: codefree token endpoint http status %d", resp->status);
  }
  // Failure bodies may echo tokens back; they are shown redacted.
  return base::Errorf("providers: codefree token endpoint http status %d body=%s", resp->status,
                      RedactCodeFreeFailureBody(text));
}

// JSON is tried on the untrimmed body first; if that fails, the trimmed text is read as a form,
// which must hold at least one of access_token, id_token or refresh_token. Form numbers that do
// not parse become 0.
base::Result<CodeFreeOAuthTokenResponse> DecodeCodeFreeTokenResponse(std::string_view body) {
  const std::string trimmed = base::TrimSpace(body);
  if (trimmed.empty()) {
    return std::unexpected(base::Error::New("providers: empty codefree token response"));
  }
  if (auto from_json = DecodeTokenJSON(body)) return std::move(*from_json);

  auto form = base::ParseQuery(trimmed);
  if (!form) return std::unexpected(form.error());
  auto value = [&](const char* key) { return base::TrimSpace(FirstValue(*form, key)); };
  if (value("access_token").empty() && value("id_token").empty() &&
      value("refresh_token").empty()) {
    return std::unexpected(
        base::Error::New("providers: unsupported codefree token response format"));
  }
  CodeFreeOAuthTokenResponse out;
  out.AccessToken = value("access_token");
  out.TokenType = value("token_type");
  out.RefreshToken = value("refresh_token");
  out.UserID = FirstNonEmpty({value("id_token"), value("userId"), value("user_id"), value("uid")});
  out.SessionID = FirstNonEmpty({value("ori_session_id"), value("session_id")});
  out.OriginalToken = value("ori_token");
  out.ExpiresIn = ParseCodeFreeInt64(value("expires_in"));
  out.RefreshTokenExpiresIn = ParseCodeFreeInt64(value("refresh_token_expires_in"));
  return out;
}

// Returns 0 instead of an error for empty text, a sign after '+', trailing characters or values
// outside int64; for example, " +42 " gives 42, "-5" gives -5 and "12a" gives 0.
std::int64_t ParseCodeFreeInt64(std::string_view text) {
  const std::string s = base::TrimSpace(text);
  std::string_view digits = s;
  // from_chars takes a minus but not a plus; Go's ParseInt takes both.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('+') || digits.starts_with('-')) return 0;
  }
  if (digits.empty()) return 0;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

bool IsCodeFreeSensitiveField(std::string_view key) {
  const std::string k = base::ToLower(base::TrimSpace(key));
  for (std::string_view name : kSensitiveFields) {
    if (k == name) return true;
  }
  return false;
}

// Non-sensitive values come back trimmed; a non-empty sensitive value keeps only its length, so
// access_token "abc" gives "[redacted len=3]".
std::string RedactCodeFreeSensitiveField(std::string_view key, std::string_view text) {
  std::string t = base::TrimSpace(text);
  if (!IsCodeFreeSensitiveField(key) || t.empty()) return t;
  return base::Sprintf("[redacted len=%d]", t.size());
}

// A sensitive value that is not a string loses its content, but null stays null, so the output
// still shows which values were absent.
base::Json RedactCodeFreeSensitiveValue(std::string_view key, const base::Json& value) {
  if (!IsCodeFreeSensitiveField(key)) return value;
  if (value.is_string()) return RedactCodeFreeSensitiveField(key, value.get<std::string>());
  if (value.is_null()) return nullptr;
  return "[redacted]";
}

// JSON objects with members and JSON arrays are re-marshaled with sorted keys and sensitive values
// hidden. An empty object or a JSON scalar goes on to the form attempt, where each value is
// redacted by its own key, and anything else is returned trimmed. An empty body gives two quote
// characters, an empty JSON string.
std::string RedactCodeFreeTokenDebug(std::string_view body) {
  const std::string trimmed = base::TrimSpace(body);
  if (trimmed.empty()) return "\"\"";
  // keep_number_text keeps numbers as written, so re-marshaling does not change how they look.
  if (auto parsed = base::Parse(body, {.keep_number_text = true});
      parsed && ((parsed->is_object() && !parsed->empty()) || parsed->is_array())) {
    // A member under a sensitive key is redacted as it stands; the others
    // are searched at any depth, so a token in a wrapper record is hidden too.
    if (parsed->is_array()) {
      return base::MustMarshal(base::SortKeys(RedactCodeFreeResponseValue("", *parsed)));
    }
    base::Json redacted = base::Json::object();
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      redacted[it.key()] = IsCodeFreeSensitiveField(it.key())
                               ? RedactCodeFreeSensitiveValue(it.key(), it.value())
                               : RedactCodeFreeResponseValue(it.key(), it.value());
    }
    return base::MustMarshal(base::SortKeys(redacted));
  }
  if (auto form = base::ParseQuery(trimmed); form && !form->empty()) {
    base::Values redacted;
    for (const auto& [key, values] : *form) {
      std::vector<std::string>& out = redacted[key];
      for (const std::string& v : values) out.push_back(RedactCodeFreeSensitiveField(key, v));
    }
    return base::EncodeQuery(redacted);
  }
  return trimmed;
}

// Walks objects and arrays to any depth; array elements inherit their parent's key, so both
// elements of ["a","b"] under refresh_token are redacted.
base::Json RedactCodeFreeResponseValue(std::string_view key, const base::Json& value) {
  // A record under a sensitive key goes whole: its own keys need not say
  // what it holds ({"access_token":{"value":"..."}}).
  if (value.is_object() && IsCodeFreeSensitiveField(key)) return "[redacted]";
  if (value.is_object()) {
    base::Json out = base::Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[it.key()] = RedactCodeFreeResponseValue(it.key(), it.value());
    }
    return out;
  }
  if (value.is_array()) {
    base::Json out = base::Json::array();
    for (const base::Json& element : value)
      out.push_back(RedactCodeFreeResponseValue(key, element));
    return out;
  }
  if (value.is_string()) return RedactCodeFreeSensitiveField(key, value.get<std::string>());
  return RedactCodeFreeSensitiveValue(key, value);
}

// Any JSON, a scalar included, is redacted and re-marshaled with sorted keys; otherwise text
// holding key=value pairs is redacted as a form, and anything else is returned trimmed.
std::string RedactCodeFreeFailureBody(std::string_view body) {
  const std::string trimmed = base::TrimSpace(body);
  if (auto parsed = base::Parse(trimmed, {.keep_number_text = true})) {
    return base::MustMarshal(base::SortKeys(RedactCodeFreeResponseValue("", *parsed)));
  }
  // Plain text would read as a form with one empty value; only text that
  // holds key=value pairs is treated as a form.
  if (trimmed.find('=') != std::string::npos) {
    if (auto form = base::ParseQuery(trimmed); form && !form->empty()) {
      return RedactCodeFreeTokenDebug(trimmed);
    }
  }
  return trimmed;
}

// Sends the session token and user id as headers along with projectId 0. A failure status yields
// an error that shows those two only by their lengths, plus the redacted body. On success the
// response must hold a string encryptedApiKey that is not blank after trimming.
base::Result<std::string> FetchCodeFreeEncryptedAPIKey(const base::Context& ctx,
                                                       std::string_view session_token,
                                                       std::string_view user_id,
                                                       const CodeFreeOAuthConfig& config) {
  const std::string session = base::TrimSpace(session_token);
  const std::string user = base::TrimSpace(user_id);
  base::Request req;
  req.method = "GET";
  req.url = config.BaseURL + kCodeFreeAPIKeyPath;
  req.headers = {{"sessionId", session}, {"userId", user}, {"projectId", "0"}};
  auto resp = ClientOf(config)->Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());

  if (resp->status >= 300) {
    const std::string text =
        base::TrimSpace(std::string_view(resp->body).substr(0, kFailureBodyLimit));
    const std::string shown_user = RedactCodeFreeSensitiveField("id_token", user);
    const std::string shown_token = RedactCodeFreeSensitiveField("access_token", session);
    if (text.empty()) {
      return std::unexpected(base::Errorf(
          "providers: codefree user apikey request failed userId=%s accessToken=%s http status %d",
          shown_user, shown_token, resp->status));
    }
    return std::unexpected(
        base::Errorf("providers: codefree user apikey request failed userId=%s accessToken=%s "
                     "http status %d body=%s",
                     shown_user, shown_token, resp->status, RedactCodeFreeFailureBody(text)));
  }

  base::Json doc;
  if (auto consumed = base::DecodeFirst(resp->body, doc); !consumed) {
    return std::unexpected(consumed.error());
  }
  std::string key;
  std::int64_t opt_result = 0;  // read for its type only
  base::RecordReader r(doc, "providers.codeFreeAPIKeyResponse");
  r.String("encryptedApiKey", key);
  r.Int("optResult", opt_result);
  // A wrong type for either field, optResult included, fails the call with the reader's error.
  if (auto ok = r.Status(); !ok) return std::unexpected(ok.error());
  std::string encrypted = base::TrimSpace(key);
  if (encrypted.empty()) {
    return std::unexpected(
        base::Error::New("providers: codefree user apikey response missing encryptedApiKey"));
  }
  return encrypted;
}

}  // namespace nuvrel::sdk::model::providers
