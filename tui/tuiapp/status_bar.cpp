// The three one-line rows around the composer: the hint row (a transient
// message, a picker's help or the running ticker), the status header
// (workspace and model) and the footer (approval mode, key help and context
// usage). Each has a plain text for selection and copying and a styled text,
// both composed to the fixed-row content width.

#include <algorithm>
#include <string>
#include <vector>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/blocks/display_text.h"
#include "tui/composer/text_selection.h"
#include "tui/tuiapp/model.h"
#include "tui/tuikit/panel.h"
#include "tui/tuikit/sanitize.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {

namespace {

// Lower bound on each fixed row's style width, so a terminal narrower than this still gets rows
// this wide.
constexpr int kStatusRowMinWidth = 20;

// Texts from the repository, the provider and tools go on one row as text:
// no escape or control of theirs reaches the terminal.
std::string statusRowText(std::string_view text) {
  // Sanitising removes escapes and controls. Newlines become blanks so the text stays on one row,
  // and trimming lets callers treat blank-only text as empty.
  std::string clean = tuikit::SanitizeLogText(text);
  std::replace(clean.begin(), clean.end(), '\n', ' ');
  return base::TrimSpace(clean);
}

}  // namespace

// When the current fixed-row selection lies in this row's `area`, the plain text with the
// selection highlighted replaces the styled text. If highlighting leaves the text unchanged, or
// the range is not ok, the styled text is used, and an empty styled text falls back to plain.
std::string Model::renderFixedRow(std::string_view area, std::string_view plain,
                                  std::string_view styled, const base::term::Style& style) const {
  if (!area.empty() && fixed_selection_area_ == area) {
    const selectionRange r =
        normalizedSelectionRange(fixed_selection_start_, fixed_selection_end_, 1);
    if (r.ok) {
      const std::vector<std::string> lit = renderSelectionOnLines({std::string(plain)}, r.startLine,
                                                                  r.startCol, r.endLine, r.endCol);
      if (lit.front() != plain) return style.Render(lit.front());
    }
  }
  return style.Render(styled.empty() ? plain : styled);
}

// ---------------------------------------------------------------------------
// Hint row

std::string Model::buildHintText() const {
  // The first non-empty source wins: transient hint, prompt help, approval review, retry notice,
  // running ticker, pending follow-up count, wizard help, slash list help. For example, with two
  // follow-ups queued and no run, the hint is "2 pending messages".
  if (std::string h = statusRowText(hint_); !h.empty()) return h;
  if (active_prompt_) return promptHintText();
  if (std::string review = statusRowText(approval_review_hint_); !review.empty()) {
    return renderApprovalReviewHintText(review);
  }
  if (std::string retry = statusRowText(retry_notice_); !retry.empty()) {
    // A retry notice uses the same spinner and warning colour as an approval review.
    return renderApprovalReviewHintText(retry);
  }
  if (running_) return buildRunningHintText();
  if (const std::size_t n = pending_follow_ups_.size(); n > 0) {
    return std::to_string(n) + (n == 1 ? " pending message" : " pending messages");
  }
  // Wizard help needs an open picker with a command key and a wizard set.
  if (slash_arg_active_ && !slash_arg_command_.empty() && wizard_) return wizardHintText();
  if (!slash_candidates_.empty()) return overlayHintText("/");
  return "";
}

std::string Model::renderApprovalReviewHintText(std::string_view textIn) const {
  const std::string text = base::TrimSpace(textIn);
  // A blank text yields "" so the spinner never shows by itself.
  if (text.empty()) return "";
  return spinnerGlyphText() + " " + tuikit::fgStyle(theme_.Warning).Render(text);
}

std::string Model::hintRowText() const {
  // The plain copy strips styling from the same message, so selection columns match what is drawn.
  return tuikit::composeStyledFooter(fixedRowContentWidth(), base::term::Strip(buildHintText()),
                                     "");
}

std::string Model::renderHintRowStyledText() const {
  const int cw = fixedRowContentWidth();
  const std::string message = buildHintText();
  // With no width or a blank message the styled text is empty, so renderFixedRow shows the plain
  // text.
  if (cw <= 0 || base::TrimSpace(message).empty()) return "";
  return tuikit::composeStyledFooter(cw, message, "");
}

std::string Model::renderHintRow() const {
  return renderFixedRow("hint", hintRowText(), renderHintRowStyledText(),
                        theme_.HintRowStyle().Width(std::max(kStatusRowMinWidth, width_)));
}

// ---------------------------------------------------------------------------
// Status header

namespace {

std::pair<std::string, std::string> statusHeaderParts(int cw, std::string_view workspace,
                                                      std::string_view model) {
  // Both sides are fitted to the content width: the workspace by its own truncation and the model
  // by cutting out its middle.
  return fitFooterParts(cw, statusRowText(workspace), statusRowText(model),
                        truncateWorkspaceStatusDisplay, truncateMiddleDisplayWidthPlain, 20, 24);
}

}  // namespace

