// `nuvrel acp` as editors use it, through the ACP SDK's own client
// (tests/acp_sdk/editor_steps.mjs plays the steps each test writes): cancel
// stops the work, slash commands act, file references arrive, terminals
// announce themselves, and a reload shows what was shown live.

#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/text/path.h"
#include "tests/e2e/fixture.h"
#include "tests/support/acp_sdk.h"

namespace nuvrel::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

class ACPEditorTest : public HeadlessTest {
 protected:
  void SetUp() override {
    sdk_ = testsupport::FindAcpSdk();
    if (!sdk_.skip.empty()) GTEST_SKIP() << sdk_.skip;
    ASSERT_TRUE(sdk_.error.empty()) << sdk_.error;
  }

  // Plays `steps` through the SDK client; its report, or null when the
  // script failed (the failure is recorded).
  json Play(const json& steps, const std::string& permission = "allow_once") {
    json env = json::object();
    for (const auto& [name, value] : Environment()) env[name] = value;
    const json config = {
        {"binary", NUVREL_BINARY},
        {"args",
         {"acp", "-provider", "DeepSeek", "-model", "Chat-Model", "-token", "t", "-base-url",
          server_.OpenAIBaseURL()}},
        {"env", env},
        {"cwd", workspace_},
        {"permission", permission},
        {"steps", steps},
    };
    auto peer = testsupport::StartAcpSdkScript(sdk_, "editor_steps.mjs", {config.dump()});
    if (!peer) {
      ADD_FAILURE() << peer.error().Message();
      return nullptr;
    }
    peer->process->CloseStdin();
    std::string err;
    std::thread errors([&] {
      char buf[4096];
      for (;;) {
        auto n = peer->process->ReadStderr(buf, sizeof buf);
        if (!n || *n == 0) return;
        err.append(buf, *n);
      }
    });
    auto out = peer->process->ReadAllStdout();
    auto status = peer->process->WaitFor(std::chrono::seconds(240));
    if (!status) peer->process->Kill();
    errors.join();
    stderr_ = err;
    if (!out || !status) {
      ADD_FAILURE() << "the client script did not finish\n" << err;
      return nullptr;
    }
    json report = json::parse(*out, nullptr, false);
    if (!report.is_object() || !report["failure"].is_null() || !status->success()) {
      ADD_FAILURE() << *out << "\n" << err;
      return nullptr;
    }
    EXPECT_EQ(report["schemaErrors"], json::array()) << report["schemaErrors"].dump(2);
    return report;
  }

  // The updates connection `index` received.
  static std::vector<json> Updates(const json& report, std::size_t index) {
    if (!report.is_object() || report["connections"].size() <= index) return {};
    return report["connections"][index]["updates"].get<std::vector<json>>();
  }

  static std::string Texts(const std::vector<json>& updates, const std::string& kind) {
    std::string out;
    for (const json& u : updates) {
      if (u.value("sessionUpdate", "") == kind) out += u["content"].value("text", "");
    }
    return out;
  }

  // The one stored session document of the store.
  json StoredSession() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store_, ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("rollout-") || !name.ends_with(".json")) continue;
      auto text = base::ReadFile(entry.path().string());
      if (text) return json::parse(*text, nullptr, false);
    }
    return nullptr;
  }

  static json Steps(std::initializer_list<json> steps) { return json(steps); }
  static json Open() {
    return json::array({{{"op", "connect"}}, {{"op", "initialize"}}, {{"op", "new"}}});
  }
  static json Reload() {
    return json::array({{{"op", "close"}}, {{"op", "connect"}}, {{"op", "initialize"}},
                        {{"op", "load"}}});
  }
  static json Prompt(const std::string& text) { return {{"op", "prompt"}, {"text", text}}; }
  static json Then(json a, const json& b) {
    for (const json& step : b) a.push_back(step);
    return a;
  }

  testsupport::AcpSdk sdk_;
  std::string stderr_;
};

