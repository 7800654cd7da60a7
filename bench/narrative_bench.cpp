// Normalising and splitting one long narrative line full of Markdown
// delimiters, at two sizes: the second is eight times the first, so the
// times show whether the scans stay linear in the line's length.
#include <benchmark/benchmark.h>

#include <string>

#include "tui/narrative/markdown_normalize.h"
#include "tui/narrative/narrative_split.h"

namespace {

using namespace nuvrel::tui::tuiapp;

std::string DelimiterLine(std::size_t bytes) {
  std::string s;
  const char* unit = "`a $b `` | c | $$ d_e *f ";
  while (s.size() < bytes) s += unit;
  return s;
}

void BM_NarrativeLongLine(benchmark::State& state) {
  const std::string line = DelimiterLine(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(normalizeTerminalMarkdown(line));
    benchmark::DoNotOptimize(buildNarrativeRows(line));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_NarrativeLongLine)->Arg(50 * 1024)->Arg(400 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
