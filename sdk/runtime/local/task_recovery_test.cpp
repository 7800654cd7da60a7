/*
 * Tests the work a runtime does on opening a session's stored tasks, and how the runtime answers
 * from those stored records afterwards. Each test writes task::Entry records straight into store_
 * or starts real shell commands through StartBash. It then calls recoverRuntimeState, or a
 * background-task method, on a runtime from Restart, and reads the records back through Stored to
 * see what was rewritten. Restart hands out fresh runtimes over the same store_, so a record left
 * by one runtime is what the next one recovers. Ownership cases spawn real child processes, so
 * owner identities resolve to a process that is live or one that is gone.
 */
#include <chrono>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/proc/identity.h"
#include "base/proc/process.h"
#include "sdk/runtime/local/task_results.h"
#include "sdk/runtime/local/tasks_fixture_test.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using base::Json;
using std::chrono::seconds;
using testing::J;

// The helpers share store_ with every runtime that Restart returns, so records upserted here are
// exactly what a later runtime summarizes and settles.
class TaskRecoveryTest : public testing::TasksFixture {
 protected:
  // Stores the records a first process left behind: a shell task still
  // running in it, one that had already answered, one finished, and two
  // running sub-agents.
  std::string LeaveRecords() {
    // The command blocks reading its stdin, so its record is stored as running and stays that way
    // until some runtime's recovery settles it.
    auto first = Restart();
    auto running = StartBash(*first, "read _");
    EXPECT_TRUE(running) << running.error().Message();
    // This record is running and already holds a "result", but its terminal session "exec-gone" is
    // registered with no later sandbox. Recovery must therefore interrupt it while keeping
    // "partial answer".
    task::Entry answered{.TaskID = "task-answered",
                         .Kind = task::kKindBash,
                         .Session = ref_,
                         .State = task::kStateRunning,
                         .Running = true,
                         .Result = J(R"({"result":"partial answer"})"),
                         .Terminal = {.Backend = "host", .SessionID = "exec-gone"}};
    // Running is left false, so the recover lambda returns before any kind-specific step; the
    // first test uses this record to check that finished records stay untouched.
    task::Entry finished{.TaskID = "task-done",
                         .Kind = task::kKindBash,
                         .Session = ref_,
                         .State = task::kStateFailed,
                         .Result = J(R"({"stdout":"out","exit_code":2,"state":"failed"})")};
    // The padded agent name checks that subagentInterruptedSummary trims it. Unlike a shell task's
    // answer, this stored "result" gets overwritten by the summary.
    task::Entry reviewer{.TaskID = "task-rev",
                         .Kind = task::kKindSubagent,
                         .Session = ref_,
                         .State = task::kStateRunning,
                         .Running = true,
                         .Spec = J(R"({"agent":" reviewer "})"),
                         .Result = J(R"({"result":"half a review"})")};
    // With no Spec there is no agent name, so its summary falls back to "subagent interrupted
    // during resume".
    task::Entry nameless{.TaskID = "task-anon",
                         .Kind = task::kKindSubagent,
                         .Session = ref_,
                         .State = task::kStateRunning,
                         .Running = true};
    // None of these records sets Owner. runsElsewhere returns false for a blank owner, so recovery
    // treats every one of them as its own to settle.
    for (const task::Entry& e : {answered, finished, reviewer, nameless}) {
      EXPECT_TRUE(store_->Upsert(ctx_, e));
    }
    // If StartBash failed, value_or yields an empty id; the EXPECT above has already reported that
    // failure.
    return running.value_or(task::Snapshot{}).Ref.TaskID;
  }

  // Reads by task id alone through Get, not GetInSession, and returns the ToJson form. After
  // interruption sets Running to false, that form has no "running" key, which is what the tests
  // assert.
  Json Stored(std::string_view id) {
    auto got = store_->Get(ctx_, id);
    EXPECT_TRUE(got) << got.error().Message();
    return task::ToJson(got.value_or(task::Entry{}));
  }
};

