// A progress bar streamed as log text: 10,000 updates that each start the
// line over with a CR and never send a line feed, split and shown as the
// transcript's unfinished line. Each run times the first and the last 1,000
// updates; equal times per update show that the splitter keeps only the
// latest state, not every state since the last line feed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "tui/blocks/log_blocks.h"
#include "tui/tuikit/sanitize.h"

namespace {

using namespace nuvrel::tui;

constexpr int kUpdates = 10000;
constexpr int kWindow = 1000;

void BM_ProgressLineUpdates(benchmark::State& state) {
  const bool atEnd = state.range(0) != 0;
  std::vector<std::string> updates;
  for (int i = 0; i < kUpdates; ++i) {
    // One width all along, so that the first and the last updates weigh
    // the same.
    const auto done = static_cast<std::size_t>(i * 40 / kUpdates);
    updates.push_back("\r\x1b[K[" + std::string(done, '#') + std::string(40 - done, '.') + "] " +
                      std::to_string(10000 + i));
  }
  const int from = atEnd ? kUpdates - kWindow : 0;
  for (auto _ : state) {
    tuiapp::logStreamBuffer buf;
    std::string shown;
    for (int i = 0; i < from; ++i) buf.Append(updates[static_cast<std::size_t>(i)]);
    const auto start = std::chrono::steady_clock::now();
    for (int i = from; i < from + kWindow; ++i) {
      buf.Append(updates[static_cast<std::size_t>(i)]);
      // What the model shows as the unfinished line after each chunk.
      shown = tuikit::SanitizeLogText(buf.Tail());
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(shown);
    state.SetIterationTime(took.count());
  }
  state.counters["updates"] = kWindow;
}
BENCHMARK(BM_ProgressLineUpdates)
    ->ArgName("at_end")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
