/*
 * Tests HandoffController, first-use kernel binding and the shared-dialogue checkpoints through
 * HandoffTest. The fixture routes the runtime's store calls through a RecordingSessions wrapper
 * and plugs in FakeControllers, which logs activations and deactivations. Helpers append dialogue
 * (Say), request handoffs with raw strings (Handoff) and read the stored header and handoff events
 * directly. The first Say in each test is ledger item [1]. Each handoff event also takes a number,
 * which is why the expected checkpoints skip values.
 */
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "sdk/runtime/local/recording_sessions_test.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/testing_test.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using base::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// A controller back end that records what it is asked and makes the agent
// it activates the controller, carrying the request's checkpoint.
class FakeControllers final : public controller::Backend {
 public:
  // The binding is built from the request, so the checkpoint the runtime computed is exactly what
  // ends up stored. EpochID counts requests: "epoch-1", "epoch-2", ...
  base::Result<session::ControllerBinding> Activate(
      const base::Context&, const controller::HandoffRequest& request) override {
    std::lock_guard lk(mu_);
    calls_.push_back("activate " + request.Agent);
    requests_.push_back(request);
    return session::ControllerBinding{.Kind = "acp",
                                      .ControllerID = "acp-" + request.Agent,
                                      .AgentName = request.Agent,
                                      .Label = request.Agent,
                                      .EpochID = base::Sprintf("epoch-%d", requests_.size()),
                                      .ContextSyncSeq = request.ContextSyncSeq,
                                      .Source = request.Source};
  }
  // Logged by session ID into the same list as activations, so tests can assert their order, e.g.
  // "activate claude" then "deactivate s1".
  base::Status Deactivate(const base::Context&, const session::SessionRef& ref) override {
    std::lock_guard lk(mu_);
    calls_.push_back("deactivate " + ref.SessionID);
    return base::Ok();
  }
  // The handoff path never attaches, detaches, prompts or runs turns; any such call surfaces as an
  // error.
  base::Result<session::ParticipantBinding> Attach(const base::Context&,
                                                   const controller::AttachRequest&) override {
    return std::unexpected(base::Error::New("fake: no attach"));
  }
  base::Status Detach(const base::Context&, const controller::DetachRequest&) override {
    return std::unexpected(base::Error::New("fake: no detach"));
  }
  base::Result<controller::TurnResult> PromptParticipant(
      const base::Context&, const controller::ParticipantPromptRequest&) override {
    return std::unexpected(base::Error::New("fake: no prompts"));
  }
  base::Result<controller::TurnResult> RunTurn(const base::Context&,
                                               const controller::TurnRequest&) override {
    return std::unexpected(base::Error::New("fake: no turns"));
  }

  // Returns a copy taken under the lock, not a reference into the shared list.
  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Returns an empty request when nothing was activated; tests read it only after asserting a
  // handoff succeeded.
  controller::HandoffRequest last() const {
    std::lock_guard lk(mu_);
    return requests_.empty() ? controller::HandoffRequest{} : requests_.back();
  }

 private:
  // Mutable so the const accessors can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<controller::HandoffRequest> requests_;
};

class HandoffTest : public testing::StoreFixture {
 protected:
  // Passing false leaves Controllers unset, which tests the refusal of ACP handoffs.
  std::shared_ptr<Runtime> Make(bool with_backend = true) {
    RuntimeConfig config = Config();
    config.Sessions = rec_;
    if (with_backend) config.Controllers = backend_;
    return NewRuntime(std::move(config));
  }

  // Each call appends one canonical event, which the ledger numbers consecutively; the type serves
  // both as event type and message role.
  void Say(const char* type, const std::string& text) {
    auto appended = sessions_->AppendEvent(
        ctx_, {.SessionRef = ref_,
               .Event = session::Event{.Type = type,
                                       .Visibility = "canonical",
                                       .Message = model::NewTextMessage(type, text)}});
    ASSERT_TRUE(appended) << appended.error().Message();
  }

  // Strings are passed untrimmed, so tests can check that the runtime trims them.
  base::Result<session::Session> Handoff(Runtime& rt, std::string kind, std::string agent = "",
                                         std::string source = "", std::string reason = "") {
    return rt.HandoffController(ctx_, {.SessionRef = ref_,
                                       .Kind = std::move(kind),
                                       .Agent = std::move(agent),
                                       .Source = std::move(source),
                                       .Reason = std::move(reason)});
  }

  // Reads the store directly, bypassing the runtime. On failure it fails the test and returns an
  // empty Session.
  session::Session Stored() {
    auto header = sessions_->Session(ctx_, ref_);
    EXPECT_TRUE(header) << header.error().Message();
    return header.value_or(session::Session{});
  }

