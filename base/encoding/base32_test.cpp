/*
 * Checks the Base32 encoders and decoder against the RFC 4648 vectors in both letter cases,
 * round-trips binary data of every length from 0 to 40 bytes, and pins the exact error offsets for
 * padded and unpadded decoding. The helpers lower and mustDecode turn every result into a plain
 * string, so one EXPECT_EQ can compare successes and failures alike.
 */
#include "base/encoding/base32.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace nuvrel::base {
namespace {

// The char goes through unsigned char because std::tolower is undefined for negative values other
// than EOF, and bytes above 0x7f are negative where char is signed.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A failed decode becomes readable marker text rather than an exception, so a mismatch shows the
// error message in the test output.
std::string mustDecode(std::string_view text, bool padding) {
  auto r = Base32Decode(text, padding);
  return r ? *r : "<error: " + r.error().Message() + ">";
}

TEST(Base32Test, Rfc4648Vectors) {
  const std::pair<const char*, std::string> cases[] = {
      {"", ""},
      {"f", "MY======"},
      {"fo", "MZXQ===="},
      {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======"},
  };
  for (const auto& [plain, padded] : cases) {
    SCOPED_TRACE(plain);
    // Unpadded text is the padded text up to its first '=': "MY======" gives "MY". With no '=',
    // find returns npos and substr keeps the whole string, as for "MZXW6YTB".
    const std::string raw = padded.substr(0, padded.find('='));
    EXPECT_EQ(Base32Encode(plain), padded);
    EXPECT_EQ(Base32Encode(plain, /*padding=*/false), raw);
    EXPECT_EQ(Base32EncodeLower(plain), lower(padded));
    EXPECT_EQ(Base32EncodeLower(plain, /*padding=*/false), lower(raw));

    EXPECT_EQ(mustDecode(padded, true), plain);
    EXPECT_EQ(mustDecode(lower(padded), true), plain);
    EXPECT_EQ(mustDecode(raw, false), plain);
    EXPECT_EQ(mustDecode(lower(raw), false), plain);
  }
  // Cases can be mixed inside one string, not only all upper or all lower.
  EXPECT_EQ(mustDecode("mZxW6yTbOi", false), "foobar");
}

TEST(Base32Test, BinaryRoundTripsAtEveryLength) {
  std::string data;
  // The % binds before the subtraction, so byte i is 255 - (i*37 mod 256). For example, i=1 gives
  // 218 and i=7 gives 252, which mixes high and low byte values.
  for (int i = 0; i < 40; ++i) data += static_cast<char>(255 - i * 37 % 256);
  for (size_t n = 0; n <= data.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string part = data.substr(0, n);
    const std::string padded = Base32Encode(part);
    // Padded output always fills whole 8-symbol groups, even for the empty input.
    EXPECT_EQ(padded.size() % 8, 0u);
    EXPECT_EQ(mustDecode(padded, true), part);
    EXPECT_EQ(mustDecode(Base32EncodeLower(part, false), false), part);
  }
}

struct Base32DecodeCase {
  std::string input;
  std::string want;  // decoded bytes when want_offset < 0
  int want_offset;   // offset in the error, or -1 for success
};

// The ASSERTs stop the case before the wrong alternative of the Result is dereferenced.
void checkDecode(const Base32DecodeCase& c, bool padding) {
  SCOPED_TRACE("input \"" + c.input + "\"");
  auto r = Base32Decode(c.input, padding);
  if (c.want_offset < 0) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  } else {
    ASSERT_FALSE(r.has_value()) << "decoded to " << *r;
    EXPECT_EQ(r.error().Message(),
              "illegal base32 data at input byte " + std::to_string(c.want_offset));
  }
}

// Offsets count every input byte, including skipped newlines, so in "MZ\nX!" the '!' is reported
// at 4.
TEST(Base32Test, PaddedDecodeErrors) {
  const Base32DecodeCase cases[] = {
      {"MZXW\r\n6YTB\nOI======", "foobar", -1},
      {"MY===\n===\n", "f", -1},
      {"\n", "", -1},
      {"MY", "", 0},          // padding missing
      {"MZXW6YTBMY", "", 8},  // second group unpadded
      {"MY=====", "", 7},     // one '=' short
      {"MY=======", "", 8},   // one '=' too many
      {"M=======", "", 1},    // one symbol never encodes a byte
      {"MZX=====", "", 3},    // nor do three
      {"MZXW6Y==", "", 6},    // nor six
      {"MZXW6YTB=", "", 8},   // padding after a full group
      {"=", "", 0},
      {"MY==A===", "", 4},
      {"MY======MY======", "", 8},  // data after the padding
      {"MY!=====", "", 2},
      {"MZ1W6YTB", "", 2},  // digits 0, 1, 8, 9 are not in the alphabet
      {"MZ\nX!", "", 4},    // offsets count newlines
  };
  for (const Base32DecodeCase& c : cases) checkDecode(c, true);
}

// Without padding, a '=' is reported at its own offset ("MY======" gives 2). A final group of 1, 3
// or 6 symbols is reported at the offset where that group starts: 0 for "M", 8 for "MZXW6YTBM".
TEST(Base32Test, UnpaddedDecodeErrors) {
  const Base32DecodeCase cases[] = {
      {"", "", -1}, {"MY", "f", -1}, {"MZXW6YTBOI", "foobar", -1}, {"MY======", "", 2},
      {"M", "", 0}, {"MZX", "", 0},  {"MZXW6YTBM", "", 8},         {"MZXW6YTBMZXW6Y", "", 8},
  };
  for (const Base32DecodeCase& c : cases) checkDecode(c, false);
}

}  // namespace
}  // namespace nuvrel::base
