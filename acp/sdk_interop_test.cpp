// The server against the real ACP SDK client (tests/acp_sdk/sdk_client.mjs),
// which checks what it receives against the SDK's own schema.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/server.h"
#include "base/json/json.h"
#include "base/sync/chan.h"
#include "tests/support/acp_sdk.h"

namespace nuvrel::acp {
namespace {

// Only keeps a broken peer from hanging the suite.
constexpr auto kBound = std::chrono::seconds(90);

// Plays the agent's side of the client script: the first prompt streams
// every kind of update, asks for a permission and creates a terminal; the
// second waits until it is cancelled.
class ScriptedAgent final : public Agent, public SessionCommandAdapter {
 public:
  // Written under mu_ from the server's calls and read back by the test through Saw;
  // terminal_capability stays empty unless the client sent a boolean "terminal" capability.
  struct Seen {
    std::optional<bool> terminal_capability;
    std::string permission_outcome;
    std::string permission_option;
    std::string terminal_id;
    std::vector<std::string> cancels;
  };

  base::Result<schema::AuthenticateResponse> Authenticate(
      const base::Context&, const schema::AuthenticateRequest&) override {
    return schema::AuthenticateResponse{};
  }
  // The cancel is recorded under the lock, then the session id is offered to cancelled_, which the
  // second prompt waits on; TryPush's result is dropped, so the notification itself never fails.
  base::Status Cancel(const base::Context&, const schema::CancelNotification& n) override {
    {
      std::lock_guard lk(mu_);
      seen_.cancels.push_back(n.SessionID);
    }
    (void)cancelled_.TryPush(n.SessionID);
    return base::Ok();
  }
  // The capability is kept only when "terminal" is a JSON boolean; the test expects it to be true.
  base::Result<schema::InitializeResponse> Initialize(
      const base::Context&, const schema::InitializeRequest& request) override {
    const base::Json& caps = request.ClientCapabilities.Get();
    std::lock_guard lk(mu_);
    if (caps.is_object() && caps.contains("terminal") && caps["terminal"].is_boolean()) {
      seen_.terminal_capability = caps["terminal"].get<bool>();
    }
    return schema::InitializeResponse{
        .ProtocolVersion = schema::kProtocolVersion,
        .AgentCapabilities = {.PromptCapabilities = {.EmbeddedContext = true, .Image = true}},
        .AgentInfo = schema::Implementation{.Name = "nuvrel-test", .Version = "0.0.1"}};
  }
  base::Result<schema::NewSessionResponse> NewSession(const base::Context&,
                                                      const schema::NewSessionRequest&) override {
    return schema::NewSessionResponse{.SessionID = "sess-1"};
  }
  // "review" carries an input hint, while "plan" has no Input and so is written with "input":
  // null; the test expects exactly one available_commands_update.
  base::Result<std::vector<schema::AvailableCommand>> AvailableCommands(const base::Context&,
                                                                        std::string_view) override {
    return std::vector<schema::AvailableCommand>{
        {.Name = "review",
         .Description = "Review the working tree",
         .Input = schema::AvailableCommandInput{.Hint = "what to look at"}},
        {.Name = "plan", .Description = "Show the current plan"}};
  }
  // Chooses by the text of the first prompt block. "second" sends one message and then waits on
  // cancelled_ until a Cancel arrives, or returns ctx.Err() once ctx ends. Any other text, an
  // empty prompt included, runs FirstPrompt.
  base::Result<schema::PromptResponse> Prompt(const base::Context& ctx,
                                              const schema::PromptRequest& request,
                                              std::shared_ptr<PromptCallbacks> callbacks) override {
    auto text = request.Prompt.empty() ? std::string() : PromptText(request.Prompt[0]);
    if (text == "second") {
      (void)callbacks->SessionUpdate(ctx, Message(request.SessionID, "Waiting."));
      if (!cancelled_.Pop(ctx)) return std::unexpected(ctx.Err());
      return schema::PromptResponse{.StopReason = "cancelled"};
    }
    return FirstPrompt(ctx, request.SessionID, *callbacks);
  }

