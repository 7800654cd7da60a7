// The prompt modal, the completion lists and the command palette drawn over
// the transcript, and the open prompt's own input line and hints. Every text
// shown here may come from a model, a tool or a repository file, so it is
// cleaned of terminal sequences where it is drawn, whatever cleaned it before.

#include <algorithm>

#include "base/strfmt/strfmt.h"
#include "base/term/text/text.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "tui/blocks/display_text.h"
#include "tui/composer/composer_attachments.h"
#include "tui/composer/composer_view.h"
#include "tui/overlays/completion_filter.h"
#include "tui/overlays/overlay_view.h"
#include "tui/tuiapp/model.h"
#include "tui/tuikit/sanitize.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {

namespace {

// Caps the rows drawn in the mention list; any candidates past this count are summed up in one "…
// and N more" row instead.
constexpr int kMentionRowLimit = 8;
// Drawn before the highlighted choice in the prompt modal, and its display width is taken out of
// the row width in renderPromptChoiceLine.
constexpr char kChoiceMarker[] = "▎ ";
// Drawn before the highlighted row of the mention list; other rows get two spaces in its place.
constexpr char kListMarker[] = "▸ ";

// A shown text from outside on one cleaned, trimmed line set; "<nil>" (an
// unset value printed by its producer) counts as nothing.
std::string shownOverlayText(std::string_view text) {
  // The check runs after trimming, so " <nil> " also counts as nothing, and callers drop empty
  // results: an empty title adds no header row and an empty label or value drops its detail.
  std::string out = base::TrimSpace(shownPromptText(text));
  if (out == "<nil>") return "";
  return out;
}

// Each logical line may wrap into several rows at the given width; the rows keep the order of
// their lines.
std::vector<std::string> wrapOverlayRows(const std::vector<std::string>& lines, int width) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    std::vector<std::string> rows = wrapPromptModalLine(line, width);
    out.insert(out.end(), std::make_move_iterator(rows.begin()),
               std::make_move_iterator(rows.end()));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// The prompt modal

int Model::promptModalInnerWidth() const {
  // The box in renderPromptModalBox has a rounded border and one column of padding on each side,
  // so four columns come off the box width.
  return promptModalBoxWidth(width_) - 4;
}

std::string Model::renderPromptModal() const {
  // Only a prompt with choices gets a modal; a prompt for free text draws nothing here and is
  // named in promptHintText instead.
  if (!active_prompt_ || active_prompt_->choices.empty()) return "";
  // Header and choices stay apart so fitPromptModalRows can scroll the header by headerOffset
  // while fitting both into the height's line limit.
  promptModalParts parts = promptModalRowParts();
  return renderPromptModalBox(fitPromptModalRows(
      std::move(parts.header), std::move(parts.choices), promptModalLineLimit(height_), theme_,
      active_prompt_->headerOffset, promptModalInnerWidth()));
}

// Returns 0 with no prompt or no choices; promptHintText adds the pgup/pgdn keys only when this is
// above 0.
int Model::promptModalHeaderScrollMax() const {
  if (!active_prompt_ || active_prompt_->choices.empty()) return 0;
  // The same parts as the drawn modal, so the scroll range matches the rows that are really shown.
  const promptModalParts parts = promptModalRowParts();
  return tuiapp::promptModalHeaderScrollMax(static_cast<int>(parts.header.size()),
                                            static_cast<int>(parts.choices.size()),
                                            promptModalLineLimit(height_));
}

Model::promptModalParts Model::promptModalRowParts() const {
  if (!active_prompt_) return {};
  // The window is kept on a copy: drawing changes nothing.
  promptState p = *active_prompt_;
  std::vector<std::string> header;
  if (const std::string title = shownOverlayText(p.title); !title.empty()) {
    header.push_back(theme_.TitleStyle().Render(title));
  }
  if (!p.details.empty()) {
    // A blank row between the title and the details, only when a title was added.
    if (!header.empty()) header.emplace_back();
    std::vector<std::string> details = renderPromptDetailLines(p.details);
    header.insert(header.end(), details.begin(), details.end());
  }

  std::vector<std::string> choices;
  // A blank row parts the choices from a non-empty header.
  if (!header.empty()) choices.emplace_back();
  const std::vector<promptChoice> visible = tuiapp::visiblePromptChoices(p);
  const int n = static_cast<int>(visible.size());
  // Zero when the filter hides every choice.
  if (n == 0) {
    choices.push_back(overlayQuiet(theme_).Render("no matching choices"));
  } else {
    // The window is synced on the copy before scrollOffset is read, so the state in active_prompt_
    // keeps its own offset.
    tuiapp::syncPromptChoiceWindow(p);
    // The offset is clamped into the visible list and the window ends at n. The "more" row counts
    // only choices below the window: with n = 12 and a window of rows 3 to 8, it reads "… and 4
    // more", and rows 0 to 2 are not counted.
    const int start = std::clamp(p.scrollOffset, 0, n);
    const int end = std::min(start + kPromptChoiceWindow, n);
    // The highlight shows once Enter would take it.
    const bool live = promptTakesInput();
    for (int i = start; i < end; ++i) {
      const promptChoice& c = visible[static_cast<std::size_t>(i)];
      // choiceIndex indexes the visible list, so the highlight follows filtering; it is drawn only
      // while the prompt takes input.
      choices.push_back(renderPromptChoiceLine(c.label, c.value, c.detail, c.alwaysVisible,
                                               live && i == p.choiceIndex));
    }
    if (end < n) {
      choices.push_back(overlayQuiet(theme_).Render(base::Sprintf("… and %d more", n - end)));
    }
  }
  const int inner = promptModalInnerWidth();
  // Both parts are wrapped to the inner width here, so the row counts used for fitting and for the
  // header scroll match what is drawn.
  return {wrapOverlayRows(header, inner), wrapOverlayRows(choices, inner)};
}

std::vector<std::string> Model::renderPromptDetailLines(
    const std::vector<PromptDetail>& details) const {
  std::vector<std::string> out;
  if (details.empty()) return out;
  // Lines kept per detail by terminal height: above 26 rows 18, from 19 to 26 rows 12, and 18 rows
  // or fewer 8. A 24-row terminal keeps 12.
  const std::size_t budget = height_ > 26 ? 18 : height_ > 18 ? 12 : 8;
  const base::term::Style keyLabel = tuikit::quietStyle(theme_, theme_.KeyLabelFg);
  const base::term::Style quiet = overlayQuiet(theme_);
  for (const PromptDetail& d : details) {
    const std::string label = shownOverlayText(d.Label);
    const std::string value = shownOverlayText(d.Value);
    // A detail whose label or value cleans to nothing is left out whole.
    if (label.empty() || value.empty()) continue;
    base::term::Style valueStyle = tuikit::fgStyle(theme_.TextPrimary);
    if (d.Emphasis) valueStyle = valueStyle.Bold();
    std::vector<std::string> lines = base::Split(value, "\n");
    std::size_t hidden = 0;
    // What is approved is shown whole: the box scrolls through it.
    if (!d.Emphasis && lines.size() > budget) {
      hidden = lines.size() - budget;
      lines.resize(budget);
    }
    for (std::string& line : lines) {
      // Drops the carriage return of CRLF text so it is not drawn.
      if (line.ends_with('\r')) line.pop_back();
    }
    // A detail whose first line is blank is skipped entirely, even if later lines have text.
    if (base::TrimSpace(lines.front()).empty()) continue;
    // The label is upper-cased with a colon and shares its row with the first value line; later
    // lines are indented two spaces and blank ones are dropped.
    out.push_back(keyLabel.Render(base::ToUpper(label) + ":") + " " +
                  valueStyle.Render(lines.front()));
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (base::TrimSpace(lines[i]).empty()) continue;
      out.push_back("  " + valueStyle.Render(lines[i]));
    }
    if (hidden > 0) {
      out.push_back("  " + quiet.Render(base::Sprintf("… %d more lines", hidden)));
    }
  }
  return out;
}

