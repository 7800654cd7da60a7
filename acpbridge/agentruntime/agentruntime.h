#pragma once
// The ACP agent that serves a client straight from the session store and the
// local runtime: sessions are stored and bound to the runtime, prompts run as
// runtime runs whose events reach the client as session updates, approvals
// become permission requests, and the live output of BASH and SPAWN calls
// streams to the client as tool call updates.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "acp/agent.h"
#include "acp/providers.h"
#include "acp/schema/initialization.h"
#include "acpbridge/projector/projector.h"
#include "acpbridge/providers/providers.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/sync/latch.h"
#include "sdk/model/message.h"
#include "sdk/runtime/runtime.h"
#include "sdk/session/service.h"
#include "sdk/session/session.h"
#include "sdk/stream/stream.h"

namespace nuvrel::acpbridge::agentruntime {

struct promptInput {
  std::string input;
  // Only when an image came with the prompt: its text and image parts in order.
  std::vector<sdk::model::ContentPart> parts;
};

// What a slash command the agent ran itself did.
struct CommandOutcome {
  std::string Message{};                // what changed, in the client's message chunk
  std::optional<std::string> ModeID{};  // the session's mode, when the command changed it
};

// Runs the slash commands the agent advertises, as the terminal UI runs
// them, instead of sending them to the model. The command provider offers it
// when it also implements this.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // `name` without its slash, lower case; `args` trimmed. None when it is no
  // command this runner runs.
  virtual base::Result<std::optional<CommandOutcome>> RunCommand(const base::Context& ctx,
                                                                 std::string_view session_id,
                                                                 std::string_view name,
                                                                 std::string_view args) = 0;
};

// The agent to run for a prompt on a session.
using BuildAgentSpecFunc = std::function<base::Result<sdk::runtime::AgentSpec>(
    const base::Context&, const sdk::session::Session&, const acp::schema::PromptRequest&)>;

struct RuntimeAgentConfig {
  std::shared_ptr<sdk::runtime::Runtime> Runtime{};         // required
  std::shared_ptr<sdk::session::Service> Sessions{};        // required
  BuildAgentSpecFunc BuildAgentSpec{};                      // required
  std::shared_ptr<const projector::Projector> Projector{};  // the event projector when null
  std::shared_ptr<acp::SessionLoader> Loader{};             // replay from Sessions when null
  std::shared_ptr<providers::ModeProvider> Modes{};
  std::shared_ptr<providers::ConfigProvider> Config{};
  std::shared_ptr<providers::ModelProvider> Models{};
  std::shared_ptr<acp::CommandProvider> Commands{};
  std::shared_ptr<acp::PromptCapabilitiesProvider> PromptCaps{};
  std::string AppName{};  // "nuvrel" when blank
  std::string UserID{};   // "acp" when blank
  std::optional<acp::schema::Implementation> AgentInfo{};
  // The delegating session when this agent runs as another's sub-agent: the
  // sessions it starts are stored as that session's, and listed to nobody.
  std::string ParentSessionID{};
};

