/*
 * Drives all four Base64 variants through a table of encoder and decoder function pointers. It
 * covers the RFC 4648 vectors, each alphabet rejecting the other's symbols, round trips of every
 * byte value with every tail length, exact error offsets for the padded standard decoder, raw
 * decoders refusing '=', and newlines inserted at every position.
 */
#include "base/encoding/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace nuvrel::base {
namespace {

using Encoder = std::string (*)(std::string_view);
using Decoder = Result<std::string> (*)(std::string_view);

// The name is used for the trace, and the "raw" prefix of the name tells the vector test to drop
// padding.
struct Variant {
  const char* name;
  Encoder encode;
  Decoder decode;
};

const Variant kVariants[] = {
    {"std", Base64StdEncode, Base64StdDecode},
    {"url", Base64URLEncode, Base64URLDecode},
    {"raw std", Base64RawStdEncode, Base64RawStdDecode},
    {"raw url", Base64RawURLEncode, Base64RawURLDecode},
};

// Removes only trailing '=' characters, which turns a padded vector into its raw form: "Zg=="
// becomes "Zg".
std::string withoutPadding(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Decodes `text` expecting success; returns the value or a marker.
std::string mustDecode(Decoder decode, std::string_view text) {
  auto r = decode(text);
  return r ? *r : "<error: " + r.error().Message() + ">";
}

TEST(Base64Test, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, padded] : cases) {
    SCOPED_TRACE(plain);
    for (const Variant& v : kVariants) {
      SCOPED_TRACE(v.name);
      // Raw variants are recognised only by their name prefix, so a renamed entry would be
      // compared against padded text.
      const bool raw = std::string_view(v.name).starts_with("raw");
      const std::string want = raw ? withoutPadding(padded) : padded;
      EXPECT_EQ(v.encode(plain), want);
      EXPECT_EQ(mustDecode(v.decode, want), plain);
    }
  }
}

TEST(Base64Test, AlphabetsDiffer) {
  // The 6-bit groups here are 62, 63 and 60, so the output uses exactly the two symbols that
  // differ between the standard and URL alphabets.
  const std::string data = "\xfb\xff";
  EXPECT_EQ(Base64StdEncode(data), "+/8=");
  EXPECT_EQ(Base64URLEncode(data), "-_8=");
  EXPECT_EQ(Base64RawStdEncode(data), "+/8");
  EXPECT_EQ(Base64RawURLEncode(data), "-_8");
  // The first symbol is already outside the other alphabet, so each decoder fails at byte 0.
  EXPECT_EQ(Base64StdDecode("-_8=").error().Message(), "illegal base64 data at input byte 0");
  EXPECT_EQ(Base64URLDecode("+/8=").error().Message(), "illegal base64 data at input byte 0");
  EXPECT_EQ(Base64RawStdDecode("-_8").error().Message(), "illegal base64 data at input byte 0");
  EXPECT_EQ(Base64RawURLDecode("+/8").error().Message(), "illegal base64 data at input byte 0");
}

TEST(Base64Test, EveryByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    // Every tail length: 256, 255 and 254 bytes.
    for (size_t cut = 0; cut < 3; ++cut) {
      const std::string data = all.substr(cut);
      EXPECT_EQ(mustDecode(v.decode, v.encode(data)), data);
    }
  }
}

struct DecodeCase {
  std::string input;
  std::string want;  // decoded bytes when want_offset < 0
  int want_offset;   // offset in the error, or -1 for success
};

// The ASSERTs end the case before the Result is dereferenced as the wrong alternative.
void checkDecode(Decoder decode, const DecodeCase& c) {
  SCOPED_TRACE("input \"" + c.input + "\"");
  auto r = decode(c.input);
  if (c.want_offset < 0) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  } else {
    ASSERT_FALSE(r.has_value()) << "decoded to " << *r;
    EXPECT_EQ(r.error().Message(),
              "illegal base64 data at input byte " + std::to_string(c.want_offset));
  }
}

TEST(Base64Test, PaddedDecodeErrorsAndOffsets) {
  // The length is given explicitly because constructing from a plain C string would stop at the
  // first NUL.
  const std::string z3("\0\0\0", 3);
  const DecodeCase cases[] = {
      {"", "", -1},
      {"\n", "", -1},
      {"AAA=\n", std::string(2, '\0'), -1},
      {"AAAA\n", z3, -1},
      {"AA==", std::string(1, '\0'), -1},
      {"Zh==", "f", -1},  // unused low bits are not checked
      {"!!!!", "", 0},
      {"====", "", 0},
      {"x===", "", 1},
      {"=AAA", "", 0},
      {"A=AA", "", 1},
      {"AA=A", "", 2},
      {"AA==A", "", 4},
      {"AAA=AAAA", "", 4},
      {"AAAAA", "", 4},
      {"AAAAAA", "", 4},
      {"A=", "", 1},
      {"A==", "", 1},
      {"AA=", "", 3},
      {"AAAAAA=", "", 7},
      {"YWJjZA=====", "", 8},
      {"A!\n", "", 1},
      {"A=\n", "", 1},
      {"Zm9v Zm9v", "", 4},
      {std::string("Zm9v\0", 5), "", 4},
  };
  // These cases pin the offsets. A fifth symbol after a full quantum is reported at 4, '=' after a
  // single symbol at 1, a missing second '=' at n (7 for "AAAAAA="), and a space or NUL at its own
  // offset.
  for (const DecodeCase& c : cases) {
    checkDecode(Base64StdDecode, c);
  }
}

// A '=' is reported at its own offset ("Zg==" gives 2), and a lone final symbol at the start of
// its group ("Zm9vY" gives 4).
TEST(Base64Test, RawDecodersRefusePadding) {
  const DecodeCase cases[] = {
      {"", "", -1},
      {"Zg", "f", -1},
      {"Zm8", "fo", -1},
      {"Zm9vYg", "foob", -1},
      {"Zm9v\r\nYmE", "fooba", -1},
      {"Zg==", "", 2},
      {"Zm8=", "", 3},
      {"Z", "", 0},
      {"Zm9vY", "", 4},
      {"Zm9v=", "", 4},
  };
  for (const DecodeCase& c : cases) {
    checkDecode(Base64RawStdDecode, c);
  }
  // The URL raw decoder refuses '=' the same way, here at byte 3 after "-_8".
  EXPECT_EQ(Base64RawURLDecode("-_8=").error().Message(), "illegal base64 data at input byte 3");
}

TEST(Base64Test, NewlinesSkippedAnywhere) {
  // The loop goes up to encoded.size(), so newlines are also tried inside the padding and after
  // it; all of these must still decode to "sure".
  const std::string encoded = "c3VyZQ==";
  for (size_t i = 0; i <= encoded.size(); ++i) {
    for (const char* nl : {"\r", "\n", "\r\n", "\n\n"}) {
      const std::string input = encoded.substr(0, i) + nl + encoded.substr(i);
      SCOPED_TRACE(input);
      EXPECT_EQ(mustDecode(Base64StdDecode, input), "sure");
    }
  }
}

}  // namespace
}  // namespace nuvrel::base
