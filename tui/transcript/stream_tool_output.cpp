/*
 * Reads tool-call header lines that start with a disclosure marker, and pairs tool calls with the
 * blocks that anchor them. CallAnchors keeps the pending BASH and SPAWN anchors in arrival order,
 * plus an index from call ID to block ID. append queues an anchor. resolveCallAnchor answers from
 * the index or else takes a pending anchor, and setCallAnchor records a pairing directly.
 */
#include "tui/transcript/stream_tool_output.h"

#include <algorithm>

#include "base/text/text.h"

namespace nuvrel::tui::tuiapp {
namespace {

// Tried in this order.
constexpr std::string_view kMarkers[] = {"▸", "▾", "▶"};

// The trimmed text after the marker the trimmed line starts with.
std::optional<std::string> afterMarker(std::string_view trimmed) {
  for (std::string_view marker : kMarkers) {
    if (trimmed.starts_with(marker)) return base::TrimSpace(trimmed.substr(marker.size()));
  }
  return std::nullopt;
}

}  // namespace

// The name is compared after trimming and upper-casing, so " bash " counts.
bool isAnchorToolName(std::string_view toolName) {
  const std::string name = base::ToUpper(base::TrimSpace(toolName));
  return name == "BASH" || name == "SPAWN";
}

// Returns the first word after the marker, upper-cased. A line with no marker, or with nothing
// after the marker, gives no name.
std::optional<std::string> extractToolCallName(std::string_view line) {
  const std::optional<std::string> rest = afterMarker(base::TrimSpace(line));
  if (!rest) return std::nullopt;
  const std::vector<std::string> words = base::Fields(*rest);
  if (words.empty()) return std::nullopt;
  return base::ToUpper(words.front());
}

// Keeps the line's leading blanks and swaps the marker for one that matches the expanded state;
// the rest is trimmed. Lines without a marker come back unchanged.
std::string inlineBashAnchorLabel(std::string_view line, bool expanded) {
  const std::string trimmed = base::TrimSpace(line);
  if (trimmed.empty()) return std::string(line);
  const std::optional<std::string> rest = afterMarker(trimmed);
  if (!rest) return std::string(line);
  // The trimmed text starts with a non-space, so its first match ends the lead.
  const std::string_view lead = line.substr(0, line.find(trimmed));
  return std::string(lead) + (expanded ? "▾" : "▸") + " " + *rest;
}

bool CallAnchors::append(std::string blockID, std::string_view toolName) {
  if (!isAnchorToolName(toolName)) return false;
  pending_.push_back({std::move(blockID), base::ToUpper(base::TrimSpace(toolName))});
  return true;
}

std::string CallAnchors::resolveCallAnchor(std::string_view callID, std::string_view toolName) {
  const std::string id = base::TrimSpace(callID);
  if (!id.empty()) {
    if (auto it = index_.find(id); it != index_.end()) return it->second;
  }
  if (pending_.empty()) return "";
  const std::string name = base::TrimSpace(toolName);
  // Prefers the oldest pending anchor with the same tool name, compared without case, and
  // otherwise falls back to the oldest anchor of any name.
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const toolAnchor& a) { return base::EqualFold(a.toolName, name); });
  if (it == pending_.end()) it = pending_.begin();
  std::string blockID = std::move(it->blockID);
  pending_.erase(it);
  // Recording the pairing means a later lookup with the same call ID returns the same block
  // without taking another anchor.
  if (!id.empty()) index_[id] = blockID;
  return blockID;
}

void CallAnchors::setCallAnchor(std::string_view callID, std::string_view blockID) {
  std::string call = base::TrimSpace(callID);
  std::string block = base::TrimSpace(blockID);
  // Blank IDs are ignored, and an existing pairing for the call is overwritten.
  if (call.empty() || block.empty()) return;
  index_[std::move(call)] = std::move(block);
}

void CallAnchors::reset() {
  pending_.clear();
  index_.clear();
}

}  // namespace nuvrel::tui::tuiapp
