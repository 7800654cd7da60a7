/*
 * Shared provider configuration helpers. They list the known API and auth types and build the
 * default HTTP client with connect and idle timeouts that environment variables can override. They
 * also resolve auth tokens and normalize headers and base URLs. Every header write goes through
 * SetHeader, so ApplyDefaultAuthHeader and ApplyConfiguredHeaders replace an existing field
 * regardless of case instead of adding a second one.
 */
#include "sdk/model/providers/config.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "base/text/text.h"

namespace nuvrel::sdk::model::providers {

namespace {

// The bytes an HTTP header name (a token) may hold.
bool IsTokenByte(unsigned char c) {
  // ASCII letters and digits plus the listed punctuation; bytes at 0x80 and above never match.
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Keeps its connections alive across the calls of the adapter that owns it.
class DefaultHttpClient final : public HttpClient {
 public:
  // Do and Stream are forwarded unchanged to the one base::HttpClient built from these options.
  explicit DefaultHttpClient(base::ClientOptions options) : client_(options) {}

  base::Result<base::Response> Do(const base::Context& ctx, const base::Request& req) override {
    return client_.Do(ctx, req);
  }

  base::Status Stream(const base::Context& ctx, const base::Request& req,
                      const base::OnHead& on_head, const base::OnChunk& on_chunk) override {
    return client_.Stream(ctx, req, on_head, on_chunk);
  }

 private:
  base::HttpClient client_;
};

}  // namespace

const std::vector<std::string_view>& APITypes() {
  static const std::vector<std::string_view> kAll = {
      kAPITypeOpenAI,     kAPITypeOpenAICompatible, kAPITypeDeepSeek,
      kAPITypeMimo,       kAPITypeVolcengine,       kAPITypeVolcengineCodingPlan,
      kAPITypeOpenRouter, kAPITypeAnthropic,        kAPITypeAnthropicCompatible,
      kAPITypeMiniMax,    kAPITypeGemini,           kAPITypeCodeFree,
      kAPITypeOllama,
  };
  return kAll;
}

bool IsKnownAPIType(std::string_view api) {
  return std::ranges::find(APITypes(), api) != APITypes().end();
}

bool IsKnownAuthType(std::string_view auth) {
  return auth == kAuthTypeAPIKey || auth == kAuthTypeBearerToken || auth == kAuthTypeOAuthToken ||
         auth == kAuthTypeNone;
}

std::shared_ptr<HttpClient> NewHttpClient(base::ClientOptions options) {
  const TransportTimeouts defaults = DefaultTransportTimeouts();
  // A zero or negative timeout counts as unset and takes the default, which an environment
  // variable may override; positive values are kept.
  if (options.connect_timeout.count() <= 0) options.connect_timeout = defaults.Connect;
  if (options.idle_timeout.count() <= 0) options.idle_timeout = defaults.Idle;
  return std::make_shared<DefaultHttpClient>(options);
}

namespace {

// A duration variable such as "45s" or "2m"; `fallback` when unset, and
// when it does not parse or is not positive, since a typo must not remove
// the bound.
std::chrono::milliseconds durationVariable(const char* name, std::chrono::milliseconds fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || base::IsBlank(value)) return fallback;
  auto parsed = base::ParseDuration(base::TrimSpace(value));
  if (!parsed || *parsed <= base::Duration::zero()) return fallback;
  // Rounds up, so a positive duration shorter than a millisecond becomes 1ms rather than 0.
  return std::chrono::ceil<std::chrono::milliseconds>(*parsed);
}

}  // namespace

TransportTimeouts DefaultTransportTimeouts() {
  return {.Connect = durationVariable(kConnectTimeoutEnv, kDefaultConnectTimeout),
          .Idle = durationVariable(kIdleTimeoutEnv, kDefaultIdleTimeout)};
}

const base::Error& ErrAuthTokenEmpty() {
  static const base::Error err = base::Error::New("providers: auth token is empty");
  return err;
}

base::Result<std::string> ResolveToken(const AuthConfig& auth) {
  std::string token = base::TrimSpace(auth.Token);
  // With no auth, the token may be empty and is returned trimmed without any check.
  if (auth.Type == kAuthTypeNone) return token;
  if (token.empty()) return std::unexpected(ErrAuthTokenEmpty());
  return token;
}

// Any byte outside the token set leaves the name exactly as given. Otherwise the first letter and
// each letter after a hyphen are upper-cased and the rest lower-cased, so "x-api-KEY" becomes
// "X-Api-Key".
std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!IsTokenByte(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void SetHeader(base::HttpHeaders& headers, std::string_view name, std::string value) {
  // Matching ignores ASCII case, so "authorization" and "Authorization" name the same field.
  auto same = [&](const auto& field) { return base::EqualFold(field.first, name); };
  auto first = std::ranges::find_if(headers, same);
  if (first == headers.end()) {
    headers.emplace_back(std::string(name), std::move(value));
    return;
  }
  // The first match keeps its position but takes the new spelling and value. Later duplicates are
  // erased, so exactly one field remains.
  first->first = std::string(name);
  first->second = std::move(value);
  headers.erase(std::remove_if(first + 1, headers.end(), same), headers.end());
}

void ApplyDefaultAuthHeader(base::Request& req, std::string_view token) {
  SetHeader(req.headers, "Authorization", "Bearer " + std::string(token));
}

void ApplyConfiguredHeaders(base::Request& req, const std::map<std::string, std::string>& headers) {
  // std::map iterates keys in byte order. Two keys that canonicalize alike, such as "X-A" and
  // "x-a", end with the value of "x-a", because uppercase sorts first and the later write wins.
  for (const auto& [key, value] : headers) {
    std::string k = base::TrimSpace(key);
    std::string v = base::TrimSpace(value);
    // Entries that are blank after trimming are dropped, so no empty header is sent.
    if (k.empty() || v.empty()) continue;
    SetHeader(req.headers, CanonicalHeaderKey(k), std::move(v));
  }
}

std::map<std::string, std::string> CloneHeaders(const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : headers) {
    std::string k = base::TrimSpace(key);
    std::string v = base::TrimSpace(value);
    if (k.empty() || v.empty()) continue;
    // Keys that become equal after trimming collide, and the later one in map order wins.
    out[std::move(k)] = std::move(v);
  }
  return out;
}

std::string AnthropicSDKBaseURL(std::string_view base_url) {
  std::string out = base::TrimSpace(base_url);
  if (out.empty()) return std::string(kAnthropicDefaultBaseURL);
  out = base::TrimRight(out, "/");
  if (out.size() >= 3 && base::EqualFold(std::string_view(out).substr(out.size() - 3), "/v1")) {
    out.resize(out.size() - 3);
    out = base::TrimRight(base::TrimSpace(out), "/");
  }
  if (out.empty()) return std::string(kAnthropicDefaultBaseURL);
  return out;
}

}  // namespace nuvrel::sdk::model::providers
