#pragma once
// GatewayDriver: the terminal UI's driver over the gateway and the local
// stack. It keeps one current session, begins turns in it and hands their
// event queues to the UI, interrupts them, and starts, resumes, lists,
// replays and compacts sessions.
//
// One lock, mu_, guards the fields; it is held only to read or write them,
// never while the gateway, the stack or a cancel function is called. A
// second lock, session_start_mu_, is held only while a first use starts the
// session, so that concurrent first uses share one session.
//
// Each live task-output subscription runs on a task of its own; the driver
// ends them all and waits for them when it goes away.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "base/sync/chan.h"
#include "base/sync/task_group.h"
#include "base/time/time.h"
#include "gateway/core/stream_projection.h"
#include "gateway/core/turn.h"
#include "sdk/controller/controller.h"
#include "sdk/session/service.h"
#include "sdk/session/session.h"
#include "sdk/stream/stream.h"
#include "tui/driver/driver.h"
#include "tui/gatewaydriver/driver_stack.h"
#include "tui/gatewaydriver/status.h"

namespace nuvrel::tui::gatewaydriver {

// The binding key, and surface name, of the terminal UI.
inline constexpr char kDefaultBindingKey[] = "cli-tui";
inline constexpr char kDefaultSessionMode[] = "auto-review";
inline constexpr char kDefaultSandboxType[] = "auto";
// The turn metadata every submitted line carries.
inline constexpr char kMetaSubmissionMode[] = "submission_mode";
inline constexpr char kMetaDisplayText[] = "display_text";
// How long listing the sessions to resume may take, loads included.
inline constexpr std::chrono::milliseconds kListSessionsBudget{250};

// The Turn over one gateway turn handle: every operation forwards to it.
class gatewayTurn final : public driver::Turn {
 public:
  explicit gatewayTurn(std::shared_ptr<gateway::core::TurnHandle> handle)
      : handle_(std::move(handle)) {}

  bool Cancel() override { return handle_->Cancel(); }
  base::Status Close() override { return handle_->Close(); }
  base::Chan<gateway::core::EventEnvelope>& Events() override { return handle_->Events(); }
  std::string HandleID() const override { return handle_->HandleID(); }
  std::string RunID() const override { return handle_->RunID(); }
  sdk::session::SessionRef SessionRef() const override { return handle_->SessionRef(); }
  base::Status Submit(const base::Context& ctx,
                      const gateway::core::SubmitRequest& request) override {
    return handle_->Submit(ctx, request);
  }
  std::string TurnID() const override { return handle_->TurnID(); }

 private:
  std::shared_ptr<gateway::core::TurnHandle> handle_;
};

// Loads one session; the stack's session store serves as one.
class resumeSessionLoader {
 public:
  virtual ~resumeSessionLoader() = default;
  virtual base::Result<sdk::session::LoadedSession> LoadSession(
      const base::Context& ctx, const sdk::session::LoadSessionRequest& request) = 0;
};

// A SPAWN call that a task belongs to, so a later TASK call's output shows
// under the SPAWN's panel.
struct terminalStreamParent {
  std::string CallID{};
  std::string ToolName{};
  base::JSONMap RawInput{};
};

class GatewayDriver final : public driver::Driver, public driver::StreamDriver {
 public:
  // Use NewGatewayDriver.
  GatewayDriver(std::shared_ptr<const DriverStack> stack, std::string binding_key,
                std::string model_text, std::string sandbox_type);
  GatewayDriver(const GatewayDriver&) = delete;
  GatewayDriver& operator=(const GatewayDriver&) = delete;
  // Cancels the live subscriptions and waits for their tasks.
  ~GatewayDriver() override;

  // ---- Sessions, turns and interrupts

  // Starts a session first when there is none. The line is trimmed and
  // begun on the gateway under the binding key as surface, with exactly the
  // metadata "submission_mode" and "display_text"; attachments are not
  // forwarded. A refusal (a turn already running) comes back unchanged and
  // nothing is queued or retried.
  base::Result<std::shared_ptr<driver::Turn>> Submit(const base::Context& ctx,
                                                     const driver::Submission& submission) override;
  // Cancels the running interruptible command, then the session's turn. No
  // error once a command was cancelled, whatever the gateway says.
  base::Status Interrupt(const base::Context& ctx) override;
  base::Result<sdk::session::Session> NewSession(const base::Context& ctx) override;
  // A blank id resumes the most recent other session.
  base::Result<sdk::session::Session> ResumeSession(const base::Context& ctx,
                                                    const std::string& session_id) override;
  // At most 250 ms, loads included; the limit is 8 below 1 and at most 50.
  // The sessions of the workspace key, those of the folder WorkspaceDir
  // names first.
  base::Result<std::vector<driver::ResumeCandidate>> ListSessions(const base::Context& ctx,
                                                                  int limit) override;
  base::Result<std::vector<gateway::core::EventEnvelope>> ReplayEvents(
      const base::Context& ctx) override;
  base::Status Compact(const base::Context& ctx) override;
  // The current session's folder, where its tools work; the stack's before
  // there is a session or when the session names none.
  std::string WorkspaceDir() const override;

