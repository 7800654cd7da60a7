#include "tui/transcript/terminal_panel.h"

#include <algorithm>
#include <cstring>

#include "base/term/text/grapheme_wrap.h"
#include "base/text/text.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {
namespace {

bool isPrintableASCII(std::string_view s) {
  // Blocks without an early exit inside, so the compiler can vectorise.
  constexpr std::size_t kBlock = 4096;
  for (std::size_t at = 0; at < s.size(); at += kBlock) {
    unsigned bad = 0;
    for (char c : s.substr(at, kBlock)) bad |= static_cast<unsigned char>(c - 0x20) >= 0x5f;
    if (bad != 0) return false;
  }
  return true;
}

// Adds the non-blank pieces of `line` cut every `cells` cells, last first,
// until `rows` holds `want`.
void collectPiecesFromEnd(std::string_view line, int cells, std::size_t want,
                          std::vector<std::string>& rows) {
  if (isPrintableASCII(line)) {
    // One cell per byte: the pieces are known without cutting the whole
    // line, which matters for megabytes of output without a line feed.
    const auto step = static_cast<std::size_t>(cells);
    for (std::size_t start = (line.size() - 1) / step * step; rows.size() < want; start -= step) {
      const std::string_view piece = line.substr(start, step);
      if (!base::IsBlank(piece)) rows.emplace_back(piece);
      if (start == 0) break;
    }
    return;
  }
  std::vector<std::string> pieces = base::term::graphemeHardWrap(line, cells);
  for (auto it = pieces.rbegin(); it != pieces.rend() && rows.size() < want; ++it) {
    if (!base::IsBlank(*it)) rows.push_back(std::move(*it));
  }
}

}  // namespace

bool isTerminalPanelToolKind(std::string_view toolName, std::string_view kind) {
  const std::string name = base::ToUpper(base::TrimSpace(toolName));
  if (name == "BASH" || name == "SPAWN") return true;
  if (name == "TASK") return false;
  return base::EqualFold(base::TrimSpace(kind), "execute");
}

std::vector<std::string> tailWrappedTerminalSegmentsFromEnd(std::string_view text, int width,
                                                            int count) {
  std::vector<std::string> rows;
  if (count <= 0) return rows;
  const auto want = static_cast<std::size_t>(count);
  const int cells = std::max(width - 4, 1);
  std::size_t end = text.size();
  while (rows.size() < want) {
    // memrchr, not rfind: this is the scan that must not grow with the output.
    const void* found = memrchr(text.data(), '\n', end);
    const std::size_t nl =
        found == nullptr ? std::string_view::npos : static_cast<const char*>(found) - text.data();
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string_view line = tuikit::CarriageReturnLine(text.substr(start, end - start));
    if (!base::IsBlank(line)) collectPiecesFromEnd(line, cells, want, rows);
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  std::reverse(rows.begin(), rows.end());
  return rows;
}

}  // namespace nuvrel::tui::tuiapp