std::string Model::headerRowText() const {
  const int cw = fixedRowContentWidth();
  const auto [left, right] = statusHeaderParts(cw, cfg_.Workspace, status_model_);
  return tuikit::composeStyledFooter(cw, left, right);
}

std::string Model::renderHeaderRowStyledText() const {
  const int cw = fixedRowContentWidth();
  // The parts are recomputed exactly as in headerRowText, so the plain and styled rows are cut at
  // the same places.
  const auto [left, right] = statusHeaderParts(cw, cfg_.Workspace, status_model_);
  const base::term::Style primary = tuikit::fgStyle(theme_.TextPrimary);
  // An empty side stays empty instead of becoming bare style codes.
  return tuikit::composeStyledFooter(cw, left.empty() ? "" : primary.Render(left),
                                     right.empty() ? "" : primary.Render(right));
}

std::string Model::renderStatusHeader() const {
  return renderFixedRow("header", headerRowText(), renderHeaderRowStyledText(),
                        theme_.StatusStyle().Width(std::max(kStatusRowMinWidth, width_)));
}

// ---------------------------------------------------------------------------
// Footer

std::string Model::footerHelpText() const {
  return formatFooterBindingKeys(currentFooterHelp());
}

std::string Model::footerLeftText() const {
  const std::string label = statusRowText(status_mode_label_);
  const std::string help = footerHelpText();
  // Label and key help are joined by two blanks, and styleFooterLeft splits on that gap.
  if (label.empty()) return help;
  if (help.empty()) return label;
  return label + "  " + help;
}

std::string Model::footerContextText() const {
  std::string context = formatStatusContextDisplay(statusRowText(status_context_));
  // A context of "0" is hidden rather than shown.
  if (context == "0") context.clear();
  return context;
}

// Receives the left part after fitting, possibly truncated. For example, "full_access  ctrl+c
// quit" renders "full_access" bold in the warning colour and the rest in the quiet style.
std::string Model::styleFooterLeft(std::string_view leftIn) const {
  const std::string left = base::TrimSpace(leftIn);
  if (left.empty()) return "";
  const base::term::Style quiet = tuikit::quietStyle(theme_, theme_.HelpHintFg);
  const std::string label = statusRowText(status_mode_label_);
  if (label.empty()) return quiet.Render(left);
  const auto labelStyle = [&](std::string_view part) {
    return tuikit::fgStyle(part == "full_access" ? theme_.Warning : theme_.TextPrimary).Bold();
  };
  // Without key help the whole left part is the label.
  if (footerHelpText().empty()) return labelStyle(label).Render(left);
  // With key help the label is the piece before the first gap, as far as
  // the cut left it.
  const auto gap = left.find("  ");
  // If truncation removed the gap, whatever is left is styled as the label.
  if (gap == std::string::npos) return labelStyle(left).Render(left);
  const std::string first = left.substr(0, gap);
  const std::string rest = base::TrimSpace(left.substr(gap));
  std::string out = labelStyle(first).Render(first);
  if (!rest.empty()) out += "  " + quiet.Render(rest);
  return out;
}

namespace {

std::pair<std::string, std::string> statusFooterParts(int cw, std::string_view left,
                                                      std::string_view context) {
  // Both the mode-and-help part and the context are cut at their tail.
  return fitFooterParts(cw, left, context, truncateTailDisplay, truncateTailDisplay, 16, 10);
}

}  // namespace

std::string Model::footerRowText() const {
  const int cw = fixedRowContentWidth();
  const auto [left, right] = statusFooterParts(cw, footerLeftText(), footerContextText());
  return tuikit::composeStyledFooter(cw, left, right);
}

std::string Model::renderFooterRowStyledText() const {
  const int cw = fixedRowContentWidth();
  const auto [left, right] = statusFooterParts(cw, footerLeftText(), footerContextText());
  return tuikit::composeStyledFooter(
      cw, styleFooterLeft(left),
      right.empty() ? "" : tuikit::fgStyle(theme_.TextPrimary).Render(right));
}

std::string Model::renderStatusFooter() const {
  const base::term::Style row = theme_.StatusStyle().Width(std::max(kStatusRowMinWidth, width_));
  // Only a footer holding the selection goes through renderFixedRow; otherwise the styled text is
  // rendered directly.
  if (fixed_selection_area_ == "footer") {
    return renderFixedRow("footer", footerRowText(), renderFooterRowStyledText(), row);
  }
  return row.Render(renderFooterRowStyledText());
}

}  // namespace nuvrel::tui::tuiapp