std::string Model::renderPromptChoiceLine(std::string_view labelIn, std::string_view value,
                                          std::string_view detailIn, bool /*alwaysVisible*/,
                                          bool selected) const {
  std::string checkbox;
  // Only multi-select prompts get a checkbox. It is ticked by the choice's value, not its label,
  // since the selected set is keyed by value.
  if (active_prompt_ && active_prompt_->multiSelect) {
    checkbox = active_prompt_->selected.contains(std::string(value)) ? "[x] " : "[ ] ";
  }
  const std::string label = shownOverlayText(labelIn);
  const std::string detail = shownOverlayText(detailIn);
  const std::string marker = selected ? kChoiceMarker : "  ";
  // Columns left after the marker, never below 1.
  const int g = std::max(promptModalInnerWidth() - base::term::Width(marker), 1);

  const base::term::Style quiet = overlayQuiet(theme_);
  const base::term::Style valueStyle = tuikit::fgStyle(theme_.TextPrimary);
  base::term::Style selectedStyle = tuikit::fgStyle(theme_.Focus).Bold();
  selectedStyle = tuikit::withBg(selectedStyle, theme_.CommandActive);
  const base::term::Style selectedDetail = tuikit::withBg(quiet, theme_.CommandActive);
  const std::string head = selected ? theme_.PromptStyle().Render(marker) : quiet.Render(marker);

  // With no detail, the checkbox and label alone are cut to the row width.
  if (detail.empty()) {
    const std::string text = truncateTailDisplay(checkbox + label, g);
    return head + (selected ? selectedStyle : valueStyle).Render(text);
  }
  const std::string full = truncateTailDisplay(checkbox + label + "  " + detail, g);
  // The label may take up to half the row, but no less than 8 columns and no more than the whole
  // row needs. With g = 40, a 30-column label and a 20-column detail, the budget is min(30, 20) =
  // 20, the label is cut to 20 columns and the detail gets 40 − 20 − 2 = 18.
  int budget = std::min(base::term::Width(checkbox + label), std::max(g / 2, 8));
  budget = std::min(std::max(budget, 8), base::term::Width(full));
  // Keeps the budget below the row width so the two-space gap and some detail still fit.
  if (budget >= g) budget = std::max(g - 1, 1);
  const std::string l = truncateTailDisplay(checkbox + label, budget);
  const std::string d = truncateTailDisplay(detail, std::max(g - base::term::Width(l) - 2, 1));
  // A selected row puts both the label and the detail on the active-command background.
  if (selected) return head + selectedStyle.Render(l) + "  " + selectedDetail.Render(d);
  return head + valueStyle.Render(l) + "  " + quiet.Render(d);
}

