#pragma once
// A terminal program run inside a private tmux server, for tests that drive
// the real thing: keys in with send-keys, the screen read back with
// capture-pane -e and parsed with ParseStyled, never compared as raw bytes.

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "base/term/style/parse.h"

namespace nuvrel::testsupport {

// `s` as one word of a POSIX shell command line, in single quotes.
std::string ShellQuote(const std::string& s);

// How long a screen is waited for: a bound against a hang only, for eight
// copies of a sanitized program on two cores take tens of seconds a step.
// Stretched by NUVREL_TEST_TIME_SCALE, as every wait here is.
inline constexpr std::chrono::milliseconds kScreenWait = std::chrono::minutes(2);

class Tmux {
 public:
  // Why tmux cannot be run here ("" when it can): tests skip with it.
  static std::string Missing();

  // A server on its own socket, one window of `width`×`height` running
  // `command` (a shell command line). Options set before the command starts
  // go in `options` as "name value" pairs (e.g. "extended-keys on").
  static base::Result<std::unique_ptr<Tmux>> Start(const std::string& command, int width,
                                                   int height,
                                                   const std::vector<std::string>& options = {});
  ~Tmux();  // kill-server

  // tmux itself with the socket given, e.g. {"send-keys", "-t", "t", "C-c"}.
  base::Result<std::string> Cmd(std::vector<std::string> args);
  // send-keys with key names as tmux spells them ("C-c", "Enter", "BTab").
  base::Status Keys(const std::vector<std::string>& keys);
  // Text typed literally (send-keys -l).
  base::Status Type(const std::string& text);
  // The pane as rows of styled runs.
  base::Result<std::vector<base::term::StyledRow>> Screen();
  // The visible text of the pane, rows joined with line feeds.
  base::Result<std::string> ScreenText();
  // Polls the screen until `ok` holds for its text or the deadline passes
  // (stretched by NUVREL_TEST_TIME_SCALE, see base/testing/deadline.h); the
  // last screen text either way, with whether it matched.
  std::pair<bool, std::string> WaitFor(const std::function<bool(const std::string&)>& ok,
                                       std::chrono::milliseconds deadline = kScreenWait);
  // Quits a program that quits on a second `key` (a tmux key name) pressed
  // while the `hint` the first press shows is up: presses, waits for the
  // hint, presses again and waits for `ended`. The hint lasts a while only,
  // which a busy machine's captures may miss: then the two presses are sent
  // in one write. Tried up to three times. False when the first press
  // already ended the program or `ended` never showed; the last screen
  // either way.
  std::pair<bool, std::string> PressTwiceToQuit(const std::string& key, const std::string& hint,
                                                const std::string& ended);
  std::string socket() const { return socket_; }

 private:
  explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
  std::string socket_;
};

}  // namespace nuvrel::testsupport