  // Returns a copy taken under the lock, so the test reads it without racing the server's threads.
  Seen Saw() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  // A block that fails to parse, is not an object or has no "text" gives "", which routes the
  // prompt to FirstPrompt.
  static std::string PromptText(const schema::RawJson& block) {
    auto json = base::Parse(block);
    if (!json || !json->is_object() || !json->contains("text")) return "";
    return (*json)["text"].get<std::string>();
  }

  static schema::SessionNotification Message(const std::string& session_id, std::string text) {
    return {.SessionID = session_id,
            .Update = schema::ContentChunk{
                .SessionUpdate = schema::kUpdateAgentMessageChunk,
                .Content = base::Json{{"type", "text"}, {"text", std::move(text)}}}};
  }

  // Sends in the order the test expects: message, tool_call, permission request, terminal
  // creation, tool_call_update, plan. The first failing step returns its error instead of
  // end_turn.
  base::Result<schema::PromptResponse> FirstPrompt(const base::Context& ctx, const std::string& id,
                                                   PromptCallbacks& callbacks) {
    auto send = [&](schema::Update update) {
      return callbacks.SessionUpdate(ctx, {.SessionID = id, .Update = std::move(update)});
    };
    if (auto st = callbacks.SessionUpdate(ctx, Message(id, "Looking at the tests.")); !st) {
      return std::unexpected(st.error());
    }
    if (auto st = send(schema::ToolCall{.SessionUpdate = schema::kUpdateToolCall,
                                        .ToolCallID = "call-1",
                                        .Title = "Run the tests",
                                        .Kind = "execute",
                                        .Status = "pending",
                                        .RawInput = base::Json{{"command", "make test"}}});
        !st) {
      return std::unexpected(st.error());
    }
    auto permission = callbacks.RequestPermission(
        ctx, {.SessionID = id,
              .ToolCall = {.ToolCallID = "call-1", .Title = "Run the tests", .Kind = "execute"},
              .Options = {{.OptionID = "allow_once", .Name = "Allow once", .Kind = "allow_once"},
                          {.OptionID = "reject_once", .Name = "Reject", .Kind = "reject_once"}}});
    if (!permission) return std::unexpected(permission.error());
    // Terminal calls are reached by casting the callbacks object; if it does not implement
    // ClientTerminals, the prompt fails with "no terminal calls".
    auto* terminals = dynamic_cast<ClientTerminals*>(&callbacks);
    if (!terminals) return std::unexpected(base::Error::New("no terminal calls"));
    auto terminal =
        terminals->CreateTerminal(ctx, {.SessionID = id, .Command = "make", .Args = {"test"}});
    if (!terminal) return std::unexpected(terminal.error());
    {
      std::lock_guard lk(mu_);
      seen_.permission_outcome = permission->Outcome.Outcome;
      seen_.permission_option = permission->Outcome.OptionID;
      seen_.terminal_id = terminal->TerminalID;
    }
    // Only status and the terminal content are set, so title and kind are unset and are not
    // written.
    if (auto st = send(schema::ToolCallUpdate{.SessionUpdate = schema::kUpdateToolCallUpdate,
                                              .ToolCallID = "call-1",
                                              .Status = "completed",
                                              .Content = {{.Type = schema::kToolCallContentTerminal,
                                                           .TerminalID = terminal->TerminalID}}});
        !st) {
      return std::unexpected(st.error());
    }
    if (auto st = send(schema::PlanUpdate{
            .SessionUpdate = schema::kUpdatePlan,
            .Entries = {{.Content = "Run the tests", .Status = "completed", .Priority = "high"},
                        {.Content = "Fix what fails", .Status = "pending", .Priority = "medium"}}});
        !st) {
      return std::unexpected(st.error());
    }
    return schema::PromptResponse{.StopReason = "end_turn"};
  }

