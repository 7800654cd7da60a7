#pragma once
// The contract between the surfaces and the engine that runs turns: a Runtime
// starts a run of a session and hands back a Runner; an Agent runs one
// invocation over a read-only run Context (context.h); an AgentFactory builds
// agents; an ApprovalRequester decides on tool calls. SessionControlPlane and
// StreamProvider are further capabilities of a runtime, found with
// std::dynamic_pointer_cast. Also the per-run model settings and the JSON form
// of every record.

#include <cstdint>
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
#include "sdk/model/model.h"
#include "sdk/model/request.h"
#include "sdk/session/protocol.h"
#include "sdk/session/session.h"
#include "sdk/stream/stream.h"
#include "sdk/subagent/subagent.h"
#include "sdk/tool/tool.h"

namespace nuvrel::sdk::runtime {

class Agent;
class ApprovalRequester;
class Context;
class Runner;

// A Submit to a run that takes no input while the submission carries some:
// "sdk/runtime: run takes no input".
extern const base::Error ErrRunTakesNoInput;

// ---------------------------------------------------------------------------
// Records

// The status of a session's run as the local runtime records it.
using RunLifecycleStatus = std::string;
inline constexpr char kRunStatusRunning[] = "running";
inline constexpr char kRunStatusWaitingApproval[] = "waiting_approval";
inline constexpr char kRunStatusCompleted[] = "completed";
inline constexpr char kRunStatusFailed[] = "failed";
// The run's context was cancelled.
inline constexpr char kRunStatusInterrupted[] = "interrupted";

// Per-run model settings; an absent field leaves the choice to the caller's default.
struct ModelRequestOptions {
  std::optional<bool> Stream{};
  std::optional<model::OutputSpec> Output{};

  // Stream when present, else `default_value`.
  bool StreamEnabled(bool default_value) const;
  // A copy of Output; nested objects are copied and empty ones stay objects.
  std::optional<model::OutputSpec> OutputSpec() const;
  // These options with each absent field taken from `defaults`: the receiver wins.
  ModelRequestOptions WithDefaults(const ModelRequestOptions& defaults) const;
};

// An agent to build.
struct AgentSpec {
  std::string Name{};
  std::shared_ptr<model::LLM> Model{};                 // not serialised
  std::vector<std::shared_ptr<tool::Tool>> Tools{};    // not serialised
  std::shared_ptr<subagent::Runner> SubagentRunner{};  // not serialised
  ModelRequestOptions Request{};
  // Agent settings: "system_prompt", "reasoning_effort", "reasoning_budget_tokens".
  base::JSONMap Metadata{};
};

// One run to start.
struct RunRequest {
  session::SessionRef SessionRef{};
  std::string Input{};
  std::vector<model::ContentPart> ContentParts{};
  ModelRequestOptions Request{};
  // Who approves tool calls of this run; not serialised.
  std::shared_ptr<runtime::ApprovalRequester> ApprovalRequester{};
  // The agent to run; when absent the runtime builds one from AgentSpec. Not serialised.
  std::shared_ptr<runtime::Agent> Agent{};
  runtime::AgentSpec AgentSpec{};  // not serialised
};

// The answer of Run and PromptACPParticipant.
struct RunResult {
  session::Session Session{};        // as loaded when the run started
  std::shared_ptr<Runner> Handle{};  // not serialised
};

// The run state of one session.
struct RunState {
  RunLifecycleStatus Status{};
  std::string ActiveRunID{};
  bool WaitingApproval = false;
  std::string LastError{};  // what ended the last run
  base::Time UpdatedAt{};

  friend bool operator==(const RunState&, const RunState&) = default;
};

// Input handed into an active run.
struct Submission {
  std::string Kind{};
  std::string Text{};
  base::JSONMap Metadata{};

  friend bool operator==(const Submission&, const Submission&) = default;
};

// One tool call to approve.
struct ApprovalRequest {
  session::SessionRef SessionRef{};
  session::Session Session{};
  std::string RunID{};
  std::string TurnID{};
  std::string Mode{};  // "auto-review" or "manual"
  tool::Definition Tool{};
  tool::Call Call{};
  std::optional<session::ProtocolApproval> Approval{};  // the ACP permission request
  base::JSONMap Metadata{};
};

// The decision on an ApprovalRequest.
struct ApprovalResponse {
  std::string Outcome{};
  std::string OptionID{};  // "allow_once" or "reject_once" among the runtime's options
  bool Approved = false;   // the verdict the runtime acts on
  std::string Reason{};
  std::string ReviewText{};  // the automatic reviewer's text

  friend bool operator==(const ApprovalResponse&, const ApprovalResponse&) = default;
};

struct AttachACPParticipantRequest {
  session::SessionRef SessionRef{};
  std::string Agent{};
  session::ParticipantRole Role{};
  std::string Source{};
  std::string Label{};

  friend bool operator==(const AttachACPParticipantRequest&,
                         const AttachACPParticipantRequest&) = default;
};

struct DetachACPParticipantRequest {
  session::SessionRef SessionRef{};
  std::string ParticipantID{};
  std::string Source{};

  friend bool operator==(const DetachACPParticipantRequest&,
                         const DetachACPParticipantRequest&) = default;
};

struct HandoffControllerRequest {
  session::SessionRef SessionRef{};
  session::ControllerKind Kind{};  // "kernel" or "acp"
  std::string Agent{};
  std::string Source{};
  std::string Reason{};

