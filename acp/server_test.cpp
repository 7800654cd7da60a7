/*
 * Drives ServeStdio end to end over two OS pipes, checking the exact JSON lines the server writes.
 * FakeAgent implements only the required Agent operations and picks a prompt's behaviour from its
 * session id, so a script chooses permission requests, terminal calls, failures or a wait for a
 * cancel by the id it sends; FullAgent adds every adapter. Client runs ServeStdio on one thread
 * and gathers the server's output lines on another into a channel. Play walks a script of client
 * and server lines in order, then ends the input and expects a clean return with no further
 * output.
 */
#include "acp/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/jsonrpc/line_scanner.h"
#include "acp/jsonrpc/stream.h"
#include "acp/jsonrpc/test_pipe.h"
#include "acp/providers.h"
#include "base/strfmt/strfmt.h"
#include "base/sync/chan.h"

namespace nuvrel::acp {
namespace {

using jsonrpc::testing::Pipe;

// Only keeps a broken server from hanging the suite.
constexpr auto kBound = std::chrono::seconds(60);
// Returned by Client::Next both when the output has closed and when kBound passes without a line,
// so a missing line fails the comparison instead of blocking.
constexpr char kEndOfOutput[] = "<end of output>";

// An agent_message_chunk update carrying a text content block; the scripts expect its content
// written with text before type.
schema::SessionNotification Chunk(std::string session_id, std::string text) {
  return {.SessionID = std::move(session_id),
          .Update = schema::ContentChunk{
              .SessionUpdate = schema::kUpdateAgentMessageChunk,
              .Content = base::Json{{"type", "text"}, {"text", std::move(text)}}}};
}

// A permission request for one tool call with an allow and a reject option; the prompt turns the
// chosen option id into its answer.
schema::RequestPermissionRequest AskToRun(std::string session_id) {
  return {.SessionID = std::move(session_id),
          .ToolCall = {.ToolCallID = "call-1", .Title = "make test"},
          .Options = {{.OptionID = "allow_once", .Name = "Allow", .Kind = "allow_once"},
                      {.OptionID = "reject_once", .Name = "Reject", .Kind = "reject_once"}}};
}

// An agent with only the required operations. What a prompt does depends on
// its session id, so a script picks the behaviour on the wire.
class FakeAgent : public Agent {
 public:
  // The id NewSession returns; cases set blank, padded or "broken" ids here to test the commands
  // update.
  std::string new_session_id = "s-1";

