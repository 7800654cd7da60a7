// Gateway envelopes taken in by the model: a turn's events landing in its
// turn block, the automatic review hint, notice lines, and the end of a run
// that an error envelope brings, once.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/context/context.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/transcript_apply_test_fixture.h"

namespace nuvrel::tui::tuiapp {
namespace {

namespace core = gateway::core;
using applytest::Fixture;
using Access = ModelTestAccess;

// A bare envelope of the given kind for session "s1", which the other builders fill in.
core::EventEnvelope envelope(std::string kind) {
  core::EventEnvelope env;
  env.Event.Kind = std::move(kind);
  env.Event.SessionRef.SessionID = "s1";
  return env;
}

// Partial answer pieces are marked "ui_only", while a final one carries an empty visibility; the
// reasoning text goes into its own field.
core::EventEnvelope assistant(std::string text, std::string reasoning = "", bool final = false) {
  core::EventEnvelope env = envelope(core::kEventAssistantMessage);
  env.Event.Narrative = core::NarrativePayload{.Role = core::kRoleAssistant,
                                               .Text = std::move(text),
                                               .ReasoningText = std::move(reasoning),
                                               .Final = final,
                                               .Visibility = final ? "" : "ui_only"};
  return env;
}

// The call id "c2" and review id "r1" are fixed; only the status, tool and text vary between
// cases.
core::EventEnvelope review(std::string status, std::string tool = "BASH", std::string text = "") {
  core::EventEnvelope env = envelope(core::kEventApprovalReview);
  env.Event.ApprovalPayload = core::ApprovalPayload{};
  env.Event.ApprovalPayload->ToolCallID = "c2";
  env.Event.ApprovalPayload->ToolName = std::move(tool);
  env.Event.ApprovalPayload->ReviewID = "r1";
  env.Event.ApprovalPayload->ReviewStatus = std::move(status);
  env.Event.ApprovalPayload->ReviewText = std::move(text);
  return env;
}

// The error is attached to an assistant envelope, so a test can check that the event's own text is
// never applied.
core::EventEnvelope failedWith(core::Error err) {
  core::EventEnvelope env = assistant("never shown");
  env.Err = std::move(err);
  return env;
}

// Only the message is set; a cause is added by the tests that need one.
core::Error errorText(std::string message) {
  core::Error err;
  err.Message = std::move(message);
  return err;
}

// Counts transcript lines starting with the prefix, so a test can detect an error line printed
// twice.
int countPrefixed(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<int>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// A cancellation is recognised through the error chain, including as the cause of a gateway error.
// Otherwise the trimmed, lowercased message must contain "context canceled", so the spelling
// "cancelled" and a deadline do not count.
TEST(GatewayIntakeTest, WhichErrorsAreTheUsersInterrupt) {
  core::Error wrapped = errorText("turn stopped");
  wrapped.Cause = base::Error::Wrap("run: cancelled by user", {base::Canceled});
  const struct {
    std::string name;
    base::Error err;
    bool want;
  } cases[] = {
      {"none", base::Error(), false},
      {"the cancellation itself", base::Canceled, true},
      {"a wrapped cancellation", base::Error::Wrap("agent: stopped", {base::Canceled}), true},
      {"a gateway error whose cause is one", wrapped.AsError(), true},
      {"quoted in another case", base::Error::New("  Provider: CONTEXT Canceled by peer "), true},
      {"the text alone", base::Error::New("context canceled"), true},
      {"a deadline", base::DeadlineExceeded, false},
      {"another spelling", base::Error::New("context cancelled"), false},
      {"a provider error", base::Error::New("provider: overloaded"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUserInterruptError(c.err), c.want) << c.name;
}

// A retried request's notice shows on the hint row while the turn's earlier
// events still arrive, and goes once an answer comes or the run ends.
TEST(GatewayIntakeTest, TheRetryNoticeStaysUntilTheAnswer) {
  // The user's message and the lifecycle change come from the turn before the retried request, so
  // they must leave the notice in place.
  core::EventEnvelope user = envelope(core::kEventUserMessage);
  user.Event.Narrative = core::NarrativePayload{.Role = core::kRoleUser, .Text = "hi"};
  core::EventEnvelope lifecycle = envelope(core::kEventLifecycle);
  lifecycle.Event.Lifecycle = core::LifecyclePayload{.Status = "running"};
  core::EventEnvelope call = envelope(core::kEventToolCall);
  call.Event.ToolCall = core::ToolCallPayload{.CallID = "c1", .ToolName = "READ"};
  const struct {
    std::string name;
    core::EventEnvelope env;
    bool kept;
  } cases[] = {
      {"the user's message", user, true},
      {"a lifecycle change", lifecycle, true},
      {"a review under way", review("in_progress"), true},
      {"the answer's text", assistant("x"), false},
      {"the answer's tool call", call, false},
      {"the reviewer's verdict", review("approved"), false},
  };
  const std::string notice = "retrying in 5s (retry 1): model request failed (http status 429)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The notice is set through Update and shown in the hint text before any event arrives.
    f.model().Update(RetryNoticeMsg{notice});
    EXPECT_TRUE(f.model().buildHintText().find(notice) != std::string::npos);
    // Only answer text, a tool call or a finished review clear the notice, matching
    // clearRetryNoticeOnAnswer.
    Access::envelope(f.model(), c.env);
    EXPECT_EQ(Access::retryNotice(f.model()).empty(), !c.kept);
  }
  Fixture f;
  f.model().Update(RetryNoticeMsg{notice});
  // The run's result ends the run, and with it the notice, even though no answer ever came.
  Access::handleResult(f.model(), TaskResultMsg{.Err = base::Error::New("model: gave up")});
  EXPECT_EQ(Access::retryNotice(f.model()), "") << "the run ended";
}

// `manual` has no decision source; `autoDecided` has one but no review status. Both are expected
// to leave the hint untouched.
TEST(GatewayIntakeTest, TheAutomaticReviewHintFollowsTheReviewStatus) {
  core::Event manual;
  manual.Kind = core::kEventApprovalRequested;
  manual.ApprovalPayload = core::ApprovalPayload{};
  manual.ApprovalPayload->ToolName = "BASH";
  core::Event autoDecided = manual;
  autoDecided.ApprovalPayload->DecisionSource = "auto-review";
  // The hint is preset so that an event that leaves it alone can be told apart from one that
  // clears it.
  const std::string shown = "Reviewing approval request: READ";
  const struct {
    std::string name;
    core::Event ev;
    std::string want;
  } cases[] = {
      {"in progress", review("in_progress").Event, "Reviewing approval request: BASH"},
      {"in progress, no tool", review("in_progress", "  ").Event,
       "Reviewing approval request: approval request"},
      {"approved", review("approved").Event, ""},
      {"denied", review("denied").Event, ""},
      {"failed", review("failed").Event, ""},
      {"timed out", review("timed_out").Event, ""},
      {"another case", review("In_Progress").Event, shown},
      {"surrounding blanks", review(" approved ").Event, shown},
      {"an unknown status", review("queued").Event, shown},
      {"no status from the auto reviewer", autoDecided, shown},
      {"a manual request", manual, shown},
      {"no approval at all", assistant("x").Event, shown},
  };
  for (const auto& c : cases) {
    Fixture f;
    Access::setReviewHint(f.model(), shown);
    Access::reviewHintFor(f.model(), c.ev);
    EXPECT_EQ(Access::reviewHint(f.model()), c.want) << c.name;
  }
}

TEST(GatewayIntakeTest, AnEnvelopeThatChangesNothingGivesNoCommand) {
  Fixture f;
  // A compact event produces neither a hint change nor transcript events, so there is no command.
  EXPECT_FALSE(Access::envelope(f.model(), envelope(core::kEventCompact)));
  // The hint still changes to "Reviewing approval request: BASH", but with nothing running no
  // command is returned.
  EXPECT_FALSE(Access::envelope(f.model(), review("in_progress", "BASH")))
      << "the hint needs no tick when nothing runs";
  // Neither envelope adds anything to the document.
  EXPECT_EQ(f.doc().Len(), 0);
}

// Notice text is sanitised and trimmed before it is classified, so a leading escape sequence
// cannot hide a warn or error prefix.
TEST(GatewayIntakeTest, NoticeLinesAreCleanedAndClassified) {
  const struct {
    std::string name;
    std::string text;
    std::vector<std::string> lines;
    tuikit::LineStyle style;
  } cases[] = {
      {"blank", " \t\n ", {}, tuikit::LineStylePlain},
      {"a warning", "  warn: disk almost full ", {"warn: disk almost full"}, tuikit::LineStyleWarn},
      // Classified once clean: no sequence in front hides the class.
      {"a clipboard write in front",
       "\x1b]52;c;eA==\x07"
       "error: denied",
       {"error: denied"},
       tuikit::LineStyleError},
      {"a title and a colour",
       "\x1b]0;pwned\x07\x1b[33mwarn: slow\x1b[0m",
       {"warn: slow"},
       tuikit::LineStyleWarn},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The method is called directly, without an envelope, to check cleaning and classification on
    // their own.
    Access::appendGatewayTranscript(f.model(), c.text);
    EXPECT_EQ(f.transcript(), c.lines) << c.name;
    // A blank notice appends nothing and leaves the committed-line flag unset.
    EXPECT_EQ(Access::hasCommittedLine(f.model()), !c.lines.empty()) << c.name;
    if (!c.lines.empty()) {
      EXPECT_EQ(Access::lastCommittedStyle(f.model()), c.style) << c.name;
      // The appended block is expected to be a TranscriptBlock that carries the detected style.
      const auto* line = dynamic_cast<const TranscriptBlock*>(f.doc().Last().get());
      ASSERT_NE(line, nullptr) << c.name;
      EXPECT_EQ(line->Style, c.style) << c.name;
    }
  }
}

TEST(GatewayIntakeTest, ANoticeEventFromOutsideLandsWithoutEscapeSequences) {
  // Both the notice kind and the system-message kind go through the whole intake path and must
  // lose the embedded sequence.
  for (const char* kind : {core::kEventNotice, core::kEventSystemMessage}) {
    Fixture f;
    core::EventEnvelope env = envelope(kind);
    env.Event.Narrative =
        core::NarrativePayload{.Role = "notice", .Text = "agent says \x1b]52;c;eA==\x07hi"};
    f.send(env);
    EXPECT_EQ(f.transcript(), std::vector<std::string>{"agent says hi"}) << kind;
  }
}

TEST(GatewayIntakeTest, AnErrorEnvelopeAppliesNothingOfItsEvent) {
  Fixture f;
  f.startRun("go");
  // The error ends the run through handleTaskResultMsg; the "never shown" answer in the same
  // envelope is not projected.
  Access::envelope(f.model(), failedWith(errorText("provider: boom")));
  const auto turns = f.mainTurns();
  ASSERT_EQ(turns.size(), 1u) << "the turn the line opened";
  EXPECT_TRUE(turns[0]->Events().empty()) << "the event's answer is not applied";
  // The turn opened by the line stays, with status "failed", no events and exactly one error line.
  EXPECT_EQ(turns[0]->Status, "failed");
  EXPECT_EQ(countPrefixed(f.transcript(), "error: provider: boom"), 1);
}

TEST(GatewayIntakeTest, AnErrorEnvelopeAfterTheRunsOwnResultEndsNothing) {
  Fixture f;
  const std::uint64_t seq = f.startRun("go");
  f.send(assistant("partial"));
  // The run's own result ends it first, so running_ is false and last_run_seq_ is set when the
  // error envelope arrives.
  f.send(TaskResultMsg{.Err = base::Error::New("provider: boom"), .RunSeq = seq});
  const std::vector<std::string> ended = f.transcript();
  ASSERT_EQ(countPrefixed(ended, "error: "), 1);
  // The pasted draft checks that the late error leaves the composer alone.
  f.send(base::term::PasteMsg{"draft"});
  // handleGatewayEventEnvelope returns early here, so the transcript, the status and the draft
  // stay as they were.
  f.send(failedWith(errorText("provider: boom")));
  EXPECT_EQ(f.transcript(), ended) << "no second error line, no second divider";
  EXPECT_EQ(f.mainTurns().at(0)->Status, "failed");
  EXPECT_EQ(f.model().textarea().Value(), "draft");
}

// One scripted turn through the intake against a real Document, ended by an
// error envelope; then the run command's own late result.
TEST(GatewayIntakeTest, AScriptedTurnEndsOnceWithItsError) {
  // The cancellation sits in the error's cause, which makes the "interrupted" case; the plain
  // message makes the "failed" case.
  core::Error canceled = errorText("turn: stopped");
  canceled.Cause = base::Error::Wrap("run: stopped", {base::Canceled});
  const struct {
    std::string name;
    core::Error err;
    std::string status;
    std::vector<std::string> tail;  // the transcript after the turn block
  } cases[] = {
      {"interrupted", canceled, "interrupted", {"--"}},
      {"failed",
       errorText("provider: overloaded"),
       "failed",
       {"partial out", "error: provider: overloaded", "--"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // A nonzero sequence shows that the line really started a run.
    const std::uint64_t seq = f.startRun("do it");
    ASSERT_NE(seq, 0u) << c.name;

    // Reasoning, text, a tool call with a running and a completed result, and a review follow in
    // the order a turn sends them.
    f.send(assistant("", "thinking"));
    f.send(assistant("Hello"));
    core::EventEnvelope call = envelope(core::kEventToolCall);
    call.Event.ToolCall = core::ToolCallPayload{.CallID = "c1", .ToolName = "BASH"};
    call.Event.ToolCall->RawInput = base::Json{{"command", "ls"}};
    f.send(call);
    core::EventEnvelope running = envelope(core::kEventToolResult);
    running.Event.ToolResult =
        core::ToolResultPayload{.CallID = "c1", .ToolName = "BASH", .Status = "running"};
    running.Event.ToolResult->RawOutput = base::Json{{"text", "a.txt"}};
    f.send(running);
    core::EventEnvelope done = running;
    done.Event.ToolResult->Status = "completed";
    done.Event.ToolResult->RawOutput = base::Json{{"text", "a.txt\nb.txt"}};
    f.send(done);

    // The review in progress sets the hint, and the verdict clears it.
    f.send(review("in_progress"));
    EXPECT_EQ(Access::reviewHint(f.model()), "Reviewing approval request: BASH") << c.name;
    f.send(review("approved", "BASH", "looks safe"));
    EXPECT_EQ(Access::reviewHint(f.model()), "") << c.name;

    // A lifecycle status updates the turn block but does not end the run; only the error envelope
    // ends it.
    core::EventEnvelope lifecycle = envelope(core::kEventLifecycle);
    lifecycle.Event.Lifecycle = core::LifecyclePayload{.Status = "completed"};
    f.send(lifecycle);

    const auto turns = f.mainTurns();
    ASSERT_EQ(turns.size(), 1u) << c.name;
    const auto& block = *turns[0];
    EXPECT_EQ(block.Status, "completed") << c.name << ": the lifecycle sets the status";
    EXPECT_TRUE(f.model().running()) << c.name << ": and the run goes on";
    const std::vector<SubagentEvent>& rows = block.Events();
    // The call and both of its results collapse into one tool row, so there are four rows.
    ASSERT_EQ(rows.size(), 4u) << c.name;
    EXPECT_EQ(rows[0].Kind, SubagentEventKind::Reasoning) << c.name;
    EXPECT_EQ(rows[0].Text, "thinking") << c.name;
    EXPECT_EQ(rows[1].Kind, SubagentEventKind::Narrative) << c.name;
    EXPECT_EQ(rows[1].Text, "Hello") << c.name;
    EXPECT_EQ(rows[2].Kind, SubagentEventKind::Tool) << c.name;
    EXPECT_EQ(rows[2].CallID, "c1") << c.name;
    EXPECT_TRUE(rows[2].Done) << c.name << ": one row for the call and both results";
    EXPECT_EQ(rows[3].Kind, SubagentEventKind::Approval) << c.name;
    EXPECT_EQ(rows[3].ApprovalStatus, "approved") << c.name;
    EXPECT_EQ(rows[3].ApprovalText, "⚠ looks safe") << c.name;

    // A log chunk still pending when the error arrives becomes a transcript line before the error
    // line in the failed case.
    f.send(LogChunkMsg{"partial out"});
    f.send(failedWith(c.err));
    EXPECT_FALSE(f.model().running()) << c.name;
    EXPECT_EQ(block.Status, c.status) << c.name;
    // The transcript is expected to be the echoed line, the turn block's marker, then the case's
    // tail.
    std::vector<std::string> want = {"> do it", "[main_acp_turn]"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(f.transcript(), want) << c.name;
    // The stream line is empty once the run has ended.
    EXPECT_EQ(f.model().streamLine(), "") << c.name;

    // A second error of the same run and the run's own result repeat
    // nothing: no line, no divider, the draft typed meanwhile stays.
    f.send(base::term::PasteMsg{"draft"});
    // The second error finds nothing running and an earlier error end recorded, so it returns
    // without effect.
    f.send(failedWith(errorText("provider: again")));
    // The late result carries the same sequence as the run that already ended, and is expected to
    // add nothing.
    f.send(TaskResultMsg{.Err = base::Error::New("submit: stopped"), .RunSeq = seq});
    EXPECT_EQ(f.transcript(), want) << c.name;
    EXPECT_EQ(block.Status, c.status) << c.name;
    EXPECT_EQ(f.model().textarea().Value(), "draft") << c.name;
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
