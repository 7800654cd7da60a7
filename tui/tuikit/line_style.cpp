/*
 * Classifies one transcript line by its first characters and renders it with the theme's styles.
 * DetectLineStyleWithContext picks a class from prefixes, indentation and the class of the line
 * before. ColorizeLogLine then sends the line to a renderer for that class. Tool lines are split
 * into a marker, a name and a suffix, and the suffix is styled by the tool and the marker. Most
 * text goes through LinkifyText before it is styled; key-value lines do not.
 */
#include "tui/tuikit/line_style.h"

#include <utf8proc.h>

#include <vector>

#include "base/text/text.h"
#include "base/text/utf8.h"
#include "tui/tuikit/sanitize.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuikit {
namespace {

using base::TrimSpace;

// Drops leading spaces and tabs. A line made only of blanks gives an empty view rather than npos
// arithmetic.
std::string_view stripIndent(std::string_view line) {
  const std::size_t at = line.find_first_not_of(" \t");
  return at == std::string_view::npos ? std::string_view() : line.substr(at);
}

// Width of the leading blanks, counting a tab as 4 columns and a space as 1, so "\tx" has 4 and "
// x" has 1. It stops at the first other byte.
int indentation(std::string_view line) {
  int cols = 0;
  for (char c : line) {
    if (c == '\t') {
      cols += 4;
    } else if (c == ' ') {
      cols += 1;
    } else {
      break;
    }
  }
  return cols;
}

std::string render(const Style& style, std::string_view text) {
  return style.Render(text);
}

// A mention runs on over any character but white space and these.
bool isMentionChar(char32_t r) {
  if (base::IsSpace(r)) return false;
  switch (r) {
    case U'!':
    case U'"':
    case U'\'':
    case U'(':
    case U')':
    case U',':
    case U':':
    case U';':
    case U'<':
    case U'>':
    case U'?':
    case U'[':
    case U']':
    case U'{':
    case U'|':
    case U'}':
    case U'\u3002':
    case U'\uFF01':
    case U'\uFF0C':
    case U'\uFF1A':
    case U'\uFF1B':
    case U'\uFF1F':
      return false;
    default:
      return true;
  }
}

// Walks the text and styles each "@" that has at least one mention character after it, up to the
// first character that is not one. "@alice," gives "@alice". "@bob.smith." keeps its final dot
// because "." is not a stop. In "a@b@c" the run is "@b@c", because "@" is itself a mention
// character. A bare "@" is styled as plain text.
std::string mentionStyled(std::string_view text, const Theme& theme) {
  std::string out;
  const Style mention = theme.UserMentionStyle();
  const Style plain = theme.UserStyle();
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '@') {
      std::size_t end = i + 1;
      while (end < text.size()) {
        const auto d = base::DecodeRune(text.substr(end));
        if (!isMentionChar(d.rune)) break;
        end += d.width;
      }
      // A lone "@", or one followed by a stop, falls through and is styled as ordinary text.
      if (end > i + 1) {
        out += render(mention, text.substr(i, end - i));
        i = end;
        continue;
      }
    }
    // Ordinary text up to the next "@" after this character.
    std::size_t next = text.find('@', i + 1);
    if (next == std::string_view::npos) next = text.size();
    out += render(plain, text.substr(i, next - i));
    i = next;
  }
  return out;
}

// True when the trimmed field has at least one Unicode decimal digit and otherwise only the ASCII
// signs in "%+,-./:~". "3/5", "+12" and "50%" pass. "12ms" fails on "m". A field of "%" alone has
// no digit and fails.
bool isMetricToken(std::string_view field) {
  const std::string t = TrimSpace(field);
  bool digit = false;
  for (std::size_t i = 0; i < t.size();) {
    const auto d = base::DecodeRune(std::string_view(t).substr(i));
    i += d.width;
    if (d.rune < 0x80 &&
        std::string_view("%+,-./:~").find(static_cast<char>(d.rune)) != std::string_view::npos) {
      continue;
    }
    // The general category ND counts decimal digits from any script, so an Arabic-Indic digit
    // passes as well as 0-9.
    if (utf8proc_category(static_cast<utf8proc_int32_t>(d.rune)) != UTF8PROC_CATEGORY_ND) {
      return false;
    }
    digit = true;
  }
  return digit;
}

// Only these two tool names, matched without regard to case, get the "+added -removed" count
// styling.
bool isDiffTool(std::string_view name) {
  return base::EqualFold(name, "PATCH") || base::EqualFold(name, "WRITE");
}

std::string diffCounts(const Theme& theme, std::string_view plus, std::string_view minus) {
  return render(fgStyle(theme.DiffAddFg), plus) + " " + render(fgStyle(theme.DiffRemoveFg), minus);
}

