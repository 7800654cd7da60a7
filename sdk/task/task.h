#pragma once
// Records and contracts of background tasks (a shell command or a sub-agent run
// that outlives the tool call that started it): the persisted entry, the
// snapshot handed to observers, the requests of the task tools, the store and
// observer interfaces, and the copies that trim them.

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "base/time/duration.h"
#include "base/time/time.h"
#include "sdk/sandbox/terminal_ref.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::subagent {
class ApprovalRequester;
}

namespace nuvrel::sdk::task {

using Kind = std::string;
inline constexpr char kKindBash[] = "bash";          // a shell command run through the sandbox
inline constexpr char kKindSubagent[] = "subagent";  // a sub-agent run

using State = std::string;
inline constexpr char kStateRunning[] = "running";
inline constexpr char kStateWaitingApproval[] =
    "waiting_approval";  // stopped on an approval request
inline constexpr char kStateCompleted[] = "completed";
inline constexpr char kStateFailed[] = "failed";
inline constexpr char kStateCancelled[] = "cancelled";
// Stopped by an interruption, or found unfinished after a restart.
inline constexpr char kStateInterrupted[] = "interrupted";

// The key of a task.
struct Ref {
  std::string TaskID{};
  std::string SessionID{};
  std::string TerminalID{};

  friend bool operator==(const Ref&, const Ref&) = default;
};

// The persisted task record.
struct Entry {
  std::string TaskID{};  // "task-" and a number
  task::Kind Kind{};
  session::SessionRef Session{};
  std::string Title{};
  task::State State{};
  bool Running = false;
  bool SupportsInput = false;
  bool SupportsCancel = false;
  base::Time CreatedAt{};
  base::Time UpdatedAt{};  // orders a session's entries, newest first
  base::Time HeartbeatAt{};
  std::int64_t StdoutCursor = 0;  // bytes of standard output read so far
  std::int64_t StderrCursor = 0;  // bytes of standard error read so far
  std::int64_t EventCursor = 0;   // sub-agent events read so far
  base::JSONMap Spec{};           // what was started
  base::JSONMap Result{};         // outcome and output
  base::JSONMap Metadata{};
  sandbox::TerminalRef Terminal{};  // the sandbox terminal of a bash task
  // The process that runs the task (base::SelfIdentity of it), so that
  // another process can tell a live task from one cut off; empty in the
  // records of older versions.
  std::string Owner{};
};

// A task's state as observers and tools see it.
struct Snapshot {
  task::Ref Ref{};
  task::Kind Kind{};
  std::string Title{};
  task::State State{};
  bool Running = false;
  bool SupportsInput = false;
  bool SupportsCancel = false;
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  std::int64_t StdoutCursor = 0;
  std::int64_t StderrCursor = 0;
  std::int64_t EventCursor = 0;
  base::JSONMap Result{};
  base::JSONMap Metadata{};
  sandbox::TerminalRef Terminal{};
};

class Observer;

// Input, cancellation or a follow-up for a running task.
struct ControlRequest {
  std::string TaskID{};
  base::Duration Yield{};  // how long to wait for output before answering
  std::string Input{};     // text to write to the task
  std::string Source{};
  std::string ContextPrelude{};  // put before a follow-up prompt
};

struct BashStartRequest {
  std::string Command{};
  std::string Workdir{};
  base::Duration Yield{};
  base::Duration Timeout{};
  std::string ParentCall{};  // the tool call that started it
  std::string ParentTool{};
  std::any Constraints{};                      // the call's sandbox constraints; not serialised
  std::shared_ptr<task::Observer> Observer{};  // not serialised
};

struct SubagentStartRequest {
  std::string Agent{};
  std::string Prompt{};
  std::string ContextPrelude{};
  std::string ParentCall{};
  std::string ParentTool{};
  std::string Source{};
  std::string Mode{};
  std::shared_ptr<subagent::ApprovalRequester> Approval{};  // not serialised
};

// Where task entries are kept.
class Store {
 public:
  virtual ~Store() = default;
  // The entry with this id, or an error when there is none.
  virtual base::Result<Entry> Get(const base::Context& ctx, std::string_view task_id) = 0;
  // The session's entry with this id. Ids are unique only within a session:
  // a process numbers its tasks past those of the session it works on, not
  // past other sessions'.
  virtual base::Result<Entry> GetInSession(const base::Context& ctx,
                                           const session::SessionRef& ref,
                                           std::string_view task_id) = 0;
  // The session's entries.
  virtual base::Result<std::vector<Entry>> ListSession(const base::Context& ctx,
                                                       const session::SessionRef& ref) = 0;
  // Stores the entry, replacing the session's entry with the same task id. An
  // absent entry is a success that does nothing.
  virtual base::Status Upsert(const base::Context& ctx, const std::optional<Entry>& entry) = 0;
};

// The number n of a task id "task-<n>" (trimmed), else 0: a new task id
// takes a number past every one a session holds.
std::uint64_t TaskNumberOf(std::string_view task_id);

// A session's entry recorded as running, and the process that runs it.
struct RunningTask {
  std::string TaskID{};
  std::string Owner{};
};

// What a new task id and the settling of tasks cut off need of a session's
// entries, without the entries themselves.
struct SessionSummary {
  std::size_t Entries = 0;           // how many entries the session has
  std::uint64_t LastTaskNumber = 0;  // the highest TaskNumberOf of its ids
  std::vector<RunningTask> Running;  // its entries whose Running is set, newest update first
};

// A store that tells a session's summary without decoding every entry
// (found with dynamic_cast on a Store).
class SessionSummarizer {
 public:
  virtual ~SessionSummarizer() = default;
  virtual base::Result<SessionSummary> SummarizeSession(const base::Context& ctx,
                                                        const session::SessionRef& ref) = 0;
};

// The session's summary from the store's own SessionSummarizer, else made
// from its ListSession.
base::Result<SessionSummary> SummarizeSession(Store& store, const base::Context& ctx,
                                              const session::SessionRef& ref);

// What a store's summary reads of an entry.
struct EntryHead {
  std::string TaskID{};
  task::State State{};
  bool Running = false;
  base::Time UpdatedAt{};
  std::int64_t Turn = 0;  // TurnSeqOf its spec
  std::string Owner{};
};

// The head of the entry `json` decodes to, when `json` is exactly what ToJson
// gives of that entry (its keys in ToJson's order, none added or left out,
// each value as ToJson writes it), so that a store can keep the encoding it
// read instead of decoding and encoding the entry again; else none, and the
// entry has to be decoded.
std::optional<EntryHead> CanonicalEntryHead(const base::Json& json);

// Told each new state of a task it watches.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void ObserveTaskSnapshot(const base::Context& ctx, const Snapshot& snapshot) = 0;
};

