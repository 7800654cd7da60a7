/*
 * Keeps background sessions in a map from id to shared pointer under a reader-writer lock and
 * starts new ones against a cap on running sessions. Exited sessions are forgotten either by the
 * sweep at each start or by a cleanup thread that drops those exited longer than the retention.
 * Per-id calls look a session up under a shared lock, then act on the pointer with no lock held,
 * so waiting, writing input or terminating never blocks the table. Anything taken out of the table
 * is closed only after the lock is released. Close empties the table, stops the cleanup thread and
 * ends every session.
 */
#include "sdk/sandbox/internal/cmdsession/session_manager.h"

#include <utility>

#include "base/strfmt/strfmt.h"

namespace nuvrel::sdk::sandbox::cmdsession {

const base::Error ErrSessionNotFound = base::Error::New("session not found");
const base::Error ErrSessionServiceClosed = base::Error::New("async session service is closed");

std::shared_ptr<SessionManager> SessionManager::New(int max_sessions,
                                                    base::Duration cleanup_interval,
                                                    base::Duration retention,
                                                    std::shared_ptr<base::Clock> clock) {
  // The constructor is private, so the pointer is built with new rather than make_shared. A
  // maximum of zero or below becomes kDefaultMaxSessions, and an absent clock becomes the system
  // clock.
  std::shared_ptr<SessionManager> manager(
      new SessionManager(max_sessions <= 0 ? kDefaultMaxSessions : max_sessions, retention,
                         clock ? std::move(clock) : base::SystemClock()));
  if (cleanup_interval > base::Duration::zero()) {
    // The thread holds the raw manager pointer. Close, which the destructor also runs, raises
    // stop_ and joins the thread before the manager can go away.
    manager->cleanup_ =
        std::thread([m = manager.get(), cleanup_interval] { m->CleanupLoop(cleanup_interval); });
  }
  return manager;
}

SessionManager::SessionManager(int max_sessions, base::Duration retention,
                               std::shared_ptr<base::Clock> clock)
    : max_sessions_(max_sessions), retention_(retention), clock_(std::move(clock)) {}

SessionManager::~SessionManager() {
  (void)Close();
  if (cleanup_.joinable()) cleanup_.join();
}

// Exited sessions stay in the table but do not count against the cap; the caller holds mu_.
std::size_t SessionManager::ActiveCountLocked() const {
  std::size_t count = 0;
  for (const auto& [id, session] : sessions_) {
    if (!session->HasExited()) ++count;
  }
  return count;
}

// Every exited session has its ended threads joined here, whether or not it is dropped.
// EndedSessionsToDrop then picks ids from the exit times and read flags, and those entries move
// out of the table for the caller to close.
std::vector<std::shared_ptr<AsyncSession>> SessionManager::SweepEndedLocked() {
  std::vector<EndedSession> ended;
  for (const auto& [id, session] : sessions_) {
    if (!session->HasExited()) continue;
    session->JoinEndedThreads();
    ended.push_back(
        {.ID = id, .EndedAt = session->ExitTime(), .ResultRead = session->ResultRead()});
  }
  std::vector<std::shared_ptr<AsyncSession>> dropped;
  for (const std::string& id : EndedSessionsToDrop(std::move(ended))) {
    auto it = sessions_.find(id);
    dropped.push_back(std::move(it->second));
    sessions_.erase(it);
  }
  return dropped;
}

base::Result<std::shared_ptr<AsyncSession>> SessionManager::StartSession(
    AsyncSessionConfig config) {
  // StartLocked's lock is released when it returns, so the dropped sessions are closed with the
  // table unlocked, and they are closed even when the start failed.
  std::vector<std::shared_ptr<AsyncSession>> dropped;
  auto started = StartLocked(std::move(config), dropped);
  for (auto& session : dropped) (void)session->Close();
  return started;
}

base::Result<std::shared_ptr<AsyncSession>> SessionManager::StartLocked(
    AsyncSessionConfig config, std::vector<std::shared_ptr<AsyncSession>>& dropped) {
  std::unique_lock lock(mu_);
  if (closed_) return std::unexpected(ErrSessionServiceClosed);
  // The sweep runs before the cap is checked, so even a refused start frees ended sessions; it
  // removes only exited ones, so the running count is unchanged.
  dropped = SweepEndedLocked();
  if (ActiveCountLocked() >= static_cast<std::size_t>(max_sessions_)) {
    return std::unexpected(base::Errorf("maximum sessions (%d) reached", max_sessions_));
  }
  // A configuration that names no clock takes the manager's, so session exit times share the time
  // base the retention check reads.
  if (!config.Clock) config.Clock = clock_;
  auto session = AsyncSession::New(std::move(config));
  if (!session) return std::unexpected(session.error());
  // A session enters the table only after Start succeeds; otherwise its error is passed back
  // unchanged and nothing is registered.
  if (auto started = (*session)->Start(); !started) return std::unexpected(started.error());
  sessions_[(*session)->ID()] = *session;
  return *session;
}

// The shared pointer is copied out before the shared lock ends, so the session stays alive for the
// caller even if RemoveSession or Close takes it out meanwhile.
base::Result<std::shared_ptr<AsyncSession>> SessionManager::Lookup(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::unexpected(ErrSessionNotFound);
  return it->second;
}

base::Result<std::shared_ptr<AsyncSession>> SessionManager::GetSession(
    const std::string& id) const {
  return Lookup(id);
}

// This and the per-id calls below hold no table lock while the session works, so a long Wait or a
// blocked write leaves other calls free.
base::Result<SessionStatus> SessionManager::GetSessionStatus(const std::string& id) const {
  auto session = Lookup(id);
  if (!session) return std::unexpected(session.error());
  return (*session)->Status();
}

base::Status SessionManager::WriteInput(const std::string& id, std::string_view data) const {
  auto session = Lookup(id);
  if (!session) return std::unexpected(session.error());
  return (*session)->WriteInput(data);
}

base::Result<OutputRead> SessionManager::ReadOutput(const std::string& id,
                                                    std::int64_t stdout_offset,
                                                    std::int64_t stderr_offset) const {
  auto session = Lookup(id);
  if (!session) return std::unexpected(session.error());
  return (*session)->ReadOutput(stdout_offset, stderr_offset);
}

base::Status SessionManager::TerminateSession(const std::string& id) const {
  auto session = Lookup(id);
  if (!session) return std::unexpected(session.error());
  return (*session)->Terminate();
}

base::Status SessionManager::RemoveSession(const std::string& id) {
  std::shared_ptr<AsyncSession> session;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::unexpected(ErrSessionNotFound);
    // Taken out of the table before closing, so no other caller can look up a session that is
    // being ended.
    session = std::move(it->second);
    sessions_.erase(it);
  }
  // Outside the lock: ending a running session waits for its readers.
  return session->Close();
}

