// The mouse: routing by kind, the wheel, the three kinds of selection with
// copy on release, and the click that opens or closes what a transcript row
// stands for.

#include <chrono>

#include "base/term/msg.h"
#include "base/text/text.h"
#include "tui/composer/text_selection.h"
#include "tui/transcript/turn_blocks.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;
using base::term::MouseAction;
using base::term::MouseButton;
using base::term::MouseMsg;
using base::term::Msg;

namespace {

// Routes terminal mouse events to the wheel, the scrollbar and three selection areas: the
// composer, the fixed rows and the transcript. Other events try a scrollbar drag first, then
// handleSelectionAreasMouse, then the transcript handlers. A press in one area clears the other
// two, so only one range is marked at a time. On release, a non-empty range is copied through
// copySelectionToClipboard, and its result returns as selectionCopiedMsg to become a hint. An
// empty transcript release is tried as a click on the row's token, an inline subagent panel or a
// participant turn.
bool isWheelButton(MouseButton b) {
  return b == MouseButton::kWheelUp || b == MouseButton::kWheelDown ||
         b == MouseButton::kWheelLeft || b == MouseButton::kWheelRight;
}

// A successful write through the clipboard program shows kCopiedHint; any other successful route
// shows kSentToTerminalHint.
constexpr std::string_view kCopiedHint = "selected text copied to clipboard";
// Only the terminal's sequence went out, which a terminal may ignore unheard.
constexpr std::string_view kSentToTerminalHint = "selected text sent to the terminal's clipboard";

}  // namespace

Cmd Model::handleMouse(const MouseMsg& msg) {
  if (isWheelButton(msg.button)) {
    // Only wheel presses scroll; wheel releases and motions are ignored.
    if (msg.action != MouseAction::kPress) return {};
    // With the side-question overlay open, vertical wheel events scroll it one line wherever the
    // pointer is. Sideways events fall through to the transcript.
    if (btw_overlay_ &&
        (msg.button == MouseButton::kWheelUp || msg.button == MouseButton::kWheelDown)) {
      scrollBTW(msg.button == MouseButton::kWheelUp ? -1 : 1);
      return {};
    }
    return scrollTranscriptByWheel(msg);
  }
  switch (msg.action) {
    case MouseAction::kMotion: {
      // A scrollbar drag in progress takes every motion, even one over a selection area.
      if (scrollbarDrag().active) return updateScrollbarDrag(msg);
      if (Cmd hover = hoverScrollbarAtMouse(msg)) return hover;
      if (auto taken = handleSelectionAreasMouse(msg)) return std::move(*taken);
      return handleViewportMouseMotion(msg.x, msg.y, msg.button, msg.mods);
    }
    case MouseAction::kPress: {
      if (msg.button == MouseButton::kLeft) {
        // A left press on the scrollbar starts a drag and goes no further.
        if (auto [handled, cmd] = beginScrollbarDrag(msg); handled) return cmd;
      }
      if (auto taken = handleSelectionAreasMouse(msg)) return std::move(*taken);
      return handleViewportMousePress(msg.x, msg.y, msg.button, msg.mods);
    }
    case MouseAction::kRelease: {
      if (scrollbarDrag().active) {
        // The release moves the thumb once more before the drag ends.
        Cmd cmd = updateScrollbarDrag(msg);
        endScrollbarDrag();
        return cmd;
      }
      if (auto taken = handleSelectionAreasMouse(msg)) return std::move(*taken);
      // The transcript release runs for any button, so a right or middle release still ends a left
      // drag.
      return handleViewportMouseRelease(msg.x, msg.y, msg.button, msg.mods);
    }
  }
  return {};
}

std::optional<Cmd> Model::handleSelectionAreasMouse(const MouseMsg& msg) {
  // The composer first, then the fixed rows; the transcript takes the rest.
  if (auto [handled, cmd] = handleInputAreaMouse(msg.x, msg.y, msg.button, msg.mods, msg.action);
      handled) {
    return cmd;
  }
  if (auto [handled, cmd] = handleFixedAreaMouse(msg.x, msg.y, msg.button, msg.mods, msg.action);
      handled) {
    return cmd;
  }
  return std::nullopt;
}

