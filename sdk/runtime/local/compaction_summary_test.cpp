/*
 * Tests covering the compaction summary helpers, from byte-safe text cuts, note normalisation,
 * anchor extraction and history rendering, up to the requests sent to a model. Model behaviour
 * comes from a scripted LLM that replays one round per call and records each request, so tests can
 * check exact request texts and call counts. Engines built through the fixture get a sleep
 * function that records each wait and returns at once, which makes retry backoff checkable without
 * delay. The last tests drive the overflow path, where a failing request makes the engine split
 * the history and summarise it segment by segment.
 */
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "sdk/runtime/local/compaction_internal.h"
#include "tests/support/scripted_llm.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using base::Json;
using session::Event;
using testsupport::ErrorRound;
using testsupport::ScriptedLLM;
using testsupport::ScriptedRound;
using testsupport::TextRound;

// The minimal event the renderers and extractors read: a type and a text, nothing else.
Event Typed(std::string type, std::string text) {
  return Event{.Type = std::move(type), .Text = std::move(text)};
}

Event User(std::string text) {
  return Typed(session::kEventTypeUser, std::move(text));
}

// An error rune of width 1 is the decoder's sign of an invalid byte. A literal U+FFFD encoded in
// three bytes still passes.
bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    if (r.rune == base::kRuneError && r.width == 1) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

// Attached as an error payload so that the retry loop treats the error as retryable, as the retry
// tests rely on.
struct RetryFlag : model::RetryableError {
  bool Retryable() const override { return true; }
};
base::Error Retryable(std::string text) {
  return base::Error::WithPayload(std::move(text), RetryFlag{});
}

// Returns "" when there is no instruction part, or when the first part carries no text.
std::string InstructionOf(const model::Request& request) {
  return request.Instructions.empty() || !request.Instructions[0].Text
             ? ""
             : request.Instructions[0].Text->Text;
}
std::string InputOf(const model::Request& request) {
  return request.Messages.empty() ? "" : request.Messages[0].TextContent();
}

// ---------------------------------------------------------------------------
// Texts