  std::mutex mu_;
  Seen seen_;
  base::Chan<std::string> cancelled_{4};
};

// Skips when FindAcpSdk gives a skip reason and fails on a lookup error. It then serves the
// scripted agent over the script's stdio and checks the client's stderr report against the
// expected event order.
TEST(SdkInteropTest, SdkClientDrivesTheServer) {
  auto sdk = testsupport::FindAcpSdk();
  if (!sdk.skip.empty()) GTEST_SKIP() << sdk.skip;
  ASSERT_TRUE(sdk.error.empty()) << sdk.error;
  auto peer = testsupport::StartAcpSdkScript(sdk, "sdk_client.mjs");
  ASSERT_TRUE(peer) << peer.error().Message();

  std::string stderr_text;
  // Collects the client's report while the server runs; the loop stops on a read error or a
  // zero-length read, and stderr_text is read only after join.
  std::thread stderr_copier([&] {
    char buf[4096];
    for (;;) {
      auto n = peer->process->ReadStderr(buf, sizeof buf);
      if (!n || *n == 0) break;
      stderr_text.append(buf, *n);
    }
  });
  auto agent = std::make_shared<ScriptedAgent>();
  // One deadline bounds the whole exchange: when ctx ends, the watchdog kills the client process,
  // and that ends ServeStdio's read.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kBound);
  // A hung peer is killed, which ends the server's read.
  auto watchdog = ctx.OnDone([process = peer->process] { (void)process->Kill(); });
  auto served = ServeStdio(ctx, agent, peer->output, peer->input);
  // Terminate waits up to kBound for the client to exit.
  auto exit = peer->process->Terminate(kBound);
  // Reset comes before cancel(), because cancelling ctx would otherwise fire the kill callback on
  // the process just terminated.
  watchdog.Reset();
  cancel();
  // Joined only after Terminate, once the process is gone and its stderr can reach end of file.
  stderr_copier.join();

  EXPECT_TRUE(served) << served.error().Message();
  EXPECT_TRUE(exit.success()) << exit.String() << "; the client's report:\n" << stderr_text;

  // The client's own report: one JSON object per line, nothing else (the
  // SDK prints rejected messages as plain text).
  std::vector<std::string> events;
  // Splits on '\n'. A trailing newline adds no empty line: for "a\nb\n" the lines are "a" and "b",
  // then start reaches 4 and the loop ends.
  size_t start = 0;
  while (start < stderr_text.size()) {
    size_t end = stderr_text.find('\n', start);
    if (end == std::string::npos) end = stderr_text.size();
    std::string line = stderr_text.substr(start, end - start);
    start = end + 1;
    auto json = base::Parse(line);
    // An ASSERT returns from the test body, so the first line that is not a report stops all later
    // checks.
    ASSERT_TRUE(json && json->is_object() && json->contains("event"))
        << "not a report line: " << line;
    std::string event = (*json)["event"].get<std::string>();
    // {"event":"session_update","params":{"update":{"sessionUpdate":"plan"}}} becomes
    // "session_update:plan".
    if (event == "session_update") {
      event += ":" + (*json)["params"]["update"]["sessionUpdate"].get<std::string>();
    }
    events.push_back(event);
  }
  // The SDK may hand the commands update to the client before it resolves
  // the session/new call that preceded it on the wire: only count it.
  constexpr char kCommands[] = "session_update:available_commands_update";
  // The commands update is counted and then erased, so the order check below ignores where it
  // landed.
  EXPECT_EQ(std::count(events.begin(), events.end(), kCommands), 1) << stderr_text;
  std::erase(events, kCommands);
  // The two agent_message_chunk entries are the first prompt's opening message and the second
  // prompt's "Waiting."; the second prompt_done follows the cancel.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "initialized", "session_created", "session_update:agent_message_chunk",
                        "session_update:tool_call", "request_permission", "create_terminal",
                        "session_update:tool_call_update", "session_update:plan", "prompt_done",
                        "session_update:agent_message_chunk", "prompt_done", "done"}))
      << stderr_text;

  ScriptedAgent::Seen seen = agent->Saw();
  EXPECT_EQ(seen.terminal_capability, std::optional<bool>(true));
  EXPECT_EQ(seen.permission_outcome, "selected");
  EXPECT_EQ(seen.permission_option, "allow_once");
  EXPECT_EQ(seen.terminal_id, "term-1");
  // Exactly one cancel, for the session id that NewSession returned.
  EXPECT_EQ(seen.cancels, std::vector<std::string>{"sess-1"});
}

}  // namespace
}  // namespace nuvrel::acp
