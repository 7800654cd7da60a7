/*
 * Finds a run of finished read-only tool calls, together with the narration or reasoning that
 * leads into them, and draws it as one clickable "• Explored" block. renderACPExplorationStageRows
 * drives the path: explorationStageLast bounds the run, explorationStageShown decides whether it
 * earns a block, and explorationStageKey turns the call ids into both the key passed to the
 * expansion callback and the click token on every row. Collapsed, calls are grouped per verb and
 * wrapped by explorationGroupDetailRows, then coloured by styleExplorationSummaryRow. Expanded,
 * explorationStageExpandedRows gives each narration piece and call its own row, and failure text
 * is normalised so "failed" shows once, in error style.
 */
#include "tui/transcript/exploration_stage.h"

#include <algorithm>
#include <cctype>

#include "base/term/text/grapheme_wrap.h"
#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/blocks/display_text.h"
#include "tui/transcript/event_log.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {
namespace {

// Both leads are four cells wide, so rows after the first line up under the first one's text;
// splitSummaryRowPrefix depends on these exact strings.
constexpr std::string_view kFirstLead = "  └ ";
constexpr std::string_view kLaterLead = "    ";
// Every row of a stage carries this prefix followed by the stage key, for example
// "acp_exploration_stage:r1,r2".
constexpr std::string_view kStageToken = "acp_exploration_stage:";

bool isNarrationOrReasoning(const SubagentEvent& e) {
  return e.Kind == SubagentEventKind::Narrative || e.Kind == SubagentEventKind::Reasoning;
}

// The padding is sized by display width, not bytes: "  └ " is six bytes in UTF-8 but four cells,
// so it yields four spaces.
std::string spaces(std::string_view s) {
  return std::string(static_cast<std::size_t>(base::term::Width(s)), ' ');
}

// The size check comes first so substr never starts before the beginning of a shorter string.
bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && base::EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

// The cast to unsigned char keeps bytes above 127 from reaching isalnum as negative values, which
// is undefined behaviour.
bool isWordByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

// Failed calls (Err) still qualify. A running call, one opted out of grouping, one with a blank
// call id, or a tool not collapsed by default ends a run.
bool isCompactExplorationTool(const SubagentEvent& event) {
  return event.Kind == SubagentEventKind::Tool && event.Done && !event.DisableGrouping &&
         !base::IsBlank(event.CallID) && shouldDefaultCollapseToolPanel(event.Name);
}

// A negative start is clamped to 0. Narration and reasoning are skipped, and the first other event
// decides the result. For [narration, running READ] the running call is not compact, so the answer
// is false and the narration stays out of any stage.
bool hasLaterExplorationTool(const std::vector<SubagentEvent>& events, int from) {
  for (auto i = static_cast<std::size_t>(std::max(from, 0)); i < events.size(); ++i) {
    if (isCompactExplorationTool(events[i])) return true;
    if (!isNarrationOrReasoning(events[i])) return false;
  }
  return false;
}

// Extends the run while each event is a compact call or narration that reaches one through more
// narration. Trailing narration therefore never ends a stage: in [narration, READ r1, narration
// "after"] the last index is 1. The result is -1 when the event at start does not qualify or start
// is past the end. Each narration event rescans ahead, so long narration runs cost quadratic time.
int explorationStageLast(const std::vector<SubagentEvent>& events, int start) {
  int last = -1;
  if (start < 0) return last;
  for (auto i = static_cast<std::size_t>(start); i < events.size(); ++i) {
    const SubagentEvent& e = events[i];
    const bool leads = isNarrationOrReasoning(e) && hasLaterExplorationTool(events, int(i) + 1);
    if (!isCompactExplorationTool(e) && !leads) break;
    last = static_cast<int>(i);
  }
  return last;
}

// A single call with no narration is left to ordinary rendering, and two calls suffice even
// without narration.
bool explorationStageShown(std::span<const SubagentEvent> stage) {
  const auto tools = std::count_if(stage.begin(), stage.end(), isCompactExplorationTool);
  const bool narrated = std::any_of(stage.begin(), stage.end(), isNarrationOrReasoning);
  return tools > 1 || (tools == 1 && narrated);
}

// When no stage starts here, the empty vector is paired with start itself, so callers that move on
// to the returned index stay in place.
std::pair<std::vector<SubagentEvent>, int> compactExplorationStage(
    const std::vector<SubagentEvent>& events, int start) {
  const int last = explorationStageLast(events, start);
  if (last < 0) return {{}, start};
  return {std::vector<SubagentEvent>(events.begin() + start, events.begin() + last + 1), last};
}

// Keeps only the compact calls, in stage order, and drops narration and reasoning.
std::vector<SubagentEvent> explorationToolEvents(const std::vector<SubagentEvent>& stage) {
  std::vector<SubagentEvent> tools;
  for (const SubagentEvent& e : stage) {
    if (isCompactExplorationTool(e)) tools.push_back(e);
  }
  return tools;
}

// Ids are trimmed and joined in stage order, so " r1 " and "r2" give "r1,r2". A call joining the
// stage changes the key, and the expansion callback then sees it as a different stage.
std::string explorationStageKey(const std::vector<SubagentEvent>& stage) {
  std::vector<std::string> ids;
  for (const SubagentEvent& e : explorationToolEvents(stage)) {
    std::string id = base::TrimSpace(e.CallID);
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return base::Join(ids, ",");
}

explorationStageRows renderACPExplorationStageRows(std::string_view blockID,
                                                   const std::vector<SubagentEvent>& events,
                                                   int start, int width,
                                                   const BlockRenderContext& ctx,
                                                   const acpTranscriptRenderOptions& opts) {
  // A non-stage returns found false with last equal to start, the same shape as
  // compactExplorationStage's empty case.
  const auto [stage, last] = compactExplorationStage(events, start);
  if (!explorationStageShown(stage)) return {.rows = {}, .last = start};
  const std::vector<SubagentEvent> tools = explorationToolEvents(stage);

  const std::string key = explorationStageKey(stage);
  const std::string token = std::string(kStageToken) + base::TrimSpace(key);
  // ExplorationExpanded may be an empty callable, so it is tested before being called, and stages
  // start collapsed.
  const bool expanded = opts.ExplorationExpanded && opts.ExplorationExpanded(key);
  explorationStageRows out{.last = last, .found = true};
  // The header carries the same token as the detail rows, so a click on any row of the stage
  // targets the same key.
  out.rows.push_back(renderACPTranscriptHeaderRow(blockID, "• Explored", width, token, ctx));
  // Expanded rows replace the grouped summary entirely and return early, so the two layouts never
  // mix.
  if (expanded) {
    for (RenderedRow& r : explorationStageExpandedRows(blockID, stage, width, token, ctx)) {
      out.rows.push_back(std::move(r));
    }
    return out;
  }
  // Each collapsed line keeps its plain text next to the styled one, and the styling only adds
  // colour, so stripping Styled gives Plain back.
  for (std::string& line : explorationGroupDetailRows(tools, width)) {
    out.rows.push_back({.Styled = styleExplorationSummaryRow(line, ctx),
                        .Plain = std::move(line),
                        .BlockID = std::string(blockID),
                        .ClickToken = token,
                        .PreWrapped = false});
  }
  return out;
}

std::vector<std::string> explorationGroupDetailRows(const std::vector<SubagentEvent>& tools,
                                                    int width) {
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const SubagentEvent& tool : tools) {
    const std::string verb = explorationToolVerb(tool.Name);
    if (verb.empty()) continue;
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&verb](const auto& g) { return g.first == verb; });
    if (group == groups.end()) group = groups.insert(groups.end(), {verb, {}});
    std::string detail = explorationToolDetail(tool);
    if (!detail.empty()) group->second.push_back(std::move(detail));
  }
  std::vector<std::string> lines;
  for (const auto& [verb, details] : groups) {
    // Only the first line of the whole block gets the "└" lead. Each later group, and each wrapped
    // continuation, is indented by the same width.
    const std::string_view prefix = lines.empty() ? kFirstLead : kLaterLead;
    for (std::string& l :
         wrapExplorationSummaryDetail(prefix, verb, base::Join(details, ", "), width)) {
      lines.push_back(std::move(l));
    }
  }
  return lines;
}

