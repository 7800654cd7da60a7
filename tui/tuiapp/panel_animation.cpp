// The collapse of inline sub-agent panels and the frame tick that drives it.

#include "tui/tuiapp/panel_animation.h"

#include <cstdint>
#include <utility>

#include "tui/transcript/subagent_panel.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

namespace {

// All four pointers are needed. When any is null, each caller returns without changing anything.
bool collapseFieldsMissing(const inlineCollapseFields& f) {
  return f.at == nullptr || f.from == nullptr || f.duration == nullptr || f.visible == nullptr;
}

Time orSystemNow(Time now) {
  // A zero time stands for "no time given", and the wall clock is read instead.
  return now == Time{} ? std::chrono::system_clock::now() : now;
}

// Both times at zero is the "nothing pending" state that hasPendingPanelAnimations checks for.
// Visible lines go back to 0 with them.
void stopCollapse(const inlineCollapseFields& f) {
  *f.at = Time{};
  *f.from = Time{};
  *f.visible = 0;
}

}  // namespace

// The collapse is due kInlineCollapseDelay after base, or at now if that moment has already
// passed. Clearing from restarts any shrink under way. A duration under one tick falls back to
// kInlineCollapseDuration, and visible lines are set only when lines is positive.
void scheduleInlineCollapse(inlineCollapseFields f, Time base, int lines, Time now) {
  if (collapseFieldsMissing(f)) return;
  now = orSystemNow(now);
  if (f.duration->count() < 1) *f.duration = kInlineCollapseDuration;
  const Time at = base + kInlineCollapseDelay;
  *f.at = at < now ? now : at;
  *f.from = Time{};
  if (lines > 0) *f.visible = lines;
}

// Returns true only when the panel's drawn height changed: the shrink began, the row count
// dropped, or the panel closed. There are three phases: waiting for at, shrinking from from, and
// closing once the duration has passed.
bool advanceInlineCollapse(inlineCollapseFields f, bool* expanded, int lines, Time now) {
  if (collapseFieldsMissing(f) || expanded == nullptr) return false;
  if (*f.at == Time{} && *f.from == Time{}) return false;
  // Closed by other means: the collapse has nothing left to do.
  if (!*expanded) {
    stopCollapse(f);
    return false;
  }
  now = orSystemNow(now);
  if (*f.from == Time{}) {
    // Before the due time nothing changes, but the collapse stays pending.
    if (now < *f.at) return false;
    *f.from = now;
    // The duration is checked again, because it can be changed after scheduling.
    if (f.duration->count() < 1) *f.duration = kInlineCollapseDuration;
    if (lines > 0) *f.visible = lines;
    return true;
  }
  const std::int64_t total = std::chrono::nanoseconds(*f.duration).count();
  // A total of zero or less also closes the panel at once, so the division below never runs with
  // it.
  if (total <= 0 || now >= *f.from + *f.duration) {
    *expanded = false;
    stopCollapse(f);
    return true;
  }
  const std::int64_t elapsed = std::chrono::nanoseconds(now - *f.from).count();
  // Ceiling division of the time left over the duration. With 180 ms and 12 lines, 16 ms in gives
  // 164*12/180 = 10.9, which rounds up to 11 rows.
  std::int64_t rows = ((total - elapsed) * lines + total - 1) / total;
  // Near the end the quotient rounds to 1 rather than 0, so one row stays until the duration has
  // passed.
  if (rows < 1) rows = 1;
  // An unchanged count reports nothing, so a tick between two steps causes no redraw.
  if (rows == *f.visible) return false;
  *f.visible = static_cast<int>(rows);
  return true;
}

namespace {

inlineCollapseFields collapseFieldsOf(SubagentPanelBlock& panel) {
  return {&panel.CollapseAt, &panel.CollapseFrom, &panel.CollapseFor, &panel.VisibleLines};
}

}  // namespace

// Only panels with an inline anchor collapse. A pinned panel has its collapse state cleared and
// stays open. With animation off the panel closes at once. Otherwise the delay is counted from the
// panel's StartedAt. The anchor state is synced afterwards in every case that gets this far.
void Model::scheduleInlineSubagentCollapse(SubagentPanelBlock& panel) {
  if (!subagentHasInlineAnchor(panel)) return;
  if (panel.PinnedOpenByUser) {
    // The user opened it after the end: it stays open, marker and all.
    panel.CollapseAt = Time{};
    panel.CollapseFrom = Time{};
    panel.VisibleLines = 0;
    return;
  }
  if (no_animation_) {
    panel.Expanded = false;
    panel.CollapseAt = Time{};
    panel.CollapseFrom = Time{};
    panel.VisibleLines = 0;
  } else {
    scheduleInlineCollapse(collapseFieldsOf(panel), panel.StartedAt, kSubagentPreviewLines,
                           turnEventTime(options_.clock->Now()));
  }
  syncInlineSubagentAnchorState(&panel);
}

bool Model::hasPendingPanelAnimations() const {
  for (const BlockPtr& b : std::as_const(doc_).Blocks()) {
    const auto* panel = dynamic_cast<const SubagentPanelBlock*>(b.get());
    if (panel != nullptr && (panel->CollapseAt != Time{} || panel->CollapseFrom != Time{})) {
      return true;
    }
  }
  return false;
}

base::term::Cmd Model::panelAnimationTickCmd() {
  // The flag is set before the command is returned. ensurePanelAnimationTick relies on it to keep
  // a second tick from being started.
  panel_animation_tick_scheduled_ = true;
  return frameTickCmd(kFramePanelAnimation, resolvedStreamSettings(cfg_).TickInterval);
}

base::term::Cmd Model::ensurePanelAnimationTick() {
  // An empty command means no new tick: either one is already in flight or no panel has anything
  // pending.
  if (panel_animation_tick_scheduled_ || !hasPendingPanelAnimations()) return {};
  return panelAnimationTickCmd();
}

base::term::Cmd Model::advancePanelAnimations(base::Time at) {
  // This call is the tick that was in flight, so a new one may be scheduled again.
  panel_animation_tick_scheduled_ = false;
  const Time now = turnEventTime(at.IsZero() ? options_.clock->Now() : at);
  bool changed = false;
  for (const BlockPtr& b : doc_.Blocks()) {
    auto* panel = dynamic_cast<SubagentPanelBlock*>(b.get());
    if (panel == nullptr || !subagentHasInlineAnchor(*panel)) continue;
    // A false result means the panel's height did not change, so it is neither redrawn nor
    // re-synced.
    if (!advanceInlineCollapse(collapseFieldsOf(*panel), &panel->Expanded, kSubagentPreviewLines,
                               now)) {
      continue;
    }
    changed = true;
    syncInlineSubagentAnchorState(panel);
    markViewportBlockDirty(panel->BlockID());
  }
  // The viewport content is synced once after all panels, not once per panel.
  if (changed) syncViewportContent();
  // Ticks go on while a panel is only waiting for its due time, and they stop once nothing is
  // pending.
  if (!hasPendingPanelAnimations()) return {};
  return panelAnimationTickCmd();
}

}  // namespace nuvrel::tui::tuiapp