  // Keeps only events of type "handoff", so tests can count one per successful handoff.
  std::vector<session::Event> HandoffEvents() {
    std::vector<session::Event> out;
    auto events = sessions_->Events(ctx_, {.SessionRef = ref_});
    EXPECT_TRUE(events);
    for (const auto& e : events.value_or(std::vector<session::Event>{})) {
      if (e.Type == "handoff") out.push_back(e);
    }
    return out;
  }

  // Wraps the fixture's store: runtime writes pass through it, so failBinds and appended() see
  // them, while direct reads see the same data.
  std::shared_ptr<testing::RecordingSessions> rec_ =
      std::make_shared<testing::RecordingSessions>(sessions_);
  std::shared_ptr<FakeControllers> backend_ = std::make_shared<FakeControllers>();
  // SessionID "s1" is why deactivations are logged as "deactivate s1".
  const session::SessionRef ref_{
      .AppName = "app", .UserID = "u", .SessionID = "s1", .WorkspaceKey = "ws"};
};

TEST_F(HandoffTest, FirstUseBindsTheKernelAndAnyBindingIsKept) {
  const session::Session started = StartSession();
  auto rt = Make();
  // Advancing the clock first shows that AttachedAt is stamped at bind time, not taken from some
  // earlier value.
  clock_->Advance(std::chrono::seconds(3));

  auto bound = rt->ensureSessionController(ctx_, started);
  ASSERT_TRUE(bound) << bound.error().Message();
  const session::ControllerBinding want{.Kind = "kernel",
                                        .ControllerID = "sdk-kernel",
                                        .AgentName = "local",
                                        .Label = "SDK Kernel",
                                        .EpochID = "kernel-1",
                                        .AttachedAt = clock_->Now(),
                                        .Source = "runtime"};
  EXPECT_EQ(bound->Controller, want);
  EXPECT_EQ(Stored().Controller, want);

  // A bound header is returned as it is, whatever its kind; nothing is numbered.
  session::Session acp = Stored();
  acp.Controller = {.Kind = "acp", .ControllerID = "claude"};
  auto kept = rt->ensureSessionController(ctx_, acp);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Controller, acp.Controller);
  // The ID counter is shared across prefixes: kernel-1 used 1, so "probe-2" proves the kept path
  // consumed no ID.
  EXPECT_EQ(rt->nextID("probe"), "probe-2");
}

TEST_F(HandoffTest, KernelToAnAgentSendsTheDialogueAndRecordsOneEvent) {
  StartSession();
  // This participant produces the "child_handles" line in the prelude.
  ASSERT_TRUE(sessions_->PutParticipant(ctx_, {.SessionRef = ref_,
                                               .Binding = {.ID = "child-1",
                                                           .Kind = "subagent",
                                                           .Role = "delegated",
                                                           .AgentName = "reviewer",
                                                           .Label = "@jeff"}}));
  Say("user", "fix the build");
  Say("assistant", "fixed");
  auto rt = Make();

  // Padded arguments; the request sent to the back end must carry them trimmed.
  auto header = Handoff(*rt, "acp", " claude ", " tui ", " try it ");
  ASSERT_TRUE(header) << header.error().Message();
  const controller::HandoffRequest sent = backend_->last();
  EXPECT_EQ(sent.Agent, "claude");
  EXPECT_EQ(sent.Source, "tui");
  EXPECT_EQ(sent.Reason, "try it");
  // Two Say calls put the ledger end at 2.
  EXPECT_EQ(sent.ContextSyncSeq, 2);
  EXPECT_EQ(sent.ContextPrelude,
            "Nuvrel controller handoff context. Continue the existing Nuvrel session; do not "
            "treat this as a fresh conversation.\n"
            "session_id: s1\n"
            "workspace: /w\n"
            "previous_controller: local\n"
            "context_sync_seq: 2\n"
            "child_handles:\n"
            "- @jeff agent=reviewer\n"
            "shared_ledger_checkpoint: 2\n"
            "shared_dialogue_delta:\n"
            "[1] user:\n"
            "fix the build\n"
            "[2] assistant:\n"
            "fixed");
  EXPECT_EQ(header->Controller.Kind, "acp");
  // The stored checkpoint is the value the fake back end echoed from the request.
  EXPECT_EQ(Stored().Controller.ContextSyncSeq, 2);

  const auto events = HandoffEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Meta->at("from").at("agent"), "local");
  EXPECT_EQ(events[0].Meta->at("to").at("id"), "acp-claude");
  EXPECT_EQ(events[0].Meta->at("to").at("context_sync_seq"), 2);
  EXPECT_EQ(events[0].Meta->at("reason"), "try it");
}

