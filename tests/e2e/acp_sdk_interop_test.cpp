// `nuvrel acp` against the ACP SDK's own client (tests/acp_sdk), of both SDK
// lines that editors ship: every update and permission request passes the
// SDK's schema checks, or the client script fails.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sync/latch.h"
#include "tests/e2e/fixture.h"
#include "tests/support/acp_sdk.h"

namespace nuvrel::e2e {
namespace {

using nlohmann::json;

// The reply to "say hello", which is also handed to the script as "answer".
constexpr char kAnswer[] = "Hello from the fake model.";
// The fast command's call id and echoed output, handed to the script as fastCall and fastOutput.
constexpr char kFastCall[] = "c2";
constexpr char kFastOutput[] = "fast-output";

// The parameter names the SDK line the script drives: "0" or "2".
class ACPSDKInteropTest : public HeadlessTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // Every model request is answered by reply().
  void SetUp() override {
    server_.Respond([this](const FakeRequest& request) { return reply(request); });
  }
  // Releases the "slow please" reply, so a turn still held can end.
  void TearDown() override { hold_->Set(); }

  // The reply to the prompt the latest user message names.
  FakeReply reply(const FakeRequest& request) {
    if (IsReview(request)) return AllowReview();
    // The turn's call has its result: the latest message is that result.
    const bool answered =
        !request.ToolResults.empty() && request.Messages.back() == request.ToolResults.back();
    // Messages are scanned newest first, so the latest message with a known phrase picks the
    // reply. In each message, CHILDHELLO is checked first, so the SPAWN child's request, whose
    // prompt carries it, gets the child's answer.
    for (auto it = request.Messages.rbegin(); it != request.Messages.rend(); ++it) {
      if (it->find("CHILDHELLO") != std::string::npos) {
        return FakeReply{.Text = "hi from the child"};
      }
      if (it->find("say hello") != std::string::npos) return FakeReply{.Text = kAnswer};
      if (it->find("slow please") != std::string::npos) {
        return FakeReply{.Text = "too late", .Await = hold_};
      }
      if (it->find("make the file") != std::string::npos) {
        if (answered) return FakeReply{.Text = "left as it was"};
        // An escalated touch of file_. The script is given reject_once, so the file must still be
        // absent after the run.
        return FakeReply{
            .ToolCalls = {{.ID = "c1",
                           .Name = "BASH",
                           .Arguments = json{{"command", "touch " + file_},
                                             {"justification", "test"},
                                             {"sandbox_permissions", "require_escalated"}}
                                            .dump()}}};
      }
      if (it->find("run the fast command") != std::string::npos) {
        if (answered) return FakeReply{.Text = "it failed"};
        // Prints kFastOutput and exits with status 3, so the call ends quickly and fails.
        return FakeReply{
            .ToolCalls = {
                {.ID = kFastCall,
                 .Name = "BASH",
                 .Arguments =
                     json{{"command", std::string("echo ") + kFastOutput + "; exit 3"}}.dump()}}};
      }
      if (it->find("ask a child") != std::string::npos) {
        if (answered) return FakeReply{.Text = "asked"};
        // A SPAWN whose prompt holds CHILDHELLO, so the child's own model request gets the child's
        // reply.
        return FakeReply{
            .ToolCalls = {
                {.ID = "c3", .Name = "SPAWN", .Arguments = R"({"prompt":"CHILDHELLO say hi"})"}}};
      }
    }
    // No known phrase was found in any message.
    return FakeReply{.Text = "unexpected"};
  }

  // Stored session documents that name the session they are a sub-agent's.
  int StoredChildSessions() const {
    // Counts the rollout-*.json documents anywhere under store_ whose session metadata names a
    // non-empty parent_session_id.
    int n = 0;
    std::error_code ec;
    // With the error_code overload, a store that cannot be opened leaves the iterator at its end,
    // so the count is 0 instead of an exception.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store_, ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("rollout-") || !name.ends_with(".json")) continue;
      const json doc =
          json::parse(base::ReadFile(entry.path().string()).value_or(""), nullptr, false);
      if (doc.is_object() &&
          doc.value("/session/metadata/parent_session_id"_json_pointer, "") != "") {
        ++n;
      }
    }
    return n;
  }