// The text before a tool call is narration: shown once as it streams, and
// once again after a reload, in its place before the call.
TEST_F(ACPEditorTest, NarrationBeforeAToolCallIsShownOnceLiveAndOnceOnReload) {
  server_.Respond([](const FakeRequest& request) {
    if (request.ToolResults.empty()) {
      return FakeReply{.Text = "Let me list the files first.",
                       .ToolCalls = {{.ID = "c1", .Name = "BASH", .Arguments = R"({"command":"ls"})"}}};
    }
    return FakeReply{.Text = "All listed."};
  });
  json steps = Then(Open(), json::array({Prompt("list")}));
  steps = Then(steps, Reload());
  steps.push_back({{"op", "close"}});
  const json report = Play(steps);
  ASSERT_TRUE(report.is_object());
  for (std::size_t conn : {0u, 1u}) {
    const std::vector<json> updates = Updates(report, conn);
    EXPECT_EQ(Texts(updates, "agent_message_chunk"), "Let me list the files first.All listed.")
        << (conn == 0 ? "live" : "after session/load") << "\n"
        << json(updates).dump(1);
    // In its place: before the call.
    std::string before_call;
    for (const json& u : updates) {
      if (u.value("sessionUpdate", "") == "tool_call") break;
      if (u.value("sessionUpdate", "") == "agent_message_chunk") before_call += u["content"]["text"];
    }
    EXPECT_EQ(before_call, "Let me list the files first.") << conn;
  }
}

// A BASH call announces its terminal in the tool call itself, live and on
// reload, and every later update names that same terminal.
TEST_F(ACPEditorTest, ABashCallAnnouncesOneTerminalLiveAndOnReload) {
  server_.Respond([](const FakeRequest& request) {
    if (request.ToolResults.empty()) {
      return FakeReply{.ToolCalls = {{.ID = "c1",
                                      .Name = "BASH",
                                      .Arguments = R"({"command":"echo out-one"})"}}};
    }
    return FakeReply{.Text = "ran"};
  });
  json steps = Then(Open(), json::array({Prompt("run"),
                                         {{"op", "waitUpdate"},
                                          {"match", {{"_meta", {{"terminal_exit", json::object()}}}}}}}));
  steps = Then(steps, Reload());
  steps.push_back({{"op", "close"}});
  const json report = Play(steps);
  ASSERT_TRUE(report.is_object());
  for (std::size_t conn : {0u, 1u}) {
    const std::vector<json> updates = Updates(report, conn);
    const std::string where = conn == 0 ? "live" : "after session/load";
    bool announced = false;
    std::set<std::string> ids;
    std::string output;
    for (const json& u : updates) {
      if (u.value("toolCallId", "") != "c1") continue;
      if (u.value("sessionUpdate", "") == "tool_call") {
        EXPECT_EQ(u.value("/_meta/terminal_info/terminal_id"_json_pointer, ""), "c1")
            << where << " " << u.dump();
        announced = true;
      }
      for (const json& item : u.value("content", json::array())) {
        if (item.value("type", "") == "terminal") ids.insert(item.value("terminalId", ""));
      }
      for (const char* key : {"terminal_output", "terminal_exit"}) {
        if (!u.contains("_meta") || !u["_meta"].contains(key)) continue;
        EXPECT_TRUE(announced) << where << ": " << key << " before terminal_info";
        ids.insert(u["_meta"][key].value("terminal_id", ""));
        if (std::string(key) == "terminal_output") output += u["_meta"][key].value("data", "");
      }
    }
    EXPECT_TRUE(announced) << where << "\n" << json(updates).dump(1);
    EXPECT_EQ(ids, std::set<std::string>{"c1"}) << where << "\n" << json(updates).dump(1);
    if (conn == 0) {
      EXPECT_THAT(output, HasSubstr("out-one"));
    }
  }
}

}  // namespace
}  // namespace nuvrel::e2e
