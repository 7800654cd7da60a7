#pragma once
// The pieces of the checkpoint engine, shared between its files and its
// tests: token estimates and the provider's own counts, the usage snapshot,
// the events a checkpoint covers and the user inputs it keeps word for word,
// the replacement history, the checkpoint event, and the summary the model
// writes (request texts, anchors, salvage, segments, retries).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/time/duration.h"
#include "sdk/compact/compact.h"
#include "sdk/model/model.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::runtime::local {

// ---------------------------------------------------------------------------
// Token estimates and the usage snapshot

// An integer read from a JSON value: an integer as it is, a float truncated
// toward zero, a number kept as its text when that text is a base-10 int64.
// Strings, other values and absent ones are no number.
std::optional<std::int64_t> intFromAny(const base::Json* value);

struct providerBaseline {
  std::int64_t tokens = 0;
  bool promptOnly = false;  // input tokens only: the call's own output is estimated on top
};
// The prompt tokens a provider reported in an event's `_meta`: first under
// "nuvrel" → "sdk" → "usage", then at the top level.
std::optional<providerBaseline> providerPromptBaselineTokens(const base::JSONMap& meta);
// "provider|model|prompt|completion|total" of an event's reported usage; empty
// when it reports none. The events of one model response share it.
std::string providerSnapshotSignature(const session::Event& event);
// The first position of the run of events with the same signature that ends at `p`.
std::size_t providerSnapshotGroupStart(const std::vector<session::SharedEvent>& events,
                                       std::size_t p);

struct providerTokenSnapshot {
  std::int64_t tokens = 0;
  std::size_t estimateFrom = 0;  // the events from here on are estimated on top
  std::string asOfEventID{};
};
// The count of the event at `i` as the base of the usage of `events` up to
// it: none when it reports no positive count, or when neither the first event
// of its group nor it has an id to name it by.
std::optional<providerTokenSnapshot> providerTokenSnapshotAt(
    const std::vector<session::SharedEvent>& events, std::size_t i);
// The newest provider count among the events, if any carries one.
std::optional<providerTokenSnapshot> latestProviderTokenSnapshot(
    const std::vector<session::SharedEvent>& events);

// Four characters (code points) of the trimmed text to a token, at least 1
// for a text that is not blank.
std::int64_t estimateTextTokens(std::string_view text);
// Text, tool calls and tool results (with a fixed overhead); at least 1.
std::int64_t estimateMessageTokens(const model::Message& message);
std::int64_t estimatePromptEventTokens(const session::Event& event);
// Over all events when `index` is below 1, else over those from `index` on;
// each event is estimated once and its estimate kept with it.
std::int64_t estimateTokensFromIndex(const std::vector<session::SharedEvent>& events,
                                     std::int64_t index);
// The model's own window when it reports one above 0, else `fallback`.
std::int64_t resolveContextWindowTokens(const std::shared_ptr<model::LLM>& model,
                                        std::int64_t fallback);
// The window less the output reserve and the safety margin, both capped by
// the window's size; between 1 and the window.
std::int64_t effectiveInputBudget(std::int64_t window, const CompactionConfig& cfg);

// The usage of the measured events (a prompt and its pending events) in the
// model's window, or the configured default window.
compact::UsageSnapshot snapshotUsage(const std::vector<session::SharedEvent>& measured,
                                     const std::shared_ptr<model::LLM>& model,
                                     const CompactionConfig& cfg);
// The same in a given window; one below 1 takes the configured default.
compact::UsageSnapshot snapshotUsageWithResolvedWindow(
    const std::vector<session::SharedEvent>& measured, std::int64_t window,
    const CompactionConfig& cfg);
// The snapshot of a prompt measured already: its newest provider count (none:
// the prompt is estimated whole) and `estimated`, the estimate of its events
// from that count's estimateFrom on (of all of them without a count).
compact::UsageSnapshot usageSnapshotOf(std::optional<providerTokenSnapshot> provider,
                                       std::int64_t estimated, std::int64_t window,
                                       const CompactionConfig& cfg);

// Waits `delay` unless the context ends first (its error then); no wait for a
// delay of 0 or less.
base::Status sleepCompactionRetryDelay(const base::Context& ctx, base::Duration delay);
using compactionSleepFunc = std::function<base::Status(const base::Context&, base::Duration)>;

// ---------------------------------------------------------------------------
// Text helpers of the summary

