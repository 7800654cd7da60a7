#pragma once
// The one vocabulary every surface shows a tool call with: display names, ACP
// tool kinds, one-line titles, which calls own a terminal and what it shows
// first, how SPAWN arguments and results are shown, where the task fields of
// a TASK or SPAWN call are found, and how a sub-agent's final Markdown answer
// is flattened into plain lines.
//
// All functions are pure. Arguments, results and `_meta` are JSON objects
// (null or any other value reads as an empty map) and are never changed; a
// field counts as text only when it is a JSON string, and texts read from them
// are trimmed before use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json/json.h"
#include "base/json/json_map.h"

namespace nuvrel::sdk::displaypolicy {

// The display name of a tool whatever agent called it: a recognised tool name
// upper-cased, else a name derived from the ACP kind, else the trimmed name.
std::string SemanticToolName(std::string_view name, std::string_view kind);

// "read", "edit", "search", "execute" or "other".
std::string ToolKindForName(std::string_view name);

std::string SummarizeToolCallTitle(std::string_view name, const base::Json& args);

// BASH and SPAWN calls show a terminal named after the call: the trimmed call
// id; absent for other tools and for a blank id.
std::optional<std::string> DisplayTerminalID(std::string_view tool_call_id, std::string_view name);

// The first text of a SPAWN call's terminal; empty for every other tool.
std::string DisplayTerminalInitialOutput(std::string_view name, const base::Json& args);

// "\r\n" and "\r" become "\n", then the text is trimmed.
std::string NormalizeDisplayArg(std::string_view text);

struct LeadingJSONObject {
  bool Found = false;
  base::JSONMap Object{};   // the object; absent when none was found
  std::string Rest{};       // the trimmed text after it, or the whole trimmed text
};

// Splits a JSON object off the start of the trimmed text. Numbers in the
// object keep their exact text.
LeadingJSONObject SplitLeadingJSONObject(std::string_view text);

// A copy of a SPAWN argument or result map in which an output field that
// starts with a JSON object holding a SPAWN key gives that object's fields to
// the record (where it lacks them) and keeps only the text after the object.
// Null stays null.
base::Json NormalizeSpawnDisplayRawMap(const base::Json& raw);

// "agent: prompt", the prompt's white space collapsed; either part alone when
// the other is missing.
std::string SpawnFullDisplayArgs(const base::Json& args);

// The arguments (normalised; an object even when null) with "agent",
// "prompt", "handle" and "task_id" taken from the normalised result where the
// arguments have no non-blank text for them.
base::Json SpawnDisplayInputForResult(const base::Json& args, const base::Json& result);

// Whether an object holds one of the keys of a SPAWN tool's own record
// (agent, prompt, task_id, handle, mention, terminal_id, running,
// supports_input, supports_cancel).
bool HoldsSpawnKey(const base::Json& object);

// The trimmed text without a leading JSON object that holds a SPAWN key.
std::string SpawnDisplayTextCandidate(std::string_view text);

// The trimmed header text without a leading "SPAWN" word.
std::string SanitizeSpawnHeaderArgs(std::string_view text);

// Task fields of a TASK or SPAWN call: the first non-blank text among the
// runtime's `_meta` record ("nuvrel" → "runtime" → "tool"), the result and the
// arguments. Actions and target kinds are lower-cased.
std::string ToolTaskID(const base::Json& args, const base::Json& result, const base::Json& meta);
std::string ToolTaskAction(const base::Json& args, const base::Json& result,
                           const base::Json& meta);
std::string ToolTaskInput(const base::Json& args, const base::Json& result, const base::Json& meta);
std::string ToolTaskTargetKind(const base::Json& args, const base::Json& result,
                               const base::Json& meta);

// The trimmed text found by walking `meta` along `path` through nested
// objects; empty when a step is missing or not an object, or the end is not text.
std::string MetaString(const base::Json& meta, const std::vector<std::string_view>& path);

// Markdown flattened into plain, non-empty lines: headings, quotes, list
// markers, numbering, emphasis, code fences, rules and table layout removed.
std::string CleanSubagentFinalOutput(std::string_view text);

}  // namespace nuvrel::sdk::displaypolicy