  base::Result<schema::AuthenticateResponse> Authenticate(
      const base::Context&, const schema::AuthenticateRequest&) override {
    return schema::AuthenticateResponse{};
  }
  // Queues the session id for a "wait" prompt to pop; whether TryPush succeeded is ignored, and
  // the notification itself always succeeds.
  base::Status Cancel(const base::Context&, const schema::CancelNotification& n) override {
    (void)cancels_.TryPush(n.SessionID);
    return base::Ok();
  }
  base::Result<schema::InitializeResponse> Initialize(
      const base::Context&, const schema::InitializeRequest& request) override {
    // Locked because requests run on separate request threads while Initializes reads the same
    // list.
    std::lock_guard lk(mu_);
    initializes_.push_back(request);
    return schema::InitializeResponse{.ProtocolVersion = 1,
                                      .AgentInfo = schema::Implementation{.Name = "fake"}};
  }
  base::Result<schema::NewSessionResponse> NewSession(const base::Context&,
                                                      const schema::NewSessionRequest&) override {
    return schema::NewSessionResponse{.SessionID = new_session_id};
  }
  base::Result<schema::PromptResponse> Prompt(const base::Context& ctx,
                                              const schema::PromptRequest& request,
                                              std::shared_ptr<PromptCallbacks> callbacks) override {
    const std::string& id = request.SessionID;
    // A plain error, which the server answers with code -32000 and only the message.
    if (id == "fail") return std::unexpected(base::Error::New("model unavailable"));
    if (id == "terminal") {
      // The callbacks object is the server connection, which also implements ClientTerminals, so
      // the cast reaches the terminal calls through it.
      auto* terminals = dynamic_cast<ClientTerminals*>(callbacks.get());
      if (!terminals) return std::unexpected(base::Error::New("no terminal calls"));
      auto created = terminals->CreateTerminal(ctx, {.SessionID = id, .Command = "make"});
      // Wrapped with %w, so the server still recognises ErrCapabilityUnsupported and answers
      // Method not found.
      if (!created) return std::unexpected(base::Errorf("create terminal: %w", created.error()));
      // The terminal id becomes the stop reason, so the script sees which id the client gave.
      return schema::PromptResponse{.StopReason = created->TerminalID};
    }
    if (id == "all-terminal-calls") {
      auto* terminals = dynamic_cast<ClientTerminals*>(callbacks.get());
      if (!terminals) return std::unexpected(base::Error::New("no terminal calls"));
      const std::string t = "t-1";
      // All five calls are made even after the first is refused, so each refusal is counted.
      const base::Error errors[] = {
          base::ErrorOf(terminals->CreateTerminal(ctx, {.SessionID = id, .Command = "make"})),
          base::ErrorOf(terminals->TerminalOutput(ctx, {.SessionID = id, .TerminalID = t})),
          base::ErrorOf(terminals->TerminalWaitForExit(ctx, {.SessionID = id, .TerminalID = t})),
          base::ErrorOf(terminals->TerminalKill(ctx, {.SessionID = id, .TerminalID = t})),
          base::ErrorOf(terminals->TerminalRelease(ctx, {.SessionID = id, .TerminalID = t}))};
      int refused = 0;
      // base::Is yields a bool, adding 1 per refusal: before initialize all five are refused,
      // giving "5 refused".
      for (const base::Error& err : errors) refused += base::Is(err, ErrCapabilityUnsupported);
      return schema::PromptResponse{.StopReason = base::Sprintf("%d refused", refused)};
    }
    if (id == "permission") {
      auto answer = callbacks->RequestPermission(ctx, AskToRun(id));
      if (!answer) return std::unexpected(answer.error());
      // The chosen option id becomes the stop reason, such as "allow_once".
      return schema::PromptResponse{.StopReason = answer->Outcome.OptionID};
    }
    if (id == "exchange") {
      (void)callbacks->SessionUpdate(ctx, Chunk(id, "working"));
      auto answer = callbacks->RequestPermission(ctx, AskToRun(id));
      if (!answer) return std::unexpected(answer.error());
      (void)callbacks->SessionUpdate(ctx, Chunk(id, "ran " + answer->Outcome.OptionID));
      return schema::PromptResponse{.StopReason = "end_turn"};
    }
    if (id == "wait") {
      (void)callbacks->SessionUpdate(ctx, Chunk(id, "waiting"));
      // The prompt's own thread waits while Cancel arrives on the read loop.
      auto cancelled = cancels_.Pop(ctx);
      // Pop fails when ctx ends first: after a session cancel the server replaces this error with
      // stopReason "cancelled", while at the end of serving the error is answered as "context
      // canceled".
      if (!cancelled) return std::unexpected(ctx.Err());
      return schema::PromptResponse{.StopReason = "cancelled"};
    }
    // Any other session id ends the turn at once.
    return schema::PromptResponse{.StopReason = "end_turn"};
  }

  // A copy taken under the lock, so callers can inspect it while requests still run.
  std::vector<schema::InitializeRequest> Initializes() {
    std::lock_guard lk(mu_);
    return initializes_;
  }

