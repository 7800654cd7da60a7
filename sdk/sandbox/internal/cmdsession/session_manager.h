#pragma once
// The table of one sandbox backend's background sessions: a cap on how many
// may run at once, per-id operations that never hold the table's lock while
// they wait, and a cleanup task that forgets exited sessions after a while.
// Exited sessions beyond kMaxEndedSessions are forgotten sooner (those whose
// result was read first), and each start joins the threads of those that
// have ended.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/sync/latch.h"
#include "base/time/clock.h"
#include "base/time/duration.h"
#include "sdk/sandbox/internal/cmdsession/async_session.h"
#include "sdk/sandbox/sandbox.h"
#include "sdk/sandbox/session_retention.h"

namespace nuvrel::sdk::sandbox::cmdsession {

// "session not found"; compare with base::Is.
extern const base::Error ErrSessionNotFound;
// "async session service is closed"; compare with base::Is.
extern const base::Error ErrSessionServiceClosed;

// The values the sandbox backends build their managers with.
inline constexpr int kDefaultMaxSessions = 100;
inline constexpr base::Duration kDefaultCleanupInterval = std::chrono::minutes(5);
inline constexpr base::Duration kDefaultRetention = std::chrono::minutes(30);

class SessionManager {
 public:
  // A maximum of zero or less means 100. A cleanup interval of zero or less
  // starts no cleanup task, so exited sessions stay until removed. An exited
  // session is dropped at the first cleanup pass at which its exit lies more
  // than `retention` back; a running one never is. The sessions it starts
  // take `clock` (the system clock when absent) unless their configuration
  // names one.
  static std::shared_ptr<SessionManager> New(int max_sessions, base::Duration cleanup_interval,
                                             base::Duration retention,
                                             std::shared_ptr<base::Clock> clock = nullptr);
  // Close(): the cleanup task is joined and every session ended.
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Creates and starts a session. Fails on a closed manager, when the running
  // sessions reach the cap ("maximum sessions (%d) reached"), or with the
  // session's own start error, in which case nothing is registered.
  base::Result<std::shared_ptr<AsyncSession>> StartSession(AsyncSessionConfig config);
  base::Result<std::shared_ptr<AsyncSession>> GetSession(const std::string& id) const;
  base::Result<SessionStatus> GetSessionStatus(const std::string& id) const;
  base::Status WriteInput(const std::string& id, std::string_view data) const;
  base::Result<OutputRead> ReadOutput(const std::string& id, std::int64_t stdout_offset,
                                      std::int64_t stderr_offset) const;
  base::Status TerminateSession(const std::string& id) const;
  // Closes the session (killing it when it runs) and forgets it.
  base::Status RemoveSession(const std::string& id);
  // Every session held, exited ones included; in no fixed order.
  std::vector<SessionInfo> ListSessions() const;
  // The sessions that have not exited; in no fixed order.
  std::vector<SessionInfo> ListActiveSessions() const;
  // The exit code; -1 with the lookup error at once for an unknown id.
  base::Result<int> WaitSession(const base::Context& ctx, const std::string& id) const;
  base::Result<int> WaitSessionWithTimeout(const std::string& id, base::Duration timeout) const;
  base::Result<CommandResult> GetResult(const std::string& id) const;
  std::size_t SessionCount() const;
  std::size_t ActiveSessionCount() const;
  // Refuses new sessions from now on, ends and forgets every session and
  // stops the cleanup task. A second call does nothing.
  base::Status Close();

 private:
  SessionManager(int max_sessions, base::Duration retention, std::shared_ptr<base::Clock> clock);

  base::Result<std::shared_ptr<AsyncSession>> Lookup(const std::string& id) const;
  // Joins the threads of ended sessions and takes the ended ones beyond the
  // cap out of the table; the caller closes those outside the lock.
  std::vector<std::shared_ptr<AsyncSession>> SweepEndedLocked();
  base::Result<std::shared_ptr<AsyncSession>> StartLocked(
      AsyncSessionConfig config, std::vector<std::shared_ptr<AsyncSession>>& dropped);
  std::size_t ActiveCountLocked() const;
  void CleanupLoop(base::Duration interval);
  void CleanupExpired();

  const int max_sessions_;
  const base::Duration retention_;
  const std::shared_ptr<base::Clock> clock_;

  mutable std::shared_mutex mu_;  // sessions_ and closed_
  std::map<std::string, std::shared_ptr<AsyncSession>> sessions_;
  bool closed_ = false;

  base::Latch stop_;     // raised by Close, ends the cleanup task
  std::thread cleanup_;  // joined by the Close that closes
};

// The manager with a cap, interval and retention as given; see SessionManager::New.
inline std::shared_ptr<SessionManager> NewSessionManager(int max_sessions,
                                                         base::Duration cleanup_interval,
                                                         base::Duration retention) {
  return SessionManager::New(max_sessions, cleanup_interval, retention);
}

}  // namespace nuvrel::sdk::sandbox::cmdsession
