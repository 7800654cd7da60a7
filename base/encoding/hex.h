#pragma once
// Hexadecimal text, as Go's encoding/hex.

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace nuvrel::base {

// Two lower-case digits per byte.
std::string HexEncode(std::string_view data);

// Accepts either case. Errors as Go's: "encoding/hex: invalid byte: U+0067 'g'"
// for a non-digit, "encoding/hex: odd length hex string" for a dangling digit.
Result<std::string> HexDecode(std::string_view text);

}  // namespace nuvrel::base
