/*
 * Turns the run of transcript tool events that share one call ID into rendered rows and reports
 * the run's last index, so the caller resumes after it. renderACPToolLifecycleRows picks a start
 * event, the final renderable done event and the latest running output, then routes to a compact,
 * generic panel, standard, terminal or mutation layout by options and tool kind. Each layout takes
 * its header from a *LifecycleHeader function, where a refusal or pending approval replaces the
 * normal text, and its body from acpToolPanelText. Per-call expansion and full-output state come
 * from option callbacks, absent callbacks meaning expanded and not full.
 */
#include "tui/transcript/tool_lifecycle.h"

#include <algorithm>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "sdk/displaypolicy/displaypolicy.h"
#include "tui/narrative/narrative_blocks.h"
#include "tui/transcript/event_log.h"
#include "tui/transcript/shell_style.h"
#include "tui/transcript/terminal_panel.h"
#include "tui/transcript/tool_display.h"
#include "tui/transcript/tool_panels.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {
namespace {

using base::EqualFold;
using base::TrimSpace;
using Rows = std::vector<RenderedRow>;

// Header arguments are cut here whatever the row width: at most 72 cells.
constexpr int kHeaderArgsWidth = 84;

// Ties header and panel rows to one call: " c1 " gives "acp_tool_panel:c1", and a blank ID gives
// no token.
std::string toolPanelToken(std::string_view callID) {
  const std::string id = TrimSpace(callID);
  return id.empty() ? "" : "acp_tool_panel:" + id;
}

// Moves the rows of `more` onto the end of `rows`, keeping their order.
void append(Rows& rows, Rows more) {
  for (RenderedRow& r : more) rows.push_back(std::move(r));
}

// With no callback set, every panel counts as expanded.
bool panelExpanded(const acpTranscriptRenderOptions& opts, const std::string& callID) {
  return !opts.ToolPanelExpanded || opts.ToolPanelExpanded(callID);
}

// With no callback set, no panel shows full output.
bool panelFullOutput(const acpTranscriptRenderOptions& opts, const std::string& callID) {
  return opts.ToolPanelFullOutput && opts.ToolPanelFullOutput(callID);
}

base::term::Style resultStyle(bool failed, const BlockRenderContext& ctx) {
  const tuikit::Theme& theme = ctx.Theme;
  return failed ? tuikit::fgStyle(theme.Error) : tuikit::quietStyle(theme, theme.HelpHintFg);
}

std::string_view resultLead(bool failed) {
  return failed ? "✗ " : "✓ ";
}

// Every lifecycle header carries the call's panel token, so the header row is tied to that call's
// panel.
RenderedRow headerRow(std::string_view blockID, std::string_view header, int width,
                      std::string_view callID, const BlockRenderContext& ctx) {
  return renderACPTranscriptHeaderRow(blockID, header, width, toolPanelToken(callID), ctx);
}

// Layout used when ToolLifecycleLayout is off. The start's rows come first, then the latest
// running output on a quiet "· " row, then the final result on a ✓ or ✗ row. An empty successful
// result reads "completed", while an empty failed one adds no row.
Rows compactLayout(std::string_view blockID, int width, const SubagentEvent& start,
                   const std::string& running, const SubagentEvent* final,
                   const BlockRenderContext& ctx) {
  Rows rows = renderParticipantTurnToolRows(blockID, width, start, ctx);
  if (!running.empty()) {
    append(rows, renderACPToolDetailRows(blockID, "· ", running, width,
                                         tuikit::quietStyle(ctx.Theme, ctx.Theme.HelpHintFg)));
  }
  if (final != nullptr) {
    std::string text = TrimSpace(final->Output);
    if (text.empty() && !final->Err) text = "completed";
    if (!text.empty()) {
      append(rows, renderACPToolDetailRows(blockID, resultLead(final->Err), text, width,
                                           resultStyle(final->Err, ctx)));
    }
  }
  return rows;
}

// Generic tools. A tool collapsed by default stays a single final row until expanded, unless the
// final disables grouping. Text that does not merit a panel collapses the call into one header
// event merged from start and final.
Rows panelLayout(std::string_view blockID, std::string_view callID, int width, bool expanded,
                 const SubagentEvent& start, const std::string& running, const SubagentEvent* final,
                 const BlockRenderContext& ctx, const acpTranscriptRenderOptions& opts) {
  if (final != nullptr && !final->DisableGrouping && shouldDefaultCollapseToolPanel(final->Name) &&
      !expanded) {
    return renderParticipantTurnToolRows(blockID, width, *final, ctx);
  }
  // Stands in for a missing final so the calls below can take a reference; both ignore it when no
  // final exists.
  const SubagentEvent none{};
  const auto [text, failed] = acpToolPanelText(running, final != nullptr, final ? *final : none);
  if (!shouldRenderACPToolPanel(text, failed)) {
    return renderParticipantTurnToolRows(
        blockID, width, toolLifecycleHeaderEvent(final != nullptr, start, final ? *final : none),
        ctx);
  }
  Rows rows = renderACPToolHeaderRows(blockID, width, expanded, start, ctx);
  if (expanded) {
    // A final's non-blank name takes precedence because the start may carry only a provisional
    // one.
    const std::string name =
        final != nullptr && !base::IsBlank(final->Name) ? final->Name : start.Name;
    append(rows, renderACPToolPanelRows(blockID, callID, name, text, width, failed, ctx, opts));
  }
  return rows;
}

bool isNamed(const SubagentEvent& event, std::string_view name) {
  return EqualFold(TrimSpace(event.Name), name);
}

}  // namespace

