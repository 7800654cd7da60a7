#pragma once
// The policy gate around every tool of a turn. Before a call runs, the turn's
// policy mode decides on it; an allowed call runs with the decision's sandbox
// constraints and metadata in its call metadata, a call that needs approval
// waits for the run's approval requester, and a denied call never runs: the
// model gets an error result that says why.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "sdk/policy/policy.h"
#include "sdk/runtime/runtime.h"
#include "sdk/sandbox/sandbox.h"
#include "sdk/session/session.h"
#include "sdk/tool/tool.h"

namespace nuvrel::sdk::runtime::local {

class Runtime;
class permissionGrantStore;

// Call metadata keys the gate writes for the inner tool.
inline constexpr char kSandboxConstraintsKey[] = "sandbox_constraints";
inline constexpr char kPolicyMetadataKey[] = "policy_metadata";
inline constexpr char kToolDeniedByPolicy[] = "tool denied by policy";

// What every gate of one turn shares.
struct approvalContext {
  base::Context ctx{};  // the run's context; the mode is looked up under it
  std::shared_ptr<runtime::ApprovalRequester> requester{};  // may be absent
  Runtime* runtime = nullptr;  // records run states; outlives the turn
  session::Session session{};
  session::SessionRef sessionRef{};
  std::string runID{};
  std::string turnID{};
  std::shared_ptr<permissionGrantStore> grants{};
};

class policyWrappedTool final : public tool::Tool {
 public:
  struct Fields {
    std::string mode{};
    std::shared_ptr<policy::Mode> policy{};  // absent: every call is refused
    session::Session session{};
    session::SessionRef sessionRef{};
    base::JSONMap state{};
    policy::ModeOptions options{};
    std::shared_ptr<tool::Tool> tool{};
    std::shared_ptr<const approvalContext> approval{};
    std::shared_ptr<permissionGrantStore> grants{};
  };

  explicit policyWrappedTool(Fields fields) : f_(std::move(fields)) {}

  // The inner tool's definition: the model sees the tool unchanged.
  tool::Definition Definition() const override;
  base::Result<tool::Result> Call(const base::Context& ctx, const tool::Call& call) override;

  // The gate's options widened by the turn's grants, read afresh for every call.
  policy::ModeOptions effectiveOptions() const;
  // The descriptor of the sandbox the inner tool runs on, when it names one.
  sandbox::Descriptor describeSandbox() const;

 private:
  base::Result<tool::Result> runCall(const base::Context& ctx, const tool::Call& call,
                                     const policy::Decision& decision) const;
  base::Result<tool::Result> requestApproval(const base::Context& ctx, const tool::Call& call,
                                             const policy::Decision& decision) const;

  const Fields f_;
};

// The result of a call the gate refused: the error text (the answer's reason,
// its review text, the decision's reason, or "tool denied by policy") with
// the mode, action and tool, and what the approval said.
base::Result<tool::Result> policyDecisionResultWithOutcome(const tool::Definition& tool,
                                                           std::string_view mode,
                                                           const tool::Call& call,
                                                           const policy::Decision& decision,
                                                           const runtime::ApprovalResponse& answer);

// Whether a decision's constraints say anything: a field or a path rule set.
bool constraintsSet(const sandbox::Constraints& constraints);

}  // namespace nuvrel::sdk::runtime::local
