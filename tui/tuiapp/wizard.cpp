// Guided slash commands: a wizard asks its steps one at a time in the
// composer while the argument picker lists each step's answers, then runs
// what the answers build. A wizard that carries a connection record hands
// it over directly, so a key typed at a hidden step never becomes command
// text, history or transcript.

#include "base/text/text.h"
#include "tui/overlays/slash_arg_query.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;
using base::term::Msg;

namespace {

Cmd wizardBatch(Cmd a, Cmd b) {
  if (!a) return b;
  if (!b) return a;
  return base::term::Batch({std::move(a), std::move(b)});
}

}  // namespace

// ---------------------------------------------------------------------------
// The running wizard

const WizardStepDef* wizardRuntime::currentStep() const {
  if (step < 0 || step >= static_cast<int>(def.Steps.size())) return nullptr;
  return &def.Steps[static_cast<std::size_t>(step)];
}

bool wizardRuntime::hideInput() const {
  const WizardStepDef* s = currentStep();
  return s != nullptr && s->HideInput;
}

bool wizardRuntime::noCompletion() const {
  const WizardStepDef* s = currentStep();
  return s != nullptr && s->NoCompletion;
}

std::string wizardRuntime::stepLabel() const {
  const WizardStepDef* s = currentStep();
  if (s == nullptr) return "";
  if (std::string label = base::TrimSpace(s->HintLabel); !label.empty()) return label;
  return "/" + base::TrimSpace(def.Command) + " " + s->Key;
}

std::string wizardRuntime::completionCommand() const {
  const WizardStepDef* s = currentStep();
  if (s == nullptr || !s->CompletionCommand) return "";
  return s->CompletionCommand(answers);
}

const WizardDef* Model::findWizard(std::string_view command) const {
  const std::string want = base::ToLower(base::TrimSpace(command));
  for (const WizardDef& def : cfg_.Wizards) {
    if (base::ToLower(base::TrimSpace(def.Command)) == want) return &def;
  }
  return nullptr;
}

Cmd Model::startWizardWithQuery(const WizardDef& def, const std::string& query) {
  clearMentionFields();
  clearSkillFields();
  closeResumePicker();
  clearSlashCommandRows();
  // Every start is fresh: the answers of an abandoned run are gone.
  wizard_ = wizardRuntime{def, -1, {}};
  return advanceWizardStepWithQuery("", query, nullptr);
}

Cmd Model::advanceWizardStepWithQuery(const std::string& answer, const std::string& query,
                                      const SlashArgCandidate* chosen) {
  if (!wizard_) return {};
  if (const WizardStepDef* step = wizard_->currentStep()) {
    const std::string key = step->Key;
    wizard_->answers[key] = answer;
    if (wizard_->def.OnStepConfirm) {
      wizard_->def.OnStepConfirm(key, answer, chosen, wizard_->answers);
    }
  }
  if (!advanceWizardCursor()) return wizardSubmit();

  completion_.Forget(completionPicker::kSlashArg);
  slash_arg_active_ = true;
  slash_arg_command_ = wizard_->completionCommand();
  slash_arg_query_ = base::TrimSpace(query);
  slash_arg_index_ = 0;
  slash_arg_candidates_.clear();
  setInputText(base::TrimSpace(query));
  syncTextareaFromInput();
  updateSlashArgCandidates();
  return {};
}

bool Model::advanceWizardCursor() {
  if (!wizard_) return false;
  const int n = static_cast<int>(wizard_->def.Steps.size());
  int i = wizard_->step + 1;
  while (i < n) {
    const WizardStepDef& s = wizard_->def.Steps[static_cast<std::size_t>(i)];
    if (!s.ShouldSkip || !s.ShouldSkip(wizard_->answers)) break;
    ++i;
  }
  wizard_->step = i;
  return i < n;
}