// Returns index unchanged when it is out of range, not a tool event, or has a blank call ID.
// Otherwise it extends over directly following tool events whose trimmed ID matches: IDs [a, " a",
// b] from 0 give 1. Any other event ends the run.
int toolLifecycleLast(const std::vector<SubagentEvent>& events, int index) {
  const int n = static_cast<int>(events.size());
  if (index < 0 || index >= n || events[index].Kind != SubagentEventKind::Tool) return index;
  const std::string id = TrimSpace(events[index].CallID);
  if (id.empty()) return index;
  int last = index;
  while (last + 1 < n && events[last + 1].Kind == SubagentEventKind::Tool &&
         TrimSpace(events[last + 1].CallID) == id) {
    ++last;
  }
  return last;
}

toolLifecycleRows renderACPToolLifecycleRows(std::string_view blockID,
                                             const std::vector<SubagentEvent>& events, int index,
                                             int width, const BlockRenderContext& ctx,
                                             const acpTranscriptRenderOptions& opts) {
  const int n = static_cast<int>(events.size());
  if (index < 0 || index >= n || events[index].Kind != SubagentEventKind::Tool) {
    // Empty rows with last = index so the caller moves past a non-tool event.
    return {.last = index};
  }
  const SubagentEvent& first = events[index];
  const std::string id = TrimSpace(first.CallID);
  // An event without a call ID cannot be grouped and is drawn alone, or skipped when it should not
  // render.
  if (id.empty()) {
    if (!shouldRenderToolEvent(first)) return {.last = index};
    return {.rows = renderParticipantTurnToolRows(blockID, width, first, ctx), .last = index};
  }
  const int last = toolLifecycleLast(events, index);
  toolLifecycleRows out{.last = last};

  // The start speaks for the call's beginning: its first event, or the first
  // one still running when the run opens with an already finished one.
  SubagentEvent start = first;
  // When every event of the run is done, start stays the first event and still reads as done.
  if (first.Done && last > index) {
    for (int i = index; i <= last; ++i) {
      if (!events[i].Done) {
        start = events[i];
        break;
      }
    }
  }
  const SubagentEvent* final = nullptr;
  std::string running;
  // The command runs until an end of the call says it no longer does.
  bool commandRunning = true;
  // final becomes the last done event that should render, commandRunning follows the last done
  // event whether it renders or not, and running keeps the trimmed output of the latest unfinished
  // event with output. For events [running "a", running "b", done] this gives running "b" and that
  // done event as final.
  for (int i = index; i <= last; ++i) {
    const SubagentEvent& e = events[i];
    if (e.Done && shouldRenderToolEvent(e)) final = &e;
    if (e.Done) commandRunning = e.CommandRunning;
    if (!e.Done && !base::IsBlank(e.Output)) running = TrimSpace(e.Output);
  }
  // A call reported only on completion is drawn like any other: a header
  // from its arguments and a result.
  const bool singleDone = last == index && first.Done && !base::IsBlank(first.Args);
  // Start is cleared of Done and Output so it reads as a beginning and skips the standalone branch
  // below; final stays null when the event should not render.
  if (singleDone) {
    final = shouldRenderToolEvent(first) ? &first : nullptr;
    start.Done = false;
    start.Output.clear();
  }
  // A start still done here means no unfinished event opened the call, or the lone event has no
  // arguments. Such runs, and nameless ones, are drawn from the final alone. With nothing
  // renderable the rows stay empty, but last still consumes the run.
  if ((start.Done && !singleDone) || base::IsBlank(start.Name)) {
    if (final != nullptr) {
      out.rows = renderACPStandaloneFinalToolRows(blockID, width, *final, ctx, opts);
    } else if (shouldRenderToolEvent(first)) {
      out.rows = renderParticipantTurnToolRows(blockID, width, first, ctx);
    }
    return out;
  }

  // Terminal kinds keep their arguments through normalizeACPToolInline; other kinds are compacted
  // to the row width.
  start.Args = isTerminalPanelToolKind(start.Name, start.ToolKind)
                   ? normalizeACPToolInline(start.Args)
                   : compactACPToolInline(start.Args, width);
  const bool expanded = panelExpanded(opts, start.CallID);
  const bool fullOutput = panelFullOutput(opts, start.CallID);
  if (!opts.ToolLifecycleLayout) {
    out.rows = compactLayout(blockID, width, start, running, final, ctx);
    return out;
  }

  const bool hasFinal = final != nullptr;
  const SubagentEvent none{};
  const SubagentEvent& fin = hasFinal ? *final : none;
  // The three special layouts exclude one another, in this order: a sub-agent task write or a
  // start that disables grouping takes the standard layout even when its tool is a terminal or
  // mutation kind.
  const bool standard = isSubagentTaskWriteEvent(events, index) || start.DisableGrouping;
  const bool terminal = !standard && isTerminalPanelToolKind(start.Name, start.ToolKind);
  const bool mutation =
      !standard && !terminal && isMutationPanelToolKind(start.Name, start.ToolKind);
  if (!standard && !terminal && !mutation) {
    out.rows = panelLayout(blockID, id, width, expanded, start, running, final, ctx, opts);
    return out;
  }
  const auto [text, failed] = acpToolPanelText(running, hasFinal, fin);
  SubagentEvent header = toolLifecycleHeaderEvent(hasFinal, start, fin);
  // Shown as running until a done event says otherwise; with no done event at all it stays true.
  header.CommandRunning = commandRunning;
  if (standard) {
    out.rows = renderACPStandardToolLifecycleRows(blockID, id, text, width, failed, hasFinal,
                                                  header, ctx, fullOutput);
  } else if (terminal) {
    out.rows = renderACPTerminalLifecycleRows(blockID, id, text, width, failed, expanded, header,
                                              ctx, hasFinal, fullOutput, opts);
  } else {
    out.rows = renderACPMutationLifecycleRows(blockID, id, text, width, failed, expanded, header,
                                              ctx, opts);
  }
  return out;
}

