// Side participants through the runtime against a real ACP agent: the
// controller manager runs the SDK's test agent (tests/acp_sdk/sdk_agent.mjs)
// under node, and the sessions live in a file store.
#include "sdk/runtime/local/acp_participants.h"

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sdk/controller/acp/manager.h"
#include "sdk/runtime/local/internal.h"
#include "sdk/runtime/local/recording_sessions_test.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/testing_test.h"
#include "sdk/subagent/acp/registry.h"
#include "tests/support/acp_sdk.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Signal 0 only probes whether the process exists. A pid of zero or less counts as not gone,
// because kill with such a pid addresses a group of processes rather than one.
bool ProcessGone(int pid) {
  return pid > 0 && ::kill(pid, 0) != 0;
}

// Each test starts with sessions s1 and s2 in the file store. recording_ wraps sessions_ so tests
// can see the events the store handed back and make puts fail.
class ACPParticipantTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    sdk_ = testsupport::FindAcpSdk();
    // A missing node or test agent skips the test, while an error while locating them fails it.
    if (!sdk_.skip.empty()) GTEST_SKIP() << sdk_.skip;
    ASSERT_TRUE(sdk_.error.empty()) << sdk_.error;
    StartSession("s1", dir_.path());
    StartSession("s2", dir_.path());
  }

  // A runtime whose back end runs agent "sdk" with `scenario` and `setup`.
  std::shared_ptr<Runtime> Make(const std::string& scenario, Json setup = Json::object()) {
    // The agent writes its log to log_, from which tests read spawned pids, prompt texts and
    // cancel notifications.
    setup["log"] = log_.path();
    auto registry = subagent::acp::Registry::New({plugin::AgentConfig{
        .Name = "sdk",
        .Command = sdk_.node,
        .Args = {sdk_.dir + "/sdk_agent.mjs", scenario, setup.dump()},
        .WorkDir = sdk_.dir,
        .StartupTimeoutMS = testsupport::AcpSdkStartupTimeoutMS(),
    }});
    // These are EXPECT rather than ASSERT because gtest's fatal assertions only work in functions
    // returning void.
    EXPECT_TRUE(registry);
    auto manager = controller::acp::NewManager(*registry, std::nullopt, clock_);
    EXPECT_TRUE(manager);
    RuntimeConfig config = Config();
    // The runtime stores through the recording wrapper, which lets tests inspect appended() and
    // inject put failures.
    config.Sessions = recording_;
    config.Controllers = *manager;
    return NewRuntime(std::move(config));
  }

  static session::SessionRef Ref(const std::string& id = "s1") {
    return {.AppName = "app", .UserID = "u", .SessionID = id, .WorkspaceKey = "ws"};
  }

  // Returns the newest binding in the session the attach returned, or an empty binding when the
  // attach failed; the failure is already reported by the EXPECT.
  session::ParticipantBinding Attach(Runtime& rt, const std::string& label = "",
                                     const std::string& session_id = "s1") {
    auto attached = rt.AttachACPParticipant(
        ctx_, {.SessionRef = Ref(session_id), .Agent = "sdk", .Label = label});
    EXPECT_TRUE(attached) << attached.error().Message();
    if (!attached || attached->Participants.empty()) return {};
    return attached->Participants.back();
  }

  // Prompts a participant of session s1 and drains the run's stream into its events and errors.
  testing::Drained Prompt(Runtime& rt, const std::string& id, const std::string& input,
                          bool stream = true) {
    auto run = rt.PromptACPParticipant(
        ctx_, {.SessionRef = Ref(), .ParticipantID = id, .Input = input, .Stream = stream});
    EXPECT_TRUE(run) << run.error().Message();
    if (!run) return {};
    return testing::Drain(*run->Handle);
  }

  // Reads straight from sessions_, so it shows what the store kept rather than what the runtime
  // was handed.
  std::vector<session::Event> Stored(const std::string& session_id = "s1") {
    auto events = sessions_->Events(ctx_, {.SessionRef = Ref(session_id)});
    EXPECT_TRUE(events);
    return events.value_or(std::vector<session::Event>{});
  }
  // The stored user and assistant texts, as "type:text".
  std::vector<std::string> Dialogue() {
    std::vector<std::string> out;
    for (const auto& e : Stored()) {
      const std::string type = session::EventTypeOf(e);
      if (type == "user" || type == "assistant") out.push_back(type + ":" + session::EventText(e));
    }
    return out;
  }
  // Returns the participant's ContextSyncSeq from the stored session header, or -1 when the header
  // does not list that id.
  std::int64_t Checkpoint(const std::string& id) {
    auto header = sessions_->Session(ctx_, Ref());
    EXPECT_TRUE(header);
    for (const auto& p : header.value_or(session::Session{}).Participants) {
      if (p.ID == id) return p.ContextSyncSeq;
    }
    return -1;
  }

  testsupport::AcpSdk sdk_;
  base::testkit::TempDir tmp_;
  testsupport::AcpSdkAgentLog log_{tmp_.Join("agent.log")};
  // sessions_ belongs to the base fixture, so it is built before this member wraps it.
  std::shared_ptr<testing::RecordingSessions> recording_ =
      std::make_shared<testing::RecordingSessions>(sessions_);
};

