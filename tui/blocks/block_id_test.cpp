// The first id of a process is only observable while no other test has taken
// one: this file comes first in its binary.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tui/blocks/blocks.h"

namespace nuvrel::tui::tuiapp {
namespace {

TEST(BlockIDTest, StartsAtOneAndStaysUniqueAcrossThreads) {
  // Repeated in one process, the test sees the count its earlier runs left.
  static bool repeated = false;
  const std::string first = NewBlockID();
  if (!std::exchange(repeated, true)) {
    EXPECT_EQ(first, "b1");
  }
  const long start = std::stol(first.substr(1));
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (auto& ids : got) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 500; ++i) ids.push_back(NewBlockID());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all{first};
  for (const auto& ids : got) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 2001u);
  EXPECT_TRUE(all.contains("b" + std::to_string(start + 2000)));
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