std::vector<SessionInfo> SessionManager::ListSessions() const {
  std::shared_lock lock(mu_);
  std::vector<SessionInfo> out;
  out.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) out.push_back(session->Info());
  return out;
}

std::vector<SessionInfo> SessionManager::ListActiveSessions() const {
  std::shared_lock lock(mu_);
  std::vector<SessionInfo> out;
  for (const auto& [id, session] : sessions_) {
    if (!session->HasExited()) out.push_back(session->Info());
  }
  return out;
}

base::Result<int> SessionManager::WaitSession(const base::Context& ctx,
                                              const std::string& id) const {
  auto session = Lookup(id);
  if (!session) return std::unexpected(session.error());
  return (*session)->Wait(ctx);
}

base::Result<int> SessionManager::WaitSessionWithTimeout(const std::string& id,
                                                         base::Duration timeout) const {
  auto session = Lookup(id);
  if (!session) return std::unexpected(session.error());
  return (*session)->WaitWithTimeout(timeout);
}

base::Result<CommandResult> SessionManager::GetResult(const std::string& id) const {
  auto session = Lookup(id);
  if (!session) return std::unexpected(session.error());
  return (*session)->GetResult();
}

std::size_t SessionManager::SessionCount() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

std::size_t SessionManager::ActiveSessionCount() const {
  std::shared_lock lock(mu_);
  return ActiveCountLocked();
}

base::Status SessionManager::Close() {
  // The table is swapped out under the lock, so afterwards lookups report not found and starts
  // report the closed error; only the first call gets past closed_.
  std::map<std::string, std::shared_ptr<AsyncSession>> sessions;
  {
    std::unique_lock lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    sessions.swap(sessions_);
  }
  // The cleanup task is stopped and joined now rather than left to its next
  // tick, so nothing of the manager runs once Close has returned.
  stop_.Set();
  if (cleanup_.joinable()) cleanup_.join();
  base::Status first = base::Ok();
  for (auto& [id, session] : sessions) {
    // Every session is closed; only the first failure is kept and returned.
    if (auto closed = session->Close(); !closed && first) first = closed;
  }
  return first;
}

void SessionManager::CleanupLoop(base::Duration interval) {
  while (!stop_.WaitFor(interval)) CleanupExpired();
}

// The retention counts from a session's exit, not from its last output: a
// job that ran silently for longer than the retention keeps its result for
// the whole retention after it ends.
void SessionManager::CleanupExpired() {
  std::vector<std::shared_ptr<AsyncSession>> expired;
  {
    std::unique_lock lock(mu_);
    // After Close the table is already empty, so the pass does nothing.
    if (closed_) return;
    const base::Time now = clock_->Now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const std::shared_ptr<AsyncSession>& session = it->second;
      // The comparison is strict. With a 30 minute retention, a session that exited exactly 30
      // minutes ago stays and one that exited 31 minutes ago goes. A session that has not exited
      // is never taken.
      if (session->HasExited() && now.Sub(session->ExitTime()) > retention_) {
        expired.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closed after the lock is released, like the sessions dropped at a start.
  for (auto& session : expired) (void)session->Close();
}

}  // namespace nuvrel::sdk::sandbox::cmdsession
