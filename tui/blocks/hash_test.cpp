#include "tui/blocks/hash.h"

#include <gtest/gtest.h>

namespace nuvrel::tui::tuiapp {
namespace {

TEST(HashTest, FnvOneA) {
  EXPECT_EQ(hashString64(""), "cbf29ce484222325");
  EXPECT_EQ(hashString64("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(hashString64("foobar"), "85944171f73967e8");
  // Values fed one by one hash as their concatenation.
  Fnv64 h;
  h.Write("foo");
  h.Write("");
  h.Write("bar");
  EXPECT_EQ(h.Hex(), hashString64("foobar"));
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
