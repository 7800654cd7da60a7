/*
 * Tracks the live-output forwarders a turn started, so the end of the turn can wait for those
 * whose tool call or task ended within it. started records each forwarder under the trimmed call
 * and task ids of its running result. observe marks matching forwarders ended when a non-running,
 * error-free tool result arrives. waitEnded then waits on the latches of only the ended ones, all
 * under one deadline.
 */
#include "tui/bridge/turn_streams.h"

#include <utility>

#include "base/text/text.h"
#include "gateway/core/stream_projection.h"
#include "tui/bridge/driver_bridge.h"

namespace nuvrel::tui::tuiapp {

namespace core = gateway::core;

namespace {

// The call and task a tool result speaks of, each trimmed.
std::pair<std::string, std::string> turnStreamIDs(const core::ToolResultPayload& r) {
  // The output's task_id wins; the input is the fallback, so a result that names its task only in
  // its input still matches by task.
  std::string task = base::TrimSpace(rawString(r.RawOutput, "task_id"));
  if (task.empty()) task = base::TrimSpace(rawString(r.RawInput, "task_id"));
  return {base::TrimSpace(r.CallID), std::move(task)};
}

}  // namespace

void turnStreamForwarders::started(const core::EventEnvelope& running,
                                   std::shared_ptr<base::Latch> done) {
  if (!done || !running.Event.ToolResult) return;
  auto [call, task] = turnStreamIDs(*running.Event.ToolResult);
  forwarders_.push_back({std::move(call), std::move(task), std::move(done)});
}

void turnStreamForwarders::observe(const core::EventEnvelope& env) {
  if (env.Err || env.Event.Kind != core::kEventToolResult || !env.Event.ToolResult) return;
  const core::ToolResultPayload& r = *env.Event.ToolResult;
  if (core::ToolResultRunning(r)) return;
  const auto [call, task] = turnStreamIDs(r);
  for (forwarder& f : forwarders_) {
    // A task continued by a later call (TASK wait) ends under that call's id.
    if ((!call.empty() && f.call_id == call) || (!task.empty() && f.task_id == task)) {
      f.ended = true;
    }
  }
}

bool turnStreamForwarders::waitEnded(const base::Context& ctx,
                                     std::chrono::nanoseconds bound) const {
  // One deadline covers every latch, so `bound` caps the whole wait rather than each forwarder.
  // cancel releases the derived context once the loop is done.
  auto [wait, cancel] = base::WithDeadline(ctx, std::chrono::steady_clock::now() + bound);
  bool all = true;
  for (const forwarder& f : forwarders_) {
    // Forwarders not marked ended are skipped, so a task still running never holds the turn. After
    // a failed wait the loop goes on, and later waits fail at once once the deadline has passed.
    if (f.ended && !f.done->Wait(wait)) all = false;
  }
  cancel();
  return all;
}

}  // namespace nuvrel::tui::tuiapp
