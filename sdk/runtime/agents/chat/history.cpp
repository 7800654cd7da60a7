#include "sdk/runtime/agents/chat/history.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/runtime/agents/chat/events.h"

namespace nuvrel::sdk::runtime::agents::chat {
namespace {

using base::Json;
using base::TrimSpace;

// The string at the end of a path of string-keyed maps, trimmed; empty when a
// step is missing or of another kind.
std::string stringFromNestedMap(const Json& root, std::initializer_list<const char*> path) {
  const Json* at = &root;
  for (const char* key : path) {
    if (!at->is_object()) return "";
    auto it = at->find(key);
    if (it == at->end()) return "";
    at = &*it;
  }
  return at->is_string() ? TrimSpace(at->get_ref<const std::string&>()) : "";
}

std::string metaString(const session::Event& event, const char* key) {
  return stringFromNestedMap(event.Meta.Get(), {key});
}

std::string participantID(const session::Event& event) {
  return event.Scope ? TrimSpace(event.Scope->Participant.ID) : "";
}

// The argument text a stored update replays: its raw input re-encoded.
std::string argsFromUpdate(const session::ProtocolUpdate& update) {
  if (update.RawInput.IsAbsent()) return "{}";
  const Json& input = update.RawInput.Get();
  if (base::KeysAscend(input)) return base::MustMarshal(input);
  return base::MustMarshal(base::SortKeys(input));
}

std::optional<model::ToolCall> toolCallFromProtocolEvent(const session::Event& event) {
  if (!event.Protocol || !event.Protocol->Update) return std::nullopt;
  const session::ProtocolUpdate& update = *event.Protocol->Update;
  model::ToolCall call{.ID = TrimSpace(update.ToolCallID), .Name = toolNameFromEvent(event)};
  if (call.ID.empty() || call.Name.empty()) return std::nullopt;
  call.Args = argsFromUpdate(update);
  return call;
}

bool counts(const session::Event& event) {
  return session::IsMainInvocationVisibleEvent(event);
}

// The assistant message of the run of tool_call events starting at `start`,
// and the index after the run; no message when the run gives no call.
std::pair<std::optional<model::Message>, std::size_t> toolCallMessageFromEventRun(
    const std::vector<session::SharedEvent>& events, std::size_t start) {
  std::string text;
  std::vector<model::ToolCall> calls;
  std::size_t end = start;
  for (; end < events.size(); ++end) {
    const session::Event& event = *events[end];
    if (!counts(event) || session::EventTypeOf(event) != session::kEventTypeToolCall) break;
    if (text.empty()) text = TrimSpace(session::EventText(event));
    if (auto call = toolCallFromProtocolEvent(event)) {
      calls.push_back(std::move(*call));
      continue;
    }
    if (!event.Message) continue;
    for (model::ToolCall& call : event.Message->ToolCalls()) {
      if (TrimSpace(call.ID).empty() || TrimSpace(call.Name).empty()) continue;
      calls.push_back(std::move(call));
    }
  }
  if (calls.empty()) return {std::nullopt, start};
  return {model::MessageFromToolCalls(model::kRoleAssistant, calls, text), end};
}

std::optional<model::Message> textMessage(std::string_view role, const session::Event& event) {
  const std::string text = TrimSpace(session::EventText(event));
  if (text.empty()) return std::nullopt;
  return model::NewTextMessage(role, text);
}

std::optional<model::Message> messageFromProtocolEvent(const session::Event& event) {
  const session::EventType type = session::EventTypeOf(event);
  if (type == session::kEventTypeUser) return textMessage(model::kRoleUser, event);
  if (type == session::kEventTypeAssistant) return textMessage(model::kRoleAssistant, event);
  if (type == session::kEventTypeToolCall) {
    auto call = toolCallFromProtocolEvent(event);
    if (!call) return std::nullopt;
    return model::MessageFromToolCalls(model::kRoleAssistant, {*call}, "");
  }
  if (type == session::kEventTypeToolResult) {
    if (!event.Protocol || !event.Protocol->Update) return std::nullopt;
    const session::ProtocolUpdate& update = *event.Protocol->Update;
    const std::string id = TrimSpace(update.ToolCallID);
    const std::string name = toolNameFromEvent(event);
    if (id.empty() || name.empty()) return std::nullopt;
    const bool failed = base::EqualFold(TrimSpace(update.Status), "failed");
    return model::Message{
        .Role = model::kRoleTool,
        .Parts = {model::NewToolResultJSONPart(id, name, update.RawOutput.Get(), failed)}};
  }
  return std::nullopt;
}

// A copy of the event with the blank participant keys of `_meta` filled from
// the session's binding of the event's participant, so the framing below can
// name it; none when there is nothing to fill.
std::optional<session::Event> withParticipantContextMeta(const session::Session& session,
                                                         const session::Event& shared) {
  const std::string id = participantID(shared);
  if (id.empty()) return std::nullopt;
  const session::ParticipantBinding* binding = nullptr;
  for (const session::ParticipantBinding& b : session.Participants) {
    if (TrimSpace(b.ID) == id) {
      binding = &b;
      break;
    }
  }
  if (binding == nullptr) return std::nullopt;
  const std::string agent = TrimSpace(binding->AgentName);
  const std::string label = TrimSpace(binding->Label);
  if (agent.empty() && label.empty()) return std::nullopt;
  session::Event event = session::CloneEvent(shared);
  Json& meta = event.Meta.Mutable();
  if (!meta.is_object()) meta = Json::object();
  auto fill = [&](const char* key, const std::string& value) {
    if (!value.empty() && metaString(event, key).empty()) meta[key] = value;
  };
  fill("agent", agent);
  fill("mention", label);
  if (!label.empty()) fill("handle", base::TrimPrefix(label, "@"));
  return event;
}

std::string participantInvocationLabel(const session::Event& event) {
  if (std::string mention = metaString(event, "mention"); !mention.empty()) return mention;
  if (std::string handle = metaString(event, "handle"); !handle.empty()) {
    return handle.starts_with("@") ? handle : "@" + handle;
  }
  if (std::string agent = metaString(event, "agent"); !agent.empty()) return agent;
  const std::string actor_name = TrimSpace(event.Actor.Name);
  if (!actor_name.empty() && !base::EqualFold(actor_name, "user")) return actor_name;
  if (std::string actor_id = TrimSpace(event.Actor.ID); !actor_id.empty()) return actor_id;
  if (std::string id = participantID(event); !id.empty()) return id;
  return "participant";
}

std::string stableAgentContextValue(std::string_view value) {
  return base::Join(base::Fields(base::ToLower(TrimSpace(value))), "_");
}

std::string stableAgentHandleValue(std::string_view value) {
  const std::string stable = stableAgentContextValue(value);
  if (stable.empty()) return "";
  return "@" + base::TrimPrefix(stable, "@");
}

std::string participantAgentType(const session::Event& event) {
  if (std::string agent = metaString(event, "agent"); !agent.empty()) return agent;
  const std::string source = base::ToLower(TrimSpace(event.Scope->Source));
  if (source.starts_with("slash_")) return source.substr(6);
  return event.Scope->Participant.Kind;
}

std::string participantHandle(const session::Event& event) {
  for (std::string candidate :
       {metaString(event, "mention"), metaString(event, "handle"), TrimSpace(event.Actor.Name)}) {
    if (!candidate.empty() && !base::EqualFold(candidate, "user")) return candidate;
  }
  if (event.Actor.Kind == "participant") {
    if (std::string actor_id = TrimSpace(event.Actor.ID); !actor_id.empty()) return actor_id;
  }
  return participantID(event);
}

// "[agent_source agent=<type> handle=<@handle>]\n" for a sidecar's event,
// which tells the model whose answer follows; empty for anything else.
std::string participantAssistantContextPrefix(const session::Event& event) {
  if (participantID(event).empty() ||
      event.Scope->Participant.Role != session::kParticipantSidecar) {
    return "";
  }
  std::string agent = stableAgentContextValue(participantAgentType(event));
  if (agent.empty()) agent = stableAgentContextValue(event.Scope->Participant.Kind);
  if (agent.empty()) agent = "agent";
  const std::string handle = stableAgentHandleValue(participantHandle(event));
  if (handle.empty()) return base::Sprintf("[agent_source agent=%s]\n", agent);
  return base::Sprintf("[agent_source agent=%s handle=%s]\n", agent, handle);
}

std::optional<model::Message> messageFromInvocationEvent(const session::Event& event) {
  const session::EventType type = session::EventTypeOf(event);
  const bool framed = !participantID(event).empty() &&
                      (type == session::kEventTypeUser || type == session::kEventTypeAssistant);
  if (!framed) {
    if (event.Message) return *event.Message;  // a deep copy: messages hold values only
    return messageFromProtocolEvent(event);
  }
  const std::string text = TrimSpace(session::EventText(event));
  if (text.empty()) return std::nullopt;
  const std::string label = participantInvocationLabel(event);
  if (type == session::kEventTypeUser) {
    return model::NewTextMessage(model::kRoleUser, base::Sprintf("User to %s: %s", label, text));
  }
  const std::string prefix = participantAssistantContextPrefix(event);
  if (!prefix.empty()) return model::NewTextMessage(model::kRoleAssistant, prefix + text);
  return model::NewTextMessage(model::kRoleAssistant,
                               base::Sprintf("Assistant(%s): %s", label, text));
}

}  // namespace

std::string toolNameFromEvent(const session::Event& event) {
  std::string name = stringFromNestedMap(event.Meta.Get(), {kMetaRoot, "runtime", "tool", "name"});
  if (!name.empty()) return name;
  if (!event.Protocol) return "";
  const std::optional<session::ProtocolUpdate>& update = event.Protocol->Update;
  const std::string kind = update ? TrimSpace(update->Kind) : "";
  const std::string title = update ? TrimSpace(update->Title) : "";
  if (event.Protocol->ToolCall) {
    // Every copy of a payload rebuilds the view from the update, naming it by
    // the update's kind or whole title; such a name is no tool's name, and the
    // title's first word below is the better guess.
    name = TrimSpace(event.Protocol->ToolCall->Name);
    if (!name.empty() && name != kind && name != title) return name;
  }
  const std::vector<std::string> words = base::Fields(title);
  if (!words.empty()) return words.front();
  return kind;
}

namespace {

// A message and the index of the event after those it was built from.
struct builtMessage {
  model::Message message;
  std::size_t end = 0;
};

// The messages of `events` from `from` on, before normalizeToolCallHistory;
// `from` must be where a message's events end (or 0).
std::vector<builtMessage> buildMessages(const session::Session& session,
                                        const std::vector<session::SharedEvent>& events,
                                        std::size_t from) {
  std::vector<builtMessage> out;
  out.reserve(events.size() - from);
  for (std::size_t i = from; i < events.size();) {
    if (!counts(*events[i])) {
      ++i;
      continue;
    }
    const std::optional<session::Event> framed = withParticipantContextMeta(session, *events[i]);
    const session::Event& event = framed ? *framed : *events[i];
    if (session::EventTypeOf(event) == session::kEventTypeToolCall) {
      auto [message, next] = toolCallMessageFromEventRun(events, i);
      if (message) {
        out.push_back({std::move(*message), next});
        i = next;
        continue;
      }
    }
    if (auto message = messageFromInvocationEvent(event))
      out.push_back({std::move(*message), i + 1});
    ++i;
  }
  return out;
}

std::vector<model::Message> normalizedRange(std::vector<builtMessage>& built, std::size_t from,
                                            std::size_t to) {
  std::vector<model::Message> messages;
  messages.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) messages.push_back(std::move(built[i].message));
  return normalizeToolCallHistory(std::move(messages));
}

// Neither a call nor a result: normalizeToolCallHistory keeps it, and looks
// past it for nothing that came before.
bool closesExchanges(const model::Message& message) {
  return std::none_of(message.Parts.begin(), message.Parts.end(), [](const model::Part& p) {
    return p.ToolUse.has_value() || p.ToolResult.has_value();
  });
}

}  // namespace

