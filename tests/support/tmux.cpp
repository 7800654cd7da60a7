#include "tests/support/tmux.h"

#include <unistd.h>

#include <atomic>
#include <thread>
#include <tuple>

#include "base/proc/run.h"
#include "base/strfmt/strfmt.h"
#include "base/testing/deadline.h"

namespace nuvrel::testsupport {

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

using namespace base;

base::Result<std::unique_ptr<Tmux>> Tmux::Start(const std::string& command, int width, int height,
                                                const std::vector<std::string>& options) {
  static std::atomic<int> counter{0};
  std::unique_ptr<Tmux> t(new Tmux(Sprintf("nuvrel-test-%d-%d", ::getpid(), counter++)));
  // The server starts with a placeholder window so options apply before the
  // program under test runs; the program then replaces it.
  std::vector<std::string> start = {
      "-f",       "/dev/null", "new-session",         "-d", "-s",
      "t",        "-x",        std::to_string(width), "-y", std::to_string(height),
      "sleep 600"};
  if (auto r = t->Cmd(start); !r) return std::unexpected(r.error());
  for (const std::string& opt : options) {
    const auto space = opt.find(' ');
    if (auto r = t->Cmd({"set-option", "-s", opt.substr(0, space), opt.substr(space + 1)}); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = t->Cmd({"set-option", "-g", "remain-on-exit", "on"}); !r)
    return std::unexpected(r.error());
  if (auto r = t->Cmd({"respawn-pane", "-k", "-t", "t", command}); !r)
    return std::unexpected(r.error());
  return t;
}

std::string Tmux::Missing() {
  static const std::string why = [] {
    SpawnOptions o;
    o.args = {"tmux", "-V"};
    o.stdout_mode = Stdio::kPipe;
    o.stderr_mode = Stdio::kPipe;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto r = Run(ctx, o);
    cancel();
    if (!r) return "tmux cannot be run: " + r.error().Message();
    if (!r->status.success()) return "tmux -V failed: " + r->stderr_data;
    return std::string();
  }();
  return why;
}

Tmux::~Tmux() {
  [[maybe_unused]] auto r = Cmd({"kill-server"});
}

base::Result<std::string> Tmux::Cmd(std::vector<std::string> args) {
  SpawnOptions o;
  o.args = {"tmux", "-L", socket_};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.stdout_mode = Stdio::kPipe;
  o.stderr_mode = Stdio::kPipe;
  auto [ctx, cancel] =
      WithTimeout(Context::Background(), testkit::Deadline(std::chrono::seconds(30)));
  auto r = Run(ctx, o);
  cancel();
  if (!r) return std::unexpected(r.error());
  if (!r->status.success()) {
    return std::unexpected(Errorf("tmux %v: %s", args, r->stderr_data));
  }
  return r->stdout_data;
}

base::Status Tmux::Keys(const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"send-keys", "-t", "t"};
  args.insert(args.end(), keys.begin(), keys.end());
  if (auto r = Cmd(args); !r) return std::unexpected(r.error());
  return Ok();
}

base::Status Tmux::Type(const std::string& text) {
  if (auto r = Cmd({"send-keys", "-t", "t", "-l", text}); !r) return std::unexpected(r.error());
  return Ok();
}

base::Result<std::vector<term::StyledRow>> Tmux::Screen() {
  auto r = Cmd({"capture-pane", "-p", "-e", "-t", "t"});
  if (!r) return std::unexpected(r.error());
  return term::ParseStyled(*r);
}

base::Result<std::string> Tmux::ScreenText() {
  auto rows = Screen();
  if (!rows) return std::unexpected(rows.error());
  std::string out;
  for (const auto& row : *rows) {
    // capture-pane pads nothing, but trailing blanks are not content.
    std::string text = row.Text();
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text;
    out += '\n';
  }
  return out;
}

std::pair<bool, std::string> Tmux::WaitFor(const std::function<bool(const std::string&)>& ok,
                                           std::chrono::milliseconds deadline) {
  const auto until = base::testkit::DeadlineFromNow(deadline);
  std::string last;
  for (;;) {
    if (auto text = ScreenText()) {
      last = *text;
      if (ok(last)) return {true, last};
    }
    if (std::chrono::steady_clock::now() >= until) return {false, last};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::pair<bool, std::string> Tmux::PressTwiceToQuit(const std::string& key, const std::string& hint,
                                                    const std::string& ended) {
  const auto shows = [](const std::string& what) {
    return [what](const std::string& s) { return s.find(what) != std::string::npos; };
  };
  std::string screen;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto k = Keys({key}); !k) return {false, k.error().Message()};
    bool seen = false;
    std::tie(seen, screen) =
        WaitFor([&](const std::string& s) { return shows(hint)(s) || shows(ended)(s); },
                std::chrono::seconds(10));
    // Only a press that came after a late one may end it at once.
    if (seen && shows(ended)(screen)) return {attempt > 0, screen};
    // With the hint seen, one more press is due. The hint lasts a moment
    // only, and a busy machine's captures can miss it (or the press went to
    // an ending turn), or the second press can come after the window: then
    // the pair is pressed in one write, which the program reads and takes
    // together, well inside its window.
    std::vector<std::string> presses = {key};
    if (!seen || attempt > 0) presses.push_back(key);
    if (auto k = Keys(presses); !k) return {false, k.error().Message()};
    bool quit = false;
    std::tie(quit, screen) = WaitFor(shows(ended), std::chrono::seconds(60));
    if (quit) return {true, screen};
  }
  return {false, screen};
}

}  // namespace nuvrel::testsupport
