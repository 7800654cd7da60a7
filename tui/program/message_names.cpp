/*
 * Maps a routed message to the name it is counted under in the render diagnostics. It walks a
 * fixed table of type tests in order and returns the name of the first test the message passes.
 * Each row pairs a captureless lambda, stored as a plain function pointer so that the table can be
 * constexpr, with its name. A message that matches no row yields "unknown".
 */
#include "tui/program/message_names.h"

#include <array>

#include "gateway/core/event.h"
#include "tui/program/app_messages.h"
#include "tui/transcript/transcript_event.h"

namespace nuvrel::tui::tuiapp {
namespace {

struct messageName {
  bool (*is)(const base::term::Msg&);
  std::string_view name;
};

// Builds the row for type T. The lambda captures nothing, so it converts to the function pointer
// that the row stores.
template <typename T>
constexpr messageName named(std::string_view name) {
  return {[](const base::term::Msg& m) { return m.Is<T>(); }, name};
}

// Each routed type names itself here once.
constexpr std::array kMessageNames = {
    named<LogChunkMsg>("tuiapp.LogChunkMsg"),
    named<frameTickMsg>("tuiapp.frameTickMsg"),
    named<TickStatusMsg>("tuiapp.TickStatusMsg"),
    named<ClearHistoryMsg>("tuiapp.ClearHistoryMsg"),
    named<BTWOverlayMsg>("tuiapp.BTWOverlayMsg"),
    named<BTWErrorMsg>("tuiapp.BTWErrorMsg"),
    named<AttachmentCountMsg>("tuiapp.AttachmentCountMsg"),
    named<SetStatusMsg>("tuiapp.SetStatusMsg"),
    named<SetRunningMsg>("tuiapp.SetRunningMsg"),
    named<PlanUpdateMsg>("tuiapp.PlanUpdateMsg"),
    named<ApprovalReviewHintMsg>("tuiapp.ApprovalReviewHintMsg"),
    named<RetryNoticeMsg>("tuiapp.RetryNoticeMsg"),
    named<SetCommandsMsg>("tuiapp.SetCommandsMsg"),
    named<SetHintMsg>("tuiapp.SetHintMsg"),
    named<TaskResultMsg>("tuiapp.TaskResultMsg"),
    named<UserMessageMsg>("tuiapp.UserMessageMsg"),
    named<PromptRequestMsg>("tuiapp.PromptRequestMsg"),
    named<TranscriptEventsMsg>("tuiapp.TranscriptEventsMsg"),
    named<ParticipantStatusMsg>("tuiapp.ParticipantStatusMsg"),
    named<SubagentStartMsg>("tuiapp.SubagentStartMsg"),
    named<SubagentStatusMsg>("tuiapp.SubagentStatusMsg"),
    named<SubagentDoneMsg>("tuiapp.SubagentDoneMsg"),
    named<gateway::core::EventEnvelope>("core.EventEnvelope"),
};

}  // namespace

std::string_view renderMessageTypeName(const base::term::Msg& msg) {
  // The scan runs in table order and the first matching row wins, so a type listed twice would
  // report its first name.
  for (const messageName& entry : kMessageNames) {
    if (entry.is(msg)) return entry.name;
  }
  return "unknown";
}

}  // namespace nuvrel::tui::tuiapp
