#pragma once
// The terminal a program runs on: raw input mode and the screen settings of
// its views, all restored on every way out, a signal included.

#include <chrono>
#include <string>

#include "base/errors/errors.h"
#include "base/term/model.h"

namespace nuvrel::base::term {

// At most one session is open at a time: the signal handlers restore it.
class TerminalSession {
 public:
  // `in` < 0 means no input. Raw mode only when `in` is a terminal: no echo,
  // no canonical mode, no signals from keys (ctrl+c is a key), no flow
  // control, no CR-to-LF mapping (enter and ctrl+j differ). Bracketed paste
  // is switched on.
  static Result<std::unique_ptr<TerminalSession>> Open(int in, int out);
  ~TerminalSession();  // Restore()
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // The bytes that move the terminal from the settings of `from` to those
  // of `to` (the content is not looked at).
  static std::string SettingsChange(const View& from, const View& to);

  // Applies the settings of `view` that differ from the last ones applied.
  Status Apply(const View& view);
  // The window size of the output (or input) terminal; 80×24 when unknown.
  std::pair<int, int> Size() const;
  // Every setting back, cooked mode again. Safe to call twice.
  void Restore();
  // For a stop (job control): every setting back and cooked mode, with
  // input not yet read dropped (it was typed for this program, not for the
  // shell that gets the terminal); Resume takes raw mode again, and the next
  // Apply sends every setting of its view.
  void Suspend();
  void Resume();

  bool input_is_terminal() const { return raw_; }

 private:
  TerminalSession(int in, int out) : in_(in), out_(out) {}
  int in_;
  int out_;
  bool raw_ = false;
  bool restored_ = false;
  View applied_;
};

// Asks the terminal for its background colour (OSC 11) before a program
// runs: raw mode only for the question, answered within `timeout` or an
// error. Input that arrives with the answer is dropped.
Result<Color> QueryBackgroundColor(int in, int out, std::chrono::milliseconds timeout);

// Removes control characters (C0, DEL, C1) from a window title.
std::string SanitizeTitle(std::string_view title);

}  // namespace nuvrel::base::term
