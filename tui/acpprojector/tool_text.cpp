/*
 * Turns the free-form JSON of a tool call's input and output into one-line transcript texts. A
 * call summary tries an optional _display value first, then toolArgsWithName, which picks keys by
 * the call's kind, then its title, then primaryValue. A result summary tries a summary member
 * first, then toolOutput, which tries fixed key lists, ACP content blocks, a path with an exit
 * code and finally compact JSON, and falls back to "completed" or "failed". printed and
 * displayText recurse into nested values but stop at kMaxNesting. Texts bound for the transcript
 * pass through forTranscript.
 */
#include "tui/acpprojector/tool_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::acpprojector {
namespace {

// Nesting deeper than this is not walked: a hostile output cannot exhaust
// the UI thread's stack, and no content block is nested so deeply.
constexpr int kMaxNesting = 64;

// One shared null, so member and the formatters can hand out a reference for an absent value;
// being static, the reference stays valid for the whole program.
const Json& nullValue() {
  static const Json null;
  return null;
}

std::string printNumber(const Json& value) {
  // Decoded JSON numbers are doubles to the code that made these texts, so
  // every number prints in the shortest double form.
  return base::Sprintf("%v", value.get<double>());
}

// The default printed form; nested nulls print as <nil>.
std::string printed(const Json& value, int depth) {
  // Kinds are tested in turn and objects are what is left at the end, so anything that is not
  // null, string, bool, number, binary or array prints as a map.
  if (value.is_null()) return "<nil>";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return printNumber(value);
  if (value.is_binary()) {
    // A number kept as its exact text (ACP payloads) prints as the number.
    if (base::IsRaw(value)) {
      base::Result<Json> parsed = base::Parse(base::RawText(value));
      // A raw text that parses to a plain value prints through the cases above. If parsing fails,
      // or yields binary again, the raw text prints unchanged, which also keeps this from
      // recursing forever.
      if (parsed && !parsed->is_binary()) return printed(*parsed, depth + 1);
    }
    return base::RawText(value);
  }
  if (value.is_array()) {
    // Past kMaxNesting a container prints as a marker instead of recursing, so asString on 5000
    // nested lists still returns a non-empty text.
    if (depth >= kMaxNesting) return "[...]";
    std::vector<std::string> parts;
    for (const Json& e : value) parts.push_back(printed(e, depth + 1));
    return "[" + base::Join(parts, " ") + "]";
  }
  if (depth >= kMaxNesting) return "map[...]";
  // Keys are collected with pointers to their values and sorted bytewise, so a map prints the same
  // whatever its stored order: {"b":1,"a":["x",null]} prints as map[a:[x <nil>] b:1].
  std::vector<std::pair<std::string, const Json*>> entries;
  for (auto it = value.begin(); it != value.end(); ++it) entries.emplace_back(it.key(), &*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> parts;
  for (const auto& [k, v] : entries) parts.push_back(k + ":" + printed(*v, depth + 1));
  return "map[" + base::Join(parts, " ") + "]";
}

// A whole or floating exit code, the latter truncated toward zero; a number
// written as text does not count, nor one outside the integer range.
std::optional<std::int64_t> exitCode(const Json& value) {
  // Unsigned values above INT64_MAX are refused rather than wrapped to a negative code.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // The ±9.2e18 bound stays just inside the int64 range (about ±9.22e18), so the cast cannot
  // overflow. 2.9 truncates to 2 and -2.9 to -2.
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// Case-insensitive, so "FAILED" and "Failed" both select "failed".
bool equalsFailed(std::string_view status) {
  return base::EqualFold(status, "failed");
}

std::string displayText(const Json& value, int depth);

// Only texts that start with { or [ once trimmed are parsed, so plain prose never goes to the
// parser. A parse failure gives "", so the caller keeps the text as it is. The decoded value goes
// back into displayText one level deeper, which counts toward kMaxNesting.
std::string decodeJSONText(std::string_view text, int depth) {
  const std::string trimmed = base::TrimSpace(text);
  if (trimmed.empty() || (trimmed[0] != '{' && trimmed[0] != '[')) return "";
  base::Result<Json> decoded = base::Parse(trimmed);
  if (!decoded) return "";
  return normalizeInlineText(displayText(*decoded, depth + 1));
}

std::string displayText(const Json& value, int depth) {
  // Depth is checked before the kind, so every value, not only containers, renders as "" past
  // kMaxNesting.
  if (depth >= kMaxNesting) return "";
  // Items that render blank are dropped and the rest joined one per line, so a list of content
  // blocks that includes an image block yields only its texts.
  if (value.is_array()) {
    std::vector<std::string> lines;
    for (const Json& e : value) {
      std::string t = base::TrimSpace(displayText(e, depth + 1));
      if (!t.empty()) lines.push_back(std::move(t));
    }
    return base::Join(lines, "\n");
  }
  // A string holding JSON shows its content: "{\"text\": \"inside\"}" gives "inside". Any other
  // string has its lines trimmed and its blank lines dropped.
  if (value.is_string()) {
    const std::string t = base::TrimSpace(value.get<std::string>());
    if (t.empty()) return "";
    std::string decoded = decodeJSONText(t, depth);
    if (!decoded.empty()) return decoded;
    return normalizeInlineText(t);
  }
  if (value.is_object()) {
    // The first of these keys whose value renders non-blank wins; nested blocks such as
    // {"type":"content","content":{"text":" hello "}} are reached through "content". Numbers,
    // booleans and null render as "".
    for (std::string_view key : {"text", "value", "content", "detailedContent"}) {
      std::string t = base::TrimSpace(displayText(member(value, key), depth + 1));
      if (!t.empty()) return t;
    }
  }
  return "";
}

// What reaches the transcript: no escape sequence or control character, one
// line.
std::string forTranscript(std::string_view text) {
  return base::TrimSpace(base::ReplaceAll(tuikit::SanitizeLogText(text), "\n", " "));
}

}  // namespace

// Non-objects such as arrays, strings and null read as absent, so callers need no kind check
// before asking for a key.
const Json& member(const Json& map, std::string_view key) {
  if (!map.is_object()) return nullValue();
  const auto it = map.find(std::string(key));
  return it == map.end() ? nullValue() : *it;
}

// Null is special only at the top level; a null nested inside a list or map still prints as <nil>.
std::string asString(const Json& value) {
  if (value.is_null()) return "";
  return printed(value, 0);
}

// Keys are sorted before encoding, so the same map always gives the same text. If Marshal fails,
// the printed form is returned instead of an empty text.
std::string encodeJSON(const Json& value) {
  base::Result<std::string> encoded = base::Marshal(base::SortKeys(value));
  return encoded ? *encoded : printed(value, 0);
}

// A key that is present but blank, such as "command": "  ", is skipped, so the next key in the
// list can supply the value.
std::string firstNonBlank(const Json& map, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string t = base::TrimSpace(asString(member(map, key)));
    if (!t.empty()) return t;
  }
  return "";
}

// The placeholders are matched on a lower-cased copy, but the trimmed original is returned: " Keep
// " gives "Keep" and " NULL " gives "".
std::string sanitizeToolDisplayText(std::string_view text) {
  std::string t = base::TrimSpace(text);
  const std::string lower = base::ToLower(t);
  if (lower.empty() || lower == "[]" || lower == "{}" || lower == "null" || lower == "map[]") {
    return "";
  }
  return t;
}

// Tabs and line feeds become blanks before trimming, so a trailing newline never counts toward the
// limit.
std::string truncateInline(std::string_view text, int limit) {
  std::string flat(text);
  for (char& c : flat) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  flat = base::TrimSpace(flat);
  // The length is counted in code points, not bytes: "ééé" fits a limit of 3.
  if (limit <= 0 || base::RuneCount(flat) <= static_cast<std::size_t>(limit)) return flat;
  // The loop advances by the byte widths of limit−1 decoded code points and then appends the
  // ellipsis, so the result is exactly `limit` code points long: 121 'c's with a limit of 120 give
  // 119 'c's and "…".
  std::size_t end = 0;
  for (int i = 0; i < limit - 1; ++i)
    end += base::DecodeRune(std::string_view(flat).substr(end)).width;
  return flat.substr(0, end) + "…";
}

// EqualFold ignores case, so only the word itself matters, not the case forms built below. A
// prefix counts only with a blank after it and text beyond it. A title equal to the name stays
// whole ("bash" for bash), while "EDIT  a.go" with kind edit gives "a.go" once trimmed.
std::string titleSummary(std::string_view name, std::string_view kind, std::string_view title_in) {
  const std::string title = base::TrimSpace(title_in);
  if (title.empty()) return "";
  for (const std::string& word :
       {base::ToUpper(base::TrimSpace(name)), base::ToLower(base::TrimSpace(kind))}) {
    const std::string prefix = word + " ";
    if (title.size() > prefix.size() &&
        base::EqualFold(std::string_view(title).substr(0, prefix.size()), prefix)) {
      return base::TrimSpace(std::string_view(title).substr(prefix.size()));
    }
  }
  return title;
}

std::string primaryValue(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    std::string v =
        firstNonBlank(value, {"path", "command", "query", "url", "target", "source", "text"});
    if (!v.empty()) return v;
  }
  return encodeJSON(value);
}

