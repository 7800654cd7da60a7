// Width and Truncate over 10,000 styled lines of 120 columns, ASCII and CJK:
// the cost of measuring and cutting a full transcript once.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/term/text/text.h"

namespace {

using nuvrel::base::term::Truncate;
using nuvrel::base::term::Width;

std::vector<std::string> Lines(bool cjk) {
  std::vector<std::string> lines;
  lines.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    std::string line = "\x1b[1;38;2;34;211;238m";
    // 120 columns: ASCII letters, or 60 wide CJK characters.
    for (int c = 0; c < (cjk ? 60 : 120); ++c) {
      if (c == 20) line += "\x1b[0m\x1b[3m";
      line += cjk ? "中" : std::string(1, static_cast<char>('a' + (i + c) % 26));
    }
    line += "\x1b[0m";
    lines.push_back(std::move(line));
  }
  return lines;
}

void BM_Width(benchmark::State& state) {
  const auto lines = Lines(state.range(0) != 0);
  for (auto _ : state) {
    int total = 0;
    for (const std::string& line : lines) total += Width(line);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_Width)->Arg(0)->Arg(1)->ArgName("cjk")->Unit(benchmark::kMillisecond);

void BM_Truncate(benchmark::State& state) {
  const auto lines = Lines(state.range(0) != 0);
  for (auto _ : state) {
    std::size_t total = 0;
    for (const std::string& line : lines) total += Truncate(line, 80, "…").size();
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_Truncate)->Arg(0)->Arg(1)->ArgName("cjk")->Unit(benchmark::kMillisecond);

}  // namespace
