/*
 * Turns panel specs and run-status words into styled terminal text for the transcript. A status
 * word is trimmed and lower-cased, then looked up in a fixed table that gives its badge text and a
 * tone word. The theme's TranscriptPillStyle maps that tone to a pill colour. RenderPanelHeader
 * joins the glyph, label badge, title and status badge with empty pieces dropped, then uses
 * composeStyledFooter to pad against the right-aligned meta. RenderPanelShell either wraps header,
 * lines and footer in a rounded bordered box or prefixes them with shell corners and a rail. No
 * state is shared between calls.
 */
#include "tui/tuikit/panel.h"

#include <algorithm>
#include <string>

#include "base/term/style/style.h"
#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuikit {
namespace {

// Views into string literals, so the table needs no storage; `word` is the normalised key a lookup
// compares against.
struct StatusEntry {
  std::string_view word, label, tone;
};

// The empty word maps to "running", so a blank or whitespace-only status reads as running. Both
// spellings of cancelled share one label, and lookup takes the first match.
constexpr StatusEntry kStatuses[] = {
    {"", "running", "accent"},
    {"running", "running", "accent"},
    {"failed", "failed", "error"},
    {"completed", "done", "success"},
    {"canceled", "cancelled", "warning"},
    {"cancelled", "cancelled", "warning"},
    {"timed_out", "timed out", "warning"},
    {"terminated", "terminated", "warning"},
    {"interrupted", "interrupted", "warning"},
    {"waiting_input", "input", "warning"},
    {"waiting_approval", "approval", "warning"},
};

// Linear scan over the normalised key, e.g. " WAITING_APPROVAL " becomes "waiting_approval", which
// maps to "approval" with tone "warning". The returned pointer is into the static table, so it
// stays valid; "timed out" with a blank is not the key "timed_out" and yields nullptr.
const StatusEntry* findStatus(std::string_view status) {
  const std::string key = base::ToLower(base::TrimSpace(status));
  for (const StatusEntry& e : kStatuses) {
    if (e.word == key) return &e;
  }
  return nullptr;
}

}  // namespace

std::string statusLabel(std::string_view status) {
  if (const StatusEntry* e = findStatus(status)) return std::string(e->label);
  // Unknown words are only trimmed and keep their case: "  Queued " gives "Queued".
  return base::TrimSpace(status);
}

std::string statusTone(std::string_view status) {
  if (const StatusEntry* e = findStatus(status)) return std::string(e->tone);
  // An empty tone matches none of the names in TranscriptPillStyle, so the badge gets the neutral
  // pill.
  return "";
}

std::string RenderStatusBadge(const Theme& theme, std::string_view tone, std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  // Returning "" here, not a styled empty string, is what lets filterNonEmptyStrings drop a
  // missing badge along with its separating blank.
  if (trimmed.empty()) return "";
  return theme.TranscriptPillStyle(tone).Render(trimmed);
}

std::vector<std::string> filterNonEmptyStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    if (!base::IsBlank(t)) out.push_back(t);
  }
  return out;
}

// Widths are display columns of the styled text, so escape bytes do not count and "界" counts as 2.
// Width 50 with parts of 30 and 10 gives a 10-blank gap; width 35 clamps the gap to 1 and yields
// 41 columns.
std::string composeStyledFooter(int width, std::string_view left_in, std::string_view right_in) {
  const std::string left = base::TrimSpace(left_in);
  const std::string right = base::TrimSpace(right_in);
  if (width <= 0) return "";
  const int lw = base::term::Width(left);
  const int rw = base::term::Width(right);
  if (left.empty() && right.empty()) return std::string(width, ' ');
  // A right part as wide as the row or wider comes back unpadded rather than cut.
  if (left.empty()) return rw < width ? std::string(width - rw, ' ') + right : right;
  if (right.empty()) return lw < width ? left + std::string(width - lw, ' ') : left;
  return left + std::string(std::max(1, width - lw - rw), ' ') + right;
}

std::string RenderPanelHeader(const PanelHeaderSpec& spec, int width) {
  const Theme& theme = spec.Theme;
  const std::string glyph = fgStyle(theme.TranscriptRail).Bold().Render(spec.Expanded ? "▾" : "▸");
  const std::string label =
      RenderStatusBadge(theme, "accent", base::ToUpper(base::TrimSpace(spec.Label)));
  const std::string title_text = base::TrimSpace(spec.Title);
  const std::string title = title_text.empty() ? "" : theme.TitleStyle().Render(title_text);
  const std::string status_text = base::TrimSpace(spec.Status);
  const std::string status = status_text.empty() ? ""
                                                 : RenderStatusBadge(theme, statusTone(status_text),
                                                                     statusLabel(status_text));
  // The glyph is never empty, so the left side always has at least one column; blank label, title
  // or status add neither text nor an extra blank.
  const std::string left = base::Join(filterNonEmptyStrings({glyph, label, title, status}), " ");
  const std::string meta_text = base::TrimSpace(spec.Meta);
  const std::string meta = meta_text.empty() ? "" : theme.MutedTextStyle().Render(meta_text);
  return composeStyledFooter(width, left, meta);
}

std::vector<std::string> RenderPanelShell(const PanelShellSpec& spec) {
  const Theme& theme = spec.Theme;
  const std::string header = base::TrimSpace(spec.Header);
  const std::string footer = base::TrimSpace(spec.Footer);
  std::vector<std::string> rows;

  // Case-sensitive exact match: "Card" takes the open frame below.
  if (spec.Kind == "card" || spec.Kind == "drawer") {
    std::vector<std::string> content;
    if (!header.empty()) content.push_back(header);
    content.insert(content.end(), spec.Lines.begin(), spec.Lines.end());
    if (!footer.empty()) content.push_back(footer);
    // The width is clamped to 1, so zero or negative widths render the same box as width 1; the
    // box itself wraps content to fit.
    base::term::Style box = base::term::Style()
                                .Border(base::term::RoundedBorder())
                                .Padding(0, 1)
                                .Width(std::max(1, spec.Width));
    if (theme.PanelBorder) box = box.BorderForeground(*theme.PanelBorder);
    // Splitting after rendering turns the box, including lines that held their own line feeds,
    // into one element per terminal row.
    return base::Split(box.Render(base::Join(content, "\n")), "\n");
  }

  // The open frame ignores Width and does no wrapping, so long lines stay long and an embedded
  // line feed stays inside one element.
  const std::string shell_top = fgStyle(theme.TranscriptShell).Render("╭─ ");
  const std::string shell_bottom = fgStyle(theme.TranscriptShell).Render("╰─ ");
  const std::string rail = fgStyle(theme.TranscriptRail).Render("│ ");
  if (!header.empty()) rows.push_back(shell_top + header);
  for (const std::string& line : spec.Lines) {
    // A blank line shows the rail alone and drops its whitespace.
    rows.push_back(base::IsBlank(line) ? rail : rail + line);
  }
  if (!footer.empty()) rows.push_back(shell_bottom + footer);
  return rows;
}

// Parts are trimmed and empty ones dropped before joining, so an empty name leaves no double
// blank; ColorizeLogLine then applies the colours for `style`.
std::string RenderToolLine(const Theme& theme, std::string_view marker, std::string_view name,
                           std::string_view detail, LineStyle style) {
  const std::string line =
      base::Join(filterNonEmptyStrings(
                     {base::TrimSpace(marker), base::TrimSpace(name), base::TrimSpace(detail)}),
                 " ");
  return ColorizeLogLine(line, style, theme);
}

}  // namespace nuvrel::tui::tuikit
