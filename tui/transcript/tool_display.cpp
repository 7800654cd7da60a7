/*
 * Turns a tool call's loosely typed JSON arguments and result into the short texts the transcript
 * shows: the argument line beside the tool name, a detail taken from a title, the result summary
 * or diff, a header line and the panel body. Each entry point dispatches on the trimmed,
 * upper-cased tool name (READ, LIST, GLOB, SEARCH/RG/FIND, WRITE/PATCH, BASH, TASK, SPAWN,
 * REQUEST_PERMISSIONS). It picks a per-tool builder, then falls back to generic keys and then to
 * caller-supplied fallback texts. The value readers are lenient: -1 for an unreadable integer,
 * false for an unreadable boolean, and empty or "<nil>" texts skipped. A mutation summary puts the
 * file line first, then kDiffMarker, then the diff lines, and the header and panel functions split
 * that text again at the marker.
 */
#include "tui/transcript/tool_display.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "sdk/displaypolicy/displaypolicy.h"
#include "tui/blocks/display_text.h"

namespace nuvrel::tui::tuiapp {
namespace {

namespace dp = sdk::displaypolicy;

using acpprojector::member;

std::string text(const Json& map, std::string_view key) {
  return asString(member(map, key));
}

std::string trimmed(const Json& map, std::string_view key) {
  return base::TrimSpace(text(map, key));
}

// The first trimmed text of the keys that is not empty; "<nil>" counts.
std::string firstPresent(const Json& map, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string t = trimmed(map, key);
    if (!t.empty()) return t;
  }
  return "";
}

// Reads the keys in order like firstPresent, but also skips "<nil>", as firstTrimmed does.
std::string firstTrimmedOf(const Json& map, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string t = base::TrimSpace(text(map, key));
    if (!t.empty() && t != "<nil>") return t;
  }
  return "";
}

// Only a JSON object with at least one member counts; null, an empty object and any array do not.
bool nonEmptyMap(const Json& map) {
  return map.is_object() && !map.empty();
}

std::string upperName(std::string_view name) {
  return base::ToUpper(base::TrimSpace(name));
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// substr clips at the end, so a shorter s is compared whole and cannot equal the longer prefix.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  return base::Join(parts, sep);
}

// ---------------------------------------------------------------------------
// Call texts

std::string shellDisplayArg(const std::string& arg) {
  // An empty argument shows as a pair of quotes, so it stays visible in the joined line.
  if (arg.empty()) return "\"\"";
  // An argument with none of these shell-special characters shows bare; any space, quote, glob,
  // redirection or bracket makes the whole argument quoted.
  if (arg.find_first_of(" \t\n\"'`$\\|&;<>()[]{}*?!") == std::string::npos) return arg;
  return base::Quote(arg);
}

std::vector<std::string> shellDisplayArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  // Each argument is trimmed and blank ones are dropped; for example {" -l ", "", "a b"} gives -l
  // and a quoted a b.
  for (const std::string& a : args) {
    std::string t = base::TrimSpace(a);
    if (!t.empty()) out.push_back(shellDisplayArg(t));
  }
  return out;
}

// The script of "bash -lc SCRIPT" and its kin, so a wrapped command shows
// what it runs rather than the wrapper.
std::string shellLCBody(std::string_view command, const std::vector<std::string>& args) {
  // Only the base name is compared, so /bin/bash and bash both match.
  const std::string shell = base::path::Base(base::TrimSpace(command));
  if (!oneOf(shell, {"sh", "bash", "zsh", "fish"})) return "";
  // The loop stops one short of the end because the flag needs a script after it. A trailing -c
  // alone gives "", and the command then shows in full; the first -c or -lc found wins.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string flag = base::TrimSpace(args[i]);
    if (flag == "-c" || flag == "-lc") return base::TrimSpace(args[i + 1]);
  }
  return "";
}

std::string commandWithArgsDisplay(std::string_view command, const std::vector<std::string>& args) {
  const std::string cmd = base::TrimSpace(command);
  if (cmd.empty()) return "";
  if (args.empty()) return cmd;
  // A shell wrapper shows only its script, for example bash -lc "make test" shows make test.
  // Otherwise the command is followed by its display-quoted args.
  if (std::string body = shellLCBody(cmd, args); !body.empty()) return body;
  std::vector<std::string> parts{cmd};
  for (std::string& a : shellDisplayArgs(args)) parts.push_back(std::move(a));
  return join(parts, " ");
}

std::vector<std::string> terminalCommandArgs(const Json& value) {
  if (value.is_array()) return stringListValue(value);
  // A text args value is split into words by base::Fields.
  if (value.is_string()) return base::Fields(value.get_ref<const std::string&>());
  return {};
}

