// Settling the stored tasks of a session as a process opens it: a record
// that says running while the process that ran it is gone is rewritten as
// interrupted, so no later reader waits on it forever. A task another live
// process runs is left to that process, which stores its end.

#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/proc/identity.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/task_results.h"
#include "sdk/runtime/local/task_runtime.h"

namespace nuvrel::sdk::runtime::local {

using base::Json;

bool runsElsewhere(std::string_view owner) {
  const std::string id = base::TrimSpace(owner);
  if (id.empty() || id == base::SelfIdentity()) return false;
  return base::LivenessOf(id) != base::ProcessLiveness::kGone;
}

task::Entry interruptedEntry(const task::Entry& entry, const std::function<void(Json&)>& fill) {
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

std::string subagentInterruptedSummary(const task::Entry& entry) {
  const std::string agent = base::TrimSpace(taskMapText(entry.Spec, "agent"));
  if (agent.empty()) return "subagent interrupted during resume";
  return base::Sprintf("%s interrupted during resume", agent);
}

base::Status Runtime::recoverRuntimeState(const base::Context& ctx,
                                          const session::SessionRef& ref) {
  if (!task_runtime_ || !task_runtime_->store()) return base::Ok();
  const std::shared_ptr<task::Store>& store = task_runtime_->store();
  auto recover = [&](const task::Entry& entry) -> base::Status {
    if (!entry.Running || runsElsewhere(entry.Owner)) return base::Ok();
    if (entry.Kind == task::kKindBash) return recoverBashEntry(ctx, entry);
    if (entry.Kind == task::kKindSubagent) return recoverSubagentEntry(ctx, entry);
    return base::Ok();
  };
  // Each turn looks, so only the entries recorded as running are read whole.
  auto summary = task::SummarizeSession(*store, ctx, ref);
  if (!summary || summary->Entries == 0) {
    // No stored entries to go by: the tasks this runtime holds in memory.
    for (const task::Entry& entry : task_runtime_->listSessionEntries(ctx, ref)) {
      if (auto ok = recover(entry); !ok) return ok;
    }
    return base::Ok();
  }
  for (const task::RunningTask& running : summary->Running) {
    if (runsElsewhere(running.Owner)) continue;
    auto entry = store->GetInSession(ctx, ref, running.TaskID);
    if (!entry) continue;  // gone since, or no longer readable
    if (auto ok = recover(*entry); !ok) return ok;
  }
  return base::Ok();
}

base::Status Runtime::RecoverTasks(const base::Context& ctx, const session::SessionRef& ref) {
  return recoverRuntimeState(ctx, session::NormalizeSessionRef(ref));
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
  const task::Entry out = interruptedEntry(entry, [](Json& result) {
    result["error"] = kTaskInterruptedText;
    // An earlier answer of the task is kept for the reader.
    if (!result.contains("result")) result["result"] = kTaskInterruptedText;
  });
  return task_runtime_->persistTaskEntry(ctx, out);
}

base::Status Runtime::recoverSubagentEntry(const base::Context& ctx, const task::Entry& entry) {
  if (!entry.Running || runsElsewhere(entry.Owner)) return base::Ok();
  // A child this process started is known to its runner, which tells its end.
  if (subagents_ && !base::SelfIdentity().empty() &&
      base::TrimSpace(entry.Owner) == base::SelfIdentity()) {
    return base::Ok();
  }
  const std::string summary = subagentInterruptedSummary(entry);
  const task::Entry out =
      interruptedEntry(entry, [&](Json& result) { result["result"] = summary; });
  return task_runtime_->persistTaskEntry(ctx, out);
}

}  // namespace nuvrel::sdk::runtime::local
