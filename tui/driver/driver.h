#pragma once
// The one contract between the interactive terminal UI and the rest of the
// program: the Driver the UI runs turns, sessions, models, sandbox and agents
// through, the Turn it reads a running turn's events from, and the plain
// records the two exchange. Declarations only; the UI depends on this and
// never on a concrete driver.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/sync/chan.h"
#include "base/time/time.h"
#include "gateway/core/event.h"
#include "gateway/core/turn.h"
#include "sdk/session/session.h"

namespace nuvrel::tui::driver {

// ---------------------------------------------------------------------------
// Records. All are plain values; none refers back into the driver.

// How a submitted line is shown and run. The driver passes it on as turn
// metadata and gives it no meaning of its own.
using SubmissionMode = std::string;
inline constexpr char kSubmissionNormal[] = "";
// A side question shown in an overlay and kept out of the input history.
inline constexpr char kSubmissionOverlay[] = "overlay";

struct Attachment {
  std::string Name{};
  std::int64_t Offset = 0;  // of the attachment's token in the line, in characters
};

struct Submission {
  std::string Text{};         // the line as entered
  std::string DisplayText{};  // what to show when it differs from Text
  SubmissionMode Mode{};
  std::vector<Attachment> Attachments{};  // not forwarded to the turn
};

// What the status line, the footer and /status show.
struct StatusSnapshot {
  std::string SessionID{};  // empty without a session
  std::string Workspace{};
  std::string StoreDir{};
  std::string Model{};  // alias or name, then " [effort]" unless the effort is "none"
  std::string ReasoningEffort{};
  std::string Provider{};  // "acp" while an external agent controls the session
  std::string ModelName{};
  std::string ModeLabel{};
  std::string SessionMode{};  // "auto-review", "manual"
  std::string SandboxType{};
  std::string SandboxRequestedBackend{};  // "auto" when nothing was asked for
  std::string SandboxResolvedBackend{};
  std::string Route{};  // "host" when commands are not confined
  std::string FallbackReason{};
  std::string SecuritySummary{};
  bool MissingAPIKey = false;
  bool HostExecution = false;
  bool FullAccessMode = false;
  std::string Surface{};  // the driver's binding key
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;  // reserved
  std::int64_t TotalTokens = 0;
  std::int64_t ContextWindowTokens = 0;
  std::int64_t SessionInputTokens = 0;
  std::int64_t SessionCachedInputTokens = 0;
  std::int64_t SessionOutputTokens = 0;
  std::int64_t SessionTotalTokens = 0;
  bool Running = false;  // reserved: the UI keeps its own running state

  friend bool operator==(const StatusSnapshot&, const StatusSnapshot&) = default;
};

// What the /connect wizard hands to Connect.
struct ConnectConfig {
  std::string Provider{};
  std::string EndpointID{};
  std::string Model{};
  std::string BaseURL{};                       // empty: the provider's or endpoint's default
  std::int64_t TimeoutSeconds = 0;             // <= 0: 60 s
  std::string APIKey{};                        // "env:NAME" or "$NAME" names a variable instead
  std::string TokenEnv{};                      // the variable that holds the key
  std::string AuthType{};                      // api_key, bearer_token, oauth_token or none
  std::int64_t ContextWindowTokens = 0;        // <= 0: the catalog's
  std::int64_t MaxOutputTokens = 0;            // <= 0: the catalog's
  std::string ReasoningEffort{};               // empty: the catalog's
  std::vector<std::string> ReasoningLevels{};  // empty: the catalog's

  friend bool operator==(const ConnectConfig&, const ConnectConfig&) = default;
};

// A name a variable can have ([A-Za-z_][A-Za-z0-9_]*). Anything else in the
// place of the key's variable is most likely the key itself, typed one word
// too early: it must be neither stored nor shown.
inline bool IsTokenEnvName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}
// The refusal of any other name; it never repeats the refused text.
inline constexpr char kTokenEnvNameRule[] =
    "the key's variable must be a name of letters, digits and _ (such as OPENAI_API_KEY)";

// A registered external ACP agent.
struct AgentCandidate {
  std::string Name{};
  std::string Description{};

  friend bool operator==(const AgentCandidate&, const AgentCandidate&) = default;
};

struct AgentAddOptions {
  bool Install = false;  // install the agent's package before registering it
};

