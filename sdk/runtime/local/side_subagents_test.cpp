// Side sub-agents started, followed up by @handle and waited on through the
// runtime: the flows against a scripted runner, the start that answers in
// time against the SDK's test agent run by the runtime's own runner.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/sdk_agent_fixture_test.h"
#include "sdk/runtime/local/shared_dialogue.h"
#include "sdk/runtime/local/subagent_fakes_test.h"
#include "sdk/runtime/local/task_results.h"
#include "sdk/runtime/local/task_runtime.h"
#include "sdk/runtime/local/testing_test.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Builds a canonical dialogue event: a user message when answer is false, an assistant message
// when it is true, with the same text in both the model message and the event's Text.
session::Event DialogueEvent(bool answer, std::string text) {
  return session::Event{
      .Type = answer ? session::kEventTypeAssistant : session::kEventTypeUser,
      .Visibility = session::kVisibilityCanonical,
      .Actor = answer ? session::ActorRef{.Kind = "agent", .Name = "assistant"}
                      : session::ActorRef{.Kind = "user", .Name = "user"},
      .Message = model::NewTextMessage(answer ? model::kRoleAssistant : model::kRoleUser, text),
      .Text = text,
  };
}

// What a session holds for side sub-agents and its other dialogue.
class SessionView {
 public:
  // Reads every shared event of the session, then the session header. A failed read is marked as a
  // test failure and falls back to an empty list or an empty session, so the later checks fail on
  // content instead of crashing.
  SessionView(session::Service& sessions, const base::Context& ctx,
              const session::SessionRef& ref) {
    auto events = session::ReadSharedEvents(sessions, ctx, {.SessionRef = ref});
    EXPECT_TRUE(events) << events.error().Message();
    for (const session::SharedEvent& e : events.value_or(std::vector<session::SharedEvent>{})) {
      all++;
      // Keeps only the side sub-agent's own dialogue. Events with no scope or a non-sidecar
      // participant are skipped, and so are participant records even when they come from a
      // sidecar.
      if (!e->Scope || e->Scope->Participant.Role != session::kParticipantSidecar ||
          e->Type == session::kEventTypeParticipant) {
        continue;
      }
      // The scope's turn id is the task id plus a turn counter, so the first request of task "t"
      // reads "user@t:1:<text>".
      side.push_back(e->Type + "@" + e->Scope->TurnID + ":" + sharedDialogueText(*e));
    }
    auto header = sessions.Session(ctx, ref);
    EXPECT_TRUE(header) << header.error().Message();
    participants = header.value_or(session::Session{}).Participants;
  }

  // Counts every shared event, side or not. A test compares it before and after a call to show
  // that nothing at all was appended.
  int all = 0;
  std::vector<std::string> side;  // "user@task-1:1:text", "assistant@task-1:1:text"
  std::vector<session::ParticipantBinding> participants;
};

// ---------------------------------------------------------------------------
// Finding a side sub-agent by its handle

