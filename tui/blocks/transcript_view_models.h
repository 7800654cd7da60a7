#pragma once
// View models of the transcript's framed panels (the welcome card, sub-agent
// and tool output drawers) and of one-line tool event rows. Blocks fill a
// small record and hand it to one renderer, so framing, widths and styling
// stay the same everywhere.

#include <string>
#include <string_view>
#include <vector>

#include "tui/blocks/blocks.h"
#include "tui/tuikit/theme.h"

namespace nuvrel::tui::tuiapp {

struct panelViewModel {
  tuikit::Theme Theme{};
  std::string Kind{};  // "card" or "drawer": a full border; anything else: the rail
  int Width = 0;       // total cells; below 1 counts as 1
  bool Expanded = false;
  std::string Label{};
  std::string Title{};
  std::string Status{};
  std::string Meta{};
  std::vector<std::string> Lines{};  // body lines, already styled
  std::string Footer{};
};

// The framed panel as lines. The header is drawn only when one of Label,
// Title, Status and Meta is not blank; inside a border it is 4 cells narrower.
std::vector<std::string> renderPanelViewModel(const panelViewModel& vm);

// The three values of the welcome card as shown.
struct welcomeViewModel {
  std::string Version{};    // "v" + version, "vunknown" when blank
  std::string Workspace{};  // "." when blank, the home directory as "~"
  std::string Model{};      // "not configured (/connect)" when blank
};

// With the user's home directory from the environment.
welcomeViewModel buildWelcomeViewModel(std::string_view version, std::string_view workspace,
                                       std::string_view model);
// With `home` as the home directory (none when blank). Its first occurrence
// that ends where a path component does becomes "~".
welcomeViewModel buildWelcomeViewModel(std::string_view version, std::string_view workspace,
                                       std::string_view model, std::string_view home);

// The welcome card: ">_ NUVREL (version)", a blank line, and the rows model,
// workspace and tip with labels padded to 11 columns and values cut to
// width - 11 (at least 8) columns.
panelViewModel buildWelcomePanelViewModel(std::string_view version, std::string_view workspace,
                                          std::string_view model, int width,
                                          const tuikit::Theme& theme);

// One tool call row.
struct toolEventViewModel {
  std::string Name{};
  std::string Args{};
  std::string Output{};
  bool Done = false;
  bool Err = false;
  bool Expandable = false;
  bool Expanded = false;
  std::string ClickToken{};  // copied into every rendered row
};

// Name, arguments and output trimmed from the event, Done and Err copied;
// callers set the rest.
toolEventViewModel buildToolEventViewModel(const SubagentEvent& ev);

// "✗ NAME output" for a failed call, "✓ NAME output" (" completed" without
// output) for a finished one, "▸ NAME args" ("▾" when expandable and
// expanded) for a running one; a blank name reads "TOOL".
std::string renderToolEventViewModelPlain(std::string_view name, std::string_view args,
                                          std::string_view output, bool done, bool err,
                                          bool expandable, bool expanded);

struct renderedSegment {
  std::string Plain{};
  std::string Styled{};

  friend bool operator==(const renderedSegment&, const renderedSegment&) = default;
};

// The plain row wrapped to `width` (at least 1); continuation rows are
// indented by two spaces and wrapped two cells narrower, so they fit too.
std::vector<renderedSegment> renderToolEventViewModelSegments(int width,
                                                              const toolEventViewModel& vm,
                                                              const tuikit::Theme& theme);

// The line coloured as a tool line: marker, name and the rest; a two-space
// indent is kept.
std::string styleToolEventLine(std::string_view line, const tuikit::Theme& theme);

// One row per segment, carrying the block id and the view model's token.
std::vector<RenderedRow> renderToolEventViewModelLines(std::string_view blockID, int width,
                                                       const toolEventViewModel& vm,
                                                       const tuikit::Theme& theme);

}  // namespace nuvrel::tui::tuiapp
