// The frame handed to the framework: the transcript viewport as drawn, the
// fixed rows and the composer stacked in order, fitted to the window, the
// overlays laid over the rows above the bottom area, and the cursor placed
// in the composer.

#include <algorithm>
#include <string>
#include <vector>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/blocks/display_text.h"
#include "tui/composer/text_selection.h"
#include "tui/transcript/subagent_panel.h"
#include "tui/tuiapp/model.h"
#include "tui/tuikit/sanitize.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {

namespace {

constexpr int kFrameTranscriptIndent = 2;
// Drawers, the input bar and the overlays sit this far in.
constexpr int kFrameOverlayInset = 3;
// Rules never shrink below this many cells. In a narrower window the frame normalisation cuts them
// to the window's width afterwards.
constexpr int kFrameRuleMinWidth = 20;

// Repeats the one-cell "─" glyph (three bytes in UTF-8), so the result has `width` cells but three
// times as many bytes. For example, width 80 gives 80 glyphs and width 10 gives 20.
std::string frameRuleText(int width) {
  std::string out;
  for (int i = std::max(kFrameRuleMinWidth, width); i > 0; --i) out += "─";
  return out;
}

// Without this, the "\n" join in Render would add an empty row after the viewport.
void dropFrameTrailingNewlines(std::string& s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
}

}  // namespace

// The title is "NUVREL", then the cleaned model name and "running" if present, each preceded by "
// • ". For example, " openai/m " while running gives "NUVREL • openai/m • running". The tests
// expect "evil\x1b]0;owned\x07\nname\r" to become "NUVREL • evil name".
std::string Model::windowTitle() const {
  // The label reaches the terminal inside a control sequence: no escape,
  // control or line break of its own may get there.
  std::string model = tuikit::SanitizeLogText(status_model_);
  // A line break left after sanitising becomes a space, so the title stays on one line.
  std::replace(model.begin(), model.end(), '\n', ' ');
  // Trimming after the replacement lets a name made only of blanks or breaks drop out, so the
  // title stays "NUVREL".
  model = base::TrimSpace(model);
  std::string title = "NUVREL";
  if (!model.empty()) title += " • " + model;
  if (running_) title += " • running";
  return title;
}

// ---------------------------------------------------------------------------
// The transcript viewport

int Model::viewportVisibleOffset() const {
  // A negative offset from the widget is treated as the top.
  return std::max(0, viewport_.YOffset());
}

// The cached styled lines take precedence over the widget's own count; the widget is asked only
// while the cache is empty.
int Model::viewportLineCount() const {
  if (!viewport_cache_.viewportStyledLines.empty())
    return static_cast<int>(viewport_cache_.viewportStyledLines.size());
  return viewport_.TotalLines();
}

// The height is floored at 1 and the difference is clamped at 0. For example, 14 lines in a 4-row
// viewport give 10, and 2 lines give 0.
int Model::viewportMaxOffset() const {
  return std::max(0, viewportLineCount() - std::max(1, viewport_.height()));
}

// The key holds every input that changes the drawn viewport. An input that affects the output but
// is left out of the key would make renderViewportView return stale text.
std::string Model::viewportViewCacheKey(bool scrollbarVisible) const {
  return std::to_string(viewport_sync_.viewportContentVersion) + "|" +
         std::to_string(viewport_sync_.viewportSelectionVersion) + "|" +
         std::to_string(viewport_.width()) + "|" + std::to_string(viewport_.height()) + "|" +
         std::to_string(viewport_.YOffset()) + "|" +
         std::to_string(viewport_cache_.viewportStyledLines.size()) + "|" +
         (scrollbarVisible ? "true" : "false");
}