  std::shared_ptr<base::Latch> hold_ = std::make_shared<base::Latch>();
  // The escalated command's target, which the rejected call must not create.
  const std::string file_ = base::path::Join(workspace_, "refused");
};

TEST_P(ACPSDKInteropTest, TheSDKClientDrivesEveryStep) {
  const auto sdk = testsupport::FindAcpSdk();
  // No SDK here, so the test is skipped rather than failed.
  if (!sdk.skip.empty()) GTEST_SKIP() << sdk.skip;
  ASSERT_TRUE(sdk.error.empty()) << sdk.error;

  json env = json::object();
  for (const auto& [name, value] : Environment()) env[name] = value;
  // The script gets the binary, its acp flags against the fake server, the environment, and the
  // values it checks each step against.
  const json config = {
      {"binary", NUVREL_BINARY},
      {"args",
       {"acp", "-provider", "DeepSeek", "-model", "Chat-Model", "-token", "t", "-base-url",
        server_.OpenAIBaseURL()}},
      {"env", env},
      {"cwd", workspace_},
      {"line", GetParam()},
      {"answer", kAnswer},
      {"file", file_},
      {"reject", "reject_once"},
      {"fastCall", kFastCall},
      {"fastOutput", kFastOutput},
  };
  testsupport::AcpSdkRun run = testsupport::RunAcpSdkScript(
      sdk, "nuvrel_client.mjs", {config.dump()}, std::chrono::seconds(600));
  // An error here means the script could not be run at all.
  ASSERT_FALSE(run.error) << run.error.Message();
  const std::string& err = run.err;
  const std::string* out = &run.out;
  const std::optional<base::ExitStatus>& status = run.status;
  // No status means the script did not end within 600 seconds.
  ASSERT_TRUE(status) << "the client script did not finish";

  const json summary = json::parse(*out, nullptr, false);
  ASSERT_TRUE(summary.is_object()) << *out << err;
  EXPECT_TRUE(status->success()) << summary.dump(2) << "\n" << err;
  EXPECT_EQ(summary["failure"], nullptr) << summary.dump(2) << "\n" << err;
  EXPECT_EQ(summary["schemaErrors"], json::array()) << summary.dump(2);
  // The steps the script finished, in order. Only the "0" SDK line also reports "config and
  // model", right after "permission".
  std::vector<std::string> want = {"initialize",   "new session", "commands update", "prompt",
                                   "fast command", "spawn",       "permission"};
  if (std::string(GetParam()) == "0") want.push_back("config and model");
  for (const char* s : {"list", "load", "cancel", "close", "done"}) want.push_back(s);
  EXPECT_EQ(summary["steps"].get<std::vector<std::string>>(), want) << summary.dump(2) << err;
  // The client answered reject_once, so the escalated touch must not have run.
  EXPECT_FALSE(base::Exists(file_)) << "the refused command ran";
  // The list left out a session the child did store, marked as the child's.
  EXPECT_EQ(StoredChildSessions(), 1) << "the SPAWN child stored no session of its own";
  // The keys each line's schema reads past: the 2.x line's stable schema has
  // no session models, which its clients then ignore.
  const std::vector<std::string> dropped =
      std::string(GetParam()) == "0"
          ? std::vector<std::string>{}
          : std::vector<std::string>{"zNewSessionResponse /models", "zLoadSessionResponse /models"};
  // The "0" SDK line reads every key. The "2" line drops /models from the new-session and
  // load-session replies.
  EXPECT_EQ(summary["dropped"].get<std::vector<std::string>>(), dropped) << summary.dump(2);
}

// The test names carry the SDK line: line0 and line2.
INSTANTIATE_TEST_SUITE_P(SDKLines, ACPSDKInteropTest, ::testing::Values("0", "2"),
                         [](const auto& info) { return std::string("line") + info.param; });

}  // namespace
}  // namespace nuvrel::e2e
