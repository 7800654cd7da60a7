/*
 * Builds the rows and text of tool call panels in the transcript. renderUncached chooses one of
 * three forms for a request: a diff panel when a diff marker line is present, a short terminal
 * tail for terminal tools, or a framed drawer body for everything else. The terminal and body
 * renderers produce styled strings, and rowsOf turns them into RenderedRow values with plain text
 * and click tokens. Further helpers build the collapsed summary of output, header and detail rows,
 * and the one-line argument text. Line colours come from the context's theme tokens.
 */
#include "tui/transcript/tool_panels.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "base/strfmt/strfmt.h"
#include "base/term/text/grapheme_wrap.h"
#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/blocks/display_text.h"
#include "tui/blocks/transcript_view_models.h"
#include "tui/transcript/terminal_panel.h"
#include "tui/transcript/tool_display.h"
#include "tui/tuikit/sanitize.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {
namespace {

// Splits only on "\n". Carriage returns stay in the pieces unless the caller has already applied
// them.
std::vector<std::string> splitLines(std::string_view text) {
  return base::Split(text, "\n");
}

// The lines are taken by value and each is moved into Styled, so no styled string is copied. Plain
// is what base::term::Strip leaves of it. preWrapped is passed through unchanged to every row.
std::vector<RenderedRow> rowsOf(std::string_view blockID, std::vector<std::string> lines,
                                std::string_view clickToken, bool preWrapped) {
  std::vector<RenderedRow> rows;
  rows.reserve(lines.size());
  for (std::string& line : lines) {
    std::string plain = base::term::Strip(line);
    rows.push_back({.Styled = std::move(line),
                    .Plain = std::move(plain),
                    .BlockID = std::string(blockID),
                    .ClickToken = std::string(clickToken),
                    .PreWrapped = preWrapped});
  }
  return rows;
}

// N of the line "[... N bytes left out ...]" that output kept by its ends
// carries between the two (the form the command runner writes); none for
// any other line.
std::optional<std::int64_t> leftOutBytes(std::string_view line) {
  // Example: "[... 120 bytes left out ...]" gives 120. Empty digits, trailing characters, a value
  // that fails to parse, or zero or a negative number give none.
  static constexpr std::string_view kLead = "[... ", kTail = " bytes left out ...]";
  if (!line.starts_with(kLead) || !line.ends_with(kTail)) return std::nullopt;
  const std::string_view digits =
      line.substr(kLead.size(), line.size() - kLead.size() - kTail.size());
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n <= 0) {
    return std::nullopt;
  }
  return n;
}

// A failed call uses the ToolError token for its output text and any other call uses ToolOutput.
base::term::Style terminalStyle(bool failed, const BlockRenderContext& ctx) {
  const tuikit::Tokens tokens = ctx.Theme.Tokens();
  return failed ? tokens.ToolError : tokens.ToolOutput;
}

}  // namespace

// An options hook, when set, takes the request in place of direct rendering.
std::vector<RenderedRow> renderACPToolPanelRows(std::string_view blockID, std::string_view callID,
                                                std::string_view toolName, std::string_view text,
                                                int width, bool failed,
                                                const BlockRenderContext& ctx,
                                                const acpTranscriptRenderOptions& opts) {
  const toolPanelRenderRequest req{.blockID = std::string(blockID),
                                   .callID = std::string(callID),
                                   .toolName = std::string(toolName),
                                   .output = std::string(text),
                                   .width = width,
                                   .ctx = ctx,
                                   .failed = failed};
  if (opts.RenderToolPanelRows) return opts.RenderToolPanelRows(req);
  return renderUncached(req);
}

// The order of checks matters. Diff detection comes first and is skipped for failed calls, so a
// failed call's output never shows diff colours. Terminal tools come next, and every other tool
// falls through to the drawer.
std::vector<RenderedRow> renderUncached(const toolPanelRenderRequest& req) {
  // The marker test and the tail read lines as left on screen themselves, so
  // a terminal panel never copies its (possibly huge) output.
  if (!req.failed && isDiffPanelText(req.output)) {
    // Only the diff and drawer paths apply carriage returns to a full copy of the output.
    return renderACPDiffPanelRows(req.blockID, tuikit::ApplyCarriageReturns(req.output), req.width,
                                  req.ctx);
  }
  if (isTerminalPanelToolKind(req.toolName, "")) {
    return renderACPTerminalPanelRows(req.blockID, req.callID, req.output, req.width, req.failed,
                                      req.ctx, "");
  }
  // The drawer is never narrower than kDrawerMinWidth. Its body gets that width minus
  // kDrawerBodyInset.
  const int w = std::max(req.width, kDrawerMinWidth);
  panelViewModel vm{.Theme = req.ctx.Theme, .Kind = "drawer", .Width = w};
  vm.Lines = renderACPToolPanelBody(tuikit::ApplyCarriageReturns(req.output), w - kDrawerBodyInset,
                                    req.failed, req.ctx);
  return rowsOf(req.blockID, renderPanelViewModel(vm), "", false);
}

