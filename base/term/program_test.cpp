#include "base/term/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/sync/latch.h"
#include "base/term/harness.h"
#include "base/testing/deadline.h"

namespace nuvrel::base::term {
namespace {

using namespace std::chrono_literals;

struct NumMsg {
  int sender = 0;
  int n = 0;
};
struct TextMsg {
  std::string text;
};

// A model that records what reaches it and answers with what a test set up.
class Recorder : public Model {
 public:
  std::function<Cmd()> init;
  std::function<Cmd(const Msg&)> on;

  Cmd Init() override { return init ? init() : nullptr; }
  Cmd Update(const Msg& msg) override {
    std::lock_guard lk(mu);
    const auto* t = msg.As<TextMsg>();
    if (t) seen.push_back(t->text);
    last_quiet = t && quiet.contains(t->text);
    if (const auto* n = msg.As<NumMsg>()) nums.push_back(*n);
    if (msg.Is<WindowSizeMsg>()) ++sizes;
    if (msg.Is<ColorProfileMsg>()) ++profiles;
    return on ? on(msg) : nullptr;
  }
  View Render() const override {
    std::lock_guard lk(mu);
    ++renders;
    View v;
    v.content = content;
    return v;
  }

  mutable std::mutex mu;
  std::vector<std::string> seen;
  std::vector<NumMsg> nums;
  int sizes = 0;
  int profiles = 0;
  std::string content = "hello";
  mutable int renders = 0;
  // Text messages whose update changes nothing shown.
  std::set<std::string> quiet;
  bool last_quiet = false;
  bool ViewChanged() const override { return !last_quiet; }
};

Cmd Say(std::string text) {
  return [text] { return Msg(TextMsg{text}); };
}

TEST(HarnessTest, BatchDeliversEveryResult) {
  auto m = std::make_shared<Recorder>();
  m->init = [] { return Batch({Say("a"), nullptr, Batch({Say("b"), Say("c")}), Say("d")}); };
  Harness h(m);
  // Members run concurrently in a program: only the set is promised.
  std::sort(m->seen.begin(), m->seen.end());
  EXPECT_EQ(m->seen, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(m->sizes, 1);
  EXPECT_FALSE(Batch({nullptr, nullptr}));
}

TEST(HarnessTest, TimersFireOnceInOrder) {
  auto m = std::make_shared<Recorder>();
  const auto say = [](std::string s) { return [s](Time) { return Msg(TextMsg{s}); }; };
  m->init = [&] {
    return Batch({Tick(30ms, say("third")), Tick(10ms, say("first")), Tick(20ms, say("second"))});
  };
  Harness h(m);
  EXPECT_TRUE(m->seen.empty());
  h.Advance(25ms);
  EXPECT_EQ(m->seen, (std::vector<std::string>{"first", "second"}));
  h.Advance(1s);
  h.Advance(1s);
  EXPECT_EQ(m->seen, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(HarnessTest, CapturedCommandsRunWhenTheTestSays) {
  auto m = std::make_shared<Recorder>();
  m->on = [](const Msg& msg) -> Cmd {
    if (const auto* t = msg.As<TextMsg>(); t && t->text == "go") return Say("done");
    if (const auto* t = msg.As<TextMsg>(); t && t->text == "done") return Quit();
    return nullptr;
  };
  Harness h(m);
  h.CaptureCommands(true);
  h.Send(TextMsg{"go"});
  auto cmds = h.TakeCommands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(m->seen, std::vector<std::string>{"go"});
  h.CaptureCommands(false);
  h.Run(cmds[0]);
  EXPECT_EQ(m->seen, (std::vector<std::string>{"go", "done"}));
  EXPECT_TRUE(h.quit());
  EXPECT_EQ(h.ScreenText(), "hello");
}

// A real program with no input, its frames written to `out`.
ProgramOptions Headless(int out) {
  ProgramOptions o;
  o.input_fd = -1;
  o.output_fd = out;
  o.env = [](std::string_view) { return std::optional<std::string>(); };
  return o;
}

int DevNull() {
  return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

TEST(ProgramTest, SendFromEightThreadsLosesNothing) {
  constexpr int kThreads = 8, kEach = 500;
  auto m = std::make_shared<Recorder>();
  m->on = [&](const Msg&) -> Cmd { return m->nums.size() == kThreads * kEach ? Quit() : nullptr; };
  const int out = DevNull();
  Program p(m, Headless(out));
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&p, t] {
      for (int i = 0; i < kEach; ++i) p.Send(NumMsg{t, i});
    });
  }
  ASSERT_TRUE(p.Run(Context::Background()).has_value());
  for (auto& s : senders) s.join();
  ::close(out);
  ASSERT_EQ(m->nums.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const NumMsg& n : m->nums) EXPECT_EQ(n.n, next[n.sender]++) << n.sender;
  EXPECT_EQ(m->sizes, 1);
  EXPECT_EQ(m->profiles, 1);
}

TEST(ProgramTest, BatchAndTimersInTheRealLoop) {
  auto m = std::make_shared<Recorder>();
  const auto say = [](std::string s) { return [s](Time) { return Msg(TextMsg{s}); }; };
  m->init = [&] {
    return Batch(
        {Say("batch"), Tick(30ms, say("t3")), Tick(10ms, say("t1")), Tick(20ms, say("t2"))});
  };
  // Each command of a batch runs on a worker of its own and a timer starts
  // when the loop takes its tick, so on a busy machine ticks 10 ms apart may
  // arrive in either order; what holds is that each arrives once and none
  // before its time.
  std::map<std::string, std::chrono::steady_clock::duration> at;
  const auto start = std::chrono::steady_clock::now();
  m->on = [&](const Msg& msg) -> Cmd {
    const auto* t = msg.As<TextMsg>();
    if (t) at[t->text] = std::chrono::steady_clock::now() - start;
    return t && t->text == "t3" ? Tick(50ms, [](Time) { return Msg(QuitMsg{}); }) : nullptr;
  };
  const int out = DevNull();
  Program p(m, Headless(out));
  ASSERT_TRUE(p.Run(Context::Background()).has_value());
  ::close(out);
  std::vector<std::string> seen = m->seen;
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"batch", "t1", "t2", "t3"}));
  EXPECT_GE(at["t1"], 10ms);
  EXPECT_GE(at["t2"], 20ms);
  EXPECT_GE(at["t3"], 30ms);
}

