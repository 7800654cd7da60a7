/*
 * Checks Sha256Hex against known digests, including an empty input, a two-block message, a
 * million-byte input and embedded NUL bytes, and checks that the raw digest is 32 bytes whose ends
 * agree with the hex form.
 */
#include "base/crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace nuvrel::base {
namespace {

TEST(Sha256Test, KnownDigests) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Two-block message: the length no longer fits the first block's padding.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Embedded NUL bytes are data, not terminators.
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const Case& c : cases) {
    // Only the first 20 characters go into the trace, so the million-byte case does not flood the
    // failure output.
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(Sha256Hex(c.input), c.hex);
  }
}

TEST(Sha256Test, RawDigestMatchesHex) {
  const std::string raw = Sha256("abc");
  ASSERT_EQ(raw.size(), 32u);
  // The first and last raw bytes must equal the first and last hex pairs of the "abc" digest
  // above.
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0xba);
  EXPECT_EQ(static_cast<unsigned char>(raw[31]), 0xad);
}

}  // namespace
}  // namespace nuvrel::base
