// Least forms of pieces the frame calls whose full forms are built
// elsewhere; each goes when its full form lands.

#include <algorithm>

#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

// Least: the five fixed rows above the composer; no drawers yet.
int Model::preComposerFixedHeight() const {
  return 5;
}

// Least: no prompt modal is drawn, so no rows are kept for one.
int Model::promptModalReservedHeight() const {
  return 0;
}

// Least: the viewport selection ordered and clamped over the plain lines.
bool Model::hasSelectionRange() const {
  const selectionRange r = normalizedSelectionRange(selection_start_, selection_end_,
                                                    static_cast<int>(viewport_plain_lines_.size()));
  return r.ok && (r.firstLine != r.lastLine || r.firstCol != r.lastCol);
}

// Least: points ordered by (line, column), lines clamped, columns at least 0.
selectionRange normalizedSelectionRange(textSelectionPoint start, textSelectionPoint end,
                                        int lineCount) {
  if (lineCount <= 0 || start.line < 0 || end.line < 0) return {};
  start.line = std::min(start.line, lineCount - 1);
  end.line = std::min(end.line, lineCount - 1);
  if (end.line < start.line || (end.line == start.line && end.col < start.col)) {
    std::swap(start, end);
  }
  return {start.line, std::max(start.col, 0), end.line, std::max(end.col, 0), true};
}

// Least: an open prompt shows no help of its own on the hint row.
std::string Model::promptHintText() const {
  return "";
}

// Least: the spinner and the current tip.
std::string Model::buildRunningHintText() const {
  const auto& tips = runningTips();
  const std::string& tip = tips[static_cast<std::size_t>(running_tip_) % tips.size()];
  return spinner_.View() + " " + theme_.HelpHintTextStyle().Render(tip);
}

// Least: the prompt modal is not drawn.
std::string Model::renderPromptModal() const {
  return "";
}

// Least: the completion list is not drawn.
std::string Model::renderInputOverlay() const {
  return "";
}

// Least: the command palette is not drawn.
std::string Model::renderPaletteOverlay() const {
  return "";
}

}  // namespace nuvrel::tui::tuiapp
