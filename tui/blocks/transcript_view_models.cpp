/*
 * Fills and draws the view models of the transcript's panels and tool rows. On the welcome path,
 * the version, workspace and model strings are normalized, then placed in a card whose body is a
 * title, a blank line and three label/value rows. renderPanelViewModel passes any panel record to
 * the tuikit header and shell renderers. A tool row goes from a SubagentEvent to a trimmed record
 * and then to one plain line. That line is wrapped to the width with two-space indented
 * continuations, each piece is paired with a styled copy, and the pieces finally become
 * RenderedRow records.
 */
#include "tui/blocks/transcript_view_models.h"

#include <algorithm>

#include "base/fs/fs.h"
#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/blocks/display_text.h"
#include "tui/tuikit/line_style.h"
#include "tui/tuikit/panel.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {
namespace {

// "workspace:" is 10 cells wide, so 11 columns leave at least one space before every value.
constexpr int kWelcomeLabelColumns = 11;
// Floor on the value width, so even a narrow card shows some characters of each value.
constexpr int kWelcomeMinValueWidth = 8;
constexpr std::string_view kContinuationIndent = "  ";

bool isBoxed(std::string_view kind) {
  return kind == "card" || kind == "drawer";
}

// The first occurrence of `home` in `text` that ends a path component, as
// "~": "/home/al" must not turn "/home/alice" into "~ice".
std::string replaceHome(std::string text, std::string home) {
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // Trailing slashes are stripped first, so "/home/u/" matches like "/home/u"; a lone "/" is kept
  // as it is, and an empty home replaces nothing.
  if (home.empty()) return text;
  // Searching again from at + 1 passes over a hit that is only the start of a longer component.
  // With home "/home/u", the text "/home/user2/home/u" skips the first hit, which is followed by
  // 's', and replaces the second, giving "/home/user2~".
  for (std::size_t at = text.find(home); at != std::string::npos; at = text.find(home, at + 1)) {
    const std::size_t end = at + home.size();
    // A space also ends the component, so a suffix such as " [⎇ main]" after the home still allows
    // the match.
    if (end == text.size() || text[end] == '/' || text[end] == ' ') {
      return text.replace(at, home.size(), "~");
    }
  }
  return text;
}

std::string welcomeRow(const tuikit::Tokens& tokens, std::string_view key, const std::string& value,
                       const base::term::Style& valueStyle) {
  const std::string label = std::string(key) + ":";
  // The padding is counted in display cells: "model:" is 6 cells and gets 5 spaces, and a label 11
  // or more cells wide gets none.
  const int pad = std::max(0, kWelcomeLabelColumns - base::term::Width(label));
  return tokens.ComposerLabel.Render(label) + std::string(static_cast<std::size_t>(pad), ' ') +
         valueStyle.Render(value);
}

}  // namespace

std::vector<std::string> renderPanelViewModel(const panelViewModel& vm) {
  // Widths below 1 are drawn as 1, so a width of 0 renders exactly like a width of 1.
  const int w = std::max(vm.Width, 1);
  // A card or drawer gives up 4 cells to its border and padding, so a 30-cell card has a 26-cell
  // header; other kinds give the header the full width.
  const int headerWidth = isBoxed(vm.Kind) ? std::max(w - 4, 1) : w;
  std::string header;
  // Whitespace-only fields count as blank, so the header row is left out unless one of the four
  // fields has visible text.
  if (!base::IsBlank(vm.Label) || !base::IsBlank(vm.Title) || !base::IsBlank(vm.Status) ||
      !base::IsBlank(vm.Meta)) {
    header = tuikit::RenderPanelHeader(
        {vm.Theme, vm.Expanded, vm.Label, vm.Title, vm.Status, vm.Meta}, headerWidth);
  }
  return tuikit::RenderPanelShell(
      {vm.Theme, vm.Kind, w, std::move(header), vm.Lines, base::TrimSpace(vm.Footer)});
}

welcomeViewModel buildWelcomeViewModel(std::string_view version, std::string_view workspace,
                                       std::string_view model) {
  // A failed home lookup becomes an empty home, which leaves the workspace unchanged.
  const base::Result<std::string> home = base::HomeDir();
  return buildWelcomeViewModel(version, workspace, model, home ? *home : std::string());
}

welcomeViewModel buildWelcomeViewModel(std::string_view version, std::string_view workspace,
                                       std::string_view model, std::string_view home) {
  welcomeViewModel vm;
  vm.Version = base::TrimSpace(version);
  if (vm.Version.empty()) vm.Version = "unknown";
  // The check ignores case, so "V2" stays "V2" while "1.2.0" becomes "v1.2.0" and the blank
  // default becomes "vunknown".
  if (!base::ToLower(vm.Version).starts_with("v")) vm.Version.insert(0, "v");

  vm.Workspace = base::TrimSpace(workspace);
  if (vm.Workspace.empty()) vm.Workspace = ".";
  // The home is trimmed before matching, so an all-space home counts as none.
  vm.Workspace = replaceHome(std::move(vm.Workspace), base::TrimSpace(home));

  vm.Model = base::TrimSpace(model);
  if (vm.Model.empty()) vm.Model = "not configured (/connect)";
  return vm;
}

