/*
 * Tests the sub-agent handle helpers and the participant mirror. Pure functions are checked with
 * tables. MirrorTest builds a runtime whose session service records appended events and can fail
 * appends or puts on demand, backed by a file task store. Each mirror test attaches a task,
 * changes its state under its mutex, calls the mirror methods, and reads back the recorded events,
 * the session header's participants and the stored task entry.
 */
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "sdk/runtime/local/recording_sessions_test.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/task_results.h"
#include "sdk/runtime/local/task_runtime.h"
#include "sdk/runtime/local/testing_test.h"
#include "sdk/task/file/store.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using base::Json;

// Participants get ids "p1", "p2", … and all share one kind.
session::Session WithLabels(const std::vector<std::string>& labels, std::string kind = "subagent") {
  session::Session s;
  int n = 0;
  for (const std::string& label : labels) {
    s.Participants.push_back({.ID = "p" + std::to_string(++n), .Kind = kind, .Label = label});
  }
  return s;
}

// Every table name, in mixed spellings.
std::vector<std::string> AllNames() {
  // Alternates bare names with " @"-prefixed ones and capitalises the first letter, so allocation
  // is shown to normalise labels before comparing them with the table.
  std::vector<std::string> out;
  bool at = false;
  for (std::string_view name : kSubagentHandleNames) {
    std::string label = (at ? " @" : "") + base::ToUpper(std::string(name.substr(0, 1))) +
                        std::string(name.substr(1));
    out.push_back(std::move(label));
    at = !at;
  }
  return out;
}

TEST(SubagentHandleTest, Allocation) {
  const std::set<std::string_view> table(kSubagentHandleNames.begin(), kSubagentHandleNames.end());
  // An empty session can take any table name.
  EXPECT_TRUE(table.contains(allocateSubagentHandle({})));

  std::vector<std::string> names = AllNames();
  // With every table name taken in mixed spellings, the fallback starts at "agent1". With
  // "@Agent1" and "agent3" also taken, it picks the lowest free number, "agent2".
  EXPECT_EQ(allocateSubagentHandle(WithLabels(names)), "agent1");
  names.push_back("@Agent1");
  names.push_back("agent3");
  EXPECT_EQ(allocateSubagentHandle(WithLabels(names)), "agent2");

  // An ACP participant's label takes its name as well.
  const std::vector<std::string> all = AllNames();
  // The last table name is left out of the subagent labels, yet the fallback is still expected, so
  // the ACP participant's label counts as taken.
  session::Session mixed = WithLabels({all.begin(), all.end() - 1});
  mixed.Participants.push_back({.ID = "acp-1", .Kind = "acp", .Label = "@Claire"});
  EXPECT_EQ(allocateSubagentHandle(mixed), "agent1");

  // Only one '@' is stripped, so "@@amy" keeps one, and blank input normalises to "".
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {" @Jeff ", "jeff"}, {"@@amy", "@amy"}, {"MIKE", "mike"}, {"  ", ""}}) {
    EXPECT_EQ(normalizeSubagentHandle(in), want) << in;
  }
  EXPECT_EQ(subagentMention("@jeff"), "@jeff");
  EXPECT_EQ(subagentMention("jeff"), "@jeff");
  // Bounds 0 and 1 short-circuit to 0. For 3 only the range can be checked, since the draw is
  // random.
  EXPECT_EQ(randomIndex(0), 0u);
  EXPECT_EQ(randomIndex(1), 0u);
  EXPECT_LT(randomIndex(3), 3u);
}

TEST(SubagentHandleTest, SideOrDelegatedAndPrompts) {
  const struct {
    const char* tool;
    const char* source;
    const char* want;
  } cases[] = {
      {" SLASH ", "", "side"},       {"", " Slash_Agent ", "side"},
      {"", "slash", "side"},         {"", "slash_menu", "side"},
      {"", "slashdot", "delegated"}, {"SPAWN", "agent_spawn", "delegated"},
      {"", "", "delegated"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subagentInteraction(c.tool, c.source), c.want) << c.tool << "/" << c.source;
  }

  EXPECT_EQ(subagentPromptWithContext(" ctx ", " do it "), "ctx\n\nCurrent request:\ndo it");
  EXPECT_EQ(subagentPromptWithContext("  ", " do it "), "do it");
  EXPECT_EQ(subagentPromptWithContext(" ctx ", ""), "ctx");

  // turn_seq is a number, so it reads as blank, as does a missing key or a non-object spec.
  const Json spec = {{"handle", " jeff "}, {"turn_seq", 2}};
  EXPECT_EQ(taskSpecString(spec, "handle"), "jeff");
  EXPECT_EQ(taskSpecString(spec, "turn_seq"), "");
  EXPECT_EQ(taskSpecString(spec, "missing"), "");
  EXPECT_EQ(taskSpecString(Json(), "handle"), "");
}