 private:
  std::mutex mu_;
  std::vector<schema::InitializeRequest> initializes_;
  base::Chan<std::string> cancels_{16};
};

// The same agent with every adapter; its command and load operations also
// serve as the providers of the same name.
class FullAgent final : public FakeAgent,
                        public CommandProvider,
                        public SessionLoader,
                        public SessionListAdapter,
                        public LoadSessionAdapter,
                        public ResumeSessionAdapter,
                        public CloseSessionAdapter,
                        public SessionModeAdapter,
                        public SessionModelAdapter,
                        public SessionConfigAdapter,
                        public SessionCommandAdapter,
                        public TerminalAdapter {
 public:
  // Replaced from each ScriptCase; an empty list means no commands update is sent.
  std::vector<schema::AvailableCommand> commands = {
      {.Name = "review", .Description = "Review the change"}};

  base::Result<schema::SessionListResponse> ListSessions(
      const base::Context&, const schema::SessionListRequest& request) override {
    // Echoes the request's cwd, so the script sees the params reached the adapter.
    return schema::SessionListResponse{.Sessions = {{.SessionID = "s-1", .CWD = request.CWD}}};
  }
  base::Result<schema::LoadSessionResponse> LoadSession(
      const base::Context& ctx, const schema::LoadSessionRequest& request,
      std::shared_ptr<PromptCallbacks> callbacks) override {
    // A load replays the session's history through the callbacks.
    (void)callbacks->SessionUpdate(ctx, Chunk(request.SessionID, "earlier answer"));
    // The replayed chunk keeps the id exactly as requested, while the commands update after the
    // reply carries it trimmed.
    return schema::LoadSessionResponse{};
  }
  base::Result<schema::ResumeSessionResponse> ResumeSession(
      const base::Context&, const schema::ResumeSessionRequest&) override {
    return schema::ResumeSessionResponse{};
  }
  base::Result<schema::CloseSessionResponse> CloseSession(
      const base::Context&, const schema::CloseSessionRequest& request) override {
    // A wrapped ErrCapabilityUnsupported; the server matches it through the wrapping and answers
    // Method not found.
    if (request.SessionID == "busy") {
      return std::unexpected(base::Errorf("close: %w", ErrCapabilityUnsupported));
    }
    return schema::CloseSessionResponse{};
  }
  base::Result<schema::SetSessionModeResponse> SetSessionMode(
      const base::Context&, const schema::SetSessionModeRequest&) override {
    return schema::SetSessionModeResponse{};
  }
  base::Result<schema::SetSessionModelResponse> SetSessionModel(
      const base::Context&, const schema::SetSessionModelRequest&) override {
    return schema::SetSessionModelResponse{};
  }
  base::Result<schema::SetSessionConfigOptionResponse> SetSessionConfigOption(
      const base::Context&, const schema::SetSessionConfigOptionRequest& request) override {
    return schema::SetSessionConfigOptionResponse{
        .ConfigOptions = {{.Type = "select", .ID = request.ConfigID, .Name = "Effort"}}};
  }
  base::Result<std::vector<schema::AvailableCommand>> AvailableCommands(
      const base::Context&, std::string_view session_id) override {
    // An error here sends no commands update, while the new-session reply itself still succeeds.
    if (session_id == "broken") return std::unexpected(base::Error::New("no commands"));
    return commands;
  }
  base::Status Kill(const base::Context&, const schema::TerminalKillRequest&) override {
    return base::Ok();
  }
  base::Result<schema::TerminalOutputResponse> Output(
      const base::Context&, const schema::TerminalOutputRequest&) override {
    return schema::TerminalOutputResponse{.Output = "ok\n"};
  }
  base::Status Release(const base::Context&, const schema::TerminalReleaseRequest&) override {
    // Always fails, so an adapter error can be seen coming back as -32000 with its message.
    return std::unexpected(base::Error::New("terminal t-9 is unknown"));
  }
  base::Result<schema::TerminalWaitForExitResponse> WaitForExit(
      const base::Context&, const schema::TerminalWaitForExitRequest&) override {
    return schema::TerminalWaitForExitResponse{.ExitCode = 0};
  }
};

void WriteAll(int fd, std::string_view data) {
  // Loops because write may accept only part of the data; EINTR retries the same bytes, and any
  // other error fails the test and stops.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "write: " << errno;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The client's end of a served connection over two pipes: lines written to
// the server, and the server's lines as they come.
class Client {
 public:
  // ctx is handed to ServeStdio, so a test can end serving by cancelling it.
  explicit Client(std::shared_ptr<Agent> agent, base::Context ctx = base::Context::Background())
      : ctx_(std::move(ctx)) {
    // to_server carries client lines into ServeStdio's input, and to_client carries the server's
    // output back to the reader thread; each end taken is then owned by its FdReader or FdWriter.
    Pipe to_server;
    Pipe to_client;
    auto in = jsonrpc::FdReader::New(to_server.TakeRead(), /*owned=*/true, "in");
    auto out = std::make_shared<jsonrpc::FdWriter>(to_client.TakeWrite(), /*owned=*/true, "out");
    auto from_server = jsonrpc::FdReader::New(to_client.TakeRead(), /*owned=*/true, "from server");
    EXPECT_TRUE(in && from_server);
    // The only end the test keeps: closing it ends the server's input.
    write_fd_ = to_server.TakeWrite();
    std::shared_ptr<jsonrpc::Reader> input = std::move(*in);
    // ServeStdio blocks until its input or ctx ends, so it runs on its own thread; status_ is read
    // only after joining it.
    serve_ = std::thread([this, agent = std::move(agent), input, out] {
      status_ = ServeStdio(ctx_, agent, input, out);
    });
    reader_ =
        std::thread([this, reader = std::shared_ptr<jsonrpc::Reader>(std::move(*from_server))] {
          jsonrpc::LineScanner scanner(*reader, 1 << 20);
          for (;;) {
            auto line = scanner.Next();
            // Stops on a read error or at end of output, then closes the channel so Next returns
            // kEndOfOutput rather than waiting.
            if (!line || !*line) break;
            lines_.Push(std::string((*line)->text));
          }
          lines_.Close();
        });
  }
  // Input is closed first so ServeStdio can return; the serve thread may already have been joined
  // by Join or Finish, hence the joinable check. The reader thread ends once the server's output
  // end closes.
  ~Client() {
    CloseInput();
    if (serve_.joinable()) serve_.join();
    reader_.join();
  }

  void Send(std::string_view line) { WriteAll(write_fd_, std::string(line) + "\n"); }

  // The server's next line; kEndOfOutput once its output has closed.
  std::string Next() {
    // Bounded by kBound, so a server that never writes fails the test rather than hanging it.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kBound);
    auto line = lines_.Pop(ctx);
    cancel();
    return line ? *line : kEndOfOutput;
  }

  void CloseInput() {
    // std::exchange leaves -1 behind, so a second call, such as the destructor's after Finish,
    // closes nothing.
    if (write_fd_ >= 0) ::close(std::exchange(write_fd_, -1));
  }

  // Waits for ServeStdio.
  base::Status Join() {
    serve_.join();
    return status_;
  }
  // Ends the input and waits for ServeStdio.
  base::Status Finish() {
    CloseInput();
    return Join();
  }

 private:
  base::Context ctx_;
  int write_fd_ = -1;
  // Written by the serve thread and read only after it is joined.
  base::Status status_;
  // Holds up to 1024 server lines ahead of the test.
  base::Chan<std::string> lines_{1024};
  std::thread serve_;
  std::thread reader_;
};

// Plays a script of "c: " lines the client writes and "s: " lines the server
// must write next, in order; then ends the input and expects nothing more.
void Play(Client& client, const std::vector<std::string>& script) {
  for (const std::string& step : script) {
    // Both prefixes are three characters, so this strips "c: " or "s: "; any step not starting
    // with "c: " is treated as an expected server line.
    std::string_view text = std::string_view(step).substr(3);
    if (step.starts_with("c: ")) {
      client.Send(text);
    } else {
      // An ASSERT returns only from Play, so a mismatch skips the remaining steps and the final
      // checks.
      ASSERT_EQ(client.Next(), text) << "expected after the script's earlier steps";
    }
  }
  // An ended input is a clean end, so the status must be ok; the following kEndOfOutput shows the
  // server wrote nothing beyond the script.
  auto status = client.Finish();
  EXPECT_TRUE(status) << status.error().Message();
  EXPECT_EQ(client.Next(), kEndOfOutput);
}

// Starts with "s: " for use as a script step; tests that read lines directly strip it with
// substr(3). It also shows the default capability fields the fake's reply is marshalled with.
constexpr char kInitReply[] =
    R"(s: {"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"agentCapabilities":{"mcpCapabilities":{"http":false,"sse":false},"promptCapabilities":{"audio":false,"embeddedContext":false,"image":false}},"agentInfo":{"name":"fake","version":""}}})";

