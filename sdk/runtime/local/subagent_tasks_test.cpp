/*
 * Tests the local runtime's sub-agent tasks, using a fake runner and a file store that can be made
 * to fail. Each test builds a runtime from the fixture's config and starts a child through
 * StartSubagent. It then drives the child with frames through PublishStream and with runner
 * reports through Wait, Write or Cancel. The checks cover returned snapshots, the in-memory task
 * read under its mutex, and the stored entry. Every runtime a test makes shares the fixture's
 * runner and store, so a second Make rebuilds tasks from the same records, as a restart would.
 */
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/subagent_fakes_test.h"
#include "sdk/runtime/local/task_results.h"
#include "sdk/runtime/local/task_runtime.h"
#include "sdk/runtime/local/testing_test.h"
#include "sdk/task/file/store.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using testing::FakeRunner;
using testing::FlakyStore;

using base::Json;
using std::chrono::milliseconds;

// Builds a running text frame addressed by task id only. The stream defaults to "stdout", so tests
// pass "reasoning" or " STDERR " to check how streams are routed.
stream::Frame TextFrame(std::string task_id, std::string text, std::string stream = "stdout") {
  return {.Ref = {.TaskID = std::move(task_id)},
          .Stream = std::move(stream),
          .Text = std::move(text),
          .Running = true};
}

class SubagentTaskTest : public testing::StoreFixture {
 protected:
  // Wires the fixture's store and fake runner into a fresh runtime. The default mode is passed
  // untrimmed, so a test can check that it is normalised before it reaches the runner.
  std::shared_ptr<Runtime> Make(std::string default_mode = "") {
    RuntimeConfig config = Config();
    config.TaskStore = task_store_;
    config.Subagents = runner_;
    config.DefaultPolicyMode = std::move(default_mode);
    return NewRuntime(std::move(config));
  }

  // Always spawns agent "reviewer" with a space-padded prompt under parent call "call-1". The
  // parent tool becomes the title prefix ("SPAWN reviewer"), and "slash" marks a user-created side
  // subagent.
  base::Result<task::Snapshot> Start(taskRuntime& tasks, std::string parent_tool = "SPAWN",
                                     std::string mode = "") {
    return tasks.StartSubagent(ctx_, session_, ref_, runner_,
                               {.Agent = "reviewer",
                                .Prompt = " review it ",
                                .ParentCall = "call-1",
                                .ParentTool = std::move(parent_tool),
                                .Mode = std::move(mode)});
  }

  // An empty input means a plain wait or cancel. Source "agent_tool" marks a request coming from
  // the model's TASK tool.
  static task::ControlRequest Control(std::string id, std::string input = "",
                                      std::string source = "") {
    return {.TaskID = std::move(id), .Input = std::move(input), .Source = std::move(source)};
  }

  // Starts "s1" before each test so that ref_ names an existing parent session.
  void SetUp() override { session_ = StartSession("s1"); }

  base::testkit::TempDir task_dir_;
  // Setting fail_ on this store makes writes fail with "task store: disk full", as
  // StoreFailureStillReturnsTheRunningTask shows.
  std::shared_ptr<FlakyStore> task_store_ = std::make_shared<FlakyStore>(task_dir_.Join("tasks"));
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  session::Session session_;
  // The parent reference passed to every lookup and control call; its SessionID matches the
  // session started in SetUp.
  const session::SessionRef ref_{
      .AppName = "app", .UserID = "u", .SessionID = "s1", .WorkspaceKey = "ws"};
};

// Reads one string field from a snapshot's result map.
std::string Text(const task::Snapshot& s, const char* key) {
  return taskMapText(s.Result, key);
}

