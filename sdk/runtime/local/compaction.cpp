// What the kernel turn asks of the compaction engine: the prompt of an
// attempt, a compaction after the model refused the prompt as too long, and
// the storing of a checkpoint.

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "sdk/model/model.h"
#include "sdk/runtime/local/internal.h"
#include "sdk/runtime/local/runtime.h"

namespace nuvrel::sdk::runtime::local {

using base::Json;

// Reports whether an error means the prompt exceeded the model's context: a typed
// ContextOverflowError found by base::As, or else a message that contains one of the phrases
// below. A null error is never an overflow.
bool isCompactionOverflowError(const base::Error& err) {
  if (!err) return false;
  if (base::As<model::ContextOverflowError>(err) != nullptr) return true;
  // The message is lowered first, so the match ignores case: "INPUT IS TOO LONG" matches "input is
  // too long". A rate limit's "too many requests" matches none of the phrases, because only "too
  // many tokens" is listed.
  const std::string text = base::ToLower(err.Message());
  static const char* const kPhrases[] = {"context length",  "context window",  "prompt is too long",
                                         "too many tokens", "maximum context", "input is too long",
                                         "token limit",     "max context",     "context overflow"};
  for (const char* phrase : kPhrases) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

namespace {

// Asked of every event of the history each turn: kept with the event.
bool mainInvocationVisible(const session::SharedEvent& event) {
  return session::MemoizedFact(event, session::EventFact::kMainInvocationVisible,
                               session::IsMainInvocationVisibleEvent);
}

}  // namespace

// Takes the vector by value and filters it in place, dropping the events the main invocation
// cannot see; the rest keep their order.
std::vector<session::SharedEvent> mainInvocationEvents(std::vector<session::SharedEvent> events) {
  std::erase_if(events,
                [](const session::SharedEvent& event) { return !mainInvocationVisible(event); });
  return events;
}

// A null or invisible user event gives no pending events; otherwise exactly one, wrapped as a
// shared event.
std::vector<session::SharedEvent> pendingEventsForCompaction(const session::Event* event) {
  if (event == nullptr || !session::IsMainInvocationVisibleEvent(*event)) return {};
  return {session::ShareEvent(session::CloneEvent(*event))};
}

// Appends only the visible pending events, in order, to the end of prompt; currentResult relies on
// them landing at the end, so that resize can trim them off again.
void appendPendingEvents(std::vector<session::SharedEvent>& prompt,
                         const std::vector<session::SharedEvent>& pending) {
  for (const session::SharedEvent& event : pending) {
    if (mainInvocationVisible(event)) prompt.push_back(event);
  }
}

// Works like appendPendingEvents, but leaves prompt untouched and returns an extended copy.
std::vector<session::SharedEvent> promptEventsWithPending(
    const std::vector<session::SharedEvent>& prompt,
    const std::vector<session::SharedEvent>& pending) {
  std::vector<session::SharedEvent> out = prompt;
  appendPendingEvents(out, pending);
  return out;
}

base::Result<Runtime::invocationContext> Runtime::prepareInvocationContext(
    const base::Context& ctx, const session::Session& session, const session::SessionRef& ref,
    const RunRequest& request, const session::Event* user) {
  // Runs before anything else, so the events and state below are read after it.
  if (auto ok = recoverRuntimeState(ctx, ref); !ok) return std::unexpected(ok.error());
  auto events = session::ReadSharedEvents(*sessions_, ctx, {.SessionRef = ref});
  if (!events) return std::unexpected(events.error());
  auto state = sessions_->SnapshotState(ctx, ref);
  if (!state) return std::unexpected(state.error());
  // A state snapshot that is not an object, such as null, becomes an empty object, so out.state is
  // always an object.
  if (!state->is_object()) *state = Json::object();

  // The stored events are shared from here on, never copied.
  compact::Request engine_request{.Session = session,
                                  .SessionRef = ref,
                                  .Events = mainInvocationEvents(std::move(*events)),
                                  .PendingEvents = pendingEventsForCompaction(user),
                                  .Model = request.AgentSpec.Model};
  auto prepared = compactor_->Prepare(ctx, engine_request);
  if (!prepared) return std::unexpected(prepared.error());
  // main aliases the request's events. The stored checkpoint is appended to it so that the prompt
  // comes from the event as the store returned it, not from prepared->PromptEvents.
  std::vector<session::SharedEvent>& main = engine_request.Events;
  invocationContext out;
  out.state = std::move(*state);
  if (prepared->Compacted && prepared->CompactEvent) {
    auto stored = persistCompactionArtifacts(ctx, session, ref, *prepared);
    if (!stored) return std::unexpected(stored.error());
    main.push_back(session::ShareEvent(std::move(*stored)));
    out.prompt = compact::PromptEventsFromLatestCompact(main);
  } else {
    // Pending events are left out of the prompt in both branches: the engine's PromptEvents
    // exclude them, and the compacted branch reads only the stored history.
    out.prompt = std::move(prepared->PromptEvents);
  }
  return out;
}

base::Result<bool> Runtime::compactAfterOverflow(const base::Context& ctx,
                                                 const base::Error& overflow,
                                                 const session::Session& session,
                                                 const session::SessionRef& ref,
                                                 const RunRequest& request) {
  // Unlike the prompt path, the whole history goes to the engine unfiltered and with no pending
  // events.
  auto events = session::ReadSharedEvents(*sessions_, ctx, {.SessionRef = ref});
  if (!events) return std::unexpected(events.error());
  auto result = compactor_->CompactOnOverflow(ctx,
                                              {.Session = session,
                                               .SessionRef = ref,
                                               .Events = std::move(*events),
                                               .Model = request.AgentSpec.Model},
                                              overflow);
  if (!result) return std::unexpected(result.error());
  // false means nothing was stored, because the engine compacted nothing or gave no checkpoint
  // event; engine errors, including the overflow handed back, are returned as errors.
  if (!result->Compacted || !result->CompactEvent) return false;
  auto stored = persistCompactionArtifacts(ctx, session, ref, *result);
  if (!stored) return std::unexpected(stored.error());
  return true;
}

base::Result<session::Event> Runtime::persistCompactionArtifacts(const base::Context& ctx,
                                                                 const session::Session& session,
                                                                 const session::SessionRef& ref,
                                                                 const compact::Result& result) {
  // A result without a checkpoint fails with ErrInvalidEvent, and nothing is stored.
  if (!result.CompactEvent) return std::unexpected(session::ErrInvalidEvent);
  return sessions_->AppendEvent(
      ctx, {.SessionRef = ref, .Event = normalizeEvent("", *result.CompactEvent, session)});
}

}  // namespace nuvrel::sdk::runtime::local