Cmd Model::scrollTranscriptByWheel(const MouseMsg& msg) {
  // Whether the view was following is read before the scroll, so afterTranscriptMove can tell a
  // move away from the tail from a return to it.
  const bool wasFollowing = viewport_follow_state_ == 0;
  // The content is brought up to date first, so the wheel scrolls the lines currently shown.
  materializeViewportContentIfStale();
  viewport_.Update(Msg(msg));
  return afterTranscriptMove(wasFollowing);
}

// ---------------------------------------------------------------------------
// Transcript selection

Cmd Model::handleViewportMousePress(int x, int y, MouseButton button, std::uint8_t) {
  // Only a left press starts a transcript selection. Clearing the composer and fixed ranges keeps
  // a single range marked.
  if (button != MouseButton::kLeft) return {};
  input_selecting_ = false;
  input_selection_start_ = input_selection_end_ = textSelectionPoint{};
  fixed_selecting_ = false;
  fixed_selection_area_.clear();
  fixed_selection_start_ = fixed_selection_end_ = textSelectionPoint{};
  // The press passes false, the exact mapping, so a press off the content starts nothing. Motion
  // and release pass true.
  const auto point = mousePointToContentPoint(x, y, false);
  if (!point) return {};
  selecting_ = true;
  selection_start_ = selection_end_ = *point;
  // The view stops following new output while the user selects.
  viewport_follow_state_ = 2;
  user_scrolled_up_ = true;
  // Bumping the version and clearing the view key force the next render to draw the highlight.
  bumpViewportSelectionVersion();
  last_viewport_view_key_.clear();
  return {};
}

Cmd Model::handleViewportMouseMotion(int x, int y, MouseButton, std::uint8_t) {
  if (!selecting_) return {};
  const auto point = mousePointToContentPoint(x, y, true);
  if (!point) return {};
  selection_end_ = *point;
  bumpViewportSelectionVersion();
  last_viewport_view_key_.clear();
  return {};
}

Cmd Model::handleViewportMouseRelease(int x, int y, MouseButton button, std::uint8_t mods) {
  if (!selecting_) return {};
  if (const auto point = mousePointToContentPoint(x, y, true)) selection_end_ = *point;
  selecting_ = false;
  // A range with text is copied and the click toggle is skipped. An empty range, such as a press
  // and release on one point, is tried as a click instead. Either way the selection is cleared
  // here, before the copy command runs, so it is gone even if the copy fails.
  const std::string text = selectionText();
  if (!text.empty()) {
    Cmd copy = copySelectionToClipboard(text);
    clearSelection();
    return copy;
  }
  if (tryTogglePanelAtClick(x, y, button, mods)) syncViewportContent();
  clearSelection();
  return {};
}

// ---------------------------------------------------------------------------
// Composer and fixed-row selections

std::pair<bool, Cmd> Model::handleInputAreaMouse(int x, int y, MouseButton button, std::uint8_t,
                                                 MouseAction phase) {
  // While a prompt is active, the composer takes no mouse events and they fall through.
  if (active_prompt_) return {false, {}};
  // Non-left presses fall through, but motion and release are handled for any button.
  if (phase == MouseAction::kPress && button != MouseButton::kLeft) return {false, {}};
  // A masked wizard answer (an API key) is never selected: the plain lines
  // hold it unmasked.
  if (wizard_ && wizard_->hideInput()) {
    input_selecting_ = false;
    input_selection_start_ = input_selection_end_ = textSelectionPoint{};
    return {false, {}};
  }
  // The plain lines are rebuilt for each event and serve both the point mapping and the copied
  // text.
  const std::vector<std::string> lines = inputPlainLines();
  switch (phase) {
    case MouseAction::kPress: {
      const auto point = mousePointToInputPoint(x, y, false, lines);
      if (!point) return {false, {}};
      clearSelection();
      fixed_selecting_ = false;
      fixed_selection_area_.clear();
      fixed_selection_start_ = fixed_selection_end_ = textSelectionPoint{};
      input_selecting_ = true;
      input_selection_start_ = input_selection_end_ = *point;
      return {true, {}};
    }
    case MouseAction::kMotion: {
      if (!input_selecting_) return {false, {}};
      const auto point = mousePointToInputPoint(x, y, true, lines);
      if (!point) return {false, {}};
      input_selection_end_ = *point;
      return {true, {}};
    }
    case MouseAction::kRelease: {
      if (!input_selecting_) return {false, {}};
      if (const auto point = mousePointToInputPoint(x, y, true, lines)) {
        input_selection_end_ = *point;
      }
      input_selecting_ = false;
      // The range is normalized against the line count. When it is not ok, the text is empty and
      // the range is dropped.
      const selectionRange r = normalizedSelectionRange(
          input_selection_start_, input_selection_end_, static_cast<int>(lines.size()));
      const std::string text =
          r.ok ? selectionTextFromLines(lines, r.startLine, r.startCol, r.endLine, r.endCol) : "";
      if (text.empty()) {
        input_selection_start_ = input_selection_end_ = textSelectionPoint{};
        return {true, {}};
      }
      // The range stays marked until the next key or press.
      return {true, copySelectionToClipboard(text)};
    }
  }
  return {false, {}};
}

