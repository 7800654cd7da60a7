// The clipboard's choice of programs by platform and environment, their
// error texts, and the OSC 52 sequence, over a scripted system; then real
// children and a real standard error for the time-out and the safe fallback.

#include "tui/composer/clipboard.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "base/encoding/base64.h"
#include "base/fs/fs.h"
#include "base/proc/look_path.h"
#include "base/strfmt/strfmt.h"
#include "base/testing/deadline.h"
#include "base/text/text.h"

namespace nuvrel::tui::tuiapp {
namespace {

using strings = std::vector<std::string>;

// What one scripted program does: print, fail with an exit code, or be missing.
struct program {
  // Printed on standard output when the program runs.
  std::string out{};
  // Ends up in the command error text when the exit is non-zero.
  std::string err{};
  // A non-zero value produces an "exit status N" failure through ExitStatus.
  int exit = 0;
  // A missing program fails to start with ErrExecNotFound, as an absent executable would.
  bool missing = false;
};

// A scripted system: environment, programs by name, the OS name, and the
// OSC 52 output; every program run and every sequence written is recorded.
struct scripted {
  // Only keys present here exist; a key mapped to an empty string is present but reads as empty.
  std::map<std::string, std::string> env;
  // Looked up by command name only, so the arguments never select a different script.
  std::map<std::string, program> programs;
  std::string os = "linux";
  // Makes every OSC 52 write fail with a broken-pipe error.
  bool oscFails = false;
  // Each run as its command line, in order, including runs of missing programs.
  strings ran;
  // The standard input of each writing run; reading runs add nothing here.
  strings inputs;
  // Each sequence that reached the OSC 52 output.
  strings sequences;

