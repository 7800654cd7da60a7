#pragma once
// The adapter for Ollama's native chat API: one model request becomes one
// POST to <base>/api/chat, answered by one JSON object or, when the request
// streams, by one JSON object a line; the answer comes back as "part_delta"
// events and one closing "turn_done" event.

#include <memory>
#include <string>
#include <string_view>

#include "sdk/model/model.h"
#include "sdk/model/providers/config.h"

namespace nuvrel::sdk::model::providers {

// Id of the tool call at `position` (counted from 0 over the whole answer).
inline constexpr char kOllamaToolCallIDFormat[] = "ollama-call-%d";

// Builds the adapter of `config` (provider, model, base URL, client, time-out,
// output limit, context window; headers, auth and reasoning settings are not
// used: Ollama takes no credential). Cannot fail and sends nothing. The
// adapter also offers ProviderNamer and ContextWindowReporter.
std::shared_ptr<LLM> NewOllama(Config config);

// The base URL requests go under: trimmed, without trailing slashes and then
// without one trailing "/v1" in any case. Empty stays empty.
std::string OllamaBaseURL(std::string_view base_url);

}  // namespace nuvrel::sdk::model::providers