TEST(CompactionSummaryTest, CompactTextCutsBytesAroundTheMiddle) {
  // Example for "pieces trimmed": 19 bytes with n = 16 give head 8, "abcdefg " trimmed to
  // "abcdefg", and tail 5, " vwxy" trimmed to "vwxy". The result is 14 bytes, short of the budget.
  const struct {
    const char* name;
    std::string text;
    std::int64_t n;
    std::string want;
  } cases[] = {
      {"fits after trimming", "  hello  ", 5, "hello"},
      {"head only below 13", "abcdefghijklmnop", 12, "abcdefghijkl"},
      {"head and tail", "abcdefghijklmnopqrstuvwxyz", 13, "abcdef...wxyz"},
      {"pieces trimmed", "abcdefg MIDDLE vwxy", 16, "abcdefg...vwxy"},
      {"nothing", "abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compactText(c.text, c.n), c.want) << c.name;
  }
}

TEST(CompactionSummaryTest, CompactTextNeverSplitsACharacter) {
  // Three-byte characters, so nearly every byte budget lands inside one.
  const std::string text = base::ReplaceAll(std::string(40, 'x'), "x", "€");  // 120 bytes
  // Every budget from 0 to the full length must yield valid UTF-8 no longer than the budget.
  for (std::int64_t n = 0; n <= static_cast<std::int64_t>(text.size()); ++n) {
    const std::string got = compactText(text, n);
    EXPECT_TRUE(ValidUTF8(got)) << n;
    EXPECT_LE(static_cast<std::int64_t>(got.size()), n) << n;
  }
  // The head backs off to the start of the character it would cut.
  EXPECT_EQ(compactText(text, 4), "€");
  // Head 10 backs off to 9 bytes ("€€€"). The tail of 20 - 10 - 3 = 7 starts inside a character
  // and moves forward to 6 bytes ("€€").
  EXPECT_EQ(compactText(text, 20), "€€€...€€");
  // Stray continuation bytes are bytes of their own.
  EXPECT_EQ(compactText("\x80\x80\x80\x80\x80", 2), "\x80\x80");
}

TEST(CompactionSummaryTest, StringifyAny) {
  const Json object = Json::parse(R"({"b":1,"a":[true,null],"c":"<x>"})");
  EXPECT_EQ(stringifyAny(&object), R"({"a":[true,null],"b":1,"c":"\u003cx\u003e"})");
  const Json text = "plain";
  EXPECT_EQ(stringifyAny(&text), "plain");
  const Json null;
  EXPECT_EQ(stringifyAny(&null), "");
  EXPECT_EQ(stringifyAny(nullptr), "");
}

TEST(CompactionSummaryTest, NormalizingAndForcingTheLead) {
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } normalized[] = {
      {"header added", "  ok  ", "CONTEXT CHECKPOINT\n\nok"},
      {"markdown fence", "```markdown\nDone.\n```", "CONTEXT CHECKPOINT\n\nDone."},
      {"md fence", "```md\nDone.\n```", "CONTEXT CHECKPOINT\n\nDone."},
      {"bare fence", "```\nCONTEXT CHECKPOINT\nDone.\n```", "CONTEXT CHECKPOINT\nDone."},
      {"header in other letters kept", "Context Checkpoint\nx", "Context Checkpoint\nx"},
      {"empty fence", "``````", ""},
      {"blank", " \n", ""},
  };
  for (const auto& c : normalized) {
    EXPECT_EQ(normalizeCompactMarkdown(c.text), c.want) << c.name;
  }

  // No blocker is given, so the forced lead has two lines.
  const compactionAnchors anchors{.objective = "ship", .nextAction = "test"};
  // The lower-case header is not the exact one, so it stays at the top of the body beneath the new
  // lead.
  EXPECT_EQ(forceContinuityLead("context checkpoint\nObjective: old\nnotes", anchors),
            "CONTEXT CHECKPOINT\nObjective: ship\nNext action: test\n\n"
            "context checkpoint\nObjective: old\nnotes");
  EXPECT_EQ(forceContinuityLead("CONTEXT CHECKPOINT\n\nnotes", anchors),
            "CONTEXT CHECKPOINT\nObjective: ship\nNext action: test\n\nnotes");
  EXPECT_EQ(forceContinuityLead("", anchors), "");
  // With no anchors the lead is the header alone.
  EXPECT_EQ(forceContinuityLead("ok", {}), "CONTEXT CHECKPOINT\n\nok");
}

TEST(CompactionSummaryTest, LabelledClauses) {
  const struct {
    const char* name;
    std::string text;
    compactionAnchors want;
  } from_text[] = {
      {"sentence end", "Objective: ship the parser. Then tests", {.objective = "ship the parser"}},
      {"semicolon stays",
       "The next action is: run make; then deploy",
       {.nextAction = "run make; then deploy"}},
      {"stop label right after", "objective: next action: foo", {.nextAction = "foo"}},
      {"earliest label wins",
       "Current blocker is: flaky CI. Blocker: other",
       {.blocker = "flaky CI"}},
      {"line end", "Session objective is: a\nb", {.objective = "a"}},
      {"punctuation trimmed", "Objective: - fix it;", {.objective = "fix it"}},
      {"mark inside a word", "Objective: use v1.2 now", {.objective = "use v1.2 now"}},
      {"nothing", "   ", {}},
  };
  for (const auto& c : from_text) {
    EXPECT_EQ(extractCompactionAnchorsFromText(c.text), c.want) << c.name;
  }
}

