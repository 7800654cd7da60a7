#include "base/proc/run.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <tuple>

#include "base/fs/path_error.h"

namespace nuvrel::base {

namespace proc_internal {

// Run drives the pipes itself in one poll loop.
struct ProcessAccess {
  static int StdinFd(Process& p) {
    std::lock_guard lk(p.stdin_mu_);
    return p.stdin_fd_;
  }
  static int StdoutFd(const Process& p) { return p.stdout_fd_; }
  static int StderrFd(const Process& p) { return p.stderr_fd_; }
  static int Pidfd(const Process& p) { return p.pidfd_; }
  static bool WaitExitOrWake(Process& p, int wake_fd) {
    return p.WaitExit(std::nullopt, wake_fd) == Process::WaitOutcome::kExited;
  }
  static bool Exited(Process& p) {
    std::lock_guard lk(p.wait_mu_);
    return p.ExitedLocked();
  }
};

}  // namespace proc_internal

namespace {

using proc_internal::ProcessAccess;

Error Ended(const Context& ctx, RunResult partial) {
  RunError payload;
  payload.partial = std::move(partial);
  Error cause = ctx.Err();
  return Error::WithPayload(cause.Message(), std::move(payload), {cause});
}

// An eventfd that becomes readable when the context ends.
class ContextWake {
 public:
  explicit ContextWake(int fd) : fd_(fd) {}
  ContextWake(const ContextWake&) = delete;
  ContextWake& operator=(const ContextWake&) = delete;
  ~ContextWake() {
    reg_.Reset();  // the callback must not write to a closed fd
    ::close(fd_);
  }
  void Watch(const Context& ctx) {
    int fd = fd_;
    reg_ = ctx.OnDone([fd] {
      uint64_t one = 1;
      ssize_t ignored = ::write(fd, &one, sizeof one);
      (void)ignored;
    });
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  Registration reg_;
};

// One read of what is available (one, so a chatty child cannot keep us from
// noticing the context); false at end of stream.
Result<bool> ReadSome(int fd, const char* name, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    return std::unexpected(NewPathError("read", name, errno));
  }
}

// Reads what `fd` holds now, without waiting for more.
Status Drain(int fd, const char* name, std::string& into) {
  for (;;) {
    const std::size_t before = into.size();
    auto more = ReadSome(fd, name, into);
    if (!more) return std::unexpected(more.error());
    if (!*more || into.size() == before) return Ok();
  }
}

// Run's loop; with `until_exit` it ends once the child has exited rather
// than once its output streams have.
Result<RunResult> RunChild(const Context& ctx, const SpawnOptions& options,
                           std::string_view stdin_data, bool until_exit) {
  RunResult result;
  if (ctx.Done()) return std::unexpected(Ended(ctx, std::move(result)));

  SpawnOptions opts = options;
  opts.stdout_mode = Stdio::kPipe;
  opts.stderr_mode = Stdio::kPipe;
  if (!stdin_data.empty()) opts.stdin_mode = Stdio::kPipe;

  int event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event_fd < 0) return std::unexpected(NewSyscallError("eventfd", errno));
  ContextWake wake(event_fd);

  auto spawned = Spawn(opts);
  if (!spawned) return std::unexpected(spawned.error());
  // Destroyed (killing the group if still running) before `wake`.
  Process& proc = **spawned;
  wake.Watch(ctx);

  int in = ProcessAccess::StdinFd(proc);
  if (in >= 0 && stdin_data.empty()) {
    proc.CloseStdin();
    in = -1;
  }
  int out = ProcessAccess::StdoutFd(proc);
  int err = ProcessAccess::StderrFd(proc);
  // Without a pidfd the child's exit is looked for this often.
  const int pidfd = until_exit ? ProcessAccess::Pidfd(proc) : -1;
  const int exit_poll_ms = until_exit && pidfd < 0 ? 10 : -1;
  bool ended = false;
  bool exited = false;
  while (!ended && !exited && (in >= 0 || out >= 0 || err >= 0)) {
    pollfd fds[5];
    nfds_t count = 0;
    fds[count++] = {wake.fd(), POLLIN, 0};
    int exit_i = -1;
    if (pidfd >= 0) {
      exit_i = static_cast<int>(count);
      fds[count++] = {pidfd, POLLIN, 0};
    }
    int in_i = -1, out_i = -1, err_i = -1;
    if (in >= 0) {
      in_i = static_cast<int>(count);
      fds[count++] = {in, POLLOUT, 0};
    }
    if (out >= 0) {
      out_i = static_cast<int>(count);
      fds[count++] = {out, POLLIN, 0};
    }
    if (err >= 0) {
      err_i = static_cast<int>(count);
      fds[count++] = {err, POLLIN, 0};
    }
    if (::poll(fds, count, exit_poll_ms) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(NewSyscallError("poll", errno));
    }
    if (fds[0].revents != 0) {
      ended = true;
      break;
    }
    if (out_i >= 0 && fds[out_i].revents != 0) {
      auto more = ReadSome(out, "stdout", result.stdout_data);
      if (!more) return std::unexpected(more.error());
      if (!*more) out = -1;
    }
    if (err_i >= 0 && fds[err_i].revents != 0) {
      auto more = ReadSome(err, "stderr", result.stderr_data);
      if (!more) return std::unexpected(more.error());
      if (!*more) err = -1;
    }
    if (in_i >= 0 && fds[in_i].revents != 0) {
      ssize_t n = ::write(in, stdin_data.data(), stdin_data.size());
      if (n > 0) stdin_data.remove_prefix(static_cast<size_t>(n));
      // A child that stops reading its input is its own business, as with
      // Go's exec: the broken pipe is not an error.
      bool failed = n < 0 && errno != EINTR && errno != EAGAIN;
      if (stdin_data.empty() || failed) {
        proc.CloseStdin();
        in = -1;
      }
    }
    if (until_exit && (exit_i < 0 || fds[exit_i].revents != 0) && ProcessAccess::Exited(proc)) {
      // What it wrote before it ended is in the pipes by now.
      for (auto [fd, name, into] : {std::tuple{out, "stdout", &result.stdout_data},
                                    std::tuple{err, "stderr", &result.stderr_data}}) {
        if (fd < 0) continue;
        if (Status st = Drain(fd, name, *into); !st) return std::unexpected(st.error());
      }
      exited = true;
    }
  }
  if (!ended && !exited) ended = !ProcessAccess::WaitExitOrWake(proc, wake.fd());
  if (ended) {
    (void)proc.Kill();
    auto status = proc.Wait();
    if (status) result.status = *status;
    return std::unexpected(Ended(ctx, std::move(result)));
  }
  auto status = proc.Wait();
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

}  // namespace

Result<RunResult> Run(const Context& ctx, const SpawnOptions& options,
                      std::string_view stdin_data) {
  return RunChild(ctx, options, stdin_data, false);
}

Result<RunResult> RunUntilExit(const Context& ctx, const SpawnOptions& options,
                               std::string_view stdin_data) {
  return RunChild(ctx, options, stdin_data, true);
}

}  // namespace nuvrel::base
