/*
 * Turns a backend's Runner into a sandbox Runtime. Run and Start pass the caller's request through
 * translateRequest to the runner, and each finished result gets its missing route and backend
 * filled in. Every session handle is a RunnerSession, which holds the backend name, the shared
 * runner and a trimmed id, and forwards each call by that id. A Wait with a positive limit also
 * needs the runner's sessionLookup capability, which getSession finds. FileSystemFor picks a base
 * at the call's workspace and wraps it in a policy check that re-evaluates the policy each time.
 * The runtime's state is fixed at construction, and a null runner makes Run, Start and OpenSession
 * fail with the same unavailable error while Close succeeds.
 */
#include "sdk/sandbox/internal/runnerruntime/runtime.h"

#include <utility>
#include <vector>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/sandbox/host/runtime.h"
#include "sdk/sandbox/internal/policyfs/fs.h"

namespace nuvrel::sdk::sandbox::internal::runnerruntime {
namespace {

// Shared by Run, Start and OpenSession when the runtime has no runner; %q quotes the name, so
// backend seatbelt reads `backend "seatbelt" runner is unavailable`.
base::Error RunnerUnavailable(const sandbox::Backend& backend) {
  return base::Errorf("sdk/sandbox: backend %q runner is unavailable", backend);
}

// Only empty fields are filled, so a runner's own Route "host" and Backend "other" stay; a result
// that carries an error still gets "sandbox" and this backend.
void ApplyResultDefaults(CommandResult& result, const sandbox::Backend& backend) {
  if (result.Route.empty()) result.Route = kRouteSandbox;
  if (result.Backend.empty()) result.Backend = backend;
}

// The sandbox handle of one background session; owns nothing.
class RunnerSession final : public sandbox::Session {
 public:
  // The id must arrive trimmed: Ref, Terminal and every forwarded call use it verbatim, and Start
  // and OpenSession trim it before constructing.
  RunnerSession(sandbox::Backend backend, std::shared_ptr<Runner> runner, std::string id)
      : backend_(std::move(backend)), runner_(std::move(runner)), id_(std::move(id)) {}

  base::Result<OutputRead> ReadOutput(const base::Context&, std::int64_t stdout_offset,
                                      std::int64_t stderr_offset) override {
    return runner_->ReadOutput(id_, stdout_offset, stderr_offset);
  }

  SessionRef Ref() override { return SessionRef{.Backend = backend_, .SessionID = id_}; }

  CommandOutcome Result(const base::Context& ctx) override {
    // A zero timeout asks the runner to wait for the exit or the end of ctx, so this blocks until
    // one of them comes.
    CommandOutcome out = runner_->WaitSession(ctx, id_, base::Duration::zero());
    ApplyResultDefaults(out.Result, backend_);
    return out;
  }

  base::Result<SessionStatus> Status(const base::Context&) override {
    auto status = runner_->GetSessionStatus(id_);
    if (!status) return std::unexpected(status.error());
    SessionStatus out;
    out.Backend = backend_;
    out.SessionID = id_;
    out.Terminal = Terminal();
    // Every state other than kStateRunning counts as not running, including one the runner cannot
    // describe.
    out.Running = status->State == cmdsession::kStateRunning;
    // Reported true in every state, since WriteInput forwards to the runner without checking the
    // session first.
    out.SupportsInput = true;
    out.ExitCode = status->ExitCode;
    out.StartedAt = status->StartTime;
    out.UpdatedAt = status->LastActivity;
    return out;
  }

  TerminalRef Terminal() override {
    return TerminalRef{.Backend = backend_, .SessionID = id_, .TerminalID = id_};
  }

  base::Status Terminate(const base::Context&) override { return runner_->TerminateSession(id_); }

  // A time limit that passes is no failure: the status then says the
  // command still runs.
  base::Result<SessionStatus> Wait(const base::Context& ctx, base::Duration timeout) override {
    // A limit of zero or less never waits and gives the current status at once, which is how
    // Wait(ctx, 0s) answers while the command runs.
    if (timeout <= base::Duration::zero()) return Status(ctx);
    auto session = getSession(*runner_, id_);
    if (!session) return std::unexpected(session.error());
    // The bounded context ends with either the limit or ctx itself; cancel releases its timer once
    // the wait returns.
    auto [bounded, cancel] = base::WithTimeout(ctx, timeout);
    auto code = (*session)->Wait(bounded);
    cancel();
    // Only an ended caller context is an error; a limit that passed leaves ctx.Err() empty, so the
    // wait's error is dropped and the fresh status, still running, is returned.
    if (!code && ctx.Err()) return std::unexpected(code.error());
    return Status(ctx);
  }

