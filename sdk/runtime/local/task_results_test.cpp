/*
 * Tests for the task tool results: each builds task snapshots with the Bash helper, feeds them to
 * taskSnapshotToolResult, taskToolPayload, taskVisibleID, taskToolMeta, taskToolResultEventMeta or
 * the compaction functions, and compares the JSON or text that comes back. The payload cases show
 * which result entries the model sees, and under which state or kind. The compaction cases pin the
 * byte arithmetic of the cuts. The last test checks that a cut through a UTF-8 character still
 * encodes as valid JSON.
 */
#include "sdk/runtime/local/task_results.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "sdk/runtime/local/testing_test.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using base::Json;
using testing::J;

// The id " task-7 " is padded on purpose, so every expected "task-7" shows the id being trimmed.
// The snapshot starts with SupportsCancel true, and `result` is parsed as the task's Result map.
task::Snapshot Bash(std::string state, bool running, std::string_view result = "{}") {
  return task::Snapshot{
      .Ref = {.TaskID = " task-7 ", .SessionID = "exec-1", .TerminalID = "term-1"},
      .Kind = task::kKindBash,
      .State = std::move(state),
      .Running = running,
      .SupportsCancel = true,
      .Result = J(result)};
}

// Returns a null Json when the part is missing, so a failed expectation does not also crash the
// test. The part's encoded text is parsed again so it can be compared as JSON.
Json Payload(const tool::Result& result) {
  EXPECT_EQ(result.Content.size(), 1u);
  if (result.Content.empty() || !result.Content[0].JSON) return Json();
  EXPECT_EQ(result.Content[0].Kind, model::kPartJSON);
  return J(result.Content[0].JSON->Value);
}

// The whole result for one running and one finished shell task: payload,
// the meta merged from the task's maps and the payload, ids and flags.
TEST(TaskSnapshotToolResult, RunningAndFinishedShellTasks) {
  // The padded name and call id come back trimmed in the result's Name and ID.
  const tool::Definition def{.Name = " BASH "};
  const tool::Call call{.ID = " call-1 "};

  task::Snapshot running = Bash("running", true, R"({"task_id":"task-7","state":"running",
      "output_preview":" a\nb ","supports_input":true,"supports_cancel":true})");
  // A running shell task's stdout cursor shows up in the payload as stdout_cursor.
  running.StdoutCursor = 4;
  running.Metadata = J(R"({"task_kind":"bash","state":"stale"})");
  const tool::Result r1 = taskSnapshotToolResult(def, call, running);
  EXPECT_EQ(r1.ID, "call-1");
  EXPECT_EQ(r1.Name, "BASH");
  EXPECT_FALSE(r1.IsError);
  EXPECT_EQ(Payload(r1), J(R"({"output_preview":"a\nb","running":true,"state":"running",
      "stdout_cursor":4,"supports_cancel":true,"supports_input":true,"task_id":"task-7",
      "terminal_id":"term-1"})"));
  // Meta holds the result's untrimmed preview, which the payload trims. The metadata's "stale"
  // state gives way to "running", and tool_call_id and tool_name are added.
  EXPECT_EQ(base::SortKeys(r1.Meta.Get()),
            J(R"({"output_preview":" a\nb ","running":true,"state":"running","stdout_cursor":4,
      "supports_cancel":true,"supports_input":true,"task_id":"task-7","task_kind":"bash",
      "terminal_id":"term-1","tool_call_id":"call-1","tool_name":"BASH"})"));
  // Everything goes into Meta; the result's Metadata stays empty.
  EXPECT_TRUE(r1.Metadata.Empty());

  // A finished task loses supports_cancel even when its result claims it. The error is trimmed,
  // and stdout and stderr are merged into "result". The terminal id comes from the snapshot's
  // Terminal ("term-2") rather than its Ref.
  task::Snapshot done = Bash("failed", false, R"({"stdout":"x","stderr":"boom","exit_code":3,
      "error":" exit status 3 ","sandbox_permission_denied":false,"supports_cancel":true})");
  done.Terminal.TerminalID = "term-2";
  const tool::Result r2 = taskSnapshotToolResult(def, call, done);
  EXPECT_TRUE(r2.IsError);
  EXPECT_EQ(Payload(r2), J(R"({"error":"exit status 3","exit_code":3,"result":"x\nstderr:\nboom",
      "running":false,"sandbox_permission_denied":false,"state":"failed","supports_cancel":false,
      "task_id":"task-7","terminal_id":"term-2"})"));
  EXPECT_EQ(r2.Meta->at("terminal_id"), "term-2");
  EXPECT_EQ(r2.Meta->at("stdout"), "x");  // the task's own entries stay in meta
}