// What the model response being streamed has shown already.
struct shownLive {
  bool text = false;     // message chunks
  bool thought = false;  // reasoning chunks
};
class RuntimeAgent final : public acp::Agent,
                           public acp::SessionListAdapter,
                           public acp::LoadSessionAdapter,
                           public acp::ResumeSessionAdapter,
                           public acp::CloseSessionAdapter,
                           public acp::SessionModeAdapter,
                           public acp::SessionConfigAdapter,
                           public acp::SessionModelAdapter,
                           public acp::SessionCommandAdapter,
                           public acp::TerminalAdapter {
 public:
  // Use New.
  explicit RuntimeAgent(RuntimeAgentConfig config);
  RuntimeAgent(const RuntimeAgent&) = delete;
  RuntimeAgent& operator=(const RuntimeAgent&) = delete;
  // Shutdown.
  ~RuntimeAgent() override;

  // Stops the terminal bridges that still stream and waits for them. Bridges
  // outlive their prompt, so the owner calls this when serving ends.
  void Shutdown();

  base::Result<acp::schema::AuthenticateResponse> Authenticate(
      const base::Context& ctx, const acp::schema::AuthenticateRequest& request) override;
  // Stops every prompt running on the session; a no-op without one.
  base::Status Cancel(const base::Context& ctx,
                      const acp::schema::CancelNotification& notification) override;
  base::Result<acp::schema::InitializeResponse> Initialize(
      const base::Context& ctx, const acp::schema::InitializeRequest& request) override;
  base::Result<acp::schema::NewSessionResponse> NewSession(
      const base::Context& ctx, const acp::schema::NewSessionRequest& request) override;
  // "end_turn", or "cancelled" once the run's context was cancelled; either
  // way only after the run has ended and let the session go. A prompt that is
  // one advertised slash command runs it instead (CommandRunner).
  base::Result<acp::schema::PromptResponse> Prompt(
      const base::Context& ctx, const acp::schema::PromptRequest& request,
      std::shared_ptr<acp::PromptCallbacks> callbacks) override;

  base::Result<acp::schema::SessionListResponse> ListSessions(
      const base::Context& ctx, const acp::schema::SessionListRequest& request) override;
  base::Result<acp::schema::LoadSessionResponse> LoadSession(
      const base::Context& ctx, const acp::schema::LoadSessionRequest& request,
      std::shared_ptr<acp::PromptCallbacks> callbacks) override;
  base::Result<acp::schema::ResumeSessionResponse> ResumeSession(
      const base::Context& ctx, const acp::schema::ResumeSessionRequest& request) override;
  // Stops the session's prompts; the stored session stays.
  base::Result<acp::schema::CloseSessionResponse> CloseSession(
      const base::Context& ctx, const acp::schema::CloseSessionRequest& request) override;
  base::Result<acp::schema::SetSessionModeResponse> SetSessionMode(
      const base::Context& ctx, const acp::schema::SetSessionModeRequest& request) override;
  base::Result<acp::schema::SetSessionConfigOptionResponse> SetSessionConfigOption(
      const base::Context& ctx, const acp::schema::SetSessionConfigOptionRequest& request) override;
  base::Result<acp::schema::SetSessionModelResponse> SetSessionModel(
      const base::Context& ctx, const acp::schema::SetSessionModelRequest& request) override;
  base::Result<std::vector<acp::schema::AvailableCommand>> AvailableCommands(
      const base::Context& ctx, std::string_view session_id) override;

  base::Status Kill(const base::Context& ctx,
                    const acp::schema::TerminalKillRequest& request) override;
  base::Result<acp::schema::TerminalOutputResponse> Output(
      const base::Context& ctx, const acp::schema::TerminalOutputRequest& request) override;
  base::Status Release(const base::Context& ctx,
                       const acp::schema::TerminalReleaseRequest& request) override;
  base::Result<acp::schema::TerminalWaitForExitResponse> WaitForExit(
      const base::Context& ctx, const acp::schema::TerminalWaitForExitRequest& request) override;

  const std::string& AppName() const { return app_name_; }
  const std::string& UserID() const { return user_id_; }

 private:
  struct bridge;

  sdk::session::SessionRef sessionRef(std::string_view session_id) const;
  base::Result<sdk::session::Session> session(const base::Context& ctx,
                                              std::string_view session_id) const;
  std::shared_ptr<sdk::stream::Service> streams() const;
  std::shared_ptr<acp::TerminalAdapter> terminalAdapter() const;
  // The task stream's own terminal id for the id a client names: a call id
  // of the session (live or stored) maps to its stream; any other id stays.
  std::string streamTerminalID(const base::Context& ctx, std::string_view session_id,
                               std::string_view terminal_id);
  // After a replay, the final update of each call the record leaves
  // unfinished that has ended since: one whose task (BASH, SPAWN, TASK) has
  // ended, as the task ended; one without a result, or whose task is gone,
  // as interrupted unless a turn of the session runs.
  base::Status replayEndedCalls(const base::Context& ctx, std::string_view session_id,
                                acp::PromptCallbacks& callbacks) const;
  // Whether a turn of the session runs, in this program or another.
  bool turnRunning(const base::Context& ctx, std::string_view session_id) const;
  // Runs a prompt that is one advertised slash command: its outcome sent as
  // updates. None when the prompt is not such a command.
  base::Result<std::optional<acp::schema::PromptResponse>> runCommand(
      const base::Context& ctx, const std::string& session_id, const promptInput& content,
      acp::PromptCallbacks* callbacks);

  // One entry per running prompt, so a cancel reaches every prompt of the
  // session and a prompt that ends removes only its own entry.
  std::uint64_t setCancel(const std::string& session_id, std::function<void()> cancel);
  void clearCancel(const std::string& session_id, std::uint64_t token);

  // Sends the event's updates, leaving out what `shown` says streamed.
  base::Status emitEvent(const base::Context& ctx, acp::PromptCallbacks* callbacks,
                         const sdk::session::Event& event, shownLive& shown) const;
  // A terminal bridge a prompt started, by session and call id.
  struct startedBridge {
    std::pair<std::string, std::string> key;
    sdk::stream::Ref ref;
    std::shared_ptr<base::Latch> done;  // set once it has sent all it will; none: not running
  };
  void maybeStartTerminalBridge(const std::shared_ptr<acp::PromptCallbacks>& callbacks,
                                const std::string& prompt_session_id,
                                const sdk::session::Event& event,
                                std::vector<startedBridge>& started);
  // Before the final status of a call whose command has ended: waits until
  // the call's bridge has sent the command's output and exit, so the client
  // never sees them after the call's end.
  void settleTerminalBridge(const base::Context& ctx,
                            const std::shared_ptr<acp::PromptCallbacks>& callbacks,
                            const std::string& prompt_session_id, const sdk::session::Event& event,
                            std::vector<startedBridge>& started);
  void streamTerminalToACP(const base::Context& ctx,
                           const std::weak_ptr<acp::PromptCallbacks>& callbacks,
                           const std::string& session_id, const std::string& tool_call_id,
                           const sdk::stream::Ref& ref) const;

  std::shared_ptr<sdk::runtime::Runtime> runtime_;
  std::shared_ptr<sdk::session::Service> sessions_;
  BuildAgentSpecFunc build_agent_spec_;
  std::shared_ptr<const projector::Projector> projector_;
  std::shared_ptr<acp::SessionLoader> loader_;
  std::shared_ptr<providers::ModeProvider> modes_;
  std::shared_ptr<providers::ConfigProvider> config_;
  std::shared_ptr<providers::ModelProvider> models_;
  std::shared_ptr<acp::CommandProvider> commands_;
  std::shared_ptr<acp::PromptCapabilitiesProvider> prompt_caps_;
  std::string app_name_;
  std::string user_id_;
  std::string parent_session_id_;
  acp::schema::Implementation agent_info_;

  std::mutex mu_;  // guards cancels_ and next_token_ only; never held while calling out
  std::map<std::string, std::map<std::uint64_t, std::function<void()>>> cancels_;
  std::uint64_t next_token_ = 0;

  // The bridges' own context, cancelled by Shutdown.
  base::Context bridge_ctx_;
  std::function<void()> stop_bridges_;
  mutable std::mutex bridges_mu_;
  std::vector<std::unique_ptr<bridge>> bridges_;
  // The stream behind each call's terminal, by session and call id: the
  // client knows a terminal by the id of the call that announced it. Calls
  // of this connection and stored calls a client has asked about.
  std::map<std::pair<std::string, std::string>, std::string> terminals_;
  bool shut_down_ = false;
};

