#include "base/proc/child_groups.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <string>

#include "base/proc/orphans.h"
#include "base/proc/process.h"

namespace nuvrel::base {
namespace {

// Slots a signal handler can read without a lock; 0 is a free slot. A child
// beyond them is still known to the watcher.
constexpr std::size_t kSlots = 4096;
static_assert(std::atomic<pid_t>::is_always_lock_free);
std::atomic<pid_t> g_slots[kSlots];

// The watcher reads "+ PGID" and "- PGID" lines on its standard input and,
// at end of file (this program has exited, whichever way), kills the groups
// still listed. It ignores the signals that end this program, so a Ctrl+C
// or a hang-up reaching it does not take the list with it.
constexpr char kWatcherScript[] =
    "trap '' HUP INT TERM QUIT PIPE\n"
    "g=' '\n"
    "while read -r op id; do\n"
    "  case $id in ''|*[!0-9]*) continue ;; esac\n"
    "  case $op in\n"
    "    +) g=\"$g$id \" ;;\n"
    "    -) case $g in *\" $id \"*) g=\"${g%% $id *} ${g#* $id }\" ;; esac ;;\n"
    "  esac\n"
    "done\n"
    "for id in $g; do kill -s KILL -- \"-$id\" 2>/dev/null; done\n";

std::mutex g_watch_mu;  // the watcher's pipe and pid
int g_watch_fd = -1;    // write end, close-on-exec and blocking
pid_t g_watch_pid = -1;
// The watcher's pid for a signal handler, which takes no lock: it is spared
// when the handler ends every child, so it can still do its part.
std::atomic<pid_t> g_watch_pid_seen{-1};

// Every signal whose default action ends a program, but for those a fault
// raises (the sanitizers and the terminal's handlers take those) and SIGPIPE
// (ignored by this program); the real-time ones are added where installed.
constexpr int kEnding[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT,   SIGUSR1, SIGUSR2,
                           SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,   SIGXFSZ, SIGIO,
                           SIGPWR,  SIGSTKFLT};
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<bool> g_ending{false};
struct sigaction g_prev[NSIG];

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

std::string Line(char op, pid_t pgid) {
  return std::string(1, op) + " " + std::to_string(pgid) + "\n";
}

void DropWatcherLocked() {
  if (g_watch_fd >= 0) ::close(g_watch_fd);
  g_watch_fd = -1;
  if (g_watch_pid > 0) {
    // Its input is gone, so it is ending: reap it.
    while (::waitpid(g_watch_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    proc_internal::ForgetChild(g_watch_pid);
  }
  g_watch_pid = -1;
  g_watch_pid_seen.store(-1);
}

// Starts a watcher and tells it every group recorded now. Without one (no
// descriptors left, say) children are still killed on a signal; the next
// record tries again.
bool StartWatcherLocked() {
  SpawnOptions options;
  options.args = {"/bin/sh", "-c", kWatcherScript};
  options.inherit_env = false;
  options.stdin_mode = Stdio::kPipe;
  options.group = ProcessGroup::kNewSession;
  int fd = -1;
  auto pid = proc_internal::SpawnUntracked(options, &fd);
  if (!pid) return false;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  g_watch_fd = fd;
  g_watch_pid = *pid;
  g_watch_pid_seen.store(*pid);
  std::string all;
  for (const auto& slot : g_slots) {
    if (pid_t pgid = slot.load(); pgid > 0) all += Line('+', pgid);
  }
  if (!WriteAll(g_watch_fd, all)) {
    DropWatcherLocked();
    return false;
  }
  return true;
}

void Tell(char op, pid_t pgid) {
  std::lock_guard lk(g_watch_mu);
  if (g_watch_fd < 0) {
    // A new watcher learns the recorded groups from the slots; a group
    // that found no slot is told by hand.
    if (StartWatcherLocked() && op == '+') (void)WriteAll(g_watch_fd, Line(op, pgid));
    return;
  }
  if (WriteAll(g_watch_fd, Line(op, pgid))) return;
  // The watcher was killed: a new one takes over.
  DropWatcherLocked();
  if (StartWatcherLocked() && op == '+') (void)WriteAll(g_watch_fd, Line(op, pgid));
}

void OnEndingSignal(int sig) {
  const int saved = errno;
  g_ending.store(true);
  KillChildGroups();
  // And what the children left running outside their groups, now the
  // orphans of this program (when it is their subreaper).
  proc_internal::KillChildrenOnSignal(g_watch_pid_seen.load());
  // The action the signal had before, raised again: delivered once this
  // handler returns.
  ::sigaction(sig, &g_prev[sig], nullptr);
  ::raise(sig);
  errno = saved;
}

}  // namespace

void TrackChildGroup(pid_t pgid) {
  if (pgid <= 0) return;
  for (auto& slot : g_slots) {
    pid_t free_slot = 0;
    if (slot.compare_exchange_strong(free_slot, pgid)) break;
  }
  IgnoreSigpipe();  // a watcher gone must not end us on the next write
  Tell('+', pgid);
}

void UntrackChildGroup(pid_t pgid) {
  if (pgid <= 0) return;
  for (auto& slot : g_slots) {
    pid_t expected = pgid;
    if (slot.compare_exchange_strong(expected, 0)) break;
  }
  Tell('-', pgid);
}

std::vector<pid_t> TrackedChildGroups() {
  std::vector<pid_t> out;
  for (const auto& slot : g_slots) {
    if (pid_t pgid = slot.load(); pgid > 0) out.push_back(pgid);
  }
  return out;
}

void KillChildGroups() {
  for (const auto& slot : g_slots) {
    if (pid_t pgid = slot.load(); pgid > 0) ::kill(-pgid, SIGKILL);
  }
}

bool ProgramEnding() {
  return g_ending.load();
}

void EndChildrenOnSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    IgnoreSigpipe();
    {
      std::lock_guard lk(g_watch_mu);
      if (g_watch_fd < 0) (void)StartWatcherLocked();
    }
    struct sigaction sa {};
    sa.sa_handler = OnEndingSignal;
    sigemptyset(&sa.sa_mask);
    // Only where the default action stands: an ignored signal (nohup and
    // the like) stays ignored, and one a tool set up before (a profiler's
    // SIGPROF) does not end the program.
    auto install = [&sa](int sig) {
      if (::sigaction(sig, nullptr, &g_prev[sig]) != 0) return;
      if (g_prev[sig].sa_handler != SIG_DFL) return;
      ::sigaction(sig, &sa, nullptr);
    };
    for (int sig : kEnding) install(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) install(sig);
  });
}

}  // namespace nuvrel::base
