#pragma once
// Base32 with the RFC 4648 standard alphabet (A-Z, 2-7).

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace nuvrel::base {

// Upper-case symbols; with `padding` the text is '='-padded to a multiple of 8.
std::string Base32Encode(std::string_view data, bool padding = true);
// The same with lower-case symbols, for ids and file names.
std::string Base32EncodeLower(std::string_view data, bool padding = true);

// Decodes either letter case. With `padding` the text must be padded exactly
// as Base32Encode pads it; without, any '=' is an error. '\r' and '\n' are
// skipped anywhere and unused trailing bits are ignored. A final group whose
// length no encoding produces (1, 3 or 6 symbols) is an error. Errors read
// "illegal base32 data at input byte N", N counting every input byte.
Result<std::string> Base32Decode(std::string_view text, bool padding = true);

}  // namespace nuvrel::base
