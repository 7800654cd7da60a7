#pragma once
// Drives one external ACP agent running as a child process: one call per ACP
// method we make of an agent, answers to the agent's requests of us
// (permission, files, terminals) through the callbacks of a Config, every
// "session/update" decoded for the owner, the last 32 KiB of the child's
// stderr, and a close that is bounded however the child behaves.
//
//   auto client = client::Start(ctx, {.Command = "agent", .OnUpdate = on_update});
//   (*client)->Initialize(ctx);
//   auto session = (*client)->NewSession(ctx, cwd);
//   auto done = (*client)->Prompt(ctx, session->SessionID, "hello");
//   (*client)->Close(ctx);
//
// Threads: the client owns a read loop (updates and notifications run on it,
// one at a time, in the order the agent wrote them: a prompt's updates have
// all been delivered when its reply is) and a copier of the child's stderr;
// it joins both in Close or its destructor. Each agent request runs on a
// thread of its own, so a permission callback waiting for a user does not
// stall updates. Calls may be made from several threads at once.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "acp/client/permission.h"
#include "acp/client/updates.h"
#include "acp/jsonrpc/conn.h"
#include "acp/schema/client_services.h"
#include "acp/schema/initialization.h"
#include "acp/schema/prompt.h"
#include "acp/schema/session.h"
#include "acp/transport/stdio/process.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json_map.h"
#include "base/sync/chan.h"

namespace nuvrel::acp::client {

using PermissionHandler = std::function<base::Result<schema::RequestPermissionResponse>(
    const base::Context&, const schema::RequestPermissionRequest&)>;

class FileSystemHandler {
 public:
  virtual ~FileSystemHandler() = default;
  virtual base::Result<schema::ReadTextFileResponse> ReadTextFile(
      const base::Context& ctx, const schema::ReadTextFileRequest& req) = 0;
  virtual base::Result<schema::WriteTextFileResponse> WriteTextFile(
      const base::Context& ctx, const schema::WriteTextFileRequest& req) = 0;
};

class TerminalHandler {
 public:
  virtual ~TerminalHandler() = default;
  virtual base::Result<schema::CreateTerminalResponse> CreateTerminal(
      const base::Context& ctx, const schema::CreateTerminalRequest& req) = 0;
  virtual base::Status TerminalKill(const base::Context& ctx,
                                    const schema::TerminalKillRequest& req) = 0;
  virtual base::Result<schema::TerminalOutputResponse> TerminalOutput(
      const base::Context& ctx, const schema::TerminalOutputRequest& req) = 0;
  virtual base::Status TerminalRelease(const base::Context& ctx,
                                       const schema::TerminalReleaseRequest& req) = 0;
  virtual base::Result<schema::TerminalWaitForExitResponse> TerminalWaitForExit(
      const base::Context& ctx, const schema::TerminalWaitForExitRequest& req) = 0;
};

struct Config {
  std::string Command{};  // trimmed by the transport
  std::vector<std::string> Args{};
  std::optional<std::map<std::string, std::string>> Env{};  // overlay
  std::string WorkDir{};
  std::optional<schema::Implementation> ClientInfo{};  // sent as clientInfo
  std::function<void(const UpdateEnvelope&)> OnUpdate{};
  // Without it, every permission request is refused ("reject_once").
  PermissionHandler OnPermissionRequest{};
  std::shared_ptr<TerminalHandler> Terminal{};
  std::shared_ptr<FileSystemHandler> FileSystem{};
  // Agent requests this package does not handle.
  jsonrpc::RequestHandler OnRequest{};
  // Every notification, "session/update" included.
  jsonrpc::NotificationHandler OnNotification{};
  // The environment the child's is built from; missing is ours.
  std::optional<std::vector<std::string>> ParentEnv{};
};

// The tail of the child's stderr that is kept.
inline constexpr size_t kStderrTailBytes = 32768;
// How long Close waits for the read loop before it closes the process.
inline constexpr std::chrono::milliseconds kReadLoopWait{100};

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Ends the connection, kills the child if Close did not close it, joins.
  ~Client();

