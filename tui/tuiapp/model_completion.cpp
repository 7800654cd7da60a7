// The completion pickers on the model: the "@"/"#" mention and "$" skill
// pickers, the slash-command list, the resume picker and the command
// palette. Rows come from the configuration's callbacks through the
// completion runner, so no key waits for the driver.

#include <algorithm>
#include <climits>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "tui/tuiapp/model.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;
using base::term::KeyMsg;
using base::term::Msg;

// ---------------------------------------------------------------------------
// State

bool Model::HasActiveOverlay() const {
  // An overlay counts as active when the BTW drawer, a prompt or the palette is open, or when any
  // picker has rows. The resume or slash-argument picker also counts once it is active, even
  // before any rows arrive.
  return btw_overlay_.has_value() || active_prompt_.has_value() || show_palette_ ||
         !mention_candidates_.empty() || !skill_candidates_.empty() || !slash_candidates_.empty() ||
         resume_active_ || slash_arg_active_;
}

// Resets every mention field and calls Forget on the runner for the mention picker, so no request
// of this picker stays tracked after it closes.
void Model::clearMentionFields() {
  mention_query_.clear();
  mention_prefix_.clear();
  mention_candidates_.clear();
  mention_index_ = 0;
  mention_start_ = 0;
  mention_end_ = 0;
  completion_.Forget(completionPicker::kMention);
}

void Model::clearSkillFields() {
  skill_query_.clear();
  skill_candidates_.clear();
  skill_index_ = 0;
  skill_start_ = 0;
  skill_end_ = 0;
  completion_.Forget(completionPicker::kSkill);
}

// Closes the resume picker and resets its query, rows, index and pending request together.
void Model::closeResumePicker() {
  resume_active_ = false;
  resume_query_.clear();
  resume_candidates_.clear();
  resume_index_ = 0;
  completion_.Forget(completionPicker::kResume);
}

void Model::closeSlashArgPicker() {
  slash_arg_active_ = false;
  slash_arg_command_.clear();
  slash_arg_query_.clear();
  slash_arg_candidates_.clear();
  slash_arg_index_ = 0;
  completion_.Forget(completionPicker::kSlashArg);
}

void Model::clearSlashCommandRows() {
  slash_candidates_.clear();
  slash_index_ = 0;
  slash_prefix_.clear();
}

// Before the resume picker opens, this closes the word pickers, the wizard, the argument picker
// and the command rows, so only one list is left to take keys.
void Model::closePickersForSlashPicker() {
  clearMentionFields();
  clearSkillFields();
  wizard_.reset();
  closeSlashArgPicker();
  clearSlashCommandRows();
}

// Hands the queued completion commands to the caller. None gives an empty Cmd, one is returned as
// it is, and several are batched. The member is cleared after the move so the next update starts
// from an empty queue.
Cmd Model::takeCompletionCmds() {
  if (completion_cmds_.empty()) return {};
  std::vector<Cmd> cmds = std::move(completion_cmds_);
  completion_cmds_.clear();
  if (cmds.size() == 1) return std::move(cmds.front());
  return base::term::Batch(std::move(cmds));
}

// ---------------------------------------------------------------------------
// Mention and skill pickers

void Model::refreshMention() {
  refreshMentionFor(completionAction::kNone);
}

// A word is looked for only when a mention source exists and no turn runs. A "#" word needs
// FileComplete and closes the picker without one; any other trigger uses MentionComplete. The
// action travels with the request, so an answer can still perform a Tab that came earlier.
void Model::refreshMentionFor(completionAction action) {
  std::optional<triggerWord> word;
  if (cfg_.MentionComplete && !running_)
    word = mentionQueryAtCursorWithPrefix(input_, input_cursor_);
  const bool file = word && word->trigger == "#";
  if (!word || (file && !cfg_.FileComplete)) {
    clearMentionFields();
    return;
  }
  // The rows shown stay until the answer; the bounds follow the text, so a
  // row chosen meanwhile replaces the word as it now stands.
  mention_query_ = word->query;
  mention_prefix_ = word->trigger;
  mention_start_ = word->start;
  mention_end_ = word->end;
  // askedAt stamps the request, so answerMentionOrSkill can measure how long the answer took.
  completionRequest req{.picker = completionPicker::kMention,
                        .word = *word,
                        .action = action,
                        .askedAt = options_.clock->Now()};
  // The fetch runs inside the Cmd that the runner returns and that is queued in completion_cmds_,
  // so typing never waits for the source. kPickerRowLimit caps the rows asked for.
  completion_cmds_.push_back(completion_.Start(
      std::move(req), fetchCompletion(file ? cfg_.FileComplete : cfg_.MentionComplete, word->query,
                                      kPickerRowLimit, &completionAnswerMsg::rows)));
}