  base::Status WriteInput(const base::Context&, std::string_view data) override {
    return runner_->WriteInput(id_, data);
  }

 private:
  const sandbox::Backend backend_;
  // Shared so the runner outlives the runtime for as long as any handle holds it.
  const std::shared_ptr<Runner> runner_;
  const std::string id_;
};

class RunnerRuntime final : public sandbox::Runtime {
 public:
  RunnerRuntime(sandbox::Backend backend, sandbox::Descriptor descriptor, sandbox::Status status,
                std::shared_ptr<sandbox::FileSystem> base_fs, PolicyFunc policy,
                std::shared_ptr<Runner> runner, base::EditJournal journal)
      : backend_(std::move(backend)),
        descriptor_(std::move(descriptor)),
        status_(std::move(status)),
        base_fs_(std::move(base_fs)),
        policy_(std::move(policy)),
        runner_(std::move(runner)),
        journal_(std::move(journal)) {}

  // A runtime built without a runner has nothing to close and reports success.
  base::Status Close() override { return runner_ ? runner_->Close() : base::Ok(); }

  // A copy each time, so a caller that edits the returned descriptor cannot change the stored one.
  sandbox::Descriptor Describe() override { return CloneDescriptor(descriptor_); }

  // Empty constraints name no workspace, so this is the backend's base, still wrapped by the
  // policy when there is one.
  std::shared_ptr<sandbox::FileSystem> FileSystem() override { return FileSystemFor({}); }

  std::shared_ptr<sandbox::FileSystem> FileSystemFor(
      const sandbox::Constraints& constraints) override {
    // Normalising first means both the workspace choice and the policy see trimmed values: "
    // read_only " arrives as "read_only".
    const Constraints normalized = NormalizeConstraints(constraints);
    std::shared_ptr<sandbox::FileSystem> base = BaseFor(normalized.Workspace);
    // Without a base there is nothing to wrap and null is returned; without a policy the base is
    // handed out unchecked.
    if (!base || !policy_) return base;
    // The lambda holds its own copies of the policy and the constraints, and the policy runs again
    // on each check, so a policy whose answer changes takes effect on an existing file system.
    return policyfs::New(std::move(base),
                         [policy = policy_, normalized] { return policy(normalized); });
  }

  base::Result<std::shared_ptr<Session>> OpenSession(const std::string& id_in) override {
    // Trimming lets " id " open the same session; a blank id fails before the runner is even
    // consulted.
    const std::string id = base::TrimSpace(id_in);
    if (id.empty()) return std::unexpected(base::Error::New("sdk/sandbox: session id is required"));
    if (!runner_) return std::unexpected(RunnerUnavailable(backend_));
    // The status lookup only proves the runner holds the id; an unknown one fails with the
    // runner's own error.
    if (auto status = runner_->GetSessionStatus(id); !status) {
      return std::unexpected(status.error());
    }
    return std::shared_ptr<Session>(std::make_shared<RunnerSession>(backend_, runner_, id));
  }

  base::Result<std::shared_ptr<Session>> OpenSessionRef(const SessionRef& ref_in) override {
    // A reference with no backend is accepted for this runtime; any other name is refused before
    // the id is looked at.
    const SessionRef ref = CloneSessionRef(ref_in);
    if (!ref.Backend.empty() && ref.Backend != backend_) {
      return std::unexpected(base::Errorf("sdk/sandbox: backend %q is unsupported by %q runtime",
                                          ref.Backend, backend_));
    }
    return OpenSession(ref.SessionID);
  }

  CommandOutcome Run(const base::Context& ctx, const CommandRequest& request) override {
    // No defaults are applied here, so the result stays entirely empty beside the error.
    if (!runner_) return CommandOutcome{.Err = RunnerUnavailable(backend_)};
    // The translated request is a deep copy, so the runner may keep it after the caller's request
    // is gone.
    CommandOutcome out = runner_->Run(ctx, translateRequest(request));
    ApplyResultDefaults(out.Result, backend_);
    return out;
  }

