// The model's screen: layout, viewport content and the composer's chrome.

#include <algorithm>
#include <cmath>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/blocks/display_text.h"
#include "tui/composer/composer_view.h"
#include "tui/tuiapp/model.h"
#include "tui/tuikit/panel.h"
#include "tui/tuikit/tokens.h"
#include "tui/viewport/viewport_wrap.h"

namespace nuvrel::tui::tuiapp {

namespace {

// Rows above the composer besides drawers: the blank row under the viewport,
// the hint row, a blank row, the status header and the rule.
constexpr int kPreComposerRows = 5;
}  // namespace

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
  ensureViewportLayout();
}

}  // namespace nuvrel::tui::tuiapp
