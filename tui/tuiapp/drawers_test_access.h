/*
 * Static helpers that let tests read or set the model's private drawer, pending-queue, overlay and
 * running-ticker state, and call its private render and animation methods. A test can therefore
 * build a state directly and then check the drawn text or the returned command.
 */
#pragma once
// Reaches the model's drawer and ticker state for their tests; each call
// forwards to the private member of the same name.

#include <optional>
#include <string>
#include <vector>

#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

struct ModelTestAccess {
  // Returns a reference, so a test can put an overlay in place or clear it.
  static std::optional<btwOverlayState>& btw(Model& m) { return m.btw_overlay_; }
  static bool btwDismissed(const Model& m) { return m.btw_dismissed_; }
  static void setPlan(Model& m, std::vector<PlanEntry> entries) {
    m.plan_entries_ = std::move(entries);
    // Setters that change drawer contents call ensureViewportLayout afterwards, so drawer heights
    // and the viewport match the new entries before anything is rendered.
    m.ensureViewportLayout();
  }
  // Holds one more follow-up after those already held.
  static void addPending(Model& m, std::string exec, std::string display) {
    // The third field of pendingPrompt is left value-initialised.
    m.pending_follow_ups_.push_back(pendingPrompt{std::move(exec), std::move(display), {}});
    m.ensureViewportLayout();
  }
  static std::string primaryDrawer(const Model& m) { return m.renderPrimaryDrawer(); }
  static int primaryDrawerHeight(const Model& m) { return m.primaryDrawerHeight(); }
  static std::string pendingDrawer(const Model& m) { return m.renderPendingQueueDrawer(); }
  static std::vector<std::string> btwContentLines(const Model& m) { return m.btwContentLines(); }
  static void scrollBTW(Model& m, int delta) { m.scrollBTW(delta); }

  static void setRunning(Model& m, bool on) { m.running_ = on; }
  static void setTick(Model& m, std::uint64_t tick) { m.running_tick_ = tick; }
  static void setNoAnimation(Model& m, bool on) { m.no_animation_ = on; }
  // The follow state is stored as 1 when away and 0 when following.
  static void setFollowAway(Model& m, bool away) { m.viewport_follow_state_ = away ? 1 : 0; }
  static void setLastFrameCost(Model& m, base::Duration d) {
    m.stream_playback_.LastFrameRenderCost = d;
  }
  static void startRunningAnimation(Model& m) { m.startRunningAnimation(); }
  // Returns the command so a test can see whether resuming scheduled a tick.
  static base::term::Cmd resume(Model& m) { return m.resumeRunningAnimationIfNeeded(); }
  // A reference, so a test can clear the flag to simulate a tick having fired.
  static bool& spinnerTickScheduled(Model& m) { return m.spinner_tick_scheduled_; }
  static std::uint64_t tick(const Model& m) { return m.running_tick_; }
  static std::string tickerText(const Model& m, std::string_view tip) {
    return m.renderRunningTickerText(tip);
  }
  static std::vector<base::term::Style> tickerStyles(const Model& m) {
    return m.runningTickerStyleSet();
  }
  static void applyTheme(Model& m, const tuikit::Theme& t) { m.applyTheme(t); }
};

}  // namespace nuvrel::tui::tuiapp
