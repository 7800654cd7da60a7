// The texts of the command routes: the context figure, the guidance for
// known errors, the mode hint, and the names offered as commands.

#include "tui/bridge/command_route.h"

#include <gtest/gtest.h>

#include "tui/bridge/slash_commands.h"
#include "tui/program/fake_driver_test.h"

namespace nuvrel::tui::tuiapp {
namespace {

using testing::FakeDriver;

// Each case pins one rule: an empty figure for a zero window, negative usage clamped to 0, 99.9%
// rounded up to 100, and usage above the window left uncapped.
TEST(ContextFigureTest, CountsAndPercentages) {
  const struct {
    std::int64_t used, window;
    std::string want;
  } cases[] = {
      {12345, 200000, "12.3k/200k(6%)"},
      {5, 0, ""},
      {-5, 1000, "0/1k(0%)"},
      {999, 1000, "999/1k(100%)"},
      {250000, 200000, "250k/200k(125%)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatContextUsageStatus(c.used, c.window), c.want) << c.used << "/" << c.window;
  }
  // Covers the clamp, the 999/1000 boundary, 1050 rounding up to 1.1k, and the dropped ".0".
  const struct {
    std::int64_t n;
    std::string want;
  } counts[] = {{-3, "0"},        {999, "999"},     {1000, "1k"},      {1050, "1.1k"},
                {12345, "12.3k"}, {200000, "200k"}, {1500000, "1500k"}};
  for (const auto& c : counts) EXPECT_EQ(formatCompactTokenCount(c.n), c.want) << c.n;
}

// Prefixes such as "Provider:" and "gatewayapp:" do not stop a match because rules look for
// substrings. "1 active turn(s)" hits the "active turn" rule, and an unknown text falls back to
// "label: message".
TEST(FriendlyErrorTest, KnownTextsBecomeGuidanceAndOthersStayWrapped) {
  const struct {
    std::string err;
    std::string want;
  } cases[] = {
      {"Provider: API key is missing",
       "op: API key is missing. Use /connect and paste a key, or enter env:YOUR_API_KEY"},
      {"gatewayapp: provider and model are required",
       "op: provider or model is not configured. Run /connect to add one"},
      {"gatewayapp: cannot connect model while 1 active turn(s)",
       "op: another turn is still running. Wait for it to finish or interrupt it before "
       "reconfiguring"},
      {"subagent handle @x not found",
       "op: handle was not found. Use @handle only for side subagents created by /<agent>"},
      {"something else broke", "op: something else broke"},
  };
  for (const auto& c : cases) {
    const auto got = friendlyCommandError("op", base::Error::New(c.err));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Message(), c.want);
  }
  // The fallback wraps rather than replaces, so base::Is reaches the cause; no error in gives no
  // error out.
  const base::Error cause = base::Error::New("root cause");
  const auto wrapped = friendlyCommandError("submit", cause);
  EXPECT_TRUE(base::Is(*wrapped, cause)) << "the original stays inspectable";
  EXPECT_FALSE(friendlyCommandError("op", std::nullopt));
}

// Mode wins over label when it is a known mode; otherwise the label, then the mode text, names the
// hint. Plan as a label still maps to auto-review approval.
TEST(ModeHintTest, ModesAndLabels) {
  const struct {
    std::string mode, label, want;
  } cases[] = {
      {" Manual ", "", "manual approval mode enabled"},
      {"full_access", "", "auto-review approval mode enabled"},
      {"", "", "auto-review mode enabled"},
      {"", "Plan", "auto-review approval mode enabled"},
      {"yolo", "", "yolo mode enabled"},
      {"yolo", "Custom", "Custom mode enabled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modeToggleHint(driver::StatusSnapshot{.ModeLabel = c.label, .SessionMode = c.mode}),
              c.want);
  }
}

TEST(CommandNamesTest, AgentsAreAppendedAndAControllerReplacesTheList) {
  auto d = std::make_shared<FakeDriver>();
  // " Coder " should appear as "coder"; "HELP" is expected to be skipped as a duplicate of the
  // defaults, and the empty name dropped.
  d->agents = std::vector<driver::AgentCandidate>{{" Coder ", ""}, {"HELP", ""}, {"", ""}};
  std::vector<std::string> want = DefaultCommands();
  want.push_back("coder");
  EXPECT_EQ(appendAgentSlashCommandsWithContext(base::Context::Background(), d.get(), {}), want);
  EXPECT_TRUE(isRegisteredAgentCommandWithContext(base::Context::Background(), d.get(), "CODER"));

  // Padded, upper-case "ACP" still counts as a controller. "/Plan now" becomes "plan", " " is
  // dropped, "help" is not repeated, and the base {"x"} is discarded.
  d->agent_status = driver::AgentStatusSnapshot{
      .ControllerKind = " ACP ", .ControllerCommands = {"/Plan now", "help", " ", "review"}};
  EXPECT_EQ(appendAgentSlashCommandsWithContext(base::Context::Background(), d.get(), {"x"}),
            (std::vector<std::string>{"help", "agent", "status", "resume", "model", "exit", "quit",
                                      "plan", "review"}));
  // "/exit" still dispatches under the controller because it is a core local command.
  EXPECT_TRUE(isDispatchableSlashCommandWithContext(base::Context::Background(), d.get(), "/exit"));

  // With both driver reads failing, the given names come back unchanged and no agent is
  // registered.
  d->agents = std::unexpected(base::Error::New("down"));
  d->agent_status = std::unexpected(base::Error::New("down"));
  EXPECT_EQ(appendAgentSlashCommandsWithContext(base::Context::Background(), d.get(), {"a"}),
            std::vector<std::string>{"a"});
  EXPECT_FALSE(isRegisteredAgentCommandWithContext(base::Context::Background(), d.get(), "a"));
  // The core local check ignores case and padding; connect is not core local.
  EXPECT_TRUE(isCoreLocalSlashCommand(" Approval "));
  EXPECT_FALSE(isCoreLocalSlashCommand("connect"));
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