TEST(CompactionSummaryTest, AnchorsFromEventsPreferTheNewestUserWords) {
  // Newest first: the checkpoint-like user message is skipped, the newest plain user message gives
  // the objective, and the second pass over all events supplies the blocker and next action from
  // assistant turns.
  const std::vector<Event> events = {
      User("Objective: old goal"),
      Typed("assistant", "Blocker: tests fail. Objective: assistant goal"),
      User("objective: new goal"),
      User("CONTEXT CHECKPOINT\nNext action: stale"),
      Typed("assistant", "The next action is: rerun"),
  };
  EXPECT_EQ(
      extractCompactionAnchorsFromEvents(events),
      (compactionAnchors{.objective = "new goal", .blocker = "tests fail", .nextAction = "rerun"}));
  // The objective from the events replaces the summary's, and the blocker survives from the
  // summary.
  EXPECT_EQ(preferredCompactionAnchors("Objective: a\nBlocker: b", {User("Objective: c")}),
            (compactionAnchors{.objective = "c", .blocker = "b"}));
  // A blank value on the right leaves the left one in place. Both sides come back trimmed.
  EXPECT_EQ(mergeCompactionAnchors({.objective = " x ", .blocker = "y"},
                                   {.objective = " ", .blocker = " z "}),
            (compactionAnchors{.objective = "x", .blocker = "z"}));

  EXPECT_TRUE(compactMarkdownMissingRequiredAnchors("  ", {}));
  // The check ignores letter case.
  EXPECT_FALSE(compactMarkdownMissingRequiredAnchors("Objective: SHIP it", {.objective = "ship"}));
  EXPECT_TRUE(compactMarkdownMissingRequiredAnchors("Objective: ship", {.blocker = "ci"}));
  EXPECT_EQ(renderCompactionAnchors({.objective = "a", .nextAction = "c"}),
            "- Objective: a\n- Next action: c");
}

// ---------------------------------------------------------------------------
// Rendering

Event ToolCallEvent() {
  // A tool call whose meta carries the name with spaces around it, under the nuvrel, runtime, tool
  // path.
  Event event{.Type = session::kEventTypeToolCall,
              .Protocol =
                  session::EventProtocol{
                      .Update = session::ProtocolUpdate{.SessionUpdate = "tool_call",
                                                        .Title = "Run ls",
                                                        .RawInput = Json{{"command", "ls -la"}}}},
              .Meta = Json{{"nuvrel", {{"runtime", {{"tool", {{"name", " BASH "}}}}}}}}};
  return event;
}

// Walks the fallback chain by stripping one source at a time: meta, then the tool call name, then
// the first title word, then the kind, and finally the "tool" default.
TEST(CompactionSummaryTest, ToolNamesFromMetaThenTheProtocol) {
  EXPECT_EQ(toolNameForCompaction(ToolCallEvent()), "BASH");
  Event from_view = ToolCallEvent();
  from_view.Meta = base::JSONMap();
  from_view.Protocol->ToolCall = session::ProtocolToolCall{.Name = " READ "};
  EXPECT_EQ(toolNameForCompaction(from_view), "READ");
  from_view.Protocol->ToolCall.reset();
  EXPECT_EQ(toolNameForCompaction(from_view), "Run");
  from_view.Protocol->Update->Title = " ";
  from_view.Protocol->Update->Kind = " execute ";
  EXPECT_EQ(toolNameForCompaction(from_view), "execute");
  EXPECT_EQ(toolNameForCompaction(Event{}), "tool");
}

// Step 2 is blank and skipped without taking a place, so the four listed are 1, 3, 4 and 5, and
// step 6 is dropped. Only step 1 has a status.
TEST(CompactionSummaryTest, PlanLineListsFourEntries) {
  Event plan{.Type = session::kEventTypePlan, .Text = "Plan updated"};
  plan.Protocol = session::EventProtocol{.Plan = session::ProtocolPlan{}};
  for (int i = 1; i <= 6; ++i) {
    plan.Protocol->Plan->Entries.push_back(
        {.Content = i == 2 ? " " : "step " + std::to_string(i), .Status = i == 1 ? "done" : ""});
  }
  EXPECT_EQ(renderPlanEventForCompaction(plan),
            "PLAN: Plan updated | entries: step 1 [done]; step 3; step 4; step 5");
  // No text and no plan entries leave the bare "PLAN".
  EXPECT_EQ(renderPlanEventForCompaction(Event{.Type = "plan"}), "PLAN");
}

