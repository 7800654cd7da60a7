#pragma once
// One shell command running in the background for a sandbox backend: its
// standard input, both output streams kept in ring buffers, a total and an
// idle time limit, a state and an exit code that any number of waiters share.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/proc/process.h"
#include "base/sync/chan.h"
#include "base/sync/latch.h"
#include "base/time/clock.h"
#include "base/time/duration.h"
#include "base/time/time.h"
#include "sdk/sandbox/internal/cmdsession/ring_buffer.h"
#include "sdk/sandbox/sandbox.h"

namespace nuvrel::sdk::sandbox::cmdsession {

using SessionState = std::string;
inline constexpr char kStateRunning[] = "running";
inline constexpr char kStateCompleted[] = "completed";    // ended by itself
inline constexpr char kStateTerminated[] = "terminated";  // killed by Terminate, Close or a limit
// The wait for the process failed for another reason than its exit status.
inline constexpr char kStateError[] = "error";

// One read of one stream, as offered to the output queue.
struct AsyncOutputChunk {
  std::string Stream{};
  std::string Data{};
  base::Time Timestamp{};
};

// A process to start: what a command builder prepares. Start fills in what is
// left empty (directory, environment).
struct PreparedCommand {
  std::vector<std::string> Args{};
  std::string Dir{};
  std::optional<base::EnvList> Env{};
  // What the program reads on descriptors 3, 4, ... (base::SpawnOptions).
  std::vector<std::string> ExtraInputs{};
};

struct AsyncSessionConfig;

// Prepares the process for a session; either a command or an error. The
// session kills the process when the given context ends.
using CommandBuilder =
    std::function<base::Result<PreparedCommand>(const base::Context&, const AsyncSessionConfig&)>;

struct AsyncSessionConfig {
  std::string Command{};
  std::string Dir{};  // empty (and none from the builder): this process's directory
  // "NAME=value" entries, used when the builder sets no environment.
  std::vector<std::string> Env{};
  std::int64_t OutputBufferCap = 0;  // per stream; below 1 means 1 MiB
  base::Duration Timeout{};          // from creation; zero or less: none
  base::Duration IdleTimeout{};      // without output on either stream; zero or less: none
  bool TTY = false;
  CommandBuilder BuildCommand{};  // absent: BuildAsyncSessionCommandFromConfig
  // Variables withheld from the default environment on top of the built-in
  // credential list.
  std::vector<std::string> CredentialEnv{};
  // The source of every time the session records and of its limits; the
  // system clock when absent.
  std::shared_ptr<base::Clock> Clock{};
};

// One line of a session list.
struct SessionInfo {
  std::string ID{};
  std::string Command{};
  SessionState State{};
  base::Time StartTime{};
  base::Time LastActivity{};
  int ExitCode = -1;
  bool HasOutput = false;
};

struct SessionStatus {
  std::string ID{};
  std::string Command{};
  std::string Dir{};
  bool TTY = false;
  SessionState State{};
  base::Time StartTime{};
  base::Time LastActivity{};
  int ExitCode = -1;
  std::int64_t CaptureCapBytes = 0;
  std::int64_t StdoutBytes = 0;
  std::int64_t StderrBytes = 0;
  std::int64_t StdoutRetainedBytes = 0;
  std::int64_t StderrRetainedBytes = 0;
  std::int64_t StdoutDroppedBytes = 0;
  std::int64_t StderrDroppedBytes = 0;
  std::int64_t StdoutEarliestMarker = 0;
  std::int64_t StderrEarliestMarker = 0;
  std::string Error{};  // the wait's error, in the state "error" only
};

// `bash -lc <command>`, or under `script -q /dev/null` for a terminal
// ("failed to locate script utility for tty mode: %w" without it).
base::Result<PreparedCommand> BuildAsyncSessionCommand(const base::Context& ctx,
                                                       const std::string& command, bool tty);
base::Result<PreparedCommand> BuildAsyncSessionCommandFromConfig(const base::Context& ctx,
                                                                 const AsyncSessionConfig& config);

class AsyncSession {
 public:
  // Created, not started: state "running", exit code -1, two ring buffers.
  static base::Result<std::shared_ptr<AsyncSession>> New(AsyncSessionConfig config);
  // Close(): nothing it started outlives it.
  ~AsyncSession();
  AsyncSession(const AsyncSession&) = delete;
  AsyncSession& operator=(const AsyncSession&) = delete;