TEST_F(TaskRecoveryTest, RestartInterruptsWhatCannotBeReached) {
  const std::string live = LeaveRecords();
  const Json finished_before = Stored("task-done");

  // The records name no process (an older version wrote them): the runner
  // of this process never knew their children, and this process never
  // registered the sandbox of their commands. All are interrupted.
  auto with_runner = Restart(true, true);
  // The store now holds entries, so recovery takes the summary path and re-reads only the records
  // marked running before settling each one by its kind.
  ASSERT_TRUE(with_runner->recoverRuntimeState(ctx_, ref_));
  const Json shell = Stored(live);
  EXPECT_EQ(shell.at("state"), "interrupted");
  EXPECT_FALSE(shell.contains("running"));
  EXPECT_EQ(shell.at("result").at("error"), kTaskInterruptedText);
  // The shell record had no earlier "result", so the interrupted text fills both "error" and
  // "result".
  EXPECT_EQ(shell.at("result").at("result"), kTaskInterruptedText);
  EXPECT_EQ(shell.at("result").at("state"), "interrupted");
  EXPECT_EQ(shell.at("metadata").at("state"), "interrupted");
  const Json answered = Stored("task-answered");
  EXPECT_EQ(answered.at("state"), "interrupted");
  EXPECT_EQ(answered.at("result").at("error"), kTaskInterruptedText);
  EXPECT_EQ(answered.at("result").at("result"), "partial answer") << "an earlier answer is kept";
  EXPECT_EQ(Stored("task-done"), finished_before) << "a finished record is never rewritten";
  const struct {
    const char* id;
    const char* summary;
  } subagents[] = {{"task-rev", "reviewer interrupted during resume"},
                   {"task-anon", "subagent interrupted during resume"}};
  for (const auto& c : subagents) {
    const Json sub = Stored(c.id);
    EXPECT_EQ(sub.at("state"), "interrupted") << c.id;
    EXPECT_FALSE(sub.contains("running")) << c.id;
    EXPECT_EQ(sub.at("result").at("result"), c.summary);
    EXPECT_EQ(sub.at("result").at("state"), "interrupted") << c.id;
    EXPECT_FALSE(sub.at("result").contains("error")) << c.id;
    EXPECT_EQ(sub.at("metadata").at("state"), "interrupted") << c.id;
  }

  auto without_runner = Restart();
  // A second recovery, by a runtime built without the runner, finds nothing still running, so the
  // failed record still equals its first read.
  ASSERT_TRUE(without_runner->recoverRuntimeState(ctx_, ref_));
  EXPECT_EQ(Stored("task-done"), finished_before);

  // The finished task is still answered from its record, exit code and all.
  auto done = without_runner->backgroundTasks()->Wait(ctx_, ref_, {.TaskID = "task-done"});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->State, task::kStateFailed);
  EXPECT_EQ(done->Result->at("exit_code"), 2);
  // A TASK wait on the interrupted one says so, and invents no exit code.
  auto waited = without_runner->backgroundTasks()->Wait(ctx_, ref_, {.TaskID = live});
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_EQ(waited->State, task::kStateInterrupted);
  EXPECT_FALSE(waited->Result->contains("exit_code"));
}

