/*
 * Checks the shared call path. DescribeCommandFailure runs over table cases that differ only in
 * route, stderr and error. CallCommandDir and CallCommandRequest run against a host runtime rooted
 * in a temporary directory.
 */
#include "sdk/sandbox/call_command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/testing/temp_dir.h"
#include "sdk/sandbox/errors.h"
#include "sdk/sandbox/host/runtime.h"

namespace nuvrel::sdk::sandbox {
namespace {

TEST(CallCommandTest, AFailureReadsTheSameWhicheverRouteReportsIt) {
  // Read-only-file-system stderr on the sandbox route is what the expectations below treat as a
  // sandbox refusal.
  const CommandResult refused{.Stderr = "touch: cannot touch '/usr/x': Read-only file system",
                              .ExitCode = 1,
                              .Route = "sandbox",
                              .Backend = "bwrap"};
  // Same stderr and exit, but on the host route, where the expectations treat the words as the
  // command's own.
  CommandResult on_host = refused;
  on_host.Route = "host";
  on_host.Backend = "host";
  // Still on the sandbox route, but a missing-file message, for which no refusal is expected.
  CommandResult missing = refused;
  missing.Stderr = "ls: cannot access 'x': No such file or directory";
  struct Case {
    const char* name;
    CommandOutcome outcome;
    std::optional<CommandFailure> want;
  };
  // A refusal reads as the hint, a newline and the stderr, plus a newline and the error's message
  // when there is one. For example, the blocking case ends in "\nexit status 1".
  const Case cases[] = {
      {"success", {.Result = {.Stdout = "ok", .Route = "sandbox", .Backend = "bwrap"}}, {}},
      // A background session tells a failed exit by its code alone.
      {"refused, exit code only",
       {.Result = refused},
       CommandFailure{.Error = std::string(kSandboxPermissionHint) + "\n" + refused.Stderr,
                      .SandboxPermissionDenied = true}},
      {"refused, with the blocking run's error",
       {.Result = refused, .Err = base::Error::New("exit status 1")},
       CommandFailure{
           .Error = std::string(kSandboxPermissionHint) + "\n" + refused.Stderr + "\nexit status 1",
           .SandboxPermissionDenied = true}},
      {"another failure, exit code only", {.Result = missing}, {}},
      {"another failure, with an error",
       {.Result = missing, .Err = base::Error::New("exit status 2")},
       CommandFailure{.Error = "exit status 2"}},
      {"the same words on the host are the command's own",
       {.Result = on_host, .Err = base::Error::New("exit status 1")},
       CommandFailure{.Error = "exit status 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<CommandFailure> got = DescribeCommandFailure(c.outcome);
    // Presence is asserted first so that the field checks never dereference an empty want.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Error, c.want->Error);
    EXPECT_EQ(got->SandboxPermissionDenied, c.want->SandboxPermissionDenied);
  }
}

TEST(CallCommandTest, ARelativeDirectoryIsTheWorkspacesNeverThisProcesss) {
  base::testkit::TempDir dir;
  // The runtime's directory is the temporary one, which becomes the base whenever the call has no
  // absolute workspace.
  auto runtime = host::New(dir.path());
  ASSERT_TRUE(runtime) << runtime.error().Message();
  const Constraints in_workspace{.Workspace = "/ws"};
  struct Case {
    const char* workdir;
    std::optional<Constraints> constraints;
    std::string want;
  };
  // "~" is joined literally, "/abs/../dir" ignores the workspace and is cleaned, and a relative
  // Workspace falls back to the runtime's directory.
  const Case cases[] = {
      {"sub", in_workspace, "/ws/sub"},
      {"", in_workspace, "/ws"},
      {"/abs/../dir", in_workspace, "/dir"},
      {"~", in_workspace, "/ws/~"},
      // Without a workspace the runtime's own directory is the base.
      {"sub", std::nullopt, dir.Join("sub")},
      {"sub", Constraints{.Workspace = "relative"}, dir.Join("sub")},
      {"", std::nullopt, dir.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workdir);
    auto got = CallCommandDir(c.workdir, c.constraints, **runtime);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CallCommandTest, ACallWithoutConstraintsIsConfinedToTheWorkspace) {
  base::testkit::TempDir dir;
  auto runtime = host::New(dir.path());
  ASSERT_TRUE(runtime) << runtime.error().Message();
  // No constraints and an empty workdir: the request still gets the sandbox route and
  // workspace-write permission.
  auto bare = CallCommandRequest("ls", "", std::nullopt, **runtime);
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(bare->RouteHint, kRouteSandbox);
  EXPECT_EQ(bare->Constraints.Permission, kPermissionWorkspaceWrite);

  // These constraints choose the host with full access. Each field comes through unchanged, and
  // the relative workdir joins "/ws".
  const Constraints given{
      .Route = "host", .Backend = "host", .Permission = "danger_full_access", .Workspace = "/ws"};
  auto request = CallCommandRequest("ls", "sub", given, **runtime);
  ASSERT_TRUE(request) << request.error().Message();
  EXPECT_EQ(request->Dir, "/ws/sub");
  EXPECT_EQ(request->RouteHint, "host");
  EXPECT_EQ(request->Backend, "host");
  EXPECT_EQ(request->Permission, "danger_full_access");
  EXPECT_EQ(request->Constraints, given);
}

}  // namespace
}  // namespace nuvrel::sdk::sandbox
