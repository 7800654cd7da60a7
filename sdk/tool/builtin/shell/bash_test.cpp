/*
 * Tests BASH against a fake runtime that records each CommandRequest and answers with a set
 * outcome, and against a real host-backed runtime. The fake file system answers only Getwd, with
 * "/fs/cwd", so empty and relative working directories can be traced to it. Request cases compare
 * the recorded request's JSON with one built by Unconstrained or Constrained. Argument-error cases
 * check that no request was recorded, and result cases check the content, the metadata and the
 * error flag. The host fixture runs real commands in a temporary workspace.
 */
#include "sdk/tool/builtin/shell/bash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "sdk/sandbox/host/runtime.h"
#include "sdk/sandbox/runtime.h"

namespace nuvrel::sdk::tool::builtin::shell {
namespace {

using base::Json;
using namespace std::chrono_literals;

// A file system of which BASH only asks the working directory.
class FakeFileSystem : public sandbox::FileSystem {
 public:
  // Getwd's answer is a Result so a test can make the working-directory lookup fail.
  explicit FakeFileSystem(base::Result<std::string> wd) : wd_(std::move(wd)) {}
  base::Result<std::string> Getwd() override { return wd_; }
  base::Result<std::vector<std::string>> Glob(const std::string&) override { return Unused(); }
  base::Result<std::unique_ptr<sandbox::File>> Open(const std::string&) override {
    return Unused();
  }
  base::Result<std::vector<sandbox::DirEntry>> ReadDir(const std::string&) override {
    return Unused();
  }
  base::Result<std::string> ReadFile(const std::string&) override { return Unused(); }
  base::Result<base::FileInfo> Stat(const std::string&) override { return Unused(); }
  base::Result<std::string> UserHomeDir() override { return Unused(); }
  base::Status WalkDir(const std::string&, const base::WalkFunc&) override { return Unused(); }
  base::Status WriteFile(const std::string&, const std::string&, mode_t) override {
    return Unused();
  }

 private:
  // Every method BASH should not touch fails with "unused", so a stray call shows up as an error
  // instead of a plausible value.
  static std::unexpected<base::Error> Unused() {
    return std::unexpected(base::Error::New("unused"));
  }
  base::Result<std::string> wd_;
};

// Records every request and answers with a set outcome.
class FakeRuntime : public sandbox::Runtime {
 public:
  base::Status Close() override { return base::Ok(); }
  sandbox::Descriptor Describe() override { return {}; }
  // Both file-system accessors return the same fs, so constraints never change which directory a
  // relative workdir falls back to.
  std::shared_ptr<sandbox::FileSystem> FileSystem() override { return fs; }
  std::shared_ptr<sandbox::FileSystem> FileSystemFor(const sandbox::Constraints&) override {
    return fs;
  }
  base::Result<std::shared_ptr<sandbox::Session>> OpenSession(const std::string&) override {
    return std::unexpected(base::Error::New("unused"));
  }
  base::Result<std::shared_ptr<sandbox::Session>> OpenSessionRef(
      const sandbox::SessionRef&) override {
    return std::unexpected(base::Error::New("unused"));
  }
  // Each request is recorded before the set outcome is returned; tests read requests to learn
  // whether, and with what, Run was reached.
  sandbox::CommandOutcome Run(const base::Context&, const sandbox::CommandRequest& r) override {
    requests.push_back(r);
    return outcome;
  }
  base::Result<std::shared_ptr<sandbox::Session>> Start(const base::Context&,
                                                        const sandbox::CommandRequest&) override {
    return std::unexpected(base::Error::New("unused"));
  }
  sandbox::Status Status() override { return {}; }
  std::vector<sandbox::Backend> SupportedBackends() override { return {}; }

