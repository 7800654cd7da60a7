// The side-question overlay: a "/btw" line opens it with the question, its
// answer (or error) is shown in it rather than in the transcript, and while
// it is open it takes every key.

#include <algorithm>

#include "base/text/text.h"
#include "tui/tuiapp/model.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;

namespace {

// Lines one page key moves the answer by, for the terminal's height.
int btwPageStep(int height) {
  if (height <= 18) return 4;
  if (height <= 24) return 6;
  if (height <= 32) return 8;
  return 10;
}

}  // namespace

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
    scrollBTW(-btwPageStep(height_));
  } else if (keys_.PageDown.Matches(key)) {
    scrollBTW(btwPageStep(height_));
  }
  return {};
}

void Model::applyBTWOverlayImmediate(const std::string& text, bool /*final*/) {
  if (!btw_overlay_) return;
  btw_overlay_->Answer = text;
  btw_overlay_->Loading = false;
}

void Model::scrollBTW(int delta) {
  if (!btw_overlay_) return;
  const int lines = static_cast<int>(base::Split(btw_overlay_->Answer, "\n").size());
  btw_overlay_->Scroll = std::clamp(btw_overlay_->Scroll + delta, 0, std::max(lines - 1, 0));
}

void Model::handleBTWErrorMsg(const BTWErrorMsg& msg) {
  if (!btw_overlay_ && btw_dismissed_) return;
  applyBTWOverlayImmediate(tuikit::SanitizeLogText(msg.Text), true);
}

}  // namespace nuvrel::tui::tuiapp