std::string Model::renderViewportView() const {
  // The scrollbar needs both a wide enough window and the current time before the visibility
  // deadline; the tests expect a bar at 48 columns and none at 47.
  const bool scrollbar = width_ >= kScrollbarMinWindowWidth &&
                         options_.clock->Now().Before(viewport_scrollbar_visible_until_);
  std::string key = viewportViewCacheKey(scrollbar);
  // On a cache hit nothing is drawn and SelectionVisibleRenders does not move; the tests rely on
  // this counter to detect rebuilds.
  if (key == last_viewport_view_key_) return last_viewport_view_rendered_;
  std::string text;
  // A selection needs the window drawn here so that reverse video can be laid on the styled lines;
  // the widget's own View would not show it.
  if (hasSelectionRange()) {
    text = renderViewportLinesView(true);
    ++diag_.SelectionVisibleRenders;
  } else {
    text = viewport_.View();
  }
  // Trailing newlines are dropped before the scrollbar is added, so the split in
  // renderViewportScrollbar yields exactly one entry per visible row.
  dropFrameTrailingNewlines(text);
  if (scrollbar) text = renderViewportScrollbar(text);
  // The key is stored only after the text is fully built, so an exception or early return cannot
  // leave a key paired with old text.
  last_viewport_view_key_ = std::move(key);
  last_viewport_view_rendered_ = text;
  return text;
}

std::string Model::renderViewportLinesView(bool withSelection) const {
  const int total = static_cast<int>(viewport_cache_.viewportStyledLines.size());
  // With no cached lines or no rows, the widget's own view is used as it is.
  if (total == 0 || viewport_.height() <= 0) return viewport_.View();
  int start = viewportVisibleOffset();
  // An offset past the end is pulled back to the last line, so the window never starts beyond the
  // content.
  if (start >= total) start = std::max(0, total - 1);
  const int end = std::min(total, start + viewport_.height());
  std::vector<std::string> window(viewport_cache_.viewportStyledLines.begin() + start,
                                  viewport_cache_.viewportStyledLines.begin() + end);
  if (withSelection) {
    const int plainCount = static_cast<int>(viewport_cache_.viewportPlainLines.size());
    // Normalisation uses the plain line count; the tests expect a range given backwards to draw
    // the same as the forward one.
    const selectionRange r = normalizedSelectionRange(selection_start_, selection_end_, plainCount);
    // The selection is drawn only when the plain cache covers the whole window and the range
    // overlaps it; otherwise the window shows unselected lines.
    if (r.ok && start < end && end <= plainCount && r.endLine >= start && r.startLine < end) {
      const std::vector<std::string> plain(viewport_cache_.viewportPlainLines.begin() + start,
                                           viewport_cache_.viewportPlainLines.begin() + end);
      // A range reaching past the window is drawn to the window's edges.
      const int c1 = r.startLine < start ? 0 : r.startCol;
      // A range ending below the window runs to the full width of the last visible plain line.
      const int c2 = r.endLine < end ? r.endCol : base::term::Width(plain.back());
      // Line numbers are clamped into the window and then made window-relative. For example,
      // selecting (2,3)–(10,4) with the window at 10..13 gives row 0 from column 0 to 4, which is
      // "line".
      window = renderSelectionOnStyledLines(std::move(window), plain,
                                            std::max(r.startLine, start) - start, c1,
                                            std::min(r.endLine, end - 1) - start, c2);
    }
  }
  // A fresh widget of the same size draws the window, so the real one keeps
  // its content and offset.
  base::term::Viewport drawn(viewport_.width(), viewport_.height());
  drawn.SetLines(std::move(window));
  return drawn.View();
}

// The visibility conditions are checked again here, and the text is returned unchanged when
// everything fits. For example, 3 lines in a 16-row viewport get no bar.
std::string Model::renderViewportScrollbar(std::string_view text) const {
  const int total = static_cast<int>(viewport_cache_.viewportStyledLines.size());
  const int visible = std::max(1, viewport_.height());
  if (width_ < kScrollbarMinWindowWidth || text.empty() ||
      !options_.clock->Now().Before(viewport_scrollbar_visible_until_) || visible >= total) {
    return std::string(text);
  }
  // Each row is handled separately: the text is split on "\n", the bar is added per row for the
  // current offset and total, and the rows are joined again.
  return base::Join(addScrollbar(base::Split(text, "\n"), viewport_.width(), visible,
                                 viewportVisibleOffset(), total, true, theme_),
                    "\n");
}

// ---------------------------------------------------------------------------
// The frame

