/*
 * Tests profile generation and the runner. Profile tests build a scratch tree with a workspace
 * holding .git, a home, a TMPDIR shaped like macOS's per-user temp with a sibling C, and a link
 * from the workspace to a directory outside it. They compare against goldens with the tree root
 * substituted and check structure, ordering, link handling and quoting. Runner tests put a fake
 * sandbox-exec script first on PATH that checks its arguments and runs the command, so they run on
 * any host. Probe tests use fake Platforms, and the factory test expects the non-darwin refusal.
 */
#include "sdk/sandbox/seatbelt/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"
#include "base/proc/test_helpers.h"
#include "base/text/text.h"
#include "sdk/sandbox/internal/fsboundary/outside_scratch.h"

namespace nuvrel::sdk::sandbox::seatbelt {
namespace {

using namespace std::chrono_literals;
using base::testing_fs::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace policy = internal::policy;
using internal::fsboundary::testing::OutsideScratchDir;

// On a missing golden this records a failure but returns empty, so the comparison reports a
// mismatch instead of the test aborting.
std::string Golden(const std::string& name) {
  auto text = base::ReadFile(std::string(NUVREL_TESTDATA_DIR) + "/" + name);
  EXPECT_TRUE(text) << text.error().Message();
  return text.value_or("");
}

// The lines of `text` that contain `needle`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  for (const std::string& line : base::Split(text, "\n")) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

// A tree with a workspace, a home and a macOS-like per-user temporary
// directory, set as HOME and TMPDIR (the latter with a trailing slash).
class SeatbeltProfileTest : public ::testing::Test {
 protected:
  // ws/linked points at real, outside the workspace, so tests can show which roots follow links.
  // TMPDIR ends with a slash to exercise the stripping in darwinUserCacheDir, and C makes the
  // per-user cache exist.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    for (const char* d : {"ws/.git", "home", "var/folders/xx/T", "var/folders/xx/C", "real"}) {
      ASSERT_TRUE(base::MkdirAll(P(d), 0755));
    }
    ASSERT_EQ(::symlink(P("real").c_str(), P("ws/linked").c_str()), 0);
    home_.emplace("HOME", P("home"));
    tmpdir_.emplace("TMPDIR", P("var/folders/xx/T") + "/");
  }
  std::string P(const std::string& rel) const { return dir_.Join(rel); }

  // The golden with its placeholder replaced by this tree.
  std::string Expected(const std::string& name) const {
    // Goldens hold "@ROOT@" where the scratch directory goes, so they do not depend on where it
    // was created.
    return base::ReplaceAll(Golden(name), "@ROOT@", dir_.path());
  }

  // "." and ".git" are relative, so they resolve against whatever root_dir a test passes, here ws.
  static policy::Policy Workspace(bool network) {
    return policy::Policy{.Type = policy::kTypeWorkspaceWrite,
                          .NetworkAccess = network,
                          .WritableRoots = {"."},
                          .ReadOnlySubpaths = {".git"}};
  }

  // Declared before the environment overrides, so HOME and TMPDIR are restored before the scratch
  // tree is removed, since members are destroyed in reverse order.
  OutsideScratchDir dir_{"seatbelt-test-"};
  std::optional<ScopedEnv> home_;
  std::optional<ScopedEnv> tmpdir_;
};

// The network golden differs in block D, the network grant and the per-user cache C as a writable
// root; the lines after it show the cache vanishing once C is removed or TMPDIR leaves
// /var/folders.
TEST_F(SeatbeltProfileTest, GoldenProfilesWithAndWithoutNetwork) {
  EXPECT_EQ(buildSeatbeltProfile(P("ws"), Workspace(false)), Expected("closed.sb"));
  EXPECT_EQ(buildSeatbeltProfile(P("ws"), Workspace(true)), Expected("network.sb"));
  EXPECT_EQ(darwinUserCacheDir(), P("var/folders/xx/C"));

  // Without its sibling directory there is no per-user cache to open.
  ASSERT_TRUE(base::RemoveAll(P("var/folders/xx/C")));
  EXPECT_EQ(darwinUserCacheDir(), "");
  ScopedEnv elsewhere("TMPDIR", P("home"));
  EXPECT_EQ(darwinUserCacheDir(), "") << "not under /var/folders";
}

