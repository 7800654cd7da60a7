#pragma once
// The contract between the control plane, which hands a session to an external
// ACP agent and takes it back, attaches side participants and prompts them,
// and the back end that drives those agents: the Backend and TurnHandle
// interfaces, the requests and results crossing them, the approval, status and
// configuration capabilities, and one normalising function per request, which
// the back end applies on entry.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "base/sync/seq.h"
#include "base/time/time.h"
#include "sdk/model/message.h"
#include "sdk/session/session.h"
#include "sdk/subagent/subagent.h"

namespace nuvrel::sdk::controller {

class ApprovalRequester;
class TurnHandle;

// ---------------------------------------------------------------------------
// Requests

struct HandoffRequest {
  session::SessionRef SessionRef{};
  session::Session Session{};  // its header as the caller knows it
  std::string Agent{};         // registered name of the ACP agent to take control
  std::string Source{};        // what asked for the handoff
  std::string Reason{};
  std::string ContextPrelude{};     // context for the agent before its first prompt
  std::int64_t ContextSyncSeq = 0;  // synchronisation mark of that context

  friend bool operator==(const HandoffRequest&, const HandoffRequest&) = default;
};

struct AttachRequest {
  session::SessionRef SessionRef{};
  session::Session Session{};
  std::string Agent{};
  session::ParticipantRole Role{};  // "sidecar" or "delegated"
  std::string Source{};
  std::string Label{};

  friend bool operator==(const AttachRequest&, const AttachRequest&) = default;
};

struct DetachRequest {
  session::SessionRef SessionRef{};
  session::Session Session{};
  std::string ParticipantID{};
  std::string Source{};

  friend bool operator==(const DetachRequest&, const DetachRequest&) = default;
};

struct TurnRequest {
  session::SessionRef SessionRef{};
  session::Session Session{};
  std::string TurnID{};
  std::string Input{};  // the user's text
  std::vector<model::ContentPart> ContentParts{};
  std::string ContextPrelude{};  // context to put before the input
  std::int64_t ContextSyncSeq = 0;
  bool Stream = false;  // stream partial output
  std::string Mode{};   // approval mode of the turn
  // Asks the host to approve the agent's tool calls; not serialised.
  std::shared_ptr<controller::ApprovalRequester> ApprovalRequester{};
};

struct ParticipantPromptRequest {
  session::SessionRef SessionRef{};
  session::Session Session{};
  std::string TurnID{};
  std::string ParticipantID{};
  std::string Input{};
  std::vector<model::ContentPart> ContentParts{};
  std::string ContextPrelude{};
  bool Stream = false;
  std::string Mode{};
  std::shared_ptr<controller::ApprovalRequester> ApprovalRequester{};  // not serialised
};

// A session mode to set on the active controller.
struct SetControllerModeRequest {
  session::SessionRef SessionRef{};
  std::string Mode{};

  friend bool operator==(const SetControllerModeRequest&,
                         const SetControllerModeRequest&) = default;
};

// A model and reasoning effort to set on the active controller.
struct SetControllerModelRequest {
  session::SessionRef SessionRef{};
  std::string Model{};
  std::string ReasoningEffort{};

  friend bool operator==(const SetControllerModelRequest&,
                         const SetControllerModelRequest&) = default;
};

// ---------------------------------------------------------------------------
// Results and descriptions

struct TurnResult {
  std::shared_ptr<TurnHandle> Handle{};  // not serialised
  base::Time UpdatedAt{};
};

// The tool call and choices of an approval are the same records a delegated
// child's approval carries.
using ApprovalToolCall = subagent::ApprovalToolCall;
using ApprovalOption = subagent::ApprovalOption;

// A tool call of the external agent for the host to decide on.
struct ApprovalRequest {
  session::SessionRef SessionRef{};
  session::Session Session{};
  std::string Agent{};
  std::string Mode{};
  ApprovalToolCall ToolCall{};
  std::vector<ApprovalOption> Options{};

  friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
};

struct ApprovalResponse {
  std::string Outcome{};
  std::string OptionID{};
  bool Approved = false;

  friend bool operator==(const ApprovalResponse&, const ApprovalResponse&) = default;
};

// A slash command the controller offers.
struct ControllerCommand {
  std::string Name{};
  std::string Description{};

  friend bool operator==(const ControllerCommand&, const ControllerCommand&) = default;
};

// A session mode the controller offers.
struct ControllerMode {
  std::string ID{};
  std::string Name{};
  std::string Description{};

  friend bool operator==(const ControllerMode&, const ControllerMode&) = default;
};

// One allowed value of an option.
struct ControllerConfigChoice {
  std::string Value{};
  std::string Name{};
  std::string Description{};

  friend bool operator==(const ControllerConfigChoice&, const ControllerConfigChoice&) = default;
};

struct ControllerConfigOption {
  std::string ID{};
  std::string Name{};
  std::string Type{};
  std::string Category{};
  std::string Description{};
  std::string CurrentValue{};
  std::vector<ControllerConfigChoice> Options{};

  friend bool operator==(const ControllerConfigOption&, const ControllerConfigOption&) = default;
};

struct ControllerStatus {
  session::SessionRef SessionRef{};
  std::string Agent{};
  std::string RemoteSessionID{};
  std::string RemoteTitle{};
  std::string Model{};
  std::vector<ControllerConfigChoice> ModelOptions{};
  std::string ReasoningEffort{};
  std::vector<ControllerConfigChoice> EffortOptions{};
  std::map<std::string, std::vector<ControllerConfigChoice>> EffortOptionsByModel{};
  std::vector<ControllerCommand> Commands{};
  std::vector<ControllerConfigOption> ConfigOptions{};
  std::string Mode{};
  std::vector<ControllerMode> ModeOptions{};
  base::Time UpdatedAt{};