// Draws a finished call that has no start event. The checks run in order: standard layout for task
// writes or ungrouped events, then, when the text merits a panel, terminal, mutation, collapsed or
// generic panel layouts. Otherwise the text is placed inline or on its own row. Without the
// lifecycle layout only that last step applies.
std::vector<RenderedRow> renderACPStandaloneFinalToolRows(std::string_view blockID, int width,
                                                          const SubagentEvent& event,
                                                          const BlockRenderContext& ctx,
                                                          const acpTranscriptRenderOptions& opts) {
  const std::string text = TrimSpace(event.Output);
  const bool lifecycle = opts.ToolLifecycleLayout;
  if (lifecycle && (isTaskWritePanelEvent(event) || event.DisableGrouping)) {
    return renderACPStandardToolLifecycleRows(blockID, event.CallID, text, width, event.Err, true,
                                              event, ctx, panelFullOutput(opts, event.CallID));
  }
  if (lifecycle && shouldRenderACPToolPanel(text, event.Err)) {
    const bool expanded = panelExpanded(opts, event.CallID);
    if (isTerminalPanelToolKind(event.Name, event.ToolKind)) {
      return renderACPTerminalLifecycleRows(blockID, event.CallID, text, width, event.Err, expanded,
                                            event, ctx, true, panelFullOutput(opts, event.CallID),
                                            opts);
    }
    if (isMutationPanelToolKind(event.Name, event.ToolKind)) {
      return renderACPMutationLifecycleRows(blockID, event.CallID, text, width, event.Err, expanded,
                                            event, ctx, opts);
    }
    if (shouldDefaultCollapseToolPanel(event.Name) && !expanded) {
      return renderParticipantTurnToolRows(blockID, width, event, ctx);
    }
    Rows rows = renderACPToolHeaderRows(blockID, width, expanded, event, ctx);
    if (expanded) {
      append(rows, renderACPToolPanelRows(blockID, event.CallID, event.Name, text, width, event.Err,
                                          ctx, opts));
    }
    return rows;
  }
  // Half the row width, at least 24: width 100 gives 50, width 30 gives 24. One line within that
  // stays on the tool's own row. Longer or multi-line text goes on a ✓ or ✗ row under a bare
  // header carrying only the name and the done and error flags.
  const int inlineWidth = std::max(width / 2, 24);
  const bool isInline =
      text.find_first_of("\r\n") == std::string::npos && base::term::Width(text) <= inlineWidth;
  if (!text.empty() && !isInline) {
    const SubagentEvent bare{
        .Kind = SubagentEventKind::Tool, .Name = event.Name, .Done = true, .Err = event.Err};
    Rows rows = renderParticipantTurnToolRows(blockID, width, bare, ctx);
    append(rows, renderACPToolDetailRows(blockID, resultLead(event.Err), text, width,
                                         resultStyle(event.Err, ctx)));
    return rows;
  }
  return renderParticipantTurnToolRows(blockID, width, event, ctx);
}

