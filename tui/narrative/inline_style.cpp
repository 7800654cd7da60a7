/*
 * Renders a small inline Markdown subset to styled terminal text, or strips its markers: backticks
 * for code, ** and __ for bold, ~~ for strike, and single * or _ for italic. walkInline is the
 * single parser. It scans left to right, finds each span with parseInlineDelimited, recurses into
 * emphasis bodies with one more flag set, and hands every piece with its flags to an emit
 * callback. renderInlineMarkdownWithState styles each piece through renderInlineText, while
 * stripInlineMarkdown only concatenates the pieces. A span never crosses a line break, and a code
 * body is emitted whole, never parsed again.
 */
#include "tui/narrative/inline_style.h"

#include "base/text/text.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {
namespace {

// The emphasis in force; each recursion copies it and sets one more flag, so nested spans combine
// their styles.
struct Flags {
  bool bold = false, italic = false, code = false, strike = false;
};

// Only these bytes end a run of plain text.
bool isSpecial(char c) {
  return c == '*' || c == '_' || c == '`' || c == '~';
}

// The ASCII whitespace bytes, judged without any locale.
bool isSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// ASCII letters and digits only.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The one reading both the styled and the plain output share: `emit` gets
// each piece with the flags it is shown with.
template <class Emit>
void walkInline(std::string_view text, Flags flags, Emit& emit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    // Code is tried first, so markers inside backticks stay literal.
    if (rest[0] == '`') {
      const InlineSpan span = parseInlineDelimited(text, pos, "`");
      if (span.found) {
        Flags code = flags;
        code.code = true;
        emit(std::string_view(span.body), code);
        pos = span.end;
      } else {
        // An unmatched backtick is shown as it is, outside any emphasis.
        emit(std::string_view("`"), Flags{});
        ++pos;
      }
      continue;
    }
    bool handled = false;
    // Double markers are tried before single ones, so "**a**" is bold a, not an italic span around
    // "*a*".
    for (const std::string_view delim : {"**", "__", "~~"}) {
      if (!rest.starts_with(delim)) continue;
      const InlineSpan span = parseInlineDelimited(text, pos, delim);
      if (span.found) {
        Flags inner = flags;
        (delim == "~~" ? inner.strike : inner.bold) = true;
        walkInline(std::string_view(span.body), inner, emit);
        pos = span.end;
      } else {
        // An unmatched double marker gives up only its first byte. With "**a", the first "*" is
        // emitted plain, and the second is tried again as italic.
        emit(rest.substr(0, 1), flags);
        ++pos;
      }
      handled = true;
      break;
    }
    if (handled) continue;
    // A single * or _ opens italic only where canOpenEmphasis allows.
    if ((rest[0] == '*' || rest[0] == '_') && canOpenEmphasis(text, pos)) {
      const InlineSpan span = parseInlineDelimited(text, pos, rest.substr(0, 1));
      if (span.found) {
        Flags inner = flags;
        inner.italic = true;
        walkInline(std::string_view(span.body), inner, emit);
        pos = span.end;
      } else {
        emit(rest.substr(0, 1), flags);
        ++pos;
      }
      continue;
    }
    // The run starts one past pos, so a marker byte that opened nothing, such as a lone "~", joins
    // the plain text.
    std::size_t end = pos + 1;
    while (end < text.size() && !isSpecial(text[end])) ++end;
    emit(text.substr(pos, end - pos), flags);
    pos = end;
  }
}

}  // namespace

std::string renderInlineMarkdown(std::string_view text, const base::term::Style& base,
                                 const tuikit::Theme& theme) {
  if (text.empty()) return "";
  // Text with no marker byte is styled in one piece, without walking.
  if (text.find_first_of("*_`~") == std::string_view::npos) {
    return renderInlineText(text, false, false, false, false, base, theme);
  }
  return renderInlineMarkdownWithState(text, false, false, false, false, base, theme);
}

std::string renderInlineMarkdownWithState(std::string_view text, bool bold, bool italic, bool code,
                                          bool strikethrough, const base::term::Style& base,
                                          const tuikit::Theme& theme) {
  std::string out;
  auto emit = [&](std::string_view piece, Flags f) {
    out += renderInlineText(piece, f.bold, f.italic, f.code, f.strike, base, theme);
  };
  walkInline(text, Flags{bold, italic, code, strikethrough}, emit);
  return out;
}

std::string renderInlineText(std::string_view text, bool bold, bool italic, bool code,
                             bool strikethrough, const base::term::Style& base,
                             const tuikit::Theme& theme) {
  if (text.empty()) return "";
  base::term::Style style = base;
  // Code replaces the base style and drops bold and italic; strike still applies on top.
  if (code) {
    style = theme.MarkdownInlineCodeStyle();
  } else {
    if (bold) style = style.Bold();
    if (italic) style = style.Italic();
  }
  if (strikethrough) style = style.Strikethrough();
  return style.Render(tuikit::stripBrokenOSC8(text));
}

std::string stripInlineMarkdown(std::string_view text) {
  std::string out;
  // Flags are ignored, so only the markers that formed spans are removed; unmatched markers stay.
  auto emit = [&](std::string_view piece, Flags) { out += piece; };
  walkInline(text, Flags{}, emit);
  return out;
}

InlineSpan parseInlineDelimited(std::string_view text, std::size_t start,
                                std::string_view delimiter) {
  // A failed span reports its start as its end.
  InlineSpan none{"", start, false};
  if (delimiter.empty() || start > text.size() || !text.substr(start).starts_with(delimiter)) {
    return none;
  }
  const std::size_t open_end = start + delimiter.size();
  // Each later occurrence is tried in turn, one byte past the last. For "* *x*" from 0, the blank
  // body " " is refused, and the next "*" gives the body " *x" and the end 5.
  for (std::size_t p = text.find(delimiter, open_end); p != std::string_view::npos;
       p = text.find(delimiter, p + 1)) {
    const std::string_view body = text.substr(open_end, p - open_end);
    // Every later body holds the same line break: stop rather than rescan.
    if (body.find('\n') != std::string_view::npos) break;
    if (validInlineDelimitedBody(body, delimiter)) {
      // The end lies just past the closing delimiter.
      return InlineSpan{std::string(body), p + delimiter.size(), true};
    }
  }
  return none;
}

bool validInlineDelimitedBody(std::string_view body, std::string_view delimiter) {
  if (body.empty() || body.find('\n') != std::string_view::npos) return false;
  // Single markers need a body that is not blank; double markers and backticks accept any
  // non-empty body, such as "** **".
  if (delimiter == "*" || delimiter == "_") return !base::IsBlank(body);
  return true;
}

bool canOpenEmphasis(std::string_view text, std::size_t pos) {
  // A marker needs a following byte that is not whitespace. An underscore also must not follow an
  // ASCII letter or digit, so the underscore inside a_b opens nothing.
  if (pos >= text.size() || pos + 1 >= text.size() || isSpaceByte(text[pos + 1])) return false;
  if (text[pos] == '_') return pos == 0 || !isAlnum(text[pos - 1]);
  return true;
}

}  // namespace nuvrel::tui::tuiapp