void Model::refreshSkill() {
  refreshSkillFor(completionAction::kNone);
}

void Model::refreshSkillFor(completionAction action) {
  std::optional<triggerWord> word;
  // While mention rows are shown, no skill request is made, because the mention picker takes
  // priority.
  if (cfg_.SkillComplete && !running_ && mention_candidates_.empty()) {
    word = skillQueryAtCursor(input_, input_cursor_);
  }
  if (!word) {
    clearSkillFields();
    return;
  }
  skill_query_ = word->query;
  skill_start_ = word->start;
  skill_end_ = word->end;
  completionRequest req{.picker = completionPicker::kSkill,
                        .word = *word,
                        .action = action,
                        .askedAt = options_.clock->Now()};
  completion_cmds_.push_back(completion_.Start(
      std::move(req), fetchCompletion(cfg_.SkillComplete, word->query, kPickerRowLimit,
                                      &completionAnswerMsg::rows)));
}

// start and end are rune offsets into input_. The clamps keep s in [0, n] and e in [s, n], so an
// old range cannot cut outside the text. Example: "see #sr later" with range 4..7 and "#src/a.go"
// gives "see #src/a.go later" with the cursor at 13. A blank is added only when the cursor lands
// at the very end.
void Model::insertCompletionText(const std::string& text, int start, int end) {
  const int n = static_cast<int>(input_.size());
  const int s = std::clamp(start, 0, n);
  const int e = std::clamp(end, s, n);
  const std::u32string runes = toRunes(text);
  input_ = input_.substr(0, static_cast<std::size_t>(s)) + runes +
           input_.substr(static_cast<std::size_t>(e));
  input_cursor_ = s + static_cast<int>(runes.size());
  if (input_cursor_ == static_cast<int>(input_.size())) {
    input_ += U' ';
    ++input_cursor_;
  }
}

// With no rows yet, the picker is asked again with kApply, and the answer inserts its selected row
// when it arrives.
void Model::applyMentionCompletion() {
  if (mention_candidates_.empty()) {
    refreshMentionFor(completionAction::kApply);
    return;
  }
  const int i = std::clamp(mention_index_, 0, static_cast<int>(mention_candidates_.size()) - 1);
  // An empty prefix falls back to "@", so the inserted word always keeps a trigger.
  const std::string trigger = mention_prefix_.empty() ? "@" : mention_prefix_;
  insertCompletionText(
      trigger + base::TrimSpace(mention_candidates_[static_cast<std::size_t>(i)].Value),
      mention_start_, mention_end_);
  clearMentionFields();
}

void Model::applySkillCompletion() {
  if (skill_candidates_.empty()) {
    refreshSkillFor(completionAction::kApply);
    return;
  }
  // The index is clamped into the row range, so a stale index still picks a real row.
  const int i = std::clamp(skill_index_, 0, static_cast<int>(skill_candidates_.size()) - 1);
  insertCompletionText("$" + base::TrimSpace(skill_candidates_[static_cast<std::size_t>(i)].Value),
                       skill_start_, skill_end_);
  clearSkillFields();
}

// Returns true only for the previous and next choice keys, which move index through
// wrapPickerIndex over n rows. Other keys leave index unchanged.
bool Model::movePickerSelection(const KeyMsg& key, int& index, int n) const {
  if (keys_.ChoosePrev.Matches(key)) {
    index = wrapPickerIndex(index, -1, n);
  } else if (keys_.ChooseNext.Matches(key)) {
    index = wrapPickerIndex(index, 1, n);
  } else {
    return false;
  }
  return true;
}