// A small scanner: outside strings it counts parentheses, and at each newline that does not begin
// an indented continuation line it requires depth zero, which catches a multi-line rule left open
// across groups.
TEST_F(SeatbeltProfileTest, BalancedParentheses) {
  for (bool network : {false, true}) {
    const std::string profile = buildSeatbeltProfile(P("ws"), Workspace(network));
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < profile.size(); ++i) {
      const char c = profile[i];
      if (in_string) {
        // Skips the character after a backslash so an escaped quote inside a string does not end
        // it.
        if (c == '\\') ++i;
        if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        ASSERT_GT(depth, 0) << "at " << i;
        --depth;
      } else if (c == '\n' && !(i + 1 < profile.size() && profile[i + 1] == ' ')) {
        // A line that does not continue a rule starts at depth 0.
        EXPECT_EQ(depth, 0) << "before offset " << i;
      }
    }
    EXPECT_EQ(depth, 0);
    EXPECT_FALSE(in_string);
  }
}

// This link sits beside ws, outside the workspace, and is given as an absolute readable root. The
// profile must be the header, then exactly these rule pairs in ShellReadableRoots order, then
// block A's blank line and first "; " comment.
TEST_F(SeatbeltProfileTest, ReadableRootsInShellOrder) {
  ASSERT_EQ(::symlink(P("real").c_str(), P("linked").c_str()), 0);
  policy::Policy p = Workspace(false);
  p.ReadableRoots = {P("linked")};
  const std::string profile = buildSeatbeltProfile(P("ws"), p);
  const std::vector<std::string> roots = policy::ShellReadableRoots(P("ws"), p);
  ASSERT_FALSE(roots.empty());
  std::string want;
  for (const std::string& root : roots) {
    want += "(allow file-read* (subpath " + sbplString(root) + "))\n";
    want += "(allow file-read-metadata file-test-existence (subpath " + sbplString(root) + "))\n";
  }
  const std::string header =
      "(version 1)\n(deny default)\n(import \"system.sb\")\n(allow process*)\n"
      "(allow signal (target same-sandbox))\n(allow sysctl-read)\n";
  EXPECT_THAT(profile, StartsWith(header + want + "\n; "));
  EXPECT_THAT(profile, Not(HasSubstr("(allow file-read*)\n")));
  // The linked root in both forms.
  EXPECT_THAT(want, HasSubstr("(subpath \"" + P("linked") + "\")"));
  // Given directly as a readable root outside the workspace, the link contributes its target too.
  EXPECT_THAT(want, HasSubstr("(subpath \"" + P("real") + "\")"));
}

// Network is granted here to show a read-only policy still gets no write grant at all; with no
// protected paths the last line is the .git denial.
TEST_F(SeatbeltProfileTest, ReadOnlyPolicyWritesNothing) {
  policy::Policy p = Workspace(true);
  p.Type = policy::kTypeReadOnly;
  const std::string profile = buildSeatbeltProfile(P("ws"), p);
  EXPECT_TRUE(LinesWith(profile, "(allow file-write* (subpath").empty()) << "not even /tmp";
  EXPECT_THAT(profile,
              ::testing::EndsWith("(deny file-write* (subpath \"" + P("ws/.git") + "\"))\n"));
  EXPECT_TRUE(seatbeltWritableRoots(P("ws"), p).empty());
}

TEST_F(SeatbeltProfileTest, RootsInsideTheWorkspaceAreNotFollowedOutOfIt) {
  // ws/linked leads to real, outside the workspace: a command could have made
  // it so. Named as a root inside the workspace, it must not open real.
  policy::Policy p = Workspace(false);
  // Passes only because "linked" is nested under "." and dropped before its variants are taken.
  p.WritableRoots = {".", "linked"};
  EXPECT_THAT(seatbeltWritableRoots(P("ws"), p), Not(::testing::Contains(P("real"))));
  p.WritableRoots = {"."};
  p.ReadableRoots = {"linked"};
  const std::string profile = buildSeatbeltProfile(P("ws"), p);
  EXPECT_THAT(profile, Not(HasSubstr("(subpath \"" + P("real") + "\")")));
  EXPECT_THAT(profile, Not(HasSubstr("(allow file-read*)\n"))) << "reads stay scoped";
}

