// `nuvrel acp` driven as an editor drives it: JSON-RPC lines on the
// program's standard streams, against the fake model in streaming mode.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/sha256.h"
#include "base/fs/walk.h"
#include "base/proc/process.h"
#include "base/sync/latch.h"
#include "base/testing/deadline.h"
#include "tests/e2e/fixture.h"

namespace nuvrel::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Bounds a wait only against a hang: a busy machine starts the sanitizers'
// build, and the children it spawns, slowly.
const auto kBound = base::testkit::Deadline(std::chrono::minutes(4));

// The client side of one `nuvrel acp` process. A reader thread collects
// every line; requests from the program are answered by `answer`.
class acpClient {
 public:
  using Answer = std::function<json(const json& request)>;

  // Spawns the program in dir with only the given environment and all three streams piped. If the
  // spawn fails, proc_ stays null and each method returns early: Reply gives null, WaitUpdate
  // false and CloseAndWait -1.
  acpClient(std::vector<std::string> args, base::EnvList env, const std::string& dir, Answer answer)
      : answer_(std::move(answer)) {
    // The binary and the mode word go before the caller's flags.
    args.insert(args.begin(), {NUVREL_BINARY, "acp"});
    auto spawned = base::Spawn({.args = std::move(args),
                                .dir = dir,
                                .inherit_env = false,
                                .env = std::move(env),
                                .stdin_mode = base::Stdio::kPipe,
                                .stdout_mode = base::Stdio::kPipe,
                                .stderr_mode = base::Stdio::kPipe});
    EXPECT_TRUE(spawned) << spawned.error().Message();
    if (!spawned) return;
    proc_ = std::move(*spawned);
    // The reader thread parses stdout and answers the program's own requests (see readLoop).
    reader_ = std::thread([this] { readLoop(); });
    // Stderr is appended under mu_ because Stderr() copies it from the test's thread while this
    // thread writes.
    stderr_reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        auto n = proc_->ReadStderr(buf, sizeof buf);
        if (!n || *n == 0) return;
        std::lock_guard lock(mu_);
        stderr_.append(buf, *n);
      }
    });
  }

  // Ends the program, allowing it 5 seconds, and closes it before joining. The readers return only
  // once their reads fail or reach end of stream, so joining first could block.
  ~acpClient() {
    if (!proc_) return;
    proc_->Terminate(std::chrono::seconds(5));
    proc_->Close();
    reader_.join();
    stderr_reader_.join();
  }

  // Each JSON-RPC message is one line, and the newline ends it. A failed ASSERT here returns from
  // SendLine only, not from the test.
  void SendLine(const std::string& line) {
    ASSERT_TRUE(proc_) << "the program did not start";
    ASSERT_TRUE(proc_->WriteStdin(line + "\n"));
  }

  // Ids count up from 1 for each client, so each reply can be matched to its request by id.
  int Send(const std::string& method, json params) {
    const int id = next_id_++;
    SendLine(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    return id;
  }
  // A notification has no id and gets no reply.
  void Notify(const std::string& method, json params) {
    SendLine(json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump());
  }

  // The reply to request `id` (its whole message); null after the bound.
  json Reply(const json& id) {
    if (!proc_) return nullptr;
    std::unique_lock lock(mu_);
    json found;
    changed_.wait_for(lock, kBound, [&] {
      for (const json& m : messages_) {
        if (m.contains("id") && m["id"] == id && !m.contains("method")) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  json Call(const std::string& method, json params) { return Reply(Send(method, params)); }

  // The session/update notifications so far, their `update` objects.
  std::vector<json> Updates() {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const json& m : messages_) {
      if (m.value("method", "") == "session/update") out.push_back(m["params"]["update"]);
    }
    return out;
  }
  // Waits until an update satisfies `pred`.
  bool WaitUpdate(const std::function<bool(const json&)>& pred) {
    if (!proc_) return false;
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kBound, [&] {
      for (const json& m : messages_) {
        if (m.value("method", "") == "session/update" && pred(m["params"]["update"])) return true;
      }
      return false;
    });
  }
  // Only the requests the program sent to this client, meaning messages with both a method and an
  // id, such as permission requests.
  std::vector<json> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<json> Messages() {
    std::lock_guard lock(mu_);
    return std::vector<json>(messages_.begin(), messages_.end());
  }

  // Ends the input and waits for the exit code; -1 when it did not exit.
  int CloseAndWait() {
    if (!proc_) return -1;
    proc_->CloseStdin();
    auto status = proc_->WaitFor(kBound);
    if (!status) return -1;
    return status->exited() ? status->code() : 128 + status->signal();
  }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    return stderr_;
  }
  // SIGKILL, as a crash ends the program, and waits for its end.
  void Kill() {
    if (!proc_) return;
    EXPECT_TRUE(proc_->Kill());
    EXPECT_TRUE(proc_->WaitFor(kBound).has_value()) << "the killed program did not end";
  }

 private:
  // Splits stdout on newlines and keeps an unfinished tail in pending for the next read. A tail
  // still pending when the stream ends is dropped.
  void readLoop() {
    std::string pending;
    char buf[8192];
    for (;;) {
      auto n = proc_->ReadStdout(buf, sizeof buf);
      if (!n || *n == 0) return;
      pending.append(buf, *n);
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        json message = json::parse(line, nullptr, false);
        // A line that is not JSON fails the test, but reading continues.
        if (message.is_discarded()) {
          ADD_FAILURE() << "not JSON: " << line;
          continue;
        }
        // A message with both a method and an id is a request from the program. It is recorded
        // first, then answered on this thread with answer_'s result, or an empty object when there
        // is no answer_, before the next line is parsed.
        if (message.contains("method") && message.contains("id")) {
          {
            std::lock_guard lock(mu_);
            requests_.push_back(message);
          }
          // answer_ runs without holding mu_, so the test's readers are not blocked while it runs.
          json result = answer_ ? answer_(message) : json::object();
          (void)proc_->WriteStdin(
              json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump() + "\n");
        }
        // Every message, requests included, goes into messages_. notify_all wakes every Reply and
        // WaitUpdate waiter to rescan.
        std::lock_guard lock(mu_);
        messages_.push_back(std::move(message));
        changed_.notify_all();
      }
    }
  }

  Answer answer_;
  std::unique_ptr<base::Process> proc_;
  std::thread reader_;
  std::thread stderr_reader_;
  int next_id_ = 1;
  std::mutex mu_;
  std::condition_variable changed_;
  // Every parsed line in order of arrival. Nothing is ever removed.
  std::deque<json> messages_;
  std::vector<json> requests_;
  std::string stderr_;
};

// The result a client returns for session/request_permission: the selected option's id, such as
// allow_once or reject_once.
json permissionAnswer(const std::string& option) {
  return {{"outcome", {{"outcome", "selected"}, {"optionId", option}}}};
}

class ACPTest : public HeadlessTest {
 protected:
  // Model flags that point the program at the fake server's OpenAI-style endpoint, with the token
  // "t".
  std::vector<std::string> DeepSeek() const {
    return {"-provider", "DeepSeek", "-model",    "Chat-Model",
            "-token",    "t",        "-base-url", server_.OpenAIBaseURL()};
  }

  // Extra flags go after the model flags. Each client starts in the workspace with the fixture's
  // environment.
  std::unique_ptr<acpClient> Start(acpClient::Answer answer = nullptr,
                                   std::vector<std::string> more = {}) {
    std::vector<std::string> args = DeepSeek();
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<acpClient>(std::move(args), Environment(), workspace_,
                                       std::move(answer));
  }

  // initialize and session/new; the new session's id.
  std::string Open(acpClient& client) {
    const json init = client.Call("initialize", {{"protocolVersion", 1}});
    EXPECT_TRUE(init.contains("result")) << init.dump();
    const json made =
        client.Call("session/new", {{"cwd", workspace_}, {"mcpServers", json::array()}});
    EXPECT_TRUE(made.contains("result")) << made.dump() << client.Stderr();
    return made.value("/result/sessionId"_json_pointer, "");
  }

