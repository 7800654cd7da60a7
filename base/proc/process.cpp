#include "base/proc/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <unordered_map>

#include "base/fs/path_error.h"
#include "base/proc/child_groups.h"
#include "base/proc/look_path.h"
#include "base/proc/orphans.h"
#include "base/strfmt/strfmt.h"

namespace nuvrel::base {

const Error ErrProcessDone = Error::New("os: process already finished");
const Error ErrStdinClosed = Error::New("file already closed");

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes the descriptors it holds unless released.
struct FdGuard {
  std::vector<int> fds;
  ~FdGuard() {
    for (int& fd : fds) CloseFd(fd);
  }
};

// Keeps pipe ends off 0..2 so a program started with closed standard streams
// cannot have one pipe end overwritten by another's dup2 in the child.
Status MoveAboveStdio(int& fd) {
  if (fd > 2) return Ok();
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(NewSyscallError("fcntl", errno));
  ::close(fd);
  fd = moved;
  return Ok();
}

Status SetNonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(NewSyscallError("fcntl", errno));
  }
  return Ok();
}

// A pipe whose ends are close-on-exec; ours (`parent_reads` says which) is
// non-blocking.
Status MakePipe(int (&fds)[2], bool parent_reads) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(NewSyscallError("pipe2", errno));
  for (int& fd : fds) {
    if (Status st = MoveAboveStdio(fd); !st) {
      CloseFd(fds[0]);
      CloseFd(fds[1]);
      return st;
    }
  }
  if (Status st = SetNonblocking(fds[parent_reads ? 0 : 1]); !st) {
    CloseFd(fds[0]);
    CloseFd(fds[1]);
    return st;
  }
  return Ok();
}

Result<int> MakeEventFd() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(NewSyscallError("eventfd", errno));
  return fd;
}

// Makes an eventfd readable for good (it is never read).
void Notify(int event_fd) {
  if (event_fd < 0) return;
  uint64_t one = 1;
  ssize_t ignored = ::write(event_fd, &one, sizeof one);
  (void)ignored;
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  // The descriptor comes close-on-exec.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);
#else
  (void)pid;
#endif
  return -1;
}

// `d` from now; none when that lies beyond the clock's range.
std::optional<SteadyTime> DeadlineAfter(std::chrono::nanoseconds d) {
  auto now = std::chrono::steady_clock::now();
  if (d > SteadyTime::max() - now) return std::nullopt;
  return now + d;
}

timespec ToTimespec(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return timespec{static_cast<time_t>(secs.count()), static_cast<long>((d - secs).count())};
}

Error StdinClosedError() {
  return Error::Wrap("write stdin: " + ErrStdinClosed.Message(), {ErrStdinClosed});
}

bool HasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// The child's environment as "KEY=VALUE" strings, one per key, later
// settings replacing earlier ones in place.
Result<std::vector<std::string>> BuildEnv(const SpawnOptions& options) {
  std::vector<std::string> env;
  std::unordered_map<std::string, size_t> index;
  auto set = [&](std::string key, std::string_view value) {
    std::string entry = key + "=" + std::string(value);
    auto [it, inserted] = index.try_emplace(std::move(key), env.size());
    if (inserted) {
      env.push_back(std::move(entry));
    } else {
      env[it->second] = std::move(entry);
    }
  };
  if (options.inherit_env && environ != nullptr) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv = *e;
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;  // malformed: not passed on
      set(std::string(kv.substr(0, eq)), kv.substr(eq + 1));
    }
  }
  for (const auto& [key, value] : options.env) {
    if (key.empty() || key.find('=') != std::string::npos || HasNul(key) || HasNul(value)) {
      return std::unexpected(
          Error::New("exec: invalid environment variable " + Quote(key + "=" + value)));
    }
    set(key, value);
  }
  if (options.for_user) {
    auto [key, value] = proc_internal::UserMark();
    set(std::move(key), value);
  }
  return env;
}

Status CheckDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(NewPathError("chdir", dir, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(NewPathError("chdir", dir, ENOTDIR));
  return Ok();
}

// sigfillset leaves out the C library's own real-time signals, and glibc's
// posix_spawn sets those to SIG_IGN in the child while it prepares, which
// would last across exec. Listing them among the signals to reset gives the
// child a clean slate.
void AddInternalSignals(sigset_t& set) {
#ifdef __GLIBC__
  constexpr size_t kBits = 8 * sizeof(set.__val[0]);
  for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig) {
    size_t bit = static_cast<size_t>(sig - 1);
    if (bit / kBits < sizeof(set.__val) / sizeof(set.__val[0])) {
      set.__val[bit / kBits] |= 1UL << (bit % kBits);
    }
  }
#else
  (void)set;
#endif
}

