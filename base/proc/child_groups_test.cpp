#include "base/proc/child_groups.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "base/proc/orphans.h"
#include "base/proc/process.h"
#include "base/proc/test_helpers.h"
#include "base/text/text.h"

namespace nuvrel::base {
namespace {

using namespace std::chrono_literals;
using testing_proc::MarkerGone;
using testing_proc::MarkerStarts;
using testing_proc::ReadLine;
using testing_proc::Sh;

constexpr char kHelperVariable[] = "NUVREL_CHILD_GROUPS_HELPER";

// This test binary started again as a program with a child: a shell that
// left `sleep MARKER` running in the background of its group. It says
// "ready" once the sleep runs, then waits to be killed.
[[noreturn]] void RunHelper(const std::string& marker) {
  EndChildrenOnSignals();
  auto child = Spawn(Sh("sleep " + marker + " & echo started; wait"));
  if (!child || ReadLine(**child) != "started\n") std::_Exit(2);
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  for (;;) ::pause();
}

constexpr char kOrphansHelperVariable[] = "NUVREL_ORPHANS_HELPER";

// Whether this process has a child that exited and was never reaped.
bool HasZombieChild() {
  const std::string self = std::to_string(::getpid());
  for (const DirEntry& entry : ReadDir("/proc").value_or(std::vector<DirEntry>{})) {
    const std::string stat = testing_proc::ReadProcFile("/proc/" + entry.name + "/stat");
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    const std::vector<std::string> fields = Fields(stat.substr(paren + 1));
    if (fields.size() > 1 && fields[0] == "Z" && fields[1] == self) return true;
  }
  return false;
}

// This test binary started again as a program that adopts its orphans: from
// a few threads at once it runs shells that leave an orphan behind and exit
// with a status of their own. Prints how many statuses were not the shell's
// (the reaper must never take one) and whether a zombie was left, once
// every orphan had time to be reaped.
[[noreturn]] void RunOrphansHelper() {
  std::atomic<int> wrong{0};
  bool zombie = false;
  {
    OrphanReaper reaper;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&wrong, t] {
        for (int i = 0; i < 40; ++i) {
          const int code = t * 40 + i + 1;
          auto child = Spawn(Sh("setsid sh -c 'exit 0' & exit " + std::to_string(code)));
          if (!child) {
            ++wrong;
            continue;
          }
          auto status = (*child)->Wait();
          if (!status || status->code() != code) ++wrong;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    const auto until = testkit::DeadlineFromNow(20s);
    while (HasZombieChild() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    zombie = HasZombieChild();
  }
  std::printf("wrong=%d zombie=%s\n", wrong.load(), zombie ? "yes" : "no");
  std::fflush(stdout);
  std::_Exit(0);
}

constexpr char kUserHelperVariable[] = "NUVREL_USER_HELPER";

// This test binary started again as a program that adopts its orphans and
// ends its children on a signal: a child it started for the user and one
// started for a tool each leave `setsid sleep MARKER` running. It says
// "ready", then ends by itself once its input ends, or by a signal.
[[noreturn]] void RunUserHelper(const std::string& markers) {
  const std::vector<std::string> marker = Fields(markers);
  {
    OrphanReaper reaper;
    EndChildrenOnSignals();
    for (std::size_t i = 0; i < 2; ++i) {
      SpawnOptions o = Sh("setsid sleep " + marker[i] + " >/dev/null 2>&1 & echo started");
      o.for_user = i == 0;
      auto child = Spawn(o);
      if (!child || ReadLine(**child) != "started\n" || !(*child)->Wait()) std::_Exit(2);
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    char line[16];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
  }
  std::_Exit(0);
}

const bool kIsHelper = [] {
  if (const char* marker = std::getenv(kHelperVariable)) RunHelper(marker);
  if (std::getenv(kOrphansHelperVariable) != nullptr) RunOrphansHelper();
  if (const char* markers = std::getenv(kUserHelperVariable)) RunUserHelper(markers);
  return false;
}();

// The pid of the running process with `marker` in its command line; 0 when
// none.
pid_t MarkerPid(const std::string& marker) {
  for (const DirEntry& entry : ReadDir("/proc").value_or(std::vector<DirEntry>{})) {
    const std::string cmdline = testing_proc::ReadProcFile("/proc/" + entry.name + "/cmdline");
    if (cmdline.find(marker) != std::string::npos) return std::stoi(entry.name);
  }
  return 0;
}

// The program ends by each of the signals that end a program; nothing its
// child left in the background may outlive it.
TEST(ChildGroupsTest, ChildGroupsEndWithTheProgram) {
  ASSERT_FALSE(kIsHelper);
  struct Case {
    const char* name;
    int sig;
  };
  const Case cases[] = {
      {"SIGKILL", SIGKILL}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = testing_proc::SleepMarker();
    SpawnOptions options;
    options.args = {"/proc/self/exe"};
    options.env = {{kHelperVariable, marker}};
    options.stdout_mode = Stdio::kPipe;
    auto helper = Spawn(options);
    ASSERT_TRUE(helper) << helper.error().Message();
    ASSERT_EQ(ReadLine(**helper), "ready\n");
    ASSERT_TRUE(MarkerStarts(marker));

    ASSERT_EQ(::kill((*helper)->pid(), c.sig), 0);
    auto status = (*helper)->WaitFor(30s);
    ASSERT_TRUE(status) << "the program ignored " << c.name;
    EXPECT_EQ(status->signal(), c.sig) << "the signal's own action ends the program";
    EXPECT_TRUE(MarkerGone(marker)) << "the background sleep outlived the program";
  }
}

// Orphans come back to a program that adopts them and are reaped there,
// while every child it spawned keeps its exit status for its owner.
TEST(OrphanReaperTest, OrphansAreReapedAndNoChildLosesItsStatus) {
  ASSERT_FALSE(kIsHelper);
  SpawnOptions options;
  options.args = {"/proc/self/exe"};
  options.env = {{kOrphansHelperVariable, "1"}};
  options.stdout_mode = Stdio::kPipe;
  auto helper = Spawn(options);
  ASSERT_TRUE(helper) << helper.error().Message();
  EXPECT_EQ(ReadLine(**helper), "wrong=0 zombie=no\n");
  auto status = (*helper)->WaitFor(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 0);
}

// What the program started for the user (a clipboard server, a browser)
// outlives it, however it ends, even where it left its session; what a tool
// left ends with it.
TEST(OrphanReaperTest, WhatRunsForTheUserOutlivesTheProgram) {
  ASSERT_FALSE(kIsHelper);
  const struct {
    const char* name;
    int sig;
  } cases[] = {{"normal end", 0}, {"SIGTERM", SIGTERM}, {"SIGQUIT", SIGQUIT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = testing_proc::SleepMarker();
    const std::string tool = testing_proc::SleepMarker();
    SpawnOptions options;
    options.args = {"/proc/self/exe"};
    options.env = {{kUserHelperVariable, user + " " + tool}};
    options.stdin_mode = Stdio::kPipe;
    options.stdout_mode = Stdio::kPipe;
    auto helper = Spawn(options);
    ASSERT_TRUE(helper) << helper.error().Message();
    ASSERT_EQ(ReadLine(**helper), "ready\n");
    ASSERT_TRUE(MarkerStarts(user) && MarkerStarts(tool));

    if (c.sig == 0) {
      (*helper)->CloseStdin();
    } else {
      ASSERT_EQ(::kill((*helper)->pid(), c.sig), 0);
    }
    auto status = (*helper)->WaitFor(30s);
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_EQ(status->signal(), c.sig);
    EXPECT_TRUE(MarkerGone(tool)) << "what a tool left outlived the program";
    const pid_t kept = MarkerPid(user);
    EXPECT_NE(kept, 0) << "what runs for the user ended with the program";
    if (kept != 0) ::kill(kept, SIGKILL);
  }
}

TEST(ChildGroupsTest, AGroupIsRecordedUntilItsChildIsReaped) {
  auto child = Spawn(Sh("echo hi"));
  ASSERT_TRUE(child) << child.error().Message();
  const pid_t pid = (*child)->pid();
  auto tracked = TrackedChildGroups();
  EXPECT_NE(std::find(tracked.begin(), tracked.end(), pid), tracked.end());
  ASSERT_TRUE((*child)->Wait());
  tracked = TrackedChildGroups();
  EXPECT_EQ(std::find(tracked.begin(), tracked.end(), pid), tracked.end());
}

}  // namespace
}  // namespace nuvrel::base
