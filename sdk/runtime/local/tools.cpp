// The turn's tool list: BASH, SPAWN and TASK become adapters that run shell
// commands and sub-agents as background tasks, the runtime's own
// request_permissions tool takes its place, every other tool stays as given.

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/runtime/local/permissions.h"
#include "sdk/runtime/local/policy_gate.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/task_results.h"
#include "sdk/runtime/local/task_runtime.h"
#include "sdk/runtime/local/task_tools.h"
#include "sdk/sandbox/runtime_provider.h"
#include "sdk/tool/builtin/internal/toolutil/toolutil.h"
#include "sdk/tool/builtin/task/task.h"

namespace nuvrel::sdk::runtime::local {

namespace {

using base::Json;
using base::TrimSpace;
namespace toolutil = tool::builtin::internal::toolutil;

constexpr std::int64_t kDefaultYieldMS = 7000;

base::Error required(std::string_view key) {
  return base::Errorf("tool: arg %q is required", key);
}

// The result map of a tool result, made an object when absent.
Json& metaObject(tool::Result& result) {
  // Gives back the result's metadata map for keyed writes; any existing value that is not an
  // object, such as a string or null, is replaced by an empty object first.
  Json& meta = result.Meta.Mutable();
  if (!meta.is_object()) meta = Json::object();
  return meta;
}

// Offers the wrapped tool's sandbox too: the policy gate decides on a
// command by the sandbox it will run in.
class runtimeBashTool final : public tool::Tool, public sandbox::SandboxRuntimeProvider {
 public:
  // Holds a clone of the session and a normalized ref, fixed for the tool's lifetime; every call
  // starts its task under these rather than under anything in the call.
  runtimeBashTool(std::shared_ptr<tool::Tool> base, const session::Session& session,
                  const session::SessionRef& ref, std::shared_ptr<taskRuntime> tasks)
      : base_(std::move(base)),
        session_(session::CloneSession(session)),
        ref_(session::NormalizeSessionRef(ref)),
        tasks_(std::move(tasks)) {}

  // The model sees the wrapped tool's schema unchanged, so the adapter accepts the same arguments
  // the blocking tool declared.
  tool::Definition Definition() const override {
    return tool::CloneDefinition(base_->Definition());
  }
  // Null unless the wrapped tool itself provides a sandbox; that null is what sends Call back to
  // the blocking path.
  std::shared_ptr<sandbox::Runtime> SandboxRuntime() const override {
    return sandboxRuntimeFromTool(base_);
  }

  // Starts the command as a background task and answers with its snapshot; the wrapped tool's own
  // Call runs only when there is no sandbox or no task runtime.
  base::Result<tool::Result> Call(const base::Context& ctx, const tool::Call& call) override {
    std::shared_ptr<sandbox::Runtime> sandbox = SandboxRuntime();
    if (!sandbox || !tasks_) return base_->Call(ctx, call);
    // Blank or "null" input decodes to an empty object, so it fails below as a missing command
    // rather than as bad JSON.
    auto args = decodeJSONMap(call.Input);
    if (!args) return std::unexpected(args.error());
    auto command = stringArg(*args, "command");
    // stringArg trims, so a command of only spaces counts as absent.
    if (!command || command->empty()) return std::unexpected(required("command"));
    const tool::Definition definition = base_->Definition();
    // Workdir is empty when not given; the yield comes from yield_time_ms clamped to the valid
    // range, else 7000 ms; call ID and name are trimmed before being recorded as the task's
    // parent.
    task::BashStartRequest request{
        .Command = *command,
        .Workdir = stringArg(*args, "workdir").value_or(""),
        .Yield = std::chrono::milliseconds(taskToolYieldMillis(*args, kDefaultYieldMS)),
        .ParentCall = TrimSpace(call.ID),
        .ParentTool = TrimSpace(call.Name),
        .Observer = std::make_shared<taskToolObserver>(call, definition)};
    // Absent constraints stay absent: the task runtime gives such a call the
    // blocking tool's defaults.
    if (auto constraints = toolutil::constraintsFromMetadata(call.Metadata)) {
      request.Constraints = std::move(*constraints);
    }
    // The task runs in the wrapped tool's sandbox, but under the session and ref held by this
    // adapter.
    auto snapshot = tasks_->StartBash(ctx, session_, ref_, sandbox, request);
    if (!snapshot) return std::unexpected(snapshot.error());
    return taskSnapshotToolResult(definition, call, *snapshot);
  }

