// `nuvrel acp` as editors use it, through the ACP SDK's own client
// (tests/acp_sdk/editor_steps.mjs plays the steps each test writes): cancel
// stops the work, slash commands act, file references arrive, terminals
// announce themselves, and a reload shows what was shown live.

#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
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

// The reviewer's verdict where commands are reviewed (no sandbox here).
FakeReply AllowAction() {
  return FakeReply{.Text = R"({"outcome":"allow","risk_level":"low","rationale":"ok"})"};
}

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
    testsupport::AcpSdkRun run = testsupport::RunAcpSdkScript(
        sdk_, "editor_steps.mjs", {config.dump()}, std::chrono::seconds(600));
    const std::string& err = run.err;
    stderr_ = err;
    if (run.error || !run.status) {
      ADD_FAILURE() << "the client script did not finish\n"
                    << (run.error ? run.error.Message() + "\n" : "") << err;
      return nullptr;
    }
    json report = json::parse(run.out, nullptr, false);
    if (!report.is_object() || !report["failure"].is_null() || !run.status->success()) {
      ADD_FAILURE() << run.out << "\n" << err;
      return nullptr;
    }
    EXPECT_EQ(report["schemaErrors"], json::array()) << report["schemaErrors"].dump(2);
    // Every agent ended well (a sanitizer report ends it otherwise).
    for (const json& step : report["steps"]) {
      if (step.value("op", "") == "close") {
        EXPECT_EQ(step["result"], 0) << err;
      }
    }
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

  // Where the first update of `kind` is among the updates; their count when
  // none is.
  static std::size_t First(const std::vector<json>& updates, const std::string& kind) {
    std::size_t at = 0;
    while (at < updates.size() && updates[at].value("sessionUpdate", "") != kind) ++at;
    return at;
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
// once again after a reload, in its place before the call; so is the
// reasoning before it.
TEST_F(ACPEditorTest, NarrationBeforeAToolCallIsShownOnceLiveAndOnceOnReload) {
  server_.Respond([](const FakeRequest& request) {
    if (IsReview(request)) return AllowAction();
    if (request.ToolResults.empty()) {
      return FakeReply{
          .Text = "Let me list the files first.",
          .Reasoning = "The files come first.",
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
    EXPECT_EQ(Texts(updates, "agent_thought_chunk"), "The files come first.")
        << (conn == 0 ? "live" : "after session/load") << "\n"
        << json(updates).dump(1);
    EXPECT_LT(First(updates, "agent_thought_chunk"), First(updates, "agent_message_chunk")) << conn;
  }
}

// The model's reasoning is shown once as it streams and once after a
// reload, before the answer it led to; the model never gets it back as
// what it said.
TEST_F(ACPEditorTest, ReasoningIsShownOnceLiveAndOnReloadAndNeverTakenForTheAnswer) {
  const std::string thought = "Weighing the two readings of the question.";
  server_.Respond([&](const FakeRequest& request) {
    if (request.Messages.back().find("again") != std::string::npos) {
      return FakeReply{.Text = "Second answer."};
    }
    return FakeReply{.Text = "First answer.", .Reasoning = thought};
  });
  json steps = Then(Open(), json::array({Prompt("first"), Prompt("again")}));
  steps = Then(steps, Reload());
  steps.push_back({{"op", "close"}});
  const json report = Play(steps);
  ASSERT_TRUE(report.is_object());
  for (std::size_t conn : {0u, 1u}) {
    const std::vector<json> updates = Updates(report, conn);
    const std::string where = conn == 0 ? "live" : "after session/load";
    EXPECT_EQ(Texts(updates, "agent_thought_chunk"), thought) << where << "\n"
                                                              << json(updates).dump(1);
    EXPECT_EQ(Texts(updates, "agent_message_chunk"), "First answer.Second answer.") << where;
    EXPECT_LT(First(updates, "agent_thought_chunk"), First(updates, "agent_message_chunk"))
        << where;
  }
  const std::vector<FakeRequest> requests = TurnRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1].Messages, ::testing::Contains("First answer."));
  EXPECT_THAT(requests[1].Raw.body, ::testing::Not(HasSubstr(thought)));
}

// A BASH call announces its terminal in the tool call itself, live and on
// reload, and every later update names that same terminal.
TEST_F(ACPEditorTest, ABashCallAnnouncesOneTerminalLiveAndOnReload) {
  server_.Respond([](const FakeRequest& request) {
    if (IsReview(request)) return AllowAction();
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

// Whether a process runs whose command line is exactly `argv`.
bool ProcessRuns(const std::vector<std::string>& argv) {
  std::string want;
  for (const std::string& arg : argv) want += arg + '\0';
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str() == want) return true;
  }
  return false;
}

// Waits up to 30 s for `done`; whether it came.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The last status the updates gave call `id`.
std::string LastStatus(const std::vector<json>& updates, const std::string& id) {
  std::string status;
  for (const json& u : updates) {
    if (u.value("toolCallId", "") == id && u.contains("status") && u["status"].is_string()) {
      status = u["status"];
    }
  }
  return status;
}

// Cancel stops the command the turn is running, and the call ends on record:
// live, in the stored session and after a reload.
TEST_F(ACPEditorTest, CancelKillsTheRunningCommandAndRecordsTheCall) {
  const std::string started = base::path::Join(workspace_, "started");
  server_.Respond([&](const FakeRequest& request) {
    if (IsReview(request)) return AllowAction();
    if (request.ToolResults.empty()) {
      return FakeReply{.ToolCalls = {
                           {.ID = "c1",
                            .Name = "BASH",
                            .Arguments = json{{"command", "touch started; sleep 31.7"}}.dump()},
                           {.ID = "c2", .Name = "BASH", .Arguments = R"({"command":"true"})"}}};
    }
    return FakeReply{.Text = "unexpected"};
  });
  json steps = Then(Open(), json::array({{{"op", "prompt"}, {"text", "sleep"}, {"wait", false},
                                          {"name", "p"}},
                                         {{"op", "waitFile"}, {"path", started}},
                                         {{"op", "cancel"}},
                                         {{"op", "await"}, {"name", "p"}}}));
  steps = Then(steps, Reload());
  steps.push_back({{"op", "close"}});
  const json report = Play(steps);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["steps"][6].value("/result/stopReason"_json_pointer, ""), "cancelled")
      << report["steps"][6].dump();
  EXPECT_TRUE(Eventually([] { return !ProcessRuns({"sleep", "31.7"}); }))
      << "the command outlived the cancelled turn";

  // Every call of the turn ends: the interrupted one and the one it never reached.
  for (std::size_t conn : {0u, 1u}) {
    for (const char* id : {"c1", "c2"}) {
      EXPECT_EQ(LastStatus(Updates(report, conn), id), "failed")
          << id << (conn == 0 ? " live" : " after session/load") << "\n"
          << json(Updates(report, conn)).dump(1);
    }
  }
  const json stored = StoredSession();
  ASSERT_TRUE(stored.is_object());
  std::vector<std::string> results;
  for (const json& event : stored["events"]) {
    if (event.value("type", "") != "tool_result") continue;
    results.push_back(event.value("/protocol/update/toolCallId"_json_pointer, "") + " " +
                      event.value("/protocol/update/status"_json_pointer, ""));
  }
  EXPECT_EQ(results, (std::vector<std::string>{"c1 failed", "c2 failed"})) << stored.dump(1);
}

// A prompt sent as soon as the cancelled one answered finds the session free.
TEST_F(ACPEditorTest, APromptRightAfterACancelIsNeverRefused) {
  server_.Respond([](const FakeRequest& request) {
    if (request.Messages.back().find("say hello") != std::string::npos) {
      return FakeReply{.Text = "hello"};
    }
    // A slow stream, which the client's cancel cuts.
    return FakeReply{.Text = std::string(400, 'z'),
                     .ChunkBytes = 1,
                     .EventPause = std::chrono::milliseconds(20)};
  });
  const json round = json::array({{{"op", "mark"}},
                                  {{"op", "prompt"}, {"text", "slow please"}, {"wait", false},
                                   {"name", "slow"}},
                                  {{"op", "waitUpdate"},
                                   {"match", {{"sessionUpdate", "agent_message_chunk"}}}},
                                  {{"op", "cancel"}},
                                  {{"op", "await"}, {"name", "slow"}}});
  json steps = Then(Open(), json::array({{{"op", "repeat"}, {"times", 50}, {"steps", round}},
                                         Prompt("say hello"),
                                         {{"op", "close"}}}));
  const json report = Play(steps);
  ASSERT_TRUE(report.is_object());
  int refused = 0;
  for (const json& rounds : report["steps"][3]["rounds"]) {
    const json& answer = rounds[4];
    if (answer.value("/result/stopReason"_json_pointer, "") != "cancelled") {
      ++refused;
      ADD_FAILURE() << answer.dump();
    }
  }
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(report["steps"][4].value("/result/stopReason"_json_pointer, ""), "end_turn")
      << report["steps"][4].dump();
}

// The files an editor attaches (a link, an embedded text) reach the model in
// the user's message, and a reload shows them with it.
TEST_F(ACPEditorTest, FileReferencesReachTheModelAndSurviveAReload) {
  server_.Reply(FakeReply{.Text = "read them"});
  const json blocks = json::array(
      {{{"type", "text"}, {"text", "compare these"}},
       {{"type", "resource_link"}, {"uri", "file:///src/a.txt"}, {"name", "a.txt"}},
       {{"type", "resource"},
        {"resource",
         {{"uri", "file:///src/b.txt"}, {"mimeType", "text/plain"}, {"text", "beta line"}}}}});
  json steps = Then(Open(), json::array({{{"op", "prompt"}, {"blocks", blocks}}}));
  steps = Then(steps, Reload());
  steps.push_back({{"op", "close"}});
  const json report = Play(steps);
  ASSERT_TRUE(report.is_object());

  const std::vector<FakeRequest> requests = TurnRequests();
  ASSERT_FALSE(requests.empty());
  const std::string& said = requests[0].Messages.back();
  for (const char* want : {"compare these", "a.txt", "file:///src/a.txt", "file:///src/b.txt",
                           "beta line"}) {
    EXPECT_THAT(said, HasSubstr(want));
    EXPECT_THAT(Texts(Updates(report, 1), "user_message_chunk"), HasSubstr(want))
        << "after session/load";
  }
}

// The commands the agent advertises act as they do in the terminal UI, each
// answered with what changed, and none of them reaches the model as text.
TEST_F(ACPEditorTest, AdvertisedCommandsActAndSayWhatChanged) {
  const std::string made = base::path::Join(workspace_, "made");
  server_.Respond([&](const FakeRequest& request) {
    if (request.Messages.empty()) return FakeReply{.Text = "ok"};
    const std::string& last = request.Messages.back();
    if (last.find("make it") != std::string::npos) {
      if (request.ToolResults.empty()) return FakeReply{.ToolCalls = {EscalatedTouch(made)}};
      return FakeReply{.Text = "made"};
    }
    return FakeReply{.Text = "a summary of the talk"};
  });
  const struct {
    std::string command;
    std::string says;
  } commands[] = {
      {"/model", "model: "},
      {"/approval", "approval mode: auto-review"},
      {"/approval manual", "manual approval mode enabled"},
      {"/compact", "compaction completed"},
  };
  json steps = Then(Open(), json::array({Prompt("say something first")}));
  for (const auto& c : commands) {
    steps.push_back({{"op", "mark"}});
    steps.push_back(Prompt(c.command));
  }
  steps.push_back(Prompt("make it"));
  steps = Then(steps, Reload());
  steps.push_back({{"op", "close"}});
  const json report = Play(steps);
  ASSERT_TRUE(report.is_object());

  // The list offered is the list that acts.
  std::vector<std::string> names;
  for (const json& u : Updates(report, 0)) {
    if (u.value("sessionUpdate", "") != "available_commands_update") continue;
    for (const json& c : u["availableCommands"]) names.push_back(c.value("name", ""));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"approval", "model", "compact"}));

  std::size_t at = 5;  // the first command's prompt
  for (const auto& c : commands) {
    const json& answer = report["steps"][at];
    EXPECT_EQ(answer.value("/result/stopReason"_json_pointer, ""), "end_turn")
        << c.command << " " << answer.dump();
    at += 2;
  }
  const std::string all = Texts(Updates(report, 0), "agent_message_chunk");
  for (const auto& c : commands) EXPECT_THAT(all, HasSubstr(c.says)) << c.command << "\n" << all;
  bool mode_update = false;
  for (const json& u : Updates(report, 0)) {
    if (u.value("sessionUpdate", "") == "current_mode_update") {
      mode_update = u.value("currentModeId", "") == "manual";
    }
  }
  EXPECT_TRUE(mode_update) << "the editor's mode selector follows /approval";
  for (const FakeRequest& request : ModelRequests()) {
    for (const auto& c : commands) {
      EXPECT_THAT(request.Messages, ::testing::Not(::testing::Contains(c.command)));
    }
  }
  // The mode is the session's: the next approval is the client's, and a
  // reload reports it.
  EXPECT_EQ(report["connections"][0]["permissions"].size(), 1u);
  EXPECT_TRUE(base::Exists(made));
  const json& loaded = report["steps"][at + 3];
  EXPECT_EQ(loaded.value("/result/modes/currentModeId"_json_pointer, ""), "manual")
      << loaded.dump();
}

