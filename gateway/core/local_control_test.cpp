// The gateway's control plane and task streams over the real local runtime:
// a side participant that is the ACP SDK's test agent run by node, and a
// background shell command started by the model's BASH call, its output
// followed through the runtime's streams.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "gateway/core/gateway.h"
#include "gateway/core/local_test_support.h"
#include "gateway/core/resolver.h"
#include "gateway/core/stream_projection.h"
#include "sdk/controller/acp/manager.h"
#include "sdk/runtime/agents/chat/chat.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/sandbox/host/runtime.h"
#include "sdk/session/file/store.h"
#include "sdk/subagent/acp/registry.h"
#include "sdk/tool/builtin/core.h"
#include "tests/support/acp_sdk.h"
#include "tests/support/fake_model_server.h"

namespace nuvrel::gateway::core {
namespace {

using base::Json;
namespace session = sdk::session;

// Approves every request and counts them.
class ApprovingReviewer : public ApprovalReviewer {
 public:
  // Every review is approved, and each call bumps the counter, so the participant test can check
  // that exactly one permission request reached the gateway.
  base::Result<ApprovalReviewResult> ReviewApproval(const base::Context&,
                                                    const ApprovalReviewRequest&) override {
    ++reviews;
    return ApprovalReviewResult{.Approved = true, .Rationale = "test approves"};
  }
  std::atomic<int> reviews{0};
};

// Fails every turn: the participant test only attaches, prompts and detaches participants, so a
// normal turn that reached this resolver would come back as an error instead of running.
class NoTurns : public TurnResolver {
 public:
  base::Result<ResolvedTurn> ResolveTurn(const base::Context&, const BeginTurnRequest&) override {
    return std::unexpected(base::Error::New("this test resolves no turns"));
  }
};

// Every envelope until the queue closes; fails the test after 30 s.
std::vector<EventEnvelope> DrainAll(TurnHandle& handle) {
  std::vector<EventEnvelope> out;
  // Pop returns nothing both when the queue closes and when this 30 s deadline passes, so
  // ctx.Done() afterwards tells a timeout apart from a proper close.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
  while (auto envelope = handle.Events().Pop(ctx)) out.push_back(std::move(*envelope));
  EXPECT_FALSE(ctx.Done()) << "the queue must close when the turn ends";
  cancel();
  return out;
}

class LocalControlTest : public ::testing::Test {
 protected:
  // Each test gets a file-backed session store in its own temp dir, with session "s1" already
  // started; both tests address it by that ID.
  LocalControlTest()
      : sessions_(session::file::NewService(session::file::NewStore(dir_.Join("sessions")))) {
    EXPECT_TRUE(sessions_->StartSession(
        {}, {.AppName = "nuvrel", .UserID = "u", .PreferredSessionID = "s1"}));
  }