std::string terminalCommandDisplay(const Json& args) {
  if (!nonEmptyMap(args)) return "";
  const Json& command = member(args, "command");
  // A list command holds the program first and its arguments after it, so ["bash","-lc","make"]
  // shows make.
  if (command.is_array()) {
    std::vector<std::string> parts = stringListValue(command);
    if (!parts.empty()) {
      return commandWithArgsDisplay(parts[0], {parts.begin() + 1, parts.end()});
    }
  }
  // A list `command` is never read as text: an empty one would show "[]".
  const std::string cmd =
      firstTrimmed({command.is_array() ? "" : asString(command), text(args, "cmd"),
                    text(args, "executable"), text(args, "program")});
  // args completes whichever name was found first among command, cmd, executable and program.
  const std::vector<std::string> rest = terminalCommandArgs(member(args, "args"));
  if (!cmd.empty()) return commandWithArgsDisplay(cmd, rest);
  // Without a program name, the cmd field of a parsed_cmd entry comes next, then the bare args on
  // their own.
  if (std::string parsed = parsedCommandField(args, "cmd"); !parsed.empty()) return parsed;
  return join(shellDisplayArgs(rest), " ");
}

std::string bashDisplayArgs(const Json& args) {
  return normalizeToolDisplayArg(terminalCommandDisplay(args));
}

std::string spawnDisplayArgs(const Json& args) {
  const std::string full = dp::SpawnFullDisplayArgs(args);
  // The call line shows the full spawn text shortened in its middle to 96; toolDisplayFullArgs
  // gives the uncut text.
  return full.empty() ? "" : truncateReasoningPreviewMiddle(full, 96);
}

// "Write "+ the input in Go quotes, so line breaks show as \n.
std::string formatTaskWriteInput(std::string_view input) {
  const std::string t = normalizeToolDisplayArg(input);
  return t.empty() ? "" : base::Quote(t);
}

std::string capitalised(const std::string& word) {
  if (word.empty()) return "";
  // The first character is measured by DecodeRune, so a multi-byte first letter is upper-cased
  // whole and the rest lower-cased.
  const std::size_t first = base::DecodeRune(word).width;
  return base::ToUpper(word.substr(0, first)) + base::ToLower(word.substr(first));
}

std::string taskControlDisplay(const Json& args) {
  // The action is upper-cased before matching, so wait, Wait and WAIT take the same branch.
  const std::string action = base::ToUpper(trimmed(args, "action"));
  // taskHandleDisplay hides handles that look like generated task ids, leaving only the action.
  const std::string handle = taskHandleDisplay(text(args, "task_id"));
  if (action.empty()) return "";
  if (action == "WAIT") {
    std::vector<std::string> parts{"Wait"};
    if (!handle.empty()) parts.push_back(handle);
    // yield_time_ms shows only when positive, because an unreadable value gives -1 from
    // displayInt; for example 1500 shows 1500ms and 2000 shows 2s.
    if (const std::int64_t ms = displayInt(member(args, "yield_time_ms")); ms > 0) {
      parts.push_back(formatDurationMS(ms));
    }
    return join(parts, " ");
  }
  if (action == "WRITE") {
    const std::string input = text(args, "input");
    // The flattened input pairs with a handle as "Write h: text". Without both of these, non-blank
    // input shows quoted with its line breaks escaped.
    const std::string flat = normalizeTaskWriteDisplayInput(input);
    if (!handle.empty() && !flat.empty()) return "Write " + handle + ": " + flat;
    if (!base::IsBlank(input)) return "Write " + formatTaskWriteInput(input);
    return handle.empty() ? "Write" : "Write " + handle;
  }
  if (action == "CANCEL") return handle.empty() ? "Cancel" : "Cancel " + handle;
  // Any other action shows capitalised, for example POLL shows Poll.
  return capitalised(action);
}

std::string permissionGrantDisplay(const Json& permissions) {
  if (!nonEmptyMap(permissions)) return "";
  std::vector<std::string> parts;
  const Json& fs = member(permissions, "file_system");
  // Write paths come before read paths, then network, giving for example "write a, b; read c;
  // network".
  for (std::string_view access : {"write", "read"}) {
    const std::vector<std::string> paths = stringListValue(member(fs, access));
    if (!paths.empty()) parts.push_back(std::string(access) + " " + join(paths, ", "));
  }
  if (displayBool(member(member(permissions, "network"), "enabled"))) parts.push_back("network");
  return join(parts, "; ");
}

std::string genericToolArgs(const Json& args) {
  // The query comes from toolQuery's keys, then q. An object action only fills a query or URL that
  // is still empty.
  std::string query = firstTrimmed({toolQuery(args), text(args, "q")});
  std::string url = toolURL(args);
  if (const Json& action = member(args, "action"); action.is_object()) {
    query = firstTrimmed({query, text(action, "query")});
    url = firstTrimmed({url, text(action, "url")});
  }
  // Cut before quoting, so the dots stand inside the quotes.
  if (!query.empty()) return base::Quote(truncateTailDisplay(query, 96));
  // Without a query, a URL shows cut to 120; failing that, the base name of any path.
  if (!url.empty()) return truncateTailDisplay(url, 120);
  const std::string path = toolPath(args);
  return path.empty() ? "" : base::path::Base(path);
}

std::string searchArgs(const Json& args) {
  const std::string query = toolQuery(args);
  const std::string path = toolPath(args);
  if (!query.empty() && !path.empty()) {
    // For example, query foo with path src/main.cc gives the quoted query followed by "in
    // main.cc".
    return base::Sprintf("%q in %s", query, base::path::Base(path));
  }
  if (!query.empty()) return base::Quote(query);
  return path.empty() ? "" : base::path::Base(path);
}

