/*
 * Tests the stream service that serves background task output to readers outside the agent's tool
 * calls. Each test builds a runtime through the fixture's Restart, starts shell or sub-agent
 * tasks, and reads them through Read, Subscribe, Wait, Kill and Release. Follow drains a
 * subscription into Items, one per frame or error. That lets the tests check that the last item is
 * the closing frame or an error, and that nothing follows a declined item. Several tests cover
 * tasks that are no longer in memory and are answered from the fixture's store_, including a shell
 * task that recovery marked interrupted after a restart.
 */
#include "sdk/runtime/local/task_streams.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sdk/runtime/local/task_results.h"
#include "sdk/runtime/local/tasks_fixture_test.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using base::Json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::J;

// Passed as StartBash's third argument for short commands; the tests then expect those tasks to
// have ended, with an exit code, by their first read.
constexpr base::Duration kLong = seconds(10);

// One item a subscription hands its consumer: the frame, and the error's message, which is empty
// when the item carried no error.
struct Item {
  stream::Frame frame;
  std::string error;
};

class TaskStreamTest : public testing::TasksFixture {
 protected:
  // The runtime's stream service cast to the concrete streamService so the tests reach its
  // members; if Streams() returns another type, the EXPECT fails and the null result stops the
  // test at its first use.
  std::shared_ptr<streamService> Streams(Runtime& rt) {
    auto service = std::dynamic_pointer_cast<streamService>(rt.Streams());
    EXPECT_NE(service, nullptr);
    return service;
  }

  // A ref by task id in session " s1 "; the padding checks that the service trims the session id,
  // which the first test sees when the snapshot's ref comes back as "s1".
  stream::Ref Task(std::string id) { return {.SessionID = " s1 ", .TaskID = std::move(id)}; }

  // Every item of the subscription, or the first `take` when the consumer
  // declines after those.
  std::vector<Item> Follow(streamService& streams, const stream::Ref& ref, std::size_t take = 0) {
    std::vector<Item> items;
    // The callback's return value decides whether the subscription goes on: with take 1, the first
    // push makes the size 1, 1 < 1 is false, and the consumer declines; take 0 never declines.
    streams.Subscribe(ctx_, {.Ref = ref})([&](stream::Frame frame, base::Error err) {
      items.push_back({std::move(frame), err ? err.Message() : ""});
      return take == 0 || items.size() < take;
    });
    return items;
  }

  // The subscription's text in order; the closing frame adds nothing since its Text is empty.
  static std::string Joined(const std::vector<Item>& items) {
    std::string out;
    for (const Item& item : items) out += item.frame.Text;
    return out;
  }
};

TEST_F(TaskStreamTest, ShellOutputIsReadByTheReadersCursor) {
  auto rt = Restart();
  auto done = StartBash(*rt, "printf abc; printf err >&2", kLong);
  ASSERT_TRUE(done) << done.error().Message();
  const std::string id = done->Ref.TaskID;
  ASSERT_EQ(rt->backgroundTasks()->registeredBash(id), nullptr) << "served from the store";
  auto streams = Streams(*rt);

  // A default cursor and one with every offset negative both return the whole output, so a
  // negative position reads from the start.
  for (const stream::Cursor from : {stream::Cursor{}, stream::Cursor{-5, -1, -2}}) {
    auto read = streams->Read(ctx_, {.Ref = Task(id), .Cursor = from});
    ASSERT_TRUE(read) << read.error().Message();
    ASSERT_EQ(read->Frames.size(), 2u);
    EXPECT_EQ(read->Frames[0].Stream, "stdout");
    EXPECT_EQ(read->Frames[0].Text, "abc");
    EXPECT_EQ(read->Frames[1].Stream, "stderr");
    EXPECT_EQ(read->Frames[1].Text, "err");
    // The returned cursor counts bytes per stream: "abc" and "err" are 3 bytes each, so a read
    // from this cursor starts past both.
    EXPECT_EQ(read->Cursor, (stream::Cursor{.Stdout = 3, .Stderr = 3}));
    EXPECT_EQ(read->Ref.SessionID, "s1");
    EXPECT_FALSE(read->Running);
    EXPECT_EQ(read->ExitCode, 0);
  }
  // Reading at the end returns no frames and hands back the same cursor, so a poller can repeat it
  // safely.
  auto at_end = streams->Read(ctx_, {.Ref = Task(id), .Cursor = {.Stdout = 3, .Stderr = 3}});
  ASSERT_TRUE(at_end) << at_end.error().Message();
  EXPECT_TRUE(at_end->Frames.empty());
  EXPECT_EQ(at_end->Cursor, (stream::Cursor{.Stdout = 3, .Stderr = 3}));

  // By terminal id alone, through the store.
  const std::string terminal = store_->Get(ctx_, id)->Terminal.TerminalID;
  ASSERT_FALSE(terminal.empty());
  // A terminal id without a task id is resolved through the store, and the snapshot names the task
  // it found.
  auto by_terminal = streams->Read(ctx_, {.Ref = {.SessionID = "s1", .TerminalID = terminal}});
  ASSERT_TRUE(by_terminal) << by_terminal.error().Message();
  EXPECT_EQ(by_terminal->Ref.TaskID, id);
  EXPECT_EQ(rt->backgroundTasks()->registeredBash(id), nullptr) << "rebuilt for that call only";

  // Each bad ref fails with its exact message: no session, neither id, an unknown terminal, and a
  // real task id asked under another session, which reads as not found.
  const struct {
    stream::Ref ref;
    std::string error;
  } bad[] = {
      {{.TaskID = id}, "sdk/runtime/local: session_id is required"},
      {{.SessionID = "s1"}, "sdk/runtime/local: task_id or terminal_id is required"},
      {{.SessionID = "s1", .TerminalID = "term-x"},
       "sdk/runtime/local: terminal \"term-x\" not found"},
      {{.SessionID = "s2", .TaskID = id}, "sdk/runtime/local: task \"" + id + "\" not found"},
  };
  for (const auto& c : bad) {
    auto read = streams->Read(ctx_, {.Ref = c.ref});
    ASSERT_FALSE(read) << c.error;
    EXPECT_EQ(read.error().Message(), c.error);
  }
}

