#include "base/json/json_map.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nuvrel::base {
namespace {

// Copies share the value, so each way of changing one must leave the others
// as they were: the original, a copy, a copy of a copy, an assigned one.
TEST(JSONMapTest, ChangingOneCopyLeavesTheOthers) {
  const Json start = {{"a", 1}};
  struct Case {
    const char* name;
    int changed;  // which of the three maps below gets changed
  };
  for (const Case& c : {Case{"original", 0}, Case{"copy", 1}, Case{"assigned", 2}}) {
    SCOPED_TRACE(c.name);
    JSONMap original(start);
    JSONMap copy(original);
    JSONMap assigned;
    assigned = copy;
    JSONMap* maps[] = {&original, &copy, &assigned};
    maps[c.changed]->Mutable()["b"] = 2;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(maps[i]->Get(), i == c.changed ? Json({{"a", 1}, {"b", 2}}) : start) << i;
    }
    // A second change goes to the same value.
    maps[c.changed]->Mutable()["c"] = 3;
    EXPECT_EQ(maps[c.changed]->Get().size(), 3u);
  }
}

TEST(JSONMapTest, AbsentAndMovedFrom) {
  JSONMap absent;
  EXPECT_TRUE(absent.IsAbsent());
  JSONMap copy(absent);
  copy.Mutable() = Json::object();
  EXPECT_TRUE(absent.IsAbsent());
  EXPECT_FALSE(copy.IsAbsent());
  EXPECT_TRUE(copy.Empty());

  JSONMap moved(Json{{"k", "v"}});
  JSONMap to(std::move(moved));
  EXPECT_EQ(to.Get(), Json({{"k", "v"}}));
}

}  // namespace
}  // namespace nuvrel::base