// The rest of a title after one of the verbs that start it ("Read x" gives
// x); a bare noun after the verb ("Read file") is no detail.
std::string prefixedTitleDetail(std::string_view title_in,
                                std::initializer_list<std::string_view> prefixes) {
  const std::string title = base::TrimSpace(title_in);
  const std::string_view t = title;
  for (std::string_view raw : prefixes) {
    const std::string prefix = base::TrimSpace(raw);
    if (prefix.empty()) continue;
    // A prefix ending in a colon matches as a case-blind lead-in with no space needed, and
    // whatever follows it is the detail, even when empty; for example "Searching for: foo" gives
    // foo.
    if (prefix.back() == ':') {
      if (t.size() >= prefix.size() && base::EqualFold(t.substr(0, prefix.size()), prefix)) {
        return base::TrimSpace(t.substr(prefix.size()));
      }
      continue;
    }
    // The bare verb alone carries no detail.
    if (base::EqualFold(t, prefix)) return "";
    // The verb must be followed by a space and at least one more character, so "Reading x" does
    // not match "Read". The first matching prefix decides the result, and later prefixes are not
    // tried.
    if (t.size() > prefix.size() + 1 &&
        base::EqualFold(t.substr(0, prefix.size() + 1), prefix + " ")) {
      std::string rest = base::TrimSpace(t.substr(prefix.size() + 1));
      if (oneOf(base::ToLower(rest), {"", "file", "files", "terminal", "repository"})) return "";
      return rest;
    }
  }
  return "";
}

std::string quotedOrTitle(const std::string& detail, const std::string& title) {
  // A detail that was found shows quoted; with none, the whole title stands.
  return detail.empty() ? title : base::Quote(detail);
}

std::string executeTitleDisplayArgs(std::string_view title_in) {
  const std::string title = base::TrimSpace(title_in);
  // A bare "Terminal" says nothing. "Run make test" gives make test, and a title without a known
  // prefix, or with only a bare noun after it, shows whole.
  if (title.empty() || base::EqualFold(title, "Terminal")) return "";
  std::string detail = prefixedTitleDetail(title, {"Terminal", "Run", "Running"});
  return detail.empty() ? title : detail;
}

// ---------------------------------------------------------------------------
// Result texts

std::string resultPath(const Json& args, const Json& result) {
  // The result's path wins over the argument's path.
  return firstTrimmed({toolPath(result), toolPath(args)});
}

std::string readDisplaySummary(const Json& args, const Json& result) {
  const std::string path = resultPath(args, result);
  if (path.empty()) return "";
  std::int64_t first = displayInt(member(result, "start_line"));
  std::int64_t last = displayInt(member(result, "end_line"));
  if (first <= 0) {
    if (const std::int64_t offset = displayInt(member(args, "offset")); offset >= 0) {
      first = offset + 1;
    }
  }
  if (last <= 0) {
    if (const std::int64_t limit = displayInt(member(args, "limit")); limit > 0 && first > 0) {
      last = first + limit - 1;
    }
  }
  const std::string base = base::path::Base(path);
  // The range shows only when both ends are known, for example main.cc 10~29.
  if (first > 0 && last > 0) return base::Sprintf("%s %d~%d", base, first, last);
  return base;
}

std::string listDisplaySummary(const Json& args, const Json& result) {
  const std::string path = resultPath(args, result);
  const std::int64_t count = displayInt(member(result, "count"));
  // A zero or negative count shows just the base name of any path.
  if (count <= 0) return path.empty() ? "" : base::path::Base(path);
  return base::TrimSpace(base::path::Base(path) + " " + pluralizeUnit(count, "entry"));
}

std::string globDisplaySummary(const Json& args, const Json& result) {
  const std::string pattern = firstTrimmed({text(args, "pattern"), text(result, "pattern")});
  if (pattern.empty()) return "";
  const std::int64_t count = displayInt(member(result, "count"));
  // A count of 0 still shows, as in *.go 0 matches; only a negative count, such as -1 for an
  // unreadable value, drops it.
  return count >= 0 ? pattern + " " + pluralizeUnit(count, "match") : pattern;
}

std::string searchDisplaySummary(const Json& args, const Json& result) {
  const std::string query = firstTrimmed({toolResultQuery(result), toolQuery(args)});
  const std::int64_t hits = displayInt(member(result, "count"));
  const std::int64_t files = displayInt(member(result, "file_count"));
  // Empty only when there is no query and no positive hit count.
  if (query.empty() && hits <= 0) return "";
  std::string out = query.empty() ? "" : base::Quote(query);
  // 0 hits still shows beside the query; files appear only when positive, as in a quoted foo
  // followed by 3 hits in 2 files.
  if (hits >= 0) out = base::TrimSpace(out + " " + pluralizeUnit(hits, "hit"));
  if (files > 0) out += " in " + pluralizeUnit(files, "file");
  return out;
}

std::vector<std::string> prefixDiffLines(std::string_view prefix, std::string_view text) {
  // CR LF is converted first and then a lone CR, so each line ending becomes one line break rather
  // than two.
  const std::string lf = base::ReplaceAll(base::ReplaceAll(text, "\r\n", "\n"), "\r", "\n");
  std::vector<std::string> out;
  // Every line gets the prefix, blank lines included.
  for (const std::string& piece : base::Split(lf, "\n")) out.push_back(std::string(prefix) + piece);
  return out;
}

