#include "base/term/terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base/strfmt/strfmt.h"
#include "base/term/decoder.h"
#include "base/term/renderer.h"
#include "base/text/utf8.h"

namespace nuvrel::base::term {
namespace {

// What a signal handler needs to put the terminal back, set before the
// handlers are installed. Plain data: handlers may only read it.
struct SignalRestore {
  int in = -1;
  int out = -1;
  bool raw = false;
  termios saved{};
  char bytes[512] = {};  // every setting back
  std::size_t len = 0;
};
SignalRestore g_restore;
termios g_raw{};  // the session's raw mode, taken again after a stop
std::atomic<bool> g_open{false};

constexpr int kFatal[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE};
constexpr int kEnding[] = {SIGTERM, SIGHUP, SIGINT};
struct sigaction g_old[65];

void RestoreFromSignal() {
  if (g_restore.out >= 0 && g_restore.len > 0) {
    [[maybe_unused]] ssize_t n = ::write(g_restore.out, g_restore.bytes, g_restore.len);
  }
  if (g_restore.raw) ::tcsetattr(g_restore.in, TCSAFLUSH, &g_restore.saved);
}

void OnSignal(int sig) {
  RestoreFromSignal();
  // The default action (or the handler that was there) with the signal
  // raised again.
  ::sigaction(sig, &g_old[sig], nullptr);
  ::raise(sig);
}

void InstallHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : kFatal) ::sigaction(sig, &sa, &g_old[sig]);
  for (int sig : kEnding) ::sigaction(sig, &sa, &g_old[sig]);
}

void RemoveHandlers() {
  for (int sig : kFatal) ::sigaction(sig, &g_old[sig], nullptr);
  for (int sig : kEnding) ::sigaction(sig, &g_old[sig], nullptr);
}

std::string CursorStyle(const std::optional<Cursor>& c) {
  if (!c) return "\x1b[0 q";
  const int base = c->shape == CursorShape::kBlock       ? 1
                   : c->shape == CursorShape::kUnderline ? 3
                                                         : 5;
  return "\x1b[" + std::to_string(base + (c->blink ? 0 : 1)) + " q";
}

std::string CursorColor(const std::optional<Cursor>& c) {
  if (!c || !c->color || c->color->IsNone()) return "\x1b]112\a";
  const RGBA rgba = c->color->Rgba();
  return Sprintf("\x1b]12;#%02x%02x%02x\a", rgba.r >> 8, rgba.g >> 8, rgba.b >> 8);
}

}  // namespace

std::string SanitizeTitle(std::string_view title) {
  std::string out;
  for (std::size_t i = 0; i < title.size();) {
    const DecodedRune d = DecodeRune(title.substr(i));
    if (!(d.rune < 0x20 || (d.rune >= 0x7F && d.rune < 0xA0))) out += title.substr(i, d.width);
    i += d.width;
  }
  return out;
}

std::string TerminalSession::SettingsChange(const View& from, const View& to) {
  std::string out;
  // Autowrap is off on the alternate screen: a row the terminal draws wider
  // than counted (some emoji sequences) is cut at the edge instead of
  // spilling onto the next row, which may not be drawn again.
  if (from.alt_screen != to.alt_screen) {
    out += to.alt_screen ? "\x1b[?1049h\x1b[?7l" : "\x1b[?7h\x1b[?1049l";
  }
  if (from.mouse != to.mouse) {
    out += "\x1b[?1002l\x1b[?1003l\x1b[?1006l";
    if (to.mouse == MouseMode::kCellMotion) out += "\x1b[?1002h\x1b[?1006h";
    if (to.mouse == MouseMode::kAllMotion) out += "\x1b[?1003h\x1b[?1006h";
  }
  if (from.report_focus != to.report_focus) out += to.report_focus ? "\x1b[?1004h" : "\x1b[?1004l";
  if (from.keyboard_enhancement != to.keyboard_enhancement) {
    // kitty: disambiguate (1) and report event types (2); xterm and tmux:
    // modifyOtherKeys 2.
    out += to.keyboard_enhancement ? "\x1b[>3u\x1b[>4;2m" : "\x1b[<u\x1b[>4m";
  }
  if (from.title != to.title) out += "\x1b]2;" + SanitizeTitle(to.title) + "\a";
  const auto shape = [](const std::optional<Cursor>& c) {
    return c ? std::make_pair(c->shape, c->blink) : std::make_pair(CursorShape::kBlock, true);
  };
  if (shape(from.cursor) != shape(to.cursor) || from.cursor.has_value() != to.cursor.has_value()) {
    out += CursorStyle(to.cursor);
  }
  const auto color = [](const std::optional<Cursor>& c) {
    return c ? c->color : std::optional<Color>();
  };
  if (color(from.cursor) != color(to.cursor)) out += CursorColor(to.cursor);
  return out;
}

