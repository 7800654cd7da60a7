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
#include <string>
#include <vector>

#include "base/crypto/random.h"
#include "base/encoding/hex.h"

namespace nuvrel::base {
namespace {

// Set once this program is a subreaper.
std::atomic<bool> g_adopting{false};
// Whether the kernel lists each thread's children in
// /proc/self/task/<tid>/children; otherwise every process is looked at.
std::atomic<bool> g_children_files{false};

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

// "NAME=VALUE" of the mark in the environment of what runs for the user,
// written once before any such process starts; its length is published
// after it, so a signal handler reads either nothing or all of it.
constexpr char kUserMarkName[] = "NUVREL_STARTED_FOR_USER";
char g_user_mark[64];
std::atomic<std::size_t> g_user_mark_len{0};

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

// The number a whole directory entry's name spells; -1 when it is not one.
long NameNumber(const char* name) {
  long n = 0;
  const char* c = name;
  for (; *c >= '0' && *c <= '9'; ++c) n = n * 10 + (*c - '0');
  return *c != '\0' || c == name ? -1 : n;
}

// Opens /proc/<pid>/<file> for reading; -1 when it cannot.
int OpenProcFile(pid_t pid, const char* file) {
  char path[64] = "/proc/";
  char* at = PutDecimal(path + 6, pid);
  *at++ = '/';
  std::memcpy(at, file, std::strlen(file) + 1);
  return ::open(path, O_RDONLY | O_CLOEXEC);
}

ssize_t ReadSome(int fd, char* buf, std::size_t n) {
  ssize_t got;
  do {
    got = ::read(fd, buf, n);
  } while (got < 0 && errno == EINTR);
  return got;
}

// The state, parent and group of `pid` from /proc/<pid>/stat; false when it
// is gone.
bool ReadStat(pid_t pid, Child* child, pid_t* ppid) {
  const int fd = OpenProcFile(pid, "stat");
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t n = ReadSome(fd, buf, sizeof buf);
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

// Calls fn(pid) for every number in the file `fd` separated by blanks.
template <typename Fn>
void ForEachNumber(int fd, Fn&& fn) {
  char buf[4096];
  long number = -1;
  for (;;) {
    const ssize_t n = ReadSome(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        number = (number < 0 ? 0 : number * 10) + (buf[i] - '0');
      } else if (number >= 0) {
        fn(static_cast<pid_t>(number));
        number = -1;
      }
    }
  }
  if (number >= 0) fn(static_cast<pid_t>(number));
}

// Calls fn(pid) for every child of this program: each thread's children
// file lists those it started or adopted, so the processes elsewhere on the
// machine cost nothing. Where the kernel keeps no such file, every process's
// parent is looked at. Async-signal-safe: system calls only, nothing
// allocated. A pid may be gone, or no longer a child, once fn sees it.
template <typename Fn>
void ForEachChildPid(Fn&& fn) {
  const bool by_task = g_children_files.load();
  const int dir = ::open(by_task ? "/proc/self/task" : "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const pid_t self = ::getpid();
  alignas(dirent64) char buf[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + off);
      off += entry->d_reclen;
      const long id = NameNumber(entry->d_name);
      if (id < 0) continue;
      if (by_task) {
        char path[40];
        std::memcpy(PutDecimal(path, id), "/children", 10);
        const int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // the thread has ended
        ForEachNumber(fd, fn);
        ::close(fd);
      } else {
        Child child;
        pid_t ppid = 0;
        if (ReadStat(static_cast<pid_t>(id), &child, &ppid) && ppid == self) {
          fn(static_cast<pid_t>(id));
        }
      }
    }
  }
  ::close(dir);
}

// The state and group of `pid` when it is still a child of this program.
bool ReadChild(pid_t pid, Child* child) {
  pid_t ppid = 0;
  return ReadStat(pid, child, &ppid) && ppid == ::getpid();
}

bool Exited(const Child& child) {
  return child.state == 'Z' || child.state == 'X';
}

// Whether `pid` carries the mark of what this program started for the
// user: its environment holds the entry exactly. Async-signal-safe.
bool StartedForUser(pid_t pid) {
  const std::size_t len = g_user_mark_len.load();
  if (len == 0) return false;
  const int fd = OpenProcFile(pid, "environ");
  if (fd < 0) return false;
  // How much of the mark the current entry has matched; -1 once it differs.
  long matched = 0;
  bool found = false;
  char buf[4096];
  while (!found) {
    const ssize_t n = ReadSome(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !found; ++i) {
      if (buf[i] == '\0') {
        found = matched == static_cast<long>(len);
        matched = 0;
      } else if (matched >= 0) {
        const bool same = matched < static_cast<long>(len) && g_user_mark[matched] == buf[i];
        matched = same ? matched + 1 : -1;
      }
    }
  }
  ::close(fd);
  return found || matched == static_cast<long>(len);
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

// Reaps the orphans that have exited; with `kill`, kills those that run,
// but for what runs for the user, and says whether there were any. The walk
// takes no lock, so a spawn never waits for it; the children no Process
// owns are then looked at again under the lock, as a child an owner reaped
// meanwhile may have left its pid to another process.
bool SweepOrphans(bool kill) {
  std::vector<pid_t> children;
  ForEachChildPid([&](pid_t pid) { children.push_back(pid); });
  bool running = false;
  std::lock_guard lock(SpawnMutex());
  for (const pid_t pid : children) {
    Child child;
    if (Known().contains(pid) || !ReadChild(pid, &child)) continue;
    if (Exited(child)) {
      (void)::waitpid(pid, nullptr, WNOHANG);
    } else if (kill && !StartedForUser(pid)) {
      Kill(child);
      running = true;
    }
  }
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
  char path[64] = "/proc/self/task/";
  std::memcpy(PutDecimal(path + 16, static_cast<long>(::syscall(SYS_gettid))), "/children", 10);
  g_children_files.store(::access(path, R_OK) == 0);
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
    (void)SweepOrphans(false);
  }
}

void EndOrphans() {
  if (!g_adopting.load()) return;
  for (int round = 0; round < kEndRounds; ++round) {
    if (!SweepOrphans(true)) return;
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

std::pair<std::string, std::string> UserMark() {
  static const std::pair<std::string, std::string> mark = [] {
    // Random, so that nothing else carries it by chance; the program's pid
    // and start, should the random source fail.
    auto bytes = RandomBytes(16);
    const std::string value =
        HexEncode(bytes ? *bytes
                        : std::to_string(::getpid()) + ":" + std::to_string(std::time(nullptr)))
            .substr(0, 32);
    const std::string entry = std::string(kUserMarkName) + "=" + value;
    static_assert(sizeof kUserMarkName + 33 <= sizeof g_user_mark);
    std::memcpy(g_user_mark, entry.data(), entry.size());
    g_user_mark_len.store(entry.size());
    return std::pair<std::string, std::string>(kUserMarkName, value);
  }();
  return mark;
}

void KillChildrenOnSignal(pid_t spare) {
  if (!g_adopting.load()) return;
  // The program ends with this signal: every child goes, its own ones and
  // the orphans, but for what runs for the user, and the orphans that the
  // killed ones leave come back here to go in the next round, until every
  // child has exited.
  for (int round = 0; round < kEndRounds; ++round) {
    bool running = false;
    ForEachChildPid([&](pid_t pid) {
      Child child;
      if (pid == spare || !ReadChild(pid, &child) || Exited(child)) return;
      if (StartedForUser(pid)) return;
      Kill(child);
      running = true;
    });
    if (!running) return;
    Pause();
  }
}

}  // namespace proc_internal
}  // namespace nuvrel::base
