/*
 * Checks the token estimates and prompt sizing: reading counts out of event meta, the
 * character-based estimates, the input budget for each window, and provider-based usage snapshots
 * with their event groups. It also covers reading the window from the model and the retry sleep.
 * Events are built from plain text and optional meta by small helpers. ResponseMeta reproduces the
 * usage a model response leaves on its events, so events built with the same counts share a
 * signature and group together.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "sdk/runtime/local/compaction_internal.h"
#include "tests/support/scripted_llm.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using base::Json;
using session::Event;

// Builds a number held as its text, the form that intFromAny parses as base-10 digits.
Json Raw(std::string text) {
  return base::MakeRaw(std::move(text)).value();
}

Event TextEvent(std::string id, std::string type, std::string text, Json meta = nullptr) {
  Event event{.ID = std::move(id), .Type = std::move(type), .Text = std::move(text)};
  // Meta is set only when given, so events built without it carry no provider count and no
  // signature.
  if (!meta.is_null()) event.Meta = std::move(meta);
  return event;
}

// `_meta` as the chat agent writes it on the events of one model response.
Json ResponseMeta(std::int64_t prompt, std::int64_t completion, std::int64_t total) {
  // Provider "p" and model "m" make the signature "p|m|prompt|completion|total". Events built with
  // equal counts therefore group together, and different counts separate them.
  return Json{{"nuvrel",
               {{"version", 1},
                {"sdk",
                 {{"model", "m"},
                  {"provider", "p"},
                  {"usage",
                   {{"prompt_tokens", prompt},
                    {"completion_tokens", completion},
                    {"total_tokens", total}}}}}}}};
}

TEST(CompactionEstimateTest, IntFromAnyReadsIntegersFloatsAndNumbersKeptAsText) {
  const struct {
    const char* name;
    Json value;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"integer", Json(1200), 1200},
      {"negative", Json(-7), -7},
      {"unsigned", Json(std::uint64_t{42}), 42},
      {"unsigned beyond int64", Json(std::uint64_t{18446744073709551615ULL}), std::nullopt},
      {"float truncated", Json(1200.9), 1200},
      {"negative float toward zero", Json(-3.7), -3},
      {"float beyond int64", Json(1e300), std::nullopt},
      {"number kept as text", Raw("1200"), 1200},
      {"fraction kept as text", Raw("1200.5"), std::nullopt},
      {"string", Json("1200"), std::nullopt},
      {"bool", Json(true), std::nullopt},
      {"null", Json(nullptr), std::nullopt},
  };
  // The JSON string "1200" is refused while the raw text "1200" is read. Only numbers count, and
  // raw text must be a whole integer.
  for (const auto& c : cases) {
    EXPECT_EQ(intFromAny(&c.value), c.want) << c.name;
  }
  EXPECT_EQ(intFromAny(nullptr), std::nullopt);
}

TEST(CompactionEstimateTest, ProviderBaselinePrefersTheSdkUsageAndFallsBackToTheTopLevel) {
  const struct {
    const char* name;
    Json meta;
    std::optional<std::int64_t> tokens;
    bool prompt_only;
  } cases[] = {
      {"prompt tokens", ResponseMeta(900, 100, 1000), 900, true},
      {"total less completion when prompt is 0", ResponseMeta(0, 200, 1200), 1000, true},
      {"completion above total", ResponseMeta(0, 1500, 1200), 0, true},
      {"total only", Json{{"total_tokens", 1200}}, 1200, false},
      {"top level when the sdk usage is empty",
       Json{{"nuvrel", {{"sdk", {{"usage", Json::object()}}}}}, {"prompt_tokens", 70}}, 70, true},
      {"sdk usage without counts falls to the top level",
       Json{{"nuvrel", {{"sdk", {{"usage", {{"other", 1}}}}}}}, {"total_tokens", 5}}, 5, false},
      {"counts read back as floats", Json{{"prompt_tokens", 300.0}}, 300, true},
      {"a count held as a string is none", Json{{"prompt_tokens", "300"}}, std::nullopt, false},
      {"nothing", Json::object(), std::nullopt, false},
  };
  // The empty sdk usage is skipped by nonEmptyMapAt, and the one holding only "other" yields no
  // count, so both cases read the top level. The case with completion above total still returns a
  // baseline, clamped to 0.
  for (const auto& c : cases) {
    auto got = providerPromptBaselineTokens(c.meta);
    ASSERT_EQ(got.has_value(), c.tokens.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->tokens, *c.tokens) << c.name;
    EXPECT_EQ(got->promptOnly, c.prompt_only) << c.name;
  }
}

TEST(CompactionEstimateTest, TextAndMessageEstimates) {
  EXPECT_EQ(estimateTextTokens(""), 0);
  EXPECT_EQ(estimateTextTokens(" \n "), 0);
  EXPECT_EQ(estimateTextTokens("a"), 1);
  EXPECT_EQ(estimateTextTokens("  abcd  "), 1);
  EXPECT_EQ(estimateTextTokens("abcde"), 2);
  // Characters, not bytes: five two-byte letters.
  EXPECT_EQ(estimateTextTokens("ééééé"), 2);

  EXPECT_EQ(estimateMessageTokens(model::Message{.Role = model::kRoleAssistant}), 1);

  const model::Message calls = model::MessageFromAssistantParts(
      "12345678", "", {{.ID = "c1", .Name = "READ", .Args = R"({"path":"a.go"})"}});
  // 2 for the text, 1 for the name, 4 for the 15 characters of arguments.
  EXPECT_EQ(estimateMessageTokens(calls), 7);

  // A result object whose JSON is exactly 400 characters: {"out":"<390 x>"}.
  const Json result{{"out", std::string(390, 'x')}};
  ASSERT_EQ(base::MustMarshal(result).size(), 400u);
  const model::Message tool{.Role = model::kRoleTool,
                            .Parts = {model::NewToolResultJSONPart("c1", "BASH", result, false)}};
  // BASH costs 1, and the 400-character result gives f = 100, so the result costs max(100 + 32,
  // 125) = 132.
  EXPECT_EQ(estimateMessageTokens(tool), 1 + 132);

  // A result that is not an object counts as {}: 1 token, plus the overhead.
  const model::Message list{
      .Role = model::kRoleTool,
      .Parts = {model::NewToolResultJSONPart("c1", "", Json::array({1, 2}), false)}};
  // The missing name costs 0 and "{}" is 1 token, so the result costs max(1 + 32, 1) = 33.
  EXPECT_EQ(estimateMessageTokens(list), 33);

  // Without a message the event's text counts.
  EXPECT_EQ(estimatePromptEventTokens(TextEvent("", "user", "abcdefgh")), 2);
  // The text path has no minimum of 1, unlike estimateMessageTokens, so an empty event costs 0.
  EXPECT_EQ(estimatePromptEventTokens(Event{}), 0);
}

TEST(CompactionEstimateTest, EffectiveInputBudgetByWindow) {
  const CompactionConfig cfg = normalizeCompactionConfig({});
  const struct {
    std::int64_t window;
    std::int64_t budget;
  } cases[] = {{200000, 192952}, {128000, 120952}, {8000, 5000},
               {1000, 488},      {300, 44},        {200, 100}};
  // At 1000 both caps sit at their 256 floor: 1000 - 256 - 256 = 488. At 300, dropping the margin
  // leaves 300 - 256 = 44. At 200 both attempts are below 1, so the budget is half the window,
  // 100. At 8000 the quarter and eighth caps give 8000 - 2000 - 1000 = 5000. Both large windows
  // lose the same 7048, the configured reserve plus margin.
  for (const auto& c : cases) {
    EXPECT_EQ(effectiveInputBudget(c.window, cfg), c.budget) << c.window;
  }
}

TEST(CompactionEstimateTest, SnapshotEstimatesWithoutProviderCounts) {
  const std::vector<session::SharedEvent> events =
      session::ShareEvents({TextEvent("e1", "user", std::string(40, 'a')),
                            TextEvent("e2", "assistant", std::string(8, 'b'))});
  const compact::UsageSnapshot got =
      snapshotUsageWithResolvedWindow(events, 0, normalizeCompactionConfig({}));
  // 40 'a' cost 10 and 8 'b' cost 2, making 12. Window 0 takes the default window.
  EXPECT_EQ(got, (compact::UsageSnapshot{.TotalTokens = 12,
                                         .ContextWindowTokens = 200000,
                                         .EffectiveInputBudget = 192952,
                                         .Source = "estimated"}));
}

TEST(CompactionEstimateTest, SnapshotBuildsOnTheNewestProviderCount) {
  // e2 is an assistant message with its tool call e3; both carry the
  // response's usage and form one group. e4 is the tool's result.
  const Json meta = ResponseMeta(1000, 50, 1050);
  Event e2 = TextEvent("e2", "tool_call", std::string(40, 'b'), meta);
  Event e3 = TextEvent("e3", "tool_call", std::string(40, 'c'), meta);
  const std::vector<session::SharedEvent> events =
      session::ShareEvents({TextEvent("e1", "user", std::string(400, 'a'), ResponseMeta(10, 1, 11)),
                            e2, e3, TextEvent("e4", "tool_result", std::string(80, 'd'))});

  // Walking back, e4 has no meta, so e3's prompt-only 1000 is found first. Its group reaches back
  // to e2 but not to e1, whose counts differ.
  auto snapshot = latestProviderTokenSnapshot(events);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->tokens, 1000);
  EXPECT_EQ(snapshot->estimateFrom, 1u);  // the group's first event
  EXPECT_EQ(snapshot->asOfEventID, "e2");
  EXPECT_EQ(providerSnapshotGroupStart(events, 2), 1u);
  EXPECT_EQ(providerSnapshotGroupStart(events, 3), 3u);  // no usage, no group
  EXPECT_EQ(providerSnapshotGroupStart(events, 9), 9u);

  const compact::UsageSnapshot got =
      snapshotUsageWithResolvedWindow(events, 128000, normalizeCompactionConfig({}));
  // e2 and e3 cost 10 each and e4 costs 20, so 40 is estimated on top of the 1000.
  EXPECT_EQ(got, (compact::UsageSnapshot{.TotalTokens = 1000 + 10 + 10 + 20,
                                         .ContextWindowTokens = 128000,
                                         .EffectiveInputBudget = 120952,
                                         .EstimatedDeltaTokens = 40,
                                         .Source = "provider",
                                         .AsOfEventID = "e2"}));

  // A total-only count covers its own call: only what follows is estimated.
  std::vector<session::SharedEvent> total_only =
      session::ShareEvents({TextEvent("t1", "assistant", "x", Json{{"total_tokens", 1200}}),
                            TextEvent("t2", "user", std::string(12, 'u'))});
  const compact::UsageSnapshot total =
      snapshotUsageWithResolvedWindow(total_only, 0, normalizeCompactionConfig({}));
  // t1's total covers its own answer, so estimateFrom is 1 and only t2's 12 characters, 3 tokens,
  // are added.
  EXPECT_EQ(total.TotalTokens, 1203);
  EXPECT_EQ(total.EstimatedDeltaTokens, 3);
  EXPECT_EQ(total.AsOfEventID, "t1");

  // A count on an event without any id cannot be named: the walk goes on.
  total_only[0] =
      session::ShareEvent(TextEvent("", "assistant", "x", Json{{"total_tokens", 1200}}));
  // With a blank id both at the group start and on the event itself, t1 yields no snapshot, and no
  // older count exists, so the result is none.
  auto older = latestProviderTokenSnapshot(total_only);
  EXPECT_FALSE(older);
}

TEST(CompactionEstimateTest, SignatureSeparatesResponses) {
  EXPECT_EQ(providerSnapshotSignature(TextEvent("", "user", "x")), "");
  // ResponseMeta fills only the sdk map, so names and counts all come from there. In the next case
  // " top " is trimmed and beats p2, the model comes from sdk, the sdk prompt 5 replaces 9, the
  // missing completion is 0, and the top-level total 4 stays.
  EXPECT_EQ(providerSnapshotSignature(TextEvent("", "user", "x", ResponseMeta(1, 2, 3))),
            "p|m|1|2|3");
  // The top level's provider and model come first; the sdk usage's counts win.
  EXPECT_EQ(
      providerSnapshotSignature(TextEvent(
          "", "user", "x",
          Json{{"provider", " top "},
               {"prompt_tokens", 9},
               {"total_tokens", 4},
               {"nuvrel",
                {{"sdk",
                  {{"model", "m2"}, {"provider", "p2"}, {"usage", {{"prompt_tokens", 5}}}}}}}})),
      "top|m2|5|0|4");
}

TEST(CompactionEstimateTest, WindowComesFromTheModelWhenItReportsOne) {
  auto reporting = std::make_shared<testsupport::ScriptedLLM>(
      std::vector<testsupport::ScriptedRound>{},
      testsupport::ScriptedLLMOptions{.ContextWindowTokens = 64000});
  auto silent =
      std::make_shared<testsupport::ScriptedLLM>(std::vector<testsupport::ScriptedRound>{});
  // The scripted model configured with a window reports 64000; the one without, and a null model,
  // fall back to 1000.
  EXPECT_EQ(resolveContextWindowTokens(reporting, 1000), 64000);
  EXPECT_EQ(resolveContextWindowTokens(silent, 1000), 1000);
  EXPECT_EQ(resolveContextWindowTokens(nullptr, 1000), 1000);

  const CompactionConfig cfg = normalizeCompactionConfig({.DefaultContextWindowTokens = 8000});
  EXPECT_EQ(snapshotUsage({}, silent, cfg).ContextWindowTokens, 8000);
  // The reported 64000 overrides the 8000 default; less the same 7048 as the large windows, it
  // leaves 56952.
  EXPECT_EQ(snapshotUsage({}, reporting, cfg).EffectiveInputBudget, 56952);
}

TEST(CompactionEstimateTest, RetryWaitEndsWithItsContext) {
  // Zero and negative delays return Ok without sleeping.
  EXPECT_TRUE(sleepCompactionRetryDelay(base::Context(), std::chrono::nanoseconds(0)));
  EXPECT_TRUE(sleepCompactionRetryDelay(base::Context(), std::chrono::milliseconds(-5)));
  EXPECT_TRUE(sleepCompactionRetryDelay(base::Context(), std::chrono::milliseconds(1)));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  // The canceled context must end an hour-long wait with a Canceled error.
  auto slept = sleepCompactionRetryDelay(ctx, std::chrono::hours(1));
  ASSERT_FALSE(slept);
  EXPECT_TRUE(base::Is(slept.error(), base::Canceled));
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