// Matching is trimmed and case-insensitive, and RG, FIND and SEARCH map to one label so they merge
// into one group.
std::string explorationToolVerb(std::string_view name) {
  const std::string n = base::ToUpper(base::TrimSpace(name));
  if (n == "RG" || n == "FIND" || n == "SEARCH") return "Search";
  if (n == "LIST") return "List";
  if (n == "READ") return "Read";
  if (n == "GLOB") return "Glob";
  return "";
}

// The detail falls back from the arguments to the output, then to the upper-cased name. A failed
// call gets " failed" appended unless the text came from the output or already ends in a failed
// status: " config.yaml " gives "config.yaml failed", a failed LIST with nothing else gives "LIST
// failed", and "x FAILED" is kept as is.
std::string explorationToolDetail(const SubagentEvent& event) {
  std::string text = base::TrimSpace(event.Args);
  bool fromOutput = false;
  if (text.empty()) {
    text = base::TrimSpace(event.Output);
    fromOutput = !text.empty();
  }
  if (text.empty()) text = base::ToUpper(base::TrimSpace(event.Name));
  // Normalising first collapses a doubled suffix, so the already-failed check sees one "failed"
  // and does not add a third.
  text = normalizeExplorationFailedDetail(text);
  if (event.Err && !text.empty() && !fromOutput && !splitExplorationFailedStatus(text).second) {
    return base::TrimSpace(text + " failed");
  }
  return text;
}

