#pragma once
// The names routed messages are counted under in the render diagnostics:
// the type qualified by its package's short name, as "tuiapp.LogChunkMsg".

#include <string_view>

#include "base/term/model.h"

namespace nuvrel::tui::tuiapp {

// The message's type name; "unknown" for a type the router does not route.
std::string_view renderMessageTypeName(const base::term::Msg& msg);

}  // namespace nuvrel::tui::tuiapp