// Shared key handling for the mention and skill pickers. Back clears the picker but keeps the
// typed word, while Accept or Complete inserts the selected row and copies input_ back into the
// textarea. Any other key returns false, so the caller can pass it on.
std::pair<bool, Cmd> Model::handleWordPickerKey(const KeyMsg& key, int& index, int n,
                                                void (Model::*clear)(), void (Model::*apply)()) {
  if (movePickerSelection(key, index, n)) return {true, {}};
  if (keys_.Back.Matches(key)) {
    (this->*clear)();
  } else if (keys_.Accept.Matches(key) || keys_.Complete.Matches(key)) {
    (this->*apply)();
    syncTextareaFromInput();
  } else {
    return {false, {}};
  }
  return {true, {}};
}

std::pair<bool, Cmd> Model::handleMentionKey(const KeyMsg& key) {
  return handleWordPickerKey(key, mention_index_, static_cast<int>(mention_candidates_.size()),
                             &Model::clearMentionFields, &Model::applyMentionCompletion);
}

std::pair<bool, Cmd> Model::handleSkillKey(const KeyMsg& key) {
  return handleWordPickerKey(key, skill_index_, static_cast<int>(skill_candidates_.size()),
                             &Model::clearSkillFields, &Model::applySkillCompletion);
}

pickerRowStyles Model::pickerStyles() const {
  return {theme_.PromptStyle(), theme_.CommandActiveStyle(),
          tuikit::quietStyle(theme_, theme_.MutedText)};
}

std::string Model::renderSkillList() const {
  if (skill_candidates_.empty()) return "";
  const pickerRowStyles styles = pickerStyles();
  const int n = static_cast<int>(skill_candidates_.size());
  // At most kPickerRowLimit rows are drawn, and the rest are counted on a last line. For example,
  // 10 rows with a limit of 8 draw 8 rows and "… and 2 more".
  const int shown = std::min(n, kPickerRowLimit);
  std::vector<std::string> lines;
  for (int i = 0; i < shown; ++i) {
    const CompletionCandidate& row = skill_candidates_[static_cast<std::size_t>(i)];
    const std::string label = "$" + cleanRowText(completionCandidateDisplay(row));
    std::string line = i == skill_index_
                           ? styles.marker.Render("▸ ") + styles.selected.Render(label)
                           : "  " + styles.quiet.Render(label);
    // The detail is cleaned and trimmed, and a blank detail adds nothing to the row.
    if (const std::string detail = base::TrimSpace(cleanRowText(row.Detail)); !detail.empty()) {
      line += "  " + styles.quiet.Render(detail);
    }
    lines.push_back(std::move(line));
  }
  if (n > shown) lines.push_back(styles.quiet.Render(base::Sprintf("  … and %d more", n - shown)));
  return renderCompletionOverlay("Skills", lines);
}

// ---------------------------------------------------------------------------
// Answers

Cmd Model::handleCompletionAnswer(const completionAnswerMsg& msg) {
  // The answer goes to the handler of the picker named in its request. An unknown picker yields an
  // empty Cmd.
  switch (msg.request.picker) {
    case completionPicker::kMention:
    case completionPicker::kSkill:
      return answerMentionOrSkill(msg);
    case completionPicker::kResume:
      return answerResume(msg);
    case completionPicker::kSlashArg:
      return answerSlashArg(msg);
  }
  return {};
}

