#pragma once
// Reaches the model's state that the frame reads, for the frame's tests, and
// reads selections back from drawn text.

#include <string>
#include <utility>
#include <vector>

#include "base/term/style/parse.h"
#include "base/term/text/text.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

// The text drawn in reverse video (a selection), over all rows of `styled`.
inline std::string reverseVideoText(std::string_view styled) {
  std::string out;
  for (const auto& row : base::term::ParseStyled(styled)) {
    for (const auto& run : row.runs) {
      if (run.attrs.reverse) out += run.text;
    }
  }
  return out;
}

struct ModelTestAccess {
  // Transcript lines as the viewport sync leaves them: the widget's content
  // (following the tail) and the two line caches, with a new content version.
  static void setTranscript(Model& m, const std::vector<std::string>& styled) {
    m.viewport_cache_.viewportStyledLines = styled;
    m.viewport_cache_.viewportPlainLines.clear();
    for (const auto& line : styled)
      m.viewport_cache_.viewportPlainLines.push_back(base::term::Strip(line));
    ++m.viewport_sync_.viewportContentVersion;
    m.viewport_.SetLines(styled);
    m.viewport_.GotoBottom();
  }
  static void select(Model& m, textSelectionPoint start, textSelectionPoint end) {
    m.selection_start_ = start;
    m.selection_end_ = end;
    ++m.viewport_sync_.viewportSelectionVersion;
  }
  static void selectFixed(Model& m, std::string area, int from, int to) {
    m.fixed_selection_area_ = std::move(area);
    m.fixed_selection_start_ = {0, from};
    m.fixed_selection_end_ = {0, to};
  }
  static void bumpContentVersion(Model& m) { ++m.viewport_sync_.viewportContentVersion; }
  static void showScrollbarUntil(Model& m, base::Time t) {
    m.viewport_scrollbar_visible_until_ = t;
  }
  static base::term::Viewport& viewport(Model& m) { return m.viewport_; }
  static void setHint(Model& m, std::string h) { m.hint_ = std::move(h); }
  static void setPrompt(Model& m, bool on) {
    if (on) {
      m.active_prompt_ = newPromptState(PromptRequestMsg{.Title = "Approve?"});
    } else {
      m.active_prompt_.reset();
    }
  }
  static void setReview(Model& m, std::string text) { m.approval_review_hint_ = std::move(text); }
  static void setRunning(Model& m, bool on) { m.running_ = on; }
  static void setPending(Model& m, bool on) {
    if (on) {
      m.pending_follow_ups_ = {
          pendingPrompt{.execLine = "next", .displayLine = "next", .attachments = {}}};
    } else {
      m.pending_follow_ups_.clear();
    }
  }
  static void setSlashCandidates(Model& m, std::vector<std::string> c) {
    m.slash_candidates_ = std::move(c);
  }
  static void setStatus(Model& m, std::string workspace, std::string model, std::string context,
                        std::string mode) {
    m.cfg_.Workspace = std::move(workspace);
    m.status_model_ = std::move(model);
    m.status_context_ = std::move(context);
    m.status_mode_label_ = std::move(mode);
  }
};

}  // namespace nuvrel::tui::tuiapp
