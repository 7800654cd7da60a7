// Word wrap and column slicing of 10,000 mixed lines (ASCII words, CJK runs,
// emoji; 80 to 160 columns) at width 80: the cost of re-wrapping a whole
// transcript's plain text after a resize.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/term/text/grapheme_wrap.h"

namespace {

using nuvrel::base::term::graphemeSlice;
using nuvrel::base::term::graphemeWordWrap;

// Builds 10,000 lines. Each opens on a different word and grows until a rough width estimate
// reaches that line's target, so the last word may overshoot it.
std::vector<std::string> MixedLines() {
  const char* const words[] = {"build",    "the",      "transcript", "中文字符", "wrap",
                               "👍🏽", "grapheme", "세계",       "cluster",  "👨\u200d👩\u200d👧",
                               "cells"};
  std::vector<std::string> lines;
  lines.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    // Targets run from 80 to 160 columns, because (i*37)%81 lies in 0..80. For example, i=3 gives
    // 80 + 111%81 = 110.
    const int columns = 80 + (i * 37) % 81;
    std::string line;
    int width = 0;
    for (int w = i; width < columns; ++w) {
      const std::string word = words[w % 11];
      line += word + " ";
      // Counts bytes, not display columns, so the CJK and emoji words are estimated loosely.
      width += static_cast<int>(word.size() > 8 ? 9 : word.size() + 1);  // rough
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

void BM_GraphemeWordWrap(benchmark::State& state) {
  const auto lines = MixedLines();
  for (auto _ : state) {
    std::size_t rows = 0;
    // Row counts go into DoNotOptimize so the wrap results stay observed.
    for (const std::string& line : lines) rows += graphemeWordWrap(line, 80).size();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_GraphemeWordWrap)->Unit(benchmark::kMillisecond);

void BM_GraphemeSlice(benchmark::State& state) {
  const auto lines = MixedLines();
  for (auto _ : state) {
    std::size_t bytes = 0;
    // Summed slice sizes keep each slice's result observed.
    for (const std::string& line : lines) bytes += graphemeSlice(line, 10, 90).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_GraphemeSlice)->Unit(benchmark::kMillisecond);

}  // namespace