// An external agent attached to the session as a side participant.
struct AgentParticipantSnapshot {
  std::string ID{};
  std::string Label{};      // its handle; the id when it has none
  std::string AgentName{};  // else the label, else the id
  std::string Kind{};
  std::string Role{};
  std::string SessionID{};  // the agent's own session id

  friend bool operator==(const AgentParticipantSnapshot&,
                         const AgentParticipantSnapshot&) = default;
};

// A completion row for a slash-command argument.
struct SlashArgCandidate {
  std::string Value{};
  std::string Display{};
  std::string Detail{};
  // Choosing the row needs no key: usable credentials are configured already.
  bool NoAuth = false;

  friend bool operator==(const SlashArgCandidate&, const SlashArgCandidate&) = default;
};

// What /agent shows.
struct AgentStatusSnapshot {
  std::string SessionID{};
  std::string ControllerKind{};  // "kernel" or "acp"
  std::string ControllerLabel{};
  std::string ControllerEpoch{};
  std::string ControllerModel{};
  std::string ControllerReasoningEffort{};
  std::vector<std::string> ControllerCommands{};
  std::vector<SlashArgCandidate> ControllerModels{};
  std::vector<SlashArgCandidate> ControllerEfforts{};
  bool HasActiveTurn = false;
  std::vector<AgentCandidate> AvailableAgents{};
  std::vector<AgentParticipantSnapshot> Participants{};  // side participants only

  friend bool operator==(const AgentStatusSnapshot&, const AgentStatusSnapshot&) = default;
};

// A completion row for files, mentions and skills.
struct CompletionCandidate {
  std::string Value{};
  std::string Display{};
  std::string Detail{};  // for files "file" or "directory"
  std::string Path{};    // empty for mentions

  friend bool operator==(const CompletionCandidate&, const CompletionCandidate&) = default;
};

// A session offered by /resume.
struct ResumeCandidate {
  std::string SessionID{};
  std::string Title{};
  std::string Prompt{};  // short text that identifies the conversation
  std::string Model{};   // the model alias the session's state stores
  std::string Workspace{};
  std::string Age{};  // "" when unknown, "just now", or "1h5m0s ago"
  base::Time UpdatedAt{};

  friend bool operator==(const ResumeCandidate&, const ResumeCandidate&) = default;
};

// ---------------------------------------------------------------------------
// Interfaces

// One running turn as the UI sees it. Events has one reader; Submit and
// Cancel may be called from other threads while it blocks.
class Turn {
 public:
  virtual ~Turn() = default;
  // Asks the turn to stop; false when it was cancelled already.
  virtual bool Cancel() = 0;
  // Releases the turn; called once, after the event queue closed.
  virtual base::Status Close() = 0;
  // The turn's events in order; closed when the turn has ended.
  virtual base::Chan<gateway::core::EventEnvelope>& Events() = 0;
  virtual std::string HandleID() const = 0;
  virtual std::string RunID() const = 0;
  virtual sdk::session::SessionRef SessionRef() const = 0;
  // Answers the pending approval (kind "approval" with a decision) or passes
  // further input to the running turn.
  virtual base::Status Submit(const base::Context& ctx,
                              const gateway::core::SubmitRequest& request) = 0;
  virtual std::string TurnID() const = 0;
};

// Everything the terminal UI asks of the rest of the program. Any operation
// may be called from any thread at any time. Operations marked "starts a
// session" first start one when the driver has none. Every error is a message
// for the user.
class Driver {
 public:
  virtual ~Driver() = default;

