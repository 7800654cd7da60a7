/*
 * Turns assistant and reasoning text into transcript rows, and builds divider rows and
 * turn-duration labels. While a block streams, deltas collect in an activeNarrativeBuffer whose
 * version counter keys a row cache alongside width, theme, role prefix and style. Otherwise the
 * block renders Raw through narrativeBlockRenderCache, keyed on the raw text itself. Both reach
 * the streaming or full Markdown renderers, and renderNarrativeRuns falls back to plain colourised
 * lines when those return no rows. appendActiveDelta moves any Raw text into the buffer on the
 * first delta, and finalizeActiveText chooses the finished text and drops the buffer.
 */
#include "tui/narrative/narrative_blocks.h"

#include <algorithm>
#include <cstdio>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/blocks/transcript_view_models.h"
#include "tui/narrative/narrative_markdown.h"
#include "tui/narrative/streaming_markdown.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {

// ---------------------------------------------------------------------------
// The active buffer.

void activeNarrativeBuffer::Append(std::string_view delta) {
  // An empty delta leaves the version alone, so cached rows stay valid.
  if (delta.empty()) return;
  text_.append(delta);
  ++version_;
}

std::vector<RenderedRow> activeNarrativeBuffer::RenderRows(std::string_view block_id,
                                                           std::string_view role_prefix,
                                                           tuikit::LineStyle style,
                                                           const BlockRenderContext& ctx) {
  // Blank text yields no rows at all; width is clamped to at least 1 before it enters the cache
  // key.
  if (base::IsBlank(text_)) return {};
  const int width = std::max(1, ctx.Width);
  const std::string theme_key = ctx.renderThemeKey();
  if (cache_.filled && cache_.version == version_ && cache_.width == width &&
      cache_.theme_key == theme_key && cache_.role_prefix == role_prefix && cache_.style == style) {
    return cache_.rows;
  }
  // The render is reported only on a cache miss, after the six-part key check above fails.
  ctx.observeMarkdownRender();
  cache_.rows =
      streamingMarkdownNarrativeRows(block_id, text_, role_prefix, style, width, ctx.Theme);
  cache_.filled = true;
  cache_.version = version_;
  cache_.width = width;
  cache_.theme_key = theme_key;
  cache_.role_prefix = std::string(role_prefix);
  cache_.style = style;
  return cache_.rows;
}

// ---------------------------------------------------------------------------
// Narrative rows.

std::vector<RenderedRow> narrativeBlockRenderCache::renderNarrativeRows(
    std::string_view block_id, std::string_view raw_text, std::string_view role_prefix,
    tuikit::LineStyle style, bool streaming_flag, const BlockRenderContext& ctx) {
  const std::string theme_key = ctx.renderThemeKey();
  // Empty rows count as no cache, so text that renders to nothing is rendered again on every call.
  if (!rows.empty() && width == ctx.Width && themeKey == theme_key && raw == raw_text &&
      rolePrefix == role_prefix && streaming == streaming_flag) {
    return rows;
  }
  ctx.observeMarkdownRender();
  rows = tuiapp::renderNarrativeRows(block_id, raw_text, role_prefix, style, ctx.Width,
                                     streaming_flag, ctx.Theme);
  width = ctx.Width;
  themeKey = theme_key;
  raw = std::string(raw_text);
  rolePrefix = std::string(role_prefix);
  streaming = streaming_flag;
  return rows;
}

std::vector<RenderedRow> renderNarrativeRows(std::string_view block_id, std::string_view raw,
                                             std::string_view role_prefix, tuikit::LineStyle style,
                                             int width, bool streaming,
                                             const tuikit::Theme& theme) {
  return flattenRowRuns(
      renderNarrativeRuns(block_id, raw, role_prefix, style, width, streaming, theme));
}

