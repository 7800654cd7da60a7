#pragma once
// The output panel under a tool call's header, in one of three forms: the
// tail of a terminal, a diff, or a framed drawer; the full terminal output;
// the "▸"/"▾" header of a call whose panel opens and closes; detail rows
// under a header; arguments squeezed onto one line. Lone carriage returns
// in output are progress overwrites: every form shows a line as the
// terminal would have left it.

#include <string>
#include <string_view>
#include <vector>

#include "base/term/style/style.h"
#include "tui/blocks/blocks.h"
#include "tui/transcript/transcript_header.h"

namespace nuvrel::tui::tuiapp {

inline constexpr int kTerminalTailRows = 5;
inline constexpr std::string_view kTerminalFirstLead = "  └ ";
inline constexpr std::string_view kTerminalLaterLead = "    ";
inline constexpr std::string_view kPanelBodyLead = "  ";
inline constexpr std::string_view kPanelErrorLead = "! ";
inline constexpr int kDrawerMinWidth = 20;
inline constexpr int kDrawerBodyInset = 6;
inline constexpr int kPanelSummaryLines = 5;
inline constexpr int kDetailMaxLines = 4;
inline constexpr int kInlineArgsMin = 16;
inline constexpr int kInlineArgsMax = 72;

// Draws the request with the options' RenderToolPanelRows (the block's
// panel cache) when there is one, else with renderUncached.
std::vector<RenderedRow> renderACPToolPanelRows(std::string_view blockID, std::string_view callID,
                                                std::string_view toolName, std::string_view text,
                                                int width, bool failed,
                                                const BlockRenderContext& ctx,
                                                const acpTranscriptRenderOptions& opts);

// A diff when the text carries the diff marker line and the call did not
// fail; else a terminal tail for BASH and SPAWN; else a drawer.
std::vector<RenderedRow> renderUncached(const toolPanelRenderRequest& req);

// The last five wrapped rows of the output, read from its end. Rows are
// pre-wrapped; the call id is not used.
std::vector<RenderedRow> renderACPTerminalPanelRows(std::string_view blockID,
                                                    std::string_view callID, std::string_view text,
                                                    int width, bool failed,
                                                    const BlockRenderContext& ctx,
                                                    std::string_view clickToken);
// Every non-blank output line, trimmed and hard-wrapped.
std::vector<RenderedRow> renderACPFullTerminalPanelRows(std::string_view blockID,
                                                        std::string_view callID,
                                                        std::string_view text, int width,
                                                        bool failed, const BlockRenderContext& ctx,
                                                        std::string_view clickToken);
std::vector<std::string> renderACPTerminalPanelBody(std::string_view text, int width, bool failed,
                                                    const BlockRenderContext& ctx);
std::vector<std::string> renderACPFullTerminalPanelBody(std::string_view text, int width,
                                                        bool failed, const BlockRenderContext& ctx);

// The lead quiet with its corner in the ToolIcon style, then the line.
std::string styleTerminalOutputLine(std::string_view lead, std::string_view line,
                                    const BlockRenderContext& ctx, const base::term::Style& style);

// The output's lines as left on screen, trimmed, blank ones dropped.
std::vector<std::string> nonEmptyToolOutputLines(std::string_view text);
// A running call: its last five non-empty lines, read from the end of the
// text. A finished call: all lines up to five, else the first two,
// "... +N lines" and the last two.
std::string summarizeACPToolPanelText(std::string_view text, bool hasFinal);

// Some trimmed line equals the diff marker, in any case.
bool isDiffPanelText(std::string_view text);
std::vector<RenderedRow> renderACPDiffPanelRows(std::string_view blockID, std::string_view text,
                                                int width, const BlockRenderContext& ctx);

// One styled line per wrapped piece, padded to `width`; "! " leads error lines.
std::vector<std::string> renderACPToolPanelBody(std::string_view text, int width, bool failed,
                                                const BlockRenderContext& ctx);
// Diff header, hunk, added and removed lines by their trimmed start; the
// diff marker quiet; other output in the ToolOutput style.
base::term::Style toolPanelLineStyle(std::string_view line, bool failed,
                                     const BlockRenderContext& ctx);

// The call's row as a collapsible header carrying "acp_tool_panel:<id>".
std::vector<RenderedRow> renderACPToolHeaderRows(std::string_view blockID, int width, bool expanded,
                                                 const SubagentEvent& event,
                                                 const BlockRenderContext& ctx);

// The text under a lead with a hanging indent, at most four lines.
std::vector<RenderedRow> renderACPToolDetailRows(std::string_view blockID, std::string_view lead,
                                                 std::string_view text, int width,
                                                 const base::term::Style& style);
std::vector<std::string> wrapACPToolDetailText(std::string_view text, int width);

// White space collapsed, cut to width - 12 cells (16 to 72).
std::string compactACPToolInline(std::string_view args, int width);
// Line breaks as "\n", trimmed; inner line breaks stay.
std::string normalizeACPToolInline(std::string_view args);

}  // namespace nuvrel::tui::tuiapp
