// Least forms of functions other parts of the shell own, so the keyboard
// dispatcher can call them now; each goes when its owner's full form lands.

#include <chrono>

#include "base/text/text.h"
#include "tui/tuiapp/connect_wizard.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;
using base::term::Msg;

// Least: the display masks a /connect key; the composer's tokens go along.
Cmd Model::submitLine(const std::string& line) {
  const std::string shown = maskConnectLineSecret(line);
  const auto tokens = cloneInputAttachments(input_attachments_);
  const auto shownTokens = adjustAttachmentOffsetsForTextEdit(tokens, line, shown);
  return submitLineWithDisplayAndAttachments(
      line, composeDisplayWithToken(shown, shownTokens, imageAttachmentToken),
      inputAttachmentsToSubmission(tokens));
}

// Least: a command of the built-in table that the config offers.
bool Model::isConfiguredSlashControlLine(const std::string& line) const {
  return isSlashTableCommandLine(line);
}

// Least: "overlay" for "/btw" lines when "btw" is configured.
std::string Model::submissionModeForLine(const std::string& line) const {
  bool allowed = false;
  for (const std::string& c : cfg_.Commands) allowed |= base::ToLower(base::TrimSpace(c)) == "btw";
  const std::string trimmed = base::TrimSpace(line);
  if (allowed && (trimmed == "/btw" || trimmed.starts_with("/btw "))) return "overlay";
  return "";
}

// Least: Back closes the overlay; every other key is swallowed.
Cmd Model::handleBTWOverlayKey(const base::term::KeyMsg& key) {
  if (keys_.Back.Matches(key)) btw_overlay_.reset();
  return {};
}

// Least: closes the slash-command list, the palette and a running wizard.
void Model::clearInputOverlays() {
  slash_candidates_.clear();
  slash_index_ = 0;
  slash_prefix_.clear();
  wizard_.reset();
  show_palette_ = false;
}

// Least: shows or hides the palette.
void Model::togglePalette() {
  show_palette_ = !show_palette_;
}

// Least: the scrollbar shows for 900 ms from now; no redraw timer.
Cmd Model::touchViewportScrollbar() {
  scrollbar_visible_until_ = options_.clock->Now().Add(std::chrono::milliseconds(900));
  return {};
}

// Least: following the tail exactly when the offset is at its maximum.
void Model::refreshViewportFollowStateFromOffset() {
  const bool below = viewport_.YOffset() < viewport_.MaxYOffset();
  viewport_follow_state_ = below ? 1 : 0;
  user_scrolled_up_ = below;
}

}  // namespace nuvrel::tui::tuiapp