std::string callSuffix(const Theme& theme, std::string_view name, std::string_view args) {
  if (isDiffTool(name)) {
    const auto f = base::Fields(args);
    const std::size_t n = f.size();
    if (n >= 3 && f[n - 2].starts_with('+') && f[n - 1].starts_with('-')) {
      const std::vector<std::string> path(f.begin(), f.end() - 2);
      return render(theme.ToolArgsStyle(), LinkifyText(base::Join(path, " "))) + " " +
             diffCounts(theme, f[n - 2], f[n - 1]);
    }
  }
  return render(theme.ToolArgsStyle(), LinkifyText(args));
}

std::string metricSuffix(const Theme& theme, std::string_view text) {
  std::string out;
  const Style metric = fgStyle(theme.TextPrimary).Bold();
  const Style result = theme.ToolResultStyle();
  // Splitting into fields and rejoining them with one space collapses runs of blanks in the result
  // text.
  for (const std::string& field : base::Fields(text)) {
    if (!out.empty()) out += ' ';
    out += isMetricToken(field) ? render(metric, field) : render(result, LinkifyText(field));
  }
  return out;
}

// A diff tool's result is coloured as counts only when it is exactly two fields, "+N -M". A lone
// "+12" falls back to the plain result style. Results of other tools get per-field metric styling.
std::string resultSuffix(const Theme& theme, std::string_view name, std::string_view args) {
  if (!isDiffTool(name)) return metricSuffix(theme, args);
  const auto f = base::Fields(args);
  if (f.size() == 2 && f[0].starts_with('+') && f[1].starts_with('-')) {
    return diffCounts(theme, f[0], f[1]);
  }
  return render(theme.ToolResultStyle(), LinkifyText(args));
}

// Each marker counts only when a space follows it. "▸BASH ls" matches no marker and ends up in the
// tool output style. The name runs to the first space after the marker; a line with nothing after
// the name returns without a suffix.
std::string toolLine(std::string_view line, const Theme& theme) {
  const std::string t = TrimSpace(line);
  for (std::string_view marker : {"▸", "▾", "✓", "✗"}) {
    if (!t.starts_with(marker) || t.size() <= marker.size() || t[marker.size()] != ' ') continue;
    const std::string rest = TrimSpace(std::string_view(t).substr(marker.size() + 1));
    const std::size_t blank = rest.find(' ');
    const std::string_view name = std::string_view(rest).substr(0, blank);
    const bool failed = marker == "✗";
    // "✓" takes the assistant style, "✗" the error style and the other markers the tool style.
    const Style icon = marker == "✓" ? theme.AssistantStyle()
                       : failed      ? theme.ToolErrorStyle()
                                     : theme.ToolStyle();
    std::string out = render(icon, std::string(marker) + " ") +
                      render(failed ? theme.ToolErrorStyle() : theme.ToolNameStyle(), name);
    if (blank == std::string::npos) return out;
    const std::string_view args = std::string_view(rest).substr(blank + 1);
    out += ' ';
    if (marker == "✓") {
      out += resultSuffix(theme, name, args);
    } else if (failed) {
      out += render(theme.ToolErrorStyle(), LinkifyText(args));
    } else {
      out += callSuffix(theme, name, args);
    }
    return out;
  }
  // A "? " prompt is rendered bold in the warning colour from the untrimmed line.
  if (t.starts_with("? ")) return render(fgStyle(theme.Warning).Bold(), line);
  return render(theme.ToolOutputStyle(), LinkifyText(line));
}

// Both forms come out with the same "! " prefix. "! careful" loses its "!", and "warn:  disk full"
// loses "warn:"; each is then trimmed. An empty message such as "warn:" leaves just "! ".
std::string warnLine(std::string_view line, const Theme& theme) {
  std::string m = TrimSpace(line);
  m = m.starts_with("! ") ? TrimSpace(std::string_view(m).substr(1))
                          : TrimSpace(base::TrimPrefix(m, "warn:"));
  std::string out = render(theme.WarnStyle(), "! ");
  if (!m.empty()) out += render(theme.TextStyle(), LinkifyText(m));
  return out;
}

// The leading indent is replaced by one space per byte, so a tab becomes a single space. Only the
// first word gets the key style. The rest is copied as it is, without LinkifyText. A line with no
// blank after its first word is returned unchanged.
std::string keyValueLine(std::string_view line, const Theme& theme) {
  const std::string_view rest = stripIndent(line);
  const std::size_t gap = rest.find_first_of(" \t");
  if (gap == std::string_view::npos) return std::string(line);
  return std::string(line.size() - rest.size(), ' ') +
         render(theme.KeyLabelStyle(), rest.substr(0, gap)) + std::string(rest.substr(gap));
}

}  // namespace

