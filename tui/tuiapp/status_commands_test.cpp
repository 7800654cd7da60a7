// The command list following what the session's controller offers, asked on
// the status tick: an external agent may advertise its commands after the
// hand-off has drawn the list.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tui/bridge/driver_bridge.h"
#include "tui/program/fake_driver_test.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/run_test_fixture.h"

namespace nuvrel::tui::tuiapp::runtest {
namespace {

using std::chrono::milliseconds;

// What the controller offers, as the test sets it between ticks.
struct Offered {
  std::mutex mu;
  std::optional<std::vector<std::string>> names;

  void set(std::optional<std::vector<std::string>> n) {
    std::lock_guard lk(mu);
    names = std::move(n);
  }
};

struct StatusCommandsFixture {
  explicit StatusCommandsFixture(Offered& offered) : f(config(offered)) {}

  static Config config(Offered& offered) {
    Config cfg = runConfig();
    cfg.Commands = {"help", "agent"};
    cfg.RefreshCommands = [&offered] {
      std::lock_guard lk(offered.mu);
      return offered.names;
    };
    return cfg;
  }
  // One status tick and its refresh, answered; the answer arms the next.
  void tick() {
    f.harness.Advance(milliseconds(1200));
    f.launch();
    f.harness.Send(f.next<statusRefreshMsg>());
    for (const base::term::Cmd& next : f.harness.TakeCommands()) f.harness.Run(next);
  }
  std::vector<std::string> offeredFor(const std::string& typed) {
    f.type(typed);
    std::vector<std::string> rows = ModelTestAccess::slashRows(*f.model);
    f.harness.Send(modeltest::key(base::term::kKeyEsc));
    return rows;
  }

  Fixture f;
};

TEST(StatusCommandsTest, ATickAppliesTheOfferedListAndNoneLeavesItAsItIs) {
  Offered offered;
  StatusCommandsFixture s(offered);
  s.tick();
  EXPECT_EQ(s.offeredFor("/"), (std::vector<std::string>{"/agent", "/help"}));

  offered.set(std::vector<std::string>{"help", "agent", "btw"});
  s.tick();
  EXPECT_EQ(s.offeredFor("/bt"), std::vector<std::string>{"/btw"});
  // It is a side question now, no longer a line for the transcript.
  s.f.enter("/btw why");
  ASSERT_TRUE(ModelTestAccess::btw(*s.f.model).has_value());
  EXPECT_EQ(ModelTestAccess::btw(*s.f.model)->Question, "why");
  s.f.harness.Send(modeltest::key(base::term::kKeyEsc));
  s.f.finish("/btw why");

  offered.set(std::nullopt);
  s.tick();
  EXPECT_EQ(s.offeredFor("/bt"), std::vector<std::string>{"/btw"});
}

TEST(StatusCommandsTest, TheSameListAgainKeepsTheSelectionInTheOpenList) {
  Offered offered;
  StatusCommandsFixture s(offered);
  offered.set(std::vector<std::string>{"help", "agent"});
  s.f.type("/");
  s.f.harness.Send(modeltest::key(base::term::kKeyDown));
  s.tick();
  s.f.harness.Send(modeltest::key(base::term::kKeyEnter));
  EXPECT_EQ(s.f.model->textarea().Value(), "/help ");
}

TEST(StatusCommandsTest, TheDriverGivesTheListAsStartUpDrawsIt) {
  using List = std::optional<std::vector<std::string>>;
  auto d = std::make_shared<testing::FakeDriver>();
  Config given;
  given.Commands = {"help", "agent"};
  const Config cfg = ConfigFromDriver(d, nullptr, given);
  ASSERT_TRUE(cfg.RefreshCommands);

  // Each refresh reads the controller's status once: over a long session
  // reading it costs the session's length.
  const auto refresh = [&] {
    const int before = d->agent_status_reads;
    List list = cfg.RefreshCommands();
    EXPECT_EQ(d->agent_status_reads - before, 1);
    return list;
  };

  // The local controller: the given names, then the registered agents.
  d->agents = std::vector<driver::AgentCandidate>{{.Name = " Sdk "}};
  EXPECT_EQ(refresh(), (List{{"help", "agent", "sdk"}}));

  // An external one: its own list with what it advertises.
  driver::AgentStatusSnapshot acp;
  acp.ControllerKind = "acp";
  acp.ControllerCommands = {"/btw", "review the change"};
  d->agent_status = acp;
  EXPECT_EQ(
      refresh(),
      (List{{"help", "agent", "status", "resume", "model", "exit", "quit", "btw", "review"}}));

  // No status: nothing to say, rather than the local list.
  d->agent_status = std::unexpected(base::Error::New("fake: gone"));
  EXPECT_EQ(refresh(), std::nullopt);
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp::runtest