  // Builds and starts the process in a new session of its own; once only,
  // and not after Close.
  base::Status Start();
  base::Status WriteInput(std::string_view data);
  OutputRead ReadOutput(std::int64_t stdout_offset, std::int64_t stderr_offset) const;
  std::pair<std::string, std::string> ReadAllOutput() const;
  // A live feed of the first chunks nobody took yet (256 at most; later ones
  // are dropped from it, never from the ring buffers).
  base::Chan<AsyncOutputChunk>& OutputChannel() { return output_; }
  SessionStatus Status() const;
  SessionInfo Info() const;
  bool HasExited() const { return exited_.load(); }
  int ExitCode() const { return exit_code_.load(); }
  base::Time LastActivityTime() const;
  // When the process was seen to end; the zero time while it runs.
  base::Time ExitTime() const;
  // The exit code once the process has ended; the context's error first.
  // Any number of callers, before or after the end, get the code.
  base::Result<int> Wait(const base::Context& ctx);
  base::Result<int> WaitWithTimeout(base::Duration timeout);
  // Kills the process and its group; nothing once it has exited.
  base::Status Terminate();
  // Stops the limits and the feed, terminates, and joins every thread. Once.
  base::Status Close();
  // Joins the threads of a session whose process has ended (they are done or
  // about to be); nothing while it runs. The process's descriptors are
  // released at its end already.
  void JoinEndedThreads();
  // Each stream as kept by its ends (RingBuffer::Kept) and the exit code,
  // once the process has ended.
  base::Result<CommandResult> GetResult() const;
  // Whether GetResult has handed out the final result.
  bool ResultRead() const { return result_read_.load(); }

  const std::string& ID() const { return id_; }
  const std::string& Command() const { return command_; }
  const std::string& Dir() const { return dir_; }
  base::Time StartTime() const { return start_time_; }

 private:
  explicit AsyncSession(AsyncSessionConfig config, std::string id);

  SessionState State() const;
  void SetState(const SessionState& state);
  base::Status TerminateLocked();
  void ReadStream(bool is_stderr);
  void WaitForExit();
  void EnforceTimeouts();
  base::Result<int> TakeExitCode(const base::Context& ctx);
  base::Status StartThreads();
  void JoinThreads();

  const std::string id_;
  const std::string command_;
  const std::string dir_;
  const std::vector<std::string> env_;
  const std::vector<std::string> credential_env_;
  const std::shared_ptr<base::Clock> clock_;
  const base::Time start_time_;
  const base::Duration timeout_;
  const base::Duration idle_timeout_;
  const bool tty_;
  const CommandBuilder build_command_;

  RingBuffer stdout_;
  RingBuffer stderr_;
  base::Chan<AsyncOutputChunk> output_{256};
  base::Latch done_;   // raised by Close
  base::Latch ended_;  // raised by Close and at the process's end: the limits stop
  base::Chan<int> exit_{1};
  std::atomic<int> exit_code_{-1};
  std::atomic<bool> exited_{false};
  std::atomic<std::int64_t> last_activity_;  // ns since the Unix epoch
  std::atomic<std::int64_t> exit_time_{0};   // ns since the Unix epoch; 0 while running

  base::Context ctx_;  // the session's own; ending it kills the process
  std::function<void()> cancel_;

  mutable std::atomic<bool> result_read_{false};

  mutable std::shared_mutex mu_;  // process, state, exit error
  // Shared with a writer of stdin; dropped once the process has ended.
  std::shared_ptr<base::Process> process_;
  base::Registration kill_on_cancel_;
  SessionState state_ = kStateRunning;
  base::Error exit_err_;
  bool started_ = false;

  std::once_flag close_once_;
  std::mutex join_mu_;  // joining the waiter and the time keeper
  std::thread out_reader_;
  std::thread err_reader_;
  std::thread waiter_;
  std::thread enforcer_;
};

}  // namespace nuvrel::sdk::sandbox::cmdsession
