// Esc during a run: the interrupt's hint is the only answer the key gets, and
// the run usually ends right after it, so whatever the ending brings in the
// same frame must not take the hint away before it is drawn.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tui/tuiapp/gateway_event_test_util.h"
#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {
namespace {

using base::term::Cmd;
using base::term::Msg;
using std::chrono::milliseconds;

constexpr char kInterruptHint[] = "interrupt requested";

// A shell whose run stays in flight until the test runs its command; the run
// then ends with `result`.
struct InterruptedRun {
  explicit InterruptedRun(TaskResultMsg ending) {
    Config cfg = modeltest::baseConfig();
    cfg.ShowWelcomeCard = false;
    cfg.ExecuteLine = [ending](const driver::Submission&) { return ending; };
    cfg.CancelRunning = [] { return true; };
    f = std::make_unique<modeltest::Fixture>(std::move(cfg));
  }
  base::term::Harness& h() { return f->harness; }
  Model& m() { return *f->model; }
  void start(const std::string& line) {
    for (char c : line) h().Send(modeltest::typed(c));
    h().CaptureCommands(true);
    h().Send(modeltest::key(base::term::kKeyEnter));
    run = h().TakeCommands();
    h().CaptureCommands(false);
  }
  // The run's command returns: its result reaches the shell.
  void end() {
    for (const Cmd& cmd : run) h().Run(cmd);
  }
  std::unique_ptr<modeltest::Fixture> f;
  std::vector<Cmd> run;
};

TEST(InterruptHintTest, TheRunsEndDoesNotSweepTheHintAway) {
  using step = std::function<void(InterruptedRun&)>;
  const step nothing = [](InterruptedRun&) {};
  const auto output = [](Msg msg) { return [msg](InterruptedRun& r) { r.h().Send(msg); }; };
  // What the ending brings between the Esc and the next frame.
  const struct {
    std::string name;
    TaskResultMsg ending;
    step before;
  } cases[] = {
      {"the run's plain result", TaskResultMsg{}, nothing},
      {"a result marked interrupted", TaskResultMsg{.Interrupted = true}, nothing},
      {"a failed result", TaskResultMsg{.Err = base::Error::New("context canceled")}, nothing},
      {"a last piece of the answer, then the result", TaskResultMsg{},
       output(Msg(eventtest::answer("partial")))},
      {"log output, then the result", TaskResultMsg{}, output(Msg(LogChunkMsg{"stopping\n"}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InterruptedRun r(c.ending);
    r.start("long question");
    ASSERT_TRUE(r.m().running());
    r.h().Send(modeltest::key(base::term::kKeyEsc));
    ASSERT_EQ(r.m().hint(), kInterruptHint);
    c.before(r);
    r.end();

    EXPECT_FALSE(r.m().running());
    EXPECT_EQ(r.m().hint(), kInterruptHint);
    const std::string screen = r.h().ScreenText();
    EXPECT_NE(screen.find(kInterruptHint), std::string::npos) << screen;

    // It still goes by its time.
    r.h().Advance(milliseconds(1900));
    EXPECT_NE(r.m().hint(), kInterruptHint);
  }
}

// Ctrl+C during a run does not quit: its hint says how to stop the run, and
// the next piece of streamed output must not sweep it away unread.
TEST(InterruptHintTest, TheCtrlCHintOutlivesTheStreamedOutputAfterIt) {
  InterruptedRun r(TaskResultMsg{});
  r.start("long question");
  ASSERT_TRUE(r.m().running());
  r.h().Send(modeltest::key(U'c', base::term::kModCtrl));
  ASSERT_EQ(r.m().hint(), tuiapp::kInterruptHint);
  r.h().Send(Msg(eventtest::answer("more of the answer")));
  r.h().Send(Msg(LogChunkMsg{"tool output\n"}));
  EXPECT_EQ(r.m().hint(), tuiapp::kInterruptHint);
  const std::string screen = r.h().ScreenText();
  EXPECT_NE(screen.find(tuiapp::kInterruptHint), std::string::npos) << screen;
  EXPECT_TRUE(r.m().running()) << "Ctrl+C alone does not end the run";

  // It still goes by its time.
  r.h().Advance(std::chrono::seconds(2));
  EXPECT_NE(r.m().hint(), tuiapp::kInterruptHint);
  r.end();
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
