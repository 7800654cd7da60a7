#include "sdk/sandbox/internal/runnerruntime/sandbox_runner.h"

#include <chrono>
#include <utility>

#include "base/proc/exit_status.h"
#include "base/proc/look_path.h"
#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "base/time/duration.h"
#include "sdk/sandbox/env.h"
#include "sdk/sandbox/host/runtime.h"
#include "sdk/sandbox/internal/fsboundary/boundary.h"
#include "sdk/sandbox/internal/procutil/process_defaults.h"
#include "sdk/sandbox/internal/procutil/process_watch.h"
#include "sdk/sandbox/output_cap.h"
#include "sdk/sandbox/runtime.h"

namespace nuvrel::sdk::sandbox::internal::runnerruntime {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> EnvEntries(const base::EnvList& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// A context that ends after `timeout` when it is positive, released with
// the object.
class Bounded {
 public:
  Bounded(const base::Context& ctx, base::Duration timeout) : ctx_(ctx) {
    if (timeout > 0ns) std::tie(ctx_, cancel_) = base::WithTimeout(ctx, timeout);
  }
  ~Bounded() {
    if (cancel_) cancel_();
  }
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  std::function<void()> cancel_;
};

}  // namespace

ExecFunc DefaultExec() {
  return
      [](const base::Context&, const std::string& program, const std::vector<std::string>& args) {
        cmdsession::PreparedCommand prepared;
        prepared.Args.reserve(args.size() + 1);
        prepared.Args.push_back(program);
        prepared.Args.insert(prepared.Args.end(), args.begin(), args.end());
        return prepared;
      };
}

Platform DefaultPlatform() {
  return Platform{
      .ExecCommand = DefaultExec(),
      .LookPath = [](const std::string& program) { return base::LookPath(program); },
      .ReadFile = [](const std::string& path) { return base::ReadFile(path); },
      .Stat = [](const std::string& path) { return base::Stat(path); },
      .GOOS = std::string(CurrentPlatform()),
  };
}

Platform WithDefaults(Platform platform) {
  Platform defaults = DefaultPlatform();
  if (!platform.ExecCommand) platform.ExecCommand = std::move(defaults.ExecCommand);
  if (!platform.LookPath) platform.LookPath = std::move(defaults.LookPath);
  if (!platform.ReadFile) platform.ReadFile = std::move(defaults.ReadFile);
  if (!platform.Stat) platform.Stat = std::move(defaults.Stat);
  if (platform.GOOS.empty()) platform.GOOS = std::move(defaults.GOOS);
  return platform;
}

SandboxRunner::SandboxRunner(SandboxRunnerOptions options)
    : options_([&] {
        if (!options.ExecCommand) options.ExecCommand = DefaultExec();
        if (!options.Sessions) {
          options.Sessions = cmdsession::SessionManager::New(cmdsession::kDefaultMaxSessions,
                                                             cmdsession::kDefaultCleanupInterval,
                                                             cmdsession::kDefaultRetention);
        }
        return std::move(options);
      }()) {}

base::Status SandboxRunner::probe(const base::Context&) {
  return base::Ok();
}

base::Result<std::shared_ptr<cmdsession::SessionManager>> SandboxRunner::asyncSessionManager()
    const {
  if (closed_.load() || !options_.Sessions) {
    return std::unexpected(
        base::Errorf("sdk/sandbox/%s: runner is closed", std::string(options_.Backend)));
  }
  return options_.Sessions;
}

// Relative roots and subpaths mean the call's workspace, whatever directory
// the command itself was asked to run in: a working directory of "/" must
// not make "." mean the whole file system.
std::string SandboxRunner::RootDir(const sandbox::Constraints& constraints) const {
  const std::string workspace = base::TrimSpace(constraints.Workspace);
  if (workspace.empty()) return options_.Config.CWD;
  const std::string resolved = policy::ResolveSandboxPath(options_.Config.CWD, workspace);
  return resolved.empty() ? options_.Config.CWD : resolved;
}

// The agent's environment without its provider credentials, then the
// request's variables.
base::EnvList SandboxRunner::mergeCommandEnv(
    const std::map<std::string, std::string>& overrides) const {
  return CommandEnv(options_.Config.CredentialEnv, overrides);
}

base::Status SandboxRunner::Close() {
  closed_.store(true);
  if (!options_.Sessions) return base::Ok();
  return options_.Sessions->Close();
}

base::Result<cmdsession::SessionStatus> SandboxRunner::GetSessionStatus(const std::string& id) {
  auto sessions = asyncSessionManager();
  if (!sessions) return std::unexpected(sessions.error());
  return (*sessions)->GetSessionStatus(id);
}

base::Result<OutputRead> SandboxRunner::ReadOutput(const std::string& id,
                                                   std::int64_t stdout_offset,
                                                   std::int64_t stderr_offset) {
  auto sessions = asyncSessionManager();
  if (!sessions) return std::unexpected(sessions.error());
  return (*sessions)->ReadOutput(id, stdout_offset, stderr_offset);
}

base::Status SandboxRunner::TerminateSession(const std::string& id) {
  auto sessions = asyncSessionManager();
  if (!sessions) return std::unexpected(sessions.error());
  return (*sessions)->TerminateSession(id);
}

base::Status SandboxRunner::WriteInput(const std::string& id, std::string_view data) {
  auto sessions = asyncSessionManager();
  if (!sessions) return std::unexpected(sessions.error());
  return (*sessions)->WriteInput(id, data);
}

base::Result<std::shared_ptr<cmdsession::AsyncSession>> SandboxRunner::GetSession(
    const std::string& id) {
  auto sessions = asyncSessionManager();
  if (!sessions) return std::unexpected(sessions.error());
  return (*sessions)->GetSession(id);
}

CommandOutcome SandboxRunner::Run(const base::Context& ctx, const Request& request) {
  const std::string& name = options_.Backend;
  const Bounded bounded(ctx, request.Timeout);
  auto workdir = procutil::ResolveHostWorkDir(request.Dir);
  if (!workdir) {
    return {.Err = base::Errorf("tool: resolve %s workdir failed: %w", name, workdir.error())};
  }
  const policy::Policy call_policy = policy::Default(options_.Config, request.Constraints);
  const WrappedCommand wrapped =
      options_.Wrap(RootDir(request.Constraints), call_policy, request.Command);
  cmdsession::PreparedCommand prepared =
      options_.ExecCommand(bounded.ctx(), wrapped.Program, wrapped.Args);

  base::SpawnOptions spawn;
  spawn.args = std::move(prepared.Args);
  // A session of its own: the kills of the wait reach everything it starts.
  spawn.group = base::ProcessGroup::kNewSession;
  spawn.dir = base::TrimSpace(request.Dir).empty() ? prepared.Dir : request.Dir;
  spawn.inherit_env = false;
  spawn.env = prepared.Env ? std::move(*prepared.Env) : mergeCommandEnv(request.EnvOverrides);
  spawn.extra_inputs = wrapped.ExtraInputs;
  spawn.stdin_mode = base::Stdio::kNull;
  spawn.stdout_mode = base::Stdio::kPipe;
  spawn.stderr_mode = base::Stdio::kPipe;

  CappedOutput stdout_text;
  CappedOutput stderr_text;
  auto last_output = std::make_shared<procutil::LastOutputCell>(procutil::NowUnixNano());
  procutil::ActivityWriter::OutputFn forward;
  if (request.OnOutput) {
    forward = [&request](std::string_view stream, std::string_view text) {
      request.OnOutput(OutputChunk{.Stream = std::string(stream), .Text = std::string(text)});
    };
  }
  procutil::ActivityWriter out_writer("stdout", &stdout_text, last_output, forward);
  procutil::ActivityWriter err_writer("stderr", &stderr_text, last_output, forward);

  last_output->store(procutil::NowUnixNano());
  auto process = base::Spawn(spawn);
  if (!process) {
    return {.Err =
                base::Errorf("tool: %s sandbox command start failed: %w", name, process.error())};
  }
  const base::Status waited = procutil::WaitWithIdleTimeout(
      bounded.ctx(), process->get(), request.IdleTimeout, last_output, &out_writer, &err_writer);

  CommandOutcome out{.Result = {.Stdout = stdout_text.Text(),
                                .Stderr = stderr_text.Text(),
                                .ExitCode = 0,
                                .Route = kRouteSandbox,
                                .Backend = name}};
  if (waited) return out;
  const base::Error& err = waited.error();
  out.Result.ExitCode = resolveExitCode(err);
  const std::string summary = commandOutputSummary(out.Result);
  if (base::Is(bounded.ctx().Err(), base::DeadlineExceeded) ||
      base::Is(err, base::DeadlineExceeded)) {
    const std::string limit =
        request.Timeout > 0ns ? base::FormatDuration(request.Timeout) : "context deadline";
    out.Err = base::Errorf("tool: %s sandbox command timed out after %s; %s", name, limit, summary);
  } else if (base::Is(err, procutil::ErrProcessIdleTimeout)) {
    const std::string limit =
        request.IdleTimeout > 0ns ? base::FormatDuration(request.IdleTimeout) : "idle limit";
    out.Err =
        base::Errorf("tool: %s sandbox command produced no output for %s and was terminated; %s",
                     name, limit, summary);
  } else {
    out.Err = base::Errorf("tool: %s sandbox command failed: %w; %s", name, err, summary);
  }
  return out;
}

base::Result<std::string> SandboxRunner::StartAsync(const base::Context&, const Request& request) {
  auto sessions = asyncSessionManager();
  if (!sessions) return std::unexpected(sessions.error());
  const std::string& name = options_.Backend;
  if (request.TTY) {
    return std::unexpected(base::Errorf("tool: %s async tty is not supported", name));
  }
  auto workdir = procutil::ResolveHostWorkDir(request.Dir);
  if (!workdir) {
    return std::unexpected(
        base::Errorf("tool: resolve %s workdir failed: %w", name, workdir.error()));
  }
  const policy::Policy call_policy = policy::Default(options_.Config, request.Constraints);
  // The wrapped command is made when the session starts its process, so the
  // mounts and rules reflect the file system at that moment.
  auto build = [exec = options_.ExecCommand, wrap = options_.Wrap,
                root = RootDir(request.Constraints),
                call_policy](const base::Context& ctx, const cmdsession::AsyncSessionConfig& config)
      -> base::Result<cmdsession::PreparedCommand> {
    const WrappedCommand wrapped = wrap(root, call_policy, config.Command);
    cmdsession::PreparedCommand prepared = exec(ctx, wrapped.Program, wrapped.Args);
    if (!base::TrimSpace(config.Dir).empty()) prepared.Dir = config.Dir;
    prepared.ExtraInputs = wrapped.ExtraInputs;
    return prepared;
  };
  auto session = (*sessions)->StartSession({
      .Command = request.Command,
      .Dir = request.Dir,
      .Env = EnvEntries(mergeCommandEnv(request.EnvOverrides)),
      .OutputBufferCap = kSessionOutputCap,
      .Timeout = request.Timeout,
      .IdleTimeout = request.IdleTimeout,
      .TTY = false,
      .BuildCommand = std::move(build),
      .CredentialEnv = options_.Config.CredentialEnv,
  });
  if (!session) return std::unexpected(session.error());
  return (*session)->ID();
}

CommandOutcome SandboxRunner::WaitSession(const base::Context& ctx, const std::string& id,
                                          base::Duration timeout) {
  auto sessions = asyncSessionManager();
  if (!sessions) return {.Err = sessions.error()};
  {
    const Bounded bounded(ctx, timeout);
    if (auto code = (*sessions)->WaitSession(bounded.ctx(), id); !code) {
      return {.Err = code.error()};
    }
  }
  CommandOutcome out;
  if (auto result = (*sessions)->GetResult(id)) {
    out.Result = std::move(*result);
  } else {
    out.Err = result.error();
  }
  out.Result.Route = kRouteSandbox;
  out.Result.Backend = options_.Backend;
  return out;
}

std::pair<base::Status, std::string> SandboxRunner::RunProbe(const base::Context& ctx,
                                                             const std::string& program,
                                                             const std::vector<std::string>& args) {
  cmdsession::PreparedCommand prepared = options_.ExecCommand(ctx, program, args);
  base::SpawnOptions spawn;
  spawn.args = std::move(prepared.Args);
  spawn.group = base::ProcessGroup::kNewSession;
  spawn.dir = prepared.Dir;
  spawn.inherit_env = false;
  spawn.env = prepared.Env ? std::move(*prepared.Env) : mergeCommandEnv({});
  spawn.stderr_mode = base::Stdio::kPipe;
  spawn.stdout_mode = base::Stdio::kPipe;
  auto process = base::Spawn(spawn);
  if (!process) return {std::unexpected(process.error()), ""};
  CappedOutput stderr_text;
  procutil::ActivityWriter err_writer("stderr", &stderr_text, nullptr, nullptr);
  base::Status waited = procutil::WaitWithIdleTimeout(ctx, process->get(), base::Duration::zero(),
                                                      nullptr, nullptr, &err_writer);
  return {std::move(waited), base::TrimSpace(stderr_text.Text())};
}

base::Result<std::shared_ptr<sandbox::Runtime>> NewSandboxRuntime(
    std::shared_ptr<SandboxRunner> runner, const base::Context& ctx) {
  if (auto probed = runner->probe(ctx); !probed) {
    (void)runner->Close();
    return std::unexpected(probed.error());
  }
  const sandbox::Backend backend = runner->backend();
  const sandbox::Config config = runner->config();
  const Descriptor descriptor{
      .Backend = backend,
      .Isolation = kIsolationContainer,
      .Capabilities = {.FileSystem = true,
                       .CommandExec = true,
                       .AsyncSessions = true,
                       .TTY = false,
                       .NetworkControl = true,
                       .PathPolicy = true,
                       .EnvPolicy = true},
      .DefaultConstraints = {.Route = kRouteSandbox,
                             .Backend = backend,
                             .Permission = kPermissionWorkspaceWrite,
                             .Isolation = kIsolationContainer,
                             .Network = kNetworkInherit},
  };
  return New(
      backend, descriptor, sandbox::Status{.RequestedBackend = backend, .ResolvedBackend = backend},
      host::NewFileSystem(config.CWD, config.EditJournal),
      [config](const Constraints& constraints) { return policy::Default(config, constraints); },
      std::move(runner), config.EditJournal);
}

namespace {

class FuncFactory final : public BackendFactory, public CancellableBackendFactory {
 public:
  using BuildFunc = std::function<base::Result<std::shared_ptr<sandbox::Runtime>>(
      const base::Context&, const sandbox::Config&)>;
  FuncFactory(sandbox::Backend backend, BuildFunc build)
      : backend_(std::move(backend)), build_(std::move(build)) {}
  sandbox::Backend Backend() override { return backend_; }
  base::Result<std::shared_ptr<sandbox::Runtime>> Build(const sandbox::Config& config) override {
    return build_(base::Context::Background(), config);
  }
  base::Result<std::shared_ptr<sandbox::Runtime>> BuildContext(
      const base::Context& ctx, const sandbox::Config& config) override {
    return build_(ctx, config);
  }