TEST(ServeStdioTest, ServesAnExchangeLineByLine) {
  auto agent = std::make_shared<FullAgent>();
  Client client(agent);
  // The server's permission request carries id 1 although the client already used id 1 for
  // initialize, so the server numbers its own requests separately. The cancel for "wait" arrives
  // while that prompt blocks, and whichever way the prompt ends, it answers stopReason
  // "cancelled".
  Play(
      client,
      {
          R"(c: {"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"terminal":true}}})",
          kInitReply,
          R"(c: {"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/w","mcpServers":[]}})",
          R"(s: {"jsonrpc":"2.0","id":2,"result":{"sessionId":"s-1"}})",
          R"(s: {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"available_commands_update","availableCommands":[{"name":"review","description":"Review the change","input":null}]}}})",
          R"(c: {"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":"exchange","prompt":[{"type":"text","text":"run the tests"}]}})",
          R"(s: {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"exchange","update":{"sessionUpdate":"agent_message_chunk","content":{"text":"working","type":"text"}}}})",
          R"(s: {"jsonrpc":"2.0","id":1,"method":"session/request_permission","params":{"sessionId":"exchange","toolCall":{"sessionUpdate":"","toolCallId":"call-1","title":"make test"},"options":[{"optionId":"allow_once","name":"Allow","kind":"allow_once"},{"optionId":"reject_once","name":"Reject","kind":"reject_once"}]}})",
          R"(c: {"jsonrpc":"2.0","id":1,"result":{"outcome":{"outcome":"selected","optionId":"allow_once"}}})",
          R"(s: {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"exchange","update":{"sessionUpdate":"agent_message_chunk","content":{"text":"ran allow_once","type":"text"}}}})",
          R"(s: {"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn"}})",
          // A cancel reaches the agent on the read loop while the prompt waits.
          R"(c: {"jsonrpc":"2.0","id":4,"method":"session/prompt","params":{"sessionId":"wait","prompt":[]}})",
          R"(s: {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"wait","update":{"sessionUpdate":"agent_message_chunk","content":{"text":"waiting","type":"text"}}}})",
          R"(c: {"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"wait"}})",
          R"(s: {"jsonrpc":"2.0","id":4,"result":{"stopReason":"cancelled"}})",
      });
}