// A SPAWN call ends with its child's answer: "completed" live and after a
// reload, however the model goes on to wait for it.
TEST_F(ACPEditorTest, ASpawnCallEndsCompletedWithItsAnswer) {
  const json config = {{"agents",
                        {{{"name", "sdk"},
                          {"description", "answers hello"},
                          {"command", sdk_.node},
                          {"args", {sdk_.dir + "/sdk_agent.mjs", "updates"}},
                          {"work_dir", sdk_.dir}}}}};
  ASSERT_TRUE(base::MkdirAll(store_, 0700));
  ASSERT_TRUE(base::WriteFile(base::path::Join(store_, "config.json"), config.dump(), 0600));
  server_.Respond(StartTaskThenWait(
      {.ID = "c1", .Name = "SPAWN", .Arguments = R"({"agent":"sdk","prompt":"read the notes"})"}));
  json steps = Then(Open(), json::array({Prompt("ask the agent"),
                                         {{"op", "waitUpdate"},
                                          {"match", {{"toolCallId", "c1"}, {"status", "completed"}}}}}));
  steps = Then(steps, Reload());
  steps.push_back({{"op", "close"}});
  const json report = Play(steps);
  ASSERT_TRUE(report.is_object());
  for (std::size_t conn : {0u, 1u}) {
    const std::vector<json> updates = Updates(report, conn);
    const std::string where = conn == 0 ? "live" : "after session/load";
    EXPECT_EQ(LastStatus(updates, "c1"), "completed") << where << "\n" << json(updates).dump(1);
    std::string answer;
    for (const json& u : updates) {
      if (u.value("toolCallId", "") != "c1") continue;
      for (const json& item : u.value("content", json::array())) {
        if (item.value("type", "") == "content") answer = item["content"].value("text", "");
      }
    }
    EXPECT_EQ(answer, "hello") << where << "\n" << json(updates).dump(1);
  }
}