// _acp_kind wins over kind, but a blank _acp_kind falls through to kind because firstNonBlank
// skips blanks. Each known kind has its own key order. When none of those keys has a value, or the
// kind is unknown, the _acp_title trimmed by titleSummary is tried, then primaryValue.
std::string toolArgsWithName(std::string_view name, const Json& input) {
  if (input.is_object() && !input.empty()) {
    const std::string kind = base::ToLower(firstNonBlank(input, {"_acp_kind", "kind"}));
    if (kind == "edit") {
      if (auto v = firstNonBlank(input, {"path", "target"}); !v.empty()) {
        return truncateInline(v, kCallSummaryLimit);
      }
    } else if (kind == "read" || kind == "move" || kind == "delete") {
      if (auto v = firstNonBlank(input, {"path", "source", "target"}); !v.empty()) {
        return truncateInline(v, kCallSummaryLimit);
      }
    } else if (kind == "fetch") {
      if (auto v = firstNonBlank(input, {"url", "uri"}); !v.empty()) {
        return truncateInline(v, kCallSummaryLimit);
      }
    } else if (kind == "search") {
      if (auto v = firstNonBlank(input, {"query", "pattern", "text"}); !v.empty()) {
        // "for " and the quotes are added after truncation, so a query of 100 characters becomes
        // 95 characters and "…" inside the quotes.
        return "for \"" + truncateInline(v, kSearchQueryLimit) + "\"";
      }
    } else if (kind == "execute") {
      if (auto v = firstNonBlank(input, {"command", "cmd"}); !v.empty()) {
        return truncateInline(v, kCallSummaryLimit);
      }
    }
    const std::string title = base::TrimSpace(asString(member(input, "_acp_title")));
    if (!title.empty()) {
      if (auto t = titleSummary(name, kind, title); !t.empty()) {
        return truncateInline(t, kCallSummaryLimit);
      }
    }
  }
  // Also reached for empty objects and for non-objects; null gives "" through primaryValue.
  const std::string primary = base::TrimSpace(primaryValue(input));
  return primary.empty() ? "" : truncateInline(primary, kCallSummaryLimit);
}