  friend bool operator==(const HandoffControllerRequest&,
                         const HandoffControllerRequest&) = default;
};

struct PromptACPParticipantRequest {
  session::SessionRef SessionRef{};
  std::string ParticipantID{};
  std::string Input{};
  std::vector<model::ContentPart> ContentParts{};
  std::string Source{};
  bool Stream = false;
  std::shared_ptr<runtime::ApprovalRequester> ApprovalRequester{};  // not serialised
};

// ---------------------------------------------------------------------------
// Interfaces

// The handle of one run. Every operation may be called from any thread while
// the run goes on.
class Runner {
 public:
  virtual ~Runner() = default;
  // True the first time, false once the run was already cancelled.
  virtual bool Cancel() = 0;
  // Marks the handle closed.
  virtual base::Status Close() = 0;
  // Every event the run publishes, as a copy, in order; errors come as items
  // with a default event. Ends when the run finishes or the consumer declines.
  virtual base::Seq2<session::Event, base::Error> Events() = 0;
  virtual std::string RunID() const = 0;
  // Hands input to the running run. A run that takes no input succeeds only
  // for a submission that carries none and otherwise answers
  // ErrRunTakesNoInput (see RefuseSubmission), so input is never dropped silently.
  virtual base::Status Submit(const base::Context& ctx, const Submission& submission) = 0;
};

// What Submit of a run that takes no input answers: success for a submission
// with no kind, no non-blank text and no metadata, ErrRunTakesNoInput otherwise.
base::Status RefuseSubmission(const Submission& submission);

class Runtime {
 public:
  virtual ~Runtime() = default;
  // Returns as soon as the run has started; the run goes on concurrently and
  // is followed through the handle.
  virtual base::Result<RunResult> Run(const base::Context& ctx, const RunRequest& request) = 0;
  // The local runtime answers session::ErrSessionNotFound for a session it never ran.
  virtual base::Result<runtime::RunState> RunState(const base::Context& ctx,
                                                   const session::SessionRef& ref) = 0;
};

class Agent {
 public:
  virtual ~Agent() = default;
  virtual std::string Name() const = 0;
  // The events the agent produces for this invocation.
  virtual base::Seq2<session::Event, base::Error> Run(std::shared_ptr<const Context> ctx) = 0;
};

class AgentFactory {
 public:
  virtual ~AgentFactory() = default;
  virtual base::Result<std::shared_ptr<Agent>> NewAgent(const base::Context& ctx,
                                                        const AgentSpec& spec) = 0;
};

class ApprovalRequester {
 public:
  virtual ~ApprovalRequester() = default;
  // The runtime reports "waiting_approval" while it waits for the answer.
  virtual base::Result<ApprovalResponse> RequestApproval(const base::Context& ctx,
                                                         const ApprovalRequest& request) = 0;
};

// A capability of a Runtime: side participants and controller handoffs.
class SessionControlPlane {
 public:
  virtual ~SessionControlPlane() = default;
  virtual base::Result<session::Session> AttachACPParticipant(
      const base::Context& ctx, const AttachACPParticipantRequest& request) = 0;
  virtual base::Result<session::Session> DetachACPParticipant(
      const base::Context& ctx, const DetachACPParticipantRequest& request) = 0;
  virtual base::Result<session::Session> HandoffController(
      const base::Context& ctx, const HandoffControllerRequest& request) = 0;
  virtual base::Result<RunResult> PromptACPParticipant(
      const base::Context& ctx, const PromptACPParticipantRequest& request) = 0;
};

// A capability of a Runtime: settling the stored tasks of a session it
// opens without running a turn (a turn settles them as it starts).
class TaskRecovery {
 public:
  virtual ~TaskRecovery() = default;
  // Records as interrupted each task of the session whose record says
  // running while the process that ran it is gone.
  virtual base::Status RecoverTasks(const base::Context& ctx, const session::SessionRef& ref) = 0;
};

// A capability of a Runtime: the output streams of its tasks.
class StreamProvider {
 public:
  virtual ~StreamProvider() = default;
  virtual std::shared_ptr<stream::Service> Streams() = 0;
};

// ---------------------------------------------------------------------------
// JSON form. Keys are left out when empty, except session references,
// sessions, nested records and times, which are always written; the optional
// stream flag is written whenever it is present, false too. Fields holding
// interfaces have no JSON form and come out empty. A failed decode leaves
// `out` as it was.

base::Json ToJson(const ModelRequestOptions& v);
base::Json ToJson(const AgentSpec& v);
base::Json ToJson(const RunRequest& v);
base::Json ToJson(const RunResult& v);
base::Json ToJson(const RunState& v);
base::Json ToJson(const Submission& v);
base::Json ToJson(const ApprovalRequest& v);
base::Json ToJson(const ApprovalResponse& v);
base::Json ToJson(const AttachACPParticipantRequest& v);
base::Json ToJson(const DetachACPParticipantRequest& v);
base::Json ToJson(const HandoffControllerRequest& v);
base::Json ToJson(const PromptACPParticipantRequest& v);

base::Status FromJson(const base::Json& json, ModelRequestOptions& out);
base::Status FromJson(const base::Json& json, AgentSpec& out);
base::Status FromJson(const base::Json& json, RunRequest& out);
base::Status FromJson(const base::Json& json, RunResult& out);
base::Status FromJson(const base::Json& json, RunState& out);
base::Status FromJson(const base::Json& json, Submission& out);
base::Status FromJson(const base::Json& json, ApprovalRequest& out);
base::Status FromJson(const base::Json& json, ApprovalResponse& out);
base::Status FromJson(const base::Json& json, AttachACPParticipantRequest& out);
base::Status FromJson(const base::Json& json, DetachACPParticipantRequest& out);
base::Status FromJson(const base::Json& json, HandoffControllerRequest& out);
base::Status FromJson(const base::Json& json, PromptACPParticipantRequest& out);

}  // namespace nuvrel::sdk::runtime
