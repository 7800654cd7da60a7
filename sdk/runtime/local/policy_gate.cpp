/*
 * Puts a policy gate in front of each agent tool of a turn and turns the gate's decisions into
 * calls, approval requests or error results. The turn's mode comes from the agent metadata or the
 * runtime default, and its options from the session and metadata. Each wrapped tool gets its own
 * copies of these but shares the turn's approval context and grant store. At every call the
 * current grants widen the options handed to the policy and the constraints it returns, so a grant
 * approved earlier in the turn reaches later calls. An allowed call runs the inner tool; an
 * approval marks the run as waiting while the requester is asked; anything else becomes an error
 * result.
 */
#include "sdk/runtime/local/policy_gate.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/text/text.h"
#include "sdk/runtime/local/internal.h"
#include "sdk/runtime/local/permissions.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/sandbox/runtime_provider.h"
#include "sdk/tool/builtin/internal/toolutil/toolutil.h"

namespace nuvrel::sdk::runtime::local {

using base::Json;
namespace toolutil = tool::builtin::internal::toolutil;

// ---------------------------------------------------------------------------
// Policy mode and options of a turn

std::vector<std::string> stringSliceMetadata(const base::JSONMap& metadata, std::string_view key,
                                             bool* found) {
  std::vector<std::string> out;
  // `found` may be null. It turns true as soon as the key holds an array, even if no entry
  // survives, so a caller can tell an empty list from an absent one.
  if (found) *found = false;
  const Json& meta = metadata.Get();
  if (!meta.is_object()) return out;
  auto it = meta.find(std::string(key));
  if (it == meta.end() || !it->is_array()) return out;
  if (found) *found = true;
  for (const Json& entry : *it) {
    if (!entry.is_string()) continue;
    std::string text = base::TrimSpace(entry.get<std::string>());
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

policy::ModeOptions modeOptionsFromSession(const session::Session& session,
                                           const runtime::AgentSpec& spec) {
  // The extra roots come only from agent metadata here; grants are added later, per call, by
  // effectiveOptions.
  return policy::ModeOptions{
      .WorkspaceRoot = base::TrimSpace(session.CWD),
      .TempRoot = base::TempDir(),
      .ExtraReadRoots = stringSliceMetadata(spec.Metadata, "policy_extra_read_roots"),
      .ExtraWriteRoots = stringSliceMetadata(spec.Metadata, "policy_extra_write_roots"),
  };
}

std::string Runtime::policyMode(const runtime::AgentSpec& spec) const {
  const Json& meta = spec.Metadata.Get();
  if (meta.is_object()) {
    auto it = meta.find("policy_mode");
    // A blank or non-string policy_mode falls back to the runtime default, and both paths go
    // through normalizePolicyMode.
    if (it != meta.end() && it->is_string() && !base::TrimSpace(it->get<std::string>()).empty()) {
      return normalizePolicyMode(it->get<std::string>());
    }
  }
  return normalizePolicyMode(default_policy_mode_);
}

std::vector<std::shared_ptr<tool::Tool>> Runtime::wrapToolsForPolicy(
    const session::SessionRef& ref, const session::Session& session, const base::Json& state,
    const runtime::AgentSpec& spec, std::shared_ptr<const approvalContext> approval) {
  // An empty list is returned before the approval context is touched.
  if (spec.Tools.empty()) return spec.Tools;
  const std::string mode = policyMode(spec);
  std::shared_ptr<policy::Mode> found;
  // A failed lookup and a missing mode both leave the policy null, which makes every wrapped tool
  // deny its calls.
  if (auto lookup = policies_->Lookup(approval->ctx, mode); lookup && lookup->Found) {
    found = lookup->Mode;
  }
  // Built once for the turn without grants; each wrapper applies the grants current at the time of
  // its own call.
  const policy::ModeOptions options = modeOptionsFromSession(session, spec);
  std::vector<std::shared_ptr<tool::Tool>> out;
  for (const auto& inner : spec.Tools) {
    // Null tools are dropped, so the result may be shorter than spec.Tools.
    if (!inner) continue;
    out.push_back(std::make_shared<policyWrappedTool>(policyWrappedTool::Fields{
        .mode = mode,
        .policy = found,
        .session = session::CloneSession(session),
        .sessionRef = session::NormalizeSessionRef(ref),
        .state = session::CloneState(state),
        .options = policy::CloneModeOptions(options),
        .tool = inner,
        .approval = approval,
        .grants = approval->grants,
    }));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The gate

bool constraintsSet(const sandbox::Constraints& c) {
  // Any one non-empty field counts; runCall puts the constraints into the call metadata only in
  // that case.
  return !c.Route.empty() || !c.Backend.empty() || !c.Permission.empty() ||
         !c.Isolation.empty() || !c.Network.empty() || !c.PathRules.empty() ||
         !c.Workspace.empty();
}

tool::Definition policyWrappedTool::Definition() const {
  return tool::CloneDefinition(f_.tool->Definition());
}

policy::ModeOptions policyWrappedTool::effectiveOptions() const {
  // Reapplied at every call, so grants recorded after wrapping by an approved request_permissions
  // in the same turn take effect.
  return applyToOptions(f_.grants.get(), f_.options);
}

sandbox::Descriptor policyWrappedTool::describeSandbox() const {
  // Only a tool that is a sandbox runtime provider and has a runtime describes a sandbox; any
  // other tool gives the empty descriptor.
  auto provider = std::dynamic_pointer_cast<sandbox::SandboxRuntimeProvider>(f_.tool);
  if (!provider) return {};
  auto runtime = provider->SandboxRuntime();
  if (!runtime) return {};
  return sandbox::CloneDescriptor(runtime->Describe());
}

base::Result<tool::Result> policyWrappedTool::Call(const base::Context& ctx,
                                                   const tool::Call& call) {
  const tool::Definition definition = Definition();
  // With no policy for the mode, every call is refused with a deny decision and an empty answer.
  if (!f_.policy) {
    return policyDecisionResultWithOutcome(definition, f_.mode, call,
                                           {.Action = policy::kActionDeny}, {});
  }
  const policy::ToolContext input{.Session = f_.session,
                                  .State = session::CloneState(f_.state.Get()),
                                  .Tool = definition,
                                  .Call = tool::CloneCall(call),
                                  .Sandbox = describeSandbox(),
                                  .Mode = f_.mode,
                                  .Options = effectiveOptions()};
  auto decided = f_.policy->DecideTool(ctx, input);
  if (!decided) return std::unexpected(decided.error());
  policy::Decision decision = std::move(*decided);
  // Grants are applied after the policy decides, so they add to whatever constraints it chose; for
  // example, a network grant turns a policy's "disabled" into "enabled". Without a store the
  // constraints pass through unnormalised.
  if (f_.grants) decision.Constraints = applyToConstraints(f_.grants.get(), decision.Constraints);

  // An empty action counts as allow; any action other than allow or ask-approval, known or not,
  // ends in an error result.
  if (decision.Action.empty() || decision.Action == policy::kActionAllow) {
    return runCall(ctx, call, decision);
  }
  if (decision.Action == policy::kActionAskApproval) return requestApproval(ctx, call, decision);
  return policyDecisionResultWithOutcome(definition, f_.mode, call, decision, {});
}

base::Result<tool::Result> policyWrappedTool::runCall(const base::Context& ctx,
                                                      const tool::Call& call,
                                                      const policy::Decision& decision) const {
  tool::Call inner = tool::CloneCall(call);
  // Object metadata is kept and extended, while metadata of any other shape is replaced by a fresh
  // object.
  Json metadata = call.Metadata.Get().is_object() ? call.Metadata.Get() : Json::object();
  if (constraintsSet(decision.Constraints)) {
    metadata[kSandboxConstraintsKey] = sandbox::ToJson(decision.Constraints);
  }
  if (!decision.Metadata.Empty()) metadata[kPolicyMetadataKey] = decision.Metadata.Get();
  inner.Metadata = std::move(metadata);
  return f_.tool->Call(ctx, inner);
}

base::Result<tool::Result> policyWrappedTool::requestApproval(
    const base::Context& ctx, const tool::Call& call, const policy::Decision& decision) const {
  const approvalContext& approval = *f_.approval;
  // An ask without an approval descriptor or without a requester comes back as the error result
  // with an empty answer.
  if (!decision.Approval || !approval.requester) {
    return policyDecisionResultWithOutcome(Definition(), f_.mode, call, decision, {});
  }
  // Both readings come before the requester is asked: the state goes back to
  // running stamped with the second one, whatever the answer.
  base::Time running_at;
  if (approval.runtime) {
    approval.runtime->setRunState(f_.sessionRef.SessionID,
                                  {.Status = kRunStatusWaitingApproval,
                                   .ActiveRunID = approval.runID,
                                   .WaitingApproval = true,
                                   .UpdatedAt = approval.runtime->now()});
    running_at = approval.runtime->now();
  }
  runtime::ApprovalRequest request{.SessionRef = f_.sessionRef,
                                   .Session = session::CloneSession(f_.session),
                                   .RunID = approval.runID,
                                   .TurnID = approval.turnID,
                                   .Mode = f_.mode,
                                   .Tool = Definition(),
                                   .Call = tool::CloneCall(call),
                                   .Approval = decision.Approval};
  if (!decision.Metadata.Empty()) request.Metadata = decision.Metadata;
  auto answer = approval.requester->RequestApproval(ctx, request);
  // Set back to running even when the requester failed, before its error is returned.
  if (approval.runtime) {
    approval.runtime->setRunState(
        f_.sessionRef.SessionID,
        {.Status = kRunStatusRunning, .ActiveRunID = approval.runID, .UpdatedAt = running_at});
  }
  if (!answer) return std::unexpected(answer.error());
  // An approved call runs with the decision made before asking, including the grants applied at
  // that time.
  if (answer->Approved) return runCall(ctx, call, decision);
  return policyDecisionResultWithOutcome(Definition(), f_.mode, call, decision, *answer);
}

base::Result<tool::Result> policyDecisionResultWithOutcome(const tool::Definition& tool,
                                                           std::string_view mode,
                                                           const tool::Call& call,
                                                           const policy::Decision& decision,
                                                           const runtime::ApprovalResponse& answer) {
  std::string error;
  // The first non-blank text wins: the answer's reason, then its review text, then the policy's
  // reason, else kToolDeniedByPolicy. For example, reason "" and review " too broad " give "too
  // broad".
  for (const std::string* text : {&answer.Reason, &answer.ReviewText, &decision.Reason}) {
    error = base::TrimSpace(*text);
    if (!error.empty()) break;
  }
  if (error.empty()) error = kToolDeniedByPolicy;
  const std::string name = base::TrimSpace(tool.Name);
  const bool ask = decision.Action == policy::kActionAskApproval;

  Json content = Json::object();
  Json meta = Json::object();
  // Error, mode and action go into both the content the model sees and the Meta. Tool name and the
  // shown approval call go only into the content, and outcome and option ID only into the Meta.
  for (Json* obj : {&content, &meta}) {
    (*obj)["error"] = error;
    (*obj)["policy_mode"] = base::TrimSpace(mode);
    (*obj)["policy_action"] = decision.Action;
  }
  content["tool_name"] = name;
  if (ask && decision.Approval) {
    const session::ProtocolToolCall& shown = decision.Approval->ToolCall;
    content["approval_required"] = true;
    content["approval"] = Json{{"tool_call",
                                Json{{"id", shown.ID},
                                     {"name", shown.Name},
                                     {"kind", shown.Kind},
                                     {"title", shown.Title},
                                     {"status", shown.Status}}}};
  }
  if (ask) {
    meta["approval_required"] = true;
    base::PutString(meta, "approval_outcome", base::TrimSpace(answer.Outcome));
    base::PutString(meta, "approval_option_id", base::TrimSpace(answer.OptionID));
    for (Json* obj : {&content, &meta}) {
      base::PutString(*obj, "approval_reason", base::TrimSpace(answer.Reason));
      base::PutString(*obj, "approval_review_text", base::TrimSpace(answer.ReviewText));
    }
  }
  auto result = jsonToolResult(name, content, call);
  if (!result) return result;
  // Replaces the Meta that jsonToolResult copied from the content with the separate meta object.
  result->Meta = std::move(meta);
  result->IsError = true;
  return result;
}

}  // namespace nuvrel::sdk::runtime::local