Cmd Model::answerMentionOrSkill(const completionAnswerMsg& msg) {
  const completionRequest& req = msg.request;
  const bool mention = req.picker == completionPicker::kMention;
  // Latency is recorded for every mention answer before any check, so an answer that is then
  // dropped still updates it.
  if (mention) diag_.LastMentionLatency = options_.clock->Now().Sub(req.askedAt);
  // An answer the runner does not Accept, or one that arrives while a turn runs, changes nothing.
  if (!completion_.Accept(req) || running_) return {};
  // The word at the cursor is looked up again. If it differs from the requested word or is gone,
  // the answer is dropped, so rows never replace a word they were not fetched for.
  const std::optional<triggerWord> now = mention
                                             ? mentionQueryAtCursorWithPrefix(input_, input_cursor_)
                                             : skillQueryAtCursor(input_, input_cursor_);
  if (!now || *now != req.word) return {};
  // A skill answer is ignored while mention rows are shown.
  if (!mention && !mention_candidates_.empty()) return {};

  std::vector<CompletionCandidate> rows;
  // A failed fetch is treated as an empty result.
  if (!msg.err) rows = cleanCompletionRows(msg.rows);
  // An empty answer closes this picker. The resume rows are fetched again and the command list is
  // rebuilt from the current text.
  if (rows.empty()) {
    if (mention) {
      clearMentionFields();
    } else {
      clearSkillFields();
    }
    // The pickers this one held back may show again.
    if (resume_active_) updateResumeCandidates();
    refreshSlashCommands();
    return {};
  }
  if (mention) {
    mention_candidates_ = std::move(rows);
    mention_index_ = 0;
    // The mention picker excludes the skill picker.
    clearSkillFields();
  } else {
    skill_candidates_ = std::move(rows);
    skill_index_ = 0;
  }
  // Rows for this picker close the resume, argument and command lists, so only one list is shown
  // at a time.
  resume_candidates_.clear();
  slash_arg_candidates_.clear();
  clearSlashCommandRows();
  // A Tab or Enter that came before the rows (kApply) inserts the first row as soon as they
  // arrive.
  if (req.action == completionAction::kApply) {
    if (mention) {
      applyMentionCompletion();
    } else {
      applySkillCompletion();
    }
    syncTextareaFromInput();
  }
  return {};
}

Cmd Model::answerResume(const completionAnswerMsg& msg) {
  const completionRequest& req = msg.request;
  // The answer is dropped if the runner rejects it, a turn runs, or the picker has been closed
  // since the request.
  if (!completion_.Accept(req) || running_ || !resume_active_) return {};
  // Rows from another picker keep the resume rows hidden.
  if (!mention_candidates_.empty() || !skill_candidates_.empty() ||
      !slash_arg_candidates_.empty()) {
    return {};
  }
  // The query is read from the whole textarea, with INT_MAX as the cursor so that the end of the
  // text counts.
  const std::optional<std::string> query = resumeQueryAtCursor(toRunes(textarea_.Value()), INT_MAX);
  if (!query || *query != req.word.query) return {};

  std::vector<ResumeCandidate> rows;
  // Rows are cleaned and then filtered locally by the query. An error counts as no rows.
  if (!msg.err) rows = filterResumeCandidates(cleanResumeRows(msg.sessions), *query);
  const int n = static_cast<int>(rows.size());
  // keptPickerIndex gets the old index, the new row count and whether the query is unchanged. The
  // tests show that a refetch for the same query keeps the chosen row, while a new query starts at
  // the first.
  resume_index_ = keptPickerIndex(resume_index_, n, *query == resume_query_);
  resume_query_ = *query;
  resume_candidates_ = std::move(rows);
  // Rows close the command list; no rows leave it as the text left it.
  if (n > 0) clearSlashCommandRows();

  // kApply with rows writes the chosen id into the composer. kSubmitIfEmpty with no rows closes
  // the picker and submits a bare "/resume".
  if (req.action == completionAction::kApply && n > 0) {
    applyResumeCompletion();
    syncTextareaFromInput();
  } else if (req.action == completionAction::kSubmitIfEmpty && n == 0) {
    closeResumePicker();
    return submitLineWithDisplayAndAttachments("/resume", "/resume", {});
  }
  return {};
}

// ---------------------------------------------------------------------------
// Slash-command list