// Before a final exists the text is the trimmed running output and never failed. After it, the
// trimmed final output is used, "completed" when empty without error, with the error flag taken
// from the final.
std::pair<std::string, bool> acpToolPanelText(std::string_view runningOutput, bool hasFinal,
                                              const SubagentEvent& final) {
  if (!hasFinal) return {TrimSpace(runningOutput), false};
  std::string text = TrimSpace(final.Output);
  if (text.empty() && !final.Err) text = "completed";
  return {std::move(text), final.Err};
}

// Empty text merits a panel only on failure, and "completed" in any case only on failure. Any
// other text always does.
bool shouldRenderACPToolPanel(std::string_view text, bool failed) {
  const std::string t = TrimSpace(text);
  if (t.empty()) return failed;
  return failed || !EqualFold(t, "completed");
}

// A copy of start, refined by the final: approval is cleared, and each listed field the final
// fills in replaces the start's, trimmed. The final's arguments are reformatted by the merged name
// and kind, non-terminal ones cut to kHeaderArgsWidth rather than the row width. Done and Output
// remain the start's.
SubagentEvent toolLifecycleHeaderEvent(bool hasFinal, const SubagentEvent& start,
                                       const SubagentEvent& final) {
  SubagentEvent out = start;
  if (!hasFinal) return out;
  out.AwaitingApproval = false;  // it was answered
  for (auto field : {&SubagentEvent::Name, &SubagentEvent::ToolKind, &SubagentEvent::TaskID,
                     &SubagentEvent::TaskAction, &SubagentEvent::TaskInput,
                     &SubagentEvent::TaskTargetKind, &SubagentEvent::Refusal}) {
    if (!base::IsBlank(final.*field)) out.*field = TrimSpace(final.*field);
  }
  if (!base::IsBlank(final.Args)) {
    out.Args = isTerminalPanelToolKind(out.Name, out.ToolKind)
                   ? normalizeACPToolInline(final.Args)
                   : compactACPToolInline(final.Args, kHeaderArgsWidth);
  }
  return out;
}

