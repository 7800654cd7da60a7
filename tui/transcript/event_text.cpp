/*
 * Normalises narrative text: CR LF and lone CR become LF, then the text is split at each "\n\n"
 * into paragraphs, blank paragraphs outside code fences are dropped and the rest are joined again
 * with "\n\n". Fence state and whether a paragraph was already kept live in
 * narrativeCollapseState, and collapseParagraphsInto can report where the last paragraph began, so
 * a caller can resume from there. The streaming variant keeps the last paragraph even when blank,
 * since more text may follow.
 */
#include <string>
#include <string_view>
#include <vector>

#include "base/text/text.h"
#include "tui/transcript/event_log.h"
#include "tui/transcript/event_text.h"

namespace nuvrel::tui::tuiapp {
namespace {

// Moves the fence state over one line; true when the line opens or closes
// a fence.
bool trackFence(std::string_view line, narrativeFence& fence) {
  // Leading spaces before the marker are allowed.
  const std::string_view t = base::TrimLeftSpace(line);
  if (t.empty() || (t[0] != '`' && t[0] != '~')) return false;
  std::size_t n = 0;
  while (n < t.size() && t[n] == t[0]) ++n;
  // "``" and a single backtick open or close nothing.
  if (n < 3) return false;
  if (fence.marker == 0) {
    fence.marker = t[0];
    fence.length = n;
    return true;
  }
  // Closing needs the same marker, a run at least as long and only blanks after it, so "```"
  // cannot close a "````" fence.
  if (t[0] == fence.marker && n >= fence.length && base::IsBlank(t.substr(n))) {
    fence = {};
    return true;
  }
  return false;
}

}  // namespace

std::string normalizeNarrativeBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
    } else {
      out.push_back('\n');
      // "\r\n" becomes a single "\n": "a\r\nb\rc" gives "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return out;
}

bool trackFences(std::string_view text, narrativeFence& fence) {
  // A paragraph inside an already open fence counts as fenced even when none of its lines is a
  // marker line.
  bool fenced = fence.marker != 0;
  for (std::size_t start = 0;;) {
    const std::size_t lf = text.find('\n', start);
    const std::string_view line =
        text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // trackFence runs first so every line still advances the fence state once fenced is already
    // true.
    fenced = trackFence(line, fence) || fenced;
    if (lf == std::string_view::npos) return fenced;
    start = lf + 1;
  }
}

void collapseParagraphsInto(std::string_view text, narrativeCollapseState& state, std::string& out,
                            bool streaming, narrativeOpenParagraph* open) {
  std::size_t start = 0;
  for (;;) {
    // "a\n\n\n\nb" splits into "a", "" and "b", and the empty one is dropped, giving "a\n\nb";
    // "a\n\n\nb" splits into "a" and "\nb", both kept.
    const std::size_t brk = text.find("\n\n", start);
    const bool is_last = brk == std::string_view::npos;
    const std::string_view para =
        text.substr(start, is_last ? std::string_view::npos : brk - start);
    const bool keep_open = streaming && is_last;
    if (is_last && open) {
      // Records the offset before the separator this last paragraph may add.
      open->at = out.size();
      open->before = state;
    }
    // Fenced text is code: blank lines there are content.
    const bool fenced = trackFences(para, state.fence);
    const bool drop = !keep_open && !fenced && base::IsBlank(para);
    if (!drop) {
      // The separator is written only after a kept paragraph, so a dropped leading blank leaves no
      // "\n\n" at the start.
      if (state.kept) out.append("\n\n");
      out.append(para);
      state.kept = true;
    }
    if (is_last) break;
    start = brk + 2;
  }
}

namespace {

std::string normalizeNarrative(std::string_view text, bool streaming) {
  std::string normalized = normalizeNarrativeBreaks(text);
  // An all-blank text skips collapsing and keeps its spaces, so " \r\n " gives " \n ".
  if (base::IsBlank(normalized)) return normalized;
  narrativeCollapseState state;
  std::string out;
  out.reserve(normalized.size());
  collapseParagraphsInto(normalized, state, out, streaming, nullptr);
  return out;
}

}  // namespace

std::string normalizeNarrativeText(std::string_view text) {
  return normalizeNarrative(text, false);
}

std::string normalizeStreamingNarrativeText(std::string_view text) {
  return normalizeNarrative(text, true);
}

}  // namespace nuvrel::tui::tuiapp