std::pair<bool, Cmd> Model::handleWizardEnter() {
  if (!wizard_) return {false, {}};
  const WizardStepDef* step = wizard_->currentStep();
  if (step == nullptr) return {false, {}};
  // The answer is what the composer holds before the cursor now.
  std::string answer = wizardQueryAtCursor(input_, input_cursor_);
  std::optional<SlashArgCandidate> chosen;
  const int n = static_cast<int>(slash_arg_candidates_.size());
  if (slash_arg_index_ >= 0 && slash_arg_index_ < n) {
    const SlashArgCandidate& row =
        slash_arg_candidates_[static_cast<std::size_t>(slash_arg_index_)];
    if (answer.empty() || base::EqualFold(answer, base::TrimSpace(row.Value)) ||
        base::EqualFold(answer, base::TrimSpace(row.Display))) {
      answer = base::TrimSpace(row.Value);
      chosen = row;
    }
  }
  if (answer.empty()) return {true, {}};
  // A refused answer stays in the composer without a word: the hint row
  // already says what the step takes.
  if (step->Validate && !step->Validate(answer)) return {true, {}};
  return {true, advanceWizardStepWithQuery(answer, "", chosen ? &*chosen : nullptr)};
}

Cmd Model::wizardSubmit() {
  if (!wizard_) return {};
  const WizardDef def = wizard_->def;
  const WizardAnswers answers = wizard_->answers;
  wizard_.reset();
  closeSlashArgPicker();
  if (def.BuildConnectConfig) {
    return runWizardConnect(def.BuildConnectConfig(answers),
                            def.DisplayLine.empty() ? "/" + def.Command : def.DisplayLine);
  }
  if (!def.BuildExecLine) return {};
  const std::string line = def.BuildExecLine(answers);
  return submitLineWithDisplay(line, def.DisplayLine.empty() ? line : def.DisplayLine);
}

Cmd Model::runWizardConnect(const driver::ConnectConfig& config, const std::string& display) {
  const std::string shown = base::TrimSpace(display);
  commitUserDisplayLine(shown, false);
  recordHistoryEntry(shown);
  history_index_ = -1;
  history_draft_.clear();
  history_draft_attachments_.clear();
  resetComposer(false);
  clearInputOverlays();

  const std::uint64_t seq = beginRun(shown, "", true);
  Cmd cmd;
  if (!cfg_.ExecuteConnect) {
    endRunWithoutCommand(seq, true);
  } else {
    // The record, key included, stays inside this command.
    Cmd exec = [execute = cfg_.ExecuteConnect, config, seq]() -> Msg {
      TaskResultMsg result = execute(config);
      result.RunSeq = seq;
      return result;
    };
    cmd = wizardBatch(std::move(exec), resumeRunningAnimationIfNeeded());
  }
  syncViewportContent();
  return cmd;
}

std::optional<Cmd> Model::startConnectWizardFromLine(const std::string& line) {
  if (line != "/connect" && !line.starts_with("/connect ")) return std::nullopt;
  if (!isCommandAvailable("connect")) return std::nullopt;
  const std::string rest = base::TrimSpace(std::string_view(line).substr(8));
  // A longer line is the typed form, key and all: it runs as typed, never
  // shown in the composer as a wizard's query.
  if (base::Fields(rest).size() > 1) return std::nullopt;
  if (const WizardDef* def = findWizard("connect")) return startWizardWithQuery(*def, rest);
  if (!rest.empty()) return std::nullopt;
  return submitLine("/connect");
}

// ---------------------------------------------------------------------------
// Hint row

std::string Model::wizardHintText() const {
  if (!wizard_) return "";
  const WizardStepDef* step = wizard_->currentStep();
  if (step == nullptr) return "";
  const std::string label = wizard_->stepLabel();
  if (!slash_arg_candidates_.empty()) return overlayHintText(label);
  if (step->FreeformHintFunc) {
    if (std::string h = base::TrimSpace(step->FreeformHintFunc(wizard_->answers)); !h.empty()) {
      return h;
    }
  }
  if (!step->FreeformHint.empty()) return step->FreeformHint;
  if (step->HideInput || step->NoCompletion) return label + ": type and press enter";
  return "";
}

}  // namespace nuvrel::tui::tuiapp
