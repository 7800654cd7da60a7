/*
 * Tests Start, MergedEnv and Close by running real programs (sh, env, pwd, cat) and reading their
 * stdout through the returned streams. ReadAll and Lines turn a child's output into strings or
 * lines, and Sh wraps a shell script as StartOptions. The marker helpers start a sleep with a
 * unique argument and then check that it appears and later disappears, which is how the tests show
 * that a grandchild died with its group. Time bounds are wide, so the tests only tell a prompt
 * return apart from a full grace period.
 */
#include "acp/transport/stdio/process.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/proc/test_helpers.h"

namespace nuvrel::acp::transport::stdio {
namespace {

using namespace std::chrono_literals;
using base::testing_proc::MarkerGone;
using base::testing_proc::MarkerStarts;
using base::testing_proc::SleepMarker;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Everything the child wrote to stdout, up to its end.
std::string ReadAll(jsonrpc::Reader& reader) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    // A read error ends the loop like end of stream, and whatever was read so far is returned.
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Text after the last newline is dropped: "a\nb" gives only {"a"}; env and pwd end every line
  // with one.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

StartOptions Sh(std::string script) {
  return {.Command = "/bin/sh", .Args = {"-c", std::move(script)}};
}

TEST(StartTest, RefusesBadInput) {
  struct Case {
    const char* name;
    std::optional<base::Context> ctx;
    StartOptions options;
    std::string error;
  };
  // "NUVREL_ACP_DEPTH=3" equals kMaxDepth, so the start is refused; the missing-program message
  // comes from the spawn itself.
  const std::vector<Case> cases = {
      {"missing context", std::nullopt, Sh("true"), "acp/transport/stdio: context is required"},
      {"blank command",
       base::Context(),
       {.Command = " \t "},
       "acp/transport/stdio: command is required"},
      {"nesting limit",
       base::Context(),
       {.Command = "/bin/true", .ParentEnv = std::vector<std::string>{"NUVREL_ACP_DEPTH=3"}},
       "acp/transport/stdio: ACP agent nesting limit (3) reached"},
      {"missing program",
       base::Context(),
       {.Command = "nuvrel-no-such-agent"},
       "exec: \"nuvrel-no-such-agent\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    auto proc = Start(c.ctx, c.options);
    ASSERT_FALSE(proc) << c.name;
    EXPECT_EQ(proc.error().Message(), c.error) << c.name;
  }
}

TEST(StartTest, RelativeWorkDirIsTakenFromOurCurrentDirectory) {
  // The pid keeps concurrent runs apart, and the spaces around the name test trimming.
  std::string name = "stdio-workdir-" + std::to_string(::getpid());
  std::filesystem::create_directory(name);
  auto proc = Start(base::Context(), {.Command = "pwd", .WorkDir = " " + name + " "});
  ASSERT_TRUE(proc) << proc.error().Message();
  std::string out = ReadAll(*(*proc)->Stdout);
  EXPECT_TRUE((*proc)->Close(base::Context()));
  std::filesystem::remove(name);
  // The expected path is joined the same way Start joins it, so pwd must print exactly that.
  EXPECT_EQ(out, std::filesystem::current_path().string() + "/" + name + "\n");
}

TEST(StartTest, ChildEnvironment) {
  const std::vector<std::string> parent = {"B=2", "PATH=/usr/bin:/bin", "A=1",
                                           "NUVREL_ACP_DEPTH=1"};
  // The program is found in our own PATH, not the overlay's.
  auto proc =
      Start(base::Context(), {.Command = "env",
                              .Env = std::map<std::string, std::string>{{"PATH", "/nowhere"}},
                              .ParentEnv = parent});
  ASSERT_TRUE(proc) << proc.error().Message();
  // The parent's depth of 1 becomes 2, and the overlay's PATH replaces the parent's.
  EXPECT_THAT(Lines(ReadAll(*(*proc)->Stdout)),
              UnorderedElementsAre("B=2", "PATH=/nowhere", "A=1", "NUVREL_ACP_DEPTH=2"));
  EXPECT_TRUE((*proc)->Close(base::Context()));

  // Without an overlay the parent's order stands; an unreadable depth is 0.
  proc = Start(base::Context(),
               {.Command = "/usr/bin/env",
                .ParentEnv = std::vector<std::string>{"Z=1", "A=2", "NUVREL_ACP_DEPTH=x"}});
  ASSERT_TRUE(proc) << proc.error().Message();
  // Without an overlay the order is checked exactly: "x" reads as depth 0, so the child gets 1,
  // rewritten in place at the end.
  EXPECT_THAT(Lines(ReadAll(*(*proc)->Stdout)), ElementsAre("Z=1", "A=2", "NUVREL_ACP_DEPTH=1"));
  EXPECT_TRUE((*proc)->Close(base::Context()));
}

TEST(MergedEnvTest, Table) {
  using Overlay = std::optional<std::map<std::string, std::string>>;
  struct Case {
    const char* name;
    std::vector<std::string> parent;
    Overlay overlay;
    std::vector<std::string> want;
  };
  // The last case shows "junk" dropped once an overlay applies, and the parent's later "A=3"
  // replaced by the overlay's empty value.
  const std::vector<Case> cases = {
      {"no overlay keeps everything", {"A=1", "junk", "A=2"}, std::nullopt, {"A=1", "junk", "A=2"}},
      {"empty overlay keeps everything",
       {"A=1", "junk"},
       Overlay(std::map<std::string, std::string>{}),
       {"A=1", "junk"}},
      {"overlay replaces and adds",
       {"A=1", "junk", "B=x=y", "A=3"},
       Overlay{{{"A", ""}, {"C", "c"}}},
       {"A=", "B=x=y", "C=c"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(MergedEnv(c.parent, c.overlay), ::testing::UnorderedElementsAreArray(c.want))
        << c.name;
  }
}

TEST(CloseTest, ChildThatExitsOnClosedInputIsNotKept) {
  // cat exits on end of input, so Close returns long before the 30s grace.
  auto proc = Start(base::Context(), {.Command = "cat", .CloseTimeout = 30s});
  ASSERT_TRUE(proc) << proc.error().Message();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*proc)->Close(base::Context()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // not the grace

  // A failure status is the caller's to see.
  proc = Start(base::Context(), Sh("cat >/dev/null; exit 3"));
  ASSERT_TRUE(proc) << proc.error().Message();
  auto st = (*proc)->Close(base::Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exit status 3");
}

// A child that ignores its closed input, and its grandchild: both are gone
// once the grace, or a nearer deadline, has run out.
TEST(CloseTest, KillsTheGroupWhenTheChildStays) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds grace;
    std::chrono::nanoseconds deadline;  // of Close's context; 0 for none
  };
  // Both cases leave about 200ms to wait: one through the grace, one through the nearer context
  // deadline. The 150ms lower bound shows that Close did wait.
  const std::vector<Case> cases = {
      {"grace given to Start", 200ms, 0s},
      {"nearer context deadline", 60s, 200ms},
  };
  for (const auto& c : cases) {
    std::string marker = SleepMarker();
    auto proc = Start(base::Context(), {.Command = "/bin/sh",
                                        .Args = {"-c", "trap '' TERM; sleep " + marker + " & wait"},
                                        .CloseTimeout = c.grace});
    ASSERT_TRUE(proc) << proc.error().Message();
    ASSERT_TRUE(MarkerStarts(marker)) << c.name;
    base::Context ctx;
    // Without a deadline the cancel is a no-op, so the call after the loop body is always valid.
    std::function<void()> cancel = [] {};
    if (c.deadline > 0s) std::tie(ctx, cancel) = base::WithTimeout(base::Context(), c.deadline);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE((*proc)->Close(ctx)) << c.name;
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 150ms) << c.name;
    EXPECT_LT(took, 30s) << c.name;
    EXPECT_TRUE(MarkerGone(marker)) << c.name;
    cancel();
  }
}

TEST(CloseTest, CancelledCallerGetsItsError) {
  auto proc = Start(base::Context(), Sh("sleep 300"));
  ASSERT_TRUE(proc) << proc.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The context is already cancelled, so Close waits no grace and reports Canceled rather than
  // success.
  cancel();
  auto st = (*proc)->Close(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::Canceled));
}

TEST(StartTest, EndOfStartContextKillsTheGroup) {
  std::string marker = SleepMarker();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto proc = Start(ctx, Sh("sleep " + marker + " & wait"));
  ASSERT_TRUE(proc) << proc.error().Message();
  ASSERT_TRUE(MarkerStarts(marker));
  // Cancelling the start context triggers the kill that Start registered.
  cancel();
  EXPECT_TRUE(MarkerGone(marker));
  // Its streams end, so no reader is left waiting on an orphan.
  EXPECT_EQ(ReadAll(*(*proc)->Stdout), "");
}

}  // namespace
}  // namespace nuvrel::acp::transport::stdio
