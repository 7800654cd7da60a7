#include "base/json/json_map.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nuvrel::base {
namespace {

// Copies hold one value until either side changes it; a change is the
// changer's alone, whichever side it is and however the copy was made.
TEST(JSONMapTest, CopiesShareTheValueUntilOneChanges) {
  struct Case {
    const char* name;
    bool change_copy;  // else the original
    bool assign;       // copy by assignment, else by construction
  };
  for (const Case& c : {Case{"copy changed", true, false}, Case{"original changed", false, false},
                        Case{"assigned copy changed", true, true},
                        Case{"original of an assigned copy changed", false, true}}) {
    SCOPED_TRACE(c.name);
    JSONMap original(Json{{"a", 1}, {"list", {1, 2}}});
    JSONMap copy;
    if (c.assign) {
      copy = original;
    } else {
      copy = JSONMap(original);
    }
    EXPECT_EQ(&copy.Get(), &original.Get()) << "one value, not two";

    JSONMap& changed = c.change_copy ? copy : original;
    const JSONMap& other = c.change_copy ? original : copy;
    changed.Mutable()["a"] = 2;
    changed.Mutable()["list"].push_back(3);
    EXPECT_EQ(changed.Get(), (Json{{"a", 2}, {"list", {1, 2, 3}}}));
    EXPECT_EQ(other.Get(), (Json{{"a", 1}, {"list", {1, 2}}}));
    EXPECT_NE(&changed.Get(), &other.Get());
  }
}

TEST(JSONMapTest, AValueHeldAloneChangesInPlace) {
  JSONMap map(Json{{"a", 1}});
  const Json* before = &map.Get();
  {
    JSONMap gone = map;  // shared, then let go
  }
  map.Mutable()["b"] = 2;
  EXPECT_EQ(&map.Get(), before);
  EXPECT_EQ(map.Get(), (Json{{"a", 1}, {"b", 2}}));

  JSONMap absent;
  EXPECT_TRUE(absent.IsAbsent());
  absent.Mutable()["x"] = true;
  EXPECT_EQ(absent.Get(), (Json{{"x", true}}));
}

// Copies on other threads read the value while this one changes its own.
TEST(JSONMapTest, ThreadsChangeTheirOwnCopies) {
  const JSONMap original(Json{{"n", 0}});
  auto bump = [&original](int by) {
    JSONMap mine = original;
    for (int i = 0; i < 1000; ++i) {
      JSONMap peer = mine;  // shared for a moment, then changed alone
      mine.Mutable()["n"] = mine.Get()["n"].get<int>() + by;
    }
    return mine.Get()["n"].get<int>();
  };
  int a = 0;
  int b = 0;
  std::thread t1([&] { a = bump(1); });
  std::thread t2([&] { b = bump(2); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, 1000);
  EXPECT_EQ(b, 2000);
  EXPECT_EQ(original.Get(), (Json{{"n", 0}}));
}

}  // namespace
}  // namespace nuvrel::base