// Case-insensitive: "config.yaml failed failed" becomes "config.yaml failed", and a bare "Failed
// Failed" becomes "failed". The size test requires text before the doubled suffix.
std::string normalizeExplorationFailedDetail(std::string_view text) {
  static constexpr std::string_view kDoubled = " failed failed";
  std::string t = base::TrimSpace(text);
  if (base::EqualFold(t, "failed failed")) return "failed";
  if (t.size() > kDoubled.size() && endsWithFold(t, kDoubled)) {
    return base::TrimSpace(t.substr(0, t.size() - kDoubled.size()) + " failed");
  }
  return t;
}

// Because t is trimmed, a match needs a non-space byte before " failed": " a b failed " gives {"a
// b", true}, "unfailed" gives {"", false}, and a bare "FAILED" gives {"", true}.
std::pair<std::string, bool> splitExplorationFailedStatus(std::string_view text) {
  static constexpr std::string_view kFailed = " failed";
  const std::string t = base::TrimSpace(text);
  if (base::EqualFold(t, "failed")) return {"", true};
  if (t.size() > 6 && endsWithFold(t, kFailed)) {
    return {base::TrimSpace(std::string_view(t).substr(0, t.size() - kFailed.size())), true};
  }
  return {"", false};
}

// The label is trimmed, and the detail's whitespace runs, including newlines, collapse to single
// spaces. A label alone gives one line, and nothing at all gives none. The budget is the width
// left after the hanging pad, at least 8: with "  └ " and "Search" the pad is 11 cells, so width 4
// still wraps at 8, giving "abcdefgh" then "ijkl".
std::vector<std::string> wrapExplorationSummaryDetail(std::string_view prefix,
                                                      std::string_view label,
                                                      std::string_view detail, int width) {
  const std::string l = base::TrimSpace(label);
  const std::string d = base::Join(base::Fields(detail), " ");
  std::vector<std::string> lines;
  if (!l.empty() && d.empty()) return {std::string(prefix) + l};
  if (l.empty() && d.empty()) return lines;
  const std::string head = l.empty() ? std::string(prefix) : std::string(prefix) + l + " ";
  const std::string pad = spaces(head);
  const int budget = std::max(width - base::term::Width(pad), 8);
  for (std::string& piece : wrapToolOutputText(d, budget)) {
    // The first piece follows the label and later pieces follow spaces of the same width, so
    // continuations hang under the detail.
    lines.push_back((lines.empty() ? head : pad) + piece);
  }
  return lines;
}