// posix_spawn attributes and file actions, destroyed with the object.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ok = false;
  bool actions_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// Adds the file action that gives the child `target` (0, 1 or 2).
int AddStdio(posix_spawn_file_actions_t* actions, Stdio mode, int target, int pipe_end) {
  switch (mode) {
    case Stdio::kNull:
      return posix_spawn_file_actions_addopen(actions, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stdio::kPipe:
      return posix_spawn_file_actions_adddup2(actions, pipe_end, target);
    case Stdio::kInherit:
      return 0;
  }
  return 0;
}

}  // namespace

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

Result<std::unique_ptr<Process>> SpawnProcess(const SpawnOptions& options) {
  IgnoreSigpipe();
  if (options.args.empty()) return std::unexpected(Error::New("exec: no command"));

  std::string path = options.args[0];
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(path);
    if (!found) return std::unexpected(found.error());
    path = std::move(*found);
  }
  for (const std::string& arg : options.args) {
    if (HasNul(arg)) return std::unexpected(NewPathError("fork/exec", path, EINVAL));
  }
  // Checked here because a failed chdir in the child would be reported as a
  // failed exec of the program.
  if (!options.dir.empty()) {
    if (HasNul(options.dir)) return std::unexpected(NewPathError("chdir", options.dir, EINVAL));
    if (Status st = CheckDir(options.dir); !st) return std::unexpected(st.error());
  }
  auto env = BuildEnv(options);
  if (!env) return std::unexpected(env.error());

  std::unique_ptr<Process> proc(new Process());
  auto wake = MakeEventFd();
  if (!wake) return std::unexpected(wake.error());
  proc->wake_fd_ = *wake;
  auto stdin_wake = MakeEventFd();
  if (!stdin_wake) return std::unexpected(stdin_wake.error());
  proc->stdin_wake_fd_ = *stdin_wake;

  // Child ends of the pipes, closed here once the child has its copies.
  FdGuard child_ends;
  int in_child = -1, out_child = -1, err_child = -1;
  bool merge = options.merge_stderr;
  if (options.stdin_mode == Stdio::kPipe) {
    int fds[2];
    if (Status st = MakePipe(fds, false); !st) return std::unexpected(st.error());
    proc->stdin_fd_ = fds[1];
    proc->stdin_is_pipe_ = true;
    in_child = fds[0];
    child_ends.fds.push_back(in_child);
  }
  if (options.stdout_mode == Stdio::kPipe) {
    int fds[2];
    if (Status st = MakePipe(fds, true); !st) return std::unexpected(st.error());
    proc->stdout_fd_ = fds[0];
    out_child = fds[1];
    child_ends.fds.push_back(out_child);
  }
  if (!merge && options.stderr_mode == Stdio::kPipe) {
    int fds[2];
    if (Status st = MakePipe(fds, true); !st) return std::unexpected(st.error());
    proc->stderr_fd_ = fds[0];
    err_child = fds[1];
    child_ends.fds.push_back(err_child);
  }
  if (options.stdin_mode != Stdio::kPipe) proc->stdin_closed_ = true;
  // Above every descriptor the child is given, so no dup2 of one overwrites
  // another before it is copied.
  const int first_free = 3 + static_cast<int>(options.extra_inputs.size());
  std::vector<int> input_child;
  for (const std::string& input : options.extra_inputs) {
    int fds[2];
    if (Status st = MakePipe(fds, false); !st) return std::unexpected(st.error());
    const ssize_t n = ::write(fds[1], input.data(), input.size());
    const int write_errno = errno;
    CloseFd(fds[1]);
    int moved = ::fcntl(fds[0], F_DUPFD_CLOEXEC, first_free);
    const int move_errno = errno;
    CloseFd(fds[0]);
    if (n < 0 || static_cast<size_t>(n) != input.size()) {
      CloseFd(moved);
      return std::unexpected(NewSyscallError("write extra input", n < 0 ? write_errno : EFBIG));
    }
    if (moved < 0) return std::unexpected(NewSyscallError("fcntl", move_errno));
    child_ends.fds.push_back(moved);
    input_child.push_back(moved);
  }

  SpawnSetup setup;
  auto setup_error = [](int rc) { return std::unexpected(NewSyscallError("posix_spawn", rc)); };
  if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return setup_error(rc);
  setup.attr_ok = true;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return setup_error(rc);
  setup.actions_ok = true;

  // Default dispositions and an empty mask in the child: SIGPIPE is ignored
  // here, and an ignored signal would stay ignored across exec.
  sigset_t all, none;
  sigfillset(&all);
  AddInternalSignals(all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  flags |= options.group == ProcessGroup::kNewSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  int rc = posix_spawnattr_setflags(&setup.attr, flags);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc != 0) return setup_error(rc);

  posix_spawn_file_actions_t* fa = &setup.actions;
  rc = AddStdio(fa, options.stdin_mode, 0, in_child);
  if (rc == 0) rc = AddStdio(fa, options.stdout_mode, 1, out_child);
  if (rc == 0) {
    rc = merge ? posix_spawn_file_actions_adddup2(fa, 1, 2)
               : AddStdio(fa, options.stderr_mode, 2, err_child);
  }
  if (rc == 0 && !options.dir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(fa, options.dir.c_str());
  }
  for (std::size_t i = 0; rc == 0 && i < input_child.size(); ++i) {
    rc = posix_spawn_file_actions_adddup2(fa, input_child[i], 3 + static_cast<int>(i));
  }
  // Descriptors some library opened without close-on-exec stay with us.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa, first_free);
  if (rc != 0) return setup_error(rc);

  std::vector<char*> argv;
  argv.reserve(options.args.size() + 1);
  for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env->size() + 1);
  for (std::string& entry : *env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  {
    // Known before the orphan reaper could see it exit.
    auto spawning = proc_internal::LockSpawning();
    rc = ::posix_spawn(&pid, path.c_str(), fa, &setup.attr, argv.data(), envp.data());
    if (rc == 0) proc_internal::RegisterChild(pid);
  }
  if (rc != 0) return std::unexpected(NewPathError("fork/exec", path, rc));
  proc->pid_ = pid;
  proc->pidfd_ = PidfdOpen(pid);
  return proc;
}

Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& options) {
  auto proc = SpawnProcess(options);
  // Its own group (or session) has the child's pid as its id. What runs for
  // the user is not ended with this program.
  if (proc && !options.for_user) TrackChildGroup((*proc)->pid_);
  return proc;
}

