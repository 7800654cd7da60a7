/*
 * Tests how a turn's tools are wrapped into task-backed ones. Wrap passes a tool list through the
 * runtime's wrapToolsForRuntime for run "run-1" and turn "turn-1", with mode "auto-review" and a
 * RecordingApprover. The tests then call the wrapped BASH, SPAWN and TASK tools as the model
 * would. BASH runs on a host sandbox rooted in a temporary directory, while SPAWN and TASK drive
 * FakeRunner, which records the requests, spawns, waits and continues it gets. The free functions
 * of task_tools.h are checked on their own against tables of inputs. Each test gets a fresh
 * runtime from SetUp, with the fixture's FlakyStore as its task store.
 */
#include "sdk/runtime/local/task_tools.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/testing/deadline.h"
#include "base/text/text.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/subagent_fakes_test.h"
#include "sdk/runtime/local/task_results.h"
#include "sdk/runtime/local/task_runtime.h"
#include "sdk/runtime/local/testing_test.h"
#include "sdk/sandbox/host/runtime.h"
#include "sdk/tool/builtin/shell/bash.h"
#include "sdk/tool/builtin/spawn/tool.h"
#include "sdk/tool/builtin/task/task.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using base::Json;
using testing::FakeRunner;
using testing::FlakyStore;

// A tool that only has a name and records its calls.
class NamedTool final : public tool::Tool {
 public:
  // Stands in for any tool the wrapper passes through or only renames.
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  tool::Definition Definition() const override { return {.Name = name_}; }
  base::Result<tool::Result> Call(const base::Context&, const tool::Call& call) override {
    ++calls;
    // The "sync " prefix shows that a result came from this tool's own Call and not from a task.
    return tool::Result{.ID = call.ID, .Name = "sync " + name_};
  }
  int calls = 0;

 private:
  std::string name_;
};

// Records the run approval requests and answers them as told.
class RecordingApprover final : public runtime::ApprovalRequester {
 public:
  base::Result<runtime::ApprovalResponse> RequestApproval(
      const base::Context&, const runtime::ApprovalRequest& request) override {
    requests.push_back(request);
    // The answer is padded with spaces so the sub-agent requester's trimming shows in the
    // "selected" and "allow" it returns.
    return runtime::ApprovalResponse{
        .Outcome = " selected ", .OptionID = " allow ", .Approved = true};
  }
  std::vector<runtime::ApprovalRequest> requests;
};

class TaskToolsTest : public testing::StoreFixture {
 protected:
  TaskToolsTest() {
    // The sandbox is rooted at work_, where the tests also put their gate and marker files; on
    // failure host_ stays null and the test is already marked failed.
    auto host = sandbox::host::New(work_.path());
    EXPECT_TRUE(host) << host.error().Message();
    host_ = host.value_or(nullptr);
  }
  ~TaskToolsTest() override {
    // Closes the sandbox when the test ends; a failure to close is ignored.
    if (host_) (void)host_->Close();
  }
  void SetUp() override {
    session_ = StartSession("s1");
    // Rebuilt for every test, so runner records and tasks never carry over between tests.
    RuntimeConfig config = Config();
    config.TaskStore = task_store_;
    config.Subagents = runner_;
    rt_ = NewRuntime(std::move(config));
  }

  std::vector<std::shared_ptr<tool::Tool>> Wrap(std::vector<std::shared_ptr<tool::Tool>> tools) {
    return rt_->wrapToolsForRuntime(ref_, session_, {.Tools = std::move(tools)}, "auto-review",
                                    approver_, "run-1", "turn-1", nullptr);
  }
  std::shared_ptr<tool::Tool> Find(const std::vector<std::shared_ptr<tool::Tool>>& tools,
                                   std::string_view name) {
    for (const auto& t : tools) {
      if (t->Definition().Name == name) return t;
    }
    return nullptr;
  }
  std::shared_ptr<tool::Tool> Bash() {
    auto bash = tool::builtin::shell::NewBash({.Runtime = host_});
    EXPECT_TRUE(bash);
    // A real BASH on the host sandbox, returned after wrapping, when its calls start tasks.
    return Find(Wrap({*bash}), "BASH");
  }
  std::shared_ptr<tool::Tool> Task() {
    // TASK exists only after wrapping and only when BASH or SPAWN is in the list, so a SPAWN is
    // wrapped along with READ.
    return Find(Wrap({std::make_shared<NamedTool>("READ"), tool::builtin::spawn::New({})}), "TASK");
  }
  std::shared_ptr<tool::Tool> Spawn() {
    return Find(Wrap({tool::builtin::spawn::New({})}), "SPAWN");
  }
  base::Result<tool::Result> CallTool(const std::shared_ptr<tool::Tool>& t, std::string input,
                                      std::string name = "") {
    // The padded call id checks that the wrappers tolerate surrounding spaces; the name defaults
    // to the tool's own definition name.
    return t->Call(ctx_, {.ID = " call-1 ",
                          .Name = name.empty() ? t->Definition().Name : name,
                          .Input = std::move(input)});
  }
  static std::string MetaText(const tool::Result& r, const char* key) {
    return taskMapText(r.Meta, key);
  }