  // The lambdas capture this, so the scripted object must outlive the returned system and every
  // call made through it.
  ClipboardSystem system() {
    ClipboardSystem sys;
    sys.sources.getenv = [this](std::string_view k) -> std::optional<std::string> {
      auto it = env.find(std::string(k));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // Every file read finds nothing, so only the environment can affect WSL detection.
    sys.sources.read_file = [](const std::string&) { return std::nullopt; };
    sys.os_name = [this] { return os; };
    // Records the call before the lookup, so a missing program still appears in ran.
    sys.run = [this](const clipboardCommand& c,
                     const std::optional<std::string>& input) -> base::Result<base::RunResult> {
      ran.push_back(c.args.empty() ? c.name : c.name + " " + base::Join(c.args, " "));
      if (input) inputs.push_back(*input);
      auto it = programs.find(c.name);
      if (it == programs.end() || it->second.missing) {
        // Shaped like an exec failure, so the error-text tests can match its prefix and
        // ErrExecNotFound.
        return std::unexpected(base::Errorf("exec: %q: %w", c.name, base::ErrExecNotFound));
      }
      return base::RunResult{.stdout_data = it->second.out,
                             .stderr_data = it->second.err,
                             .status = base::ExitStatus::Exited(it->second.exit)};
    };
    // Setting osc52_output keeps these tests away from the real terminal device and standard
    // error.
    sys.osc52_output = [this](std::string_view seq) -> base::Status {
      if (oscFails) return std::unexpected(base::Error::New("write /dev/tty: broken pipe"));
      sequences.emplace_back(seq);
      return base::Ok();
    };
    return sys;
  }
};

// The unwrapped sequence, as written outside GNU screen.
std::string plainOSC(std::string_view text) {
  return "\x1b]52;c;" + base::Base64StdEncode(text) + "\a";
}

// In the second case a lone CR followed by CR LF gives two line feeds, because CR LF is collapsed
// first.
TEST(ClipboardTest, NormalizesLineEnds) {
  EXPECT_EQ(normalizeClipboardText("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
  EXPECT_EQ(normalizeClipboardText("\r\r\n"), "\n\n");
}

// Only program names are compared here; the argument lists are checked through the recorded
// command lines in later tests.
TEST(ClipboardTest, ProgramsByPlatform) {
  const struct {
    std::string name, os;
    std::map<std::string, std::string> env;
    strings reads, writes;
  } cases[] = {
      {"macOS", "darwin", {}, {"pbpaste"}, {"pbcopy"}},
      {"X11", "linux", {}, {"xclip", "xsel"}, {"xclip", "xsel"}},
      {"an empty WAYLAND_DISPLAY",
       "linux",
       {{"WAYLAND_DISPLAY", ""}},
       {"xclip", "xsel"},
       {"xclip", "xsel"}},
      {"Wayland",
       "linux",
       {{"WAYLAND_DISPLAY", "wayland-0"}},
       {"wl-paste", "xclip", "xsel"},
       {"wl-copy", "xclip", "xsel"}},
      {"another system", "plan9", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted s;
    s.os = c.os;
    s.env = c.env;
    strings reads, writes;
    for (const auto& cmd : readClipboardCommands(s.system())) reads.push_back(cmd.name);
    for (const auto& cmd : writeClipboardCommands(s.system())) writes.push_back(cmd.name);
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(writes, c.writes);
  }
}

// xclip exits 1, so xsel is tried; only trailing line feeds go, and the inner CR LF stays. The
// plan9 message is built from os_name.
TEST(ClipboardTest, ReadingTakesTheFirstProgramThatWorksWithoutTrailingLineFeeds) {
  scripted s;
  s.programs["xclip"] = {.err = "Error: Can't open display", .exit = 1};
  s.programs["xsel"] = {.out = "line one\r\nline two\n\n\n"};
  EXPECT_EQ(defaultReadClipboardText(s.system()), "line one\r\nline two");
  EXPECT_EQ(s.ran, (strings{"xclip -selection clipboard -o", "xsel --clipboard --output"}));

  scripted mac;
  mac.os = "darwin";
  mac.programs["pbpaste"] = {.out = "x\n\n"};
  EXPECT_EQ(defaultReadClipboardText(mac.system()), "x");

  scripted none;
  none.os = "plan9";
  auto r = defaultReadClipboardText(none.system());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "clipboard read is unsupported on plan9");
}

// With no programs scripted, both X11 programs are missing: one line each, and the joined error
// still matches ErrExecNotFound.
TEST(ClipboardTest, BothX11ProgramsMissingGiveOneLineEach) {
  scripted s;
  auto r = defaultReadClipboardText(s.system());
  ASSERT_FALSE(r.has_value());
  const strings lines = base::Split(r.error().Message(), "\n");
  ASSERT_EQ(lines.size(), 2u) << r.error().Message();
  EXPECT_TRUE(lines[0].starts_with("xclip -selection clipboard -o: exec: \"xclip\"")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("xsel --clipboard --output: exec: \"xsel\"")) << lines[1];
  EXPECT_TRUE(base::Is(r.error(), base::ErrExecNotFound)) << "the cause stays inspectable";
}

// Covers an empty standard error, one that is only whitespace (dropped) and a padded one
// (trimmed), each keeping the cause inspectable.
TEST(ClipboardTest, CommandErrorTexts) {
  const base::Error cause = base::Error::New("exit status 1");
  const struct {
    clipboardCommand cmd;
    std::string stderrText, want;
  } cases[] = {
      {{.name = "clip.exe"}, "", "clip.exe: exit status 1"},
      {{.name = "xclip", .args = {"-selection", "clipboard"}},
       "  \n",
       "xclip -selection clipboard: exit status 1"},
      {{.name = "xsel", .args = {"--clipboard", "--input"}},
       "  no display \n",
       "xsel --clipboard --input: no display: exit status 1"},
  };
  for (const auto& c : cases) {
    const base::Error err = formatClipboardCommandError(c.cmd, c.stderrText, cause);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(base::Is(err, cause));
  }
}

// All-null gives a null error, one non-null comes back as the same object, two are joined by a
// line feed, and a joined error passed alone is returned unchanged.
TEST(ClipboardTest, JoiningErrors) {
  const base::Error a = base::Error::New("a"), b = base::Error::New("b");
  EXPECT_FALSE(joinClipboardErrors({base::Error(), base::Error()}));
  EXPECT_TRUE(joinClipboardErrors({base::Error(), a}).SameAs(a));
  const base::Error both = joinClipboardErrors({a, base::Error(), b});
  EXPECT_EQ(both.Message(), "a\nb");
  EXPECT_TRUE(base::Is(both, a) && base::Is(both, b));
  EXPECT_TRUE(joinClipboardErrors({both}).SameAs(both));
}

// Each case writes "héllo" and checks which programs ran, what input they got, whether a sequence
// went out, the error text and the route.
TEST(ClipboardTest, Writing) {
  const struct {
    std::string name, os;
    std::map<std::string, std::string> env;
    std::map<std::string, program> programs;
    bool oscFails;
    strings ran;
    bool osc;
    std::string err;
  } cases[] = {
      {"a remote login writes only the sequence",
       "darwin",
       {{"SSH_TTY", "/dev/pts/3"}},
       {{"pbcopy", {}}},
       false,
       {},
       true,
       ""},
      {"an empty SSH variable does not count",
       "darwin",
       {{"SSH_CLIENT", ""}},
       {{"pbcopy", {}}},
       false,
       {"pbcopy"},
       false,
       ""},
      {"a failing pbcopy falls back to the sequence",
       "darwin",
       {},
       {{"pbcopy", {.err = "denied", .exit = 1}}},
       false,
       {"pbcopy"},
       true,
       ""},
      {"both failing give both errors",
       "darwin",
       {},
       {{"pbcopy", {.err = "denied", .exit = 1}}},
       true,
       {"pbcopy"},
       false,
       "pbcopy: denied: exit status 1\nosc52 clipboard: write /dev/tty: broken pipe"},
      {"the first X11 program that works ends it",
       "linux",
       {},
       {{"xclip", {.missing = true}}, {"xsel", {}}},
       false,
       {"xclip -selection clipboard", "xsel --clipboard --input"},
       false,
       ""},
      {"no programs on the system: the sequence", "plan9", {}, {}, false, {}, true, ""},
      {"under WSL clip.exe alone, without the sequence",
       "linux",
       {{"WSL_INTEROP", "/run/WSL/8_interop"}},
       {{"clip.exe", {.exit = 1}}},
       false,
       {"clip.exe"},
       false,
       "clip.exe: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted s;
    s.os = c.os;
    s.env = c.env;
    s.programs = c.programs;
    s.oscFails = c.oscFails;
    // A non-ASCII text shows that its bytes reach the programs' input and the base64 payload
    // unchanged.
    const base::Result<ClipboardRoute> st = defaultWriteClipboardText(s.system(), "héllo");
    EXPECT_EQ(s.ran, c.ran);
    for (const std::string& in : s.inputs) EXPECT_EQ(in, "héllo");
    EXPECT_EQ(s.sequences, c.osc ? strings{plainOSC("héllo")} : strings{});
    // An expected error text that is empty means the write must succeed.
    EXPECT_EQ(st ? "" : st.error().Message(), c.err);
    // "Copied" only when a program took it.
    if (st) {
      EXPECT_EQ(*st, c.osc ? ClipboardRoute::kTerminal : ClipboardRoute::kProgram);
    }
  }
}

// WSL_INTEROP leads to powershell.exe with its CR LF pairs trimmed, while WSL_DISTRO_NAME alone
// leaves the Linux programs in use.
TEST(ClipboardTest, WSLIsChosenByTheLettersWslInAnyCase) {
  const struct {
    std::map<std::string, std::string> env;
    strings ran;
    std::string text;
  } cases[] = {
      {{{"WSL_INTEROP", "/run/WSL/12_interop"}},
       {"powershell.exe -NoProfile -Command Get-Clipboard"},
       "from windows"},
      {{{"WSL_DISTRO_NAME", "Ubuntu"}}, {"xclip -selection clipboard -o"}, "from x11"},
  };
  for (const auto& c : cases) {
    scripted s;
    s.env = c.env;
    s.programs["powershell.exe"] = {.out = "from windows\r\n\r\n"};
    s.programs["xclip"] = {.out = "from x11\n"};
    EXPECT_EQ(defaultReadClipboardText(s.system()), c.text);
    EXPECT_EQ(s.ran, c.ran);
  }
}

// Screen wrapping appears only with STY set and TMUX unset; tmux with or without STY gives the
// plain form.
TEST(ClipboardTest, SequenceFormsUnderScreenAndTmux) {
  const std::string text(100, 'x');  // a payload of 136 characters
  const std::string payload = base::Base64StdEncode(text);
  // 100 bytes encode to 136 characters, so the screen form has exactly one seam: 76 characters,
  // then 60.
  ASSERT_EQ(payload.size(), 136u);
  const std::string screen =
      "\x1bP\x1b]52;c;" + payload.substr(0, 76) + "\x1b\\\x1bP" + payload.substr(76) + "\a\x1b\\";
  const struct {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"plain", {}, plainOSC(text)},
      {"GNU screen", {{"STY", "1234.pts-0.host"}}, screen},
      {"tmux inside screen",
       {{"STY", "1234.pts-0.host"}, {"TMUX", "/tmp/tmux-0/default"}},
       plainOSC(text)},
      {"tmux", {{"TMUX", "/tmp/tmux-0/default"}}, plainOSC(text)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted s;
    s.env = c.env;
    ASSERT_TRUE(writeOSC52ClipboardText(s.system(), text).has_value());
    EXPECT_EQ(s.sequences, strings{c.want});
  }
}

// False once the process is gone or a zombie: an orphan killed with its
// group waits for whoever adopts it to reap it.
bool processRuns(pid_t pid) {
  // A failed read of /proc/<pid>/stat means the process entry is gone.
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The command name sits in parentheses and may itself contain ')', so the last one is searched
  // for; the state letter follows it after one space, and a stat without ')' counts as running.
  const auto close = stat->rfind(')');
  return close == std::string::npos || stat->substr(close + 2, 1) != "Z";
}

// A directory with shell scripts standing in for clipboard programs.
class ClipboardChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh temporary directory per test, removed again in TearDown.
    auto dir = base::MkdirTemp(base::TempDir(), "clipboard-*");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  void script(const std::string& name, const std::string& body) {
    // Mode 0755 makes the script executable, so the runner can start it directly through its
    // shebang line.
    ASSERT_TRUE(base::WriteFile(dir_ + "/" + name, "#!/bin/sh\n" + body + "\n", 0755));
  }
  // The real runner, with the programs taken from the script directory.
  ClipboardSystem system(base::Duration timeout) {
    // Keeps the real open_terminal but empties the environment, so SSH, Wayland or WSL variables
    // of the test machine cannot change the program list.
    ClipboardSystem sys = DefaultClipboardSystem();
    sys.sources.getenv = [](std::string_view) { return std::nullopt; };
    sys.os_name = [] { return std::string("linux"); };
    // Prefixes each name with the script directory, so the real runner starts these scripts rather
    // than programs on the search path.
    sys.run = [dir = dir_, run = clipboardProgramRunner(timeout)](
                  const clipboardCommand& c, const std::optional<std::string>& input) {
      return run({.name = dir + "/" + c.name, .args = c.args}, input);
    };
    return sys;
  }
  std::string dir_;
};

TEST_F(ClipboardChildTest, RealProgramsReadAndWrite) {
  // The script saves its standard input next to itself, so the copied text can be checked through
  // a file.
  script("xclip", "cat > \"$(dirname \"$0\")/copied\"");
  script("xsel", "printf 'pasted\\n\\n'");
  const ClipboardSystem sys = system(std::chrono::seconds(20));
  // xclip comes first and succeeds, so xsel does not run for the write.
  ASSERT_TRUE(defaultWriteClipboardText(sys, "copied text").has_value());
  EXPECT_EQ(base::ReadFile(dir_ + "/copied"), "copied text");
  // Replacing xclip with a failing script makes the read fall through to xsel, whose trailing line
  // feeds are trimmed.
  script("xclip", "echo 'Error: Can'\"'\"'t open display' >&2; exit 1");
  EXPECT_EQ(defaultReadClipboardText(sys), "pasted");
}

TEST_F(ClipboardChildTest, AProgramThatHangsIsKilledAtTheTimeout) {
  // The sleeper runs in the background of the script: only a kill of the
  // whole group ends it. The limit is seconds, so that even a busy machine
  // has written the pid by then.
  script("xclip", "sleep 300 & echo $! > \"$(dirname \"$0\")/pid\"; wait");
  // The 120-second bound is far above the 4-second timeout, so only a read that waited for the
  // sleeper fails it.
  const auto started = std::chrono::steady_clock::now();
  auto r = defaultReadClipboardText(system(std::chrono::seconds(4)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120))
      << "the read waited for the sleeping program";
  ASSERT_FALSE(r.has_value());
  const strings lines = base::Split(r.error().Message(), "\n");
  // Both X11 programs fail: xclip by the time-out and xsel, which has no script, by a failed
  // start.
  ASSERT_EQ(lines.size(), 2u) << r.error().Message();
  EXPECT_TRUE(lines[0].find("xclip -selection clipboard -o: no answer within 4s") !=
              std::string::npos)
      << lines[0];
  // Is finds DeadlineExceeded through both the joined error and the %w wrap.
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded));
  auto pid = base::ReadFile(dir_ + "/pid");
  ASSERT_TRUE(pid.has_value());
  const pid_t sleeper = std::stoi(*pid);
  // A killed orphan may stay a zombie until it is reaped, so the check polls; processRuns treats a
  // zombie as gone.
  const bool gone = base::testkit::WaitUntil([&] { return !processRuns(sleeper); });
  EXPECT_TRUE(gone) << "the sleeper " << sleeper << " outlived the time-out";
}

// With no terminal device the sequence goes to standard error only when
// that is a terminal; a file there must never receive the copied text.
TEST_F(ClipboardChildTest, StandardErrorThatIsAFileReceivesNoSequence) {
  const std::string log = dir_ + "/stderr.log";
  const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  // Standard error is restored right after the call, before any assertion can return early and
  // leave it pointing at the file.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(file, STDERR_FILENO);
  ::close(file);

  ClipboardSystem sys = system(std::chrono::seconds(2));
  // With no terminal device, writeToTerminalDevice must decide on standard error, which isatty
  // reports as not a terminal here.
  sys.open_terminal = []() -> base::Result<int> {
    return std::unexpected(base::Error::New("open /dev/tty: no such device or address"));
  };
  // osc52_output is unset in this system, so the sequence takes the terminal-device path.
  const base::Status st = writeOSC52ClipboardText(sys, "secret-token");

  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "osc52 clipboard: open /dev/tty: no such device or address");
  // Not even part of the sequence may reach the file.
  EXPECT_EQ(base::ReadFile(log), "");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