// A non-blank _display overrides every other key and is not truncated, so 300 characters stay
// whole. A blank or placeholder _display lets the other keys decide, while a _display that is
// alone gives "".
std::string FormatToolArgsValue(std::string_view name, const Json& input) {
  if (input.is_object() && input.contains("_display")) {
    std::string display = sanitizeToolDisplayText(asString(input["_display"]));
    if (!display.empty()) return forTranscript(display);
    if (input.size() == 1) return "";
  }
  // Placeholders are removed before sanitizing, so an empty list summarized as "[]" gives "".
  return forTranscript(sanitizeToolDisplayText(toolArgsWithName(name, input)));
}

// An absent input is treated as null, which gives "". The sanitized text is checked for
// placeholders once more.
std::string FormatToolStart(std::string_view name, const Json* input) {
  return sanitizeToolDisplayText(FormatToolArgsValue(name, input ? *input : nullValue()));
}

// For objects the order is: the textual keys error to stdout, then the ACP content keys, then path
// with an optional exit code, then a bare exit code, and last the whole value as compact JSON.
std::string toolOutput(const Json& value) {
  if (value.is_object()) {
    if (value.empty()) return "";
    for (std::string_view key : {"error", "stderr", "message", "summary", "result", "stdout"}) {
      const std::string t = base::TrimSpace(asString(member(value, key)));
      // asString prints false as "false", so {"error": false, "stdout": "ok"} gives "false". The
      // "{}" and "map[]" checks are case-sensitive, so "MAP[]" is kept.
      if (!t.empty() && t != "{}" && t != "map[]") return truncateInline(t, kResultLimit);
    }
    for (std::string_view key : {"content", "detailedContent", "text"}) {
      const std::string t = base::TrimSpace(extractACPDisplayText(member(value, key)));
      if (!t.empty()) return truncateInline(t, kResultLimit);
    }
    // An exit code written as text is not a code: {"exit_code": "2", "path": "out.txt"} gives only
    // "out.txt", and without a path the object falls through to its JSON form.
    const std::optional<std::int64_t> code = exitCode(member(value, "exit_code"));
    const std::string path = base::TrimSpace(asString(member(value, "path")));
    if (!path.empty()) {
      return truncateInline(code ? base::Sprintf("%s (exit %d)", path, *code) : path, kResultLimit);
    }
    if (code) return base::Sprintf("exit %d", *code);
    return truncateInline(base::TrimSpace(primaryValue(value)), kResultLimit);
  }
  // For values that are not objects, a string holding JSON is decoded first: " [\"x\", \"y\"] "
  // gives "x\ny", which truncateInline turns into "x y". A number renders as "" there, so it
  // reaches primaryValue and gives "3".
  if (value.is_null()) return "";
  if (auto t = base::TrimSpace(extractACPDisplayText(value)); !t.empty()) {
    return truncateInline(t, kResultLimit);
  }
  if (auto p = base::TrimSpace(primaryValue(value)); !p.empty()) {
    return truncateInline(p, kResultLimit);
  }
  return "";
}