std::pair<bool, Cmd> Model::handleFixedAreaMouse(int x, int y, MouseButton button, std::uint8_t,
                                                 MouseAction phase) {
  // Fixed rows behave like the composer, except that a range stays tied to the area where it
  // started.
  if (phase == MouseAction::kPress && button != MouseButton::kLeft) return {false, {}};
  switch (phase) {
    case MouseAction::kPress: {
      const auto region = fixedRegionAt(y);
      if (!region) return {false, {}};
      const auto point = fixedRowPoint(*region, x, false);
      if (!point) return {false, {}};
      clearSelection();
      input_selecting_ = false;
      input_selection_start_ = input_selection_end_ = textSelectionPoint{};
      fixed_selecting_ = true;
      fixed_selection_area_ = region->area;
      fixed_selection_start_ = fixed_selection_end_ = *point;
      return {true, {}};
    }
    case MouseAction::kMotion: {
      if (!fixed_selecting_ || fixed_selection_area_.empty()) return {false, {}};
      const auto region = fixedRegionAt(y);
      // Motion over another area or off the fixed rows is not taken, and the end point stays where
      // it was.
      if (!region || region->area != fixed_selection_area_) return {false, {}};
      const auto point = fixedRowPoint(*region, x, true);
      if (!point) return {false, {}};
      fixed_selection_end_ = *point;
      return {true, {}};
    }
    case MouseAction::kRelease: {
      if (!fixed_selecting_) return {false, {}};
      // A release off the starting area still ends the drag and copies up to the last end point.
      if (const auto region = fixedRegionAt(y); region && region->area == fixed_selection_area_) {
        if (const auto point = fixedRowPoint(*region, x, true)) fixed_selection_end_ = *point;
      }
      fixed_selecting_ = false;
      const std::string text = fixedSelectionText();
      if (text.empty()) {
        fixed_selection_area_.clear();
        fixed_selection_start_ = fixed_selection_end_ = textSelectionPoint{};
        return {true, {}};
      }
      // The range stays marked until the next press.
      return {true, copySelectionToClipboard(text)};
    }
  }
  return {false, {}};
}

// ---------------------------------------------------------------------------
// Copy

Cmd Model::copySelectionToClipboard(const std::string& text) const {
  // The write happens only when the returned command runs. Its clipboardWrittenMsg is rewrapped as
  // selectionCopiedMsg so the status reaches handleSelectionCopied; any other message passes
  // through unchanged.
  Cmd write = writeClipboardText(text);
  return [write = std::move(write)]() -> Msg {
    Msg result = write();
    if (const auto* written = result.As<clipboardWrittenMsg>()) {
      return selectionCopiedMsg{written->status};
    }
    return result;
  };
}

Cmd Model::handleSelectionCopied(const selectionCopiedMsg& msg) {
  // A failed write becomes a hint headed "copy", for example "copy: xclip: exit status 1".
  if (!msg.status) return reportClipboardError("copy", msg.status.error());
  const std::string_view hint =
      *msg.status == ClipboardRoute::kProgram ? kCopiedHint : kSentToTerminalHint;
  return showHint(hint, HintPriorityNormal, true, std::chrono::milliseconds(1600));
}

// ---------------------------------------------------------------------------
// Click toggles

