/*
 * Answers an agent's permission requests without a person, pulls plain text out of ACP content
 * JSON, and shapes raw tool input and output into JSON objects for session tool-call events. The
 * text helpers build on each other: TextFromRawContent parses and hands off to the recursive
 * TextFromContentValue, and RawMap tries that first and falls back to DefaultText. ToolRawOutput
 * then layers content text and a terminal id over RawMap. Both ToolCallProtocol overloads feed one
 * builder, so a new call and an update come out in the same shape. The only state carried between
 * calls is the caller-owned `resends` flag of MessageChunkDelta.
 */
#include "sdk/internal/acputil/acputil.h"

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "acp/client/permission.h"
#include "acp/client/updates.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"

namespace nuvrel::sdk::internal::acputil {
namespace {

using base::Json;

// Returned by ToolCallName when neither the raw output nor the raw input carries a usable name.
constexpr char kUnknownTool[] = "UNKNOWN";

// The trimmed "name" of an object when it is a non-blank string.
std::string NameOf(const base::JSONMap& value) {
  const Json& v = value.Get();
  // An absent or null map, a list or a scalar all give "", so callers move on to the next source.
  if (!v.is_object()) return "";
  auto it = v.find("name");
  if (it == v.end() || !it->is_string()) return "";
  // Trimming turns a blank name such as "  " into "", which counts as no name.
  return base::TrimSpace(it->get<std::string>());
}

}  // namespace

std::chrono::milliseconds StartupTimeout(std::int64_t configured_ms) {
  // Zero and negatives mean unset, so 0 gives the 30000 ms default while 45000 gives 45 s.
  if (configured_ms <= 0) return kDefaultStartupTimeout;
  return std::chrono::milliseconds(configured_ms);
}

base::Error StartupFailure(std::string_view where, std::string_view agent,
                           const base::Error& cause, bool timed_out,
                           std::chrono::milliseconds limit, std::string_view stderr_tail) {
  const std::int64_t ms = limit.count();
  // Whole seconds print as seconds, so 30000 reads "30s" and 1500 reads "1500ms".
  const std::string within =
      ms % 1000 == 0 ? base::Sprintf("%ds", ms / 1000) : base::Sprintf("%dms", ms);
  std::string quoted;
  // A blank or whitespace-only tail adds nothing, and the message ends at the cause.
  if (const std::string tail = base::TrimSpace(stderr_tail); !tail.empty()) {
    quoted = "\nstderr:\n" + tail;
  }
  if (timed_out) {
    return base::Errorf("%s: agent %q did not start within %s: %w%s", where, agent, within, cause,
                        quoted);
  }
  return base::Errorf("%s: agent %q failed to start: %w%s", where, agent, cause, quoted);
}

PermissionAnswer AutoApproveAllOnce(std::string_view mode, std::string_view agent,
                                    const acp::schema::RequestPermissionRequest& request) {
  std::string name = base::TrimSpace(agent);
  // The name is trimmed and compared in any case, so " Self " or "SELF" never gets an automatic
  // answer and its request goes to a person.
  if (base::EqualFold(name, "self")) return {};
  auto resolution = acp::client::ResolveApproveAllOnce(mode, name, request);
  auto automatic = acp::client::AutoResponse(resolution);
  // When the resolution yields no automatic response, as with an empty option list even in full
  // access, nothing is selected.
  if (!automatic.ok) return {};
  return {acp::schema::kOutcomeSelected, automatic.OptionID, true};
}

PermissionAnswer SelectedOutcome(std::string_view outcome, std::string_view option_id) {
  std::string id = base::TrimSpace(option_id);
  // The outcome is trimmed and folded before comparing, and a blank id is refused even with
  // "selected", since the agent needs an id to act on.
  if (!base::EqualFold(base::TrimSpace(outcome), acp::schema::kOutcomeSelected) || id.empty()) {
    return {};
  }
  return {acp::schema::kOutcomeSelected, id, true};
}

PermissionAnswer RejectOnce(const std::vector<acp::schema::PermissionOption>& offered) {
  for (const auto& option : offered) {
    std::string id = base::TrimSpace(option.OptionID);
    // An option with a blank id is passed over even when its kind is reject_once, and the first
    // matching option wins over any later one.
    if (!id.empty() &&
        base::EqualFold(base::TrimSpace(option.Kind), acp::schema::kPermissionRejectOnce)) {
      return {acp::schema::kOutcomeSelected, id, true};
    }
  }
  // With no usable option, the kind constant itself serves as the id.
  return {acp::schema::kOutcomeSelected, acp::schema::kPermissionRejectOnce, true};
}

std::string ToolCallName(const acp::schema::ToolCallUpdate& call) {
  // Raw output is asked before raw input: output {"name":"bash"} with input {"name":"edit"} gives
  // "bash".
  if (std::string name = NameOf(call.RawOutput); !name.empty()) return name;
  if (std::string name = NameOf(call.RawInput); !name.empty()) return name;
  return kUnknownTool;
}

std::string FirstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view value : values) {
    // Values are tried in the order given and each is trimmed before the blank check.
    if (std::string trimmed = base::TrimSpace(value); !trimmed.empty()) return trimmed;
  }
  return "";
}

