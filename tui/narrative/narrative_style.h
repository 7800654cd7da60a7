#pragma once
// The Markdown renderer's style settings for narrative text, taken from the
// theme: the normal palette, or the reasoning one that paints most elements
// in the reasoning colour.

#include "base/markdown/style.h"
#include "tui/tuikit/line_style.h"
#include "tui/tuikit/theme.h"

namespace nuvrel::tui::tuiapp {

// The built-in dark or light style (by the theme's darkness) with the
// theme's colours laid over it. An absent theme colour clears the built-in
// one, so the element takes its parent's colour.
base::markdown::MarkdownStyle narrativeStyleConfig(tuikit::LineStyle style,
                                                   const tuikit::Theme& theme);

// Sets every token class's background to the code block's and the listed
// classes' foregrounds from the theme; null does nothing.
void normalizeNarrativeSyntaxPalette(base::markdown::SyntaxPalette* palette,
                                     tuikit::LineStyle style, const tuikit::Theme& theme);

}  // namespace nuvrel::tui::tuiapp