// Once final with full output on, the whole text goes in a full terminal panel. Otherwise the text
// is summarized. A blank summary shows nothing while running or after a failure, and "completed"
// after success.
std::vector<RenderedRow> renderACPStandardToolLifecycleRows(
    std::string_view blockID, std::string_view callID, std::string_view text, int width,
    bool failed, bool hasFinal, const SubagentEvent& event, const BlockRenderContext& ctx,
    bool fullOutput) {
  const std::string token = toolPanelToken(callID);
  Rows rows{headerRow(blockID, standardToolLifecycleHeader(failed, event), width, callID, ctx)};
  if (hasFinal && fullOutput) {
    append(rows, renderACPFullTerminalPanelRows(blockID, callID, text, width, failed, ctx, token));
    return rows;
  }
  std::string summary = summarizeACPToolPanelText(text, hasFinal);
  if (base::IsBlank(summary)) {
    if (!hasFinal || failed) return rows;
    summary = "completed";
  }
  append(rows, renderACPTerminalPanelRows(blockID, callID, summary, width, failed, ctx, token));
  return rows;
}

// A spawn with no output yet shows a waiting line, so its panel opens before the sub-agent
// answers. Collapsed calls, or text not meriting a panel, keep only the header, and the summarized
// panel is labelled with the semantic tool name.
std::vector<RenderedRow> renderACPTerminalLifecycleRows(
    std::string_view blockID, std::string_view callID, std::string_view text_in, int width,
    bool failed, bool expanded, const SubagentEvent& event, const BlockRenderContext& ctx,
    bool hasFinal, bool fullOutput, const acpTranscriptRenderOptions& opts) {
  const bool spawn = isNamed(event, "SPAWN");
  SubagentEvent shown = event;
  // The full view heads a spawn with its whole request, not the cut one.
  if (fullOutput && spawn && !base::IsBlank(event.FullArgs)) shown.Args = TrimSpace(event.FullArgs);
  Rows rows{headerRow(blockID, terminalLifecycleHeader(shown), width, callID, ctx)};
  std::string text = TrimSpace(text_in);
  if (text.empty() && !hasFinal && spawn) text = "(wait subagent output)";
  if (!expanded || !shouldRenderACPToolPanel(text, failed)) return rows;
  if (hasFinal && fullOutput) {
    append(rows, renderACPFullTerminalPanelRows(blockID, callID, text, width, failed, ctx,
                                                toolPanelToken(callID)));
    return rows;
  }
  append(rows,
         renderACPToolPanelRows(
             blockID, callID, sdk::displaypolicy::SemanticToolName(event.Name, event.ToolKind),
             summarizeACPToolPanelText(text, hasFinal), width, failed, ctx, opts));
  return rows;
}

// A failure adds its message on a "  └ " row unless it is empty or repeats the arguments, and
// never opens a panel. Success opens one only when expanded and the text is more than the header's
// own arguments.
std::vector<RenderedRow> renderACPMutationLifecycleRows(
    std::string_view blockID, std::string_view callID, std::string_view text, int width,
    bool failed, bool expanded, const SubagentEvent& event, const BlockRenderContext& ctx,
    const acpTranscriptRenderOptions& opts) {
  Rows rows{headerRow(blockID, mutationLifecycleHeader(failed, event), width, callID, ctx)};
  if (failed) {
    const std::string t = TrimSpace(text);
    if (!t.empty() && t != TrimSpace(event.Args)) {
      append(rows,
             renderACPToolDetailRows(blockID, "  └ ", t, width, tuikit::fgStyle(ctx.Theme.Error)));
    }
    return rows;
  }
  if (expanded && shouldRenderACPToolPanel(text, false) &&
      !mutationPanelTextIsHeaderOnly(text, event)) {
    append(rows,
           renderACPToolPanelRows(blockID, callID, event.Name, text, width, false, ctx, opts));
  }
  return rows;
}

namespace {

// What a header that does not say how the call ran names: the command alone
// for a shell, as its "Ran" header would have it, else the name and args.
std::string notRunHeaderDetail(const SubagentEvent& event) {
  // A nameless event reads "TOOL", and an empty detail falls back to the name. A BASH event with
  // "npm test" gives "npm test", because bash is never prefixed.
  const std::string name = firstTrimmed({event.Name, "TOOL"});
  const std::string args = TrimSpace(event.Args);
  std::string detail = base::ToUpper(name) == "BASH" || isExecuteToolKind(event.ToolKind)
                           ? executeToolCommandDisplay(name, args)
                           : TrimSpace(name + " " + args);
  return detail.empty() ? name : detail;
}

}  // namespace

