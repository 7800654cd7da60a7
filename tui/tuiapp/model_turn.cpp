// A turn's events as they reach the model: the live answer that grows with
// each streamed delta and is replaced by the final text, the error line of a
// failed turn. Events this does not know yet are dropped.

#include "base/text/text.h"
#include "tui/tuiapp/model.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;
namespace core = gateway::core;

Cmd Model::handleGatewayEventEnvelope(const core::EventEnvelope& env) {
  if (env.Err) {
    finishLiveAnswer();
    run_failed_ = true;
    commitLine("error: " + tuikit::SanitizeLogText(env.Err->Text()));
    syncViewportContent();
    return {};
  }
  const core::Event& ev = env.Event;
  if (ev.Kind != core::kEventAssistantMessage || !ev.Narrative ||
      ev.Narrative->Role != core::kRoleAssistant) {
    return {};
  }
  const core::NarrativePayload& n = *ev.Narrative;
  if (n.Final) {
    // The final text is the whole answer: it takes the place of the deltas.
    for (const std::string& id : live_answer_ids_) doc_.Remove(id);
    live_answer_ids_.clear();
    live_answer_open_.reset();
    live_answer_raw_.clear();
    if (!n.Text.empty()) appendAnswerText(n.Text, true);
    syncViewportContent();
    return {};
  }
  if (n.Text.empty()) return {};
  appendAnswerText(n.Text, false);
  markViewportBlockDirty(live_answer_open_ ? live_answer_open_->BlockID() : "");
  return requestStreamViewportSync();
}

void Model::appendAnswerText(const std::string& text, bool final) {
  live_answer_raw_ += text;
  std::size_t nl;
  // Finished lines are cleaned once; the open line stays raw, since an
  // escape sequence may still be split across deltas.
  while ((nl = live_answer_raw_.find('\n')) != std::string::npos) {
    const std::string line = tuikit::SanitizeLogText(live_answer_raw_.substr(0, nl));
    live_answer_raw_.erase(0, nl + 1);
    if (live_answer_open_) {
      settleOpenLine(line);
    } else {
      commitLine(line);
      if (!final) live_answer_ids_.push_back(doc_.Last()->BlockID());
    }
  }
  if (live_answer_raw_.empty()) return;
  if (final) {
    commitLine(tuikit::SanitizeLogText(live_answer_raw_));
    live_answer_raw_.clear();
    return;
  }
  if (!live_answer_open_) {
    live_answer_open_ = std::make_shared<TranscriptBlock>("", tuikit::LineStylePlain);
    doc_.Append(live_answer_open_);
    live_answer_ids_.push_back(live_answer_open_->BlockID());
  }
  live_answer_open_->Raw = tuikit::SanitizeLogText(live_answer_raw_);
}

void Model::settleOpenLine(const std::string& line) {
  const tuikit::LineStyle style = tuikit::DetectLineStyleWithContext(line, last_committed_style_);
  live_answer_open_->Raw = line;
  live_answer_open_->Style = style;
  last_committed_style_ = style;
  last_committed_raw_ = line;
  has_committed_line_ = true;
  live_answer_open_.reset();
}

void Model::finishLiveAnswer() {
  if (live_answer_open_) settleOpenLine(tuikit::SanitizeLogText(live_answer_raw_));
  live_answer_raw_.clear();
  live_answer_ids_.clear();
}

}  // namespace nuvrel::tui::tuiapp