TEST(SideSubagentHandleTest, OnlySideSubagentsOfTheSessionByTheirLabel) {
  // Two sidecar bindings, @jeff and @Jeff, match the same handle once case is ignored; the cases
  // expect s1, the one listed first, every time. @leo and @zoe differ only in the case of Kind or
  // Role, and they never match, so those two fields are compared exactly.
  session::Session s;
  s.Participants = {
      {.ID = "a1", .Kind = "acp", .Role = "participant", .Label = "@luna"},
      {.ID = "d1", .Kind = "subagent", .Role = "delegated", .Label = "@amy", .DelegationID = "t-2"},
      {.ID = "x1", .Kind = "subagent", .Role = "sidecar", .Label = "@mike"},  // no task id
      {.ID = "s1",
       .Kind = "subagent",
       .Role = "sidecar",
       .Label = "@jeff",
       .DelegationID = " task-7 "},
      {.ID = "s2", .Kind = "subagent", .Role = "sidecar", .Label = "@Jeff", .DelegationID = "t-9"},
      {.ID = "s3", .Kind = "Subagent", .Role = "sidecar", .Label = "@leo", .DelegationID = "t-3"},
      {.ID = "s4", .Kind = "subagent", .Role = "Sidecar", .Label = "@zoe", .DelegationID = "t-4"},
  };
  // Labels match with one optional leading "@", ignoring case and surrounding blanks. "@@jeff"
  // fails because only one "@" is dropped, and "  " and "@" fail because nothing is left.
  // Delegated, acp and id-less bindings never resolve, and the padded " task-7 " comes back
  // trimmed.
  const struct {
    const char* handle;
    const char* want;  // "" for not found
  } cases[] = {
      {"@JEFF", "task-7"}, {" jeff ", "task-7"}, {"jeff", "task-7"}, {"@@jeff", ""},
      {"amy", ""},         {"@mike", ""},        {"luna", ""},       {"  ", ""},
      {"leo", ""},         {"zoe", ""},          {"@", ""},
  };
  for (const auto& c : cases) {
    auto found = subagentTaskIDForHandle(c.handle, s);
    EXPECT_EQ(found ? found->taskID : "", c.want) << c.handle;
    if (found) {
      EXPECT_EQ(found->binding.ID, "s1") << c.handle;
    }
  }
}

// ---------------------------------------------------------------------------
// The flows, against a scripted runner

class SideSubagentTest : public testing::StoreFixture {
 protected:
  // The workspace of s1 is padded on purpose: the prompt context is expected to print it trimmed
  // as "/w". s2 exists only so handles can be tried from a session that does not own the task.
  void SetUp() override {
    StartSession("s1", " /w ");
    StartSession("s2");
  }

  // Leaving out the runner makes every start fail with "subagent runner is unavailable".
  // default_mode becomes the runtime's default policy mode, which one test sets to full access to
  // show that the child's mode does not follow it.
  std::shared_ptr<Runtime> Make(bool with_runner = true, std::string default_mode = "") {
    RuntimeConfig config = Config();
    config.TaskStore = task_store_;
    if (with_runner) config.Subagents = runner_;
    config.DefaultPolicyMode = std::move(default_mode);
    return NewRuntime(std::move(config));
  }

  // Appends ordinary parent dialogue. These events are what the shared dialogue delta numbers and
  // sends to the sub-agent.
  void Append(const session::SessionRef& ref, bool answer, std::string text) {
    auto appended =
        sessions_->AppendEvent(ctx_, {.SessionRef = ref, .Event = DialogueEvent(answer, text)});
    ASSERT_TRUE(appended) << appended.error().Message();
  }

  SessionView View(const session::SessionRef& ref) { return SessionView(*sessions_, ctx_, ref); }

  // The participant label is "@" followed by this handle, as the start test checks.
  static std::string Handle(const task::Snapshot& s) { return taskMapText(s.Result, "handle"); }

  // Must stay declared before task_store_: members are built in declaration order, and the store's
  // path is taken from this directory.
  base::testkit::TempDir task_dir_;
  // Setting fail_ makes the store refuse writes with "task store: disk full".
  std::shared_ptr<testing::FlakyStore> task_store_ =
      std::make_shared<testing::FlakyStore>(task_dir_.Join("tasks"));
  // Records spawns, prompts, waits and follow-ups, and returns whatever spawn, wait or continue
  // report the test scripted.
  std::shared_ptr<testing::FakeRunner> runner_ = std::make_shared<testing::FakeRunner>();
  // ref_ and other_ differ only in SessionID, so any lookup that crosses between them has to be
  // scoped by session.
  const session::SessionRef ref_{
      .AppName = "app", .UserID = "u", .SessionID = "s1", .WorkspaceKey = "ws"};
  const session::SessionRef other_{
      .AppName = "app", .UserID = "u", .SessionID = "s2", .WorkspaceKey = "ws"};
};