// full_agent false uses FakeAgent, which has no adapters; commands applies only to FullAgent.
struct ScriptCase {
  std::string name;
  bool full_agent = true;
  std::string new_session_id = "s-1";
  std::vector<schema::AvailableCommand> commands = {{.Name = "review"}};
  std::vector<std::string> script;
};

// Lets gtest show a case by its name instead of its bytes.
void PrintTo(const ScriptCase& c, std::ostream* os) {
  *os << c.name;
}

class ServeStdioScriptTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ServeStdioScriptTest, Plays) {
  const ScriptCase& c = GetParam();
  std::shared_ptr<FakeAgent> agent;
  if (c.full_agent) {
    auto full = std::make_shared<FullAgent>();
    // Copied into FullAgent before the Client starts serving, so no request reads it while it
    // changes.
    full->commands = c.commands;
    agent = full;
  } else {
    agent = std::make_shared<FakeAgent>();
  }
  agent->new_session_id = c.new_session_id;
  Client client(agent);
  Play(client, c.script);
}

// Sent without mcpServers, which the new-session route accepts.
constexpr char kNewSession[] =
    R"(c: {"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/w"}})";
// The error object with no data member, as ErrorReply leaves data empty.
constexpr char kMethodNotFound[] = R"({"code":-32601,"message":"Method not found"})";

std::string ErrorLine(int id, std::string_view error) {
  // Formats an expected error reply as an "s: " step; %s inserts the error object as raw JSON.
  return base::Sprintf(R"(s: {"jsonrpc":"2.0","id":%d,"error":%s})", id, error);
}

