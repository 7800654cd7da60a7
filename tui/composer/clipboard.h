#pragma once
// The system clipboard. The terminal UI has none of its own: it runs the
// platform's clipboard programs (pbcopy, wl-copy, xclip, xsel, clip.exe, ...)
// and, in a remote login or when every program failed, writes the OSC 52
// sequence that asks the user's terminal to set its clipboard. Every reach
// outside the program goes through a ClipboardSystem, so tests replace it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/proc/run.h"
#include "base/time/duration.h"
#include "tui/composer/clipboard_route.h"
#include "tui/composer/keymap.h"

namespace nuvrel::tui::tuiapp {

// One clipboard program to try: its name (looked up on the search path) and
// its arguments.
struct clipboardCommand {
  std::string name{};
  std::vector<std::string> args{};

  friend bool operator==(const clipboardCommand&, const clipboardCommand&) = default;
};

// A clipboard program that neither ends nor fails must not hold a paste or
// a copy for long. A writing one is done once it exits: what it forked to
// serve the selection is neither waited for nor killed.
inline constexpr base::Duration kClipboardProgramTimeout = std::chrono::seconds(2);

// What the clipboard reads and runs; DefaultClipboardSystem gives the real
// facilities.
struct ClipboardSystem {
  // The environment and the file system (for WSL detection too).
  WSLSources sources;
  // Runs the program to its end with `input` on its standard input (none:
  // no input), capturing both outputs; a non-zero exit is in the status. A
  // program given input is writing the clipboard: it runs for the user, so
  // the server it may leave behind outlives this program.
  std::function<base::Result<base::RunResult>(const clipboardCommand&,
                                              const std::optional<std::string>& input)>
      run;
  // Opens the terminal device for writing; the caller closes the descriptor.
  std::function<base::Result<int>()> open_terminal;
  // Where the OSC 52 sequence goes; unset: the terminal device.
  std::function<base::Status(std::string_view)> osc52_output;
  // "darwin", "linux", ...
  std::function<std::string()> os_name;
};
ClipboardSystem DefaultClipboardSystem();

// Runs clipboard programs as children in their own group, killed with their
// group when they take longer than `timeout`. A writing program runs for
// the user, in a session of its own, and is done once it exits.
std::function<base::Result<base::RunResult>(const clipboardCommand&,
                                            const std::optional<std::string>&)>
clipboardProgramRunner(base::Duration timeout);

// The default reader and writer: the Windows programs under WSL, else the
// programs of the operating system with OSC 52 as the writer's fallback.
// The writer says which route took the text.
base::Result<std::string> defaultReadClipboardText(const ClipboardSystem& sys);
base::Result<ClipboardRoute> defaultWriteClipboardText(const ClipboardSystem& sys,
                                                       std::string_view text);

// "\r\n" and then a lone "\r" become "\n".
std::string normalizeClipboardText(std::string_view text);
// True in a remote login (SSH_CONNECTION, SSH_CLIENT or SSH_TTY set): the
// programs here would reach the remote machine's clipboard, not the user's.
bool shouldPreferTerminalClipboard(const ClipboardSystem& sys);
// The programs to try, in order; Wayland's only with WAYLAND_DISPLAY set.
std::vector<clipboardCommand> readClipboardCommands(const ClipboardSystem& sys);
std::vector<clipboardCommand> writeClipboardCommands(const ClipboardSystem& sys);

// Runs a writing program with `text` on its standard input.
base::Status runClipboardCommand(const ClipboardSystem& sys, const clipboardCommand& cmd,
                                 std::string_view text);
// Runs a reading program and gives its standard output.
base::Result<std::string> runClipboardOutputCommand(const ClipboardSystem& sys,
                                                    const clipboardCommand& cmd);
// "<command line>: <stderr>: <cause>", or without the standard error when it
// is blank; the cause stays inspectable.
base::Error formatClipboardCommandError(const clipboardCommand& cmd, std::string_view stderrText,
                                        const base::Error& cause);
// One error whose text has a line per failure, each failure still
// inspectable; nil ones are dropped, a single one is given back as it is.
base::Error joinClipboardErrors(const std::vector<base::Error>& errs);

// Writes the OSC 52 sequence for `text`, wrapped for GNU screen when STY is
// set outside tmux. Without a terminal device the sequence goes to standard
// error only when that is a terminal: a log file must never hold copied text.
base::Status writeOSC52ClipboardText(const ClipboardSystem& sys, std::string_view text);
// The sequence's destination when no output is set: the terminal device,
// else standard error when that is a terminal.
base::Status writeToTerminalDevice(const ClipboardSystem& sys, std::string_view seq);

// The outcome of a background clipboard read or write, for the update loop.
struct clipboardReadMsg {
  base::Result<std::string> text{};
};
struct clipboardWrittenMsg {
  base::Result<ClipboardRoute> status{ClipboardRoute::kProgram};
};

// The outcome of copying a mouse selection.
struct selectionCopiedMsg {
  base::Result<ClipboardRoute> status{ClipboardRoute::kProgram};
};

}  // namespace nuvrel::tui::tuiapp