  // Public so a test can swap in a failing or null file system between calls.
  std::shared_ptr<sandbox::FileSystem> fs =
      std::make_shared<FakeFileSystem>(std::string("/fs/cwd"));
  // The default outcome has no Err, so a call that reaches Run yields a result not marked as an
  // error.
  sandbox::CommandOutcome outcome{
      .Result = {.Stdout = "out", .ExitCode = 0, .Route = "sandbox", .Backend = "bwrap"}};
  std::vector<sandbox::CommandRequest> requests;
};

// A timeout of {} is zero, which NewBash turns into thirty minutes. EXPECT is used rather than
// ASSERT because gtest's ASSERT works only in functions returning void; on failure this returns
// null.
std::shared_ptr<BashTool> Bash(std::shared_ptr<sandbox::Runtime> runtime,
                               base::Duration timeout = {}) {
  auto bash = NewBash(BashConfig{.Timeout = timeout, .Runtime = std::move(runtime)});
  EXPECT_TRUE(bash.has_value());
  return bash.value_or(nullptr);
}

// Metadata as the policy gate writes it.
base::JSONMap Metadata(const sandbox::Constraints& c) {
  // The constraints go under "sandbox_constraints", the key from which the tool reads them in call
  // metadata.
  Json meta = Json::object();
  meta["sandbox_constraints"] = sandbox::ToJson(c);
  return meta;
}

// The constraints a call without metadata ends up with, as the Unconstrained requests show.
const sandbox::Constraints kDefaultConstraints{
    .Route = "sandbox", .Permission = "workspace_write", .Network = "inherit"};

TEST(BashTest, NewBashNeedsARuntime) {
  auto bash = NewBash(BashConfig{.Timeout = 1s});
  ASSERT_FALSE(bash.has_value());
  EXPECT_EQ(bash.error().Message(), "tool: sandbox runtime is required");

  // The provider interface is reached from a Tool pointer by dynamic cast and hands back the very
  // runtime given to NewBash.
  auto runtime = std::make_shared<FakeRuntime>();
  std::shared_ptr<tool::Tool> as_tool = Bash(runtime);
  auto provider = std::dynamic_pointer_cast<sandbox::SandboxRuntimeProvider>(as_tool);
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->SandboxRuntime(), runtime);
}

// The request of a call without constraints.
sandbox::CommandRequest Unconstrained(std::string dir, base::Duration timeout,
                                      std::string command = "ls") {
  // A call without metadata gets the sandbox route hint and kDefaultConstraints, with Permission
  // and Backend left empty.
  return {.Command = std::move(command),
          .Dir = std::move(dir),
          .Timeout = timeout,
          .RouteHint = "sandbox",
          .Constraints = kDefaultConstraints};
}

// The request of a call under constraints `c`.
sandbox::CommandRequest Constrained(const sandbox::Constraints& c, std::string dir,
                                    std::string command = "ls") {
  // Timeout is fixed at the thirty-minute default, and permission, route hint and backend are
  // copied from c into the request's own fields as well as its constraints.
  return {.Command = std::move(command),
          .Dir = std::move(dir),
          .Timeout = 30min,
          .Permission = c.Permission,
          .RouteHint = c.Route,
          .Backend = c.Backend,
          .Constraints = c};
}

TEST(BashTest, Request) {
  struct Case {
    const char* name;
    const char* input;
    base::JSONMap metadata;
    sandbox::CommandRequest want;
    base::Duration configured = {};
  };
  // Host constraints name their workspace, so a call without workdir runs in "/w".
  const sandbox::Constraints host{
      .Route = "host", .Backend = "host", .Permission = "danger_full_access", .Workspace = "/w"};
  const sandbox::Constraints in_workspace{.Route = "sandbox",
                                          .Permission = "workspace_write",
                                          .Network = "disabled",
                                          .Workspace = "/w"};
  // Timeouts: 2.0 is taken as the integer 2, so 2ms, and 0 and -5 both mean no limit. Workdirs:
  // blank counts as none, and an absolute one is trimmed and cleaned, so "  /srv//app/./x/.. "
  // becomes "/srv/app". A relative one joins the workspace when the constraints name one and the
  // file system's directory otherwise, and is cleaned after joining, so "../../../etc" from "/w"
  // becomes "/etc"; "~" stays literal. The route comes from metadata, never from
  // sandbox_permissions, and arguments that are only type-checked or never read leave the request
  // untouched.
  const Case cases[] = {
      {"defaults: 30 minutes, the file system's directory, the sandbox route",
       R"({"command":"  ls -la \n"})",
       {},
       Unconstrained("/fs/cwd", 30min, "ls -la")},
      {"configured time limit", R"({"command":"ls"})", {}, Unconstrained("/fs/cwd", 90s), 90s},
      {"timeout_ms 1500",
       R"({"command":"ls","timeout_ms":1500})",
       {},
       Unconstrained("/fs/cwd", 1500ms)},
      {"timeout_ms 2.0", R"({"command":"ls","timeout_ms":2.0})", {}, Unconstrained("/fs/cwd", 2ms)},
      {"timeout_ms 0 is no limit",
       R"({"command":"ls","timeout_ms":0})",
       {},
       Unconstrained("/fs/cwd", 0s)},
      {"negative timeout_ms is no limit",
       R"({"command":"ls","timeout_ms":-5})",
       {},
       Unconstrained("/fs/cwd", 0s)},
      {"timeout_ms beyond nanoseconds saturates",
       R"({"command":"ls","timeout_ms":9223372036854775807})",
       {},
       Unconstrained("/fs/cwd", base::Duration::max())},
      {"blank workdir", R"({"command":"ls","workdir":"   "})", {}, Unconstrained("/fs/cwd", 30min)},
      {"padded absolute workdir is trimmed and cleaned",
       R"({"command":"ls","workdir":"  /srv//app/./x/.. "})",
       {},
       Unconstrained("/srv/app", 30min)},
      {"relative workdir without a workspace: the file system's directory",
       R"({"command":"ls","workdir":"sub"})",
       {},
       Unconstrained("/fs/cwd/sub", 30min)},
      {"relative workdir in the workspace", R"({"command":"ls","workdir":"sub"})",
       Metadata(in_workspace), Constrained(in_workspace, "/w/sub")},
      {"constraints without a workspace: the file system's directory",
       R"({"command":"ls","workdir":"sub"})", Metadata(kDefaultConstraints),
       Constrained(kDefaultConstraints, "/fs/cwd/sub")},
      {"empty workdir is the workspace", R"({"command":"ls"})", Metadata(in_workspace),
       Constrained(in_workspace, "/w")},
      {"relative workdir is cleaned", R"({"command":"ls","workdir":"../../../etc"})",
       Metadata(in_workspace), Constrained(in_workspace, "/etc")},
      {"tilde is not expanded", R"({"command":"ls","workdir":"~/src"})", Metadata(in_workspace),
       Constrained(in_workspace, "/w/~/src")},
      {"host constraints as a JSON object",
       R"({"command":"make","sandbox_permissions":"require_escalated","justification":"build"})",
       Json::parse(R"({"sandbox_constraints":{"route":"host","backend":"host",
           "permission":"danger_full_access","workspace":"/w"}})"),
       Constrained(host, "/w", "make")},
      {"prefix_rule and additional_permissions of any type are not read",
       R"({"command":"ls","prefix_rule":7,"additional_permissions":"all","with_escalation":true,
          "yield_time_ms":250})",
       {},
       Unconstrained("/fs/cwd", 30min)},
  };
  // A fresh runtime per case means requests holds exactly this call's request.
  for (const Case& c : cases) {
    auto runtime = std::make_shared<FakeRuntime>();
    auto got = Bash(runtime, c.configured)
                   ->Call(base::Context::Background(),
                          tool::Call{.Name = "BASH", .Input = c.input, .Metadata = c.metadata});
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    ASSERT_EQ(runtime->requests.size(), 1U) << c.name;
    const sandbox::CommandRequest& r = runtime->requests[0];
    // Requests are compared by their JSON form; idle timeout and output callback are checked on
    // their own: every request has zero idle timeout and no callback, whatever the configuration.
    EXPECT_EQ(base::MustMarshal(sandbox::ToJson(r)), base::MustMarshal(sandbox::ToJson(c.want)))
        << c.name;
    EXPECT_EQ(r.IdleTimeout, base::Duration::zero()) << c.name;
    EXPECT_FALSE(r.OnOutput) << c.name;
  }
}

