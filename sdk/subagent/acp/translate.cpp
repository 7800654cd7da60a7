/*
 * Turns one decoded session update from a delegated child agent into an event of the parent's
 * session. ACPUpdateEvent picks a per-kind builder by the update's variant alternative: tool call,
 * tool call update, content chunk or plan. The builder fills a Built with the event type, text and
 * protocol payload. ACPUpdateEvent then applies any caller text, stamps the trimmed update kind
 * onto the protocol, resolves identity through fallback chains, and assembles the actor, scope and
 * meta. Other alternatives, non-agent chunks and empty chunks give no event.
 */
#include "sdk/subagent/acp/translate.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time/clock.h"
#include "sdk/internal/acputil/acputil.h"

namespace nuvrel::sdk::subagent::acp {
namespace {

namespace schema = ::nuvrel::acp::schema;
namespace client = ::nuvrel::acp::client;
using base::Json;
using internal::acputil::FirstNonBlank;

// Fixed labels for each event's scope source, participant kind and actor kind.
constexpr char kSource[] = "acp_subagent";
constexpr char kParticipantKind[] = "subagent";
constexpr char kActorParticipant[] = "participant";

// Output of a per-kind builder; ACPUpdateEvent moves its text and protocol into the event after
// setting the update kind.
struct Built {
  std::string type{};
  std::string text{};
  session::EventProtocol protocol{};
};

// Shared by both tool builders. It consumes `tool`, moving its text, update record and view out.
Built ToolEvent(internal::acputil::ToolProtocol tool, std::string type) {
  Built out{.type = std::move(type), .text = std::move(tool.Text)};
  out.protocol.Update = std::move(tool.Update);
  out.protocol.ToolCall = std::move(tool.View);
  return out;
}

// A new call without a status is pending.
Built ToolCallEvent(const schema::ToolCall& call) {
  auto tool = internal::acputil::ToolCallProtocol(call);
  // The default goes into both the view and the update record so they agree. ToolCallUpdateEvent
  // adds no default and keeps an empty status.
  if (tool.View.Status.empty()) tool.View.Status = tool.Update.Status = "pending";
  return ToolEvent(std::move(tool), session::kEventTypeToolCall);
}

Built ToolCallUpdateEvent(const schema::ToolCallUpdate& call) {
  auto tool = internal::acputil::ToolCallProtocol(call);
  // The type is computed before `tool` is moved, because argument evaluation order is unspecified
  // and reading a moved-from view could give an empty status. For example, " Completed " gives
  // tool_result.
  std::string type = ToolEventType(tool.View.Status);
  return ToolEvent(std::move(tool), std::move(type));
}

std::optional<Built> ChunkEvent(const client::ContentChunk& chunk,
                                const std::optional<std::string>& given) {
  std::string kind = base::TrimSpace(chunk.SessionUpdate);
  // Message and thought chunks both become assistant events; only the update kind set later tells
  // them apart.
  if (kind != schema::kUpdateAgentMessageChunk && kind != schema::kUpdateAgentThoughtChunk) {
    return std::nullopt;
  }
  // A given text wins even when it is empty, and an empty result drops the event.
  std::string text = given ? *given : internal::acputil::ChunkText(chunk.Content);
  if (text.empty()) return std::nullopt;
  session::ProtocolUpdate update;
  // The content exactly as received, not the given text.
  if (auto content = base::Parse(chunk.Content, {.keep_number_text = true})) {
    update.Content = std::move(*content);
  }
  return Built{.type = session::kEventTypeAssistant,
               .text = std::move(text),
               .protocol = {.Update = std::move(update)}};
}

Built PlanEvent(const schema::PlanUpdate& plan) {
  // The entries are copied into the update and then moved into the plan, so both carry the same
  // trimmed entries.
  auto entries = PlanEntries(plan.Entries);
  Built out{.type = session::kEventTypePlan, .text = "plan updated"};
  out.protocol.Update = session::ProtocolUpdate{.Entries = entries};
  out.protocol.Plan = session::ProtocolPlan{.Entries = std::move(entries)};
  return out;
}

// The update kind as the child wrote it.
std::string KindOf(const client::Update& update) {
  // This compiles only because every Update alternative has a SessionUpdate member.
  return std::visit([](const auto& record) { return base::TrimSpace(record.SessionUpdate); },
                    update);
}

}  // namespace

std::string ToolEventType(std::string_view status) {
  // Trimming and lowercasing come first, so " Completed " counts as finished; an empty or unknown
  // status stays tool_call.
  std::string s = base::ToLower(base::TrimSpace(status));
  if (s == "completed" || s == "failed" || s == "cancelled" || s == "canceled") {
    return session::kEventTypeToolResult;
  }
  return session::kEventTypeToolCall;
}

std::vector<session::ProtocolPlanEntry> PlanEntries(const std::vector<schema::PlanEntry>& entries) {
  std::vector<session::ProtocolPlanEntry> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    out.push_back({.Content = base::TrimSpace(entry.Content),
                   .Status = base::TrimSpace(entry.Status),
                   .Priority = base::TrimSpace(entry.Priority)});
  }
  return out;
}

