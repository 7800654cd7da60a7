#pragma once
// UTF-8 decoding and encoding with Go's rules: invalid or truncated sequences
// (overlong forms, surrogates, values above U+10FFFF) read as U+FFFD of width 1.

#include <cstddef>
#include <string>
#include <string_view>

namespace nuvrel::base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  std::size_t width;  // bytes read; 0 only for empty input
};

// Go's utf8.DecodeRune: the first rune of `s`.
DecodedRune DecodeRune(std::string_view s);
// Whether `r` is a Unicode scalar value (not a surrogate, not above U+10FFFF).
bool ValidRune(char32_t r);
// Appends `r` as UTF-8; a rune that is not valid is written as U+FFFD.
void AppendRune(std::string& out, char32_t r);
// The number of runes of `s`, each invalid byte counting as one.
std::size_t RuneCount(std::string_view s);

}  // namespace nuvrel::base
