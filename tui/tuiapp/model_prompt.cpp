// The prompt modal on the model: requests open one at a time in arrival
// order, the modal owns the keys and the paste while open, and each request
// gets exactly one answer on its reply queue. The answer is put with
// TryPush: the queue has room for one and only one answer is ever put, so
// the update loop never blocks on a producer.

#include <algorithm>

#include "base/text/text.h"
#include "tui/composer/composer_attachments.h"
#include "tui/overlays/overlay_view.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

namespace {

// What a key types; a key held with ctrl, alt or super types nothing.
std::string promptKeyText(const base::term::KeyMsg& key) {
  if ((key.mods & ~base::term::kModShift) != 0) return "";
  return key.text;
}

}  // namespace

void Model::enqueuePrompt(const PromptRequestMsg& req) {
  // Nowhere to answer: nobody waits for it.
  if (!req.Response) return;
  if (active_prompt_) {
    pending_prompts_.push_back(req);
    return;
  }
  openPrompt(req);
}

void Model::openPrompt(const PromptRequestMsg& req) {
  active_prompt_ = newPromptState(req);
  startPromptGuard();
}

void Model::startPromptGuard() {
  ++prompt_guard_seq_;
  prompt_guard_armed_ = false;
  prompt_shown_at_ = base::Time();
}

void Model::Drawn(base::Time at) {
  if (active_prompt_ && ready_ && prompt_shown_at_.IsZero()) prompt_shown_at_ = at;
}

bool Model::promptTakesInput(base::Time at) const {
  if (at.IsZero()) at = options_.clock->Now();
  return active_prompt_ && !prompt_shown_at_.IsZero() &&
         !at.Before(prompt_shown_at_.Add(kPromptInputGuard));
}

base::term::Cmd Model::takePromptGuardCmd() {
  if (!active_prompt_ || prompt_guard_armed_) return {};
  prompt_guard_armed_ = true;
  return base::term::Tick(kPromptInputGuard, [seq = prompt_guard_seq_](base::Time) {
    return base::term::Msg(promptGuardMsg{seq});
  });
}

base::term::Cmd Model::handlePromptGuard(const promptGuardMsg& msg) {
  if (!active_prompt_ || msg.seq != prompt_guard_seq_ || promptTakesInput()) return {};
  // Not shown yet, or shown later than the tick was set: wait the rest.
  base::Duration left = kPromptInputGuard;
  if (!prompt_shown_at_.IsZero()) {
    left = prompt_shown_at_.Add(kPromptInputGuard).Sub(options_.clock->Now());
  }
  return base::term::Tick(
      left, [seq = prompt_guard_seq_](base::Time) { return base::term::Msg(promptGuardMsg{seq}); });
}

void Model::finishPrompt(std::string line, const std::optional<base::Error>& err) {
  if (!active_prompt_) return;
  if (active_prompt_->response) {
    active_prompt_->response->TryPush(PromptResponse{.Line = std::move(line), .Err = err});
  }
  active_prompt_.reset();
  if (!pending_prompts_.empty()) {
    openPrompt(pending_prompts_.front());
    pending_prompts_.pop_front();
  }
  // The modal's height changed.
  ensureViewportLayout();
  syncViewportContent();
}

std::vector<promptChoice> Model::visiblePromptChoices() const {
  if (!active_prompt_) return {};
  return tuiapp::visiblePromptChoices(*active_prompt_);
}

void Model::clampPromptChoiceIndex() {
  if (active_prompt_) tuiapp::clampPromptChoiceIndex(*active_prompt_);
}

void Model::syncPromptChoiceWindow() {
  if (active_prompt_) tuiapp::syncPromptChoiceWindow(*active_prompt_);
}

void Model::handlePromptKey(const base::term::KeyMsg& key) {
  if (!active_prompt_) return;
  promptState& p = *active_prompt_;
  if (!p.choices.empty()) {
    handlePromptChoiceKey(key);
    return;
  }
  const std::string name = key.String();
  if (name == "enter") {
    finishPrompt(base::TrimSpace(fromRunes(p.input)), std::nullopt);
    return;
  }
  if (name == "esc" || name == "ctrl+c") {
    finishPrompt("", errPromptInterrupted);
    return;
  }
  if (name == "ctrl+d" && p.input.empty()) {
    finishPrompt("", errPromptEOF);
    return;
  }
  if (editPromptLine(p.input, p.cursor, name) != promptLineEdit::kNone) return;
  insertPromptText(p.input, p.cursor, promptKeyText(key));
}

