#include "base/crypto/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace nuvrel::base {
namespace {

TEST(RandomBytesTest, LengthAndVariety) {
  for (size_t n : {0u, 1u, 16u, 33u, 100000u}) {
    auto r = RandomBytes(n);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->size(), n);
  }
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // A large draw covers every byte value; a source stuck on a few values does not.
  auto big = RandomBytes(100000);
  ASSERT_TRUE(big.has_value());
  std::set<unsigned char> seen(big->begin(), big->end());
  EXPECT_EQ(seen.size(), 256u);
}

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

TEST(NewUUIDTest, FormatAndUniqueness) {
  std::set<std::string> ids;
  std::set<char> variants;
  std::set<char> free_nibbles;  // a nibble with no fixed bits
  constexpr int kCount = 5000;
  for (int i = 0; i < kCount; ++i) {
    auto id = NewUUID();
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    const std::string& s = *id;
    ASSERT_EQ(s.size(), 36u) << s;
    for (size_t j = 0; j < s.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        ASSERT_EQ(s[j], '-') << s;
      } else {
        ASSERT_TRUE(isLowerHex(s[j])) << s;
      }
    }
    ASSERT_EQ(s[14], '4') << s;
    variants.insert(s[19]);
    free_nibbles.insert(s[15]);
    ids.insert(s);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCount));
  // Only the version and variant bits are fixed: the variant digit takes all
  // four values and a neighbouring digit all sixteen.
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
  EXPECT_EQ(free_nibbles.size(), 16u);
}

}  // namespace
}  // namespace nuvrel::base
