#pragma once
// A small inline Markdown reader for one line at a time: code spans, bold,
// italic and strikethrough on top of a base style, and its plain-text twin.
// It knows nothing of links, escapes or block structure. Positions are byte
// offsets.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/term/style/style.h"
#include "tui/tuikit/theme.h"

namespace nuvrel::tui::tuiapp {

// The line styled on `base`; a line without "*", "_", "`" or "~" is one
// render of the base style.
std::string renderInlineMarkdown(std::string_view text, const base::term::Style& base,
                                 const tuikit::Theme& theme);
std::string renderInlineMarkdownWithState(std::string_view text, bool bold, bool italic, bool code,
                                          bool strikethrough, const base::term::Style& base,
                                          const tuikit::Theme& theme);
// One piece: code takes the inline-code token style instead of the base
// (without bold or italic); strikethrough applies to both.
std::string renderInlineText(std::string_view text, bool bold, bool italic, bool code,
                             bool strikethrough, const base::term::Style& base,
                             const tuikit::Theme& theme);

// The line with paired markers removed; code span bodies stay as written.
std::string stripInlineMarkdown(std::string_view text);

struct InlineSpan {
  std::string body;
  std::size_t end = 0;  // just after the closing delimiter; the start when not found
  bool found = false;
};
InlineSpan parseInlineDelimited(std::string_view text, std::size_t start,
                                std::string_view delimiter);
bool validInlineDelimitedBody(std::string_view body, std::string_view delimiter);
bool canOpenEmphasis(std::string_view text, std::size_t pos);

}  // namespace nuvrel::tui::tuiapp
