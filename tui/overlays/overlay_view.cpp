// The geometry of the boxes drawn over the transcript: their width and line
// limit in a window, lines wrapped and clamped to them, and the prompt
// modal's header and choices fitted into its rows.

#include "tui/overlays/overlay_view.h"

#include <algorithm>

#include "base/strfmt/strfmt.h"
#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/blocks/display_text.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {

// Shared by clampPromptModalLines and fitPromptModalRows, so every "… more" note in a box is drawn
// the same way.
base::term::Style overlayQuiet(const tuikit::Theme& theme) {
  return tuikit::quietStyle(theme, theme.HelpHintFg);
}

// Example: an 80-wide window gives 76, a 200-wide one is held to 96, and a 6-wide one is raised to
// 5. A width of 0 or less counts as unknown.
int promptModalBoxWidth(int windowWidth) {
  if (windowWidth <= 0) return 44;
  return std::clamp(windowWidth - 4, 5, 96);
}

// Example: 30 rows give 22, while 12 rows would give 4 and are raised to the floor of 8.
int promptModalLineLimit(int windowHeight) {
  if (windowHeight <= 0) return 24;
  return std::max(windowHeight - 8, 8);
}

std::vector<std::string> wrapPromptModalLine(std::string_view line, int width) {
  if (width <= 0) return {std::string(line)};
  // Blankness is judged after escape sequences are stripped, so a line holding only styling codes
  // becomes one truly empty row.
  if (base::TrimSpace(base::term::Strip(line)).empty()) return {""};
  return base::term::WrapHard(line, width);
}

std::vector<std::string> clampPromptModalLines(std::vector<std::string> lines, int limit,
                                               const tuikit::Theme& theme) {
  const int n = static_cast<int>(lines.size());
  // Example: 10 lines with limit 4 keep the first 3, and the fourth row reads "… 7 more lines".
  // The count includes the row the note took over. With limit 1 there is no room for the count, so
  // only the ellipsis is shown.
  if (limit <= 0 || n <= limit) return lines;
  if (limit == 1) return {overlayQuiet(theme).Render("…")};
  lines.resize(static_cast<std::size_t>(limit - 1));
  lines.push_back(overlayQuiet(theme).Render(base::Sprintf("… %d more lines", n - limit + 1)));
  return lines;
}

int promptModalHeaderScrollMax(int header, int choices, int limit) {
  if (limit <= 0 || header + choices <= limit || choices >= limit) return 0;
  // The header gets limit - 1 - choices rows, one row going to the note. Example: header 20,
  // choices 3, limit 10 leave 6 header rows, so the offset can reach 14. The result is 0 in
  // exactly the cases where fitPromptModalRows does not scroll.
  return header - (limit - 1 - choices);
}

std::vector<std::string> fitPromptModalRows(std::vector<std::string> header,
                                            std::vector<std::string> choices, int limit,
                                            const tuikit::Theme& theme, int headerOffset,
                                            int width) {
  const int h = static_cast<int>(header.size());
  const int c = static_cast<int>(choices.size());
  if (limit > 0 && h + c > limit && c < limit) {
    // One row says how much of the header is out of sight; the choices stay
    // whole.
    const int keep = limit - 1 - c;
    // This is the same keep and bound as promptModalHeaderScrollMax. Example: h = 20, keep = 6 and
    // an offset of 20 give first = 14 and below = 0, so the note reads "… ↑14".
    const int first = std::clamp(headerOffset, 0, h - keep);
    const int below = h - keep - first;
    std::vector<std::string> rows(std::make_move_iterator(header.begin() + first),
                                  std::make_move_iterator(header.begin() + first + keep));
    std::string count = base::Sprintf("… %d more lines", below);
    if (first > 0) {
      count = below > 0 ? base::Sprintf("… ↑%d ↓%d", first, below) : base::Sprintf("… ↑%d", first);
    }
    // One row whatever the width: a second one would push out a choice.
    if (width > 0) count = truncateTailDisplay(count, width);
    rows.push_back(overlayQuiet(theme).Render(count));
    rows.insert(rows.end(), std::make_move_iterator(choices.begin()),
                std::make_move_iterator(choices.end()));
    return rows;
  }
  // Reached when everything fits or the choices alone fill the limit. In the second case the
  // joined list is clamped from the end, so the last choices give way to the note.
  header.insert(header.end(), std::make_move_iterator(choices.begin()),
                std::make_move_iterator(choices.end()));
  return clampPromptModalLines(std::move(header), limit, theme);
}

std::string renderMultilineInput(std::string_view prefix, std::string_view text) {
  if (text.empty()) return std::string(prefix);
  // The indent is measured in display columns, not bytes, so a prefix holding a multi-byte glyph
  // still lines continuation rows up under the first character of text.
  const std::string indent(static_cast<std::size_t>(base::term::Width(prefix)), ' ');
  std::vector<std::string> lines = base::Split(text, "\n");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    lines[i] = (i == 0 ? std::string(prefix) : indent) + lines[i];
  }
  return base::Join(lines, "\n");
}

}  // namespace nuvrel::tui::tuiapp