panelViewModel buildWelcomePanelViewModel(std::string_view version, std::string_view workspace,
                                          std::string_view model, int width,
                                          const tuikit::Theme& theme) {
  const tuikit::Tokens tokens = theme.Tokens();
  // The value width is max(width, 1) - 11, but never below 8: a width of 30 gives 19, and any
  // width of 19 or less, 0 included, gives 8.
  const int valueWidth = std::max(std::max(width, 1) - kWelcomeLabelColumns, kWelcomeMinValueWidth);
  const std::string title = theme.PromptStyle().Render(">_") + " " +
                            tokens.ChromeTitle.Render("NUVREL") + " " +
                            tokens.ChromeMeta.Render("(" + std::string(version) + ")");
  panelViewModel vm;
  vm.Theme = theme;
  vm.Kind = "card";
  vm.Width = width;
  // Each value is cut to the value width before its padded label is put in front, which keeps each
  // row within 11 + valueWidth cells.
  vm.Lines = {
      title,
      "",
      welcomeRow(tokens, "model", truncateTailDisplay(model, valueWidth), tokens.TextPrimary),
      welcomeRow(tokens, "workspace", truncateWorkspaceStatusDisplay(workspace, valueWidth),
                 tokens.TextSecondary),
      welcomeRow(tokens, "tip", truncateTailDisplay("type / for command list", valueWidth),
                 tokens.TextMuted),
  };
  return vm;
}

toolEventViewModel buildToolEventViewModel(const SubagentEvent& ev) {
  toolEventViewModel vm;
  vm.Name = base::TrimSpace(ev.Name);
  vm.Args = base::TrimSpace(ev.Args);
  vm.Output = base::TrimSpace(ev.Output);
  vm.Done = ev.Done;
  vm.Err = ev.Err;
  return vm;
}

std::string renderToolEventViewModelPlain(std::string_view name, std::string_view args,
                                          std::string_view output, bool done, bool err,
                                          bool expandable, bool expanded) {
  std::string n = base::TrimSpace(name);
  if (n.empty()) n = "TOOL";
  // A failed call shows its output but not its arguments; without output the line is only the
  // marker and the name.
  if (done && err) return output.empty() ? "✗ " + n : "✗ " + n + " " + std::string(output);
  if (done) return "✓ " + n + " " + (output.empty() ? "completed" : std::string(output));
  // "▾" needs both flags, so a row that is expanded but not expandable still shows "▸".
  std::string line = std::string(expandable && expanded ? "▾" : "▸") + " " + n;
  if (!args.empty()) line += " " + std::string(args);
  return line;
}

std::vector<renderedSegment> renderToolEventViewModelSegments(int width,
                                                              const toolEventViewModel& vm,
                                                              const tuikit::Theme& theme) {
  const std::string plain = renderToolEventViewModelPlain(vm.Name, vm.Args, vm.Output, vm.Done,
                                                          vm.Err, vm.Expandable, vm.Expanded);
  const int w = std::max(width, 1);
  std::vector<std::string> wrapped = wrapToolOutputText(plain, w);
  // If wrapping returns nothing, the unwrapped line is kept, so there is always a first row.
  if (wrapped.empty()) wrapped.push_back(plain);

  std::vector<std::string> lines{wrapped.front()};
  // Continuation pieces are wrapped 2 cells narrower to leave room for the indent, but never
  // narrower than 1 cell.
  const int continuationWidth = std::max(w - static_cast<int>(kContinuationIndent.size()), 1);
  for (std::size_t i = 1; i < wrapped.size(); ++i) {
    // The indent would push a full-width row past the width: wrap it again.
    for (std::string& piece : wrapToolOutputText(wrapped[i], continuationWidth)) {
      lines.push_back(std::string(kContinuationIndent) + piece);
    }
  }
  std::vector<renderedSegment> segments;
  segments.reserve(lines.size());
  for (std::string& line : lines) {
    std::string styled = styleToolEventLine(line, theme);
    segments.push_back({std::move(line), std::move(styled)});
  }
  return segments;
}

std::string styleToolEventLine(std::string_view line, const tuikit::Theme& theme) {
  const std::string trimmed = base::TrimSpace(line);
  std::string_view rest = trimmed;
  std::string_view parts[3];
  // Splits at most twice, at single spaces: "✓ READ a b c" gives the marker "✓", the name "READ"
  // and the rest "a b c"; with fewer words the later parts stay empty.
  for (int i = 0; i < 2 && !rest.empty(); ++i) {
    const std::size_t space = rest.find(' ');
    parts[i] = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  parts[2] = rest;
  std::string styled =
      tuikit::RenderToolLine(theme, parts[0], parts[1], parts[2], tuikit::LineStyleTool);
  // Trimming removed a continuation row's indent before styling, so the indent is put back,
  // unstyled, in front.
  if (line.starts_with(kContinuationIndent)) styled.insert(0, kContinuationIndent);
  return styled;
}

std::vector<RenderedRow> renderToolEventViewModelLines(std::string_view blockID, int width,
                                                       const toolEventViewModel& vm,
                                                       const tuikit::Theme& theme) {
  std::vector<RenderedRow> rows;
  for (renderedSegment& seg : renderToolEventViewModelSegments(width, vm, theme)) {
    // Every wrapped row of one call gets the same block id and click token.
    rows.push_back({.Styled = std::move(seg.Styled),
                    .Plain = std::move(seg.Plain),
                    .BlockID = std::string(blockID),
                    .ClickToken = vm.ClickToken,
                    .PreWrapped = false});
  }
  return rows;
}

}  // namespace nuvrel::tui::tuiapp