  // Registers the built-in agent without installing it; the fresh status.
  virtual base::Result<AgentStatusSnapshot> AddAgent(const base::Context& ctx,
                                                     const std::string& name) = 0;
  // With Install the install runs first, and Interrupt stops it.
  virtual base::Result<AgentStatusSnapshot> AddAgentWithOptions(const base::Context& ctx,
                                                                const std::string& name,
                                                                const AgentAddOptions& options) = 0;
  // Without a session only AvailableAgents is filled.
  virtual base::Result<AgentStatusSnapshot> AgentStatus(const base::Context& ctx) = 0;
  // Compacts the current session now; an error without one.
  virtual base::Status Compact(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<CompletionCandidate>> CompleteFile(const base::Context& ctx,
                                                                      const std::string& query,
                                                                      int limit) = 0;
  // Handles of the session's side sub-agents; empty without a session.
  virtual base::Result<std::vector<CompletionCandidate>> CompleteMention(const base::Context& ctx,
                                                                         const std::string& query,
                                                                         int limit) = 0;
  virtual base::Result<std::vector<ResumeCandidate>> CompleteResume(const base::Context& ctx,
                                                                    const std::string& query,
                                                                    int limit) = 0;
  virtual base::Result<std::vector<CompletionCandidate>> CompleteSkill(const base::Context& ctx,
                                                                       const std::string& query,
                                                                       int limit) = 0;
  // Argument rows of the named slash command, the /connect wizard's fields too.
  virtual base::Result<std::vector<SlashArgCandidate>> CompleteSlashArg(const base::Context& ctx,
                                                                        const std::string& command,
                                                                        const std::string& query,
                                                                        int limit) = 0;
  // Saves the provider and model and switches the session to it.
  virtual base::Result<StatusSnapshot> Connect(const base::Context& ctx,
                                               const ConnectConfig& config) = 0;
  // Prompts the side sub-agent with that handle (starts a session).
  virtual base::Result<std::shared_ptr<Turn>> ContinueSubagent(const base::Context& ctx,
                                                               const std::string& handle,
                                                               const std::string& prompt) = 0;
  // The next session mode (starts a session).
  virtual base::Result<StatusSnapshot> CycleSessionMode(const base::Context& ctx) = 0;
  // Removes a configured model (starts a session).
  virtual base::Status DeleteModel(const base::Context& ctx, const std::string& alias) = 0;
  // Hands the session to the named agent, or back to local control for "",
  // "local", "main" or "kernel" (starts a session).
  virtual base::Result<AgentStatusSnapshot> HandoffAgent(const base::Context& ctx,
                                                         const std::string& name) = 0;
  // Stops the session's running turn and any interruptible command.
  virtual base::Status Interrupt(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<AgentCandidate>> ListAgents(const base::Context& ctx,
                                                               int limit) = 0;
  // Recent sessions of this workspace.
  virtual base::Result<std::vector<ResumeCandidate>> ListSessions(const base::Context& ctx,
                                                                  int limit) = 0;
  // Starts a fresh session and makes it current.
  virtual base::Result<sdk::session::Session> NewSession(const base::Context& ctx) = 0;
  // Refused while an external agent controls the session.
  virtual base::Result<AgentStatusSnapshot> RemoveAgent(const base::Context& ctx,
                                                        const std::string& name) = 0;
  // The current session's stored events, for redrawing the transcript.
  virtual base::Result<std::vector<gateway::core::EventEnvelope>> ReplayEvents(
      const base::Context& ctx) = 0;
  virtual base::Result<sdk::session::Session> ResumeSession(const base::Context& ctx,
                                                            const std::string& session_id) = 0;
  virtual base::Result<StatusSnapshot> SetSandboxBackend(const base::Context& ctx,
                                                         const std::string& backend) = 0;
  // Sets the session's mode by name (starts a session).
  virtual base::Result<StatusSnapshot> SetSandboxMode(const base::Context& ctx,
                                                      const std::string& mode) = 0;
  // Attaches the agent as a side sub-agent and prompts it (starts a session).
  virtual base::Result<std::shared_ptr<Turn>> StartAgentSubagent(const base::Context& ctx,
                                                                 const std::string& agent,
                                                                 const std::string& prompt) = 0;
  // Never starts a session.
  virtual base::Result<StatusSnapshot> Status(const base::Context& ctx) = 0;
  // Begins a turn with the line (starts a session). No Turn and no error
  // means there is nothing to follow.
  virtual base::Result<std::shared_ptr<Turn>> Submit(const base::Context& ctx,
                                                     const Submission& submission) = 0;
  // The first further argument, when given, is a reasoning level (starts a session).
  virtual base::Result<StatusSnapshot> UseModel(const base::Context& ctx, const std::string& alias,
                                                const std::vector<std::string>& args) = 0;
  // Trimmed; empty when unknown.
  virtual std::string WorkspaceDir() const = 0;
};

// A capability a driver may also offer, found with dynamic_pointer_cast: the
// live output of a running task. Given the running tool's event, a queue of
// the task's output as events of the same turn, closed when the subscription
// ends (read it to the end or cancel the context); null when nothing was
// started.
class StreamDriver {
 public:
  virtual ~StreamDriver() = default;
  virtual std::shared_ptr<base::Chan<gateway::core::EventEnvelope>> SubscribeStream(
      const base::Context& ctx, const gateway::core::EventEnvelope& envelope) = 0;
};

}  // namespace nuvrel::tui::driver
