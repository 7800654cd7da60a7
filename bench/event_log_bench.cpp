// Appending small chunks to one turn's event log: an answer streamed in
// 20-byte pieces and a shell's running output in 20-byte lines. Each run
// times a window of 1,000 chunks, at the start of a 10,000-chunk stream and
// at its end; equal times per chunk show that a chunk re-reads only the open
// paragraph or nothing at all, not the whole text.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "tui/transcript/event_log.h"

namespace {

using namespace nuvrel::tui::tuiapp;

constexpr int kChunks = 10000;
constexpr int kWindow = 1000;

// Sentences of 20-byte pieces with a paragraph break every ten pieces.
std::vector<std::string> answerChunks() {
  std::vector<std::string> chunks;
  for (int i = 0; i < kChunks; ++i) {
    std::string c = "words " + std::to_string(100000 + i) + " more ";
    if (i % 10 == 9) c = c.substr(0, 18) + "\n\n";
    c.resize(20, ' ');
    chunks.push_back(c);
  }
  return chunks;
}

std::vector<std::string> outputChunks() {
  std::vector<std::string> chunks;
  for (int i = 0; i < kChunks; ++i)
    chunks.push_back("output line " + std::to_string(1000000 + i) + "\n");
  return chunks;
}

template <typename Append>
void runWindow(benchmark::State& state, const std::vector<std::string>& chunks, Append append) {
  const int start = static_cast<int>(state.range(0));
  for (auto _ : state) {
    subagentEventLog log;
    for (int i = 0; i < start; ++i) append(log, chunks[i]);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = start; i < start + kWindow; ++i) append(log, chunks[i]);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(log.Events.data());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * kWindow);
}

void BM_EventLogAnswerChunks(benchmark::State& state) {
  const auto chunks = answerChunks();
  runWindow(state, chunks, [](subagentEventLog& log, const std::string& c) {
    log.AppendStreamChunk(SubagentEventKind::Narrative, c);
  });
}
BENCHMARK(BM_EventLogAnswerChunks)
    ->Arg(0)
    ->Arg(kChunks - kWindow)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_EventLogShellOutputChunks(benchmark::State& state) {
  const auto chunks = outputChunks();
  runWindow(state, chunks, [](subagentEventLog& log, const std::string& c) {
    log.UpdateTool("call-1", "BASH", "go test ./...", c, false, false);
  });
}
BENCHMARK(BM_EventLogShellOutputChunks)
    ->Arg(0)
    ->Arg(kChunks - kWindow)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