TEST_F(SeatbeltProfileTest, RootsQuotedResolvedAndOnce) {
  ASSERT_TRUE(base::MkdirAll(P("ws/we\"ird\\dir"), 0755));
  policy::Policy p = Workspace(false);
  // " linked " with spaces must land on the same root as "linked", and P("real") is reached both
  // directly and through the link.
  p.WritableRoots = {"linked", P("real"), "we\"ird\\dir", " linked "};
  const std::vector<std::string> roots = seatbeltWritableRoots(P("ws"), p);
  EXPECT_EQ(std::vector<std::string>(roots.begin(), roots.begin() + 3),
            (std::vector<std::string>{P("ws/linked"), P("real"), P("ws/we\"ird\\dir")}))
      << "a link in both forms, the target reached twice kept once";
  EXPECT_EQ(std::count(roots.begin(), roots.end(), P("real")), 1);
  const std::string profile = buildSeatbeltProfile(P("ws"), p);
  // The quote and backslash in the directory name must reach the profile escaped.
  EXPECT_THAT(profile,
              HasSubstr("(allow file-write* (subpath \"" + P("ws/we\\\"ird\\\\dir") + "\"))\n"));
  EXPECT_EQ(sbplString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  // Read-only subpaths do follow the link: "linked" adds both ws/linked and real, while the padded
  // ".git" duplicate collapses.
  EXPECT_EQ(seatbeltReadOnlySubpaths(P("ws"), {.ReadOnlySubpaths = {".git", " .git ", "linked"}}),
            (std::vector<std::string>{P("ws/.git"), P("ws/linked"), P("real")}));
}

TEST_F(SeatbeltProfileTest, ProtectedPathsAndAWorktreesGitDirectories) {
  // Builds a worktree layout: ws/.git becomes a file pointing at main/.git/worktrees/ws, whose
  // commondir "../.." leads to main/.git; all three must be denied writes.
  ASSERT_TRUE(base::MkdirAll(P("main/.git/worktrees/ws"), 0755));
  ASSERT_TRUE(base::WriteFile(P("main/.git/worktrees/ws/commondir"), "../..\n", 0644));
  ASSERT_TRUE(base::RemoveAll(P("ws/.git")));
  ASSERT_TRUE(base::WriteFile(P("ws/.git"), "gitdir: ../main/.git/worktrees/ws\n", 0644));
  EXPECT_EQ(seatbeltReadOnlySubpaths(P("ws"), {.ReadOnlySubpaths = {".git"}}),
            (std::vector<std::string>{P("ws/.git"), P("main/.git/worktrees/ws"), P("main/.git")}));
  policy::Policy p = Workspace(true);
  p.ProtectedPaths = {P("ws/linked")};
  const std::string profile = buildSeatbeltProfile(P("ws"), p);
  // Last, in both forms of a link.
  const std::string deny_link =
      "(deny file-read* file-write* (subpath \"" + P("ws/linked") + "\"))\n";
  const std::string deny_real = "(deny file-read* file-write* (subpath \"" + P("real") + "\"))\n";
  // Protected paths come last, the link then its target, after the read-only denials.
  EXPECT_TRUE(profile.ends_with(deny_link + deny_real)) << profile;
}

// ---------------------------------------------------------------------------
// The runner, with sandbox-exec played by a script that checks its five
// arguments, drops the profile and runs the command (without a login
// profile, so that what the command sees is what the runner gave it).

class SeatbeltRunnerTest : public ::testing::Test {
 protected:
  // The fake sandbox-exec fails with 97 unless it gets five arguments and with 98 unless the first
  // is -p. shift 2 drops -p and the profile, leaving bash -lc command, and it runs bash -c
  // command.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(base::MkdirAll(dir_.Join("bin"), 0755));
    ASSERT_TRUE(base::MkdirAll(dir_.Join("ws"), 0755));
    const std::string script =
        "#!/bin/sh\n"
        "[ \"$#\" -eq 5 ] || { echo \"want 5 arguments, got $#\" >&2; exit 97; }\n"
        "[ \"$1\" = -p ] || { echo 'no -p' >&2; exit 98; }\n"
        "shift 2\n"
        "exec \"$1\" -c \"$3\"\n";
    ASSERT_TRUE(base::WriteFile(dir_.Join("bin/sandbox-exec"), script, 0755));
    const char* path = std::getenv("PATH");
    // Prepends the fake's directory so both LookPath and exec find the fake before any real
    // sandbox-exec.
    path_.emplace("PATH", dir_.Join("bin") + ":" + (path == nullptr ? "/usr/bin:/bin" : path));
  }

  // Records the arguments of every sandbox-exec it prepares into `seen`.
  std::shared_ptr<Runtime> Build(std::vector<std::vector<std::string>>* seen = nullptr) {
    Platform darwin;
    darwin.GOOS = "darwin";
    if (seen != nullptr) {
      darwin.ExecCommand = [seen, exec = internal::runnerruntime::DefaultExec()](
                               const base::Context& ctx, const std::string& program,
                               const std::vector<std::string>& args) {
        seen->push_back(args);
        return exec(ctx, program, args);
      };
    }
    auto built = NewWithPlatform({.CWD = dir_.Join("ws")}, darwin);
    EXPECT_TRUE(built) << built.error().Message();
    return built.value_or(nullptr);
  }

  OutsideScratchDir dir_{"seatbelt-runner-test-"};
  std::optional<ScopedEnv> path_;
};