  base::testkit::TempDir work_;
  base::testkit::TempDir task_dir_;
  std::shared_ptr<sandbox::Runtime> host_;
  std::shared_ptr<FlakyStore> task_store_ = std::make_shared<FlakyStore>(task_dir_.Join("tasks"));
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::shared_ptr<RecordingApprover> approver_ = std::make_shared<RecordingApprover>();
  std::shared_ptr<Runtime> rt_;
  session::Session session_;
  const session::SessionRef ref_{
      .AppName = "app", .UserID = "u", .SessionID = "s1", .WorkspaceKey = "ws"};
};

TEST_F(TaskToolsTest, WrappingOrder) {
  // Read from the cases: a non-empty list gains one request_permissions at its end, however many
  // spellings it already had. TASK is added after the list's own tools when BASH, in any case or
  // padding, or SPAWN is present, and an existing TASK is not duplicated. Names come out trimmed.
  const struct {
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{"READ"}, {"READ", "request_permissions"}},
      {{"BASH", "READ"}, {"BASH", "READ", "TASK", "request_permissions"}},
      {{" bash "}, {"bash", "TASK", "request_permissions"}},
      {{"SPAWN", "TASK"}, {"SPAWN", "TASK", "request_permissions"}},
      {{"READ", "request_permissions", "REQUEST_PERMISSIONS"}, {"READ", "request_permissions"}},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<tool::Tool>> tools;
    for (const std::string& name : c.in) {
      // The built-in definitions are shown; a bare BASH keeps its own name.
      if (name == "SPAWN") {
        tools.push_back(tool::builtin::spawn::New({}));
      } else if (name == "TASK") {
        tools.push_back(std::make_shared<tool::builtin::task::Tool>());
      } else {
        tools.push_back(std::make_shared<NamedTool>(name));
      }
    }
    if (!tools.empty()) tools.insert(tools.begin() + 1, nullptr);  // absent entries are dropped
    std::vector<std::string> got;
    for (const auto& t : Wrap(tools)) got.push_back(t->Definition().Name);
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.in);
  }
}

TEST_F(TaskToolsTest, BashWithoutSandboxRunsSynchronously) {
  auto plain = std::make_shared<NamedTool>("BASH");
  auto wrapped = Find(Wrap({plain}), "BASH");
  ASSERT_TRUE(wrapped);
  // Without a sandbox, BASH is still wrapped, yet the call reaches the inner tool once and returns
  // its synchronous result.
  EXPECT_NE(wrapped, plain) << "wrapped even without a sandbox";
  auto result = CallTool(wrapped, R"({"command":"true"})");
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Name, "sync BASH");
  EXPECT_EQ(plain->calls, 1);
}

TEST_F(TaskToolsTest, Yields) {
  const struct {
    const char* args;
    std::int64_t fallback;
    std::int64_t want;
  } cases[] = {
      {R"({})", 7000, 7000},
      {R"({"yield_time_ms":2.9})", 7000, 2},
      {R"({"yield_time_ms":-5})", 7000, 0},
      {R"({"yield_time_ms":"5000"})", 7000, 7000},
      {R"({"yield_time_ms":null})", 0, 0},
      {R"({"yield_time_ms":1500})", 0, 1500},
      {R"({"yield_time_ms":1e300})", 0, 9223372036854},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(taskToolYieldMillis(Json::parse(c.args), c.fallback), c.want) << c.args;
  }
}

