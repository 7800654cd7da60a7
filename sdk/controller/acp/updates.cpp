#include "sdk/controller/acp/updates.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "acp/schema/prompt.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/internal/acputil/acputil.h"

namespace nuvrel::sdk::controller::acp {
namespace {

namespace schema = ::nuvrel::acp::schema;
namespace client = ::nuvrel::acp::client;
namespace acputil = internal::acputil;

constexpr char kSource[] = "acp";
constexpr char kActorController[] = "controller";
constexpr char kActorUser[] = "user";

// What one update kind gives, before the fields every event shares.
struct Built {
  std::string type{};
  std::string visibility{session::kVisibilityUIOnly};
  bool from_user = false;
  std::string text{};
  std::optional<model::Message> message{};
  session::EventProtocol protocol{};
};

// Every builder sets protocol.Update, because NormalizeACPUpdateEvent writes SessionUpdate through
// it without checking.
Built ToolEvent(acputil::ToolProtocol tool, std::string type) {
  Built out{.type = std::move(type), .text = std::move(tool.Text)};
  out.protocol.Update = std::move(tool.Update);
  out.protocol.ToolCall = std::move(tool.View);
  return out;
}

std::optional<Built> ChunkEvent(const client::ContentChunk& chunk) {
  std::string kind = base::TrimSpace(chunk.SessionUpdate);
  std::string text = ContentChunkText(kind, chunk.Content);
  // A chunk whose text is empty gives no event at all. A content block that fails to parse still
  // gives an event, only without Update.Content.
  if (text.empty()) return std::nullopt;
  bool from_user = kind == schema::kUpdateUserMessageChunk;
  Built out{.type = from_user ? session::kEventTypeUser : session::kEventTypeAssistant,
            .visibility = from_user ? session::kVisibilityCanonical : session::kVisibilityUIOnly,
            .from_user = from_user,
            .text = text,
            .message = MessageForContentChunk(kind, chunk.Content, text)};
  session::ProtocolUpdate update;
  // The block exactly as received, digits included.
  if (auto content = base::Parse(chunk.Content, {.keep_number_text = true})) {
    update.Content = std::move(*content);
  }
  out.protocol.Update = std::move(update);
  return out;
}

Built PlanEvent(const schema::PlanUpdate& plan) {
  Built out{.type = session::kEventTypePlan, .text = "plan updated"};
  // The entries are converted twice, once for the generic update payload and once for the plan
  // view.
  out.protocol.Update = session::ProtocolUpdate{.Entries = PlanEntries(plan.Entries)};
  out.protocol.Plan = session::ProtocolPlan{.Entries = PlanEntries(plan.Entries)};
  return out;
}

std::optional<Built> BuildFor(const client::Update& update) {
  if (auto* call = std::get_if<schema::ToolCall>(&update)) {
    // A new call is never a result, whatever its status says.
    return ToolEvent(acputil::ToolCallProtocol(*call), session::kEventTypeToolCall);
  }
  if (auto* change = std::get_if<schema::ToolCallUpdate>(&update)) {
    auto tool = acputil::ToolCallProtocol(*change);
    // The status decides the type: " Completed" gives a tool result, while "in_progress" or a
    // blank status stays a tool call.
    std::string type = ToolEventTypeFromStatus(tool.View.Status);
    return ToolEvent(std::move(tool), std::move(type));
  }
  if (auto* chunk = std::get_if<client::ContentChunk>(&update)) return ChunkEvent(*chunk);
  if (auto* plan = std::get_if<schema::PlanUpdate>(&update)) return PlanEvent(*plan);
  return std::nullopt;
}

}  // namespace

std::optional<session::Event> NormalizeACPUpdateEvent(const std::shared_ptr<base::Clock>& clock,
                                                      std::string_view remote_session_id,
                                                      std::string_view turn_id,
                                                      const client::Update& update,
                                                      const session::ControllerBinding& binding) {
  std::optional<Built> built = BuildFor(update);
  if (!built) return std::nullopt;
  // The raw kind is kept in UpdateType. The trimmed kind goes into Update->SessionUpdate and the
  // scope's EventType, so " plan" is stored both ways.
  std::string received =
      std::visit([](const auto& record) { return record.SessionUpdate; }, update);
  std::string kind = base::TrimSpace(received);
  built->protocol.UpdateType = received;
  built->protocol.Update->SessionUpdate = kind;

  session::Event event;
  event.Type = built->type;
  event.Visibility = built->visibility;
  // With no clock given, the system clock stamps the event.
  event.Time = (clock ? clock : base::SystemClock())->Now();
  if (built->from_user) {
    event.Actor = {.Kind = kActorUser, .Name = kActorUser};
  } else {
    event.Actor = {.Kind = kActorController, .Name = base::TrimSpace(binding.Label)};
  }
  event.Scope = session::EventScope{
      .TurnID = base::TrimSpace(turn_id),
      .Source = kSource,
      .Controller = {.Kind = session::kControllerACP,
                     .ID = base::TrimSpace(binding.ControllerID),
                     .EpochID = base::TrimSpace(binding.EpochID)},
      .ACP = {.SessionID = base::TrimSpace(remote_session_id), .EventType = kind}};
  event.Text = std::move(built->text);
  event.Message = std::move(built->message);
  event.Protocol = std::move(built->protocol);
  return event;
}

// The update kind is ignored: every chunk's text comes from ChunkText alone.
std::string ContentChunkText(std::string_view /*session_update*/, std::string_view raw_content) {
  return acputil::ChunkText(raw_content);
}

// Thought chunks become visible reasoning. Every other kind, unknown ones included, becomes
// assistant text.
model::Message MessageForContentChunk(std::string_view session_update,
                                      std::string_view /*raw_content*/, std::string_view text) {
  std::string kind = base::TrimSpace(session_update);
  if (kind == schema::kUpdateUserMessageChunk) return model::NewTextMessage(model::kRoleUser, text);
  if (kind == schema::kUpdateAgentThoughtChunk) {
    return model::NewReasoningMessage(model::kRoleAssistant, text, model::kReasoningVisible);
  }
  return model::NewTextMessage(model::kRoleAssistant, text);
}

std::string ToolEventTypeFromStatus(std::string_view status) {
  // Matched case-insensitively after trimming, so " FAILED " counts as a result.
  std::string s = base::ToLower(base::TrimSpace(status));
  if (s == "failed" || s == "cancelled" || s == "completed") return session::kEventTypeToolResult;
  return session::kEventTypeToolCall;
}

std::vector<session::ProtocolPlanEntry> PlanEntries(const std::vector<schema::PlanEntry>& entries) {
  std::vector<session::ProtocolPlanEntry> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    out.push_back(
        {.Content = base::TrimSpace(entry.Content), .Status = base::TrimSpace(entry.Status)});
  }
  return out;
}

