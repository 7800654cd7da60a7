#pragma once
// The back ends of the built-in slash commands: each runs its driver calls,
// posts its texts through the sender and returns the task result. A driver
// failure comes back as the command's friendly error, never as output.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "gateway/core/event.h"
#include "tui/driver/driver.h"
#include "tui/program/app_messages.h"
#include "tui/program/program_sender.h"

namespace nuvrel::tui::tuiapp {

// The shared ends of the back ends: printed output, a driver failure as the
// friendly error under the command's label, a text posted as one log chunk
// with its line feed (nothing without a sender), and the missing driver.
TaskResultMsg slashPrinted();
TaskResultMsg slashFailed(std::string_view label, const base::Error& err);
void slashPost(ProgramSender* sender, std::string text);
base::Error slashNoDriver();

TaskResultMsg slashHelpWithContext(const base::Context& ctx, driver::Driver* d,
                                   ProgramSender* sender);
TaskResultMsg slashNewWithContext(const base::Context& ctx, driver::Driver* d,
                                  ProgramSender* sender);
// Lists recent sessions without an id; with one, resumes it and replays it.
TaskResultMsg slashResumeWithContext(const base::Context& ctx, driver::Driver* d,
                                     ProgramSender* sender, std::string_view args);
TaskResultMsg slashStatusWithContext(const base::Context& ctx, driver::Driver* d,
                                     ProgramSender* sender);
TaskResultMsg slashConnectWithContext(const base::Context& ctx, driver::Driver* d,
                                      ProgramSender* sender, std::string_view args);
// The steps of a typed /connect after its words were read.
TaskResultMsg connectWithConfig(const base::Context& ctx, driver::Driver* d, ProgramSender* sender,
                                const driver::ConnectConfig& config);
TaskResultMsg slashModelWithContext(const base::Context& ctx, driver::Driver* d,
                                    ProgramSender* sender, std::string_view args);
TaskResultMsg slashSandboxWithContext(const base::Context& ctx, driver::Driver* d,
                                      ProgramSender* sender, std::string_view args);
TaskResultMsg slashApprovalWithContext(const base::Context& ctx, driver::Driver* d,
                                       ProgramSender* sender, std::string_view args);
TaskResultMsg slashCompactWithContext(const base::Context& ctx, driver::Driver* d,
                                      ProgramSender* sender, std::string_view args);

// "/<agent> prompt": starts the agent as a side sub-agent and follows its
// turn; without a prompt, the usage or "unknown command".
TaskResultMsg slashDynamicAgentWithContext(const base::Context& ctx,
                                           const std::shared_ptr<driver::Driver>& d,
                                           ProgramSender* sender, std::string_view name,
                                           std::string_view args);
// "@handle prompt": prompts that side sub-agent and follows its turn.
TaskResultMsg dispatchMentionCommandWithContext(const base::Context& ctx,
                                                const std::shared_ptr<driver::Driver>& d,
                                                ProgramSender* sender, std::string_view line);

// (alias, reasoning effort) of "alias [effort]".
std::pair<std::string, std::string> parseModelUseArgs(std::string_view args);

// Only the user's lines and the main conversation's final answers are
// redrawn on resume.
bool shouldReplayEventInTUIResume(const gateway::core::Event& event);
std::vector<gateway::core::EventEnvelope> resumeTranscriptReplayEvents(
    const std::vector<gateway::core::EventEnvelope>& envelopes);

// What the transcript says when a resumed session works in folder `now`,
// another than `before`, the one shown until then; "" when they are one
// folder or either is blank.
std::string resumedElsewhereNote(std::string_view before, std::string_view now);

// One SetStatusMsg from the snapshot; nothing without a sender.
void sendStatusUpdate(ProgramSender* sender, const driver::StatusSnapshot& status);
// The driver's status as a status update; a failure posts nothing.
void refreshStatusViaSendWithContext(const base::Context& ctx, driver::Driver* d,
                                     ProgramSender* sender);
// The command names anew, with the registered agents.
void refreshAgentSlashCommandsViaSendWithContext(const base::Context& ctx, driver::Driver* d,
                                                 ProgramSender* sender);

}  // namespace nuvrel::tui::tuiapp
