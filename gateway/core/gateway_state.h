#pragma once
// What a gateway shares with the tasks it starts: its collaborators, the
// binding table and the id counter. Kept apart from the Gateway object so a
// task may outlive the object that started it. Internal to the package.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/time/clock.h"
#include "base/time/time.h"
#include "gateway/core/approval.h"
#include "gateway/core/contracts.h"
#include "gateway/core/gateway.h"
#include "sdk/runtime/runtime.h"
#include "sdk/session/service.h"
#include "sdk/session/session.h"

namespace nuvrel::gateway::core {

class turnHandle;

// One entry of the binding table.
struct sessionBinding {
  sdk::session::SessionRef current{};
  std::string surface{};
  std::string actorKind{};
  std::string actorID{};
  std::string owner{};
  base::Time boundAt{};
  base::Time updatedAt{};
  base::Time expiresAt{};  // zero: never expires
  std::string lastHandleID{};
  std::string lastRunID{};
  std::string lastTurnID{};
  std::string lastEventCursor{};
};

struct GatewayState {
  std::shared_ptr<sdk::session::Service> sessions;
  std::shared_ptr<sdk::runtime::Runtime> runtime;
  std::shared_ptr<sdk::runtime::SessionControlPlane> control;  // the runtime, when it offers one
  std::shared_ptr<TurnResolver> resolver;
  std::shared_ptr<RequestPolicy> request;
  std::shared_ptr<ApprovalReviewer> approvalReviewer;
  std::shared_ptr<base::Clock> clock;
  ApprovalMode defaultApprovalMode;

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<turnHandle>> active;  // by session id; guarded by mu
  std::map<std::string, sessionBinding> bindings;             // by trimmed key; guarded by mu
  std::atomic<std::uint64_t> nextID{0};

  base::Time now() const { return clock->Now(); }
  // "<prefix>-<n>" with the next value of the counter.
  std::string allocateID(std::string_view prefix);

  // The valid binding of the trimmed key, or null; an expired one is dropped
  // from the table. Requires mu.
  sessionBinding* bindingLocked(std::string_view key, base::Time now);
  // Records `ref` under the key; nothing for a blank key or session id.
  void bind(std::string_view key, const sdk::session::SessionRef& ref,
            const BindingDescriptor& descriptor);
};

}  // namespace nuvrel::gateway::core