// The trimmed text cut to at most `n` bytes: the head alone below 13 bytes,
// else head, "..." and tail. A cut never splits a UTF-8 sequence.
std::string compactText(std::string_view text, std::int64_t n);
// Absent and null values give "", a string itself, anything else its compact
// JSON with sorted keys ("" when it cannot be encoded).
std::string stringifyAny(const base::Json* value);
// The event's display text, trimmed.
std::string eventTextForCompaction(const session::Event& event);
// Whether the text is a checkpoint summary ("CONTEXT CHECKPOINT" first, any case).
bool isSummaryHistoryMessage(std::string_view text);
// Without code fences, and with the "CONTEXT CHECKPOINT" header added when
// missing; empty stays empty.
std::string normalizeCompactMarkdown(std::string_view text);

// ---------------------------------------------------------------------------
// Anchors: the objective, the blocker and the next action of a conversation.

struct compactionAnchors {
  std::string objective{};
  std::string blocker{};
  std::string nextAction{};

  friend bool operator==(const compactionAnchors&, const compactionAnchors&) = default;
};

// "CONTEXT CHECKPOINT" and a line for each non-empty anchor.
std::string checkpointHead(const compactionAnchors& anchors);
// The header, the non-empty anchors and then the note's own body.
std::string forceContinuityLead(std::string_view text, const compactionAnchors& anchors);
// The clause after the earliest of the labels (matched lower-cased), up to a
// stop label, a line end or the end of a sentence.
std::string extractLabeledClause(std::string_view text, std::span<const std::string_view> labels);
compactionAnchors extractCompactionAnchorsFromText(std::string_view text);
// The newest labelled clauses, of user inputs first, then of any event.
compactionAnchors extractCompactionAnchorsFromEvents(const std::vector<session::Event>& events);
// Each anchor from `second` when it is not blank, else from `first`.
compactionAnchors mergeCompactionAnchors(const compactionAnchors& first,
                                         const compactionAnchors& second);
// The events' anchors over the previous summary's.
compactionAnchors preferredCompactionAnchors(std::string_view previous_summary,
                                             const std::vector<session::Event>& events);
bool anchorMissing(std::string_view lower_note, std::string_view anchor);
// Whether the note is blank or lacks one of the non-blank anchors.
bool compactMarkdownMissingRequiredAnchors(std::string_view note, const compactionAnchors& anchors);
// "- Objective: ..." lines of the non-empty anchors.
std::string renderCompactionAnchors(const compactionAnchors& anchors);

// ---------------------------------------------------------------------------
// The summary request

std::string toolNameForCompaction(const session::Event& event);
std::string renderPlanEventForCompaction(const session::Event& event);
// One line of history for the summary request.
std::string renderCompactionEvent(const session::Event& event);
// The request's user text: the previous summary for reference and the new history.
std::string renderCheckpointCompactionInput(std::string_view previous_summary,
                                            const std::vector<session::Event>& events);
// Consecutive runs of events whose estimates stay within the budget (24000
// when 0 or less); an event larger than the budget stands alone.
std::vector<std::vector<session::Event>> splitEventsByTokenBudget(
    const std::vector<session::Event>& events, std::int64_t budget);

// The instruction texts of the summary and of its repair.
const std::string& compactionInstructionText();
const std::string& compactionSalvageInstructionText();

// The model's last turn-complete response.
base::Result<model::Response> collectCompactionResponse(const base::Context& ctx,
                                                        const std::shared_ptr<model::LLM>& model,
                                                        model::Request request);
// One summary request, and one repair request when its note is too thin.
base::Result<std::string> modelCompactMarkdown(const base::Context& ctx,
                                               const std::shared_ptr<model::LLM>& model,
                                               std::string_view previous_summary,
                                               const std::vector<session::Event>& events,
                                               const compactionAnchors& anchors);
base::Result<std::string> salvageCompactMarkdown(const base::Context& ctx,
                                                 const std::shared_ptr<model::LLM>& model,
                                                 std::string_view input, std::string_view rejected,
                                                 const compactionAnchors& anchors);

// ---------------------------------------------------------------------------
// What a checkpoint covers and what replaces it in the prompt

// The prompt events after the latest checkpoint, without overlays and checkpoints.
std::vector<session::SharedEvent> compactableEvents(
    const std::vector<session::SharedEvent>& events);

// One user input kept word for word (or cut): its position among the
// compactable events and its text as kept.
struct retainedUser {
  std::size_t index = 0;
  std::string text{};
};
struct retainedSelection {
  std::vector<retainedUser> inputs{};  // oldest first
  std::set<std::size_t> positions{};
};
// The newest user inputs within `limit` estimated tokens; the oldest of them
// cut to what is left.
retainedSelection selectRetainedUserInputs(const std::vector<session::Event>& compactable,
                                           std::int64_t limit);
