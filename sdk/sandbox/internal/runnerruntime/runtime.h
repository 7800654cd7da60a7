#pragma once
// The frame the operating-system sandbox backends share: a backend supplies a
// Runner that runs one command inside its sandbox and keeps its background
// sessions; the frame turns it into a sandbox Runtime with request
// translation, result defaults, session handles addressed by id, and the
// policy-checked file system for the tools.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/duration.h"
#include "sdk/sandbox/internal/cmdsession/async_session.h"
#include "sdk/sandbox/internal/policy/policy.h"
#include "sdk/sandbox/sandbox.h"

namespace nuvrel::sdk::sandbox::internal::runnerruntime {

struct OutputChunk {
  std::string Stream{};  // "stdout" or "stderr"
  std::string Text{};

  friend bool operator==(const OutputChunk&, const OutputChunk&) = default;
};

// What a runner is asked to run. A sandboxed command gets no standard input.
struct Request {
  std::string Command{};
  std::string Dir{};             // empty: the runner chooses
  base::Duration Timeout{};      // zero or less: none
  base::Duration IdleTimeout{};  // zero or less: none
  bool TTY = false;
  std::map<std::string, std::string> EnvOverrides{};
  sandbox::Constraints Constraints{};  // already made effective
  // Called on the task that delivers the output; never absent in a request
  // made by translateRequest.
  std::function<void(const OutputChunk&)> OnOutput{};
};

// One backend's way of running commands in its sandbox.
class Runner {
 public:
  virtual ~Runner() = default;
  // Kills and forgets every background session; later operations fail.
  virtual base::Status Close() = 0;
  // Fails for an id the runner does not hold.
  virtual base::Result<cmdsession::SessionStatus> GetSessionStatus(const std::string& id) = 0;
  virtual base::Result<OutputRead> ReadOutput(const std::string& id, std::int64_t stdout_offset,
                                              std::int64_t stderr_offset) = 0;
  // Runs to the end under the request's limits, passing output on as it comes.
  virtual CommandOutcome Run(const base::Context& ctx, const Request& request) = 0;
  // Starts a background session and returns its id at once.
  virtual base::Result<std::string> StartAsync(const base::Context& ctx,
                                               const Request& request) = 0;
  virtual base::Status TerminateSession(const std::string& id) = 0;
  // With a timeout of zero or less, waits for the exit (or the end of ctx,
  // whose error it returns) and gives all output and the exit code.
  virtual CommandOutcome WaitSession(const base::Context& ctx, const std::string& id,
                                     base::Duration timeout) = 0;
  virtual base::Status WriteInput(const std::string& id, std::string_view data) = 0;
};

// Optional capability of a runner: the session itself, for waits with a time
// limit. Found with std::dynamic_pointer_cast.
class sessionLookup {
 public:
  virtual ~sessionLookup() = default;
  virtual base::Result<std::shared_ptr<cmdsession::AsyncSession>> GetSession(
      const std::string& id) = 0;
};

// The path policy that governs file access under the given constraints.
using PolicyFunc = std::function<policy::Policy(const sandbox::Constraints&)>;

// The runtime of one backend. `base_fs` is the unchecked host file system at
// the backend's working directory; a call whose constraints name a workspace
// gets the host file system at that workspace instead, so relative paths and
// relative roots resolve there. With both a base and a policy every access is
// checked against the policy of the call, evaluated afresh on each check.
// A workspace's file system keeps the copies of its writes in place in
// `journal`, as the base does. None of the values changes afterwards.
std::shared_ptr<sandbox::Runtime> New(sandbox::Backend backend,
                                      const sandbox::Descriptor& descriptor, sandbox::Status status,
                                      std::shared_ptr<sandbox::FileSystem> base_fs,
                                      PolicyFunc policy, std::shared_ptr<Runner> runner,
                                      base::EditJournal journal = {});

// The runner's form of a request: a deep copy whose forwarder outlives the
// caller's request, the effective constraints, and no standard input.
Request translateRequest(const CommandRequest& request);

// The session through the runner's lookup capability, or
// "sdk/sandbox: backend session lookup is unavailable".
base::Result<std::shared_ptr<cmdsession::AsyncSession>> getSession(Runner& runner,
                                                                   const std::string& id);

}  // namespace nuvrel::sdk::sandbox::internal::runnerruntime