TEST_F(TaskToolsTest, BashRunsOnTheHostAsATask) {
  auto bash = Bash();
  ASSERT_TRUE(bash);
  // The wrapped tool still exposes its sandbox, which the policy gate looks up through
  // sandboxRuntimeFromTool.
  EXPECT_EQ(sandboxRuntimeFromTool(bash), host_) << "the policy gate sees the sandbox";
  auto quick = CallTool(bash, R"({"command":" echo hi "})");
  ASSERT_TRUE(quick) << quick.error().Message();
  // A short command finishes within the default wait, so the call reports the completed state and
  // trimmed output directly.
  EXPECT_EQ(MetaText(*quick, "state"), "completed");
  EXPECT_EQ(MetaText(*quick, "result"), "hi");

  // It goes on once the test opens its gate (or after a minute); its yield
  // is seconds, so that even a busy machine has printed by then.
  const std::string gate = work_.Join("gate");
  // Loops until the gate file exists, for at most 600 rounds of 0.1 s, about a minute.
  auto slow = CallTool(bash, R"({"command":"echo started; i=0; while [ ! -e ')" + gate +
                                 R"(' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done",)"
                                 R"("yield_time_ms":3000})");
  ASSERT_TRUE(slow) << slow.error().Message();
  EXPECT_EQ(MetaText(*slow, "state"), "running");
  const std::string id = MetaText(*slow, "task_id");
  EXPECT_THAT(id, ::testing::StartsWith("task-"));
  // What the command has printed comes with the running task: with this
  // result, or, when a busy machine started it late, with the first wait
  // after it printed.
  std::string preview = MetaText(*slow, "output_preview");
  // Polls TASK wait with short yields until some preview arrives; a failed poll stores its error
  // message instead, so the comparison below shows it.
  ASSERT_TRUE(base::testkit::WaitUntil([&] {
    if (!preview.empty()) return true;
    auto polled =
        CallTool(Task(), R"({"action":"wait","task_id":")" + id + R"(","yield_time_ms":100})");
    preview = polled ? MetaText(*polled, "output_preview") : polled.error().Message();
    return !preview.empty();
  }));
  EXPECT_EQ(preview, "started");
  // Opening the gate lets the loop end, so the long wait below sees the task complete.
  ASSERT_TRUE(base::WriteFile(gate, "", 0644));

  auto done =
      CallTool(Task(), R"({"action":"wait","task_id":")" + id + R"(","yield_time_ms":10000})");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(MetaText(*done, "state"), "completed");
  EXPECT_EQ(MetaText(*done, "action"), "wait");
  // The wait's yield is echoed in the result's meta as given.
  EXPECT_EQ(done->Meta->at("yield_time_ms"), 10000);
}

// A call interrupted while its command still runs in the foreground ends
// the command with it and reports that end; a command the model already
// holds as a task keeps running.
TEST_F(TaskToolsTest, AnInterruptedBashCallEndsItsCommand) {
  auto bash = Bash();
  ASSERT_TRUE(bash);
  const std::string started = work_.Join("started");
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Cancels the call's context once the command has touched its marker file, so the cancel lands
  // while the command runs in the foreground; the jthread joins when the test ends.
  std::jthread canceller([&, cancel = cancel] {
    base::testkit::WaitUntil([&] { return base::Exists(started); }, std::chrono::seconds(60));
    cancel();
  });
  // The call holds the command in the foreground until the cancel, however
  // late a busy machine starts it.
  const auto foreground = base::testkit::Deadline(std::chrono::seconds(120));
  auto interrupted =
      bash->Call(ctx, {.ID = "call-1",
                       .Name = "BASH",
                       .Input = Json{{"command", "touch " + started + "; sleep 300; echo late"},
                                     {"yield_time_ms", foreground.count()}}
                                    .dump()});
  ASSERT_TRUE(interrupted) << interrupted.error().Message();
  EXPECT_EQ(MetaText(*interrupted, "state"), "cancelled") << interrupted->Meta->dump();
  // The interrupted call returns a result and not an error, with the cancelled state and IsError
  // set.
  EXPECT_TRUE(interrupted->IsError);

  // A yield of 100 ms returns while the command sleeps, so the model now holds it as a task; this
  // call uses ctx_, not the cancelled context.
  auto held = CallTool(bash, R"({"command":"sleep 2; echo kept","yield_time_ms":100})");
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_EQ(MetaText(*held, "state"), "running");
  auto done = CallTool(Task(), R"({"action":"wait","task_id":")" + MetaText(*held, "task_id") +
                                   R"(","yield_time_ms":20000})");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(MetaText(*done, "state"), "completed");
  EXPECT_EQ(MetaText(*done, "result"), "kept");
}