  // The session is bound to its own context, so the end of ctx leaves it running.
  base::Result<std::shared_ptr<Session>> Start(const base::Context& ctx,
                                               const CommandRequest& request) override {
    if (!runner_) return std::unexpected(RunnerUnavailable(backend_));
    auto id = runner_->StartAsync(ctx, translateRequest(request));
    if (!id) return std::unexpected(id.error());
    // Trimmed because a runner may return the id with surrounding blanks.
    return std::shared_ptr<Session>(
        std::make_shared<RunnerSession>(backend_, runner_, base::TrimSpace(*id)));
  }

  sandbox::Status Status() override { return status_; }

  std::vector<sandbox::Backend> SupportedBackends() override { return {backend_}; }

 private:
  // The host file system at the session's workspace when the call names one,
  // so that relative paths and the relative roots of the policy ("." and
  // ".git") mean the workspace; the backend's own otherwise.
  std::shared_ptr<sandbox::FileSystem> BaseFor(const std::string& workspace) const {
    // Without a base or a workspace the backend's own file system is used.
    if (!base_fs_ || workspace.empty()) return base_fs_;
    auto cwd = base_fs_->Getwd();
    // A relative workspace resolves against the base's working directory; if Getwd fails it
    // resolves against an empty directory instead.
    const std::string dir = policy::ResolveSandboxPath(cwd ? *cwd : "", workspace);
    // A workspace that resolves to nothing falls back to the backend's base.
    if (dir.empty()) return base_fs_;
    // The new host file system records its writes in the same journal as the base.
    return host::NewFileSystem(dir, journal_);
  }

  const sandbox::Backend backend_;
  const sandbox::Descriptor descriptor_;
  const sandbox::Status status_;
  const std::shared_ptr<sandbox::FileSystem> base_fs_;
  const PolicyFunc policy_;
  const std::shared_ptr<Runner> runner_;
  const base::EditJournal journal_;
};

}  // namespace

std::shared_ptr<sandbox::Runtime> New(sandbox::Backend backend,
                                      const sandbox::Descriptor& descriptor, sandbox::Status status,
                                      std::shared_ptr<sandbox::FileSystem> base_fs,
                                      PolicyFunc policy, std::shared_ptr<Runner> runner,
                                      base::EditJournal journal) {
  // The descriptor is cloned here too, so later edits to the caller's descriptor never reach
  // Describe.
  return std::make_shared<RunnerRuntime>(std::move(backend), CloneDescriptor(descriptor),
                                         std::move(status), std::move(base_fs), std::move(policy),
                                         std::move(runner), std::move(journal));
}

Request translateRequest(const CommandRequest& request) {
  // Working on a clone lets the fields be moved out without touching the caller's request; Stdin
  // has no place in Request, so caller input never reaches the runner.
  CommandRequest copy = CloneRequest(request);
  // EffectiveConstraints folds request-level settings into the constraints, so RouteHint "sandbox"
  // becomes Constraints.Route and Permission "read_only" becomes Constraints.Permission.
  Request out{
      .Command = std::move(copy.Command),
      .Dir = std::move(copy.Dir),
      .Timeout = copy.Timeout,
      .IdleTimeout = copy.IdleTimeout,
      .TTY = copy.TTY,
      .EnvOverrides = std::move(copy.Env),
      .Constraints = EffectiveConstraints(copy),
  };
  // The callback is the copy's own, so it stays valid for as long as the
  // runner holds the request, whatever becomes of the caller's.
  out.OnOutput = [on_output = std::move(copy.OnOutput)](const OutputChunk& chunk) {
    // An empty caller callback makes the forwarder a no-op, so runners may call OnOutput without
    // checking it; each chunk is converted to the sandbox type.
    if (on_output) on_output(sandbox::OutputChunk{.Stream = chunk.Stream, .Text = chunk.Text});
  };
  return out;
}

base::Result<std::shared_ptr<cmdsession::AsyncSession>> getSession(Runner& runner,
                                                                   const std::string& id) {
  // The capability is found by casting the runner object itself; a runner that does not also
  // derive from sessionLookup gets an error, not a null session.
  auto* lookup = dynamic_cast<sessionLookup*>(&runner);
  if (lookup == nullptr) {
    return std::unexpected(base::Error::New("sdk/sandbox: backend session lookup is unavailable"));
  }
  return lookup->GetSession(id);
}

}  // namespace nuvrel::sdk::sandbox::internal::runnerruntime
