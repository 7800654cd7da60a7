// A binary of its own: the ids of the start-up lines are only predictable
// while no other test has taken a block id in the process.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {
namespace {

TEST(InitTest, InitialLogsBecomeLinesWithFreshIdsEachClassifiedAlone) {
  Config cfg;
  cfg.InitialLogs = {"* an answer", "   ", "plain words", "error: failed", ""};
  ModelOptions o;
  o.theme_sources.getenv = [](std::string_view) { return std::nullopt; };
  o.theme_sources.is_terminal = [](int) { return false; };
  const auto m = NewModel(cfg, o);
  m->Init();

  const auto& blocks = m->doc().Blocks();
  ASSERT_EQ(blocks.size(), 3u) << "blank lines give no block";
  // Repeated in one process, the test sees the count its earlier runs left:
  // the ids are the next ones, and the first run's start at b1.
  static bool repeated = false;
  const std::string first = blocks[0]->BlockID();
  if (!std::exchange(repeated, true)) {
    EXPECT_EQ(first, "b1");
  }
  const long start = std::stol(first.substr(1));
  EXPECT_EQ(blocks[1]->BlockID(), "b" + std::to_string(start + 1));
  EXPECT_EQ(blocks[2]->BlockID(), "b" + std::to_string(start + 2));
  const struct {
    std::string raw;
    tuikit::LineStyle style;
  } want[] = {
      {"* an answer", tuikit::LineStyleAssistant},
      // With the answer before it as context it would continue the answer.
      {"plain words", tuikit::DetectLineStyleWithContext("plain words", tuikit::LineStylePlain)},
      {"error: failed", tuikit::LineStyleError},
  };
  ASSERT_NE(want[1].style, tuikit::LineStyleAssistant);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& line = dynamic_cast<const TranscriptBlock&>(*blocks[i]);
    EXPECT_EQ(line.Raw, want[i].raw);
    EXPECT_EQ(line.Style, want[i].style) << want[i].raw;
    EXPECT_EQ(m->doc().Find(line.BlockID()), blocks[i]);
  }
  EXPECT_EQ(m->viewport().TotalLines(), 3);
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
