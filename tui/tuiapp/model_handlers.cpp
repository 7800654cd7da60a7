// The shell's own messages: plan, hints, the running flag, the status line
// and its periodic refresh, the attachment count, the back end's user line,
// and the end of a run.

#include <algorithm>
#include <chrono>

#include "base/text/text.h"
#include "tui/narrative/narrative_blocks.h"
#include "tui/transcript/event_log.h"
#include "tui/transcript/turn_blocks.h"
#include "tui/tuiapp/model.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;
using base::term::Msg;

namespace {

constexpr char kFollowUpReturnedHint[] =
    "follow-up not sent: the run did not finish; it is back in the composer";
constexpr auto kFollowUpReturnedFor = std::chrono::milliseconds(5000);
constexpr auto kDefaultHintFor = std::chrono::milliseconds(1800);

// Text from a host or the back end, cleaned of anything that could drive the
// terminal, then trimmed.
std::string cleanMessageText(std::string_view text) {
  return base::TrimSpace(tuikit::SanitizeLogText(text));
}

// Error texts of a cancelled or closed input that need no error line.
bool isQuietRunError(std::string_view trimmed) {
  return trimmed == "cli: input interrupted" || trimmed == "cli: input eof" ||
         trimmed == "prompt_interrupted" || trimmed == "prompt_eof";
}

bool hasError(const std::optional<base::Error>& err) {
  return err.has_value() && !err->IsNil();
}

// A run's failure as its line says it. The stack words a missing model for
// every mode and names its package; here the user needs the one step to take.
std::string runErrorText(const base::Error& err) {
  std::string text = err.Message();
  if (text.find("no model configured") != std::string::npos) {
    return "no model is configured yet: run /connect to choose a provider and model";
  }
  return text;
}

Cmd nextStatusTick() {
  return base::term::Tick(kStatusTickInterval, [](base::Time) { return Msg(TickStatusMsg{}); });
}

}  // namespace

// ---------------------------------------------------------------------------
// The end of a run

Cmd Model::handleTaskResultMsg(const TaskResultMsg& msg) {
  // Whatever was retried has its answer or its failure now.
  retry_notice_.clear();
  const bool failed = hasError(msg.Err);
  const std::string errorLine =
      failed ? "error: " + tuikit::SanitizeLogText(runErrorText(*msg.Err)) : "";

  // A side question sent while running never held the running state: its
  // result reports its error and ends nothing.
  const bool sideRun = msg.RunSeq != 0 && side_runs_.erase(msg.RunSeq) > 0;
  if (sideRun || msg.ContinueRunning) {
    if (failed) {
      commitLine(errorLine);
      ensureViewportLayout();
      syncViewportContent();
    }
    return {};
  }
  // The run this result belongs to already ended (through a gateway error)
  // or a newer one holds the state: nothing of the end is repeated.
  if (msg.RunSeq != 0 && msg.RunSeq != current_run_seq_) {
    if (!msg.ExitNow) return {};
    quit_ = true;
    return base::term::Quit();
  }

  if (msg.Interrupted) {
    discardActiveAssistantStream();
  } else {
    flushStream();
  }
  finalizeActiveMainACPTurn(msg.Interrupted, msg.Err);
  finalizeActiveParticipantTurn(msg.Interrupted, msg.Err);

  if (!run_started_at_.IsZero()) {
    last_run_duration_ = options_.clock->Now().Sub(run_started_at_);
    has_last_run_duration_ = true;
    run_started_at_ = base::Time();
  }

  running_ = false;
  current_run_seq_ = 0;
  // Every call of the run has reached the shell by now.
  approvals_before_start_.clear();
  running_tick_ = 0;
  running_tip_ = 0;
  spinner_tick_scheduled_ = false;
  std::vector<pendingPrompt> held = std::move(pending_follow_ups_);
  pending_follow_ups_.clear();
  const bool stopped = msg.Interrupted || failed || run_interrupted_;
  run_interrupted_ = false;
  plan_entries_.clear();
  clearInputAttachments();
  applyTextareaChrome();
  clearInputOverlays();

  if (failed && !msg.Interrupted && !isQuietRunError(base::TrimSpace(msg.Err->Message()))) {
    commitLine(errorLine);
  }

  if (show_turn_divider_ && !msg.SuppressTurnDivider && doc_.Len() > 0 &&
      !lastBlockHasParticipantTurnFooter()) {
    const auto* last = dynamic_cast<const TranscriptBlock*>(doc_.Last().get());
    if (last == nullptr || !base::TrimSpace(last->Raw).empty()) {
      doc_.Append(
          NewDividerBlock(has_last_run_duration_ ? formatTurnDuration(last_run_duration_) : ""));
      markViewportStructureDirty();
    }
  }
  show_turn_divider_ = false;

  ensureViewportLayout();
  syncViewportContent();

  if (msg.ExitNow) {
    quit_ = true;
    return base::term::Quit();
  }
  if (held.empty()) return {};
  if (stopped) {
    // Never sent by themselves after a run that did not finish: back in the
    // composer, oldest first. Their hint says more than the interrupt's,
    // which would hide it while it lasts.
    for (auto it = held.rbegin(); it != held.rend(); ++it) returnFollowUpToComposer(*it);
    dropInterruptHint();
    return showHint(kFollowUpReturnedHint, HintPriorityWarning, false, kFollowUpReturnedFor);
  }
  // The oldest is sent like a new line, the others wait for its run; the
  // composer keeps whatever was typed since.
  const pendingPrompt next = std::move(held.front());
  held.erase(held.begin());
  pending_follow_ups_ = std::move(held);
  commitUserDisplayLine(next.displayLine, false);
  Cmd run = runLine(next.execLine, next.displayLine, next.attachments, "", true);
  syncViewportContent();
  return run;
}