TEST_F(ACPParticipantTest, AttachStoresTheBindingAndAnAttachedEvent) {
  struct Case {
    std::string name;
    std::string label;
    std::string text;
  };
  // A blank label falls back to the agent name, and " @rev " shows that a given label is trimmed.
  for (const Case& c : std::vector<Case>{
           {"agent name as label", "", "attached participant sdk"},
           {"own label", " @rev ", "attached participant @rev"},
       }) {
    SCOPED_TRACE(c.name);
    auto rt = Make("cumulative");
    // The count is taken first because s1 may already hold events before the attach.
    const auto before = Stored().size();
    session::ParticipantBinding binding = Attach(*rt, c.label);
    EXPECT_EQ(binding.Kind, "acp");
    EXPECT_EQ(binding.Role, "sidecar");
    EXPECT_EQ(binding.Source, "user_attach");
    EXPECT_EQ(binding.SessionID, "sdk-session-1");
    auto header = sessions_->Session(ctx_, Ref());
    ASSERT_TRUE(header);
    // The binding points at the controller epoch recorded in the stored session header.
    EXPECT_EQ(binding.ControllerRef, header->Controller.EpochID);

    auto events = Stored();
    ASSERT_EQ(events.size(), before + 1);
    const session::Event& e = events.back();
    EXPECT_EQ(session::EventTypeOf(e), "participant");
    EXPECT_EQ(e.Visibility, "canonical");
    // The store keeps no text for this kind; the copy it handed back has it.
    EXPECT_EQ(session::EventText(recording_->appended().back()), c.text);
    EXPECT_EQ(e.Actor, (session::ActorRef{.Kind = "system", .Name = "runtime"}));
    ASSERT_TRUE(e.Protocol);
    EXPECT_EQ(e.Protocol->Method, "nuvrel/participant");
    ASSERT_TRUE(e.Scope);
    EXPECT_EQ(e.Scope->Source, "control_plane");
    EXPECT_EQ(e.Scope->Controller.EpochID, header->Controller.EpochID);
    EXPECT_EQ(e.Scope->Participant,
              (session::ParticipantRef{.ID = binding.ID, .Kind = "acp", .Role = "sidecar"}));
    EXPECT_EQ(e.Scope->ACP.SessionID, "sdk-session-1");
    EXPECT_EQ(e.Meta.Get()["participant_id"], binding.ID);
    EXPECT_EQ(e.Meta.Get()["session_id"], "sdk-session-1");
  }
}

