#pragma once
// Child processes: started with posix_spawn in a process group of their own
// (or a new session), talked to through pipes, waited for with a bound and
// ended together with everything else in their group.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/proc/exit_status.h"

namespace nuvrel::base {

// Where one of the child's standard streams goes.
enum class Stdio {
  kNull,     // /dev/null
  kPipe,     // a pipe to this process (WriteStdin / ReadStdout / ReadStderr)
  kInherit,  // this process's own stream
};

enum class ProcessGroup {
  kNewGroup,    // the child leads a new process group (pgid = pid)
  kNewSession,  // setsid(): new session and group, no controlling terminal
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct SpawnOptions {
  // args[0] is the program: looked up in $PATH (this process's) when it has
  // no slash, used as a path otherwise. The child sees args as given.
  std::vector<std::string> args;
  // Working directory of the child; empty keeps ours. A missing one fails
  // Spawn with "chdir <dir>: ...".
  std::string dir;
  // When true the child gets this process's environment with `env` laid over
  // it; when false `env` is its whole environment. Later entries win.
  bool inherit_env = true;
  EnvList env;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kNull;
  Stdio stderr_mode = Stdio::kNull;
  // stderr goes wherever stdout goes (stderr_mode is then ignored).
  bool merge_stderr = false;
  ProcessGroup group = ProcessGroup::kNewGroup;
  // What the child reads on descriptors 3, 4, ... in order: each a pipe
  // filled and closed for writing before the child starts, so each must fit
  // in a pipe's buffer (64 KiB). For programs that take a small input by
  // descriptor number.
  std::vector<std::string> extra_inputs{};
  // Started for the user (a clipboard server, a browser), not for a tool or
  // an agent: neither the child nor what it leaves running ends with this
  // program. Its group is not recorded (child_groups.h) and it carries the
  // mark the ending of orphans spares (orphans.h).
  bool for_user = false;
};

extern const Error ErrProcessDone;  // "os: process already finished"
extern const Error ErrStdinClosed;  // "file already closed"

// Ignores SIGPIPE in this whole program, so writing to a pipe whose reader is
// gone fails with EPIPE instead of killing us. Spawn calls it; children get
// default signal dispositions back.
void IgnoreSigpipe();

namespace proc_internal {
struct ProcessAccess;
// Starts a child that no Process owns and whose group is not tracked (the
// watcher of child_groups.cpp): its pid, and the parent's end of its stdin
// pipe in *stdin_fd when stdin is a pipe.
Result<pid_t> SpawnUntracked(const SpawnOptions& options, int* stdin_fd);
}  // namespace proc_internal

// A started child. All methods are safe to call from any thread.
//
// Descriptors are closed only by the destructor, never under a reader:
// owners stop and join the threads that read from or write to the Process
// before destroying it. Kill(), Close(), Terminate() and the destructor wake
// blocked readers, so such threads end promptly.
//
// Destroying a Process whose child has not been waited for kills the child's
// whole group and reaps it: no zombies, no leaked descriptors. Wait() first
// to let a group outlive its leader (a browser started by an opener).
class Process {
 public:
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }

  // Writes all of `data` to the child's stdin. Fails (never raises SIGPIPE)
  // when the child stopped reading ("write stdin: broken pipe"), when stdin
  // was closed (ErrStdinClosed, also waking a write blocked on a full pipe)
  // or when stdin is not a pipe. Concurrent writes do not interleave.
  Status WriteStdin(std::string_view data);
  // Closes stdin so the child reads end of file. Idempotent.
  void CloseStdin();

  // Block until output is available, then read up to `n` bytes; 0 means end
  // of stream: the child (and everything holding the pipe) closed it, or the
  // process was killed or closed and nothing more was buffered. (n == 0
  // returns 0 at once.) One reader per stream.
  Result<size_t> ReadStdout(char* buf, size_t n);
  Result<size_t> ReadStderr(char* buf, size_t n);
  // Reads stdout to its end.
  Result<std::string> ReadAllStdout();

  // Closes stdin and ends the output streams for readers (they return what
  // is buffered, then 0). The child is not signalled.
  void Close();

  // Waits for the child to exit and reaps it. Later and concurrent callers
  // get the same result.
  Result<ExitStatus> Wait();
  // Like Wait(), but gives up with ctx's error when it ends first; the child
  // is left running.
  Result<ExitStatus> Wait(const Context& ctx);
  // Waits until the child has exited without reaping it: until Wait() reaps
  // it the child stays a zombie, so its group can still be signalled (Kill,
  // Terminate end what it left running). Gives up with ctx's error when ctx
  // ends first.
  Status AwaitExit(const Context& ctx);
  // Waits at most `timeout`; nullopt when the child still runs (or cannot be
  // reaped: Wait() then tells why).
  std::optional<ExitStatus> WaitFor(std::chrono::nanoseconds timeout);

  // Sends `sig` to the child's whole process group; ErrProcessDone once the
  // child has been reaped or the group is gone.
  Status Signal(int sig);
  // SIGKILL to the whole group and wakes readers; a group already gone is
  // fine. Once the child has been reaped its group is left alone: the id may
  // belong to another process by then.
  Status Kill();
  // Closes stdin, waits up to `bound` for the child to exit, then kills what
  // is left of its group (stragglers too when the leader did exit) and reaps
  // the child.
  ExitStatus Terminate(std::chrono::nanoseconds bound);

 private:
  friend Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& options);
  friend Result<std::unique_ptr<Process>> SpawnProcess(const SpawnOptions& options);
  friend Result<pid_t> proc_internal::SpawnUntracked(const SpawnOptions& options, int* stdin_fd);
  friend struct proc_internal::ProcessAccess;

  enum class WaitOutcome { kExited, kTimedOut, kWoken };

  Process() = default;

  // Waits until the child has exited (without reaping it), `deadline`
  // passes or `wake_fd` (when >= 0) becomes readable.
  WaitOutcome WaitExit(std::optional<SteadyTime> deadline, int wake_fd);
  bool ExitedLocked();
  void ReapLocked();
  void KillGroupLocked();
  Result<size_t> ReadStream(int fd, const char* name, char* buf, size_t n);
  void WakeReaders();

  pid_t pid_ = -1;
  int pidfd_ = -1;      // -1 when pidfd_open is unavailable: waits poll instead
  int stdout_fd_ = -1;  // parent ends, non-blocking; -1 when not a pipe
  int stderr_fd_ = -1;
  int wake_fd_ = -1;        // eventfd, readable once readers should stop
  int stdin_wake_fd_ = -1;  // eventfd, readable once stdin is closed

  std::mutex write_mu_;  // one WriteStdin at a time
  bool stdin_is_pipe_ = false;
  std::mutex stdin_mu_;  // guards the three below
  int stdin_fd_ = -1;
  bool stdin_closed_ = false;
  bool stdin_writing_ = false;  // a writer uses stdin_fd_; it closes the fd when done

  std::mutex wait_mu_;  // guards reaping, and signalling so no reaped pid is ever signalled
  bool reaped_ = false;
  Result<ExitStatus> result_;
};

// Starts a child. Errors read like Go's os/exec: "fork/exec /bin/nope: no
// such file or directory", `exec: "nope": executable file not found in
// $PATH`, "chdir /missing: no such file or directory".
Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& options);

}  // namespace nuvrel::base