std::optional<session::Event> ACPUpdateEvent(const ChildIdentity& child,
                                             std::string_view envelope_session_id,
                                             const client::Update& update, base::Time time,
                                             const std::optional<std::string>& text) {
  // Any alternative not listed leaves `built` empty and yields nullopt.
  std::optional<Built> built;
  if (auto* call = std::get_if<schema::ToolCall>(&update)) {
    built = ToolCallEvent(*call);
  } else if (auto* change = std::get_if<schema::ToolCallUpdate>(&update)) {
    built = ToolCallUpdateEvent(*change);
  } else if (auto* chunk = std::get_if<client::ContentChunk>(&update)) {
    built = ChunkEvent(*chunk, text);
  } else if (auto* plan = std::get_if<schema::PlanUpdate>(&update)) {
    built = PlanEvent(*plan);
  }
  if (!built) return std::nullopt;
  // For chunks the text was already applied inside ChunkEvent, where an empty text drops the
  // event. For other kinds it overrides the built text afterwards, even when empty.
  if (text && !std::holds_alternative<client::ContentChunk>(update)) built->text = *text;

  const auto& anchor = child.Anchor;
  // Agent strings are trimmed here because they also go raw into meta.
  std::string agent = base::TrimSpace(anchor.Agent);
  std::string agent_id = base::TrimSpace(anchor.AgentID);
  std::string agent_name = FirstNonBlank({agent, agent_id});
  // In the test identity, participant "coder-1" beats the task ids, and task " task-1 " beats
  // "task-a" and comes out trimmed as "task-1".
  std::string participant_id = FirstNonBlank({agent_id, child.TaskID, anchor.TaskID});
  std::string task_id = FirstNonBlank({child.TaskID, anchor.TaskID});
  // A padded envelope id " env-s " gives "env-s"; an empty one falls back to the anchor session.
  std::string session_id = FirstNonBlank({envelope_session_id, anchor.SessionID});
  std::string kind = KindOf(update);

  built->protocol.UpdateType = kind;
  // Update is dereferenced unchecked, which holds because every builder sets it.
  built->protocol.Update->SessionUpdate = kind;

  session::Event event;
  event.Type = built->type;
  event.Visibility = session::kVisibilityCanonical;
  // A zero time means now, so every event gets a nonzero time.
  event.Time = time.IsZero() ? base::SystemClock()->Now() : time;
  event.Actor = {.Kind = kActorParticipant, .ID = participant_id, .Name = agent_name};
  event.Scope =
      session::EventScope{.Source = kSource,
                          .Controller = {.Kind = session::kControllerACP, .ID = agent_name},
                          .Participant = {.ID = participant_id,
                                          .Kind = kParticipantKind,
                                          .Role = session::kParticipantDelegated,
                                          .DelegationID = task_id},
                          .ACP = {.SessionID = session_id, .EventType = kind}};
  event.Text = std::move(built->text);
  event.Protocol = std::move(built->protocol);
  // All four subagent keys are always written, even when empty.
  event.Meta = Json{{"nuvrel",
                     {{"version", 1},
                      {"runtime",
                       {{"subagent",
                         {{"task_id", task_id},
                          {"agent", agent},
                          {"agent_id", agent_id},
                          {"session_id", session_id}}}}}}}};
  return event;
}

}  // namespace nuvrel::sdk::subagent::acp
