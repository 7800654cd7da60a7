/*
 * Tests the client by starting real /bin/sh children whose scripts play the agent over stdin and
 * stdout, so every message is exact JSON text. FirstLineSent records the first line the client
 * writes, and ReplyTo records the one line the client answers to a scripted request; both write
 * into a temp file that the test reads back. The tests cover the advertised capabilities, how
 * agent requests are routed to handlers and callbacks, session update decoding, results that carry
 * no data, the bounded stderr tail, and that Close or destruction leaves no process running.
 */
#include "acp/client/client.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/proc/test_helpers.h"
#include "base/testing/temp_dir.h"

namespace nuvrel::acp::client {
namespace {

using namespace std::chrono_literals;
using base::testing_proc::MarkerGone;
using base::testing_proc::MarkerStarts;
using base::testing_proc::SleepMarker;

// A file that is missing or not yet written gives an empty string, which AwaitFile treats as "not
// yet".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits (a few seconds at most) until `path` holds something.
std::string AwaitFile(const std::string& path) {
  // Polls every 10ms for at most 10 seconds, then gives up with an empty string, so a child that
  // never writes fails the comparison instead of hanging the test.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (std::string text = ReadFile(path); !text.empty()) return text;
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

// Runs `script` under /bin/sh -c with no handlers set; tests add callbacks afterwards.
Config Sh(std::string script) {
  Config cfg;
  cfg.Command = "/bin/sh";
  cfg.Args = {"-c", std::move(script)};
  return cfg;
}

// A child that keeps the first line we write in a file and leaves.
std::string FirstLineSent(Config cfg, const std::optional<schema::Implementation>& info = {}) {
  base::testkit::TempDir dir;
  std::string file = dir.Join("first");
  Config with = std::move(cfg);
  with.Command = "/bin/sh";
  // The child reads one line, the client's initialize request, and writes it to the file without
  // its newline. It then exits without replying. IFS= and -r keep spaces and backslashes exactly
  // as sent.
  with.Args = {"-c", "IFS= read -r line; printf '%s' \"$line\" > " + file};
  with.ClientInfo = info;
  // Command and Args were overwritten above, so only the handler fields of cfg shape the request.
  auto client = Start(base::Context(), std::move(with));
  EXPECT_TRUE(client) << client.error().Message();
  if (!client) return "";
  auto init = (*client)->Initialize(base::Context());
  EXPECT_FALSE(init);  // the child leaves without answering
  if (!init) {
    // A child that exits without answering is reported as rpc error -32000, not as a hang.
    EXPECT_EQ(init.error().Message(), "acp rpc error -32000: connection closed before response");
  }
  // The file is read only after Close, so the child has finished writing it.
  EXPECT_TRUE((*client)->Close(base::Context()));
  return ReadFile(file);
}

// Reads succeed with "text of " plus the path, except "/missing", which fails so that the error
// reply can be tested. Writes always succeed with an empty response.
class FakeFileSystem final : public FileSystemHandler {
 public:
  base::Result<schema::ReadTextFileResponse> ReadTextFile(
      const base::Context&, const schema::ReadTextFileRequest& req) override {
    if (req.Path == "/missing") return std::unexpected(base::Error::New("no such file: /missing"));
    return schema::ReadTextFileResponse{.Content = "text of " + req.Path};
  }
  base::Result<schema::WriteTextFileResponse> WriteTextFile(
      const base::Context&, const schema::WriteTextFileRequest&) override {
    return schema::WriteTextFileResponse{};
  }
};

// Every terminal call succeeds with a fixed or empty answer. Only the handler's presence matters
// here, for the capabilities it makes the client advertise.
class FakeTerminal final : public TerminalHandler {
 public:
  base::Result<schema::CreateTerminalResponse> CreateTerminal(
      const base::Context&, const schema::CreateTerminalRequest&) override {
    return schema::CreateTerminalResponse{.TerminalID = "t1"};
  }
  base::Status TerminalKill(const base::Context&, const schema::TerminalKillRequest&) override {
    return base::Ok();
  }
  base::Result<schema::TerminalOutputResponse> TerminalOutput(
      const base::Context&, const schema::TerminalOutputRequest&) override {
    return schema::TerminalOutputResponse{};
  }
  base::Status TerminalRelease(const base::Context&,
                               const schema::TerminalReleaseRequest&) override {
    return base::Ok();
  }
  base::Result<schema::TerminalWaitForExitResponse> TerminalWaitForExit(
      const base::Context&, const schema::TerminalWaitForExitRequest&) override {
    return schema::TerminalWaitForExitResponse{};
  }
};

TEST(InitializeTest, SendsCapabilitiesOfItsHandlers) {
  // With no handlers, every capability flag is false, the fs and terminal keys are absent, and no
  // clientInfo is sent.
  EXPECT_EQ(FirstLineSent({}),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,)"
            R"("clientCapabilities":{"_meta":{"terminal-auth":false,"terminal_output":false},)"
            R"("auth":{"terminal":false}}}})");

  // Setting both handlers turns on fs, terminal and the terminal flags under _meta and auth.
  // ClientInfo adds a clientInfo object after the capabilities.
  Config both;
  both.FileSystem = std::make_shared<FakeFileSystem>();
  both.Terminal = std::make_shared<FakeTerminal>();
  EXPECT_EQ(
      FirstLineSent(std::move(both), schema::Implementation{.Name = "nuvrel", .Version = "1"}),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,)"
      R"("clientCapabilities":{"_meta":{"terminal-auth":true,"terminal_output":true},)"
      R"("auth":{"terminal":true},"fs":{"readTextFile":true,"writeTextFile":true},)"
      R"("terminal":true},"clientInfo":{"name":"nuvrel","version":"1"}}})");
}

// One request of the agent and the reply it gets, as the child saw it.
std::string ReplyTo(Config cfg, const std::string& request) {
  // The child prints the request as one line, records the single line the client answers with, and
  // then drains stdin until Close so that it does not exit early. The request is pasted into a
  // single-quoted shell word, so it must contain no single quote.
  base::testkit::TempDir dir;
  std::string file = dir.Join("reply");
  cfg.Command = "/bin/sh";
  cfg.Args = {"-c", "printf '%s\\n' '" + request +
                        "'; IFS= read -r reply; printf '%s' \"$reply\" > " + file +
                        "; cat >/dev/null"};
  auto client = Start(base::Context(), std::move(cfg));
  EXPECT_TRUE(client) << client.error().Message();
  if (!client) return "";
  // Waits on the file rather than on the child, which keeps running in `cat` until Close.
  std::string reply = AwaitFile(file);
  EXPECT_TRUE((*client)->Close(base::Context()));
  return reply;
}

TEST(AgentRequestTest, AnswersByTheTable) {
  const std::string permission =
      R"({"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":{"sessionId":"s1",)"
      R"("toolCall":{"toolCallId":"c1"},"options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},)"
      R"({"optionId":"no","name":"No","kind":"reject_always"}]}})";
  auto read = [](const std::string& params) {
    return R"({"jsonrpc":"2.0","id":7,"method":"fs/read_text_file","params":)" + params + "}";
  };
  auto with_fs = [] {
    Config cfg;
    cfg.FileSystem = std::make_shared<FakeFileSystem>();
    return cfg;
  };
  // OnRequest echoes the method name in its payload, which shows whether a request reached it.
  auto with_on_request = [] {
    Config cfg;
    cfg.OnRequest = [](const base::Context&, const jsonrpc::Message& msg)
        -> std::expected<jsonrpc::PostWriteResult, jsonrpc::RPCError> {
      return jsonrpc::PostWriteResult{.Payload = R"({"handled":")" + msg.Method + R"("})"};
    };
    return cfg;
  };
  // Picks the first offered option. It fails when none is offered, and the null-params case relies
  // on that failure.
  auto with_permission = [] {
    Config cfg;
    cfg.OnPermissionRequest = [](const base::Context&, const schema::RequestPermissionRequest& req)
        -> base::Result<schema::RequestPermissionResponse> {
      if (req.Options.empty()) return std::unexpected(base::Error::New("nothing to choose"));
      return schema::RequestPermissionResponse{
          .Outcome = {.Outcome = "selected", .OptionID = req.Options[0].OptionID}};
    };
    return cfg;
  };
  struct Case {
    const char* name;
    Config cfg;
    std::string request;
    std::string reply;
  };
  // Without a permission callback, the client answers reject_once itself. A handler's error
  // becomes code -32000 with the handler's message. Params that fail to decode give -32602.
  // fs/read_text_file without a FileSystem handler gives -32601 and never falls through to
  // OnRequest. Any other method goes to OnRequest, or gets -32601 when OnRequest is unset.
  const std::vector<Case> cases = {
      {"permission without a callback is refused under the fixed id",
       {},
       permission,
       R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"selected","optionId":"reject_once"}}})"},
      {"permission with a callback", with_permission(), permission,
       R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"selected","optionId":"allow"}}})"},
      {"permission callback failing", with_permission(),
       R"({"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":null})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"nothing to choose"}})"},
      {"file read without a file system, even with OnRequest", with_on_request(),
       read(R"({"sessionId":"s1","path":"/a"})"),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found"}})"},
      {"file read", with_fs(), read(R"({"sessionId":"s1","path":"/a"})"),
       R"({"jsonrpc":"2.0","id":7,"result":{"content":"text of /a"}})"},
      {"file read with bad params", with_fs(), read(R"({"sessionId":"s1","path":5})"),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"json: cannot unmarshal number into Go value of type string"}})"},
      {"file read failing", with_fs(), read(R"({"sessionId":"s1","path":"/missing"})"),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"no such file: /missing"}})"},
      {"other method to OnRequest", with_on_request(),
       R"({"jsonrpc":"2.0","id":7,"method":"x/custom","params":{}})",
       R"({"jsonrpc":"2.0","id":7,"result":{"handled":"x/custom"}})"},
      {"other method without OnRequest",
       {},
       R"({"jsonrpc":"2.0","id":7,"method":"x/custom","params":{}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found"}})"},
  };
  // Each case gets a fresh child and client. The case name appears in the failure output.
  for (const auto& c : cases) EXPECT_EQ(ReplyTo(c.cfg, c.request), c.reply) << c.name;
}