// Cases cover the terminal capability (refused before initialize, the string "true" not counting,
// and a second initialize without it turning calls off again), params decoding coming before the
// adapter lookup, exact method names, when the commands update is or is not sent, the trimming of
// its session id, codes for wrapped and plain agent errors, and one request for each remaining
// route. In SecondInitializeTurnsTerminalsOff the server's terminal/create reuses id 1 as its own
// first request.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServeStdioScriptTest,
    ::testing::Values(
        ScriptCase{
            .name = "TerminalCallBeforeInitializeWritesNothing",
            .script =
                {R"(c: {"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{"sessionId":"terminal","prompt":[]}})",
                 ErrorLine(1, kMethodNotFound)}},
        ScriptCase{
            .name = "EveryTerminalCallRefusedBeforeInitialize",
            .script =
                {R"(c: {"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{"sessionId":"all-terminal-calls","prompt":[]}})",
                 R"(s: {"jsonrpc":"2.0","id":1,"result":{"stopReason":"5 refused"}})"}},
        ScriptCase{
            .name = "TerminalAsTextIsNoCapability",
            .script =
                {R"(c: {"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientCapabilities":{"terminal":"true"}}})",
                 kInitReply,
                 R"(c: {"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":"terminal","prompt":[]}})",
                 ErrorLine(2, kMethodNotFound)}},
        ScriptCase{
            .name = "SecondInitializeTurnsTerminalsOff",
            .script =
                {R"(c: {"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientCapabilities":{"terminal":true}}})",
                 kInitReply,
                 R"(c: {"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":"terminal","prompt":[]}})",
                 R"(s: {"jsonrpc":"2.0","id":1,"method":"terminal/create","params":{"sessionId":"terminal","command":"make"}})",
                 R"(c: {"jsonrpc":"2.0","id":1,"result":{"terminalId":"t-1"}})",
                 R"(s: {"jsonrpc":"2.0","id":2,"result":{"stopReason":"t-1"}})",
                 R"(c: {"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientCapabilities":{}}})",
                 kInitReply,
                 R"(c: {"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":"terminal","prompt":[]}})",
                 ErrorLine(3, kMethodNotFound)}},
        ScriptCase{
            .name = "ListWithoutAdapter",
            .full_agent = false,
            .script =
                {R"(c: {"jsonrpc":"2.0","id":7,"method":"session/list","params":{"cwd":"/w"}})",
                 ErrorLine(7, kMethodNotFound)}},
        ScriptCase{
            .name = "MalformedParamsBeforeMissingAdapter",
            .full_agent = false,
            .script =
                {R"(c: {"jsonrpc":"2.0","id":7,"method":"session/list","params":{"cwd":5}})",
                 ErrorLine(
                     7,
                     R"({"code":-32602,"message":"json: cannot unmarshal number into Go value of type string"})")}},
        ScriptCase{
            .name = "MethodNamesMatchExactly",
            .script =
                {R"(c: {"jsonrpc":"2.0","id":1,"method":"Session/New","params":{"cwd":"/w"}})",
                 ErrorLine(1, kMethodNotFound),
                 R"(c: {"jsonrpc":"2.0","id":2,"method":"session/fork","params":{}})",
                 ErrorLine(2, kMethodNotFound)}},
        ScriptCase{
            .name = "BlankSessionIdSendsNoCommands",
            .new_session_id = "  ",
            .script = {kNewSession, R"(s: {"jsonrpc":"2.0","id":2,"result":{"sessionId":"  "}})"}},
        ScriptCase{
            .name = "NoCommandAdapterSendsNoCommands",
            .full_agent = false,
            .script = {kNewSession, R"(s: {"jsonrpc":"2.0","id":2,"result":{"sessionId":"s-1"}})"}},
        ScriptCase{
            .name = "EmptyCommandListSendsNothing",
            .commands = {},
            .script = {kNewSession, R"(s: {"jsonrpc":"2.0","id":2,"result":{"sessionId":"s-1"}})"}},
        ScriptCase{.name = "FailingCommandsSendNothing",
                   .new_session_id = "broken",
                   .script = {kNewSession,
                              R"(s: {"jsonrpc":"2.0","id":2,"result":{"sessionId":"broken"}})"}},
        ScriptCase{
            .name = "CommandsUpdateCarriesTheTrimmedId",
            .new_session_id = " s-2\t",
            .script =
                {kNewSession, R"(s: {"jsonrpc":"2.0","id":2,"result":{"sessionId":" s-2\t"}})",
                 R"(s: {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-2","update":{"sessionUpdate":"available_commands_update","availableCommands":[{"name":"review","input":null}]}}})"}},
        ScriptCase{
            .name = "AgentErrorHasNoData",
            .script =
                {R"(c: {"jsonrpc":"2.0","id":5,"method":"session/prompt","params":{"sessionId":"fail","prompt":[]}})",
                 ErrorLine(5, R"({"code":-32000,"message":"model unavailable"})")}},
        ScriptCase{
            .name = "WrappedCapabilityErrorIsMethodNotFound",
            .script =
                {R"(c: {"jsonrpc":"2.0","id":5,"method":"session/close","params":{"sessionId":"busy"}})",
                 ErrorLine(5, kMethodNotFound)}},
        ScriptCase{
            .name = "LoadReplaysThenRepliesThenSendsCommands",
            .script =
                {R"(c: {"jsonrpc":"2.0","id":3,"method":"session/load","params":{"sessionId":" s-3 ","cwd":"/w","mcpServers":[]}})",
                 R"(s: {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":" s-3 ","update":{"sessionUpdate":"agent_message_chunk","content":{"text":"earlier answer","type":"text"}}}})",
                 R"(s: {"jsonrpc":"2.0","id":3,"result":{}})",
                 R"(s: {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-3","update":{"sessionUpdate":"available_commands_update","availableCommands":[{"name":"review","input":null}]}}})"}},
        ScriptCase{
            .name = "ResumeSendsCommands",
            .script =
                {R"(c: {"jsonrpc":"2.0","id":3,"method":"session/resume","params":{"sessionId":"s-4","cwd":"/w"}})",
                 R"(s: {"jsonrpc":"2.0","id":3,"result":{}})",
                 R"(s: {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-4","update":{"sessionUpdate":"available_commands_update","availableCommands":[{"name":"review","input":null}]}}})"}},
        ScriptCase{
            .name = "MethodTable",
            .script =
                {R"(c: {"jsonrpc":"2.0","id":1,"method":"authenticate","params":{"methodId":"key"}})",
                 R"(s: {"jsonrpc":"2.0","id":1,"result":{}})",
                 R"(c: {"jsonrpc":"2.0","id":2,"method":"session/list","params":{"cwd":"/w"}})",
                 R"(s: {"jsonrpc":"2.0","id":2,"result":{"sessions":[{"sessionId":"s-1","cwd":"/w"}]}})",
                 R"(c: {"jsonrpc":"2.0","id":3,"method":"session/close","params":{"sessionId":"s-1"}})",
                 R"(s: {"jsonrpc":"2.0","id":3,"result":{}})",
                 R"(c: {"jsonrpc":"2.0","id":4,"method":"session/set_mode","params":{"sessionId":"s-1","modeId":"plan"}})",
                 R"(s: {"jsonrpc":"2.0","id":4,"result":{}})",
                 R"(c: {"jsonrpc":"2.0","id":5,"method":"session/set_model","params":{"sessionId":"s-1","modelId":"m"}})",
                 R"(s: {"jsonrpc":"2.0","id":5,"result":{}})",
                 R"(c: {"jsonrpc":"2.0","id":6,"method":"session/set_config_option","params":{"sessionId":"s-1","configId":"effort","value":"high"}})",
                 R"(s: {"jsonrpc":"2.0","id":6,"result":{"configOptions":[{"type":"select","id":"effort","name":"Effort","currentValue":null}]}})",
                 R"(c: {"jsonrpc":"2.0","id":7,"method":"terminal/output","params":{"sessionId":"s-1","terminalId":"t-1"}})",
                 R"(s: {"jsonrpc":"2.0","id":7,"result":{"output":"ok\n","truncated":false}})",
                 R"(c: {"jsonrpc":"2.0","id":8,"method":"terminal/wait_for_exit","params":{"sessionId":"s-1","terminalId":"t-1"}})",
                 R"(s: {"jsonrpc":"2.0","id":8,"result":{"exitCode":0}})",
                 R"(c: {"jsonrpc":"2.0","id":9,"method":"terminal/kill","params":{"sessionId":"s-1","terminalId":"t-1"}})",
                 R"(s: {"jsonrpc":"2.0","id":9,"result":{}})",
                 R"(c: {"jsonrpc":"2.0","id":10,"method":"terminal/release","params":{"sessionId":"s-1","terminalId":"t-9"}})",
                 ErrorLine(10, R"({"code":-32000,"message":"terminal t-9 is unknown"})")}}),
    [](const auto& info) { return info.param.name; });

