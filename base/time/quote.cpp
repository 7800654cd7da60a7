/*
 * Wraps bytes in double quotes for error texts. Quote and backslash get a backslash; bytes below
 * 0x20 or from 0x80 up become lowercase \xNN, so a tab becomes \x09.
 */
#include "base/time/quote.h"

namespace nuvrel::base::time_internal {

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

}  // namespace nuvrel::base::time_internal