  // initialize and session/load of an earlier program's session.
  void Load(acpClient& client, const std::string& session) {
    const json init = client.Call("initialize", {{"protocolVersion", 1}});
    ASSERT_TRUE(init.contains("result")) << init.dump() << client.Stderr();
    const json loaded =
        client.Call("session/load",
                    {{"sessionId", session}, {"cwd", workspace_}, {"mcpServers", json::array()}});
    ASSERT_TRUE(loaded.contains("result")) << loaded.dump() << client.Stderr();
  }

  // The prompt is an array of one text content block. The return value is the whole reply message,
  // result or error.
  json Prompt(acpClient& client, const std::string& session, const std::string& text) {
    return client.Call("session/prompt",
                       {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", text}}}}});
  }

  // Every byte the session store holds.
  std::string StoredSessions() const {
    std::string all;
    (void)base::Walk(base::path::Join(store_, "sessions"),
                     [&](const std::string& path, const base::DirEntry* entry,
                         const base::Error& err) -> base::Status {
                       if (!err && entry != nullptr && !entry->IsDir())
                         all += base::ReadFile(path).value_or("");
                       return base::Ok();
                     });
    return all;
  }

  // The agent's message text, joined chunk by chunk in order.
  static std::string ChunkText(const std::vector<json>& updates) {
    std::string out;
    for (const json& u : updates) {
      if (u.value("sessionUpdate", "") == "agent_message_chunk")
        out += u["content"].value("text", "");
    }
    return out;
  }
};

TEST_F(ACPTest, InitializeAndNewSessionDescribeTheAgentAndTheModel) {
  auto client = Start();
  const json init =
      client->Call("initialize", {{"protocolVersion", 1}, {"clientCapabilities", json::object()}});
  ASSERT_TRUE(init.contains("result")) << init.dump() << client->Stderr();
  const json& r = init["result"];
  EXPECT_EQ(r["protocolVersion"], 1);
  EXPECT_EQ(r["agentInfo"]["name"], "nuvrel");
  EXPECT_FALSE(r["agentInfo"].value("version", "").empty());
  EXPECT_EQ(r["agentCapabilities"]["loadSession"], true);
  EXPECT_EQ(r["agentCapabilities"]["mcpCapabilities"],
            json::parse(R"({"http":false,"sse":false})"));
  EXPECT_EQ(r["agentCapabilities"]["sessionCapabilities"],
            json::parse(R"({"close":{},"list":{},"resume":{}})"));

  const json made =
      client->Call("session/new", {{"cwd", workspace_}, {"mcpServers", json::array()}});
  ASSERT_TRUE(made.contains("result")) << made.dump();
  const std::string id = made["result"].value("sessionId", "");
  ASSERT_FALSE(id.empty());
  // The model id is built as the provider, then "@custom-" and the first 10 hex digits of the base
  // URL's SHA-256, then the provider and the lowercased model, so "Chat-Model" becomes chat-model.
  // The description keeps the case it was given.
  const std::string model_id = "deepseek@custom-" +
                               base::Sha256Hex(server_.OpenAIBaseURL()).substr(0, 10) +
                               "/deepseek/chat-model";
  const json& models = made["result"]["models"];
  EXPECT_EQ(models["currentModelId"], model_id);
  ASSERT_EQ(models["availableModels"].size(), 1u);
  EXPECT_EQ(models["availableModels"][0], (json{{"modelId", model_id},
                                                {"name", "deepseek/chat-model"},
                                                {"description", "deepseek/Chat-Model"}}));
  EXPECT_TRUE(made["result"].contains("modes"));
  EXPECT_TRUE(made["result"].contains("configOptions"));

  // The commands arrive as an update, separate from the reply, so the test waits for it.
  ASSERT_TRUE(client->WaitUpdate(
      [](const json& u) { return u.value("sessionUpdate", "") == "available_commands_update"; }));
  std::vector<std::string> names;
  for (const json& u : client->Updates()) {
    if (u.value("sessionUpdate", "") != "available_commands_update") continue;
    for (const json& c : u["availableCommands"]) names.push_back(c.value("name", ""));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"approval", "model", "compact"}));
  // The reply comes before the commands update.
  const auto messages = client->Messages();
  // Holds the last index of the new-session reply and the last index of any session/update. The
  // commands update must come after the reply.
  std::size_t reply_at = 0, commands_at = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].contains("result") && messages[i]["result"].contains("sessionId")) reply_at = i;
    if (messages[i].value("method", "") == "session/update") commands_at = i;
  }
  EXPECT_LT(reply_at, commands_at);
  // Ending the input must give exit code 0.
  EXPECT_EQ(client->CloseAndWait(), 0) << client->Stderr();
}

TEST_F(ACPTest, PromptStreamsChunksOnceAndEndsTheTurn) {
  // One repeated 12-character delta: the second copy is not sent.
  server_.Respond([](const FakeRequest&) { return FakeReply{.Text = "Hello world!"}; });
  auto client = Start();
  const std::string id = Open(*client);
  const json reply = Prompt(*client, id, "hi");
  ASSERT_TRUE(reply.contains("result")) << reply.dump() << client->Stderr();
  EXPECT_EQ(reply["result"], json::parse(R"({"stopReason":"end_turn"})"));
  // One prompt made exactly one model request, and that request streamed.
  const auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].Stream) << "the bridge streams";
  EXPECT_EQ(ChunkText(client->Updates()), "Hello world!") << "no duplicate final message";
  EXPECT_EQ(client->CloseAndWait(), 0) << client->Stderr();
}

// The fake streams its text as two halves: a text of two equal halves is a
// repeated chunk.
TEST_F(ACPTest, ARepeatedLiveChunkIsSentOnceFromTwelveCharacters) {
  // Each text is two equal halves. "twelve chars" and "eleven chars" both have 12 characters, so
  // their repeat is dropped. "elevenchar!" has 11, so both halves are sent.
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"twelve charstwelve chars", {"twelve chars"}},
      {"eleven charseleven chars", {"eleven chars"}},
      {"elevenchar!elevenchar!", {"elevenchar!", "elevenchar!"}},
  };
  for (const Case& c : cases) {
    // c is captured by reference and outlives the case's client. A fresh client per case keeps
    // each case's chunks apart.
    server_.Respond([&](const FakeRequest&) { return FakeReply{.Text = c.text}; });
    auto client = Start();
    const std::string id = Open(*client);
    ASSERT_TRUE(Prompt(*client, id, "go").contains("result"));
    std::vector<std::string> chunks;
    for (const json& u : client->Updates()) {
      if (u.value("sessionUpdate", "") == "agent_message_chunk")
        chunks.push_back(u["content"]["text"]);
    }
    EXPECT_EQ(chunks, c.want) << c.text;
    EXPECT_EQ(client->CloseAndWait(), 0) << client->Stderr();
  }
}

