// The kernel turn: prepare the prompt, store the user's input, build the
// agent with its tools behind the policy gate, then store and publish what
// the agent emits, keeping the session's plan in step with the PLAN tool.

#include <atomic>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/proc/memory.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/runtime/context.h"
#include "sdk/runtime/local/internal.h"
#include "sdk/runtime/local/permissions.h"
#include "sdk/runtime/local/policy_gate.h"
#include "sdk/runtime/local/runtime.h"

namespace nuvrel::sdk::runtime::local {

using base::Json;

namespace {

// How many compactions one turn may try after context overflows.
constexpr int kMaxOverflowRecoveries = 3;

// The protocol payload of a user or assistant message chunk with `text`.
session::ProtocolUpdate messageChunkUpdate(std::string kind, const std::string& text) {
  // When `text` is empty, Content stays absent, so the update carries only its kind and no content
  // object.
  session::ProtocolUpdate update{.SessionUpdate = std::move(kind)};
  if (!text.empty()) update.Content = session::TextContentObject(text);
  return update;
}

// Hands freed memory back unless that was done less than a second ago.
void releaseFreedMemoryNow() {
  using Clock = std::chrono::steady_clock;
  // Shared by every caller in the process, it holds the steady-clock tick count of the last
  // hand-back; 0 means none has happened yet.
  static std::atomic<Clock::rep> last{0};
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep before = last.load();
  // The one-second limit is converted into the clock's own ticks so it can be compared with the
  // raw counts; with a nanosecond steady clock, that is 1000000000 ticks.
  if (now - before < std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count()) {
    return;
  }
  // Two callers may both pass the check with the same `before`. Only the one whose
  // compare-exchange succeeds records its time and releases memory; the other sees the exchange
  // fail and returns without releasing.
  if (last.compare_exchange_strong(before, now)) base::ReleaseFreedMemory();
}

}  // namespace

// ---------------------------------------------------------------------------
// The turn

void Runtime::executeKernelTurn(const base::Context& ctx, const std::string& run_id,
                                const std::string& turn_id, const std::shared_ptr<runner>& handle,
                                const session::Session& session, const session::SessionRef& ref,
                                const RunRequest& request) {
  // The user event is built before the wait. It is nullopt when the trimmed input is empty and
  // there are no content parts, and then the turn stores no user event.
  std::optional<session::Event> user =
      buildUserEvent(turn_id, request.Input, request.ContentParts, session);
  // Any compaction of this session must end before the turn runs. An error here skips the run, but
  // it still reaches the run state, `endTurn` and the published error below.
  base::Error err = base::ErrorOf(turn_guard_->waitForCompaction(ctx, ref.SessionID));
  if (!err) {
    err = runWithOverflowRecovery(ctx, run_id, turn_id, std::move(user), handle, session, ref,
                                  request);
  }
  // `interruptedOrFailedStatus` chooses the status from the context and the error; the error's
  // message is kept as LastError.
  if (err) {
    setRunState(ref.SessionID, {.Status = interruptedOrFailedStatus(ctx, err),
                                .ActiveRunID = run_id,
                                .LastError = err.Message(),
                                .UpdatedAt = now()});
  } else {
    setRunState(ref.SessionID,
                {.Status = kRunStatusCompleted, .ActiveRunID = run_id, .UpdatedAt = now()});
  }
  // This runs on every path, after the run state is set. The error is published before `finish`,
  // and the result of publishing it is ignored.
  turn_guard_->endTurn(ref.SessionID);
  if (err) (void)handle->publishError(err);
  handle->finish();
}

// Each attempt that fails with a context-overflow error is retried after a compaction. With
// kMaxOverflowRecoveries at 3, recoveries counts 0, 1, 2, 3, so there are at most four attempts
// and three compactions; a fourth overflow returns the wrapped error.
base::Error Runtime::runWithOverflowRecovery(const base::Context& ctx, const std::string& run_id,
                                             const std::string& turn_id,
                                             std::optional<session::Event> user,
                                             const std::shared_ptr<runner>& handle,
                                             const session::Session& session,
                                             const session::SessionRef& ref,
                                             const RunRequest& request) {
  for (int recoveries = 0;; ++recoveries) {
    auto [stored, err] =
        runAttempt(ctx, run_id, turn_id, user ? &*user : nullptr, handle, session, ref, request);
    // Once the event is stored, later attempts pass nullptr, so the user's input is appended to
    // the session only once.
    if (stored) user.reset();  // stored once, whatever the later attempts do
    if (!err) return {};
    if (!isCompactionOverflowError(err)) return err;
    if (recoveries == kMaxOverflowRecoveries) {
      return base::Errorf(
          "sdk/runtime/local: context overflow persisted after %d compaction recoveries: %w",
          kMaxOverflowRecoveries, err);
    }
    // The result is an error, or a flag telling whether anything was compacted. If nothing was
    // compacted, another attempt would meet the same overflow, so the overflow error is returned
    // as it is.
    auto compacted = compactAfterOverflow(ctx, err, session, ref, request);
    if (!compacted) return compacted.error();
    if (!*compacted) return err;
  }
}

// Returns whether this attempt stored the user event, together with the attempt's error. The
// caller reads the flag even when the error is set.
std::pair<bool, base::Error> Runtime::runAttempt(const base::Context& ctx,
                                                 const std::string& run_id,
                                                 const std::string& turn_id,
                                                 const session::Event* user,
                                                 const std::shared_ptr<runner>& handle,
                                                 const session::Session& session,
                                                 const session::SessionRef& ref,
                                                 const RunRequest& request) {
  auto prepared = prepareInvocationContext(ctx, session, ref, request, user);
  if (!prepared) return {false, prepared.error()};
  // The prompt is moved out so the stored user event can be added to its end; the prepared state
  // stays in `prepared`.
  std::vector<session::SharedEvent> prompt = std::move(prepared->prompt);

  bool stored_user = false;
  if (user != nullptr) {
    // The user event is stored before the agent is resolved, and the copy the store returns goes
    // into the prompt, so the agent sees the stored form.
    auto stored = sessions_->AppendEvent(ctx, {.SessionRef = ref, .Event = *user});
    if (!stored) return {false, stored.error()};
    stored_user = true;
    prompt.push_back(session::ShareEvent(std::move(*stored)));
    // If publishing fails after the store succeeded, the attempt reports true, so the caller will
    // not store the event again.
    if (auto ok = handle->publishEvent(*prompt.back()); !ok) return {true, ok.error()};
  }

  auto agent = resolveAgent(ctx, prepared->state.Get(), run_id, turn_id, session, ref, request);
  if (!agent) return {stored_user, agent.error()};
  // The agent runs over the prepared prompt and state; `Overlay` is false.
  auto run_ctx = runtime::NewContext({.Context = ctx,
                                      .Session = session,
                                      .Events = std::move(prompt),
                                      .State = prepared->state.Get(),
                                      .Overlay = false});

  base::Error err;
  // The answer and reasoning streamed since the last stored event: what the
  // client saw of a response the turn's end cuts short.
  std::string streamed;
  std::string thought;
  (*agent)->Run(run_ctx)([&](session::Event item, base::Error item_err) {
    if (item_err) {
      err = item_err;
      return false;
    }
    // Only UI-only message and thought chunks accumulate; any other event clears both buffers. For
    // example, chunks "Hel" and "lo" give "Hello", and a following canonical assistant event
    // empties it again.
    if (item.Visibility != session::kVisibilityUIOnly) {
      streamed.clear();
      thought.clear();
    } else if (item.Protocol && item.Protocol->UpdateType == session::kUpdateAgentMessageChunk) {
      streamed += item.Text;
    } else if (item.Protocol && item.Protocol->UpdateType == session::kUpdateAgentThoughtChunk) {
      thought += item.Text;
    }
    // Every item is normalized, but only canonical history events are stored; the others are
    // published in their normalized form without being stored.
    session::Event event = normalizeEvent(turn_id, item, session);
    if (session::IsCanonicalHistoryEvent(event)) {
      auto stored = sessions_->AppendEvent(ctx, {.SessionRef = ref, .Event = event});
      if (!stored) {
        err = stored.error();
        return false;
      }
      // The store's returned copy replaces the event, so what is published and checked for a plan
      // is exactly what was stored.
      event = std::move(*stored);
      // A long turn's rounds free what they built for the model (requests,
      // replies, tool output) all over the heap; handed back after tool
      // results, the resident size follows what the turn holds instead of
      // the most it ever took. At most once a second: each hand-back walks
      // the heap.
      if (event.Type == session::kEventTypeToolResult) releaseFreedMemoryNow();
    }
    if (auto ok = handle->publishEvent(event); !ok) {
      err = ok.error();
      return false;
    }
    // The result is nullopt unless the event is a successful PLAN tool result. When it is one, the
    // plan event it stored is published right after the result.
    auto plan = handlePlanEvent(ctx, turn_id, event, ref);
    if (!plan) {
      err = plan.error();
      return false;
    }
    if (*plan) {
      if (auto ok = handle->publishEvent(**plan); !ok) {
        err = ok.error();
        return false;
      }
    }
    return true;
  });
  // A partial answer is saved only when the stop came from cancellation or an ended context and
  // some non-blank text was streamed. Failures to store or publish it are ignored, and the
  // original error is still returned.
  if (err && (base::Is(err, base::Canceled) || ctx.Done()) &&
      (!base::IsBlank(streamed) || !base::IsBlank(thought))) {
    // Kept as the client saw it, so a reload shows it and the next turn's
    // model sees the answer (the reasoning is kept beside it, not in it);
    // the store takes it though the turn's context has ended.
    session::Event partial =
        normalizeEvent(turn_id,
                       session::Event{
                           .Type = session::kEventTypeAssistant,
                           .Visibility = session::kVisibilityCanonical,
                           .Message = model::MessageFromAssistantParts(streamed, thought, {}),
                       },
                       session);
    if (auto stored = sessions_->AppendEvent(ctx, {.SessionRef = ref, .Event = partial})) {
      (void)handle->publishEvent(*stored);
    }
  }
  // Returns the flag and `err`. `err` stays empty when the agent's stream ended with no item error
  // and no store or publish failure.
  return {stored_user, err};
}

// An agent given in the request is used as it is, with no tool wrapping or policy gate. Otherwise
// the spec is assembled from the state and the request, and its tools are wrapped twice before the
// factory builds the agent.
base::Result<std::shared_ptr<runtime::Agent>> Runtime::resolveAgent(
    const base::Context& ctx, const Json& state, const std::string& run_id,
    const std::string& turn_id, const session::Session& session, const session::SessionRef& ref,
    const RunRequest& request) {
  if (request.Agent) return request.Agent;
  runtime::AgentSpec spec = applyAssemblySpec(state, request.AgentSpec);
  // Request settings that are present take priority; the spec's own request fills in the defaults.
  spec.Request = request.Request.WithDefaults(spec.Request);
  const std::string mode = policyMode(spec);
  // Grants last for this attempt only: a new agent starts without any.
  auto grants = std::make_shared<permissionGrantStore>();
  const std::string run = base::TrimSpace(run_id);
  const std::string turn = base::TrimSpace(turn_id);
  // The runtime wrapping comes first, and the policy wrapping then takes those already wrapped
  // tools. Both layers share this attempt's `grants`.
  spec.Tools = wrapToolsForRuntime(ref, session, spec, mode, request.ApprovalRequester, run, turn,
                                   grants);
  // The approval context holds a clone of the session and the same grant store the runtime
  // wrapping received.
  auto approval = std::make_shared<const approvalContext>(approvalContext{
      .ctx = ctx,
      .requester = request.ApprovalRequester,
      .runtime = this,
      .session = session::CloneSession(session),
      .sessionRef = ref,
      .runID = run,
      .turnID = turn,
      .grants = grants,
  });
  spec.Tools = wrapToolsForPolicy(ref, session, state, spec, std::move(approval));
  return agent_factory_->NewAgent(ctx, spec);
}

// ---------------------------------------------------------------------------
// Events

session::ControllerRef defaultControllerRef(const session::Session& session) {
  // An empty binding kind falls back to the kernel controller kind; the ID and epoch are copied as
  // they are, even when empty.
  const session::ControllerBinding& binding = session.Controller;
  return session::ControllerRef{
      .Kind = binding.Kind.empty() ? std::string(session::kControllerKernel) : binding.Kind,
      .ID = binding.ControllerID,
      .EpochID = binding.EpochID};
}

session::EventScope defaultScope(std::string_view turn_id, const session::Session& session) {
  return session::EventScope{.TurnID = base::TrimSpace(turn_id),
                             .Controller = defaultControllerRef(session)};
}

// The actor is chosen from the event type. A tool result is named by its first result's trimmed
// name, or left unnamed if there is none; every other type, such as assistant or plan, becomes an
// unnamed controller.
session::ActorRef defaultActorForEvent(const session::Event& event) {
  const std::string type = session::EventTypeOf(event);
  if (type == session::kEventTypeUser) return {.Kind = "user", .Name = "user"};
  if (type == session::kEventTypeNotice || type == session::kEventTypeSystem ||
      type == session::kEventTypeLifecycle) {
    return {.Kind = "system", .Name = "runtime"};
  }
  if (type == session::kEventTypeToolResult) {
    std::string name;
    if (event.Message) {
      const auto results = event.Message->ToolResults();
      if (!results.empty()) name = base::TrimSpace(results[0].Name);
    }
    return {.Kind = "tool", .Name = std::move(name)};
  }
  return {.Kind = "controller"};
}

std::optional<session::Event> buildUserEvent(std::string_view turn_id, std::string_view input,
                                             const std::vector<model::ContentPart>& parts,
                                             const session::Session& session) {
  // The input is trimmed, so "  list the files " is stored as "list the files".
  const std::string trimmed = base::TrimSpace(input);
  if (trimmed.empty() && parts.empty()) return std::nullopt;
  session::Event event;
  event.Type = session::kEventTypeUser;
  event.Visibility = session::kVisibilityCanonical;
  event.Actor = {.Kind = "user", .Name = "user"};
  event.Scope = defaultScope(turn_id, session);
  event.Message = model::MessageFromTextAndContentParts(model::kRoleUser, trimmed, parts);
  // Text is read back from the built message rather than taken from `trimmed`.
  event.Text = event.Message->TextContent();
  event.Protocol = session::EventProtocol{
      .Method = session::kMethodSessionUpdate,
      .Update = messageChunkUpdate(session::kUpdateUserMessageChunk, event.Text)};
  return event;
}

// Works on a clone and fills only fields that are empty, so values the agent set are kept.
session::Event normalizeEvent(std::string_view turn_id, const session::Event& in,
                              const session::Session& session) {
  session::Event event = session::CloneEvent(in);
  if (event.Type.empty()) event.Type = session::EventTypeOf(event);
  if (event.Visibility.empty()) event.Visibility = session::kVisibilityCanonical;
  if (event.Text.empty() && event.Message) event.Text = event.Message->TextContent();
  const bool user = event.Type == session::kEventTypeUser;
  const bool assistant = event.Type == session::kEventTypeAssistant;
  if (event.Protocol) {
    auto& update = event.Protocol->Update;
    // Only a user or assistant update that lacks content is repaired here. A user update is always
    // set to the user-chunk kind, while an assistant update gets the agent-chunk kind only if its
    // kind is blank.
    if (update && update->Content.IsAbsent() && (user || assistant)) {
      if (user) {
        update->SessionUpdate = session::kUpdateUserMessageChunk;
      } else if (base::TrimSpace(update->SessionUpdate).empty()) {
        update->SessionUpdate = session::kUpdateAgentMessageChunk;
      }
      if (!event.Text.empty()) update->Content = session::TextContentObject(event.Text);
    }
  } else if (user || assistant) {
    event.Protocol = session::EventProtocol{
        .Method = session::kMethodSessionUpdate,
        .Update = messageChunkUpdate(
            user ? session::kUpdateUserMessageChunk : session::kUpdateAgentMessageChunk,
            event.Text)};
  }
  if (base::TrimSpace(event.SessionID).empty()) event.SessionID = base::TrimSpace(session.SessionID);
  if (!event.Scope) {
    event.Scope = defaultScope(turn_id, session);
  } else {
    if (event.Scope->TurnID.empty()) event.Scope->TurnID = base::TrimSpace(turn_id);
    if (event.Scope->Controller.Kind.empty()) event.Scope->Controller = defaultControllerRef(session);
  }
  // The actor is filled in last, after the type default, so `defaultActorForEvent` sees the final
  // type.
  if (event.Actor.Kind.empty()) event.Actor = defaultActorForEvent(event);
  return event;
}

// ---------------------------------------------------------------------------
// Plan

std::string stringValue(const Json* value) {
  // Null or missing gives "", a string gives its raw value, and any other value gives its JSON
  // text, so 5 becomes "5".
  if (value == nullptr || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  return base::MustMarshal(*value);
}

std::optional<planUpdate> planEntriesFromEvent(const session::Event& event) {
  if (!event.Message) return std::nullopt;
  const auto results = event.Message->ToolResults();
  // Only the first tool result is examined. Its trimmed name is compared without regard to case,
  // so " plan " also matches.
  if (results.empty() || !base::EqualFold(base::TrimSpace(results[0].Name), "PLAN")) {
    return std::nullopt;
  }
  // A failed call carries an error, not a plan: the plan stays as it was.
  if (results[0].IsError) return std::nullopt;
  Json payload = Json::object();
  // The payload is taken only from a first content part that is JSON and parses to an object.
  // Anything else leaves an empty object, which gives no entries and an empty explanation, and
  // that still replaces the stored plan.
  if (!results[0].Content.empty() && results[0].Content[0].Kind == model::kPartJSON) {
    if (auto value = results[0].Content[0].JSONValue()) {
      if (auto parsed = base::Parse(*value); parsed && parsed->is_object()) payload = *parsed;
    }
  }
  planUpdate out;
  if (auto it = payload.find("entries"); it != payload.end() && it->is_array()) {
    auto text = [](const Json& entry, const char* key) {
      auto field = entry.find(key);
      return field != entry.end() && field->is_string() ? base::TrimSpace(field->get<std::string>())
                                                        : std::string();
    };
    for (const Json& entry : *it) {
      if (!entry.is_object()) continue;
      std::string content = text(entry, "content");
      std::string status = text(entry, "status");
      // An entry whose content or status is missing, not a string, or blank is dropped; for
      // example, {"content":"x"} is skipped.
      if (content.empty() || status.empty()) continue;
      out.entries.push_back({.Content = std::move(content), .Status = std::move(status)});
    }
  }
  auto explanation = payload.find("explanation");
  out.explanation =
      base::TrimSpace(stringValue(explanation != payload.end() ? &*explanation : nullptr));
  return out;
}

// The protocol carries no priority from the plan, so every entry is sent with "medium".
std::vector<session::ProtocolPlanEntry> entriesToProtocol(
    const std::vector<tool::builtin::plan::Entry>& entries) {
  std::vector<session::ProtocolPlanEntry> out;
  for (const auto& entry : entries) {
    out.push_back({.Content = base::TrimSpace(entry.Content),
                   .Status = base::TrimSpace(entry.Status),
                   .Priority = "medium"});
  }
  return out;
}

Json entriesToState(const std::vector<tool::builtin::plan::Entry>& entries) {
  // An empty plan is stored as JSON null, not as an empty array.
  if (entries.empty()) return Json();
  Json out = Json::array();
  for (const auto& entry : entries) {
    out.push_back(Json{{"content", entry.Content}, {"status", entry.Status}});
  }
  return out;
}

base::Result<std::optional<session::Event>> Runtime::handlePlanEvent(
    const base::Context& ctx, std::string_view turn_id, const session::Event& result,
    const session::SessionRef& ref) {
  std::optional<planUpdate> plan = planEntriesFromEvent(result);
  if (!plan) return std::optional<session::Event>();
  const Json state_plan = Json{{"version", 1},
                               {"entries", entriesToState(plan->entries)},
                               {"explanation", plan->explanation}};
  // Only the "plan" key is replaced and the other keys are kept; a state that is not an object is
  // replaced by a new object.
  auto updated = sessions_->UpdateState(ctx, ref, [&](const Json& state) -> base::Result<Json> {
    Json next = state.is_object() ? state : Json::object();
    next["plan"] = state_plan;
    return next;
  });
  if (!updated) return std::unexpected(updated.error());

  session::Event event;
  event.Type = session::kEventTypePlan;
  event.Visibility = session::kVisibilityCanonical;
  event.Actor = {.Kind = "controller"};
  event.Scope = session::EventScope{.TurnID = base::TrimSpace(turn_id), .Source = "tool_result"};
  event.Protocol = session::EventProtocol{
      .Method = session::kMethodSessionUpdate,
      .Update = session::ProtocolUpdate{.SessionUpdate = session::kUpdatePlan,
                                        .Entries = entriesToProtocol(plan->entries)}};
  event.Text = plan->explanation;
  // Normalizing against an empty session leaves SessionID empty and gives a default kernel
  // controller with no ID. The next line replaces that controller with the result's own when the
  // result has a scope.
  event = normalizeEvent(turn_id, event, session::Session{});
  if (result.Scope) event.Scope->Controller = result.Scope->Controller;
  // The stored copy is returned so `runAttempt` can publish it.
  auto stored = sessions_->AppendEvent(ctx, {.SessionRef = ref, .Event = event});
  if (!stored) return std::unexpected(stored.error());
  return std::optional<session::Event>(std::move(*stored));
}

}  // namespace nuvrel::sdk::runtime::local
