#pragma once
// Anchoring sub-agent panels to the transcript line of the call that started
// them: a BASH or SPAWN tool line is first committed as a plain transcript
// line; the sub-agent's panel, when it opens, is placed right after that line,
// whose marker then shows the panel open or closed.

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nuvrel::tui::tuiapp {

// A committed transcript line waiting for its sub-agent panel.
struct toolAnchor {
  std::string blockID{};
  std::string toolName{};  // upper-case

  friend bool operator==(const toolAnchor&, const toolAnchor&) = default;
};

// Only lines of these tools become anchors, and only their calls look
// anchors up: BASH and SPAWN (trimmed, any case).
bool isAnchorToolName(std::string_view toolName);

// The upper-cased first word after the line's marker ("▸", "▾" or "▶"), or
// nothing for a line without a marker or without a word after it.
std::optional<std::string> extractToolCallName(std::string_view line);

// The line with its marker set to "▾" (expanded) or "▸", one space after it,
// its leading white space kept; a line without a marker comes back unchanged.
std::string inlineBashAnchorLabel(std::string_view line, bool expanded);

// The pending anchor lines, oldest first, and the calls already placed.
class CallAnchors {
 public:
  // Queues the line when the tool is an anchor tool; reports whether it did.
  bool append(std::string blockID, std::string_view toolName);

  // The block id of the call's anchor line, or "". A call id seen before
  // keeps its line; otherwise the oldest pending line of the same tool is
  // claimed, else the oldest of any tool, and remembered for the call.
  std::string resolveCallAnchor(std::string_view callID, std::string_view toolName);

  // Records `blockID` as the anchor line of the call (both trimmed, neither
  // blank), as when a line is found by scanning the transcript.
  void setCallAnchor(std::string_view callID, std::string_view blockID);

  // Forgets everything, as when the conversation view is reset.
  void reset();

  const std::deque<toolAnchor>& pendingToolAnchors() const { return pending_; }
  const std::unordered_map<std::string, std::string>& callAnchorIndex() const { return index_; }

 private:
  std::deque<toolAnchor> pending_;
  std::unordered_map<std::string, std::string> index_;
};

}  // namespace nuvrel::tui::tuiapp