TEST_F(ACPParticipantTest, AttachThatCannotBeStoredStopsTheAgent) {
  auto rt = Make("cumulative");
  // Making the first put fail means the attach cannot be stored. The test then requires an error,
  // the spawned agent stopped and nothing stored.
  recording_->failPuts = 1;
  auto attached = rt->AttachACPParticipant(ctx_, {.SessionRef = Ref(), .Agent = "sdk"});
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().Message(), "sessions: put refused");
  ASSERT_EQ(log_.Pids().size(), 1u);
  EXPECT_TRUE(ProcessGone(log_.Pids()[0]));
  EXPECT_TRUE(Stored().empty());
}

TEST_F(ACPParticipantTest, Detach) {
  auto rt = Make("cumulative");
  session::ParticipantBinding binding = Attach(*rt);
  auto detached =
      rt->DetachACPParticipant(ctx_, {.SessionRef = Ref(), .ParticipantID = binding.ID});
  ASSERT_TRUE(detached) << detached.error().Message();
  // The returned session lists no participants once the only one is detached.
  EXPECT_TRUE(detached->Participants.empty());
  EXPECT_TRUE(ProcessGone(log_.Pids()[0]));
  EXPECT_EQ(session::EventText(recording_->appended().back()), "detached participant sdk");
  ASSERT_TRUE(Stored().back().Protocol);
  // The stored participant event carries the action in its protocol update.
  EXPECT_EQ(Stored().back().Protocol->Update->SessionUpdate, "detached");

  // A participant the session no longer names is still stopped at the back
  // end and removed from the store, and records nothing.
  session::ParticipantBinding stale = Attach(*rt);
  // This removes the binding behind the runtime's back, so the runtime no longer finds it in the
  // session.
  ASSERT_TRUE(sessions_->RemoveParticipant(ctx_, {.SessionRef = Ref(), .ParticipantID = stale.ID}));
  const auto before = Stored().size();
  const int removes = recording_->removes;
  auto again = rt->DetachACPParticipant(ctx_, {.SessionRef = Ref(), .ParticipantID = stale.ID});
  ASSERT_TRUE(again) << again.error().Message();
  // The detach still removes the participant from the store, seen as one more remove call.
  EXPECT_EQ(recording_->removes, removes + 1);
  // pids[1] is the second agent process, started by the second attach.
  EXPECT_TRUE(ProcessGone(log_.Pids()[1]));
  EXPECT_EQ(Stored().size(), before);
}

TEST_F(ACPParticipantTest, WithoutBackendEveryOperationFails) {
  // A runtime with no Controllers gives the same error from attach, detach and prompt.
  auto rt = NewRuntime(Config());
  const std::string want = "sdk/runtime/local: ACP controller backend is not configured";
  auto attached = rt->AttachACPParticipant(ctx_, {.SessionRef = Ref(), .Agent = "sdk"});
  auto detached = rt->DetachACPParticipant(ctx_, {.SessionRef = Ref(), .ParticipantID = "sdk-1"});
  auto prompted = rt->PromptACPParticipant(
      ctx_, {.SessionRef = Ref(), .ParticipantID = "sdk-1", .Input = "hi"});
  ASSERT_FALSE(attached);
  ASSERT_FALSE(detached);
  ASSERT_FALSE(prompted);
  EXPECT_EQ(attached.error().Message(), want);
  EXPECT_EQ(detached.error().Message(), want);
  EXPECT_EQ(prompted.error().Message(), want);
}

