// The window split into the viewport and the bottom section, the follow
// state read from the scroll offset, and the viewport selection's range.

#include <algorithm>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/tuiapp/model.h"
#include "tui/tuiapp/viewport_sync.h"

namespace nuvrel::tui::tuiapp {

namespace {

// The rule under the input and the footer.
constexpr int kRowsBelowComposer = 2;

}  // namespace

int promptModalRows(std::string_view rendered) {
  const std::string plain = base::term::Strip(rendered);
  if (base::TrimSpace(plain).empty()) return 0;
  return static_cast<int>(std::count(plain.begin(), plain.end(), '\n')) + 1;
}

int Model::preComposerFixedHeight() const {
  const int drawer = primaryDrawerHeight();
  const int drawerPart = drawer > 0 ? drawer + 1 : 0;
  // A pending follow-up's drawer (the rule and its line) and a blank row.
  const int pending = pendingQueueDrawerHeight();
  const int pendingPart = pending > 0 ? pending + 1 : 0;
  return drawerPart + pendingPart + kFixedRowsAboveComposer;
}

int Model::promptModalReservedHeight() const {
  if (!active_prompt_ || width_ <= 0 || height_ <= 0) return 0;
  return promptModalRows(renderPromptModal());
}

int Model::bottomSectionHeight() const {
  return preComposerFixedHeight() + promptModalReservedHeight() + std::max(textarea_.Height(), 1) +
         kRowsBelowComposer;
}

std::pair<int, int> Model::computeLayout() const {
  const int bottom = bottomSectionHeight();
  return {std::max(height_ - bottom, 1), bottom};
}

void Model::ensureViewportLayout() {
  const int vh = computeLayout().first;
  if (vh == viewport_.height()) return;
  viewport_.SetHeight(vh);
  syncViewportContent();
}

void Model::refreshViewportFollowStateFromOffset() {
  const bool away = viewport_.YOffset() < viewport_.MaxYOffset();
  viewport_follow_state_ = away ? 1 : 0;
  user_scrolled_up_ = away;
}

bool Model::hasSelectionRange() const {
  const selectionRange r =
      normalizedSelectionRange(selection_start_, selection_end_,
                               static_cast<int>(viewport_cache_.viewportPlainLines.size()));
  return r.ok && (r.startLine != r.endLine || r.startCol != r.endCol);
}

}  // namespace nuvrel::tui::tuiapp
