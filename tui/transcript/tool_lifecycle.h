#pragma once
// The rows of one tool call over its life: which of its events speak for
// it (the start, the running output, the final result), which layout draws
// it, and the wording of its "• Action detail" header.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/blocks/blocks.h"
#include "tui/transcript/transcript_header.h"

namespace nuvrel::tui::tuiapp {

// The rows of the call whose run of events starts at `index`, and the
// index of the run's last event (`index` itself when there is no tool
// event there).
struct toolLifecycleRows {
  std::vector<RenderedRow> rows{};
  int last = 0;
};
toolLifecycleRows renderACPToolLifecycleRows(std::string_view blockID,
                                             const std::vector<SubagentEvent>& events, int index,
                                             int width, const BlockRenderContext& ctx,
                                             const acpTranscriptRenderOptions& opts);

// The index of the last event of the call's run starting at `index`: the
// tool events right after it with the same call id.
int toolLifecycleLast(const std::vector<SubagentEvent>& events, int index);

// A call known only by its final event. A short one-line result stays on
// the compact row; a longer one goes under it.
std::vector<RenderedRow> renderACPStandaloneFinalToolRows(std::string_view blockID, int width,
                                                          const SubagentEvent& event,
                                                          const BlockRenderContext& ctx,
                                                          const acpTranscriptRenderOptions& opts);

// The running output until there is a final event, then its output
// ("completed" for a blank success) and its error flag.
std::pair<std::string, bool> acpToolPanelText(std::string_view runningOutput, bool hasFinal,
                                              const SubagentEvent& final);
// A failure always has a panel; a call that merely completed has none.
bool shouldRenderACPToolPanel(std::string_view text, bool failed);
// The start event with what the final event knows of the call laid over it.
SubagentEvent toolLifecycleHeaderEvent(bool hasFinal, const SubagentEvent& start,
                                       const SubagentEvent& final);

std::vector<RenderedRow> renderACPStandardToolLifecycleRows(
    std::string_view blockID, std::string_view callID, std::string_view text, int width,
    bool failed, bool hasFinal, const SubagentEvent& event, const BlockRenderContext& ctx,
    bool fullOutput);
std::vector<RenderedRow> renderACPTerminalLifecycleRows(
    std::string_view blockID, std::string_view callID, std::string_view text, int width,
    bool failed, bool expanded, const SubagentEvent& event, const BlockRenderContext& ctx,
    bool hasFinal, bool fullOutput, const acpTranscriptRenderOptions& opts);
std::vector<RenderedRow> renderACPMutationLifecycleRows(
    std::string_view blockID, std::string_view callID, std::string_view text, int width,
    bool failed, bool expanded, const SubagentEvent& event, const BlockRenderContext& ctx,
    const acpTranscriptRenderOptions& opts);

std::string standardToolLifecycleHeader(bool failed, const SubagentEvent& event);
// "✗ Rejected command" or "✗ Denied NAME args" for a call that never ran
// (its Refusal set); empty for any other.
std::string refusedLifecycleHeader(const SubagentEvent& event);
// "• Waiting for approval: command" for an unfinished call that waits for
// its approval (AwaitingApproval); empty for any other.
std::string waitingLifecycleHeader(const SubagentEvent& event);
// The refused header, else the waiting one: what every header function
// below gives first, so a call that has not run is never headed as run.
std::string notRunLifecycleHeader(const SubagentEvent& event);
// "• Verb detail", with " failed" after the verb for a failure.
std::string standardVerbLifecycleHeader(std::string_view verb, std::string_view detail,
                                        bool failed);
// "• Write handle: input" from the task fields, else from the arguments.
std::string taskWriteLifecycleHeader(bool failed, const SubagentEvent& event);
// "• Ran command" ("• Running command" while the event's CommandRunning
// says the command has not ended), "• Spawned agent", or "• NAME args".
std::string terminalLifecycleHeader(const SubagentEvent& event);
// "• Patched path", "• Write failed path", or "• NAME args".
std::string mutationLifecycleHeader(bool failed, const SubagentEvent& event);
// One line that only repeats the call's arguments.
bool mutationPanelTextIsHeaderOnly(std::string_view text, const SubagentEvent& event);

bool isExecuteToolKind(std::string_view kind);
// The command, prefixed with the tool's name when the name is not the
// command's own executable (nor a shell).
std::string executeToolCommandDisplay(std::string_view name, std::string_view args);
bool shouldPrefixExecuteToolName(std::string_view name, std::string_view args);
// The first command word of a shell command, unquoted; empty when none.
std::string firstShellExecutableToken(std::string_view command);

}  // namespace nuvrel::tui::tuiapp