TEST_F(TaskRecoveryTest, LiveTasksAreLeftRunning) {
  // A second turn of the same runtime: the command still runs here.
  auto rt = Restart();
  auto running = StartBash(*rt, "read _");
  ASSERT_TRUE(running) << running.error().Message();
  // The same runtime still has the bash task registered, so recoverBashEntry returns before
  // rehydrating and the record stays running.
  ASSERT_TRUE(rt->recoverRuntimeState(ctx_, ref_));
  EXPECT_EQ(Stored(running->Ref.TaskID).at("state"), "running");

  // A new runtime whose sandbox still knows the command reattaches it.
  auto second = Restart();
  // With host_ registered, rehydration finds the command session still open and reports it
  // running, so recoverBashEntry leaves the record as it is.
  second->backgroundTasks()->registerSandboxRuntime(host_);
  ASSERT_TRUE(second->recoverRuntimeState(ctx_, ref_));
  EXPECT_EQ(Stored(running->Ref.TaskID).at("state"), "running");

  // Without a store there is nothing to recover.
  auto memory_only = Restart(false);
  auto held = StartBash(*memory_only, "read _");
  ASSERT_TRUE(held) << held.error().Message();
  // With no store, recoverRuntimeState returns Ok straight away. Nothing is interrupted, and the
  // in-memory task still waits as running.
  ASSERT_TRUE(memory_only->recoverRuntimeState(ctx_, ref_));
  auto waited = memory_only->backgroundTasks()->Wait(ctx_, ref_, {.TaskID = held->Ref.TaskID});
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_TRUE(waited->Running);
}

// Records name the process that runs their task: one whose process still
// runs is left to it, whichever kind, and is answered from its record as
// running; one whose process is gone is interrupted; a sub-agent of this
// process is left to its runner.
TEST_F(TaskRecoveryTest, TasksOfAnotherLiveProcessAreLeftToIt) {
  base::SpawnOptions sleeper;
  sleeper.args = {"sleep", "600"};
  // The sleeper stays alive for the whole test as the live owner; it is terminated at the end with
  // a five second grace.
  auto live = base::Spawn(sleeper);
  ASSERT_TRUE(live) << live.error().Message();
  base::SpawnOptions quick;
  quick.args = {"true"};
  auto gone = base::Spawn(quick);
  ASSERT_TRUE(gone) << gone.error().Message();
  // Both identities are read before Wait reaps the quick process, while its pid still names it.
  // Afterwards that identity resolves as gone.
  const std::string live_owner = base::IdentityOf((*live)->pid());
  const std::string gone_owner = base::IdentityOf((*gone)->pid());
  ASSERT_FALSE(live_owner.empty());
  ASSERT_FALSE(gone_owner.empty());
  ASSERT_TRUE((*gone)->Wait());
  // The own-sub case is a subagent owned by this process. Because the runtime is built with
  // subagents, recoverSubagentEntry leaves it to the runner.
  const struct Case {
    const char* id;
    const char* kind;
    std::string owner;
    const char* want;
  } cases[] = {
      {"task-live-bash", task::kKindBash, live_owner, "running"},
      {"task-live-sub", task::kKindSubagent, live_owner, "running"},
      {"task-gone-bash", task::kKindBash, gone_owner, "interrupted"},
      {"task-gone-sub", task::kKindSubagent, gone_owner, "interrupted"},
      {"task-own-sub", task::kKindSubagent, base::SelfIdentity(), "running"},
  };
  runner_->wait_error_ = true;  // no child of theirs is known here
  auto rt = Restart(true, true);
  for (const Case& c : cases) {
    // Every record names an owner and the terminal "exec-elsewhere", so the owner alone decides.
    // Records of the live owner are skipped in the summary loop; those of the gone owner are
    // interrupted whatever their kind.
    ASSERT_TRUE(store_->Upsert(
        ctx_, task::Entry{.TaskID = c.id,
                          .Kind = c.kind,
                          .Session = ref_,
                          .State = task::kStateRunning,
                          .Running = true,
                          .Terminal = {.Backend = "host", .SessionID = "exec-elsewhere"},
                          .Owner = c.owner}));
  }
  ASSERT_TRUE(rt->recoverRuntimeState(ctx_, ref_));
  for (const Case& c : cases) EXPECT_EQ(Stored(c.id).at("state"), c.want) << c.id;

  // A TASK wait here answers the live ones as their records stand and
  // writes nothing.
  for (const char* id : {"task-live-bash", "task-live-sub"}) {
    auto waited = rt->backgroundTasks()->Wait(ctx_, ref_, {.TaskID = id});
    ASSERT_TRUE(waited) << id << ": " << waited.error().Message();
    EXPECT_TRUE(waited->Running) << id;
    EXPECT_EQ(waited->State, task::kStateRunning) << id;
    EXPECT_EQ(Stored(id).at("state"), "running") << id;
  }
  (void)(*live)->Terminate(seconds(5));
}