TEST(NotificationTest, UpdatesAreDecodedAndEveryNotificationIsSeen) {
  std::mutex mu;
  std::vector<UpdateEnvelope> updates;
  std::vector<std::string> notifications;
  // After reading the prompt request, the child sends five notifications before the response with
  // id 1. They are a chunk whose session id is padded, a usage_update, a tool_call with a numeric
  // id, a non-update method, and a valid tool_call.
  Config cfg = Sh(
      // Answers our prompt after four notifications.
      R"(IFS= read -r request
printf '%s\n' '{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":" s1 ","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}}'
printf '%s\n' '{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"usage_update","used":1}}}'
printf '%s\n' '{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":5}}}'
printf '%s\n' '{"jsonrpc":"2.0","method":"x/other","params":{}}'
printf '%s\n' '{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"c1","status":"pending"}}}'
printf '%s\n' '{"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}}'
cat >/dev/null)");
  // The callbacks and the checks below all take mu, so the vectors are never read while a callback
  // is appending.
  cfg.OnUpdate = [&](const UpdateEnvelope& u) {
    std::lock_guard lk(mu);
    updates.push_back(u);
  };
  cfg.OnNotification = [&](const base::Context&, const jsonrpc::Message& msg) {
    std::lock_guard lk(mu);
    notifications.push_back(msg.Method);
  };
  auto client = Start(base::Context(), std::move(cfg));
  ASSERT_TRUE(client) << client.error().Message();
  // The response id is 1 because Prompt is the first call on this client; no Initialize was sent.
  auto done = (*client)->Prompt(base::Context(), "s1", "go");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->StopReason, "end_turn");
  {
    std::lock_guard lk(mu);
    // Every notification reaches OnNotification, including updates that fail to decode and the
    // non-update method.
    EXPECT_THAT(notifications,
                ::testing::ElementsAre("session/update", "session/update", "session/update",
                                       "x/other", "session/update"));
    ASSERT_EQ(updates.size(), 2u);  // the unknown kind and the bad id are dropped
    // The padded " s1 " arrives trimmed.
    EXPECT_EQ(updates[0].SessionID, "s1");
    auto* chunk = std::get_if<ContentChunk>(&updates[0].Update);
    ASSERT_NE(chunk, nullptr);
    // Content keeps the block as raw JSON text rather than decoding it.
    EXPECT_EQ(chunk->Content, R"({"type":"text","text":"hi"})");
    auto* call = std::get_if<schema::ToolCall>(&updates[1].Update);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->ToolCallID, "c1");
    EXPECT_EQ(call->Status, "pending");
  }
  EXPECT_TRUE((*client)->Close(base::Context()));
}

