// The key of a running command's output panel, taken on every redraw: at
// 50 KB and at 5 MB of output it must cost the same, because only the last
// five display rows are read (the target is at most 100 µs for either).
// A redraw that hits the panel cache costs that key and one more hash.
// Drawing the panel of a running command as a turn block does (the running
// summary, then the panel through the cache) must cost no more than twice as
// much at 5 MB of output as at 5 KB: only the end of the text is read.
#include <benchmark/benchmark.h>

#include <string>

#include "tui/transcript/tool_panel_cache.h"
#include "tui/transcript/tool_panels.h"
#include "tui/tuikit/palette.h"

namespace {

using namespace nuvrel::tui::tuiapp;

// Build-log-like output: numbered lines of about 80 bytes, with progress
// updates overwritten by carriage returns now and then.
std::string CommandOutput(std::size_t bytes) {
  std::string s;
  s.reserve(bytes + 128);
  for (int i = 0; s.size() < bytes; ++i) {
    s += "[" + std::to_string(i) + "] compiling src/module_" + std::to_string(i % 97) +
         "/file.cpp with -O2 -Wall -Wextra";
    if (i % 10 == 0) s += "\r 10%\r 55%\r100%";
    s += "\n";
  }
  return s;
}

void BM_ToolOutputRenderKey(benchmark::State& state) {
  const std::string output = CommandOutput(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(toolOutputRenderKey("BASH", output, 100));
}
BENCHMARK(BM_ToolOutputRenderKey)
    ->Arg(50 * 1000)
    ->Arg(5 * 1000 * 1000)
    ->Unit(benchmark::kMicrosecond);

// One line without line feeds (minified JSON, say): plain ASCII is cut by
// arithmetic from its end, so only a scan for other bytes grows with it; a
// line with other characters is cut from its start.
void BM_ToolOutputRenderKeyOneLine(benchmark::State& state) {
  std::string output(static_cast<std::size_t>(state.range(0)), 'x');
  if (state.range(1) != 0) output.insert(0, "é");
  for (auto _ : state) benchmark::DoNotOptimize(toolOutputRenderKey("BASH", output, 100));
}
BENCHMARK(BM_ToolOutputRenderKeyOneLine)
    ->ArgsProduct({{50 * 1000, 5 * 1000 * 1000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void BM_ToolPanelCacheHit(benchmark::State& state) {
  ToolPanelRenderCache cache;
  toolPanelRenderRequest req;
  req.callID = "call-1";
  req.toolName = "BASH";
  req.output = CommandOutput(static_cast<std::size_t>(state.range(0)));
  req.width = 100;
  req.ctx.ThemeKey = "dark";
  const toolPanelScrollState scroll{.Offset = 0, .FollowTail = true};
  const ToolPanelRenderer render = [](const toolPanelRenderRequest& r) {
    return std::vector<RenderedRow>{{.Styled = r.output, .Plain = r.output}};
  };
  for (auto _ : state) {
    benchmark::DoNotOptimize(renderCachedToolPanelRows(&cache, scroll, req, render));
  }
  state.counters["renders"] = static_cast<double>(cache.at("call-1").bodyRenders);
}
BENCHMARK(BM_ToolPanelCacheHit)->Arg(5 * 1000 * 1000)->Unit(benchmark::kMicrosecond);

BlockRenderContext Context() {
  BlockRenderContext ctx;
  ctx.Theme = nuvrel::tui::tuikit::defaultThemeVariant(true);
  ctx.ThemeKey = "dark";
  return ctx;
}

// A new chunk on every iteration (the output grows), so each redraw misses
// the cache and renders the panel, as while a command is printing.
void BM_RunningTerminalPanel(benchmark::State& state) {
  std::string output = CommandOutput(static_cast<std::size_t>(state.range(0)));
  const BlockRenderContext ctx = Context();
  ToolPanelRenderCache cache;
  acpTranscriptRenderOptions opts;
  opts.RenderToolPanelRows = [&cache](const toolPanelRenderRequest& req) {
    return *renderCachedToolPanelRows(&cache, {.Offset = 0, .FollowTail = true}, req,
                                      renderUncached);
  };
  int chunk = 0;
  for (auto _ : state) {
    output += "step " + std::to_string(chunk++) + " done\n";
    const std::string summary = summarizeACPToolPanelText(output, false);
    benchmark::DoNotOptimize(
        renderACPToolPanelRows("b1", "call-1", "BASH", summary, 100, false, ctx, opts));
  }
  state.counters["renders"] = static_cast<double>(cache.at("call-1").bodyRenders);
}
BENCHMARK(BM_RunningTerminalPanel)->Arg(5 * 1000)->Arg(5 * 1000 * 1000);

// The same redraw without a cache, straight from the whole output: the tail
// is read from the end, and the scan for the diff marker is a plain byte
// search over the text.
void BM_TerminalPanelUncached(benchmark::State& state) {
  const std::string output = CommandOutput(static_cast<std::size_t>(state.range(0)));
  const toolPanelRenderRequest req{.blockID = "b1",
                                   .callID = "call-1",
                                   .toolName = "BASH",
                                   .output = output,
                                   .width = 100,
                                   .ctx = Context()};
  for (auto _ : state) benchmark::DoNotOptimize(renderUncached(req));
}
BENCHMARK(BM_TerminalPanelUncached)->Arg(5 * 1000)->Arg(5 * 1000 * 1000);

}  // namespace
