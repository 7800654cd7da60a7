#include "sdk/sandbox/host/runtime.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "base/context/context.h"
#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "base/proc/process.h"
#include "base/strfmt/strfmt.h"
#include "base/sync/latch.h"
#include "base/sync/thread.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "sdk/sandbox/env.h"
#include "sdk/sandbox/internal/cmdsession/ring_buffer.h"
#include "sdk/sandbox/output_cap.h"
#include "sdk/sandbox/runtime.h"
#include "sdk/sandbox/session_retention.h"

namespace nuvrel::sdk::sandbox::host {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 8192;

Descriptor HostDescriptor() {
  return Descriptor{
      .Backend = kBackendHost,
      .Isolation = kIsolationHost,
      .Capabilities = {.FileSystem = true,
                       .CommandExec = true,
                       .AsyncSessions = true,
                       .TTY = true,
                       .NetworkControl = false,
                       .PathPolicy = false,
                       .EnvPolicy = true},
      .DefaultConstraints = {.Route = kRouteHost,
                             .Backend = kBackendHost,
                             .Permission = kPermissionDangerFullAccess,
                             .Isolation = kIsolationHost,
                             .Network = kNetworkInherit},
  };
}

std::string FirstNonEmpty(std::string_view value, std::string_view fallback) {
  std::string trimmed = base::TrimSpace(value);
  return trimmed.empty() ? std::string(fallback) : trimmed;
}

// "<prefix>-" and 16 lower-case hexadecimal digits from the secure source.
base::Result<std::string> NewID(std::string_view prefix) {
  auto bytes = base::RandomBytes(8);
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(prefix) + "-" + base::HexEncode(*bytes);
}

// `path` taken against `base`; empty gives `base`.
std::string Resolve(const std::string& base, std::string_view path) {
  if (path.empty()) return base;
  if (base::path::IsAbs(path)) return base::path::Clean(path);
  return base::path::Join(base, path);
}

// The directory relative paths start from: the call's workspace when the
// policy named one, else the runtime's.
std::string BaseDir(const Constraints& effective, const std::string& cwd) {
  return Resolve(cwd, effective.Workspace);
}

// The request's directory taken against the base, or the base itself.
std::string WorkDir(const CommandRequest& request, const Constraints& effective,
                    const std::string& cwd) {
  return Resolve(BaseDir(effective, cwd), request.Dir);
}

base::SpawnOptions ShellOptions(const CommandRequest& request, std::string dir,
                                const std::vector<std::string>& credential_env) {
  base::SpawnOptions options;
  options.args = {"/bin/sh", "-lc", request.Command};
  options.dir = std::move(dir);
  options.inherit_env = false;
  options.env = CommandEnv(credential_env, request.Env);
  options.stdout_mode = base::Stdio::kPipe;
  options.stderr_mode = base::Stdio::kPipe;
  options.group = base::ProcessGroup::kNewGroup;
  return options;
}

// Reads one stream to its end, handing each chunk to `sink`.
template <typename Read, typename Sink>
void Drain(Read read, Sink sink) {
  char buf[kReadChunk];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n || *n == 0) return;
    sink(std::string_view(buf, *n));
  }
}

// ---------------------------------------------------------------------------
// Background sessions

class HostSession final : public Session {
 public:
  HostSession(SessionRef ref, TerminalRef terminal, std::shared_ptr<base::Process> process,
              base::Context ctx, OutputCallback on_output, const Options& options)
      : ref_(std::move(ref)),
        terminal_(std::move(terminal)),
        process_(std::move(process)),
        ctx_(std::move(ctx)),
        on_output_(std::move(on_output)),
        clock_(options.Clock),
        stdout_(options.OutputBufferCap, options.Clock),
        stderr_(options.OutputBufferCap, options.Clock),
        started_at_(clock_->Now()),
        updated_at_(started_at_) {}

  ~HostSession() override {
    if (auto process = Process()) (void)process->Kill();
    Join();
  }

  // Starts the two stream readers and the waiter, which joins them. A
  // time-out kills the command's whole group. When a thread cannot start,
  // the command is killed and the session ends with that error.
  base::Status Launch(base::Duration timeout) {
    if (timeout > 0ns) {
      auto [timed, cancel] = base::WithTimeout(ctx_, timeout);
      timed_ = timed;
      cancel_ = std::move(cancel);
      timeout_watch_ = timed_.OnDone([weak = std::weak_ptr<base::Process>(process_)] {
        if (auto process = weak.lock()) (void)process->Kill();
      });
    }
    base::Status started = base::StartThreads({{&out_reader_, [this] { ReadStream(false); }},
                                               {&err_reader_, [this] { ReadStream(true); }},
                                               {&waiter_, [this] { WaitForExit(); }}});
    if (started) return started;
    (void)process_->Kill();
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    (void)process_->Wait();
    Finish(-1, started.error());
    return started;
  }

