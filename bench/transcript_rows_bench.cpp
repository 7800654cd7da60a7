// A streaming turn is walked whole on every chunk: the block cache holds
// whole blocks and the live one changes each time. Earlier passages must
// cost a hash (the Markdown memo) and earlier panels a cache hit, so a
// chunk at the tail of a 400-event turn should cost at most 1 ms and no
// more than 1.2 times a chunk at the tail of a 100-event turn.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tui/blocks/theme_key.h"
#include "tui/transcript/tool_panel_cache.h"
#include "tui/transcript/tool_panels.h"
#include "tui/transcript/transcript_rows.h"
#include "tui/tuikit/palette.h"

namespace {

using namespace nuvrel::tui::tuiapp;

std::string Passage(int n) {
  std::string s = "Passage " + std::to_string(n) + ": ";
  while (s.size() < 1000) s += "the change touches `module` and **its** tests, then a note. ";
  return s;
}

// One narrative passage of 1 KB for every three finished shell calls.
std::vector<SubagentEvent> Turn(int events) {
  std::vector<SubagentEvent> turn;
  for (int i = 0; static_cast<int>(turn.size()) < events; ++i) {
    if (i % 4 == 0) {
      turn.push_back({.Kind = SubagentEventKind::Narrative, .Text = Passage(i)});
      continue;
    }
    const std::string id = "call-" + std::to_string(i);
    turn.push_back({.Kind = SubagentEventKind::Tool,
                    .CallID = id,
                    .Name = "BASH",
                    .Args = "make -C build target_" + std::to_string(i),
                    .Output = "compiling\nlinking\nok " + std::to_string(i),
                    .Done = true});
  }
  turn.push_back({.Kind = SubagentEventKind::Narrative, .Text = Passage(-1)});
  return turn;
}

// The walk as a turn block makes it: with or without the memo of the
// stretches drawn before.
void transcriptRowsPerChunk(benchmark::State& state, bool kept) {
  std::vector<SubagentEvent> turn = Turn(static_cast<int>(state.range(0)));
  BlockRenderContext ctx;
  ctx.Theme = nuvrel::tui::tuikit::defaultThemeVariant(true);
  ctx.Width = 100;
  ctx.ThemeKey = themeRenderCacheKey(ctx.Theme);  // worked out once, as the model does
  ToolPanelRenderCache cache;
  acpTranscriptRenderOptions opts = turnBlockRenderOptions();
  opts.ToolPanelExpanded = [](const std::string&) { return true; };
  opts.RenderToolPanelRows = [&cache](const toolPanelRenderRequest& req) {
    return *renderCachedToolPanelRows(&cache, {}, req, renderUncached);
  };
  // A turn block's panels follow the block's scroll state, which the memo
  // asks for again.
  transcriptRunsMemo memo;
  if (kept) {
    opts.Memo = &memo;
    opts.ToolPanelScrollState = [](const std::string&) { return toolPanelScrollState{}; };
  }
  const std::string tail = turn.back().Text;
  const std::string chunk = " and a chunk here.";  // 20 bytes with the two below
  int chunks = 0;
  for (auto _ : state) {
    // The live tail gains a chunk; it starts over now and then so the
    // passage stays the size of a real one.
    if (++chunks % 50 == 0) turn.back().Text = tail;
    turn.back().Text += chunk + "..";
    benchmark::DoNotOptimize(renderACPTranscriptRows("turn", turn, "running", 100, ctx, opts));
  }
}
void BM_TranscriptRowsPerChunk(benchmark::State& state) {
  transcriptRowsPerChunk(state, false);
}
BENCHMARK(BM_TranscriptRowsPerChunk)->Arg(100)->Arg(400)->Unit(benchmark::kMicrosecond);

void BM_TranscriptRowsPerChunkKept(benchmark::State& state) {
  transcriptRowsPerChunk(state, true);
}
BENCHMARK(BM_TranscriptRowsPerChunkKept)->Arg(100)->Arg(400)->Unit(benchmark::kMicrosecond);

}  // namespace
