// The drawers between the transcript and the hint row: the side question's
// answer (scrollable) or else the plan window, and below it the follow-up
// that waits for the run to end. Everything shown here can come from a
// model or a tool, so it is cleaned of escape sequences as it is drawn.

#include <algorithm>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/overlays/drawers.h"
#include "tui/tuiapp/model.h"
#include "tui/tuikit/sanitize.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {

namespace {

int drawerLineCount(std::string_view block) {
  if (block.empty()) return 0;
  return static_cast<int>(std::count(block.begin(), block.end(), '\n')) + 1;
}

std::string drawerBlock(std::vector<std::string> lines) {
  return insetRenderedBlock(base::Join(lines, "\n"), kDrawerInset);
}

}  // namespace

// ---------------------------------------------------------------------------
// The primary drawer

std::string Model::renderPrimaryDrawer() const {
  // An open side question holds the place even before it has content.
  if (btw_overlay_) return renderBTWDrawer();
  return renderPlanDrawer();
}

int Model::primaryDrawerHeight() const {
  return drawerLineCount(renderPrimaryDrawer());
}

std::string Model::renderPlanDrawer() const {
  if (plan_entries_.empty() || width_ <= 0) return "";
  const std::vector<PlanEntry> window = visiblePlanEntries(plan_entries_, planDrawerLimit(height_));
  if (window.empty()) return "";
  std::vector<std::string> lines = {drawerRule(theme_, width_)};
  for (const PlanEntry& e : window) lines.push_back(renderPlanLine(theme_, e.Content, e.Status));
  return drawerBlock(std::move(lines));
}

// ---------------------------------------------------------------------------
// The follow-up waiting for the run

std::string Model::renderPendingQueueDrawer() const {
  if (pending_follow_ups_.empty() || width_ <= 0) return "";
  // One row per line in the order they go; past the plan drawer's limit (two
  // rows at least) the last row counts the rest.
  const auto limit = static_cast<std::size_t>(std::max(2, planDrawerLimit(height_)));
  const std::size_t shown =
      pending_follow_ups_.size() <= limit ? pending_follow_ups_.size() : limit - 1;
  std::vector<std::string> lines = {drawerRule(theme_, width_)};
  for (std::size_t i = 0; i < shown; ++i) {
    std::string text = drawerRowText(pending_follow_ups_[i].displayLine);
    if (text.empty()) text = drawerRowText(pending_follow_ups_[i].execLine);
    if (std::string line = renderPendingSubmissionLine(theme_, text); !line.empty()) {
      lines.push_back(std::move(line));
    }
  }
  if (shown < pending_follow_ups_.size()) {
    lines.push_back(renderPendingSubmissionLine(
        theme_, "+" + std::to_string(pending_follow_ups_.size() - shown) + " more"));
  }
  return drawerBlock(std::move(lines));
}

int Model::pendingQueueDrawerHeight() const {
  return drawerLineCount(renderPendingQueueDrawer());
}

// ---------------------------------------------------------------------------
// The side-question drawer

std::vector<std::string> Model::btwContentLines() const {
  if (!btw_overlay_ || width_ <= 0) return {};
  const int wrapWidth = std::max(1, width_ - 2 * kDrawerInset);
  const base::term::Style quiet = tuikit::quietStyle(theme_, theme_.HelpHintFg);
  const std::string question = drawerRowText(btw_overlay_->Question);
  // The answer is kept as it streamed in; cleaning the whole of it drops a
  // sequence split across two pieces whole.
  const std::string answer = base::TrimSpace(tuikit::SanitizeLogText(btw_overlay_->Answer));
  std::vector<std::string> lines;
  if (answer.empty() && btw_overlay_->Loading) {
    if (std::string line = renderPendingSubmissionLine(theme_, question); !line.empty()) {
      lines.push_back(std::move(line));
    }
  } else {
    if (!question.empty()) {
      lines.push_back(quiet.Render(question));
      lines.emplace_back();
    }
    if (!answer.empty()) {
      const base::term::Style primary = tuikit::fgStyle(theme_.TextPrimary);
      for (std::string line : base::Split(answer, "\n")) {
        if (line.ends_with('\r')) line.pop_back();
        lines.push_back(line.empty() ? line : primary.Render(line));
      }
    }
  }
  return wrapBTWContentLines(lines, wrapWidth);
}

int Model::btwMaxScroll(int contentLines) const {
  return std::max(0, contentLines - btwVisibleRows(height_));
}

void Model::clampBTWScroll(int contentLines) {
  if (!btw_overlay_) return;
  btw_overlay_->Scroll = std::clamp(btw_overlay_->Scroll, 0, btwMaxScroll(contentLines));
}

void Model::scrollBTW(int delta) {
  if (!btw_overlay_ || delta == 0) return;
  const int lines = static_cast<int>(btwContentLines().size());
  clampBTWScroll(lines);
  btw_overlay_->Scroll = std::clamp(btw_overlay_->Scroll + delta, 0, btwMaxScroll(lines));
}

std::string Model::renderBTWDrawer() const {
  if (!btw_overlay_ || width_ <= 0) return "";
  const std::vector<std::string> content = btwContentLines();
  const int total = static_cast<int>(content.size());
  // A window height that shrank since the last scroll may leave the offset
  // past the content; draw as if clamped.
  const int first = std::clamp(btw_overlay_->Scroll, 0, btwMaxScroll(total));
  const int last = std::min(total, first + btwVisibleRows(height_));
  std::vector<std::string> lines = {drawerRule(theme_, width_)};
  lines.insert(lines.end(), content.begin() + first, content.begin() + last);
  return drawerBlock(std::move(lines));
}

}  // namespace nuvrel::tui::tuiapp
