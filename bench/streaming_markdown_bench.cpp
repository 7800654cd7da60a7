// A long answer streamed into the transcript: the cost of each 20-byte chunk
// through the streaming rows, early and late in the answer (a cost that
// grows with the answer shows as a late mean far above the early one), the
// slowest single call and the Markdown bytes the renderer saw per byte of
// the answer. Then an unchanged finished narrative rendered again.
#include <benchmark/benchmark.h>

#include <time.h>
#include <algorithm>

#include <string>

#include "tui/narrative/narrative_markdown.h"
#include "tui/narrative/streaming_markdown.h"

namespace {

using namespace nuvrel::tui;
// CPU time of this thread in microseconds: other work on the machine does
// not count against a call.
double threadMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

tuikit::Theme benchTheme() {
  return tuikit::namedTheme("dark", nuvrel::base::term::Profile::kTrueColor, true, std::nullopt);
}

// About 100 bytes per paragraph, with a fence, a table and a list now and
// then.
std::string longAnswer(std::size_t paragraphs) {
  std::string s;
  for (std::size_t i = 0; i < paragraphs; ++i) {
    s += "Paragraph " + std::to_string(i) +
         " weighs the *trade-offs* of the change and names `the_function` it touches.\n\n";
    if (i % 10 == 3) s += "```go\nfunc handle(w io.Writer) error {\n\treturn nil\n}\n```\n\n";
    if (i % 10 == 6) s += "| option | effect |\n|---|---|\n| -v | verbose |\n| -q | quiet |\n\n";
    if (i % 10 == 8) s += "- first point\n- second point\n  - a nested detail\n\n";
  }
  return s;
}

void BM_StreamingMarkdownChunks(benchmark::State& state) {
  const std::string answer = longAnswer(static_cast<std::size_t>(state.range(0)));
  const tuikit::Theme theme = benchTheme();
  constexpr std::size_t kChunk = 20, kWindow = 5 * 1024;
  double early = 0, late = 0, slowest = 0, fed = 0, hit = 0, prefix_rows = 0;
  std::size_t early_n = 0, late_n = 0;
  for (auto _ : state) {
    tuiapp::clearMarkdownRenderCache();
    const auto before = tuiapp::markdownRenderStats().rendered_bytes;
    for (std::size_t n = kChunk; n < answer.size() + kChunk; n += kChunk) {
      const std::size_t end = std::min(n, answer.size());
      const std::string_view frame(answer.data(), end);
      const double t0 = threadMicros();
      benchmark::DoNotOptimize(tuiapp::streamingMarkdownNarrativeRows(
          "bench", frame, "* ", tuikit::LineStyleAssistant, 100, theme));
      const double us = threadMicros() - t0;
      slowest = std::max(slowest, us);
      if (end <= kWindow) {
        early += us;
        ++early_n;
      } else if (end + kWindow >= answer.size()) {
        late += us;
        ++late_n;
      }
    }
    fed += static_cast<double>(tuiapp::markdownRenderStats().rendered_bytes - before) /
           static_cast<double>(answer.size());
    // What the late frames spend on the copy of the cached prefix rows that
    // every call hands out: a hit for the final prefix.
    const std::string prefix = tuiapp::splitStableStreamingMarkdown(answer).first;
    const double t0 = threadMicros();
    const auto rows = tuiapp::cachedStreamingNarrativePrefixRows(
        "bench", prefix, "* ", tuikit::LineStyleAssistant, 100, theme);
    hit += threadMicros() - t0;
    prefix_rows = static_cast<double>(rows.size());
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["answer_kb"] = static_cast<double>(answer.size()) / 1024;
  state.counters["first_5k_us_per_chunk"] = early / static_cast<double>(early_n);
  state.counters["last_5k_us_per_chunk"] = late / static_cast<double>(late_n);
  state.counters["last_over_first"] =
      (late / static_cast<double>(late_n)) / (early / static_cast<double>(early_n));
  state.counters["slowest_call_ms"] = slowest / 1000;
  state.counters["rendered_per_answer_byte"] = fed / runs;
  state.counters["final_prefix_rows"] = prefix_rows;
  state.counters["final_prefix_copy_us"] = hit / runs;
}
BENCHMARK(BM_StreamingMarkdownChunks)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(3);

// A finished narrative that has not changed since the last frame.
void BM_UnchangedNarrativeRows(benchmark::State& state) {
  const std::string text = longAnswer(static_cast<std::size_t>(state.range(0)));
  const tuikit::Theme theme = benchTheme();
  tuiapp::clearMarkdownRenderCache();
  tuiapp::markdownNarrativeRows("done", text, "* ", tuikit::LineStyleAssistant, 100, theme);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tuiapp::markdownNarrativeRows("done", text, "* ", tuikit::LineStyleAssistant, 100, theme));
  }
  state.counters["text_kb"] = static_cast<double>(text.size()) / 1024;
}
BENCHMARK(BM_UnchangedNarrativeRows)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