RowRuns renderNarrativeRuns(std::string_view block_id, std::string_view raw,
                            std::string_view role_prefix, tuikit::LineStyle style, int width,
                            bool streaming, const tuikit::Theme& theme) {
  // Wraps a row vector as one shared, immutable run.
  const auto run = [](std::vector<RenderedRow> rows) -> RowRuns {
    return {std::make_shared<const std::vector<RenderedRow>>(std::move(rows))};
  };
  // An empty result from either Markdown path falls through to the plain fallback below.
  if (streaming) {
    RowRuns runs = streamingMarkdownNarrativeRuns(block_id, raw, role_prefix, style, width, theme);
    if (!runs.empty()) return runs;
  } else if (std::vector<RenderedRow> rows =
                 markdownNarrativeRows(block_id, raw, role_prefix, style, width, theme);
             !rows.empty()) {
    return run(std::move(rows));
  }
  // Assistant and reasoning lines continue under a two-space indent that lines up with their "* "
  // or "· " prefix; other styles get none.
  const bool narrative = style == tuikit::LineStyleAssistant || style == tuikit::LineStyleReasoning;
  return run(
      renderNarrativeFallbackRows(block_id, raw, role_prefix, narrative ? "  " : "", style, theme));
}

std::vector<RenderedRow> renderNarrativeFallbackRows(
    std::string_view block_id, std::string_view raw, std::string_view first_prefix,
    std::string_view continuation_prefix, tuikit::LineStyle style, const tuikit::Theme& theme) {
  const auto row = [&](std::string plain) {
    std::string styled = tuikit::ColorizeLogLine(plain, style, theme);
    return RenderedRow{
        .Styled = std::move(styled), .Plain = std::move(plain), .BlockID = std::string(block_id)};
  };
  // CR LF is replaced first, then any lone CR, so "a\r\nb\rc" becomes three lines.
  const std::string text = base::ReplaceAll(base::ReplaceAll(raw, "\r\n", "\n"), "\r", "\n");
  // Blank text still yields one row holding just the first prefix.
  if (base::IsBlank(text)) return {row(std::string(first_prefix))};
  std::string_view rest = text;
  while (rest.ends_with('\n')) rest.remove_suffix(1);
  std::vector<RenderedRow> rows;
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const std::size_t lf = rest.find('\n', start);
    const std::string_view piece =
        rest.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    rows.push_back(
        row(std::string(first ? first_prefix : continuation_prefix) + std::string(piece)));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Answer and reasoning blocks.

namespace {

std::string actorLabel(std::string_view actor) {
  std::string a = base::TrimSpace(actor);
  // No label for an empty actor or for "assistant" in any letter case; any other actor becomes
  // "Name: ".
  if (a.empty() || base::EqualFold(a, "assistant")) return "";
  return a + ": ";
}

}  // namespace

std::string assistantActorPrefix(std::string_view actor) {
  return actorLabel(actor);
}

// The actor is trimmed once here; RolePrefix trims it again through actorLabel.
narrativeStreamBlock::narrativeStreamBlock(std::string_view actor)
    : Actor(base::TrimSpace(actor)), id_(NewBlockID()) {}

std::string AssistantBlock::RolePrefix() const {
  return "* " + assistantActorPrefix(Actor);
}

std::string ReasoningBlock::RolePrefix() const {
  return "· " + actorLabel(Actor);
}

std::vector<RenderedRow> narrativeStreamBlock::Render(BlockRenderContext ctx) {
  const std::string prefix = RolePrefix();
  // The buffer is used only while streaming and holding text; otherwise Raw renders through the
  // cache, which also keys on the streaming flag.
  if (Streaming && activeBuffer && !activeBuffer->Text().empty()) {
    return activeBuffer->RenderRows(id_, prefix, Style(), ctx);
  }
  return renderCache.renderNarrativeRows(id_, Raw, prefix, Style(), Streaming, ctx);
}

std::shared_ptr<AssistantBlock> NewAssistantBlock(std::string_view actor) {
  return std::make_shared<AssistantBlock>(actor);
}

std::shared_ptr<ReasoningBlock> NewReasoningBlock(std::string_view actor) {
  return std::make_shared<ReasoningBlock>(actor);
}

void appendActiveDelta(narrativeStreamBlock& block, std::string_view delta) {
  // The first delta seeds a new buffer with Raw and clears it, so earlier text is kept and held in
  // one place.
  if (!block.activeBuffer) {
    block.activeBuffer = std::make_unique<activeNarrativeBuffer>();
    block.activeBuffer->Append(block.Raw);
    block.Raw.clear();
  }
  block.activeBuffer->Append(delta);
}

std::string finalizeActiveText(narrativeStreamBlock& block, std::string_view final_text) {
  std::string buffered = block.activeBuffer ? block.activeBuffer->Text() : "";
  block.activeBuffer.reset();
  // A blank final text would wipe out the whole streamed answer.
  if (!base::IsBlank(final_text)) return std::string(final_text);
  // With a blank final text the buffered stream wins, and Raw is the last resort; the buffer is
  // gone after this call in every case.
  if (!buffered.empty()) return buffered;
  return block.Raw;
}

// ---------------------------------------------------------------------------
// Dividers.

DividerBlock::DividerBlock(std::string_view label)
    : Label(base::TrimSpace(label)), id_(NewBlockID()) {}

std::shared_ptr<DividerBlock> NewDividerBlock(std::string_view label) {
  return std::make_shared<DividerBlock>(label);
}

std::vector<RenderedRow> DividerBlock::Render(BlockRenderContext ctx) {
  std::string label = base::TrimSpace(Label);
  // Without a label, the divider falls back to Text with its terminal styling stripped.
  if (label.empty() && !base::IsBlank(Text)) label = base::TrimSpace(base::term::Strip(Text));
  // The divider is at least 12 cells wide whatever the context width.
  const std::string line = centeredDivider(std::max(12, ctx.Width), label);
  return {RenderedRow{.Styled = tuikit::quietStyle(ctx.Theme, ctx.Theme.HelpHintFg).Render(line),
                      .Plain = line,
                      .BlockID = id_,
                      .PreWrapped = true}};
}

std::string formatTurnDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Zero or negative gives "0s"; under a second milliseconds are truncated (999.9ms gives
  // "999ms"); from a minute, whole minutes and two-digit seconds (125s gives "2m05s").
  if (d <= nanoseconds::zero()) return "0s";
  char buf[32];
  if (d < seconds(1)) {
    std::snprintf(buf, sizeof buf, "%lldms",
                  static_cast<long long>(duration_cast<milliseconds>(d).count()));
  } else if (d < seconds(60)) {
    // printf rounds the exact binary value half to even, as the label wants.
    std::snprintf(buf, sizeof buf, "%.1fs", duration<double>(d).count());
  } else {
    const long long secs = duration_cast<seconds>(d).count();
    std::snprintf(buf, sizeof buf, "%lldm%02llds", secs / 60, secs % 60);
  }
  return buf;
}

// A label that with its two spaces fills the width is returned without rules. Otherwise the slack
// is split with the odd cell on the right: width 20 and "Hi" give 8 rule cells, " Hi ", then 8.
// Each side gets at least two cells, so width 6 with "ab" gives 8 cells.
std::string centeredDivider(int width, std::string_view label_in) {
  if (width <= 0) return "";
  const auto rule = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "─";
    return out;
  };
  const std::string label = base::TrimSpace(label_in);
  if (label.empty()) return rule(width);
  const std::string padded = " " + label + " ";
  const int w = base::term::Width(padded);
  if (w >= width) return padded;
  const int left = (width - w) / 2;
  const int right = width - w - left;
  return rule(std::max(left, 2)) + padded + rule(std::max(right, 2));
}