std::string Model::renderPromptModalBox(const std::vector<std::string>& lines) const {
  // Lines are wrapped to the inner width and then clamped to the height's line limit.
  std::vector<std::string> rows = clampPromptModalLines(
      wrapOverlayRows(lines, promptModalInnerWidth()), promptModalLineLimit(height_), theme_);
  // An empty body still draws a box with one blank row.
  if (rows.empty()) rows.emplace_back();
  base::term::Style box = base::term::Style()
                              .Border(base::term::RoundedBorder())
                              .Padding(0, 1)
                              .Width(promptModalBoxWidth(width_));
  // The border takes the focus colour only when the theme sets one.
  if (theme_.Focus) box = box.BorderForeground(*theme_.Focus);
  return box.Render(base::Join(rows, "\n"));
}

// ---------------------------------------------------------------------------
// Completion lists

std::string Model::renderCompletionOverlay(std::string_view title,
                                           const std::vector<std::string>& lines) const {
  // No candidate rows means no overlay, even if there is a title.
  if (lines.empty()) return "";
  std::vector<std::string> out;
  // A title, when it cleans to something, is followed by a blank row.
  if (const std::string t = shownOverlayText(title); !t.empty()) {
    out.push_back(theme_.TitleStyle().Render(t));
    out.emplace_back();
  }
  out.insert(out.end(), lines.begin(), lines.end());
  return renderPromptModalBox(out);
}

// Only one list is drawn, taken in this order: mentions first, then skills, resumes, slash-command
// arguments and slash commands.
std::string Model::renderInputOverlay() const {
  if (!mention_candidates_.empty()) return renderMentionList();
  if (!skill_candidates_.empty()) return renderSkillList();
  if (!resume_candidates_.empty()) return renderResumeList();
  if (!slash_arg_candidates_.empty()) return renderSlashArgList();
  if (!slash_candidates_.empty()) return renderSlashCommandList();
  return "";
}

std::string Model::renderMentionList() const {
  if (mention_candidates_.empty()) return "";
  const base::term::Style quiet = overlayQuiet(theme_);
  const int n = static_cast<int>(mention_candidates_.size());
  // Example: with 11 candidates, 8 rows are drawn and then "… and 3 more".
  const int shown = std::min(n, kMentionRowLimit);
  std::vector<std::string> rows;
  for (int i = 0; i < shown; ++i) {
    const CompletionCandidate& c = mention_candidates_[static_cast<std::size_t>(i)];
    // The prefix is drawn before each candidate so the row reads like the token being typed.
    const std::string text = cleanRowText(mention_prefix_ + completionCandidateDisplay(c));
    std::string row = i == mention_index_ ? theme_.PromptStyle().Render(kListMarker) +
                                                theme_.CommandActiveStyle().Render(text)
                                          : "  " + quiet.Render(text);
    // The detail is added only when it cleans and trims to something.
    if (const std::string detail = base::TrimSpace(cleanRowText(c.Detail)); !detail.empty()) {
      row += "  " + quiet.Render(detail);
    }
    rows.push_back(std::move(row));
  }
  if (n > shown) rows.push_back(quiet.Render(base::Sprintf("  … and %d more", n - shown)));
  // A "#" prefix titles the list "Files"; any other prefix titles it "Agents".
  return renderCompletionOverlay(mention_prefix_ == "#" ? "Files" : "Agents", rows);
}