void Model::refreshSlashCommands() {
  // The rows are cleared first, so every early return leaves the list empty.
  clearSlashCommandRows();
  // A running turn or any other picker with rows keeps the command list shut.
  if (running_ || !mention_candidates_.empty() || !skill_candidates_.empty() ||
      !resume_candidates_.empty() || !slash_arg_candidates_.empty()) {
    return;
  }
  const std::optional<std::string> query = slashCommandQueryAtCursor(input_, input_cursor_);
  if (!query) return;
  // Matching is a case-insensitive prefix test, and an empty query (just "/") lists every command.
  // Example: query "A" wants "/a", which matches "/Alpha" and " alpha " trimmed to "/alpha".
  const std::string want = "/" + base::ToLower(*query);
  for (const std::string& name : cfg_.Commands) {
    std::string entry = "/" + base::TrimSpace(name);
    // Blank command names are skipped.
    if (entry == "/") continue;
    if (query->empty() || base::ToLower(entry).starts_with(want)) {
      slash_candidates_.push_back(std::move(entry));
    }
  }
  // Byte order: an upper-case initial sorts first, repeats stay.
  std::sort(slash_candidates_.begin(), slash_candidates_.end());
  // The prefix keeps the query's case as typed, for example "/A".
  if (!slash_candidates_.empty()) slash_prefix_ = "/" + *query;
}

// When there are no rows, the list is rebuilt from the text, and if it is still empty nothing
// happens.
void Model::applySlashCommandCompletion() {
  if (slash_candidates_.empty()) {
    refreshSlashCommands();
    if (slash_candidates_.empty()) return;
  }
  const int i = std::clamp(slash_index_, 0, static_cast<int>(slash_candidates_.size()) - 1);
  const std::string entry = base::TrimSpace(slash_candidates_[static_cast<std::size_t>(i)]);
  if (entry.empty()) return;
  // Writes the command with a trailing blank, closes the list, and then tries to open the argument
  // picker for that command.
  setInputText(entry + " ");
  clearSlashCommandRows();
  tryOpenSlashArgPicker(entry + " ");
}

// This is called only while the list has rows. Accept completes only when no turn runs. An Accept
// while running is still reported as handled, so the line is not submitted.
std::pair<bool, Cmd> Model::handleSlashCommandKey(const KeyMsg& key) {
  const int n = static_cast<int>(slash_candidates_.size());
  if (movePickerSelection(key, slash_index_, n)) return {true, {}};
  // Back empties the composer only when the cursor is in a slash word, and the list closes either
  // way.
  if (keys_.Back.Matches(key)) {
    if (slashCommandQueryAtCursor(input_, input_cursor_)) {
      setInputText("");
      syncTextareaFromInput();
    }
    clearSlashCommandRows();
  } else if (keys_.Complete.Matches(key) || (keys_.Accept.Matches(key) && !running_ && n > 0)) {
    applySlashCommandCompletion();
    syncTextareaFromInput();
  } else if (!keys_.Accept.Matches(key)) {
    return {false, {}};
  }
  return {true, {}};
}

std::string Model::renderSlashCommandList() const {
  if (slash_candidates_.empty()) return "";
  // Command names may come from repository files: drawn cleaned.
  std::vector<std::string> rows;
  for (const std::string& c : slash_candidates_) rows.push_back(cleanRowText(c));
  return renderCompletionOverlay("Commands",
                                 renderPickerWindow(rows, slash_index_, pickerStyles()));
}

// ---------------------------------------------------------------------------
// Resume picker

void Model::openResumePicker() {
  openResumePickerFor(completionAction::kNone);
}

// onEmpty is carried into the first request, so its answer can submit "/resume" at once when no
// sessions come back.
void Model::openResumePickerFor(completionAction onEmpty) {
  closePickersForSlashPicker();
  resume_active_ = true;
  setInputText("/resume ");
  syncTextareaFromInput();
  updateResumeCandidatesFor(onEmpty);
}

// Activating from typed text keeps the text as it is. If the picker is already active, the rows
// are simply fetched again.
void Model::activateResumePickerFromInput() {
  if (!resume_active_) {
    closePickersForSlashPicker();
    resume_active_ = true;
  }
  updateResumeCandidates();
}

void Model::updateResumeCandidates() {
  updateResumeCandidatesFor(completionAction::kNone);
}

