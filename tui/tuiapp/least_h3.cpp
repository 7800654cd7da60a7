// Least bodies of functions their owners are building at the same time;
// each goes when the owner's full form lands.

#include "base/text/text.h"
#include "tui/tuiapp/model.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

// Least form: settles the live answer and commits the unfinished log line.
void Model::flushStream() {
  finishLiveAnswer();
  if (const std::string tail = log_stream_.Tail(); !base::TrimSpace(tail).empty()) {
    commitLine(tuikit::SanitizeLogText(tail));
  }
  log_stream_.Reset();
  stream_line_.clear();
}

// Least form: drops the unfinished answer blocks and log line.
void Model::discardActiveAssistantStream() {
  for (const std::string& id : live_answer_ids_) doc_.Remove(id);
  live_answer_ids_.clear();
  live_answer_open_.reset();
  live_answer_raw_.clear();
  log_stream_.Reset();
  stream_line_.clear();
  syncViewportContent();
}

// Least form: the model keeps no main turn block yet.
void Model::finalizeActiveMainACPTurn(bool, const std::optional<base::Error>&) {}

// Least form: the model keeps no participant turn block yet.
void Model::finalizeActiveParticipantTurn(bool, const std::optional<base::Error>&) {}

// Least form: the viewport re-renders every block on each sync.
void Model::markViewportStructureDirty() {}

}  // namespace nuvrel::tui::tuiapp
