#include "sdk/sandbox/internal/cmdsession/async_session.h"

#include <chrono>
#include <utility>

#include "base/crypto/random.h"
#include "base/proc/look_path.h"
#include "base/strfmt/strfmt.h"
#include "base/sync/thread.h"
#include "base/text/text.h"
#include "base/time/clock.h"
#include "sdk/sandbox/internal/procutil/process_defaults.h"
#include "sdk/sandbox/internal/procutil/process_watch.h"

namespace nuvrel::sdk::sandbox::cmdsession {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kDefaultOutputCap = 1 << 20;
constexpr std::size_t kReadChunk = 8192;
constexpr base::Duration kLimitTick = 1s;

base::Time FromUnixNano(std::int64_t ns) {
  return base::Time::FromUnix(ns / 1'000'000'000, ns % 1'000'000'000).Local();
}

// "NAME=value" entries as pairs; an entry without "=" names nothing.
base::EnvList ParseEnv(const std::vector<std::string>& entries) {
  base::EnvList env;
  for (const std::string& entry : entries) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

// One single-quoted shell word.
[[maybe_unused]] std::string ShellQuote(std::string_view text) {
  return "'" + base::ReplaceAll(text, "'", "'\\''") + "'";
}

}  // namespace

base::Result<PreparedCommand> BuildAsyncSessionCommand(const base::Context&,
                                                       const std::string& command, bool tty) {
  if (!tty) return PreparedCommand{.Args = {"bash", "-lc", command}};
  auto script = base::LookPath("script");
  if (!script) {
    return std::unexpected(
        base::Errorf("failed to locate script utility for tty mode: %w", script.error()));
  }
#if defined(__linux__)
  // util-linux `script` takes no program after its file: the command goes
  // through -c (run by $SHELL -c), and -e passes the child's exit code on.
  return PreparedCommand{
      .Args = {*script, "-q", "-e", "-c", "bash -lc " + ShellQuote(command), "/dev/null"}};
#else
  return PreparedCommand{.Args = {*script, "-q", "/dev/null", "bash", "-lc", command}};
#endif
}

base::Result<PreparedCommand> BuildAsyncSessionCommandFromConfig(const base::Context& ctx,
                                                                 const AsyncSessionConfig& config) {
  return BuildAsyncSessionCommand(ctx, config.Command, config.TTY);
}

base::Result<std::shared_ptr<AsyncSession>> AsyncSession::New(AsyncSessionConfig config) {
  auto id = base::NewUUID();
  if (!id) return std::unexpected(id.error());
  return std::shared_ptr<AsyncSession>(new AsyncSession(std::move(config), std::move(*id)));
}

AsyncSession::AsyncSession(AsyncSessionConfig config, std::string id)
    : id_(std::move(id)),
      command_(std::move(config.Command)),
      dir_(std::move(config.Dir)),
      env_(std::move(config.Env)),
      credential_env_(std::move(config.CredentialEnv)),
      clock_(config.Clock ? std::move(config.Clock) : base::SystemClock()),
      start_time_(clock_->Now()),
      timeout_(config.Timeout),
      idle_timeout_(config.IdleTimeout),
      tty_(config.TTY),
      build_command_(std::move(config.BuildCommand)),
      stdout_(config.OutputBufferCap < 1 ? kDefaultOutputCap : config.OutputBufferCap, clock_),
      stderr_(config.OutputBufferCap < 1 ? kDefaultOutputCap : config.OutputBufferCap, clock_),
      last_activity_(start_time_.UnixNano()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

AsyncSession::~AsyncSession() {
  (void)Close();
}

base::Status AsyncSession::Start() {
  std::unique_lock lock(mu_);
  if (started_) return std::unexpected(base::Error::New("session already started"));
  // Close has joined every thread already: threads started now would outlive it.
  if (done_.IsSet()) return std::unexpected(base::Error::New("session already closed"));
  const AsyncSessionConfig config{
      .Command = command_,
      .Dir = dir_,
      .Env = env_,
      .OutputBufferCap = stdout_.Cap(),
      .Timeout = timeout_,
      .IdleTimeout = idle_timeout_,
      .TTY = tty_,
      .BuildCommand = build_command_,
      .CredentialEnv = credential_env_,
      .Clock = clock_,
  };
  auto prepared = build_command_ ? build_command_(ctx_, config)
                                 : BuildAsyncSessionCommandFromConfig(ctx_, config);
  if (!prepared) return std::unexpected(prepared.error());

  base::SpawnOptions options;
  options.args = std::move(prepared->Args);
  // A session of its own, so one signal to the group reaches everything the
  // command starts.
  options.group = base::ProcessGroup::kNewSession;
  options.dir = base::TrimSpace(prepared->Dir).empty() ? dir_ : prepared->Dir;
  options.inherit_env = false;
  if (prepared->Env) {
    options.env = std::move(*prepared->Env);
  } else if (!env_.empty()) {
    options.env = ParseEnv(env_);
  } else {
    options.env = procutil::DefaultCommandEnv(credential_env_);
  }
  options.extra_inputs = std::move(prepared->ExtraInputs);
  options.stdin_mode = base::Stdio::kPipe;
  options.stdout_mode = base::Stdio::kPipe;
  options.stderr_mode = base::Stdio::kPipe;
  if (options.args.empty()) {
    return std::unexpected(base::Error::New("failed to start command: no program to run"));
  }
  auto spawned = base::Spawn(options);
  if (!spawned)
    return std::unexpected(base::Errorf("failed to start command: %w", spawned.error()));

  process_ = std::move(*spawned);
  started_ = true;
  kill_on_cancel_ = ctx_.OnDone([weak = std::weak_ptr<base::Process>(process_)] {
    if (auto process = weak.lock()) (void)process->Kill();
  });
  if (auto threads = StartThreads(); !threads) {
    // Nothing follows the command without its threads: it goes, with the
    // threads that did start, and the call fails with the reason.
    lock.unlock();
    done_.Set();
    ended_.Set();
    (void)process_->Kill();
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    if (enforcer_.joinable()) enforcer_.join();
    (void)process_->Wait();
    std::unique_lock relock(mu_);
    process_.reset();
    exited_.store(true);
    state_ = kStateError;
    exit_err_ = threads.error();
    return std::unexpected(base::Errorf("failed to start command: %w", threads.error()));
  }
  return base::Ok();
}

// The waiter last: it is the one thread that takes the lock Start holds.
base::Status AsyncSession::StartThreads() {
  const bool limited = timeout_ > 0ns || idle_timeout_ > 0ns;
  return base::StartThreads({{&out_reader_, [this] { ReadStream(false); }},
                             {&err_reader_, [this] { ReadStream(true); }},
                             {limited ? &enforcer_ : nullptr, [this] { EnforceTimeouts(); }},
                             {&waiter_, [this] { WaitForExit(); }}});
}

void AsyncSession::ReadStream(bool is_stderr) {
  RingBuffer& ring = is_stderr ? stderr_ : stdout_;
  const char* name = is_stderr ? "stderr" : "stdout";
  char buf[kReadChunk];
  for (;;) {
    auto n =
        is_stderr ? process_->ReadStderr(buf, sizeof buf) : process_->ReadStdout(buf, sizeof buf);
    if (!n || *n == 0) return;
    // The time of the read, taken before the output is visible: whoever sees
    // it and then moves the clock on must not see a later activity time.
    const base::Time now = clock_->Now();
    last_activity_.store(now.UnixNano());
    std::string data(buf, *n);
    ring.Write(data);
    // A live feed only: never wait for a consumer, never feed after Close.
    if (!done_.IsSet()) {
      output_.TryPush(AsyncOutputChunk{.Stream = name, .Data = std::move(data), .Timestamp = now});
    }
  }
}

// Once the shell has exited, what is left of its group is killed and each
// reader takes what its pipe still holds and stops: a background child never
// keeps the session alive, and none is left running where nobody can reach it.
void AsyncSession::WaitForExit() {
  (void)process_->AwaitExit(base::Context::Background());
  (void)process_->Kill();
  auto status = process_->Wait();
  out_reader_.join();
  err_reader_.join();

  std::unique_lock lock(mu_);
  int code = -1;
  if (status) {
    code = status->code();  // -1 for a signal
    exit_err_ = status->ToError();
  } else {
    exit_err_ = status.error();
    if (state_ == kStateRunning) state_ = kStateError;
  }
  exit_code_.store(code);
  exit_time_.store(clock_->Now().UnixNano());
  exited_.store(true);
  if (state_ == kStateRunning) state_ = kStateCompleted;
  // Its descriptors go now, not when the session is forgotten: a long run
  // of commands must not pile them up.
  process_->CloseStdin();
  process_.reset();
  lock.unlock();
  ended_.Set();
  exit_.TryPush(code);
}

void AsyncSession::EnforceTimeouts() {
  for (;;) {
    if (ended_.WaitFor(kLimitTick) || exited_.load()) return;
    const base::Time now = clock_->Now();
    const bool too_long = timeout_ > 0ns && now.Sub(start_time_) > timeout_;
    const bool too_quiet =
        idle_timeout_ > 0ns && now.Sub(FromUnixNano(last_activity_.load())) > idle_timeout_;
    if (too_long || too_quiet) {
      (void)Terminate();
      return;
    }
  }
}

base::Status AsyncSession::WriteInput(std::string_view data) {
  std::shared_ptr<base::Process> process;
  {
    std::shared_lock lock(mu_);
    if (exited_.load()) return std::unexpected(base::Error::New("session has already exited"));
    if (!process_) return std::unexpected(base::Error::New("stdin not available"));
    process = process_;
  }
  // Outside the lock, so Terminate and Close never wait behind a full pipe.
  if (auto written = process->WriteStdin(data); !written) {
    return std::unexpected(base::Errorf("failed to write to stdin: %w", written.error()));
  }
  return base::Ok();
}

OutputRead AsyncSession::ReadOutput(std::int64_t stdout_offset, std::int64_t stderr_offset) const {
  auto [out, next_out] = stdout_.ReadNewSince(stdout_offset);
  auto [err, next_err] = stderr_.ReadNewSince(stderr_offset);
  return OutputRead{.Stdout = std::move(out),
                    .Stderr = std::move(err),
                    .NextStdoutOffset = next_out,
                    .NextStderrOffset = next_err};
}

std::pair<std::string, std::string> AsyncSession::ReadAllOutput() const {
  return {stdout_.ReadAll(), stderr_.ReadAll()};
}

SessionState AsyncSession::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

SessionStatus AsyncSession::Status() const {
  SessionStatus status{
      .ID = id_,
      .Command = command_,
      .Dir = dir_,
      .TTY = tty_,
      .StartTime = start_time_,
      .LastActivity = LastActivityTime(),
      .ExitCode = exit_code_.load(),
      .CaptureCapBytes = stdout_.Cap(),
      .StdoutBytes = stdout_.TotalWritten(),
      .StderrBytes = stderr_.TotalWritten(),
      .StdoutRetainedBytes = stdout_.Len(),
      .StderrRetainedBytes = stderr_.Len(),
      .StdoutDroppedBytes = stdout_.DroppedBytes(),
      .StderrDroppedBytes = stderr_.DroppedBytes(),
      .StdoutEarliestMarker = stdout_.EarliestMarker(),
      .StderrEarliestMarker = stderr_.EarliestMarker(),
  };
  std::shared_lock lock(mu_);
  status.State = state_;
  if (state_ == kStateError && exit_err_) status.Error = exit_err_.Message();
  return status;
}

SessionInfo AsyncSession::Info() const {
  return SessionInfo{
      .ID = id_,
      .Command = command_,
      .State = State(),
      .StartTime = start_time_,
      .LastActivity = LastActivityTime(),
      .ExitCode = exit_code_.load(),
      .HasOutput = stdout_.Len() > 0 || stderr_.Len() > 0,
  };
}

base::Time AsyncSession::LastActivityTime() const {
  return FromUnixNano(last_activity_.load());
}

base::Time AsyncSession::ExitTime() const {
  const std::int64_t ns = exit_time_.load();
  return ns == 0 ? base::Time() : FromUnixNano(ns);
}

base::Result<int> AsyncSession::Wait(const base::Context& ctx) {
  auto code = exit_.Pop(ctx);
  if (!code) return std::unexpected(ctx.Err());
  // Put back at once, so every waiter, before or after the end, gets it.
  exit_.TryPush(*code);
  return *code;
}

base::Result<int> AsyncSession::WaitWithTimeout(base::Duration timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto code = Wait(ctx);
  cancel();
  return code;
}

base::Status AsyncSession::Terminate() {
  std::unique_lock lock(mu_);
  return TerminateLocked();
}

base::Status AsyncSession::TerminateLocked() {
  if (exited_.load()) return base::Ok();
  state_ = kStateTerminated;
  cancel_();  // kills the process through the session's context
  return procutil::KillProcess(process_.get());
}

base::Status AsyncSession::Close() {
  std::call_once(close_once_, [this] {
    done_.Set();
    ended_.Set();
    (void)Terminate();
    JoinThreads();
  });
  return base::Ok();
}

void AsyncSession::JoinEndedThreads() {
  if (exited_.load()) JoinThreads();
}

void AsyncSession::JoinThreads() {
  std::lock_guard lock(join_mu_);
  if (waiter_.joinable()) waiter_.join();  // it joins the readers
  if (enforcer_.joinable()) enforcer_.join();
}

base::Result<CommandResult> AsyncSession::GetResult() const {
  if (!exited_.load()) return std::unexpected(base::Error::New("session has not exited yet"));
  result_read_.store(true);
  return CommandResult{
      .Stdout = stdout_.Kept(), .Stderr = stderr_.Kept(), .ExitCode = exit_code_.load()};
}

}  // namespace nuvrel::sdk::sandbox::cmdsession
