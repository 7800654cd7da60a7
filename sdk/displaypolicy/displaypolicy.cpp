/*
 * Builds how tool calls are shown. It maps tool names and kinds to display names and ACP kinds,
 * makes one-line titles and first terminal text from the arguments, and lifts a leading JSON
 * object out of SPAWN output fields into the record. It also picks task fields from meta, result
 * and arguments in a fixed priority, and flattens Markdown one line at a time. Every JSON read
 * goes through Member and Text, which treat non-objects as empty and non-strings as blank, and
 * changes are made only on copies. The only shared state is the constant key tables.
 */
#include "sdk/displaypolicy/displaypolicy.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"

namespace nuvrel::sdk::displaypolicy {
namespace {

using base::Json;

// Upper-cased names that SemanticToolName returns as they are without looking at the kind. A name
// matches only after it has been trimmed and upper-cased.
constexpr std::array<std::string_view, 11> kRecognisedNames = {
    "RG", "BASH", "FIND", "GLOB", "LIST", "READ", "TASK", "PATCH", "SPAWN", "WRITE", "SEARCH"};

// Keys that mark a JSON object as a SPAWN tool's own record.
constexpr std::array<std::string_view, 9> kSpawnKeys = {
    "agent",       "prompt",  "task_id",        "handle",         "mention",
    "terminal_id", "running", "supports_input", "supports_cancel"};

// Result fields that may carry a SPAWN result's text, in the order examined.
constexpr std::array<std::string_view, 12> kOutputKeys = {
    "text",           "result",      "output",     "summary",    "content",   "stdout",
    "output_preview", "tool_output", "toolOutput", "raw_output", "rawOutput", "message"};

// Linear search. The tables are small and fixed.
template <std::size_t N>
bool OneOf(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Trims before upper-casing, so " bash " and "BASH" compare equal in every name check below.
std::string Upper(std::string_view name) {
  return base::ToUpper(base::TrimSpace(name));
}

// Returns null for a missing key and for any non-object map (null, array, string, number). The
// pointer refers into map and is valid only while map lives.
const Json* Member(const Json& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &*it;
}

// The trimmed text of a field; empty when it is missing or not a string.
std::string Text(const Json& map, std::string_view key) {
  const Json* v = Member(map, key);
  if (v == nullptr || !v->is_string()) return "";
  return base::TrimSpace(v->get_ref<const std::string&>());
}

// All candidates are evaluated before the call, and the first non-empty one in list order wins. If
// all are empty, the result is "".
std::string FirstText(std::initializer_list<std::string> candidates) {
  for (const std::string& c : candidates) {
    if (!c.empty()) return c;
  }
  return "";
}

// Reads meta["nuvrel"]["runtime"]["tool"][field] as trimmed text.
std::string RuntimeToolMeta(const Json& meta, std::string_view field) {
  return MetaString(meta, {"nuvrel", "runtime", "tool", field});
}

// ---------------------------------------------------------------------------
// Sub-agent output cleaning

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr clamps to s's length, so an s shorter than prefix comes out shorter and compares
  // unequal.
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A horizontal rule: more than two bytes of one of "-", "*" or "_", mixed
// with blanks and tabs.
bool IsRuleLine(std::string_view line) {
  // "--" fails the length check. "- - -" passes with marker '-'. "-*-" fails when '*' differs from
  // the first marker.
  if (line.size() <= 2) return false;
  char marker = 0;
  for (char c : line) {
    if (c == ' ' || c == '\t') continue;
    if (c != '-' && c != '*' && c != '_') return false;
    if (marker == 0) marker = c;
    if (c != marker) return false;
  }
  // A line of only blanks and tabs never sets a marker, so it is not a rule.
  return marker != 0;
}

bool OnlyOf(std::string_view s, std::string_view chars) {
  // An empty s counts as true here. CleanLine's dot > 0 guard keeps an empty number prefix from
  // matching.
  return s.find_first_not_of(chars) == std::string_view::npos;
}

std::string StripEmphasis(std::string_view s) {
  // Removes only paired "**" and "__" and every backtick. A single '*' or '_' stays.
  std::string out = base::ReplaceAll(s, "**", "");
  out = base::ReplaceAll(out, "__", "");
  return base::ReplaceAll(out, "`", "");
}

// The cells of a table row joined by two blanks; empty for an alignment row.
std::string CleanTableLine(std::string_view line) {
  std::vector<std::string> cells;
  // Outer pipes are trimmed before splitting. For "|| `` | --c-- ||" the cells are "``" and
  // "--c--". The first strips to empty and is dropped, and the second becomes "c".
  for (const std::string& raw : base::Split(base::Trim(line, "|"), "|")) {
    std::string cell = base::TrimSpace(raw);
    if (!cell.empty()) cells.push_back(std::move(cell));
  }
  // all_of is true for no cells, so an empty row and a dash/colon row both give "".
  const bool alignment = std::all_of(cells.begin(), cells.end(),
                                     [](const std::string& cell) { return OnlyOf(cell, "-: \t"); });
  if (cells.empty() || alignment) return "";
  std::vector<std::string> kept;
  for (const std::string& cell : cells) {
    // Trims dashes, colons and blanks from the cell edges before removing emphasis. Cells left
    // empty are dropped, not joined as gaps.
    std::string text = StripEmphasis(base::Trim(cell, "-: "));
    if (!text.empty()) kept.push_back(std::move(text));
  }
  return base::Join(kept, "  ");
}

std::string RemoveFirstPrefix(const std::string& text,
                              std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (StartsWith(text, prefix))
      return base::TrimSpace(std::string_view(text).substr(prefix.size()));
  }
  return text;
}

std::string CleanLine(std::string_view raw) {
  // Trimmed first so that indented rules, fences and tables are recognised.
  std::string line = base::TrimSpace(raw);
  if (line.empty() || IsRuleLine(line)) return "";
  // Drops only the fence line. CleanLine keeps no state, so lines between fences are cleaned like
  // any others.
  if (StartsWith(line, "```") || StartsWith(line, "~~~")) return "";
  // A lone "|" both starts and ends with a pipe and goes through CleanTableLine, which returns "".
  if (StartsWith(line, "|") && EndsWith(line, "|")) return CleanTableLine(line);

  line = RemoveFirstPrefix(line, {"# ", "## ", "### ", "#### ", "##### ", "###### ", "> "});
  line = RemoveFirstPrefix(line, {"- ", "* ", "+ "});
  // Only digits before the first ". " count as numbering. "12. twelfth" becomes "twelfth", "1.5.
  // keeps" and "v1. keeps" stay as they are, and ". none" fails dot > 0.
  const std::size_t dot = line.find(". ");
  if (dot != std::string::npos && dot > 0 &&
      OnlyOf(std::string_view(line).substr(0, dot), "0123456789")) {
    line = base::TrimSpace(std::string_view(line).substr(dot + 2));
  }
  // Trimmed again because removing emphasis at the edges can leave blanks there.
  return base::TrimSpace(StripEmphasis(line));
}

}  // namespace

// ---------------------------------------------------------------------------
// Names, kinds, titles and terminals

std::string SemanticToolName(std::string_view name, std::string_view kind) {
  // The name's case is kept only in the fallback. For example, ("x", " Edit ") gives "edit", which
  // maps to PATCH, and (" Some_Tool ", "think") gives "Some_Tool".
  const std::string trimmed = base::TrimSpace(name);
  const std::string upper = base::ToUpper(trimmed);
  if (OneOf(upper, kRecognisedNames)) return upper;
  const std::string k = base::ToLower(base::TrimSpace(kind));
  if (k == "read") return "READ";
  if (k == "edit" || k == "move" || k == "delete") return "PATCH";
  if (k == "search" || k == "fetch") return "SEARCH";
  if (k == "execute") return "BASH";
  return trimmed;
}

std::string ToolKindForName(std::string_view name) {
  // Recognised names without a case here, such as RG and FIND, fall to "other".
  const std::string n = Upper(name);
  if (n == "READ") return "read";
  if (n == "PATCH" || n == "WRITE") return "edit";
  if (n == "LIST" || n == "GLOB" || n == "SEARCH") return "search";
  if (n == "BASH" || n == "TASK" || n == "SPAWN") return "execute";
  return "other";
}

std::string SummarizeToolCallTitle(std::string_view name, const Json& args) {
  // Unrecognised names are still upper-cased, e.g. " custom_tool " becomes "CUSTOM_TOOL", but
  // their arguments are ignored. BASH and TASK prefer command, then action with task_id, then
  // action alone. A task_id alone, or one that is not a string, gives the bare name.
  const std::string n = Upper(name);
  std::string title = n;
  if (n == "BASH" || n == "TASK") {
    const std::string command = Text(args, "command");
    const std::string action = Text(args, "action");
    const std::string task_id = Text(args, "task_id");
    if (!command.empty()) {
      title = n + " " + command;
    } else if (!action.empty() && !task_id.empty()) {
      title = n + " " + action + " " + task_id;
    } else if (!action.empty()) {
      title = n + " " + action;
    }
  } else if (n == "READ" || n == "LIST" || n == "GLOB" || n == "PATCH" || n == "WRITE" ||
             n == "SEARCH") {
    const std::string path = Text(args, "path");
    if (!path.empty()) title = n + " " + path;
  } else if (n == "SPAWN") {
    const std::string agent = Text(args, "agent");
    const std::string prompt = Text(args, "prompt");
    if (!agent.empty()) {
      title = "SPAWN " + agent;
    } else if (!prompt.empty()) {
      title = "SPAWN " + prompt;
    }
  }
  return base::TrimSpace(title);
}

std::optional<std::string> DisplayTerminalID(std::string_view tool_call_id, std::string_view name) {
  const std::string n = Upper(name);
  std::string id = base::TrimSpace(tool_call_id);
  // A blank id, checked after trimming, gives no terminal even for BASH or SPAWN.
  if ((n != "BASH" && n != "SPAWN") || id.empty()) return std::nullopt;
  return id;
}

std::string DisplayTerminalInitialOutput(std::string_view name, const Json& args) {
  if (Upper(name) != "SPAWN") return "";
  const std::string agent = Text(args, "agent");
  const std::string prompt = Text(args, "prompt");
  // Every line, including the last, ends in "\n".
  if (!agent.empty() && !prompt.empty()) return "SPAWN agent=" + agent + "\n" + prompt + "\n";
  if (!agent.empty()) return "SPAWN agent=" + agent + "\n";
  if (!prompt.empty()) return "SPAWN\n" + prompt + "\n";
  return "";
}

// ---------------------------------------------------------------------------
// SPAWN display

std::string NormalizeDisplayArg(std::string_view text) {
  // "\r\n" is replaced first so that it becomes one newline, not two.
  std::string out = base::ReplaceAll(text, "\r\n", "\n");
  out = base::ReplaceAll(out, "\r", "\n");
  return base::TrimSpace(out);
}

LeadingJSONObject SplitLeadingJSONObject(std::string_view text) {
  std::string trimmed = base::TrimSpace(text);
  // Arrays and other text not starting with '{' skip decoding. Rest is the whole trimmed text.
  if (!StartsWith(trimmed, "{")) return LeadingJSONObject{.Rest = std::move(trimmed)};
  Json value;
  auto consumed = base::DecodeFirst(trimmed, value, {.keep_number_text = true});
  // An incomplete object such as {"a":1 fails to decode and is treated like plain text.
  if (!consumed || !value.is_object()) return LeadingJSONObject{.Rest = std::move(trimmed)};
  return LeadingJSONObject{
      .Found = true,
      .Object = std::move(value),
      .Rest = base::TrimSpace(std::string_view(trimmed).substr(*consumed)),
  };
}

Json NormalizeSpawnDisplayRawMap(const Json& raw) {
  if (!raw.is_object()) return Json();
  // Works on a copy so the caller's map is never changed.
  Json out = raw;
  // Keys are handled in kOutputKeys order against the growing copy. When two output objects share
  // a key, the earlier output key's value is kept by the contains check.
  for (std::string_view key : kOutputKeys) {
    const LeadingJSONObject split = SplitLeadingJSONObject(Text(out, key));
    // Non-string fields read as "" here and are left as they are, as are objects with no SPAWN
    // key.
    if (!split.Found || !HoldsSpawnKey(split.Object.Get())) continue;
    for (const auto& [k, v] : split.Object.Get().items()) {
      // Keys the record already has win over the embedded object's.
      if (!out.contains(k)) out[k] = v;
    }
    // A field that held only the object is removed rather than left empty.
    if (split.Rest.empty()) {
      out.erase(std::string(key));
    } else {
      out[std::string(key)] = split.Rest;
    }
  }
  return out;
}

std::string SpawnFullDisplayArgs(const Json& args) {
  const Json normalised = NormalizeSpawnDisplayRawMap(args);
  // Fields splits on white space and the parts are joined by single blanks, so "  Fix   the\r\n
  // failing\ttest  " becomes "Fix the failing test".
  const std::string prompt =
      base::Join(base::Fields(NormalizeDisplayArg(Text(normalised, "prompt"))), " ");
  const std::string agent = Text(normalised, "agent");
  if (!agent.empty() && !prompt.empty()) return agent + ": " + prompt;
  return agent.empty() ? prompt : agent;
}

Json SpawnDisplayInputForResult(const Json& args, const Json& result) {
  Json out = NormalizeSpawnDisplayRawMap(args);
  // Null arguments normalise to null, and they are made an object here so the result's fields can
  // be added.
  if (out.is_null()) out = Json::object();
  const Json normalised_result = NormalizeSpawnDisplayRawMap(result);
  for (std::string_view key : {"agent", "prompt", "handle", "task_id"}) {
    // An argument that is a non-empty string is kept. A blank or non-string one is overwritten
    // when the result has the key.
    if (!Text(out, key).empty()) continue;
    // The result's value is copied with its JSON type, so a numeric handle stays a number.
    if (const Json* v = Member(normalised_result, key)) out[std::string(key)] = *v;
  }
  return out;
}

bool HoldsSpawnKey(const Json& object) {
  // A key's presence is enough, whatever its value, null included.
  return std::any_of(kSpawnKeys.begin(), kSpawnKeys.end(),
                     [&](std::string_view key) { return Member(object, key) != nullptr; });
}

std::string SpawnDisplayTextCandidate(std::string_view text) {
  const LeadingJSONObject split = SplitLeadingJSONObject(text);
  // An object without a SPAWN key stays in the returned text together with the rest.
  if (split.Found && HoldsSpawnKey(split.Object.Get())) return split.Rest;
  return base::TrimSpace(text);
}

std::string SanitizeSpawnHeaderArgs(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  // The lone word matches in any case. The prefix form matches only "SPAWN " or "spawn ", so
  // "Spawn codex" and "SPAWNER x" are returned unchanged.
  if (base::EqualFold(trimmed, "SPAWN")) return "";
  if (StartsWith(trimmed, "SPAWN ") || StartsWith(trimmed, "spawn ")) {
    // 6 is the length of "SPAWN ". The trim then removes any further blanks, so "spawn   codex"
    // gives "codex".
    return base::TrimSpace(std::string_view(trimmed).substr(6));
  }
  return trimmed;
}

// ---------------------------------------------------------------------------
// Task fields

std::string MetaString(const Json& meta, const std::vector<std::string_view>& path) {
  // Each step goes through Member, so a string or number in the middle of the path ends the walk
  // with "". An empty path leaves the meta object itself, which is not text.
  const Json* current = &meta;
  for (std::string_view key : path) {
    current = Member(*current, key);
    if (current == nullptr) return "";
  }
  if (!current->is_string()) return "";
  return base::TrimSpace(current->get_ref<const std::string&>());
}

std::string ToolTaskID(const Json& args, const Json& result, const Json& meta) {
  // Priority: the runtime's target_id, then the result's handle, then its task_id, then the
  // arguments' task_id.
  return FirstText({RuntimeToolMeta(meta, "target_id"), Text(result, "handle"),
                    Text(result, "task_id"), Text(args, "task_id")});
}

std::string ToolTaskAction(const Json& args, const Json& result, const Json& meta) {
  return base::ToLower(
      FirstText({RuntimeToolMeta(meta, "action"), Text(result, "action"), Text(args, "action")}));
}

std::string ToolTaskInput(const Json& args, const Json& result, const Json& meta) {
  return FirstText({RuntimeToolMeta(meta, "input"), Text(result, "input"), Text(args, "input")});
}

std::string ToolTaskTargetKind(const Json& args, const Json& result, const Json& meta) {
  // The result's "kind" is consulted only after its "target_kind" is blank, e.g. "" then "Bash"
  // gives "bash".
  return base::ToLower(FirstText({RuntimeToolMeta(meta, "target_kind"), Text(result, "target_kind"),
                                  Text(result, "kind"), Text(args, "target_kind")}));
}

// ---------------------------------------------------------------------------
// Sub-agent final output

std::string CleanSubagentFinalOutput(std::string_view text) {
  // Line endings are unified before splitting, so "\r\n" never leaves a stray "\r" on a line.
  std::string unified = base::ReplaceAll(text, "\r\n", "\n");
  unified = base::ReplaceAll(unified, "\r", "\n");
  std::vector<std::string> lines;
  for (const std::string& line : base::Split(unified, "\n")) {
    std::string cleaned = CleanLine(line);
    // Lines that clean to empty are dropped: blanks, rules, fences and alignment rows.
    if (!cleaned.empty()) lines.push_back(std::move(cleaned));
  }
  return base::Join(lines, "\n");
}

}  // namespace nuvrel::sdk::displaypolicy
