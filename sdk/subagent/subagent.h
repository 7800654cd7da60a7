#pragma once
// The contracts through which a parent starts, waits on, continues and cancels
// delegated child runs, what a child is started with, and how a child's
// permission requests reach the parent.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "sdk/delegation/delegation.h"
#include "sdk/session/session.h"
#include "sdk/stream/stream.h"

namespace nuvrel::sdk::subagent {

class ApprovalRequester;

// What a child is started with.
struct SpawnContext {
  session::SessionRef SessionRef{};  // the parent session
  session::Session Session{};        // the parent session record
  std::string CWD{};                 // working directory for the child
  std::string TaskID{};              // the parent's task record for the child
  std::string Mode{};                // the parent session's approval policy mode
  // Where the child's permission requests go; not serialised.
  std::shared_ptr<subagent::ApprovalRequester> ApprovalRequester{};
  // Where the child's output frames are published; not serialised.
  std::shared_ptr<stream::Sink> Streams{};
};

struct ApprovalToolCall {
  std::string ID{};
  std::string Name{};
  std::string Kind{};
  std::string Title{};
  std::string Status{};
  base::JSONMap RawInput{};

  friend bool operator==(const ApprovalToolCall&, const ApprovalToolCall&) = default;
};

struct ApprovalOption {
  std::string ID{};
  std::string Name{};
  std::string Kind{};

  friend bool operator==(const ApprovalOption&, const ApprovalOption&) = default;
};

// A child's permission request as the parent sees it.
struct ApprovalRequest {
  session::SessionRef SessionRef{};
  session::Session Session{};
  std::string TaskID{};  // task record of the child
  std::string Agent{};   // the child's agent
  std::string Mode{};
  ApprovalToolCall ToolCall{};
  std::vector<ApprovalOption> Options{};  // the choices the child offers

  friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
};

struct ApprovalResponse {
  std::string Outcome{};
  std::string OptionID{};  // the chosen option's id
  bool Approved = false;

  friend bool operator==(const ApprovalResponse&, const ApprovalResponse&) = default;
};

// Starts and follows delegated children. The operations on an existing child
// find it by the anchor's session id and fail for an anchor they do not know.
class Runner {
 public:
  virtual ~Runner() = default;
  // Cancels the child; its state becomes "cancelled".
  virtual base::Status Cancel(const base::Context& ctx, const delegation::Anchor& anchor) = 0;
  // Sends a follow-up prompt to a child that finished its previous one and
  // reports after waiting up to the request's yield time.
  virtual base::Result<delegation::Result> Continue(const base::Context& ctx,
                                                    const delegation::Anchor& anchor,
                                                    const delegation::ContinueRequest& request) = 0;
  // Starts the child: its anchor and an immediate report (state "running").
  virtual base::Result<std::pair<delegation::Anchor, delegation::Result>> Spawn(
      const base::Context& ctx, const SpawnContext& spawn, const delegation::Request& request) = 0;
  // Reports once the child finishes, `yield_time_ms` passes or the context
  // ends; zero or less reports the child's state at once.
  virtual base::Result<delegation::Result> Wait(const base::Context& ctx,
                                                const delegation::Anchor& anchor,
                                                std::int64_t yield_time_ms) = 0;
};

// Decides on a child's permission request.
class ApprovalRequester {
 public:
  virtual ~ApprovalRequester() = default;
  virtual base::Result<ApprovalResponse> RequestSubagentApproval(
      const base::Context& ctx, const ApprovalRequest& request) = 0;
};

// Keys are left out when empty, except the session reference, the session and
// the tool call, which are always written.
base::Json ToJson(const SpawnContext& spawn);
base::Json ToJson(const ApprovalToolCall& call);
base::Json ToJson(const ApprovalOption& option);
base::Json ToJson(const ApprovalRequest& request);
base::Json ToJson(const ApprovalResponse& response);

// A failed decode leaves `out` as it was; fields without a JSON form come out empty.
base::Status FromJson(const base::Json& json, SpawnContext& out);
base::Status FromJson(const base::Json& json, ApprovalToolCall& out);
base::Status FromJson(const base::Json& json, ApprovalOption& out);
base::Status FromJson(const base::Json& json, ApprovalRequest& out);
base::Status FromJson(const base::Json& json, ApprovalResponse& out);

}  // namespace nuvrel::sdk::subagent