std::string writeCreateHunk(std::string_view content) {
  std::int64_t lines = 0;
  // Blank content counts as 0 lines; otherwise the count is the line breaks plus one, so "a\nb"
  // gives +1,2.
  if (!base::IsBlank(content)) {
    lines = std::count(content.begin(), content.end(), '\n') + 1;
  }
  return base::Sprintf("@@ -0,0 +1,%d @@", lines);
}

std::string mutationSyntheticHunk(const Json& result) {
  const std::int64_t replaced = displayInt(member(result, "replaced"));
  // For example, replaced 3 gives "@@ repeated replacement: 3 matches @@".
  if (replaced > 0) return "@@ repeated replacement: " + pluralizeUnit(replaced, "match") + " @@";
  return "@@ changed @@";
}

// A text field of a decoded hunk: null reads as empty, anything else but a
// text makes the whole value unreadable.
bool hunkText(const Json& value, std::string& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// The lines of `diff_hunks` ([{header, lines}]) when it reads as such a list.
std::vector<std::string> mutationStructuredDiffLines(const Json& result) {
  const Json& hunks = member(result, "diff_hunks");
  if (!hunks.is_array()) return {};
  std::vector<std::string> out;
  for (const Json& hunk : hunks) {
    // Null entries are skipped. Any other non-object entry, a non-text header or line, or a lines
    // value that is not a list discards the whole list, so the caller falls back to the old/new
    // texts.
    if (hunk.is_null()) continue;
    if (!hunk.is_object()) return {};
    std::string header;
    if (!hunkText(member(hunk, "header"), header)) return {};
    const Json& lines = member(hunk, "lines");
    if (!lines.is_null() && !lines.is_array()) return {};
    // A blank header is left out, but its lines still show.
    header = base::TrimSpace(header);
    if (!header.empty()) out.push_back(header);
    if (lines.is_array()) {
      for (const Json& line : lines) {
        std::string t;
        if (!hunkText(line, t)) return {};
        out.push_back(std::move(t));
      }
    }
  }
  // The truncation line is added only after real lines.
  if (!out.empty() && displayBool(member(result, "diff_truncated"))) {
    out.push_back("@@ diff truncated @@");
  }
  return out;
}

std::string mutationDisplaySummary(const Json& args, const Json& result) {
  const std::string path = resultPath(args, result);
  if (path.empty()) return "";
  std::string summary = base::path::Base(path);
  const std::int64_t added = displayInt(member(result, "added_lines"));
  const std::int64_t removed = displayInt(member(result, "removed_lines"));
  // A count missing beside a present one shows as 0, never as -1.
  if (added > 0 || removed > 0) {
    summary += base::Sprintf(" +%d -%d", std::max<std::int64_t>(added, 0),
                             std::max<std::int64_t>(removed, 0));
  }
  // kDiffMarker is the second line; toolDisplayPanelOutput and toolDisplayResultHeader rely on
  // this to part the summary from the diff.
  std::vector<std::string> lines{summary, std::string(kDiffMarker)};
  const auto append = [&lines](std::vector<std::string> more) {
    for (std::string& l : more) lines.push_back(std::move(l));
  };
  // Structured hunks from the result take precedence over the old/new args and the result's hunk.
  if (std::vector<std::string> diff = mutationStructuredDiffLines(result); !diff.empty()) {
    append(std::move(diff));
    return join(lines, "\n");
  }
  const std::string old_text = trimmed(args, "old");
  const std::string new_text = trimmed(args, "new");
  const std::string hunk = trimmed(result, "hunk");
  // With no old, new or hunk text, only a newly created file with content gets a diff, and that
  // diff is made entirely of + lines.
  if (old_text.empty() && new_text.empty() && hunk.empty()) {
    // created counts when its text is "true" in any case or when displayBool reads it as true;
    // previous_empty counts the same.
    const bool created = base::EqualFold(trimmed(result, "created"), "true") ||
                         displayBool(member(result, "created")) ||
                         displayBool(member(result, "previous_empty"));
    const std::string content = text(args, "content");
    // With no diff to show, only the summary is returned, without the marker.
    if (!created || content.empty()) return summary;
    // CR LF endings count as line ends too, so no empty "+" line trails.
    const std::string body = base::TrimRight(content, "\r\n");
    lines.push_back(writeCreateHunk(body));
    append(prefixDiffLines("+", body));
    return join(lines, "\n");
  }
  // A result hunk header is used as given; without one, a header built from the replacement count
  // is used.
  lines.push_back(hunk.empty() ? mutationSyntheticHunk(result) : hunk);
  // Old lines come before new lines, each only when its text is non-blank.
  if (!old_text.empty()) append(prefixDiffLines("-", old_text));
  if (!new_text.empty()) append(prefixDiffLines("+", new_text));
  return join(lines, "\n");
}

std::string genericToolOutput(const Json& result, bool failed) {
  if (!nonEmptyMap(result)) return "";
  // On failure, stderr, error or summary come first, and a "<nil>" text is kept here because
  // firstPresent keeps it.
  if (failed) {
    if (std::string t = firstPresent(result, {"stderr", "error", "summary"}); !t.empty()) return t;
  }
  // Otherwise the first real text of these keys in this order is used, skipping "<nil>".
  return firstTrimmedOf(result, {"text", "stdout", "result", "output", "output_preview", "stderr",
                                 "error", "summary"});
}

bool isGenericFailureText(std::string_view text) {
  // Empty, error and failed, in any case and with padding, say nothing about what went wrong.
  return oneOf(base::ToLower(base::TrimSpace(text)), {"", "error", "failed"});
}

std::string mutationErrorDisplay(const Json& result, std::string_view fallback) {
  const std::string reading = genericToolOutput(result, true);
  const std::string fb = base::TrimSpace(fallback);
  // A specific result text beats a specific fallback. When both are generic, the result's text is
  // kept if any, so result "error" with fallback "failed" gives error.
  if (!reading.empty() && !isGenericFailureText(reading)) return reading;
  if (!fb.empty() && !isGenericFailureText(fb)) return fb;
  return reading.empty() ? fb : reading;
}

// Command output; a non-blank `text` keeps its indentation.
std::string terminalDisplaySummary(const Json& result, bool failed) {
  // A failed run leads with stderr or error.
  if (failed) {
    if (std::string t = firstPresent(result, {"stderr", "error"}); !t.empty()) return t;
  }
  if (std::string t = text(result, "text"); !base::IsBlank(t)) return t;
  // The plain output key is not read here, unlike genericToolOutput.
  return firstTrimmedOf(result, {"stdout", "result", "output_preview", "stderr"});
}

// Differs from terminalDisplaySummary: on failure only stderr is tried, and output_preview comes
// before result.
std::string terminalEmptySummary(const Json& result, bool failed) {
  if (failed) {
    if (std::string t = trimmed(result, "stderr"); !t.empty()) return t;
  }
  if (std::string t = text(result, "text"); !base::IsBlank(t)) return t;
  return firstTrimmedOf(result, {"stdout", "output_preview", "result"});
}

// The fallback line is only the raw record of a started task.
bool looksLikeRawToolJSON(std::string_view text) {
  const std::string t = base::TrimSpace(text);
  // Only text that opens an object and contains one of these keys, with their quotes, counts.
  if (!startsWith(t, "{")) return false;
  for (std::string_view key : {"\"session_id\"", "\"supports_input\"", "\"task_id\""}) {
    if (t.find(key) != std::string::npos) return true;
  }
  return false;
}

// A sub-agent's streamed output without the spawn header object before it;
// the header alone shows nothing.
std::string spawnStreamDisplayTextCandidate(const std::string& text) {
  if (text.empty()) return "";
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  // Text that does not open with an object after leading whitespace is returned unchanged, padding
  // included.
  if (start == std::string::npos || text[start] != '{') return text;
  Json header;
  const base::Result<std::size_t> consumed = base::DecodeFirst(text, header);
  // consumed is how much of the text the first JSON value took. A parse failure, a non-object, or
  // an object without a spawn key returns the text unchanged.
  if (!consumed || !header.is_object() || !dp::HoldsSpawnKey(header)) return text;
  std::string_view rest = std::string_view(text).substr(*consumed);
  // Only line breaks after the header are dropped, so leading spaces of the stream stay.
  rest.remove_prefix(std::min(rest.find_first_not_of("\r\n"), rest.size()));
  return base::IsBlank(rest) ? "" : std::string(rest);
}

std::string spawnTerminalDisplaySummary(const Json& result, bool failed, bool final) {
  if (failed) {
    if (std::string t = firstPresent(result, {"stderr", "error"}); !t.empty()) return t;
  }
  // A final status reads the sub-agent's answer from the first of these keys, in order, that
  // yields text.
  if (final) {
    std::vector<std::string> candidates;
    for (std::string_view key : {"result", "final_message", "finalMessage", "text", "output",
                                 "stdout", "output_preview", "stderr"}) {
      candidates.push_back(dp::SpawnDisplayTextCandidate(text(result, key)));
    }
    return dp::CleanSubagentFinalOutput(firstTrimmed(candidates));
  }
  // While running, the first streaming key whose text is left after header stripping wins,
  // untrimmed.
  for (std::string_view key : {"text", "stdout", "output_preview", "stderr"}) {
    if (std::string t = spawnStreamDisplayTextCandidate(text(result, key)); !t.empty()) return t;
  }
  return "";
}

std::string requestPermissionsDisplayOutput(const Json& result, bool failed) {
  if (!nonEmptyMap(result)) return "";
  // Approved and not failed shows completed; otherwise the error, then the review text, then
  // denied.
  if (!failed && displayBool(member(result, "approved"))) return "completed";
  return firstTrimmed({text(result, "error"), text(result, "review_text"), "denied"});
}

bool isMutationTool(std::string_view upper) {
  return upper == "WRITE" || upper == "PATCH";
}

}  // namespace