 private:
  const std::shared_ptr<tool::Tool> base_;
  const session::Session session_;
  const session::SessionRef ref_;
  const std::shared_ptr<taskRuntime> tasks_;
};

// Starts a sub-agent as a background task; only the wrapped tool's definition is used, never its
// Call.
class runtimeSpawnTool final : public tool::Tool {
 public:
  runtimeSpawnTool(std::shared_ptr<tool::Tool> base, const session::Session& session,
                   const session::SessionRef& ref, std::shared_ptr<taskRuntime> tasks,
                   std::shared_ptr<subagent::Runner> runner, std::string mode,
                   std::shared_ptr<runtime::ApprovalRequester> approval)
      : base_(std::move(base)),
        session_(session::CloneSession(session)),
        ref_(session::NormalizeSessionRef(ref)),
        tasks_(std::move(tasks)),
        runner_(std::move(runner)),
        mode_(TrimSpace(mode)),
        approval_(std::move(approval)) {}

  tool::Definition Definition() const override {
    return tool::CloneDefinition(base_->Definition());
  }

  // Unlike the bash adapter, there is no blocking fallback: a missing runner or task runtime is an
  // error.
  base::Result<tool::Result> Call(const base::Context& ctx, const tool::Call& call) override {
    if (!runner_ || !tasks_) {
      return std::unexpected(base::Error::New("sdk/runtime/local: subagent runner is unavailable"));
    }
    auto args = decodeJSONMap(call.Input);
    if (!args) return std::unexpected(args.error());
    auto prompt = stringArg(*args, "prompt");
    if (!prompt || prompt->empty()) return std::unexpected(required("prompt"));
    // Checked after the prompt, so {"prompt":"x","mode":"y"} fails on "mode", while a call with no
    // prompt reports the prompt first.
    if (auto unknown = rejectUnknownArgs(*args, {"agent", "prompt"}); !unknown) {
      return std::unexpected(unknown.error());
    }
    const std::string agent = resolveSpawnAgent(stringArg(*args, "agent").value_or(""));
    // Approval is null when the runtime has no requester, since newSubagentApprovalRequester
    // returns null for a null one.
    auto snapshot = tasks_->StartSubagent(
        ctx, session_, ref_, runner_,
        {.Agent = agent,
         .Prompt = *prompt,
         .ParentCall = TrimSpace(call.ID),
         .ParentTool = TrimSpace(call.Name),
         .Mode = mode_,
         .Approval = newSubagentApprovalRequester(approval_, session_, ref_)});
    if (!snapshot) return std::unexpected(snapshot.error());
    tool::Result result = taskSnapshotToolResult(base_->Definition(), call, *snapshot);
    // The resolved agent and the trimmed prompt are added next to the snapshot fields already in
    // the metadata.
    Json& meta = metaObject(result);
    meta["agent"] = agent;
    meta["prompt"] = *prompt;
    return result;
  }

 private:
  const std::shared_ptr<tool::Tool> base_;
  const session::Session session_;
  const session::SessionRef ref_;
  const std::shared_ptr<taskRuntime> tasks_;
  const std::shared_ptr<subagent::Runner> runner_;
  const std::string mode_;
  const std::shared_ptr<runtime::ApprovalRequester> approval_;
};

// Waits on, writes to or cancels an existing background task of this session by its ID.
class runtimeTaskTool final : public tool::Tool {
 public:
  runtimeTaskTool(std::shared_ptr<tool::Tool> base, const session::SessionRef& ref,
                  std::shared_ptr<taskRuntime> tasks)
      : base_(std::move(base)), ref_(session::NormalizeSessionRef(ref)), tasks_(std::move(tasks)) {}

  tool::Definition Definition() const override {
    return tool::CloneDefinition(base_->Definition());
  }