// Three calls on one tool: a failing Getwd, then no file system at all, first with an absolute and
// then with a relative workdir.
TEST(BashTest, WorkingDirectoryWithoutAFileSystem) {
  auto runtime = std::make_shared<FakeRuntime>();
  runtime->fs = std::make_shared<FakeFileSystem>(std::unexpected(base::Error::New("gone")));
  auto bash = Bash(runtime);

  auto got = bash->Call(base::Context::Background(), tool::Call{.Input = R"({"command":"ls"})"});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(runtime->requests.size(), 1U);
  EXPECT_EQ(runtime->requests[0].Dir, "");  // the backend's own directory

  // With fs null, an absolute workdir is used as given.
  runtime->fs = nullptr;
  got = bash->Call(base::Context::Background(),
                   tool::Call{.Input = R"({"command":"ls","workdir":"/abs"})"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(runtime->requests.back().Dir, "/abs");

  // A relative directory with nothing to resolve it against would land
  // wherever the backend happens to run; refuse it instead.
  got = bash->Call(base::Context::Background(),
                   tool::Call{.Input = R"({"command":"ls","workdir":"sub"})"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            R"(tool: arg "workdir" must be absolute without a workspace: "sub")");
  // Still two requests: the refused third call never reached Run.
  EXPECT_EQ(runtime->requests.size(), 2U);
}

TEST(BashTest, ArgumentErrors) {
  struct Case {
    const char* input;
    const char* want;
  };
  // An empty input reports the missing command rather than a decode error, while "[]" fails in
  // decoding before any argument is read. The last two rows show the fixed reading order:
  // yield_time_ms is read before timeout_ms, and command before everything, so a bad justification
  // goes unreported while command is missing.
  const Case cases[] = {
      {"", R"(tool: missing required arg "command")"},
      {"[]",
       "tool: invalid json input: json: cannot unmarshal array into Go value of type "
       "map[string]interface {}"},
      {R"({"command":"  "})", R"(tool: arg "command" must be non-empty)"},
      {R"({"command":["ls"]})", R"(tool: arg "command" must be string)"},
      {R"({"command":"ls","workdir":3})", R"(tool: arg "workdir" must be string)"},
      {R"({"command":"ls","yield_time_ms":"soon"})",
       R"(tool: arg "yield_time_ms" must be integer)"},
      {R"({"command":"ls","with_escalation":"yes"})",
       R"(tool: arg "with_escalation" must be boolean)"},
      {R"({"command":"ls","sandbox_permissions":true})",
       R"(tool: arg "sandbox_permissions" must be string)"},
      {R"({"command":"ls","justification":{}})", R"(tool: arg "justification" must be string)"},
      {R"({"command":"ls","timeout_ms":2.5})", R"(tool: arg "timeout_ms" must be integer)"},
      {R"({"command":"ls","timeout_ms":1e19})", R"(tool: arg "timeout_ms" is out of int range)"},
      // The first failing reader in the table's order decides.
      {R"({"timeout_ms":"x","yield_time_ms":"y","command":"ls"})",
       R"(tool: arg "yield_time_ms" must be integer)"},
      {R"({"timeout_ms":"x","justification":1})", R"(tool: missing required arg "command")"},
  };
  for (const Case& c : cases) {
    auto runtime = std::make_shared<FakeRuntime>();
    auto got = Bash(runtime)->Call(base::Context::Background(), tool::Call{.Input = c.input});
    ASSERT_FALSE(got.has_value()) << c.input;
    EXPECT_EQ(got.error().Message(), c.want) << c.input;
    // No argument error lets a request through to Run.
    EXPECT_TRUE(runtime->requests.empty()) << c.input;
  }
}

// The input is valid, so only the cancelled context can stop the call; the error is Canceled and
// Run is never reached.
TEST(BashTest, CancelledContextRunsNothing) {
  auto runtime = std::make_shared<FakeRuntime>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto got = Bash(runtime)->Call(ctx, tool::Call{.Input = R"({"command":"ls"})"});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::Canceled));
  EXPECT_TRUE(runtime->requests.empty());
}

TEST(BashTest, Result) {
  struct Case {
    const char* name;
    sandbox::CommandOutcome outcome;
    const char* want;
    bool is_error;
  };
  // The content text and Meta match in every row. IsError follows Err alone, so exit code 2 with
  // Err is an error. A failed run on the sandbox route whose stderr shows a permission denial gets
  // the flag and an error text joining a hint, the stderr and the runtime error. The same failure
  // on the host route, or the same words in a successful run, get neither.
  const Case cases[] = {
      {"success",
       {.Result = {.Stdout = "a<b>\n",
                   .Stderr = "warn",
                   .ExitCode = 0,
                   .Route = "sandbox",
                   .Backend = "bwrap"}},
       R"({"backend":"bwrap","exit_code":0,"route":"sandbox","stderr":"warn","stdout":"a\u003cb\u003e\n"})",
       false},
      {"failure",
       {.Result = {.Stdout = "partial", .ExitCode = 2, .Route = "host", .Backend = "host"},
        .Err = base::Error::New("exit status 2")},
       R"({"backend":"host","error":"exit status 2","exit_code":2,"route":"host","stderr":"",)"
       R"("stdout":"partial"})",
       true},
      {"permission denied in the sandbox",
       {.Result = {.Stderr = "touch: /etc/x: Read-only file system\n",
                   .ExitCode = 1,
                   .Route = "sandbox",
                   .Backend = "bwrap"},
        .Err = base::Error::New("exit status 1")},
       R"({"backend":"bwrap","error":"Sandbox permission denied. Use a writable workspace path )"
       R"(or request elevated permissions.\ntouch: /etc/x: Read-only file system\nexit status 1",)"
       R"("exit_code":1,"route":"sandbox","sandbox_permission_denied":true,)"
       R"("stderr":"touch: /etc/x: Read-only file system\n","stdout":""})",
       true},
      {"the same words on the host are a plain failure",
       {.Result =
            {.Stderr = "Permission denied", .ExitCode = 1, .Route = "host", .Backend = "host"},
        .Err = base::Error::New("exit status 1")},
       R"({"backend":"host","error":"exit status 1","exit_code":1,"route":"host",)"
       R"("stderr":"Permission denied","stdout":""})",
       true},
      {"denial words in a successful run are no failure",
       {.Result = {.Stdout = "permission denied", .Route = "sandbox", .Backend = "bwrap"}},
       R"({"backend":"bwrap","exit_code":0,"route":"sandbox","stderr":"",)"
       R"("stdout":"permission denied"})",
       false},
  };
  // Each case gets its own runtime, with the outcome set before the call.
  for (const Case& c : cases) {
    auto runtime = std::make_shared<FakeRuntime>();
    runtime->outcome = c.outcome;
    auto got = Bash(runtime)->Call(base::Context::Background(),
                                   tool::Call{.ID = "c1", .Input = R"({"command":"x"})"});
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->Name, "BASH") << c.name;
    EXPECT_EQ(got->IsError, c.is_error) << c.name;
    ASSERT_EQ(got->Content.size(), 1U) << c.name;
    EXPECT_EQ(got->Content[0].JSON->Value, c.want) << c.name;
    EXPECT_EQ(base::MustMarshal(base::SortKeys(got->Meta.Get())), c.want) << c.name;
  }
}