bool Model::lastBlockHasParticipantTurnFooter() const {
  if (doc_.Len() == 0) return false;
  const auto* turn = dynamic_cast<const ParticipantTurnBlock*>(doc_.Last().get());
  return turn != nullptr && turn->Expanded && participantTurnIsTerminal(turn->Status);
}

// ---------------------------------------------------------------------------
// Host messages

void Model::handlePlanUpdateMsg(const std::vector<PlanEntry>& entries) {
  plan_entries_.clear();
  bool open = false;
  for (const PlanEntry& entry : entries) {
    PlanEntry clean{cleanMessageText(entry.Content), cleanMessageText(entry.Status)};
    if (clean.Content.empty() || clean.Status.empty()) continue;
    if (clean.Status != "completed") open = true;
    plan_entries_.push_back(std::move(clean));
  }
  // A finished plan hides the drawer as an empty one does.
  if (!open) plan_entries_.clear();
  ensureViewportLayout();
}

Cmd Model::handleSetHintMsg(const std::string& hint, base::Duration clearAfter,
                            HintPriority priority, bool clearOnMessage) {
  return showHint(hint, priority, clearOnMessage,
                  clearAfter > base::Duration::zero() ? clearAfter : kDefaultHintFor);
}

Cmd Model::handleApprovalReviewHintMsg(const std::string& text, bool pending) {
  approval_review_hint_ = pending ? cleanMessageText(text) : "";
  ensureViewportLayout();
  return resumeRunningAnimationIfNeeded();
}

Cmd Model::handleRetryNoticeMsg(const std::string& text) {
  retry_notice_ = cleanMessageText(text);
  ensureViewportLayout();
  return resumeRunningAnimationIfNeeded();
}

void Model::handleSetRunningMsg(bool running) {
  const bool was = running_;
  running_ = running;
  if (running && !was) startRunningAnimation();
  if (!running) {
    running_tick_ = 0;
    running_tip_ = 0;
    spinner_tick_scheduled_ = false;
    run_started_at_ = base::Time();
    retry_notice_.clear();
  }
  refreshSlashCommands();
}