 private:
  const sandbox::Backend backend_;
  const BuildFunc build_;
};

}  // namespace

std::shared_ptr<BackendFactory> NewBackendFactory(
    sandbox::Backend backend,
    std::function<base::Result<std::shared_ptr<sandbox::Runtime>>(const sandbox::Config&)> build) {
  return NewBackendFactory(
      std::move(backend),
      [build = std::move(build)](const base::Context&, const sandbox::Config& config) {
        return build(config);
      });
}

std::shared_ptr<BackendFactory> NewBackendFactory(
    sandbox::Backend backend,
    std::function<base::Result<std::shared_ptr<sandbox::Runtime>>(const base::Context&,
                                                                  const sandbox::Config&)>
        build) {
  return std::make_shared<FuncFactory>(std::move(backend), std::move(build));
}

std::vector<std::string> normalizeStringList(const std::vector<std::string>& list) {
  return base::NormalizeNames(list);
}

bool nestedIn(const std::string& root, const std::vector<std::string>& others) {
  const std::string parent = fsboundary::ResolvePathWithSymlinks(base::path::Dir(root));
  for (const std::string& other : others) {
    if (other == root) continue;
    if (fsboundary::PathIsUnder(root, other) ||
        fsboundary::PathIsUnder(parent, fsboundary::ResolvePathWithSymlinks(other))) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> withoutNestedRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const std::string& root : roots) {
    if (!nestedIn(root, roots)) out.push_back(root);
  }
  return out;
}

policy::Policy scopedReadPolicy(const std::string& root_dir, const policy::Policy& in,
                                const std::vector<std::string>& writable) {
  policy::Policy out = in;
  if (!policy::HasExplicitReadableRoots(in)) return out;
  auto inWritable = [&](const std::string& root) {
    const std::string path = policy::ResolveSandboxPath(root_dir, root);
    return !path.empty() && nestedIn(path, writable);
  };
  std::erase_if(out.ReadableRoots, inWritable);
  std::erase_if(out.WritableRoots, inWritable);
  if (!policy::HasExplicitReadableRoots(out) && !writable.empty()) {
    out.ReadableRoots = {writable.front()};
  }
  return out;
}

std::int64_t resolveExitCode(const base::Error& err) {
  if (!err) return 0;
  if (const auto* exit = base::As<base::ExitError>(err); exit != nullptr && exit->status.exited()) {
    return exit->status.code();
  }
  return -1;
}

std::string commandOutputSummary(const CommandResult& result) {
  const std::string out = base::TrimSpace(result.Stdout);
  const std::string err = base::TrimSpace(result.Stderr);
  if (!out.empty() && !err.empty()) return base::Sprintf("stdout=%q stderr=%q", out, err);
  if (!out.empty()) return base::Sprintf("stdout=%q", out);
  if (!err.empty()) return base::Sprintf("stderr=%q", err);
  return "no output";
}

}  // namespace nuvrel::sdk::sandbox::internal::runnerruntime
