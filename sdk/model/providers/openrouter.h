#pragma once
// The OpenRouter adapter: the OpenAI-compatible chat adapter speaking
// OpenRouter's chat-completions API, which adds routing settings (fallback
// models, route, provider preferences, transforms, plugins) to every request,
// takes model ids with or without an "openrouter/" prefix and streams
// reasoning under either of two keys. No reasoning of earlier turns is sent
// back.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_map.h"
#include "sdk/model/model.h"
#include "sdk/model/providers/config.h"

namespace nuvrel::sdk::model::providers {

// The adapter of `config`, with a cleaned copy of its OpenRouter settings.
// Also offers ProviderNamer and ContextWindowReporter.
std::shared_ptr<LLM> NewOpenRouter(std::string token, Config config);

// The id to send: trimmed; "openrouter/<vendor>/<model>" (prefix in any case)
// loses the prefix, while a prefixed id without a further "/" (the router's
// own models) is kept whole. Empty for a blank id.
std::string NormalizeOpenRouterModelID(std::string_view id);
// The normalised ids that are not empty, in order.
std::vector<std::string> NormalizeOpenRouterModelIDs(const std::vector<std::string>& ids);

// The trimmed texts that are not empty, in order.
std::vector<std::string> CloneStringSlice(const std::vector<std::string>& items);
// Each map through CloneAnyMap, without those that come out empty.
std::vector<base::JSONMap> CloneMapSlice(const std::vector<base::JSONMap>& maps);
// The settings with every list and map cleaned and the route trimmed.
OpenRouterConfig CloneOpenRouterConfig(const OpenRouterConfig& config);

}  // namespace nuvrel::sdk::model::providers