TEST_F(ACPParticipantTest, PromptStoresTheUserTurnAndOneAnswer) {
  auto rt = Make("cumulative");
  session::ParticipantBinding binding = Attach(*rt, "@rev");
  auto run = rt->PromptACPParticipant(
      ctx_, {.SessionRef = Ref(), .ParticipantID = binding.ID, .Input = " hi ", .Stream = true});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->Handle->RunID(), "participant-run-3");
  EXPECT_TRUE(run->Handle->Submit(ctx_, {}));
  testing::Drained drained = testing::Drain(*run->Handle);
  // drained.errors[0] is read only when the assertion fails, that is, when errors is not empty.
  ASSERT_TRUE(drained.errors.empty()) << drained.errors[0].Message();

  // Cumulative chunks reach the handle as the newly added text only.
  std::vector<std::string> deltas;
  // The agent sends cumulative text, yet each live chunk carries only the new suffix ("hel", "lo",
  // " world"). Live chunks are ui_only and not stored, so they have no event id.
  for (const auto& e : drained.events) {
    if (e.Visibility == "ui_only" && e.Protocol &&
        e.Protocol->UpdateType == "agent_message_chunk") {
      deltas.push_back(e.Text);
      EXPECT_TRUE(e.ID.empty());
    }
  }
  EXPECT_THAT(deltas, ElementsAre("hel", "lo", " world"));
  EXPECT_THAT(Dialogue(), ElementsAre("user:hi", "assistant:hello world"));

  const auto events = Stored();
  // The user event is the second-to-last stored, just before the answer.
  const session::Event& user = events[events.size() - 2];
  ASSERT_TRUE(user.Scope);
  EXPECT_EQ(user.Scope->TurnID, "participant-turn-2");
  EXPECT_EQ(user.Scope->Source, "acp_participant");
  EXPECT_EQ(user.Scope->Participant,
            (session::ParticipantRef{.ID = binding.ID, .Kind = "acp", .Role = "sidecar"}));
  // mention is the label as given, handle is the same without the "@", and agent is the binding's
  // agent name.
  for (auto [key, value] : {std::pair{"mention", "@rev"}, {"handle", "rev"}, {"agent", "sdk"}}) {
    EXPECT_EQ(user.Meta.Get().value(key, ""), value) << key;
  }
  const session::Event& answer = events.back();
  EXPECT_EQ(answer.Actor.Kind, "participant");
  EXPECT_EQ(answer.Actor.ID, binding.ID);
  EXPECT_EQ(answer.Scope->TurnID, "participant-turn-2");
  // The attached event, the user's words and the answer.
  EXPECT_EQ(Checkpoint(binding.ID), 3);
  // The agent was sent the user's words after the shared dialogue header.
  auto texts = log_.PromptTexts(0);
  // Two text parts were sent: the shared dialogue header naming the target, then the trimmed
  // input.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_THAT(texts[0], HasSubstr("target_agent: @rev"));
  EXPECT_EQ(texts[1], "hi");
}

TEST_F(ACPParticipantTest, TheAgentsEchoAndRepeatedChunksAreDropped) {
  Json script = Json::array();
  script.push_back(
      {{"sessionUpdate", "user_message_chunk"}, {"content", {{"type", "text"}, {"text", "hi"}}}});
  // The script has the agent echo the user's words, repeat "abc", then grow it to "abcd".
  for (const char* text : {"abc", "abc", "abcd"}) {
    script.push_back({{"sessionUpdate", "agent_message_chunk"},
                      {"content", {{"type", "text"}, {"text", text}}}});
  }
  auto rt = Make("script", {{"script", script}});
  session::ParticipantBinding binding = Attach(*rt);
  testing::Drained drained = Prompt(*rt, binding.ID, "hi");
  ASSERT_TRUE(drained.errors.empty()) << drained.errors[0].Message();
  std::vector<std::string> queued;
  for (const auto& e : drained.events) {
    queued.push_back(std::string(session::EventTypeOf(e)) + ":" + session::EventText(e));
  }
  // Traced: "abc" is new and gives "abc", the repeated "abc" adds nothing and is dropped, and
  // "abcd" gives "d". The final assistant event holds the whole "abcd". The agent's echoed user
  // chunk does not appear again.
  EXPECT_THAT(queued, ElementsAre("user:hi", "assistant:abc", "assistant:d", "assistant:abcd"));
  EXPECT_THAT(Dialogue(), ElementsAre("user:hi", "assistant:abcd"));
}

TEST_F(ACPParticipantTest, BlankInputStoresNoUserTurnButSendsThePrelude) {
  auto rt = Make("cumulative");
  session::ParticipantBinding binding = Attach(*rt);
  // Blank input stores no user event, but the turn still runs with one part, the dialogue prelude.
  testing::Drained drained = Prompt(*rt, binding.ID, "  ");
  ASSERT_TRUE(drained.errors.empty()) << drained.errors[0].Message();
  EXPECT_THAT(Dialogue(), ElementsAre("assistant:hello world"));
  auto texts = log_.PromptTexts(0);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], HasSubstr("Nuvrel shared public dialogue context"));
}

