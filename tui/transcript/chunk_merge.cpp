/*
 * Strips the marks a stream leaves at chunk boundaries from an incoming chunk. It then decides, by
 * byte prefix, whether the chunk is a delta, a snapshot or a repeat of the accumulated text.
 */
#include "tui/transcript/chunk_merge.h"

namespace nuvrel::tui::tuiapp {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";          // U+FEFF
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::string normalizeSubagentChunkBoundary(std::string_view accumulated, std::string_view chunk) {
  for (;;) {
    // The loop removes any run of marks. A replacement character is stripped only once text has
    // accumulated, so a stream that really starts with U+FFFD keeps it.
    if (chunk.starts_with(kBOM)) {
      chunk.remove_prefix(kBOM.size());
    } else if (!accumulated.empty() && chunk.starts_with(kReplacement)) {
      chunk.remove_prefix(kReplacement.size());
    } else {
      break;
    }
  }
  return std::string(chunk);
}

std::string mergeSubagentStreamChunk(std::string_view accumulated, std::string_view chunk) {
  const std::string piece = normalizeSubagentChunkBoundary(accumulated, chunk);
  if (piece.empty()) return std::string(accumulated);
  if (accumulated.empty()) return piece;
  // A snapshot replaces the text: "ab" followed by "abc" gives "abc".
  if (piece.size() >= accumulated.size() && piece.starts_with(accumulated)) return piece;
  // A repeated start is dropped: "abc" followed by "ab" stays "abc". Anything else is a delta, so
  // "ab" followed by "cd" gives "abcd".
  if (accumulated.starts_with(piece)) return std::string(accumulated);
  std::string joined;
  joined.reserve(accumulated.size() + piece.size());
  joined.append(accumulated).append(piece);
  return joined;
}

}  // namespace nuvrel::tui::tuiapp
