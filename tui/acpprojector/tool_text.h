#pragma once
// The one-line texts of a tool call in the transcript: what a call is about
// and what came of it, derived from the free-form JSON of its raw input and
// raw output with fixed key orders, length limits and fall-backs. The texts
// come from tools and external agents, so escape sequences and line breaks
// never survive into them.

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace nuvrel::tui::acpprojector {

using base::Json;

// Length limits, in code points.
inline constexpr int kCallSummaryLimit = 120;
inline constexpr int kSearchQueryLimit = 96;
inline constexpr int kResultLimit = 160;

// The call summary shown after the tool's name; `input` null when absent.
std::string FormatToolStart(std::string_view name, const Json* input);
// The call summary of any input value.
std::string FormatToolArgsValue(std::string_view name, const Json& input);
// The result summary. `input` is accepted and not consulted; `output` null
// when absent; `status` "failed" (any case) picks "failed" over "completed".
std::string FormatToolResult(std::string_view name, const Json* input, const Json* output,
                             std::string_view status);

// ---------------------------------------------------------------------------
// Building blocks, public for tests.

// The member `key` of an object; null when absent or not an object, as a
// missing key of a decoded map reads.
const Json& member(const Json& map, std::string_view key);
// Null gives ""; a text itself; anything else its default printed form
// (numbers shortest, 1e+06; maps as map[k:v], keys sorted; lists as [a b]).
std::string asString(const Json& value);
// Compact JSON, keys sorted, <>& escaped; the printed form if encoding fails.
std::string encodeJSON(const Json& value);
// The trimmed text form of the first key whose text form is not blank.
std::string firstNonBlank(const Json& map, std::initializer_list<std::string_view> keys);
// Trimmed; "" for the lower-cased forms "", "[]", "{}", "null", "map[]".
std::string sanitizeToolDisplayText(std::string_view text);
// Line feeds and tabs as blanks, trimmed, cut to `limit` code points with
// "…" as the last one; a limit of 0 or less keeps the text whole.
std::string truncateInline(std::string_view text, int limit);
std::string toolArgsWithName(std::string_view name, const Json& input);
// The title without a first word that repeats the tool's name or kind.
std::string titleSummary(std::string_view name, std::string_view kind, std::string_view title);
std::string primaryValue(const Json& value);
std::string toolOutput(const Json& value);
// The texts of ACP content blocks, one per line.
std::string extractACPDisplayText(const Json& value);
// The display text of JSON held in a text starting with "{" or "[".
std::string decodeACPJSONTextString(std::string_view text);
// CR LF and lone CR as LF, lines trimmed, empty lines dropped.
std::string normalizeInlineText(std::string_view text);

}  // namespace nuvrel::tui::acpprojector
