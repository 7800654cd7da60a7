#pragma once
// The frame's rows that need no model: a frame fitted to the window, blocks
// inset, overlays laid over the rows of a frame, and the texts of the fixed
// rows fitted beside each other.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/term/widget/key.h"

namespace nuvrel::tui::tuiapp {

// The frame fitted to the window: rows dropped from the top past `height`,
// rows padded to `width`, missing rows added. Gives the rows dropped.
std::pair<std::string, int> normalizeFullscreenFrameWithTopTrim(std::string_view frame, int width,
                                                                int height);
// Every line of a non-empty block prefixed with `n` blanks.
std::string insetRenderedBlock(std::string_view block, int n);
// The base with whole rows replaced by the overlay's, placed so that the
// overlay ends `gap` rows above a bottom area `bottomHeight` rows high.
std::string overlayAboveBottomAreaLeft(std::string_view base, std::string_view overlay, int width,
                                       int left, int bottomHeight, int gap);
// The row an overlay line puts in place of a base row: `left` blanks, the
// line, and blanks up to `width`; the base row's text is not kept.
std::string overlayLineAt(std::string_view baseLine, std::string_view overlayLine, int left,
                          int width);

// Two texts sharing one row of `w` columns, each cut by its own function.
using fitFunc = std::string (*)(std::string_view, int);
std::pair<std::string, std::string> fitFooterParts(int w, std::string_view left,
                                                   std::string_view right, fitFunc fitL,
                                                   fitFunc fitR, int minL, int minR);
// Compact counts such as 12.5k rounded to 13k, the rest unchanged.
std::string formatStatusContextDisplay(std::string_view text);
// The help labels of the enabled bindings, joined with two spaces.
std::string formatFooterBindingKeys(const std::vector<base::term::KeyBinding>& bindings);

}  // namespace nuvrel::tui::tuiapp