// "rejected", matched without case, reads "Rejected"; any other non-blank refusal reads "Denied".
std::string refusedLifecycleHeader(const SubagentEvent& event) {
  const std::string refusal = base::ToLower(TrimSpace(event.Refusal));
  if (refusal.empty()) return "";
  const std::string word = refusal == "rejected" ? "Rejected" : "Denied";
  return std::string(kRefusedHeaderLead) + word + " " + notRunHeaderDetail(event);
}

// Only a call still awaiting approval and not yet done gets this header.
std::string waitingLifecycleHeader(const SubagentEvent& event) {
  if (!event.AwaitingApproval || event.Done) return "";
  return std::string(kAwaitingApprovalHeader) + " " + notRunHeaderDetail(event);
}

// A refusal outranks a pending approval.
std::string notRunLifecycleHeader(const SubagentEvent& event) {
  if (std::string refused = refusedLifecycleHeader(event); !refused.empty()) return refused;
  return waitingLifecycleHeader(event);
}

// Routing uses the semantic name, but the final fallback verb is the raw name, then the kind, then
// "Tool". BASH and SPAWN are handed to the terminal header, and PATCH and WRITE to the mutation
// header, with the semantic name put in place of the raw one.
std::string standardToolLifecycleHeader(bool failed, const SubagentEvent& event) {
  if (std::string refused = notRunLifecycleHeader(event); !refused.empty()) return refused;
  const std::string s = sdk::displaypolicy::SemanticToolName(event.Name, event.ToolKind);
  const std::string upper = base::ToUpper(TrimSpace(s));
  if (upper == "RG" || upper == "FIND" || upper == "SEARCH") {
    return standardVerbLifecycleHeader("Search", event.Args, failed);
  }
  if (upper == "LIST") return standardVerbLifecycleHeader("List", event.Args, failed);
  if (upper == "READ") return standardVerbLifecycleHeader("Read", event.Args, failed);
  if (upper == "GLOB") return standardVerbLifecycleHeader("Glob", event.Args, failed);
  if (upper == "TASK") {
    if (taskEventAction(event) == "write") return taskWriteLifecycleHeader(failed, event);
    return standardVerbLifecycleHeader("Task", event.Args, failed);
  }
  SubagentEvent renamed = event;
  renamed.Name = s;
  if (upper == "BASH" || upper == "SPAWN") return terminalLifecycleHeader(renamed);
  if (upper == "PATCH" || upper == "WRITE") return mutationLifecycleHeader(failed, renamed);
  return standardVerbLifecycleHeader(firstTrimmed({event.Name, event.ToolKind, "Tool"}), event.Args,
                                     failed);
}

// Verb "Read", detail "a.txt" and failed give "• Read failed a.txt". A blank verb reads "Tool",
// and a blank detail leaves only the verb part.
std::string standardVerbLifecycleHeader(std::string_view verb_in, std::string_view detail_in,
                                        bool failed) {
  std::string verb = TrimSpace(verb_in);
  if (verb.empty()) verb = "Tool";
  const std::string detail = TrimSpace(detail_in);
  std::string out = "• " + verb + (failed ? " failed" : "");
  return detail.empty() ? out : out + " " + detail;
}

// Without TaskInput the text after the action is read. A part before its first colon that is a
// displayable handle fills a missing handle, and the rest after the colon becomes the input;
// otherwise all of it is the input. "bob" and "hi" join as "bob: hi", and a lone handle or input
// stands alone.
std::string taskWriteLifecycleHeader(bool failed, const SubagentEvent& event) {
  std::string handle = taskHandleDisplay(event.TaskID);
  std::string input = normalizeTaskWriteDisplayInput(event.TaskInput);
  if (input.empty()) {
    const std::string rest = splitTaskAction(event.Args).second;
    const std::size_t colon = rest.find(':');
    const std::string named =
        colon == std::string::npos ? "" : taskHandleDisplay(rest.substr(0, colon));
    if (!named.empty()) {
      if (handle.empty()) handle = named;
      input = normalizeTaskWriteDisplayInput(rest.substr(colon + 1));
    } else {
      input = normalizeTaskWriteDisplayInput(rest);
    }
  }
  std::string detail = handle.empty() || input.empty() ? handle + input : handle + ": " + input;
  return standardVerbLifecycleHeader("Write", detail, failed);
}