TEST_F(ACPTest, CancelStopsASlowStream) {
  auto hold = std::make_shared<base::Latch>();
  server_.Respond([hold](const FakeRequest&) { return FakeReply{.Text = "late", .Await = hold}; });
  auto client = Start();
  const std::string id = Open(*client);
  const int prompt = client->Send(
      "session/prompt", {{"sessionId", id}, {"prompt", {{{"type", "text"}, {"text", "slow"}}}}});
  // Polls up to 600 times at 50 ms, 30 seconds in all, for the held request to reach the fake.
  for (int i = 0; i < 600 && ModelRequests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(ModelRequests().size(), 1u);
  client->Notify("session/cancel", {{"sessionId", id}});
  // The reply is awaited while the model is still held, so only the cancel can end the turn.
  const json reply = client->Reply(prompt);
  // Released afterwards so the fake's held reply can return.
  hold->Set();
  ASSERT_TRUE(reply.contains("result")) << reply.dump() << client->Stderr();
  EXPECT_EQ(reply["result"]["stopReason"], "cancelled");
  EXPECT_EQ(client->CloseAndWait(), 0) << client->Stderr();
}

// A second prompt on the session while the first runs is refused; its end
// must not take the running prompt's cancel entry along.
TEST_F(ACPTest, CancelStillReachesTheRunningPromptAfterAnotherEnded) {
  auto hold = std::make_shared<base::Latch>();
  server_.Respond([hold](const FakeRequest&) { return FakeReply{.Text = "late", .Await = hold}; });
  auto client = Start();
  const std::string id = Open(*client);
  const int first = client->Send(
      "session/prompt", {{"sessionId", id}, {"prompt", {{{"type", "text"}, {"text", "slow"}}}}});
  for (int i = 0; i < 600 && ModelRequests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(ModelRequests().size(), 1u);
  // While the first turn runs, a second prompt on the same session is answered at once with
  // -32000.
  const json second = Prompt(*client, id, "meanwhile");
  ASSERT_TRUE(second.contains("error")) << second.dump();
  EXPECT_EQ(second["error"]["code"], -32000);
  EXPECT_THAT(second["error"].value("message", ""), HasSubstr("already has an active run"));

  // Sent after the refused prompt has ended. The cancel must still reach the first prompt.
  client->Notify("session/cancel", {{"sessionId", id}});
  const json reply = client->Reply(first);
  hold->Set();
  ASSERT_TRUE(reply.contains("result")) << "the cancel missed the running prompt: " << reply.dump();
  EXPECT_EQ(reply["result"]["stopReason"], "cancelled");
  EXPECT_EQ(client->CloseAndWait(), 0) << client->Stderr();
}

// A connection runs 64 requests at once; a prompt beyond them waits for a
// thread. A cancel for its session reaches it while it waits: it answers
// "cancelled" and its turn never starts, not even once the others are done.
TEST_F(ACPTest, CancelReachesAPromptStillWaitingForAThread) {
  // There are kBusy + 1 = 65 sessions with one prompt each: the fake holds 64, and the 65th is
  // left waiting for a thread.
  constexpr int kBusy = 64;
  const std::string ran = base::path::Join(workspace_, "queued-ran");
  auto hold = std::make_shared<base::Latch>();
  // Marks the waiting prompt's turn by "queued" in any message. That turn would run BASH to create
  // ran.
  auto queued_turn = [](const FakeRequest& request) {
    return std::any_of(request.Messages.begin(), request.Messages.end(),
                       [](const std::string& m) { return m.find("queued") != std::string::npos; });
  };
  // Reviews are allowed. Every turn except the queued one is held on hold.
  server_.Respond([&, hold](const FakeRequest& request) {
    if (IsReview(request)) return AllowReview();
    if (!queued_turn(request)) return FakeReply{.Text = "late", .Await = hold};
    if (request.ToolResults.empty()) {
      return FakeReply{
          .ToolCalls = {
              {.ID = "c1", .Name = "BASH", .Arguments = R"({"command":"touch )" + ran + R"("})"}}};
    }
    return FakeReply{.Text = "ran"};
  });
  // Permission requests are allowed, so if the queued prompt's turn did start, it would create
  // ran.
  auto client = Start([](const json&) { return permissionAnswer("allow_once"); });
  ASSERT_TRUE(client->Call("initialize", {{"protocolVersion", 1}}).contains("result"));
  std::vector<std::string> sessions;
  for (int i = 0; i <= kBusy; ++i) {
    const json made =
        client->Call("session/new", {{"cwd", workspace_}, {"mcpServers", json::array()}});
    ASSERT_TRUE(made.contains("result")) << made.dump() << client->Stderr();
    sessions.push_back(made["result"]["sessionId"]);
  }
  std::vector<int> prompts;
  for (int i = 0; i <= kBusy; ++i) {
    // Before the 65th prompt goes out, waits up to 120 seconds until 64 user_message_chunk updates
    // show every held prompt running.
    if (i == kBusy) {
      // Every held prompt runs its turn (its user message is out): the last
      // prompt has to wait for a thread.
      ASSERT_TRUE(base::testkit::WaitUntil(
          [&] {
            const std::vector<json> updates = client->Updates();
            return std::count_if(updates.begin(), updates.end(), [](const json& u) {
                     return u.value("sessionUpdate", "") == "user_message_chunk";
                   }) >= kBusy;
          },
          std::chrono::seconds(120)))
          << client->Stderr();
    }
    const std::string text = i == kBusy ? "queued" : "slow";
    prompts.push_back(client->Send(
        "session/prompt",
        {{"sessionId", sessions[i]}, {"prompt", {{{"type", "text"}, {"text", text}}}}}));
  }
  // Cancels every session, including the waiting prompt's, while the 64 are still held.
  for (const std::string& id : sessions) client->Notify("session/cancel", {{"sessionId", id}});
  for (int i = 0; i < kBusy; ++i) {
    const json reply = client->Reply(prompts[i]);
    ASSERT_TRUE(reply.contains("result")) << reply.dump() << client->Stderr();
    EXPECT_EQ(reply["result"]["stopReason"], "cancelled") << "held prompt " << i;
  }
  // The threads are free, and the model would answer now.
  hold->Set();
  // The waiting prompt also answers cancelled, and no command or model request of its turn
  // appears.
  const json queued = client->Reply(prompts[kBusy]);
  ASSERT_TRUE(queued.contains("result")) << queued.dump() << client->Stderr();
  EXPECT_EQ(queued["result"]["stopReason"], "cancelled");
  EXPECT_FALSE(base::Exists(ran)) << "the queued prompt's command ran";
  for (const FakeRequest& request : TurnRequests()) {
    EXPECT_FALSE(queued_turn(request)) << "the queued prompt's turn started";
  }
  // A cancel is not kept for a prompt that comes after it.
  const json later = client->Call(
      "session/prompt",
      {{"sessionId", sessions[kBusy]}, {"prompt", {{{"type", "text"}, {"text", "queued again"}}}}});
  ASSERT_TRUE(later.contains("result")) << later.dump() << client->Stderr();
  EXPECT_EQ(later["result"]["stopReason"], "end_turn");
  EXPECT_TRUE(base::Exists(ran));
  EXPECT_EQ(client->CloseAndWait(), 0) << client->Stderr();
}

TEST_F(ACPTest, EscalatedCommandsAskTheClientInEitherMode) {
  // Each permission mode with each answer. made says whether the file must exist afterwards.
  struct Case {
    const char* mode;
    const char* answer;
    bool made;
  } cases[] = {{"auto-review", "reject_once", false},
               {"auto-review", "allow_once", true},
               {"manual", "reject_once", false},
               {"manual", "allow_once", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.answer);
    const std::string made = base::path::Join(workspace_, std::string("made-") + c.mode + c.answer);
    // The reviewer would deny, so a file created after allow_once can only come from the client's
    // answer. The check below confirms no review was requested.
    server_.Respond([&](const FakeRequest& request) {
      if (IsReview(request)) {
        return FakeReply{.Text = R"({"outcome":"deny","risk_level":"high","rationale":"no"})"};
      }
      if (request.ToolResults.empty()) {
        return FakeReply{.ToolCalls = {EscalatedTouch(made)}};
      }
      return FakeReply{.Text = "finished"};
    });
    const std::string answer = c.answer;
    // The answer is copied into the closure, which the client's reader thread calls.
    auto client = Start([answer](const json&) { return permissionAnswer(answer); },
                        {"-permission-mode", c.mode});
    const std::string id = Open(*client);
    const json reply = Prompt(*client, id, "make it");
    ASSERT_TRUE(reply.contains("result")) << reply.dump() << client->Stderr();
    EXPECT_EQ(reply["result"]["stopReason"], "end_turn");
    const auto asked = client->Requests();
    // Requests() holds only requests from the program, so a size of 1 means the client was asked
    // exactly once.
    ASSERT_EQ(asked.size(), 1u) << "one permission request, none from the event stream";
    EXPECT_EQ(asked[0]["method"], "session/request_permission");
    EXPECT_EQ(asked[0]["params"]["sessionId"], id);
    // Two options, allow first, each with an id, a name and a kind.
    EXPECT_EQ(
        asked[0]["params"]["options"],
        json::parse(R"([{"optionId":"allow_once","name":"Allow once","kind":"allow_once"},)"
                    R"({"optionId":"reject_once","name":"Reject once","kind":"reject_once"}])"));
    EXPECT_EQ(base::Exists(made), c.made);
    // No model request was a review, in either mode.
    for (const FakeRequest& request : ModelRequests()) {
      EXPECT_FALSE(IsReview(request)) << "the client decides, not the reviewer";
    }
    EXPECT_EQ(client->CloseAndWait(), 0) << client->Stderr();
  }
}

TEST_F(ACPTest, ABashCallStreamsItsTerminal) {
  server_.Respond([](const FakeRequest& request) {
    if (request.ToolResults.empty()) {
      return FakeReply{.ToolCalls = {{.ID = "c1",
                                      .Name = "BASH",
                                      .Arguments = R"({"command":"echo out-one; echo out-two"})"}}};
    }
    return FakeReply{.Text = "ran"};
  });
  auto client = Start([](const json&) { return permissionAnswer("allow_once"); });
  const std::string id = Open(*client);
  const json reply = Prompt(*client, id, "run");
  ASSERT_TRUE(reply.contains("result")) << reply.dump() << client->Stderr();
  // Matches the update that reports the terminal's exit.
  auto is_exit = [](const json& u) {
    return u.value("sessionUpdate", "") == "tool_call_update" && u.contains("_meta") &&
           u["_meta"].contains("terminal_exit");
  };
  // Waited for, then every c1 update that has _meta is read.
  ASSERT_TRUE(client->WaitUpdate(is_exit)) << client->Stderr();
  std::string output;
  json exit;
  // The output pieces of c1, joined in order of arrival.
  for (const json& u : client->Updates()) {
    if (u.value("toolCallId", "") != "c1" || !u.contains("_meta")) continue;
    if (u["_meta"].contains("terminal_output")) {
      EXPECT_EQ(u["_meta"]["terminal_output"]["terminal_id"], "c1");
      output += u["_meta"]["terminal_output"].value("data", "");
    }
    if (u["_meta"].contains("terminal_exit")) exit = u;
  }
  EXPECT_THAT(output, HasSubstr("out-one"));
  EXPECT_THAT(output, HasSubstr("out-two"));
  EXPECT_EQ(exit["status"], "completed") << exit.dump();
  EXPECT_EQ(exit["_meta"]["terminal_exit"]["exit_code"], 0);
  EXPECT_EQ(exit["_meta"]["terminal_exit"]["terminal_id"], "c1");

  // The task's own terminal, as the call's content names it, answers the
  // client's terminal requests with all of its output.
  std::string terminal;
  // Takes the terminal id from any update's terminal content item. The last one found wins.
  for (const json& u : client->Updates()) {
    for (const json& item : u.value("content", json::array())) {
      if (item.is_object() && item.value("type", "") == "terminal") {
        terminal = item.value("terminalId", "");
      }
    }
  }
  ASSERT_FALSE(terminal.empty()) << json(client->Updates()).dump();
  // Asks the program for the terminal's output, as an ACP client would. The answer holds both
  // lines, untruncated, with exit code 0.
  const json out = client->Call("terminal/output", {{"sessionId", id}, {"terminalId", terminal}});
  ASSERT_TRUE(out.contains("result")) << out.dump();
  EXPECT_THAT(out["result"].value("output", ""), HasSubstr("out-one\nout-two"));
  EXPECT_EQ(out["result"]["truncated"], false);
  EXPECT_EQ(out["result"]["exitStatus"]["exitCode"], 0) << out.dump();
  EXPECT_EQ(client->CloseAndWait(), 0) << client->Stderr();
}

TEST_F(ACPTest, ACommandKeepsTheRulesOfEveryOtherRoute) {
  // Skipped when BwrapProbeError reports a reason.
  if (const std::string err = BwrapProbeError(); !err.empty()) GTEST_SKIP() << err;
  // The program starts elsewhere; the session names the workspace.
  const std::string elsewhere = dir_.Join("elsewhere");
  ASSERT_TRUE(base::MkdirAll(base::path::Join(elsewhere, "sub"), 0755));
  ASSERT_TRUE(base::MkdirAll(base::path::Join(workspace_, "sub"), 0755));
  // The first call prints the E2E_ variables and any line matching 5ecret, then the working
  // directory, then touches made-here in the relative workdir sub. The second call writes under
  // /usr. The third request gets the answer.
  server_.Respond([](const FakeRequest& request) {
    if (request.ToolResults.empty()) {
      return FakeReply{
          .ToolCalls = {{.ID = "c1",
                         .Name = "BASH",
                         .Arguments = R"({"command":"env | grep -e E2E_ -e 5ecret; pwd; )"
                                      R"(touch made-here","workdir":"sub"})"}}};
    }
    if (request.ToolResults.size() == 1) {
      return FakeReply{.ToolCalls = {{.ID = "c2",
                                      .Name = "BASH",
                                      .Arguments = R"({"command":"touch /usr/nuvrel-e2e-acp"})"}}};
    }
    return FakeReply{.Text = "ran"};
  });
  std::vector<std::string> args = DeepSeek();
  // The token comes from E2E_PROVIDER_KEY, and -workspace-cwd names the workspace, while the
  // program itself starts in elsewhere.
  args.insert(args.end(), {"-token-env", "E2E_PROVIDER_KEY", "-workspace-cwd", workspace_});
  acpClient client(args, Environment({{"E2E_PROVIDER_KEY", kEnvToken}, {"E2E_MARK", "seen"}}),
                   elsewhere, [](const json&) { return permissionAnswer("allow_once"); });
  const std::string id = Open(client);
  const json reply = Prompt(client, id, "run");
  ASSERT_TRUE(reply.contains("result")) << reply.dump() << client.Stderr();

  const std::vector<FakeRequest> requests = ModelRequests();
  // Three requests: the prompt, then one after c1, then one after c2. The last request holds both
  // results.
  ASSERT_EQ(requests.size(), 3u);
  const json first = json::parse(requests[2].ToolResults[0], nullptr, false);
  const std::string printed = first.value("result", "");
  EXPECT_THAT(printed, HasSubstr("E2E_MARK=seen")) << first.dump();
  EXPECT_THAT(printed, Not(HasSubstr("5ecret")));
  // The relative workdir sub was resolved against the workspace, not the program's start
  // directory, as the two file checks confirm.
  EXPECT_THAT(printed, HasSubstr(base::path::Join(workspace_, "sub")));
  EXPECT_TRUE(base::Exists(base::path::Join(workspace_, "sub", "made-here")));
  EXPECT_FALSE(base::Exists(base::path::Join(elsewhere, "sub", "made-here")));
  // The sandbox refused the write under /usr with a read-only file system error.
  const json refused = json::parse(requests[2].ToolResults[1], nullptr, false);
  EXPECT_EQ(refused.value("sandbox_permission_denied", false), true) << refused.dump();
  EXPECT_THAT(refused.value("error", ""), HasSubstr("Read-only file system"));
  // Nor does the client's terminal show the key.
  for (const json& u : client.Updates()) EXPECT_THAT(u.dump(), Not(HasSubstr(kEnvToken)));
  EXPECT_EQ(client.CloseAndWait(), 0) << client.Stderr();
}

TEST_F(ACPTest, ProtocolErrors) {
  auto client = Start();
  // A line that is not JSON has no id to answer with, so its -32700 reply is found by scanning
  // every message.
  client->SendLine("this is not json");
  const int unknown = client->Send("session/fly", json::object());
  // Resuming an unknown session is an application error, -32000, carrying the SDK's message.
  const json resumed =
      client->Call("session/resume", {{"sessionId", "s-missing"}, {"cwd", workspace_}});
  const json& e = resumed["error"];
  EXPECT_EQ(e["code"], -32000);
  EXPECT_EQ(e["message"], "sdk/session: session not found");
  // -32601 is JSON-RPC's method-not-found code, given for session/fly.
  EXPECT_EQ(client->Reply(unknown)["error"]["code"], -32601);
  bool parse_error = false;
  for (const json& m : client->Messages()) {
    if (m.contains("error") && m["error"]["code"] == -32700) parse_error = true;
  }
  EXPECT_TRUE(parse_error);
  EXPECT_EQ(client->CloseAndWait(), 0) << "input end is a clean end";
}

// The mode word is trimmed and read in any case, and comes before `doctor`.
TEST_F(ACPTest, TheModeWordServesWhateverFollows) {
  // The only output is a parse-error reply to the line given on stdin. So " ACP " was read as acp,
  // "doctor" started nothing of its own, and the end of input gave exit 0.
  const Ran ran = Nuvrel({" ACP ", "doctor"}, {}, "never read\n");
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"
                     "\n");
}

TEST_F(ACPTest, LoadReplaysWithoutAskingAgain) {
  // The escalated touch's target, created by the first program with allow_once.
  const std::string made = base::path::Join(workspace_, "loaded");
  server_.Respond([&](const FakeRequest& request) {
    if (request.ToolResults.empty()) {
      return FakeReply{.ToolCalls = {EscalatedTouch(made)}};
    }
    return FakeReply{.Text = "stored answer"};
  });
  std::string id;
  {
    auto client = Start([](const json&) { return permissionAnswer("allow_once"); });
    id = Open(*client);
    ASSERT_TRUE(Prompt(*client, id, "remember this").contains("result"));
    // The first program asked for permission exactly once.
    ASSERT_EQ(client->Requests().size(), 1u);
    EXPECT_EQ(client->CloseAndWait(), 0) << client->Stderr();
  }
  auto client = Start([](const json&) { return permissionAnswer("allow_once"); });
  ASSERT_TRUE(client->Call("initialize", {{"protocolVersion", 1}}).contains("result"));
  // A new program loads the stored session. Its history comes back as updates, with no permission
  // request for the stored call.
  const json loaded = client->Call(
      "session/load", {{"sessionId", id}, {"cwd", workspace_}, {"mcpServers", json::array()}});
  ASSERT_TRUE(loaded.contains("result")) << loaded.dump();
  // Like session/new's reply, the load's reply describes the models.
  EXPECT_TRUE(loaded["result"].contains("models"));
  EXPECT_TRUE(client->Requests().empty()) << "a replay asks nothing";
  std::string user, agent;
  for (const json& u : client->Updates()) {
    if (u.value("sessionUpdate", "") == "user_message_chunk")
      user += u["content"].value("text", "");
    if (u.value("sessionUpdate", "") == "agent_message_chunk")
      agent += u["content"].value("text", "");
  }
  EXPECT_EQ(user, "remember this");
  EXPECT_EQ(agent, "stored answer");
  EXPECT_EQ(client->CloseAndWait(), 0) << client->Stderr();
}

TEST_F(ACPTest, SettingTheModelStoresNoToken) {
  auto client = Start();
  const std::string id = Open(*client);
  const std::string model_id = "deepseek@custom-" +
                               base::Sha256Hex(server_.OpenAIBaseURL()).substr(0, 10) +
                               "/deepseek/chat-model";
  const json set = client->Call("session/set_model", {{"sessionId", id}, {"modelId", model_id}});
  ASSERT_TRUE(set.contains("result")) << set.dump();
  EXPECT_EQ(client->CloseAndWait(), 0) << client->Stderr();
  auto config = base::ReadFile(base::path::Join(store_, "config.json"));
  ASSERT_TRUE(config) << "the switch saves the registry";
  EXPECT_THAT(*config, HasSubstr("chat-model"));
  // Neither the token value "t" as a JSON string nor any key ending in token is written.
  EXPECT_THAT(*config, Not(HasSubstr("\"t\"")));
  EXPECT_THAT(*config, Not(HasSubstr("token\"")));
}

// What a session/load replays of the messages, calls and results:
// "user: <text>", "agent: <text>", "call <id>", "<id> <status>".
std::vector<std::string> Replayed(const std::vector<json>& updates) {
  // A tool_call_update without a status, such as terminal output, is left out. A call c1 that
  // completed gives "call c1", then "c1 completed".
  std::vector<std::string> out;
  for (const json& u : updates) {
    const std::string kind = u.value("sessionUpdate", "");
    if (kind == "user_message_chunk") out.push_back("user: " + u["content"].value("text", ""));
    if (kind == "agent_message_chunk") out.push_back("agent: " + u["content"].value("text", ""));
    if (kind == "tool_call") out.push_back("call " + u.value("toolCallId", ""));
    if (kind == "tool_call_update" && u.contains("status")) {
      out.push_back(u.value("toolCallId", "") + " " + u.value("status", ""));
    }
  }
  return out;
}

// The program killed while the model streams its next answer keeps every
// message, call and result the turn had finished: a new program replays
// them all and sends them to the model with the next prompt.
TEST_F(ACPTest, KilledMidStreamKeepsEveryFinishedMessageCallAndResult) {
  // Three READ rounds over f1.txt to f3.txt, where file N holds content-N.
  constexpr std::size_t kRounds = 3;
  for (std::size_t i = 1; i <= kRounds; ++i) {
    ASSERT_TRUE(base::WriteFile(base::path::Join(workspace_, "f" + std::to_string(i) + ".txt"),
                                "content-" + std::to_string(i) + "\n", 0644));
  }
  // Tool rounds, then an answer that stops after its first pieces for good.
  const auto never = std::make_shared<base::Latch>();
  // Requests are told apart by their tool-result count. With 0, 1 or 2 results, the reply is "step
  // N" plus a READ of fN.txt, where N is the count plus one. With 3, the answer streams in 5-byte
  // pieces and holds after the second, so "half " is sent.
  server_.Respond([never](const FakeRequest& request) {
    if (!request.Messages.empty() && request.Messages.back() == "again") {
      return FakeReply{.Text = "fine"};
    }
    const std::string n = std::to_string(request.ToolResults.size() + 1);
    if (request.ToolResults.size() < kRounds) {
      return FakeReply{
          .Text = "step " + n,
          .ToolCalls = {
              {.ID = "c" + n, .Name = "READ", .Arguments = R"({"path":"f)" + n + R"(.txt"})"}}};
    }
    return FakeReply{.Text = "half an answer, never finished",
                     .ChunkBytes = 5,
                     .Holds = {{.AfterPieces = 2, .Latch = never}}};
  });
  const std::string sessions = base::path::Join(store_, "sessions");
  auto stored = [this] { return StoredSessions(); };

  std::string id;
  {
    auto client = Start();
    id = Open(*client);
    // Sent without waiting, since the reply never comes while the answer is held.
    client->Send("session/prompt",
                 {{"sessionId", id}, {"prompt", {{{"type", "text"}, {"text", "go"}}}}});
    ASSERT_TRUE(client->WaitUpdate([](const json& u) {
      return u.value("sessionUpdate", "") == "agent_message_chunk" &&
             u["content"].value("text", "").starts_with("half");
    })) << client->Stderr();
    // Seeing the half answer is not enough. The third READ result must also be stored before the
    // kill, because it is the last thing the turn finished.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (stored().find("content-3") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(stored().find("content-3"), std::string::npos) << "the last result is stored";
    client->Kill();
  }

  // The finished parts in order. The half answer has no place among them.
  const std::vector<std::string> finished = {
      "user: go", "agent: step 1", "call c1",       "c1 completed", "agent: step 2",
      "call c2",  "c2 completed",  "agent: step 3", "call c3",      "c3 completed"};
  auto client = Start();
  ASSERT_NO_FATAL_FAILURE(Load(*client, id));
  EXPECT_EQ(Replayed(client->Updates()), finished);

  // Updates up to here are the replay. Those after it belong to the new prompt.
  const std::size_t replayed = client->Updates().size();
  ASSERT_TRUE(Prompt(*client, id, "again").contains("result")) << client->Stderr();
  // The new turn's request carries the replayed history: all three READ results and the step
  // texts, ending in "again".
  const FakeRequest resumed = ModelRequests().back();
  EXPECT_EQ(resumed.Messages.back(), "again");
  ASSERT_EQ(resumed.ToolResults.size(), kRounds);
  for (std::size_t i = 0; i < kRounds; ++i) {
    EXPECT_THAT(resumed.ToolResults[i], HasSubstr("content-" + std::to_string(i + 1)));
  }
  EXPECT_THAT(resumed.Messages, ::testing::Contains("step 2"));
  const std::vector<json> updates = client->Updates();
  EXPECT_EQ(ChunkText(std::vector<json>(updates.begin() + static_cast<std::ptrdiff_t>(replayed),
                                        updates.end())),
            "fine");
  EXPECT_EQ(client->CloseAndWait(), 0) << client->Stderr();
  EXPECT_EQ(stored().find("half an answer"), std::string::npos) << "no half answer is stored";

  // Ended cleanly, the program leaves each session whole in its document.
  std::vector<std::string> files;
  (void)base::Walk(sessions,
                   [&](const std::string& path, const base::DirEntry* entry,
                       const base::Error& err) -> base::Status {
                     if (!err && entry != nullptr && !entry->IsDir() && !path.ends_with(".lock")) {
                       files.push_back(path);
                     }
                     return base::Ok();
                   });
  ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files);
  const json doc = json::parse(base::ReadFile(files[0]).value_or(""), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << files[0];
  EXPECT_EQ(doc["events"].back().value("/protocol/update/content/text"_json_pointer, ""), "fine");
}

// The last status each call replays with, by call id.
std::map<std::string, json> LastCallUpdates(const std::vector<json>& updates) {
  // Later updates overwrite earlier ones, so each call id maps to its last update that has a
  // status.
  std::map<std::string, json> out;
  for (const json& u : updates) {
    const std::string kind = u.value("sessionUpdate", "");
    if ((kind == "tool_call" || kind == "tool_call_update") && u.contains("status")) {
      out[u.value("toolCallId", "")] = u;
    }
  }
  return out;
}

// A command the turn left running that ends while the program runs is
// stored as it ended, though nothing waited for it: a later program replays
// its call completed with its output, and its next turn keeps the record.
TEST_F(ACPTest, ACommandThatEndsAfterItsTurnIsStoredAndReplayedAsEnded) {
  // Creating this file lets the command GatedBash starts come to its end.
  const std::string gate = base::path::Join(workspace_, kTaskGate);
  server_.Respond([](const FakeRequest& request) {
    if (!request.Messages.empty() && request.Messages.back() == "again") {
      return FakeReply{.Text = "fine"};
    }
    // The first request runs the gated command. Once its call returns with the command still
    // running, the turn ends with "started".
    if (request.ToolResults.empty()) return FakeReply{.ToolCalls = {GatedBash()}};
    return FakeReply{.Text = "started"};
  });
  auto is_end = [](const json& u) {
    return u.value("toolCallId", "") == "c1" && u.contains("_meta") &&
           u["_meta"].contains("terminal_exit");
  };
  std::string id, task_id;
  {
    auto client = Start([](const json&) { return permissionAnswer("allow_once"); });
    id = Open(*client);
    const json reply = Prompt(*client, id, "run");
    ASSERT_TRUE(reply.contains("result")) << reply.dump() << client->Stderr();
    const std::vector<FakeRequest> requests = ModelRequests();
    ASSERT_EQ(requests.size(), 2u);
    // The call returned while the command still ran, with its task's id.
    const json running = json::parse(requests[1].ToolResults[0], nullptr, false);
    ASSERT_EQ(running.value("state", ""), "running") << running.dump();
    task_id = running.value("task_id", "");
    // The command ends after its turn; the editor is told so live.
    ASSERT_TRUE(base::WriteFile(gate, "", 0644));
    ASSERT_TRUE(client->WaitUpdate(is_end)) << client->Stderr();
    EXPECT_EQ(client->CloseAndWait(), 0) << client->Stderr();
  }
  // The task store records the end: completed, exit code 0, and the command's output.
  const auto stored = StoredTask(task_id);
  ASSERT_TRUE(stored) << task_id;
  EXPECT_EQ(stored->State, "completed");
  EXPECT_FALSE(stored->Running);
  EXPECT_EQ(stored->Result.Get().value("exit_code", -1), 0) << stored->Result.Get().dump();
  EXPECT_THAT(stored->Result.Get().value("stdout", ""), HasSubstr("42-DONE"));

  auto client = Start();
  ASSERT_NO_FATAL_FAILURE(Load(*client, id));
  // The loaded session replays c1 as completed, with its output.
  const json last = LastCallUpdates(client->Updates())["c1"];
  EXPECT_EQ(last.value("status", ""), "completed") << last.dump();
  EXPECT_THAT(last.dump(), HasSubstr("42-DONE"));

  ASSERT_TRUE(Prompt(*client, id, "again").contains("result")) << client->Stderr();
  EXPECT_EQ(client->CloseAndWait(), 0) << client->Stderr();
  const auto after = StoredTask(task_id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->State, "completed") << "the next turn left it as it ended";
}

// The requests of a child our SPAWN started: they lack the parent's prompt.
bool IsChild(const FakeRequest& request) {
  // Review requests lack the phrase too, so the responders check IsReview first.
  for (const std::string& message : request.Messages) {
    if (message.find("delegate it") != std::string::npos) return false;
  }
  return true;
}

// A sub-agent that answers after its turn ended is stored with its answer,
// though nothing waited for it: a later program's TASK wait returns it.
TEST_F(ACPTest, ASubagentThatAnswersAfterItsTurnKeepsItsAnswer) {
  auto answer = std::make_shared<base::Latch>();
  // In order: reviews, then the child held until answer is set, then the turn after the TASK wait
  // (two results), then the wait on the spawned task after "again", then the SPAWN, and finally
  // "started" once the spawn returns.
  server_.Respond([answer](const FakeRequest& request) {
    if (IsReview(request)) return AllowReview();
    if (IsChild(request)) return FakeReply{.Text = "the child's answer", .Await = answer};
    // Only the turn after "again" has two results: the SPAWN's, stored from the first program, and
    // the TASK wait's.
    if (request.ToolResults.size() > 1) return FakeReply{.Text = "fine"};
    if (request.Messages.back() == "again") {
      // The SPAWN's stored result names the child's task.
      const json spawned = json::parse(request.ToolResults[0], nullptr, false);
      return FakeReply{.ToolCalls = {{.ID = "w1",
                                      .Name = "TASK",
                                      .Arguments = json{{"action", "wait"},
                                                        {"task_id", spawned.value("task_id", "")},
                                                        {"yield_time_ms", 0}}
                                                       .dump()}}};
    }
    if (request.ToolResults.empty()) {
      return FakeReply{.ToolCalls = {{.ID = "c1",
                                      .Name = "SPAWN",
                                      .Arguments = R"({"agent":"self","prompt":"child work"})"}}};
    }
    return FakeReply{.Text = "started"};
  });
  std::string id;
  {
    auto client = Start([](const json&) { return permissionAnswer("allow_once"); });
    id = Open(*client);
    const json reply = Prompt(*client, id, "delegate it");
    ASSERT_TRUE(reply.contains("result")) << reply.dump() << client->Stderr();
    // The child answers after the turn; the editor is told so live.
    answer->Set();
    ASSERT_TRUE(client->WaitUpdate([](const json& u) {
      return u.value("toolCallId", "") == "c1" && u.value("status", "") == "completed";
    })) << client->Stderr();
    EXPECT_EQ(client->CloseAndWait(), 0) << client->Stderr();
  }
  auto client = Start([](const json&) { return permissionAnswer("allow_once"); });
  ASSERT_TRUE(client->Call("initialize", {{"protocolVersion", 1}}).contains("result"));
  ASSERT_TRUE(client
                  ->Call("session/load",
                         {{"sessionId", id}, {"cwd", workspace_}, {"mcpServers", json::array()}})
                  .contains("result"))
      << client->Stderr();
  ASSERT_TRUE(Prompt(*client, id, "again").contains("result")) << client->Stderr();
  EXPECT_EQ(client->CloseAndWait(), 0) << client->Stderr();
  const FakeRequest last = ModelRequests().back();
  ASSERT_EQ(last.ToolResults.size(), 2u);
  // The later program's wait of 0 ms returns the stored answer, completed.
  const json waited = json::parse(last.ToolResults[1], nullptr, false);
  EXPECT_EQ(waited.value("state", ""), "completed") << waited.dump();
  EXPECT_EQ(waited.value("result", ""), "the child's answer") << waited.dump();
}

// A sub-agent's turn cut off by a kill: the next program that opens the
// session records its task interrupted (its runner went with the killed
// program) and replays its call ended, not in progress for ever.
TEST_F(ACPTest, ASubagentCutOffByAKillIsRecordedInterruptedAndReplayedEnded) {
  server_.Respond(SpawnAChildThatNeverAnswers(IsChild, "started"));
  // Reads the task store fresh on each call and returns the session's first subagent entry, or
  // none.
  const auto subagent = [this](const std::string& session) -> std::optional<sdk::task::Entry> {
    auto listed = sdk::task::file::NewStore(base::path::Join(store_, "tasks"))
                      ->ListSession(base::Context(), {.SessionID = session});
    if (!listed) return std::nullopt;
    for (const sdk::task::Entry& entry : *listed) {
      if (entry.Kind == "subagent") return entry;
    }
    return std::nullopt;
  };
  std::string id;
  {
    auto client = Start([](const json&) { return permissionAnswer("allow_once"); });
    id = Open(*client);
    const json reply = Prompt(*client, id, "delegate it");
    ASSERT_TRUE(reply.contains("result")) << reply.dump() << client->Stderr();
    // Killed while the child's turn waits on the model.
    ASSERT_TRUE(base::testkit::WaitUntil(
        [&] {
          for (const FakeRequest& request : ModelRequests()) {
            if (IsChild(request) && !IsReview(request)) return true;
          }
          return false;
        },
        kBound))
        << "the child asked the model";
    // The task is still running when the kill comes.
    const auto running = subagent(id);
    ASSERT_TRUE(running);
    ASSERT_TRUE(running->Running) << running->State;
    client->Kill();
  }

  auto client = Start();
  ASSERT_NO_FATAL_FAILURE(Load(*client, id));
  // The call replays as failed, marked interrupted.
  const json last = LastCallUpdates(client->Updates())["c1"];
  EXPECT_EQ(last.value("status", ""), "failed") << last.dump();
  EXPECT_THAT(last.dump(), HasSubstr("interrupted")) << last.dump();
  // The store now records the task interrupted and no longer running.
  const auto stored = subagent(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->State, "interrupted");
  EXPECT_FALSE(stored->Running);
  EXPECT_EQ(client->CloseAndWait(), 0) << client->Stderr();
}

// Program A holds a session whose commands run on after its turn; program B
// runs a turn of the same session meanwhile. B leaves A's live tasks alone:
// they stay running until they end, and each is then stored completed with
// its output, also after another turn of B.
TEST_F(ACPTest, AnotherProgramsTurnLeavesTheLiveTasksOfAnIdleOneRunning) {
  // Three commands, each running until the gate file appears. With a yield_time_ms of 100, each
  // call returns while its command still runs.
  constexpr int kTasks = 3;
  const std::string gate = base::path::Join(workspace_, kTaskGate);
  server_.Respond([](const FakeRequest& request) {
    if (IsReview(request)) return AllowReview();
    if (!request.Messages.empty() && request.Messages.back() == "meanwhile") {
      return FakeReply{.Text = "fine"};
    }
    if (!request.ToolResults.empty()) return FakeReply{.Text = "started"};
    FakeReply reply;
    for (int i = 1; i <= kTasks; ++i) {
      const std::string n = std::to_string(i);
      // Call cN prints DONE-4N, so c1 ends with DONE-41 and c3 with DONE-43. The loop gives up
      // after 1200 half-second sleeps, 600 seconds in all.
      reply.ToolCalls.push_back(
          {.ID = "c" + n,
           .Name = "BASH",
           // They run until the gate opens; the count only ends a test
           // that died before opening it. Four of them in each of many
           // copies of the test look for it seldom enough not to load the
           // machine themselves.
           .Arguments = R"({"command":"echo FIRST; i=0; while [ ! -e task.gate ] && )"
                        R"([ $i -lt 1200 ]; do sleep 0.5; i=$((i+1)); done; )"
                        R"(echo DONE-4)" +
                        n + R"(","yield_time_ms":100})"});
    }
    return reply;
  });
  auto client = Start([](const json&) { return permissionAnswer("allow_once"); });
  const std::string id = Open(*client);
  const json reply = Prompt(*client, id, "run");
  ASSERT_TRUE(reply.contains("result")) << reply.dump() << client->Stderr();
  std::vector<std::string> tasks;
  // The request with exactly 3 results is the one after the calls, and each of its results names a
  // running task.
  for (const FakeRequest& request : TurnRequests()) {
    if (request.ToolResults.size() != static_cast<std::size_t>(kTasks)) continue;
    for (const std::string& result : request.ToolResults) {
      const json started = json::parse(result, nullptr, false);
      ASSERT_EQ(started.value("state", ""), "running") << result;
      tasks.push_back(started.value("task_id", ""));
    }
  }
  ASSERT_EQ(tasks.size(), static_cast<std::size_t>(kTasks));

  std::vector<std::string> meanwhile = DeepSeek();
  meanwhile.insert(meanwhile.end(), {"-session", id, "-p", "meanwhile"});
  // Another program runs a headless turn of the same session while the tasks run.
  const Ran other = Nuvrel(meanwhile);
  ASSERT_EQ(other.code, 0) << other.err;
  for (const std::string& task : tasks) {
    const auto stored = StoredTask(task);
    ASSERT_TRUE(stored) << task;
    EXPECT_EQ(stored->State, "running") << task << " was settled by the other program";
  }

  // Opening the gate lets all three end, and each end reaches the idle editor's client live.
  ASSERT_TRUE(base::WriteFile(gate, "", 0644));
  for (int i = 1; i <= kTasks; ++i) {
    const std::string call = "c" + std::to_string(i);
    ASSERT_TRUE(client->WaitUpdate([&](const json& u) {
      return u.value("toolCallId", "") == call && u.contains("_meta") &&
             u["_meta"].contains("terminal_exit");
    })) << client->Stderr();
  }
  const auto ended = [&](const std::string& when) {
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      // The live update is sent as the end is stored: the record may lag it.
      std::optional<sdk::task::Entry> stored;
      EXPECT_TRUE(base::testkit::WaitUntil(
          [&] {
            stored = StoredTask(tasks[i]);
            return stored && !stored->Running;
          },
          kBound))
          << tasks[i] << " " << when;
      if (!stored) continue;
      EXPECT_EQ(stored->State, "completed") << tasks[i] << " " << when;
      // Task i, in result order, printed DONE-(41 + i), so i = 0 gives DONE-41 from c1.
      EXPECT_THAT(stored->Result.Get().value("stdout", ""),
                  HasSubstr("DONE-" + std::to_string(41 + i)))
          << tasks[i] << " " << when;
    }
  };
  ended("once ended");
  // Checked again after a second headless turn, which must leave the ended tasks as they are.
  ASSERT_EQ(Nuvrel(meanwhile).code, 0);
  ended("after another turn of the other program");
  EXPECT_EQ(client->CloseAndWait(), 0) << client->Stderr();
}

