/*
 * Builds the transcript rows for a plan update, an approval review and a turn's closing status. It
 * also gives the review colour and the placeholder text for an empty turn. Every row is made by
 * row, so each row carries the block ID, has no click token and is not pre-wrapped. Plain holds
 * the same text as Styled without the styles. Status strings are trimmed and lower-cased before
 * matching; plan entry statuses are only lower-cased.
 */
#include "tui/transcript/status_rows.h"

#include <algorithm>
#include <utility>

#include "base/text/text.h"
#include "tui/blocks/display_text.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {
namespace {

RenderedRow row(std::string_view blockID, std::string styled, std::string plain) {
  return {.Styled = std::move(styled),
          .Plain = std::move(plain),
          .BlockID = std::string(blockID),
          .ClickToken = "",
          .PreWrapped = false};
}

struct planGlyph {
  std::string_view glyph;
  base::term::Style glyphStyle, textStyle;
};

// Anything unmatched, including an empty status, falls back to an open box with a muted glyph and
// primary-coloured text.
planGlyph planEntryGlyph(std::string_view status, const tuikit::Theme& theme) {
  // Lower-cased but not trimmed: the agent's status words come as they are.
  const std::string s = base::ToLower(status);
  if (s == "done" || s == "completed") {
    const base::term::Style note = tuikit::quietStyle(theme, theme.NoteFg);
    return {"✔", note, note};
  }
  if (s == "in_progress" || s == "running") {
    const base::term::Style focus = tuikit::fgStyle(theme.Focus).Bold();
    return {"▸", focus, focus};
  }
  if (s == "failed") return {"✗", tuikit::fgStyle(theme.Error), tuikit::fgStyle(theme.Error)};
  if (s == "blocked") return {"⊘", tuikit::fgStyle(theme.Warning), tuikit::fgStyle(theme.Warning)};
  return {"□", tuikit::quietStyle(theme, theme.MutedText), tuikit::fgStyle(theme.TextPrimary)};
}

}  // namespace

// Yields the entry count plus three rows: a blank, the header, one row per entry and a closing
// blank. Both indents are four columns wide, so the glyphs and text of all entries line up.
std::vector<RenderedRow> renderACPPlanRows(std::string_view blockID, int width,
                                           const SubagentEvent& event,
                                           const BlockRenderContext& ctx) {
  if (event.PlanEntries.empty()) return {};
  const tuikit::Theme& theme = ctx.Theme;
  const base::term::Style muted = tuikit::quietStyle(theme, theme.MutedText);
  std::vector<RenderedRow> rows;
  rows.push_back(row(blockID, "", ""));
  rows.push_back(renderACPTranscriptHeaderRow(blockID, "• Updated Plan", width, "", ctx));
  for (std::size_t i = 0; i < event.PlanEntries.size(); ++i) {
    const planEntryState& entry = event.PlanEntries[i];
    const std::string_view indent = i == 0 ? "  └ " : "    ";
    const planGlyph g = planEntryGlyph(entry.Status, theme);
    // Entry content is trimmed, so " read the code " shows as "read the code".
    const std::string content = base::TrimSpace(entry.Content);
    // Plain is built from the same pieces as Styled, so stripping the styles yields Plain exactly.
    rows.push_back(
        row(blockID,
            muted.Render(indent) + g.glyphStyle.Render(g.glyph) + " " + g.textStyle.Render(content),
            std::string(indent) + std::string(g.glyph) + " " + content));
  }
  rows.push_back(row(blockID, "", ""));
  return rows;
}

std::vector<RenderedRow> renderACPApprovalReviewRows(std::string_view blockID, int width,
                                                     const SubagentEvent& event,
                                                     const BlockRenderContext& ctx) {
  // Review text that is only whitespace yields no rows at all.
  const std::string text = base::TrimSpace(event.ApprovalText);
  if (text.empty()) return {};
  // Setting the width on the style pads each rendered line to the full width.
  const base::term::Style style = approvalReviewLineStyle(event.ApprovalStatus, ctx).Width(width);
  // The width is clamped to at least 1, so a zero or negative width still wraps. The tests show
  // that blank lines are dropped and lines trimmed, and that "a reviewer wrote a long reason here"
  // at width 16 becomes three rows.
  std::vector<std::string> lines = wrapToolOutputText(text, std::max(width, 1));
  // If wrapping returns nothing, the whole trimmed text becomes one row.
  if (lines.empty()) lines.push_back(text);
  std::vector<RenderedRow> rows;
  for (std::string& line : lines) {
    std::string styled = style.Render(line);
    rows.push_back(row(blockID, std::move(styled), std::move(line)));
  }
  return rows;
}

std::vector<RenderedRow> renderACPStatusRows(std::string_view blockID, std::string_view status,
                                             int width, const BlockRenderContext& ctx,
                                             const acpTranscriptRenderOptions& opts) {
  const tuikit::Theme& theme = ctx.Theme;
  const std::string s = base::ToLower(base::TrimSpace(status));
  std::string_view label;
  base::term::Style style;
  // A hidden "completed" or "waiting_approval" matches no later branch and returns nothing, the
  // same as any status not listed here.
  if (s == "failed") {
    label = "✗ failed";
    style = tuikit::fgStyle(theme.Error);
  } else if (s == "completed" && !opts.HideCompletedStatus) {
    label = "✓ completed";
    style = tuikit::quietStyle(theme, theme.HelpHintFg);
  } else if (s == "timed_out") {
    label = "⌛ timed out";
    style = tuikit::fgStyle(theme.Warning);
  } else if (s == "interrupted") {
    label = "⊘ interrupted";
    style = tuikit::fgStyle(theme.Warning);
  } else if (s == "waiting_approval" && !opts.HideWaitingApprovalStatus) {
    label = "waiting approval";
    style = tuikit::fgStyle(theme.Warning);
  } else {
    return {};
  }
  // Styled is padded to the width, while Plain holds the bare label.
  return {row(blockID, style.Width(width).Render(label), std::string(label))};
}

base::term::Style approvalReviewLineStyle(std::string_view status, const BlockRenderContext& ctx) {
  const std::string s = base::ToLower(base::TrimSpace(status));
  // Every other outcome uses Warning, including empty, approved and timed_out.
  if (s == "denied" || s == "failed") return tuikit::fgStyle(ctx.Theme.Error);
  return tuikit::fgStyle(ctx.Theme.Warning);
}

std::string participantTurnEmptyPlaceholder(std::string_view status) {
  const std::string s = base::ToLower(base::TrimSpace(status));
  // An empty status counts as running, so a turn with no status yet still shows a waiting line.
  if (s.empty() || s == "running") return "  · waiting for agent output";
  if (s == "initializing") return "  · initializing session";
  if (s == "waiting_approval") return "  · waiting approval";
  return "";
}

}  // namespace nuvrel::tui::tuiapp
