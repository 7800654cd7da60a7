#pragma once
// Keeps a session to this process, across every process sharing the session
// store, while a turn or a manual compaction of it runs here. Within the
// process the turn guard orders turns and compactions; this table only makes
// the first claim take the store's lock and the last one release it, so the
// two never refuse each other.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "sdk/session/lock.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::runtime::local {

class sessionLeases : public std::enable_shared_from_this<sessionLeases> {
 public:
  // Held while it lives; copies share one claim.
  using claim = std::shared_ptr<void>;

  // A null locker (a store of this process alone) grants every claim.
  explicit sessionLeases(std::shared_ptr<session::SessionLocker> locker)
      : locker_(std::move(locker)) {}

  // A claim at once, or null while another process holds the session.
  base::Result<claim> tryClaim(const base::Context& ctx, const session::SessionRef& ref);
  // A claim once no other process holds the session; the context's error
  // when it ends first.
  base::Result<claim> claimWaiting(const base::Context& ctx, const session::SessionRef& ref);

 private:
  struct held {
    std::unique_ptr<session::SessionLease> lease;
    int claims = 0;
  };
  void release(const std::string& key);

  const std::shared_ptr<session::SessionLocker> locker_;
  std::mutex mu_;
  std::map<std::string, held> held_;
};

}  // namespace nuvrel::sdk::runtime::local
