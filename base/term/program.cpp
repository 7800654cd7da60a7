#include "base/term/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/term/decoder.h"
#include "base/term/renderer.h"
#include "base/time/clock.h"

namespace nuvrel::base::term {
namespace {

using SteadyClock = std::chrono::steady_clock;

// SIGWINCH, SIGTSTP and SIGCONT reach the input thread through this pipe,
// one byte each: the terminal is only written between frames.
std::atomic<int> g_signal_fd{-1};
constexpr char kSignalWinch = 'w';
constexpr char kSignalStop = 'z';
constexpr char kSignalCont = 'c';

// Set by SIGCONT, cleared once the loop has taken the terminal again.
std::atomic<bool> g_continued{false};

void PokeSignalPipe(int sig) {
  const int saved = errno;
  if (sig == SIGCONT) g_continued.store(true);
  const int fd = g_signal_fd.load();
  if (fd >= 0) {
    const char b = sig == SIGWINCH ? kSignalWinch : sig == SIGTSTP ? kSignalStop : kSignalCont;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

// The loop's own messages: a stop asked for from outside (kill -TSTP), and
// a continue after a stop the loop did not make itself (kill -STOP).
struct SuspendMsg {};
struct ResumeMsg {};

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void Poke() const {
    const char b = 'x';
    [[maybe_unused]] ssize_t n = ::write(fds[1], &b, 1);
  }
};

std::optional<CursorPos> PositionOf(const View& v) {
  if (!v.cursor) return std::nullopt;
  return CursorPos{v.cursor->x, v.cursor->y};
}

}  // namespace

Program::Program(std::shared_ptr<Model> model, ProgramOptions options)
    : model_(std::move(model)), options_(std::move(options)) {
  if (!options_.env) {
    options_.env = [](std::string_view key) -> std::optional<std::string> {
      const char* v = std::getenv(std::string(key).c_str());
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
  }
}

Program::~Program() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  {
    std::lock_guard lk(timer_mu_);
    timer_stop_ = true;
    timer_cv_.notify_all();
  }
  if (timer_thread_.joinable()) timer_thread_.join();
  if (input_thread_.joinable()) input_thread_.join();
  commands_.Wait();
}

void Program::Send(Msg msg) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  queue_.push_back(std::move(msg));
  cv_.notify_one();
}

void Program::WriteRaw(std::string bytes) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  raw_ += bytes;
  cv_.notify_one();
}

void Program::Dispatch(Cmd cmd) {
  if (!cmd) return;
  commands_.Go([this, cmd = std::move(cmd)] {
    Msg m = cmd();
    if (!m.Empty()) Send(std::move(m));
  });
}

void Program::AddTimer(const TickMsg& tick) {
  std::lock_guard lk(timer_mu_);
  timers_.emplace(SteadyClock::now() + tick.after, tick.fire);
  timer_cv_.notify_all();
}

void Program::TimerLoop() {
  std::unique_lock lk(timer_mu_);
  while (!timer_stop_) {
    if (timers_.empty()) {
      timer_cv_.wait(lk);
      continue;
    }
    const auto due = timers_.begin()->first;
    if (SteadyClock::now() < due) {
      timer_cv_.wait_until(lk, due);
      continue;
    }
    auto fire = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    lk.unlock();
    Msg m = fire ? fire(SystemClock()->Now()) : Msg();
    if (!m.Empty()) Send(std::move(m));
    lk.lock();
  }
}

