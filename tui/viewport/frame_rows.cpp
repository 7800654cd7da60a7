// The frame's rows that need no model.

#include "tui/viewport/frame_rows.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/blocks/display_text.h"

namespace nuvrel::tui::tuiapp {

std::pair<std::string, int> normalizeFullscreenFrameWithTopTrim(std::string_view frame, int width,
                                                                int height) {
  // With both limits below 1 the frame is returned untouched and nothing is trimmed. Otherwise
  // each limit is applied on its own.
  if (width < 1 && height < 1) return {std::string(frame), 0};
  std::vector<std::string> lines = base::Split(frame, "\n");
  if (lines.empty()) lines.emplace_back();
  int trimmed = 0;
  if (height > 0 && static_cast<int>(lines.size()) > height) {
    trimmed = static_cast<int>(lines.size()) - height;
    lines.erase(lines.begin(), lines.begin() + trimmed);
  }
  if (width >= 1) {
    // Rules and fixed rows are at least 20 cells wide: a line the terminal
    // would wrap is cut instead, or every later row would move down.
    for (std::string& line : lines) {
      int w = base::term::Width(line);
      if (w > width) {
        line = base::term::Truncate(line, width);
        w = base::term::Width(line);  // a wide cluster at the cut leaves a cell
      }
      // Pads to exactly width cells. A 12-cell line at width 10 is cut to 10, or to 9 with one
      // space added back if a wide cluster sat at the cut.
      if (w < width) line.append(static_cast<std::size_t>(width - w), ' ');
    }
  }
  while (height > 0 && static_cast<int>(lines.size()) < height) {
    // Missing rows are filled with blanks, which are empty strings when no width is given.
    lines.emplace_back(width > 0 ? static_cast<std::size_t>(width) : 0, ' ');
  }
  return {base::Join(lines, "\n"), trimmed};
}

std::string insetRenderedBlock(std::string_view block, int n) {
  return indentBlock(block, n);
}

// The underlying row is replaced, not merged. A negative left is treated as 0, and a result wider
// than width is not cut.
std::string overlayLineAt(std::string_view, std::string_view overlayLine, int left, int width) {
  std::string out(static_cast<std::size_t>(std::max(left, 0)), ' ');
  out += overlayLine;
  if (const int w = base::term::Width(out); w < width) {
    out.append(static_cast<std::size_t>(width - w), ' ');
  }
  return out;
}

std::string overlayAboveBottomAreaLeft(std::string_view base, std::string_view overlay, int width,
                                       int left, int bottomHeight, int gap) {
  // An empty base or overlay returns the base unchanged.
  if (base.empty() || overlay.empty()) return std::string(base);
  std::vector<std::string> rows = base::Split(base, "\n");
  const std::vector<std::string> over = base::Split(overlay, "\n");
  const int n = static_cast<int>(rows.size());
  // The overlay's last line sits gap rows above the bottom area. For example, 30 rows,
  // bottomHeight 3, a 5-line overlay and gap 1 give start 21: rows 21 to 25 are covered, row 26 is
  // the gap and rows 27 to 29 are the bottom. start is clamped at 0, and the loop stops at the
  // last row.
  const int start =
      std::max(0, n - std::max(bottomHeight, 0) - static_cast<int>(over.size()) - gap);
  for (int i = 0; i < static_cast<int>(over.size()) && start + i < n; ++i) {
    std::string& row = rows[static_cast<std::size_t>(start + i)];
    row = overlayLineAt(row, over[static_cast<std::size_t>(i)], left, width);
  }
  return base::Join(rows, "\n");
}

std::pair<std::string, std::string> fitFooterParts(int w, std::string_view leftIn,
                                                   std::string_view rightIn, fitFunc fitL,
                                                   fitFunc fitR, int minL, int minR) {
  std::string left = base::TrimSpace(leftIn);
  std::string right = base::TrimSpace(rightIn);
  // Sides are trimmed first. When one side is empty, the other gets the whole width with no
  // separating cell.
  if (w < 1) return {"", ""};
  if (left.empty()) return {"", fitR(right, w)};
  if (right.empty()) return {fitL(left, w), ""};
  const auto width = [](const std::string& s) { return base::term::Width(s); };
  const auto fits = [&] { return width(left) + width(right) + 1 <= w; };
  // Both minimums are clamped into the range from 4 to cap, where cap is w-1 but never below 4.
  // With w 40, a minL of 2 becomes 4.
  const int cap = std::max(w - 1, 4);
  minL = std::min(std::max(minL, 4), cap);
  minR = std::min(std::max(minR, 4), cap);
  // Right gets what remains after left's minimum and the one-cell gap, but never less than minR.
  // With w 40 and minL 10, that is at least 29.
  const int rightBudget = std::max(minR, w - minL - 1);
  if (width(right) > rightBudget) right = fitR(right, rightBudget);
  left = fitL(left, std::max(0, w - width(right) - 1));
  // When the pair still does not fit, shrinking proceeds in a fixed order. Left goes down to its
  // minimum first, then right to its minimum, then each side is forced into whatever the other
  // leaves.
  if (!fits() && width(left) > minL) left = fitL(left, std::max(minL, w - width(right) - 1));
  if (!fits() && width(right) > minR) right = fitR(right, std::max(minR, w - width(left) - 1));
  if (!fits()) left = fitL(left, std::max(0, w - width(right) - 1));
  if (!fits()) right = fitR(right, std::max(0, w - width(left) - 1));
  return {left, right};
}

std::string formatStatusContextDisplay(std::string_view text) {
  if (text.empty()) return "";
  // A compact count such as 12.5k.
  static const re2::RE2 compact(R"((\d+)\.(\d+)([km]))");
  std::string out;
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece match;
  while (compact.Match(rest, 0, rest.size(), re2::RE2::UNANCHORED, &match, 1)) {
    out.append(rest.data(), static_cast<std::size_t>(match.data() - rest.data()));
    const std::string number(match.data(), match.size() - 1);
    char* parsedEnd = nullptr;
    const double v = std::strtod(number.c_str(), &parsedEnd);
    // Rounds only when the whole number parsed and stays finite and below 9e18, within llround's
    // range. For example, "12.5k" parses 12.5, rounds to 13 and gives "13k"; anything else is
    // copied verbatim.
    if (parsedEnd == number.c_str() + number.size() && std::isfinite(v) && v < 9e18) {
      out += std::to_string(std::llround(v));  // halves away from zero
      out += match[match.size() - 1];
    } else {
      out.append(match.data(), match.size());
    }
    // Advances past the match so the next search starts after it.
    rest.remove_prefix(static_cast<std::size_t>(match.data() + match.size() - rest.data()));
  }
  out.append(rest.data(), rest.size());
  return out;
}

std::string formatFooterBindingKeys(const std::vector<base::term::KeyBinding>& bindings) {
  std::vector<std::string> labels;
  for (const base::term::KeyBinding& b : bindings) {
    // Disabled bindings and blank help keys are skipped, and the labels are joined with two
    // spaces.
    if (!b.Enabled()) continue;
    if (std::string label = base::TrimSpace(b.help_key); !label.empty()) labels.push_back(label);
  }
  return base::Join(labels, "  ");
}

}  // namespace nuvrel::tui::tuiapp