TEST(ProgramTest, QuitEndsRunWhileALongCommandRuns) {
  auto m = std::make_shared<Recorder>();
  auto release = std::make_shared<Latch>();
  auto finished = std::make_shared<Latch>();
  m->init = [&] {
    return Batch({[release, finished] {
                    release->WaitFor(300s);
                    finished->Set();
                    return Msg(TextMsg{"late"});
                  },
                  Quit()});
  };
  const int out = DevNull();
  {
    Program p(m, Headless(out));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.Run(Context::Background()).has_value());
    // The command would have held it for minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);  // did not wait for the command
    EXPECT_FALSE(finished->IsSet());
    release->Set();
  }  // the destructor joins the command
  ::close(out);
  EXPECT_TRUE(finished->IsSet());
  EXPECT_TRUE(m->seen.empty());  // its late result was dropped
}

TEST(ProgramTest, ContextEndsRun) {
  auto m = std::make_shared<Recorder>();
  const int out = DevNull();
  Program p(m, Headless(out));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  EXPECT_TRUE(p.Run(ctx).has_value());
  t.join();
  ::close(out);
}

std::string ReadAvailable(int fd) {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

// Reads from `fd` until `want` has come or `limit` (stretched) has passed;
// all that was read.
std::string ReadUntil(int fd, const std::string& want,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::string got;
  testkit::WaitUntil(
      [&] {
        got += ReadAvailable(fd);
        return got.find(want) != std::string::npos;
      },
      limit);
  return got;
}

TEST(ProgramTest, UnchangedViewWritesNothingAndRawBytesGoBetweenFrames) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  auto m = std::make_shared<Recorder>();
  auto seen = std::make_shared<std::atomic<int>>(0);
  m->on = [&, seen](const Msg& msg) -> Cmd {
    if (const auto* t = msg.As<TextMsg>()) {
      if (t->text == "change") m->content = "changed";
      if (t->text == "quit") return Quit();
      ++*seen;
    }
    return nullptr;
  };
  Program p(m, Headless(fds[1]));
  std::thread runner([&] { EXPECT_TRUE(p.Run(Context::Background()).has_value()); });
  const auto wait_for = [&](int n) { testkit::WaitUntil([&] { return seen->load() >= n; }); };
  // The first frame, then a message that changes nothing in the view.
  const std::string first = ReadUntil(fds[0], "hello");
  EXPECT_NE(first.find("hello"), std::string::npos);
  p.Send(TextMsg{"same"});
  wait_for(1);
  std::this_thread::sleep_for(100ms);  // several frame intervals
  EXPECT_EQ(ReadAvailable(fds[0]), "");

  p.WriteRaw("\x1b]52;c;aGk=\a");
  p.Send(TextMsg{"change"});
  wait_for(2);
  const std::string after = ReadUntil(fds[0], "changed");
  // The raw bytes stand whole outside the synchronized frame.
  const std::size_t raw = after.find("\x1b]52;c;aGk=\a");
  ASSERT_NE(raw, std::string::npos);
  const std::size_t frame = after.find("\x1b[?2026h");
  ASSERT_NE(frame, std::string::npos);
  EXPECT_LT(raw, frame);
  p.Send(TextMsg{"quit"});
  runner.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ProgramTest, AnUpdateThatChangesNothingShownComposesNoFrame) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  auto m = std::make_shared<Recorder>();
  m->quiet = {"idle", "quit"};
  auto seen = std::make_shared<std::atomic<int>>(0);
  m->on = [&, seen](const Msg& msg) -> Cmd {
    const auto* t = msg.As<TextMsg>();
    if (!t) return nullptr;
    ++*seen;
    return t->text == "quit" ? Quit() : nullptr;
  };
  Program p(m, Headless(fds[1]));
  std::thread runner([&] { EXPECT_TRUE(p.Run(Context::Background()).has_value()); });
  const std::string first = ReadUntil(fds[0], "hello");
  ASSERT_NE(first.find("hello"), std::string::npos);
  const int composed = [&] {
    std::lock_guard lk(m->mu);
    return m->renders;
  }();
  for (int i = 0; i < 5; ++i) p.Send(TextMsg{"idle"});
  testkit::WaitUntil([&] { return seen->load() >= 5; });
  std::this_thread::sleep_for(100ms);  // several frame intervals
  p.Send(TextMsg{"quit"});
  runner.join();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(m->renders, composed + 1) << "only the final view is composed";
}