bool Model::handleSetStatusMsg(const SetStatusMsg& msg) {
  bool changed = false;
  if (std::string ws = cleanMessageText(msg.Workspace); !ws.empty() && ws != cfg_.Workspace) {
    cfg_.Workspace = std::move(ws);
    changed = true;
  }
  std::string model = cleanMessageText(msg.Model);
  if (model.empty()) model = kNotConfiguredModel;
  if (model != status_model_) {
    status_model_ = std::move(model);
    changed = true;
  }
  // The welcome card shows the workspace and the model only.
  const bool cardChanged = changed;
  const auto take = [&changed](std::string& field, const std::string& text) {
    std::string clean = cleanMessageText(text);
    if (clean == field) return;
    field = std::move(clean);
    changed = true;
  };
  take(status_context_, msg.Context);
  take(status_mode_label_, msg.ModeLabel);
  if (cardChanged && syncWelcomeCardBlock()) syncViewportContent();
  return changed;
}

void Model::handleAttachmentCountMsg(int count) {
  if (count > 0) {
    // Only the sign counts: the tokens in the composer are the truth.
    attachment_names_ = attachmentNamesFromTokens(input_attachments_);
    attachment_count_ = static_cast<int>(attachment_names_.size());
  } else {
    clearInputAttachments();
    dismissVisibleHint();
  }
  applyTextareaChrome();
  ensureViewportLayout();
}

void Model::handleUserMessageMsg(const std::string& message) {
  const std::string text = cleanMessageText(message);
  // Only the echo of a held line itself settles it; any other user line
  // leaves them waiting.
  if (!text.empty()) {
    const std::string echo = normalizeUserDisplayLine(text);
    auto it = std::find_if(
        pending_follow_ups_.begin(), pending_follow_ups_.end(),
        [&](const pendingPrompt& held) { return normalizeUserDisplayLine(held.execLine) == echo; });
    if (it != pending_follow_ups_.end()) pending_follow_ups_.erase(it);
  }
  // The echo of the submitted line opens its run rather than ending it.
  if (!mainTurnAwaitsFirstEvent()) finalizeActiveMainACPTurn(false, std::nullopt);
  commitUserDisplayLine(text);
  ensureViewportLayout();
  syncViewportContent();
}

// ---------------------------------------------------------------------------
// Status refresh

Cmd Model::handleStatusTickMsg() {
  // The refresh in flight arms the next tick when it answers.
  if (status_refresh_in_flight_) return {};
  if (!cfg_.RefreshWorkspace && !cfg_.RefreshStatus && !cfg_.ModeLabel && !cfg_.RefreshCommands) {
    return nextStatusTick();
  }
  // The callbacks read the session's event log and the doctor report, so
  // they run off the update loop.
  if (cfg_.RefreshStatus) ++diag_.DriverStatusCalls;
  status_refresh_in_flight_ = true;
  return [refreshWorkspace = cfg_.RefreshWorkspace, refreshStatus = cfg_.RefreshStatus,
          modeLabel = cfg_.ModeLabel, refreshCommands = cfg_.RefreshCommands]() -> Msg {
    statusRefreshMsg out;
    if (refreshWorkspace) out.workspace = refreshWorkspace();
    if (refreshStatus) {
      auto [model, context] = refreshStatus();
      out.model = std::move(model);
      out.context = std::move(context);
    }
    if (modeLabel) out.modeLabel = modeLabel();
    if (refreshCommands) out.commands = refreshCommands();
    return out;
  };
}

Cmd Model::handleStatusRefreshMsg(const statusRefreshMsg& msg) {
  status_refresh_in_flight_ = false;
  // What was not refreshed keeps its value as the loop holds it now.
  if (handleSetStatusMsg(SetStatusMsg{msg.workspace.value_or(""), msg.model.value_or(status_model_),
                                      msg.context.value_or(status_context_),
                                      msg.modeLabel.value_or(status_mode_label_)})) {
    view_changed_ = true;
  }
  // An external agent may advertise or change its commands at any time after
  // the hand-off. Only a change is applied: setting the list again would
  // reset a selection in the open command list.
  if (msg.commands && *msg.commands != cfg_.Commands) {
    setCommands(*msg.commands);
    view_changed_ = true;
  }
  return nextStatusTick();
}

}  // namespace nuvrel::tui::tuiapp