  void Join() {
    std::lock_guard lock(join_mu_);
    if (waiter_.joinable()) waiter_.join();
  }

  // Whether someone has read the final result of the ended session.
  bool ResultRead() const { return result_read_.load(); }

  bool Running() const {
    std::shared_lock lock(mu_);
    return running_;
  }

  // The end time of an ended session.
  std::optional<base::Time> EndedAt() const {
    std::shared_lock lock(mu_);
    if (running_) return std::nullopt;
    return ended_at_;
  }

  base::Result<OutputRead> ReadOutput(const base::Context&, std::int64_t stdout_offset,
                                      std::int64_t stderr_offset) override {
    std::shared_lock lock(mu_);
    auto [out, next_out] = stdout_.ReadNewSince(std::max<std::int64_t>(stdout_offset, 0));
    auto [err, next_err] = stderr_.ReadNewSince(std::max<std::int64_t>(stderr_offset, 0));
    return OutputRead{.Stdout = std::move(out),
                      .Stderr = std::move(err),
                      .NextStdoutOffset = next_out,
                      .NextStderrOffset = next_err};
  }

  SessionRef Ref() override { return CloneSessionRef(ref_); }

  CommandOutcome Result(const base::Context&) override {
    std::shared_lock lock(mu_);
    if (!running_) result_read_.store(true);
    CommandOutcome out{.Result = {.Stdout = stdout_.Kept(),
                                  .Stderr = stderr_.Kept(),
                                  .ExitCode = exit_code_,
                                  .Route = kRouteHost,
                                  .Backend = ref_.Backend}};
    out.Err = running_
                  ? base::Errorf("sdk/sandbox/host: session %q is still running", ref_.SessionID)
                  : wait_err_;
    return out;
  }

  base::Result<SessionStatus> Status(const base::Context&) override {
    std::shared_lock lock(mu_);
    return StatusLocked();
  }

  TerminalRef Terminal() override { return CloneTerminalRef(terminal_); }

  // Only kills: the waiter records the end once the readers are done.
  base::Status Terminate(const base::Context&) override {
    if (!Running()) return base::Ok();
    if (cancel_) cancel_();
    auto process = Process();
    return process ? process->Kill() : base::Ok();
  }

  base::Result<SessionStatus> Wait(const base::Context& ctx, base::Duration timeout) override {
    if (timeout > 0ns) {
      auto [waiting, cancel] = base::WithTimeout(ctx, timeout);
      const bool ended = done_.Wait(waiting);
      cancel();
      if (!ended && ctx.Done()) return std::unexpected(ctx.Err());
    }
    std::shared_lock lock(mu_);
    return StatusLocked();
  }

  base::Status WriteInput(const base::Context&, std::string_view data) override {
    std::shared_ptr<base::Process> process;
    {
      std::shared_lock lock(mu_);
      if (!running_) {
        return std::unexpected(
            base::Errorf("sdk/sandbox/host: session %q is not running", ref_.SessionID));
      }
      if (!supports_input_) {
        return std::unexpected(
            base::Errorf("sdk/sandbox/host: session %q does not accept stdin", ref_.SessionID));
      }
      process = process_;
    }
    if (data.empty() || !process) return base::Ok();
    // Outside the lock: a full pipe must not hold up queries or Terminate.
    return process->WriteStdin(data);
  }

 private:
  std::shared_ptr<base::Process> Process() const {
    std::shared_lock lock(mu_);
    return process_;
  }

  // Records the end and lets the process go: its descriptors are released
  // now, not when the session is forgotten.
  void Finish(std::int64_t exit_code, base::Error wait_err) {
    std::unique_lock lock(mu_);
    process_->CloseStdin();
    process_.reset();
    exit_code_ = exit_code;
    wait_err_ = std::move(wait_err);
    running_ = false;
    ended_at_ = clock_->Now();
    updated_at_ = ended_at_;
    done_.Set();
  }