void Program::InputLoop(const TerminalSession& session, int wake, int signals) {
  Decoder decoder;
  int in = options_.input_fd;
  char buf[4096];
  // Pauses count from the last input read.
  auto last_input = SteadyClock::now();
  // Keys and pastes carry when their bytes were read, for a model that asks
  // whether they came before or after something it showed.
  Time read_at = SystemClock()->Now();
  const auto send = [&](std::vector<Msg> msgs) {
    for (Msg& m : msgs) {
      if (const auto* k = m.As<KeyMsg>()) {
        KeyMsg key = *k;
        key.read_at = read_at;
        m = key;
      } else if (const auto* p = m.As<PasteMsg>()) {
        PasteMsg paste = *p;
        paste.read_at = read_at;
        m = paste;
      }
      Send(std::move(m));
    }
  };
  for (;;) {
    pollfd fds[3] = {{wake, POLLIN, 0}, {signals, POLLIN, 0}, {in, POLLIN, 0}};
    const Decoder::Wait wait = decoder.Waiting();
    int timeout = -1;
    if (wait != Decoder::Wait::kNothing) {
      const auto bound =
          wait == Decoder::Wait::kPaste ? options_.paste_stall : options_.esc_timeout;
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(last_input + bound - SteadyClock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    const int r = ::poll(fds, in >= 0 ? 3 : 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (r == 0) {
      send(wait == Decoder::Wait::kPaste ? decoder.PasteStalled() : decoder.Timeout());
      continue;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) {
      std::string got;
      char drain[64];
      for (ssize_t n; (n = ::read(signals, drain, sizeof drain)) > 0;) {
        got.append(drain, static_cast<std::size_t>(n));
      }
      if (got.find(kSignalStop) != std::string::npos) Send(SuspendMsg{});
      if (got.find(kSignalCont) != std::string::npos) Send(ResumeMsg{});
      if (got.find(kSignalWinch) != std::string::npos) {
        const auto [w, h] = session.Size();
        Send(WindowSizeMsg{w, h});
      }
    }
    if (in >= 0 && fds[2].revents != 0) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n > 0) {
        last_input = SteadyClock::now();
        read_at = SystemClock()->Now();
        send(decoder.Feed(std::string_view(buf, static_cast<std::size_t>(n))));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        in = -1;  // input ended: the program goes on without it
      }
    }
  }
}

Status Program::Run(const Context& ctx) {
  auto opened = TerminalSession::Open(options_.input_fd, options_.output_fd);
  if (!opened) return std::unexpected(opened.error());
  TerminalSession& session = **opened;
  const int out = options_.output_fd;

  Pipe wake, signals;
  g_signal_fd = signals.fds[1];
  g_continued = false;
  struct sigaction sa {
  }, old_winch{}, old_tstp{}, old_cont{};
  sa.sa_handler = PokeSignalPipe;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &sa, &old_winch);
  // A stop from outside puts the terminal back first, and a continue takes
  // it again: a shell's job control gets a usable terminal, and after fg the
  // whole screen is drawn anew. (Ctrl+Z typed here is a key: raw mode.)
  const bool on_terminal = session.input_is_terminal() || ::isatty(out) != 0;
  if (on_terminal) {
    ::sigaction(SIGTSTP, &sa, &old_tstp);
    ::sigaction(SIGCONT, &sa, &old_cont);
  }

  auto [width, height] = session.Size();
  Renderer renderer(width, height);
  Send(WindowSizeMsg{width, height});
  Send(ColorProfileMsg{DetectProfile(options_.env, ::isatty(out) != 0)});

  timer_thread_ = std::thread([this] { TimerLoop(); });
  input_thread_ = std::thread(
      [this, &session, &wake, &signals] { InputLoop(session, wake.fds[0], signals.fds[0]); });
  Dispatch(model_->Init());

  Registration reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  const auto interval = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::seconds(1)) /
                        std::max(1, options_.fps);
  SteadyClock::time_point last_frame{};
  bool dirty = true;
  Status result = Ok();
  auto draw = [&] {
    const View v = model_->Render();
    if (auto st = session.Apply(v); !st) return st;
    if (v.alt_screen != last_alt_screen_) {
      renderer.Invalidate();
      last_alt_screen_ = v.alt_screen;
    }
    const std::string frame = renderer.Frame(v.content, PositionOf(v));
    if (!frame.empty()) {
      if (auto st = WriteAll(out, frame); !st) return st;
    }
    model_->Drawn(SystemClock()->Now());
    return Ok();
  };
  // Raw mode and the view's settings again, and the whole screen redrawn as
  // after a new size: while stopped, the shell had the terminal.
  auto resume = [&] {
    g_continued = false;
    session.Resume();
    renderer.Invalidate();
    const auto [w, h] = session.Size();
    renderer.Resize(w, h);
    Dispatch(model_->Update(WindowSizeMsg{w, h}));
    last_frame = SteadyClock::now();
    dirty = false;
    return draw();
  };
  auto suspend = [&] {
    session.Suspend();
    // Stopped as the default action stops, here between frames; a continue
    // goes on from the raise, and the screen is drawn again before any
    // input read meanwhile is handled.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGTSTP, &dfl, nullptr);
    ::raise(SIGTSTP);
    ::sigaction(SIGTSTP, &sa, nullptr);
    return resume();
  };

  std::unique_lock lk(mu_);
  for (;;) {
    const auto ready = [&] { return !queue_.empty() || !raw_.empty() || ctx.Done(); };
    if (dirty) {
      cv_.wait_until(lk, last_frame + interval, ready);
    } else {
      cv_.wait(lk, ready);
    }
    std::deque<Msg> msgs;
    msgs.swap(queue_);
    std::string raw;
    raw.swap(raw_);
    lk.unlock();

    bool quit = false;
    // Typing is drawn at once; everything else waits for the next frame
    // slot, so a stream of output cannot delay what the user types.
    bool typed = false;
    for (const Msg& msg : msgs) {
      if (msg.Is<QuitMsg>()) {
        quit = true;
        break;
      }
      if (const auto* batch = msg.As<BatchMsg>()) {
        for (const Cmd& c : batch->cmds) Dispatch(c);
      } else if (const auto* tick = msg.As<TickMsg>()) {
        AddTimer(*tick);
      } else if (msg.Is<BackgroundColorRequestMsg>()) {
        raw += "\x1b]11;?\a";
      } else if (msg.Is<SuspendMsg>()) {
        if (auto st = suspend(); !st) result = st;
      } else if (msg.Is<ResumeMsg>()) {
        // After its own stop the loop has resumed already.
        if (g_continued.load()) {
          if (auto st = resume(); !st) result = st;
        }
      } else {
        // A new size repaints the whole screen whatever the model says.
        const auto* size = msg.As<WindowSizeMsg>();
        if (size) renderer.Resize(size->width, size->height);
        Dispatch(model_->Update(msg));
        const bool changed = size || model_->ViewChanged();
        dirty = dirty || changed;
        typed = typed || (changed && (msg.Is<KeyMsg>() || msg.Is<PasteMsg>()));
      }
    }
    // Raw bytes go out between frames, never inside one.
    if (!raw.empty()) {
      if (auto st = WriteAll(out, raw); !st) result = st;
    }
    if (quit || ctx.Done() || !result) {
      lk.lock();
      break;
    }
    if (dirty && (typed || SteadyClock::now() >= last_frame + interval)) {
      if (auto st = draw(); !st) result = st;
      last_frame = SteadyClock::now();
      dirty = false;
    }
    lk.lock();
  }
  closed_ = true;
  queue_.clear();
  lk.unlock();
  if (result) result = draw();  // the final view stays on screen

  wake.Poke();
  input_thread_.join();
  {
    std::lock_guard tl(timer_mu_);
    timer_stop_ = true;
    timer_cv_.notify_all();
  }
  timer_thread_.join();
  ::sigaction(SIGWINCH, &old_winch, nullptr);
  if (on_terminal) {
    ::sigaction(SIGTSTP, &old_tstp, nullptr);
    ::sigaction(SIGCONT, &old_cont, nullptr);
  }
  g_signal_fd = -1;
  session.Restore();
  return result;
}

}  // namespace nuvrel::base::term