void Model::updateResumeCandidatesFor(completionAction action) {
  // No active picker, no source, or a running turn resets everything, including the pending
  // request.
  if (!resume_active_ || !cfg_.ResumeComplete || running_) {
    resume_query_.clear();
    resume_candidates_.clear();
    resume_index_ = 0;
    completion_.Forget(completionPicker::kResume);
    return;
  }
  // Another picker with rows clears only the resume rows and request. The query and index are kept
  // for when that picker closes.
  if (!mention_candidates_.empty() || !skill_candidates_.empty() ||
      !slash_arg_candidates_.empty()) {
    resume_candidates_.clear();
    completion_.Forget(completionPicker::kResume);
    return;
  }
  const std::optional<std::string> query = resumeQueryAtCursor(toRunes(textarea_.Value()), INT_MAX);
  if (!query) {
    resume_query_.clear();
    resume_candidates_.clear();
    resume_index_ = 0;
    completion_.Forget(completionPicker::kResume);
    return;
  }
  // Only the query is set in the word, because answerResume compares the query alone.
  completionRequest req{.picker = completionPicker::kResume,
                        .word = triggerWord{.query = *query},
                        .action = action,
                        .askedAt = options_.clock->Now()};
  // The tests show that kResumeRowLimit sends 200 as the limit.
  completion_cmds_.push_back(completion_.Start(
      std::move(req), fetchCompletion(cfg_.ResumeComplete, *query, kResumeRowLimit,
                                      &completionAnswerMsg::sessions)));
}

void Model::applyResumeCompletion() {
  // With no rows, the picker fetches again with kApply, so the answer writes the id in.
  if (resume_candidates_.empty()) {
    updateResumeCandidatesFor(completionAction::kApply);
    return;
  }
  const int i = std::clamp(resume_index_, 0, static_cast<int>(resume_candidates_.size()) - 1);
  const std::string id = base::TrimSpace(resume_candidates_[static_cast<std::size_t>(i)].SessionID);
  // A row without an id leaves the text and the picker as they were.
  if (id.empty()) return;
  // Writes "/resume <id> " into the composer without submitting it, then closes the picker.
  setInputText("/resume " + id + " ");
  closeResumePicker();
}

std::pair<bool, Cmd> Model::handleResumeKey(const KeyMsg& key) {
  const int n = static_cast<int>(resume_candidates_.size());
  if (movePickerSelection(key, resume_index_, n)) return {true, {}};
  if (keys_.Back.Matches(key)) {
    if (resumeQueryAtCursor(input_, input_cursor_)) {
      setInputText("");
      syncTextareaFromInput();
    }
    closeResumePicker();
  } else if (keys_.Complete.Matches(key)) {
    applyResumeCompletion();
    syncTextareaFromInput();
  } else if (keys_.Accept.Matches(key)) {
    // Enter while a turn runs or with no rows is swallowed, so nothing is submitted.
    if (running_ || n == 0) return {true, {}};
    const int i = std::clamp(resume_index_, 0, n - 1);
    const std::string id =
        base::TrimSpace(resume_candidates_[static_cast<std::size_t>(i)].SessionID);
    if (id.empty()) return {true, {}};
    const std::string line = "/resume " + id;
    // Enter submits "/resume <id>" straight away, without the trailing blank that Tab adds.
    return {true, submitLineWithDisplayAndAttachments(line, line, {})};
  } else {
    return {false, {}};
  }
  return {true, {}};
}

std::string Model::renderResumeList() const {
  if (resume_candidates_.empty()) return "";
  std::vector<std::string> rows;
  rows.reserve(resume_candidates_.size());
  for (const ResumeCandidate& row : resume_candidates_) {
    rows.push_back(cleanRowText(resumeRowText(row, cfg_.Workspace)));
  }
  return renderCompletionOverlay("Recent", renderPickerWindow(rows, resume_index_, pickerStyles()));
}

// ---------------------------------------------------------------------------
// Palette

void Model::togglePalette() {
  show_palette_ = !show_palette_;
  // With animation on, each toggle starts the slide again in either direction.
  if (!no_animation_) palette_animating_ = true;
  if (show_palette_) {
    // Each opening starts from the whole list.
    palette_.SetFilterText("");
    palette_.Select(0);
    // Keeps the slide height from starting below zero.
    palette_anim_lines_ = std::max(palette_anim_lines_, 0);
  }
  // With animation off, the height jumps straight to the full list or to zero.
  if (no_animation_) palette_anim_lines_ = show_palette_ ? fullPaletteLineCount() : 0;
}

