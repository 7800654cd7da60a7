#pragma once
// Pieces of the local runtime shared between its files (and its tests): the
// run handle, the guard that keeps turns of one session apart, and the rule
// that tells an interrupted run from a failed one.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "base/sync/chan.h"
#include "base/sync/seq.h"
#include "sdk/compact/compact.h"
#include "sdk/model/message.h"
#include "sdk/plugin/plugin.h"
#include "sdk/policy/policy.h"
#include "sdk/runtime/runtime.h"
#include "sdk/session/session.h"
#include "sdk/subagent/subagent.h"
#include "sdk/tool/builtin/plan/plan.h"

namespace nuvrel::sdk::runtime::local {

// Items a run's queue holds before its producers wait.
inline constexpr std::size_t kRunQueueCapacity = 64;

// "interrupted" when the error's chain holds the cancellation error or the
// context was cancelled; "failed" otherwise, also for an expired deadline.
runtime::RunLifecycleStatus interruptedOrFailedStatus(const base::Context& ctx,
                                                      const base::Error& err);

// The list under `key` of the metadata: its string entries trimmed, blank
// ones dropped. `found` reports whether the key held a list.
std::vector<std::string> stringSliceMetadata(const base::JSONMap& metadata, std::string_view key,
                                             bool* found = nullptr);

// The policy options of a turn: the session's working directory as the
// workspace, $TMPDIR (or "/tmp") as the temporary root, and the extra roots
// the agent's metadata lists.
policy::ModeOptions modeOptionsFromSession(const session::Session& session,
                                           const runtime::AgentSpec& spec);

// One queue item: an event or an error.
struct runnerEvent {
  std::optional<session::Event> event{};
  base::Error err{};
};

// The handle of one run. Producers publish into a bounded queue; the
// consumer reads it through Events until the run's task closes it.
class runner final : public runtime::Runner {
 public:
  // `ctx` is the run's context: a producer waiting for room in the queue gives
  // up when it ends. `cancel` ends that context.
  runner(std::string run_id, base::Context ctx, std::function<void()> cancel);

  // True when this call cancelled the run; the cancel hook runs after the
  // run's context was cancelled, outside the handle's lock.
  bool Cancel() override;
  // Marks the handle closed; the run goes on and its queue is kept.
  base::Status Close() override;
  // Reads the queue until it is closed or the consumer declines; each event
  // is a copy. Every call reads the same queue.
  base::Seq2<session::Event, base::Error> Events() override;
  std::string RunID() const override { return run_id_; }
  // The runs of this runtime take no mid-run input: see RefuseSubmission.
  base::Status Submit(const base::Context& ctx, const Submission& submission) override;

  // Installs extra work for Cancel, replacing an earlier hook; runs it at once
  // when the run is already cancelled.
  void setCancelHook(std::function<bool()> hook);
  // Queues a copy of the event, waiting while the queue is full. Gives up with
  // the run context's error when that context ends first; the event is then
  // dropped. An absent event queues nothing.
  base::Status publishEvent(const session::Event* event);
  base::Status publishEvent(const session::Event& event) { return publishEvent(&event); }
  // Queues an error item the same way.
  base::Status publishError(const base::Error& err);
  // Keeps `hold` (the run's claim on its session) until finish, so the
  // session is free by the time a reader sees the run end.
  void holdUntilFinished(std::shared_ptr<void> hold);
  // Drops the hold, then closes the queue; later calls do nothing.
  void finish();

  bool closed() const;

 private:
  const std::string run_id_;
  const base::Context ctx_;
  const std::function<void()> cancel_;
  const std::shared_ptr<base::Chan<runnerEvent>> events_;
  mutable std::mutex mu_;
  bool cancelled_ = false;
  bool closed_ = false;
  std::shared_ptr<void> hold_;  // guarded by mu_
  std::function<bool()> cancel_hook_;
};

// Keeps the turns and the manual compactions of one session from overlapping:
// a session has at most one turn going, a turn waits while a compaction of
// its session runs or waits to run, and a compaction waits for the running
// turn to end. Sessions are keyed by their trimmed id.
class sessionTurnGuard {
 public:
  // Claims the session for a turn; false while another turn holds it.
  bool beginTurn(std::string_view session_id);
  void endTurn(std::string_view session_id);
  // Waits while a compaction holds the session or waits for it, then marks
  // the claimed turn as running; the context's error when it ends first.
  base::Status waitForCompaction(const base::Context& ctx, std::string_view session_id);
  // Claims the session for a compaction; false while a turn or another
  // compaction holds it.
  bool beginCompaction(std::string_view session_id);
  // Claims the session for a compaction once no turn is running and no other
  // compaction holds it; turns that start meanwhile wait. The context's error
  // when it ends first.
  base::Status acquireCompaction(const base::Context& ctx, std::string_view session_id);
  void endCompaction(std::string_view session_id);