// Every kind of history line, and the request texts, as the model sees them.
TEST(CompactionSummaryTest, GoldenRequestTexts) {
  // No meta and no title, so the tool name comes from the update kind.
  Event result{.Type = session::kEventTypeToolResult,
               .Protocol = session::EventProtocol{
                   .Update = session::ProtocolUpdate{.SessionUpdate = "tool_call_update",
                                                     .Kind = "execute",
                                                     .RawOutput = Json{{"stdout", "a\nb"}}}}};
  // No protocol update, so the event falls back to bare text capped at 220 bytes: 110 head bytes,
  // "...", and 107 tail bytes.
  Event bare_call{.Type = session::kEventTypeToolCall, .Text = std::string(230, 'c')};
  Event no_input = ToolCallEvent();
  // An absent raw input renders as "null".
  no_input.Protocol->Update->RawInput = base::JSONMap();
  Event participant{.Type = session::kEventTypeParticipant,
                    .Text = "joined",
                    .Meta = Json{{"participant", {{"id", "p1"}, {"action", "attached"}}}}};
  // Each kind of history event appears once. The empty system event renders to "" and gets no
  // line.
  const std::vector<Event> events = {
      User("  please fix the build  "),
      Typed("assistant", ""),
      ToolCallEvent(),
      no_input,
      result,
      Typed(session::kEventTypeToolResult, "plain result"),
      bare_call,
      participant,
      Typed(session::kEventTypeParticipant, "left"),
      Event{.Type = session::kEventTypePlan, .Text = "Plan"},
      Typed(session::kEventTypeSystem, ""),
      Typed("custom", "something else"),
  };
  EXPECT_EQ(renderCheckpointCompactionInput("  CONTEXT CHECKPOINT\nObjective: x  ", events),
            "Existing compact checkpoint (reference only):\n"
            "CONTEXT CHECKPOINT\nObjective: x\n\n"
            "New history since the last compact checkpoint:\n"
            "USER: please fix the build\n"
            "ASSISTANT: \n"
            "TOOL_CALL BASH: {\"command\":\"ls -la\"}\n"
            "TOOL_CALL BASH: null\n"
            "TOOL_RESULT execute: {\"stdout\":\"a\\nb\"}\n"
            "TOOL_RESULT: plain result\n" +
                std::string(110, 'c') + "..." + std::string(107, 'c') +
                "\n"
                "PARTICIPANT: {\"participant\":{\"action\":\"attached\",\"id\":\"p1\"}}\n"
                "left\n"
                "PLAN: Plan\n"
                "something else");
  // A blank summary and no events leave only the history heading.
  EXPECT_EQ(renderCheckpointCompactionInput(" ", {}),
            "New history since the last compact checkpoint:");

  // Pins the full instruction texts, so any wording change shows up as a diff here.
  EXPECT_EQ(compactionInstructionText(),
            "You are performing a CONTEXT CHECKPOINT COMPACTION for a coding agent.\n"
            "Return only a plain-text handoff note. Do not return JSON. Do not use code fences.\n"
            "\n"
            "Rules:\n"
            "- Start with these three lines when the source provides them:\n"
            "  Objective: ...\n"
            "  Blocker: ...\n"
            "  Next action: ...\n"
            "- Preserve the current objective, blocker, next action and execution progress with "
            "very high fidelity.\n"
            "- When newer history states an objective, blocker or next action explicitly, use the "
            "newer wording instead of the older checkpoint's.\n"
            "- Treat the existing compact checkpoint as a reference, not as text to keep "
            "verbatim.\n"
            "- Keep durable direction, blockers and execution progress; drop stale, repetitive or "
            "superseded details.\n"
            "- Ignore acknowledgment-only turns such as \"ack\", \"ok\", or \"done\" unless they "
            "carry real progress.\n"
            "- Ignore reply-format scaffolding such as \"reply exactly\" or \"answer with "
            "exactly\" when extracting durable state.\n"
            "- After the first lines, continue with a concise plain-text handoff note covering "
            "only the details needed to continue the task.\n"
            "- Prefer short bullets or short paragraphs, and keep task, participant and blocker "
            "summaries short but concrete.");
  EXPECT_EQ(compactionSalvageInstructionText(),
            "You are repairing an empty or low-information context checkpoint for a coding "
            "agent.\n"
            "Return only a plain-text handoff note starting with:\n"
            "Objective: ...\n"
            "Blocker: ...\n"
            "Next action: ...\n"
            "\n"
            "Rules:\n"
            "- Preserve exact wording for the current objective, blockers, and next actions when "
            "available.\n"
            "- Do not leave Objective or Next action empty if the source contains them.\n"
            "- Ignore acknowledgment-only turns and reply-format scaffolding.\n"
            "- After the first lines, add only the minimum extra detail needed to continue the "
            "task.");
}