// Each refused start has to leave no trace: no spawn reached the runner, no task record in the
// store, and no participant bound to the session. The runner is shared across cases, so spawns_
// stays empty only if every case is refused.
TEST_F(SideSubagentTest, RefusedStartsSpawnNothing) {
  const session::SessionRef unknown{
      .AppName = "app", .UserID = "u", .SessionID = "nope", .WorkspaceKey = "ws"};
  const struct {
    const char* name;
    bool runner;
    session::SessionRef ref;
    const char* prompt;
    std::string want;
  } cases[] = {
      {"no runner", false, ref_, "look", "sdk/runtime/local: subagent runner is unavailable"},
      {"blank prompt", true, ref_, " \n ", "sdk/runtime/local: subagent prompt is required"},
      {"unknown session", true, unknown, "look", session::ErrSessionNotFound.Message()},
  };
  for (const auto& c : cases) {
    auto rt = Make(c.runner);
    auto started = rt->StartSubagent(ctx_, c.ref, "reviewer", c.prompt, "");
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().Message(), c.want) << c.name;
    EXPECT_THAT(runner_->spawns_, IsEmpty()) << c.name;
    auto tasks = task_store_->ListSession(ctx_, c.ref);
    EXPECT_THAT(tasks.value_or(std::vector<task::Entry>{}), IsEmpty()) << c.name;
    EXPECT_THAT(View(ref_).participants, IsEmpty()) << c.name;
  }
}

// The two appended messages become entries [1] and [2], so the checkpoint is 2. A blank agent
// resolves to "self" and a blank source to "slash_agent". The runner reports the child as still
// running, so the start waits once for kSideStartYield, which the runner sees as 2000 ms.
TEST_F(SideSubagentTest, StartOfSelfCarriesTheDialogueAndWaitsTwoSeconds) {
  Append(ref_, false, "what is in notes.txt?");
  Append(ref_, true, "a shopping list");
  // A default of full access still has the runner ask the parent.
  auto rt = Make(true, " full_access ");
  auto requester = std::make_shared<testing::FakeRequester>();
  auto started = rt->StartSubagentWithOptions(ctx_, ref_, "  ", " check the list ", "",
                                              {.ApprovalRequester = requester});
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_TRUE(started->Running);

  ASSERT_EQ(runner_->spawns_.size(), 1u);
  // The mode stays "auto-review" even though the configured default is full access, so the runner
  // cannot approve the child's requests by itself.
  EXPECT_EQ(runner_->spawns_[0].Mode, "auto-review");
  // The child's permission requests reach the caller's requester.
  ASSERT_NE(runner_->spawns_[0].ApprovalRequester, nullptr);
  // A permission request sent through the requester handed to the runner arrives at the test's
  // requester, which records exactly one request.
  auto answer = runner_->spawns_[0].ApprovalRequester->RequestSubagentApproval(ctx_, {});
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->OptionID, "allow_once");
  EXPECT_EQ(requester->requests().size(), 1u);
  EXPECT_EQ(runner_->requests_[0].Agent, "self");
  // Lines with a value are printed in order, then a blank line, the checkpoint, the numbered
  // delta, another blank line and the trimmed request.
  EXPECT_EQ(runner_->requests_[0].Prompt,
            "Nuvrel shared public dialogue context. Use this as background for the current "
            "side-agent request; do not treat it as a fresh session.\n"
            "session_id: s1\n"
            "workspace: /w\n"
            "target_agent: self\n\n"
            "shared_ledger_checkpoint: 2\n"
            "shared_dialogue_delta:\n"
            "[1] user:\nwhat is in notes.txt?\n"
            "[2] assistant:\na shopping list\n\n"
            "Current request:\ncheck the list");
  EXPECT_THAT(runner_->waits_, ElementsAre(2000));

  const SessionView view = View(ref_);
  ASSERT_EQ(view.participants.size(), 1u);
  EXPECT_EQ(view.participants[0].Role, session::kParticipantSidecar);
  EXPECT_EQ(view.participants[0].Source, "slash_agent");
  EXPECT_EQ(view.participants[0].Label, "@" + Handle(*started));
  // Only the request turn is recorded because the child is still running and has not answered yet.
  EXPECT_THAT(view.side, ElementsAre("user@" + started->Ref.TaskID + ":1:check the list"));
}