TEST_F(HandoffTest, TheSameAgentSeesOnlyWhatIsNewAnotherEverythingSinceTheMarker) {
  StartSession();
  Say("user", "u1");
  Say("assistant", "a1");
  auto rt = Make();
  ASSERT_TRUE(Handoff(*rt, "acp", "claude"));  // checkpoint 2; the handoff event is 3

  Say("user", "u2");
  Say("assistant", "a2");
  // Different case still counts as the same agent, so the delta starts after checkpoint 2 and
  // shows items [4] and [5], skipping handoff event 3.
  ASSERT_TRUE(Handoff(*rt, "acp", "CLAUDE"));
  std::string prelude = backend_->last().ContextPrelude;
  EXPECT_THAT(prelude, HasSubstr("[4] user:\nu2\n[5] assistant:\na2"));
  EXPECT_THAT(prelude, Not(HasSubstr("u1")));
  EXPECT_EQ(backend_->last().ContextSyncSeq, 5);

  // The second handoff event is 6, so this compaction marker is 7 and appears as "compact".
  auto marker = sessions_->AppendEvent(
      ctx_, {.SessionRef = ref_,
             .Event = session::Event{.Type = "assistant",
                                     .Visibility = "canonical",
                                     .Message = model::NewTextMessage("assistant", "summary"),
                                     .Meta = Json{{"compact", true}}}});
  ASSERT_TRUE(marker);
  Say("user", "u3");
  // A different agent starts from 0, so its delta begins at the compaction marker and omits
  // everything before it.
  ASSERT_TRUE(Handoff(*rt, "acp", "gemini"));
  prelude = backend_->last().ContextPrelude;
  EXPECT_THAT(prelude, HasSubstr("shared_dialogue_delta:\n[7] compact:\nsummary\n[8] user:\nu3"));
  EXPECT_THAT(prelude, Not(HasSubstr("u2")));
  // No controller back end was asked to stop: the back end replaces its own.
  EXPECT_EQ(backend_->calls(),
            (std::vector<std::string>{"activate claude", "activate CLAUDE", "activate gemini"}));
  EXPECT_EQ(HandoffEvents().size(), 3u);
}

TEST_F(HandoffTest, HandingBackToTheKernel) {
  StartSession();
  auto rt = Make();
  // ensureSessionController binds kernel-1 before the agent is activated.
  ASSERT_TRUE(Handoff(*rt, "acp", "claude"));  // binds kernel-1 first

  // "ACP" is not the kind word: it hands to the kernel, stopping the agent.
  auto back = Handoff(*rt, "ACP", "claude", " ", "done");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(backend_->calls(), (std::vector<std::string>{"activate claude", "deactivate s1"}));
  EXPECT_EQ(back->Controller.ControllerID, "sdk-kernel");
  // The first handoff used kernel-1, so this binding takes the next kernel epoch.
  EXPECT_EQ(back->Controller.EpochID, "kernel-2");
  EXPECT_EQ(back->Controller.Source, "handoff");

  // Kernel to kernel: a new epoch, no back end call.
  auto again = Handoff(*rt, "", "", " menu ");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Controller.EpochID, "kernel-3");
  EXPECT_EQ(again->Controller.Source, "menu");
  EXPECT_EQ(backend_->calls().size(), 2u);

  const auto events = HandoffEvents();
  ASSERT_EQ(events.size(), 3u);
  // The recording wrapper sees the event text that the store does not keep.
  const auto appended = rec_->appended();  // the text is not stored
  ASSERT_FALSE(appended.empty());
  EXPECT_EQ(appended.back().Text, "handoff to SDK Kernel");
  EXPECT_EQ(events[2].Scope->Controller,
            (session::ControllerRef{.Kind = "kernel", .ID = "sdk-kernel", .EpochID = "kernel-3"}));
  // The last handoff had an empty reason, so its meta has no "reason" key.
  EXPECT_FALSE(events[2].Meta->contains("reason"));
  EXPECT_EQ(events[1].Meta->at("reason"), "done");
}

TEST_F(HandoffTest, AnAgentWithoutABackEndChangesNothing) {
  StartSession();
  auto rt = Make(/*with_backend=*/false);
  // A kernel handoff needs no back end and records the first handoff event.
  ASSERT_TRUE(Handoff(*rt, "kernel"));
  const session::Session before = Stored();

  auto refused = Handoff(*rt, "acp", "claude");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "sdk/runtime/local: ACP controller backend is not configured");
  // The refusal happens before any store write, so the binding and the event count are unchanged.
  EXPECT_EQ(Stored().Controller, before.Controller);
  EXPECT_EQ(HandoffEvents().size(), 1u);
}