std::vector<model::Message> messagesFromContext(const runtime::Context* ctx) {
  if (ctx == nullptr) return {};
  const session::Session session = ctx->Session();
  const std::shared_ptr<const runtime::Events> view = ctx->Events();
  if (!view) return {};
  // The events are read where they are; only a participant's event whose
  // `_meta` gets filled in is copied.
  std::vector<builtMessage> built = buildMessages(session, view->Shared(), 0);
  return normalizedRange(built, 0, built.size());
}

model::MessageList historyMemory::Messages(const runtime::Context* ctx,
                                           std::shared_ptr<model::ConversationMemo>& memo) {
  memo.reset();
  if (ctx == nullptr) return {};
  const session::Session session = ctx->Session();
  const std::shared_ptr<const runtime::Events> view = ctx->Events();
  if (!view) return {};
  const std::vector<session::SharedEvent>& events = view->Shared();

  // Taken out of the memory, cut back to the last checkpoint the history
  // still holds; put back below with what this turn adds.
  kept k;
  k.session_id = session.SessionID;
  k.participants = session.Participants;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [&](const kept& s) { return s.session_id == session.SessionID; });
    if (it != sessions_.end()) {
      if (it->participants == session.Participants) {
        // The turn's own copy of an event (its prompt, say) is not the one
        // the store hands the next turn: what came before it still counts.
        const std::size_t same = static_cast<std::size_t>(
            std::mismatch(it->events.begin(), it->events.end(), events.begin(), events.end())
                .first -
            it->events.begin());
        auto at = std::upper_bound(it->checkpoints.begin(), it->checkpoints.end(), same,
                                   [](std::size_t n, const checkpoint& c) { return n < c.events; });
        if (at != it->checkpoints.begin()) {
          const checkpoint last = *std::prev(at);
          k.events = std::move(it->events);
          k.events.resize(last.events);
          k.messages = std::move(it->messages);
          k.messages.resize(last.messages);
          k.checkpoints = std::move(it->checkpoints);
          k.checkpoints.erase(at, k.checkpoints.end());
          k.memo = it->memo;
        }
      }
      sessions_.erase(it);
    }
  }
  memo = k.memo ? k.memo : std::make_shared<model::ConversationMemo>();
  k.memo = memo;
  const std::size_t from = k.events.size();

  // Each run of messages up to one that closes every exchange before it
  // normalises on its own as it would within the whole history.
  std::vector<builtMessage> built = buildMessages(session, events, from);
  std::size_t closed = 0;
  for (std::size_t c = 0; c < built.size(); ++c) {
    if (!closesExchanges(built[c].message)) continue;
    // A message of a tool_call event may yet join the calls that follow it.
    const std::size_t end = built[c].end;
    if (session::EventTypeOf(*events[end - 1]) == session::kEventTypeToolCall) continue;
    for (model::Message& m : normalizedRange(built, closed, c + 1)) {
      k.messages.push_back(std::make_shared<const model::Message>(std::move(m)));
    }
    k.checkpoints.push_back({.events = end, .messages = k.messages.size()});
    closed = c + 1;
  }
  const std::size_t closed_events = k.checkpoints.empty() ? 0 : k.checkpoints.back().events;
  k.events.insert(k.events.end(), events.begin() + static_cast<std::ptrdiff_t>(k.events.size()),
                  events.begin() + static_cast<std::ptrdiff_t>(closed_events));
  model::MessageList out(k.messages);
  for (model::Message& m : normalizedRange(built, closed, built.size()))
    out.push_back(std::move(m));

  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const kept& s) { return s.session_id == session.SessionID; });
  sessions_.push_front(std::move(k));
  if (sessions_.size() > kSessions) sessions_.pop_back();
  return out;
}

