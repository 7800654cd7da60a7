// One 5,000-line answer streamed into the terminal UI at 100 chunks a
// second, driven headlessly on a fake clock with a frame every 16 ms. A
// frame's cost is what the user waits for: the updates of its window (the
// chunks, the drain and viewport sync ticks) plus the view, the renderer's
// diff and the write to /dev/null, in CPU time of the loop's thread. The
// mean over the frames of the answer's first 1,000 lines against that of its
// last 1,000 shows whether a frame costs more as the answer grows. The
// answer has lists whose items merely look like link-reference definitions,
// as generated API notes often do. Argument 1 draws for a 256-colour
// terminal, where every styled piece is downsampled.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/term/harness.h"
#include "base/term/renderer.h"
#include "bench/answer_delta.h"
#include "tui/tuiapp/model.h"

namespace {

using namespace nuvrel;
namespace tuiapp = tui::tuiapp;

constexpr int kWidth = 120;
constexpr int kHeight = 40;
constexpr auto kTick = std::chrono::milliseconds(16);
constexpr auto kChunkEvery = std::chrono::milliseconds(10);
constexpr int kAnswerLines = 5000;
constexpr int kLinesPerChunk = 2;
constexpr int kWindowLines = 1000;

double threadMillis() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Line `i` of the answer: sections of prose, lists, code and API notes.
std::string answerLine(int i) {
  const int section = i / 40, at = i % 40;
  if (at == 0) return "## Section " + std::to_string(section);
  if (at == 1 || at == 8 || at == 20 || at == 28 || at == 39) return "";
  if (at < 8) {
    return "Paragraph text of section " + std::to_string(section) +
           " explains the *change* and the `function` it touches, line " + std::to_string(at) + ".";
  }
  if (at < 20) {
    return "* [`Writable`][]: the side that takes bytes, item " + std::to_string(at) +
           " of a list of **notes**";
  }
  if (at == 21) return "```go";
  if (at == 27) return "```";
  if (at < 28) return "\tfmt.Println(\"line " + std::to_string(at) + "\")";
  return "- point " + std::to_string(at) + " of a plain list with a [link](https://example.com)";
}

struct Window {
  double update = 0, view = 0;
  int frames = 0;
  double meanUpdate() const { return frames ? update / frames : 0; }
  double meanView() const { return frames ? view / frames : 0; }
  double meanFrame() const { return frames ? (update + view) / frames : 0; }
};

void BM_FrameAlongLongAnswer(benchmark::State& state) {
  for (auto _ : state) {
    tuiapp::Config cfg;
    cfg.AppName = "NUVREL";
    cfg.ColorProfile =
        state.range(0) == 1 ? base::term::Profile::kANSI256 : base::term::Profile::kTrueColor;
    auto model = tuiapp::NewModel(std::move(cfg));
    base::term::Harness harness(model, kWidth, kHeight);
    harness.Send(base::term::WindowSizeMsg{kWidth, kHeight});
    harness.Send(tuiapp::SetRunningMsg{true});
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    base::term::Renderer renderer(kWidth, kHeight);

    constexpr int chunks = kAnswerLines / kLinesPerChunk;
    Window first, last;
    int sent = 0;
    for (auto t = kTick; sent < chunks; t += kTick) {
      const double start = threadMillis();
      while (sent < chunks && kChunkEvery * (sent + 1) <= t) {
        std::string text;
        for (int l = 0; l < kLinesPerChunk; ++l)
          text += answerLine(sent * kLinesPerChunk + l) + "\n";
        harness.Send(bench::answerDelta(sent++, std::move(text)));
      }
      harness.Advance(kTick);
      const double viewStart = threadMillis();
      const base::term::View view = model->Render();
      (void)base::term::WriteAll(null, renderer.Frame(view.content, std::nullopt));
      const double end = threadMillis();
      const int lines = sent * kLinesPerChunk;
      Window* w = lines <= kWindowLines                 ? &first
                  : lines > kAnswerLines - kWindowLines ? &last
                                                        : nullptr;
      if (w) {
        w->update += viewStart - start;
        w->view += end - viewStart;
        ++w->frames;
      }
    }
    ::close(null);
    state.counters["first_1k_update_ms"] = first.meanUpdate();
    state.counters["first_1k_view_ms"] = first.meanView();
    state.counters["first_1k_frame_ms"] = first.meanFrame();
    state.counters["last_1k_update_ms"] = last.meanUpdate();
    state.counters["last_1k_view_ms"] = last.meanView();
    state.counters["last_1k_frame_ms"] = last.meanFrame();
    state.counters["last_to_first"] =
        first.meanFrame() > 0 ? last.meanFrame() / first.meanFrame() : 0;
    state.counters["viewport_lines"] = model->viewportLineCount();
  }
}
BENCHMARK(BM_FrameAlongLongAnswer)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
