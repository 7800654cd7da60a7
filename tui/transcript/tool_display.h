#pragma once
// The display texts of a tool call in the transcript: the one-line argument
// text beside the tool's name, the result text (a summary, a diff, terminal
// output, a sub-agent's answer), the summary line that replaces the argument
// text once the call succeeded, and the body of the call's output panel.
//
// Raw inputs and outputs are loosely typed JSON objects from many agents: a
// value of the wrong type reads as absent (texts empty, counts -1, flags
// false), and nothing here fails. Tool names are trimmed and upper-cased
// before every comparison.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "tui/acpprojector/tool_text.h"

namespace nuvrel::tui::tuiapp {

using base::Json;

// ---------------------------------------------------------------------------
// Value readers

// "" for null; a text itself; anything else as Go's %v prints a decoded JSON
// value (every number a float64: 3, 1e+06; [a b]; map[k:v]; <nil> inside).
using acpprojector::asString;

// The first entry that, trimmed, is neither empty nor "<nil>", trimmed.
std::string firstTrimmed(std::initializer_list<std::string> texts);
std::string firstTrimmed(const std::vector<std::string>& texts);

// A boolean, or a text that is one of 1 t T TRUE true True.
bool displayBool(const Json& value);
// An integer; a float truncated toward zero; a trimmed decimal text; else -1.
std::int64_t displayInt(const Json& value);
// A list's entries as trimmed texts, empty ones (and "<nil>" in a list of
// mixed values) dropped; anything but a list gives none.
std::vector<std::string> stringListValue(const Json& value);
// CR LF and lone CR as LF, trimmed.
std::string normalizeToolDisplayArg(std::string_view text);

// ---------------------------------------------------------------------------
// Key readers: agents spell the same argument differently.

std::string toolPath(const Json& map);
std::string toolQuery(const Json& map);
std::string toolResultQuery(const Json& map);
std::string toolURL(const Json& map);
// `key` of the first object in `parsed_cmd` (an object or a list) with a value.
std::string parsedCommandField(const Json& map, std::string_view key);
// Whether a `source` names the channel a call came on rather than a file.
bool isTransportSourceValue(std::string_view text);

// ---------------------------------------------------------------------------
// Call texts

// The argument text; `fallbacks` are tried last (the ACP title's detail, then
// the generic start line).
std::string toolDisplayArgs(std::string_view name, const Json& args,
                            const std::vector<std::string>& fallbacks);
// The whole "agent: prompt" of a SPAWN call; empty for every other tool.
std::string toolDisplayFullArgs(std::string_view name, const Json& args);
// The detail an ACP title such as "Read src/a.txt" carries.
std::string toolTitleDisplayArgs(std::string_view name, std::string_view kind,
                                 std::string_view title);

// The handle of a side sub-agent without its "@"; empty for internal task ids.
std::string taskHandleDisplay(std::string_view text);
// The text of a TASK call that has no structured input ("TASK cancel bob").
std::string taskControlDisplayFallback(const std::vector<std::string>& texts);
// Line breaks and runs of white space as one space, trimmed.
std::string normalizeTaskWriteDisplayInput(std::string_view text);
// "1500ms", "30s".
std::string formatDurationMS(std::int64_t ms);

// ---------------------------------------------------------------------------
// Result texts

// Whether a status ends the call: the error flag, or failed, canceled,
// cancelled, completed, interrupted.
bool transcriptToolStatusFinal(std::string_view status, bool failed);

// "1 match", "3 matches", "0 hits".
std::string pluralizeUnit(std::int64_t count, std::string_view unit);

// The result text. `fallback` is the generic result line of the call.
std::string toolDisplayOutput(std::string_view name, const Json& args, const Json& result,
                              std::string_view fallback, std::string_view status, bool failed);
// The summary line of a file tool's result text; empty for other tools.
std::string toolDisplayResultHeader(std::string_view name, std::string_view text);
// What the output panel shows: a WRITE or PATCH diff without its summary line.
std::string toolDisplayPanelOutput(std::string_view name, std::string_view text);

// The marker line that makes the panel draw a result text as a diff.
inline constexpr std::string_view kDiffMarker = "diff / hunk";

}  // namespace nuvrel::tui::tuiapp