// Whether the record `next` may replace `stored`, the stored record of the
// same task. Within one turn a task's end (completed, failed, cancelled)
// outranks interrupted, which outranks running: a late write of a weaker
// state (an older snapshot, or a process settling a task it found running)
// never undoes an end, whichever process writes last. Among ends the later
// write wins; a later turn (a sub-agent's follow-up) starts afresh.
bool MayReplace(const Entry& stored, const Entry& next);
// The same by each record's state and turn (TurnSeqOf its spec).
bool MayReplace(std::string_view stored_state, std::int64_t stored_turn,
                std::string_view next_state, std::int64_t next_turn);
// A stored number as an integer: an integer as it is, a float truncated
// (and clamped to the range), anything else 0.
std::int64_t StoredInt(const base::Json* value);
// StoredInt of "turn_seq" in a stored map.
std::int64_t TurnSeqOf(const base::JSONMap& map);
// 2 for an end (completed, failed, cancelled), 1 for interrupted, 0 for any
// other state; the rank MayReplace compares within a turn.
int StateRank(std::string_view state);

// The three ids trimmed.
Ref CloneRef(const Ref& ref);
// Ref ids and Title trimmed, Terminal trimmed; Kind, State, flags, times and
// cursors unchanged.
Snapshot CloneSnapshot(const Snapshot& snapshot);
// TaskID, Kind, Title and State trimmed, Session normalised, Terminal trimmed;
// flags, times and cursors unchanged.
Entry CloneEntry(const Entry& entry);
std::optional<Entry> CloneEntry(const std::optional<Entry>& entry);

// Keys are left out when empty, except the nested records and times, which are
// always written. Durations are written as nanosecond counts.
base::Json ToJson(const Ref& ref);
base::Json ToJson(const Entry& entry);
base::Json ToJson(const Snapshot& snapshot);
base::Json ToJson(const ControlRequest& request);
base::Json ToJson(const BashStartRequest& request);
base::Json ToJson(const SubagentStartRequest& request);

// A failed decode leaves `out` as it was; fields without a JSON form come out empty.
base::Status FromJson(const base::Json& json, Ref& out);
base::Status FromJson(const base::Json& json, Entry& out);
base::Status FromJson(const base::Json& json, Snapshot& out);
base::Status FromJson(const base::Json& json, ControlRequest& out);
base::Status FromJson(const base::Json& json, BashStartRequest& out);
base::Status FromJson(const base::Json& json, SubagentStartRequest& out);

}  // namespace nuvrel::sdk::task
