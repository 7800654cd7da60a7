#include "base/proc/orphans.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

namespace nuvrel::base {
namespace {

// Set once this program is a subreaper.
std::atomic<bool> g_adopting{false};

// The children this program spawned and their owners have not reaped yet.
// Never destroyed: an owner may reap its child while the program exits.
std::mutex& SpawnMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::multiset<pid_t>& Known() {  // under SpawnMutex
  static auto* known = new std::multiset<pid_t>;
  return *known;
}

// Ending the orphans kills what runs, pauses and looks again, for at most
// this many rounds (a few seconds): a process stuck in the kernel may take
// a while to die, and one that cannot must not hold up the exit for ever.
constexpr int kEndRounds = 2000;
constexpr long kEndPauseNs = 1'000'000;

// The reaper looks for exited orphans on each SIGCHLD, and this often
// besides: a thread that a library started before the signal was blocked
// may take the signal instead.
constexpr time_t kReapFallbackSeconds = 5;

struct Child {
  pid_t pid = 0;
  char state = '?';
  pid_t pgrp = 0;
};

// Writes the digits of `n` (not negative) at `out`; returns their end.
char* PutDecimal(char* out, long n) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

// The number at `at` (moved past it and one separator); -1 when none.
long TakeDecimal(const char*& at, const char* end) {
  long n = 0;
  const char* start = at;
  while (at < end && *at >= '0' && *at <= '9') n = n * 10 + (*at++ - '0');
  if (at == start) return -1;
  if (at < end) ++at;
  return n;
}

// The state, parent and group of `pid` from /proc/<pid>/stat; false when it
// is gone.
bool ReadStat(pid_t pid, Child* child, pid_t* ppid) {
  char path[48] = "/proc/";
  char* end_of_pid = PutDecimal(path + 6, pid);
  std::memcpy(end_of_pid, "/stat", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  // "pid (comm) S ppid pgrp ...": the command name may hold anything, ")"
  // and blanks too, so the fields are read after the last ")".
  const char* end = buf + n;
  const char* paren = nullptr;
  for (const char* c = buf; c < end; ++c) {
    if (*c == ')') paren = c;
  }
  if (paren == nullptr || end - paren < 4) return false;
  const char* at = paren + 2;
  child->pid = pid;
  child->state = *at;
  at += 2;
  *ppid = static_cast<pid_t>(TakeDecimal(at, end));
  child->pgrp = static_cast<pid_t>(TakeDecimal(at, end));
  return true;
}

// Calls fn(child) for every child process of this program, as /proc lists
// them. Async-signal-safe: system calls only, nothing allocated.
template <typename Fn>
void ForEachChild(Fn&& fn) {
  const pid_t self = ::getpid();
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(dirent64) char buf[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + off);
      off += entry->d_reclen;
      long pid = 0;
      const char* c = entry->d_name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || c == entry->d_name) continue;  // not a process
      Child child;
      pid_t ppid = 0;
      if (ReadStat(static_cast<pid_t>(pid), &child, &ppid) && ppid == self) fn(child);
    }
  }
  ::close(dir);
}

bool Exited(const Child& child) {
  return child.state == 'Z' || child.state == 'X';
}

// SIGKILL to a child and, when it leads its group, to the group: what it
// started there goes with it rather than coming back one orphan at a time.
void Kill(const Child& child) {
  if (child.pgrp == child.pid) ::kill(-child.pid, SIGKILL);
  ::kill(child.pid, SIGKILL);
}

void Pause() {
  timespec pause{0, kEndPauseNs};
  ::nanosleep(&pause, nullptr);
}

// Reaps the orphans that have exited; with `kill`, kills those that run and
// says whether there were any. SpawnMutex held.
bool SweepOrphansLocked(bool kill) {
  bool running = false;
  ForEachChild([&](const Child& child) {
    if (Known().contains(child.pid)) return;
    if (Exited(child)) {
      (void)::waitpid(child.pid, nullptr, WNOHANG);
    } else if (kill) {
      Kill(child);
      running = true;
    }
  });
  return running;
}

sigset_t ChildSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  return set;
}

}  // namespace

OrphanReaper::OrphanReaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return;
  const sigset_t set = ChildSignal();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_adopting.store(true);
  thread_ = std::thread([this] { Run(); });
}

OrphanReaper::~OrphanReaper() {
  if (!thread_.joinable()) return;
  EndOrphans();
  stop_.store(true);
  ::pthread_kill(thread_.native_handle(), SIGCHLD);
  thread_.join();
}

void OrphanReaper::Run() {
  const sigset_t set = ChildSignal();
  while (!stop_.load()) {
    const timespec wait{kReapFallbackSeconds, 0};
    (void)::sigtimedwait(&set, nullptr, &wait);
    std::lock_guard lock(SpawnMutex());
    (void)SweepOrphansLocked(false);
  }
}

void EndOrphans() {
  if (!g_adopting.load()) return;
  for (int round = 0; round < kEndRounds; ++round) {
    bool running = false;
    {
      std::lock_guard lock(SpawnMutex());
      running = SweepOrphansLocked(true);
    }
    if (!running) return;
    Pause();
  }
}

namespace proc_internal {

std::unique_lock<std::mutex> LockSpawning() {
  return std::unique_lock(SpawnMutex());
}

void RegisterChild(pid_t pid) {
  Known().insert(pid);
}

void ForgetChild(pid_t pid) {
  std::lock_guard lock(SpawnMutex());
  if (auto it = Known().find(pid); it != Known().end()) Known().erase(it);
}

void KillChildrenOnSignal(pid_t spare) {
  if (!g_adopting.load()) return;
  // The program ends with this signal: every child goes, its own ones and
  // the orphans, and the orphans that the killed ones leave come back here
  // to go in the next round, until every child has exited.
  for (int round = 0; round < kEndRounds; ++round) {
    bool running = false;
    ForEachChild([&](const Child& child) {
      if (child.pid == spare || Exited(child)) return;
      Kill(child);
      running = true;
    });
    if (!running) return;
    Pause();
  }
}

}  // namespace proc_internal
}  // namespace nuvrel::base
