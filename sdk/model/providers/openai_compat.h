#pragma once
// The adapter for any endpoint that speaks the OpenAI Chat Completions API:
// one model request becomes one POST to <base>/chat/completions, answered
// whole or as server-sent events, and comes back as "part_delta" events and
// one closing "turn_done" event. The wire records and the conversions other
// adapters reuse are in openai_compat_shared.h.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/duration.h"
#include "sdk/model/model.h"
#include "sdk/model/providers/config.h"
#include "sdk/model/providers/http_errors.h"
#include "sdk/model/providers/openai_compat_shared.h"

namespace nuvrel::sdk::model::providers {

// The plain adapter of `config`: no reasoning replay, the effort sent by
// ApplyOpenAIReasoning, schema output sent as a JSON schema. `token` is the
// resolved credential, sent as a bearer token even when empty. The adapter
// also offers ProviderNamer and ContextWindowReporter.
std::shared_ptr<LLM> NewOpenAICompat(std::string token, Config config);

// The same adapter with other switches, as the presets build it.
std::shared_ptr<LLM> NewOpenAICompatWithOptions(std::string token, Config config,
                                                OpenAICompatOptions options);

// What differs between the OpenAI-style adapters once a request is encoded:
// how a whole reply becomes the closing event, how a streamed chunk is
// folded (null: the shared fold) and how the accumulated stream becomes it.
struct OpenAICompatReplyHandling {
  std::function<base::Result<StreamEvent>(std::string_view body)> whole;
  OpenAICompatChunkFold fold;
  std::function<StreamEvent(const OpenAIStreamAccumulator& acc)> done;
};

// Where and how the OpenAI-style adapters send: a POST of a JSON body to
// <base>/chat/completions with Content-Type, the bearer token and then the
// configured headers. Immutable, so calls may run concurrently.
class OpenAICompatEndpoint {
 public:
  // The base URL loses its trailing slashes; the headers are cleaned; with no
  // client configured a default one with no time-out of its own is used.
  OpenAICompatEndpoint(const Config& config, std::string token);

  // The whole reply's body. The call is bounded by the configured time-out
  // when that is above zero. A status above 299 gives StatusError.
  // `sent`, when given, gets the body back once sent, for reuse.
  base::Result<std::string> Post(const base::Context& ctx, std::string body,
                                 std::string* sent = nullptr) const;

  // The reply as server-sent events, each event's data handed to `handler`.
  // Streams are bounded only by `ctx`.
  // On success, whether "[DONE]" ended the stream.
  base::Result<bool> Stream(const base::Context& ctx, std::string body, const SSEHandler& handler,
                            std::string* sent = nullptr) const;

  // One model call: sends `body` and yields what the reply gives, by
  // `handling`. A stream that ends before "[DONE]" or a finish reason is an
  // IncompleteStreamError. `sent` as for Post.
  void Generate(const base::Context& ctx, std::string body, bool stream,
                const OpenAICompatReplyHandling& handling,
                const base::Yield2<StreamEvent, base::Error>& yield,
                std::string* sent = nullptr) const;

  const std::string& URL() const { return url_; }

 private:
  base::Request NewRequest(std::string body) const;

  std::string url_;
  std::string token_;
  std::map<std::string, std::string> headers_;
  std::shared_ptr<HttpClient> client_;
  base::Duration request_timeout_{0};
};

}  // namespace nuvrel::sdk::model::providers