// Order matters: both longer leads also begin with two spaces, so testing "  " first would cut
// every lead short.
std::pair<std::string_view, std::string_view> splitSummaryRowPrefix(std::string_view line) {
  for (const std::string_view lead : {kFirstLead, kLaterLead, std::string_view("  ")}) {
    if (line.starts_with(lead)) return {line.substr(0, lead.size()), line.substr(lead.size())};
  }
  return {std::string_view(), line};
}

// A continuation such as "         beta.go, read.go" splits into a four-space lead and a rest that
// still starts with spaces. Its first word "beta.go," is not a verb, so the whole rest is drawn
// quiet, while "         list it" gets "list" as a verb.
std::string styleExplorationSummaryRow(std::string_view line, const BlockRenderContext& ctx) {
  const tuikit::Theme& theme = ctx.Theme;
  const auto [prefix, rest] = splitSummaryRowPrefix(line);
  const std::string trimmed = base::TrimSpace(rest);
  const std::size_t space = trimmed.find(' ');
  const std::string word = trimmed.substr(0, space);
  const std::string remainder = space == std::string::npos ? "" : trimmed.substr(space + 1);
  const base::term::Style muted = tuikit::quietStyle(theme, theme.MutedText);
  std::string out = muted.Render(prefix);
  if (!word.empty() && !isExplorationSummaryVerb(word)) {
    return out + tuikit::quietStyle(theme, theme.SecondaryText).Render(rest);
  }
  // A continuation that happens to start with a verb keeps its hanging
  // indent, so the styled line stays the plain one.
  out += muted.Render(rest.substr(0, rest.size() - base::TrimLeftSpace(rest).size()));
  out += toolActionStyle(word, ctx).Render(word);
  // One space rejoins word and remainder, which matches plain lines because
  // wrapExplorationSummaryDetail collapsed the detail's whitespace to single spaces.
  if (!remainder.empty()) out += " " + styleExplorationDetail(remainder, ctx);
  return out;
}

// Each pass finds the next whole-word "failed" in the remaining view, so indexes are relative to
// rest. The word is cut from the input and keeps its original case. For "x failed, y" the output
// is quiet "x ", error "failed", then quiet ", y".
std::string styleExplorationDetail(std::string_view detail, const BlockRenderContext& ctx) {
  static constexpr std::size_t kWord = 6;  // "failed"
  const base::term::Style quiet = tuikit::quietStyle(ctx.Theme, ctx.Theme.SecondaryText);
  const base::term::Style error = ctx.Theme.Tokens().ToolError;
  std::string out;
  std::string_view rest = detail;
  for (int at = nextExplorationFailedWordIndex(rest); at >= 0;
       at = nextExplorationFailedWordIndex(rest)) {
    const auto i = static_cast<std::size_t>(at);
    if (i > 0) out += quiet.Render(rest.substr(0, i));
    out += error.Render(rest.substr(i, kWord));
    rest.remove_prefix(i + kWord);
  }
  if (!rest.empty()) out += quiet.Render(rest);
  return out;
}

// A hit counts only with a non-alphanumeric byte or a text edge on both sides, so "(failed)" gives
// 1 and "failed_" matches, but "failedx" and "failed2" do not. A rejected hit resumes the search
// one byte later: "unfailed failed" gives 9.
int nextExplorationFailedWordIndex(std::string_view text) {
  static constexpr std::string_view kWord = "failed";
  // ASCII lower-casing keeps byte indexes where they are.
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t at = lower.find(kWord); at != std::string::npos;
       at = lower.find(kWord, at + 1)) {
    const std::size_t end = at + kWord.size();
    const bool left = at == 0 || !isWordByte(lower[at - 1]);
    const bool right = end == lower.size() || !isWordByte(lower[end]);
    if (left && right) return static_cast<int>(at);
  }
  return -1;
}

// Compares against the lower-cased labels that explorationToolVerb produces, trimmed and in any
// case.
bool isExplorationSummaryVerb(std::string_view word) {
  const std::string w = base::ToLower(base::TrimSpace(word));
  return w == "glob" || w == "list" || w == "read" || w == "search";
}