  base::Result<schema::InitializeResponse> Initialize(const base::Context& ctx);
  base::Result<schema::NewSessionResponse> NewSession(const base::Context& ctx,
                                                      const std::string& cwd);
  base::Result<schema::SessionListResponse> ListSessions(const base::Context& ctx,
                                                         const schema::SessionListRequest& req);
  base::Result<schema::LoadSessionResponse> LoadSession(const base::Context& ctx,
                                                        const std::string& session_id,
                                                        const std::string& cwd);
  base::Result<schema::ResumeSessionResponse> ResumeSession(const base::Context& ctx,
                                                            const std::string& session_id,
                                                            const std::string& cwd);
  base::Status CloseSession(const base::Context& ctx, std::string_view session_id);
  base::Status SetMode(const base::Context& ctx, const std::string& session_id,
                       const std::string& mode_id);
  base::Status SetModel(const base::Context& ctx, const std::string& session_id,
                        const std::string& model_id);
  base::Result<schema::SetSessionConfigOptionResponse> SetConfigOption(
      const base::Context& ctx, const std::string& session_id, const std::string& config_id,
      const base::JSONMap& value);
  // A prompt of one text block.
  base::Result<schema::PromptResponse> Prompt(const base::Context& ctx,
                                              const std::string& session_id,
                                              const std::string& text);
  // A prompt of content blocks, each raw JSON.
  base::Result<schema::PromptResponse> PromptParts(const base::Context& ctx,
                                                   const std::string& session_id,
                                                   const std::vector<schema::RawJson>& blocks);
  // The "session/cancel" notification.
  base::Status Cancel(const std::string& session_id);
  // The agent's own terminals.
  base::Result<schema::TerminalOutputResponse> TerminalOutput(const base::Context& ctx,
                                                              std::string_view session_id,
                                                              std::string_view terminal_id);
  base::Result<schema::TerminalWaitForExitResponse> TerminalWaitForExit(
      const base::Context& ctx, std::string_view session_id, std::string_view terminal_id);
  base::Status TerminalKill(const base::Context& ctx, std::string_view session_id,
                            std::string_view terminal_id);
  base::Status TerminalRelease(const base::Context& ctx, std::string_view session_id,
                               std::string_view terminal_id);

  // The last `n` bytes of the child's stderr that are held, trimmed; empty
  // for n <= 0.
  std::string StderrTail(int n) const;

  // Ends the connection (waiting calls fail), waits up to kReadLoopWait for
  // the read loop, then closes the process (stdin closed, its grace or
  // ctx's nearer deadline, then a kill of its group) and joins the threads.
  base::Status Close(const base::Context& ctx);

 private:
  friend std::unique_ptr<Client> NewProcessClient(
      const base::Context& ctx, std::unique_ptr<transport::stdio::Process> process, Config cfg);
  Client(const base::Context& ctx, std::unique_ptr<transport::stdio::Process> process, Config cfg);
  void run();

  std::expected<jsonrpc::PostWriteResult, jsonrpc::RPCError> handleRequest(
      const base::Context& ctx, const jsonrpc::Message& msg);
  void handleNotification(const base::Context& ctx, const jsonrpc::Message& msg);
  base::Status callEmpty(const base::Context& ctx, std::string_view method,
                         const base::Json& params);
  void appendStderr(std::string_view piece);
  void copyStderr(jsonrpc::Reader& err);
  void join();

  std::unique_ptr<transport::stdio::Process> proc_;
  const Config cfg_;
  base::Context conn_ctx_;
  std::function<void()> cancel_;
  std::unique_ptr<jsonrpc::Conn> conn_;
  base::Chan<base::Status> done_{1};

  mutable std::mutex stderr_mu_;
  std::string stderr_buf_;

  std::thread reader_;
  std::thread stderr_copier_;
};

// Starts the child (the transport's errors are returned) and its client.
base::Result<std::unique_ptr<Client>> Start(const base::Context& ctx, Config cfg);

// A client over a started process, or over none (every call then fails).
// The connection does not end with ctx (its values are kept): Close ends it.
std::unique_ptr<Client> NewProcessClient(const base::Context& ctx,
                                         std::unique_ptr<transport::stdio::Process> process,
                                         Config cfg);

}  // namespace nuvrel::acp::client
