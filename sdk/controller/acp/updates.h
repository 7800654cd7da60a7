#pragma once
// What an external agent that controls a session, or sits beside it as a
// participant, reports during a turn, as session events; and the opposite
// direction: the user's input as the content blocks of a prompt. Streamed
// narrative, thoughts, tool activity and plans are shown but not kept in the
// shared history; only the user's own words are.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/client/updates.h"
#include "acp/schema/protocol.h"
#include "acp/schema/update.h"
#include "base/time/clock.h"
#include "sdk/model/message.h"
#include "sdk/session/protocol.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::controller::acp {

// The event for one update of a turn, or none for the kinds that give none
// (mode, session information, options, commands) and for an empty chunk. The
// actor is the binding's label, the scope names the controller and the remote
// session; the protocol's method stays empty for CloneEventProtocol to fill.
// A null clock is the system clock.
std::optional<session::Event> NormalizeACPUpdateEvent(const std::shared_ptr<base::Clock>& clock,
                                                      std::string_view remote_session_id,
                                                      std::string_view turn_id,
                                                      const ::nuvrel::acp::client::Update& update,
                                                      const session::ControllerBinding& binding);

// The text of a chunk's content block; the kind of chunk does not matter.
std::string ContentChunkText(std::string_view session_update, std::string_view raw_content);
// The chunk's message: a user text for "user_message_chunk", a visible
// reasoning message for "agent_thought_chunk", else an assistant text.
model::Message MessageForContentChunk(std::string_view session_update, std::string_view raw_content,
                                      std::string_view text);
// "tool_result" for a finished status ("completed", "failed" or "cancelled",
// any case and blanks); anything else, "canceled" included, "tool_call".
std::string ToolEventTypeFromStatus(std::string_view status);
// Plan entries with content and status trimmed; the priority is not shown.
std::vector<session::ProtocolPlanEntry> PlanEntries(
    const std::vector<::nuvrel::acp::schema::PlanEntry>& entries);

// The prompt's content blocks as raw JSON: image parts as image blocks (also
// without data), non-blank texts as text blocks, and the trimmed input only
// when the parts gave no block. Empty for a blank input and no parts.
std::vector<::nuvrel::acp::schema::RawJson> BuildPromptParts(
    std::string_view input, const std::vector<model::ContentPart>& parts);

// The manager's identifiers: the prefix, "-" and the next value of one counter
// that all prefixes share, from 1. Safe to call from any thread.
class IDSequence {
 public:
  std::string Next(std::string_view prefix);

 private:
  std::atomic<std::uint64_t> counter_{0};
};

}  // namespace nuvrel::sdk::controller::acp