// The part of an answer shown before a cancel is kept, and the reasoning
// before it: a reload shows what the editor showed, and the next turn's
// model gets the answer's part without the reasoning.
TEST_F(ACPEditorTest, TheShownPartOfACancelledAnswerSurvivesAReload) {
  const std::string thought = "Thinking before the long answer.";
  server_.Respond([&](const FakeRequest& request) {
    if (request.Messages.back().find("go on") != std::string::npos) {
      return FakeReply{.Text = "Going on."};
    }
    return FakeReply{.Text = "Partly " + std::string(400, 'z'),
                     .Reasoning = thought,
                     .ChunkBytes = 1,
                     .EventPause = std::chrono::milliseconds(20)};
  });
  json steps =
      Then(Open(), json::array({{{"op", "prompt"}, {"text", "go"}, {"wait", false}, {"name", "p"}},
                                {{"op", "waitUpdate"}, {"match", {{"content", {{"text", "y"}}}}}},
                                {{"op", "cancel"}},
                                {{"op", "await"}, {"name", "p"}},
                                Prompt("go on")}));
  steps = Then(steps, Reload());
  steps.push_back({{"op", "close"}});
  const json report = Play(steps);
  ASSERT_TRUE(report.is_object());
  const std::string live = Texts(Updates(report, 0), "agent_message_chunk");
  EXPECT_THAT(live, ::testing::StartsWith("Partly"));
  EXPECT_LT(live.size(), 400u) << "the cancel cut the answer";
  EXPECT_EQ(Texts(Updates(report, 1), "agent_message_chunk"), live);
  for (std::size_t conn : {0u, 1u}) {
    const std::vector<json> updates = Updates(report, conn);
    EXPECT_EQ(Texts(updates, "agent_thought_chunk"), thought)
        << (conn == 0 ? "live" : "after session/load") << "\n"
        << json(updates).dump(1);
    EXPECT_LT(First(updates, "agent_thought_chunk"), First(updates, "agent_message_chunk")) << conn;
  }
  const std::vector<FakeRequest> requests = TurnRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1].Messages, ::testing::Contains(::testing::StartsWith("Partly")));
  EXPECT_THAT(requests[1].Raw.body, ::testing::Not(HasSubstr(thought)));
}

}  // namespace
}  // namespace nuvrel::e2e