  // ---- Status

  // Never starts a session. Fails only when the controlling agent's status
  // fails; any other source that fails leaves what the earlier ones gave.
  base::Result<driver::StatusSnapshot> Status(const base::Context& ctx) override;

  // ---- Completion sources: rows ready to show, the limit 8 below 1 and at
  // most 50. Shown texts are made safe; inserted values stay exact.

  // Workspace files and directories, best first; walks for at most 150 ms.
  base::Result<std::vector<driver::CompletionCandidate>> CompleteFile(const base::Context& ctx,
                                                                      const std::string& query,
                                                                      int limit) override;
  // Handles of the session's side agents, in the session's order; no rows
  // without a session.
  base::Result<std::vector<driver::CompletionCandidate>> CompleteMention(const base::Context& ctx,
                                                                         const std::string& query,
                                                                         int limit) override;
  // Sessions to resume that match, in the order ListSessions gives.
  base::Result<std::vector<driver::ResumeCandidate>> CompleteResume(const base::Context& ctx,
                                                                    const std::string& query,
                                                                    int limit) override;
  // Skills of the home and workspace skill directories, best first.
  base::Result<std::vector<driver::CompletionCandidate>> CompleteSkill(const base::Context& ctx,
                                                                       const std::string& query,
                                                                       int limit) override;

  // ---- Provider connection

  // Completes the provider, fills what the request leaves out from the
  // catalog, signs in to CodeFree (a browser login that may wait up to
  // 300 s, ended by `ctx`), stores the model as the default and switches the
  // current session to it. Answers the status after the change.
  base::Result<driver::StatusSnapshot> Connect(const base::Context& ctx,
                                               const driver::ConnectConfig& config) override;
  // Argument rows of a slash command; the /connect wizard's steps are
  // "connect" and "connect-<step>:<payload>". Its model step for CodeFree
  // may wait for a browser login until `ctx` ends.
  base::Result<std::vector<driver::SlashArgCandidate>> CompleteSlashArg(const base::Context& ctx,
                                                                        const std::string& command,
                                                                        const std::string& query,
                                                                        int limit) override;
  // Whether a stored model of `provider` already connects to `base_url`
  // (compared without case and trailing "/"), so its credentials can serve
  // a new model.
  bool hasReusableConnectAuth(const base::Context& ctx, std::string_view provider,
                              std::string_view base_url) const;

  // ---- Models, session mode and sandbox. Each lets the stack make the
  // change first and only then updates the display texts, so a failed call
  // leaves them as they were.

  // A stored model (the first argument, when given, is a reasoning level the
  // model must offer; none clears the session's level), or, while an
  // external agent controls the session, that agent's model as typed.
  // Starts a session. Answers the status after the change.
  base::Result<driver::StatusSnapshot> UseModel(const base::Context& ctx, const std::string& alias,
                                                const std::vector<std::string>& args) override;
  // Removes a stored model; the default model text becomes the stack's new
  // default. Starts a session.
  base::Status DeleteModel(const base::Context& ctx, const std::string& alias) override;
  // The stack's next mode: "auto-review" after "manual", "manual" after
  // anything else. Starts a session.
  base::Result<driver::StatusSnapshot> CycleSessionMode(const base::Context& ctx) override;
  // The stack reads the mode ("manual", anything else is "auto-review"); the
  // snapshot shows the mode set. Starts a session.
  base::Result<driver::StatusSnapshot> SetSandboxMode(const base::Context& ctx,
                                                      const std::string& mode) override;
  // Needs no session; an unknown backend is the stack's error.
  base::Result<driver::StatusSnapshot> SetSandboxBackend(const base::Context& ctx,
                                                         const std::string& backend) override;

  // The id of the stored model `typed` names: trimmed and lower-cased, an
  // exact id first, then a unique alias, then a unique beginning of an id or
  // alias. Errors quote the lower-cased text.
  base::Result<std::string> resolveStoredModelAlias(const base::Context& ctx,
                                                    const std::string& typed) const;
  // Whether the stored model `alias` offers `level` (ignoring case); false
  // for a model the stack does not know.
  bool modelAliasSupportsReasoningLevel(const std::string& alias, const std::string& level) const;

  // ---- Live task output