TEST_F(TaskToolsTest, ArgumentErrors) {
  auto bash = Bash();
  auto spawn = Spawn();
  auto task = Task();
  ASSERT_TRUE(bash && spawn && task);
  const struct {
    std::shared_ptr<tool::Tool> tool;
    const char* input;
    const char* want;  // a prefix of the error
  } cases[] = {
      {bash, "  \n", "tool: arg \"command\" is required"},
      {bash, "null", "tool: arg \"command\" is required"},
      {bash, R"({"command":"  "})", "tool: arg \"command\" is required"},
      {bash, R"({"command":7})", "tool: arg \"command\" is required"},
      {bash, "[1]", "json: "},
      {spawn, R"({"agent":"self"})", "tool: arg \"prompt\" is required"},
      {spawn, R"({"prompt":"p","model":"x"})", "tool: arg \"model\" is not supported"},
      {task, R"({"task_id":"task-1"})", "tool: arg \"action\" is required"},
      {task, R"({"action":"wait"})", "tool: arg \"task_id\" is required"},
      {task, R"({"action":" Peek ","task_id":"task-1"})", "tool: invalid action \"Peek\""},
      {task, R"({"action":"wait","task_id":"task-404","extra":1})",
       "sdk/runtime/local: task \"task-404\" not found"},
  };
  for (const auto& c : cases) {
    auto got = CallTool(c.tool, c.input);
    ASSERT_FALSE(got) << c.input;
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.want)) << c.input;
  }
}

TEST_F(TaskToolsTest, SpawnAndTaskControlTheChild) {
  auto spawn = Spawn();
  auto task = Task();
  ASSERT_TRUE(spawn && task);
  // With no agent, or " SELF " in any case or padding, the agent is "self"; the prompt comes back
  // trimmed and the child is left running.
  for (const char* input : {R"({"prompt":" look "})", R"({"agent":" SELF ","prompt":"look"})"}) {
    auto started = CallTool(spawn, input);
    ASSERT_TRUE(started) << started.error().Message();
    EXPECT_EQ(MetaText(*started, "agent"), "self");
    EXPECT_EQ(MetaText(*started, "prompt"), "look");
    EXPECT_EQ(MetaText(*started, "state"), "running");
  }
  ASSERT_EQ(runner_->requests_.size(), 2u);
  EXPECT_EQ(runner_->requests_[0].Agent, "self");
  EXPECT_EQ(runner_->requests_[1].Agent, "self");
  // The mode passed to Wrap reaches the runner, and every spawn gets an approval requester from
  // the run's approver.
  EXPECT_EQ(runner_->spawns_[0].Mode, "auto-review");
  ASSERT_TRUE(runner_->spawns_[0].ApprovalRequester);

  auto started = CallTool(spawn, R"({"agent":"reviewer","prompt":"look"})");
  ASSERT_TRUE(started);
  const std::string handle = MetaText(*started, "task_id");
  const std::string control = R"(","task_id":")" + handle + R"("})";

  // Wait without a yield waits 7 s, " WAIT " counts as wait.
  auto waited = CallTool(task, R"({"action":" WAIT ","extra":true,"task_id":")" + handle + "\"}");
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_EQ(runner_->waits_.back(), 7000);
  EXPECT_EQ(MetaText(*waited, "action"), "wait");

  // The runner now reports the child completed, and the write that follows continues it with the
  // trimmed input as its prompt and a zero yield.
  runner_->wait_report_ = {.State = "completed", .Result = "done"};
  ASSERT_TRUE(CallTool(task, R"({"action":"wait)" + control));
  auto written = CallTool(task, R"({"action":"write","input":"y\n)" + control);
  ASSERT_TRUE(written) << written.error().Message();
  ASSERT_EQ(runner_->continues_.size(), 1u);
  EXPECT_EQ(runner_->continues_[0].Prompt, "y");
  EXPECT_EQ(runner_->continues_[0].YieldTimeMS, 0);
  EXPECT_EQ(MetaText(*written, "input"), "y");

  auto cancelled = CallTool(task, R"({"action":"cancel)" + control);
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(MetaText(*cancelled, "state"), "cancelled");
  // A cancel reports no yield_time_ms in its meta.
  EXPECT_FALSE(cancelled->Meta->contains("yield_time_ms"));
}

