#pragma once
// The texts the status snapshot and the model and agent views share, and the
// session's summed token usage.

#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/event.h"
#include "sdk/controller/controller.h"
#include "sdk/session/history_mark.h"
#include "sdk/session/session.h"

namespace nuvrel::tui::gatewaydriver {

// "model [effort]": empty for a blank model; the trimmed model alone when the
// effort is blank or "none" in any case; the effort shown lower-cased.
std::string formatReasoningModelDisplay(std::string_view model, std::string_view effort);

// What an external controller runs, for display: the first non-blank of the
// status's model and agent, then the session controller's agent name, label
// and id.
std::string acpControllerModelText(const sdk::controller::ControllerStatus& status,
                                   const sdk::session::Session& session);

// "prompt/cached/completion/total", or "" when all four are 0.
std::string usageSnapshotDedupeKey(const gateway::core::UsageSnapshot& usage);

// The token usage of a session's stored events, summed (input, cached
// input, output and total, in the usage record's fields). Tool calls of one
// model reply each carry that reply's usage, so a run of tool_call events
// with the same usage (usage-less tool calls between them allowed) counts
// once; the next event of another kind counts again.
gateway::core::UsageSnapshot sumSessionTokenUsage(const std::vector<sdk::session::Event>& events);

// The same sum kept as events come: a session's stored events only grow, so a
// tally that has counted a prefix adds the rest alone.
class sessionTokenTally {
 public:
  // Counts `events`, the stored events of `ref`, from where the tally
  // stopped when they continue the history it counted last, else from the
  // start.
  gateway::core::UsageSnapshot Count(const sdk::session::SessionRef& ref,
                                     const std::vector<sdk::session::SharedEvent>& events);
  void Add(const sdk::session::Event& event);
  const gateway::core::UsageSnapshot& Sums() const { return sums_; }

 private:
  sdk::session::HistoryMark mark_;
  gateway::core::UsageSnapshot sums_;
  bool last_was_tool_call_ = false;
  std::string last_key_;
};

}  // namespace nuvrel::tui::gatewaydriver