namespace proc_internal {

Result<pid_t> SpawnUntracked(const SpawnOptions& options, int* stdin_fd) {
  auto proc = SpawnProcess(options);
  if (!proc) return std::unexpected(proc.error());
  Process& p = **proc;
  const pid_t pid = p.pid_;
  // Left to the caller: the destructor neither kills nor reaps it and
  // closes every other descriptor.
  p.pid_ = -1;
  if (stdin_fd != nullptr) {
    *stdin_fd = p.stdin_fd_;
    p.stdin_fd_ = -1;
  }
  return pid;
}

}  // namespace proc_internal

Process::~Process() {
  if (pid_ > 0) {
    {
      std::lock_guard lk(wait_mu_);
      KillGroupLocked();
    }
    WakeReaders();
    (void)Wait();
  }
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
  CloseFd(wake_fd_);
  CloseFd(stdin_wake_fd_);
  CloseFd(pidfd_);
}

Status Process::WriteStdin(std::string_view data) {
  std::lock_guard write_lk(write_mu_);
  int fd;
  {
    std::lock_guard lk(stdin_mu_);
    if (!stdin_is_pipe_) return std::unexpected(Error::New("proc: stdin is not a pipe"));
    if (stdin_closed_) return std::unexpected(StdinClosedError());
    fd = stdin_fd_;
    stdin_writing_ = true;
  }
  Error err;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      err = NewPathError("write", "stdin", errno);
      break;
    }
    // The pipe is full: wait for room, or for CloseStdin.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stdin_wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      err = NewSyscallError("poll", errno);
      break;
    }
    if (fds[1].revents != 0) {
      err = StdinClosedError();
      break;
    }
  }
  {
    std::lock_guard lk(stdin_mu_);
    stdin_writing_ = false;
    if (stdin_closed_) CloseFd(stdin_fd_);
  }
  if (err) return std::unexpected(err);
  return Ok();
}

void Process::CloseStdin() {
  std::lock_guard lk(stdin_mu_);
  if (stdin_closed_) return;
  stdin_closed_ = true;
  Notify(stdin_wake_fd_);
  // A writer still inside WriteStdin closes the fd on its way out.
  if (!stdin_writing_) CloseFd(stdin_fd_);
}

void Process::WakeReaders() {
  Notify(wake_fd_);
}

void Process::Close() {
  CloseStdin();
  WakeReaders();
}

Result<size_t> Process::ReadStream(int fd, const char* name, char* buf, size_t n) {
  if (fd < 0) return std::unexpected(Error::New(std::string("proc: ") + name + " is not a pipe"));
  if (n == 0) return size_t{0};
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(NewSyscallError("poll", errno));
    }
    // Buffered output is handed out before a wake-up ends the stream.
    if (fds[0].revents != 0) {
      ssize_t r = ::read(fd, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(NewPathError("read", name, errno));
    }
    if (fds[1].revents != 0) return size_t{0};
  }
}

Result<size_t> Process::ReadStdout(char* buf, size_t n) {
  return ReadStream(stdout_fd_, "stdout", buf, n);
}