// Among finished states, only "completed" clears the error flag; running states never set it, for
// either kind.
TEST(TaskSnapshotToolResult, ErrorFlagFollowsTheState) {
  struct Case {
    std::string state;
    bool running;
    bool error;
  };
  const std::vector<Case> cases = {{"completed", false, false}, {"failed", false, true},
                                   {"cancelled", false, true},  {"interrupted", false, true},
                                   {"running", true, false},    {"waiting_approval", true, false}};
  for (const Case& c : cases) {
    for (const char* kind : {task::kKindBash, task::kKindSubagent}) {
      task::Snapshot snapshot = Bash(c.state, c.running);
      snapshot.Kind = kind;
      EXPECT_EQ(taskSnapshotToolResult({}, {}, snapshot).IsError, c.error) << c.state << kind;
    }
  }
}

TEST(TaskToolPayload, ShellTaskEntriesUnderTheirConditions) {
  struct Case {
    std::string name;
    task::Snapshot snapshot;
    // Every payload carries task_id, state and running, so the cases erase them and compare the
    // rest.
    std::string want;  // the payload less task_id, state, running
  };
  // The result's explicit false beats the snapshot's SupportsCancel while the task runs.
  task::Snapshot no_cancel = Bash("running", true, R"({"supports_cancel":false})");
  // A blank "result" entry is ignored, and the final output is built from the two streams instead.
  task::Snapshot ok_warn =
      Bash("completed", false, R"({"result":"  ","stdout":" ok ","stderr":"warn"})");
  // A blank handle in the result falls back to the metadata's "h1"; agent comes from the result.
  task::Snapshot handles = Bash("completed", false, R"({"handle":" ","agent":"a1"})");
  handles.Metadata = J(R"({"handle":"h1","mention":"@h1"})");
  const std::vector<Case> cases = {
      {"exit code 0 is present", Bash("completed", false, R"({"exit_code":0})"),
       R"({"exit_code":0,"supports_cancel":false,"terminal_id":"term-1"})"},
      {"result false beats the flag while running", no_cancel,
       R"({"supports_cancel":false,"terminal_id":"term-1"})"},
      {"finished never cancels", Bash("completed", false),
       R"({"supports_cancel":false,"terminal_id":"term-1"})"},
      {"final output from both streams", ok_warn,
       R"({"result":"ok\nstderr:\nwarn","supports_cancel":false,"terminal_id":"term-1"})"},
      {"handle, mention, agent from result or metadata", handles,
       R"({"agent":"a1","handle":"h1","mention":"@h1","supports_cancel":false,"terminal_id":"term-1"})"},
      {"preview and input only while running",
       Bash("completed", false, R"({"output_preview":"p","supports_input":true})"),
       R"({"supports_cancel":false,"terminal_id":"term-1"})"},
      {"store error always shown", Bash("running", true, R"({"store_error":" disk full "})"),
       R"({"store_error":"disk full","supports_cancel":true,"terminal_id":"term-1"})"},
  };
  for (const Case& c : cases) {
    Json got = taskToolPayload(c.snapshot);
    got.erase("task_id");
    got.erase("state");
    got.erase("running");
    EXPECT_EQ(base::SortKeys(got), J(c.want)) << c.name;
  }
}

TEST(TaskToolPayload, SubagentShowsItsHandleAndNoCursors) {
  struct Case {
    std::string result;
    std::string metadata;
    std::string id;
  };
  // Cases show the fallbacks: the result's handle, then the metadata's handle once the result's is
  // blank, then the task id.
  const std::vector<Case> cases = {{R"({"handle":" @Reviewer "})", "{}", "reviewer"},
                                   {R"({"handle":" "})", R"({"handle":"@Helper"})", "helper"},
                                   {"{}", "{}", "task-7"}};
  for (const Case& c : cases) {
    task::Snapshot snapshot = Bash("running", true, c.result);
    snapshot.Kind = task::kKindSubagent;
    snapshot.Metadata = J(c.metadata);
    // The cursor is set so that its absence from a sub-agent payload is meaningful.
    snapshot.StdoutCursor = 9;
    EXPECT_EQ(taskVisibleID(snapshot), c.id);
    EXPECT_EQ(taskToolPayload(snapshot), J(base::MustMarshal(Json{{"task_id", c.id},
                                                                  {"state", "running"},
                                                                  {"running", true},
                                                                  {"supports_cancel", true}})));
  }
  // A finished sub-agent's payload keeps only its stdout as "result", with no exit_code. Its meta
  // is the prompt alone.
  task::Snapshot done =
      Bash("completed", false, R"({"stdout":"all good","exit_code":0,"prompt":"p2"})");
  done.Kind = task::kKindSubagent;
  EXPECT_EQ(taskToolPayload(done),
            J(R"({"task_id":"task-7","state":"completed","running":false,"result":"all good"})"));
  EXPECT_EQ(taskToolMeta(done), J(R"({"prompt":"p2"})"));
}