std::string PickWorkDir(std::string_view configured, std::string_view cwd) {
  // The configured directory comes first, so " /agent " beats "/cwd" and comes back as "/agent".
  return FirstNonBlank({configured, cwd});
}

std::string TextFromRawContent(std::string_view raw) {
  auto tree = base::Parse(raw);
  // Only text that is not JSON is trimmed: "  not json  " gives "not json", while the JSON string
  // "\"plain \"" keeps "plain ".
  if (!tree) return base::TrimSpace(raw);
  return TextFromContentValue(*tree);
}

std::string TextFromContentValue(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string out;
    // List items are joined with no separator, so [{"text":"hel"},{"text":"lo"}] gives "hello".
    for (const Json& item : value) out += TextFromContentValue(item);
    return out;
  }
  if (value.is_object()) {
    // Keys are tried in this order and an empty result falls through:
    // {"text":"","content":{"text":"inner"}} gives "inner".
    for (const char* key : {"text", "content", "detailedContent"}) {
      auto it = value.find(key);
      if (it == value.end()) continue;
      if (std::string text = TextFromContentValue(*it); !text.empty()) return text;
    }
  }
  // Numbers, booleans and null hold no content text.
  return "";
}

base::JSONMap RawMap(const base::JSONMap& value) {
  const Json& v = value.Get();
  if (v.is_null()) return {};
  // An object comes back as it is, even the empty object {}.
  if (v.is_object()) return v;
  std::string text = base::TrimSpace(TextFromContentValue(v));
  // A value without content text, such as 42 or [1,2], takes its DefaultText form: "42" and "[1
  // 2]".
  if (text.empty()) text = base::TrimSpace(DefaultText(v));
  // A text that is exactly DefaultText's form of null counts as no text.
  if (text.empty() || text == "<nil>") return {};
  return Json{{"text", text}};
}

std::string ToolContentText(const std::vector<acp::schema::ToolCallContent>& content) {
  std::string out;
  for (const auto& item : content) {
    std::string text = base::TrimSpace(TextFromContentValue(item.Content.Get()));
    if (text.empty()) continue;
    // Blank items are skipped above, so " out ", a terminal item and "more" join as "out\nmore"
    // with no empty lines.
    if (!out.empty()) out += "\n";
    out += text;
  }
  return out;
}

base::JSONMap ToolRawOutput(const base::JSONMap& raw_output,
                            const std::vector<acp::schema::ToolCallContent>& content) {
  Json out = RawMap(raw_output).Get();
  // RawMap gives an absent value for null input, so an empty object is started instead.
  if (!out.is_object()) out = Json::object();
  if (std::string text = base::TrimSpace(ToolContentText(content));
      !text.empty() && !out.contains("text")) {
    out["text"] = text;
  }
  for (const auto& item : content) {
    // Only the first non-blank terminal id is used, and it replaces any "terminal_id" the raw
    // output had: "old" becomes "t1".
    if (std::string id = base::TrimSpace(item.TerminalID); !id.empty()) {
      out["terminal_id"] = id;
      break;
    }
  }
  // An output with no keys is reported as absent rather than as {}.
  if (out.empty()) return {};
  return out;
}

std::string ToolDisplayName(std::string_view kind, std::string_view title) {
  return FirstNonBlank({kind, title});
}

std::string DefaultText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += " ";
        out += DefaultText(value[i]);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      // Keys are collected into a sorted map so the text does not depend on the object's storage
      // order: {"b":2,"a":[]} prints "map[a:[] b:2]".
      std::map<std::string, const Json*> sorted;
      for (const auto& [key, item] : value.items()) sorted.emplace(key, &item);
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, item] : sorted) {
        if (!first) out += " ";
        first = false;
        out += key + ":" + DefaultText(*item);
      }
      return out + "]";
    }
    default:
      break;
  }
  // A number as Go decodes any JSON number, a double, so 42.0 prints 42. A
  // value kept as raw text is read again first.
  if (value.is_number()) return base::Sprintf("%v", value.get<double>());
  if (base::IsRaw(value)) {
    if (auto tree = base::Parse(base::RawText(value))) return DefaultText(*tree);
  }
  // Raw text that does not parse again is returned as it is.
  return base::RawText(value);
}