  // Both action and task_id are checked before the task runtime, so bad arguments are reported
  // even when there are no tasks.
  base::Result<tool::Result> Call(const base::Context& ctx, const tool::Call& call) override {
    auto args = decodeJSONMap(call.Input);
    if (!args) return std::unexpected(args.error());
    auto action_arg = stringArg(*args, "action");
    if (!action_arg || action_arg->empty()) return std::unexpected(required("action"));
    auto task_id = stringArg(*args, "task_id");
    if (!task_id || task_id->empty()) return std::unexpected(required("task_id"));
    // Matching ignores case, so "WAIT" works; the error below still quotes the action as sent.
    const std::string action = base::ToLower(*action_arg);
    // Without yield_time_ms a wait yields 7000 ms and write or cancel yield 0; an explicit value
    // applies to every action.
    const std::int64_t ms = taskToolYieldMillis(*args, action == "wait" ? kDefaultYieldMS : 0);
    const std::string input = stringArg(*args, "input").value_or("");
    if (!tasks_) return std::unexpected(base::Error::New("sdk/runtime/local: task is required"));
    const task::ControlRequest request{.TaskID = *task_id,
                                       .Yield = std::chrono::milliseconds(ms),
                                       .Input = input,
                                       .Source = "agent_tool"};
    base::Result<task::Snapshot> snapshot;
    if (action == "wait") {
      snapshot = tasks_->Wait(ctx, ref_, request);
    } else if (action == "write") {
      snapshot = tasks_->Write(ctx, ref_, request);
    } else if (action == "cancel") {
      snapshot = tasks_->Cancel(ctx, ref_, request);
    } else {
      // Any other action, for example "list", fails before a task is touched.
      return std::unexpected(base::Errorf("tool: invalid action %q", *action_arg));
    }
    if (!snapshot) return std::unexpected(snapshot.error());
    tool::Result result = taskSnapshotToolResult(base_->Definition(), call, *snapshot);
    Json& meta = metaObject(result);
    meta["action"] = action;
    // The input is recorded only for write and the yield only for wait, matching the fields each
    // action actually used.
    if (action == "write") meta["input"] = input;
    if (action == "wait") meta["yield_time_ms"] = ms;
    // The event metadata is rebuilt from the result's metadata, with the action, input and
    // snapshot added.
    result.Metadata = taskToolResultEventMeta(result.Metadata, action, input, *snapshot);
    return result;
  }

 private:
  const std::shared_ptr<tool::Tool> base_;
  const session::SessionRef ref_;
  const std::shared_ptr<taskRuntime> tasks_;
};

// Turns a child agent's approval request into a runtime approval request for the parent's
// approver, and maps the answer back.
class subagentApprovalRequester final : public subagent::ApprovalRequester {
 public:
  subagentApprovalRequester(std::shared_ptr<runtime::ApprovalRequester> requester,
                            const session::Session& session, const session::SessionRef& ref)
      : requester_(std::move(requester)),
        session_(session::CloneSession(session)),
        ref_(session::NormalizeSessionRef(ref)) {}

  base::Result<subagent::ApprovalResponse> RequestSubagentApproval(
      const base::Context& ctx, const subagent::ApprovalRequest& request) override {
    // Without a parent requester the child gets a default-constructed response; nothing is asked.
    if (!requester_) return subagent::ApprovalResponse{};
    std::vector<session::ProtocolApprovalOption> options;
    for (const subagent::ApprovalOption& o : request.Options) {
      options.push_back(
          {.ID = TrimSpace(o.ID), .Name = TrimSpace(o.Name), .Kind = TrimSpace(o.Kind)});
    }
    const subagent::ApprovalToolCall& child = request.ToolCall;
    std::string claimed = TrimSpace(child.Name);
    // Fallback order is Name, then Title, then Kind, then "UNKNOWN"; a Name of "unknown" in any
    // case counts as empty. Example: Name "unknown", Title "Run ls" gives "Run ls".
    if (claimed.empty() || base::EqualFold(claimed, "UNKNOWN")) {
      claimed = TrimSpace(child.Title);
      if (claimed.empty()) claimed = TrimSpace(child.Kind);
      if (claimed.empty()) claimed = "UNKNOWN";
    }
    // The child names its own tool; shown bare, a shell write called "READ"
    // would pass for our read tool. The agent's prefix keeps it apart from
    // every tool of ours, and the approver decides on it.
    const std::string agent = TrimSpace(request.Agent);
    // Agent "coder" with claimed "Run ls" gives "coder:Run ls"; an empty agent gives "agent:Run
    // ls".
    const std::string name = (agent.empty() ? std::string("agent") : agent) + ":" + claimed;

    // The call input is the raw input marshaled only when it is a non-empty object; otherwise, or
    // when marshaling fails, it stays empty while RawInput still goes along unchanged.
    const Json raw = child.RawInput.Get();
    std::string input;
    if (raw.is_object() && !raw.empty()) {
      if (auto encoded = base::Marshal(raw)) input = *encoded;
    }
    const std::string task_id = TrimSpace(request.TaskID);
    // Tool, call and approval all carry the prefixed name, so no path through the approver sees
    // the child's bare claim; the metadata keeps that claim separately.
    runtime::ApprovalRequest out{
        .SessionRef = ref_,
        .Session = session::CloneSession(session_),
        .Mode = TrimSpace(request.Mode),
        .Tool = {.Name = name},
        .Call = {.ID = TrimSpace(child.ID), .Name = name, .Input = input},
        .Approval = session::ProtocolApproval{.ToolCall = {.ID = TrimSpace(child.ID),
                                                           .Name = name,
                                                           .Kind = TrimSpace(child.Kind),
                                                           .Title = TrimSpace(child.Title),
                                                           .Status = TrimSpace(child.Status),
                                                           .RawInput = raw},
                                              .Options = std::move(options)},
        .Metadata = Json{{"subagent", true},
                         {"scope", "subagent"},
                         {"scope_id", task_id},
                         {"task_id", task_id},
                         {"agent", agent},
                         {"claimed_tool_name", claimed}}};
    auto answer = requester_->RequestApproval(ctx, out);
    if (!answer) return std::unexpected(answer.error());
    // Only outcome, option and approval flag go back to the child, trimmed.
    return subagent::ApprovalResponse{.Outcome = TrimSpace(answer->Outcome),
                                      .OptionID = TrimSpace(answer->OptionID),
                                      .Approved = answer->Approved};
  }