TEST_F(HandoffTest, AFailedBindStopsTheAgentAgain) {
  StartSession();
  auto rt = Make();
  ASSERT_TRUE(Handoff(*rt, "kernel"));
  const session::Session before = Stored();

  // Fails the next BindController once. The header already names a controller, so
  // ensureSessionController skips its bind and the failure hits the handoff's own bind.
  rec_->failBinds = 1;
  auto failed = Handoff(*rt, "acp", "claude");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "sessions: bind refused");
  // The agent that was activated is stopped again, because the store still names the kernel.
  EXPECT_EQ(backend_->calls(), (std::vector<std::string>{"activate claude", "deactivate s1"}));
  EXPECT_EQ(Stored().Controller, before.Controller);
  EXPECT_EQ(HandoffEvents().size(), 1u);
}

TEST_F(HandoffTest, ContextCheckpointsAdvanceToTheEndOfTheDialogue) {
  StartSession();
  ASSERT_TRUE(sessions_->PutParticipant(
      ctx_, {.SessionRef = ref_, .Binding = {.ID = "p1", .Kind = "acp", .Label = "@amy"}}));
  Say("user", "u1");
  Say("assistant", "a1");
  auto rt = Make();
  // Binds the kernel so the controller checkpoint update has a binding to rewrite.
  ASSERT_TRUE(rt->ensureSessionController(ctx_, Stored()));

  ASSERT_TRUE(rt->updateControllerContextCheckpoint(ctx_, ref_));
  ASSERT_TRUE(rt->updateParticipantContextCheckpoint(ctx_, ref_, " p1 "));
  // An unknown participant is not an error and writes nothing.
  ASSERT_TRUE(rt->updateParticipantContextCheckpoint(ctx_, ref_, "nobody"));
  const session::Session header = Stored();
  EXPECT_EQ(header.Controller.ContextSyncSeq, 2);
  EXPECT_EQ(header.Participants.at(0).ContextSyncSeq, 2);

  Say("user", "u2");
  // The header was read before u2, so the participant's checkpoint is 2 and the delta holds only
  // item [3].
  EXPECT_EQ(rt->buildParticipantPromptContext(ctx_, header, ref_, header.Participants.at(0)),
            "Nuvrel shared public dialogue context. Use this as background for the current "
            "side-agent request; do not treat it as a fresh session.\n"
            "session_id: s1\nworkspace: /w\ntarget_agent: @amy\n\n"
            "shared_ledger_checkpoint: 3\nshared_dialogue_delta:\n[3] user:\nu2");
}

TEST_F(HandoffTest, AControllerTurnGetsAPreludeOnlyForDialogueItHasNotSeen) {
  StartSession();
  Say("user", "u1");
  auto rt = Make();
  // Item 1 is u1, so the checkpoint is 1; the handoff event takes 2.
  auto header = Handoff(*rt, "acp", "claude");  // checkpoint 1, handoff event 2
  ASSERT_TRUE(header);

  // The turn's own request is sent as its input, not in the prelude.
  auto own = sessions_->AppendEvent(
      ctx_, {.SessionRef = ref_,
             .Event = session::Event{.Type = "user",
                                     .Visibility = "canonical",
                                     .Scope = session::EventScope{.TurnID = "turn-9"},
                                     .Message = model::NewTextMessage("user", "now")}});
  ASSERT_TRUE(own);
  // The only new dialogue is the turn's own request, which is excluded, so no prelude is sent and
  // checkpoint 1 is kept.
  auto [none, kept] = rt->buildControllerTurnContext(ctx_, "turn-9", *header, ref_);
  EXPECT_EQ(none, "");
  EXPECT_EQ(kept, 1);

  Say("assistant", "side answer");
  // The answer at 4 lies outside the turn, so it is sent and the checkpoint moves to 4, with the
  // stored binding named as previous controller.
  auto [text, checkpoint] = rt->buildControllerTurnContext(ctx_, "turn-9", *header, ref_);
  EXPECT_EQ(checkpoint, 4);
  EXPECT_THAT(text, HasSubstr("previous_controller: claude\ncontext_sync_seq: 4\n"));
  EXPECT_THAT(text, HasSubstr("[4] assistant:\nside answer"));
  EXPECT_THAT(text, Not(HasSubstr("now")));
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
