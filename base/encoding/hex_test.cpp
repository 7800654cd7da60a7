/*
 * Checks that HexEncode writes lower-case digits, that HexDecode accepts either case and
 * round-trips all 256 byte values, and that each decode error message is exact.
 */
#include "base/encoding/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace nuvrel::base {
namespace {

TEST(HexTest, EncodeAndDecode) {
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexDecode("0001ABff").value(), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(HexDecode("").value(), "");

  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(HexDecode(HexEncode(all)).value(), all);
}

// Printable bytes are quoted after their code, while controls, 0x7f, 0x80 and 0xad are not, and
// 0xff is quoted as its two-byte UTF-8 form. With "zg" and "abg", the first bad byte and a bad
// dangling byte win over the other errors.
TEST(HexTest, DecodeErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g0", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zg", "encoding/hex: invalid byte: U+007A 'z'"},  // the first bad byte
      {" 0", "encoding/hex: invalid byte: U+0020 ' '"},
      {"0x", "encoding/hex: invalid byte: U+0078 'x'"},
      {std::string("0\x01", 2), "encoding/hex: invalid byte: U+0001"},
      {std::string("\x7f"
                   "0",
                   2),
       "encoding/hex: invalid byte: U+007F"},
      {"\x80"
       "0",
       "encoding/hex: invalid byte: U+0080"},
      {"\xad"
       "0",
       "encoding/hex: invalid byte: U+00AD"},
      {"\xff"
       "0",
       "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
      {"0", "encoding/hex: odd length hex string"},
      {"abc", "encoding/hex: odd length hex string"},
      {"abg", "encoding/hex: invalid byte: U+0067 'g'"},  // bad dangling byte wins
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    auto r = HexDecode(input);
    // The ASSERT ends the case before error() would be read from a success.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), want);
  }
}

}  // namespace
}  // namespace nuvrel::base
