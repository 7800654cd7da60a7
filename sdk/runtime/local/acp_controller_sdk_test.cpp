// Controller turns against a real ACP agent: the controller manager runs the
// SDK's test agent (tests/acp_sdk/sdk_agent.mjs) under node.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sdk/controller/acp/manager.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/testing_test.h"
#include "sdk/subagent/acp/registry.h"
#include "tests/support/acp_sdk.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using base::Json;
using ::testing::HasSubstr;

// Each test starts session "s1" in the fixture's folder, and every runtime from Make works over
// the same store. A second Make therefore sees the events and the controller checkpoint that the
// first one left behind.
class ACPControllerSDKTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    sdk_ = testsupport::FindAcpSdk();
    // A non-empty skip reason from FindAcpSdk skips the test before any session exists; a
    // non-empty error fails it instead.
    if (!sdk_.skip.empty()) GTEST_SKIP() << sdk_.skip;
    ASSERT_TRUE(sdk_.error.empty()) << sdk_.error;
    // The session must exist before any runtime is made, because Make only builds the controller
    // side and Turn relies on ref_ naming this session.
    StartSession("s1", dir_.path());
  }

  // A runtime whose controller back end is a fresh manager of agent "sdk",
  // which plays `scenario` with `setup`.
  std::shared_ptr<Runtime> Make(std::string scenario = "cumulative", Json setup = Json::object()) {
    // The scenario name and the dumped setup JSON follow the script path as plain arguments; the
    // default empty object reaches the agent as "{}".
    auto registry = subagent::acp::Registry::New({plugin::AgentConfig{
        .Name = "sdk",
        .Command = sdk_.node,
        .Args = {sdk_.dir + "/sdk_agent.mjs", std::move(scenario), setup.dump()},
        .WorkDir = sdk_.dir,
        .StartupTimeoutMS = testsupport::AcpSdkStartupTimeoutMS(),
    }});
    // EXPECT_TRUE is used rather than ASSERT_TRUE because gtest's ASSERT macros only work in
    // functions returning void.
    EXPECT_TRUE(registry);
    auto manager = controller::acp::NewManager(*registry, std::nullopt, clock_);
    EXPECT_TRUE(manager);
    RuntimeConfig config = Config();
    // The manager becomes the runtime's only controller back end, so HandoffController and
    // controller turns all go through it.
    config.Controllers = *manager;
    return NewRuntime(std::move(config));
  }

  // Runs one turn and drains every event and error from its handle. If Run itself fails, the
  // failure is recorded and an empty Drained is returned, so the caller's check on errors has
  // nothing further to report.
  testing::Drained Turn(Runtime& rt, const std::string& input) {
    auto run = rt.Run(ctx_, {.SessionRef = ref_, .Input = input});
    EXPECT_TRUE(run) << run.error().Message();
    if (!run) return {};
    return testing::Drain(*run->Handle);
  }

  // Flattens the stored history to "type:text" strings and keeps only user and assistant events.
  // Plans and other protocol events never appear, so the expected lists stay short.
  std::vector<std::string> StoredTexts() {
    std::vector<std::string> out;
    auto events = sessions_->Events(ctx_, {.SessionRef = ref_});
    EXPECT_TRUE(events);
    for (const auto& e : events.value_or(std::vector<session::Event>{})) {
      const std::string type = session::EventTypeOf(e);
      if (type == "user" || type == "assistant") out.push_back(type + ":" + session::EventText(e));
    }
    return out;
  }

  // Reads the session header's ContextSyncSeq, or -1 when the header can't be read, so a following
  // EXPECT_GT against an earlier checkpoint fails instead of passing by accident.
  std::int64_t Checkpoint() {
    auto header = sessions_->Session(ctx_, ref_);
    EXPECT_TRUE(header);
    return header ? header->Controller.ContextSyncSeq : -1;
  }

  testsupport::AcpSdk sdk_;
  const session::SessionRef ref_{
      .AppName = "app", .UserID = "u", .SessionID = "s1", .WorkspaceKey = "ws"};
};

