#include "sdk/runtime/local/session_lease.h"

#include <chrono>
#include <utility>

#include "base/text/text.h"

namespace nuvrel::sdk::runtime::local {
namespace {

// How often a waiting compaction looks again at a lock another process holds.
constexpr auto kLeasePoll = std::chrono::milliseconds(50);

std::string leaseKey(const session::SessionRef& ref) {
  return base::TrimSpace(ref.WorkspaceKey) + '\0' + base::TrimSpace(ref.SessionID);
}

}  // namespace

base::Result<sessionLeases::claim> sessionLeases::tryClaim(const base::Context& ctx,
                                                           const session::SessionRef& ref) {
  const std::string key = leaseKey(ref);
  std::lock_guard lk(mu_);
  held& h = held_[key];
  if (h.claims == 0 && locker_) {
    auto lease = locker_->TryLockSession(ctx, ref);
    if (!lease || !*lease) {
      held_.erase(key);
      if (!lease) return std::unexpected(lease.error());
      return claim();
    }
    h.lease = std::move(*lease);
  }
  ++h.claims;
  // The claim keeps the table alive: a run's task may outlive its caller's
  // hold on the runtime.
  return claim(this, [self = shared_from_this(), key](void*) { self->release(key); });
}

base::Result<sessionLeases::claim> sessionLeases::claimWaiting(const base::Context& ctx,
                                                               const session::SessionRef& ref) {
  for (;;) {
    auto got = tryClaim(ctx, ref);
    if (!got || *got) return got;
    if (ctx.WaitFor(kLeasePoll)) return std::unexpected(ctx.Err());
  }
}

void sessionLeases::release(const std::string& key) {
  // The lease is dropped under the mutex, so a claim that comes next in this
  // process never finds the lock still held by the claim that just ended.
  std::lock_guard lk(mu_);
  auto it = held_.find(key);
  if (it == held_.end() || --it->second.claims > 0) return;
  held_.erase(it);
}

}  // namespace nuvrel::sdk::runtime::local
