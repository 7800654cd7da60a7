// The side-question overlay: a "/btw" line opens it with the question, its
// answer (or error) is shown in it rather than in the transcript, and while
// it is open it takes every key.

#include <algorithm>

#include "base/text/text.h"
#include "tui/overlays/drawers.h"
#include "tui/tuiapp/model.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;

void Model::openBTWOverlay(const std::string& line) {
  std::string rest = base::TrimSpace(line);
  if (rest.starts_with("/btw")) rest.erase(0, 4);
  btw_dismissed_ = false;
  btw_overlay_ = btwOverlayState{base::TrimSpace(rest), "", true, 0};
}

Cmd Model::handleBTWOverlayKey(const base::term::KeyMsg& key) {
  if (!btw_overlay_) return {};
  if (keys_.Back.Matches(key)) {
    btw_overlay_.reset();
    btw_dismissed_ = true;
    ensureViewportLayout();
  } else if (keys_.HistoryPrev.Matches(key)) {
    scrollBTW(-1);
  } else if (keys_.HistoryNext.Matches(key)) {
    scrollBTW(1);
  } else if (keys_.PageUp.Matches(key)) {
    scrollBTW(-btwVisibleRows(height_));
  } else if (keys_.PageDown.Matches(key)) {
    scrollBTW(btwVisibleRows(height_));
  }
  return {};
}

Cmd Model::handleBTWDelta(const std::string& text, bool final) {
  // The user closed the drawer: the rest of that answer must not reopen it.
  if (btw_overlay_ || !btw_dismissed_) applyBTWOverlayImmediate(text, final);
  return {};
}

void Model::applyBTWOverlayImmediate(const std::string& text, bool final) {
  if (!btw_overlay_) btw_overlay_ = btwOverlayState{"", "", false, 0};
  // Pieces are kept exactly as they came, so a word split between two of
  // them reads whole; the drawer cleans the text when it draws it.
  if (final) {
    btw_overlay_->Answer = base::TrimSpace(text);
  } else {
    btw_overlay_->Answer += text;
  }
  btw_overlay_->Loading = false;
  clampBTWScroll(static_cast<int>(btwContentLines().size()));
  // A longer answer can make the drawer taller and so the viewport shorter.
  ensureViewportLayout();
}

void Model::handleBTWErrorMsg(const BTWErrorMsg& msg) {
  if (!btw_overlay_ && btw_dismissed_) return;
  applyBTWOverlayImmediate(tuikit::SanitizeLogText(msg.Text), true);
}

}  // namespace nuvrel::tui::tuiapp
