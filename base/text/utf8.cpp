/*
 * Decodes and encodes UTF-8 one rune at a time. DecodeRune checks the lead byte and then narrows
 * the range allowed for the first continuation byte, so bad forms read as U+FFFD of width 1.
 * AppendRune writes the shortest encoding of a rune. RuneCount walks a string by the widths
 * DecodeRune reports.
 */
#include "base/text/utf8.h"

namespace nuvrel::base {

DecodedRune DecodeRune(std::string_view s) {
  constexpr DecodedRune kBad{kRuneError, 1};
  if (s.empty()) return {kRuneError, 0};
  const auto c0 = static_cast<unsigned char>(s[0]);
  if (c0 < 0x80) return {c0, 1};
  std::size_t size = 0;
  char32_t rune = 0;
  // lo and hi bound the next continuation byte. Only the byte after E0, ED, F0 or F4 gets a
  // tighter range; the loop then resets both to 80..BF. Lead bytes C0, C1 and F5..FF fall through
  // to kBad.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    size = 2;
    rune = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    size = 3;
    rune = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    size = 4;
    rune = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return kBad;
  }
  if (s.size() < size) return kBad;
  for (std::size_t i = 1; i < size; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < lo || c > hi) return kBad;
    lo = 0x80;
    hi = 0xBF;
    // Example: E2 82 AC starts at 0x2, becomes 0x82, then 0x20AC.
    rune = (rune << 6) | (c & 0x3F);
  }
  return {rune, size};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  // Each step moves at least one byte, because DecodeRune returns width 0 only for empty input and
  // the loop condition excludes that.
  for (std::size_t i = 0; i < s.size(); ++n) i += DecodeRune(s.substr(i)).width;
  return n;
}

}  // namespace nuvrel::base
