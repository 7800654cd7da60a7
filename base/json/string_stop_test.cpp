#include "base/json/string_stop.h"

#include <string>

#include <gtest/gtest.h>

namespace nuvrel::base {
namespace {

// A byte at a time, as the table has it.
std::size_t Reference(std::string_view text, std::size_t from) {
  while (from < text.size() && !kJsonStringStop[static_cast<unsigned char>(text[from])]) ++from;
  return from;
}

TEST(PlainRunEndTest, FindsTheFirstStopWhereverItFalls) {
  // Every kind of byte, in and out of the stop set, at every offset around
  // the sixteen-byte steps, and texts ending before, on and past a step.
  const unsigned char bytes[] = {'"', '\\', 0x00, 0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xc3, 0xff, 'a'};
  for (const unsigned char b : bytes) {
    for (std::size_t length : {1u, 15u, 16u, 17u, 33u, 48u}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'x');
        text[at] = static_cast<char>(b);
        for (std::size_t from : {std::size_t{0}, at, length - 1}) {
          if (from > at) continue;
          ASSERT_EQ(PlainRunEnd(text, from), Reference(text, from))
              << "byte " << int{b} << " at " << at << " of " << length << " from " << from;
        }
      }
    }
  }
  EXPECT_EQ(PlainRunEnd("", 0), 0u);
  EXPECT_EQ(PlainRunEnd("plain text without an end", 6), 25u);
  // Only what lies after `from` counts.
  EXPECT_EQ(PlainRunEnd("\"a\"", 1), 2u);
}

TEST(NextQuoteOrBracketTest, FindsTheFirstWhereverItFalls) {
  auto reference = [](std::string_view text, std::size_t from) {
    while (from < text.size() &&
           std::string_view("\"{}[]").find(text[from]) == std::string_view::npos)
      ++from;
    return from;
  };
  // The stops, and the bytes one bit away from a bracket, which are not.
  const char bytes[] = {'"', '{', '}', '[', ']', ';', '=', 'K', 'M', ' ', '\\'};
  for (const char b : bytes) {
    for (std::size_t length : {1u, 15u, 16u, 17u, 33u}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, ' ');
        text[at] = b;
        ASSERT_EQ(NextQuoteOrBracket(text, 0), reference(text, 0))
            << "byte " << b << " at " << at << " of " << length;
      }
    }
  }
}

}  // namespace
}  // namespace nuvrel::base