// One runtime covers plain runs, exit errors, a timeout that must kill the whole process group, a
// caller deadline, a background grandchild that must not block the run, environment overrides,
// async sessions, refused async TTY, and Close stopping Start but not Run.
TEST_F(SeatbeltRunnerTest, RunsThroughSandboxExec) {
  auto runtime = Build();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->SupportedBackends(), (std::vector<sandbox::Backend>{"seatbelt"}));
  EXPECT_EQ(runtime->Describe().DefaultConstraints.Backend, "seatbelt");

  const CommandOutcome ok = runtime->Run({}, {.Command = "echo hi"});
  ASSERT_FALSE(ok.Err) << ok.Err.Message();
  EXPECT_EQ(ok.Result,
            (CommandResult{.Stdout = "hi\n", .Route = "sandbox", .Backend = "seatbelt"}));

  const CommandOutcome failed = runtime->Run({}, {.Command = "exit 3"});
  EXPECT_EQ(failed.Result.ExitCode, 3);
  EXPECT_EQ(failed.Result.Stdout + failed.Result.Stderr, "");
  EXPECT_EQ(failed.Err.Message(),
            "tool: seatbelt sandbox command failed: exit status 3; no output");

  const std::string marker = base::testing_proc::SleepMarker();
  const CommandOutcome timed =
      runtime->Run({}, {.Command = "echo line; sleep " + marker, .Timeout = 2s});
  EXPECT_EQ(timed.Err.Message(),
            "tool: seatbelt sandbox command timed out after 2s; stdout=\"line\"");
  EXPECT_EQ(timed.Result.ExitCode, -1);
  EXPECT_TRUE(base::testing_proc::MarkerGone(marker)) << "the whole group goes";

  auto [deadline, cancel] = base::WithTimeout(base::Context::Background(), 1s);
  const CommandOutcome callers =
      runtime->Run(deadline, {.Command = "sleep " + base::testing_proc::SleepMarker()});
  cancel();
  EXPECT_EQ(callers.Err.Message(),
            "tool: seatbelt sandbox command timed out after context deadline; no output");

  const std::string left = base::testing_proc::SleepMarker();
  const CommandOutcome background = runtime->Run({}, {.Command = "sleep " + left + " & echo done"});
  EXPECT_EQ(background.Result.Stdout, "done\n")
      << "a grandchild holding the pipes does not hold the run";
  EXPECT_TRUE(base::testing_proc::MarkerGone(left));

  const CommandOutcome env =
      runtime->Run({}, {.Command = "echo \"$PATH|$MINE\"",
                        .Env = {{"", "x"}, {"PATH", "/usr/bin:/bin"}, {"MINE", "1"}}});
  EXPECT_EQ(env.Result.Stdout, "/usr/bin:/bin|1\n");

  auto session = runtime->Start({}, {.Command = "echo async; exit 4"});
  ASSERT_TRUE(session) << session.error().Message();
  const CommandOutcome result = (*session)->Result({});
  EXPECT_EQ(result.Result,
            (CommandResult{
                .Stdout = "async\n", .ExitCode = 4, .Route = "sandbox", .Backend = "seatbelt"}));
  auto tty = runtime->Start({}, {.Command = "true", .TTY = true});
  ASSERT_FALSE(tty);
  EXPECT_EQ(tty.error().Message(), "tool: seatbelt async tty is not supported");

  ASSERT_TRUE(runtime->Close());
  auto closed = runtime->Start({}, {.Command = "true"});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "sdk/sandbox/seatbelt: runner is closed");
  EXPECT_EQ(runtime->Run({}, {.Command = "echo still"}).Result.Stdout, "still\n");
}

