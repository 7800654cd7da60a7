/*
 * Tests the session loader against a file-backed session store in a temporary directory. Each test
 * starts session s-1, appends a user message, a stored approval and a completed tool call, then
 * loads the session through NewSessionServiceLoader. recordingCallbacks captures each notification
 * as JSON text and can fail a chosen send. The tests check the exact replayed updates, the modes
 * and options returned, and how a failing send or a bad approval stops the replay.
 */
#include "acpbridge/loader/loader.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acpbridge/assembly/assembly.h"
#include "base/json/json.h"
#include "base/testing/temp_dir.h"
#include "sdk/model/message.h"
#include "sdk/session/file/store.h"

namespace nuvrel::acpbridge::loader {
namespace {

namespace schema = acp::schema;
using base::Json;
using sdk::session::Event;
using sdk::session::EventProtocol;

// Shared by every test. kRef names the same session that SetUp starts, so appended events land
// where the loader reads.
const base::Context ctx = base::Context::Background();
const sdk::session::SessionRef kRef{.AppName = "app", .UserID = "u", .SessionID = "s-1"};

// Records every update sent; fails the send numbered `fail_at` (1-based).
class recordingCallbacks final : public acp::PromptCallbacks {
 public:
  // Counts any permission request and fails it, so a replay that asked the client would both fail
  // the load and show in the count.
  base::Result<schema::RequestPermissionResponse> RequestPermission(
      const base::Context&, const schema::RequestPermissionRequest&) override {
    ++permission_requests;
    return std::unexpected(base::Error::New("no permission requests during a replay"));
  }
  base::Status SessionUpdate(const base::Context&,
                             const schema::SessionNotification& notification) override {
    // sends is incremented before the check, so fail_at 0 never matches. With fail_at 2, the first
    // update is recorded and the second returns "connection closed" without being recorded.
    if (++sends == fail_at) return std::unexpected(base::Error::New("connection closed"));
    // Kept as serialized text, so the expectations compare exact key order and spelling.
    sent.push_back(base::Marshal(schema::ToJson(notification)).value());
    return base::Ok();
  }

  std::vector<std::string> sent;
  int sends = 0;
  int fail_at = 0;
  int permission_requests = 0;
};

class LoaderTest : public ::testing::Test {
 protected:
  // Each test gets a fresh store in its own temp directory, with the session id fixed to s-1
  // through PreferredSessionID.
  void SetUp() override {
    sessions_ = sdk::session::file::NewService(sdk::session::file::NewStore(dir_.path()));
    ASSERT_TRUE(sessions_->StartSession(
        ctx, {.AppName = "app", .UserID = "u", .PreferredSessionID = "s-1"}));
  }

  // An ASSERT in a void helper only returns from the helper, and the test goes on after a failed
  // append.
  void append(Event event) {
    auto stored = sessions_->AppendEvent(ctx, {.SessionRef = kRef, .Event = std::move(event)});
    ASSERT_TRUE(stored) << stored.error().Message();
  }

  // approval_id lets a test store an approval whose tool call id is blank while the other two
  // events stay the same.
  void appendConversation(const char* approval_id) {
    Event user;
    // The event has a type and a payload but no Text or Message, which exercises the projector's
    // fallback to the stored payload text.
    user.Type = sdk::session::kEventTypeUser;
    // As the runtime stores it: the text travels in the payload alone.
    user.Protocol = EventProtocol{.Update = sdk::session::ProtocolUpdate{
                                      .SessionUpdate = sdk::session::kUpdateUserMessageChunk,
                                      .Content = sdk::session::TextContentObject("list files")}};
    append(user);

    // The approval carries only a Permission payload and no Type; the loader must send nothing for
    // it.
    Event approval;
    approval.Protocol =
        EventProtocol{.Permission = sdk::session::ProtocolApproval{
                          .ToolCall = {.ID = approval_id,
                                       .Name = "BASH",
                                       .RawInput = base::Parse(R"({"command":"ls"})").value()},
                          .Options = {{.ID = "allow", .Name = "Allow", .Kind = "allow_once"}}}};
    append(approval);

    Event call;
    call.Protocol =
        EventProtocol{.ToolCall = sdk::session::ProtocolToolCall{.ID = "call-1",
                                                                 .Name = "BASH",
                                                                 .Kind = "execute",
                                                                 .Title = "BASH ls",
                                                                 .Status = "completed"}};
    append(call);
  }

