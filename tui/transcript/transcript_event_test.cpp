/*
 * Checks how gateway events are projected into transcript events and the helpers that projection
 * relies on. The table-driven test sends each input through ProjectGatewayEventToTranscriptEvents,
 * compares the labels of what comes out, confirms the input is unchanged, and runs a case's extra
 * check only when the labels match. The focused tests then cover control characters in display
 * texts, refused calls, commands that keep running in the background, approval waits, and the
 * standalone helpers. Every fixture starts from ev(), so each one shares the same padded turn ID
 * and session ID.
 */
#include "tui/transcript/transcript_event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "tui/blocks/blocks.h"

namespace nuvrel::tui::tuiapp {
namespace {

namespace core = gateway::core;
using Events = std::vector<TranscriptEvent>;

// Builds the base event. The turn ID is padded on purpose so cases can check trimming. Because the
// session ID "s1" is set, it wins as the scope ID; only the "turn id as scope id" case blanks it
// to fall back to "t1".
core::Event ev(std::string kind) {
  core::Event e;
  e.Kind = std::move(kind);
  e.TurnID = " t1 ";
  e.SessionRef.SessionID = "s1";
  return e;
}

// The actor is always "bot", so narrative cases can confirm the actor is taken from the narrative
// payload. The role is passed as given, and the cases show that only exact lowercase roles produce
// events.
core::Event assistant(std::string role, std::string text, std::string reasoning, bool final) {
  core::Event e = ev(core::kEventAssistantMessage);
  e.Narrative = core::NarrativePayload{.Role = std::move(role),
                                       .Actor = "bot",
                                       .Text = std::move(text),
                                       .ReasoningText = std::move(reasoning),
                                       .Final = final};
  return e;
}

// Sets only the text. Role and Final keep their defaults, which lets the user-message case show
// that a user event comes out final anyway.
core::Event narrative(std::string kind, std::string text) {
  core::Event e = ev(std::move(kind));
  e.Narrative = core::NarrativePayload{.Text = std::move(text)};
  return e;
}

// Replaces the whole Origin, so any actor or source set earlier is cleared.
core::Event withScope(core::Event e, std::string scope) {
  e.Origin = core::EventOrigin{.Scope = std::move(scope)};
  return e;
}

// The call ID is padded so cases can expect the trimmed "c1". The raw input holds a command so
// that ToolArgs has something to render.
core::Event toolCall(std::string name, std::string status) {
  core::Event e = ev(core::kEventToolCall);
  e.ToolCall = core::ToolCallPayload{.CallID = " c1 ",
                                     .ToolName = std::move(name),
                                     .RawInput = base::Json{{"command", "ls"}},
                                     .Status = std::move(status)};
  return e;
}

// A READ result whose input is a path. In the failure case, ToolArgs is expected to be just
// "a.txt", without any result header.
core::Event toolResult(std::string status, bool error) {
  core::Event e = ev(core::kEventToolResult);
  e.ToolResult = core::ToolResultPayload{.CallID = "c1",
                                         .ToolName = "READ",
                                         .RawInput = base::Json{{"path", "a.txt"}},
                                         .RawOutput = base::Json{{"content", "x\ny\n"}},
                                         .Status = std::move(status),
                                         .Error = error};
  return e;
}

// A BASH result whose raw output is supplied by the caller. The refusal and background-running
// tests vary only this output, together with the status and error flag.
core::Event bashResult(base::Json output, std::string status, bool error) {
  core::Event e = ev(core::kEventToolResult);
  e.ToolResult = core::ToolResultPayload{.CallID = "c1",
                                         .ToolName = "BASH",
                                         .RawInput = base::Json{{"command", "touch x"}},
                                         .RawOutput = std::move(output),
                                         .Status = std::move(status),
                                         .Error = error};
  return e;
}

// A total of 3 tokens; the first case reads it back from the trailing usage event.
core::Event withUsage(core::Event e) {
  e.Usage = core::UsageSnapshot{.PromptTokens = 1, .CompletionTokens = 2, .TotalTokens = 3};
  return e;
}

// Puts the parent call ID under nuvrel.runtime.stream in Meta. The ID is Json so that one case can
// pass a number, which the projection ignores.
core::Event withAnchor(core::Event e, base::Json id) {
  e.Meta = base::Json{
      {"nuvrel", {{"runtime", {{"stream", {{"parent_call_id", id}, {"parent_tool", "SPAWN"}}}}}}}};
  return e;
}

// A null check means the case is judged by its list of labels alone.
struct Case {
  const char* name;
  core::Event in;
  std::vector<std::string> kinds;  // Kind, or Kind/NarrativeKind for narrative and notice
  std::function<void(const Events&)> check = nullptr;
};

// For example, a reasoning narrative gives "narrative/reasoning", a system message gives
// "notice/notice", and a tool event gives just "tool".
std::string label(const TranscriptEvent& e) {
  return e.NarrativeKind.empty() ? e.Kind : e.Kind + "/" + e.NarrativeKind;
}

TEST(ProjectGatewayEventTest, Cases) {
  const std::vector<Case> cases = {
      {"reasoning then answer, then usage",
       withUsage(assistant("assistant", "answer", "thinking", false)),
       {"narrative/reasoning", "narrative/assistant", "usage"},
       [](const Events& got) {
         // Reasoning comes first and keeps the payload's non-final flag; the answer follows it.
         EXPECT_EQ(got[0].Text, "thinking");
         EXPECT_FALSE(got[0].Final);
         EXPECT_EQ(got[1].Actor, "bot");
         EXPECT_EQ(got[2].Usage->TotalTokens, 3);
         // The trailing usage event carries no actor but still carries the session's scope ID.
         EXPECT_EQ(got[2].Actor, "");
         EXPECT_EQ(got[2].ScopeID, "s1");
       }},
      {"line-break chunk kept",
       assistant("assistant", "\n", "", false),
       {"narrative/assistant"},
       [](const Events& got) { EXPECT_EQ(got[0].Text, "\n"); }},
      {"blank final text dropped", assistant("assistant", "\n", "", true), {}},
      {"role in other case", assistant("Assistant", "x", "", false), {}},
      {"empty role", assistant("", "x", "", false), {}},
      {"user in participant scope",
       withScope(narrative(core::kEventUserMessage, "hi"), "participant"),
       {}},
      {"blank user text", narrative(core::kEventUserMessage, "  "), {}},
      {"user text trimmed",
       narrative(core::kEventUserMessage, " hi "),
       {"narrative/user"},
       [](const Events& got) {
         // " hi " is trimmed to "hi". The event is final even though the payload's Final was left
         // false.
         EXPECT_EQ(got[0].Text, "hi");
         EXPECT_TRUE(got[0].Final);
       }},
      {"system message is a notice",
       narrative(core::kEventSystemMessage, " up "),
       {"notice/notice"}},
      {"system role keeps its kind", assistant("system", "up", "", false), {"notice/system"}},
      {"started becomes running",
       toolCall("SHELL", "started"),
       {"tool"},
       [](const Events& got) {
         // Only an exact "started" becomes "running"; the padded " started " case below keeps its
         // text. A call that is still running has no stream.
         EXPECT_EQ(got[0].ToolStatus, "running");
         EXPECT_EQ(got[0].ToolCallID, "c1");
         EXPECT_FALSE(got[0].Final);
         EXPECT_EQ(got[0].ToolStream, "");
       }},
      {"blank status becomes running",
       toolCall("SHELL", " "),
       {"tool"},
       [](const Events& got) { EXPECT_EQ(got[0].ToolStatus, "running"); }},
      {"padded started stays",
       toolCall("SHELL", " started "),
       {"tool"},
       [](const Events& got) { EXPECT_EQ(got[0].ToolStatus, "started"); }},
      {"nameless call still shown",
       toolCall("", ""),
       {"tool"},
       [](const Events& got) { EXPECT_EQ(got[0].ToolName, ""); }},
      {"plan tool hidden", toolCall("plan", ""), {}},
      {"failed result",
       toolResult(" ", true),
       {"tool"},
       [](const Events& got) {
         EXPECT_EQ(got[0].ToolStatus, "failed");
         EXPECT_TRUE(got[0].ToolError);
         EXPECT_EQ(got[0].ToolStream, "stderr");
         EXPECT_TRUE(got[0].Final);
         // The failure comes from the error flag alone, since the status is blank. That flag also
         // gives the stderr stream and makes the event final.
         EXPECT_EQ(got[0].ToolArgs, "a.txt");  // no result header on failure
       }},
      {"completed result",
       toolResult("", false),
       {"tool"},
       [](const Events& got) {
         EXPECT_EQ(got[0].ToolStatus, "completed");
         EXPECT_EQ(got[0].ToolStream, "stdout");
         EXPECT_TRUE(got[0].Final);
       }},
      {"running result",
       toolResult("running", false),
       {"tool"},
       [](const Events& got) { EXPECT_FALSE(got[0].Final); }},
      {"empty plan",
       [] {
         // A default plan has no entries, so nothing is projected.
         core::Event e = ev(core::kEventPlanUpdate);
         e.Plan = core::PlanPayload{};
         return e;
       }(),
       {}},
      {"plan entries in order",
       [] {
         core::Event e = ev(core::kEventPlanUpdate);
         // Each entry's third value is not carried over: a PlanEntry keeps only content and
         // status, in their original order.
         e.Plan = core::PlanPayload{.Entries = {{"a", "done", "high"}, {"b", "todo", ""}}};
         return e;
       }(),
       {"plan"},
       [](const Events& got) {
         EXPECT_EQ(got[0].PlanEntries, (std::vector<PlanEntry>{{"a", "done"}, {"b", "todo"}}));
       }},
      {"blank lifecycle",
       [] {
         core::Event e = ev(core::kEventLifecycle);
         // A blank status yields no lifecycle event. The next case shows " Running " trimmed and
         // lowercased to "running".
         e.Lifecycle = core::LifecyclePayload{.Status = " "};
         return e;
       }(),
       {}},
      {"lifecycle lower-cased",
       [] {
         core::Event e = ev(core::kEventLifecycle);
         e.Lifecycle = core::LifecyclePayload{.Status = " Running ", .Actor = "main"};
         return e;
       }(),
       {"lifecycle"},
       [](const Events& got) {
         EXPECT_EQ(got[0].State, "running");
         EXPECT_EQ(got[0].Actor, "main");
       }},
      {"blank participant action",
       [] {
         core::Event e = ev(core::kEventParticipant);
         // An empty action projects nothing for a participant.
         e.Participant = core::ParticipantPayload{.Action = ""};
         return e;
       }(),
       {}},
      {"approval requested with usage",
       withUsage([] {
         // With no call ID and no status, the approval yields no event of its own, so only the
         // trailing usage event comes out.
         core::Event e = ev(core::kEventApprovalRequested);
         e.ApprovalPayload = core::ApprovalPayload{.ToolName = "SHELL"};
         return e;
       }()),
       {"usage"}},
      {"approval review",
       [] {
         core::Event e = ev(core::kEventApprovalReview);
         // The padded call ID and tool name come out trimmed. The command renders as "command: rm
         // x", and a denial without review text gets a default text with a ⚠ prefix.
         e.ApprovalPayload = core::ApprovalPayload{.ToolCallID = " c9 ",
                                                   .ToolName = " SHELL ",
                                                   .RawInput = base::Json{{"command", "rm x"}},
                                                   .ReviewStatus = "denied"};
         return e;
       }(),
       {"approval"},
       [](const Events& got) {
         EXPECT_TRUE(got[0].Final);
         EXPECT_EQ(got[0].ToolCallID, "c9");
         EXPECT_EQ(got[0].ApprovalTool, "SHELL");
         EXPECT_EQ(got[0].ApprovalCommand, "command: rm x");
         EXPECT_EQ(got[0].ApprovalText, "⚠ Automatic approval review denied");
       }},
      {"review in progress without text",
       [] {
         core::Event e = ev(core::kEventApprovalReview);
         // A review in progress with no text and no call ID projects nothing.
         e.ApprovalPayload = core::ApprovalPayload{.ReviewStatus = "in_progress"};
         return e;
       }(),
       {}},
      {"scope differing in case is main",
       withScope(toolCall("SHELL", ""), "Subagent"),
       {"tool"},
       [](const Events& got) { EXPECT_EQ(got[0].Scope, "main"); }},
      {"subagent scope",
       withScope(toolCall("SHELL", ""), "subagent"),
       {"tool"},
       [](const Events& got) { EXPECT_EQ(got[0].Scope, "subagent"); }},
      {"turn id as scope id",
       [] {
         // A blank session ID makes the trimmed turn ID "t1" the scope ID.
         core::Event e = toolCall("SHELL", "");
         e.SessionRef.SessionID = " ";
         return e;
       }(),
       {"tool"},
       [](const Events& got) { EXPECT_EQ(got[0].ScopeID, "t1"); }},
      {"anchor trimmed on every non-usage event",
       withUsage(withAnchor(assistant("assistant", "a", "r", false), " call-7 ")),
       {"narrative/reasoning", "narrative/assistant", "usage"},
       [](const Events& got) {
         // The anchor ID " call-7 " is trimmed on both narrative events, while the usage event
         // gets no anchor.
         EXPECT_EQ(got[0].AnchorToolCallID, "call-7");
         EXPECT_EQ(got[1].AnchorToolCallID, "call-7");
         EXPECT_EQ(got[1].AnchorToolName, "SPAWN");
         EXPECT_EQ(got[2].AnchorToolCallID, "");
       }},
      {"numeric anchor ignored",
       withAnchor(toolCall("SHELL", ""), 7),
       {"tool"},
       [](const Events& got) { EXPECT_EQ(got[0].AnchorToolCallID, ""); }},
      {"compact yields nothing", ev(core::kEventCompact), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy taken here lets the loop prove that the projection leaves its input untouched.
    const core::Event before = c.in;
    const Events got = ProjectGatewayEventToTranscriptEvents(c.in);
    std::vector<std::string> kinds;
    for (const TranscriptEvent& e : got) kinds.push_back(label(e));
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(c.in, before);  // the projection only reads
    // Running checks only when the labels match keeps their fixed indexes inside the vector.
    if (c.check && kinds == c.kinds) c.check(got);
  }
}

TEST(ProjectGatewayEventTest, TerminalControlsNeverReachDisplayTexts) {
  core::Event call = toolCall("SHELL", "");
  // A screen-clearing CSI sequence in the command; the actor below carries an OSC title sequence
  // ended by BEL.
  call.ToolCall->RawInput = base::Json{{"command", "clear\x1b[2J; ls"}};
  call.Origin = core::EventOrigin{.Actor = "ev\x1b]0;il\x07"};
  const Events c = ProjectGatewayEventToTranscriptEvents(call);
  ASSERT_EQ(c.size(), 1u);
  // Neither ESC nor BEL may survive in the tool arguments or the actor.
  for (const std::string& s : {c[0].ToolArgs, c[0].Actor}) {
    EXPECT_EQ(s.find('\x1b'), std::string::npos) << s;
    EXPECT_EQ(s.find('\a'), std::string::npos) << s;
  }

  core::Event result = ev(core::kEventToolResult);
  result.ToolResult =
      core::ToolResultPayload{.CallID = "c1",
                              .ToolName = "SHELL",
                              .RawInput = base::Json{{"command", "x"}},
                              .RawOutput = base::Json{{"output",
                                                       "10%\r50%\n\x1b]52;c;aGk=\x07\x1b]0;x\x07"
                                                       "done"}},
                              .Status = "completed"};
  const Events r = ProjectGatewayEventToTranscriptEvents(result);
  ASSERT_EQ(r.size(), 1u);
  // Tool output loses its OSC sequences, but the lone CR in "10%\r50%" and the trailing "done"
  // stay.
  EXPECT_EQ(r[0].ToolOutput.find('\x1b'), std::string::npos) << r[0].ToolOutput;
  EXPECT_EQ(r[0].ToolOutput.find('\a'), std::string::npos) << r[0].ToolOutput;
  EXPECT_NE(r[0].ToolOutput.find("10%\r50%"), std::string::npos) << r[0].ToolOutput;
  EXPECT_NE(r[0].ToolOutput.find("done"), std::string::npos) << r[0].ToolOutput;

  core::Event review = ev(core::kEventApprovalReview);
  review.ApprovalPayload =
      core::ApprovalPayload{.RawInput = base::Json{{"command", "rm -rf /\x1b[2J"}},
                            .ReviewStatus = "denied",
                            .ReviewText = "no\x1b]52;c;aGk=\x07"};
  const Events a = ProjectGatewayEventToTranscriptEvents(review);
  ASSERT_EQ(a.size(), 1u);
  // In the approval command, ESC becomes the visible ␛ symbol instead of being removed. The OSC
  // sequence in the review text is removed entirely, leaving "⚠ no".
  EXPECT_EQ(a[0].ApprovalCommand, "command: rm -rf /␛[2J") << "what runs is shown, not cut";
  EXPECT_EQ(a[0].ApprovalText, "⚠ no");
}

// What a call runs is marked, not stripped: the header shows every byte.
TEST(ProjectGatewayEventTest, ACommandShowsItsControlCharacters) {
  core::Event call = toolCall("BASH", "");
  call.ToolCall->RawInput = base::Json{{"command", "echo SAFE \x1b] ; touch PWNED #\x07"}};
  const Events c = ProjectGatewayEventToTranscriptEvents(call);
  ASSERT_EQ(c.size(), 1u);
  // Here too, ESC and BEL show up as ␛ and ␇ in ToolArgs, so the full command stays readable.
  EXPECT_NE(c[0].ToolArgs.find("echo SAFE ␛] ; touch PWNED #␇"), std::string::npos)
      << c[0].ToolArgs;
}

// A refused call's result carries the policy's action: the call never ran.
TEST(ProjectGatewayEventTest, ARefusedCallIsMarkedAsNeverRun) {
  // The cases show "rejected" for an ask_approval policy with approval required, and "denied" for
  // a deny policy. Runs that carry an exit code get no refusal, whether they failed or succeeded.
  const struct {
    std::string name;
    base::Json output;
    bool error;
    std::string want;
  } cases[] = {
      {"approval refused",
       {{"error", "rejected by user"},
        {"policy_action", "ask_approval"},
        {"approval_required", true}},
       true,
       "rejected"},
      {"policy denied", {{"error", "denied"}, {"policy_action", "deny"}}, true, "denied"},
      {"a run that failed", {{"exit_code", 1}, {"output", "boom"}}, true, ""},
      {"a run that succeeded", {{"exit_code", 0}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Events r = ProjectGatewayEventToTranscriptEvents(bashResult(c.output, "", c.error));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].ToolRefusal, c.want);
  }
}

// A command's result that returned while the command goes on says so; the
// end of its stream, and any other result, do not.
TEST(ProjectGatewayEventTest, AResultSaysWhetherItsCommandRunsOn) {
  // The flag is set when the output has a task_id and its state is "running", even if the status
  // says completed. It stays clear when running is false with a completed state, for a
  // running-status update without a task, for a failure, and for an output with only an exit code.
  const struct {
    std::string name;
    base::Json output;
    std::string status;
    bool error;
    bool want;
  } cases[] = {
      {"returned running",
       {{"task_id", "t1"}, {"running", true}, {"state", "running"}},
       "",
       false,
       true},
      {"the state alone says running",
       {{"task_id", "t1"}, {"state", "running"}},
       "completed",
       false,
       true},
      {"the stream's end",
       {{"task_id", "t1"}, {"running", false}, {"state", "completed"}},
       "",
       false,
       false},
      {"an update while it runs", {{"running", true}, {"text", "late"}}, "running", false, false},
      {"a failure", {{"running", true}}, "", true, false},
      {"a run that ended", {{"exit_code", 0}}, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Events r = ProjectGatewayEventToTranscriptEvents(bashResult(c.output, c.status, c.error));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].ToolCommandRunning, c.want);
  }
}

// An approval asked of the user, or under review, marks its call as waiting;
// an approval that lets it through marks it as going on. A refusal marks
// nothing: the refused result follows.
TEST(ProjectGatewayEventTest, AnApprovalMarksWhetherItsCallWaits) {
  // Every approval gets the padded call ID " c1 " and the BASH tool, so the tool event below can
  // be matched by its trimmed ID and its name.
  const auto approval = [](const char* kind, core::ApprovalPayload p) {
    core::Event e = ev(kind);
    p.ToolCallID = " c1 ";
    p.ToolName = "BASH";
    e.ApprovalPayload = std::move(p);
    return e;
  };
  const struct {
    std::string name;
    core::Event in;
    std::string wait;  // the tool event's ApprovalWait; none when empty
  } cases[] = {
      {"asked of the user", approval(core::kEventApprovalRequested, {.Status = "pending"}),
       kApprovalWaiting},
      {"answered yes", approval(core::kEventApprovalRequested, {.Status = "approved"}),
       kApprovalAllowed},
      {"answered no", approval(core::kEventApprovalRequested, {.Status = "rejected"}), ""},
      {"under review", approval(core::kEventApprovalReview, {.ReviewStatus = "in_progress"}),
       kApprovalWaiting},
      {"approved by the review", approval(core::kEventApprovalReview, {.ReviewStatus = "approved"}),
       kApprovalAllowed},
      {"denied by the review", approval(core::kEventApprovalReview, {.ReviewStatus = "denied"}),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Events got = ProjectGatewayEventToTranscriptEvents(c.in);
    // A refusal projects no tool event, so the search must come up empty for those cases.
    const auto tool = std::find_if(
        got.begin(), got.end(), [](const TranscriptEvent& e) { return e.Kind == kTranscriptTool; });
    if (c.wait.empty()) {
      EXPECT_EQ(tool, got.end());
      continue;
    }
    ASSERT_NE(tool, got.end());
    EXPECT_EQ(tool->ToolCallID, "c1");
    EXPECT_EQ(tool->ToolName, "BASH");
    EXPECT_EQ(tool->ToolApprovalWait, c.wait);
    // A tool event that only marks an approval wait is never final.
    EXPECT_FALSE(tool->Final);
  }
  // The user's yes, for the event that asked.
  const Events allowed =
      ProjectApprovalAllowed(approval(core::kEventApprovalRequested, {.Status = "pending"}));
  ASSERT_EQ(allowed.size(), 1u);
  EXPECT_EQ(allowed[0].ToolApprovalWait, kApprovalAllowed);
}

TEST(ProjectGatewayEventTest, HelperRules) {
  // The name is blank, so the trimmed kind "read" is chosen ahead of the title.
  EXPECT_EQ(gatewayToolDisplayName(" ", " Title ", " read "), "read");
  // The status is trimmed and matched regardless of case. The second line shows that the failure
  // flag alone also selects stderr.
  EXPECT_EQ(transcriptToolStream(" FAILED ", false), "stderr");
  EXPECT_EQ(transcriptToolStream("completed", true), "stderr");
  core::Event e = ev(core::kEventToolCall);
  EXPECT_FALSE(gatewayEventFromACP(e));
  // After trimming and ignoring case, a source of "acp" or " ACP_subagent " counts as ACP, and so
  // does a participant kind " Acp ". "acpx" and "local" do not.
  for (auto [source, kind, want] :
       std::vector<std::tuple<std::string, std::string, bool>>{{" ACP_subagent ", "", true},
                                                               {"acp", "", true},
                                                               {"acpx", "", false},
                                                               {"", " Acp ", true},
                                                               {"local", "", false}}) {
    e.Origin = core::EventOrigin{.Source = source, .ParticipantKind = kind};
    EXPECT_EQ(gatewayEventFromACP(e), want) << source << "/" << kind;
  }
  e.Origin = core::EventOrigin{.Actor = " "};
  // A blank actor falls back to the fallback, trimmed to "fb".
  EXPECT_EQ(gatewayDisplayActor(" fb ", e), "fb");
  // The protocol update's raw input wins over the payload's; empty maps are skipped.
  e.Protocol = sdk::session::EventProtocol{};
  e.Protocol->Update = sdk::session::ProtocolUpdate{};
  // The empty update object is skipped, so the tool call view's {"a":1} is chosen over the
  // payload's {"b":2}.
  e.Protocol->Update->RawInput = base::Json::object();
  e.Protocol->ToolCall = sdk::session::ProtocolToolCall{};
  e.Protocol->ToolCall->RawInput = base::Json{{"a", 1}};
  EXPECT_EQ(gatewayProtocolRawInput(base::Json{{"b", 2}}, e), (base::Json{{"a", 1}}));
  // With no output anywhere, the result is null rather than an empty object.
  EXPECT_TRUE(gatewayProtocolRawOutput(core::JSONMap(), e).is_null());
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