// Takes at most kTerminalTailRows wrapped rows from the end of the output. The first row carries
// kTerminalFirstLead and the rest carry kTerminalLaterLead. Width is used as given, and the Rows
// wrapper clamps it to at least 1.
std::vector<std::string> renderACPTerminalPanelBody(std::string_view text, int width, bool failed,
                                                    const BlockRenderContext& ctx) {
  const base::term::Style style = terminalStyle(failed, ctx);
  std::vector<std::string> lines;
  for (const std::string& row :
       tailWrappedTerminalSegmentsFromEnd(text, width, kTerminalTailRows)) {
    lines.push_back(styleTerminalOutputLine(lines.empty() ? kTerminalFirstLead : kTerminalLaterLead,
                                            row, ctx, style));
  }
  return lines;
}

std::vector<RenderedRow> renderACPTerminalPanelRows(std::string_view blockID,
                                                    std::string_view /*callID*/,
                                                    std::string_view text, int width, bool failed,
                                                    const BlockRenderContext& ctx,
                                                    std::string_view clickToken) {
  // The rows are marked pre-wrapped because the tail was already wrapped to the width.
  return rowsOf(blockID, renderACPTerminalPanelBody(text, std::max(width, 1), failed, ctx),
                clickToken, true);
}

// Shows every non-empty line rather than a tail. Each line is hard-wrapped at the width minus its
// lead's display width, with a minimum of 1. Continuation pieces get spaces of the same width in
// place of the lead.
std::vector<std::string> renderACPFullTerminalPanelBody(std::string_view text, int width,
                                                        bool failed,
                                                        const BlockRenderContext& ctx) {
  const base::term::Style style = terminalStyle(failed, ctx);
  std::vector<std::string> out;
  for (const std::string& line : nonEmptyToolOutputLines(text)) {
    // The first lead goes only on the very first output line. Every later line starts with the
    // later lead.
    const std::string_view lead = out.empty() ? kTerminalFirstLead : kTerminalLaterLead;
    const int leadWidth = base::term::Width(lead);
    const std::string indent(static_cast<std::size_t>(leadWidth), ' ');
    bool first = true;
    for (const std::string& piece :
         base::term::graphemeHardWrap(line, std::max(width - leadWidth, 1))) {
      out.push_back(styleTerminalOutputLine(first ? lead : indent, piece, ctx, style));
      first = false;
    }
  }
  return out;
}

std::vector<RenderedRow> renderACPFullTerminalPanelRows(std::string_view blockID,
                                                        std::string_view /*callID*/,
                                                        std::string_view text, int width,
                                                        bool failed, const BlockRenderContext& ctx,
                                                        std::string_view clickToken) {
  return rowsOf(blockID, renderACPFullTerminalPanelBody(text, std::max(width, 1), failed, ctx),
                clickToken, true);
}

// When the lead contains the corner glyph, the text before and after it is muted and the glyph
// itself takes the ToolIcon style. Otherwise the whole lead is muted. The line passes through
// stripBrokenOSC8 before the output style is applied.
std::string styleTerminalOutputLine(std::string_view lead, std::string_view line,
                                    const BlockRenderContext& ctx, const base::term::Style& style) {
  static constexpr std::string_view kCorner = "└";
  const base::term::Style muted = tuikit::quietStyle(ctx.Theme, ctx.Theme.MutedText);
  std::string out;
  if (const std::size_t at = lead.find(kCorner); at != std::string_view::npos) {
    out = muted.Render(lead.substr(0, at)) + ctx.Theme.Tokens().ToolIcon.Render(kCorner) +
          muted.Render(lead.substr(at + kCorner.size()));
  } else {
    out = muted.Render(lead);
  }
  return out + style.Render(tuikit::stripBrokenOSC8(line));
}