  SessionStatus StatusLocked() const {
    SessionStatus status;
    static_cast<SessionRef&>(status) = ref_;
    status.Terminal = terminal_;
    status.Running = running_;
    status.SupportsInput = supports_input_;
    status.ExitCode = exit_code_;
    status.StartedAt = started_at_;
    status.UpdatedAt = updated_at_;
    return CloneSessionStatus(status);
  }

  void ReadStream(bool is_stderr) {
    const char* name = is_stderr ? "stderr" : "stdout";
    auto read = [&](char* buf, std::size_t n) {
      return is_stderr ? process_->ReadStderr(buf, n) : process_->ReadStdout(buf, n);
    };
    Drain(read, [&](std::string_view chunk) {
      {
        std::unique_lock lock(mu_);
        (is_stderr ? stderr_ : stdout_).Write(chunk);
        updated_at_ = clock_->Now();
      }
      if (on_output_) on_output_(OutputChunk{.Stream = name, .Text = std::string(chunk)});
    });
  }

  // The session ends once the shell has exited and both streams have ended:
  // a background child holding them keeps it running until it exits or
  // Terminate kills the group (the shell stays unreaped until then, so its
  // group can still be signalled).
  void WaitForExit() {
    (void)process_->AwaitExit(base::Context::Background());
    out_reader_.join();
    err_reader_.join();
    auto status = process_->Wait();
    timeout_watch_.Reset();
    if (cancel_) cancel_();
    if (status) {
      Finish(status->code(), status->ToError());
    } else {
      Finish(-1, status.error());
    }
  }

  const SessionRef ref_;
  const TerminalRef terminal_;
  // Shared with a writer of stdin; dropped once the command has ended. Set
  // under mu_ only; the session's own threads use it before that.
  std::shared_ptr<base::Process> process_;
  const base::Context ctx_;  // the caller's values, never its cancellation
  const OutputCallback on_output_;
  const std::shared_ptr<base::Clock> clock_;
  base::Context timed_;  // ends at the time-out or on Terminate
  std::function<void()> cancel_;
  base::Registration timeout_watch_;
  base::Latch done_;

  std::mutex join_mu_;
  std::thread out_reader_;  // joined by the waiter
  std::thread err_reader_;
  std::thread waiter_;
  std::atomic<bool> result_read_{false};

  mutable std::shared_mutex mu_;
  cmdsession::RingBuffer stdout_;
  cmdsession::RingBuffer stderr_;
  bool running_ = true;
  bool supports_input_ = true;
  std::int64_t exit_code_ = 0;
  base::Error wait_err_;
  base::Time started_at_;
  base::Time updated_at_;
  base::Time ended_at_;
};

// ---------------------------------------------------------------------------
// The runtime

class HostRuntime final : public Runtime {
 public:
  HostRuntime(std::string cwd, Options options)
      : cwd_(std::move(cwd)),
        options_(std::move(options)),
        fs_(NewFileSystem(cwd_, options_.EditJournal)) {
    cleaner_ = std::thread([this] { CleanLoop(); });
  }

  ~HostRuntime() override { (void)Close(); }

  // Ends every running session and joins every thread; the table stays.
  base::Status Close() override {
    std::vector<std::shared_ptr<HostSession>> sessions;
    {
      std::unique_lock lock(mu_);
      closed_ = true;
      for (const auto& [id, session] : sessions_) sessions.push_back(session);
    }
    // Taking the cleaner's mutex orders this with its check of closed_, so
    // the wake-up cannot fall between that check and its wait.
    { std::lock_guard wake(cleaner_mu_); }
    cleaner_wake_.notify_all();
    {
      std::lock_guard lock(cleaner_join_mu_);
      if (cleaner_.joinable()) cleaner_.join();
    }
    for (const auto& session : sessions) (void)session->Terminate(base::Context::Background());
    for (const auto& session : sessions) session->Join();
    return base::Ok();
  }

  Descriptor Describe() override { return HostDescriptor(); }

  std::shared_ptr<sandbox::FileSystem> FileSystem() override { return fs_; }

  std::shared_ptr<sandbox::FileSystem> FileSystemFor(const Constraints& constraints) override {
    const std::string workspace = base::TrimSpace(constraints.Workspace);
    if (workspace.empty()) return fs_;
    return NewFileSystem(Resolve(cwd_, workspace), options_.EditJournal);
  }

  base::Result<std::shared_ptr<Session>> OpenSession(const std::string& id) override {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(base::TrimSpace(id));
    if (it == sessions_.end()) {
      return std::unexpected(base::Errorf("sdk/sandbox/host: session %q not found", id));
    }
    return std::shared_ptr<Session>(it->second);
  }

