#pragma once
// The adapter for any endpoint that speaks the Anthropic Messages API: one
// model request becomes one Messages call, streamed or whole, and the reply
// comes back as "part_delta" events and one closing "turn_done" event.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/model/model.h"
#include "sdk/model/providers/config.h"

namespace nuvrel::sdk::model::providers {

// max_tokens when neither the configuration nor a preset gives one.
inline constexpr std::int64_t kAnthropicFallbackMaxTokens = 1024;
// ReplayMeta kind of a thinking block's signature.
inline constexpr char kAnthropicReplayKindThinkingSignature[] = "thinking_signature";
// Provider-details key of a reasoning part holding redacted thinking, whose
// object carries the opaque text under "data".
inline constexpr char kAnthropicProviderDetailsKey[] = "anthropic";

// Builds the adapter of `config`. `token` is the resolved credential (empty
// only for the auth type "none"). A blank configured provider takes
// `default_provider`, a blank base URL `default_base_url`, and a
// MaxOutputTok below 1 `default_max_output_tok` when that is positive, else
// 1024. The adapter also offers ProviderNamer and ContextWindowReporter.
std::shared_ptr<LLM> NewAnthropicWithDefaults(std::string token, std::string_view default_provider,
                                              std::string_view default_base_url,
                                              std::int64_t default_max_output_tok, Config config);

}  // namespace nuvrel::sdk::model::providers