TEST_F(ACPParticipantTest, AFailedTurnStoresNoAnswerAndKeepsTheCheckpoint) {
  auto rt = Make("die");
  session::ParticipantBinding binding = Attach(*rt);
  testing::Drained drained = Prompt(*rt, binding.ID, "hi");
  ASSERT_EQ(drained.errors.size(), 1u);
  // The failed turn ends with an error, stores the user's words but no answer, and leaves
  // ContextSyncSeq at 0.
  EXPECT_TRUE(drained.is_error.back());
  EXPECT_THAT(Dialogue(), ElementsAre("user:hi"));
  EXPECT_EQ(Checkpoint(binding.ID), 0);
}

TEST_F(ACPParticipantTest, TheNextPromptGetsOnlyTheDialogueSinceTheLastAnswer) {
  auto rt = Make("cumulative");
  session::ParticipantBinding binding = Attach(*rt);
  ASSERT_TRUE(Prompt(*rt, binding.ID, "first").errors.empty());
  // The main agent's dialogue goes on meanwhile.
  auto user = buildUserEvent("turn-9", "meanwhile", {}, session::Session{});
  ASSERT_TRUE(user);
  for (const session::Event& e : {*user, testing::AssistantEvent("noted")}) {
    ASSERT_TRUE(sessions_->AppendEvent(ctx_, {.SessionRef = Ref(), .Event = e}));
  }
  ASSERT_TRUE(Prompt(*rt, binding.ID, "second").errors.empty());
  auto first = log_.PromptTexts(0);
  auto second = log_.PromptTexts(1);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  // The second prompt's header holds only events after the first answer, so the first exchange is
  // absent.
  EXPECT_THAT(second[0], HasSubstr("meanwhile"));
  EXPECT_THAT(second[0], HasSubstr("noted"));
  EXPECT_THAT(second[0], Not(HasSubstr("first")));
  EXPECT_THAT(second[0], Not(HasSubstr("hello world")));
  EXPECT_EQ(second[1], "second");
}