TEST_F(TaskToolsTest, ChildApprovalsAreAskedUnderTheAgentsName) {
  auto requester = newSubagentApprovalRequester(approver_, session_, ref_);
  ASSERT_TRUE(requester);
  // With no run requester there is nothing to forward to, so no sub-agent requester is made.
  EXPECT_FALSE(newSubagentApprovalRequester(nullptr, session_, ref_));

  const struct {
    subagent::ApprovalToolCall call;
    const char* want_name;
    const char* want_input;
  } cases[] = {
      // A child cannot pass for one of our tools by naming it.
      {{.ID = " c1 ",
        .Name = " READ ",
        .Kind = "read",
        .Title = "cat x",
        .RawInput = Json{{"p", 1}}},
       "reviewer:READ",
       R"({"p":1})"},
      {{.Name = "unknown", .Title = " Run ls "}, "reviewer:Run ls", ""},
      {{.Name = "", .Kind = "edit"}, "reviewer:edit", ""},
      {{}, "reviewer:UNKNOWN", ""},
  };
  for (const auto& c : cases) {
    approver_->requests.clear();
    auto answer = requester->RequestSubagentApproval(
        ctx_, {.SessionRef = {.SessionID = "child"},
               .TaskID = " task-7 ",
               .Agent = " reviewer ",
               .Mode = " full_access ",
               .ToolCall = c.call,
               .Options = {{.ID = " allow ", .Name = " Allow ", .Kind = " allow_once "}}});
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(*answer, (subagent::ApprovalResponse{
                           .Outcome = "selected", .OptionID = "allow", .Approved = true}));
    ASSERT_EQ(approver_->requests.size(), 1u);
    const runtime::ApprovalRequest& got = approver_->requests[0];
    // The child's session ref is not used: the question is asked in the parent's session, with the
    // trimmed mode.
    EXPECT_EQ(got.SessionRef.SessionID, "s1") << "asked in the parent's session";
    EXPECT_EQ(got.Mode, "full_access");
    EXPECT_EQ(got.Tool.Name, c.want_name);
    EXPECT_EQ(got.Call.Name, c.want_name);
    EXPECT_EQ(got.Call.Input, c.want_input);
    ASSERT_TRUE(got.Approval);
    EXPECT_EQ(got.Approval->ToolCall.Name, c.want_name);
    EXPECT_EQ(got.Approval->ToolCall.Kind, base::TrimSpace(c.call.Kind));
    EXPECT_EQ(got.Approval->ToolCall.Title, base::TrimSpace(c.call.Title));
    ASSERT_EQ(got.Approval->Options.size(), 1u);
    EXPECT_EQ(got.Approval->Options[0].Kind, "allow_once");
    // The metadata carries the trimmed task id, the "subagent" scope, and the name the child
    // claimed without the agent prefix.
    EXPECT_EQ(got.Metadata->at("task_id"), "task-7");
    EXPECT_EQ(got.Metadata->at("scope"), "subagent");
    EXPECT_EQ(got.Metadata->at("claimed_tool_name"),
              std::string(c.want_name).substr(std::string("reviewer:").size()));
  }
}

TEST_F(TaskToolsTest, ConstraintsFromMetadata) {
  const struct {
    Json metadata;
    const char* permission;
  } cases[] = {
      {Json{{"sandbox_constraints", {{"permission", " read_only "}}}}, "read_only"},
      {Json{{"sandbox_constraints", nullptr}}, ""},
      {Json{{"sandbox_constraints", "strict"}}, ""},
      {Json::object(), ""},
      {Json(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constraintsFromMetadata(c.metadata).Permission, c.permission) << c.metadata.dump();
  }
}

TEST_F(TaskToolsTest, DefinitionsMatchTheGoldenFile) {
  auto bash = tool::builtin::shell::NewBash({.Runtime = host_});
  ASSERT_TRUE(bash);
  auto wrapped = Wrap(
      {*bash, tool::builtin::spawn::New({{.Name = " reviewer ", .Description = " Reviews diffs "},
                                         {.Name = "scout"},
                                         {.Name = "  "}})});
  Json got = Json::array();
  for (const auto& t : wrapped) {
    // request_permissions is left out, so the golden file holds only BASH, SPAWN and TASK.
    if (t->Definition().Name == "request_permissions") continue;
    got.push_back(tool::ToJson(t->Definition()));
  }
  std::ifstream in(std::string(NUVREL_TESTDATA_DIR) + "/task_tool_definitions.json");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  // Compares parsed JSON, so the file's layout does not matter; on a mismatch the indented dump
  // shows the definitions as they are now.
  EXPECT_EQ(got, Json::parse(text.str())) << got.dump(2);
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