// Errors, in this order: "acpbridge/agentruntime: runtime is required",
// "... session service is required", "... agent spec builder is required".
base::Result<std::shared_ptr<RuntimeAgent>> New(RuntimeAgentConfig config);

// ---------------------------------------------------------------------------
// The pure steps

// A copy with name, title and version trimmed; a blank name is `app_name`,
// a blank version the program's.
acp::schema::Implementation normalizeAgentInfo(
    const std::optional<acp::schema::Implementation>& info, std::string_view app_name);

// The text blocks joined by line feeds, and the image blocks as parts;
// a resource link counts as the text "[name](uri)", an embedded text
// resource as its text inside <resource uri="..."> and </resource> (a binary
// one as a link to its URI); audio is left out. Errors:
// "acpbridge/agentruntime: decode prompt content: %w" for a block that is
// not an object of text keys, "acpbridge/agentruntime: image prompt content
// requires inline data" for an image given by uri alone.
base::Result<promptInput> promptContent(const std::vector<acp::schema::RawJson>& blocks);

// The MIME type and payload of image data that may be a base64 data URL;
// "image/png" when no type is known.
std::pair<std::string, std::string> splitDataURL(std::string_view mime_type, std::string_view data);

// The last live chunk sent, to drop an identical one that follows.
struct liveChunkFingerprint {
  std::string update_type;
  std::string text;
  friend bool operator==(const liveChunkFingerprint&, const liveChunkFingerprint&) = default;
};
// Only for live message and thought chunks whose trimmed text has at least
// 12 code points: shorter ones are always sent.
std::optional<liveChunkFingerprint> liveChunkFingerprintForEvent(const sdk::session::Event& event);
// The canonical event of a model response: its answer, or its first tool
// call, which carries the text and reasoning written before the calls.
bool isModelResponse(const sdk::session::Event& event);
// A message or thought chunk of a model response whose kind already streamed.
bool alreadyShown(const acp::schema::SessionNotification& notification, const shownLive& shown);

// The last update of a call whose terminal closed: "completed", or "failed"
// for a non-zero exit code or a result whose "state" is one a call fails in
// (failed, cancelled, interrupted...), with "terminal_exit" in _meta; a result becomes
// the raw output, and a sub-agent's answer ("result") is shown as text
// beside the terminal (a command's, whose result holds its exit code, is
// not: its terminal shows it).
acp::schema::ToolCallUpdate terminalEndUpdate(std::string_view call_id,
                                              std::optional<std::int64_t> exit_code,
                                              const base::JSONMap& result);

// Whether the client's answer approves: "selected" with an offered option
// whose kind begins with "allow".
bool approvedByAnswer(const acp::schema::RequestPermissionResponse& answer,
                      const std::vector<acp::schema::PermissionOption>& offered);

// The runtime's approvals asked of the client of one prompt. The runtime may
// keep it after the prompt has returned, so it does not keep the connection
// (which owns the agent and so the runtime) alive: once the connection is
// gone nothing is approved.
class approvalRequester final : public sdk::runtime::ApprovalRequester {
 public:
  explicit approvalRequester(const std::shared_ptr<acp::PromptCallbacks>& callbacks)
      : callbacks_(callbacks) {}
  base::Result<sdk::runtime::ApprovalResponse> RequestApproval(
      const base::Context& ctx, const sdk::runtime::ApprovalRequest& request) override;

 private:
  std::weak_ptr<acp::PromptCallbacks> callbacks_;
};

}  // namespace nuvrel::acpbridge::agentruntime