// The child answers its n-th request with id n, taking each result from the list in turn.
TEST(CallTest, EmptyResultsAcceptAnObjectOrNull) {
  // Answers three calls in turn with {}, null and 5.
  auto client = Start(base::Context(), Sh(R"(i=0
for r in '{"x":1}' null 5; do
  IFS= read -r line; i=$((i+1))
  printf '{"jsonrpc":"2.0","id":%d,"result":%s}\n' "$i" "$r"
done
cat >/dev/null)"));
  ASSERT_TRUE(client) << client.error().Message();
  // An object result with extra keys is accepted and its keys are ignored.
  EXPECT_TRUE((*client)->CloseSession(base::Context(), " s1 "));
  // A null result is also accepted.
  EXPECT_TRUE((*client)->SetMode(base::Context(), "s1", "code"));
  // A number is neither an object nor null, so the call fails with the decoder's message.
  auto bad = (*client)->SetModel(base::Context(), "s1", "m");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal number into Go value of type struct {}");
  EXPECT_TRUE((*client)->Close(base::Context()));
}

TEST(StderrTailTest, KeepsTheLastBytes) {
  // 10000 lines of 11 bytes, then a wait for our close.
  auto client = Start(base::Context(), Sh("seq -f 'line-%05g' 0 9999 >&2; cat >/dev/null"));
  ASSERT_TRUE(client) << client.error().Message();
  std::string all;
  // Builds the same text locally to compare the tail against.
  for (int i = 0; i < 10000; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "line-%05d\n", i);
    all += line;
  }
  // Stderr is captured while the test runs, so the test polls until the last line is in.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!(*client)->StderrTail(20).ends_with("line-09999") &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  // The last 4096 bytes end in "line-09999\n". StderrTail trims that newline, so it returns 4095
  // bytes.
  std::string want = all.substr(all.size() - 4096);
  want.pop_back();  // the trailing newline is trimmed
  EXPECT_EQ((*client)->StderrTail(4096), want);
  // Asking for zero bytes gives an empty string.
  EXPECT_EQ((*client)->StderrTail(0), "");
  // The output here is larger than the kept buffer, so asking for more than kStderrTailBytes
  // returns the whole buffer minus the trimmed newline.
  EXPECT_EQ((*client)->StderrTail(1 << 20).size(), kStderrTailBytes - 1);
  EXPECT_TRUE((*client)->Close(base::Context()));
}

