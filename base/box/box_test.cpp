#include "base/box/box.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nuvrel::base {
namespace {

// What both boxes promise: std::optional's behaviour, copies that are
// independent once either changes.
template <class Text>
class BoxTest : public ::testing::Test {};
using Boxes = ::testing::Types<Box<std::string>, SharedBox<std::string>>;
TYPED_TEST_SUITE(BoxTest, Boxes);

TYPED_TEST(BoxTest, CopiesAreIndependent) {
  using Text = TypeParam;
  Text a = std::string("one");
  Text b = a;
  b->append("+two");
  EXPECT_EQ(*a, "one");
  EXPECT_EQ(*b, "one+two");

  Text moved = std::move(b);
  EXPECT_EQ(*moved, "one+two");
}

TYPED_TEST(BoxTest, AssignmentCoversEveryPairOfStates) {
  using Text = TypeParam;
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
    EXPECT_EQ(source.has_value(), c.source.has_value());  // source untouched
  }
}

TYPED_TEST(BoxTest, ReadsAsAnOptional) {
  using Text = TypeParam;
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

  std::optional<std::string> out = std::move(set);
  EXPECT_EQ(out, "assigned");
  set.reset();
  EXPECT_FALSE(set.has_value());
}

TEST(BoxTest, APlainBoxIsOnePointerAndCopiesDeeply) {
  EXPECT_EQ(sizeof(Box<std::vector<std::string>>), sizeof(void*));
  const Box<std::string> a = std::string("one");
  const Box<std::string> b = a;
  EXPECT_FALSE(a.SharesWith(b));
}

TEST(SharedBoxTest, CopiesShareUntilOneIsChanged) {
  using Text = SharedBox<std::string>;
  // Every way of changing a copy gives it its own value first.
  const struct {
    const char* name;
    void (*change)(Text&);
  } cases[] = {
      {"arrow", [](Text& t) { t->append("!"); }},
      {"star", [](Text& t) { *t += "!"; }},
      {"value", [](Text& t) { t.value() += "!"; }},
      {"assign", [](Text& t) { t = std::string("shared!"); }},
      {"emplace", [](Text& t) { t.emplace("shared!"); }},
      {"reset", [](Text& t) { t.reset(); }},
  };
  for (const auto& c : cases) {
    const Text original = std::string("shared");
    Text copy = original;
    Text assigned;
    assigned = original;
    EXPECT_TRUE(copy.SharesWith(original)) << c.name;
    EXPECT_TRUE(assigned.SharesWith(original)) << c.name;
    EXPECT_EQ(&*std::as_const(copy), &*original) << c.name;  // reading never copies

    c.change(copy);
    EXPECT_FALSE(copy.SharesWith(original)) << c.name;
    EXPECT_EQ(*original, "shared") << c.name;
    EXPECT_EQ(*std::as_const(assigned), "shared") << c.name;
    if (copy) {
      EXPECT_EQ(*std::as_const(copy), "shared!") << c.name;
    }
    EXPECT_TRUE(assigned.SharesWith(original)) << c.name;
    // Any access that could change it is a change: the box takes its own.
    EXPECT_EQ(*assigned, "shared") << c.name;
    EXPECT_FALSE(assigned.SharesWith(original)) << c.name;
  }

  // The last holder changes the value where it is.
  Text alone = std::string("alone");
  const std::string* before = &*std::as_const(alone);
  alone->append("!");
  EXPECT_EQ(&*std::as_const(alone), before);
}

TEST(SharedBoxTest, ThreadsChangeTheirOwnCopies) {
  const SharedBox<std::string> original = std::string("base");
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 200; ++round) {
        SharedBox<std::string> copy = original;
        SharedBox<std::string> again = copy;
        copy->append(std::to_string(i));
        got[i] = *copy + "/" + *again;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], "base" + std::to_string(i) + "/base");
  }
  EXPECT_EQ(*original, "base");
}

}  // namespace
}  // namespace nuvrel::base