// A non-blank summary member wins over everything, error included, and is not cut to kResultLimit.
std::string FormatToolResult(std::string_view name, const Json* /*input*/, const Json* output,
                             std::string_view status) {
  const Json& out = output ? *output : nullValue();
  if (out.is_object()) {
    // A summary made only of escape sequences falls through to the output.
    std::string summary = forTranscript(asString(member(out, "summary")));
    if (!summary.empty()) return summary;
  }
  // Any status other than "failed" in some case, an empty status included, counts as completed.
  const char* settled = equalsFailed(status) ? "failed" : "completed";
  std::string result = base::TrimSpace(toolOutput(out));
  if (result.empty()) result = settled;
  // A result that only repeats the tool's name, in any case, is replaced by the status word: a
  // result of " BASH " from bash gives "completed".
  if (base::EqualFold(result, base::ToUpper(base::TrimSpace(name)))) result = settled;
  // Sanitizing comes last, so an output made only of escape sequences ends up empty and the status
  // word is shown instead.
  std::string clean = forTranscript(result);
  return clean.empty() ? settled : clean;
}

// Both public wrappers start at depth 0, so they share the nesting bound of the recursive helpers.
std::string extractACPDisplayText(const Json& value) {
  return displayText(value, 0);
}

std::string decodeACPJSONTextString(std::string_view text) {
  return decodeJSONText(text, 0);
}

// CR LF is replaced before a lone CR, so a CR LF pair becomes one line break, not two: " a
// \r\n\r\n b\rc " gives "a\nb\nc".
std::string normalizeInlineText(std::string_view text) {
  const std::string lf = base::ReplaceAll(base::ReplaceAll(text, "\r\n", "\n"), "\r", "\n");
  std::vector<std::string> lines;
  for (const std::string& line : base::Split(lf, "\n")) {
    std::string t = base::TrimSpace(line);
    if (!t.empty()) lines.push_back(std::move(t));
  }
  return base::Join(lines, "\n");
}

}  // namespace nuvrel::tui::acpprojector
