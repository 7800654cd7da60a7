// A call that needs the user's approval, as its events reach the shell: the
// call's start and its approval request come by different paths, so either
// may come first, and the user's yes comes by a third. Its row is headed by
// where the call stands, whatever the order.

#include <gtest/gtest.h>

#include "base/text/text.h"
#include "tui/transcript/transcript_event.h"
#include "tui/tuiapp/transcript_apply_test_fixture.h"
#include "tui/tuikit/palette.h"

namespace nuvrel::tui::tuiapp {
namespace {

namespace core = gateway::core;
using applytest::Fixture;

const base::Json kInput = {{"command", "echo SAFE"}};

core::EventEnvelope envelope(std::string kind) {
  core::EventEnvelope env;
  env.Event.Kind = std::move(kind);
  env.Event.SessionRef.SessionID = "s1";
  return env;
}

core::EventEnvelope start() {
  core::EventEnvelope env = envelope(core::kEventToolCall);
  env.Event.ToolCall = core::ToolCallPayload{
      .CallID = "c1", .ToolName = "BASH", .RawInput = kInput, .Status = core::kToolStarted};
  return env;
}

core::EventEnvelope approvalAsked() {
  core::EventEnvelope env = envelope(core::kEventApprovalRequested);
  env.Event.ApprovalPayload = core::ApprovalPayload{
      .ToolCallID = "c1", .ToolName = "BASH", .RawInput = kInput, .Status = "pending"};
  return env;
}

core::EventEnvelope result(base::Json output, std::string status, bool error) {
  core::EventEnvelope env = envelope(core::kEventToolResult);
  env.Event.ToolResult = core::ToolResultPayload{.CallID = "c1",
                                                 .ToolName = "BASH",
                                                 .RawInput = kInput,
                                                 .RawOutput = std::move(output),
                                                 .Status = std::move(status),
                                                 .Error = error};
  return env;
}

// One event of the call, by its letter in a case's order.
base::term::Msg event(char letter) {
  switch (letter) {
    case 'S':  // the call starts
      return start();
    case 'W':  // its approval is asked of the user
      return approvalAsked();
    case 'A':  // the user allows it, as the approval prompt sends it
      return TranscriptEventsMsg{ProjectApprovalAllowed(approvalAsked().Event)};
    case 'O':  // its command prints
      return result({{"running", true}, {"state", "running"}, {"text", "SAFE"}}, "running", false);
    case 'R':  // it ran
      return result({{"exit_code", 0}, {"output", "SAFE"}}, "completed", false);
    case 'X':  // it was refused: the refusal sends nothing, the refused result follows
      return result({{"error", "rejected by user"},
                     {"policy_action", "ask_approval"},
                     {"approval_required", true}},
                    "failed", true);
  }
  ADD_FAILURE() << "no event " << letter;
  return {};
}

// The headers of the call's rows as the turn blocks draw them.
std::vector<std::string> headers(Fixture& f) {
  const BlockRenderContext ctx{.Width = 100, .Theme = tuikit::defaultThemeVariant(true)};
  std::vector<std::string> out;
  for (const auto& block : f.mainTurns()) {
    for (const RenderedRow& row : block->Render(ctx)) {
      if (row.Plain.find("echo SAFE") != std::string::npos) {
        out.push_back(base::TrimSpace(row.Plain));
      }
    }
  }
  return out;
}

TEST(ApprovalWaitRowsTest, ACallIsHeadedByWhereItStandsWhateverOrderItsEventsArriveIn) {
  const std::string none;
  const std::string waiting = "• Waiting for approval: echo SAFE";
  const std::string running = "• Running echo SAFE";
  const std::string ran = "• Ran echo SAFE";
  const std::string rejected = "✗ Rejected echo SAFE";
  const struct {
    std::string name;
    std::string order;
    // The call's header after each event of the order; none while it has
    // no row.
    std::vector<std::string> headers;
  } cases[] = {
      // Until its approval is asked the call is one that needs none.
      {"the start, then the request; allowed", "SWAR", {running, waiting, running, ran}},
      {"the request, then the start; allowed", "WSAR", {none, waiting, running, ran}},
      {"the start after the allow", "WASR", {none, none, running, ran}},
      {"output before the allow arrives", "WSOAR", {none, waiting, running, running, ran}},
      {"the allow after the end", "SWRA", {running, waiting, ran, ran}},
      {"the start, then the request; refused", "SWX", {running, waiting, rejected}},
      // A refusal sends nothing of its own: a start that comes after it
      // arrives as one that comes after the request.
      {"the request, then the start; refused", "WSX", {none, waiting, rejected}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.order.size(), c.headers.size());
    Fixture f;
    f.startRun("make it");
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      f.send(event(c.order[i]));
      const std::vector<std::string> want =
          c.headers[i].empty() ? std::vector<std::string>{} : std::vector{c.headers[i]};
      EXPECT_EQ(headers(f), want) << "after " << c.order.substr(0, i + 1);
    }
  }
}

// A provider may give a call of a new run the id of an earlier one: the
// earlier call's ended row does not take the new call's approval.
TEST(ApprovalWaitRowsTest, AReusedCallIDWaitsInItsOwnRun) {
  Fixture f;
  const std::uint64_t first = f.startRun("one");
  for (char letter : std::string("SWAR")) f.send(event(letter));
  f.send(TaskResultMsg{.RunSeq = first});
  f.startRun("two");
  f.send(event('W'));
  f.send(event('S'));
  ASSERT_EQ(f.mainTurns().size(), 2u);
  EXPECT_EQ(headers(f), (std::vector<std::string>{"• Ran echo SAFE",
                                                  "• Waiting for approval: echo SAFE"}));
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
