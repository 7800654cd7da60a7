// Gateway envelopes of the running turn as they reach the model: an error
// ends the run, anything else keeps the automatic review hint current and is
// projected into transcript events for the appliers.

#include "base/context/context.h"
#include "base/text/text.h"
#include "tui/transcript/approval_text.h"
#include "tui/tuiapp/model.h"
#include "tui/tuikit/line_style.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;
namespace core = gateway::core;

bool isUserInterruptError(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::Canceled)) return true;
  // Agents and providers often report the cancellation only in their text.
  return base::ToLower(base::TrimSpace(err.Message())).find("context canceled") !=
         std::string::npos;
}

Cmd Model::handleGatewayEventEnvelope(const core::EventEnvelope& env) {
  if (env.Err) {
    // The run ends at its first error. Once the shell has run a line (or an
    // error ended a run), an error with nothing running belongs to a run
    // that already ended, by an earlier error or by its own result: no
    // second error line, divider or returned follow-up.
    if (!running_ && (run_ended_by_gateway_error_ || last_run_seq_ != 0)) return {};
    const base::Error err = env.Err->AsError();
    TaskResultMsg ended;
    ended.Err = err;
    ended.Interrupted = isUserInterruptError(err);
    ended.RunSeq = current_run_seq_;
    run_ended_by_gateway_error_ = true;
    return handleTaskResultMsg(ended);
  }
  clearRetryNoticeOnAnswer(env.Event);
  Cmd hint = applyAutomaticApprovalReviewHint(env.Event);
  Cmd applied = applyTranscriptEvents(ProjectGatewayEventToTranscriptEvents(env.Event));
  return combineCmds({std::move(hint), std::move(applied)});
}

Cmd Model::applyAutomaticApprovalReviewHint(const core::Event& ev) {
  const core::ApprovalPayload* approval = ev.ApprovalPayload ? &*ev.ApprovalPayload : nullptr;
  if (!isAutomaticApprovalEvent(approval)) return {};
  // Compared as sent: a status that differs in case or blanks is not one of
  // these and leaves the hint as it is.
  const std::string& status = approval->ReviewStatus;
  if (status == "in_progress") {
    std::string subject = base::TrimSpace(approval->ToolName);
    if (subject.empty()) subject = "approval request";
    return handleApprovalReviewHintMsg("Reviewing approval request: " + subject, true);
  }
  if (status == "approved" || status == "denied" || status == "failed" || status == "timed_out") {
    return handleApprovalReviewHintMsg("", false);
  }
  return {};
}

void Model::clearRetryNoticeOnAnswer(const core::Event& ev) {
  if (retry_notice_.empty()) return;
  // Only what a model's answer brings: events of the turn sent before the
  // retried request (the user's message, a lifecycle change) may still be
  // on their way.
  const bool reviewed = ev.Kind == core::kEventApprovalReview && ev.ApprovalPayload &&
                        ev.ApprovalPayload->ReviewStatus != core::kReviewInProgress;
  if (ev.Kind == core::kEventAssistantMessage || ev.Kind == core::kEventToolCall || reviewed) {
    retry_notice_.clear();
    ensureViewportLayout();
  }
}

void Model::appendGatewayTranscript(std::string_view text) {
  // Notices and system texts come from external agents and tools: nothing
  // in them may drive the terminal.
  const std::string line = base::TrimSpace(tuikit::SanitizeLogText(text));
  if (line.empty()) return;
  const tuikit::LineStyle style = tuikit::DetectLineStyleWithContext(line, tuikit::LineStylePlain);
  doc_.Append(std::make_shared<TranscriptBlock>(line, style));
  has_committed_line_ = true;
  last_committed_style_ = style;
  last_committed_raw_ = line;
  syncViewportContent();
}

}  // namespace nuvrel::tui::tuiapp