TEST(BashTest, Definition) {
  auto bash = Bash(std::make_shared<FakeRuntime>());
  tool::Definition first = bash->Definition();
  const tool::Definition second = bash->Definition();
  EXPECT_EQ(first, second);
  // Editing the first copy's schema must leave the second copy and every later definition
  // untouched.
  first.InputSchema.Mutable()["properties"]["command"]["type"] = "number";
  EXPECT_EQ(second.InputSchema->at("properties").at("command").at("type"), "string");
  EXPECT_EQ(bash->Definition(), second);

  EXPECT_EQ(second.Name, "BASH");
  EXPECT_EQ(second.Description,
            "Run a shell command. Use it for commands that are simpler in the shell than via file "
            "tools.");
  EXPECT_TRUE(second.Metadata.IsAbsent());
  // The whole schema is pinned as sorted-key text, so any change to a description or key shows
  // here.
  EXPECT_EQ(
      base::MustMarshal(base::SortKeys(second.InputSchema.Get())),
      R"({"properties":{)"
      R"("additional_permissions":{"additionalProperties":false,"description":"Only set when )"
      R"(sandbox_permissions is \"with_additional_permissions\". Requests extra permissions while )"
      R"(keeping execution inside the sandbox.","properties":{)"
      R"("file_system":{"additionalProperties":false,"description":"Optional filesystem )"
      R"(permission overlay.","properties":{)"
      R"("read":{"description":"Paths to grant read access to.","items":{"type":"string"},)"
      R"("type":"array"},)"
      R"("write":{"description":"Paths to grant write access to.","items":{"type":"string"},)"
      R"("type":"array"}},"type":"object"},)"
      R"("network":{"additionalProperties":false,"description":"Optional network permission )"
      R"(overlay.","properties":{"enabled":{"description":"Set to true to request network )"
      R"(access.","type":"boolean"}},"type":"object"}},"type":"object"},)"
      R"("command":{"description":"shell command to execute","type":"string"},)"
      R"("justification":{"description":"Only set when sandbox_permissions is )"
      R"(\"require_escalated\". A short user-facing approval question explaining why host )"
      R"(execution is needed.","type":"string"},)"
      R"("prefix_rule":{"description":"Only set when sandbox_permissions is )"
      R"(\"require_escalated\". Suggests a narrow reusable command prefix, for example )"
      R"([\"git\", \"pull\"] or [\"go\", \"test\"].","items":{"type":"string"},"type":"array"},)"
      R"("sandbox_permissions":{"description":"Sandbox permissions for this command. Use )"
      R"(\"with_additional_permissions\" to request a narrow sandboxed filesystem or network )"
      R"(grant, or \"require_escalated\" to request host execution; defaults to )"
      R"(\"use_default\".","enum":["use_default","with_additional_permissions",)"
      R"("require_escalated"],"type":"string"},)"
      R"("with_escalation":{"description":"Deprecated alias for )"
      R"(sandbox_permissions=require_escalated. Request host execution outside the sandbox only )"
      R"(when sandboxed execution cannot complete the task.","type":"boolean"},)"
      R"("workdir":{"description":"Optional working directory.","type":"string"},)"
      R"("yield_time_ms":{"description":"Optional wait window before control returns when )"
      R"(runtime-backed async execution is available.","type":"integer"}},)"
      R"("required":["command"],"type":"object"})");
}

