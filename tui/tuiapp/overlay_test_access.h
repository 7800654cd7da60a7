/*
 * Writes the model's private composer, prompt, wizard and candidate-list state directly, so tests
 * can draw the input bar and overlays from a chosen state. The setters skip the model's normal
 * input handling.
 */
#pragma once
// Sets the model state the input bar and the overlays draw from, for their
// tests.

#include <string>
#include <utility>
#include <vector>

#include "tui/composer/composer_attachments.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

struct InputBarTestAccess {
  // A prompt as it stands, without the cleaning a request goes through.
  static void openRawPrompt(Model& m, promptState p) { m.active_prompt_ = std::move(p); }
  // Null when no prompt is open. Otherwise it points into the model's own optional, so it is valid
  // only while that prompt stays.
  static promptState* prompt(Model& m) { return m.active_prompt_ ? &*m.active_prompt_ : nullptr; }
  static void setWizard(Model& m, WizardDef def, int step) {
    // Starts the wizard at the given step, with an empty value for the third member.
    m.wizard_ = wizardRuntime{std::move(def), step, {}};
  }
  // The composer's text with the cursor at `cursor` code points.
  static void setInput(Model& m, const std::string& text, int cursor) {
    // The textarea, the rune copy of the text and the cursor are set together so they agree. The
    // cursor counts code points, not bytes.
    m.textarea_.SetValue(text);
    m.input_ = toRunes(text);
    m.input_cursor_ = cursor;
    m.moveTextareaCursorToIndex(cursor);
  }
  static void selectInput(Model& m, textSelectionPoint a, textSelectionPoint b) {
    m.input_selection_start_ = a;
    m.input_selection_end_ = b;
  }
  static void setRunning(Model& m, bool on) { m.running_ = on; }
  static void setSlash(Model& m, std::vector<std::string> rows, int index) {
    m.slash_candidates_ = std::move(rows);
    m.slash_index_ = index;
  }
  static void setResume(Model& m, std::vector<ResumeCandidate> rows, int index) {
    m.resume_candidates_ = std::move(rows);
    m.resume_index_ = index;
  }
  // The argument list always starts with its first row highlighted.
  static void setSlashArgs(Model& m, std::string command, std::vector<SlashArgCandidate> rows) {
    m.slash_arg_command_ = std::move(command);
    m.slash_arg_candidates_ = std::move(rows);
    m.slash_arg_index_ = 0;
  }
  static void setMention(Model& m, std::string prefix, std::vector<CompletionCandidate> rows,
                         int index) {
    m.mention_prefix_ = std::move(prefix);
    m.mention_candidates_ = std::move(rows);
    m.mention_index_ = index;
  }
  static void setSkills(Model& m, std::vector<CompletionCandidate> rows) {
    m.skill_candidates_ = std::move(rows);
  }
  static void setPaletteLines(Model& m, bool shown, int lines) {
    m.show_palette_ = shown;
    m.palette_anim_lines_ = lines;
  }
  // Applies the prompt, width and height the composer takes from the model's current width and
  // text.
  static void applyChrome(Model& m) { m.applyTextareaChrome(); }
};

}  // namespace nuvrel::tui::tuiapp