TEST_F(TaskStreamTest, SubscriptionEndsWithOneClosingFrame) {
  auto rt = Restart();
  // No third argument here, unlike the commands given kLong; the loop prints over about 0.3 s
  // while the subscription follows it.
  auto started = StartBash(*rt, "for i in 1 2 3; do echo $i; sleep 0.1; done");
  ASSERT_TRUE(started) << started.error().Message();
  auto streams = Streams(*rt);
  const auto items = Follow(*streams, Task(started->Ref.TaskID));
  ASSERT_FALSE(items.empty());
  // The joined text equals the whole output, so successive polls neither repeat nor drop bytes.
  EXPECT_EQ(Joined(items), "1\n2\n3\n");
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    EXPECT_FALSE(items[i].frame.Closed) << i;
    EXPECT_EQ(items[i].error, "") << i;
  }
  const stream::Frame& last = items.back().frame;
  EXPECT_TRUE(last.Closed);
  EXPECT_FALSE(last.Running);
  EXPECT_EQ(last.State, "completed");
  EXPECT_EQ(last.ExitCode, 0);
  // "1\n2\n3\n" is 6 bytes; the closing frame carries the final cursor and no text of its own.
  EXPECT_EQ(last.Cursor.Stdout, 6);
  EXPECT_EQ(last.Text, "");

  // A consumer that declines the first frame gets nothing more.
  const auto declined = Follow(*streams, Task(started->Ref.TaskID), 1);
  ASSERT_EQ(declined.size(), 1u);
  EXPECT_FALSE(declined[0].frame.Closed);

  // An ended context is the last item.
  auto sleeper = StartBash(*rt, "sleep 30");
  ASSERT_TRUE(sleeper) << sleeper.error().Message();
  // The context is cancelled before Subscribe runs, so the subscription ends with a single error
  // item and never reaches the task's output.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  std::vector<Item> items_cancelled;
  streams->Subscribe(ctx, {.Ref = Task(sleeper->Ref.TaskID), .PollInterval = milliseconds(1)})(
      [&](stream::Frame frame, base::Error err) {
        items_cancelled.push_back({std::move(frame), err ? err.Message() : ""});
        return true;
      });
  // Ends the 30 s sleeper so it does not outlive the test.
  ASSERT_TRUE(streams->Kill(ctx_, Task(sleeper->Ref.TaskID)));
  ASSERT_EQ(items_cancelled.size(), 1u);
  EXPECT_NE(items_cancelled[0].error, "");
}

