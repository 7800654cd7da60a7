#include "base/proc/child_groups.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/proc/process.h"
#include "base/proc/test_helpers.h"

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

const bool kIsHelper = [] {
  if (const char* marker = std::getenv(kHelperVariable)) RunHelper(marker);
  return false;
}();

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