// BASH with no arguments reads "• Ran bash" or "• Running bash". Spawn arguments pass through
// SanitizeSpawnHeaderArgs, and execute-kind tools show their command. Any other tool reads "• name
// args", whatever its running state.
std::string terminalLifecycleHeader(const SubagentEvent& event) {
  if (std::string refused = notRunLifecycleHeader(event); !refused.empty()) return refused;
  const std::string name = firstTrimmed({event.Name, "TOOL"});
  const std::string upper = base::ToUpper(name);
  const std::string args = TrimSpace(event.Args);
  // A command is headed as run only once it has ended, in the background too.
  const std::string ran = event.CommandRunning ? "• Running " : "• Ran ";
  if (upper == "BASH") return ran + (args.empty() ? "bash" : args);
  if (upper == "SPAWN") {
    const std::string a = sdk::displaypolicy::SanitizeSpawnHeaderArgs(args);
    return a.empty() ? "• Spawned" : "• Spawned " + a;
  }
  if (isExecuteToolKind(event.ToolKind)) {
    const std::string c = executeToolCommandDisplay(name, args);
    return ran + (c.empty() ? "bash" : c);
  }
  return args.empty() ? "• " + name : "• " + name + " " + args;
}

// Blank arguments fall back to the lowercased name: a failed PATCH without arguments reads "•
// Patch failed patch". Names other than PATCH and WRITE are shown upper-cased.
std::string mutationLifecycleHeader(bool failed, const SubagentEvent& event) {
  if (std::string refused = notRunLifecycleHeader(event); !refused.empty()) return refused;
  const std::string n = base::ToUpper(TrimSpace(event.Name));
  std::string d = TrimSpace(event.Args);
  if (d.empty()) d = base::ToLower(n);
  if (n == "PATCH") return (failed ? "• Patch failed " : "• Patched ") + d;
  if (n == "WRITE") return (failed ? "• Write failed " : "• Wrote ") + d;
  return "• " + n + " " + d;
}

// True only for a single line equal to the arguments, ignoring case; empty text is not
// header-only.
bool mutationPanelTextIsHeaderOnly(std::string_view text, const SubagentEvent& event) {
  const std::string t = TrimSpace(text);
  return !t.empty() && t.find_first_of("\r\n") == std::string::npos &&
         EqualFold(t, TrimSpace(event.Args));
}

bool isExecuteToolKind(std::string_view kind) {
  return EqualFold(TrimSpace(kind), "execute");
}

// Name "npm" with "test" gives "npm test", while name "make" with "make test" gives "make test",
// since the command already starts with the name. With no arguments the name is returned.
std::string executeToolCommandDisplay(std::string_view name_in, std::string_view args_in) {
  const std::string name = TrimSpace(name_in);
  const std::string args = TrimSpace(args_in);
  if (args.empty()) return name;
  if (shouldPrefixExecuteToolName(name, args)) return TrimSpace(name + " " + args);
  return args;
}

// Names holding white space, and generic shell or tool names, are never prefixed. A command with
// no executable token is always prefixed.
bool shouldPrefixExecuteToolName(std::string_view name_in, std::string_view args) {
  const std::string name = TrimSpace(name_in);
  if (name.empty() || name.find_first_of(" \t\n\r") != std::string::npos) return false;
  const std::string lower = base::ToLower(name);
  for (const std::string_view shell : {"sh", "zsh", "bash", "fish", "tool", "execute"}) {
    if (lower == shell) return false;
  }
  const std::string first = firstShellExecutableToken(args);
  return first.empty() || !EqualFold(first, name);
}

// Returns the first token classed as a command, with quotes stripped from both ends: "\"git\"
// status" gives git. A command with no such token gives an empty string.
std::string firstShellExecutableToken(std::string_view command) {
  for (const shellCommandToken& t : shellCommandTokens(command)) {
    if (t.Class != shellTokenClass::Command) continue;
    std::string_view word = t.Text;
    while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
    return std::string(word);
  }
  return "";
}

}  // namespace nuvrel::tui::tuiapp
