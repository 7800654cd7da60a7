/*
 * Reads and writes the system clipboard by running external programs through the function slots of
 * a ClipboardSystem, with the terminal's OSC 52 sequence as a further route for writing.
 * defaultReadClipboardText and defaultWriteClipboardText use the Windows programs under WSL.
 * Elsewhere they build a candidate list from the OS name and WAYLAND_DISPLAY and try each program
 * in order until one succeeds, joining the failures into one error. Every program goes through
 * runClipboardProgram, which turns a failed start, a time-out and a non-zero exit into one command
 * error text. Writing skips the programs in a remote login and falls back to OSC 52 once every
 * program has failed.
 */
#include "tui/composer/clipboard.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/context/context.h"
#include "base/encoding/base64.h"
#include "base/fs/path_error.h"
#include "base/strfmt/strfmt.h"
#include "base/term/renderer.h"
#include "base/text/text.h"

namespace nuvrel::tui::tuiapp {
namespace {

// Base64 characters per device control string piece under GNU screen; a 136-character payload
// splits into pieces of 76 and 60.
constexpr std::size_t kScreenPiece = 76;

// An unset getenv slot and an unset variable both read as empty, so a variable set to an empty
// value counts as unset; the tests depend on this for WAYLAND_DISPLAY and SSH_CLIENT.
std::string clipboardEnv(const ClipboardSystem& sys, std::string_view name) {
  if (!sys.sources.getenv) return "";
  return sys.sources.getenv(name).value_or("");
}

// Used only for error texts: name xclip with args -selection clipboard gives "xclip -selection
// clipboard"; arguments are joined with single spaces and not quoted.
std::string clipboardCommandLine(const clipboardCommand& cmd) {
  if (cmd.args.empty()) return cmd.name;
  return cmd.name + " " + base::Join(cmd.args, " ");
}

// The programs of one direction, by system.
struct clipboardPrograms {
  clipboardCommand darwin, wayland, xclip, xsel;
};
// Reading programs print the clipboard on standard output; wl-paste is asked not to add a line
// feed of its own.
const clipboardPrograms kReadPrograms{
    .darwin = {.name = "pbpaste"},
    .wayland = {.name = "wl-paste", .args = {"--no-newline"}},
    .xclip = {.name = "xclip", .args = {"-selection", "clipboard", "-o"}},
    .xsel = {.name = "xsel", .args = {"--clipboard", "--output"}},
};
// Writing programs take the text on standard input.
const clipboardPrograms kWritePrograms{
    .darwin = {.name = "pbcopy"},
    .wayland = {.name = "wl-copy"},
    .xclip = {.name = "xclip", .args = {"-selection", "clipboard"}},
    .xsel = {.name = "xsel", .args = {"--clipboard", "--input"}},
};

// darwin gets its one program; linux gets the Wayland program first only when WAYLAND_DISPLAY is
// non-empty, then xclip and xsel. Any other name, including the empty one from an unset os_name
// slot, gets an empty list: the reader reports that as unsupported, and the writer goes straight
// to OSC 52.
std::vector<clipboardCommand> clipboardProgramsFor(const ClipboardSystem& sys,
                                                   const clipboardPrograms& p) {
  const std::string os = sys.os_name ? sys.os_name() : "";
  if (os == "darwin") return {p.darwin};
  if (os != "linux") return {};
  std::vector<clipboardCommand> out;
  if (!clipboardEnv(sys, "WAYLAND_DISPLAY").empty()) out.push_back(p.wayland);
  out.push_back(p.xclip);
  out.push_back(p.xsel);
  return out;
}

// Runs the program and turns a failed start, the time-out and a non-zero
// exit alike into its command error.
base::Result<base::RunResult> runClipboardProgram(const ClipboardSystem& sys,
                                                  const clipboardCommand& cmd,
                                                  const std::optional<std::string>& input) {
  // Without a runner every program fails with this same error, so the callers' loops still gather
  // one failure per program.
  if (!sys.run) {
    return std::unexpected(
        formatClipboardCommandError(cmd, "", base::Error::New("no clipboard program runner")));
  }
  auto r = sys.run(cmd, input);
  if (!r) {
    std::string stderrText;
    // When the runner failed partway and left a RunError, its partial standard error still goes
    // into the message.
    if (const auto* partial = base::As<base::RunError>(r.error())) {
      stderrText = partial->partial.stderr_data;
    }
    return std::unexpected(formatClipboardCommandError(cmd, stderrText, r.error()));
  }
  // A program that ran but exited non-zero also fails, with its own standard error as detail, e.g.
  // "pbcopy: denied: exit status 1".
  if (base::Error exit = r->status.ToError()) {
    return std::unexpected(formatClipboardCommandError(cmd, r->stderr_data, exit));
  }
  return r;
}

// Returns the first program's output with its trailing line feeds removed, however many there are;
// when all fail, the joined error has one line per program.
base::Result<std::string> nativeReadText(const ClipboardSystem& sys) {
  const std::vector<clipboardCommand> cmds = readClipboardCommands(sys);
  if (cmds.empty()) {
    return std::unexpected(base::Errorf("clipboard read is unsupported on %s",
                                        sys.os_name ? sys.os_name() : std::string()));
  }
  std::vector<base::Error> failures;
  for (const clipboardCommand& cmd : cmds) {
    auto out = runClipboardOutputCommand(sys, cmd);
    if (out) return base::TrimRight(*out, "\n");
    failures.push_back(out.error());
  }
  return std::unexpected(joinClipboardErrors(failures));
}

// The text through the terminal's sequence alone.
base::Result<ClipboardRoute> terminalWriteText(const ClipboardSystem& sys,
                                               std::string_view text) {
  auto osc = writeOSC52ClipboardText(sys, text);
  if (!osc) return std::unexpected(osc.error());
  return ClipboardRoute::kTerminal;
}

// In a remote login only OSC 52 is tried, and its failure is returned alone. Otherwise the first
// program that succeeds ends the write. When all programs fail, or the list is empty, the sequence
// is the last route, and its error is joined after the programs' errors.
base::Result<ClipboardRoute> nativeWriteText(const ClipboardSystem& sys, std::string_view text) {
  if (shouldPreferTerminalClipboard(sys)) return terminalWriteText(sys, text);
  std::vector<base::Error> failures;
  for (const clipboardCommand& cmd : writeClipboardCommands(sys)) {
    auto st = runClipboardCommand(sys, cmd, text);
    if (st) return ClipboardRoute::kProgram;
    failures.push_back(st.error());
  }
  auto osc = terminalWriteText(sys, text);
  if (osc) return osc;
  failures.push_back(osc.error());
  return std::unexpected(joinClipboardErrors(failures));
}

// PowerShell's Get-Clipboard output ends in CR LF pairs, so both characters are trimmed; no Linux
// program is tried after a failure here.
base::Result<std::string> wslReadText(const ClipboardSystem& sys) {
  auto out = runClipboardOutputCommand(
      sys, {.name = "powershell.exe", .args = {"-NoProfile", "-Command", "Get-Clipboard"}});
  if (!out) return out;
  return base::TrimRight(*out, "\r\n");
}

// Under WSL only clip.exe writes; its failure is returned as is, without trying OSC 52.
base::Result<ClipboardRoute> wslWriteText(const ClipboardSystem& sys, std::string_view text) {
  auto st = runClipboardCommand(sys, {.name = "clip.exe"}, text);
  if (!st) return std::unexpected(st.error());
  return ClipboardRoute::kProgram;
}

// The payload is the text base64-encoded. STY set with TMUX unset selects the screen form; inside
// tmux the plain form is used even when STY is also set.
std::string osc52Sequence(const ClipboardSystem& sys, std::string_view text) {
  const std::string payload = base::Base64StdEncode(text);
  const bool screen = !clipboardEnv(sys, "STY").empty() && clipboardEnv(sys, "TMUX").empty();
  if (!screen) return "\x1b]52;c;" + payload + "\a";
  // GNU screen passes a device control string through to the terminal, but
  // only in short pieces: each seam ends one string and starts the next.
  std::string out = "\x1bP\x1b]52;c;";
  // Example: a 136-character payload gives the first 76 characters, then ESC backslash ESC P, then
  // the remaining 60.
  for (std::size_t at = 0; at < payload.size(); at += kScreenPiece) {
    if (at > 0) out += "\x1b\\\x1bP";
    out += payload.substr(at, kScreenPiece);
  }
  return out + "\a\x1b\\";
}

}  // namespace

std::function<base::Result<base::RunResult>(const clipboardCommand&,
                                            const std::optional<std::string>&)>
clipboardProgramRunner(base::Duration timeout) {
  // The runner captures only the timeout; each call builds fresh spawn options and its own
  // deadline.
  return [timeout](const clipboardCommand& cmd,
                   const std::optional<std::string>& input) -> base::Result<base::RunResult> {
    base::SpawnOptions o;
    o.args.push_back(cmd.name);
    o.args.insert(o.args.end(), cmd.args.begin(), cmd.args.end());
    // A reading program gets a null standard input rather than a pipe, so it has nothing to wait
    // on there.
    o.stdin_mode = input ? base::Stdio::kPipe : base::Stdio::kNull;
    o.stdout_mode = base::Stdio::kPipe;
    o.stderr_mode = base::Stdio::kPipe;
    // The deadline starts per call; cancel runs right after the child is done, releasing the
    // context on both paths.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
    base::Result<base::RunResult> r;
    if (input) {
      // xsel and wl-copy fork a server that owns the selection, and xclip's
      // keeps the output it was given: the copy is done once the program
      // exits, and the server is the user's, out of this terminal's session.
      o.for_user = true;
      o.group = base::ProcessGroup::kNewSession;
      r = base::RunUntilExit(ctx, o, *input);
    } else {
      r = base::Run(ctx, o);
    }
    cancel();
    // Only a deadline failure is rewritten, e.g. "no answer within 4s: ...", with the original
    // still inspectable through %w; other errors pass through unchanged.
    if (!r && base::Is(r.error(), base::DeadlineExceeded)) {
      return std::unexpected(
          base::Errorf("no answer within %s: %w", base::FormatDuration(timeout), r.error()));
    }
    return r;
  };
}

// osc52_output stays unset, so the sequence goes to the terminal device.
ClipboardSystem DefaultClipboardSystem() {
  ClipboardSystem sys;
  sys.sources = DefaultWSLSources();
  sys.run = clipboardProgramRunner(kClipboardProgramTimeout);
  sys.open_terminal = []() -> base::Result<int> {
    // O_NOCTTY keeps the open from acquiring a controlling terminal, and O_CLOEXEC keeps the
    // descriptor out of the clipboard children.
    const int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(base::NewPathError("open", "/dev/tty", errno));
    return fd;
  };
  // Decided at compile time; any other platform reports unknown and so gets no clipboard programs.
  sys.os_name = [] {
#if defined(__APPLE__)
    return std::string("darwin");
#elif defined(__linux__)
    return std::string("linux");
#else
    return std::string("unknown");
#endif
  };
  return sys;
}

// WSL is checked first, so on WSL the Linux program list is never used.
base::Result<std::string> defaultReadClipboardText(const ClipboardSystem& sys) {
  if (isWSL(sys.sources)) return wslReadText(sys);
  return nativeReadText(sys);
}

base::Result<ClipboardRoute> defaultWriteClipboardText(const ClipboardSystem& sys,
                                                       std::string_view text) {
  if (isWSL(sys.sources)) return wslWriteText(sys, text);
  return nativeWriteText(sys, text);
}

// CR LF is replaced before a lone CR, so a pair becomes one line feed, not two: "a\r\nb\rc" gives
// "a\nb\nc".
std::string normalizeClipboardText(std::string_view text) {
  return base::ReplaceAll(base::ReplaceAll(text, "\r\n", "\n"), "\r", "\n");
}

// Any one of the three variables with a non-empty value is enough.
bool shouldPreferTerminalClipboard(const ClipboardSystem& sys) {
  for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) {
    if (!clipboardEnv(sys, name).empty()) return true;
  }
  return false;
}