// A call the program was killed in has no result; once no turn runs, a
// later program replays it as failed, saying it was interrupted, never as
// still running.
TEST_F(ACPTest, ACallCutOffByAKillReplaysAsInterrupted) {
  // The command waits for this gate for at most 1200 sleeps of 0.05 s, 60 seconds in all. With a
  // yield of 600000 ms, the call is still open when the kill comes.
  const std::string gate = base::path::Join(workspace_, "held.gate");
  server_.Respond([](const FakeRequest&) {
    return FakeReply{
        .ToolCalls = {{.ID = "c1",
                       .Name = "BASH",
                       .Arguments =
                           R"({"command":"i=0; while [ ! -e held.gate ] && [ $i -lt 1200 ]; )"
                           R"(do sleep 0.05; i=$((i+1)); done","yield_time_ms":600000})"}}};
  });
  std::string id;
  {
    auto client = Start([](const json&) { return permissionAnswer("allow_once"); });
    id = Open(*client);
    client->Send("session/prompt",
                 {{"sessionId", id}, {"prompt", {{{"type", "text"}, {"text", "go"}}}}});
    // The call's id must appear in the session files before the kill, so the replay has a call to
    // report.
    ASSERT_TRUE(base::testkit::WaitUntil(
        [&] { return StoredSessions().find("\"c1\"") != std::string::npos; }, kBound))
        << "the call is stored";
    client->Kill();
  }
  (void)base::WriteFile(gate, "", 0644);

  auto client = Start();
  ASSERT_NO_FATAL_FAILURE(Load(*client, id));
  // The call without a result replays as failed, and no agent text was ever finished.
  EXPECT_EQ(Replayed(client->Updates()),
            (std::vector<std::string>{"user: go", "call c1", "c1 failed"}));
  const json last = LastCallUpdates(client->Updates())["c1"];
  EXPECT_THAT(last.dump(), HasSubstr("interrupted")) << last.dump();
  EXPECT_EQ(client->CloseAndWait(), 0) << client->Stderr();
}