// A running task-1 for "reviewer" with padded agent, agent id and child session id, so tests can
// see which fields the mirror trims. Side tasks get a slash source, delegated ones "agent_spawn".
std::shared_ptr<subagentTask> NewTask(bool side, const session::SessionRef& ref,
                                      std::string handle = "") {
  auto t = std::make_shared<subagentTask>();
  t->ref = {.TaskID = "task-1", .SessionID = "child-s", .TerminalID = "subagent-task-1"};
  t->sessionRef = ref;
  t->anchor = {
      .TaskID = "task-1", .SessionID = " child-s ", .Agent = "reviewer", .AgentID = " child-a "};
  t->agent = " reviewer ";
  t->handle = std::move(handle);
  t->title = "SPAWN reviewer";
  t->state = task::kStateRunning;
  t->running = true;
  if (side) {
    t->metadata = Json{{"interaction", "side"}, {"source", "slash_agent"}};
  } else {
    t->metadata = Json{{"interaction", "delegated"}, {"source", "agent_spawn"}};
  }
  return t;
}

TEST(SubagentHandleTest, ControlRule) {
  const session::SessionRef ref{.SessionID = "s1"};
  const struct {
    bool side;
    const char* source;
    const char* action;
    const char* want;  // "" when allowed
  } cases[] = {
      {true, " AGENT_TOOL ", " wait ",
       "sdk/runtime/local: TASK wait cannot control user-created side subagent \"jeff\""},
      {true, "agent_tool", "write",
       "sdk/runtime/local: TASK write cannot control user-created side subagent \"jeff\""},
      {true, "agent_tool", "cancel",
       "sdk/runtime/local: TASK cancel cannot control user-created side subagent \"jeff\""},
      {false, "user_side_agent", "write",
       "sdk/runtime/local: @handle can only target side subagents created with /<agent>"},
      {false, "agent_tool", "wait", ""},
      {true, "user_side_agent", "write", ""},
      {true, "ui_side_agent", "cancel", ""},
  };
  // A side task refuses the agent's TASK tool for each action tried, a delegated task refuses a
  // user's @handle, and the remaining cases pass. The handle appears quoted in the message.
  for (const auto& c : cases) {
    auto task = NewTask(c.side, ref, "jeff");
    auto status = authorizeSubagentControl(*task, c.source, c.action);
    EXPECT_EQ(status ? "" : status.error().Message(), c.want) << c.source << " " << c.action;
  }
  // A task reloaded without "interaction" is side by its slash source.
  auto reloaded = NewTask(false, ref, "amy");
  reloaded->metadata = Json{{"source", "slash_agent"}};
  EXPECT_TRUE(isSideSubagentTask(*reloaded));
}

class MirrorTest : public testing::StoreFixture {
 protected:
  // The runtime gets the recording session service and the file task store.
  // ensureSessionController binds a controller to the session, whose epoch the bindings then carry
  // as ControllerRef.
  MirrorTest() {
    StartSession();
    RuntimeConfig config = Config();
    config.Sessions = rec_;
    config.TaskStore = tasks_store_;
    rt_ = NewRuntime(std::move(config));
    auto bound = rt_->ensureSessionController(ctx_, header());
    EXPECT_TRUE(bound);
  }

  session::Session header() {
    auto h = sessions_->Session(ctx_, ref_);
    EXPECT_TRUE(h);
    return h.value_or(session::Session{});
  }
  taskRuntime& tasks() { return *rt_->backgroundTasks(); }

  std::vector<session::Event> Appended(const char* type) {
    std::vector<session::Event> out;
    for (auto& e : rec_->appended()) {
      if (e.Type == type) out.push_back(e);
    }
    return out;
  }

  // Attached, then finished with `answer` as its result.
  std::shared_ptr<subagentTask> Finished(bool side, std::string answer = "LGTM") {
    // The task is attached first so its binding exists for the later checkpoint, then marked
    // completed with the answer under its mutex.
    auto task = NewTask(side, ref_);
    EXPECT_TRUE(tasks().attachSubagentParticipant(ctx_, task, "", header()));
    std::lock_guard lk(task->mu);
    task->running = false;
    task->state = task::kStateCompleted;
    task->result = Json{{"result", answer}};
    return task;
  }

