// Side sub-agents: the runtime's operations with which a user starts a
// sub-agent beside the session, follows it up by its @handle and waits on
// it. Each request carries the session's shared dialogue, so the sub-agent
// answers with the conversation in mind.

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/task_results.h"
#include "sdk/runtime/local/task_runtime.h"
#include "sdk/runtime/local/task_tools.h"

namespace nuvrel::sdk::runtime::local {

namespace {

using base::TrimSpace;

// How long a start waits for the child's first answer before it returns the
// running task.
constexpr base::Duration kSideStartYield = std::chrono::seconds(2);

constexpr char kSourceSlashAgent[] = "slash_agent";
constexpr char kSourceUserSideAgent[] = "user_side_agent";
constexpr char kSourceUISideAgent[] = "ui_side_agent";

base::Error unavailable() {
  return base::Error::New("sdk/runtime/local: runtime is unavailable");
}

}  // namespace

std::pair<std::string, std::int64_t> Runtime::buildSideSubagentPromptContext(
    const base::Context& ctx, std::string_view target, std::int64_t since,
    const session::Session& session, const session::SessionRef& ref) {
  if (!sessions_) return {"", 0};
  const sharedDialogueDelta delta = buildSharedDialogueDeltaExcludingTurn(ctx, since, "", ref);
  return {sideAgentContextText(session, target, delta), delta.Checkpoint};
}

base::Result<task::Snapshot> Runtime::StartSubagent(const base::Context& ctx,
                                                    const session::SessionRef& ref,
                                                    std::string_view agent, std::string_view prompt,
                                                    std::string_view source) {
  return StartSubagentWithOptions(ctx, ref, agent, prompt, source, {});
}

base::Result<task::Snapshot> Runtime::StartSubagentWithOptions(
    const base::Context& ctx, const session::SessionRef& ref, std::string_view agent,
    std::string_view prompt, std::string_view source, const StartSubagentOptions& options) {
  if (!sessions_ || !task_runtime_) return std::unexpected(unavailable());
  if (!subagents_) {
    return std::unexpected(base::Error::New("sdk/runtime/local: subagent runner is unavailable"));
  }
  const session::SessionRef normalized = session::NormalizeSessionRef(ref);
  auto loaded = sessions_->Session(ctx, normalized);
  if (!loaded) return std::unexpected(loaded.error());
  auto bound = ensureSessionController(ctx, *loaded);
  if (!bound) return std::unexpected(bound.error());
  const session::Session& session = *bound;

  const std::string name = resolveSpawnAgent(agent);
  const std::string request = TrimSpace(prompt);
  if (request.empty()) {
    return std::unexpected(base::Error::New("sdk/runtime/local: subagent prompt is required"));
  }
  std::string context = buildSideSubagentPromptContext(ctx, name, 0, session, normalized).first;
  std::string from = TrimSpace(source);
  if (from.empty()) from = kSourceSlashAgent;

  auto started = task_runtime_->StartSubagent(
      ctx, session, normalized, subagents_,
      {.Agent = name,
       .Prompt = request,
       .ContextPrelude = std::move(context),
       .Source = std::move(from),
       // Normalised as a turn's mode is: a raw default such as "full_access"
       // would let the runner approve every request of the child on its own.
       .Mode = policyMode(runtime::AgentSpec{}),
       .Approval = newSubagentApprovalRequester(options.ApprovalRequester, session, normalized)});
  if (!started) return std::unexpected(started.error());
  if (!started->Running) return started;
  auto waited = task_runtime_->Wait(
      ctx, normalized,
      {.TaskID = started->Ref.TaskID, .Yield = kSideStartYield, .Source = kSourceUISideAgent});
  if (waited) return waited;
  // The child runs on: the caller still needs its id to wait on it later,
  // so the wait's failure is reported as a refused record is.
  task::Snapshot snapshot = std::move(*started);
  base::Json result = taskMapObject(snapshot.Result);
  result[kTaskStoreErrorKey] = waited.error().Message();
  snapshot.Result = std::move(result);
  return snapshot;
}

base::Result<task::Snapshot> Runtime::ContinueSubagentByHandle(const base::Context& ctx,
                                                               const session::SessionRef& ref,
                                                               std::string_view handle,
                                                               std::string_view prompt,
                                                               base::Duration yield) {
  if (!sessions_ || !task_runtime_) return std::unexpected(unavailable());
  const session::SessionRef normalized = session::NormalizeSessionRef(ref);
  auto session = sessions_->Session(ctx, normalized);
  if (!session) return std::unexpected(session.error());
  const std::string typed = TrimSpace(handle);
  auto found = subagentTaskIDForHandle(typed, *session);
  if (!found) {
    return std::unexpected(base::Errorf("sdk/runtime/local: subagent handle %q not found", typed));
  }
  // Only what the sub-agent has not seen: the dialogue since its last answer.
  std::string context = buildSideSubagentPromptContext(ctx, typed, found->binding.ContextSyncSeq,
                                                       *session, normalized)
                            .first;
  return task_runtime_->Write(ctx, normalized,
                              {.TaskID = found->taskID,
                               .Yield = yield,
                               .Input = TrimSpace(prompt),
                               .Source = kSourceUserSideAgent,
                               .ContextPrelude = std::move(context)});
}

std::vector<task::Snapshot> Runtime::InterruptBackgroundTasks(const base::Context& ctx) {
  if (!task_runtime_) return {};
  return task_runtime_->InterruptRunning(ctx);
}

base::Result<task::Snapshot> Runtime::WaitSubagentTask(const base::Context& ctx,
                                                       const session::SessionRef& ref,
                                                       std::string_view task_id,
                                                       base::Duration yield) {
  if (!task_runtime_) return std::unexpected(unavailable());
  const std::string id = TrimSpace(task_id);
  if (id.empty()) {
    return std::unexpected(base::Error::New("sdk/runtime/local: subagent task id is required"));
  }
  return task_runtime_->Wait(ctx, session::NormalizeSessionRef(ref),
                             {.TaskID = id, .Yield = yield, .Source = kSourceUISideAgent});
}

}  // namespace nuvrel::sdk::runtime::local