TEST(CompactionSummaryTest, SegmentsFollowTheEstimates) {
  // Three events fit the budget only in the first pair. The 200-byte event is cut off alone, and
  // the last one starts a new segment.
  const std::vector<Event> events = {User(std::string(40, 'a')), User(std::string(40, 'b')),
                                     User(std::string(200, 'c')), User(std::string(4, 'd'))};
  const auto segments = splitEventsByTokenBudget(events, 25);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].size(), 2u);
  EXPECT_EQ(segments[1].size(), 1u);  // larger than the budget: alone
  EXPECT_EQ(segments[2].size(), 1u);
  // A zero budget falls back to the default, which holds all four events in one segment.
  EXPECT_EQ(splitEventsByTokenBudget(events, 0).size(), 1u);
  EXPECT_TRUE(splitEventsByTokenBudget({}, 10).empty());
}

// ---------------------------------------------------------------------------
// Requests to the scripted model

class SummaryRequestTest : public ::testing::Test {
 protected:
  // Each call to the returned model consumes the next scripted round.
  std::shared_ptr<ScriptedLLM> Model(std::vector<ScriptedRound> rounds) {
    return std::make_shared<ScriptedLLM>(std::move(rounds));
  }
  // An engine whose retry waits are recorded instead of slept.
  checkpointEngine Engine(CompactionConfig cfg = {}) {
    // Retry waits are appended to waits_ and succeed at once.
    return checkpointEngine(cfg, [this](const base::Context&, base::Duration d) {
      waits_.push_back(d);
      return base::Ok();
    });
  }

  base::Context ctx_;
  std::vector<base::Duration> waits_;
};

TEST_F(SummaryRequestTest, AThinNoteIsSalvagedOnce) {
  // The first answer "ok" normalises to 22 bytes, which is not above kMinNoteBytes, so the
  // scripted second round is consumed by the repair request.
  auto model = Model({TextRound("ok"), TextRound("Objective: none given\nProgress: half done")});
  const std::vector<Event> events = {User("hello"), Typed("assistant", "hi")};
  auto note = modelCompactMarkdown(ctx_, model, "", events, {});
  ASSERT_TRUE(note) << note.error().Message();
  EXPECT_EQ(*note, "CONTEXT CHECKPOINT\n\nObjective: none given\nProgress: half done");

  const auto requests = model->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(InstructionOf(requests[0]), compactionInstructionText());
  EXPECT_EQ(InputOf(requests[0]),
            "New history since the last compact checkpoint:\nUSER: hello\nASSISTANT: hi");
  EXPECT_FALSE(requests[0].Stream);
  EXPECT_TRUE(requests[0].Tools.empty());
  EXPECT_FALSE(requests[0].Output);
  EXPECT_EQ(requests[0].Messages[0].Role, "user");
  EXPECT_EQ(InstructionOf(requests[1]), compactionSalvageInstructionText());
  // With no anchors, the repair input shows an empty bullet list between the headings, and it
  // quotes the normalised thin note.
  EXPECT_EQ(InputOf(requests[1]),
            "New history since the last compact checkpoint:\nUSER: hello\nASSISTANT: hi\n\n"
            "Required anchors to preserve:\n\n\n"
            "Previous invalid compact output:\nCONTEXT CHECKPOINT\n\nok");
}

TEST_F(SummaryRequestTest, AnAnchorMakesAShortAnswerEnough) {
  // The fence is stripped, and the objective from the user event, forced into the lead, makes "ok"
  // long enough without a repair.
  auto model = Model({TextRound("```markdown\nok\n```")});
  auto note = modelCompactMarkdown(ctx_, model, "", {User("Objective: ship it")}, {});
  ASSERT_TRUE(note) << note.error().Message();
  EXPECT_EQ(*note, "CONTEXT CHECKPOINT\nObjective: ship it\n\nok");
  EXPECT_EQ(model->Calls(), 1);
}