 private:
  const std::shared_ptr<runtime::ApprovalRequester> requester_;
  const session::Session session_;
  const session::SessionRef ref_;
};

}  // namespace

// Non-number or absent values keep the fallback; a negative value becomes 0 and anything above
// kMaxMS is cut down to kMaxMS.
std::int64_t taskToolYieldMillis(const Json& args, std::int64_t fallback) {
  std::int64_t ms = fallback;
  if (args.is_object()) {
    if (auto it = args.find("yield_time_ms"); it != args.end() && it->is_number()) {
      ms = taskJSONInt(&*it);
    }
  }
  // Past this many milliseconds a duration in nanoseconds would overflow.
  constexpr std::int64_t kMaxMS = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  return std::clamp<std::int64_t>(ms, 0, kMaxMS);
}

// Blank text and JSON null both give an empty object; a parse error passes through, and any other
// non-object, such as an array, fails naming its type.
base::Result<Json> decodeJSONMap(std::string_view input) {
  if (TrimSpace(input).empty()) return Json::object();
  auto decoded = base::Parse(input);
  if (!decoded) return std::unexpected(decoded.error());
  const Json parsed = std::move(*decoded);
  if (parsed.is_null()) return Json::object();
  if (!parsed.is_object()) {
    return std::unexpected(base::Errorf("json: cannot unmarshal %s into a map of arguments",
                                        std::string(parsed.type_name())));
  }
  return parsed;
}

// Only string values count: a number under the key gives nullopt, same as absence; a found string
// comes back trimmed.
std::optional<std::string> stringArg(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return TrimSpace(it->get<std::string>());
}

// Allowed names are trimmed before comparing and empty ones match nothing; non-object args pass,
// and the first key not allowed fails the whole call.
base::Status rejectUnknownArgs(const Json& args, const std::vector<std::string>& allowed) {
  if (!args.is_object()) return base::Ok();
  for (const auto& [key, value] : args.items()) {
    bool ok = false;
    for (const std::string& name : allowed) {
      const std::string trimmed = TrimSpace(name);
      if (!trimmed.empty() && trimmed == key) ok = true;
    }
    if (!ok) return std::unexpected(base::Errorf("tool: arg %q is not supported", key));
  }
  return base::Ok();
}

// Absent constraints become default Constraints here, while the bash adapter leaves them unset in
// its request.
sandbox::Constraints constraintsFromMetadata(const base::JSONMap& metadata) {
  return toolutil::constraintsFromMetadata(metadata).value_or(sandbox::Constraints{});
}

// Null for a null tool or one that does not provide a sandbox.
std::shared_ptr<sandbox::Runtime> sandboxRuntimeFromTool(const std::shared_ptr<tool::Tool>& tool) {
  auto provider = std::dynamic_pointer_cast<sandbox::SandboxRuntimeProvider>(tool);
  return provider ? provider->SandboxRuntime() : nullptr;
}

std::shared_ptr<subagent::ApprovalRequester> newSubagentApprovalRequester(
    std::shared_ptr<runtime::ApprovalRequester> requester, const session::Session& session,
    const session::SessionRef& ref) {
  // Null in, null out, so sub-agents of a runtime without an approver get no requester at all.
  if (!requester) return nullptr;
  return std::make_shared<subagentApprovalRequester>(std::move(requester), session, ref);
}

std::shared_ptr<tool::Tool> runtimeRequestPermissionsTool(
    const session::SessionRef& ref, const session::Session& session, std::string_view mode,
    std::shared_ptr<runtime::ApprovalRequester> requester, std::string_view run_id,
    std::string_view turn_id, std::shared_ptr<permissionGrantStore> grants) {
  // Run and turn IDs are trimmed here; the mode is passed as given.
  return std::make_shared<requestPermissionsTool>(requestPermissionsTool::Fields{
      .Session = session::CloneSession(session),
      .SessionRef = session::NormalizeSessionRef(ref),
      .Mode = std::string(mode),
      .RunID = TrimSpace(run_id),
      .TurnID = TrimSpace(turn_id),
      .Approval = std::move(requester),
      .Grants = std::move(grants),
  });
}

// Builds the turn's tool list in the given order: names are compared trimmed and upper-cased, null
// entries are dropped, and BASH, TASK, SPAWN and REQUEST_PERMISSIONS are replaced by runtime
// adapters. Example: [read, bash] becomes [read, bash adapter, task adapter, request_permissions].
std::vector<std::shared_ptr<tool::Tool>> Runtime::wrapToolsForRuntime(
    const session::SessionRef& ref, const session::Session& session, const runtime::AgentSpec& spec,
    std::string_view mode, std::shared_ptr<runtime::ApprovalRequester> requester,
    std::string_view run_id, std::string_view turn_id,
    std::shared_ptr<permissionGrantStore> grants) {
  // An agent without tools gets none back, not even request_permissions.
  if (spec.Tools.empty()) return spec.Tools;
  const std::shared_ptr<taskRuntime>& tasks = backgroundTasks();
  std::vector<std::shared_ptr<tool::Tool>> out;
  bool permissions = false;
  bool saw_task = false;
  bool saw_bash_or_spawn = false;
  for (const auto& tool : spec.Tools) {
    if (!tool) continue;
    const std::string name = base::ToUpper(TrimSpace(tool->Definition().Name));
    if (name == "REQUEST_PERMISSIONS") {
      // Several REQUEST_PERMISSIONS entries collapse into one runtime tool, placed where the first
      // one stood.
      if (!permissions) {
        out.push_back(
            runtimeRequestPermissionsTool(ref, session, mode, requester, run_id, turn_id, grants));
      }
      permissions = true;
    } else if (name == "BASH") {
      // Each bash sandbox seen is registered with the task runtime when both exist; the adapter is
      // added either way.
      if (auto sandbox = sandboxRuntimeFromTool(tool); sandbox && tasks) {
        tasks->registerSandboxRuntime(sandbox);
      }
      out.push_back(std::make_shared<runtimeBashTool>(tool, session, ref, tasks));
      saw_bash_or_spawn = true;
    } else if (name == "TASK") {
      out.push_back(std::make_shared<runtimeTaskTool>(tool, ref, tasks));
      saw_task = true;
    } else if (name == "SPAWN") {
      // Subagents() may be null; the spawn adapter is still added, and its calls then fail.
      out.push_back(std::make_shared<runtimeSpawnTool>(tool, session, ref, tasks, Subagents(),
                                                       TrimSpace(mode), requester));
      saw_bash_or_spawn = true;
    } else {
      out.push_back(tool);
    }
  }
  // Bash or spawn tasks need a TASK tool to be waited on or cancelled, so a default one is added
  // when the agent has none.
  if (saw_bash_or_spawn && !saw_task) {
    out.push_back(std::make_shared<runtimeTaskTool>(std::make_shared<tool::builtin::task::Tool>(),
                                                    ref, tasks));
  }
  // The runtime's request_permissions tool is always present in a non-empty list, appended last
  // when the agent did not list one.
  if (!permissions) {
    out.push_back(
        runtimeRequestPermissionsTool(ref, session, mode, requester, run_id, turn_id, grants));
  }
  return out;
}

}  // namespace nuvrel::sdk::runtime::local
