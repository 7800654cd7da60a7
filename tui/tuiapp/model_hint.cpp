/*
 * Keeps a stack of hint entries and shows one of them, the single hint row, in hint_. showHint
 * cleans the text to one row, appends it under a fresh id and returns a timer command that later
 * clears that id. The removal methods drop entries by id, by cleaned text, by the clear-on-message
 * flag or by the shown position. Each change ends in recomputeVisibleHint, so removing the shown
 * entry brings back the next in rank.
 */
#include "tui/tuiapp/model.h"

#include <algorithm>

#include "base/text/text.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

namespace {

// Hint texts name tools, modes and provider errors, so they can carry escape
// sequences and line breaks: keep the printable text on one row.
std::string oneRowHintText(std::string_view text) {
  // CR is kept here so that every line break, of either kind, becomes a space below instead of
  // vanishing.
  const std::string clean = tuikit::SanitizeLogTextKeepCR(text);
  std::string out;
  out.reserve(clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) {
    if (clean[i] != '\n' && clean[i] != '\r') {
      out += clean[i];
      continue;
    }
    while (i + 1 < clean.size() && (clean[i + 1] == '\n' || clean[i + 1] == '\r')) ++i;
    out += ' ';
  }
  // Breaks at either end would leave edge spaces, and an all-break text ends up empty.
  return base::TrimSpace(out);
}

}  // namespace

base::term::Cmd Model::showHint(std::string_view text, HintPriority priority, bool clearOnMessage,
                                base::Duration clearAfter) {
  std::string shown = oneRowHintText(text);
  // Blank text gives no command and uses up no id.
  if (shown.empty()) return {};
  ++next_hint_id_;
  hint_entries_.push_back(hintEntry{next_hint_id_, std::move(shown),
                                    priority == 0 ? HintPriorityNormal : priority, clearOnMessage});
  recomputeVisibleHint();
  // The command carries this id, so its later clear removes only this entry, even if the same text
  // was shown again.
  return clearHintLaterCmd(next_hint_id_, clearAfter);
}

void Model::removeHintByID(std::uint64_t id) {
  if (id == 0 || hint_entries_.empty()) return;
  std::erase_if(hint_entries_, [id](const hintEntry& e) { return e.id == id; });
  recomputeVisibleHint();
}

void Model::removeHintsByText(std::string_view text) {
  // Compared in the form showHint stored.
  const std::string want = oneRowHintText(text);
  if (want.empty() || hint_entries_.empty()) return;
  // Every entry with the text goes, not only the first.
  std::erase_if(hint_entries_, [&](const hintEntry& e) { return base::TrimSpace(e.text) == want; });
  recomputeVisibleHint();
}

void Model::dismissMessageHints() {
  if (hint_entries_.empty()) return;
  std::erase_if(hint_entries_, [](const hintEntry& e) { return e.clearOnMessage; });
  recomputeVisibleHint();
}

void Model::dismissVisibleHint() {
  const int visible = visibleHintIndex();
  if (visible >= 0) hint_entries_.erase(hint_entries_.begin() + visible);
  recomputeVisibleHint();
}

int Model::visibleHintIndex() const {
  int best = -1;
  for (int i = 0; i < static_cast<int>(hint_entries_.size()); ++i) {
    const hintEntry& e = hint_entries_[static_cast<std::size_t>(i)];
    if (base::TrimSpace(e.text).empty()) continue;
    if (best < 0) {
      best = i;
      continue;
    }
    const hintEntry& b = hint_entries_[static_cast<std::size_t>(best)];
    // Non-blank entries only; on equal priority the larger id, the later hint, wins.
    if (e.priority > b.priority || (e.priority == b.priority && e.id > b.id)) best = i;
  }
  return best;
}

void Model::recomputeVisibleHint() {
  const int visible = visibleHintIndex();
  hint_ = visible < 0 ? "" : hint_entries_[static_cast<std::size_t>(visible)].text;
}

std::vector<KeyBinding> Model::currentFooterHelp() const {
  // An open prompt's keys are offered once they work.
  if (active_prompt_ && !promptTakesInput()) return {};
  footerHelpState state;
  state.promptOpen = active_prompt_.has_value();
  state.listOpen = show_palette_ || !slash_candidates_.empty();
  state.running = running_;
  return footerHelpBindings(keys_, state);
}

std::string Model::overlayHintText(std::string_view lead) const {
  return overlayHelpLine(help_, keys_, lead);
}

}  // namespace nuvrel::tui::tuiapp
