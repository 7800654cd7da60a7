#pragma once
// Test-only helpers shared by the tests of processes (base/proc and the
// sandbox backends): reading lines, watching pids, finding processes by a
// marker in their command line.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/proc/process.h"
#include "base/testing/deadline.h"

namespace nuvrel::base::testing_proc {

// `/bin/sh -c script` with stdout and stderr piped.
inline SpawnOptions Sh(std::string script) {
  SpawnOptions o;
  o.args = {"/bin/sh", "-c", std::move(script)};
  o.stdout_mode = Stdio::kPipe;
  o.stderr_mode = Stdio::kPipe;
  return o;
}

// Reads stdout up to and including the next newline (or end of stream).
inline std::string ReadLine(Process& p) {
  std::string line;
  char c;
  while (true) {
    auto n = p.ReadStdout(&c, 1);
    if (!n || *n == 0) break;
    line += c;
    if (c == '\n') break;
  }
  return line;
}

// The contents of a file under /proc; empty when it cannot be read. A
// process may end between the open and the read, which then fails with
// ESRCH: that reads as a process that is gone, never as an error.
inline std::string ReadProcFile(const std::string& path) {
  std::string all;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return all;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      all.clear();
      break;
    }
    if (n == 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return all;
}

// Whether `pid` runs (exists and is not a zombie).
inline bool Running(pid_t pid) {
  std::string all = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = all.rfind(')');
  if (paren == std::string::npos || paren + 2 >= all.size()) return false;
  return all[paren + 2] != 'Z' && all[paren + 2] != 'X';
}

// True once `pid` no longer runs; gives it some seconds to die.
inline bool StopsRunning(pid_t pid) {
  auto until = testkit::DeadlineFromNow(std::chrono::seconds(20));
  while (Running(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether all that process `pid` wrote to its stdout pipe has been read by
// whoever holds the other end: a second read end, opened through /proc, tells
// how many bytes still wait. A test that ends a reader's context waits for it
// first, so that what was written is surely in what the reader got.
inline bool StdoutPipeDrained(const std::string& pid) {
  const int fd = ::open(("/proc/" + pid + "/fd/1").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int waiting = -1;
  const bool drained = ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
  ::close(fd);
  return drained;
}

// Descriptors this process has open now.
inline int CountOpenFds() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

// The address space of this process now (VmSize), in bytes; -1 when unknown.
// A thread that has ended but was never joined keeps its stack mapped, so a
// count of running threads cannot show it; this can.
inline long long AddressSpaceBytes() {
  const std::string status = ReadProcFile("/proc/self/status");
  const std::size_t at = status.find("VmSize:");
  if (at == std::string::npos) return -1;
  return std::atoll(status.c_str() + at + 7) * 1024;
}

// A unique argument for `sleep` ("300.0<digits>"): a process running it is
// found by its command line, whichever process group it ended up in.
inline std::string SleepMarker() {
  static std::atomic<int> counter{0};
  return "300.0" + std::to_string(::getpid()) + std::to_string(counter.fetch_add(1) + 1000);
}

// Whether a running process has `marker` in its command line.
inline bool MarkerRunning(const std::string& marker) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string cmdline = ReadProcFile(std::string("/proc/") + e->d_name + "/cmdline");
    if (cmdline.find(marker) != std::string::npos) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// True once no process with the marker runs; gives the kernel some seconds.
inline bool MarkerGone(const std::string& marker) {
  auto until = testkit::DeadlineFromNow(std::chrono::seconds(20));
  while (MarkerRunning(marker)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Waits until a process with the marker runs (true), for some seconds.
inline bool MarkerStarts(const std::string& marker) {
  auto until = testkit::DeadlineFromNow(std::chrono::seconds(20));
  while (!MarkerRunning(marker)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace nuvrel::base::testing_proc