TEST(TaskToolResultEventMeta, NamesTheActionAndTheInputOfWrites) {
  task::Snapshot snapshot = Bash("running", true);
  const base::JSONMap given = J(R"({"keep":1,"nuvrel":{"old":true}})");
  // " Write " is trimmed and lower-cased to "write", so the input is kept, trimmed to "yes". The
  // old "nuvrel" object is replaced whole, while "keep" survives.
  EXPECT_EQ(taskToolResultEventMeta(given, " Write ", " yes \n", snapshot),
            J(R"({"keep":1,"nuvrel":{"version":1,"runtime":{"tool":{"name":"TASK","action":"write",
                 "target_kind":"bash","target_id":"task-7","input":"yes"}}}})"));
  // With any action other than write, the input is dropped.
  EXPECT_EQ(taskToolResultEventMeta({}, "wait", "ignored", snapshot),
            J(R"({"nuvrel":{"version":1,"runtime":{"tool":{"name":"TASK","action":"wait",
                 "target_kind":"bash","target_id":"task-7"}}}})"));
  EXPECT_EQ(given->at("nuvrel"), J(R"({"old":true})"));  // the caller's map is untouched
}

TEST(TaskOutputCompaction, CutsCountBytes) {
  const std::string exact(1600, 'x');
  EXPECT_EQ(compactFinalOutput(exact, ""), exact);
  // For 2000 bytes against 1600: the head is half, 800 bytes, and the tail is 1600 - 800 - 19 =
  // 781 bytes.
  std::string long_text = std::string(800, 'h') + std::string(400, 'm') + std::string(800, 't');
  const std::string cut = compactFinalOutput(long_text, "");
  EXPECT_EQ(cut.size(), 1600u);
  EXPECT_EQ(cut, std::string(800, 'h') + "\n...[truncated]...\n" + std::string(781, 't'));
  // A limit of 0 leaves the text as it is.
  EXPECT_EQ(compactBlock("abc", 0), "abc");
  // With a limit of 4, the head is 2 bytes and the tail, 4 - 2 - 19, floors at 0, so the result is
  // 21 bytes, longer than the limit.
  EXPECT_EQ(compactBlock("abcdefghij", 4), "ab\n...[truncated]...\n");  // tail floors at 0
  // Blank stdout drops out, leaving only the heading and the trimmed stderr.
  EXPECT_EQ(compactFinalOutput(" \n", " err "), "stderr:\nerr");
  EXPECT_EQ(compactFinalOutput("", ""), "");

  const std::string line160(160, 'y');
  EXPECT_EQ(compactLine(" " + line160 + " "), line160);
  // This line is 161 bytes: it keeps 70 + 71 bytes around the 19-byte marker, 160 in all.
  const std::string line161 = std::string(70, 'a') + std::string(20, 'b') + std::string(71, 'c');
  EXPECT_EQ(compactLine(line161),
            std::string(70, 'a') + " ...[truncated]... " + std::string(71, 'c'));
  EXPECT_EQ(compactLine(line161).size(), 160u);
}

TEST(TaskOutputCompaction, PreviewKeepsTheLastThreeLines) {
  struct Case {
    std::string out, err, want;
  };
  // Blank lines are skipped, stderr lines come after stdout lines with their prefix, and an
  // all-blank output gives "".
  const std::vector<Case> cases = {
      {"a\nb\nc\nd\n", "", "b\nc\nd"},
      {"a\n\n  \nb\n", " x\ny ", "b\nstderr: x\nstderr: y"},
      {"", "only\n", "stderr: only"},
      {" \n ", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(taskOutputPreview(c.out, c.err), c.want) << c.out;
}

// A cut through a multi-byte character reaches the model as U+FFFD in valid
// JSON rather than failing the encoder.
TEST(TaskOutputCompaction, CutUtf8BecomesReplacementCharacter) {
  std::string text;
  while (text.size() < 2000) text += "\xC3\xA9";  // é, two bytes each
  // That makes 2001 bytes: the 800-byte head ends halfway through an é, and so does the start of
  // the 781-byte tail.
  text = "x" + text;                              // so the head cut lands mid-character
  task::Snapshot snapshot = Bash("completed", false, base::MustMarshal(Json{{"stdout", text}}));
  const tool::Result result = taskSnapshotToolResult({.Name = "BASH"}, {}, snapshot);
  ASSERT_EQ(result.Content.size(), 1u);
  const std::string& encoded = result.Content[0].JSON->Value;
  // The replacement character appears escaped in the encoded text.
  EXPECT_NE(encoded.find("\\ufffd"), std::string::npos);
  EXPECT_TRUE(base::ValidJson(encoded));
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
