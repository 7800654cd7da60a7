#pragma once
// The MiniMax preset of the Anthropic adapter: MiniMax's Anthropic-compatible
// endpoint with bearer credentials, a 4096-token output budget and thinking on
// for every request.

#include <cstdint>
#include <memory>
#include <string>

#include "sdk/model/model.h"
#include "sdk/model/providers/config.h"

namespace nuvrel::sdk::model::providers {

inline constexpr char kMiniMaxProvider[] = "minimax";
// Requests go to /anthropic/v1/messages on MiniMax's API host.
inline constexpr char kMiniMaxBaseURL[] = "https://api.minimax.io/anthropic";
inline constexpr std::int64_t kMiniMaxMaxOutputTokens = 4096;

// `config` with a blank provider set to "minimax", a blank base URL to
// MiniMax's endpoint and an empty auth type to "bearer_token".
Config WithMiniMaxDefaults(Config config);

// The Anthropic adapter for MiniMax.
std::shared_ptr<LLM> NewMiniMax(std::string token, Config config);

}  // namespace nuvrel::sdk::model::providers
