// Settling the stored tasks of a session before a turn: a record that says
// running but whose command or child this process can no longer reach is
// rewritten as interrupted, so no later reader waits on it forever.

#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/task_results.h"
#include "sdk/runtime/local/task_runtime.h"

namespace nuvrel::sdk::runtime::local {

namespace {

using base::Json;

// A copy of the entry marked interrupted, its result given `fill`.
task::Entry interruptedCopy(const task::Entry& entry, const std::function<void(Json&)>& fill) {
  task::Entry out = task::CloneEntry(entry);
  out.Running = false;
  out.State = task::kStateInterrupted;
  Json result = taskMapObject(out.Result);
  result["state"] = task::kStateInterrupted;
  fill(result);
  out.Result = std::move(result);
  Json metadata = taskMapObject(out.Metadata);
  metadata["state"] = task::kStateInterrupted;
  out.Metadata = std::move(metadata);
  return out;
}

}  // namespace

std::string subagentInterruptedSummary(const task::Entry& entry) {
  const std::string agent = base::TrimSpace(taskMapText(entry.Spec, "agent"));
  if (agent.empty()) return "subagent interrupted during resume";
  return base::Sprintf("%s interrupted during resume", agent);
}

base::Status Runtime::recoverRuntimeState(const base::Context& ctx,
                                          const session::SessionRef& ref) {
  if (!task_runtime_ || !task_runtime_->store()) return base::Ok();
  for (const task::Entry& entry : task_runtime_->listSessionEntries(ctx, ref)) {
    if (!entry.Running) continue;
    base::Status recovered = base::Ok();
    if (entry.Kind == task::kKindBash) {
      recovered = recoverBashEntry(ctx, entry);
    } else if (entry.Kind == task::kKindSubagent) {
      recovered = recoverSubagentEntry(ctx, entry);
    }
    if (!recovered) return recovered;
  }
  return base::Ok();
}

base::Status Runtime::recoverBashEntry(const base::Context& ctx, const task::Entry& entry) {
  if (!entry.Running) return base::Ok();
  // A task this runtime still follows runs on here, whatever its record says.
  if (task_runtime_->registeredBash(entry.TaskID)) return base::Ok();
  auto rebuilt = task_runtime_->rehydrateBashTask(&entry);
  if (!rebuilt) return base::Ok();
  {
    std::lock_guard lk((*rebuilt)->mu);
    if ((*rebuilt)->running) return base::Ok();  // its command session was reopened
  }
  const task::Entry out = interruptedCopy(entry, [](Json& result) {
    result["error"] = kTaskInterruptedText;
    // An earlier answer of the task is kept for the reader.
    if (!result.contains("result")) result["result"] = kTaskInterruptedText;
  });
  return task_runtime_->persistTaskEntry(ctx, out);
}

base::Status Runtime::recoverSubagentEntry(const base::Context& ctx, const task::Entry& entry) {
  // With a runner the child may still be known there; the next wait asks it.
  if (!entry.Running || subagents_) return base::Ok();
  const std::string summary = subagentInterruptedSummary(entry);
  const task::Entry out = interruptedCopy(entry, [&](Json& result) { result["result"] = summary; });
  return task_runtime_->persistTaskEntry(ctx, out);
}

}  // namespace nuvrel::sdk::runtime::local