bool Model::tryTogglePanelAtClick(int, int y, MouseButton, std::uint8_t) {
  // The x position, the button and the modifiers are ignored; only the row decides. A row outside
  // the content, or one with no block, does nothing.
  const auto line = contentLineAtViewportY(y);
  if (!line) return false;
  const auto at = static_cast<std::size_t>(*line);
  const std::string blockID(viewport_cache_.blockIDAt(*line));
  if (blockID.empty()) return false;
  // Click tokens are indexed by content line, so a row past the end of the list has no token.
  const auto& tokens = viewport_cache_.viewportClickTokens;
  if (at < tokens.size()) {
    const std::string token = base::TrimSpace(tokens[at]);
    // A token whose toggle changes nothing falls through to the block's own toggle below.
    if (!token.empty() && tryToggleACPToolPanelToken(blockID, token)) return true;
  }
  BlockPtr block = doc_.Find(blockID);
  if (!block) return false;
  // A text line toggles only the inline subagent panel anchored to it, if there is one.
  if (dynamic_cast<TranscriptBlock*>(block.get()) != nullptr) {
    if (auto panel = findInlineSubagentPanelByAnchorBlockID(blockID)) {
      toggleInlineSubagentPanel(panel.get());
      return true;
    }
    return false;
  }
  if (auto* participant = dynamic_cast<ParticipantTurnBlock*>(block.get())) {
    // Only the block's first row opens or closes the whole turn.
    if (at > 0 && viewport_cache_.blockIDAt(*line - 1) == blockID) return false;
    participant->Expanded = !participant->Expanded;
    markViewportBlockDirty(blockID);
    return true;
  }
  return false;
}

namespace {

// The ID is trimmed, and only a main or participant turn is returned. Any other block, or no
// block, gives nullptr, so tokens on text lines do nothing.
acpTurnBlockBase* clickableTurnBlock(const Document& doc, std::string_view blockID) {
  BlockPtr block = doc.Find(base::TrimSpace(blockID));
  if (!block) return nullptr;
  if (auto* main = dynamic_cast<MainACPTurnBlock*>(block.get())) return main;
  if (auto* participant = dynamic_cast<ParticipantTurnBlock*>(block.get())) return participant;
  return nullptr;
}

}  // namespace

bool Model::tryToggleACPReasoningToken(std::string_view blockID, std::string_view key) {
  acpTurnBlockBase* block = clickableTurnBlock(doc_, blockID);
  const std::string k = base::TrimSpace(key);
  // The block's toggle returns false when the key changes nothing. In that case no redraw is
  // marked and the click can fall through.
  if (block == nullptr || k.empty() || !block->toggleReasoningExpanded(k)) return false;
  markViewportBlockDirty(block->BlockID());
  return true;
}

bool Model::tryToggleACPExplorationStageToken(std::string_view blockID, std::string_view key) {
  acpTurnBlockBase* block = clickableTurnBlock(doc_, blockID);
  const std::string k = base::TrimSpace(key);
  if (block == nullptr || k.empty() || !block->toggleExplorationExpanded(k)) return false;
  markViewportBlockDirty(block->BlockID());
  return true;
}

bool Model::tryToggleACPToolPanelToken(std::string_view blockID, std::string_view token) {
  const std::string t = base::TrimSpace(token);
  // rest returns what follows the prefix without trimming it; each handler trims its own key. So
  // "acp_reasoning:  " gives an empty key and false.
  const auto rest = [&t](std::string_view prefix) -> std::optional<std::string> {
    if (!t.starts_with(prefix)) return std::nullopt;
    return t.substr(prefix.size());
  };
  if (auto key = rest("acp_reasoning:")) return tryToggleACPReasoningToken(blockID, *key);
  // Task and exploration stages share the block's stage map.
  if (auto key = rest("acp_exploration_stage:")) {
    return tryToggleACPExplorationStageToken(blockID, *key);
  }
  if (auto key = rest("acp_task_stage:")) return tryToggleACPExplorationStageToken(blockID, *key);
  if (auto key = rest("acp_tool_panel:")) {
    acpTurnBlockBase* block = clickableTurnBlock(doc_, blockID);
    const std::string callID = base::TrimSpace(*key);
    // An empty call ID, or a block that is not a turn, gives false.
    if (block == nullptr || callID.empty() || !block->toggleToolPanelClick(callID)) return false;
    markViewportBlockDirty(block->BlockID());
    return true;
  }
  return false;
}

}  // namespace nuvrel::tui::tuiapp