base::term::View Model::Render() const {
  // Alternate screen and keyboard enhancement are set for both the loading frame and the full
  // frame.
  base::term::View view;
  view.alt_screen = true;
  view.keyboard_enhancement = true;
  // Until the first size arrives there is no layout, so the frame has no title, cursor or focus
  // reporting. The trim is reset so that any cursor arithmetic stays at zero.
  if (!ready_) {
    frame_top_trim_ = 0;
    view.content = "loading...";
    view.mouse = base::term::MouseMode::kCellMotion;
    return view;
  }
  // The start time is used by observeRender to report how long the frame took.
  const base::Time started = options_.clock->Now();
  // `bottom` is the height of the area below the overlays, used when placing them.
  const int bottom = computeLayout().second;
  const int reserved = promptModalReservedHeight();
  // One styled rule serves both the line above and the line below the input bar.
  const std::string rule = tuikit::fgStyle(theme_.SeparatorFg).Render(frameRuleText(width_));

  std::vector<std::string> pieces;
  pieces.push_back(insetRenderedBlock(renderViewportView(), kFrameTranscriptIndent));
  pieces.emplace_back();
  // The drawers, each followed by an empty line; then the rows kept free
  // for a prompt modal.
  for (std::string drawer : {renderPrimaryDrawer(), renderPendingQueueDrawer()}) {
    if (drawer.empty()) continue;
    pieces.push_back(std::move(drawer));
    pieces.emplace_back();
  }
  // These blank rows keep room in the stack for a prompt modal, which is laid over them later.
  for (int i = 0; i < reserved; ++i) pieces.emplace_back();
  pieces.push_back(renderHintRow());
  pieces.emplace_back();
  pieces.push_back(renderStatusHeader());
  pieces.push_back(rule);
  pieces.push_back(renderInputBar());
  pieces.push_back(rule);
  pieces.push_back(renderStatusFooter());

  // The first fit may cut rows off the top of a short window; that count is kept for the cursor.
  auto [content, trimFirst] =
      normalizeFullscreenFrameWithTopTrim(base::Join(pieces, "\n"), width_, height_);
  // With no positive size there is nowhere to place overlays, so they are skipped.
  if (width_ > 0 && height_ > 0) {
    const auto lay = [&](const std::string& overlay, int bottomHeight) {
      if (overlay.empty()) return;
      content =
          overlayAboveBottomAreaLeft(content, overlay, width_, kFrameOverlayInset, bottomHeight, 0);
    };
    // A prompt modal takes the place of the input overlay. Its bottom area is reduced by the
    // reserved rows, so it can cover those blank rows.
    if (active_prompt_) {
      lay(renderPromptModal(), std::max(0, bottom - reserved));
    } else {
      lay(renderInputOverlay(), bottom);
    }
    // The palette is laid last, so it sits over any earlier overlay, and it is also drawn while
    // its animation still has lines.
    if (show_palette_ || palette_anim_lines_ > 0) lay(renderPaletteOverlay(), bottom);
  }
  // Laying overlays can change rows, so the frame is fitted again; both top trims together give
  // the number of rows lost.
  auto [fitted, trimSecond] = normalizeFullscreenFrameWithTopTrim(content, width_, height_);
  frame_top_trim_ = trimFirst + trimSecond;
  // The render time and byte size of the final frame are reported under "fullscreen".
  observeRender(options_.clock->Now().Sub(started), static_cast<std::int64_t>(fitted.size()),
                "fullscreen");

  view.content = std::move(fitted);
  view.mouse = base::term::MouseMode::kAllMotion;
  view.report_focus = true;
  view.title = windowTitle();
  // The composer-relative row is moved down by the viewport and the fixed rows above the composer,
  // moved up by the trimmed rows, and clamped into the window. At 40x2, for example, 1+5−7 = −1
  // becomes row 0.
  if (auto cursor = regularInputCursor()) {
    cursor->y += viewport_.height() + preComposerFixedHeight() - frame_top_trim_;
    cursor->y = std::max(cursor->y, 0);
    if (height_ > 0) cursor->y = std::min(cursor->y, height_ - 1);
    view.cursor = cursor;
  }
  return view;
}

}  // namespace nuvrel::tui::tuiapp