// Both requests run in "/", which must never become a root; the second also names a workspace,
// which must replace ws in the write grant and have its .git denied last.
TEST_F(SeatbeltRunnerTest, RootsComeFromTheWorkspaceNotTheWorkingDirectory) {
  std::vector<std::vector<std::string>> seen;
  auto runtime = Build(&seen);
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(base::MkdirAll(dir_.Join("session/.git"), 0755));
  for (const CommandRequest& request :
       {CommandRequest{.Command = "true", .Dir = "/"},
        CommandRequest{
            .Command = "true", .Dir = "/", .Constraints = {.Workspace = dir_.Join("session")}}}) {
    seen.clear();
    const CommandOutcome out = runtime->Run({}, request);
    ASSERT_FALSE(out.Err) << out.Err.Message();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].size(), 5u);
    // Index 1 is the profile, following -p in the five arguments Wrap builds.
    const std::string& profile = seen[0][1];
    const std::string ws =
        request.Constraints.Workspace.empty() ? dir_.Join("ws") : dir_.Join("session");
    EXPECT_THAT(profile, HasSubstr("(allow file-write* (subpath \"" + ws + "\"))\n"));
    EXPECT_THAT(profile, Not(HasSubstr("(subpath \"/\")")))
        << "the working directory is not a root";
    if (!request.Constraints.Workspace.empty()) {
      EXPECT_THAT(profile,
                  ::testing::EndsWith("(deny file-write* (subpath \"" + ws + "/.git\"))\n"));
    }
  }
  EXPECT_TRUE(runtime->Close());
}

TEST_F(SeatbeltRunnerTest, ProbeForms) {
  // Uses the host's platform, so this expectation assumes the tests run on Linux.
  auto linux_build = seatbelt::New({});
  ASSERT_FALSE(linux_build);
  EXPECT_EQ(linux_build.error().Message(),
            "seatbelt sandbox is only supported on darwin (current=linux)");

  Platform missing;
  missing.GOOS = "darwin";
  // A LookPath that always fails shows the lookup error wrapped after the GOOS check passes.
  missing.LookPath = [](const std::string&) -> base::Result<std::string> {
    return std::unexpected(base::Error::New("not here"));
  };
  EXPECT_EQ(NewWithPlatform({}, missing).error().Message(),
            "seatbelt sandbox unavailable: sandbox-exec not found: not here");

  std::vector<std::string> seen;
  struct Case {
    std::string script;
    std::string want;  // empty: builds
  };
  // LookPath is left at the default and finds the fake script on PATH; ExecCommand records the
  // requested program and arguments but runs each case's script instead. The second case shows
  // stderr reported without its surrounding spaces.
  for (const Case& c :
       std::vector<Case>{{"exit 0", ""},
                         {"echo ' denied ' >&2; exit 1",
                          "seatbelt sandbox probe failed: exit status 1; stderr=denied"},
                         {"exit 2", "seatbelt sandbox probe failed: exit status 2"}}) {
    Platform fake;
    fake.GOOS = "darwin";
    fake.ExecCommand = [&](const base::Context&, const std::string& program,
                           const std::vector<std::string>& args) {
      seen.assign({program});
      seen.insert(seen.end(), args.begin(), args.end());
      return cmdsession::PreparedCommand{.Args = {"/bin/sh", "-c", c.script}};
    };
    auto built = NewWithPlatform({}, fake);
    if (c.want.empty()) {
      ASSERT_TRUE(built) << built.error().Message();
      EXPECT_TRUE((*built)->Close());
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().Message(), c.want);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"sandbox-exec", "-p", "(version 1) (allow default)",
                                              "/bin/sh", "-lc", "echo seatbelt-probe"}))
        << "the program by name, not the path found";
  }
}

// Factory-built runtimes use the host platform, so on a non-darwin host Build fails with the OS
// message.
TEST(SeatbeltFactoryTest, NameAndBuild) {
  auto factory = NewFactory();
  EXPECT_EQ(factory->Backend(), "seatbelt");
  auto built = factory->Build({});
  ASSERT_FALSE(built);
  EXPECT_THAT(built.error().Message(), StartsWith("seatbelt sandbox is only supported on darwin"));
}

}  // namespace
}  // namespace nuvrel::sdk::sandbox::seatbelt
