#pragma once
// The session modes and configuration options of the resolved plugin
// assembly, offered to an ACP client. A choice lives in the session's state
// when a session service is given, else in the provider's memory.

#include <memory>
#include <string_view>

#include "acpbridge/providers/providers.h"
#include "sdk/plugin/plugin.h"
#include "sdk/session/service.h"

namespace nuvrel::acpbridge::assembly {

struct Providers {
  std::shared_ptr<providers::ModeProvider> Modes;     // null when the assembly lists no mode
  std::shared_ptr<providers::ConfigProvider> Config;  // null when it lists no config option
};

// Entries without an id (and options without choices) are left out; a
// provider whose entries were all left out answers like an empty one: no
// modes, no options, and ErrCapabilityUnsupported for every change.
Providers ProvidersFromAssembly(const sdk::plugin::ResolvedAssembly& assembly,
                                std::shared_ptr<sdk::session::Service> sessions,
                                std::string_view app_name, std::string_view user_id);

}  // namespace nuvrel::acpbridge::assembly