  base::testkit::TempDir dir_;
  std::shared_ptr<sdk::session::Service> sessions_;
};

// Mode and option are changed through the providers before loading, so the response must show
// "plan" and "b" rather than the first entries. The padded names and session id check trimming,
// and the unrelated CWD checks that the request's cwd is ignored.
TEST_F(LoaderTest, ReplaysEveryEventButApprovalsThenAnswersModesAndOptions) {
  appendConversation("call-1");
  auto providers = assembly::ProvidersFromAssembly(
      sdk::plugin::ResolvedAssembly{.Modes = {{.ID = "Default"}, {.ID = "plan"}},
                                    .Configs = {{.ID = "model",
                                                 .Name = "Model",
                                                 .Options = {{.Value = "a"}, {.Value = "b"}}}}},
      sessions_, "app", "u");
  ASSERT_TRUE(providers.Modes->SetSessionMode(ctx, {.SessionID = "s-1", .ModeID = "plan"}));
  ASSERT_TRUE(providers.Config->SetSessionConfigOption(
      ctx, {.SessionID = "s-1", .ConfigID = "model", .Type = "", .Value = Json("b")}));

  auto loader = NewSessionServiceLoader(sessions_, nullptr, " app ", " u ", providers.Modes,
                                        providers.Config);
  auto callbacks = std::make_shared<recordingCallbacks>();
  auto loaded = loader->LoadSession(ctx, {.SessionID = " s-1 ", .CWD = "/elsewhere"}, callbacks);
  ASSERT_TRUE(loaded) << loaded.error().Message();

  // Two updates from three events, since the approval yields none. rawInput and rawOutput are null
  // because the stored tool call has no maps.
  EXPECT_EQ(
      callbacks->sent,
      (std::vector<std::string>{
          R"({"sessionId":"s-1","update":{"sessionUpdate":"user_message_chunk","content":{"text":"list files","type":"text"}}})",
          R"({"sessionId":"s-1","update":{"sessionUpdate":"tool_call","toolCallId":"call-1","title":"BASH ls","kind":"execute","status":"completed","rawInput":null,"rawOutput":null}})"}));
  EXPECT_EQ(callbacks->permission_requests, 0);
  ASSERT_TRUE(loaded->Modes);
  EXPECT_EQ(loaded->Modes->CurrentModeID, "plan");
  ASSERT_EQ(loaded->ConfigOptions.size(), 1u);
  EXPECT_EQ(loaded->ConfigOptions[0].CurrentValue.Get(), Json("b"));
  // Models stay unset because the loader never fills them.
  EXPECT_FALSE(loaded->Models);
}

// With neither callbacks nor providers the response is the empty default. An unknown id still
// fails even when callbacks are given.
TEST_F(LoaderTest, WithoutCallbacksOrProvidersOnlyTheSessionIsChecked) {
  appendConversation("call-1");
  auto loader = NewSessionServiceLoader(sessions_, nullptr, "app", "u", nullptr, nullptr);
  auto loaded = loader->LoadSession(ctx, {.SessionID = "s-1"}, nullptr);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*loaded, schema::LoadSessionResponse{});

  auto unknown =
      loader->LoadSession(ctx, {.SessionID = "nope"}, std::make_shared<recordingCallbacks>());
  EXPECT_FALSE(unknown);
}

TEST_F(LoaderTest, AFailureStopsTheReplayAfterWhatWasSent) {
  appendConversation("call-1");
  auto loader = NewSessionServiceLoader(sessions_, nullptr, "app", "u", nullptr, nullptr);
  auto callbacks = std::make_shared<recordingCallbacks>();
  // The user chunk is sent, the tool call is the failing second send, and the load reports that
  // send's error.
  callbacks->fail_at = 2;
  auto loaded = loader->LoadSession(ctx, {.SessionID = "s-1"}, callbacks);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), "connection closed");
  EXPECT_EQ(callbacks->sent.size(), 1u);
}

TEST_F(LoaderTest, AStoredApprovalWithoutToolCallIDFailsTheReplay) {
  // A blank approval id trims to empty, so the permission projection fails. This happens after the
  // user message was already sent, hence exactly one recorded update.
  appendConversation(" ");
  auto loader = NewSessionServiceLoader(sessions_, nullptr, "app", "u", nullptr, nullptr);
  auto callbacks = std::make_shared<recordingCallbacks>();
  auto loaded = loader->LoadSession(ctx, {.SessionID = "s-1"}, callbacks);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(base::Is(loaded.error(), projector::ErrMissingToolCallID));
  EXPECT_EQ(callbacks->sent.size(), 1u);
}

}  // namespace
}  // namespace nuvrel::acpbridge::loader
