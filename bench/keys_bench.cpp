// One printable key through the terminal UI's update loop, the refresh chain
// included (its completion callbacks answer at once), with 10,000 lines in
// the transcript: the key's own cost, apart from the frame the view draws.
// The argument is the draft's length before Ctrl+U starts a new one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/term/harness.h"
#include "tui/bridge/slash_commands.h"
#include "tui/tuiapp/model.h"

namespace {

using namespace nuvrel;
using Clock = std::chrono::steady_clock;

constexpr int kKeysTranscriptLines = 10000;

tui::tuiapp::Config instantCallbacks() {
  tui::tuiapp::Config cfg;
  cfg.Commands = tui::tuiapp::DefaultCommands();
  cfg.ShowWelcomeCard = true;
  cfg.NoAnimation = true;
  const auto noRows = [](const std::string&, int) {
    return base::Result<std::vector<tui::driver::CompletionCandidate>>{};
  };
  cfg.MentionComplete = noRows;
  cfg.FileComplete = noRows;
  cfg.SkillComplete = noRows;
  cfg.ResumeComplete = [](const std::string&, int) {
    return base::Result<std::vector<tui::driver::ResumeCandidate>>{};
  };
  cfg.SlashArgComplete = [](const std::string&, const std::string&, int) {
    return base::Result<std::vector<tui::driver::SlashArgCandidate>>{};
  };
  return cfg;
}

base::term::KeyMsg printable(char c) {
  base::term::KeyMsg k;
  k.code = static_cast<char32_t>(c);
  k.text = std::string(1, c);
  return k;
}

void BM_PrintableKeyWithRefreshChain(benchmark::State& state) {
  auto model = tui::tuiapp::NewModel(instantCallbacks());
  base::term::Harness harness(model, 120, 40);
  std::string chunk;
  for (int i = 0; i < kKeysTranscriptLines; ++i) {
    chunk += "transcript line " + std::to_string(i) + " with some words in it\n";
  }
  harness.Send(tui::tuiapp::LogChunkMsg{chunk});
  harness.Advance(std::chrono::seconds(1));

  base::term::KeyMsg clear;
  clear.code = U'u';
  clear.mods = base::term::kModCtrl;
  std::vector<Clock::duration> took;
  int typed = 0;
  for (auto _ : state) {
    if (typed++ % state.range(0) == 0) {
      state.PauseTiming();
      harness.Send(clear);
      state.ResumeTiming();
    }
    const auto start = Clock::now();
    harness.Send(printable(static_cast<char>('a' + typed % 26)));
    took.push_back(Clock::now() - start);
  }
  std::sort(took.begin(), took.end());
  const auto p95 = took[std::min(took.size() - 1, took.size() * 95 / 100)];
  state.counters["key_p95_ms"] = std::chrono::duration<double, std::milli>(p95).count();
  state.counters["key_max_ms"] = std::chrono::duration<double, std::milli>(took.back()).count();
  state.counters["transcript_lines"] = model->viewport().TotalLines();
}
// Drafts of one row, and drafts that wrap (each new row re-fits the layout).
BENCHMARK(BM_PrintableKeyWithRefreshChain)->Arg(60)->Arg(400)->Iterations(20000);

// A printable key typed at the end of a draft of the argument's bytes (lines
// of prose, pasted first), with the frame it draws: a key should cost the same
// at any length of the draft.
void BM_KeyAtLongDraft(benchmark::State& state) {
  auto model = tui::tuiapp::NewModel(instantCallbacks());
  base::term::Harness harness(model, 120, 40);
  harness.Advance(std::chrono::seconds(1));
  std::string draft;
  for (int line = 0; draft.size() < static_cast<std::size_t>(state.range(0)); ++line) {
    draft += "line " + std::to_string(line) + " of a long draft, written out in plain words\n";
  }
  draft.resize(static_cast<std::size_t>(state.range(0)));
  if (!draft.empty()) harness.Send(base::term::PasteMsg{draft});
  int typed = 0;
  for (auto _ : state) {
    harness.Send(printable(static_cast<char>('a' + typed++ % 26)));
    benchmark::DoNotOptimize(harness.view());
  }
  state.counters["draft_bytes"] = static_cast<double>(draft.size());
}
BENCHMARK(BM_KeyAtLongDraft)
    ->Arg(0)
    ->Arg(10 * 1024)
    ->Arg(50 * 1024)
    ->Arg(100 * 1024)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

}  // namespace