// BASH over the composite runtime the application builds, with the host
// backend asked for: real commands in a real workspace.
class BashOnHostTest : public ::testing::Test {
 protected:
  // The host backend is registered first so that New, asked for "host", can find it; the temporary
  // workspace is the runtime's CWD.
  void SetUp() override {
    sandbox::host::Register();
    auto runtime =
        sandbox::New(sandbox::Config{.CWD = workspace_.path(), .RequestedBackend = "host"});
    ASSERT_TRUE(runtime.has_value()) << runtime.error().Message();
    runtime_ = *runtime;
    bash_ = Bash(runtime_);
  }
  // Close runs only when SetUp got a runtime; a failed ASSERT in SetUp leaves runtime_ null.
  void TearDown() override {
    if (runtime_) {
      EXPECT_TRUE(runtime_->Close().has_value());
    }
  }

  // The content text and the error flag of one call.
  std::pair<std::string, bool> Run(const std::string& input, base::JSONMap metadata = {}) {
    // Argument errors come back with a false flag, so they are told apart by their "error: "
    // prefix.
    auto got = bash_->Call(base::Context::Background(),
                           tool::Call{.Name = "BASH", .Input = input, .Metadata = metadata});
    if (!got) return {"error: " + got.error().Message(), false};
    if (got->Content.size() != 1 || !got->Content[0].JSON) return {"no json part", false};
    return {got->Content[0].JSON->Value, got->IsError};
  }