// ---------------------------------------------------------------------------
// The prompt's input line and hints

std::pair<std::u32string, int> Model::promptInputValue() const {
  // With no open prompt the value is empty and the cursor sits at 0.
  if (!active_prompt_) return {U"", 0};
  const promptState& p = *active_prompt_;
  // A filterable prompt edits its filter, not its input. A secret shows one '*' per code point, so
  // its length shows but not its text, and the cursor stays where it is.
  if (p.filterable) return {p.filter, p.cursor};
  if (p.secret) return {std::u32string(p.input.size(), U'*'), p.cursor};
  return {p.input, p.cursor};
}

std::string Model::promptCursorGlyph() const {
  return theme_.PromptStyle().Render("█");
}

std::string Model::renderPromptInputBar() const {
  const auto [value, cursorIn] = promptInputValue();
  // The cursor is clamped into the value and the block glyph goes in at that code point. For
  // example, "abc" with cursor 1 draws "a█bc".
  const int cursor = std::clamp(cursorIn, 0, static_cast<int>(value.size()));
  const std::u32string_view v(value);
  const std::string line = fromRunes(v.substr(0, static_cast<std::size_t>(cursor))) +
                           promptCursorGlyph() +
                           fromRunes(v.substr(static_cast<std::size_t>(cursor)));
  return renderMultilineInput(theme_.PromptStyle().Render(kComposerPrompt), line);
}

std::string Model::promptHintText() const {
  // The keys are named once they work.
  if (!promptTakesInput()) return "";
  const promptState& p = *active_prompt_;
  if (!p.choices.empty()) {
    std::string base = "↑/↓ move  enter confirm  esc cancel";
    // The scroll keys come first, and only when the header can scroll.
    if (promptModalHeaderScrollMax() > 0) base = "pgup/pgdn scroll  " + base;
    if (p.filterable && p.multiSelect) return "type filter  space toggle  " + base;
    if (p.filterable) return "type filter  " + base;
    if (p.multiSelect) return "space toggle  " + base;
    return base;
  }
  // A free-text prompt is named by its prompt, or else by its title. A trailing colon goes, so
  // "Branch name:" becomes "Enter Branch name".
  std::string name = shownOverlayText(p.prompt);
  if (name.empty()) name = shownOverlayText(p.title);
  if (name.ends_with(':')) name.pop_back();
  name = base::TrimSpace(name);
  // The hint row is one line.
  std::replace(name.begin(), name.end(), '\n', ' ');
  return name.empty() ? "Enter a value" : "Enter " + name;
}

// ---------------------------------------------------------------------------
// The command palette

std::string Model::renderPaletteOverlay() const {
  // palette_anim_lines_ is the number of rows shown so far: 0 or fewer hides the palette, and at
  // least the box height shows it whole.
  if (palette_anim_lines_ <= 0) return "";
  const std::string box = theme_.ModalStyle().Render(palette_.View());
  const std::vector<std::string> lines = base::Split(box, "\n");
  const int n = static_cast<int>(lines.size());
  if (palette_anim_lines_ >= n) return box;
  // The bottom edge stays put: the box grows upward as it opens.
  return base::Join(std::vector<std::string>(lines.end() - palette_anim_lines_, lines.end()), "\n");
}

int Model::fullPaletteLineCount() const {
  if (width_ <= 0 || height_ <= 0) return 0;
  // Counts on the box with styling stripped; a terminal of zero size, or an empty box, counts 0.
  const std::string plain = base::term::Strip(theme_.ModalStyle().Render(palette_.View()));
  if (plain.empty()) return 0;
  // Lines are newlines plus one: "a\nb\nc" counts 3.
  return static_cast<int>(std::count(plain.begin(), plain.end(), '\n')) + 1;
}

}  // namespace nuvrel::tui::tuiapp
