#pragma once
// An optional capability of a session Service (found with
// std::dynamic_pointer_cast): keeping one session to one holder across every
// process that shares the store, so two programs never run turns of one
// session at once.

#include <memory>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::session {

// The session is the holder's while this lives.
class SessionLease {
 public:
  virtual ~SessionLease() = default;
};

class SessionLocker {
 public:
  virtual ~SessionLocker() = default;
  // The session for the caller alone until the lease is dropped, or null at
  // once while another holder, in this process or another, has it. A holder
  // that dies lets go with it. ErrSessionNotFound for an unknown session.
  virtual base::Result<std::unique_ptr<SessionLease>> TryLockSession(const base::Context& ctx,
                                                                     const SessionRef& ref) = 0;
};

}  // namespace nuvrel::sdk::session
