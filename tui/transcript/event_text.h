#pragma once
// The pieces of the narrative normalisation that the event log resumes from
// the open paragraph of a streaming text, so that a chunk costs what the
// open paragraph costs and not what the whole text does.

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
};

// Where the last paragraph of an output starts (before its "\n\n") and the
// state before it.
struct narrativeOpenParagraph {
  std::size_t at = 0;
  narrativeCollapseState before{};
};

// "\r\n" and lone "\r" as "\n".
std::string normalizeNarrativeBreaks(std::string_view text);

// Moves the fence state over the lines of `text`; true when a line stood
// in, opened or closed a fence.
bool trackFences(std::string_view text, narrativeFence& fence);

// Appends the paragraphs of a normalised text to `out`, blank ones outside
// fences dropped, continuing from `state`; `open` receives where the last
// paragraph went. Nothing else is dropped: a repeat is the text's own.
void collapseParagraphsInto(std::string_view text, narrativeCollapseState& state, std::string& out,
                            bool streaming, narrativeOpenParagraph* open);

}  // namespace nuvrel::tui::tuiapp
