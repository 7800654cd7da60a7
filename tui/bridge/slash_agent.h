#pragma once
// The /agent command: lists, registers, installs, hands the session to and
// removes external ACP agents. An installation can take long, so it shows in
// the transcript as a shell tool call of the main turn whose result follows
// when the driver returns.

#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "tui/driver/driver.h"
#include "tui/program/app_messages.h"
#include "tui/program/program_sender.h"

namespace nuvrel::tui::tuiapp {

// Runs "/agent <args>" on the line's background task.
TaskResultMsg slashAgentWithContext(const base::Context& ctx, driver::Driver* d,
                                    ProgramSender* sender, std::string_view args);

// The command the catalogue gives for the adapter, else "npm install <adapter>".
std::string agentInstallCommandForDisplay(const base::Context& ctx, driver::Driver* d,
                                          std::string_view adapter);
// Posts the running tool call and gives its id; nothing and "" without a sender.
std::string sendAgentInstallToolCall(ProgramSender* sender, std::string_view adapter,
                                     std::string_view command);
// Posts the call's result in its final state ("completed", "failed",
// "interrupted"); the output goes under "stderr" when `failed`, else
// "stdout". Nothing without a sender or a call id.
void sendAgentInstallToolResult(ProgramSender* sender, std::string_view callID,
                                std::string_view command, std::string_view state, bool failed,
                                std::string_view output);
// The output shown for a failed installation: the detail after the first
// line of a multi-line error, "User interrupt" for a cancellation.
std::string agentInstallErrorOutput(const base::Error& err);

}  // namespace nuvrel::tui::tuiapp