Result<size_t> Process::ReadStderr(char* buf, size_t n) {
  return ReadStream(stderr_fd_, "stderr", buf, n);
}

Result<std::string> Process::ReadAllStdout() {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = ReadStdout(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

bool Process::ExitedLocked() {
  if (reaped_) return true;
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie: its pid (and so its group id) stays
    // ours until ReapLocked, so signalling the group cannot hit a stranger.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid != 0;
    }
    if (errno == EINTR) continue;
    return true;  // ECHILD: reaped elsewhere; ReapLocked reports it
  }
}

void Process::ReapLocked() {
  if (reaped_) return;
  // Forgotten while the unreaped child still holds the group id, so the id
  // is never killed once it may name someone else.
  UntrackChildGroup(pid_);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  // Only now: until it is reaped, the orphan reaper must leave it alone.
  proc_internal::ForgetChild(pid_);
  if (r < 0) {
    result_ = std::unexpected(NewSyscallError("wait", errno));
  } else {
    result_ = ExitStatus::FromWaitStatus(status);
  }
  reaped_ = true;
}

void Process::KillGroupLocked() {
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

Process::WaitOutcome Process::WaitExit(std::optional<SteadyTime> deadline, int wake_fd) {
  using namespace std::chrono_literals;
  std::chrono::nanoseconds backoff = 1ms;
  for (;;) {
    {
      std::lock_guard lk(wait_mu_);
      if (ExitedLocked()) return WaitOutcome::kExited;
    }
    std::optional<std::chrono::nanoseconds> timeout;
    if (deadline) {
      auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= 0ns) return WaitOutcome::kTimedOut;
      timeout = left;
    }
    if (pidfd_ < 0) {
      // No pidfd to wake us: look again after a growing pause.
      timeout = timeout ? std::min(*timeout, backoff) : backoff;
      backoff = std::min<std::chrono::nanoseconds>(backoff * 2, 50ms);
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (pidfd_ >= 0) fds[count++] = {pidfd_, POLLIN, 0};
    int wake_index = -1;
    if (wake_fd >= 0) {
      wake_index = static_cast<int>(count);
      fds[count++] = {wake_fd, POLLIN, 0};
    }
    timespec ts{};
    if (timeout) ts = ToTimespec(*timeout);
    int r = ::ppoll(fds, count, timeout ? &ts : nullptr, nullptr);
    if (r > 0 && wake_index >= 0 && fds[wake_index].revents != 0) return WaitOutcome::kWoken;
  }
}

Result<ExitStatus> Process::Wait() {
  WaitExit(std::nullopt, -1);
  std::lock_guard lk(wait_mu_);
  ReapLocked();
  return result_;
}

Status Process::AwaitExit(const Context& ctx) {
  auto event = MakeEventFd();
  if (!event) return std::unexpected(event.error());
  int fd = *event;
  WaitOutcome outcome;
  {
    Registration reg = ctx.OnDone([fd] { Notify(fd); });
    outcome = WaitExit(std::nullopt, fd);
  }
  ::close(fd);
  if (outcome == WaitOutcome::kWoken) return std::unexpected(ctx.Err());
  return Ok();
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  if (auto exited = AwaitExit(ctx); !exited) return std::unexpected(exited.error());
  std::lock_guard lk(wait_mu_);
  ReapLocked();
  return result_;
}

std::optional<ExitStatus> Process::WaitFor(std::chrono::nanoseconds timeout) {
  if (WaitExit(DeadlineAfter(timeout), -1) != WaitOutcome::kExited) {
    return std::nullopt;
  }
  std::lock_guard lk(wait_mu_);
  ReapLocked();
  if (!result_) return std::nullopt;
  return *result_;
}

Status Process::Signal(int sig) {
  std::lock_guard lk(wait_mu_);
  if (reaped_) return std::unexpected(ErrProcessDone);
  if (::kill(-pid_, sig) != 0) {
    if (errno == ESRCH) return std::unexpected(ErrProcessDone);
    return std::unexpected(NewSyscallError("kill", errno));
  }
  return Ok();
}

Status Process::Kill() {
  Status st;
  {
    std::lock_guard lk(wait_mu_);
    if (!reaped_ && ::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) {
      st = std::unexpected(NewSyscallError("kill", errno));
    }
  }
  WakeReaders();
  return st;
}

ExitStatus Process::Terminate(std::chrono::nanoseconds bound) {
  CloseStdin();
  WaitExit(DeadlineAfter(bound), -1);
  {
    std::lock_guard lk(wait_mu_);
    KillGroupLocked();
  }
  WakeReaders();
  auto status = Wait();
  // Only a child reaped behind our back lands here; it was last seen killed.
  return status ? *status : ExitStatus::Signaled(SIGKILL);
}

}  // namespace nuvrel::base
