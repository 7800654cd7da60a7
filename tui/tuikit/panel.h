#pragma once
// Shared panel primitives of the transcript: the header row, the frame of
// cards, drawers and open panels, the status badge vocabulary and the
// one-line tool event. All pure: a theme and text in, rendered text out.

#include <string>
#include <string_view>
#include <vector>

#include "tui/tuikit/line_style.h"
#include "tui/tuikit/theme.h"

namespace nuvrel::tui::tuikit {

// The input of RenderPanelHeader; the width comes separately.
struct PanelHeaderSpec {
  tuikit::Theme Theme;
  bool Expanded = false;  // "▾" when open, "▸" when closed
  std::string Label;      // shown upper-cased as an accent badge
  std::string Title;
  std::string Status;  // a run-status word, see statusLabel
  std::string Meta;    // right-aligned, quiet
};

// The whole input of RenderPanelShell.
struct PanelShellSpec {
  tuikit::Theme Theme;
  // Exactly "card" or "drawer": a bordered box; any other word: an open frame.
  std::string Kind;
  // Outer width of a box, border and padding included; below 1 counts as 1.
  int Width = 0;
  std::string Header;
  std::vector<std::string> Lines;
  std::string Footer;
};

// The trimmed text as a bold pill in the tone's colour; blank text gives ""
// with no escape bytes, so callers can drop it.
std::string RenderStatusBadge(const Theme& theme, std::string_view tone, std::string_view text);

// Glyph, label badge, title and status badge on the left, meta on the right.
std::string RenderPanelHeader(const PanelHeaderSpec& spec, int width);

// The framed rows, top to bottom.
std::vector<std::string> RenderPanelShell(const PanelShellSpec& spec);

// Marker, name and detail joined by single blanks (empty parts dropped) and
// coloured as a transcript line of `style`.
std::string RenderToolLine(const Theme& theme, std::string_view marker, std::string_view name,
                           std::string_view detail, LineStyle style);

// The badge text and tone word of a status word (trimmed, lower-cased);
// unknown words keep their trimmed text and get the neutral tone "".
std::string statusLabel(std::string_view status);
std::string statusTone(std::string_view status);

// One row of exactly `width` columns when both texts fit: left-aligned left,
// right-aligned right, at least one blank between them. Never truncates, so
// a row that does not fit grows past the width. Width 0 or less gives "".
std::string composeStyledFooter(int width, std::string_view left, std::string_view right);

// The texts that are not blank, untrimmed, in their order.
std::vector<std::string> filterNonEmptyStrings(const std::vector<std::string>& texts);

}  // namespace nuvrel::tui::tuikit