std::vector<std::string> retainedTexts(const retainedSelection& selection);
// The trimmed text cut to 4 × `budget` code points: head, "..." and tail.
std::string truncateRetainedUserInput(std::string_view text, std::int64_t budget);
// Copies of the events not at the positions.
std::vector<session::Event> dropSelectedEvents(const std::vector<session::Event>& events,
                                               const std::set<std::size_t>& positions);

// The note shortened to its header, anchors and at most `max_lines` body lines
// of `max_chars` bytes in all.
std::string replacementHistorySummaryTextWithLimits(std::string_view note, std::int64_t max_chars,
                                                    std::int64_t max_lines);
std::string trimReplacementSummaryBody(const std::vector<std::string>& lines,
                                       std::int64_t max_chars, std::int64_t max_lines);
// The retained inputs, then the shortened summary, as overlay user events.
std::vector<session::Event> buildReplacementHistoryWithLimits(
    std::string_view note, const std::vector<std::string>& retained, std::int64_t max_chars,
    std::int64_t max_lines);
// The checkpoint event, not stored yet; id, session and time are the store's.
session::Event buildCompactEvent(std::string_view note, const session::Session& session,
                                 const compact::CompactEventData& data);
// The trimmed id of the newest event that has one.
std::string lastEventID(const std::vector<session::Event>& events);
std::string compactTextFromEvent(const session::Event* event);

// ---------------------------------------------------------------------------
// The engine

// The default compaction engine. It keeps no state besides its settings, so
// one engine serves every session and run at once.
class checkpointEngine final : public compact::Engine, public compact::ForceEngine {
 public:
  // The configuration is normalised; `sleep` replaces the retry wait (tests).
  explicit checkpointEngine(const CompactionConfig& cfg, compactionSleepFunc sleep = nullptr);

  const CompactionConfig& cfg() const { return cfg_; }

  // Compacts when the prompt passes the watermark; the current prompt
  // otherwise. Needs `Enabled` and a model.
  base::Result<compact::Result> Prepare(const base::Context& ctx,
                                        const compact::Request& request) override;
  // Compacts whatever follows the latest checkpoint, with the trimmed reason
  // ("manual" when blank) as the trigger; ignores `Enabled`.
  base::Result<compact::Result> Force(const base::Context& ctx, const compact::Request& request,
                                      const std::string& reason) override;
  // Compacts after a context overflow; any other error, or compaction turned
  // off, comes back unchanged.
  base::Result<compact::Result> CompactOnOverflow(const base::Context& ctx,
                                                  const compact::Request& request,
                                                  const base::Error& overflow) override;

  // The trigger the usage calls for ("context_watermark", "context_limit"),
  // or "" for none.
  std::string decide(const compact::UsageSnapshot& usage, const compact::Request& request) const;
  // Not compacted: the prompt from the latest checkpoint and its usage.
  compact::Result currentResult(const compact::Request& request) const;
  // One compaction with `trigger`; stores nothing.
  base::Result<compact::Result> compact(const base::Context& ctx, const compact::Request& request,
                                        std::string_view trigger) const;

  // The checkpoint note over the events: one request, or segments when the
  // history does not fit one.
  base::Result<std::string> generateCompactMarkdown(const base::Context& ctx,
                                                    const std::shared_ptr<model::LLM>& model,
                                                    std::string_view previous_summary,
                                                    const std::vector<session::Event>& events,
                                                    const compactionAnchors& anchors) const;
  base::Result<std::string> generateCompactMarkdownSegmented(
      const base::Context& ctx, const std::shared_ptr<model::LLM>& model,
      std::string_view previous_summary, const std::vector<session::Event>& events,
      const compactionAnchors& anchors, std::int64_t depth) const;
  // One summary request, retried after retryable errors.
  base::Result<std::string> generateCompactMarkdownOnce(const base::Context& ctx,
                                                        const std::shared_ptr<model::LLM>& model,
                                                        std::string_view previous_summary,
                                                        const std::vector<session::Event>& events,
                                                        const compactionAnchors& anchors) const;

  struct fittedHistory {
    std::vector<std::string> inputs;  // the retained inputs kept, oldest first
    std::vector<session::Event> history;
  };
  // The largest replacement history whose prompt fits the input budget, or
  // the smallest one when none does.
  fittedHistory fitReplacementHistoryToBudget(std::string_view note,
                                              const std::vector<std::string>& retained,
                                              const compact::Request& request) const;

 private:
  CompactionConfig cfg_;
  compactionSleepFunc sleep_;
};

// The default engine of a runtime.
std::shared_ptr<compact::Engine> newCheckpointEngine(const CompactionConfig& cfg);

}  // namespace nuvrel::sdk::runtime::local