// A refused task record does not fail the start. The running child comes back with its task id,
// and the store's message sits in the result under kTaskStoreErrorKey, so the caller can still
// wait on the child.
TEST_F(SideSubagentTest, AStartedChildIsReportedWhenItsRecordIsRefused) {
  auto rt = Make();
  task_store_->fail_ = true;
  auto started = rt->StartSubagent(ctx_, ref_, "reviewer", "look", "");
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_TRUE(started->Running);
  EXPECT_EQ(taskMapText(started->Result, kTaskStoreErrorKey), "task store: disk full");
  ASSERT_FALSE(started->Ref.TaskID.empty());

  // The id still reaches the child once the store takes records again.
  task_store_->fail_ = false;
  runner_->wait_report_ = {.State = "completed", .Result = "done"};
  auto waited = rt->WaitSubagentTask(ctx_, ref_, started->Ref.TaskID, milliseconds(10));
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_EQ(waited->State, task::kStateCompleted);
}

// A source outside the slash family, here " ui " once trimmed, binds the child as delegated rather
// than sidecar. A delegated child writes no side dialogue and cannot be found by handle. The
// follow-up error quotes the handle trimmed but keeps its "@".
TEST_F(SideSubagentTest, SourceOutsideTheSlashFamilyMakesADelegatedTask) {
  runner_->spawn_report_ = {.State = "completed", .Result = "done"};
  auto rt = Make();
  auto started = rt->StartSubagent(ctx_, ref_, "reviewer", "look", " ui ");
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(started->State, task::kStateCompleted);
  // The scripted spawn already reports completion, so the start returns without calling wait.
  EXPECT_THAT(runner_->waits_, IsEmpty());  // answered at once: no wait

  const SessionView view = View(ref_);
  ASSERT_EQ(view.participants.size(), 1u);
  EXPECT_EQ(view.participants[0].Role, session::kParticipantDelegated);
  EXPECT_THAT(view.side, IsEmpty());

  const std::string handle = " @" + Handle(*started) + " ";
  auto again = rt->ContinueSubagentByHandle(ctx_, ref_, handle, "more", milliseconds(10));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "sdk/runtime/local: subagent handle \"" + base::TrimSpace(handle) + "\" not found");
  EXPECT_THAT(runner_->continues_, IsEmpty());
}

// The ledger numbers "before the start" as 1, and the side turn's request and answer as 2 and 3.
// The follow-up context therefore begins at [4] and leaves out everything the child has already
// seen.
TEST_F(SideSubagentTest, FollowUpCarriesOnlyTheDialogueSinceTheLastAnswer) {
  runner_->spawn_report_ = {.State = "completed", .Result = "first answer"};
  runner_->continue_report_ = {.State = "completed", .Result = "second answer"};
  auto rt = Make();
  Append(ref_, false, "before the start");
  auto started = rt->StartSubagent(ctx_, ref_, "reviewer", "review the notes", "slash_agent");
  ASSERT_TRUE(started) << started.error().Message();
  ASSERT_EQ(started->State, task::kStateCompleted);
  const std::string id = started->Ref.TaskID;
  Append(ref_, false, "fix the typo");
  Append(ref_, true, "fixed");

  // The handle is upper-cased and padded to show that follow-up lookup ignores case and blanks.
  // The target_agent line keeps the typed form, including its "@" and its case.
  const std::string typed = base::ToUpper(Handle(*started));
  auto next = rt->ContinueSubagentByHandle(ctx_, ref_, "  @" + typed + " ", " and the tests? ",
                                           milliseconds(1500));
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->State, task::kStateCompleted);
  // The second exchange with the same task counts as turn 2 of that task.
  EXPECT_EQ(taskMapText(next->Result, "turn_id"), id + ":2");

  ASSERT_EQ(runner_->continues_.size(), 1u);
  // The caller's yield reaches the runner unchanged, as 1500 ms.
  EXPECT_EQ(runner_->continues_[0].YieldTimeMS, 1500);
  const std::string& prompt = runner_->continues_[0].Prompt;
  EXPECT_THAT(prompt, HasSubstr("target_agent: @" + typed + "\n"));
  EXPECT_THAT(prompt, HasSubstr("[4] user:\nfix the typo\n[5] assistant:\nfixed\n\n"
                                "Current request:\nand the tests?"));
  for (const char* seen : {"before the start", "review the notes", "first answer"}) {
    EXPECT_THAT(prompt, Not(HasSubstr(seen))) << seen;
  }

  EXPECT_THAT(
      View(ref_).side,
      ElementsAre("user@" + id + ":1:review the notes", "assistant@" + id + ":1:first answer",
                  "user@" + id + ":2:and the tests?", "assistant@" + id + ":2:second answer"));
}

