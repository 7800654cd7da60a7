#pragma once
// Reaches the model's mouse, selection and scrollbar state for the tests of
// the mouse mapping and the scrollbars.

#include <memory>
#include <string>
#include <vector>

#include "tui/transcript/subagent_panel.h"
#include "tui/tuiapp/frame_test_access.h"
#include "tui/tuiapp/model.h"
#include "tui/tuiapp/model_test_access.h"

namespace nuvrel::tui::tuiapp {

struct MouseTestAccess {
  static void setTopTrim(Model& m, int trim) { m.frame_top_trim_ = trim; }
  static base::Time viewportScrollbarUntil(const Model& m) {
    return m.viewport_scrollbar_visible_until_;
  }
  static void setViewportScrollbarUntil(Model& m, base::Time t) {
    m.viewport_scrollbar_visible_until_ = t;
  }
  static int followState(const Model& m) { return m.viewport_follow_state_; }
  static bool spinnerTickScheduled(const Model& m) { return m.spinner_tick_scheduled_; }
  static void setRunningIdleSpinner(Model& m) {
    m.running_ = true;
    m.spinner_tick_scheduled_ = false;
  }
  static textSelectionPoint selectionStart(const Model& m) { return m.selection_start_; }
  static void clearSelection(Model& m) { m.clearSelection(); }
  // Adds a panel to the transcript and syncs the viewport so its lines are
  // drawn as a user would see them.
  static void addPanel(Model& m, const std::shared_ptr<SubagentPanelBlock>& panel) {
    m.doc_.Append(panel);
    m.markViewportStructureDirty();
    m.syncViewportContent();
  }

  // The overlays that count as open, each set alone by its opener.
  static void openBTW(Model& m) {
    m.btw_overlay_ =
        btwOverlayState{.Question = "why?", .Answer = "", .Loading = true, .Scroll = 0};
  }
  static void openPalette(Model& m) { m.show_palette_ = true; }
  static void listMentions(Model& m) { m.mention_candidates_.push_back({}); }
  static void listSkills(Model& m) { m.skill_candidates_.push_back({}); }
  static void listSlash(Model& m) { m.slash_candidates_ = {"help"}; }
  static void openResume(Model& m) { m.resume_active_ = true; }
  static void openSlashArg(Model& m) { m.slash_arg_active_ = true; }
  static void openPrompt(Model& m) { ModelTestAccess::setPrompt(m, true); }
};

}  // namespace nuvrel::tui::tuiapp
