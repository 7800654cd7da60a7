/*
 * Decides which tool calls get a terminal panel, and picks the last visible rows of a command's
 * output for that panel, each line wrapped to the panel's width.
 */
#include "tui/tuiapp/terminal_panel.h"

#include <algorithm>

#include "base/term/text/grapheme_wrap.h"
#include "base/text/text.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

// BASH and SPAWN always qualify and TASK never does, whatever its kind; any other tool qualifies
// only when its trimmed kind equals "execute" ignoring case.
bool isTerminalPanelToolKind(std::string_view toolName, std::string_view kind) {
  const std::string name = base::ToUpper(base::TrimSpace(toolName));
  if (name == "BASH" || name == "SPAWN") return true;
  if (name == "TASK") return false;
  return base::EqualFold(base::TrimSpace(kind), "execute");
}

// Walks the text backwards one newline-delimited line at a time, so only the lines needed for
// count rows get wrapped; blank lines and blank wrap pieces give no row, and the rows gathered
// bottom-first are reversed into top-to-bottom order.
std::vector<std::string> tailWrappedTerminalSegmentsFromEnd(std::string_view text, int width,
                                                            int count) {
  std::vector<std::string> rows;
  if (count <= 0) return rows;
  const auto want = static_cast<std::size_t>(count);
  // Four cells are held back from the width, with one cell as the floor: width 10 wraps at 6
  // cells, and width 3 wraps at 1.
  const int cells = std::max(width - 4, 1);
  std::size_t end = text.size();
  while (rows.size() < want) {
    // When end is 0 nothing is left before the last newline, so the search is skipped; the empty
    // remainder then ends the loop at the break below.
    const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string_view line = tuikit::CarriageReturnLine(text.substr(start, end - start));
    if (!base::IsBlank(line)) {
      std::vector<std::string> pieces = base::term::graphemeHardWrap(line, cells);
      // Pieces are taken from the last one back, so when count runs out partway through a long
      // line, its bottom pieces are the ones kept.
      for (auto it = pieces.rbegin(); it != pieces.rend() && rows.size() < want; ++it) {
        if (!base::IsBlank(*it)) rows.push_back(std::move(*it));
      }
    }
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  std::reverse(rows.begin(), rows.end());
  return rows;
}

}  // namespace nuvrel::tui::tuiapp
