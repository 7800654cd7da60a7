#pragma once
// The pieces of the narrative collapse that the event log resumes from the
// open paragraph of a streaming text, so that a chunk costs what the open
// paragraph costs and not what the whole text does.

#include <cstddef>
#include <string>
#include <string_view>

namespace nuvrel::tui::tuiapp {

// The code fence a line stands in: its marker ('`' or '~', 0 outside) and
// the length of the opening run.
struct narrativeFence {
  char marker = 0;
  std::size_t length = 0;
};

struct narrativeCollapseState {
  narrativeFence fence{};
  bool kept = false;  // a paragraph was kept, so the next one needs "\n\n"
  std::string last_paragraph{};
};

// Where the last paragraph of an output starts (before its "\n\n") and the
// state before it.
struct narrativeOpenParagraph {
  std::size_t at = 0;
  narrativeCollapseState before{};
};

// "\r\n" and lone "\r" as "\n".
std::string normalizeNarrativeBreaks(std::string_view text);

// Adjacent repeated lines dropped outside fences; `fenced` is set when a
// line stood in or opened or closed a fence.
std::string collapseLines(std::string_view text, narrativeFence& fence, bool keep_last_line,
                          bool* fenced);

// Appends the kept paragraphs of a normalised text to `out`, continuing
// from `state`; `open` receives where the last paragraph went.
void collapseParagraphsInto(std::string_view text, narrativeCollapseState& state, std::string& out,
                            bool streaming, narrativeOpenParagraph* open);

}  // namespace nuvrel::tui::tuiapp
