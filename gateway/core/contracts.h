#pragma once
// The seams the gateway is built from (turn resolver, request policy, approval
// reviewer, model lookup, tool augmenter), the records that cross them, the
// turn records, the default request policy and the denying reviewer, and the
// session state keys the gateway reads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "gateway/core/approval.h"
#include "gateway/core/event.h"
#include "sdk/model/message.h"
#include "sdk/model/model.h"
#include "sdk/runtime/runtime.h"
#include "sdk/session/session.h"
#include "sdk/tool/tool.h"

namespace nuvrel::gateway::core {

class TurnHandle;

// ---------------------------------------------------------------------------
// Session state keys

// The chosen model's id.
inline constexpr char kStateCurrentModelAlias[] = "gateway.current_model_alias";
inline constexpr char kStateCurrentReasoningEffort[] = "gateway.current_reasoning_effort";
// The approval mode.
inline constexpr char kStateCurrentSessionMode[] = "gateway.current_session_mode";
// The older name of the approval mode, read when the first is absent.
inline constexpr char kStateCurrentSandboxMode[] = "gateway.current_sandbox_mode";

// ---------------------------------------------------------------------------
// Turn records

struct BeginTurnRequest {
  sdk::session::SessionRef SessionRef{};
  std::string Input{};
  std::vector<sdk::model::ContentPart> ContentParts{};
  std::string ModeName{};
  std::string ModelHint{};  // a model alias
  std::string Surface{};    // "headless", "acp", "tui", ...
  JSONMap Metadata{};
  sdk::runtime::ModelRequestOptions Request{};
};

struct BeginTurnResult {
  sdk::session::Session Session{};  // as the store returned it
  std::shared_ptr<TurnHandle> Handle{};
};

struct ResolvedTurn {
  sdk::runtime::RunRequest RunRequest{};  // with its `AgentSpec` filled in
};

// ---------------------------------------------------------------------------
// Records crossing the contracts

struct ModelResolution {
  std::shared_ptr<sdk::model::LLM> Model{};
  std::string ReasoningEffort{};
  std::string DefaultReasoningEffort{};
};

struct ToolAugmentContext {
  sdk::session::SessionRef SessionRef{};
  JSONMap State{};  // a copy of the session's state map; absent when empty
};

struct ToolAugmentation {
  std::vector<std::shared_ptr<sdk::tool::Tool>> Tools{};
  JSONMap Metadata{};
};

struct ApprovalReviewRequest {
  sdk::session::SessionRef SessionRef{};
  std::string RunID{};
  std::string TurnID{};
  ApprovalMode Mode{};
  std::string ReviewID{};
  std::shared_ptr<sdk::model::LLM> Model{};
  std::optional<ApprovalPayload> Approval{};
  sdk::runtime::ApprovalRequest RuntimeRequest{};
};

struct ApprovalReviewResult {
  bool Approved = false;
  std::string Outcome{};
  std::string OptionID{};
  std::string Risk{};
  std::string Authorization{};
  std::string Rationale{};
  std::string DisplayText{};
  std::string DecisionSource{};

  friend bool operator==(const ApprovalReviewResult&, const ApprovalReviewResult&) = default;
};

// The verdict wherever no reviewer's verdict is available: a rejection with
// unknown risk and authorization, decided by "auto-review", with `rationale`
// and its standard display text.
ApprovalReviewResult rejectedApprovalReview(std::string rationale);

// ---------------------------------------------------------------------------
// Contracts

class TurnResolver {
 public:
  virtual ~TurnResolver() = default;
  virtual base::Result<ResolvedTurn> ResolveTurn(const base::Context& ctx,
                                                 const BeginTurnRequest& request) = 0;
};

// An optional capability of a TurnResolver: the model that reviews approvals.
class approvalModelResolver {
 public:
  virtual ~approvalModelResolver() = default;
  virtual base::Result<std::shared_ptr<sdk::model::LLM>> ResolveApprovalModel(
      const base::Context& ctx, const sdk::session::SessionRef& ref) = 0;
};

// Per-turn model request options.
class RequestPolicy {
 public:
  virtual ~RequestPolicy() = default;
  virtual sdk::runtime::ModelRequestOptions ResolveTurnRequest(const BeginTurnRequest& request) = 0;
};

class ApprovalReviewer {
 public:
  virtual ~ApprovalReviewer() = default;
  virtual base::Result<ApprovalReviewResult> ReviewApproval(
      const base::Context& ctx, const ApprovalReviewRequest& request) = 0;
};

class ModelLookup {
 public:
  virtual ~ModelLookup() = default;
  virtual base::Result<ModelResolution> ResolveModel(const base::Context& ctx,
                                                     std::string_view alias,
                                                     std::int64_t context_window_tokens) = 0;
};

// Optional capability of a ModelLookup: the aliases it knows.
class modelAliasLister {
 public:
  virtual ~modelAliasLister() = default;
  virtual std::vector<std::string> ListModelAliases() = 0;
};

// Optional capability of a ModelLookup: whether it knows an alias.
class modelAliasValidator {
 public:
  virtual ~modelAliasValidator() = default;
  virtual bool HasAlias(std::string_view alias) = 0;
};

// Extra tools and run metadata for one turn.
using ToolAugmenter =
    std::function<base::Result<ToolAugmentation>(const base::Context&, const ToolAugmentContext&)>;

// A function serving as a run's approval requester.
class approvalRequesterFunc : public sdk::runtime::ApprovalRequester {
 public:
  using Func = std::function<base::Result<sdk::runtime::ApprovalResponse>(
      const base::Context&, const sdk::runtime::ApprovalRequest&)>;
  explicit approvalRequesterFunc(Func fn) : fn_(std::move(fn)) {}

  base::Result<sdk::runtime::ApprovalResponse> RequestApproval(
      const base::Context& ctx, const sdk::runtime::ApprovalRequest& request) override {
    return fn_(ctx, request);
  }

 private:
  Func fn_;
};

// ---------------------------------------------------------------------------
// Defaults

// Streaming on, except for surfaces of the batch class.
class defaultRequestPolicy : public RequestPolicy {
 public:
  sdk::runtime::ModelRequestOptions ResolveTurnRequest(const BeginTurnRequest& request) override;
};

// Denies every request, saying that no reviewer is available.
class denyingApprovalReviewer : public ApprovalReviewer {
 public:
  base::Result<ApprovalReviewResult> ReviewApproval(const base::Context& ctx,
                                                    const ApprovalReviewRequest& request) override;
};

inline constexpr char kSurfaceBatch[] = "batch";
inline constexpr char kSurfaceInteractive[] = "interactive";

// "batch" for a name starting with "headless", "batch", "cron", "export" or
// "script" (trimmed, any case); "interactive" for every other name.
std::string ClassifySurface(std::string_view surface);

// The request's own options, completed by the policy's where they leave a
// field open; the request's alone without a policy.
sdk::runtime::ModelRequestOptions requestOptions(RequestPolicy* policy,
                                                 const BeginTurnRequest& request);

}  // namespace nuvrel::gateway::core