// Carriage returns are applied before splitting. Each line is trimmed, and lines left blank are
// dropped.
std::vector<std::string> nonEmptyToolOutputLines(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& line : splitLines(tuikit::ApplyCarriageReturns(text))) {
    std::string t = base::TrimSpace(line);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Running output is read from the end for the last kPanelSummaryLines non-empty lines. Finished
// output shows all of its lines when it has few enough. Otherwise it shows the first two lines, a
// count line, and the last two lines.
std::string summarizeACPToolPanelText(std::string_view text, bool hasFinal) {
  if (!hasFinal) {
    // A running command's output grows on every chunk: read lines from the
    // end and stop at the fifth, so the summary costs what a short one does.
    std::vector<std::string> last;
    std::size_t end = text.size();
    while (last.size() < static_cast<std::size_t>(kPanelSummaryLines)) {
      // The search covers only the bytes before end. Each pass takes the segment after the newline
      // it finds, and the next pass searches below that newline.
      const void* found = memrchr(text.data(), '\n', end);
      const std::size_t start =
          found == nullptr
              ? 0
              : static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) + 1;
      // CarriageReturnLine is applied segment by segment, since carriage returns are never applied
      // to the whole text here.
      std::string t = base::TrimSpace(tuikit::CarriageReturnLine(text.substr(start, end - start)));
      if (!t.empty()) last.push_back(std::move(t));
      if (found == nullptr) break;
      end = start - 1;
    }
    // Lines were gathered last first, so they are reversed back into reading order.
    std::reverse(last.begin(), last.end());
    return base::Join(last, "\n");
  }
  std::vector<std::string> lines = nonEmptyToolOutputLines(text);
  const auto n = static_cast<int>(lines.size());
  if (n <= kPanelSummaryLines) return base::Join(lines, "\n");
  // Long output reaches the panel kept by its ends, with a line saying how
  // many bytes between them were dropped. That line is no output line: the
  // count leaves it out and says the dropped bytes too, since their lines
  // were never seen and cannot be counted.
  int hidden = n - 4;
  std::string dropped;
  // Only lines between the kept pairs are searched, and only the first marker found is counted.
  for (std::size_t i = 2; i + 2 < lines.size(); ++i) {
    if (std::optional<std::int64_t> bytes = leftOutBytes(lines[i])) {
      --hidden;
      dropped = base::Sprintf(" and %d bytes left out", *bytes);
      break;
    }
  }
  return base::Join(
      {lines[0], lines[1], base::Sprintf("... +%d lines", hidden) + dropped,
       lines[static_cast<std::size_t>(n - 2)], lines[static_cast<std::size_t>(n - 1)]},
      "\n");
}

bool isDiffPanelText(std::string_view text) {
  // Every marker line holds " / "; output without one is ruled out by one
  // fast scan, which matters for long command output.
  static constexpr std::string_view kSlash = " / ";
  // Each hit of " / " is widened to its whole line before the marker test. Scanning then resumes
  // after that line's newline, so no line is tested twice.
  std::size_t from = 0;
  while (from < text.size()) {
    const void* hit = memmem(text.data() + from, text.size() - from, kSlash.data(), kSlash.size());
    if (hit == nullptr) return false;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    const std::size_t nl = text.rfind('\n', at);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // A CR inside the line may hide the marker or reveal it.
    if (base::EqualFold(base::TrimSpace(tuikit::CarriageReturnLine(line)), kDiffMarker)) {
      return true;
    }
    from = end + 1;
  }
  return false;
}

std::vector<RenderedRow> renderACPDiffPanelRows(std::string_view blockID, std::string_view text,
                                                int width, const BlockRenderContext& ctx) {
  // Diff rows are rendered as a body that is not failed, with the width reduced by 2 and kept at
  // least 1.
  return rowsOf(blockID, renderACPToolPanelBody(text, std::max(width - 2, 1), false, ctx), "",
                false);
}

std::vector<std::string> renderACPToolPanelBody(std::string_view text, int width, bool failed,
                                                const BlockRenderContext& ctx) {
  // A failed call's first piece of each line takes kPanelErrorLead. Continuation pieces always
  // take kPanelBodyLead.
  const std::string_view lead = failed ? kPanelErrorLead : kPanelBodyLead;
  const int leadWidth = base::term::Width(lead);
  std::vector<std::string> out;
  for (const std::string& line : splitLines(text)) {
    // The style is chosen per source line, so every wrapped piece of a diff line keeps its add or
    // remove colour. Each piece is padded to the full width.
    const base::term::Style style = toolPanelLineStyle(line, failed, ctx).Width(width);
    // An empty line still renders as its lead, which keeps blank lines visible in the panel.
    if (line.empty()) {
      out.push_back(style.Render(lead));
      continue;
    }
    bool first = true;
    for (const std::string& piece :
         base::term::graphemeHardWrap(line, std::max(width - leadWidth, 1))) {
      out.push_back(style.Render(std::string(first ? lead : kPanelBodyLead) +
                                 tuikit::stripBrokenOSC8(piece)));
      first = false;
    }
  }
  return out;
}