  base::Result<std::shared_ptr<Session>> OpenSessionRef(const SessionRef& ref_in) override {
    const SessionRef ref = CloneSessionRef(ref_in);
    if (!ref.Backend.empty() && ref.Backend != kBackendHost) {
      return std::unexpected(
          base::Errorf("sdk/sandbox/host: backend %q is unsupported", ref.Backend));
    }
    return OpenSession(ref.SessionID);
  }

  CommandOutcome Run(const base::Context& ctx, const CommandRequest& request_in) override {
    const CommandRequest request = CloneRequest(request_in);
    const Constraints effective = EffectiveConstraints(request);
    CommandOutcome out{.Result = {.Route = FirstNonEmpty(effective.Route, kRouteHost),
                                  .Backend = FirstNonEmpty(effective.Backend, kBackendHost)}};
    if (ctx.Done()) {
      out.Err = ctx.Err();
      return out;
    }
    base::Context run_ctx = ctx;
    std::function<void()> cancel = [] {};
    if (request.Timeout > 0ns) std::tie(run_ctx, cancel) = base::WithTimeout(ctx, request.Timeout);

    base::SpawnOptions options =
        ShellOptions(request, WorkDir(request, effective, cwd_), options_.CredentialEnv);
    if (!request.Stdin.empty()) options.stdin_mode = base::Stdio::kPipe;
    auto spawned = base::Spawn(options);
    if (!spawned) {
      cancel();
      out.Err = spawned.error();
      return out;
    }
    base::Process& process = **spawned;

    CappedOutput stdout_text;
    CappedOutput stderr_text;
    std::thread out_reader;
    std::thread err_reader;
    std::thread stdin_writer;
    const base::Status threads = base::StartThreads(
        {{&out_reader,
          [&] {
            Drain([&](char* b, std::size_t n) { return process.ReadStdout(b, n); },
                  [&](std::string_view chunk) { stdout_text.Append(chunk); });
          }},
         {&err_reader,
          [&] {
            Drain([&](char* b, std::size_t n) { return process.ReadStderr(b, n); },
                  [&](std::string_view chunk) { stderr_text.Append(chunk); });
          }},
         {request.Stdin.empty() ? nullptr : &stdin_writer, [&] {
            // A command that stops reading its input is its own business.
            (void)process.WriteStdin(request.Stdin);
            process.CloseStdin();
          }}});

    // Without its threads the command is not followed: it goes at once.
    if (threads) (void)process.AwaitExit(run_ctx);
    // Once the shell has exited, whatever is left in its group only holds the
    // pipes open; on a time-out or cancellation it is the command itself.
    // Either way it goes now, and the readers take what the pipes hold.
    const base::ExitStatus status = process.Terminate(0ns);
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
    if (stdin_writer.joinable()) stdin_writer.join();
    cancel();
    if (!threads) {
      out.Err = threads.error();
      return out;
    }

    out.Result.Stdout = stdout_text.Text();
    out.Result.Stderr = stderr_text.Text();
    out.Result.ExitCode = status.code();
    out.Err = status.ToError();
    if (request.OnOutput) {
      if (!out.Result.Stdout.empty()) {
        request.OnOutput(OutputChunk{.Stream = "stdout", .Text = out.Result.Stdout});
      }
      if (!out.Result.Stderr.empty()) {
        request.OnOutput(OutputChunk{.Stream = "stderr", .Text = out.Result.Stderr});
      }
    }
    return out;
  }