// ---------------------------------------------------------------------------
// Value readers

std::string firstTrimmed(std::initializer_list<std::string> texts) {
  // Copies into a vector so both overloads share one scan.
  return firstTrimmed(std::vector<std::string>(texts));
}

// Returns the first text that is non-empty after trimming and is not "<nil>", trimmed; returns ""
// when there is none.
std::string firstTrimmed(const std::vector<std::string>& texts) {
  for (const std::string& s : texts) {
    std::string t = base::TrimSpace(s);
    if (!t.empty() && t != "<nil>") return t;
  }
  return "";
}

bool displayBool(const Json& value) {
  // Only a JSON boolean or one of these trimmed texts can read true; "yes", and 1 as a number,
  // read false.
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string()) return false;
  return oneOf(base::TrimSpace(value.get_ref<const std::string&>()),
               {"1", "t", "T", "TRUE", "true", "True"});
}

std::int64_t displayInt(const Json& value) {
  if (base::IsRaw(value)) {
    // ACP payloads keep each number's exact text; read the number it holds.
    base::Result<Json> parsed = base::Parse(base::RawText(value));
    // A raw number that fails to parse, or parses to binary, gives -1; otherwise the parsed value
    // goes through the same rules.
    return parsed && !parsed->is_binary() ? displayInt(*parsed) : -1;
  }
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // Values above INT64_MAX cannot be held and give -1.
    return u > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    // Floats are truncated toward zero, so 3.9 gives 3 and -2.5 gives -2.
    const double d = std::trunc(value.get<double>());
    // Out of range (or NaN) cannot be a count.
    if (!(d > -9.2e18 && d < 9.2e18)) return -1;
    // The bounds stay under 2^63 (about 9.22e18), so this cast cannot overflow.
    return static_cast<std::int64_t>(d);
  }
  // Any other non-text, such as null, a boolean or an object, gives -1.
  if (!value.is_string()) return -1;
  std::string t = base::TrimSpace(value.get_ref<const std::string&>());
  std::string_view digits = t;
  // from_chars takes "-" but not "+"; either sign only once.
  if (startsWith(digits, "+")) {
    digits.remove_prefix(1);
    // For example "+5" gives 5, "-5" gives -5 and "+-5" gives -1.
    if (startsWith(digits, "-")) return -1;
  }
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Trailing characters, overflow and empty text all give -1; "12px" is one example.
  if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
  return n;
}

