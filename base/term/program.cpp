#include "base/term/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "base/term/decoder.h"
#include "base/term/renderer.h"
#include "base/time/clock.h"

namespace nuvrel::base::term {
namespace {

using SteadyClock = std::chrono::steady_clock;

// SIGWINCH reaches the input thread through this pipe.
std::atomic<int> g_winch_fd{-1};

void OnWinch(int) {
  const int fd = g_winch_fd.load();
  if (fd >= 0) {
    const char b = 'w';
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
}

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

void Program::InputLoop(const TerminalSession& session, int wake, int winch) {
  Decoder decoder;
  int in = options_.input_fd;
  char buf[4096];
  // Pauses count from the last input read.
  auto last_input = SteadyClock::now();
  for (;;) {
    pollfd fds[3] = {{wake, POLLIN, 0}, {winch, POLLIN, 0}, {in, POLLIN, 0}};
    const Decoder::Wait wait = decoder.Waiting();
    int timeout = -1;
    if (wait != Decoder::Wait::kNothing) {
      const auto bound = wait == Decoder::Wait::kPaste ? options_.paste_stall : options_.esc_timeout;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(last_input + bound -
                                                                     SteadyClock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    const int r = ::poll(fds, in >= 0 ? 3 : 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (r == 0) {
      for (Msg& m : wait == Decoder::Wait::kPaste ? decoder.PasteStalled() : decoder.Timeout()) {
        Send(std::move(m));
      }
      continue;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) {
      char drain[64];
      while (::read(winch, drain, sizeof drain) > 0) {
      }
      const auto [w, h] = session.Size();
      Send(WindowSizeMsg{w, h});
    }
    if (in >= 0 && fds[2].revents != 0) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n > 0) {
        last_input = SteadyClock::now();
        for (Msg& m : decoder.Feed(std::string_view(buf, static_cast<std::size_t>(n)))) {
          Send(std::move(m));
        }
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

  Pipe wake, winch;
  g_winch_fd = winch.fds[1];
  struct sigaction sa {
  }, old_winch{};
  sa.sa_handler = OnWinch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &sa, &old_winch);

  auto [width, height] = session.Size();
  Renderer renderer(width, height);
  Send(WindowSizeMsg{width, height});
  Send(ColorProfileMsg{DetectProfile(options_.env, ::isatty(out) != 0)});

  timer_thread_ = std::thread([this] { TimerLoop(); });
  input_thread_ = std::thread(
      [this, &session, &wake, &winch] { InputLoop(session, wake.fds[0], winch.fds[0]); });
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
    return frame.empty() ? Ok() : WriteAll(out, frame);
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
  g_winch_fd = -1;
  session.Restore();
  return result;
}

}  // namespace nuvrel::base::term