std::vector<clipboardCommand> readClipboardCommands(const ClipboardSystem& sys) {
  return clipboardProgramsFor(sys, kReadPrograms);
}

std::vector<clipboardCommand> writeClipboardCommands(const ClipboardSystem& sys) {
  return clipboardProgramsFor(sys, kWritePrograms);
}

base::Status runClipboardCommand(const ClipboardSystem& sys, const clipboardCommand& cmd,
                                 std::string_view text) {
  // The presence of input is what marks the run as a write for the runner, so the text is always
  // passed, even when empty.
  auto r = runClipboardProgram(sys, cmd, std::string(text));
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Result<std::string> runClipboardOutputCommand(const ClipboardSystem& sys,
                                                    const clipboardCommand& cmd) {
  auto r = runClipboardProgram(sys, cmd, std::nullopt);
  if (!r) return std::unexpected(r.error());
  // Standard output is returned untrimmed; each reader trims for its platform.
  return std::move(r->stdout_data);
}

base::Error formatClipboardCommandError(const clipboardCommand& cmd, std::string_view stderrText,
                                        const base::Error& cause) {
  // Standard error that is only whitespace counts as blank, so no empty segment appears between
  // the colons.
  const std::string detail = base::TrimSpace(stderrText);
  if (detail.empty()) return base::Errorf("%s: %w", clipboardCommandLine(cmd), cause);
  return base::Errorf("%s: %s: %w", clipboardCommandLine(cmd), detail, cause);
}

// Null errors are dropped first. A single remaining error is returned as the same object, not
// wrapped; the tests expect a null result when none remain.
base::Error joinClipboardErrors(const std::vector<base::Error>& errs) {
  std::vector<base::Error> kept;
  for (const base::Error& e : errs) {
    if (e) kept.push_back(e);
  }
  if (kept.size() == 1) return kept.front();
  return base::Join(kept);
}

base::Status writeOSC52ClipboardText(const ClipboardSystem& sys, std::string_view text) {
  const std::string seq = osc52Sequence(sys, text);
  // An injected osc52_output replaces the terminal device entirely; a failure on either path is
  // prefixed with "osc52 clipboard: ".
  base::Status st = sys.osc52_output ? sys.osc52_output(seq) : writeToTerminalDevice(sys, seq);
  if (!st) return std::unexpected(base::Errorf("osc52 clipboard: %w", st.error()));
  return base::Ok();
}

base::Status writeToTerminalDevice(const ClipboardSystem& sys, std::string_view seq) {
  base::Result<int> fd = sys.open_terminal
                             ? sys.open_terminal()
                             : base::Result<int>(std::unexpected(base::Error::New("no terminal")));
  // With a descriptor, the write result is returned after closing it, whether or not the write
  // succeeded; standard error is not tried then.
  if (fd) {
    base::Status st = base::term::WriteAll(*fd, seq);
    ::close(*fd);
    return st;
  }
  // Standard error may be a log file, and the copied text is often code or
  // a secret: it goes there only when that is the user's terminal.
  if (::isatty(STDERR_FILENO) == 1) return base::term::WriteAll(STDERR_FILENO, seq);
  // With no terminal device and standard error not a terminal, nothing is written and the open
  // error is returned.
  return std::unexpected(fd.error());
}

}  // namespace nuvrel::tui::tuiapp