std::vector<std::string> stringListValue(const Json& value) {
  if (!value.is_array()) return {};
  // When every element is text, "<nil>" is kept as an entry; in a list with any non-text element,
  // it is dropped. Blank entries are always dropped.
  const bool all_text =
      std::all_of(value.begin(), value.end(), [](const Json& e) { return e.is_string(); });
  std::vector<std::string> out;
  for (const Json& e : value) {
    std::string t = base::TrimSpace(asString(e));
    if (t.empty() || (!all_text && t == "<nil>")) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::string normalizeToolDisplayArg(std::string_view text) {
  return dp::NormalizeDisplayArg(text);
}

// ---------------------------------------------------------------------------
// Key readers

std::string parsedCommandField(const Json& map, std::string_view key) {
  // parsed_cmd may be one object or a list of them; from a list, the first object that gives
  // non-empty text wins, and non-objects give empty.
  const Json& parsed = member(map, "parsed_cmd");
  const auto field = [key](const Json& object) {
    return object.is_object() ? firstTrimmed({text(object, key)}) : std::string();
  };
  if (parsed.is_object()) return field(parsed);
  if (!parsed.is_array()) return "";
  for (const Json& object : parsed) {
    if (std::string t = field(object); !t.empty()) return t;
  }
  return "";
}

bool isTransportSourceValue(std::string_view text) {
  // toolPath ignores sources that name one of these values instead of a file.
  return oneOf(base::ToLower(base::TrimSpace(text)),
               {"tool_call", "tool_call_update", "unified_exec", "unified_exec_startup"});
}

std::string toolPath(const Json& map) {
  // Keys are tried in this order, with parsed_cmd's path and name last. source is used only when
  // all are empty and it is not one of the transport values.
  std::string path = firstTrimmed(
      {text(map, "path"), text(map, "file_path"), text(map, "filePath"), text(map, "filepath"),
       text(map, "target"), parsedCommandField(map, "path"), parsedCommandField(map, "name")});
  if (!path.empty()) return path;
  std::string source = trimmed(map, "source");
  return isTransportSourceValue(source) ? "" : source;
}

std::string toolQuery(const Json& map) {
  return firstTrimmed({text(map, "query"), text(map, "pattern"), text(map, "text"),
                       parsedCommandField(map, "query"), parsedCommandField(map, "pattern"),
                       parsedCommandField(map, "text")});
}

// Reads the same keys as toolQuery except text, both at the top level and in parsed_cmd.
std::string toolResultQuery(const Json& map) {
  return firstTrimmed({text(map, "query"), text(map, "pattern"), parsedCommandField(map, "query"),
                       parsedCommandField(map, "pattern")});
}

std::string toolURL(const Json& map) {
  return firstTrimmedOf(map, {"url", "uri", "href"});
}

// ---------------------------------------------------------------------------
// Call texts

std::string toolDisplayArgs(std::string_view name, const Json& args,
                            const std::vector<std::string>& fallbacks) {
  const std::string tool = upperName(name);
  std::string out;
  if (tool == "READ" || tool == "LIST") {
    out = toolPath(args);
  } else if (tool == "GLOB") {
    out = trimmed(args, "pattern");
  } else if (isMutationTool(tool)) {
    const std::string path = toolPath(args);
    // Mutation tools show only the file's base name.
    if (!path.empty()) out = base::path::Base(path);
  } else if (oneOf(tool, {"SEARCH", "RG", "FIND"})) {
    out = searchArgs(args);
  } else if (tool == "BASH") {
    out = bashDisplayArgs(args);
  } else if (tool == "TASK") {
    // TASK tries its action fields first, then action words found in the fallback texts, then any
    // command in the args.
    out = taskControlDisplay(args);
    if (out.empty()) out = taskControlDisplayFallback(fallbacks);
    if (out.empty()) out = bashDisplayArgs(args);
  } else if (tool == "SPAWN") {
    out = spawnDisplayArgs(args);
    if (out.empty()) out = bashDisplayArgs(args);
  } else if (tool == "REQUEST_PERMISSIONS") {
    out = permissionGrantDisplay(member(args, "permissions"));
  }
  // Any branch that left out empty falls back to the generic keys, then to the fallback texts.
  if (out.empty()) out = genericToolArgs(args);
  if (out.empty()) out = firstTrimmed(fallbacks);
  return out;
}

std::string toolDisplayFullArgs(std::string_view name, const Json& args) {
  // Only SPAWN has a longer form; every other tool gives empty.
  return upperName(name) == "SPAWN" ? dp::SpawnFullDisplayArgs(args) : "";
}

std::string toolTitleDisplayArgs(std::string_view name, std::string_view kind_in,
                                 std::string_view title_in) {
  const std::string title = base::TrimSpace(title_in);
  if (title.empty()) return "";
  const std::string tool = upperName(name);
  // Search tools quote a detail taken from "Search x" or "Searching for: x" and keep the full
  // title otherwise.
  if (oneOf(tool, {"SEARCH", "RG", "FIND"})) {
    return quotedOrTitle(prefixedTitleDetail(title, {"Search", "Searching for:"}), title);
  }
  if (tool == "BASH") return executeTitleDisplayArgs(title);
  // The Read and List prefixes apply to both READ and LIST.
  if (tool == "READ" || tool == "LIST") return prefixedTitleDetail(title, {"Read", "List"});
  if (isMutationTool(tool)) {
    return prefixedTitleDetail(title, {"Write", "Edit", "Patch", "Delete", "Move"});
  }
  // Tools not matched by name fall back on their lower-cased kind; an unknown kind shows the
  // trimmed title.
  const std::string kind = base::ToLower(base::TrimSpace(kind_in));
  if (kind == "read") return prefixedTitleDetail(title, {"Read"});
  if (kind == "fetch") {
    return quotedOrTitle(prefixedTitleDetail(title, {"Fetch", "Searching for:"}), title);
  }
  if (kind == "search") return quotedOrTitle(prefixedTitleDetail(title, {"Search"}), title);
  if (kind == "execute") return executeTitleDisplayArgs(title);
  return title;
}

std::string taskHandleDisplay(std::string_view text) {
  // A leading @ is dropped, so @shell-1 shows shell-1.
  std::string rest = base::TrimPrefix(base::TrimSpace(text), "@");
  if (rest.empty()) return "";
  const std::string lower = base::ToLower(rest);
  // Generated ids such as task-3 or run-task-3 are hidden, case-blind, and so are handles
  // containing whitespace.
  if (startsWith(lower, "task-") || lower.find("-task-") != std::string::npos) return "";
  if (rest.find_first_of(" \t\r\n") != std::string::npos) return "";
  return rest;
}

std::string taskControlDisplayFallback(const std::vector<std::string>& texts) {
  for (const std::string& candidate : texts) {
    std::vector<std::string> words = base::Fields(candidate);
    // A leading TASK word is skipped, so "TASK wait h1 5s" and "wait h1 5s" read alike.
    if (!words.empty() && base::EqualFold(words.front(), "TASK")) words.erase(words.begin());
    if (words.empty()) continue;
    const std::string action = base::ToUpper(words.front());
    std::vector<std::string> detail_words;
    for (std::size_t i = 1; i < words.size(); ++i) {
      // Only the word right after the action is filtered as a handle; later words pass as they
      // are.
      std::string w = i == 1 ? taskHandleDisplay(words[i]) : words[i];
      if (!w.empty()) detail_words.push_back(std::move(w));
    }
    const std::string detail = base::TrimSpace(join(detail_words, " "));
    if (action == "WAIT") return detail.empty() ? "Wait" : "Wait " + detail;
    if (action == "CANCEL") return detail.empty() ? "Cancel" : "Cancel " + detail;
    // A write shows no detail here. A candidate whose action is not WAIT, CANCEL or WRITE falls
    // through to the next text.
    if (action == "WRITE") return "Write";
  }
  return "";
}

std::string normalizeTaskWriteDisplayInput(std::string_view text) {
  // Collapses every whitespace run, line breaks included, into a single space.
  return join(base::Fields(normalizeToolDisplayArg(text)), " ");
}

std::string formatDurationMS(std::int64_t ms) {
  // Whole seconds show in seconds, so 2000 gives 2s while 1500 gives 1500ms.
  if (ms % 1000 != 0) return base::Sprintf("%dms", ms);
  return base::Sprintf("%ds", ms / 1000);
}

// ---------------------------------------------------------------------------
// Result texts

bool transcriptToolStatusFinal(std::string_view status, bool failed) {
  // A failed call is final whatever its status.
  return failed || oneOf(base::ToLower(base::TrimSpace(status)),
                         {"failed", "canceled", "cancelled", "completed", "interrupted"});
}

std::string pluralizeUnit(std::int64_t count, std::string_view unit) {
  // Only exactly 1 is singular; 0 and negatives take the plural, as in 0 matches.
  if (count == 1) return "1 " + std::string(unit);
  std::string plural;
  if (unit == "entry") {
    plural = "entries";
  } else if (unit == "match" || unit == "search") {
    plural = std::string(unit) + "es";
  } else {
    plural = std::string(unit) + "s";
  }
  return base::Sprintf("%d %s", count, plural);
}

std::string toolDisplayOutput(std::string_view name, const Json& args, const Json& result_in,
                              std::string_view fallback, std::string_view status, bool failed) {
  const std::string tool = upperName(name);
  // SPAWN results are normalised once here, so every later read sees the same map.
  const Json result = tool == "SPAWN" ? dp::NormalizeSpawnDisplayRawMap(result_in) : result_in;
  const bool final = transcriptToolStatusFinal(status, failed);
  // A failed WRITE or PATCH shows its error text; only when that is empty does the diff summary
  // follow.
  if (failed && isMutationTool(tool)) {
    if (std::string t = mutationErrorDisplay(result, fallback); !t.empty()) return t;
  }
  std::string out;
  if (tool == "READ") {
    out = readDisplaySummary(args, result);
  } else if (tool == "LIST") {
    out = listDisplaySummary(args, result);
  } else if (tool == "GLOB") {
    out = globDisplaySummary(args, result);
  } else if (oneOf(tool, {"SEARCH", "RG", "FIND"})) {
    out = searchDisplaySummary(args, result);
  } else if (isMutationTool(tool)) {
    out = mutationDisplaySummary(args, result);
  } else if (tool == "BASH") {
    out = terminalDisplaySummary(result, failed);
    // An empty BASH summary next to a fallback that is a raw task record uses
    // terminalEmptySummary's key order instead of showing the record.
    if (out.empty() && nonEmptyMap(result) && looksLikeRawToolJSON(fallback)) {
      return terminalEmptySummary(result, failed);
    }
  } else if (tool == "TASK") {
    // A finished TASK write shows the sub-agent's cleaned answer. Every other TASK case returns
    // the terminal summary, even when empty, without the generic fallbacks.
    if (final && dp::ToolTaskAction(args, result, Json()) == "write") {
      std::string answer = dp::CleanSubagentFinalOutput(
          firstTrimmedOf(result, {"result", "final_message", "finalMessage", "text", "output",
                                  "stdout", "output_preview"}));
      if (!answer.empty()) return answer;
    }
    return terminalDisplaySummary(result, failed);
  } else if (tool == "SPAWN") {
    out = spawnTerminalDisplaySummary(result, failed, final);
    // A running SPAWN with nothing streamed yet shows nothing rather than a fallback.
    if (out.empty() && !final) return "";
    if (out.empty() && nonEmptyMap(result) && looksLikeRawToolJSON(fallback)) {
      return terminalEmptySummary(result, failed);
    }
  } else if (tool == "REQUEST_PERMISSIONS") {
    out = requestPermissionsDisplayOutput(result, failed);
  }
  if (!out.empty()) return out;
  if (std::string t = genericToolOutput(result, failed); !t.empty()) return t;
  // The trimmed fallback comes last. A final call with nothing else shows failed or completed, and
  // a running one shows empty.
  if (std::string t = base::TrimSpace(fallback); !t.empty()) return t;
  if (!final) return "";
  return failed ? "failed" : "completed";
}

std::string toolDisplayResultHeader(std::string_view name, std::string_view text) {
  // Only file and search tools have a header line; all others give empty.
  if (!oneOf(upperName(name), {"READ", "LIST", "GLOB", "FIND", "RG", "SEARCH", "WRITE", "PATCH"})) {
    return "";
  }
  for (const std::string& line : base::Split(text, "\n")) {
    std::string t = base::TrimSpace(line);
    // Returns the first non-blank line that is not the diff marker, which for a mutation is the
    // summary line.
    if (!t.empty() && t != kDiffMarker) return t;
  }
  return "";
}

std::string toolDisplayPanelOutput(std::string_view name, std::string_view text) {
  // Only mutation output is reshaped; other tools' text passes through as it is.
  if (!isMutationTool(upperName(name))) return std::string(text);
  const std::vector<std::string> lines = base::Split(base::TrimSpace(text), "\n");
  // Without kDiffMarker as the second line there is no diff to split off, and the text stays
  // whole.
  if (lines.size() < 2 || !base::EqualFold(base::TrimSpace(lines[1]), kDiffMarker)) {
    return std::string(text);
  }
  // Drops the summary line but keeps the marker, so the panel starts at the marker followed by the
  // diff lines.
  return join({lines.begin() + 1, lines.end()}, "\n");
}

}  // namespace nuvrel::tui::tuiapp