  // Declared before sessions_ because members are built in declaration order and the constructor's
  // initializer calls dir_.Join; reordering would use an unbuilt TempDir.
  base::testkit::TempDir dir_;
  std::shared_ptr<session::Service> sessions_;
  std::shared_ptr<ApprovingReviewer> reviewer_ = std::make_shared<ApprovingReviewer>();
  const base::Context ctx_;
};

TEST_F(LocalControlTest, AParticipantIsAttachedPromptedAndDetached) {
  // When node or the SDK cannot be found, a non-empty skip reason skips the test; any other
  // problem fails it.
  testsupport::AcpSdk sdk = testsupport::FindAcpSdk();
  if (!sdk.skip.empty()) GTEST_SKIP() << sdk.skip;
  ASSERT_TRUE(sdk.error.empty()) << sdk.error;
  base::testkit::TempDir tmp;
  testsupport::AcpSdkAgentLog log(tmp.Join("agent.log"));

  // The agent asks to write a file at every prompt, then says the answer.
  auto registry = sdk::subagent::acp::Registry::New({sdk::plugin::AgentConfig{
      .Name = "sdk",
      .Command = sdk.node,
      .Args = {sdk.dir + "/sdk_agent.mjs", "permission", Json{{"log", log.path()}}.dump()},
      .WorkDir = sdk.dir,
      .StartupTimeoutMS = testsupport::AcpSdkStartupTimeoutMS(),
  }});
  ASSERT_TRUE(registry) << registry.error().Message();
  // The ACP manager is handed to the runtime as its controllers, which is how a participant named
  // "sdk" gets a running agent process.
  auto manager = sdk::controller::acp::NewManager(*registry);
  ASSERT_TRUE(manager) << manager.error().Message();
  auto local = sdk::runtime::local::New(
      {.Sessions = sessions_,
       .AgentFactory = std::make_shared<sdk::runtime::agents::chat::Factory>(),
       .Controllers = *manager});
  ASSERT_TRUE(local) << local.error().Message();
  auto gw = New({.Sessions = sessions_,
                 .Runtime = *local,
                 .Resolver = std::make_shared<NoTurns>(),
                 .ApprovalReviewer = reviewer_});
  ASSERT_TRUE(gw);

  // The agent name is padded with spaces, yet AgentName comes back as "sdk", so attaching trims
  // it.
  auto attached = (*gw)->AttachParticipant(
      ctx_, {.SessionRef = {.SessionID = "s1"}, .BindingKey = "tui", .Agent = " sdk "});
  ASSERT_TRUE(attached) << attached.error().Message();
  ASSERT_EQ(attached->Participants.size(), 1u);
  const std::string participant = attached->Participants[0].ID;
  EXPECT_EQ(attached->Participants[0].AgentName, "sdk");

  auto begun = (*gw)->PromptParticipant(
      ctx_, {.BindingKey = "tui", .ParticipantID = participant, .Input = " please help "});
  ASSERT_TRUE(begun) << begun.error().Message();
  // rfind with position 0 matches only at the start, so this checks that the run ID begins with
  // "participant-run-".
  EXPECT_EQ(begun->Handle->RunID().rfind("participant-run-", 0), 0u) << begun->Handle->RunID();
  const std::vector<EventEnvelope> got = DrainAll(*begun->Handle);
  std::string said;
  bool reviewed = false;
  for (const EventEnvelope& e : got) {
    ASSERT_FALSE(e.Err) << e.Err->Message;
    EXPECT_EQ(e.Event.HandleID, begun->Handle->HandleID());
    // An approval-review event shows that the agent's write permission request was routed through
    // the gateway's reviewer.
    if (e.Event.Kind == kEventApprovalReview) reviewed = true;
    // Only the final assistant narrative is kept; the agent reports the option it was given, so
    // "permission: selected allow" shows the reviewer's approval reached the agent.
    if (e.Event.Narrative && e.Event.Narrative->Role == "assistant" && e.Event.Narrative->Final) {
      said = e.Event.Narrative->Text;
    }
  }
  EXPECT_TRUE(reviewed) << "the participant's permission request went to the gateway";
  EXPECT_EQ(reviewer_->reviews.load(), 1);
  EXPECT_EQ(said, "permission: selected allow");
  // A participant prompt leaves no gateway turn active on "s1" once its events have drained.
  EXPECT_FALSE((*gw)->ActiveTurn("s1"));

  auto state = (*gw)->ControlPlaneState(ctx_, {.BindingKey = "tui"});
  ASSERT_TRUE(state) << state.error().Message();
  ASSERT_EQ(state->Participants.size(), 1u);
  EXPECT_EQ(state->Participants[0].ID, participant);
  // After the prompt the control plane keeps a continuity cursor for the participant.
  EXPECT_TRUE(state->Continuity.ParticipantCursors.contains(participant));
  EXPECT_FALSE(state->HasActiveTurn);

  // The participant ID is padded here too, and detaching still finds and removes it.
  auto detached = (*gw)->DetachParticipant(
      ctx_, {.BindingKey = "tui", .ParticipantID = " " + participant + " "});
  ASSERT_TRUE(detached) << detached.error().Message();
  EXPECT_TRUE(detached->Participants.empty());
}

TEST_F(LocalControlTest, ABackgroundCommandIsFollowedThroughTheStreams) {
  base::testkit::TempDir work;
  // A host sandbox rooted at the temp dir, so the BASH command runs there.
  auto host = sdk::sandbox::host::New(work.path());
  ASSERT_TRUE(host) << host.error().Message();
  std::shared_ptr<sdk::sandbox::Runtime> sandbox = *host;
  auto tools = sdk::tool::builtin::BuildCoreTools(sandbox, {});
  ASSERT_TRUE(tools) << tools.error().Message();

  testsupport::FakeModelServer server;
  // Two scripted model replies: a BASH call with yield_time_ms 0, so the result comes back while
  // the command is still sleeping, then plain text that ends the turn. The command prints "out"
  // and exits with 2, which the stream checks below expect.
  server.Reply({testsupport::FakeReply{
                    .ToolCalls = {{.ID = "call-1",
                                   .Name = "BASH",
                                   .Arguments = Json{{"command", "sleep 0.5; echo out; exit 2"},
                                                     {"yield_time_ms", 0}}
                                                    .dump()}}},
                testsupport::FakeReply{.Text = "started it"}});

  auto local = sdk::runtime::local::New(
      {.Sessions = sessions_,
       .AgentFactory = std::make_shared<sdk::runtime::agents::chat::Factory>()});
  ASSERT_TRUE(local) << local.error().Message();
  auto resolver = NewAssemblyResolver(
      {.Sessions = sessions_,
       .DefaultModelAlias = "acme/gpt-test",
       .ModelLookup = std::make_shared<testfakes::ProviderLookup>(server.OpenAIBaseURL()),
       .Tools = std::move(*tools)});
  ASSERT_TRUE(resolver) << resolver.error().Message();
  auto gw = New({.Sessions = sessions_,
                 .Runtime = *local,
                 .Resolver = *resolver,
                 .ApprovalReviewer = reviewer_});
  ASSERT_TRUE(gw);
  // The test follows the command through these streams, so they must exist.
  ASSERT_NE((*gw)->Streams(), nullptr);

  auto begun = (*gw)->BeginTurn(
      ctx_, {.SessionRef = {.SessionID = "s1"}, .Input = "build it", .Surface = "tui"});
  ASSERT_TRUE(begun) << begun.error().Message();
  std::optional<StreamRequest> request;
  for (const EventEnvelope& e : DrainAll(*begun->Handle)) {
    ASSERT_FALSE(e.Err) << e.Err->Message;
    // Whichever event names a stream gives the request; the running BASH result is expected to be
    // one.
    if (auto r = StreamRequestFromEvent(e.Event)) request = r;
  }
  ASSERT_TRUE(request) << "the running BASH result names its stream";
  EXPECT_EQ(request->CallID, "call-1");
  EXPECT_EQ(request->Ref.SessionID, "s1");
  EXPECT_FALSE(request->Ref.TaskID.empty());

  std::vector<EventEnvelope> projected;
  // This ctx is a local 30 s deadline for the subscription, separate from the fixture's ctx_.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
  (*gw)->Streams()->Subscribe(ctx, {.Ref = request->Ref,
                                    .Cursor = request->Cursor,
                                    .PollInterval = std::chrono::milliseconds(20)})(
      [&](sdk::stream::Frame frame, base::Error err) {
        EXPECT_FALSE(err) << err.Message();
        if (err) return false;
        // A frame with no text, no event and no close has nothing to project; returning true keeps
        // polling.
        if (frame.Text.empty() && !frame.Event && !frame.Closed) return true;
        // StreamFrameEvents turns the frame into envelopes tied to the original call and handle.
        for (EventEnvelope& e : StreamFrameEvents(*request, frame)) {
          projected.push_back(std::move(e));
        }
        // Returning false after the closing frame ends the subscription.
        return !frame.Closed;
      });
  cancel();

  // At least one append event for the output plus the final event.
  ASSERT_GE(projected.size(), 2u);
  std::string appended;
  // Every event but the last is an append with status "running"; their texts joined must equal the
  // command's output "out\n".
  for (std::size_t i = 0; i + 1 < projected.size(); ++i) {
    const Event& e = projected[i].Event;
    EXPECT_EQ(EventMetaString(e.Meta.Get(), {"nuvrel", "runtime", "stream", "mode"}), "append");
    EXPECT_EQ(e.ToolResult->Status, "running");
    EXPECT_EQ(e.HandleID, begun->Handle->HandleID());
    appended += e.ToolResult->RawOutput.Get().value("text", "");
  }
  EXPECT_EQ(appended, "out\n");
  // The last event is the "final" one: exit code 2 makes the status "failed" with an error set,
  // still for call-1.
  const Event& final_event = projected.back().Event;
  EXPECT_EQ(EventMetaString(final_event.Meta.Get(), {"nuvrel", "runtime", "stream", "mode"}),
            "final");
  EXPECT_EQ(final_event.ToolResult->RawOutput.Get()["exit_code"], 2);
  EXPECT_EQ(final_event.ToolResult->Status, "failed");
  EXPECT_TRUE(final_event.ToolResult->Error);
  EXPECT_EQ(final_event.ToolResult->CallID, "call-1");
  (void)sandbox->Close();
}

}  // namespace
}  // namespace nuvrel::gateway::core