void Model::handlePromptChoiceKey(const base::term::KeyMsg& key) {
  promptState& p = *active_prompt_;
  const std::vector<promptChoice> visible = tuiapp::visiblePromptChoices(p);
  const int count = static_cast<int>(visible.size());
  if (count == 0) p.choiceIndex = 0;
  const std::string name = key.String();
  if (name == "up" || name == "k" || name == "shift+tab" || name == "backtab") {
    if (count == 0) return;
    p.choiceIndex = p.choiceIndex <= 0 ? count - 1 : std::min(p.choiceIndex, count) - 1;
    tuiapp::syncPromptChoiceWindow(p);
    return;
  }
  if (name == "down" || name == "j" || name == "tab") {
    if (count == 0) return;
    p.choiceIndex = p.choiceIndex >= count - 1 ? 0 : p.choiceIndex + 1;
    tuiapp::syncPromptChoiceWindow(p);
    return;
  }
  if (name == "pgup" || name == "pgdown") {
    // A command longer than the box scrolls inside it: every character of
    // what is approved can be read before Enter.
    const int page = std::max(promptModalLineLimit(height_) / 2, 1);
    p.headerOffset = std::clamp(p.headerOffset + (name == "pgup" ? -page : page), 0,
                                promptModalHeaderScrollMax());
    return;
  }
  if (name == "enter") {
    handlePromptChoiceEnter(visible);
    return;
  }
  if (name == "space" || name == " ") {
    if (!p.multiSelect || count == 0) return;
    const std::string& value =
        visible[static_cast<std::size_t>(std::min(p.choiceIndex, count - 1))].value;
    if (!p.selected.erase(value)) p.selected.insert(value);
    return;
  }
  if (name == "esc" || name == "ctrl+c") {
    finishPrompt("", errPromptInterrupted);
    return;
  }
  if (name == "ctrl+d") {
    finishPrompt("", errPromptEOF);
    return;
  }
  if (p.filterable) {
    switch (editPromptLine(p.filter, p.cursor, name)) {
      case promptLineEdit::kChanged:
        tuiapp::clampPromptChoiceIndex(p);
        return;
      case promptLineEdit::kKept:
        return;
      case promptLineEdit::kNone:
        break;
    }
    const std::string text = promptKeyText(key);
    if (text.empty()) return;
    insertPromptText(p.filter, p.cursor, text);
    tuiapp::clampPromptChoiceIndex(p);
    return;
  }
  const std::string typed = base::ToLower(base::TrimSpace(promptKeyText(key)));
  if (typed.empty()) return;
  // "Y" answers the choice whose value is "y".
  for (const promptChoice& c : visible) {
    if (c.value == typed) {
      finishPrompt(c.value, std::nullopt);
      return;
    }
  }
}

void Model::handlePromptChoiceEnter(const std::vector<promptChoice>& visible) {
  promptState& p = *active_prompt_;
  if (p.multiSelect && p.selected.empty()) {
    auto always = std::find_if(p.choices.begin(), p.choices.end(),
                               [](const promptChoice& c) { return c.alwaysVisible; });
    const bool onlyAlways = std::all_of(visible.begin(), visible.end(),
                                        [](const promptChoice& c) { return c.alwaysVisible; });
    if (always != p.choices.end() &&
        (base::IsBlank(fromRunes(p.filter)) || visible.empty() || onlyAlways)) {
      finishPrompt(always->value, std::nullopt);
      return;
    }
  }
  if (visible.empty()) return;
  const promptChoice& highlighted = visible[static_cast<std::size_t>(
      std::clamp(p.choiceIndex, 0, static_cast<int>(visible.size()) - 1))];
  if (!p.multiSelect) {
    finishPrompt(highlighted.value, std::nullopt);
    return;
  }
  if (p.selected.empty()) p.selected.insert(highlighted.value);
  std::vector<std::string> answer;
  for (const promptChoice& c : p.choices) {
    if (p.selected.contains(c.value)) answer.push_back(c.value);
  }
  finishPrompt(base::Join(answer, ","), std::nullopt);
}

void Model::handlePromptPaste(const std::string& text) {
  if (!active_prompt_ || text.empty()) return;
  promptState& p = *active_prompt_;
  if (p.choices.empty()) {
    // Line breaks stay: the answer is the paste as given.
    insertPromptText(p.input, p.cursor, text);
    return;
  }
  if (!p.filterable) return;
  insertPromptText(p.filter, p.cursor, text);
  tuiapp::clampPromptChoiceIndex(p);
}

}  // namespace nuvrel::tui::tuiapp