// The session ids session/list names.
std::vector<std::string> Listed(const json& reply) {
  // The session ids from a session/list reply, or none when the reply has no sessions array.
  std::vector<std::string> ids;
  for (const json& s : reply.value("/result/sessions"_json_pointer, json::array())) {
    ids.push_back(s.value("sessionId", ""));
  }
  return ids;
}

// A session is a sub-agent's only when a SPAWN of ours started it: the
// variable that names a parent, copied into the environment of the user's
// own program (from a project's .envrc, a terminal another agent opened),
// hides none of the user's sessions, whether it names no session or one of
// the store; a real SPAWN's child is still kept out of the list.
TEST_F(ACPTest, OnlyASpawnOfOursMakesASessionAChild) {
  // Every turn that is not a child's spawns one child, which answers at once.
  server_.Respond([](const FakeRequest& request) {
    if (IsReview(request)) return AllowReview();
    if (IsChild(request)) return FakeReply{.Text = "the child's answer"};
    if (!request.ToolResults.empty()) return FakeReply{.Text = "fine"};
    return FakeReply{.ToolCalls = {{.ID = "c1",
                                    .Name = "SPAWN",
                                    .Arguments = R"({"agent":"self","prompt":"child work"})"}}};
  });
  std::string existing;
  {
    // A session made by an earlier program, used to check that a variable naming it hides nothing.
    auto client = Start();
    existing = Open(*client);
    EXPECT_EQ(client->CloseAndWait(), 0) << client->Stderr();
  }
  ASSERT_FALSE(existing.empty());
  // An id the store does not hold.
  const std::string missing = "s-aaaaaaaaaaaa";
  // The parents the store's sessions name, by session id.
  const auto parents = [&] {
    std::map<std::string, std::string> out;
    (void)base::Walk(base::path::Join(store_, "sessions"),
                     [&](const std::string& path, const base::DirEntry* entry,
                         const base::Error& err) -> base::Status {
                       if (err || entry == nullptr || entry->IsDir() || !path.ends_with(".json")) {
                         return base::Ok();
                       }
                       const json doc =
                           json::parse(base::ReadFile(path).value_or(""), nullptr, false);
                       if (!doc.is_object()) return base::Ok();
                       out[doc.value("/session/session_id"_json_pointer, "")] =
                           doc.value("/session/metadata/parent_session_id"_json_pointer, "");
                       return base::Ok();
                     });
    return out;
  };
  // Each value in turn is set as SDK_ACP_PARENT_SESSION_ID in the program's environment.
  for (const std::string& named : {missing, existing}) {
    SCOPED_TRACE("SDK_ACP_PARENT_SESSION_ID=" + named);
    acpClient client(DeepSeek(), Environment({{"SDK_ACP_PARENT_SESSION_ID", named}}), workspace_,
                     [](const json&) { return permissionAnswer("allow_once"); });
    const std::string id = Open(client);
    ASSERT_FALSE(id.empty()) << client.Stderr();
    const json reply = Prompt(client, id, "delegate it");
    ASSERT_TRUE(reply.contains("result")) << reply.dump() << client.Stderr();
    std::string child;
    // The child is the stored session whose parent is this session.
    for (const auto& [session, parent] : parents()) {
      if (parent == id) child = session;
    }
    ASSERT_FALSE(child.empty()) << "the SPAWN child stored no session of its own as this one's";
    EXPECT_EQ(parents()[id], "") << "the user's session is nobody's child";

    const std::vector<std::string> listed =
        Listed(client.Call("session/list", {{"cwd", workspace_}}));
    EXPECT_THAT(listed, ::testing::Contains(id));
    EXPECT_THAT(listed, ::testing::Contains(existing));
    EXPECT_THAT(listed, ::testing::Not(::testing::Contains(child)));
    EXPECT_EQ(client.CloseAndWait(), 0) << client.Stderr();
  }
  // Each proof the parent left for its child was used up.
  std::vector<std::string> left;
  (void)base::Walk(base::path::Join(store_, "sessions"),
                   [&](const std::string& path, const base::DirEntry* entry,
                       const base::Error& err) -> base::Status {
                     // Files with .child- in their path are what the parent left for a child, and
                     // none may remain.
                     if (!err && entry != nullptr && path.find(".child-") != std::string::npos) {
                       left.push_back(path);
                     }
                     return base::Ok();
                   });
  EXPECT_THAT(left, ::testing::IsEmpty());
}