Result<std::unique_ptr<TerminalSession>> TerminalSession::Open(int in, int out) {
  if (g_open.exchange(true))
    return std::unexpected(Error::New("term: a terminal session is already open"));
  std::unique_ptr<TerminalSession> s(new TerminalSession(in, out));
  g_restore = SignalRestore{};
  g_restore.in = in;
  g_restore.out = out;
  if (in >= 0 && ::isatty(in) && ::tcgetattr(in, &g_restore.saved) == 0) {
    termios raw = g_restore.saved;
    raw.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_raw = raw;
    if (::tcsetattr(in, TCSAFLUSH, &raw) != 0) {
      g_open = false;
      return std::unexpected(Errorf("term: raw mode: %s", std::strerror(errno)));
    }
    s->raw_ = true;
    g_restore.raw = true;
  }
  // Everything a view may change, switched back, plus the cursor shown and
  // bracketed paste off: written as it stands by Restore and by a handler.
  View all;
  all.alt_screen = true;
  all.mouse = MouseMode::kAllMotion;
  all.report_focus = true;
  all.keyboard_enhancement = true;
  all.title = "x";
  all.cursor = Cursor{0, 0, CursorShape::kBar, false, Color::Basic(1)};
  const View none;  // no cursor settings: the terminal's default shape and colour
  std::string back = SettingsChange(all, none) + "\x1b]2;\a\x1b[?2004l\x1b[0m\x1b[?25h";
  std::memcpy(g_restore.bytes, back.data(), std::min(back.size(), sizeof(g_restore.bytes)));
  g_restore.len = std::min(back.size(), sizeof(g_restore.bytes));
  InstallHandlers();
  if (auto st = WriteAll(out, "\x1b[?2004h"); !st) {
    s->Restore();
    return std::unexpected(st.error());
  }
  return s;
}

Result<Color> QueryBackgroundColor(int in, int out, std::chrono::milliseconds timeout) {
  if (in < 0 || !::isatty(in)) return std::unexpected(Error::New("term: input is not a terminal"));
  termios saved{};
  if (::tcgetattr(in, &saved) != 0) {
    return std::unexpected(Errorf("term: read terminal modes: %s", std::strerror(errno)));
  }
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(in, TCSANOW, &raw) != 0) {
    return std::unexpected(Errorf("term: raw mode: %s", std::strerror(errno)));
  }
  Result<Color> result = std::unexpected(Error::New("term: no background colour reply"));
  if (auto st = WriteAll(out, "\x1b]11;?\a"); !st) {
    result = std::unexpected(st.error());
  } else {
    Decoder decoder;
    const auto until = std::chrono::steady_clock::now() + timeout;
    bool done = false;
    while (!done) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{in, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n <= 0) break;
      for (const Msg& m : decoder.Feed(std::string_view(buf, static_cast<std::size_t>(n)))) {
        if (const auto* bg = m.As<BackgroundColorMsg>()) {
          result = bg->color;
          done = true;
        }
      }
    }
  }
  ::tcsetattr(in, TCSANOW, &saved);
  return result;
}

TerminalSession::~TerminalSession() {
  Restore();
}

Status TerminalSession::Apply(const View& view) {
  const std::string change = SettingsChange(applied_, view);
  applied_ = view;
  applied_.content.clear();
  if (change.empty()) return Ok();
  return WriteAll(out_, change);
}

std::pair<int, int> TerminalSession::Size() const {
  winsize ws{};
  for (int fd : {out_, in_}) {
    if (fd >= 0 && ::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      return {ws.ws_col, ws.ws_row};
    }
  }
  return {80, 24};
}

void TerminalSession::Restore() {
  if (restored_) return;
  restored_ = true;
  Suspend();
  RemoveHandlers();
  g_open = false;
}

void TerminalSession::Suspend() {
  // Only what this session changed is switched back.
  std::string back = SettingsChange(applied_, View{}) + "\x1b[?2004l\x1b[0m\x1b[?25h";
  applied_ = View{};
  [[maybe_unused]] auto st = WriteAll(out_, back);
  if (raw_) ::tcsetattr(in_, TCSAFLUSH, &g_restore.saved);
}

void TerminalSession::Resume() {
  if (restored_) return;
  // Keys typed since the continue are kept. Whoever had the terminal
  // meanwhile may have changed any setting: the next view sends them all.
  if (raw_) ::tcsetattr(in_, TCSADRAIN, &g_raw);
  applied_ = View{};
  [[maybe_unused]] auto st = WriteAll(out_, "\x1b[?2004h");
}

}  // namespace nuvrel::base::term