TEST_F(SummaryRequestTest, GivenAnchorsWinAndAreRequiredInTheSalvage) {
  // The empty first answer stays empty after normalisation, so it is thin and a repair request
  // follows.
  auto model = Model({TextRound(""), TextRound("short")});
  auto note =
      modelCompactMarkdown(ctx_, model, "", {User("Objective: theirs")}, {.nextAction = "deploy"});
  // The salvaged note gets the anchors forced in, which makes it long enough.
  ASSERT_TRUE(note) << note.error().Message();
  EXPECT_EQ(*note, "CONTEXT CHECKPOINT\nObjective: theirs\nNext action: deploy\n\nshort");
  const auto requests = model->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The required anchors combine the objective taken from the event with the next action passed
  // in.
  EXPECT_NE(InputOf(requests[1])
                .find("Required anchors to preserve:\n- Objective: theirs\n- "
                      "Next action: deploy\n\nPrevious invalid compact output:"),
            std::string::npos);
}

TEST_F(SummaryRequestTest, InsufficientPayload) {
  // A thin repaired answer and a failed repair request end the same way: an error quoting the
  // first note, with the repair error not reported.
  for (auto second : {TextRound("no"), ErrorRound(base::Error::New("boom"))}) {
    auto model = Model({TextRound("ok"), second});
    auto note = modelCompactMarkdown(ctx_, model, "", {User("hello")}, {});
    ASSERT_FALSE(note);
    EXPECT_EQ(note.error().Message(),
              "sdk/runtime/local: insufficient compact checkpoint payload: CONTEXT "
              "CHECKPOINT\n\nok");
  }
}

TEST_F(SummaryRequestTest, CollectingTheAnswer) {
  // The last turn-complete response wins; one without the flag is ignored.
  model::Response unfinished = testsupport::AssistantResponse("draft");
  unfinished.TurnComplete = false;
  // Two completed responses and one with TurnComplete cleared: the last completed response is
  // kept.
  auto model = Model(
      {ScriptedRound{.Events = {testsupport::TurnDone(testsupport::AssistantResponse("first")),
                                testsupport::TurnDone(testsupport::AssistantResponse("second")),
                                model::StreamEvent{.Type = "turn_done", .Response = unfinished}}}});
  auto got = collectCompactionResponse(ctx_, model, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Message.TextContent(), "second");

  // A stream with only a text delta carries no response, so nothing is collected.
  auto empty = Model({ScriptedRound{.Events = {testsupport::TextDelta("x")}}});
  auto none = collectCompactionResponse(ctx_, empty, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "sdk/runtime/local: model returned no compaction response");

  // A stream error comes back unchanged.
  auto failing = Model({ErrorRound(base::Error::New("down"))});
  auto failed = collectCompactionResponse(ctx_, failing, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "down");
}