// Every adapter method answers "Method not found" on an agent without it.
TEST(ServeStdioTest, AdapterMethodsWithoutAdapter) {
  // Each adapter route is sent empty params; the expected reply is Method not found, from the
  // adapter lookup rather than from params decoding.
  const char* methods[] = {"session/list",
                           "session/load",
                           "session/resume",
                           "session/close",
                           "session/set_mode",
                           "session/set_model",
                           "session/set_config_option",
                           "terminal/output",
                           "terminal/wait_for_exit",
                           "terminal/kill",
                           "terminal/release"};
  Client client(std::make_shared<FakeAgent>());
  int id = 0;
  for (const char* method : methods) {
    ++id;
    client.Send(
        base::Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":"%s","params":{}})", id, method));
    // substr(3) drops the "s: " prefix, since the line is compared directly.
    EXPECT_EQ(client.Next(), ErrorLine(id, kMethodNotFound).substr(3)) << method;
  }
}

TEST(ServeStdioTest, InitializeRecordsAndCapabilities) {
  auto agent = std::make_shared<FakeAgent>();
  Client client(agent);
  // params null still reaches the agent, recorded as a default InitializeRequest, and the reply is
  // the usual one.
  client.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":null})");
  EXPECT_EQ(client.Next(), std::string(kInitReply).substr(3));
  // A cancel that does not decode is dropped without a reply.
  client.Send(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":5}})");
  // An unknown notification is ignored; Finish followed by end of output shows that neither
  // notification produced a line.
  client.Send(R"({"jsonrpc":"2.0","method":"unknown/notification"})");
  ASSERT_TRUE(client.Finish());
  EXPECT_EQ(client.Next(), kEndOfOutput);
  ASSERT_EQ(agent->Initializes().size(), 1u);
  EXPECT_EQ(agent->Initializes()[0], schema::InitializeRequest{});
}

