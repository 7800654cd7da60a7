/*
 * Tests that Box copies deeply, that every empty/full pairing of target and source assigns
 * correctly through each overload, and that it reads like std::optional. Each test runs the same
 * steps through the box's overloads and compares the result with the optional it stands for.
 */
#include "base/box/box.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuvrel::base {
namespace {

using Text = Box<std::string>;

TEST(BoxTest, CopiesAreDeepAndIndependent) {
  Text a = std::string("one");
  Text b = a;
  b->append("+two");
  EXPECT_EQ(*a, "one");
  EXPECT_EQ(*b, "one+two");

  Text moved = std::move(b);
  EXPECT_EQ(*moved, "one+two");
  // A unique_ptr with the default deleter holds just one pointer, so even a vector payload costs
  // one pointer per absent box.
  EXPECT_EQ(sizeof(Box<std::vector<std::string>>), sizeof(void*));
}

TEST(BoxTest, AssignmentCoversEveryPairOfStates) {
  struct Case {
    std::optional<std::string> target, source;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {std::nullopt, "new"},
      {"old", std::nullopt},
      {"old", "new"},
  };
  for (const auto& c : cases) {
    Text copied = c.target, from_box = c.target, from_optional = c.target;
    const Text source = c.source;
    copied = source;
    from_box = Text(c.source);
    from_optional = c.source;
    for (const Text* got : {&copied, &from_box, &from_optional}) {
      EXPECT_EQ(static_cast<std::optional<std::string>>(*got), c.source)
          << c.target.value_or("(none)") << " <- " << c.source.value_or("(none)");
    }
    // Copy-assignment must leave the source's state as it was.
    EXPECT_EQ(source.has_value(), c.source.has_value());  // source untouched
  }
}

TEST(BoxTest, ReadsAsAnOptional) {
  Text empty;
  EXPECT_FALSE(empty);
  EXPECT_TRUE(empty == std::nullopt);
  EXPECT_EQ(empty.value_or("fallback"), "fallback");
  EXPECT_THROW(empty.value(), std::bad_optional_access);

  Text set;
  set.emplace(3, 'x');
  EXPECT_TRUE(set.has_value());
  EXPECT_EQ(set.value(), "xxx");
  EXPECT_EQ(set->size(), 3u);
  set = "assigned";
  EXPECT_EQ(*set, "assigned");

  EXPECT_TRUE(Text("a") == Text("a"));
  EXPECT_FALSE(Text("a") == Text("b"));
  EXPECT_FALSE(Text("a") == Text());
  EXPECT_TRUE(Text() == Text());

  // The rvalue conversion moves the string out but leaves the box holding a moved-from string, so
  // has_value() stays true until reset().
  std::optional<std::string> out = std::move(set);
  EXPECT_EQ(out, "assigned");
  set.reset();
  EXPECT_FALSE(set.has_value());
}

}  // namespace
}  // namespace nuvrel::base
