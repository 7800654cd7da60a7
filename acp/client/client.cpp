/*
 * Runs the client side of ACP against one agent child process. Start launches the child, and
 * NewProcessClient builds the Client and then starts two threads. The first is a read loop that
 * sends the agent's requests to handleRequest and its notifications to handleNotification. The
 * second copies the child's stderr into a bounded tail. Each outgoing method encodes its schema
 * request, sends it with conn_->Call and decodes the reply. Close and the destructor cancel the
 * connection context, end the process and join both threads.
 */
#include "acp/client/client.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/text/text.h"

namespace nuvrel::acp::client {
namespace {

using jsonrpc::PostWriteResult;
using jsonrpc::RPCError;
using Answer = std::expected<PostWriteResult, RPCError>;

// This is the answer for a method whose handler is not configured, so the agent sees the method as
// unsupported rather than failed.
RPCError MethodNotFound() {
  return {jsonrpc::kMethodNotFound, "method not found", ""};
}

// Turns a handler's result into a JSON-RPC answer. A failure becomes a server error that carries
// only the error's message, and a success becomes the marshaled response.
template <typename T>
Answer Reply(const base::Result<T>& result) {
  if (!result)
    return std::unexpected(RPCError{jsonrpc::kServerError, result.error().Message(), ""});
  return PostWriteResult{.Payload = base::MustMarshal(ToJson(*result))};
}

// A handler that returns only a status answers with an empty object on success, so the agent still
// receives a result object.
Answer Reply(const base::Status& status) {
  if (!status)
    return std::unexpected(RPCError{jsonrpc::kServerError, status.error().Message(), ""});
  return PostWriteResult{.Payload = "{}"};
}

// Decodes the params into Req and answers with what `handle` makes of them.
template <typename Req, typename Handle>
Answer Serve(const jsonrpc::Message& msg, Handle handle) {
  // When the params fail to decode, the decoder's own RPC error is returned and handle is never
  // called.
  auto req = jsonrpc::DecodeParams<Req>(msg.Params);
  if (!req) return std::unexpected(req.error());
  return Reply(handle(*req));
}

// Without a process there is nothing to read and nothing to write to.
class NoInput final : public jsonrpc::Reader {
 public:
  // Always yields zero bytes, the same end-of-input signal that copyStderr stops on.
  base::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
};

class NoOutput final : public jsonrpc::Writer {
 public:
  // Every write fails with this error, so any call or notification on a client without a process
  // fails.
  base::Status Write(std::string_view) override {
    return std::unexpected(base::Error::New("acp/client: no agent process"));
  }
};

// The client's capabilities follow the handlers it was given.
base::Json ClientCapabilities(bool terminal, bool file_system) {
  // Example: with a terminal handler but no file system, both _meta flags and auth.terminal are
  // true, terminal is true and there is no fs key.
  base::Json caps = base::Json::object();
  caps["_meta"] = {{"terminal-auth", terminal}, {"terminal_output", terminal}};
  caps["auth"] = {{"terminal", terminal}};
  // When there is no FileSystem handler, fs is left out entirely rather than set to false.
  if (file_system) caps["fs"] = {{"readTextFile", true}, {"writeTextFile", true}};
  if (terminal) caps["terminal"] = true;
  return caps;
}

// A result whose keys nobody reads: an object or null.
base::Status CheckEmptyResult(const std::string& text) {
  // A parse failure is returned and null passes. Anything else must pass CheckObject.
  auto tree = base::Parse(text);
  if (!tree) return std::unexpected(tree.error());
  if (tree->is_null()) return base::Ok();
  return base::CheckObject(*tree, "struct {}");
}

}  // namespace

base::Result<std::unique_ptr<Client>> Start(const base::Context& ctx, Config cfg) {
  // Only the process fields of cfg go to the transport. The whole cfg then moves into the client.
  auto proc = transport::stdio::Start(ctx, {.Command = cfg.Command,
                                            .Args = cfg.Args,
                                            .Env = cfg.Env,
                                            .WorkDir = cfg.WorkDir,
                                            .CloseTimeout = std::chrono::nanoseconds::zero(),
                                            .ParentEnv = cfg.ParentEnv});
  if (!proc) return std::unexpected(proc.error());
  return NewProcessClient(ctx, std::move(*proc), std::move(cfg));
}

std::unique_ptr<Client> NewProcessClient(const base::Context& ctx,
                                         std::unique_ptr<transport::stdio::Process> process,
                                         Config cfg) {
  // The constructor is private, so new is used here. run starts the threads only after the object
  // is fully built, so neither thread sees a partly constructed Client.
  std::unique_ptr<Client> client(new Client(ctx, std::move(process), std::move(cfg)));
  client->run();
  return client;
}

Client::Client(const base::Context& ctx, std::unique_ptr<transport::stdio::Process> process,
               Config cfg)
    : proc_(std::move(process)), cfg_(std::move(cfg)) {
  // The connection context keeps ctx's values but drops its cancellation. Only cancel_, called by
  // Close and the destructor, ends the read loop.
  std::tie(conn_ctx_, cancel_) = base::WithCancel(base::WithoutCancel(ctx));
  std::shared_ptr<jsonrpc::Reader> input = std::make_shared<NoInput>();
  std::shared_ptr<jsonrpc::Writer> output = std::make_shared<NoOutput>();
  // The connection reads the child's stdout and writes its stdin. Without a process it uses
  // NoInput and NoOutput instead.
  if (proc_) {
    input = proc_->Stdout;
    output = proc_->Stdin;
  }
  conn_ = std::make_unique<jsonrpc::Conn>(std::move(input), std::move(output));
}

void Client::run() {
  // The read loop's final status goes into done_. Because done_ has a capacity of one, TryPush is
  // not blocked by the absence of a waiting Close.
  reader_ = std::thread([this] {
    auto result = conn_->Serve(
        conn_ctx_,
        [this](const base::Context& ctx, const jsonrpc::Message& msg) {
          return handleRequest(ctx, msg);
        },
        [this](const base::Context& ctx, const jsonrpc::Message& msg) {
          handleNotification(ctx, msg);
        });
    done_.TryPush(std::move(result));
  });
  // The copier holds the stream itself: the destructor may drop proc_ while
  // a read is still being woken.
  if (proc_) stderr_copier_ = std::thread([this, err = proc_->Stderr] { copyStderr(*err); });
}

Client::~Client() {
  // Cancelling first tells the read loop to stop before its input goes away. join comes last, so
  // both threads have returned before any member is destroyed.
  cancel_();
  // The process's end wakes every reader of its pipes.
  if (proc_) proc_.reset();
  join();
}

void Client::join() {
  // Each join is guarded, so the destructor's join after Close does nothing.
  if (reader_.joinable()) reader_.join();
  if (stderr_copier_.joinable()) stderr_copier_.join();
}

base::Status Client::Close(const base::Context& ctx) {
  // The wait uses a fresh context rather than ctx, so the read loop gets at most kReadLoopWait
  // whatever ctx's deadline is. If it times out, the process is closed anyway.
  cancel_();
  auto [wait_ctx, stop] = base::WithTimeout(base::Context(), kReadLoopWait);
  (void)done_.Pop(wait_ctx);
  stop();
  base::Status closed = base::Ok();
  // Only the status from closing the process is returned. The read loop's own status is discarded.
  if (proc_) closed = proc_->Close(ctx);
  join();
  return closed;
}

// Requests are matched in this order: file methods, terminal methods, permission, then OnRequest.
// A file or terminal method whose handler is missing is answered as method-not-found even when
// OnRequest is set.
Answer Client::handleRequest(const base::Context& ctx, const jsonrpc::Message& msg) {
  const std::string& method = msg.Method;
  if (method == schema::kMethodFsReadTextFile || method == schema::kMethodFsWriteTextFile) {
    auto& fs = cfg_.FileSystem;
    if (!fs) return std::unexpected(MethodNotFound());
    if (method == schema::kMethodFsReadTextFile) {
      return Serve<schema::ReadTextFileRequest>(
          msg, [&](const auto& req) { return fs->ReadTextFile(ctx, req); });
    }
    // The write response's contents are dropped. Only success or its error reaches Reply, which
    // then answers with {}.
    return Serve<schema::WriteTextFileRequest>(msg, [&](const auto& req) {
      auto written = fs->WriteTextFile(ctx, req);
      return written ? base::Ok() : base::Status(std::unexpected(written.error()));
    });
  }
  if (method == schema::kMethodTerminalCreate || method == schema::kMethodTerminalOutput ||
      method == schema::kMethodTerminalWaitForExit || method == schema::kMethodTerminalKill ||
      method == schema::kMethodTerminalRelease) {
    auto& term = cfg_.Terminal;
    if (!term) return std::unexpected(MethodNotFound());
    if (method == schema::kMethodTerminalCreate) {
      return Serve<schema::CreateTerminalRequest>(
          msg, [&](const auto& req) { return term->CreateTerminal(ctx, req); });
    }
    if (method == schema::kMethodTerminalOutput) {
      return Serve<schema::TerminalOutputRequest>(
          msg, [&](const auto& req) { return term->TerminalOutput(ctx, req); });
    }
    if (method == schema::kMethodTerminalWaitForExit) {
      return Serve<schema::TerminalWaitForExitRequest>(
          msg, [&](const auto& req) { return term->TerminalWaitForExit(ctx, req); });
    }
    if (method == schema::kMethodTerminalKill) {
      return Serve<schema::TerminalKillRequest>(
          msg, [&](const auto& req) { return term->TerminalKill(ctx, req); });
    }
    // Release is the only one of the five terminal methods left at this point, so it needs no
    // check.
    return Serve<schema::TerminalReleaseRequest>(
        msg, [&](const auto& req) { return term->TerminalRelease(ctx, req); });
  }
  // Permission requests never reach OnRequest.
  if (method == schema::kMethodSessionRequestPermission) {
    return Serve<schema::RequestPermissionRequest>(
        msg, [&](const auto& req) -> base::Result<schema::RequestPermissionResponse> {
          if (cfg_.OnPermissionRequest) return cfg_.OnPermissionRequest(ctx, req);
          // Without anyone to ask, refuse under the fixed id whatever was offered.
          return schema::RequestPermissionResponse{
              .Outcome = {.Outcome = schema::kOutcomeSelected,
                          .OptionID = schema::kPermissionRejectOnce}};
        });
  }
  // Any other method goes to OnRequest if it is set, and OnRequest builds the whole answer itself.
  if (cfg_.OnRequest) return cfg_.OnRequest(ctx, msg);
  return std::unexpected(MethodNotFound());
}

void Client::handleNotification(const base::Context& ctx, const jsonrpc::Message& msg) {
  // Updates are decoded only when OnUpdate is set. OnNotification then runs for every
  // notification, so an owner with both handlers sees each update twice, the decoded form first.
  if (msg.Method == schema::kMethodSessionUpdate && cfg_.OnUpdate) {
    // Undecodable and unknown updates are dropped; OnNotification still sees them.
    if (auto note = jsonrpc::DecodeParams<SessionNotification>(msg.Params)) {
      if (auto update = DecodeUpdate(note->Update)) {
        // The session id is trimmed of surrounding whitespace before delivery.
        cfg_.OnUpdate(
            {.SessionID = base::TrimSpace(note->SessionID), .Update = std::move(*update)});
      }
    }
  }
  if (cfg_.OnNotification) cfg_.OnNotification(ctx, msg);
}

void Client::copyStderr(jsonrpc::Reader& err) {
  // The read buffer is the size of the kept tail, so one piece never exceeds what appendStderr
  // keeps. A read error or a zero-byte read ends the thread.
  std::string buf(kStderrTailBytes, '\0');
  for (;;) {
    auto n = err.Read(buf.data(), buf.size());
    if (!n || *n == 0) return;
    appendStderr(std::string_view(buf.data(), *n));
  }
}

// Holds at most kStderrTailBytes by dropping the oldest bytes. Example: with 32760 bytes held and
// a 20-byte piece, 12 bytes are erased from the front, leaving 32768. A piece of at least
// kStderrTailBytes clears the buffer and becomes its whole content.
void Client::appendStderr(std::string_view piece) {
  if (piece.empty()) return;
  std::lock_guard lk(stderr_mu_);
  if (piece.size() >= kStderrTailBytes) {
    stderr_buf_.clear();
  } else if (stderr_buf_.size() + piece.size() > kStderrTailBytes) {
    stderr_buf_.erase(0, stderr_buf_.size() + piece.size() - kStderrTailBytes);
  }
  stderr_buf_.append(piece);
}

// n is clamped to the bytes held and the slice is trimmed afterwards, so the result can be shorter
// than n. Example: with 100 bytes held and n=30, bytes 70 to 99 are taken.
std::string Client::StderrTail(int n) const {
  if (n <= 0) return "";
  std::lock_guard lk(stderr_mu_);
  size_t take = std::min(stderr_buf_.size(), static_cast<size_t>(n));
  return base::TrimSpace(std::string_view(stderr_buf_).substr(stderr_buf_.size() - take));
}

base::Status Client::callEmpty(const base::Context& ctx, std::string_view method,
                               const base::Json& params) {
  // Used for methods whose result is ignored: the raw result text is only checked to be null or an
  // object.
  auto text = conn_->Call(ctx, method, params);
  if (!text) return std::unexpected(text.error());
  return CheckEmptyResult(*text);
}

base::Result<schema::InitializeResponse> Client::Initialize(const base::Context& ctx) {
  // Capabilities follow the handlers cfg holds, so the agent is told only about services that
  // handleRequest can serve.
  schema::InitializeRequest req{.ProtocolVersion = schema::kProtocolVersion,
                                .ClientCapabilities = ClientCapabilities(
                                    cfg_.Terminal != nullptr, cfg_.FileSystem != nullptr),
                                .ClientInfo = cfg_.ClientInfo};
  schema::InitializeResponse out;
  if (auto st = conn_->Call(ctx, schema::kMethodInitialize, ToJson(req), out); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

base::Result<schema::NewSessionResponse> Client::NewSession(const base::Context& ctx,
                                                            const std::string& cwd) {
  schema::NewSessionResponse out;
  // MCPServers is sent as an explicit empty list rather than left out. LoadSession and
  // ResumeSession do the same.
  schema::NewSessionRequest req{.CWD = cwd, .MCPServers = std::vector<schema::RawJson>{}};
  if (auto st = conn_->Call(ctx, schema::kMethodSessionNew, ToJson(req), out); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

base::Result<schema::SessionListResponse> Client::ListSessions(
    const base::Context& ctx, const schema::SessionListRequest& req) {
  schema::SessionListResponse out;
  if (auto st = conn_->Call(ctx, schema::kMethodSessionList, ToJson(req), out); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

base::Result<schema::LoadSessionResponse> Client::LoadSession(const base::Context& ctx,
                                                              const std::string& session_id,
                                                              const std::string& cwd) {
  schema::LoadSessionResponse out;
  schema::LoadSessionRequest req{
      .SessionID = session_id, .CWD = cwd, .MCPServers = std::vector<schema::RawJson>{}};
  if (auto st = conn_->Call(ctx, schema::kMethodSessionLoad, ToJson(req), out); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

base::Result<schema::ResumeSessionResponse> Client::ResumeSession(const base::Context& ctx,
                                                                  const std::string& session_id,
                                                                  const std::string& cwd) {
  schema::ResumeSessionResponse out;
  schema::ResumeSessionRequest req{
      .SessionID = session_id, .CWD = cwd, .MCPServers = std::vector<schema::RawJson>{}};
  if (auto st = conn_->Call(ctx, schema::kMethodSessionResume, ToJson(req), out); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

base::Status Client::CloseSession(const base::Context& ctx, std::string_view session_id) {
  // The id is trimmed before sending, and the reply must be null or an object.
  return callEmpty(ctx, schema::kMethodSessionClose,
                   ToJson(schema::CloseSessionRequest{.SessionID = base::TrimSpace(session_id)}));
}

base::Status Client::SetMode(const base::Context& ctx, const std::string& session_id,
                             const std::string& mode_id) {
  // The ids are sent as given, and the reply must be null or an object.
  return callEmpty(
      ctx, schema::kMethodSessionSetMode,
      ToJson(schema::SetSessionModeRequest{.SessionID = session_id, .ModeID = mode_id}));
}

base::Status Client::SetModel(const base::Context& ctx, const std::string& session_id,
                              const std::string& model_id) {
  return callEmpty(
      ctx, schema::kMethodSessionSetModel,
      ToJson(schema::SetSessionModelRequest{.SessionID = session_id, .ModelID = model_id}));
}

base::Result<schema::SetSessionConfigOptionResponse> Client::SetConfigOption(
    const base::Context& ctx, const std::string& session_id, const std::string& config_id,
    const base::JSONMap& value) {
  schema::SetSessionConfigOptionResponse out;
  // Type is sent empty and value is passed through unchanged.
  schema::SetSessionConfigOptionRequest req{
      .SessionID = session_id, .ConfigID = config_id, .Type = "", .Value = value};
  if (auto st = conn_->Call(ctx, schema::kMethodSessionSetConfigOption, ToJson(req), out); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

base::Result<schema::PromptResponse> Client::Prompt(const base::Context& ctx,
                                                    const std::string& session_id,
                                                    const std::string& text) {
  // Wraps the text in a single text content block, marshals it to raw JSON and sends it through
  // PromptParts.
  schema::TextContent block{.Type = schema::kContentText, .Text = text};
  return PromptParts(ctx, session_id, {base::MustMarshal(ToJson(block))});
}

base::Result<schema::PromptResponse> Client::PromptParts(
    const base::Context& ctx, const std::string& session_id,
    const std::vector<schema::RawJson>& blocks) {
  schema::PromptResponse out;
  // No message id is sent.
  schema::PromptRequest req{.SessionID = session_id, .MessageID = std::nullopt, .Prompt = blocks};
  if (auto st = conn_->Call(ctx, schema::kMethodSessionPrompt, ToJson(req), out); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

base::Status Client::Cancel(const std::string& session_id) {
  // Sent as a notification with no reply, so it takes no context. It does not end a pending Prompt
  // call, which still waits for the agent's reply.
  return conn_->Notify(schema::kMethodSessionCancel,
                       ToJson(schema::CancelNotification{.SessionID = session_id}));
}

base::Result<schema::TerminalOutputResponse> Client::TerminalOutput(const base::Context& ctx,
                                                                    std::string_view session_id,
                                                                    std::string_view terminal_id) {
  schema::TerminalOutputResponse out;
  // Both ids are trimmed. These methods call the agent's terminals, not the cfg_.Terminal handler
  // that answers the agent's own terminal requests.
  schema::TerminalOutputRequest req{.SessionID = base::TrimSpace(session_id),
                                    .TerminalID = base::TrimSpace(terminal_id)};
  if (auto st = conn_->Call(ctx, schema::kMethodTerminalOutput, ToJson(req), out); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

base::Result<schema::TerminalWaitForExitResponse> Client::TerminalWaitForExit(
    const base::Context& ctx, std::string_view session_id, std::string_view terminal_id) {
  schema::TerminalWaitForExitResponse out;
  schema::TerminalWaitForExitRequest req{.SessionID = base::TrimSpace(session_id),
                                         .TerminalID = base::TrimSpace(terminal_id)};
  if (auto st = conn_->Call(ctx, schema::kMethodTerminalWaitForExit, ToJson(req), out); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

base::Status Client::TerminalKill(const base::Context& ctx, std::string_view session_id,
                                  std::string_view terminal_id) {
  schema::TerminalKillRequest req{.SessionID = base::TrimSpace(session_id),
                                  .TerminalID = base::TrimSpace(terminal_id)};
  // Any result the agent returns is accepted without parsing. Only a failed call is an error, and
  // TerminalRelease behaves the same way.
  auto text = conn_->Call(ctx, schema::kMethodTerminalKill, ToJson(req));
  if (!text) return std::unexpected(text.error());
  return base::Ok();
}

base::Status Client::TerminalRelease(const base::Context& ctx, std::string_view session_id,
                                     std::string_view terminal_id) {
  schema::TerminalReleaseRequest req{.SessionID = base::TrimSpace(session_id),
                                     .TerminalID = base::TrimSpace(terminal_id)};
  auto text = conn_->Call(ctx, schema::kMethodTerminalRelease, ToJson(req));
  if (!text) return std::unexpected(text.error());
  return base::Ok();
}

}  // namespace nuvrel::acp::client