TEST_F(TaskStreamTest, KillAndRelease) {
  auto rt = Restart();
  auto streams = Streams(*rt);
  auto killed = StartBash(*rt, "echo up; sleep 30");
  ASSERT_TRUE(killed) << killed.error().Message();
  // Killed before anyone follows it, the task still yields a subscription whose last frame is the
  // closing one.
  ASSERT_TRUE(streams->Kill(ctx_, Task(killed->Ref.TaskID)));
  const auto items = Follow(*streams, Task(killed->Ref.TaskID));
  ASSERT_FALSE(items.empty());
  EXPECT_TRUE(items.back().frame.Closed);
  // As its record says, whether or not the end is stored by then.
  EXPECT_EQ(items.back().frame.State, "cancelled");
  EXPECT_EQ(items.back().frame.ExitCode, -1);

  auto released = StartBash(*rt, "sleep 30");
  ASSERT_TRUE(released) << released.error().Message();
  // Release on a running task ends its command, so the Wait that follows returns a stopped
  // snapshot instead of blocking for 30 s.
  ASSERT_TRUE(streams->Release(ctx_, Task(released->Ref.TaskID)));
  auto after = streams->Wait(ctx_, Task(released->Ref.TaskID));
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_FALSE(after->Running);

  auto finished = StartBash(*rt, "echo done", kLong);
  ASSERT_TRUE(finished) << finished.error().Message();
  // Release on a finished task succeeds and changes nothing: its exit code and output stay
  // readable.
  ASSERT_TRUE(streams->Release(ctx_, Task(finished->Ref.TaskID)));
  auto still = streams->Read(ctx_, {.Ref = Task(finished->Ref.TaskID)});
  ASSERT_TRUE(still) << still.error().Message();
  EXPECT_EQ(still->ExitCode, 0) << "the record stays as it was";
  EXPECT_EQ(still->Frames.at(0).Text, "done\n");

  // A sub-agent task known only to the store; Kill and Release resolve shell tasks alone, so both
  // report it not found.
  task::Entry sub{.TaskID = "task-sub",
                  .Kind = task::kKindSubagent,
                  .Session = ref_,
                  .State = task::kStateCompleted};
  ASSERT_TRUE(store_->Upsert(ctx_, sub));
  // Calls each member through a pointer so both operations share one set of checks.
  for (auto op : {&streamService::Kill, &streamService::Release}) {
    auto refused = ((*streams).*op)(ctx_, Task("task-sub"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "sdk/runtime/local: task \"task-sub\" not found");
  }
}

// After a restart, a shell task recovery marked interrupted closes as
// interrupted on every path, with no invented exit code.
TEST_F(TaskStreamTest, InterruptedTaskClosesInterrupted) {
  std::string id;
  {
    auto first = Restart();
    auto started = StartBash(*first, "read _");
    ASSERT_TRUE(started) << started.error().Message();
    id = started->Ref.TaskID;
  }
  auto rt = Restart();
  // Recovery in the new runtime marks the unfinished task interrupted, which every read path below
  // then reports.
  ASSERT_TRUE(rt->recoverRuntimeState(ctx_, ref_));
  auto streams = Streams(*rt);
  auto waited = streams->Wait(ctx_, Task(id));
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_FALSE(waited->Running);
  EXPECT_EQ(streamClosedState(*waited), "interrupted");
  EXPECT_EQ(waited->ExitCode, std::nullopt);
  EXPECT_EQ(taskMapText(waited->Result, "error"), kTaskInterruptedText);
  const auto items = Follow(*streams, Task(id));
  // Exactly one item: the command printed nothing, so the subscription gives only its closing
  // frame.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].frame.State, "interrupted");
  EXPECT_EQ(items[0].frame.ExitCode, std::nullopt);

  // The task runtime's own Wait agrees with the stream service on the state.
  auto task_wait = rt->backgroundTasks()->Wait(ctx_, ref_, {.TaskID = id});
  ASSERT_TRUE(task_wait) << task_wait.error().Message();
  EXPECT_EQ(task_wait->State, task::kStateInterrupted);
}

TEST_F(TaskStreamTest, ClosedState) {
  // Traced through streamClosedState: " cancelled " is trimmed and wins over exit 0; a blank state
  // with exit 2 gives "failed"; no result with exit -1 gives "failed"; no exit code gives
  // "completed"; a numeric state is not text and is ignored.
  const struct {
    Json result;
    std::optional<std::int64_t> exit;
    const char* want;
  } cases[] = {
      {J(R"({"state":" cancelled "})"), 0, "cancelled"},
      {J(R"({"state":" "})"), 2, "failed"},
      {Json(), -1, "failed"},
      {Json(), std::nullopt, "completed"},
      {J(R"({"state":3})"), 0, "completed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(streamClosedState({.Result = c.result, .ExitCode = c.exit}), c.want) << c.want;
  }
}

TEST_F(TaskStreamTest, SubagentFramesAreNotRepeated) {
  const session::Session parent = StartSession("s1");
  // The fake runner reports two frames: one without a terminal id, and one with a padded terminal
  // id.
  runner_->spawn_frames_ = [](const std::string& id) {
    return std::vector<stream::Frame>{
        {.Ref = {.TaskID = id}, .Stream = "stdout", .Text = "looking\n", .Running = true},
        {.Ref = {.TaskID = id, .TerminalID = " own "}, .Stream = "stderr", .Text = "warn\n"}};
  };
  auto rt = Restart(true, true);
  auto started = rt->backgroundTasks()->StartSubagent(
      ctx_, parent, ref_, runner_,
      {.Agent = "reviewer", .Prompt = "review", .ParentCall = "call-1", .ParentTool = "SPAWN"});
  ASSERT_TRUE(started) << started.error().Message();
  auto streams = Streams(*rt);
  auto read = streams->Read(ctx_, {.Ref = Task(started->Ref.TaskID)});
  ASSERT_TRUE(read) << read.error().Message();
  // Only the two frames come back, even though the runner's report also carries their text.
  ASSERT_EQ(read->Frames.size(), 2u) << "text carried by frames is not sent again";
  EXPECT_EQ(read->Frames[0].Text, "looking\n");
  EXPECT_EQ(read->Frames[0].Ref.TaskID, started->Ref.TaskID);
  EXPECT_EQ(read->Frames[1].Ref.TerminalID, "own");
  // Stdout 8 is the length of "looking\n", Stderr 5 that of "warn\n", and Events 2 the number of
  // frames consumed.
  EXPECT_EQ(read->Cursor, (stream::Cursor{.Stdout = 8, .Stderr = 5, .Events = 2}));
  EXPECT_TRUE(read->Running);
  // The read asks the runner with a zero wait, so Read returns at once even while the child runs.
  EXPECT_EQ(runner_->waits_.back(), 0) << "an immediate report";

  // Reading again from the returned cursor gives no frames, so nothing is delivered twice.
  auto again = streams->Read(ctx_, {.Ref = Task(started->Ref.TaskID), .Cursor = read->Cursor});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->Frames.empty());
}

TEST_F(TaskStreamTest, StoredSubagentIsFoundByItsTerminal) {
  auto rt = Restart();
  task::Entry sub{.TaskID = "task-8",
                  .Kind = task::kKindSubagent,
                  .Session = ref_,
                  .State = task::kStateCompleted,
                  .Spec = J(R"({"agent":"reviewer"})"),
                  .Result = J(R"({"result":"looks fine","state":"completed"})")};
  ASSERT_TRUE(store_->Upsert(ctx_, sub));
  auto streams = Streams(*rt);
  // The terminal id "subagent-task-8" is built from the stored task id, so a sub-agent that only
  // the store holds can be found by it.
  auto read = streams->Read(ctx_, {.Ref = {.SessionID = "s1", .TerminalID = "subagent-task-8"}});
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Ref.TaskID, "task-8");
  EXPECT_FALSE(read->Running);
  EXPECT_EQ(read->ExitCode, 0);
  EXPECT_EQ(taskMapText(read->Result, "result"), "looks fine");
}