base::term::Style toolPanelLineStyle(std::string_view line, bool failed,
                                     const BlockRenderContext& ctx) {
  const tuikit::Theme& theme = ctx.Theme;
  // Failure overrides every diff colour.
  if (failed) return theme.Tokens().ToolError;
  const std::string t = base::TrimSpace(line);
  const std::string_view v = t;
  // Lines are trimmed before the tests, so indented "+x" counts as an added line. "+++" and "---"
  // are checked before "+" and "-", so file headers are not coloured as added or removed lines.
  if (v.starts_with("+++") || v.starts_with("---")) return theme.DiffHeaderStyle();
  if (v.starts_with("@@")) return theme.DiffHunkStyle();
  if (v.starts_with("+")) return tuikit::withBg(tuikit::fgStyle(theme.DiffAddFg), theme.DiffAddBg);
  if (v.starts_with("-")) {
    return tuikit::withBg(tuikit::fgStyle(theme.DiffRemoveFg), theme.DiffRemoveBg);
  }
  if (base::EqualFold(v, kDiffMarker)) return tuikit::quietStyle(theme, theme.MutedText);
  return theme.Tokens().ToolOutput;
}

std::vector<RenderedRow> renderACPToolHeaderRows(std::string_view blockID, int width, bool expanded,
                                                 const SubagentEvent& event,
                                                 const BlockRenderContext& ctx) {
  // The header drops the output and the done and error states. It is always shown as expandable,
  // with the given expanded state.
  toolEventViewModel vm = buildToolEventViewModel(event);
  vm.Output.clear();
  vm.Done = false;
  vm.Err = false;
  vm.Expandable = true;
  vm.Expanded = expanded;
  const std::string id = base::TrimSpace(event.CallID);
  // The click token "acp_tool_panel:" plus the trimmed call id is set only when that id is
  // non-empty.
  vm.ClickToken = id.empty() ? "" : "acp_tool_panel:" + id;
  return renderToolEventViewModelLines(blockID, width, vm, ctx.Theme);
}

std::vector<RenderedRow> renderACPToolDetailRows(std::string_view blockID, std::string_view lead,
                                                 std::string_view text, int width,
                                                 const base::term::Style& style) {
  // Text that is blank after carriage returns are applied and it is trimmed yields no rows at all.
  const std::string t = base::TrimSpace(tuikit::ApplyCarriageReturns(text));
  if (t.empty()) return {};
  // The lead is right-trimmed and given one space. Later rows are indented by that lead's display
  // width.
  const std::string first = std::string(base::TrimRightSpace(lead)) + " ";
  const int leadWidth = base::term::Width(first);
  const std::string indent(static_cast<std::size_t>(leadWidth), ' ');
  const base::term::Style padded = style.Width(width);
  std::vector<RenderedRow> rows;
  for (const std::string& line : wrapACPToolDetailText(t, std::max(width - leadWidth, 1))) {
    // Plain keeps the unstyled lead and text. Styled is the same text padded to the width.
    std::string plain = (rows.empty() ? first : indent) + line;
    rows.push_back({.Styled = padded.Render(plain),
                    .Plain = std::move(plain),
                    .BlockID = std::string(blockID),
                    .ClickToken = "",
                    .PreWrapped = false});
  }
  return rows;
}

std::vector<std::string> wrapACPToolDetailText(std::string_view text, int width) {
  // A non-positive width, or text with no non-blank line, returns the text unchanged as one line.
  if (width <= 0) return {std::string(text)};
  std::vector<std::string> lines;
  for (const std::string& line : splitLines(text)) {
    const std::string t = base::TrimSpace(line);
    if (t.empty()) continue;
    std::vector<std::string> pieces = wrapToolOutputText(t, width);
    // If wrapping yields nothing, the trimmed line is kept as it is.
    if (pieces.empty()) {
      lines.push_back(t);
      continue;
    }
    for (std::string& p : pieces) lines.push_back(std::move(p));
  }
  if (lines.empty()) return {std::string(text)};
  const auto n = static_cast<int>(lines.size());
  if (n <= kDetailMaxLines) return lines;
  // Longer results keep kDetailMaxLines - 1 lines and add a count line. For n lines, that line
  // reads "… n - (kDetailMaxLines - 1) more lines".
  lines.resize(kDetailMaxLines - 1);
  lines.push_back("… " + std::to_string(n - (kDetailMaxLines - 1)) + " more lines");
  return lines;
}

std::string compactACPToolInline(std::string_view args, int width) {
  // Every run of whitespace, newlines included, collapses to a single space.
  const std::string text = base::Join(base::Fields(args), " ");
  if (text.empty()) return "";
  // The limit is the width less 12, kept between kInlineArgsMin and kInlineArgsMax. For example,
  // width 50 gives 38 before those bounds are applied.
  const int limit = std::min(std::max(width - 12, kInlineArgsMin), kInlineArgsMax);
  if (base::term::Width(text) <= limit) return text;
  return truncateTailDisplay(text, limit);
}

std::string normalizeACPToolInline(std::string_view args) {
  // Unlike compactACPToolInline, inner newlines are kept. Only carriage returns become newlines,
  // and the ends are trimmed.
  return base::TrimSpace(base::ReplaceAll(base::ReplaceAll(args, "\r\n", "\n"), "\r", "\n"));
}

}  // namespace nuvrel::tui::tuiapp
