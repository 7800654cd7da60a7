#pragma once
// Internal to base/time: the quoting Go's time package uses in its error texts.

#include <string>
#include <string_view>

namespace nuvrel::base::time_internal {

// `s` in double quotes; `"` and `\` get a backslash, control bytes and every
// byte of a non-ASCII character are written as \xNN.
std::string Quote(std::string_view s);

}  // namespace nuvrel::base::time_internal
