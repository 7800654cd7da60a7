// The terminal UI's whole frame while an answer streams into a long
// transcript, driven headlessly on a fake clock: log lines and finished
// turns (Markdown answers, tool panels) fill the viewport, deltas arrive at
// 100 a second through Update and the frame ticks fire every 16 ms. One
// frame is everything done in its 16 ms window (the chunks' updates, the
// drain and viewport sync ticks) plus the view, the renderer's diff and the
// write to /dev/null. Reported at 1,000 and 10,000 transcript lines.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <vector>

#include "base/term/harness.h"
#include "base/term/renderer.h"
#include "bench/answer_delta.h"
#include "tui/transcript/turn_blocks.h"
#include "tui/tuiapp/model.h"

namespace {

using namespace nuvrel;
using Steady = std::chrono::steady_clock;
namespace core = gateway::core;
namespace tuiapp = tui::tuiapp;

constexpr int kWidth = 120;
constexpr int kHeight = 40;
constexpr auto kTick = std::chrono::milliseconds(16);
constexpr auto kChunkEvery = std::chrono::milliseconds(10);
constexpr int kChunks = 300;

// The harness's fake time plus the real time spent since the start, so that
// the model's own frame timing (SlowFrames) measures real work while every
// timer still fires on the fake clock.
class BenchClock : public base::Clock {
 public:
  base::Time Now() const override {
    const base::Time fake = target_ ? target_->Now() : base::Time();
    return fake.Add(Steady::now() - start_);
  }
  void Follow(base::FakeClock& c) { target_ = &c; }

 private:
  base::FakeClock* target_ = nullptr;
  Steady::time_point start_ = Steady::now();
};

constexpr char kAnswer[] =
    "## What changed\n\n"
    "The **render queue** now merges deltas per stream, so a burst of chunks costs one "
    "frame. See `drainPendingRenderEvents` for the order of lanes.\n\n"
    "- held deltas are applied on the next tick\n"
    "- other messages flush the queue first\n"
    "- the viewport syncs once per tick\n\n"
    "```go\nfunc drain(q *queue) {\n\tfor _, e := range q.take() {\n\t\tapply(e)\n\t}\n}\n```\n\n"
    "| lane | policy |\n|---|---|\n| stream | merge |\n| control | flush |\n";

std::shared_ptr<tuiapp::MainACPTurnBlock> finishedTurn(int i) {
  auto turn = tuiapp::NewMainACPTurnBlock("s");
  const std::string id = "call-" + std::to_string(i);
  turn->UpdateTool(id, "BASH", R"({"command":"go test ./..."})",
                   "ok  \tpkg/a\t0.2s\nok  \tpkg/b\t0.4s\nFAIL\tpkg/c\t0.1s\n", true, false);
  turn->AppendStreamChunk(tuiapp::SubagentEventKind::Narrative, kAnswer);
  turn->SetStatus("completed", "", "", tuiapp::Time());
  return turn;
}

core::EventEnvelope delta(int i) {
  return bench::answerDelta(
      i, i % 8 == 7 ? "streamed **words** of the answer\n" : "streamed `words` ");
}

struct StreamResult {
  std::vector<double> frameMs;
  std::vector<double> viewMs;  // the view, diff and write alone
  tuiapp::Diagnostics diag;
  int lines = 0;
};

StreamResult streamInto(int targetLines) {
  auto clock = std::make_shared<BenchClock>();
  tuiapp::Config cfg;
  cfg.AppName = "NUVREL";
  cfg.Workspace = "/srv/project [⎇ main*]";
  cfg.ColorProfile = base::term::Profile::kTrueColor;
  for (int i = 0; i < targetLines / 2; ++i) {
    cfg.InitialLogs.push_back("line " + std::to_string(i) + " of an earlier conversation");
  }
  tuiapp::ModelOptions options;
  options.clock = clock;
  auto model = tuiapp::NewModel(std::move(cfg), options);
  base::term::Harness harness(model, kWidth, kHeight);
  clock->Follow(harness.clock());

  // One turn shows how many lines a turn takes; the rest follow in one go.
  const int before = model->viewportLineCount();
  model->doc().Append(finishedTurn(0));
  harness.Send(base::term::WindowSizeMsg{kWidth, kHeight});
  const int perTurn = std::max(1, model->viewportLineCount() - before);
  const int turns = std::max(0, (targetLines - model->viewportLineCount()) / perTurn);
  for (int i = 1; i <= turns; ++i) model->doc().Append(finishedTurn(i));
  harness.Send(base::term::WindowSizeMsg{kWidth, kHeight});
  harness.Send(tuiapp::SetRunningMsg{true});

  StreamResult result;
  result.lines = model->viewportLineCount();
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  base::term::Renderer renderer(kWidth, kHeight);
  (void)base::term::WriteAll(null, renderer.Frame(model->Render().content, std::nullopt));
  int sent = 0;
  const auto streamFor = kChunkEvery * kChunks;
  for (auto t = kTick; t <= streamFor + kTick; t += kTick) {
    const auto start = Steady::now();
    // The chunks that arrive within this frame's window.
    while (sent < kChunks && kChunkEvery * (sent + 1) <= t) harness.Send(delta(sent++));
    harness.Advance(kTick);
    const auto viewStart = Steady::now();
    const base::term::View view = model->Render();
    (void)base::term::WriteAll(null, renderer.Frame(view.content, std::nullopt));
    const auto end = Steady::now();
    result.frameMs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    result.viewMs.push_back(std::chrono::duration<double, std::milli>(end - viewStart).count());
  }
  ::close(null);
  result.diag = model->diag();
  return result;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(static_cast<double>(v.size() - 1) * p)];
}

double mean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

void BM_FrameWhileStreaming(benchmark::State& state) {
  for (auto _ : state) {
    const StreamResult small = streamInto(1000);
    const StreamResult large = streamInto(10000);
    state.counters["lines_1k"] = small.lines;
    state.counters["lines_10k"] = large.lines;
    state.counters["frames"] = static_cast<double>(large.frameMs.size());
    state.counters["p95_ms_1k"] = percentile(small.frameMs, 0.95);
    state.counters["p95_ms_10k"] = percentile(large.frameMs, 0.95);
    state.counters["view_p95_ms_1k"] = percentile(small.viewMs, 0.95);
    state.counters["view_p95_ms_10k"] = percentile(large.viewMs, 0.95);
    state.counters["max_ms_10k"] = percentile(large.frameMs, 1.0);
    state.counters["mean_ms_1k"] = mean(small.frameMs);
    state.counters["mean_ms_10k"] = mean(large.frameMs);
    state.counters["cost_ratio_10k_to_1k"] =
        mean(small.frameMs) > 0 ? mean(large.frameMs) / mean(small.frameMs) : 0;
    state.counters["SlowFrames_10k"] = static_cast<double>(large.diag.SlowFrames);
    state.counters["ViewportFullSyncs_10k"] = static_cast<double>(large.diag.ViewportFullSyncs);
    state.counters["ViewportIncrementalSyncs_10k"] =
        static_cast<double>(large.diag.ViewportIncrementalSyncs);
    state.counters["MarkdownRenderCalls_10k"] = static_cast<double>(large.diag.MarkdownRenderCalls);
  }
}
BENCHMARK(BM_FrameWhileStreaming)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