// Image parts are always kept, with trimmed fields. Text parts are trimmed, and blank ones are
// dropped. For example, parts [blank text] with input " hi " give one "hi" block, parts [image]
// with input "hi" give only the image, and all-blank input gives an empty vector.
std::vector<schema::RawJson> BuildPromptParts(std::string_view input,
                                              const std::vector<model::ContentPart>& parts) {
  auto text_block = [](std::string text) {
    return base::MustMarshal(
        schema::ToJson(schema::TextContent{.Type = schema::kContentText, .Text = std::move(text)}));
  };
  std::vector<schema::RawJson> out;
  for (const auto& part : parts) {
    if (part.Type == model::kContentPartImage) {
      out.push_back(base::MustMarshal(
          schema::ToJson(schema::ImageContent{.Type = model::kContentPartImage,
                                              .MimeType = base::TrimSpace(part.MimeType),
                                              .Data = base::TrimSpace(part.Data),
                                              .Name = base::TrimSpace(part.FileName)})));
      continue;
    }
    if (std::string text = base::TrimSpace(part.Text); !text.empty()) {
      out.push_back(text_block(std::move(text)));
    }
  }
  if (std::string trimmed = base::TrimSpace(input); out.empty() && !trimmed.empty()) {
    out.push_back(text_block(std::move(trimmed)));
  }
  return out;
}

std::string IDSequence::Next(std::string_view prefix) {
  // The relaxed increment still gives each caller a distinct value. The counter is shared by all
  // prefixes, so after "a-1", a call with prefix "b" gives "b-2".
  std::uint64_t value = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  return base::Sprintf("%s-%d", prefix, value);
}

}  // namespace nuvrel::sdk::controller::acp