TEST(ProgramTest, TypingIsDrawnAtOnceWhileOtherOutputWaitsForItsFrame) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  auto m = std::make_shared<Recorder>();
  std::atomic<int> round{0};
  m->on = [&](const Msg& msg) -> Cmd {
    if (const auto* t = msg.As<TextMsg>()) {
      if (t->text == "quit") return Quit();
      m->content = "output" + std::to_string(round.load());
    }
    if (msg.Is<KeyMsg>()) m->content = "typed" + std::to_string(round.load());
    return nullptr;
  };
  ProgramOptions o = Headless(fds[1]);
  o.fps = 1;  // one frame a second: a paced frame cannot come early
  Program p(m, o);
  std::thread runner([&] { EXPECT_TRUE(p.Run(Context::Background()).has_value()); });
  // Whether `want` is drawn within `limit`, not stretched: here the time is
  // what is looked at.
  const auto drawn_within = [&](const std::string& want, std::chrono::milliseconds limit) {
    std::string got;
    const auto by = std::chrono::steady_clock::now() + limit;
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < by) {
      std::this_thread::sleep_for(5ms);
      got += ReadAvailable(fds[0]);
    }
    return got.find(want) != std::string::npos;
  };
  ASSERT_NE(ReadUntil(fds[0], "hello").find("hello"), std::string::npos);
  // Output right after a frame waits for the next frame slot, a second away,
  // but a key is drawn without waiting for it. A busy machine may let the
  // slot pass before the test has looked, and then a try shows nothing
  // either way: the test tries again, each time right after a frame.
  bool at_once = false;
  int tries = 0;
  for (; tries < 10 && !at_once; ++tries) {
    round = tries;
    const std::string n = std::to_string(tries);
    p.Send(TextMsg{"out"});
    if (drawn_within("output" + n, 200ms)) continue;
    p.Send(KeyMsg{.code = U'a', .text = "a"});
    at_once = drawn_within("typed" + n, 600ms);
    if (!at_once && ReadUntil(fds[0], "typed" + n).find("typed" + n) == std::string::npos) {
      ADD_FAILURE() << "the key was never drawn";
      break;
    }
  }
  EXPECT_TRUE(at_once) << "the key waited for the paced frame in each of " << tries << " tries";
  p.Send(TextMsg{"quit"});
  runner.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace nuvrel::base::term
