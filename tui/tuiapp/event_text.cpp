/*
 * Collapses repeated text in narrative output. Text is first normalised to "\n" breaks, then split
 * on "\n\n" into paragraphs. collapseLines drops each line that equals, once trimmed, the previous
 * non-blank line and has at least 16 code points. After that, a paragraph is dropped if it is
 * blank or repeats the previous kept one. A narrativeFence carried from line to line switches both
 * rules off inside code fences. When streaming, the last paragraph and its last line are kept
 * unjudged because they may still grow.
 */
#include <string>
#include <string_view>
#include <vector>

#include "base/text/text.h"
#include "tui/tuiapp/event_log.h"
#include "tui/tuiapp/event_text.h"

namespace nuvrel::tui::tuiapp {
namespace {

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", which is two bytes,
  // counts as one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A repeat worth removing: streaming resends whole lines and paragraphs, but
// short ones ("}", "- [ ]") legitimately repeat.
bool isLongRepeat(std::string_view trimmed, std::string_view last) {
  return !trimmed.empty() && trimmed == last && codePoints(trimmed) >= 16;
}

// Moves the fence state over one line; true when the line opens or closes
// a fence.
bool trackFence(std::string_view line, narrativeFence& fence) {
  // Leading whitespace is allowed, and a run of at least three backticks or tildes is needed. Any
  // such run opens a fence, even with text after it. A closing line needs the same character, a
  // run at least as long, and nothing but blanks after it, so "```" does not close a fence opened
  // by "````".
  const std::string_view t = base::TrimLeftSpace(line);
  if (t.empty() || (t[0] != '`' && t[0] != '~')) return false;
  std::size_t n = 0;
  while (n < t.size() && t[n] == t[0]) ++n;
  if (n < 3) return false;
  if (fence.marker == 0) {
    fence.marker = t[0];
    fence.length = n;
    return true;
  }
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
      // "\r\n" becomes a single "\n", and "\r\r\n" becomes "\n\n".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return out;
}

std::string collapseLines(std::string_view text, narrativeFence& fence, bool keep_last_line,
                          bool* fenced) {
  std::string out;
  out.reserve(text.size());
  std::string last;
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    const bool is_last = lf == std::string_view::npos;
    const std::string_view line = text.substr(start, is_last ? std::string_view::npos : lf - start);
    // `inside` is read before trackFence, so a closing line counts as fenced. Clearing `last` on a
    // marker line stops a line before a fence from being compared with one after it.
    const bool inside = fence.marker != 0;
    const bool marker = trackFence(line, fence);
    bool keep = true;
    if (inside || marker) {
      if (fenced) *fenced = true;
      if (marker) last.clear();
    } else {
      const std::string trimmed = base::TrimSpace(line);
      if (!trimmed.empty()) {
        // Blank lines leave `last` as it was, so a repeat separated only by blanks is still
        // dropped. When keep_last_line is set, the final, still-open line is always kept.
        if (!(keep_last_line && is_last) && isLongRepeat(trimmed, last)) {
          keep = false;
        } else {
          last = trimmed;
        }
      }
    }
    if (keep) {
      if (!first) out.push_back('\n');
      out.append(line);
      first = false;
    }
    if (is_last) break;
    start = lf + 1;
  }
  return out;
}

void collapseParagraphsInto(std::string_view text, narrativeCollapseState& state, std::string& out,
                            bool streaming, narrativeOpenParagraph* open) {
  std::size_t start = 0;
  for (;;) {
    // "a\n\n\n\nb" splits into "a", "" and "b", and the empty middle paragraph is dropped.
    // "a\n\n\nb" splits into "a" and "\nb", and both stay.
    const std::size_t brk = text.find("\n\n", start);
    const bool is_last = brk == std::string_view::npos;
    const std::string_view para =
        text.substr(start, is_last ? std::string_view::npos : brk - start);
    const bool keep_open = streaming && is_last;
    // Records the output size before the last paragraph and its "\n\n", along with the state at
    // that point, so a caller can cut the output back and redo only that paragraph as it grows.
    if (is_last && open) {
      open->at = out.size();
      open->before = state;
    }
    // Starts true if the paragraph begins inside a fence; collapseLines can only set it, never
    // clear it.
    bool fenced = state.fence.marker != 0;
    const std::string p = collapseLines(para, state.fence, keep_open, &fenced);
    std::string trimmed = base::TrimSpace(p);
    // Fenced text is code: blank lines and repeats there are content.
    const bool drop =
        !keep_open && !fenced &&
        (trimmed.empty() || (state.kept && isLongRepeat(trimmed, state.last_paragraph)));
    if (!drop) {
      if (state.kept) out.append("\n\n");
      out.append(p);
      state.kept = true;
      state.last_paragraph = std::move(trimmed);
    }
    if (is_last) break;
    start = brk + 2;
  }
}

std::string collapseAdjacentDuplicateLines(std::string_view text) {
  narrativeFence fence;
  return collapseLines(text, fence, false, nullptr);
}

namespace {

std::string collapseNarrative(std::string_view text, bool streaming) {
  std::string normalized = normalizeNarrativeBreaks(text);
  // Blank text is returned only normalised, so " \r\n " comes back as " \n ".
  if (base::IsBlank(normalized)) return normalized;
  narrativeCollapseState state;
  std::string out;
  out.reserve(normalized.size());
  collapseParagraphsInto(normalized, state, out, streaming, nullptr);
  return out;
}

}  // namespace

std::string collapseRepeatedNarrativeText(std::string_view text) {
  return collapseNarrative(text, false);
}

std::string collapseStreamingNarrativeText(std::string_view text) {
  return collapseNarrative(text, true);
}

}  // namespace nuvrel::tui::tuiapp