TEST(ServeStdioTest, PermissionWaitingAtEndOfInputFailsThePrompt) {
  Client client(std::make_shared<FakeAgent>());
  client.Send(
      R"({"jsonrpc":"2.0","id":4,"method":"session/prompt","params":{"sessionId":"permission","prompt":[]}})");
  // The first line is the server's session/request_permission, which the test never answers.
  ASSERT_NE(client.Next(), kEndOfOutput);  // the permission request
  // Ending the input fails the waiting permission call, and the prompt's reply carries that error
  // with code -32000.
  client.CloseInput();
  EXPECT_EQ(
      client.Next(),
      R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"acp rpc error -32000: connection closed before response"}})");
  // The prompt's reply was written before output ended, and ServeStdio returns ok for an ended
  // input.
  EXPECT_TRUE(client.Finish());
}

// The context's end stops the read loop, and the prompts still running are
// told to stop before ServeStdio returns; their replies are still written.
TEST(ServeStdioTest, ContextEndStopsReadingAndRunningPrompts) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Client client(std::make_shared<FakeAgent>(), ctx);
  client.Send(
      R"({"jsonrpc":"2.0","id":4,"method":"session/prompt","params":{"sessionId":"wait","prompt":[]}})");
  ASSERT_NE(client.Next(), kEndOfOutput);  // "waiting"
  // Ends ServeStdio's context: the read loop stops, and the waiting prompt's context ends with it.
  cancel();
  auto status = client.Join();
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), base::Canceled)) << status.error().Message();
  // The cause is not a session cancel, so the "wait" prompt's ctx.Err() is answered as an error
  // rather than stopReason "cancelled", and it is still written before ServeStdio returns.
  EXPECT_EQ(client.Next(),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"context canceled"}})");
}

TEST(ServeStdioTest, RequiresAgentAndStreams) {
  Pipe pipe;
  auto in = jsonrpc::FdReader::New(pipe.TakeRead(), /*owned=*/true, "in");
  ASSERT_TRUE(in);
  std::shared_ptr<jsonrpc::Reader> input = std::move(*in);
  auto output = std::make_shared<jsonrpc::FdWriter>(pipe.TakeWrite(), /*owned=*/true, "out");
  const auto ctx = base::Context::Background();

  // A null agent is reported even though valid streams are given, so the agent is checked first.
  auto no_agent = ServeStdio(ctx, nullptr, input, output);
  ASSERT_FALSE(no_agent);
  EXPECT_EQ(no_agent.error().Message(), "acp: agent is required");
  auto agent = std::make_shared<FakeAgent>();
  // Each stream missing in turn gives the same error.
  for (auto [in_stream, out_stream] :
       {std::pair{std::shared_ptr<jsonrpc::Reader>(), std::shared_ptr<jsonrpc::Writer>(output)},
        std::pair{input, std::shared_ptr<jsonrpc::Writer>()}}) {
    auto st = ServeStdio(ctx, agent, in_stream, out_stream);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "acp: stdio streams are required");
  }
}

TEST(ErrCapabilityUnsupportedTest, MatchesThroughWrapping) {
  EXPECT_EQ(ErrCapabilityUnsupported.Message(), "acp: capability unsupported");
  // Matching follows %w wrapping to the same error value.
  EXPECT_TRUE(
      base::Is(base::Errorf("set mode: %w", ErrCapabilityUnsupported), ErrCapabilityUnsupported));
  // A separate error with the same message does not match, so the error's identity decides, not
  // its text.
  EXPECT_FALSE(base::Is(base::Error::New("acp: capability unsupported"), ErrCapabilityUnsupported));
}

}  // namespace
}  // namespace nuvrel::acp
