// Transient scrollbars: the viewport's and each scrollable sub-agent panel's.
// A touch shows one for 900 ms; a single "scrollbar_visibility" tick re-arms
// itself until every shown scrollbar is due to hide, so each expiry redraws
// the frame. A drag maps the pointer's row on the track to an offset.

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/program/timers.h"
#include "tui/transcript/subagent_panel.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;
using base::term::MouseMsg;

namespace {

// Each touch pushes the deadline this far past now; it does not add to an earlier deadline.
constexpr base::Duration kScrollbarShowFor = std::chrono::milliseconds(900);
// A deadline closer than this is still waited for with a 1 ms tick, never a zero delay.
constexpr base::Duration kScrollbarMinDelay = std::chrono::milliseconds(1);
// The viewport's content starts this many columns in; its scrollbar sits in
// the column right after the content.
constexpr int kScrollbarViewportInset = 2;
// A press on this many trailing columns of a panel line grabs its scrollbar.
constexpr int kPanelScrollbarGrabColumns = 8;

}  // namespace

// Maps a row on the track linearly, so row 0 gives 0 and row track-1 gives maxOffset. For example,
// track 10 and maxOffset 45 turn row 4 into 4/9*45 = 20. With nothing to scroll, or a track of one
// row, it returns maxOffset unchanged.
int scrollbarOffsetForPosition(int position, int track, int maxOffset) {
  if (maxOffset <= 0 || track <= 1) return maxOffset;
  const double exact = static_cast<double>(position) / static_cast<double>(track - 1) *
                       static_cast<double>(maxOffset);
  return static_cast<int>(std::round(exact));  // halves away from zero
}

// Returns true only when the offset or the follow flag changed. For example, total 30 and preview
// 10 give maxOffset 20. Row 12 clamps to 9, giving offset 20 with follow on, and row 3 gives
// 3/9*20 ≈ 6.67, which rounds to 7.
bool setPanelScrollFromPointer(int* offset, bool* follow, int total, int preview, int row) {
  const int maxOffset = total - preview;
  if (maxOffset <= 0) return false;
  const int position = std::clamp(row, 0, std::max(preview - 1, 0));
  const int next = scrollbarOffsetForPosition(position, preview, maxOffset);
  // Follow is on exactly when the pointer lands on the last offset, so dragging to the bottom
  // re-attaches the panel to its tail.
  const bool tail = next == maxOffset;
  if (next == *offset && tail == *follow) return false;
  *offset = next;
  *follow = tail;
  return true;
}

Cmd Model::touchViewportScrollbar() {
  viewport_scrollbar_visible_until_ = options_.clock->Now().Add(kScrollbarShowFor);
  return ensureScrollbarTick();
}

// Blocks that are not panels are ignored. A panel with no deadline slot still asks for the shared
// tick.
Cmd Model::touchPanelScrollbar(Block& block) {
  auto* panel = dynamic_cast<SubagentPanelBlock*>(&block);
  if (panel == nullptr) return {};
  if (Time* until = panel->scrollbarVisibleUntilPtr()) {
    *until = turnEventTime(options_.clock->Now().Add(kScrollbarShowFor));
  }
  return ensureScrollbarTick();
}

// Only one scrollbar tick is pending at a time. When no deadline lies ahead, nothing is scheduled
// and the flag stays clear.
Cmd Model::ensureScrollbarTick() {
  if (scrollbar_tick_scheduled_) return {};
  const std::optional<base::Duration> delay = nextScrollbarVisibilityDelay(options_.clock->Now());
  if (!delay) return {};
  scrollbar_tick_scheduled_ = true;
  return frameTickCmd(kFrameScrollbarVisibility, *delay);
}

// Finds the nearest deadline still in the future across the viewport and every panel, and returns
// how long until it.
std::optional<base::Duration> Model::nextScrollbarVisibilityDelay(base::Time now) const {
  // Panels keep their times as clock points; compare everything on those.
  const Time at = turnEventTime(now);
  std::optional<Time> earliest;
  const auto consider = [&](Time t) {
    // A zero time means the scrollbar was never shown. A deadline at or before now is already due
    // and needs no further tick.
    if (t == Time{} || t <= at) return;
    if (!earliest || t < *earliest) earliest = t;
  };
  consider(turnEventTime(viewport_scrollbar_visible_until_));
  for (const BlockPtr& b : doc_.Blocks()) {
    if (auto* panel = dynamic_cast<SubagentPanelBlock*>(b.get())) {
      if (const Time* until = panel->scrollbarVisibleUntilPtr()) consider(*until);
    }
  }
  if (!earliest) return std::nullopt;
  return std::max(std::chrono::duration_cast<base::Duration>(*earliest - at), kScrollbarMinDelay);
}