  base::testkit::TempDir workspace_;
  std::shared_ptr<sandbox::Runtime> runtime_;
  std::shared_ptr<BashTool> bash_;
};

// Route stays "sandbox" while backend is "host": route reports the request's route, backend the
// backend that ran it.
TEST_F(BashOnHostTest, PrintsHi) {
  EXPECT_EQ(Run(R"({"command":"printf hi"})"),
            std::make_pair(std::string(R"({"backend":"host","exit_code":0,"route":"sandbox",)"
                                       R"("stderr":"","stdout":"hi"})"),
                           false));
}

// A non-zero exit keeps both streams and the exit code, adds the runtime's error text, and marks
// the result as an error.
TEST_F(BashOnHostTest, FailureIsAnErrorResult) {
  EXPECT_EQ(Run(R"({"command":"printf partial; echo oops >&2; exit 3"})"),
            std::make_pair(std::string(R"({"backend":"host","error":"exit status 3",)"
                                       R"("exit_code":3,"route":"sandbox","stderr":"oops\n",)"
                                       R"("stdout":"partial"})"),
                           true));
}

// The time limit kills the command: exit code -1, error "signal: killed", and the output printed
// before the kill is kept; exec makes sleep the shell's own process, so the killed process is
// sleep itself.
TEST_F(BashOnHostTest, TimeLimitEndsTheCommand) {
  // A limit of seconds, so that even a busy machine has printed by then.
  EXPECT_EQ(Run(R"({"command":"printf started; exec sleep 120","timeout_ms":4000})"),
            std::make_pair(std::string(R"({"backend":"host","error":"signal: killed",)"
                                       R"("exit_code":-1,"route":"sandbox","stderr":"",)"
                                       R"("stdout":"started"})"),
                           true));
}

