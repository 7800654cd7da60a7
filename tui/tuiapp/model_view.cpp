// The model's screen: layout, viewport content and the composer's chrome.

#include <algorithm>
#include <cmath>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/tuiapp/composer_view.h"
#include "tui/tuiapp/display_text.h"
#include "tui/tuiapp/model.h"
#include "tui/tuiapp/viewport_wrap.h"
#include "tui/tuikit/panel.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {

namespace {

// Rows above the composer besides drawers: the blank row under the viewport,
// the hint row, a blank row, the status header and the rule.
constexpr int kPreComposerRows = 5;
}  // namespace

// ---------------------------------------------------------------------------
// Layout and viewport

std::pair<int, int> Model::computeLayout() const {
  const int bottom = kPreComposerRows + std::max(textarea_.Height(), 1) + 2;
  return {std::max(height_ - bottom, 1), bottom};
}

void Model::syncViewportContent() {
  const BlockRenderContext ctx = blockRenderContext(viewport_.width());
  std::vector<std::string> lines, plain;
  for (const BlockPtr& block : doc_.Blocks()) {
    ++diag_.BlockRenderCallsByKind[block->Kind()];
    viewportWrappedLines wrapped =
        wrapRenderedRowsForViewport(block->Kind(), block->Render(ctx), ctx.Width, ctx);
    for (std::string& line : wrapped.styled) lines.push_back(std::move(line));
    for (std::string& line : wrapped.plain) plain.push_back(std::move(line));
  }
  if (!stream_line_.empty()) {
    plain.push_back(stream_line_);
    lines.push_back(tuikit::ColorizeLogLine(
        stream_line_, tuikit::DetectLineStyleWithContext(stream_line_, last_committed_style_),
        theme_));
  }
  const bool follow = viewport_follow_state_ == 0;
  ++diag_.ViewportFullSyncs;
  tuiapp::observeViewportSetContent(diag_, lines, "full_sync");
  // The line caches the frame's viewport view reads (a selection is drawn
  // from them).
  viewport_styled_lines_ = lines;
  viewport_plain_lines_ = std::move(plain);
  ++viewport_content_version_;
  viewport_.SetLines(std::move(lines));
  if (follow) viewport_.GotoBottom();
  dirty_blocks_.clear();
  viewport_sync_pending_ = false;
}

void Model::markViewportBlockDirty(std::string_view id) {
  std::string trimmed = base::TrimSpace(id);
  if (trimmed.empty()) return;
  dirty_blocks_.insert(std::move(trimmed));
}

bool Model::shouldDeferStreamViewportSync() const {
  const bool selecting = selection_start_.line >= 0 || input_selection_start_.line >= 0 ||
                         fixed_selection_start_.line >= 0 || !fixed_selection_area_.empty();
  return selecting || viewport_follow_state_ != 0;
}

// ---------------------------------------------------------------------------
// Composer chrome

void Model::applyTextareaChrome() {
  textarea_.prompt = [](int row) { return std::string(row == 0 ? "> " : "  "); };
  textarea_.prompt_width = base::term::Width("> ");
  textarea_.SetWidth(composerContentWidth(width_, textarea_.Width()));
  textarea_.SetHeight(desiredComposerRows());
}

int Model::desiredComposerRows() const {
  // The same layout width as the composer's rows, so the two never disagree.
  const int width = std::max(1, textarea_.Width() - kComposerPromptWidth);
  const auto [display, cursor] =
      composeInputDisplay(textarea_.Value(), textareaCursorIndex(), input_attachments_);
  return tuiapp::desiredComposerRows(display, width, kComposerVisibleRows);
}

void Model::adjustTextareaHeight() {
  const int rows = desiredComposerRows();
  if (rows == textarea_.Height()) return;
  textarea_.SetHeight(rows);
  if (const int vh = computeLayout().first; vh != viewport_.height()) {
    viewport_.SetHeight(vh);
    syncViewportContent();
  }
}

}  // namespace nuvrel::tui::tuiapp
