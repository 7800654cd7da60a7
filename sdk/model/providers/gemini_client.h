#pragma once
// Our thin client of the Gemini API: where requests go (base URL and API
// version, split from a configured address), the answer records as the API
// defines them, and sending a request body to `models/{model}:generateContent`
// whole or to `:streamGenerateContent?alt=sse` as an event stream. Internal to
// the Gemini adapter.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/http.h"
#include "base/json/json_map.h"
#include "sdk/model/providers/config.h"

namespace nuvrel::sdk::model::providers {

// Used when no base URL / version is configured.
inline constexpr char kGeminiDefaultBaseURL[] = "https://generativelanguage.googleapis.com";
inline constexpr char kGeminiDefaultAPIVersion[] = "v1beta";
// The header that carries the API key.
inline constexpr char kGeminiAPIKeyHeader[] = "x-goog-api-key";

// Where a client sends and the headers it sends along.
struct GeminiHTTPOptions {
  std::string BaseURL;     // empty: the public endpoint
  std::string APIVersion;  // empty: "v1beta"
  base::HttpHeaders Headers;
};

// Whether a path segment names an API version: "v" and digits, optionally
// followed by "alpha", "beta" or "alphabeta" and an optional (signed) number,
// in any case ("v1", "v1beta", "v2alpha3"; not "v1.5" or "v1gamma").
bool LooksLikeGeminiAPIVersion(std::string_view segment);

// The configured base URL split into {base URL, API version}: trimmed and
// without trailing slashes; when the last path segment looks like a version,
// it becomes the version and leaves the URL. Both are empty for a blank URL.
std::pair<std::string, std::string> SplitGeminiBaseURL(std::string_view base_url);

// The options of a configuration: its base URL split as above, and every
// header whose trimmed name is not empty under its canonical name with the
// value exactly as configured.
GeminiHTTPOptions BuildGeminiHTTPOptions(std::string_view base_url,
                                         const std::map<std::string, std::string>& headers);

// ---------------------------------------------------------------------------
// Answer records. Only the fields the adapter reads are kept.

struct GeminiFunctionCall {
  std::string ID;
  std::string Name;
  base::JSONMap Args;  // absent when the API sent none
};

struct GeminiPart {
  std::string Text;
  bool Thought = false;
  std::string ThoughtSignature;  // decoded bytes
  std::optional<GeminiFunctionCall> FunctionCall;
};

struct GeminiContent {
  std::string Role;
  std::vector<GeminiPart> Parts;  // null parts are left out
};

struct GeminiCandidate {
  std::optional<GeminiContent> Content;
  std::string FinishReason;
};

struct GeminiUsageMetadata {
  std::int64_t PromptTokenCount = 0;
  std::int64_t CachedContentTokenCount = 0;
  std::int64_t CandidatesTokenCount = 0;
  std::int64_t TotalTokenCount = 0;
};

struct GeminiResponse {
  std::vector<std::optional<GeminiCandidate>> Candidates;  // null candidates stay as nullopt
  std::optional<GeminiUsageMetadata> UsageMetadata;
  std::string ModelVersion;
};

// Decodes one answer. JSON null gives nullopt.
base::Result<std::optional<GeminiResponse>> ParseGeminiResponse(std::string_view json);

// Receives one streamed answer, or null for an empty item; false stops the
// stream.
using GeminiStreamHandler = std::function<bool(const GeminiResponse* item)>;

// Sends request bodies for one API key. Immutable, so calls may run
// concurrently.
class GeminiClient {
 public:
  // Fails when the API key is empty: the API accepts no call without one.
  static base::Result<GeminiClient> New(std::string api_key, GeminiHTTPOptions options,
                                        std::shared_ptr<HttpClient> http);

  // The whole answer. A failure status gives "gemini: http status %d body=%s".
  base::Result<GeminiResponse> GenerateContent(const base::Context& ctx, std::string_view model,
                                               std::string body) const;

  // The answer as a stream, each item handed to `on_item` on this thread. A
  // failure status, an error event, an undecodable event or a failing body
  // ends the call with that error, and so does a stream that ends before any
  // candidate names its finish reason; `on_item` returning false ends it
  // with success.
  base::Status StreamGenerateContent(const base::Context& ctx, std::string_view model,
                                     std::string body, const GeminiStreamHandler& on_item) const;

  // The address of `method` ("generateContent") for `model` ("gemini-2.5-flash",
  // "models/..." or "tunedModels/..."); the name after the collection is
  // escaped as one path segment.
  std::string URL(std::string_view model, std::string_view method, std::string_view query) const;

 private:
  GeminiClient() = default;
  base::Request NewRequest(std::string url, std::string body) const;

  std::string base_url_;
  std::string api_version_;
  base::HttpHeaders headers_;
  std::shared_ptr<HttpClient> http_;
};

}  // namespace nuvrel::sdk::model::providers