TEST_F(SummaryRequestTest, RetryableErrorsAreRetriedAfterGrowingWaits) {
  // Two retryable failures, then success. With the engine defaults the waits are 500 ms and then 1
  // s.
  auto model = Model({ErrorRound(Retryable("busy")), ErrorRound(Retryable("busy")),
                      TextRound("finally a summary")});
  auto engine = Engine();
  auto note = engine.generateCompactMarkdownOnce(ctx_, model, "", {User("x")}, {});
  ASSERT_TRUE(note) << note.error().Message();
  EXPECT_EQ(waits_,
            (std::vector<base::Duration>{std::chrono::milliseconds(500), std::chrono::seconds(1)}));

  // After the last attempt the last error comes back.
  waits_.clear();
  // The defaults allow three attempts, so the fourth round is never requested, and the third error
  // is returned.
  auto exhausted = Model({ErrorRound(Retryable("busy 1")), ErrorRound(Retryable("busy 2")),
                          ErrorRound(Retryable("busy 3")), TextRound("unused")});
  auto failed = engine.generateCompactMarkdownOnce(ctx_, exhausted, "", {User("x")}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "busy 3");
  EXPECT_EQ(waits_.size(), 2u);

  // A growing wait stops at its ceiling.
  waits_.clear();
  // Four attempts give three waits. Doubling from 3 s reaches 6 s, then stops at the 8 s ceiling.
  auto capped = Engine({.MaxRetryAttempts = 4,
                        .RetryBaseDelay = std::chrono::seconds(3),
                        .RetryMaxDelay = std::chrono::seconds(8)});
  (void)capped.generateCompactMarkdownOnce(
      ctx_,
      Model({ErrorRound(Retryable("a")), ErrorRound(Retryable("b")), ErrorRound(Retryable("c")),
             ErrorRound(Retryable("d"))}),
      "", {User("x")}, {});
  EXPECT_EQ(waits_, (std::vector<base::Duration>{std::chrono::seconds(3), std::chrono::seconds(6),
                                                 std::chrono::seconds(8)}));

  // Anything else is not retried.
  waits_.clear();
  // A plain error carries no retry payload, so the loop makes one call and no wait.
  auto plain = Model({ErrorRound(base::Error::New("bad request")), TextRound("unused")});
  auto refused = engine.generateCompactMarkdownOnce(ctx_, plain, "", {User("x")}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(plain->Calls(), 1);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(SummaryRequestTest, ACancelledWaitEndsTheSummary) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  // An empty sleep function falls back to the real wait, which fails at once on the cancelled
  // context.
  checkpointEngine engine({});  // the real wait
  auto model = Model({ErrorRound(Retryable("busy")), TextRound("unused")});
  auto note = engine.generateCompactMarkdownOnce(ctx, model, "", {User("x")}, {});
  ASSERT_FALSE(note);
  EXPECT_TRUE(base::Is(note.error(), base::Canceled));
  EXPECT_EQ(model->Calls(), 1);
}

TEST_F(SummaryRequestTest, AnOverflowIsSplitNotRetried) {
  // The plain error with this message is treated as an overflow: it is not retried, no wait is
  // recorded, and the history is split.
  auto model = Model({ErrorRound(base::Error::New("HTTP 400: Prompt Is Too Long")),
                      TextRound("Objective: a\nsummary of the first segment"),
                      TextRound("summary of both segments")});
  auto engine = Engine();
  const std::vector<Event> events = {User("one"), User("two"), User("three")};
  auto note = engine.generateCompactMarkdown(ctx_, model, "previous note", events, {});
  ASSERT_TRUE(note) << note.error().Message();
  // Final normalisation returns the last segment's note with its header.
  EXPECT_EQ(*note, "CONTEXT CHECKPOINT\n\nsummary of both segments");
  EXPECT_TRUE(waits_.empty());

  // The three events fit one estimated segment, so they are halved: 1 and 2,
  // each summarised on top of the summary before it.
  const auto requests = model->Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The first segment is summarised on top of the caller's previous note. The second is summarised
  // on top of the first segment's normalised note.
  EXPECT_EQ(InputOf(requests[1]),
            "Existing compact checkpoint (reference only):\nprevious note\n\n"
            "New history since the last compact checkpoint:\nUSER: one");
  EXPECT_EQ(InputOf(requests[2]),
            "Existing compact checkpoint (reference only):\n"
            "CONTEXT CHECKPOINT\n\nObjective: a\nsummary of the first segment\n\n"
            "New history since the last compact checkpoint:\nUSER: two\nUSER: three");
}

TEST_F(SummaryRequestTest, AnEventTooLargeForOneRequestFailsTheSummary) {
  const base::Error overflow = model::NewContextOverflowError(base::Error::New("too big"));
  auto engine = Engine();
  // Two events: split in halves, the first still overflows alone.
  auto model = Model({ErrorRound(overflow), ErrorRound(overflow)});
  auto note = engine.generateCompactMarkdown(ctx_, model, "", {User("one"), User("two")}, {});
  ASSERT_FALSE(note);
  // The wrapped error carries the overflow prefix and can be recognised as a ContextOverflowError.
  EXPECT_EQ(note.error().Message(),
            "model: context overflow: compact segment still exceeds context budget");
  EXPECT_NE(base::As<model::ContextOverflowError>(note.error()), nullptr);
  EXPECT_EQ(model->Calls(), 2);

  // The depth limit ends the splitting as well.
  auto shallow = Engine({.MaxSegmentDepth = 1});
  auto deep = Model(std::vector<ScriptedRound>(4, ErrorRound(overflow)));
  auto limited = shallow.generateCompactMarkdown(ctx_, deep, "",
                                                 {User("1"), User("2"), User("3"), User("4")}, {});
  ASSERT_FALSE(limited);
  EXPECT_EQ(deep->Calls(), 2);  // the whole, then the first half at depth 0

  // Other errors of a segment end the generation as they are.
  auto broken = Model({ErrorRound(overflow), ErrorRound(base::Error::New("bad"))});
  auto failed = engine.generateCompactMarkdown(ctx_, broken, "", {User("1"), User("2")}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "bad");
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
