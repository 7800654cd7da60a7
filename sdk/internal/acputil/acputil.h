#pragma once
// What both sides that start external ACP agents share: the rules that answer
// an agent's permission request without a person, and the helpers that pull
// plain text out of ACP content and turn raw tool input and output into JSON
// objects. The sub-agent runner and the controller manager both use them, so
// an agent's tool call reads the same whichever started it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "acp/schema/prompt.h"
#include "acp/schema/update.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "sdk/session/protocol.h"

namespace nuvrel::sdk::internal::acputil {

// An agent that does not answer its start-up calls (initialize, then
// session/new or resume) within this long is given up on, unless its
// entry sets a limit of its own.
inline constexpr std::chrono::milliseconds kDefaultStartupTimeout{30000};
// How much of a failed agent's stderr its start-up error quotes.
inline constexpr int kStartupStderrBytes = 2048;

// The configured limit in milliseconds, or the default when 0 or less.
std::chrono::milliseconds StartupTimeout(std::int64_t configured_ms);
// Why an agent did not start, as the user reads it: `where` (the package),
// the agent's name, the cause (an expired limit said as such, the cause
// still wrapped) and, when there is any, the tail of its stderr under
// "stderr:".
base::Error StartupFailure(std::string_view where, std::string_view agent,
                           const base::Error& cause, bool timed_out,
                           std::chrono::milliseconds limit, std::string_view stderr_tail);

// One answer to a permission request: always the outcome "selected".
struct PermissionAnswer {
  std::string Outcome{};
  std::string OptionID{};
  bool Selected = false;  // whether the rule chose anything

  friend bool operator==(const PermissionAnswer&, const PermissionAnswer&) = default;
};

// The approve-all choice in the mode "full_access", never for our own agent
// ("self", any case, blanks ignored): its requests always reach a person.
PermissionAnswer AutoApproveAllOnce(std::string_view mode, std::string_view agent,
                                    const acp::schema::RequestPermissionRequest& request);
// A decision handed back by the parent: "selected" (any case) with a
// non-blank option id, trimmed; anything else selects nothing.
PermissionAnswer SelectedOutcome(std::string_view outcome, std::string_view option_id);
// The refusal when nobody decides: the first option the agent offered whose
// kind is "reject_once", under its own id; the fixed id "reject_once" only
// when none was offered. An agent checks the id against what it offered.
PermissionAnswer RejectOnce(const std::vector<acp::schema::PermissionOption>& offered);
// The tool name an approval request shows: the "name" of the raw output,
// else of the raw input (a non-blank string, trimmed), else "UNKNOWN". It is
// the agent's own claim, not a name we checked.
std::string ToolCallName(const acp::schema::ToolCallUpdate& call);

// The first of the values that is not blank, trimmed; empty when none is.
std::string FirstNonBlank(std::initializer_list<std::string_view> values);
// The agent's own working directory when set, else the caller's; trimmed.
std::string PickWorkDir(std::string_view configured, std::string_view cwd);

// The text of a content value given as raw JSON: text that is no JSON is
// taken as it is, trimmed.
std::string TextFromRawContent(std::string_view raw);
// The text of a content value: a string as it is, a list's texts joined, an
// object's "text", "content" or "detailedContent" (the first non-empty);
// anything else none.
std::string TextFromContentValue(const base::Json& value);
// A value as a JSON object: an object is copied; another value becomes
// {"text": its content text, or its default text form}; null, or a value
// with no text, is absent.
base::JSONMap RawMap(const base::JSONMap& value);
// The texts of a tool call's content items, trimmed, non-empty ones joined
// with "\n".
std::string ToolContentText(const std::vector<acp::schema::ToolCallContent>& content);
// A tool call's raw output as an object: RawMap of `raw_output`, with the
// content's text under "text" unless it has one, and the first terminal's id
// under "terminal_id"; absent when that leaves it empty.
base::JSONMap ToolRawOutput(const base::JSONMap& raw_output,
                            const std::vector<acp::schema::ToolCallContent>& content);
// The name a tool call is shown under: its kind, else its title (trimmed).
std::string ToolDisplayName(std::string_view kind, std::string_view title);

// A value's text as Go's %v prints a decoded JSON value: numbers in the
// shortest form (a whole one without fraction), lists as [a b], objects as
// map[k:v] with sorted keys, null as <nil>.
std::string DefaultText(const base::Json& value);

// The text of a message or thought chunk's content: a text block's text
// exactly as sent (streamed blanks matter), else whatever text the content
// holds.
std::string ChunkText(std::string_view raw_content);

// What a streamed message chunk adds to the message so far. Agents stream
// increments, and an increment may well repeat the message's start (a list's
// "-" after "- one\n"), so a chunk is taken as a re-send only when it
// starts with the whole message: with more after it, or alone once the
// message has a few bytes (a lone "ha" after "ha" is text written twice).
// `resends` is the agent's habit, kept across its chunks: set at the first
// re-send seen, it also lets a chunk that repeats only the message's start,
// or a short message whole, pass as a re-send.
// Returns the new text, a suffix of the chunk, to append; empty when the
// chunk resends the whole message; none when it resends only its start.
std::optional<std::string_view> MessageChunkDelta(std::string_view message, std::string_view chunk,
                                                  bool& resends);

// A tool call as a session event carries it: the typed view and the update
// that is stored, texts trimmed, the raw input kept only when it has an
// entry, `_meta` copied, and the event's text: the title, else the kind,
// else "tool call" or "tool update". The update's kind (`SessionUpdate`) is
// left to the caller. A new call carries no raw output; an update's raw
// output is ToolRawOutput of its raw output and content.
struct ToolProtocol {
  session::ProtocolToolCall View{};
  session::ProtocolUpdate Update{};
  std::string Text{};
};
ToolProtocol ToolCallProtocol(const acp::schema::ToolCall& call);
ToolProtocol ToolCallProtocol(const acp::schema::ToolCallUpdate& call);

}  // namespace nuvrel::sdk::internal::acputil
