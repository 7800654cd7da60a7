#pragma once
// Records of conversation compaction and the pure functions that read them:
// the checkpoint data a compaction leaves in its checkpoint event's `_meta`
// under "compact", its JSON-shaped form, the selection of the events that make
// up an agent's prompt after the latest checkpoint, and the interfaces of a
// compaction engine (the engine itself belongs to the agent runtime).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "sdk/model/model.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::compact {

// The `_meta` key of checkpoint data, and of the marker on retained inputs.
inline constexpr char kMetaKey[] = "compact";

// What the compaction engine writes as Generator and Trigger.
inline constexpr char kGeneratorModelMarkdown[] = "model_markdown";
inline constexpr char kTriggerContextWatermark[] = "context_watermark";
inline constexpr char kTriggerContextLimit[] = "context_limit";
inline constexpr char kTriggerOverflowRecovery[] = "overflow_recovery";
inline constexpr char kTriggerManual[] = "manual";

// The data of one checkpoint.
struct CompactEventData {
  std::int64_t Revision = 0;          // previous checkpoint's plus one; 1 for the first
  std::string SummarizedThroughID{};  // the last event the summary covers
  std::string Generator{};
  std::string Trigger{};
  std::vector<std::string> RetainedUserInputs{};     // kept word for word after the summary
  std::vector<session::Event> ReplacementHistory{};  // replaces the summarised history
  std::int64_t TotalTokens = 0;                      // size of the compacted prompt when made
  std::int64_t ContextWindowTokens = 0;              // the model's window then

  friend bool operator==(const CompactEventData&, const CompactEventData&) = default;
};

using UsageSource = std::string;
inline constexpr char kUsageSourceProvider[] = "provider";
inline constexpr char kUsageSourceEstimated[] = "estimated";

// Token accounting of a prompt.
struct UsageSnapshot {
  std::int64_t TotalTokens = 0;
  std::int64_t ContextWindowTokens = 0;
  std::int64_t EffectiveInputBudget = 0;  // the window open to input after reserves
  std::int64_t EstimatedDeltaTokens = 0;  // the estimated part of the total
  UsageSource Source{};
  std::string AsOfEventID{};  // the event whose provider-reported size was the base

  friend bool operator==(const UsageSnapshot&, const UsageSnapshot&) = default;
};

// The input of one engine call.
struct Request {
  session::Session Session{};
  session::SessionRef SessionRef{};
  std::vector<session::SharedEvent> Events{};         // the session's stored events
  std::vector<session::SharedEvent> PendingEvents{};  // of this turn, not stored yet
  std::shared_ptr<model::LLM> Model{};                // summarises; its window counts
};

// The outcome of one engine call.
struct Result {
  bool Compacted = false;
  std::string CompactText{};
  std::optional<session::Event> CompactEvent{};      // the new checkpoint, not stored yet
  std::vector<session::SharedEvent> PromptEvents{};  // the stored ones shared, not copied
  UsageSnapshot Usage{};
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Compacts after the model refused the prompt as too long.
  virtual base::Result<Result> CompactOnOverflow(const base::Context& ctx, const Request& request,
                                                 const base::Error& overflow) = 0;
  // Measures the prompt from the latest checkpoint and the pending events, and
  // compacts first when the engine's thresholds say so.
  virtual base::Result<Result> Prepare(const base::Context& ctx, const Request& request) = 0;
};

class ForceEngine {
 public:
  virtual ~ForceEngine() = default;
  // Compacts now (the /compact command).
  virtual base::Result<Result> Force(const base::Context& ctx, const Request& request,
                                     const std::string& reason) = 0;
};

// Asked of a model (found with dynamic_pointer_cast): a positive window
// replaces the engine's configured one. It is the model's own capability, so
// every adapter that reports a window answers it.
using ContextWindowProvider = model::ContextWindowReporter;

// The normalised checkpoint data under `_meta` "compact", when the value there
// is an object; unreadable fields are left empty.
std::optional<CompactEventData> CompactEventDataFromEvent(const session::Event* event);
inline std::optional<CompactEventData> CompactEventDataFromEvent(const session::Event& event) {
  return CompactEventDataFromEvent(&event);
}

// The normalised data as the JSON object stored in `_meta`; never null.
base::Json CompactEventDataValue(const CompactEventData& data);

// The prompt: the invocation-visible events from the latest checkpoint on, with
// the checkpoint replaced by its replacement history, or preceded by its
// retained user inputs. The events taken over are the same shared events.
std::vector<session::SharedEvent> PromptEventsFromLatestCompact(
    const std::vector<session::SharedEvent>& events);

// The same prompt built one stored event at a time: an invisible event adds
// nothing, a checkpoint starts the prompt again, any other event is appended.
class PromptFold {
 public:
  enum class Step { kSkipped, kAppended, kRestarted };
  Step Add(const session::SharedEvent& event);
  const std::vector<session::SharedEvent>& Events() const { return events_; }
  std::vector<session::SharedEvent> Take() && { return std::move(events_); }

 private:
  std::vector<session::SharedEvent> events_;
};

struct LatestCompact {
  session::Event Event{};
  CompactEventData Data{};  // empty when the data cannot be read
};
// A copy of the latest invocation-visible checkpoint event and its data.
std::optional<LatestCompact> LatestCompactEvent(const std::vector<session::SharedEvent>& events);

// A checkpoint: typed exactly "compact", or carrying "compact" in `_meta`.
bool IsCompactEvent(const session::Event& event);

// JSON form: every key left out when empty; a failed decode leaves `out` alone.
base::Json ToJson(const CompactEventData& v);
base::Json ToJson(const UsageSnapshot& v);
base::Status FromJson(const base::Json& json, CompactEventData& out);
base::Status FromJson(const base::Json& json, UsageSnapshot& out);

}  // namespace nuvrel::sdk::compact