  friend bool operator==(const ControllerStatus&, const ControllerStatus&) = default;
};

// ---------------------------------------------------------------------------
// Interfaces

// Drives external agents as a session's controller or side participants.
class Backend {
 public:
  virtual ~Backend() = default;
  // Starts the agent and makes it the session's controller.
  virtual base::Result<session::ControllerBinding> Activate(const base::Context& ctx,
                                                            const HandoffRequest& request) = 0;
  // Starts the agent as a participant.
  virtual base::Result<session::ParticipantBinding> Attach(const base::Context& ctx,
                                                           const AttachRequest& request) = 0;
  // Stops the session's external controller.
  virtual base::Status Deactivate(const base::Context& ctx, const session::SessionRef& ref) = 0;
  // Stops and forgets the participant.
  virtual base::Status Detach(const base::Context& ctx, const DetachRequest& request) = 0;
  // A turn whose handle yields the participant's events.
  virtual base::Result<TurnResult> PromptParticipant(const base::Context& ctx,
                                                     const ParticipantPromptRequest& request) = 0;
  // A turn whose handle yields the controller's events.
  virtual base::Result<TurnResult> RunTurn(const base::Context& ctx,
                                           const TurnRequest& request) = 0;
};

// One running turn. Events is read on one thread while Cancel may be called on
// another, so implementations guard their cancel state.
class TurnHandle {
 public:
  virtual ~TurnHandle() = default;
  // True when this call asked the running turn to stop, false when it had
  // already been cancelled.
  virtual bool Cancel() = 0;
  // Releases the handle.
  virtual base::Status Close() = 0;
  // The turn's session events, ending when the turn ends.
  virtual base::Seq2<session::Event, base::Error> Events() = 0;
};

// The host decides on a tool call of the external agent.
class ApprovalRequester {
 public:
  virtual ~ApprovalRequester() = default;
  virtual base::Result<ApprovalResponse> RequestControllerApproval(
      const base::Context& ctx, const ApprovalRequest& request) = 0;
};

// Optional capability of a back end: the status of a session's controller.
class ControllerStatusProvider {
 public:
  virtual ~ControllerStatusProvider() = default;
  // Absent when the session has no active external controller.
  virtual base::Result<std::optional<controller::ControllerStatus>> ControllerStatus(
      const base::Context& ctx, const session::SessionRef& ref) = 0;
};

// Optional capability of a back end: changing the active controller's settings.
class ControllerConfigurator {
 public:
  virtual ~ControllerConfigurator() = default;
  virtual base::Result<ControllerStatus> SetControllerMode(
      const base::Context& ctx, const SetControllerModeRequest& request) = 0;
  virtual base::Result<ControllerStatus> SetControllerModel(
      const base::Context& ctx, const SetControllerModelRequest& request) = 0;
};

// ---------------------------------------------------------------------------
// Normalising copies: text trimmed (the user's input included; content parts
// and the participant role are left as they are), the session reference by
// NormalizeSessionRef and the session by CloneSession.

HandoffRequest NormalizeHandoffRequest(const HandoffRequest& request);
AttachRequest NormalizeAttachRequest(const AttachRequest& request);
DetachRequest NormalizeDetachRequest(const DetachRequest& request);
TurnRequest NormalizeTurnRequest(const TurnRequest& request);
ParticipantPromptRequest NormalizeParticipantPromptRequest(const ParticipantPromptRequest& request);

// ---------------------------------------------------------------------------
// JSON form. Keys are left out when empty, except the session reference, the
// session, the tool call and the times, which are always written.

base::Json ToJson(const HandoffRequest& v);
base::Json ToJson(const AttachRequest& v);
base::Json ToJson(const DetachRequest& v);
base::Json ToJson(const TurnRequest& v);
base::Json ToJson(const ParticipantPromptRequest& v);
base::Json ToJson(const SetControllerModeRequest& v);
base::Json ToJson(const SetControllerModelRequest& v);
base::Json ToJson(const TurnResult& v);
base::Json ToJson(const ApprovalRequest& v);
base::Json ToJson(const ApprovalResponse& v);
base::Json ToJson(const ControllerCommand& v);
base::Json ToJson(const ControllerMode& v);
base::Json ToJson(const ControllerConfigChoice& v);
base::Json ToJson(const ControllerConfigOption& v);
base::Json ToJson(const ControllerStatus& v);

// A failed decode leaves `out` as it was; fields without a JSON form come out empty.
base::Status FromJson(const base::Json& json, HandoffRequest& out);
base::Status FromJson(const base::Json& json, AttachRequest& out);
base::Status FromJson(const base::Json& json, DetachRequest& out);
base::Status FromJson(const base::Json& json, TurnRequest& out);
base::Status FromJson(const base::Json& json, ParticipantPromptRequest& out);
base::Status FromJson(const base::Json& json, SetControllerModeRequest& out);
base::Status FromJson(const base::Json& json, SetControllerModelRequest& out);
base::Status FromJson(const base::Json& json, TurnResult& out);
base::Status FromJson(const base::Json& json, ApprovalRequest& out);
base::Status FromJson(const base::Json& json, ApprovalResponse& out);
base::Status FromJson(const base::Json& json, ControllerCommand& out);
base::Status FromJson(const base::Json& json, ControllerMode& out);
base::Status FromJson(const base::Json& json, ControllerConfigChoice& out);
base::Status FromJson(const base::Json& json, ControllerConfigOption& out);
base::Status FromJson(const base::Json& json, ControllerStatus& out);

}  // namespace nuvrel::sdk::controller
