#pragma once
// The provider configuration of one model alias, the HTTP client the adapters
// send with, and the small header helpers several adapters share.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/http.h"
#include "base/json/json_map.h"
#include "base/time/duration.h"
#include "sdk/model/retry.h"

namespace nuvrel::sdk::model::providers {

// The wire API of a configuration, compared exactly as written.
using APIType = std::string;

inline constexpr std::string_view kAPITypeOpenAI = "openai";
inline constexpr std::string_view kAPITypeOpenAICompatible = "openai_compatible";
inline constexpr std::string_view kAPITypeDeepSeek = "deepseek";
inline constexpr std::string_view kAPITypeMimo = "mimo";
inline constexpr std::string_view kAPITypeVolcengine = "volcengine";
inline constexpr std::string_view kAPITypeVolcengineCodingPlan = "volcengine_coding_plan";
inline constexpr std::string_view kAPITypeOpenRouter = "openrouter";
inline constexpr std::string_view kAPITypeAnthropic = "anthropic";
inline constexpr std::string_view kAPITypeAnthropicCompatible = "anthropic_compatible";
inline constexpr std::string_view kAPITypeMiniMax = "minimax";
inline constexpr std::string_view kAPITypeGemini = "gemini";
inline constexpr std::string_view kAPITypeCodeFree = "codefree";
inline constexpr std::string_view kAPITypeOllama = "ollama";

// Every APIType the factory accepts, in table order.
const std::vector<std::string_view>& APITypes();
bool IsKnownAPIType(std::string_view api);

// How the token is presented, compared exactly as written.
using AuthType = std::string;

inline constexpr std::string_view kAuthTypeAPIKey = "api_key";
inline constexpr std::string_view kAuthTypeBearerToken = "bearer_token";
inline constexpr std::string_view kAuthTypeOAuthToken = "oauth_token";
inline constexpr std::string_view kAuthTypeNone = "none";

bool IsKnownAuthType(std::string_view auth);

struct AuthConfig {
  AuthType Type{};         // empty: the API kind's default, filled at registration
  std::string TokenEnv{};  // resolved by the caller, never read here
  std::string Token{};
  std::string CredentialRef{};
  std::string HeaderKey{};  // custom credential header (Anthropic adapter only)
  std::string Prefix{};     // word before the token in that header
};

struct OpenRouterConfig {
  std::vector<std::string> Models{};
  std::string Route{};
  base::JSONMap Provider{};
  std::vector<std::string> Transforms{};
  std::vector<base::JSONMap> Plugins{};
};

// The seam every adapter sends through. The default client speaks
// base/http; tests and the CodeFree adapter may bring their own.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends `req` and reads the whole answer. A failure status is an answer.
  virtual base::Result<base::Response> Do(const base::Context& ctx, const base::Request& req) = 0;
  // Sends `req` and hands the answer over as it arrives, on this thread.
  virtual base::Status Stream(const base::Context& ctx, const base::Request& req,
                              const base::OnHead& on_head, const base::OnChunk& on_chunk) = 0;
};

// The transport bounds of every provider call: connecting, and any stretch
// without a byte from the server. Each is settable by its variable (a
// duration such as "45s" or "10m").
inline constexpr char kConnectTimeoutEnv[] = "NUVREL_CONNECT_TIMEOUT";
inline constexpr char kIdleTimeoutEnv[] = "NUVREL_IDLE_TIMEOUT";
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{30'000};
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout{300'000};
struct TransportTimeouts {
  std::chrono::milliseconds Connect{0};
  std::chrono::milliseconds Idle{0};
};
// The bounds in force: the variables when set to a positive duration, else
// the defaults.
TransportTimeouts DefaultTransportTimeouts();

// A client over base/http with `options` and no overall time limit, which
// keeps its connections alive between calls. A connect or idle time-out left
// at zero takes DefaultTransportTimeouts().
std::shared_ptr<HttpClient> NewHttpClient(base::ClientOptions options = {});

// One model alias. Adapters take a shallow copy: the header map is a value,
// the client is shared.
struct Config {
  std::string Alias{};
  std::string Provider{};
  APIType API{};
  std::string Model{};
  std::string BaseURL{};
  std::map<std::string, std::string> Headers{};
  std::shared_ptr<HttpClient> HTTPClient{};  // null: each adapter makes its default
  base::Duration Timeout{0};
  std::int64_t MaxOutputTok = 0;
  std::int64_t ContextWindowTokens = 0;
  // Carried for the layers above; the adapters read the per-call request instead.
  std::vector<std::string> ReasoningLevels{};
  std::string ReasoningMode{};
  std::vector<std::string> SupportedReasoningEfforts{};
  std::string DefaultReasoningEffort{};
  std::string ThinkingMode{};
  std::int64_t ThinkingBudget = 0;
  std::string ReasoningEffort{};
  OpenRouterConfig OpenRouter{};
  AuthConfig Auth{};
  model::RetryConfig Retry{};
};

// The token to present: the trimmed token, which must not be empty unless the
// auth type is exactly "none" (else ErrAuthTokenEmpty).
base::Result<std::string> ResolveToken(const AuthConfig& auth);
// "providers: auth token is empty", compared by identity, so a caller that
// knows where a token was looked for can say so.
const base::Error& ErrAuthTokenEmpty();

// Go's http.CanonicalHeaderKey: "x-api-key" -> "X-Api-Key". Names holding a
// space or other byte not allowed in a header name are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Sets header `name` to `value`, replacing every earlier field of that name
// (compared case-insensitively) at the place of the first one.
void SetHeader(base::HttpHeaders& headers, std::string_view name, std::string value);

// Authorization: "Bearer <token>", also for an empty token.
void ApplyDefaultAuthHeader(base::Request& req, std::string_view token);

// Sets each configured header whose trimmed name and value are not empty,
// under the canonical name, replacing earlier values.
void ApplyConfiguredHeaders(base::Request& req, const std::map<std::string, std::string>& headers);

// The map with names and values trimmed and empty entries dropped.
std::map<std::string, std::string> CloneHeaders(const std::map<std::string, std::string>& headers);

// The public Anthropic API, the default base address of the Anthropic adapter.
inline constexpr std::string_view kAnthropicDefaultBaseURL = "https://api.anthropic.com";

// The base address for the Anthropic adapter: trimmed, without trailing
// slashes and without a trailing "/v1" in any case; the public API when
// nothing is left.
std::string AnthropicSDKBaseURL(std::string_view base_url);

}  // namespace nuvrel::sdk::model::providers