TEST_F(ACPParticipantTest, CancelStopsTheAgent) {
  // The "wait" scenario keeps the turn open, so the cancel lands while the turn is still running.
  auto rt = Make("wait");
  session::ParticipantBinding binding = Attach(*rt);
  auto run = rt->PromptACPParticipant(
      ctx_, {.SessionRef = Ref(), .ParticipantID = binding.ID, .Input = "go", .Stream = true});
  ASSERT_TRUE(run);
  bool last_is_error = false;
  // The callback cancels on the first live chunk and returns true on every item so the stream is
  // read to its end. last_is_error records whether the final item was an error.
  run->Handle->Events()([&](session::Event event, base::Error err) {
    if (!err && event.Protocol && event.Protocol->UpdateType == "agent_message_chunk") {
      run->Handle->Cancel();
    }
    last_is_error = static_cast<bool>(err);
    return true;
  });
  EXPECT_TRUE(last_is_error);
  // The agent must have received exactly one cancel, addressed to its own ACP session id.
  auto cancels = log_.Await("cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["params"]["sessionId"], "sdk-session-1");
  EXPECT_THAT(Dialogue(), ElementsAre("user:go"));
}

TEST_F(ACPParticipantTest, AnotherSessionCannotReachAParticipant) {
  auto rt = Make("cumulative");
  session::ParticipantBinding binding = Attach(*rt, "", "s1");
  const auto own_before = Stored("s1").size();

  auto prompted = rt->PromptACPParticipant(
      ctx_, {.SessionRef = Ref("s2"), .ParticipantID = binding.ID, .Input = "leak it"});
  ASSERT_FALSE(prompted);
  EXPECT_EQ(prompted.error().Message(),
            "sdk/runtime/local: participant \"" + binding.ID + "\" not found");
  auto detached =
      rt->DetachACPParticipant(ctx_, {.SessionRef = Ref("s2"), .ParticipantID = binding.ID});
  // Detaching from s2 reports success but changes nothing: s2 stays empty, s1 keeps its events and
  // the agent keeps running with no prompt received.
  ASSERT_TRUE(detached) << detached.error().Message();

  EXPECT_TRUE(Stored("s2").empty());
  EXPECT_EQ(Stored("s1").size(), own_before);
  const std::vector<int> pids = log_.Pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_FALSE(ProcessGone(pids[0]));
  EXPECT_TRUE(log_.Received("prompt").empty());
  // Its own session still reaches it.
  EXPECT_TRUE(Prompt(*rt, binding.ID, "hi").errors.empty());
}

// The turn id " t-1 " is trimmed to "t-1". A blank source becomes "acp_participant" and a given
// one is trimmed. The session's Controller Kind and ControllerID become the scope's controller
// Kind and ID. The participant ref takes the trimmed binding id, with "acp" and "sidecar" filled
// in when the binding leaves kind and role blank.
TEST(ParticipantPromptUserEventTest, Fields) {
  session::Session session;
  session.SessionID = "s1";
  session.Controller = {.Kind = "kernel", .ControllerID = "sdk-kernel"};
  struct Case {
    std::string name;
    session::ParticipantBinding binding;
    std::string input;
    std::vector<model::ContentPart> parts;
    std::string source;
    bool made;
    session::ParticipantRef participant;
    Json meta;
  };
  for (const Case& c : std::vector<Case>{
           {"blank", {.ID = "p-1"}, " \n", {}, "", false, {}, nullptr},
           {"bare binding",
            {.ID = " p-1 "},
            "hi",
            {},
            "",
            true,
            {.ID = "p-1", .Kind = "acp", .Role = "sidecar"},
            {{"mention", "p-1"}, {"handle", "p-1"}}},
           {"labelled",
            {.ID = "p-1",
            .Kind = "acp",
            .Role = "delegated",
            .AgentName = " sdk ",
            .Label = "@rev"},
            "hi",
            {},
            " slash_sdk ",
            true,
            {.ID = "p-1", .Kind = "acp", .Role = "delegated"},
            {{"mention", "@rev"}, {"handle", "rev"}, {"agent", "sdk"}}},
           {"parts only",
            {.ID = "p-1", .AgentName = "sdk"},
            "",
            {model::ContentPart{.Type = "image", .MimeType = "image/png", .Data = "AAAA"}},
            "",
            true,
            {.ID = "p-1", .Kind = "acp", .Role = "sidecar"},
            {{"mention", "sdk"}, {"handle", "sdk"}, {"agent", "sdk"}}},
       }) {
    SCOPED_TRACE(c.name);
    auto event = participantPromptUserEvent(" t-1 ", c.source, c.input, c.parts, session, c.binding,
                                            testing::kStart);
    ASSERT_EQ(event.has_value(), c.made);
    if (!event) continue;
    EXPECT_EQ(event->Type, "user");
    EXPECT_EQ(event->Time, testing::kStart);
    ASSERT_TRUE(event->Scope);
    EXPECT_EQ(event->Scope->TurnID, "t-1");
    EXPECT_EQ(event->Scope->Source, c.source.empty() ? "acp_participant" : "slash_sdk");
    EXPECT_EQ(event->Scope->Controller,
              (session::ControllerRef{.Kind = "kernel", .ID = "sdk-kernel"}));
    EXPECT_EQ(event->Scope->Participant, c.participant);
    EXPECT_EQ(event->Meta.Get(), c.meta);
    ASSERT_TRUE(event->Protocol && event->Protocol->Update);
    EXPECT_EQ(event->Protocol->UpdateType, "user_message_chunk");
    // Protocol content is absent exactly when the input is empty, as in the parts-only case.
    EXPECT_EQ(event->Protocol->Update->Content.IsAbsent(), c.input.empty());
  }
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