  const session::SessionRef ref_{
      .AppName = "app", .UserID = "u", .SessionID = "s1", .WorkspaceKey = "ws"};
  // Wraps the fixture's session service so appended events can be read back and appends or puts
  // can be made to fail.
  std::shared_ptr<testing::RecordingSessions> rec_ =
      std::make_shared<testing::RecordingSessions>(sessions_);
  base::testkit::TempDir tasks_dir_;
  std::shared_ptr<task::Store> tasks_store_ = task::file::NewStore(tasks_dir_.Join("tasks"));
  std::shared_ptr<Runtime> rt_;
};

TEST_F(MirrorTest, ASideTaskIsBoundAndItsRequestJoinsTheDialogue) {
  auto task = NewTask(true, ref_);
  // Moving the clock gives AttachedAt a distinct time that must equal clock_->Now().
  clock_->Advance(std::chrono::seconds(1));
  // With a blank call id and no handle given, the handle is drawn from the table.
  ASSERT_TRUE(tasks().attachSubagentParticipant(ctx_, task, " ", header()));
  const std::string handle = task->handle;
  EXPECT_TRUE(std::find(kSubagentHandleNames.begin(), kSubagentHandleNames.end(), handle) !=
              kSubagentHandleNames.end());

  const session::Session h = header();
  ASSERT_EQ(h.Participants.size(), 1u);
  EXPECT_EQ(h.Participants[0], (session::ParticipantBinding{.ID = "child-a",
                                                            .Kind = "subagent",
                                                            .Role = "sidecar",
                                                            .AgentName = "reviewer",
                                                            .Label = "@" + handle,
                                                            .SessionID = "child-s",
                                                            .Source = "slash_agent",
                                                            .DelegationID = "task-1",
                                                            .AttachedAt = clock_->Now(),
                                                            .ControllerRef = "kernel-1"}));
  const auto attached = Appended("participant");
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].Visibility, "ui_only");
  EXPECT_EQ(attached[0].Protocol->Update->SessionUpdate, "attached");
  EXPECT_EQ(attached[0].Scope->Participant,
            (session::ParticipantRef{
                .ID = "child-a", .Kind = "subagent", .Role = "sidecar", .DelegationID = "task-1"}));
  EXPECT_EQ(attached[0].Meta.Get(), (Json{{"task_id", "task-1"},
                                          {"agent", "reviewer"},
                                          {"agent_id", "child-a"},
                                          {"handle", handle},
                                          {"mention", "@" + handle},
                                          {"session_id", "child-s"},
                                          {"state", "running"}}));

  ASSERT_TRUE(tasks().appendSideSubagentUserEvent(ctx_, task, "  review this  "));
  // A blank request appends nothing, so only one user event follows.
  ASSERT_TRUE(tasks().appendSideSubagentUserEvent(ctx_, task, "  "));
  const auto users = Appended("user");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(session::EventText(users[0]), "review this");
  EXPECT_EQ(users[0].Visibility, "canonical");
  EXPECT_EQ(users[0].Actor, (session::ActorRef{.Kind = "user", .Name = "user"}));
  // "task-1:1" comes from the task id and the initial turnSeq of 1.
  EXPECT_EQ(users[0].Scope->TurnID, "task-1:1");
  EXPECT_EQ(users[0].Scope->Source, "slash_agent");
  EXPECT_EQ(users[0].Meta->at("mention"), "@" + handle);
  // The main agent sees it as shared dialogue.
  EXPECT_TRUE(session::IsMainInvocationVisibleEvent(users[0]));
}

