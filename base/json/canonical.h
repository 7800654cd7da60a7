#pragma once
// Telling, from JSON text alone, that decoding it and encoding it again would
// give the very same bytes, so that a writer can pass the text on as it is.

#include <string_view>

namespace nuvrel::base {

// Whether `text` is byte for byte what Marshal(SortKeys(Parse(text))) writes:
// compact, the keys of every object in ascending byte order, strings escaped
// as the encoder escapes them, numbers integers an int64 or uint64 holds.
// False means only that the text has to be decoded to be written: keys with
// escapes or beyond ASCII, fractions and exponents are not judged here.
bool IsSortedMarshal(std::string_view text);

}  // namespace nuvrel::base