TEST_F(TaskRecoveryTest, FirstStoreErrorStopsRecovery) {
  LeaveRecords();
  auto rt = Restart();
  // While fail_ is set, the store answers with "task store: disk full". Recovery returns the first
  // error it meets unchanged and settles nothing after it.
  store_->fail_ = true;
  auto recovered = rt->recoverRuntimeState(ctx_, ref_);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().Message(), "task store: disk full");
  store_->fail_ = false;
  // The failing write stored nothing, so the record still says running and a later recovery will
  // find it again.
  EXPECT_EQ(Stored("task-answered").at("state"), "running") << "left for the next turn";
}

// Every process numbers its tasks from the same start: a restarted runtime
// gives a session ids past the ones its stored tasks hold (another session's
// do not count), so no record of the session replaces another's.
TEST_F(TaskRecoveryTest, ARestartGivesIdsPastTheSessionsStoredTasks) {
  const session::Session session = StartSession();
  std::set<std::string> ids;
  // Each loop pass builds a new runtime, so only the ids held in stored records can keep one pass
  // from reusing another's.
  for (int process = 0; process < 3; ++process) {
    auto rt = Restart(true, true);
    auto bash = StartBash(*rt, "echo " + std::to_string(process));
    ASSERT_TRUE(bash) << bash.error().Message();
    auto spawned = rt->backgroundTasks()->StartSubagent(ctx_, session, ref_, runner_,
                                                        {.Agent = "reviewer", .Prompt = "look"});
    ASSERT_TRUE(spawned) << spawned.error().Message();
    for (const std::string& id : {bash->Ref.TaskID, spawned->Ref.TaskID}) {
      EXPECT_TRUE(ids.insert(id).second) << id << " given twice";
    }
  }

  const session::SessionRef other{.SessionID = "s2"};
  // task-41 sits in this session and task-99 in session s2. Only the first should move the next id
  // on.
  for (const auto& [id, ref] : {std::pair{"task-41", ref_}, std::pair{"task-99", other}}) {
    ASSERT_TRUE(store_->Upsert(ctx_, task::Entry{.TaskID = id,
                                                 .Kind = task::kKindBash,
                                                 .Session = ref,
                                                 .State = task::kStateCompleted}));
  }
  auto rt = Restart();
  auto bash = StartBash(*rt, "echo later");
  ASSERT_TRUE(bash) << bash.error().Message();
  // The highest id stored for ref_ is task-41, so numbering resumes at 42; had s2's task-99
  // counted, the id would be task-100.
  EXPECT_EQ(bash->Ref.TaskID, "task-42");
}

TEST_F(TaskRecoveryTest, SubagentRecordsRebuildWithoutARunner) {
  auto rt = Restart();
  // Expected turns: a turn_seq of 0 gives 1, 3.0 reads as 3, and metadata supplies the turn when
  // the spec has none. The terminal is "subagent-" plus the task id unless the spec names
  // terminal_id, and a blank id gives an empty terminal.
  const struct {
    const char* task_id;
    Json spec;
    Json metadata;
    const char* terminal;
    std::int64_t turn;
  } cases[] = {
      {"task-3", J(R"({"turn_seq":0})"), Json::object(), "subagent-task-3", 1},
      {"task-4", J(R"({"turn_seq":3.0,"terminal_id":"term-x"})"), Json::object(), "term-x", 3},
      {"task-5", Json::object(), J(R"({"turn_seq":4})"), "subagent-task-5", 4},
      {" ", Json::object(), Json::object(), "", 1},
  };
  for (const auto& c : cases) {
    const task::Entry entry{.TaskID = c.task_id,
                            .Kind = task::kKindSubagent,
                            .Session = ref_,
                            .State = task::kStateRunning,
                            .Running = true,
                            .Spec = c.spec,
                            .Metadata = c.metadata};
    // Without a runner, each rebuilt subagent comes back not running and interrupted, with a
    // preview asking for a reconnect.
    auto task = rt->backgroundTasks()->rehydrateSubagentTask(&entry);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->ref.TerminalID, c.terminal) << c.task_id;
    EXPECT_EQ(task->turnSeq, c.turn) << c.task_id;
    EXPECT_FALSE(task->running);
    EXPECT_EQ(task->state, task::kStateInterrupted);
    EXPECT_EQ(taskMapText(task->result, "output_preview"), "subagent session requires reconnect");
  }
}