// A panel that can no longer be found does nothing. A found panel is marked dirty and the viewport
// content is resynced, so its scrollbar is redrawn at once.
Cmd Model::touchScrollbarTarget(const scrollbarHitTarget& target) {
  if (target.kind == scrollbarTargetKind::kViewport) return touchViewportScrollbar();
  if (target.kind != scrollbarTargetKind::kPanel) return {};
  const BlockPtr block = doc_.Find(target.blockID);
  if (!block) return {};
  Cmd touch = touchPanelScrollbar(*block);
  markViewportBlockDirty(block->BlockID());
  syncViewportContent();
  return touch;
}

// Turns a screen row into a cached content line. Rows outside the viewport, or past the cached
// lines, give nullopt.
std::optional<int> Model::contentLineAtViewportY(int y) const {
  const int row = frameRowOf(y);
  if (row < 0 || row >= viewport_.height()) return std::nullopt;
  const int line = row + viewportVisibleOffset();
  if (line < 0 || line >= static_cast<int>(viewport_cache_.viewportStyledLines.size())) {
    return std::nullopt;
  }
  return line;
}

// Gives a hit only for a panel whose content is longer than its preview, since only then does it
// have a scrollbar to show.
std::optional<panelScrollbarHit> Model::panelScrollbarHitAtContentLine(int line) {
  const viewportLineCache& c = viewport_cache_;
  if (line < 0 || line >= static_cast<int>(c.viewportStyledLines.size())) return std::nullopt;
  const std::string_view held = c.blockIDAt(line);
  const std::string id = base::TrimSpace(held);
  if (id.empty()) return std::nullopt;
  const BlockPtr block = doc_.Find(id);
  auto* panel = dynamic_cast<SubagentPanelBlock*>(block.get());
  if (panel == nullptr) return std::nullopt;
  const BlockRenderContext ctx = blockRenderContext(std::max(viewport_.width(), 1));
  if (panel->previewLines() >= panel->scrollableLineCount(ctx)) return std::nullopt;
  int first = line;
  while (first > 0 && c.blockIDAt(first - 1) == held) --first;
  const std::vector<std::string>& plain = viewport_cache_.viewportPlainLines;
  const int width = line < static_cast<int>(plain.size())
                        ? base::term::Width(plain[static_cast<std::size_t>(line)])
                        : 0;
  return panelScrollbarHit{panel, scrollbarTargetKind::kPanel, id, first - viewportVisibleOffset(),
                           width};
}

// The viewport scrollbar is hit only on the single column just past the content. The window must
// be wide enough and hold more lines than rows, and the row must be inside the viewport.
std::optional<scrollbarHitTarget> Model::viewportScrollbarTargetAtMouse(int x, int y) const {
  if (width_ < kScrollbarMinWindowWidth) return std::nullopt;
  const int h = std::max(viewport_.height(), 1);
  const int row = frameRowOf(y);
  if (viewportLineCount() <= h || row < 0 || row >= h) return std::nullopt;
  if (x != viewport_.width() + kScrollbarViewportInset) return std::nullopt;
  return scrollbarHitTarget{scrollbarTargetKind::kViewport, "", 0};
}

std::optional<scrollbarHitTarget> Model::panelScrollbarTargetAtMouse(int x, int y) {
  const std::optional<int> line = contentLineAtViewportY(y);
  if (!line) return std::nullopt;
  const std::optional<panelScrollbarHit> hit = panelScrollbarHitAtContentLine(*line);
  if (!hit || hit->width <= 0) return std::nullopt;
  const int w = hit->width;
  const int grab = std::min(w, kPanelScrollbarGrabColumns);
  if (x < w - grab + kScrollbarViewportInset || x >= w + kScrollbarViewportInset) {
    return std::nullopt;
  }
  return scrollbarHitTarget{hit->kind, hit->blockID, hit->lineStart};
}

// Hovering any line of a scrollable panel counts, whatever the column, so hovering a panel shows
// its scrollbar.
std::optional<scrollbarHitTarget> Model::panelHoverTargetAtMouse(int y) {
  const std::optional<int> line = contentLineAtViewportY(y);
  if (!line) return std::nullopt;
  const std::optional<panelScrollbarHit> hit = panelScrollbarHitAtContentLine(*line);
  if (!hit) return std::nullopt;
  return scrollbarHitTarget{hit->kind, hit->blockID, hit->lineStart};
}