TEST_F(MirrorTest, ADelegatedTaskIsBoundButNeverJoinsTheDialogue) {
  // A handle given as " @jeff " is only trimmed and keeps its '@', and the mention form does not
  // double it.
  auto task = NewTask(false, ref_, " @jeff ");
  ASSERT_TRUE(tasks().attachSubagentParticipant(ctx_, task, " call-7 ", header()));
  EXPECT_EQ(task->handle, "@jeff");
  const session::ParticipantBinding bound = header().Participants.at(0);
  EXPECT_EQ(bound.Role, "delegated");
  EXPECT_EQ(bound.Label, "@jeff");
  EXPECT_EQ(bound.Source, "agent_spawn");
  EXPECT_EQ(bound.ParentTurnID, "call-7");

  ASSERT_TRUE(tasks().appendSideSubagentUserEvent(ctx_, task, "review"));
  {
    std::lock_guard lk(task->mu);
    task->running = false;
    task->state = task::kStateCancelled;
    task->result = Json{{"output_preview", " partial "}};
  }
  // Neither call joins the dialogue: the task is delegated, and it was cancelled rather than
  // completed.
  ASSERT_TRUE(tasks().appendSideSubagentFinalEvent(ctx_, task));
  ASSERT_TRUE(tasks().updateSubagentParticipant(ctx_, task, " detached "));
  EXPECT_TRUE(Appended("user").empty());
  EXPECT_TRUE(Appended("assistant").empty());
  const auto mirror = Appended("participant");
  ASSERT_EQ(mirror.size(), 2u);
  EXPECT_EQ(mirror[1].Protocol->Update->SessionUpdate, "detached");
  // The detached update carries the trimmed preview, while the attached event carries none.
  EXPECT_EQ(mirror[1].Meta->at("output_preview"), "partial");
  EXPECT_EQ(mirror[1].Meta->at("state"), "cancelled");
  EXPECT_FALSE(mirror[0].Meta->contains("output_preview"));
}

TEST_F(MirrorTest, AFinishedSideTurnIsAnsweredOnce) {
  auto task = Finished(true);
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  // Four threads race for the same finished turn. The claim under the mutex lets one append, and
  // the others return Ok without appending.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (!tasks().appendSideSubagentFinalEvent(ctx_, task)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // A later call sees the persisted flag and appends nothing.
  ASSERT_TRUE(tasks().appendSideSubagentFinalEvent(ctx_, task));

  auto answers = Appended("assistant");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(session::EventText(answers[0]), "LGTM");
  EXPECT_EQ(
      answers[0].Actor,
      (session::ActorRef{
          .Kind = "participant", .ID = "child-a", .Role = "sidecar", .Name = "@" + task->handle}));
  EXPECT_EQ(answers[0].Scope->TurnID, "task-1:1");
  // The participant has seen everything up to its answer, and the record says so.
  EXPECT_EQ(header().Participants.at(0).ContextSyncSeq, 1);
  auto stored = tasks_store_->Get(ctx_, "task-1");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(taskMapText(stored->Metadata, "final_event_persisted"), "true");

  // A follow-up turn gets its own answer.
  {
    // A follow-up turn with the flag cleared and a blank result, so the answer falls back to the
    // compacted output.
    std::lock_guard lk(task->mu);
    task->turnSeq = 2;
    task->metadata.Mutable().erase("final_event_persisted");
    task->result = Json{{"result", "  "}};
    task->stdoutText = "out";
    task->stderrText = "err";
  }
  ASSERT_TRUE(tasks().appendSideSubagentFinalEvent(ctx_, task));
  answers = Appended("assistant");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].Scope->TurnID, "task-1:2");
  EXPECT_EQ(session::EventText(answers[1]), "out\nstderr:\nerr");
}

TEST_F(MirrorTest, AFailedAppendIsRetriedAFailureAfterItIsNot) {
  auto task = Finished(true);
  // Only the next append fails. The claim is dropped and no flag is set, so the second call
  // appends the answer.
  rec_->failAppends = 1;
  auto failed = tasks().appendSideSubagentFinalEvent(ctx_, task);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "sessions: append refused");
  EXPECT_TRUE(Appended("assistant").empty());
  ASSERT_TRUE(tasks().appendSideSubagentFinalEvent(ctx_, task));
  EXPECT_EQ(Appended("assistant").size(), 1u);

  // The checkpoint fails after the append: the error comes back once, the
  // answer is never appended again.
  auto second = Finished(true, "second");
  // The failed put makes the checkpoint fail after a successful append. The flag is already set,
  // so the retry returns Ok and appends nothing, leaving two answers in all.
  rec_->failPuts = 1;
  auto checkpoint = tasks().appendSideSubagentFinalEvent(ctx_, second);
  ASSERT_FALSE(checkpoint);
  EXPECT_EQ(checkpoint.error().Message(), "sessions: put refused");
  ASSERT_TRUE(tasks().appendSideSubagentFinalEvent(ctx_, second));
  EXPECT_EQ(Appended("assistant").size(), 2u);
  // Both tasks share the id task-1, so this entry is the second task's, written despite the failed
  // checkpoint.
  auto stored = tasks_store_->Get(ctx_, "task-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(taskMapText(stored->Metadata, "final_event_persisted"), "true");
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