// The order of checks matters. Fixed prefixes on the trimmed line come first. Indented diff lines
// are tested before continuation, so "  +++ b/file" after an answer is still a diff header. Only
// then does a line inherit an answer, reasoning or tool class. Prefixes match case-sensitively, so
// "Error: boom" is not an error.
LineStyle DetectLineStyleWithContext(std::string_view line, LineStyle previous) {
  const std::string t = TrimSpace(line);
  if (t.empty()) return LineStylePlain;
  if (t.starts_with("error:")) return LineStyleError;
  if (t.starts_with("warn:") || t.starts_with("! ")) return LineStyleWarn;
  if (t.starts_with("note:")) return LineStyleNote;
  if (t.starts_with("* ")) return LineStyleAssistant;
  if (t.starts_with("│")) return LineStyleReasoning;
  if (t.starts_with("> ")) return LineStyleUser;
  for (std::string_view p : {"▸", "▾", "✓", "✗", "? "}) {
    if (t.starts_with(p)) return LineStyleTool;
  }
  const int indent = indentation(line);
  const std::string_view u = stripIndent(line);
  // At least 2 columns are needed, so " +added" (1 column) is not a diff line, while a single tab
  // (4 columns) is enough.
  if (indent >= 2) {
    if (u.starts_with("+++ ") || u.starts_with("--- ")) return LineStyleDiffHeader;
    if (u.starts_with("@@ ")) return LineStyleDiffHunk;
    if (u.starts_with('+')) return LineStyleDiffAdd;
    if (u.starts_with('-')) return LineStyleDiffRemove;
  }
  if (previous == LineStyleAssistant || previous == LineStyleReasoning ||
      previous == LineStyleTool) {
    return previous;
  }
  // Needs a blank inside the indented text: "\tkey value" is key-value but "\tword" is plain.
  if (indent >= 2 && u.find_first_of(" \t") != std::string_view::npos) return LineStyleKeyValue;
  // An unindented line with none of ":{}[]" is a heading, which also covers "+added" and
  // "!careful". "Heading:" is plain.
  if (indent == 0 && t.find_first_of(":{}[]") == std::string::npos) return LineStyleSection;
  return LineStylePlain;
}

std::string ColorizeLogLine(std::string_view line, LineStyle style, const Theme& theme) {
  switch (style) {
    case LineStyleAssistant:
      // The prefix is tested on the untrimmed line, so "  * hi" is rendered whole in the text
      // style with no assistant-coloured star.
      if (line.starts_with("* ")) {
        return render(theme.AssistantStyle(), "* ") +
               render(theme.TextStyle(), LinkifyText(line.substr(2)));
      }
      return render(theme.TextStyle(), LinkifyText(line));
    case LineStyleUser: {
      // A line without "> " still gets the prefix, and an empty remainder adds nothing after it.
      const std::string_view rest = line.starts_with("> ") ? line.substr(2) : line;
      std::string out = render(theme.UserPrefixStyle(), "> ");
      if (!rest.empty()) out += mentionStyled(LinkifyText(rest), theme);
      return out;
    }
    case LineStyleTool:
      return toolLine(line, theme);
    case LineStyleWarn:
      return warnLine(line, theme);
    case LineStyleKeyValue:
      return keyValueLine(line, theme);
    case LineStyleReasoning:
      return render(theme.ReasoningStyle(), LinkifyText(line));
    case LineStyleError:
      return render(theme.ErrorStyle(), LinkifyText(line));
    case LineStyleNote:
      return render(theme.NoteStyle(), LinkifyText(line));
    case LineStyleSection:
      return render(theme.SectionStyle(), LinkifyText(line));
    case LineStyleDiffAdd:
      return render(theme.DiffAddStyle(), LinkifyText(line));
    case LineStyleDiffRemove:
      return render(theme.DiffRemoveStyle(), LinkifyText(line));
    case LineStyleDiffHeader:
      return render(theme.DiffHeaderStyle(), LinkifyText(line));
    case LineStyleDiffHunk:
      return render(theme.DiffHunkStyle(), LinkifyText(line));
    default:
      return LinkifyText(line);
  }
}

// Lower-cases the trimmed line first, so "RETRYING" counts. The prefix must be "! " with its space
// or "warn:".
bool IsRetryLine(std::string_view line) {
  const std::string t = TrimSpace(line);
  if (!t.starts_with("! ") && !t.starts_with("warn:")) return false;
  return base::ToLower(t).find("retry") != std::string::npos;
}

std::string LineExtraGutter(LineStyle) {
  return "";
}

}  // namespace nuvrel::tui::tuikit