std::vector<model::Part> instructionsFromContext(const runtime::Context*,
                                                 std::string_view system_prompt) {
  const std::string prompt = TrimSpace(system_prompt);
  if (prompt.empty()) return {};
  return model::NewTextMessage(model::kRoleSystem, prompt).Parts;
}

std::vector<model::Message> normalizeToolCallHistory(std::vector<model::Message> messages) {
  auto hasResults = [](const model::Message& m) {
    return std::any_of(m.Parts.begin(), m.Parts.end(),
                       [](const model::Part& p) { return p.ToolResult.has_value(); });
  };
  std::vector<model::Message> out;
  out.reserve(messages.size());
  std::size_t i = 0;
  while (i < messages.size()) {
    model::Message& message = messages[i];
    // Only the ids of calls and results are compared: the parts are read in
    // place rather than copied out as calls and results.
    const bool calls = std::any_of(message.Parts.begin(), message.Parts.end(),
                                   [](const model::Part& p) { return p.ToolUse.has_value(); });
    if (!calls) {
      // A result without its call right before it has nothing to answer.
      if (!hasResults(message)) out.push_back(std::move(message));
      ++i;
      continue;
    }
    std::set<std::string> pending;
    for (const model::Part& part : message.Parts) {
      if (!part.ToolUse) continue;
      std::string id = TrimSpace(part.ToolUse->ID);
      if (!id.empty()) pending.insert(std::move(id));
    }
    std::size_t j = i + 1;
    if (!pending.empty()) {
      for (; j < messages.size() && !pending.empty(); ++j) {
        bool matched = false;
        for (const model::Part& part : messages[j].Parts) {
          if (!part.ToolResult) continue;
          matched = pending.erase(TrimSpace(part.ToolResult->ToolUseID)) > 0 || matched;
        }
        if (!matched) break;
      }
      if (pending.empty()) {
        out.insert(out.end(), std::make_move_iterator(messages.begin() + i),
                   std::make_move_iterator(messages.begin() + j));
      }
    }
    // Results of an exchange that was left out, or extra ones after a
    // complete exchange, go with it.
    while (j < messages.size() && hasResults(messages[j])) ++j;
    i = j;
  }
  return out;
}

}  // namespace nuvrel::sdk::runtime::agents::chat