// A panel's grab zone is tried first, so it wins over the viewport column.
std::optional<scrollbarHitTarget> Model::scrollbarTargetAtMouse(int x, int y) {
  if (auto target = panelScrollbarTargetAtMouse(x, y)) return target;
  return viewportScrollbarTargetAtMouse(x, y);
}

std::optional<scrollbarHitTarget> Model::scrollbarHoverTargetAtMouse(int x, int y) {
  if (auto target = scrollbarTargetAtMouse(x, y)) return target;
  return panelHoverTargetAtMouse(y);
}

Cmd Model::hoverScrollbarAtMouse(const MouseMsg& mouse) {
  const std::optional<scrollbarHitTarget> target = scrollbarHoverTargetAtMouse(mouse.x, mouse.y);
  if (!target) return {};
  return touchScrollbarTarget(*target);
}

Cmd Model::applyScrollbarDragAndResume(const MouseMsg& mouse) {
  // Read before the drag, since the drag itself updates the follow state.
  const bool wasFollowing = viewport_follow_state_ == 0;
  if (!applyScrollbarDrag(mouse)) return {};
  syncViewportContent();
  // Back at the tail: the running animation paused while away resumes.
  if (!wasFollowing && viewport_follow_state_ == 0) return resumeRunningAnimationIfNeeded();
  return {};
}

// The bool says whether the press landed on a scrollbar. The touch happens before the drag, so the
// scrollbar shows even when the press leaves the offset unchanged.
std::pair<bool, Cmd> Model::beginScrollbarDrag(const MouseMsg& mouse) {
  const std::optional<scrollbarHitTarget> target = scrollbarTargetAtMouse(mouse.x, mouse.y);
  if (!target) return {false, {}};
  scrollbar_drag_ = scrollbarDragState{true, *target};
  Cmd touch = touchScrollbarTarget(*target);
  Cmd resume = applyScrollbarDragAndResume(mouse);
  return {true, combineCmds({std::move(touch), ensureScrollbarTick(), std::move(resume)})};
}

// The drag is applied before the touch, so a panel is marked dirty and redrawn after its offset
// has moved.
Cmd Model::updateScrollbarDrag(const MouseMsg& mouse) {
  if (!scrollbar_drag_.active) return {};
  Cmd resume = applyScrollbarDragAndResume(mouse);
  Cmd touch = touchScrollbarTarget(scrollbar_drag_.target);
  return combineCmds({std::move(touch), ensureScrollbarTick(), std::move(resume)});
}

bool Model::applyScrollbarDrag(const MouseMsg& mouse) {
  if (!scrollbar_drag_.active) return false;
  const scrollbarHitTarget& target = scrollbar_drag_.target;
  if (target.kind == scrollbarTargetKind::kViewport) return dragViewportScrollbarTo(mouse.y);
  if (target.kind == scrollbarTargetKind::kPanel) {
    return dragPanelScrollbarTo(target.blockID, target.lineStart, mouse.y);
  }
  return false;
}

// For example, height 20 with 120 lines gives maxOffset 100, and row 10 maps to 10/19*100 ≈ 52.6,
// which rounds to 53. The follow state is then read again from the new offset.
bool Model::dragViewportScrollbarTo(int y) {
  const int h = std::max(viewport_.height(), 1);
  const int maxOffset = viewportLineCount() - h;
  if (maxOffset <= 0) return false;
  const int position = std::clamp(frameRowOf(y), 0, h - 1);
  const int offset = scrollbarOffsetForPosition(position, h, maxOffset);
  if (offset == viewport_.YOffset()) return false;
  viewport_.SetYOffset(offset);
  refreshViewportFollowStateFromOffset();
  return true;
}

bool Model::dragPanelScrollbarTo(std::string_view blockID, int lineStart, int y) {
  const BlockPtr block = doc_.Find(blockID);
  auto* panel = dynamic_cast<SubagentPanelBlock*>(block.get());
  if (panel == nullptr) return false;
  const auto [offset, follow] = panel->scrollState();
  // A panel that exposes no offset or follow slot cannot be dragged.
  if (offset == nullptr || follow == nullptr) return false;
  const BlockRenderContext ctx = blockRenderContext(std::max(viewport_.width(), 1));
  const int total = panel->scrollableLineCount(ctx);
  const int preview = panel->previewLines();
  // The pointer is measured from the panel's first line. A negative y is taken as -lineStart.
  // setPanelScrollFromPointer then clamps either value into the preview's rows.
  const int pointer = y >= 0 ? frameRowOf(y) - lineStart : -lineStart;
  if (!setPanelScrollFromPointer(offset, follow, total, preview, pointer)) return false;
  markViewportBlockDirty(panel->BlockID());
  return true;
}

}  // namespace nuvrel::tui::tuiapp
