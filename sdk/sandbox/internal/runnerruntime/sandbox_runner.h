#pragma once
// The runner both operating-system sandbox backends are: a shell command
// wrapped in the backend's confining program (bwrap, sandbox-exec) for the
// policy of its call, run to its end or kept as a background session. A
// backend supplies its name and how it wraps a command; the blocking run, the
// error texts, the background sessions and their closing are the same.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/fs/fs.h"
#include "base/proc/process.h"
#include "base/time/duration.h"
#include "sdk/sandbox/internal/cmdsession/session_manager.h"
#include "sdk/sandbox/internal/policy/policy.h"
#include "sdk/sandbox/internal/runnerruntime/runtime.h"
#include "sdk/sandbox/sandbox.h"

namespace nuvrel::sdk::sandbox::internal::runnerruntime {

// Output buffered per stream of a background session.
inline constexpr std::int64_t kSessionOutputCap = 256 * 1024;

// Prepares the process for a program and its arguments; the platform's form
// is the plain argument list. Tests put another program in its place.
using ExecFunc = std::function<cmdsession::PreparedCommand(
    const base::Context& ctx, const std::string& program, const std::vector<std::string>& args)>;
ExecFunc DefaultExec();

using LookPathFunc = std::function<base::Result<std::string>(const std::string& program)>;
using ReadFileFunc = std::function<base::Result<std::string>(const std::string& path)>;
using StatFunc = std::function<base::Result<base::FileInfo>(const std::string& path)>;

// The operations of the machine a sandbox backend probes and runs on,
// replaceable for tests.
struct Platform {
  ExecFunc ExecCommand{};
  LookPathFunc LookPath{};
  ReadFileFunc ReadFile{};
  StatFunc Stat{};     // follows symbolic links
  std::string GOOS{};  // "linux", "darwin"
};

// This machine's operations.
Platform DefaultPlatform();
// `platform` with each absent operation (and an empty GOOS) taken from
// DefaultPlatform().
Platform WithDefaults(Platform platform);

// The confining program and its arguments for one shell command.
struct WrappedCommand {
  std::string Program{};
  std::vector<std::string> Args{};
  // What the program reads on descriptors 3, 4, ... (a bwrap system-call
  // filter, for one).
  std::vector<std::string> ExtraInputs{};
};

// Wraps `command` for `policy`. `root_dir` is the directory against which
// relative roots and subpaths resolve: the call's workspace, or the
// configuration's working directory when the call names none.
using WrapFunc = std::function<WrappedCommand(
    const std::string& root_dir, const policy::Policy& policy, const std::string& command)>;

struct SandboxRunnerOptions {
  sandbox::Backend Backend{};  // in every error text: "bwrap", "seatbelt"
  sandbox::Config Config{};    // normalised
  ExecFunc ExecCommand{};      // absent: DefaultExec()
  WrapFunc Wrap{};
  // Absent: a manager of 100 sessions, cleaned every 5 minutes, each kept
  // 30 minutes after its exit.
  std::shared_ptr<cmdsession::SessionManager> Sessions{};
};

class SandboxRunner : public Runner, public sessionLookup {
 public:
  explicit SandboxRunner(SandboxRunnerOptions options);

  // Whether the backend can run here; once, before its runtime is built.
  // The frame's own answer is yes.
  virtual base::Status probe(const base::Context& ctx);

  // Refuses later session operations and ends every background session.
  // More than one call is fine.
  base::Status Close() override;
  base::Result<cmdsession::SessionStatus> GetSessionStatus(const std::string& id) override;
  base::Result<OutputRead> ReadOutput(const std::string& id, std::int64_t stdout_offset,
                                      std::int64_t stderr_offset) override;
  // Works after Close too.
  CommandOutcome Run(const base::Context& ctx, const Request& request) override;
  base::Result<std::string> StartAsync(const base::Context& ctx, const Request& request) override;
  base::Status TerminateSession(const std::string& id) override;
  // A positive timeout bounds the wait: once it passes with the session still
  // running, the result is empty and the error base::DeadlineExceeded.
  CommandOutcome WaitSession(const base::Context& ctx, const std::string& id,
                             base::Duration timeout) override;
  base::Status WriteInput(const std::string& id, std::string_view data) override;
  base::Result<std::shared_ptr<cmdsession::AsyncSession>> GetSession(
      const std::string& id) override;

  // Runs `program` with `args` prepared through ExecCommand to its end,
  // standard output dropped: the probe of a backend. The error and the
  // standard error text trimmed.
  std::pair<base::Status, std::string> RunProbe(const base::Context& ctx,
                                                const std::string& program,
                                                const std::vector<std::string>& args);

  const sandbox::Backend& backend() const { return options_.Backend; }
  const sandbox::Config& config() const { return options_.Config; }

 private:
  base::Result<std::shared_ptr<cmdsession::SessionManager>> asyncSessionManager() const;
  std::string RootDir(const sandbox::Constraints& constraints) const;
  base::EnvList mergeCommandEnv(const std::map<std::string, std::string>& overrides) const;

  const SandboxRunnerOptions options_;
  std::atomic<bool> closed_{false};
};

// The runtime of a sandbox backend around its runner, once the runner's
// probe has passed under `ctx` (a failed probe closes the runner and is
// returned as it is): a container that routes to the sandbox by default and
// controls paths, network and environment; files through the host file
// system at the configuration's directory, checked against the
// configuration's policy for each call.
base::Result<std::shared_ptr<sandbox::Runtime>> NewSandboxRuntime(
    std::shared_ptr<SandboxRunner> runner, const base::Context& ctx = base::Context::Background());

// A factory registered under `backend` whose Build is `build`.
std::shared_ptr<BackendFactory> NewBackendFactory(
    sandbox::Backend backend,
    std::function<base::Result<std::shared_ptr<sandbox::Runtime>>(const sandbox::Config&)> build);
// A factory whose builds can be given up (a CancellableBackendFactory too):
// Build is `build` under a context that never ends.
std::shared_ptr<BackendFactory> NewBackendFactory(
    sandbox::Backend backend,
    std::function<base::Result<std::shared_ptr<sandbox::Runtime>>(const base::Context&,
                                                                  const sandbox::Config&)>
        build);

// Each entry trimmed; blanks and repeats dropped; first occurrences in order.
std::vector<std::string> normalizeStringList(const std::vector<std::string>& list);

// Whether the absolute, clean `root` lies inside one of `others` (other than
// itself), written below it or reached through its directory.
bool nestedIn(const std::string& root, const std::vector<std::string>& others);
// The roots that lie in none of the others. A root inside another is writable
// through it already, and a command could have replaced it by a link: granted
// on its own, the link's target would become writable.
std::vector<std::string> withoutNestedRoots(const std::vector<std::string>& roots);
// The policy whose readable roots a sandbox profile lists when reads are
// scoped: readable and writable roots inside one of `writable` are left to it,
// since a command could have made them links whose targets would be listed as
// their other form. The first writable root keeps reads scoped when no
// readable root is left. Relative roots resolve against `root_dir`.
policy::Policy scopedReadPolicy(const std::string& root_dir, const policy::Policy& in,
                                const std::vector<std::string>& writable);
// 0 without an error; a normal exit's status from an exit error; -1 for a
// signal and for any other error.
std::int64_t resolveExitCode(const base::Error& err);
// Both streams trimmed and quoted whole: "stdout=%q stderr=%q", one of them,
// or "no output".
std::string commandOutputSummary(const CommandResult& result);

}  // namespace nuvrel::sdk::sandbox::internal::runnerruntime
