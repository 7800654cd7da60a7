// A binary of its own: the first id of a process is only observable while no
// other test has taken one.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tui/blocks/blocks.h"

namespace nuvrel::tui::tuiapp {
namespace {

TEST(BlockIDTest, StartsAtOneAndStaysUniqueAcrossThreads) {
  EXPECT_EQ(NewBlockID(), "b1");
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (auto& ids : got) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 500; ++i) ids.push_back(NewBlockID());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all{"b1"};
  for (const auto& ids : got) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 2001u);
  EXPECT_TRUE(all.contains("b2001"));
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
