// Highlighting a large mix of code the way fenced blocks in a long answer
// are highlighted.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "base/highlight/highlight.h"

namespace {

// A function-local static, so the seven samples are built on the first call and shared by every
// later run. Each pair is a language tag and a snippet with comments, strings, numbers and
// keywords for that language.
const std::vector<std::pair<std::string, std::string>>& Samples() {
  static const std::vector<std::pair<std::string, std::string>> s = {
      {"cpp", R"(#include <vector>
// Sums the squares.
template <typename T>
T SumSquares(const std::vector<T>& v) {
  T total = 0;  /* running */
  for (const T& x : v) total += x * x;
  return total > 1'000 ? total : static_cast<T>(0x1F);
}
)"},
      {"go", R"(package main

import "fmt"

type Point struct{ X, Y int }

func main() {
	p := Point{1, 2}
	fmt.Printf("%d,%d\n", p.X, p.Y) // print
}
)"},
      {"py", R"(@dataclass
class Job:
    """A unit of work."""
    name: str = "x\ty"
    def run(self, n: int = 3) -> None:
        for i in range(n):
            print(f"{self.name} {i}")  # loop
)"},
      {"ts", R"(interface Shape { area(): number }
export const render = async (s: Shape): Promise<string> => {
  const a = s.area() * 1.5e2;
  return `area ${a}`;  // done
};
)"},
      {"yaml", "name: build\non:\n  push:\n    branches: [main]\n  - key: \"v\\n\" # c\n"},
      {"json", R"({"name": "x", "list": [1, 2.5, true, null], "nested": {"k": "a\"b"}})"
               "\n"},
      {"diff", "@@ -1,3 +1,3 @@\n ctx\n-old line\n+new line\n"},
  };
  return s;
}

void BM_HighlightMixedCode(benchmark::State& state) {
  // 1 << 20 is 1,048,576 bytes, the least total the blocks must reach.
  const std::size_t bytes = 1 << 20;
  std::vector<std::pair<std::string, std::string>> blocks;
  std::size_t total = 0;
  // The check runs only between whole rounds of all seven samples, each repeated four times. Total
  // can therefore pass 1 MiB by up to one round.
  while (total < bytes) {
    for (const auto& [lang, code] : Samples()) {
      blocks.emplace_back(lang, code + code + code + code);
      total += blocks.back().second.size();
    }
  }
  // Building the blocks happens before this loop, so only highlighting is timed.
  for (auto _ : state) {
    std::size_t tokens = 0;
    for (const auto& [lang, code] : blocks) {
      tokens += nuvrel::base::highlight::Highlight(lang, code).size();
    }
    benchmark::DoNotOptimize(tokens);
  }
  // Bytes per second uses the exact size of all blocks times the iteration count.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_HighlightMixedCode)->Unit(benchmark::kMillisecond);

}  // namespace