TEST_F(SubagentTaskTest, StartRegistersStoresAndKeepsEarlyFrames) {
  // These frames are emitted during the spawn, before StartSubagent returns, so they must be moved
  // onto the task instead of staying pending.
  runner_->spawn_frames_ = [](const std::string& id) {
    return std::vector<stream::Frame>{TextFrame(id, "looking\n")};
  };
  auto rt = Make(" full_access ");
  auto started = Start(*rt->backgroundTasks());
  ASSERT_TRUE(started) << started.error().Message();

  // A default mode that would make the runner approve the child's requests
  // itself is normalised like every other mode.
  ASSERT_EQ(runner_->spawns_.size(), 1u);
  // The spawned mode is "auto-review", although the default mode given to Make was " full_access
  // ".
  EXPECT_EQ(runner_->spawns_[0].Mode, "auto-review");
  EXPECT_EQ(runner_->spawns_[0].TaskID, started->Ref.TaskID);

  EXPECT_EQ(started->Kind, task::kKindSubagent);
  EXPECT_EQ(started->State, task::kStateRunning);
  EXPECT_TRUE(started->Running);
  EXPECT_EQ(started->Title, "SPAWN reviewer");
  EXPECT_EQ(started->Ref.SessionID, "child-1");
  EXPECT_EQ(started->Ref.TerminalID, "subagent-" + started->Ref.TaskID);
  // One early frame gives event cursor 1; "looking\n" is 8 bytes, so the stdout cursor is 8, while
  // the preview at 99 drops the newline.
  EXPECT_EQ(started->EventCursor, 1);
  EXPECT_EQ(started->StdoutCursor, 8);
  EXPECT_EQ(Text(*started, "output_preview"), "looking");
  // Turn ids are the task id plus ":" and the turn number, which starts at 1.
  EXPECT_EQ(Text(*started, "turn_id"), started->Ref.TaskID + ":1");
  const std::string handle = Text(*started, "handle");
  EXPECT_FALSE(handle.empty());
  EXPECT_EQ(taskMapText(started->Metadata, "source"), "agent_spawn");
  EXPECT_EQ(taskMapText(started->Metadata, "interaction"), "delegated");
  // After a successful start, nothing is left queued for the new id.
  EXPECT_EQ(rt->backgroundTasks()->pendingFrames(started->Ref.TaskID).size(), 0u);

  auto stored = task_store_->Get(ctx_, started->Ref.TaskID);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->Kind, task::kKindSubagent);
  // The handle and turn number are also saved in the stored spec, which is what lets a task be
  // found and rebuilt after a restart.
  EXPECT_EQ(taskSpecString(stored->Spec.Get(), "handle"), handle);
  EXPECT_EQ(taskTurnSeqFromSpec(stored->Spec), 1);
}

