// The viewport sync over a long transcript of fixed-row blocks: one block
// of 40 lines drawn again (its text changes, so the lines reach the widget),
// a change of the log tail alone, and a sync that finds nothing changed.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tui/tuiapp/viewport_test_util.h"

namespace nuvrel::tui::tuiapp {
namespace {

using viewporttest::FakeLine;

constexpr int kBlockLines = 40;

struct Transcript {
  explicit Transcript(int totalLines)
      : f(
            [] {
              Config cfg = modeltest::baseConfig();
              cfg.ShowWelcomeCard = false;
              return cfg;
            }(),
            {{"NUVREL_THEME", "dark"}}, 120, 50) {
    for (int b = 0; b < totalLines / kBlockLines; ++b) {
      auto block = std::make_shared<FakeLine>(linesOf(b, 0), "op", tuikit::LineStylePlain);
      blocks.push_back(block);
      f.model->doc().Append(block);
    }
    ModelTestAccess::markStructure(*f.model);
    ModelTestAccess::sync(*f.model);
  }
  static std::vector<std::string> linesOf(int block, int version) {
    std::vector<std::string> lines;
    for (int i = 0; i < kBlockLines; ++i) {
      lines.push_back("block " + std::to_string(block) + " line " + std::to_string(i) +
                      " version " + std::to_string(version) + ": some transcript text");
    }
    return lines;
  }

  modeltest::Fixture f;
  std::vector<std::shared_ptr<FakeLine>> blocks;
};

void BM_ViewportIncrementalSyncOneBlock(benchmark::State& state) {
  Transcript t(static_cast<int>(state.range(0)));
  auto& target = t.blocks[t.blocks.size() / 2];
  const std::vector<std::string> versions[] = {Transcript::linesOf(0, 1),
                                               Transcript::linesOf(0, 2)};
  int version = 0;
  for (auto _ : state) {
    target->lines = versions[++version % 2];
    ModelTestAccess::markDirty(*t.f.model, target->BlockID());
    ModelTestAccess::sync(*t.f.model);
  }
  state.counters["lines"] =
      static_cast<double>(t.f.model->viewportLines().viewportStyledLines.size());
}
BENCHMARK(BM_ViewportIncrementalSyncOneBlock)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Only the uncommitted log tail changed: the line lists are rebuilt from the
// cached entries.
void BM_ViewportSyncStreamTail(benchmark::State& state) {
  Transcript t(static_cast<int>(state.range(0)));
  int n = 0;
  for (auto _ : state) {
    ModelTestAccess::setStreamLine(*t.f.model, "partial log line " + std::to_string(++n));
    ModelTestAccess::sync(*t.f.model);
  }
}
BENCHMARK(BM_ViewportSyncStreamTail)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ViewportSyncNothingChanged(benchmark::State& state) {
  Transcript t(static_cast<int>(state.range(0)));
  for (auto _ : state) ModelTestAccess::sync(*t.f.model);
}
BENCHMARK(BM_ViewportSyncNothingChanged)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nuvrel::tui::tuiapp
