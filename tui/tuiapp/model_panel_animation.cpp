// The collapse of inline sub-agent panels driven by the model's frame tick.

#include <utility>

#include "tui/transcript/panel_animation.h"
#include "tui/transcript/subagent_panel.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

namespace {

// Bundles pointers to the panel's own fields so the shared collapse helpers read and write them in
// place. The pointers are only good while the panel lives.
inlineCollapseFields collapseFieldsOf(SubagentPanelBlock& panel) {
  return {&panel.CollapseAt, &panel.CollapseFrom, &panel.CollapseFor, &panel.VisibleLines};
}

}  // namespace

void Model::scheduleInlineSubagentCollapse(SubagentPanelBlock& panel) {
  // Only panels with an inline anchor collapse.
  if (!subagentHasInlineAnchor(panel)) return;
  if (panel.PinnedOpenByUser) {
    // The user opened it after the end: it stays open, marker and all.
    panel.CollapseAt = Time{};
    panel.CollapseFrom = Time{};
    panel.VisibleLines = 0;
    return;
  }
  if (no_animation_) {
    // Without animation the panel closes at once and has no timers left to tick.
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
    // A panel is pending while either collapse time is set.
    if (panel != nullptr && (panel->CollapseAt != Time{} || panel->CollapseFrom != Time{})) {
      return true;
    }
  }
  return false;
}

base::term::Cmd Model::panelAnimationTickCmd() {
  // The flag stops ensurePanelAnimationTick from starting a second tick while one is in flight;
  // advancePanelAnimations clears it when its tick arrives.
  panel_animation_tick_scheduled_ = true;
  return frameTickCmd(kFramePanelAnimation, resolvedStreamSettings(cfg_).TickInterval);
}

base::term::Cmd Model::ensurePanelAnimationTick() {
  if (panel_animation_tick_scheduled_ || !hasPendingPanelAnimations()) return {};
  return panelAnimationTickCmd();
}

base::term::Cmd Model::advancePanelAnimations(base::Time at) {
  panel_animation_tick_scheduled_ = false;
  // A zero time falls back to the clock's current time.
  const Time now = turnEventTime(at.IsZero() ? options_.clock->Now() : at);
  bool changed = false;
  for (const BlockPtr& b : doc_.Blocks()) {
    auto* panel = dynamic_cast<SubagentPanelBlock*>(b.get());
    if (panel == nullptr || !subagentHasInlineAnchor(*panel)) continue;
    if (!advanceInlineCollapse(collapseFieldsOf(*panel), &panel->Expanded, kSubagentPreviewLines,
                               now)) {
      continue;
    }
    changed = true;
    syncInlineSubagentAnchorState(panel);
    markViewportBlockDirty(panel->BlockID());
  }
  // The viewport content is synced once, after every changed panel has been marked dirty.
  if (changed) syncViewportContent();
  // Ticking goes on only while some panel still has a collapse time set.
  if (!hasPendingPanelAnimations()) return {};
  return panelAnimationTickCmd();
}

}  // namespace nuvrel::tui::tuiapp
