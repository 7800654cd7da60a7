/*
 * Splits a shell command into display tokens and styles each token by its class.
 * shellCommandTokens scans left to right: it groups blank runs, matches operators from kOperators,
 * and reads quoted or bare words. classifyShellToken labels each word using two flags carried
 * across the scan: whether a command word is expected, and whether the previous non-blank token
 * was a redirection. shellTokenStyle maps each class to a theme style. styleShellCommandText joins
 * the styled tokens and leaves blanks unstyled, so the rendered text keeps every input character.
 */
#include "tui/transcript/shell_style.h"

#include <algorithm>
#include <array>

#include "base/text/text.h"
#include "tui/tuikit/sanitize.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {
namespace {

// Longer forms first: the first entry that matches at a position wins.
constexpr std::array<std::string_view, 24> kOperators = {
    "2>&1", "1>&2", "&>>", "&>", "2>>", "1>>", ">>", "<<<", "<<", "2>", "1>", ">|",
    "&&",   "||",   "|&",  ";;", "|",   ";",   ">",  "<",   "(",  ")",  "{",  "}",
};

// Matching is case-sensitive and on whole words. Any of these words is a Keyword wherever it
// appears, not only in command position.
constexpr std::array<std::string_view, 17> kReservedWords = {
    "if",   "in",   "do",   "fi",    "for",   "case",   "then",   "time",     "done",
    "esac", "elif", "else", "until", "while", "coproc", "select", "function",
};

// After these a command word is expected again.
constexpr std::array<std::string_view, 7> kCommandKeywords = {"do",   "then",   "time",    "elif",
                                                              "else", "coproc", "function"};
// Only these operators return the scan to command position. Redirections and the other operators,
// such as ")" or "{", leave the flag as it was.
constexpr std::array<std::string_view, 7> kCommandOperators = {"(",  ";",  "|", "&&",
                                                               "||", "|&", ";;"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Carriage returns never reach here, because the tokenizer first turns them into line feeds. Other
// control bytes stay inside words.
bool isBlankByte(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

// Returns an empty view when no operator starts at pos, and callers use that as the no-operator
// test. A lone "&" matches nothing, so "a&b" stays one word.
std::string_view operatorAt(std::string_view text, std::size_t pos) {
  const std::string_view rest = text.substr(pos);
  for (std::string_view op : kOperators) {
    if (rest.starts_with(op)) return op;
  }
  return {};
}

// Any operator holding "<" or ">" counts, so "2>&1", ">|" and "<<<" are all redirections.
bool isRedirect(std::string_view op) {
  return op.find_first_of("<>") != std::string_view::npos;
}

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool isShellEnvAssignment(std::string_view word) {
  const std::size_t eq = word.find('=');
  // eq < 1 rejects a word that starts with "=". The value after "=" is not checked and may be
  // empty, so "a=" and "c==d" both pass.
  if (eq == std::string_view::npos || eq < 1) return false;
  if (!isAsciiLetter(word[0]) && word[0] != '_') return false;
  for (std::size_t i = 1; i < eq; ++i) {
    if (!isAsciiLetter(word[i]) && !isAsciiDigit(word[i]) && word[i] != '_') return false;
  }
  return true;
}

bool isShellPathToken(std::string_view word) {
  // Quotes are trimmed from both ends, so "'/etc'" is a path. A word made only of quotes trims to
  // empty and is not a path.
  const std::string w = base::Trim(word, "\"'");
  if (w.empty()) return false;
  for (std::string_view start : {"/", "./", "../", "~/"}) {
    if (w.starts_with(start)) return true;
  }
  return w.find('/') != std::string::npos && w.find("://") == std::string::npos;
}

shellTokenClass classifyShellToken(std::string_view word, bool quoted, bool command_expected,
                                   bool after_redirection) {
  // Order matters here. Quoting wins over every other flag. A word right after a redirection can
  // only be its target, so "-x" or "$x" in that place is a plain Word.
  if (quoted) return shellTokenClass::String;
  if (after_redirection) {
    return isShellPathToken(word) ? shellTokenClass::Path : shellTokenClass::Word;
  }
  const bool assignment = isShellEnvAssignment(word);
  // An assignment outside command position, as in "echo A=1", falls through and ends as a Word.
  if (assignment && command_expected) return shellTokenClass::Assignment;
  const bool reserved = among(kReservedWords, word);
  // In command position a reserved word is a Keyword, and anything else is the Command, even "$x"
  // or "-x".
  if (command_expected) return reserved ? shellTokenClass::Keyword : shellTokenClass::Command;
  if (reserved) return shellTokenClass::Keyword;
  if (word.starts_with('$')) return shellTokenClass::Variable;
  if (word.starts_with('-')) return shellTokenClass::Option;
  if (isShellPathToken(word)) return shellTokenClass::Path;
  return shellTokenClass::Word;
}

std::vector<shellCommandToken> shellCommandTokens(std::string_view command) {
  // CRLF pairs become one "\n" before lone CRs are converted. So "a\r\nb" yields a single
  // line-break Space token rather than two.
  const std::string text = base::ReplaceAll(base::ReplaceAll(command, "\r\n", "\n"), "\r", "\n");
  std::vector<shellCommandToken> tokens;
  if (text.empty()) return tokens;
  // Reserves room for each field, a blank after each, and one more. This is only a size hint.
  tokens.reserve(2 * base::Fields(text).size() + 1);
  bool command_expected = true;
  bool after_redirection = false;
  std::size_t p = 0;
  while (p < text.size()) {
    const char c = text[p];
    // A blank run, line breaks included, becomes one Space token and leaves both flags untouched.
    // That is why, in "> ./x", the word ./x is still seen as a redirection target.
    if (isBlankByte(c)) {
      std::size_t end = p;
      while (end < text.size() && isBlankByte(text[end])) ++end;
      tokens.push_back({text.substr(p, end - p), shellTokenClass::Space});
      p = end;
      continue;
    }
    // Operators are tried before words, so they split words that have no blanks around them:
    // "x2>y" gives "x", "2>" and "y".
    if (const std::string_view op = operatorAt(text, p); !op.empty()) {
      const bool redirect = isRedirect(op);
      tokens.push_back(
          {std::string(op), redirect ? shellTokenClass::Redirect : shellTokenClass::Operator});
      if (among(kCommandOperators, op)) command_expected = true;
      // Any non-redirect operator clears the flag, so only the word immediately after a
      // redirection is treated as its target.
      after_redirection = redirect;
      p += op.size();
      continue;
    }
    // A bare word stops at a blank or where an operator begins. Quote characters inside a bare
    // word do not start a quoted section.
    std::size_t end = p;
    const bool quoted = c == '"' || c == '\'' || c == '`';
    // A quoted word runs to the next matching quote character. A backslash skips the next byte in
    // every quote kind, so an escaped quote does not close the word. An unclosed quote takes the
    // rest of the text.
    if (quoted) {
      end = p + 1;
      while (end < text.size()) {
        if (text[end] == '\\' && end + 1 < text.size()) {
          end += 2;
        } else if (text[end] == c) {
          ++end;
          break;
        } else {
          ++end;
        }
      }
      end = std::min(end, text.size());
    } else {
      while (end < text.size() && !isBlankByte(text[end]) && operatorAt(text, end).empty()) ++end;
    }
    std::string word = text.substr(p, end - p);
    const shellTokenClass cls =
        classifyShellToken(word, quoted, command_expected, after_redirection);
    // Keywords such as "then" or "do" put the next word back in command position, while "if" or
    // "while" do not, which is why "grep" after "if" is a Word. An Assignment keeps command
    // position, so in "FOO=1 make" the word make is still the Command.
    if (cls == shellTokenClass::Keyword) {
      command_expected = among(kCommandKeywords, word);
    } else if (cls != shellTokenClass::Assignment) {
      command_expected = false;
    }
    after_redirection = false;
    tokens.push_back({std::move(word), cls});
    p = end;
  }
  return tokens;
}

base::term::Style shellTokenStyle(shellTokenClass cls, const BlockRenderContext& ctx) {
  const tuikit::Theme& theme = ctx.Theme;
  using tuikit::fgStyle;
  switch (cls) {
    case shellTokenClass::Command:
      return fgStyle(theme.Success).Bold();
    case shellTokenClass::Keyword:
      return fgStyle(theme.Focus).Bold();
    case shellTokenClass::Assignment:
    case shellTokenClass::Variable:
      return fgStyle(theme.Accent);
    case shellTokenClass::Option:
    case shellTokenClass::Redirect:
    case shellTokenClass::String:
      return fgStyle(theme.Warning);
    case shellTokenClass::Operator:
      return tuikit::quietStyle(theme, theme.MutedText);
    case shellTokenClass::Path:
      return fgStyle(theme.LinkFg);
    // Word, Space and any value outside the enum fall back to the tool-argument style.
    default:
      return theme.Tokens().ToolArgs;
  }
}

std::string styleShellCommandText(std::string_view command, const BlockRenderContext& ctx) {
  const std::vector<shellCommandToken> tokens = shellCommandTokens(command);
  // Only an empty command yields no tokens, because the line-break rewriting never empties
  // nonempty text.
  if (tokens.empty()) return ctx.Theme.Tokens().ToolArgs.Render(command);
  std::string out;
  for (const shellCommandToken& token : tokens) {
    if (token.Text.empty()) continue;
    // Blank runs keep their bytes, line breaks included, and get no style.
    if (token.Class == shellTokenClass::Space) {
      out += token.Text;
    } else {
      // Each other token's text goes through tuikit::stripBrokenOSC8 before its class style is
      // applied.
      out += shellTokenStyle(token.Class, ctx).Render(tuikit::stripBrokenOSC8(token.Text));
    }
  }
  return out;
}

}  // namespace nuvrel::tui::tuiapp