  base::Result<std::shared_ptr<Session>> Start(const base::Context& ctx,
                                               const CommandRequest& request_in) override {
    if (ctx.Done()) return std::unexpected(ctx.Err());
    const CommandRequest request = CloneRequest(request_in);
    const Constraints effective = EffectiveConstraints(request);
    auto session_id = NewID("exec");
    if (!session_id) return std::unexpected(session_id.error());
    auto terminal_id = NewID("term");
    if (!terminal_id) return std::unexpected(terminal_id.error());
    const std::string label = FirstNonEmpty(effective.Backend, kBackendHost);

    base::SpawnOptions options =
        ShellOptions(request, WorkDir(request, effective, cwd_), options_.CredentialEnv);
    options.stdin_mode = base::Stdio::kPipe;
    auto spawned = base::Spawn(options);
    if (!spawned) return std::unexpected(spawned.error());

    auto session = std::make_shared<HostSession>(
        SessionRef{.Backend = label, .SessionID = *session_id},
        TerminalRef{.Backend = label, .SessionID = *session_id, .TerminalID = *terminal_id},
        std::move(*spawned), base::WithoutCancel(ctx), request.OnOutput, options_);
    if (auto launched = session->Launch(request.Timeout); !launched) {
      return std::unexpected(launched.error());
    }
    std::vector<std::shared_ptr<HostSession>> dropped;  // released outside the lock
    {
      std::unique_lock lock(mu_);
      if (!closed_) {
        dropped = SweepEndedLocked();
        sessions_.emplace(*session_id, session);
        return std::shared_ptr<Session>(session);
      }
    }
    // Closed meanwhile: nothing may outlive Close.
    (void)session->Terminate(base::Context::Background());
    session->Join();
    return std::unexpected(base::Error::New("sdk/sandbox/host: runtime is closed"));
  }

  sandbox::Status Status() override {
    return sandbox::Status{.RequestedBackend = kBackendHost, .ResolvedBackend = kBackendHost};
  }

  std::vector<Backend> SupportedBackends() override { return {kBackendHost}; }

 private:
  // Drops sessions that ended longer than the retention ago.
  void CleanLoop() {
    std::unique_lock wait_lock(cleaner_mu_);
    for (;;) {
      cleaner_wake_.wait_for(wait_lock, options_.CleanupInterval, [this] { return Closed(); });
      if (Closed()) return;
      std::vector<std::shared_ptr<HostSession>> expired;
      {
        std::unique_lock lock(mu_);
        const base::Time now = options_.Clock->Now();
        for (auto it = sessions_.begin(); it != sessions_.end();) {
          auto ended = it->second->EndedAt();
          if (ended && now.Sub(*ended) >= options_.Retention) {
            expired.push_back(std::move(it->second));
            it = sessions_.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (const auto& session : expired) session->Join();
    }
  }

  bool Closed() const {
    std::shared_lock lock(mu_);
    return closed_;
  }

  // Joins the threads of ended sessions and takes the ended ones beyond the
  // cap out of the table.
  std::vector<std::shared_ptr<HostSession>> SweepEndedLocked() {
    std::vector<EndedSession> ended;
    for (const auto& [id, session] : sessions_) {
      auto ended_at = session->EndedAt();
      if (!ended_at) continue;
      session->Join();
      ended.push_back({.ID = id, .EndedAt = *ended_at, .ResultRead = session->ResultRead()});
    }
    std::vector<std::shared_ptr<HostSession>> dropped;
    for (const std::string& id : EndedSessionsToDrop(std::move(ended))) {
      auto it = sessions_.find(id);
      dropped.push_back(std::move(it->second));
      sessions_.erase(it);
    }
    return dropped;
  }

  const std::string cwd_;
  const Options options_;
  const std::shared_ptr<sandbox::FileSystem> fs_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<HostSession>> sessions_;
  bool closed_ = false;

  std::mutex cleaner_mu_;
  std::condition_variable cleaner_wake_;
  std::mutex cleaner_join_mu_;
  std::thread cleaner_;
};

class HostFactory final : public BackendFactory {
 public:
  sandbox::Backend Backend() override { return kBackendHost; }
  base::Result<std::shared_ptr<Runtime>> Build(const Config& config) override {
    return New(config.CWD, Options{.CredentialEnv = base::NormalizeNames(config.CredentialEnv),
                                   .EditJournal = config.EditJournal});
  }
};

}  // namespace

base::Result<std::shared_ptr<Runtime>> New(const std::string& cwd_in, Options options) {
  std::string cwd = base::TrimSpace(cwd_in);
  if (cwd.empty()) {
    auto wd = base::Getwd();
    if (!wd) return std::unexpected(wd.error());
    cwd = *wd;
  }
  auto abs = base::path::Abs(cwd);
  if (!abs) return std::unexpected(abs.error());
  if (!options.Clock) options.Clock = base::SystemClock();
  if (options.CleanupInterval <= 0ns) options.CleanupInterval = std::chrono::minutes(5);
  return std::make_shared<HostRuntime>(std::move(*abs), std::move(options));
}

std::shared_ptr<BackendFactory> NewFactory() {
  return std::make_shared<HostFactory>();
}

void Register() {
  static std::once_flag once;
  RegisterBackendFactoryOnce(once, NewFactory);
}

}  // namespace nuvrel::sdk::sandbox::host