TEST_F(TaskStreamTest, WithoutAStoreTasksInMemoryAreServed) {
  // Restart(false) gives a runtime with no task store here, so every lookup below must find the
  // task in memory.
  auto rt = Restart(false);
  auto started = StartBash(*rt, "echo hi; read _");
  ASSERT_TRUE(started) << started.error().Message();
  // Recovery leaves the running in-memory task alone: the read below still finds it running.
  ASSERT_TRUE(rt->recoverRuntimeState(ctx_, ref_));
  auto streams = Streams(*rt);
  auto by_terminal =
      streams->Read(ctx_, {.Ref = {.SessionID = "s1", .TerminalID = started->Terminal.TerminalID}});
  ASSERT_TRUE(by_terminal) << by_terminal.error().Message();
  EXPECT_TRUE(by_terminal->Running);
  EXPECT_EQ(by_terminal->Ref.TaskID, started->Ref.TaskID);
  // Takes only the first frame, then declines, so the subscription does not wait for a command
  // that never ends.
  const auto first = Follow(*streams, Task(started->Ref.TaskID), 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].frame.Text, "hi\n");
  ASSERT_TRUE(streams->Kill(ctx_, Task(started->Ref.TaskID)));
  // After the kill, Wait returns the whole output from the start together with the kill's exit
  // code of -1.
  auto waited = streams->Wait(ctx_, Task(started->Ref.TaskID));
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_EQ(waited->Frames.at(0).Text, "hi\n");
  EXPECT_EQ(waited->ExitCode, -1);
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