// One workspace, two routes: a relative workdir joins the workspace named in sandbox constraints,
// and host constraints without a workdir run in their workspace, so the relative path sub/marker
// resolves there too.
TEST_F(BashOnHostTest, RunsInTheWorkspaceAndOnTheRouteTheConstraintsName) {
  ASSERT_TRUE(base::MkdirAll(workspace_.Join("sub"), 0755).has_value());
  ASSERT_TRUE(base::WriteFile(workspace_.Join("sub/marker"), "in sub", 0644).has_value());

  const sandbox::Constraints in_workspace{
      .Route = "sandbox", .Permission = "workspace_write", .Workspace = workspace_.path()};
  EXPECT_EQ(Run(R"({"command":"cat marker","workdir":"sub"})", Metadata(in_workspace)),
            std::make_pair(std::string(R"({"backend":"host","exit_code":0,"route":"sandbox",)"
                                       R"("stderr":"","stdout":"in sub"})"),
                           false));

  // Host metadata written as plain JSON names no backend, and the result still reports the host
  // backend and the host route.
  Json host = Json::object();
  host["sandbox_constraints"] = Json{
      {"route", "host"}, {"permission", "danger_full_access"}, {"workspace", workspace_.path()}};
  EXPECT_EQ(Run(R"({"command":"cat sub/marker"})", host),
            std::make_pair(std::string(R"({"backend":"host","exit_code":0,"route":"host",)"
                                       R"("stderr":"","stdout":"in sub"})"),
                           false));
}

}  // namespace
}  // namespace nuvrel::sdk::tool::builtin::shell