// rows.empty() tells each renderer whether it draws the stage's first row and so takes the "└"
// lead. Narration is drawn in primary text and reasoning in the reasoning style, and events of
// other kinds are skipped.
std::vector<RenderedRow> explorationStageExpandedRows(std::string_view blockID,
                                                      const std::vector<SubagentEvent>& stage,
                                                      int width, std::string_view clickToken,
                                                      const BlockRenderContext& ctx) {
  const tuikit::Theme& theme = ctx.Theme;
  std::vector<RenderedRow> rows;
  for (const SubagentEvent& e : stage) {
    if (isCompactExplorationTool(e)) {
      rows.push_back(renderExplorationToolRow(blockID, width, clickToken, rows.empty(), e, ctx));
      continue;
    }
    if (!isNarrationOrReasoning(e)) continue;
    const base::term::Style style = e.Kind == SubagentEventKind::Narrative
                                        ? tuikit::fgStyle(theme.TextPrimary)
                                        : theme.ReasoningStyle();
    for (RenderedRow& r :
         renderExplorationNarrativeRows(blockID, e.Text, width, clickToken, rows.empty(), style)) {
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

std::vector<RenderedRow> renderExplorationNarrativeRows(std::string_view blockID,
                                                        std::string_view text, int width,
                                                        std::string_view clickToken, bool first,
                                                        const base::term::Style& style) {
  // CRLF is converted before lone CR, so "\r\n" becomes one newline rather than two.
  const std::string t =
      base::TrimSpace(base::ReplaceAll(base::ReplaceAll(text, "\r\n", "\n"), "\r", "\n"));
  if (t.empty()) return {};
  const std::string_view prefix = first ? kFirstLead : kLaterLead;
  const std::string indent = spaces(prefix);
  // The floor of 16 cells keeps text readable on narrow widths, so rows can run past the width. At
  // width 10, "0123456789abcdefghij" wraps as "0123456789abcdef" and "ghij".
  const int budget = std::max(width - base::term::Width(prefix), 16);
  // Every row is padded to the full width in the given style, so the colour covers the lead and
  // the rest of the line.
  const base::term::Style padded = style.Width(width);
  std::vector<RenderedRow> rows;
  for (const std::string& line : base::Split(t, "\n")) {
    const std::string trimmed = base::TrimSpace(line);
    // Blank source lines are dropped, so a paragraph break does not leave an empty row.
    if (trimmed.empty()) continue;
    for (const std::string& piece : base::term::graphemeHardWrap(trimmed, budget)) {
      std::string plain = (rows.empty() ? std::string(prefix) : indent) + piece;
      rows.push_back({.Styled = padded.Render(plain),
                      .Plain = std::move(plain),
                      .BlockID = std::string(blockID),
                      .ClickToken = std::string(clickToken),
                      .PreWrapped = false});
    }
  }
  return rows;
}

// An unmapped name is shown upper-cased as its own verb. The detail is cut from the tail to the
// width minus lead, verb and one space, with a floor of 16: at width 10 that gives 16, so
// "0123456789abcdefghijklmnop" shows as "0123456789abc...". Plain is trimmed, so an empty detail
// leaves no trailing space.
RenderedRow renderExplorationToolRow(std::string_view blockID, int width,
                                     std::string_view clickToken, bool first,
                                     const SubagentEvent& event, const BlockRenderContext& ctx) {
  std::string verb = explorationToolVerb(event.Name);
  if (verb.empty()) verb = base::ToUpper(base::TrimSpace(event.Name));
  const std::string_view prefix = first ? kFirstLead : kLaterLead;
  const int budget = std::max(width - base::term::Width(prefix) - base::term::Width(verb) - 1, 16);
  const std::string detail = truncateTailDisplay(explorationToolDetail(event), budget);
  std::string styled = tuikit::quietStyle(ctx.Theme, ctx.Theme.MutedText).Render(prefix) +
                       toolActionStyle(verb, ctx).Render(verb);
  if (!detail.empty()) styled += " " + styleExplorationDetail(detail, ctx);
  return {.Styled = std::move(styled),
          .Plain = std::string(prefix) + base::TrimSpace(verb + " " + detail),
          .BlockID = std::string(blockID),
          .ClickToken = std::string(clickToken),
          .PreWrapped = false};
}

}  // namespace nuvrel::tui::tuiapp
