// The viewport sync over a long transcript of fixed-row blocks: one block
// of 40 lines drawn again (its text changes, so the lines reach the widget),
// a change of the log tail alone, and a sync that finds nothing changed.
// Then one frame of a running turn with 10 and with 500 tool calls: the
// answer's tail gains a chunk, the last call's output grows, or a call
// halfway up the turn changes; the sync and the view of one frame.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tui/transcript/turn_blocks.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/viewport_test_util.h"

namespace nuvrel::tui::tuiapp {
namespace {

using viewporttest::FakeLine;

constexpr int kBlockLines = 40;

Config noWelcome() {
  Config cfg = modeltest::baseConfig();
  cfg.ShowWelcomeCard = false;
  return cfg;
}

struct Transcript {
  explicit Transcript(int totalLines) : f(noWelcome(), {{"NUVREL_THEME", "dark"}}, 120, 50) {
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

// A block appended to the transcript and taken out again: each is a full
// sync, which keys every block and lays out every line again.
void BM_ViewportFullSyncBlockAppended(benchmark::State& state) {
  Transcript t(static_cast<int>(state.range(0)));
  auto extra = std::make_shared<FakeLine>(Transcript::linesOf(-1, 0), "op", tuikit::LineStylePlain);
  for (auto _ : state) {
    t.f.model->doc().Append(extra);
    ModelTestAccess::markStructure(*t.f.model);
    ModelTestAccess::sync(*t.f.model);
    t.f.model->doc().Remove(extra->BlockID());
    ModelTestAccess::markStructure(*t.f.model);
    ModelTestAccess::sync(*t.f.model);
  }
}
BENCHMARK(BM_ViewportFullSyncBlockAppended)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ViewportSyncNothingChanged(benchmark::State& state) {
  Transcript t(static_cast<int>(state.range(0)));
  for (auto _ : state) ModelTestAccess::sync(*t.f.model);
}
BENCHMARK(BM_ViewportSyncNothingChanged)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A turn still running: short narration, then a finished call (a shell
// command with a few output lines, or a fetch drawn in a drawer), over and
// over; the last call is still running and the answer streams after it.
struct RunningTurn {
  explicit RunningTurn(int calls)
      : f(noWelcome(), {{"NUVREL_THEME", "dark"}}, 120, 50), turn(NewMainACPTurnBlock("s")) {
    for (int i = 0; i < calls; ++i) {
      const std::string n = std::to_string(i);
      turn->AppendStreamChunk(
          SubagentEventKind::Narrative,
          "Step " + n + ": checking the **build** of `module_" + n + "` before the next change.");
      const bool shell = i % 2 == 0;
      turn->UpdateTool("call-" + n, shell ? "BASH" : "WEBFETCH",
                       shell ? "make -C build target_" + n : "https://example.test/doc/" + n, "",
                       false, false);
      turn->UpdateTool("call-" + n, shell ? "BASH" : "WEBFETCH",
                       shell ? "make -C build target_" + n : "https://example.test/doc/" + n,
                       "compiling unit " + n + "\nlinking\nok " + n, i + 1 < calls, false);
    }
    f.model->doc().Append(turn);
    ModelTestAccess::markStructure(*f.model);
    ModelTestAccess::sync(*f.model);
  }
  void frame() {
    ModelTestAccess::markDirty(*f.model, turn->BlockID());
    ModelTestAccess::sync(*f.model);
    benchmark::DoNotOptimize(f.model->Render());
  }

  modeltest::Fixture f;
  std::shared_ptr<MainACPTurnBlock> turn;
};

void BM_RunningTurnFrameStreamedAnswer(benchmark::State& state) {
  RunningTurn t(static_cast<int>(state.range(0)));
  int n = 0;
  for (auto _ : state) {
    // The answer starts over every 200 chunks, so it stays the size of a
    // real one.
    if (++n % 200 == 0) t.turn->ReplaceFinalStreamChunk(SubagentEventKind::Narrative, "Answer:");
    t.turn->AppendStreamChunk(
        SubagentEventKind::Narrative,
        n % 8 == 7 ? "streamed **words** of the answer\n" : "streamed `words` ");
    t.frame();
  }
  state.counters["lines"] =
      static_cast<double>(t.f.model->viewportLines().viewportStyledLines.size());
}
BENCHMARK(BM_RunningTurnFrameStreamedAnswer)
    ->Arg(10)
    ->Arg(500)
    ->Arg(2000)
    ->Unit(benchmark::kMicrosecond);

void BM_RunningTurnFrameToolOutput(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  RunningTurn t(calls);
  const std::string id = "call-" + std::to_string(calls - 1);
  std::string output;
  int n = 0;
  for (auto _ : state) {
    if (++n % 200 == 0) output.clear();
    output += "progress line " + std::to_string(n) + "\n";
    t.turn->UpdateTool(id, "WEBFETCH", "https://example.test/doc", output, false, false);
    t.frame();
  }
}
BENCHMARK(BM_RunningTurnFrameToolOutput)->Arg(10)->Arg(500)->Unit(benchmark::kMicrosecond);

// A call halfway up the turn, still running, gains output: everything after
// it is unchanged and keeps its rows and lines.
void BM_RunningTurnFrameEarlierCall(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  RunningTurn t(calls);
  SubagentEvent& call = t.turn->MutableEvents()[static_cast<std::size_t>(calls / 2) * 2 + 1];
  call.Done = false;
  int n = 0;
  for (auto _ : state) {
    call.Output = "fetched " + std::to_string(++n) + " KB";
    t.frame();
  }
}
BENCHMARK(BM_RunningTurnFrameEarlierCall)->Arg(10)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nuvrel::tui::tuiapp