TEST_F(TaskRecoveryTest, RecordSessionAnswersFromTheRecord) {
  const task::Entry entry{
      .TaskID = "task-1",
      .Kind = task::kKindBash,
      .CreatedAt = testing::kStart,
      .UpdatedAt = testing::kStart.Add(seconds(5)),
      .Result = J(R"({"stdout":"hello","stderr":"oops","exit_code":2})"),
      .Terminal = {.Backend = " host ", .SessionID = " exec-1 ", .TerminalID = " term-1 "}};
  // The padded Backend, SessionID and TerminalID check that the record session trims them, so "
  // host " becomes "host" and " exec-1 " becomes "exec-1".
  completedTaskSession session(entry);

  // A negative offset reads from the start, 2 skips "he", and 99 reads nothing. The next offsets
  // stay at the full lengths 5 and 4 whatever was asked.
  const struct {
    std::int64_t out, err;
    const char* want_out;
    const char* want_err;
  } reads[] = {{-4, -1, "hello", "oops"}, {2, 0, "llo", "oops"}, {99, 4, "", ""}};
  for (const auto& c : reads) {
    auto read = session.ReadOutput(ctx_, c.out, c.err);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Stdout, c.want_out) << c.out;
    EXPECT_EQ(read->Stderr, c.want_err) << c.err;
    EXPECT_EQ(read->NextStdoutOffset, 5);
    EXPECT_EQ(read->NextStderrOffset, 4);
  }

  // The wait is given ten minutes, but a record answers at once; the 120 second bound leaves slack
  // for a slow machine.
  const auto before = std::chrono::steady_clock::now();
  auto waited = session.Wait(ctx_, std::chrono::minutes(10));
  EXPECT_LT(std::chrono::steady_clock::now() - before, seconds(120)) << "a record never waits";
  ASSERT_TRUE(waited);
  EXPECT_FALSE(waited->Running);
  EXPECT_EQ(waited->ExitCode, 2);
  EXPECT_EQ(waited->SessionID, "exec-1");
  EXPECT_EQ(waited->Terminal.TerminalID, "term-1");
  EXPECT_EQ(waited->StartedAt, testing::kStart);
  EXPECT_EQ(waited->UpdatedAt, testing::kStart.Add(seconds(5)));
  EXPECT_EQ(session.Result(ctx_).Result.ExitCode, 2);
  EXPECT_EQ(session.Result(ctx_).Result.Backend, "host");
  // A record-backed session has no process behind it, so writing input fails with the not-running
  // error.
  auto wrote = session.WriteInput(ctx_, "x\n");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().Message(), "sdk/runtime/local: task is not running");

  // With no stored exit_code, both Status and Result report 0, where the TASK payload would leave
  // the key out.
  task::Entry no_code = entry;
  no_code.Result = J(R"({"stdout":"hello"})");
  completedTaskSession silent(no_code);
  EXPECT_EQ(silent.Status(ctx_)->ExitCode, 0);
  EXPECT_EQ(silent.Result(ctx_).Result.ExitCode, 0);
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