// A grandchild holding the pipes, and a child that stays: Close is bounded
// and leaves nothing running.
TEST(CloseTest, BoundedAndLeavesNoOrphan) {
  struct Case {
    const char* name;
    std::string script;  // %s is the grandchild's sleep
  };
  const std::vector<Case> cases = {
      {"child leaves, grandchild holds the pipes", "sleep %s & cat >/dev/null"},
      {"child stays", "sleep %s & wait"},
  };
  for (const auto& c : cases) {
    // The marker becomes the sleep's argument, so MarkerStarts and MarkerGone check that same
    // grandchild.
    std::string marker = SleepMarker();
    std::string script = c.script;
    // Only the first "%s" is replaced; each script holds exactly one.
    script.replace(script.find("%s"), 2, marker);
    auto client = Start(base::Context(), Sh(script));
    ASSERT_TRUE(client) << client.error().Message();
    // Close is timed only once the grandchild is running; otherwise the check could pass with
    // nothing to stop.
    ASSERT_TRUE(MarkerStarts(marker)) << c.name;
    auto start = std::chrono::steady_clock::now();
    (void)(*client)->Close(base::Context());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.name;
    EXPECT_TRUE(MarkerGone(marker)) << c.name;
  }
}

// Destroying the client without Close must still end both the child and its sleeping grandchild.
TEST(CloseTest, DestroyingAnOpenClientLeavesNothing) {
  std::string marker = SleepMarker();
  auto client = Start(base::Context(), Sh("echo started >&2; sleep " + marker + " & wait"));
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_TRUE(MarkerStarts(marker));
  // Resets the unique_ptr held in the Result, destroying the client directly.
  client->reset();
  EXPECT_TRUE(MarkerGone(marker));
}

TEST(ClientTest, WithoutProcessEveryCallFails) {
  // With a null process, Initialize fails, but Close still succeeds because there is nothing to
  // close.
  auto client = NewProcessClient(base::Context(), nullptr, {});
  auto init = client->Initialize(base::Context());
  EXPECT_FALSE(init);
  EXPECT_TRUE(client->Close(base::Context()));
}

TEST(ClientTest, StartErrorsAreTheTransports) {
  Config cfg;
  // A blank command is rejected by the stdio transport, and Start returns that error unchanged.
  cfg.Command = "  ";
  auto client = Start(base::Context(), cfg);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(), "acp/transport/stdio: command is required");
}

}  // namespace
}  // namespace nuvrel::acp::client