  // The output of the running BASH, SPAWN or TASK tool that `envelope`
  // reports, as events of the same turn, on a queue of 32 that blocks while
  // the reader lags; closed when the stream ends, fails or `ctx` ends. Null
  // when the event names no running task, there is no stream service, or
  // the same stream is already followed for the same call. A TASK call on a
  // task a SPAWN started continues under the SPAWN's call.
  std::shared_ptr<base::Chan<gateway::core::EventEnvelope>> SubscribeStream(
      const base::Context& ctx, const gateway::core::EventEnvelope& envelope) override;
  // Ties a TASK request to the SPAWN call its task belongs to, or records a
  // SPAWN request as the parent of its task and terminal.
  void bindTerminalStreamRequest(gateway::core::StreamRequest& request);

  // ---- External agents. Texts an agent reports about itself are made safe
  // to show; ids and inserted values stay exact.

  // Registers a built-in agent; with Install, its package is installed
  // first as a command Interrupt can stop ("context canceled").
  base::Result<driver::AgentStatusSnapshot> AddAgent(const base::Context& ctx,
                                                     const std::string& name) override;
  base::Result<driver::AgentStatusSnapshot> AddAgentWithOptions(
      const base::Context& ctx, const std::string& name,
      const driver::AgentAddOptions& options) override;
  // The registered agents always; without a session nothing else, and no
  // session is started.
  base::Result<driver::AgentStatusSnapshot> AgentStatus(const base::Context& ctx) override;
  // Prompts an attached side agent found by handle, label, id or session id.
  base::Result<std::shared_ptr<driver::Turn>> ContinueSubagent(const base::Context& ctx,
                                                               const std::string& handle,
                                                               const std::string& prompt) override;
  // "", "local", "main" or "kernel" (any case) hand control back to the
  // local kernel; anything else names a registered agent.
  base::Result<driver::AgentStatusSnapshot> HandoffAgent(const base::Context& ctx,
                                                         const std::string& name) override;
  // The limit is 8 below 1 and at most 50.
  base::Result<std::vector<driver::AgentCandidate>> ListAgents(const base::Context& ctx,
                                                               int limit) override;
  // Refused while an external agent controls the session.
  base::Result<driver::AgentStatusSnapshot> RemoveAgent(const base::Context& ctx,
                                                        const std::string& name) override;
  // Attaches the agent beside the controller under the next free "@" handle
  // and prompts it; a refused prompt detaches it again.
  base::Result<std::shared_ptr<driver::Turn>> StartAgentSubagent(
      const base::Context& ctx, const std::string& agent, const std::string& prompt) override;

  // "@" and a handle that no participant of session `ref` uses.
  std::string allocateSideAgentLabel(const base::Context& ctx, std::string_view agent,
                                     const sdk::session::SessionRef& ref) const;
  // The id of the external participant of `ref` whose id, label (with or
  // without "@") or session id is `typed`, else the one they all begin.
  base::Result<std::string> resolveParticipantID(const base::Context& ctx, std::string_view typed,
                                                 const sdk::session::SessionRef& ref) const;
  // Detaches a side agent whose first prompt failed, even once `ctx` ended.
  base::Status detachSideAgentAfterPromptFailure(const base::Context& ctx,
                                                 std::string_view participant_id,
                                                 const sdk::session::SessionRef& ref);

  // ---- Slash-argument sources

  // Stored models whose alias or id the query begins.
  base::Result<std::vector<driver::SlashArgCandidate>> completeModelAliases(
      const base::Context& ctx, std::string_view query, int limit) const;
  // The reasoning levels of the stored model `alias` names; none when it
  // names none.
  std::vector<driver::SlashArgCandidate> completeModelReasoningLevels(const base::Context& ctx,
                                                                      std::string_view alias,
                                                                      std::string_view query,
                                                                      int limit) const;

  // ---- For the driver's own operations

  // A copy of the current session, if there is one.
  std::optional<sdk::session::Session> currentSession() const;
  // The current session, started first when there is none.
  base::Result<sdk::session::Session> ensureSession(const base::Context& ctx);

  // The status of the external agent that controls the current session;
  // nothing while the session is controlled locally or there is none. The
  // stack's failure to answer is the error.
  base::Result<std::optional<sdk::controller::ControllerStatus>> activeACPControllerStatus(
      const base::Context& ctx) const;
  // The token usage summed over the stored events of session `ref`; zeros
  // without a session store or a session id.
  base::Result<gateway::core::UsageSnapshot> sessionTokenUsage(
      const base::Context& ctx, const sdk::session::SessionRef& ref) const;