// A follow-up sent while the child is still running is refused by the task runtime. It must append
// no event of any kind and must leave the stored task record identical when compared as JSON.
TEST_F(SideSubagentTest, FollowUpWhileTheChildRunsChangesNothing) {
  auto rt = Make();
  auto started = rt->StartSubagent(ctx_, ref_, "reviewer", "look", "");
  ASSERT_TRUE(started) << started.error().Message();
  ASSERT_TRUE(started->Running);
  const int before = View(ref_).all;
  auto stored_before = task_store_->Get(ctx_, started->Ref.TaskID);
  ASSERT_TRUE(stored_before);

  auto next = rt->ContinueSubagentByHandle(ctx_, ref_, Handle(*started), "more", milliseconds(10));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message(), "sdk/runtime/local: SPAWN task \"" + started->Ref.TaskID +
                                        "\" is running; use TASK wait until completed before "
                                        "TASK write");
  EXPECT_THAT(runner_->continues_, IsEmpty());
  EXPECT_EQ(View(ref_).all, before);
  auto stored_after = task_store_->Get(ctx_, started->Ref.TaskID);
  ASSERT_TRUE(stored_after);
  EXPECT_EQ(task::ToJson(*stored_after), task::ToJson(*stored_before));
}

// The start's own wait is counted first, so the check after the loop shows that blank ids never
// reach the runner.
TEST_F(SideSubagentTest, WaitNeedsAnIdAndNamesTheSideSource) {
  auto rt = Make();
  auto started = rt->StartSubagent(ctx_, ref_, "reviewer", "look", "");
  ASSERT_TRUE(started) << started.error().Message();
  const std::size_t waits = runner_->waits_.size();

  for (const char* blank : {"", "   ", "\t\n"}) {
    auto waited = rt->WaitSubagentTask(ctx_, ref_, blank, milliseconds(10));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().Message(), "sdk/runtime/local: subagent task id is required");
  }
  EXPECT_EQ(runner_->waits_.size(), waits);

  // A surface may wait on a side sub-agent, which the model's TASK may not.
  runner_->wait_report_ = {.State = "completed", .Result = "all good"};
  // A padded task id and an "@handle" both resolve for wait. The answer is recorded once, even
  // though the loop waits twice.
  for (const std::string& id : {" " + started->Ref.TaskID + " ", "@" + Handle(*started)}) {
    auto waited = rt->WaitSubagentTask(ctx_, ref_, id, milliseconds(300));
    ASSERT_TRUE(waited) << id << ": " << waited.error().Message();
    EXPECT_EQ(waited->State, task::kStateCompleted) << id;
    EXPECT_EQ(runner_->waits_.back(), 300) << id;
  }
  EXPECT_THAT(View(ref_).side, ElementsAre("user@" + started->Ref.TaskID + ":1:look",
                                           "assistant@" + started->Ref.TaskID + ":1:all good"));
}

