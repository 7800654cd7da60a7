#pragma once
// Streamed narrative of an external ACP agent: its answer and thought chunks
// become live ui-only deltas during a turn and one stored answer at its end.
// Agents send chunks as increments, a few as re-sends of the text so far; the
// accumulator tells them apart as the sub-agent runner does. Also the filters
// for the user prompt that ACP agents echo back as user updates.

#include <optional>
#include <string>
#include <string_view>

#include "sdk/session/session.h"

namespace nuvrel::sdk::runtime::local {

inline constexpr char kACPAnswerChunk[] = "agent_message_chunk";
inline constexpr char kACPThoughtChunk[] = "agent_thought_chunk";

// An answer or thought chunk from an ACP source.
bool isACPControllerNarrativeChunk(const session::Event& event);
// The user prompt echoed by the session's controller (no participant).
bool isACPControllerUserEcho(const session::Event& event);
// The user prompt echoed by an attached participant.
bool isACPParticipantUserEcho(const session::Event& event);

// The chunk text: the message's reasoning (thoughts) or text (answers) when
// not empty, else the event's display text.
std::string narrativeEventText(const session::Event& event, std::string_view update_type);
// Rewrites the event's text, protocol update and message to `text`.
void setNarrativeEventText(session::Event& event, std::string_view update_type,
                           std::string_view text);

// Per-turn state of streamed narrative; used by one task only.
class acpNarrativeAccumulator {
 public:
  struct Normalized {
    std::optional<session::Event> Replacement{};  // always empty when taken
    std::optional<session::Event> Delta{};        // ui-only, when the chunk added text
    bool Taken = false;
  };
  struct Appended {
    std::string Merged{};
    std::string Delta{};
  };

  // Takes narrative chunks; anything else comes back unchanged, not taken.
  Normalized normalize(const session::Event& event);
  // Merges one chunk into the answer or thought buffer.
  Appended append(std::string_view update_type, std::string_view text);
  // The merged answer as one canonical assistant event; none when the answer
  // is blank or no answer chunk was seen. Thoughts are never stored.
  std::optional<session::Event> finalAssistantEvent() const;

 private:
  std::string assistantText_{};
  std::string reasoningText_{};
  bool resends_ = false;  // the agent resends the text so far
  std::optional<session::Event> lastAssistantEvent_{};
};

}  // namespace nuvrel::sdk::runtime::local
