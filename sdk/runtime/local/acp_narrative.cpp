/*
 * Sorts ACP session events and merges streamed answer and thought chunks over one turn. normalize
 * returns other events untouched. For a narrative chunk it reads the text and merges it into one
 * of two buffers through append. When that adds text, it returns a copy of the chunk holding only
 * the new part. After the turn, finalAssistantEvent rebuilds the last answer chunk around the
 * whole merged answer, so an accumulator must not be reused across turns.
 */
#include "sdk/runtime/local/acp_narrative.h"

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "sdk/internal/acputil/acputil.h"
#include "sdk/model/message.h"
#include "sdk/session/protocol.h"

namespace nuvrel::sdk::runtime::local {
namespace {

bool fromACPSource(const session::EventScope& scope) {
  // The source is trimmed and lower-cased before the prefix test, so "acp", "acp_participant" and
  // " ACP_controller " all match.
  return base::ToLower(base::TrimSpace(scope.Source)).starts_with("acp");
}

std::string updateTypeOf(const session::Event& event) {
  return event.Protocol ? base::TrimSpace(event.Protocol->UpdateType) : std::string{};
}

}  // namespace

bool isACPControllerNarrativeChunk(const session::Event& event) {
  if (!event.Protocol || !event.Scope || !fromACPSource(*event.Scope)) return false;
  const std::string type = updateTypeOf(event);
  return type == kACPAnswerChunk || type == kACPThoughtChunk;
}

bool isACPControllerUserEcho(const session::Event& event) {
  // The participant ID must be exactly empty, not blank: an ID of " " fails here and also fails
  // isACPParticipantUserEcho, which trims it.
  return event.Scope && session::EventTypeOf(event) == session::kEventTypeUser &&
         event.Scope->Participant.ID.empty() && fromACPSource(*event.Scope);
}

bool isACPParticipantUserEcho(const session::Event& event) {
  return event.Scope && session::EventTypeOf(event) == session::kEventTypeUser &&
         !base::TrimSpace(event.Scope->Participant.ID).empty() && fromACPSource(*event.Scope);
}

std::string narrativeEventText(const session::Event& event, std::string_view update_type) {
  if (event.Message) {
    // Thoughts read the message's reasoning text and anything else its plain text; an empty result
    // falls through to session::EventText.
    std::string text = base::TrimSpace(update_type) == kACPThoughtChunk
                           ? event.Message->ReasoningText()
                           : event.Message->TextContent();
    if (!text.empty()) return text;
  }
  return session::EventText(event);
}

void setNarrativeEventText(session::Event& event, std::string_view update_type,
                           std::string_view text) {
  const std::string type = base::TrimSpace(update_type);
  event.Text = std::string(text);
  if (event.Protocol) {
    // Works on a copy and creates Update when absent. The update then holds the trimmed type and
    // either one text content object or, for empty text, an empty map.
    session::EventProtocol protocol = *event.Protocol;
    if (!protocol.Update) protocol.Update.emplace();
    protocol.Update->SessionUpdate = type;
    protocol.Update->Content =
        text.empty() ? base::JSONMap{} : base::JSONMap{session::TextContentObject(text)};
    event.Protocol = std::move(protocol);
  }
  // The message is replaced even when the event has no Protocol.
  event.Message = type == kACPThoughtChunk
                      ? model::NewReasoningMessage("assistant", text, "visible")
                      : model::NewTextMessage("assistant", text);
}

acpNarrativeAccumulator::Appended acpNarrativeAccumulator::append(std::string_view update_type,
                                                                  std::string_view text) {
  // Any type other than the thought chunk, after trimming, goes to the answer buffer.
  std::string& buffer =
      base::TrimSpace(update_type) == kACPThoughtChunk ? reasoningText_ : assistantText_;
  std::string delta;
  if (!text.empty()) {
    // MessageChunkDelta gets the buffer so far and resends_, and no result counts as no new text.
    // For example, answer chunks "Hel", "Hello", "Hello!" yield "Hel", "lo", "!", while a repeated
    // "abc" yields nothing.
    delta = std::string(internal::acputil::MessageChunkDelta(buffer, text, resends_).value_or(""));
    buffer += delta;
  }
  return {.Merged = buffer, .Delta = std::move(delta)};
}

acpNarrativeAccumulator::Normalized acpNarrativeAccumulator::normalize(
    const session::Event& event) {
  if (!isACPControllerNarrativeChunk(event)) return {.Replacement = event};
  const std::string type = updateTypeOf(event);
  const std::string text = narrativeEventText(event, type);
  // Recorded before merging, even when the chunk adds nothing, so the final event copies the
  // latest answer chunk's scope and protocol.
  if (type == kACPAnswerChunk) lastAssistantEvent_ = event;
  Appended merged = append(type, text);
  // A chunk that adds nothing is still taken, so it is swallowed, not passed on.
  if (merged.Delta.empty()) return {.Taken = true};
  session::Event delta = event;
  delta.ID.clear();
  delta.Visibility = session::kVisibilityUIOnly;
  setNarrativeEventText(delta, type, merged.Delta);
  return {.Delta = std::move(delta), .Taken = true};
}

std::optional<session::Event> acpNarrativeAccumulator::finalAssistantEvent() const {
  // IsBlank, not empty: an answer made only of whitespace such as "  \n" stores nothing.
  if (!lastAssistantEvent_ || base::IsBlank(assistantText_)) return std::nullopt;
  session::Event out = *lastAssistantEvent_;
  out.ID.clear();
  out.Visibility = session::kVisibilityCanonical;
  out.Type = session::kEventTypeAssistant;
  setNarrativeEventText(out, kACPAnswerChunk, assistantText_);
  return out;
}

}  // namespace nuvrel::sdk::runtime::local