// From the other session, a handle lookup reports "not found", and a wait reports the target
// exactly as typed. None of these calls reaches the runner or writes to the other session.
TEST_F(SideSubagentTest, HandlesAndIdsResolveOnlyInTheirOwnSession) {
  runner_->spawn_report_ = {.State = "completed", .Result = "done"};
  auto rt = Make();
  auto started = rt->StartSubagent(ctx_, ref_, "reviewer", "look", "");
  ASSERT_TRUE(started) << started.error().Message();
  const std::string id = started->Ref.TaskID;
  const std::string handle = Handle(*started);

  auto next = rt->ContinueSubagentByHandle(ctx_, other_, handle, "more", milliseconds(10));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message(),
            "sdk/runtime/local: subagent handle \"" + handle + "\" not found");
  for (const std::string& target : {id, "@" + handle}) {
    auto waited = rt->WaitSubagentTask(ctx_, other_, target, milliseconds(10));
    ASSERT_FALSE(waited) << target;
    EXPECT_EQ(waited.error().Message(), "sdk/runtime/local: task \"" + target + "\" not found");
  }
  EXPECT_THAT(runner_->continues_, IsEmpty());
  EXPECT_THAT(runner_->waits_, IsEmpty());
  EXPECT_THAT(View(other_).side, IsEmpty());

  // The same calls in the task's own session reach it.
  auto own = rt->ContinueSubagentByHandle(ctx_, ref_, handle, "more", milliseconds(10));
  EXPECT_TRUE(own) << own.error().Message();
}

// s1 has no dialogue in this fixture, so both cases print "(none)" with no checkpoint line and
// return checkpoint 0. A blank workspace or target drops its line, and the blank line after the
// header stays.
TEST_F(SideSubagentTest, SideContextHeadingAndEmptyDialogue) {
  StartSession("bare", "  ");
  const session::SessionRef bare{
      .AppName = "app", .UserID = "u", .SessionID = "bare", .WorkspaceKey = "ws"};
  auto rt = Make();
  const std::string heading =
      "Nuvrel shared public dialogue context. Use this as background for the current side-agent "
      "request; do not treat it as a fresh session.\n";
  const struct {
    const char* name;
    session::SessionRef ref;
    const char* target;
    std::string want;
  } cases[] = {
      {"every line", ref_, " @jeff ",
       heading + "session_id: s1\nworkspace: /w\ntarget_agent: @jeff\n\nshared_dialogue_delta:\n"
                 "(none)"},
      {"blanks left out", bare, "  ",
       heading + "session_id: bare\n\nshared_dialogue_delta:\n(none)"},
  };
  for (const auto& c : cases) {
    auto session = sessions_->Session(ctx_, c.ref);
    ASSERT_TRUE(session) << c.name;
    auto [text, checkpoint] =
        rt->buildSideSubagentPromptContext(ctx_, c.target, 0, *session, c.ref);
    EXPECT_EQ(text, c.want) << c.name;
    EXPECT_EQ(checkpoint, 0) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The start that answers in time, with the SDK's test agent

class SideSubagentACPTest : public testing::SdkAgentFixture {
 protected:
  // The fixture's "echo" agent sends back the text it receives, so the answer shows which prompt
  // was sent.
  void SetUp() override { StartRuntime("echo"); }
};

// The child answers within the start's two-second wait, so the start returns it as completed and
// not running. Waiting again afterwards must not record the exchange a second time.
TEST_F(SideSubagentACPTest, AnAnswerWithinTwoSecondsIsStoredOnce) {
  auto started = rt_->StartSubagent(ctx_, ref_, "sdk", "say hi", "");
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(started->State, task::kStateCompleted);
  EXPECT_FALSE(started->Running);
  const std::string id = started->Ref.TaskID;
  // The echo agent answers with what it was sent: the context, then the request.
  const std::string answer = taskMapText(started->Result, "result");
  EXPECT_THAT(answer, HasSubstr("target_agent: sdk\n"));
  EXPECT_THAT(answer, HasSubstr("Current request:\nsay hi"));

  const std::vector<std::string> once{"user@" + id + ":1:say hi",
                                      "assistant@" + id + ":1:" + answer};
  EXPECT_EQ(SessionView(*sessions_, ctx_, ref_).side, once);

  auto waited = rt_->WaitSubagentTask(ctx_, ref_, id, milliseconds(200));
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_EQ(waited->State, task::kStateCompleted);
  EXPECT_EQ(SessionView(*sessions_, ctx_, ref_).side, once);
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
