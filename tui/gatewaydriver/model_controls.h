#pragma once
// How a typed model name becomes a stored model, which reasoning levels a
// stored model offers, and the list cleaning that the model and agent
// resolvers share. The model, session-mode and sandbox operations of
// GatewayDriver build on these.

#include <string>
#include <vector>

#include "tui/gatewaydriver/driver_stack.h"

namespace nuvrel::tui::gatewaydriver {

// The model's own levels, normalised, then the catalog's levels for its
// provider and model that are not already listed (ignoring case); order kept.
std::vector<std::string> configuredModelReasoningLevels(const ModelConfig& config);

// Each text trimmed; blank ones and later spellings of an earlier text
// (ignoring case) dropped; order kept.
std::vector<std::string> dedupeNonEmptyStrings(const std::vector<std::string>& values);

}  // namespace nuvrel::tui::gatewaydriver
