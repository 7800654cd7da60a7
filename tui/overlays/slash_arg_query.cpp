/*
 * Works out, from slash-command input, which argument the cursor is completing and whether a line
 * is complete enough to run. slashArgQueryAtCursor takes the text before the cursor, splits it
 * into words and hands /agent and /model to helpers. These return a key naming the argument list,
 * such as "agent use" or "model use <name>", and the partial word typed so far. A trailing blank
 * means a new, empty word has been started. isExecutableSlashArgInput judges a whole line by its
 * words and their count. The model-use-reasoning pair take a fully typed model name and ask the
 * completer for the next level under "model use <value>".
 */
#include "tui/overlays/slash_arg_query.h"

#include <algorithm>
#include <array>

#include "base/text/text.h"
#include "tui/composer/composer_attachments.h"

namespace nuvrel::tui::tuiapp {

namespace {

// "rm" is listed here but not in kAgentExecutable, so "/agent rm x" gets an argument position but
// isExecutableSlashArgInput does not accept it.
constexpr std::array<std::string_view, 5> kAgentSubcommands = {"rm", "add", "use", "remove",
                                                               "install"};
// The agent sub-commands that name an agent to pick after them.
constexpr std::array<std::string_view, 4> kAgentExecutable = {"add", "use", "remove", "install"};

template <std::size_t N>
bool isArgWordIn(std::string_view word, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

// The cursor is clamped to the input and the prefix is converted from code points back to UTF-8.
std::string argTextBeforeCursor(std::u32string_view input, int cursor) {
  const int n = static_cast<int>(input.size());
  return fromRunes(input.substr(0, static_cast<std::size_t>(std::clamp(cursor, 0, n))));
}

using maybeArgPosition = std::optional<slashArgPosition>;

// Example traces: "/agent use " (two words, blank) gives key "agent use" with an empty query.
// "/agent use co" gives "agent use" with query "co". "/agent add --install " gives "agent add
// --install", and "/agent add --install x" gives query "x" under that key. Longer input gives
// nothing.
maybeArgPosition agentArgPosition(const std::vector<std::string>& w, bool blank) {
  const std::size_t n = w.size();
  const std::string x = n >= 2 ? base::ToLower(w[1]) : "";
  const bool install = n >= 3 && x == "add" && base::EqualFold(w[2], "--install");
  if (n == 1) return blank ? maybeArgPosition(slashArgPosition{"agent", ""}) : std::nullopt;
  if (n == 2) {
    // The second word is lowercased when it is the query, while a third word is passed as typed.
    if (!blank) return slashArgPosition{"agent", x};
    if (isArgWordIn(x, kAgentSubcommands)) return slashArgPosition{"agent " + x, ""};
    return std::nullopt;
  }
  if (n == 3 && isArgWordIn(x, kAgentSubcommands)) {
    if (!blank) return slashArgPosition{"agent " + x, w[2]};
    if (install) return slashArgPosition{"agent add --install", ""};
    return std::nullopt;
  }
  if (n == 4 && install) return slashArgPosition{"agent add --install", w[3]};
  return std::nullopt;
}

// Example: "/model use gpt " gives key "model use gpt" with an empty query. Further words are
// joined by single spaces into the query, so "/model use gpt high" gives "high". After "del", the
// third word is the query however many words follow.
maybeArgPosition modelArgPosition(const std::vector<std::string>& w, bool blank) {
  const std::size_t n = w.size();
  const std::string x = n >= 2 ? base::ToLower(w[1]) : "";
  if (n == 1) return blank ? maybeArgPosition(slashArgPosition{"model", ""}) : std::nullopt;
  if (n == 2) {
    if (!blank) return slashArgPosition{"model", x};
    if (x == "del" || x == "use") return slashArgPosition{"model " + x, ""};
    return std::nullopt;
  }
  if (x == "del") return slashArgPosition{"model del", w[2]};
  if (x != "use") return std::nullopt;
  if (n == 3) {
    if (!blank) return slashArgPosition{"model use", w[2]};
    return slashArgPosition{"model use " + w[2], ""};
  }
  return slashArgPosition{"model use " + w[2],
                          base::Join(std::vector<std::string>(w.begin() + 3, w.end()), " ")};
}

}  // namespace

std::optional<slashArgPosition> slashArgQueryAtCursor(std::u32string_view input, int cursor) {
  if (!startsWithSlash(input, cursor)) return std::nullopt;
  const std::string before = argTextBeforeCursor(input, cursor);
  if (before.empty()) return std::nullopt;
  const std::string trimmed = base::TrimSpace(before);
  if (!trimmed.starts_with('/')) return std::nullopt;
  const std::vector<std::string> words = base::Fields(trimmed);
  if (words.empty()) return std::nullopt;
  // Blankness is judged on the raw text before trimming, so a trailing space or tab means the next
  // word has begun.
  const bool blank = before.back() == ' ' || before.back() == '\t';
  const std::string first = base::ToLower(words.front());
  if (first == "/agent") return agentArgPosition(words, blank);
  if (first == "/model") return modelArgPosition(words, blank);
  // /sandbox has a single argument; with more than one word after it there is no position.
  if (first == "/sandbox") {
    if (words.size() == 1)
      return blank ? maybeArgPosition(slashArgPosition{"sandbox", ""}) : std::nullopt;
    if (words.size() == 2) return slashArgPosition{"sandbox", words[1]};
  }
  return std::nullopt;
}

// Fewer than two words are never runnable. "/agent list" runs only as exactly two words, /sandbox
// with any argument, and /approval with exactly one.
bool isExecutableSlashArgInput(std::string_view line) {
  const std::vector<std::string> words = base::Fields(base::TrimSpace(line));
  const std::size_t n = words.size();
  if (n < 2) return false;
  const std::string first = base::ToLower(words[0]);
  const std::string second = base::ToLower(words[1]);
  if (first == "/agent") {
    if (isArgWordIn(second, kAgentExecutable)) return n >= 3;
    return second == "list" && n == 2;
  }
  if (first == "/model") return (second == "del" || second == "use") && n >= 3;
  if (first == "/sandbox") return true;
  if (first == "/approval") return n == 2;
  return false;
}

// Example: command "model use gpt", parsed key "model use" and query "GPT" give true, because the
// rest of the command is compared ignoring case. The prefix itself must match case exactly.
bool isExactModelUseReasoningCommand(std::string_view commandIn, std::string_view parsedIn,
                                     std::string_view queryIn) {
  constexpr std::string_view kPrefix = "model use ";
  const std::string command = base::TrimSpace(commandIn);
  const std::string query = base::TrimSpace(queryIn);
  if (query.empty() || base::TrimSpace(parsedIn) != "model use") return false;
  if (!command.starts_with(kPrefix)) return false;
  return base::EqualFold(command.substr(kPrefix.size()), query);
}

// The first row whose trimmed value or display equals the query, ignoring case, is taken. The key
// is built from the row's value, so a match on the display name still asks for the value's levels.
// If the completer returns nothing, the result is empty and no later row is tried.
std::optional<std::pair<std::string, std::vector<SlashArgCandidate>>>
exactModelUseReasoningCandidates(const slashArgCompleteFunc& complete, std::string_view queryIn,
                                 const std::vector<SlashArgCandidate>& rows) {
  const std::string query = base::TrimSpace(queryIn);
  if (query.empty() || !complete) return std::nullopt;
  for (const SlashArgCandidate& row : rows) {
    const std::string value = base::TrimSpace(row.Value);
    if (!base::EqualFold(value, query) && !base::EqualFold(base::TrimSpace(row.Display), query)) {
      continue;
    }
    std::string key = "model use " + value;
    auto levels = complete(key, "", kSlashArgRowLimit);
    if (!levels) return std::nullopt;
    return std::make_pair(std::move(key), cleanSlashArgRows(std::move(*levels)));
  }
  return std::nullopt;
}

// The whole text before the cursor is trimmed, with no split into words.
std::string wizardQueryAtCursor(std::u32string_view input, int cursor) {
  return base::TrimSpace(argTextBeforeCursor(input, cursor));
}

}  // namespace nuvrel::tui::tuiapp