  // Starts a command that Interrupt can stop: a context derived from `ctx`
  // and the done function the caller must call once when the command ended.
  std::pair<base::Context, std::function<void()>> beginInterruptibleCommand(
      const base::Context& ctx);
  // The running interruptible command's cancel function, if any.
  std::function<void()> activeCommandInterrupt() const;

  // Recomputes the model, session-mode and sandbox texts shown for `session`.
  void refreshSessionDisplay(const base::Context& ctx, const sdk::session::Session& session);

  struct displayTexts {
    std::string Model;
    std::string SessionMode;
    std::string Sandbox;

    friend bool operator==(const displayTexts&, const displayTexts&) = default;
  };
  // The defaults of the three texts, read together.
  displayTexts defaultDisplays() const;
  // The texts last computed, read together.
  displayTexts currentDisplays() const;

  // Makes `session` current and leaves the display texts as they are.
  void keepSession(const sdk::session::Session& session);
  // Makes `session` current and recomputes its display texts.
  void adoptSession(const base::Context& ctx, const sdk::session::Session& session);

  const std::string& bindingKey() const { return binding_key_; }
  const std::shared_ptr<const DriverStack>& stack() const { return stack_; }

 private:
  // The first parent entry of the request's keys with a call id. Called
  // with mu_ held.
  std::optional<terminalStreamParent> lookupTerminalStreamParentLocked(
      const gateway::core::StreamRequest& request) const;
  // Follows the stream onto `queue` until it ends or `ctx` does.
  static void runStreamSubscription(const base::Context& ctx, sdk::stream::Service& streams,
                                    const gateway::core::StreamRequest& request,
                                    base::Chan<gateway::core::EventEnvelope>& queue);

  // activeACPControllerStatus for a session read before.
  base::Result<std::optional<sdk::controller::ControllerStatus>> controllerStatusOf(
      const base::Context& ctx, const std::optional<sdk::session::Session>& session) const;

  const std::shared_ptr<const DriverStack> stack_;  // never null, never replaced
  const std::string binding_key_;

  // Held only while a first use starts the session; never together with mu_.
  std::mutex session_start_mu_;

  // The token sums of the session last asked about, kept between ticks.
  mutable std::mutex tally_mu_;
  mutable sessionTokenTally token_tally_;

  mutable std::mutex mu_;
  sdk::session::Session session_;
  bool has_session_ = false;
  std::string default_model_text_;
  std::string model_text_;
  const std::string default_session_mode_ = kDefaultSessionMode;
  std::string session_mode_ = kDefaultSessionMode;
  std::string default_sandbox_type_;
  std::string sandbox_type_;
  std::uint64_t active_command_id_ = 0;
  std::function<void()> active_command_cancel_;
  // Live subscription keys, each with the function that ends it.
  std::map<std::string, std::function<void()>> stream_subscriptions_;
  // SPAWN calls by parent key; only added or replaced.
  std::map<std::string, terminalStreamParent> stream_parents_;

  // Last, so that its tasks are gone before the fields they use.
  base::TaskGroup stream_tasks_;
};

// Builds the driver over `stack`. The binding key is trimmed ("cli-tui" when
// blank); a non-blank session id is started or reopened at once, and its
// error fails construction. Fails with "tui/gatewaydriver: stack is
// required" without a stack.
base::Result<std::shared_ptr<GatewayDriver>> NewGatewayDriver(const base::Context& ctx,
                                                              std::shared_ptr<DriverStack> stack,
                                                              const std::string& session_id,
                                                              const std::string& binding_key,
                                                              const std::string& model_text);

// "tui/gatewaydriver: gateway is unavailable": the stack has no gateway.
const base::Error& errGatewayUnavailable();

// A context for a completion source: it ends after `timeout` unless `ctx`
// ends sooner; only cancellable for a timeout of 0 or less. The caller calls
// the cancel function when done.
std::pair<base::Context, std::function<void()>> completionContext(const base::Context& ctx,
                                                                  std::chrono::nanoseconds timeout);

// The row of one listed session: the summary's values, then, when the
// loader can load the session, its title, working directory and model
// alias. A failed load keeps the summary's values and reports nothing.
driver::ResumeCandidate enrichResumeCandidate(const base::Context& ctx, resumeSessionLoader* loader,
                                              const sdk::session::SessionSummary& summary);

// Whether two working directories name one folder, compared lexically after
// trimming and cleaning; a blank one is the same only as another blank one.
bool sameFolder(std::string_view a, std::string_view b);

// How long ago `t` was, rounded to the minute: "" for the zero time, "just
// now" under a minute and for the future, else "1h5m0s ago".
std::string humanAge(base::Time t);
std::string humanAge(base::Time t, base::Time now);

}  // namespace nuvrel::tui::gatewaydriver
