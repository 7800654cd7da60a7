#pragma once
// The variable each provider's API key is read from, one table for every
// place that needs it: the command line, /connect and its hints, and the
// lists of variables kept away from commands and other agents.

#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::sdk::model::providers {

// The key variable of `provider` (trimmed, any case); "" for a provider that
// needs no key or that the table does not know.
std::string ProviderTokenEnv(std::string_view provider);

// Every variable of the table, in table order.
const std::vector<std::string>& ProviderTokenEnvNames();

}  // namespace nuvrel::sdk::model::providers
