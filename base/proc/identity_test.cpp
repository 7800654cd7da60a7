/*
 * Checks that an identity string names this process while it runs and is reported gone or unknown
 * once one of its four colon-separated parts changes, and that a killed child counts as gone while
 * still an unreaped zombie.
 */
#include "base/proc/identity.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuvrel::base {
namespace {

// The identity with part `i` (0 pid, 1 start, 2 boot, 3 namespace) replaced.
std::string WithPart(const std::string& identity, std::size_t i, const std::string& part) {
  // Splits only at the first three colons and keeps the rest whole, because the namespace part
  // holds a colon of its own: "7:100:b:pid:[5]" yields "7", "100", "b" and "pid:[5]".
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t colon = identity.find(':', from);
    parts.push_back(identity.substr(from, colon - from));
    from = colon + 1;
  }
  parts.push_back(identity.substr(from));
  parts[i] = part;
  return parts[0] + ":" + parts[1] + ":" + parts[2] + ":" + parts[3];
}

TEST(ProcessIdentityTest, TellsALiveProcessFromAGoneOrAnUnknownOne) {
  const std::string self = SelfIdentity();
  ASSERT_FALSE(self.empty());
  EXPECT_TRUE(self.starts_with(std::to_string(::getpid()) + ":")) << self;
  // Reading the identity again with IdentityOf must give the same string SelfIdentity cached.
  EXPECT_EQ(IdentityOf(::getpid()), self);

  const struct Case {
    const char* name;
    std::string identity;
    ProcessLiveness want;
  } cases[] = {
      {"this process", self, ProcessLiveness::kAlive},
      {"surrounded by blanks", " " + self + "\n", ProcessLiveness::kAlive},
      {"a pid no process has", WithPart(self, 0, "999999999"), ProcessLiveness::kGone},
      {"a reused pid (another start)", WithPart(self, 1, "1"), ProcessLiveness::kGone},
      {"an earlier boot", WithPart(self, 2, "00000000-0000-0000-0000-000000000000"),
       ProcessLiveness::kGone},
      {"another pid namespace", WithPart(self, 3, "pid:[1]"), ProcessLiveness::kUnknown},
      {"none (a record of an older version)", "", ProcessLiveness::kUnknown},
      {"not an identity", "4242", ProcessLiveness::kUnknown},
      {"a pid that is no number", WithPart(self, 0, "x1"), ProcessLiveness::kUnknown},
  };
  // A changed pid or start time counts as gone, since the stat file is missing or its start
  // differs; a foreign namespace or an undecodable string is unknown.
  for (const Case& c : cases) EXPECT_EQ(LivenessOf(c.identity), c.want) << c.name;
}

// A process is alive until it ends; one that ended is gone already while
// its parent has not reaped it.
TEST(ProcessIdentityTest, AProcessThatEndedIsGoneBeforeItIsReaped) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string id = IdentityOf(child);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(LivenessOf(id), ProcessLiveness::kAlive);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // Not reaped: it stays a zombie until the wait below.
  siginfo_t info{};
  // WNOWAIT waits for the exit without reaping, so the child stays a zombie and LivenessOf sees
  // its state as Z.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(LivenessOf(id), ProcessLiveness::kGone);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // After reaping, the stat file no longer exists, which also yields kGone.
  EXPECT_EQ(LivenessOf(id), ProcessLiveness::kGone);
}

}  // namespace
}  // namespace nuvrel::base
