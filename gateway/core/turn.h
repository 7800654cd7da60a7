#pragma once
// A turn is one run of the agent on one session, begun through BeginTurn of
// the Gateway. Its handle delivers the turn's events live on a bounded queue
// (32 envelopes; a lagging reader holds the turn back) and keeps every
// envelope in a log readable by cursor, answers approval requests, hands
// further input to the running run, cancels the turn and lets go of it.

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
#include "base/sync/chan.h"
#include "base/time/time.h"
#include "gateway/core/event.h"
#include "sdk/session/session.h"

namespace nuvrel::gateway::core {

// Envelopes the live queue of a handle holds before delivery waits.
inline constexpr std::size_t kTurnEventQueueCapacity = 32;

using SubmissionKind = std::string;
// A submission of this kind with a decision answers the pending approval.
inline constexpr char kSubmissionApproval[] = "approval";

struct ApprovalDecision {
  std::string Outcome{};
  std::string OptionID{};
  bool Approved = false;
  std::string Reason{};
  std::string ReviewText{};

  friend bool operator==(const ApprovalDecision&, const ApprovalDecision&) = default;
};

struct SubmitRequest {
  SubmissionKind Kind{};
  std::string Text{};
  JSONMap Metadata{};
  std::optional<ApprovalDecision> Approval{};
};

struct ActiveTurnState {
  sdk::session::SessionRef SessionRef{};
  std::string HandleID{};
  std::string RunID{};
  std::string TurnID{};
  base::Time StartedAt{};

  friend bool operator==(const ActiveTurnState&, const ActiveTurnState&) = default;
};

struct InterruptRequest {
  sdk::session::SessionRef SessionRef{};
  std::string BindingKey{};
  std::string Reason{};  // not used by the gateway
};

// The log after a cursor and the cursor of its last envelope (empty when
// nothing is returned).
struct EventsAfterResult {
  std::vector<EventEnvelope> Events{};
  std::string NextCursor{};
};

class TurnHandle {
 public:
  virtual ~TurnHandle() = default;
  // Cancels the turn; false when it was cancelled already.
  virtual bool Cancel() = 0;
  // Lets go of the handle: later envelopes are only logged, and a delivery
  // waiting on a full queue gives up at once (its envelope stays in the log).
  // The turn goes on; the queue closes when it ends.
  virtual base::Status Close() = 0;
  virtual base::Time CreatedAt() const = 0;
  // The live queue, the same on every call; closed when the turn has ended.
  virtual base::Chan<EventEnvelope>& Events() = 0;
  // A copy of the log after the cursor (the whole log for a blank one);
  // cursor_not_found for a cursor the log does not hold.
  virtual base::Result<EventsAfterResult> EventsAfter(std::string_view cursor) const = 0;
  virtual std::string HandleID() const = 0;
  virtual std::string RunID() const = 0;
  virtual sdk::session::SessionRef SessionRef() const = 0;
  // An approval decision answers the pending approval (approval_not_pending
  // when none waits); anything else goes to the runner
  // (submission_unsupported before there is one).
  virtual base::Status Submit(const base::Context& ctx, const SubmitRequest& request) = 0;
  virtual std::string TurnID() const = 0;
};

// JSON form: the ids left out when empty, the reference and the time always written.
base::Json ToJson(const ActiveTurnState& v);

}  // namespace nuvrel::gateway::core
