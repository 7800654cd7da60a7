// The checkpoint engine: when to compact (the prompt's share of the input
// budget, a context overflow, a user's request) and the compaction step that
// turns the history since the previous checkpoint into a new one; and the
// runtime's manual compaction.

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "sdk/runtime/local/compaction_internal.h"
#include "sdk/runtime/local/internal.h"
#include "sdk/runtime/local/session_lease.h"

namespace nuvrel::sdk::runtime::local {

using base::Json;
using session::Event;

namespace {

base::Error compactModelRequired() {
  return base::Error::New("sdk/runtime/local: compact model is required");
}

struct ratios {
  double watermark;
  double limit;
};

// Larger windows leave more room in absolute terms, so they compact later.
ratios ratiosForWindow(std::int64_t window) {
  if (window >= 200000) return {0.95, 0.985};
  if (window >= 128000) return {0.93, 0.975};
  if (window >= 64000) return {0.90, 0.96};
  if (window >= 32000) return {0.85, 0.93};
  return {0.78, 0.88};
}

}  // namespace

std::shared_ptr<compact::Engine> newCheckpointEngine(const CompactionConfig& cfg) {
  return std::make_shared<checkpointEngine>(cfg);
}

compact::UsageSnapshot ComputeUsageSnapshot(const std::vector<session::SharedEvent>& events,
                                            const std::vector<session::SharedEvent>& pending,
                                            std::int64_t window, const CompactionConfig& config) {
  return snapshotUsageWithResolvedWindow(
      promptEventsWithPending(compact::PromptEventsFromLatestCompact(events), pending), window,
      normalizeCompactionConfig(config));
}

// ---------------------------------------------------------------------------
// Triggers

compact::Result checkpointEngine::currentResult(const compact::Request& request) const {
  compact::Result out{.PromptEvents = compact::PromptEventsFromLatestCompact(request.Events)};
  // Measured with the pending events appended for the moment: the prompt of
  // a long session is not copied for it.
  const std::size_t prompt_size = out.PromptEvents.size();
  appendPendingEvents(out.PromptEvents, request.PendingEvents);
  out.Usage = snapshotUsage(out.PromptEvents, request.Model, cfg_);
  out.PromptEvents.resize(prompt_size);
  return out;
}

std::string checkpointEngine::decide(const compact::UsageSnapshot& usage,
                                     const compact::Request& request) const {
  if (usage.EffectiveInputBudget <= 0 || !request.Model) return "";
  // Explicit ratios count only as a pair; one alone would leave the other
  // to a table made for a different window.
  ratios r = ratiosForWindow(usage.ContextWindowTokens);
  if (cfg_.WatermarkRatio > 0 && cfg_.ForceWatermarkRatio > 0) {
    r = {cfg_.WatermarkRatio, std::max(cfg_.WatermarkRatio, cfg_.ForceWatermarkRatio)};
  }
  const double share =
      static_cast<double>(usage.TotalTokens) / static_cast<double>(usage.EffectiveInputBudget);
  std::string trigger;
  if (share >= r.limit) {
    trigger = compact::kTriggerContextLimit;
  } else if (share >= r.watermark) {
    trigger = compact::kTriggerContextWatermark;
  }
  // Looked at last: it walks the whole history, and most turns stay below
  // the watermark.
  if (trigger.empty() || compactableEvents(request.Events).empty()) return "";
  return trigger;
}

base::Result<compact::Result> checkpointEngine::Prepare(const base::Context& ctx,
                                                        const compact::Request& request) {
  compact::Result current = currentResult(request);
  if (!cfg_.Enabled || !request.Model) return current;
  const std::string trigger = decide(current.Usage, request);
  if (trigger.empty()) return current;
  return compact(ctx, request, trigger);
}

base::Result<compact::Result> checkpointEngine::Force(const base::Context& ctx,
                                                      const compact::Request& request,
                                                      const std::string& reason) {
  if (compactableEvents(request.Events).empty()) return currentResult(request);
  if (!request.Model) return std::unexpected(compactModelRequired());
  std::string trigger = base::TrimSpace(reason);
  if (trigger.empty()) trigger = compact::kTriggerManual;
  return compact(ctx, request, trigger);
}

base::Result<compact::Result> checkpointEngine::CompactOnOverflow(const base::Context& ctx,
                                                                  const compact::Request& request,
                                                                  const base::Error& overflow) {
  if (!cfg_.Enabled || !request.Model || !isCompactionOverflowError(overflow)) {
    return std::unexpected(overflow);
  }
  return compact(ctx, request, compact::kTriggerOverflowRecovery);
}

// ---------------------------------------------------------------------------
// The compaction step

base::Result<compact::Result> checkpointEngine::compact(const base::Context& ctx,
                                                        const compact::Request& request,
                                                        std::string_view trigger) const {
  std::string previous_summary;
  std::int64_t previous_revision = 0;
  if (auto latest = compact::LatestCompactEvent(request.Events)) {
    previous_summary = compactTextFromEvent(&latest->Event);
    previous_revision = latest->Data.Revision;
  }

  // The step copies what it summarises: it runs rarely, next to a model call.
  const std::vector<Event> compactable = session::CloneEvents(compactableEvents(request.Events));
  if (compactable.empty()) return currentResult(request);
  const retainedSelection retained =
      selectRetainedUserInputs(compactable, cfg_.RetainedUserTokenLimit);
  const std::vector<Event> to_summarize = dropSelectedEvents(compactable, retained.positions);
  // Only inputs kept word for word anyway: a summary would add nothing.
  if (to_summarize.empty()) return currentResult(request);

  // The anchors come from every compactable event, the retained ones too.
  const compactionAnchors anchors = preferredCompactionAnchors(previous_summary, compactable);
  auto summary =
      generateCompactMarkdown(ctx, request.Model, previous_summary, to_summarize, anchors);
  if (!summary) return std::unexpected(summary.error());

  fittedHistory fitted = fitReplacementHistoryToBudget(*summary, retainedTexts(retained), request);
  compact::CompactEventData data{
      .Revision = previous_revision + 1,
      .SummarizedThroughID = lastEventID(compactable),
      .Generator = compact::kGeneratorModelMarkdown,
      .Trigger = base::TrimSpace(trigger),
      .RetainedUserInputs = std::move(fitted.inputs),
      .ReplacementHistory = std::move(fitted.history),
  };
  Event event = buildCompactEvent(*summary, request.Session, data);

  compact::Result out{.Compacted = true, .CompactText = *summary};
  out.PromptEvents = compact::PromptEventsFromLatestCompact({session::ShareEvent(event)});
  out.Usage = snapshotUsage(promptEventsWithPending(out.PromptEvents, request.PendingEvents),
                            request.Model, cfg_);
  // The checkpoint records the size of the prompt it leaves behind.
  data.TotalTokens = out.Usage.TotalTokens;
  data.ContextWindowTokens = out.Usage.ContextWindowTokens;
  if (!event.Meta->is_object()) event.Meta = Json::object();
  event.Meta.Mutable()[compact::kMetaKey] = compact::CompactEventDataValue(data);
  out.CompactEvent = std::move(event);
  return out;
}

// ---------------------------------------------------------------------------
// Manual compaction

base::Result<CompactResult> Runtime::Compact(const base::Context& ctx,
                                             const CompactRequest& request) {
  if (!sessions_ || !compactor_) {
    return std::unexpected(base::Error::New("sdk/runtime/local: runtime is unavailable"));
  }
  const session::SessionRef ref = session::NormalizeSessionRef(request.SessionRef);
  // Events a running turn appends between the read below and the store of
  // the checkpoint would end up before it and drop out of every later prompt;
  // so the compaction waits for the turn, and a new turn for the compaction.
  if (auto claimed = turn_guard_->acquireCompaction(ctx, ref.SessionID); !claimed) {
    return std::unexpected(claimed.error());
  }
  struct release {
    sessionTurnGuard& guard;
    const std::string& id;
    ~release() { guard.endCompaction(id); }
  } released{*turn_guard_, ref.SessionID};
  // A turn in another program would interleave with the checkpoint the same way.
  auto claim = leases_->claimWaiting(ctx, ref);
  if (!claim) return std::unexpected(claim.error());

  auto session = sessions_->Session(ctx, ref);
  if (!session) return std::unexpected(session.error());
  if (auto ok = recoverRuntimeState(ctx, ref); !ok) return std::unexpected(ok.error());
  auto events = session::ReadSharedEvents(*sessions_, ctx, {.SessionRef = ref});
  if (!events) return std::unexpected(events.error());
  auto force = std::dynamic_pointer_cast<compact::ForceEngine>(compactor_);
  if (!force) {
    return std::unexpected(
        base::Error::New("sdk/runtime/local: compactor does not support forced compaction"));
  }
  auto result = force->Force(ctx,
                             {.Session = *session,
                              .SessionRef = ref,
                              .Events = std::move(*events),
                              .Model = request.Model},
                             request.Trigger);
  if (!result) return std::unexpected(result.error());

  CompactResult out{
      .Session = std::move(*session), .Compacted = result->Compacted, .Usage = result->Usage};
  if (result->Compacted && result->CompactEvent) {
    auto stored = persistCompactionArtifacts(ctx, out.Session, ref, *result);
    if (!stored) return std::unexpected(stored.error());
    out.Event = std::move(*stored);
  }
  return out;
}

}  // namespace nuvrel::sdk::runtime::local