std::string ChunkText(std::string_view raw_content) {
  if (auto tree = base::Parse(raw_content)) {
    acp::client::TextChunk chunk;
    // A text block's text is returned untrimmed; an empty text, a non-text block or unparsable
    // input falls through to the general content rule.
    if (acp::client::FromJson(*tree, chunk) && !chunk.Text.empty()) return chunk.Text;
  }
  return TextFromRawContent(raw_content);
}

std::optional<std::string_view> MessageChunkDelta(std::string_view message, std::string_view chunk,
                                                  bool& resends) {
  // A chunk that repeats a message this short and no more ("-", "ha") is as
  // likely the same text written twice as a re-send.
  constexpr std::size_t kResentBytes = 3;
  // Traces: message "abc" with chunk "abcde" sets the flag and returns "de"; message "ha" with
  // chunk "ha" and no flag falls through and returns "ha" whole; message "- one\n" with chunk "-"
  // does not start with the message and returns "-".
  if (!message.empty() && chunk.starts_with(message) &&
      (chunk.size() > message.size() || resends || message.size() >= kResentBytes)) {
    // The flag is only ever set here, never cleared, so the caller's copy records the agent's
    // habit from then on.
    resends = true;
    return chunk.substr(message.size());
  }
  // Once the agent is known to re-send, a chunk that is only a prefix of the message, such as "ab"
  // after "abc", adds nothing.
  if (resends && message.starts_with(chunk)) return std::nullopt;
  return chunk;
}

namespace {

// A shallow copy of an object; anything else is absent.
base::JSONMap ObjectCopy(const base::JSONMap& value) {
  // Anything other than an object, absent included, is dropped.
  if (!value.Get().is_object()) return {};
  return value;
}

// The raw input as an object with at least one key; else absent.
base::JSONMap RawInputOf(const base::JSONMap& raw_input) {
  base::JSONMap map = RawMap(raw_input);
  // RawMap keeps an empty object {}; this drops it so a keyless input is not carried.
  if (map.Empty()) return {};
  return map;
}

ToolProtocol BuildToolProtocol(std::string_view id, std::string_view kind_in,
                               std::string_view title_in, std::string_view status_in,
                               const base::JSONMap& raw_input, base::JSONMap raw_output,
                               const base::JSONMap& meta, std::string_view fallback_text) {
  std::string kind = base::TrimSpace(kind_in);
  std::string title = base::TrimSpace(title_in);
  std::string status = base::TrimSpace(status_in);
  ToolProtocol out;
  // Kind, title and status are trimmed once and shared by the view and the update, so both always
  // agree.
  out.View = {.ID = base::TrimSpace(id),
              .Name = ToolDisplayName(kind, title),
              .Kind = kind,
              .Title = title,
              .Status = status,
              .RawInput = RawInputOf(raw_input),
              .RawOutput = std::move(raw_output)};
  // The update reads the view's id, raw input and raw output, so the view must be built first.
  out.Update = {.ToolCallID = out.View.ID,
                .Title = title,
                .Kind = kind,
                .Status = status,
                .RawInput = out.View.RawInput,
                .RawOutput = out.View.RawOutput,
                .Meta = ObjectCopy(meta)};
  // The event text prefers the title, while the display name above prefers the kind.
  out.Text = FirstNonBlank({title, kind, fallback_text});
  return out;
}

}  // namespace

ToolProtocol ToolCallProtocol(const acp::schema::ToolCall& call) {
  // A new call has no raw output yet, so an empty map is passed.
  return BuildToolProtocol(call.ToolCallID, call.Kind, call.Title, call.Status, call.RawInput, {},
                           call.Meta, "tool call");
}

ToolProtocol ToolCallProtocol(const acp::schema::ToolCallUpdate& call) {
  // Absent optional fields become "", which lets the name and text fall back to the next choice.
  return BuildToolProtocol(call.ToolCallID, call.Kind.value_or(""), call.Title.value_or(""),
                           call.Status.value_or(""), call.RawInput,
                           ToolRawOutput(call.RawOutput, call.Content), call.Meta, "tool update");
}

}  // namespace nuvrel::sdk::internal::acputil
