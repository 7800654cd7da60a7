// The terminal UI's frame while a turn runs with both drawers open: a plan
// of eight entries and a side question whose long answer is scrolled, the
// hint row sweeping its highlight over the tip. Each iteration advances the
// fake clock by one spinner tick and draws the whole frame; the argument
// says whether the drawers are open (1) or not (0), so the two rows show
// what the drawers and the ticker add to a frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "base/term/harness.h"
#include "tui/tuiapp/model.h"

namespace {

using namespace nuvrel;
namespace tuiapp = tui::tuiapp;

void BM_FrameWithDrawersAndTicker(benchmark::State& state) {
  tuiapp::Config cfg;
  cfg.AppName = "NUVREL";
  cfg.Workspace = "/srv/project";
  cfg.ColorProfile = base::term::Profile::kTrueColor;
  for (int i = 0; i < 200; ++i) cfg.InitialLogs.push_back("line " + std::to_string(i));
  auto model = tuiapp::NewModel(std::move(cfg));
  base::term::Harness harness(model, 120, 40);
  harness.Send(tuiapp::SetRunningMsg{true});
  if (state.range(0) == 1) {
    std::vector<tuiapp::PlanEntry> plan;
    for (int i = 0; i < 8; ++i) {
      plan.push_back({"step " + std::to_string(i) + " of the plan, described at some length",
                      i < 3    ? "completed"
                      : i == 3 ? "in_progress"
                               : "pending"});
    }
    harness.Send(tuiapp::PlanUpdateMsg{plan});
    std::string answer;
    for (int i = 0; i < 60; ++i) {
      answer += "answer line " + std::to_string(i) + " with \x1b[1mstyled\x1b[0m words " +
                std::string(150, 'x') + "\n";
    }
    harness.Send(tuiapp::BTWOverlayMsg{answer, false});
  }
  for (auto _ : state) {
    harness.Advance(std::chrono::milliseconds(60));
    benchmark::DoNotOptimize(model->Render().content);
  }
  const tuiapp::Diagnostics& d = model->diag();
  state.counters["animated_hints"] = static_cast<double>(d.RunningTickerAnimatedRenders);
  state.counters["style_cache_misses"] = static_cast<double>(d.RunningTickerStyleCacheMisses);
}
BENCHMARK(BM_FrameWithDrawersAndTicker)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