TEST_F(ACPControllerSDKTest, HandedOffSessionStreamsAndSurvivesARestart) {
  auto rt = Make();
  auto handed = rt->HandoffController(ctx_, {.SessionRef = ref_, .Kind = "acp", .Agent = "sdk"});
  ASSERT_TRUE(handed) << handed.error().Message();
  // Taken right after the handoff, so the EXPECT_GT below shows that the first turn itself moved
  // the checkpoint forward.
  const std::int64_t at_handoff = Checkpoint();

  auto drained = Turn(*rt, "hi");
  // gtest evaluates the streamed message only when the assertion fails, so errors[0] is read only
  // when errors is non-empty.
  ASSERT_TRUE(drained.errors.empty()) << drained.errors[0].Message();
  std::vector<std::string> deltas;
  for (const session::Event& e : drained.events) {
    // Only UI-only agent_message_chunk events are the streamed deltas; the merged answer arrives
    // separately as a stored assistant event.
    if (e.Visibility == session::kVisibilityUIOnly && e.Protocol &&
        e.Protocol->UpdateType == "agent_message_chunk") {
      deltas.push_back(e.Text);
    }
  }
  // The three deltas join into "hello world", the one stored assistant text checked next.
  EXPECT_EQ(deltas, (std::vector<std::string>{"hel", "lo", " world"}));
  EXPECT_EQ(StoredTexts(), (std::vector<std::string>{"user:hi", "assistant:hello world"}));
  const std::int64_t after_first = Checkpoint();
  EXPECT_GT(after_first, at_handoff);

  // A restart: a new runtime and manager over the same session folder.
  auto restarted = Make();
  // The new manager holds no live controller for s1, so this turn re-activates the agent before it
  // answers; the same answer is stored again.
  drained = Turn(*restarted, "again");
  ASSERT_TRUE(drained.errors.empty()) << drained.errors[0].Message();
  EXPECT_EQ(StoredTexts(), (std::vector<std::string>{"user:hi", "assistant:hello world",
                                                     "user:again", "assistant:hello world"}));
  EXPECT_GT(Checkpoint(), after_first);
}

TEST_F(ACPControllerSDKTest, IncrementsThatRepeatTheAnswersStartAreKept) {
  Json script = Json::array();
  // The fourth piece "- three" starts like the first one, "- one\n"; the stored answer shows that
  // it is still appended rather than dropped.
  for (const char* text : {"- one\n", "-", " two\n", "- three"}) {
    script.push_back({{"sessionUpdate", "agent_message_chunk"},
                      {"content", {{"type", "text"}, {"text", text}}}});
  }
  auto rt = Make("script", {{"script", script}});
  ASSERT_TRUE(rt->HandoffController(ctx_, {.SessionRef = ref_, .Kind = "acp", .Agent = "sdk"}));
  auto drained = Turn(*rt, "list");
  ASSERT_TRUE(drained.errors.empty()) << drained.errors[0].Message();
  EXPECT_EQ(StoredTexts(),
            (std::vector<std::string>{"user:list", "assistant:- one\n- two\n- three"}));
}

TEST_F(ACPControllerSDKTest, CancellingTheTurnThatReactivatedKeepsTheController) {
  auto first = Make();
  ASSERT_TRUE(first->HandoffController(ctx_, {.SessionRef = ref_, .Kind = "acp", .Agent = "sdk"}));

  // After a restart the turn re-activates the agent, which then waits until
  // the turn is cancelled.
  auto rt = Make();
  // This turn is the one that re-activates the controller after the restart.
  auto run = rt->Run(ctx_, {.SessionRef = ref_, .Input = "wait"});
  ASSERT_TRUE(run) << run.error().Message();
  bool saw_text = false;
  // Events() yields each event to the callback; returning true keeps reading, so after the first
  // chunk triggers Cancel the loop still runs until the stream ends.
  run->Handle->Events()([&](session::Event event, base::Error err) {
    if (!err && event.Protocol && event.Protocol->UpdateType == "agent_message_chunk") {
      saw_text = true;
      run->Handle->Cancel();
    }
    return true;
  });
  EXPECT_TRUE(saw_text);

  // The controller outlived that turn: the next one runs on it.
  auto drained = Turn(*rt, "hi");
  ASSERT_TRUE(drained.errors.empty()) << drained.errors[0].Message();
  // The outer result succeeding and the inner optional holding a value show that the manager still
  // reports a controller after the cancelled turn.
  auto status = rt->ACPControllerStatus(ctx_, ref_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->has_value());
  std::vector<std::string> stored = StoredTexts();
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back(), "assistant:hello world");
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
