#pragma once
// The bytes that end a run of plain JSON string text: the closing quote, an
// escape, a control byte and any byte of a multi-byte character. A run
// without them decodes to itself, so readers pass it over a byte at a time
// with one test each.

#include <array>
#include <cstddef>

namespace nuvrel::base {

inline constexpr std::array<bool, 256> kJsonStringStop = [] {
  std::array<bool, 256> stop{};
  for (std::size_t c = 0; c < stop.size(); ++c)
    stop[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return stop;
}();

}  // namespace nuvrel::base