 private:
  struct holders {
    bool turn = false;
    bool running = false;  // the turn is past its wait for compactions
    bool compaction = false;
    int waiting_compactions = 0;
  };
  void releaseLocked(const std::string& key);
  // Wakes the waiters when `ctx` ends, so that their waits can give up.
  base::Registration wakeWhenDone(const base::Context& ctx);

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, holders> sessions_;
};

// ---------------------------------------------------------------------------
// Assembly overrides

// The effective value of one configuration option.
struct assemblyConfigSelection {
  std::string ID;
  std::string Value;

  friend bool operator==(const assemblyConfigSelection&, const assemblyConfigSelection&) = default;
};

// One selection per option with a non-blank id that yields a value, in the
// assembly's order: the chosen value when it is one of the option's, else
// its default when that is, else its first non-blank value.
std::vector<assemblyConfigSelection> assemblyConfigSelections(
    const base::Json& state, const plugin::ResolvedAssembly& assembly);
std::string assemblyConfigValue(std::string_view current, const plugin::ConfigOption& option);
bool assemblyConfigHasValue(std::string_view value, const plugin::ConfigOption& option);
// The mode "default" (any case), else the first mode with an id, else "".
std::string defaultAssemblyModeID(const plugin::ResolvedAssembly& assembly);
// Writes the overrides into the `AgentSpec`'s metadata; single values replace,
// root lists accumulate. Nothing happens without an `AgentSpec`.
void applyRuntimeOverrides(runtime::AgentSpec* spec, const plugin::RuntimeOverrides& overrides);
// The strings of `existing` (a list; anything else counts as none) then
// `more`, trimmed, blank ones dropped, each kept once at its first place.
std::vector<std::string> mergeStringSliceMetadata(const base::Json& existing,
                                                  const std::vector<std::string>& more);

// ---------------------------------------------------------------------------
// Events of a turn

// The user's input as a canonical event; none when there is nothing to say.
std::optional<session::Event> buildUserEvent(std::string_view turn_id, std::string_view input,
                                             const std::vector<model::ContentPart>& parts,
                                             const session::Session& session);
// A completed copy: type, visibility, text, protocol payload, session id,
// scope and actor filled in where they are missing. Id and time are the store's.
session::Event normalizeEvent(std::string_view turn_id, const session::Event& event,
                              const session::Session& session);
session::EventScope defaultScope(std::string_view turn_id, const session::Session& session);
session::ControllerRef defaultControllerRef(const session::Session& session);
session::ActorRef defaultActorForEvent(const session::Event& event);

// What a PLAN tool result says.
struct planUpdate {
  std::vector<tool::builtin::plan::Entry> entries;
  std::string explanation;
};
// The plan of a successful PLAN result; none for any other event, a failed
// PLAN call included (it says nothing about the plan).
std::optional<planUpdate> planEntriesFromEvent(const session::Event& event);
std::vector<session::ProtocolPlanEntry> entriesToProtocol(
    const std::vector<tool::builtin::plan::Entry>& entries);
// The "entries" of the plan state; null for none.
base::Json entriesToState(const std::vector<tool::builtin::plan::Entry>& entries);
// A string as it is, another value in its text form, "" for an absent one.
std::string stringValue(const base::Json* value);

// ---------------------------------------------------------------------------
// Compaction glue

// Whether the error says the prompt did not fit the model's context.
bool isCompactionOverflowError(const base::Error& err);
// The events the main agent sees.
std::vector<session::SharedEvent> mainInvocationEvents(std::vector<session::SharedEvent> events);
// A copy of the turn's input when the main agent sees it; none otherwise.
std::vector<session::SharedEvent> pendingEventsForCompaction(const session::Event* event);
// Appends the pending events the main agent sees to the prompt.
void appendPendingEvents(std::vector<session::SharedEvent>& prompt,
                         const std::vector<session::SharedEvent>& pending);
// The prompt followed by the pending events the main agent sees.
std::vector<session::SharedEvent> promptEventsWithPending(
    const std::vector<session::SharedEvent>& prompt,
    const std::vector<session::SharedEvent>& pending);

}  // namespace nuvrel::sdk::runtime::local