TEST_F(SubagentTaskTest, NoFrameIsLostWhileFramesRaceTheStart) {
  constexpr int kFrames = 200;
  // With race_ set, the fake runner's frames may arrive while the start is still registering the
  // task; 20 rounds give the interleavings a chance to differ.
  runner_->race_ = true;
  runner_->spawn_frames_ = [](const std::string& id) {
    std::vector<stream::Frame> frames;
    for (int i = 0; i < kFrames; ++i) frames.push_back(TextFrame(id, "x"));
    return frames;
  };
  auto rt = Make();
  for (int round = 0; round < 20; ++round) {
    auto started = Start(*rt->backgroundTasks());
    ASSERT_TRUE(started) << started.error().Message();
    // Output is compared only after the runner is joined, so every frame of this round has been
    // published.
    runner_->join();
    auto held = rt->backgroundTasks()->lookupSubagent(ctx_, started->Ref.TaskID, ref_);
    ASSERT_TRUE(held) << held.error().Message();
    std::lock_guard lk((*held)->mu);
    // 200 copies of "x" in stdout and 200 recorded frames mean each frame landed exactly once,
    // none lost to the pending queue and none doubled.
    EXPECT_EQ((*held)->stdoutText, std::string(kFrames, 'x')) << "round " << round;
    EXPECT_EQ((*held)->streamFrames.size(), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(rt->backgroundTasks()->pendingFrames(started->Ref.TaskID).size(), 0u);
  }
}

TEST_F(SubagentTaskTest, FramesAndReportsMoveTheTask) {
  auto rt = Make();
  taskRuntime& tasks = *rt->backgroundTasks();
  auto started = Start(tasks);
  ASSERT_TRUE(started) << started.error().Message();
  const std::string id = started->Ref.TaskID;
  auto held = tasks.lookupSubagent(ctx_, id, ref_);
  ASSERT_TRUE(held);
  subagentTask& task = **held;

  // "reasoning" text goes to stdout and " STDERR " goes to stderr despite its spaces and case:
  // stdout ends as "thinking done", and the stderr cursor is 4 for "oops".
  tasks.PublishStream(ctx_, TextFrame(id, "thinking ", "reasoning"));
  tasks.PublishStream(ctx_, TextFrame(id, "oops", " STDERR "));
  // A frame found by the child's session id alone.
  tasks.PublishStream(ctx_, {.Ref = {.SessionID = "child-1"}, .Text = "done"});
  {
    std::lock_guard lk(task.mu);
    EXPECT_EQ(task.stdoutText, "thinking done");
    EXPECT_EQ(task.stderrText, "oops");
    EXPECT_EQ(task.stderrCursor, 4);
    ASSERT_EQ(task.streamFrames.size(), 3u);
    // Recorded frames are re-addressed: the terminal id becomes the turn id and the session id
    // becomes the parent's "s1".
    EXPECT_EQ(task.streamFrames[0].Ref.TerminalID, id + ":1");
    EXPECT_EQ(task.streamFrames[0].Ref.SessionID, "s1");
    EXPECT_FALSE(task.running) << "a text frame sets its running flag";
  }
  // State only: moves the task, is not recorded.
  tasks.PublishStream(ctx_, {.Ref = {.TaskID = id}, .State = "waiting_approval"});
  {
    std::lock_guard lk(task.mu);
    EXPECT_EQ(task.state, task::kStateWaitingApproval);
    EXPECT_EQ(task.streamFrames.size(), 3u);
  }

  // Each row maps a runner report to the expected snapshot. An empty state or "Completed" in other
  // case leaves the state "running" with Running false; only "running" reports Running true.
  const struct {
    const char* state;
    const char* want;
    bool running;
  } reports[] = {{"waiting_approval", "waiting_approval", false},
                 {"", "running", false},
                 {"Completed", "running", false},
                 {"running", "running", true}};
  for (const auto& c : reports) {
    runner_->wait_report_ = {.State = c.state};
    auto waited = tasks.Wait(ctx_, ref_, Control(id));
    ASSERT_TRUE(waited) << waited.error().Message();
    EXPECT_EQ(waited->State, c.want) << c.state;
    EXPECT_EQ(waited->Running, c.running) << c.state;
  }
}

// A child that says a great deal: the task keeps the latest output and
// frames within their bounds, cursors still count everything, and the
// answer the model reads is cut to its head and tail.
TEST_F(SubagentTaskTest, AFloodOfOutputIsKeptWithinBoundsAndTheAnswerIsCut) {
  auto rt = Make();
  taskRuntime& tasks = *rt->backgroundTasks();
  auto started = Start(tasks);
  ASSERT_TRUE(started) << started.error().Message();
  const std::string id = started->Ref.TaskID;
  auto held = tasks.lookupSubagent(ctx_, id, ref_);
  ASSERT_TRUE(held);
  subagentTask& task = **held;

  // 2000 chunks of about 4.1 KB each, roughly 8 MB in all, go far past the kept limits.
  constexpr int kFrames = 2000;
  const std::string filler(4096, 'x');
  std::int64_t total = 0;
  std::string last;
  for (int i = 0; i < kFrames; ++i) {
    last = "chunk-" + std::to_string(i) + ":" + filler;
    total += static_cast<std::int64_t>(last.size());
    tasks.PublishStream(ctx_, TextFrame(id, last));
  }
  {
    std::lock_guard lk(task.mu);
    // The bounds allow up to twice each kept constant, so trimming may lag. The newest chunk must
    // still be kept at the end.
    EXPECT_LE(task.stdoutText.size(), 2 * kSubagentKeptBytes);
    EXPECT_TRUE(task.stdoutText.ends_with(last));
    // Cursors count every byte and frame ever published, not just what is kept: stdout equals the
    // summed chunk sizes and events equals 2000.
    EXPECT_EQ(task.stdoutCursor, total);
    EXPECT_LE(task.streamFrames.size(), 2 * kSubagentKeptFrames);
    EXPECT_LE(task.frameBytes, 2 * kSubagentKeptFrameBytes);
    EXPECT_EQ(task.eventCursorLocked(), kFrames);
  }
  auto streams = rt->Streams();
  // A read with no cursor returns the kept frames, ending at the newest one, plus a cursor at the
  // full totals.
  auto read = streams->Read(ctx_, {.Ref = {.SessionID = "s1", .TaskID = id}});
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_FALSE(read->Frames.empty());
  EXPECT_EQ(read->Frames.back().Text, last);
  EXPECT_EQ(read->Cursor.Stdout, total);
  EXPECT_EQ(read->Cursor.Events, kFrames);
  // Reading again from the returned cursor yields no frames, so a reader that is caught up sees
  // nothing repeated.
  auto at_end = streams->Read(ctx_, {.Ref = {.SessionID = "s1", .TaskID = id},
                                     .Cursor = read->Cursor});
  ASSERT_TRUE(at_end) << at_end.error().Message();
  EXPECT_TRUE(at_end->Frames.empty());

  // An answer of about 1 MiB must be cut to kSubagentResultBytes, keeping its head and tail around
  // the truncation marker.
  const std::string answer = "HEAD " + std::string(1 << 20, 'y') + " TAIL";
  runner_->wait_report_ = {.State = "completed", .Result = answer};
  auto done = tasks.Wait(ctx_, ref_, Control(id));
  ASSERT_TRUE(done) << done.error().Message();
  const std::string result = Text(*done, "result");
  EXPECT_LE(result.size(), static_cast<std::size_t>(kSubagentResultBytes));
  EXPECT_TRUE(result.starts_with("HEAD ")) << result.substr(0, 20);
  EXPECT_TRUE(result.ends_with(" TAIL"));
  EXPECT_THAT(result, ::testing::HasSubstr("\n...[truncated]...\n"));
}

TEST_F(SubagentTaskTest, FollowUpTurns) {
  auto rt = Make();
  taskRuntime& tasks = *rt->backgroundTasks();
  auto started = Start(tasks);
  ASSERT_TRUE(started) << started.error().Message();
  const std::string id = started->Ref.TaskID;

  // A follow-up is refused while the first turn runs, and the error points the caller to TASK wait
  // first.
  auto early = tasks.Write(ctx_, ref_, Control(id, "more"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "sdk/runtime/local: SPAWN task \"" + id +
                                         "\" is running; use TASK wait until completed before "
                                         "TASK write");

  tasks.PublishStream(ctx_, TextFrame(id, "partial"));
  runner_->wait_report_ = {.State = "completed", .Result = " LGTM "};
  auto done = tasks.Wait(ctx_, ref_, Control(id));
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(done->SupportsInput);
  EXPECT_EQ(Text(*done, "result"), "LGTM");

  // Input that is only whitespace counts as no prompt.
  auto empty = tasks.Write(ctx_, ref_, Control(id, " \n"));
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().Message(), ::testing::HasSubstr("requires a follow-up prompt"));

  // A failed follow-up before any output leaves the previous turn.
  runner_->continue_error_ = true;
  // continue_error_ makes the runner's continue call fail with "runner: child busy", and Write
  // returns that error unchanged.
  auto failed = tasks.Write(ctx_, ref_, Control(id, "again"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "runner: child busy");
  auto held = tasks.lookupSubagent(ctx_, id, ref_);
  ASSERT_TRUE(held);
  {
    std::lock_guard lk((*held)->mu);
    // turnSeq 1, "partial" in stdout and one frame show that the failed attempt did not reset turn
    // 1.
    EXPECT_EQ((*held)->turnSeq, 1);
    EXPECT_EQ((*held)->stdoutText, "partial");
    EXPECT_EQ((*held)->streamFrames.size(), 1u);
  }

  runner_->continue_error_ = false;
  auto second = tasks.Write(ctx_, ref_, Control(id, " again\n"));
  ASSERT_TRUE(second) << second.error().Message();
  // continues_ holds two entries, the failed attempt and this one, and this prompt was trimmed to
  // "again".
  ASSERT_EQ(runner_->continues_.size(), 2u);
  EXPECT_EQ(runner_->continues_[1].Prompt, "again");
  EXPECT_EQ(Text(*second, "turn_id"), id + ":2");
  // A new turn resets the output cursors and the recorded frames to start from zero.
  EXPECT_EQ(second->StdoutCursor, 0) << "turn 2 starts with empty output";
  tasks.PublishStream(ctx_, {.Ref = {.TaskID = id},
                             .Text = "hi",
                             .Event = session::Event{.Type = session::kEventTypeAssistant}});
  {
    std::lock_guard lk((*held)->mu);
    ASSERT_EQ((*held)->streamFrames.size(), 1u);
    EXPECT_EQ((*held)->streamFrames[0].Ref.TerminalID, id + ":2");
    // An assistant event published during turn 2 gets that turn's id both as its terminal id and
    // as its event scope's turn id.
    EXPECT_EQ((*held)->streamFrames[0].Event->Scope->TurnID, id + ":2");
  }
}

TEST_F(SubagentTaskTest, CompletedStaysFailedIsReloadedHandlesFindTasks) {
  auto rt = Make();
  taskRuntime& tasks = *rt->backgroundTasks();
  auto started = Start(tasks);
  ASSERT_TRUE(started) << started.error().Message();
  const std::string id = started->Ref.TaskID;
  const std::string handle = Text(*started, "handle");

  runner_->wait_report_ = {.State = "completed", .Result = "ok"};
  ASSERT_TRUE(tasks.Wait(ctx_, ref_, Control(id)));
  auto kept = tasks.lookupSubagent(ctx_, id, ref_);
  ASSERT_TRUE(kept);

  // A handle in other case with "@" names it too, in its own session only.
  std::string mention = " @" + base::ToUpper(handle.substr(0, 1)) + handle.substr(1) + " ";
  auto by_handle = tasks.lookupSubagent(ctx_, mention, ref_);
  ASSERT_TRUE(by_handle) << by_handle.error().Message();
  EXPECT_EQ(*by_handle, *kept);
  auto elsewhere = tasks.lookupSubagent(ctx_, mention, {.SessionID = "s2"});
  ASSERT_FALSE(elsewhere);
  // From another session the lookup fails, and the error quotes the key exactly as given.
  EXPECT_EQ(elsewhere.error().Message(), "sdk/runtime/local: task \"" + mention + "\" not found");

  // A completed task accepts a follow-up, which starts turn 2 before it is reported failed.
  auto retry = tasks.Write(ctx_, ref_, Control(id, "retry"));
  ASSERT_TRUE(retry);
  runner_->wait_report_ = {.State = "failed", .Result = "broke"};
  ASSERT_TRUE(tasks.Wait(ctx_, ref_, Control(id)));
  // Gone from memory, rebuilt from the store by id and by handle.
  for (const std::string& key : {id, "@" + handle}) {
    auto reloaded = tasks.lookupSubagent(ctx_, key, ref_);
    ASSERT_TRUE(reloaded) << reloaded.error().Message();
    // A different pointer proves a fresh object was rebuilt; turnSeq 2 proves the follow-up's turn
    // number was stored.
    EXPECT_NE(*reloaded, *kept);
    std::lock_guard lk((*reloaded)->mu);
    EXPECT_EQ((*reloaded)->state, task::kStateFailed);
    EXPECT_EQ((*reloaded)->turnSeq, 2);
  }

  // A runner failure on a running task interrupts it.
  auto other = Start(tasks);
  ASSERT_TRUE(other);
  // wait_error_ makes the runner's wait fail with "runner: child lost". Wait still succeeds but
  // returns the task as interrupted, with that error in its result.
  runner_->wait_error_ = true;
  auto lost = tasks.Wait(ctx_, ref_, Control(other->Ref.TaskID));
  ASSERT_TRUE(lost) << lost.error().Message();
  EXPECT_EQ(lost->State, task::kStateInterrupted);
  EXPECT_EQ(Text(*lost, "error"),
            "subagent session interrupted during recovery: runner: child lost");
  // An interrupted child never completes: a follow-up is refused as such,
  // kept in memory or rebuilt from its record after a restart.
  auto restarted = Make();
  for (taskRuntime* runtime : {&tasks, restarted->backgroundTasks().get()}) {
    auto follow_up = runtime->Write(ctx_, ref_, Control(other->Ref.TaskID, "and now?"));
    ASSERT_FALSE(follow_up);
    EXPECT_THAT(follow_up.error().Message(), ::testing::HasSubstr("was interrupted"));
    // The refusal must not suggest TASK wait, since waiting can never complete an interrupted
    // child.
    EXPECT_THAT(follow_up.error().Message(), ::testing::Not(::testing::HasSubstr("TASK wait")));
  }

  runner_->wait_error_ = false;
  auto third = Start(tasks);
  ASSERT_TRUE(third);
  // Cancelling a running child returns it stopped, in the cancelled state.
  auto cancelled = tasks.Cancel(ctx_, ref_, Control(third->Ref.TaskID));
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(cancelled->State, task::kStateCancelled);
  EXPECT_FALSE(cancelled->Running);
}

TEST_F(SubagentTaskTest, TasksOfOneTurnGetDistinctHandles) {
  auto rt = Make();
  std::set<std::string> handles;
  // The session header is the one read when the turn began, for every start.
  for (int i = 0; i < 30; ++i) {
    auto started = Start(*rt->backgroundTasks());
    ASSERT_TRUE(started) << started.error().Message();
    // insert().second is false on a repeat, so a duplicate handle fails on the start that produced
    // it.
    EXPECT_TRUE(handles.insert(Text(*started, "handle")).second) << Text(*started, "handle");
  }
}

TEST_F(SubagentTaskTest, RecordsAreRebuilt) {
  auto rt = Make();
  // The fields are padded with spaces to check that rebuilding trims them.
  const task::Entry entry{
      .TaskID = " task-5 ",
      .Kind = task::kKindSubagent,
      .Session = {.SessionID = " s1 "},
      .Title = " SPAWN reviewer ",
      .State = task::kStateRunning,
      .Running = true,
      // Read back from JSON, the turn number is a float.
      .Spec = Json{{"agent", "reviewer"}, {"session_id", "child-5"}, {"turn_seq", 2.0}},
      .Metadata = Json{{"handle", " luna "}, {"turn_seq", 7}}};
  auto task = rt->backgroundTasks()->rehydrateSubagentTask(&entry);
  ASSERT_TRUE(task);
  // The ref's session id comes from the spec's session_id, not from the entry's Session, and the
  // terminal id is "subagent-" plus the trimmed task id.
  EXPECT_EQ(
      task->ref,
      (task::Ref{.TaskID = "task-5", .SessionID = "child-5", .TerminalID = "subagent-task-5"}));
  EXPECT_EQ(task->anchor.SessionID, "child-5");
  EXPECT_EQ(task->handle, "luna");
  EXPECT_EQ(task->title, "SPAWN reviewer");
  // The turn number is read from the spec (2.0), not from the metadata's 7.
  EXPECT_EQ(task->turnSeq, 2);
  EXPECT_TRUE(task->running) << "a task with a runner waits on it";
  EXPECT_EQ(task->runner, runner_);
  // A null entry yields an error, not a task.
  EXPECT_FALSE(rt->backgroundTasks()->rehydrateSubagentTask(nullptr));

  const struct {
    Json value;
    std::int64_t want;
  } seqs[] = {{3, 3}, {2.9, 2}, {"4", 0}, {nullptr, 0}};
  for (const auto& c : seqs) {
    EXPECT_EQ(taskTurnSeqFromSpec(Json{{"turn_seq", c.value}}), c.want) << c.value.dump();
  }
}

TEST_F(SubagentTaskTest, TaskToolCannotWaitOnASideTask) {
  auto rt = Make();
  // Parent tool "slash" marks the child as a user-created side subagent.
  auto started = Start(*rt->backgroundTasks(), "slash");
  ASSERT_TRUE(started) << started.error().Message();
  auto waited =
      rt->backgroundTasks()->Wait(ctx_, ref_, Control(started->Ref.TaskID, "", "agent_tool"));
  ASSERT_FALSE(waited);
  // A wait with source "agent_tool" on a side subagent is refused, and the error names the child
  // by its handle.
  EXPECT_EQ(waited.error().Message(),
            "sdk/runtime/local: TASK wait cannot control user-created side subagent \"" +
                Text(*started, "handle") + "\"");
}

TEST_F(SubagentTaskTest, PendingFramesAreBounded) {
  auto rt = Make();
  taskRuntime& tasks = *rt->backgroundTasks();
  // Frames for an id that has no task yet are queued as pending.
  for (int i = 0; i < 2000; ++i)
    tasks.PublishStream(ctx_, TextFrame("task-999", std::to_string(i)));
  const auto kept = tasks.pendingFrames("task-999");
  ASSERT_EQ(kept.size(), kPendingFramesPerTask);
  // Only the newest frames are kept: "976" through "1999" is 1024 frames, so the oldest 976 were
  // dropped.
  EXPECT_EQ(kept.front().Text, "976");
  EXPECT_EQ(kept.back().Text, "1999");

  // A failed spawn leaves nothing queued for its id.
  runner_->spawn_error_ = true;
  // The failing spawn still emits an early frame for its id, so the check at 435 shows the spawn
  // failure cleared that id's pending frames.
  runner_->spawn_frames_ = [](const std::string& id) {
    return std::vector<stream::Frame>{TextFrame(id, "early")};
  };
  auto failed = Start(tasks);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "runner: no such agent");
  ASSERT_EQ(runner_->spawns_.size(), 1u);
  EXPECT_EQ(tasks.pendingFrames(runner_->spawns_[0].TaskID).size(), 0u);
}

TEST_F(SubagentTaskTest, StoreFailureStillReturnsTheRunningTask) {
  auto rt = Make();
  // Every store write now fails, yet the start must still hand back the running task.
  task_store_->fail_ = true;
  auto started = Start(*rt->backgroundTasks());
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_TRUE(started->Running);
  EXPECT_FALSE(Text(*started, "handle").empty());
  // The store's error is reported in the result under kTaskStoreErrorKey instead of failing the
  // call.
  EXPECT_EQ(Text(*started, kTaskStoreErrorKey), "task store: disk full");
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