// ---------------------------------------------------------------------------
// Rows inside turns.

std::vector<RenderedRow> renderParticipantTurnNarrativeRows(std::string_view block_id,
                                                            std::string_view text,
                                                            tuikit::LineStyle style, int width,
                                                            bool active,
                                                            const BlockRenderContext& ctx) {
  return flattenRowRuns(
      renderParticipantTurnNarrativeRuns(block_id, text, style, width, active, ctx));
}

RowRuns renderParticipantTurnNarrativeRuns(std::string_view block_id, std::string_view text,
                                           tuikit::LineStyle style, int width, bool active,
                                           const BlockRenderContext& ctx) {
  // Only assistant and reasoning styles get a role prefix; `active` is handed on as the streaming
  // flag.
  std::string_view prefix;
  if (style == tuikit::LineStyleAssistant) prefix = "* ";
  if (style == tuikit::LineStyleReasoning) prefix = "· ";
  return renderNarrativeRuns(block_id, text, prefix, style, width, active, ctx.Theme);
}

std::vector<RenderedRow> renderParticipantTurnToolRows(std::string_view block_id, int width,
                                                       const SubagentEvent& event,
                                                       const BlockRenderContext& ctx) {
  // Tool events render through their view model, independent of the narrative Markdown paths.
  return renderToolEventViewModelLines(block_id, width, buildToolEventViewModel(event), ctx.Theme);
}

}  // namespace nuvrel::tui::tuiapp