Cmd Model::paletteAnimationCmd() const {
  if (no_animation_) return {};
  // Schedules one tick after kPaletteFrame that delivers a paletteAnimationMsg. No command is
  // scheduled when animation is off.
  return base::term::Tick(kPaletteFrame, [](base::Time) { return Msg(paletteAnimationMsg{}); });
}

// Without animation, closing sets the height to zero and returns no command. With animation, it
// marks the slide and returns its tick.
Cmd Model::closePalette() {
  show_palette_ = false;
  if (no_animation_) {
    palette_anim_lines_ = 0;
    return {};
  }
  palette_animating_ = true;
  return paletteAnimationCmd();
}

Cmd Model::handlePaletteKey(const KeyMsg& key) {
  // Taken before the list sees them, also while its filter is typed.
  if (keys_.Back.Matches(key)) return closePalette();
  // Every key other than Back and Accept goes to the list, which uses it to filter or move.
  if (!keys_.Accept.Matches(key)) return palette_.Update(Msg(key));
  // Only a selected commandItem writes "/name" into the composer. With no match, Accept just
  // closes.
  if (const auto* item = dynamic_cast<const commandItem*>(palette_.SelectedItem().get())) {
    textarea_.SetValue("/" + item->name);
    textarea_.CursorEnd();
    adjustTextareaHeight();
    syncInputFromTextarea();
    // Opens the command list for the written name, for example "/status".
    refreshSlashCommands();
  }
  return closePalette();
}

// ---------------------------------------------------------------------------
// Keys

std::optional<Cmd> Model::handleOverlayKey(const KeyMsg& key) {
  // An open palette takes every key before any picker sees it.
  if (show_palette_) return handlePaletteKey(key);
  using handler = std::pair<bool, Cmd> (Model::*)(const KeyMsg&);
  // The order sets priority: mention, skill, resume, slash argument, then the command list. The
  // first open picker that handles the key wins, and a key it declines falls through to the next
  // open one.
  const std::pair<bool, handler> pickers[] = {
      {!mention_candidates_.empty(), &Model::handleMentionKey},
      {!skill_candidates_.empty(), &Model::handleSkillKey},
      {!resume_candidates_.empty(), &Model::handleResumeKey},
      {slash_arg_active_, &Model::handleSlashArgKey},
      {!slash_candidates_.empty(), &Model::handleSlashCommandKey},
  };
  for (const auto& [open, handle] : pickers) {
    if (!open) continue;
    if (auto [handled, cmd] = (this->*handle)(key); handled) return std::move(cmd);
  }
  // nullopt means no overlay took the key, so it goes on to the composer.
  return std::nullopt;
}

Cmd Model::completeFromTab() {
  // The textarea is copied into input_ first, because every apply function edits input_.
  syncInputFromTextarea();
  if (!mention_candidates_.empty()) {
    applyMentionCompletion();
  } else if (!skill_candidates_.empty()) {
    applySkillCompletion();
  } else if (!resume_candidates_.empty()) {
    applyResumeCompletion();
  } else if (!slash_arg_candidates_.empty()) {
    applySlashArgCompletion();
  } else if (!slash_candidates_.empty()) {
    applySlashCommandCompletion();
  } else if (completion_.Pending(completionPicker::kMention)) {
    // Rows are on their way: the insertion waits for them.
    applyMentionCompletion();
  } else if (completion_.Pending(completionPicker::kSkill)) {
    applySkillCompletion();
  } else if (resume_active_ && completion_.Pending(completionPicker::kResume)) {
    applyResumeCompletion();
  } else if (slash_arg_active_ && completion_.Pending(completionPicker::kSlashArg)) {
    applySlashArgCompletion();
  } else {
    // Fallback: a single slash word with no blank completes from the command list. Any other text
    // is left alone.
    const std::string v = base::TrimSpace(textarea_.Value());
    if (!v.starts_with('/') || v.find(' ') != std::string::npos) return {};
    applySlashCommandCompletion();
  }
  // The edited input_ is written back to the textarea.
  syncTextareaFromInput();
  return {};
}

}  // namespace nuvrel::tui::tuiapp
