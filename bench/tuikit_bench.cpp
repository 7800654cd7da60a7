// The transcript's text paths: SanitizeLogText over 1 MiB of coloured tool
// output (one streamed chunk), and ColorizeLogLine over 10,000 mixed log
// lines from a theme whose tokens are cached, as a redraw does.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tui/tuikit/line_style.h"
#include "tui/tuikit/palette.h"
#include "tui/tuikit/sanitize.h"
#include "tui/tuikit/tokens.h"

namespace {

using namespace nuvrel::tui::tuikit;

// Exactly 1 MiB of entries, each with colour and dim sequences, a tab, non-ASCII bytes, a
// hyperlink sequence ended by BEL and a CRLF; every 50th entry adds carriage-return progress that
// overwrites itself.
std::string ColouredOutput() {
  std::string out;
  out.reserve(1 << 20);
  // The loop stops at the first entry that crosses 1 MiB, and the resize below cuts the string
  // back to 1 << 20 bytes, which may split the last sequence.
  for (int i = 0; out.size() < (1 << 20); ++i) {
    out += "\x1b[32m  PASS\x1b[0m test_case_" + std::to_string(i) +
           "\t\x1b[2m(12 ms)\x1b[0m \xc3\xa9t\xc3\xa9 \x1b]8;;https://x.test\alink\x1b]8;;\a\r\n";
    if (i % 50 == 0) out += "progress 10%\rprogress 50%\rprogress 100%\n";
  }
  out.resize(1 << 20);
  return out;
}

void BM_SanitizeLogText(benchmark::State& state) {
  const std::string text = ColouredOutput();
  for (auto _ : state) benchmark::DoNotOptimize(SanitizeLogText(text));
  // Bytes per iteration times the number of iterations makes the report show throughput, not just
  // time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SanitizeLogText)->Unit(benchmark::kMillisecond);

void BM_ColorizeLogLine(benchmark::State& state) {
  const std::vector<std::string> kinds = {
      "* The answer is in src/main.cpp and the @alice review.",
      "> please look at @bob.smith, then fix it",
      "▸ PATCH src/tui/tuikit/theme.cpp +12 -3",
      "✓ BASH ran 42 tests in 1.2s, 0 failed, 3/5 shards",
      "✗ READ no such file: docs/missing.md",
      "warn: rate limited, retrying in 2s",
      "  +added line of a diff",
      "  key value pair",
      "│ considering the trade-offs of the approach",
      "Section heading",
      "plain: line with a colon",
  };
  std::vector<std::pair<std::string, LineStyle>> lines;
  LineStyle prev = LineStylePlain;
  // Styles are worked out once, in order, outside the timed loop: each line's style is detected
  // from the one before it, so the eleven kinds repeat with context.
  for (int i = 0; i < 10000; ++i) {
    const std::string& line = kinds[static_cast<std::size_t>(i) % kinds.size()];
    prev = DetectLineStyleWithContext(line, prev);
    lines.emplace_back(line, prev);
  }
  Theme theme = defaultThemeVariant(true);
  // Asking for the tokens before timing keeps their first build out of the measured redraws.
  theme.Tokens();
  for (auto _ : state) {
    std::size_t total = 0;
    // The sizes are summed and passed to DoNotOptimize so the colourised lines count as used.
    for (const auto& [line, style] : lines) total += ColorizeLogLine(line, style, theme).size();
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_ColorizeLogLine)->Unit(benchmark::kMillisecond);

}  // namespace