// Without a model the editor is told how to give `nuvrel acp` one, by the
// means it has (flags, variables, the config file), never by a slash command
// that only the terminal UI knows.
TEST_F(ACPTest, WithoutAModelTheEditorIsToldHowToGiveOne) {
  // With no flags, the program has no model.
  acpClient client({}, Environment(), workspace_, nullptr);
  const std::string id = Open(client);
  ASSERT_FALSE(id.empty()) << client.Stderr();
  // A turn, and a command that needs the model.
  for (const char* prompt : {"hi", "/compact"}) {
    // Updates from before this prompt are skipped, so only this prompt's chunks are read.
    const std::size_t seen = client.Updates().size();
    const json reply = Prompt(client, id, prompt);
    ASSERT_FALSE(reply.is_null()) << client.Stderr();
    const std::vector<json> updates = client.Updates();
    // The message may come as an error or as agent text, so both are searched.
    const std::string told = reply.value("/error/message"_json_pointer, "") +
                             ChunkText({updates.begin() + seen, updates.end()});
    EXPECT_THAT(told, HasSubstr("no model configured")) << prompt << ": " << reply.dump();
    for (const char* means : {"-provider", "-model", "NUVREL_MODEL_", "config.json"}) {
      EXPECT_THAT(told, HasSubstr(means)) << prompt << ": " << reply.dump();
    }
    // A word that starts with a slash and a letter is a command.
    for (std::size_t at = told.find('/'); at != std::string::npos; at = told.find('/', at + 1)) {
      const char before = at == 0 ? ' ' : told[at - 1];
      const bool starts_word = std::isspace(static_cast<unsigned char>(before)) ||
                               before == '"' || before == '\'' || before == '(';
      const bool letter =
          at + 1 < told.size() && std::isalpha(static_cast<unsigned char>(told[at + 1]));
      EXPECT_FALSE(starts_word && letter) << "names a slash command: " << told;
    }
  }
  EXPECT_EQ(client.CloseAndWait(), 0) << client.Stderr();
}

}  // namespace
}  // namespace nuvrel::e2e
