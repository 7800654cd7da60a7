// The slash-argument picker: follows the composer's "/agent", "/model" and
// "/sandbox" lines and every step of a running wizard, asks the driver for
// the values of the argument position through the completion runner, and
// writes the chosen value back, moving on to the command's next level.

#include <algorithm>
#include <climits>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "tui/composer/composer_attachments.h"
#include "tui/overlays/completion_filter.h"
#include "tui/overlays/slash_arg_query.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;
using base::term::KeyMsg;

namespace {

// Only slash lines are parsed; INT_MAX places the cursor at the end, so the result is the command
// and query of the last argument position.
std::optional<slashArgPosition> slashArgPositionOf(const std::string& value) {
  if (!startsWithSlash(value)) return std::nullopt;
  return slashArgQueryAtCursor(toRunes(value), INT_MAX);
}

// The agent sub-commands whose argument is picked from a further list.
bool isAgentNextLevel(std::string_view value) {
  // Exact matches only; these choices fill the line and open a further list instead of running.
  return value == "add" || value == "use" || value == "remove" || value == "install";
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening and following the text

void Model::openSlashArgPicker(const std::string& command, completionAction onEmpty) {
  // The key is trimmed and lower-cased; blank keys are ignored. A wizard command starts the wizard
  // with an empty query instead of opening the plain picker.
  const std::string key = base::ToLower(base::TrimSpace(command));
  if (key.empty()) return;
  if (const WizardDef* def = findWizard(key)) {
    startWizardWithQuery(*def, "");
    return;
  }
  closePickersForSlashPicker();
  closeResumePicker();
  slash_arg_active_ = true;
  slash_arg_command_ = key;
  slash_arg_index_ = 0;
  // The trailing blank puts the cursor in the argument position, so the parsed query is empty.
  setInputText("/" + key + " ");
  syncTextareaFromInput();
  updateSlashArgCandidates(onEmpty);
}

// Unlike openSlashArgPicker this leaves the text alone. State is reset only when the picker is
// closed, names another command, or a wizard holds it, so typing within one command keeps the
// selection. Rows are always requested again.
void Model::activateSlashArgPickerFromInput(const std::string& command) {
  const std::string key = base::ToLower(base::TrimSpace(command));
  if (key.empty()) return;
  if (!slash_arg_active_ || base::TrimSpace(slash_arg_command_) != key || wizard_) {
    closePickersForSlashPicker();
    closeResumePicker();
    slash_arg_active_ = true;
    slash_arg_command_ = key;
    slash_arg_index_ = 0;
  }
  updateSlashArgCandidates();
}

// Runs after edits: nothing changes while a turn runs. A resume line opens the resume picker;
// otherwise any slash argument position opens or follows the argument picker.
void Model::syncSlashInputOverlays() {
  if (running_) return;
  const std::string v = textarea_.Value();
  // Covers forms the case-sensitive prefix check misses, such as "/Resume\t", once a blank follows
  // the command.
  const bool blankAfter = !v.empty() && (v.back() == ' ' || v.back() == '\t');
  if (v.starts_with("/resume ") ||
      (blankAfter && startsWithSlash(v) && base::EqualFold(base::TrimSpace(v), "/resume"))) {
    activateResumePickerFromInput();
    return;
  }
  if (resume_active_) closeResumePicker();
  if (const auto position = slashArgPositionOf(v)) {
    activateSlashArgPickerFromInput(position->command);
  } else if (slash_arg_active_ && !wizard_) {
    closeSlashArgPicker();
  }
}

// Returns true when the line should wait in a picker instead of running. "/resume" waits only
// while resume rows exist or are coming; other lines must be a single bare slash word naming an
// available command.
bool Model::tryOpenSlashArgPicker(const std::string& lineIn, completionAction onEmpty) {
  const std::string line = base::TrimSpace(lineIn);
  if (line == "/resume") {
    if (!isCommandAvailable("resume")) return false;
    openResumePickerFor(onEmpty);
    return !resume_candidates_.empty() || completion_.Pending(completionPicker::kResume);
  }
  // Any whitespace means an argument is already typed, so the line runs as it is.
  if (!line.starts_with('/') || line.find_first_of(" \t\n") != std::string::npos) return false;
  const std::string name = line.substr(1);
  if (!isCommandAvailable(name)) return false;
  if (findWizard(name) != nullptr) {
    openSlashArgPicker(name);
    return slash_arg_active_;
  }
  // Of the plain commands only these three open a picker on Enter; kNone becomes kCloseIfEmpty so
  // an empty answer closes it.
  if (line != "/agent" && line != "/model" && line != "/sandbox") return false;
  openSlashArgPicker(
      name, onEmpty == completionAction::kNone ? completionAction::kCloseIfEmpty : onEmpty);
  // With rows on their way the line waits for them; no rows run it. A
  // picker left open without rows would take the Enter that runs it.
  if (!slash_arg_candidates_.empty() || completion_.Pending(completionPicker::kSlashArg)) {
    return true;
  }
  closeSlashArgPicker();
  return false;
}

// ---------------------------------------------------------------------------
// Rows

void Model::updateSlashArgCandidates(completionAction action) {
  // Forgetting the pending request makes completion_.Accept reject a late answer for it.
  const auto clearRows = [this] {
    slash_arg_query_.clear();
    slash_arg_candidates_.clear();
    slash_arg_index_ = 0;
    completion_.Forget(completionPicker::kSlashArg);
  };
  if (!slash_arg_active_ || !cfg_.SlashArgComplete || running_) {
    clearRows();
    return;
  }
  // The other pickers take precedence: only the rows and the pending request go, while the query
  // and selection index stay.
  if (!mention_candidates_.empty() || !skill_candidates_.empty() || !resume_candidates_.empty()) {
    slash_arg_candidates_.clear();
    completion_.Forget(completionPicker::kSlashArg);
    return;
  }
  std::string key;
  std::string query;
  if (wizard_) {
    if (wizard_->currentStep() == nullptr) {
      clearRows();
      return;
    }
    query = wizardQueryAtCursor(input_, input_cursor_);
    if (wizard_->noCompletion() || wizard_->hideInput()) {
      // A hidden answer never travels in a completion request.
      clearRows();
      // The query is still recorded even though no rows are asked for.
      slash_arg_query_ = query;
      return;
    }
    // The wizard names the command whose completion lists its current step's values.
    key = wizard_->completionCommand();
  } else {
    key = slash_arg_command_;
    const auto parsed = slashArgPositionOf(textarea_.Value());
    // When the text's command differs from the stored key, a request still goes out, with an empty
    // query, only if isExactModelUseReasoningCommand accepts the pair; any other mismatch, or text
    // that no longer parses, drops the rows.
    if (parsed && parsed->command == key) {
      query = parsed->query;
    } else if (!parsed || !isExactModelUseReasoningCommand(key, parsed->command, parsed->query)) {
      clearRows();
      return;
    }
  }
  // Only the plain "model use" level may turn a model's full name into its reasoning levels.
  const bool exactModel = !wizard_ && key == "model use";
  completionRequest req{.picker = completionPicker::kSlashArg,
                        .word = triggerWord{.query = query},
                        .command = key,
                        .action = action,
                        .askedAt = options_.clock->Now()};
  // The lambda holds copies of the callback, key and query and fills the answer message that
  // answerSlashArg later receives; the Cmd from Start is queued on completion_cmds_.
  completion_cmds_.push_back(completion_.Start(
      std::move(req),
      [complete = cfg_.SlashArgComplete, key, query, exactModel](completionAnswerMsg& out) {
        // An error result fills out.err and leaves no rows.
        auto rows = complete(key, query, kSlashArgRowLimit);
        if (!rows) {
          out.err = rows.error();
          return;
        }
        // Rows are cleaned first, then narrowed to the query.
        out.args = filterSlashArgCandidates(cleanSlashArgRows(std::move(*rows)), query);
        if (!exactModel || out.args.empty()) return;
        // A model's full name lists its reasoning levels instead.
        if (auto levels = exactModelUseReasoningCandidates(complete, query, out.args);
            levels && !levels->second.empty()) {
          out.argCommand = std::move(levels->first);
          out.args = std::move(levels->second);
        }
      }));
}

// Answers count only if completion_ accepts the request, no turn runs, the picker is open, no
// other picker holds rows, and the command asked for is still the current one.
Cmd Model::answerSlashArg(const completionAnswerMsg& msg) {
  const completionRequest& req = msg.request;
  if (!completion_.Accept(req) || running_ || !slash_arg_active_) return {};
  if (!mention_candidates_.empty() || !skill_candidates_.empty() || !resume_candidates_.empty()) {
    return {};
  }
  const std::string asked = wizard_ ? wizard_->completionCommand() : slash_arg_command_;
  if (asked != req.command) return {};

  std::string query = req.word.query;
  std::vector<SlashArgCandidate> rows;
  // An error answer leaves no rows, so it falls through to the empty-list branches below.
  if (!msg.err) rows = msg.args;
  // A switch to reasoning levels moves the picker to the new command; the query is cleared because
  // the levels are not filtered by the typed model name.
  if (!rows.empty() && !msg.argCommand.empty()) {
    slash_arg_command_ = msg.argCommand;
    query.clear();
  }
  const int n = static_cast<int>(rows.size());
  // keptPickerIndex is told whether the query is unchanged since the last rows.
  slash_arg_index_ = keptPickerIndex(slash_arg_index_, n, query == slash_arg_query_);
  slash_arg_query_ = query;
  slash_arg_candidates_ = std::move(rows);
  // Rows present: the slash command rows are cleared so only this list shows.
  if (n > 0) clearSlashCommandRows();

  // The action stored with the request decides what happens now that rows have arrived.
  switch (req.action) {
    case completionAction::kApply:
      if (n > 0) {
        applySlashArgCompletion();
        syncTextareaFromInput();
      }
      return {};
    case completionAction::kAccept:
      if (wizard_) return handleWizardEnter().second;
      return acceptSlashArgSelection();
    case completionAction::kSubmitIfEmpty:
      if (n > 0) return {};
      closeSlashArgPicker();
      // For example a request for "agent" with no rows submits "/agent".
      return submitLine("/" + req.command);
    case completionAction::kCloseIfEmpty:
      if (n == 0) closeSlashArgPicker();
      return {};
    case completionAction::kNone:
      return {};
  }
  return {};
}

// A wizard shows every row; otherwise rows are narrowed by the query now in the text without a new
// request, falling back to all rows when the filter leaves none.
std::vector<SlashArgCandidate> Model::visibleSlashArgCandidates() const {
  if (slash_arg_candidates_.empty()) return {};
  if (wizard_) return slash_arg_candidates_;
  if (const auto parsed = slashArgPositionOf(textarea_.Value())) {
    auto kept = filterSlashArgCandidates(slash_arg_candidates_, parsed->query);
    if (!kept.empty()) return kept;
  }
  return slash_arg_candidates_;
}

std::optional<SlashArgCandidate> Model::currentSlashArgCandidate() const {
  const std::vector<SlashArgCandidate> rows = visibleSlashArgCandidates();
  if (rows.empty()) return std::nullopt;
  // The stored index is clamped to the visible rows: index 5 over 3 rows selects the last one.
  const int i = std::clamp(slash_arg_index_, 0, static_cast<int>(rows.size()) - 1);
  return rows[static_cast<std::size_t>(i)];
}

// ---------------------------------------------------------------------------
// Choosing

void Model::applySlashArgCompletion() {
  // With no rows or no command yet, a kApply request is sent and answerSlashArg inserts the choice
  // when its rows arrive.
  if (slash_arg_candidates_.empty() || base::TrimSpace(slash_arg_command_).empty()) {
    // The insertion waits for the rows of the unchanged text.
    updateSlashArgCandidates(completionAction::kApply);
    return;
  }
  const std::optional<SlashArgCandidate> row = currentSlashArgCandidate();
  if (!row) return;
  const std::string v = base::TrimSpace(row->Value);
  if (v.empty()) return;
  if (wizard_) {
    // A wizard step's answer is the bare value.
    setInputText(v);
    syncTextareaFromInput();
    // Rows are asked again for the new answer text.
    updateSlashArgCandidates();
    return;
  }
  const std::string key = base::TrimSpace(slash_arg_command_);
  // Writes the line and follows it one level down: choosing "use" under "model" writes "/model use
  // " and opens "model use".
  const auto nextLevel = [&](const std::string& text, const std::string& next) {
    setInputText(text);
    syncTextareaFromInput();
    activateSlashArgPickerFromInput(next);
  };
  // Writes the final line, ends any wizard and closes the picker.
  const auto close = [&](const std::string& text) {
    setInputText(text);
    wizard_.reset();
    closeSlashArgPicker();
  };
  // Each command level decides whether the choice leads to a further list or finishes the line;
  // "agent" with "list" finishes as "/agent list ".
  if (key == "agent") {
    if (isAgentNextLevel(v)) {
      nextLevel("/agent " + v + " ", "agent " + v);
    } else {
      close("/agent " + v + " ");
    }
  } else if (key == "model") {
    if (v == "del" || v == "use") {
      nextLevel("/model " + v + " ", "model " + v);
    } else {
      close("/model " + v + " ");
    }
  } else if (key == "model del") {
    close("/model del " + v + " ");
  } else if (key == "model use") {
    // A model name under "model use" goes on to its own level for reasoning levels.
    nextLevel("/model use " + v + " ", "model use " + v);
  } else if (key == "agent add" || key == "agent use" || key == "agent remove" ||
             key == "agent install" || key.starts_with("model use ") ||
             key.starts_with("model del ")) {
    // The last word of the line: no blank, so Enter sends it as it is.
    close("/" + key + " " + v);
  } else {
    // Other commands, such as sandbox, finish with a trailing blank.
    close("/" + key + " " + v + " ");
  }
}

// True only when the trimmed line already equals what choosing the row would write (the bare value
// inside a wizard) and that choice ends the command. "/agent list" with "list" runs; "/agent use"
// with "use" only fills; any value under "model use" fills so its reasoning levels can follow.
bool Model::shouldExecuteSlashArgSelection(const std::string& commandIn,
                                           const std::string& valueIn) const {
  const std::string key = base::TrimSpace(commandIn);
  const std::string value = base::TrimSpace(valueIn);
  if (key.empty() || value.empty()) return false;
  const std::string line = base::TrimSpace(textarea_.Value());
  if (line.empty()) return false;
  const std::string suggested = wizard_ ? value : "/" + key + " " + value;
  if (line != base::TrimSpace(suggested)) return false;
  // Choices that lead to a further list fill rather than run; the others
  // ("/agent list") are whole commands.
  if (key == "agent") return !isAgentNextLevel(value);
  if (key == "model") return value != "del" && value != "use";
  return key != "model use";
}

Cmd Model::acceptSlashArgSelection() {
  const std::string line = base::TrimSpace(textarea_.Value());
  // With nothing to offer the line is sent as typed: a picker without rows
  // must not swallow "/agent status" and leave only Esc, which empties it.
  if (slash_arg_candidates_.empty()) {
    closeSlashArgPicker();
    return submitLine(line);
  }
  // A missing row or blank value leaves the line alone.
  const std::optional<SlashArgCandidate> row = currentSlashArgCandidate();
  if (!row) return {};
  const std::string value = base::TrimSpace(row->Value);
  if (value.empty()) return {};
  // A finished command runs as typed; otherwise the choice is written into the line.
  if (shouldExecuteSlashArgSelection(slash_arg_command_, value)) {
    closeSlashArgPicker();
    return submitLine(line);
  }
  applySlashArgCompletion();
  syncTextareaFromInput();
  return {};
}

// Returns whether the key was consumed and any command to run. With no command and no wizard the
// picker closes and the key passes on.
std::pair<bool, Cmd> Model::handleSlashArgKey(const KeyMsg& key) {
  if (base::TrimSpace(slash_arg_command_).empty() && !wizard_) {
    closeSlashArgPicker();
    return {false, {}};
  }
  // Back clears the line, any wizard and the picker.
  if (keys_.Back.Matches(key)) {
    setInputText("");
    syncTextareaFromInput();
    wizard_.reset();
    closeSlashArgPicker();
    return {true, {}};
  }
  // Movement keys only move the selection.
  if (movePickerSelection(key, slash_arg_index_, static_cast<int>(slash_arg_candidates_.size()))) {
    return {true, {}};
  }
  if (keys_.Complete.Matches(key)) {
    applySlashArgCompletion();
    syncTextareaFromInput();
    return {true, {}};
  }
  if (!keys_.Accept.Matches(key)) return {false, {}};
  // Enter is consumed but does nothing while a turn runs or no command is set.
  if (running_ || base::TrimSpace(slash_arg_command_).empty()) return {true, {}};
  if (wizard_) {
    // Rows still on their way for the typed answer: decide on them.
    if (completion_.Pending(completionPicker::kSlashArg)) {
      updateSlashArgCandidates(completionAction::kAccept);
      // Still pending: Enter waits, and the answer's kAccept action finishes the step.
      if (completion_.Pending(completionPicker::kSlashArg)) return {true, {}};
    }
    return {true, handleWizardEnter().second};
  }
  // A fresh kAccept request is sent for the current text; while it is pending Enter waits for its
  // answer, otherwise the current rows decide at once, and no rows submit the line as typed.
  updateSlashArgCandidates(completionAction::kAccept);
  if (completion_.Pending(completionPicker::kSlashArg)) return {true, {}};
  return {true, acceptSlashArgSelection()};
}

// ---------------------------------------------------------------------------
// Drawing

std::string Model::renderSlashArgList() const {
  // Only a window of rows around the selection is drawn, with counts of those cut off: 20 rows
  // drawn from 5 through 9 add "… and 5 earlier" and "… and 10 more" (20 − 1 − 9).
  const std::vector<SlashArgCandidate> rows = visibleSlashArgCandidates();
  if (rows.empty()) return "";
  const pickerRowStyles styles = pickerStyles();
  const int n = static_cast<int>(rows.size());
  const int selected = std::clamp(slash_arg_index_, 0, n - 1);
  const auto [first, last] = pickerWindow(n, selected);
  std::vector<std::string> lines;
  if (first > 0) lines.push_back(styles.quiet.Render(base::Sprintf("  … and %d earlier", first)));
  for (int i = first; i <= last; ++i) {
    const SlashArgCandidate& row = rows[static_cast<std::size_t>(i)];
    // Rows come from the driver, agents and the model catalogue: shown clean.
    std::string label = base::TrimSpace(cleanRowText(row.Display));
    // A row without a display label shows its value.
    if (label.empty()) label = base::TrimSpace(cleanRowText(row.Value));
    std::string line = i == selected ? styles.marker.Render("▸ ") + styles.selected.Render(label)
                                     : "  " + styles.quiet.Render(label);
    // A non-empty detail follows the label, in the quiet style.
    if (const std::string detail = base::TrimSpace(cleanRowText(row.Detail)); !detail.empty()) {
      line += "  " + styles.quiet.Render(detail);
    }
    lines.push_back(std::move(line));
  }
  if (last < n - 1) {
    lines.push_back(styles.quiet.Render(base::Sprintf("  … and %d more", n - 1 - last)));
  }
  // The title is the wizard step's hint label, else "/" and the command, else "Options".
  std::string title;
  if (wizard_) {
    const WizardStepDef* step = wizard_->currentStep();
    if (step == nullptr) {
      title = "Options";
    } else {
      title = base::TrimSpace(step->HintLabel);
      if (title.empty()) title = "/" + base::TrimSpace(wizard_->def.Command);
    }
  } else {
    const std::string key = base::TrimSpace(slash_arg_command_);
    title = key.empty() ? "Options" : "/" + key;
  }
  // The title is cleaned like the row text before drawing.
  return renderCompletionOverlay(cleanRowText(title), lines);
}

}  // namespace nuvrel::tui::tuiapp
