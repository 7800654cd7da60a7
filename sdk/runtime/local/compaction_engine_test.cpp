/*
 * Tests the checkpoint engine and the runtime's compaction: the trigger decision at the edges of
 * each window's watermark and limit, which paths the Enabled flag and a missing model stop,
 * overflow detection, the cases with nothing to summarise, cancellation during a retry wait, and
 * usage snapshots for surfaces. The runtime tests run real chat turns on a store fixture with a
 * scripted model, then check the stored event types, the checkpoint data and the exact text sent
 * to the model. The last tests check that a manual compaction and a turn on the same session wait
 * for each other through sessionTurnGuard, while other sessions are not held up.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/strfmt/strfmt.h"
#include "base/sync/latch.h"
#include "sdk/compact/compact.h"
#include "sdk/runtime/agents/chat/chat.h"
#include "sdk/runtime/local/compaction_internal.h"
#include "sdk/runtime/local/internal.h"
#include "sdk/runtime/local/testing_test.h"
#include "tests/support/func_tool.h"
#include "tests/support/scripted_llm.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using base::Json;
using session::Event;
using testing::Drain;
using testsupport::ErrorRound;
using testsupport::ScriptedLLM;
using testsupport::ScriptedRound;
using testsupport::TextRound;

// The summary text the scripted model answers with; the checkpoint text puts a CONTEXT CHECKPOINT
// heading in front of it, as the expectations below show.
constexpr char kSummary[] = "Objective: keep going\nthe summary body";

// A user event whose message and Text field hold the same text.
Event User(std::string id, std::string text) {
  return Event{.ID = std::move(id),
               .Type = session::kEventTypeUser,
               .Message = model::NewTextMessage(model::kRoleUser, text),
               .Text = text};
}

// An answer without text whose model call reported `prompt` input tokens:
// it adds nothing to the estimate on top of the count.
Event CountedAnswer(std::string id, std::int64_t prompt) {
  // The count sits in Meta under nuvrel.sdk.usage.prompt_tokens, which the Prepare test expects to
  // see reported with the provider Source.
  return Event{.ID = std::move(id),
               .Type = session::kEventTypeAssistant,
               .Meta = Json{{"nuvrel", {{"sdk", {{"usage", {{"prompt_tokens", prompt}}}}}}}}};
}

// The default script holds one summary round; each compaction uses a round, so tests that call the
// model more often pass longer scripts.
std::shared_ptr<ScriptedLLM> Model(std::vector<ScriptedRound> rounds = {TextRound(kSummary)}) {
  return std::make_shared<ScriptedLLM>(std::move(rounds));
}

// An engine request for session s1 with empty Session data and no pending events.
compact::Request Request(std::vector<Event> events, std::shared_ptr<model::LLM> model) {
  return compact::Request{.Session = {},
                          .SessionRef = {.SessionID = "s1"},
                          .Events = session::ShareEvents(std::move(events)),
                          .Model = std::move(model)};
}

std::optional<compact::CompactEventData> DataOf(const compact::Result& result) {
  if (!result.CompactEvent) return std::nullopt;
  return compact::CompactEventDataFromEvent(*result.CompactEvent);
}

// Folds a result into one string for comparison: the error message, empty when nothing was
// compacted, or the trigger stored in the checkpoint.
std::string TriggerOf(const base::Result<compact::Result>& result) {
  if (!result) return "error: " + result.error().Message();
  if (!result->Compacted) return "";
  auto data = DataOf(*result);
  return data ? data->Trigger : "no data";
}

// Drives decide directly with hand-made usage. For the 200000 window the budget is 192952 and the
// table gives 0.95 and 0.985: 192952*0.95 is 183304.4, so 183304 stays below and 183305 reaches
// the watermark; 192952*0.985 is 190057.72, so 190058 is the first total at the limit.
TEST(CompactionEngineTest, DecisionByWindowAndRatios) {
  // The events only need to hold something compactable; their own counts play no part, because the
  // usage is passed in.
  const std::vector<Event> events = {User("u1", "question"), CountedAnswer("a1", 1)};
  auto model = Model();
  const struct {
    const char* name;
    CompactionConfig cfg;
    std::int64_t window;
    std::int64_t total;
    std::string want;
  } cases[] = {
      {"below the watermark", {}, 200000, 183304, ""},
      {"watermark", {}, 200000, 183305, "context_watermark"},
      {"just below the limit", {}, 200000, 190057, "context_watermark"},
      {"limit", {}, 200000, 190058, "context_limit"},
      {"128k window", {}, 128000, 112486, "context_watermark"},
      {"128k window below", {}, 128000, 112485, ""},
      {"64k window", {}, 64000, 54674, "context_limit"},
      {"32k window", {}, 32000, 21210, "context_watermark"},
      {"small window limit", {}, 1000, 430, "context_limit"},
      {"small window watermark", {}, 1000, 381, "context_watermark"},
      {"a watermark alone is ignored", {.WatermarkRatio = 0.5}, 200000, 183304, ""},
      {"a limit alone is ignored", {.ForceWatermarkRatio = 0.5}, 200000, 183304, ""},
      {"explicit pair",
       {.WatermarkRatio = 0.5, .ForceWatermarkRatio = 0.6},
       200000,
       96476,
       "context_watermark"},
      {"pair with the limit below: both the watermark",
       {.WatermarkRatio = 0.9, .ForceWatermarkRatio = 0.8},
       200000,
       173657,
       "context_limit"},
      {"pair with the limit below, under it",
       {.WatermarkRatio = 0.9, .ForceWatermarkRatio = 0.8},
       200000,
       173656,
       ""},
  };
  // The explicit pair 0.5/0.6 puts the watermark at 192952*0.5 = 96476 exactly. With 0.9/0.8 the
  // limit is raised to max(0.9, 0.8) = 0.9, so both ratios are 0.9: 173657 reaches them and
  // reports context_limit, since the limit is tested first, while 173656 stays below both.
  for (const auto& c : cases) {
    checkpointEngine engine(c.cfg);
    // The budget comes from the same function the engine uses, so each case states only a window
    // and a total.
    const compact::UsageSnapshot usage{
        .TotalTokens = c.total,
        .ContextWindowTokens = c.window,
        .EffectiveInputBudget = effectiveInputBudget(c.window, engine.cfg())};
    EXPECT_EQ(engine.decide(usage, Request(events, model)), c.want) << c.name;
  }

  // Each check below hits one early exit of decide, even with the window full: no model, no
  // compactable events, and a zero budget.
  checkpointEngine engine({});
  const compact::UsageSnapshot full{
      .TotalTokens = 200000, .ContextWindowTokens = 200000, .EffectiveInputBudget = 192952};
  EXPECT_EQ(engine.decide(full, Request(events, nullptr)), "");
  EXPECT_EQ(engine.decide(full, Request({}, model)), "");
  compact::UsageSnapshot no_budget = full;
  no_budget.EffectiveInputBudget = 0;
  EXPECT_EQ(engine.decide(no_budget, Request(events, model)), "");
}

// Goes through Prepare, so the usage comes from the provider count on the answer; from the
// watermark on, the engine summarises and returns a checkpoint.
TEST(CompactionEngineTest, PrepareCompactsFromTheWatermarkOn) {
  checkpointEngine engine({.Enabled = true});
  for (const auto& [tokens, want] : std::vector<std::pair<std::int64_t, std::string>>{
           {183304, ""}, {183305, "context_watermark"}, {190058, "context_limit"}}) {
    auto model = Model();
    auto got = engine.Prepare(
        base::Context(), Request({User("u1", "question"), CountedAnswer("a1", tokens)}, model));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(TriggerOf(got), want) << tokens;
    if (want.empty()) {
      // Below the watermark the current result comes back as it is: the provider count as of a1
      // and both events, with no model call.
      EXPECT_EQ(got->Usage, (compact::UsageSnapshot{.TotalTokens = 183304,
                                                    .ContextWindowTokens = 200000,
                                                    .EffectiveInputBudget = 192952,
                                                    .Source = "provider",
                                                    .AsOfEventID = "a1"}));
      EXPECT_EQ(got->PromptEvents.size(), 2u);
      EXPECT_EQ(model->Calls(), 0);
      continue;
    }
    // The question is kept word for word; the answer is summarised.
    EXPECT_EQ(got->CompactText, "CONTEXT CHECKPOINT\n\nObjective: keep going\nthe summary body");
    auto data = DataOf(*got);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->Revision, 1);
    EXPECT_EQ(data->SummarizedThroughID, "a1");
    EXPECT_EQ(data->Generator, "model_markdown");
    EXPECT_EQ(data->RetainedUserInputs, (std::vector<std::string>{"question"}));
    ASSERT_EQ(data->ReplacementHistory.size(), 2u);
    // The replacement history holds the retained question and then the summary; its text puts the
    // Objective line directly under the heading, unlike CompactText.
    EXPECT_EQ(session::EventText(data->ReplacementHistory[1]),
              "CONTEXT CHECKPOINT\nObjective: keep going\n\nthe summary body");
    // The totals are the prompt's after compaction.
    EXPECT_EQ(got->Usage.Source, "estimated");
    EXPECT_EQ(data->TotalTokens, got->Usage.TotalTokens);
    // After compaction the total is an estimate for the new two-event prompt, a few tokens instead
    // of the provider count from before.
    EXPECT_EQ(data->TotalTokens, 2 + 15);
    EXPECT_EQ(data->ContextWindowTokens, 200000);
    EXPECT_EQ(got->PromptEvents.size(), 2u);
    const auto requests = model->Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Only the answer goes to the summary model, and it has no text, so its line is a bare
    // ASSISTANT: label; the retained question is left out.
    EXPECT_EQ(requests[0].Messages[0].TextContent(),
              "New history since the last compact checkpoint:\nASSISTANT:");
  }
}

TEST(CompactionEngineTest, EnabledGuardsOnlyTheAutomaticPaths) {
  const std::vector<Event> events = {User("u1", "question"), CountedAnswer("a1", 190058)};
  const base::Error overflow = model::NewContextOverflowError(base::Error::New("too long"));
  checkpointEngine off({});
  auto model = Model({TextRound(kSummary), TextRound(kSummary)});

  // Even at the limit a disabled engine returns the uncompacted result, and it hands the overflow
  // back as the same error, with no model call.
  auto prepared = off.Prepare(base::Context(), Request(events, model));
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(prepared->Compacted);
  auto after_overflow = off.CompactOnOverflow(base::Context(), Request(events, model), overflow);
  ASSERT_FALSE(after_overflow);
  EXPECT_TRUE(after_overflow.error().SameAs(overflow));
  EXPECT_EQ(model->Calls(), 0);

  // Force ignores Enabled and trims the reason: a blank reason falls back to manual, and any other
  // reason is kept as the trigger.
  EXPECT_EQ(TriggerOf(off.Force(base::Context(), Request(events, model), "  ")), "manual");
  EXPECT_EQ(TriggerOf(off.Force(base::Context(), Request(events, model), " /compact now ")),
            "/compact now");

  // Without a model nothing is automatic either.
  checkpointEngine on({.Enabled = true});
  // An enabled engine without a model hands the overflow back as well; Force fails with its own
  // error instead, because the events hold something to compact.
  auto no_model = on.CompactOnOverflow(base::Context(), Request(events, nullptr), overflow);
  ASSERT_FALSE(no_model);
  EXPECT_TRUE(no_model.error().SameAs(overflow));
  auto forced = on.Force(base::Context(), Request(events, nullptr), "");
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().Message(), "sdk/runtime/local: compact model is required");
}

TEST(CompactionEngineTest, OverflowPhrasesInAnyCaseButNotOtherErrors) {
  checkpointEngine engine({.Enabled = true});
  const std::vector<Event> events = {User("u1", "question"), CountedAnswer("a1", 10)};
  // Upper-case text still matches once lowered, and a typed overflow wrapped with %w is found even
  // though its message contains no phrase.
  for (const base::Error& err :
       {base::Error::New("400: INPUT IS TOO LONG for the model"),
        base::Errorf("call: %w", model::NewContextOverflowError(base::Error()))}) {
    auto model = Model();
    EXPECT_EQ(TriggerOf(engine.CompactOnOverflow(base::Context(), Request(events, model), err)),
              "overflow_recovery")
        << err.Message();
  }
  auto model = Model();
  // The message contains "too many" but not "too many tokens", so no phrase matches and the error
  // is returned without a model call.
  const base::Error rate_limit = base::Error::New("429: rate limit exceeded, too many requests");
  auto got = engine.CompactOnOverflow(base::Context(), Request(events, model), rate_limit);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(rate_limit));
  EXPECT_EQ(model->Calls(), 0);
}

TEST(CompactionEngineTest, NothingToCompact) {
  const base::Error overflow = model::NewContextOverflowError(base::Error());
  // A small default window, so the stored checkpoint's 4000-character replacement fills it by
  // itself.
  checkpointEngine engine({.Enabled = true, .DefaultContextWindowTokens = 1000});
  Event checkpoint = buildCompactEvent(
      kSummary, {}, {.Revision = 1, .ReplacementHistory = {User("", std::string(4000, 'k'))}});
  checkpoint.ID = "c1";
  const struct {
    const char* name;
    std::vector<Event> events;
    std::size_t prompt;
  } cases[] = {
      {"nothing after the checkpoint", {User("u1", "old"), checkpoint}, 1},
      {"only inputs kept word for word", {User("u1", "a"), User("u2", "b")}, 2},
  };
  // In the first case the checkpoint is the last event, so compactableEvents is empty and the
  // prompt is the checkpoint's one replacement event. In the second case both inputs are retained
  // word for word, which leaves to_summarize empty. Either way all three entry points return the
  // current result without calling the model.
  for (const auto& c : cases) {
    auto model = Model();
    const compact::Request request = Request(c.events, model);
    std::vector<base::Result<compact::Result>> results = {
        engine.Prepare(base::Context(), request), engine.Force(base::Context(), request, "manual"),
        engine.CompactOnOverflow(base::Context(), request, overflow)};
    for (auto& got : results) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_FALSE(got->Compacted) << c.name;
      EXPECT_FALSE(got->CompactEvent) << c.name;
      EXPECT_EQ(got->PromptEvents.size(), c.prompt) << c.name;
      // Every result reports the configured default window.
      EXPECT_EQ(got->Usage.ContextWindowTokens, 1000) << c.name;
    }
    EXPECT_EQ(model->Calls(), 0) << c.name;
  }
  // The usage is the current prompt's: the 4000 characters kept last time.
  auto got = engine.Prepare(base::Context(), Request(cases[0].events, Model()));
  ASSERT_TRUE(got);
  // 4000 characters come out as 1000 tokens, so Prepare sees a full window, yet decide finds
  // nothing compactable and returns no trigger.
  EXPECT_EQ(got->Usage.TotalTokens, 1000);
  // Without anything after the checkpoint a model is not even needed.
  auto no_model = engine.Force(base::Context(), Request(cases[0].events, nullptr), "");
  ASSERT_TRUE(no_model);
  EXPECT_FALSE(no_model->Compacted);
}

// Force runs on an engine with a one-hour retry delay and a context cancelled beforehand. The
// first call fails with a retryable error, and the wait before the retry ends at once with
// Canceled.
TEST(CompactionEngineTest, ACancelledRetryWaitEndsTheCompaction) {
  struct Busy : model::RetryableError {
    bool Retryable() const override { return true; }
  };
  auto model =
      Model({ErrorRound(base::Error::WithPayload("503: busy", Busy{})), TextRound(kSummary)});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  checkpointEngine engine({.RetryBaseDelay = std::chrono::hours(1)});
  auto got = engine.Force(ctx, Request({User("u1", "q"), CountedAnswer("a1", 5)}, model), "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::Canceled));
  // The second round, which would succeed, is never reached.
  EXPECT_EQ(model->Calls(), 1);
}

TEST(CompactionEngineTest, UsageSnapshotForSurfaces) {
  Event checkpoint =
      buildCompactEvent(kSummary, {}, {.Revision = 1, .ReplacementHistory = {User("", "kept")}});
  const std::vector<Event> events = {User("u1", std::string(400, 'x')), checkpoint,
                                     User("u2", "abcd")};
  Event hidden = User("", "side talk");
  hidden.Visibility = session::kVisibilityUIOnly;
  // Only the prompt from the latest checkpoint on is counted. The 400 characters before it are
  // skipped, "kept" and "abcd" count one token each, the pending "abcdefgh" counts two, and the
  // UI-only pending event counts nothing, because appendPendingEvents drops invisible events.
  const compact::UsageSnapshot got = ComputeUsageSnapshot(
      session::ShareEvents(events), session::ShareEvents({User("", "abcdefgh"), hidden}), 0, {});
  EXPECT_EQ(got, (compact::UsageSnapshot{.TotalTokens = 1 + 1 + 2,
                                         .ContextWindowTokens = 200000,
                                         .EffectiveInputBudget = 192952,
                                         .Source = "estimated"}));
  // A zero window falls back to the configured default, and 8000 gives a budget of 5000; an
  // explicit window of 1000 overrides the default.
  EXPECT_EQ(
      ComputeUsageSnapshot({}, {}, 0, {.DefaultContextWindowTokens = 8000}).EffectiveInputBudget,
      5000);
  EXPECT_EQ(
      ComputeUsageSnapshot({}, {}, 1000, {.DefaultContextWindowTokens = 8000}).ContextWindowTokens,
      1000);
}

// ---------------------------------------------------------------------------
// The runtime

class CompactionRuntimeTest : public testing::StoreFixture {
 protected:
  session::SessionRef Ref() { return {.AppName = "app", .UserID = "u", .SessionID = "s1"}; }

  void Append(Event event) {
    auto stored = sessions_->AppendEvent(ctx_, {.SessionRef = Ref(), .Event = std::move(event)});
    ASSERT_TRUE(stored) << stored.error().Message();
  }

  // Reads the stored events; a failed read fails the test and gives an empty list.
  std::vector<Event> Stored() {
    auto events = sessions_->Events(ctx_, {.SessionRef = Ref()});
    EXPECT_TRUE(events);
    return events.value_or(std::vector<Event>{});
  }

  static std::vector<std::string> Types(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(session::EventTypeOf(event));
    return out;
  }

  // A runtime with the chat agent, so Run performs real kernel turns under the given compaction
  // config.
  std::shared_ptr<Runtime> ChatRuntime(CompactionConfig compaction) {
    RuntimeConfig config = Config(std::make_shared<agents::chat::Factory>());
    config.Compaction = compaction;
    return NewRuntime(config);
  }

  // One turn of the main agent on s1 with the given input, model and tools, and a fake approval
  // requester.
  RunRequest Turn(std::string input, std::shared_ptr<model::LLM> llm,
                  std::vector<std::shared_ptr<tool::Tool>> tools = {}) {
    return RunRequest{
        .SessionRef = Ref(),
        .Input = std::move(input),
        .ApprovalRequester = std::make_shared<testing::FakeRequester>(),
        .AgentSpec = {.Name = "main", .Model = std::move(llm), .Tools = std::move(tools)}};
  }
};

TEST_F(CompactionRuntimeTest, CompactStoresTheCheckpoint) {
  StartSession("s1");
  auto rt = NewRuntime(Config());

  // An empty session: nothing to compact, with or without a model.
  for (auto llm : {std::shared_ptr<model::LLM>(Model()), std::shared_ptr<model::LLM>()}) {
    auto empty = rt->Compact(ctx_, {.SessionRef = Ref(), .Model = llm, .Trigger = "manual"});
    ASSERT_TRUE(empty) << empty.error().Message();
    EXPECT_FALSE(empty->Compacted);
    EXPECT_FALSE(empty->Event);
    EXPECT_EQ(empty->Session.SessionID, "s1");
    EXPECT_EQ(empty->Usage.Source, "estimated");
  }

  Append(User("", "first question"));
  Append(session::Event{.Type = "assistant", .Text = "first answer"});
  // Now the history holds something compactable, so a request without a model fails.
  auto no_model = rt->Compact(ctx_, {.SessionRef = Ref()});
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().Message(), "sdk/runtime/local: compact model is required");

  auto model = Model();
  // A session ID padded with spaces still finds s1, because the ref is normalised first.
  auto got = rt->Compact(ctx_, {.SessionRef = {.SessionID = " s1 "}, .Model = model});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->Compacted);
  ASSERT_TRUE(got->Event);
  const std::vector<Event> stored = Stored();
  ASSERT_EQ(Types(stored), (std::vector<std::string>{"user", "assistant", "compact"}));
  EXPECT_EQ(got->Event->ID, stored[2].ID);
  // The checkpoint is the last stored event, stamped with the fixture clock's time and a system
  // runtime actor.
  EXPECT_EQ(stored[2].Time, clock_->Now());
  EXPECT_EQ(stored[2].Actor, (session::ActorRef{.Kind = "system", .Name = "runtime"}));
  auto data = compact::CompactEventDataFromEvent(stored[2]);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Trigger, "manual");
  EXPECT_EQ(data->SummarizedThroughID, stored[1].ID);
  EXPECT_EQ(data->TotalTokens, got->Usage.TotalTokens);
  EXPECT_EQ(session::EventText(stored[2]),
            "CONTEXT CHECKPOINT\n\nObjective: keep going\nthe summary body");

  // An unknown session fails with ErrSessionNotFound.
  auto missing = rt->Compact(ctx_, {.SessionRef = {.SessionID = "nope"}, .Model = model});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), session::ErrSessionNotFound));
}

TEST_F(CompactionRuntimeTest, CompactNeedsAnEngineThatCanBeForced) {
  // An engine with only the automatic entry points: the runtime's cast to ForceEngine fails, and
  // Compact reports that.
  struct AutomaticOnly final : compact::Engine {
    base::Result<compact::Result> CompactOnOverflow(const base::Context&, const compact::Request&,
                                                    const base::Error& err) override {
      return std::unexpected(err);
    }
    base::Result<compact::Result> Prepare(const base::Context&, const compact::Request&) override {
      return compact::Result{};
    }
  };
  StartSession("s1");
  RuntimeConfig config = Config();
  config.Compactor = std::make_shared<AutomaticOnly>();
  auto rt = NewRuntime(config);
  auto got = rt->Compact(ctx_, {.SessionRef = Ref(), .Model = Model()});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "sdk/runtime/local: compactor does not support forced compaction");
}

// The default engine compacts before a turn whose prompt passed the
// watermark; each checkpoint builds on the one before.
TEST_F(CompactionRuntimeTest, KernelTurnsCompactPastTheWatermark) {
  StartSession("s1");
  Append(User("", "first question"));
  // 185000 provider tokens pass the 200000 window's watermark of 183305 but stay under the limit
  // of 190058, so the next turn compacts with context_watermark.
  Append(session::Event{
      .Type = "assistant",
      .Text = "first answer",
      .Meta = Json{{"nuvrel", {{"sdk", {{"usage", {{"prompt_tokens", 185000}}}}}}}}});
  // Script order: the first summary, the second turn's answer reporting 186000 prompt tokens, the
  // second summary, and the third answer.
  auto llm = Model({TextRound("Objective: answer questions\nfirst summary body"),
                    TextRound("second answer", {.PromptTokens = 186000}),
                    TextRound("second summary body"), TextRound("third answer")});
  auto rt = ChatRuntime({.Enabled = true});

  auto run = rt->Run(ctx_, Turn("second question", llm));
  ASSERT_TRUE(run) << run.error().Message();
  testing::Drained published = Drain(*run->Handle);
  ASSERT_TRUE(published.errors.empty()) << published.errors[0].Message();
  std::vector<Event> stored = Stored();
  // The checkpoint is stored before the turn's user input, and it is not among the events the turn
  // publishes.
  ASSERT_EQ(Types(stored),
            (std::vector<std::string>{"user", "assistant", "compact", "user", "assistant"}));
  auto first = compact::CompactEventDataFromEvent(stored[2]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Revision, 1);
  EXPECT_EQ(first->Trigger, "context_watermark");
  EXPECT_EQ(first->SummarizedThroughID, stored[1].ID);
  EXPECT_EQ(first->RetainedUserInputs, (std::vector<std::string>{"first question"}));
  for (const auto& event : published.events) EXPECT_NE(event.Type, "compact");

  // The summary request, then the turn's request on the replacement history.
  auto requests = llm->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Messages[0].TextContent(),
            "New history since the last compact checkpoint:\nASSISTANT: first answer");
  // The turn's prompt starts with the retained first question and then the checkpoint text, and it
  // ends with the new input.
  ASSERT_GE(requests[1].Messages.size(), 3u);
  EXPECT_EQ(requests[1].Messages[0].TextContent(), "first question");
  EXPECT_EQ(requests[1].Messages[1].TextContent(),
            "CONTEXT CHECKPOINT\nObjective: answer questions\n\nfirst summary body");
  EXPECT_EQ(requests[1].Messages.back().TextContent(), "second question");

  // The answer reported 186000 prompt tokens: the next turn compacts again.
  run = rt->Run(ctx_, Turn("third question", llm));
  ASSERT_TRUE(run);
  published = Drain(*run->Handle);
  ASSERT_TRUE(published.errors.empty()) << published.errors[0].Message();
  stored = Stored();
  ASSERT_EQ(Types(stored), (std::vector<std::string>{"user", "assistant", "compact", "user",
                                                     "assistant", "compact", "user", "assistant"}));
  // The second checkpoint builds on the first: revision 2, retaining only the input given since
  // then.
  auto second = compact::CompactEventDataFromEvent(stored[5]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Revision, 2);
  EXPECT_EQ(second->RetainedUserInputs, (std::vector<std::string>{"second question"}));
  requests = llm->Requests();
  ASSERT_EQ(requests.size(), 4u);
  // The second summary request shows the earlier checkpoint as reference only, followed by just
  // the history after it.
  EXPECT_EQ(requests[2].Messages[0].TextContent(),
            "Existing compact checkpoint (reference only):\n"
            "CONTEXT CHECKPOINT\n\nObjective: answer questions\nfirst summary body\n\n"
            "New history since the last compact checkpoint:\nASSISTANT: second answer");
  // The objective carries forward from the first summary.
  EXPECT_EQ(session::EventText(stored[5]),
            "CONTEXT CHECKPOINT\nObjective: answer questions\n\nsecond summary body");
  // The third turn's prompt now begins with the second question; the first question no longer
  // appears in it.
  EXPECT_EQ(requests[3].Messages[0].TextContent(), "second question");
}

// A manual compaction waits for the running turn of its session, so the
// checkpoint covers everything that turn stored.
TEST_F(CompactionRuntimeTest, CompactWaitsForTheRunningTurn) {
  StartSession("s1");
  base::Latch entered;
  base::Latch release;
  // The tool signals that it has started, then blocks until released, which holds the turn open; a
  // cancelled context ends the wait.
  auto wait_tool = std::make_shared<testsupport::FuncTool>(
      // A tool the policy lets run without asking.
      tool::Definition{.Name = "READ", .Description = "waits"},
      [&](const base::Context& ctx, const tool::Call&) -> base::Result<tool::Result> {
        entered.Set();
        if (!release.Wait(ctx)) return std::unexpected(ctx.Err());
        return tool::Result{};
      });
  auto llm = Model({testsupport::ToolCallRound("", {{.ID = "c1", .Name = "READ", .Args = "{}"}}),
                    TextRound("all done")});
  auto rt = ChatRuntime({});
  auto run = rt->Run(ctx_, Turn("start", llm, {wait_tool}));
  ASSERT_TRUE(run) << run.error().Message();
  entered.Wait();

  // Its own context still bounds the wait.
  auto [short_ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(20));
  // The compaction is still waiting for the turn when its 20 ms deadline passes, so it fails with
  // DeadlineExceeded.
  auto timed_out = rt->Compact(short_ctx, {.SessionRef = Ref(), .Model = Model()});
  cancel();
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(base::Is(timed_out.error(), base::DeadlineExceeded));

  std::atomic<bool> returned = false;
  base::Result<CompactResult> got = std::unexpected(base::Error::New("not run"));
  // A second compaction in its own thread with no deadline; returned records whether it has come
  // back.
  std::thread compaction([&] {
    got = rt->Compact(ctx_, {.SessionRef = Ref(), .Model = Model(), .Trigger = "manual"});
    returned = true;
  });
  // However long it is given, it cannot end while the tool blocks the turn.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  // Releasing the tool lets the turn finish, and only after that can the compaction go ahead.
  release.Set();
  const testing::Drained published = Drain(*run->Handle);
  compaction.join();
  ASSERT_TRUE(published.errors.empty()) << published.errors[0].Message();

  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->Event);
  const std::vector<Event> stored = Stored();
  ASSERT_EQ(Types(stored),
            (std::vector<std::string>{"user", "tool_call", "tool_result", "assistant", "compact"}));
  // The checkpoint follows the whole turn and summarises through its final answer.
  auto data = compact::CompactEventDataFromEvent(stored[4]);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->SummarizedThroughID, stored[3].ID);
}

TEST(SessionTurnGuardTest, CompactionsAndTurnsTakeTurns) {
  sessionTurnGuard guard;
  const base::Context ctx;
  // A turn holds s1, and with no compaction claimed, waitForCompaction returns at once.
  ASSERT_TRUE(guard.beginTurn("s1"));
  ASSERT_TRUE(guard.waitForCompaction(ctx, "s1"));

  // A compaction given up while it waits leaves nothing behind.
  auto [cancelled, cancel] = base::WithCancel(ctx);
  // A compaction cancelled while it waits for the turn returns Canceled; it must leave no claim
  // that would hold up s1 later.
  std::thread given_up([&, c = cancelled] {
    auto got = guard.acquireCompaction(c, "s1");
    EXPECT_TRUE(!got && base::Is(got.error(), base::Canceled));
  });
  cancel();
  given_up.join();

  std::atomic<bool> acquired = false;
  // Waits for the turn on s1; the padded ID names the same session.
  std::thread waiting([&] {
    ASSERT_TRUE(guard.acquireCompaction(ctx, " s1 "));
    acquired = true;
  });
  // s2 is free, so its compaction succeeds at once while the one on s1 is still waiting.
  EXPECT_TRUE(guard.acquireCompaction(ctx, "s2"));  // other sessions are not held up
  guard.endCompaction("s2");
  // Ending the turn lets the waiting compaction through.
  guard.endTurn("s1");
  waiting.join();
  EXPECT_TRUE(acquired.load());

  // A turn that starts now waits for the compaction.
  ASSERT_TRUE(guard.beginTurn("s1"));
  auto [short_ctx, stop] = base::WithTimeout(ctx, std::chrono::milliseconds(10));
  auto blocked = guard.waitForCompaction(short_ctx, "s1");
  stop();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::Is(blocked.error(), base::DeadlineExceeded));
  // Once the compaction ends, the turn's wait succeeds.
  guard.endCompaction("s1");
  EXPECT_TRUE(guard.waitForCompaction(ctx, "s1"));
  guard.endTurn("s1");
  // With neither a turn nor a compaction holding s1, beginCompaction succeeds.
  EXPECT_TRUE(guard.beginCompaction("s1"));
  guard.endCompaction("s1");
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
