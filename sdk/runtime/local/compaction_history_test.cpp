/*
 * Tests the checkpoint engine's history helpers against hand-built events. It covers which user
 * inputs a checkpoint keeps word for word and how the oldest is cut, and how the summary note is
 * shortened to line and byte limits. It also checks the overlay events that replace compacted
 * history, and how that history is fitted into a model's input budget. The last tests cover where
 * compactable events begin after a checkpoint and the fields and `_meta` of the checkpoint event
 * itself.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/text/utf8.h"
#include "sdk/runtime/local/compaction_internal.h"
#include "tests/support/scripted_llm.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using base::Json;
using session::Event;

// Sets both the message and the plain Text to the same string, so `EventText` and token estimates
// see identical content.
Event User(std::string id, std::string text) {
  return Event{.ID = std::move(id),
               .Type = session::kEventTypeUser,
               .Message = model::NewTextMessage(model::kRoleUser, text),
               .Text = text};
}

Event Assistant(std::string id, std::string text) {
  return Event{.ID = std::move(id),
               .Type = session::kEventTypeAssistant,
               .Message = model::NewTextMessage(model::kRoleAssistant, text),
               .Text = text};
}

// Reduces events to their display texts so whole sequences can be compared in one assertion.
std::vector<std::string> Texts(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(session::EventText(e));
  return out;
}

// Each line ends in a line feed, so Lines(12) followed by "..." puts the ellipsis on its own line,
// as the shortened summary does.
std::string Lines(int n, std::string_view prefix = "line ") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::string(prefix) + std::to_string(i) + "\n";
  return out;
}

// The scripted model has no rounds; it only supplies the context window from which the input
// budget is derived.
std::shared_ptr<testsupport::ScriptedLLM> ModelWithWindow(std::int64_t window) {
  return std::make_shared<testsupport::ScriptedLLM>(
      std::vector<testsupport::ScriptedRound>{},
      testsupport::ScriptedLLMOptions{.ContextWindowTokens = window});
}

TEST(CompactionHistoryTest, RetainsTheNewestInputsAndCutsTheOldestToWhatIsLeft) {
  // The text is 100000 characters, about 25000 estimated tokens, with distinct first and last
  // characters so the kept head and tail can be checked.
  const std::string big = "H" + std::string(99998, 'x') + "T";
  const std::vector<Event> compactable = {User("u1", big), Assistant("a1", "done"),
                                          User("u2", std::string(40, 'b')),
                                          User("u3", std::string(40, 'c')), Assistant("a2", "ok")};
  // The walk goes newest first: u3 and u2 cost 10 tokens each (40 characters / 4), leaving 19980
  // tokens for u1, which is cut rather than skipped. Assistant events are never retained.
  const retainedSelection got = selectRetainedUserInputs(compactable, 20000);
  ASSERT_EQ(got.inputs.size(), 3u);
  EXPECT_EQ(got.positions, (std::set<std::size_t>{0, 2, 3}));
  EXPECT_EQ(got.inputs[0].index, 0u);
  const std::string& cut = got.inputs[0].text;
  // The 19980 tokens left become 4 × 19980 = 79920 code points, including the ellipsis.
  EXPECT_EQ(cut.size(), 4u * 19980);
  EXPECT_EQ(cut.substr(0, 2), "Hx");
  EXPECT_EQ(cut.substr(cut.size() - 2), "xT");
  // The head takes half the allowance (39960 code points), then "..." and a 39957-code-point tail:
  // 39960 + 3 + 39957 = 79920.
  EXPECT_EQ(cut.substr(39960, 3), "...");
  EXPECT_EQ(got.inputs[1].text, std::string(40, 'b'));
  EXPECT_EQ(got.inputs[2].text, std::string(40, 'c'));
  // The summary covers the rest; the cut input survives only in its cut form.
  EXPECT_EQ(Texts(dropSelectedEvents(compactable, got.positions)),
            (std::vector<std::string>{"done", "ok"}));
  // An empty position set drops nothing.
  EXPECT_EQ(Texts(dropSelectedEvents(compactable, {})).size(), 5u);
}

TEST(CompactionHistoryTest, RetentionLimits) {
  const std::vector<Event> long_input = {User("u1", "abcdefghijklmnopqrstuvwxyz")};
  // A limit of 2 tokens allows 8 code points. That is under the 13 at which a tail is added, so
  // only the head remains.
  const retainedSelection two = selectRetainedUserInputs(long_input, 2);
  ASSERT_EQ(two.inputs.size(), 1u);
  EXPECT_EQ(two.inputs[0].text, "abcdefgh");

  // With no budget nothing is kept, not even a cut input.
  EXPECT_TRUE(selectRetainedUserInputs(long_input, 0).inputs.empty());

  // A pasted checkpoint is no input to keep; the walk goes past it.
  const std::vector<Event> pasted = {User("u1", "keep me"),
                                     User("u2", "context checkpoint\nObjective: x")};
  // The newer input begins with "context checkpoint" and counts as a summary whatever its case, so
  // it is skipped and position 1 stays compactable.
  const retainedSelection got = selectRetainedUserInputs(pasted, 100);
  ASSERT_EQ(got.inputs.size(), 1u);
  EXPECT_EQ(got.inputs[0].text, "keep me");
  EXPECT_EQ(got.positions, (std::set<std::size_t>{0}));

  // An input that uses the limit up exactly ends the walk.
  const std::vector<Event> exact = {User("u1", "older"), User("u2", "abcd")};
  // "abcd" is exactly 1 token. Nothing is left after it, so "older" is neither kept nor cut to an
  // empty string.
  EXPECT_EQ(retainedTexts(selectRetainedUserInputs(exact, 1)), (std::vector<std::string>{"abcd"}));
}

// Each case's budget is in tokens and allows 4 × budget code points of the trimmed text.
TEST(CompactionHistoryTest, TruncationCountsCodePoints) {
  const struct {
    const char* name;
    std::string text;
    std::int64_t budget;
    std::string want;
  } cases[] = {
      {"fits", "  short  ", 2, "short"},
      {"head only up to 12", "abcdefghijklmnop", 3, "abcdefghijkl"},
      {"head and tail", std::string(20, 'a') + std::string(20, 'z'), 4,
       std::string(8, 'a') + "..." + std::string(5, 'z')},
      {"three-byte characters", std::string("€€€€€€€€€€€€€€€€€€€€"), 4,
       std::string("€€€€€€€€...€€€€€")},
      {"two-byte head", std::string("éééééééééé"), 2, std::string("éééééééé")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncateRetainedUserInput(c.text, c.budget), c.want) << c.name;
  }
}

TEST(CompactionHistoryTest, ReplacementSummaryShortensTheBodyStepByStep) {
  const std::string note =
      "CONTEXT CHECKPOINT\nObjective: ship it\nNext action: run tests\n\n" + Lines(20);
  const std::string head = "CONTEXT CHECKPOINT\nObjective: ship it\nNext action: run tests";

  // The 12-line limit binds before the 480-byte one, since 12 "line N" lines take well under 480
  // bytes. The dropped lines show as a trailing "...".
  EXPECT_EQ(replacementHistorySummaryTextWithLimits(note, 480, 12),
            head + "\n\n" + Lines(12) + "...");
  EXPECT_EQ(replacementHistorySummaryTextWithLimits(note, 240, 6),
            head + "\n\n" + Lines(6) + "...");
  // With no room for a body, only the header and anchor lines remain, with no ellipsis.
  EXPECT_EQ(replacementHistorySummaryTextWithLimits(note, 0, 0), head);

  // A body that fits whole gets no "...".
  EXPECT_EQ(replacementHistorySummaryTextWithLimits("just this", 480, 12),
            "CONTEXT CHECKPOINT\n\njust this");
  // A blank note yields an empty string rather than a bare header.
  EXPECT_EQ(replacementHistorySummaryTextWithLimits("  ", 480, 12), "");

  // A first line longer than the limit is cut to its first characters.
  const std::string wide(600, 'w');
  // A single line of 600 characters is cut to its first 480, and "..." follows on a new line.
  EXPECT_EQ(replacementHistorySummaryTextWithLimits(wide, 480, 12),
            "CONTEXT CHECKPOINT\n\n" + std::string(480, 'w') + "\n...");
  const std::string euros = base::ReplaceAll(std::string(500, 'e'), "e", "€");
  const std::string cut = replacementHistorySummaryTextWithLimits(euros, 480, 12);
  // The cut of a first line counts code points: 480 € are kept, 1440 bytes, beyond the 480-byte
  // budget of whole lines.
  EXPECT_EQ(base::RuneCount(cut), base::RuneCount("CONTEXT CHECKPOINT\n\n\n...") + 480);

  // The byte budget counts each joining line feed.
  EXPECT_EQ(trimReplacementSummaryBody({"aaaa", "bbbb", "cccc"}, 9, 12), "aaaa\nbbbb\n...");
  // The blank line is skipped and costs nothing, so both real lines fit and no "..." is added.
  EXPECT_EQ(trimReplacementSummaryBody({"aaaa", " ", "bbbb"}, 9, 12), "aaaa\nbbbb");
}

TEST(CompactionHistoryTest, ReplacementHistoryEvents) {
  const std::vector<Event> history =
      buildReplacementHistoryWithLimits("Objective: x\nbody", {"first", "second"}, 480, 12);
  ASSERT_EQ(history.size(), 3u);
  for (const Event& e : history) {
    EXPECT_EQ(e.Type, "user");
    EXPECT_EQ(e.Visibility, "overlay");
    EXPECT_EQ(e.Actor, (session::ActorRef{.Kind = "user", .Name = "user"}));
    ASSERT_TRUE(e.Message);
    EXPECT_EQ(e.Message->Role, "user");
    EXPECT_EQ(e.Message->TextContent(), e.Text);
  }
  EXPECT_EQ(Texts(history), (std::vector<std::string>{"first", "second",
                                                      "CONTEXT CHECKPOINT\nObjective: x\n\nbody"}));
  // Retained inputs carry a user_message_chunk update with their text; the summary event carries
  // no protocol data at all.
  ASSERT_TRUE(history[0].Protocol && history[0].Protocol->Update);
  EXPECT_EQ(history[0].Protocol->Method, "");
  EXPECT_EQ(history[0].Protocol->Update->SessionUpdate, "user_message_chunk");
  EXPECT_EQ(*history[0].Protocol->Update->Content, session::TextContentObject("first"));
  EXPECT_FALSE(history[2].Protocol);

  // No note and no inputs give an empty history, not a header-only summary.
  EXPECT_TRUE(buildReplacementHistoryWithLimits("", {}, 480, 12).empty());
}

TEST(CompactionHistoryTest, FittingDropsTheOldestInputsThenShortensTheSummary) {
  // Twelve lines of 30 'n' plus a number, about 390 bytes with the header: roughly 100 estimated
  // tokens.
  const std::string note = "CONTEXT CHECKPOINT\n\n" + Lines(12, std::string(30, 'n'));
  const std::vector<std::string> retained = {std::string(400, 'a'), std::string(40, 'b')};
  // Window 1000: input budget 488 tokens.
  checkpointEngine engine({});
  const compact::Request request{.Model = ModelWithWindow(1000)};

  // The full summary (about 100 tokens) and both inputs (110) fit.
  auto all = engine.fitReplacementHistoryToBudget(note, retained, request);
  EXPECT_EQ(all.inputs, retained);
  EXPECT_EQ(all.history.size(), 3u);

  // A pending input of 300 tokens: the oldest input goes first.
  compact::Request pending = request;
  // 1200 characters are 300 tokens. 100 + 110 + 300 exceeds 488, but dropping the 400-character
  // oldest input (100 tokens) leaves 410.
  pending.PendingEvents = session::ShareEvents({User("", std::string(1200, 'p'))});
  auto fewer = engine.fitReplacementHistoryToBudget(note, retained, pending);
  EXPECT_EQ(fewer.inputs, (std::vector<std::string>{std::string(40, 'b')}));
  ASSERT_EQ(fewer.history.size(), 2u);
  EXPECT_EQ(fewer.history[1].Text, base::TrimSpace(note));

  // 400 tokens: not even the full summary alone fits, the shorter one with
  // the newest input does.
  pending.PendingEvents = session::ShareEvents({User("", std::string(1600, 'p'))});
  auto shorter = engine.fitReplacementHistoryToBudget(note, retained, pending);
  EXPECT_EQ(shorter.inputs, (std::vector<std::string>{std::string(40, 'b')}));
  ASSERT_EQ(shorter.history.size(), 2u);
  EXPECT_EQ(shorter.history[1].Text,
            "CONTEXT CHECKPOINT\n\n" + Lines(6, std::string(30, 'n')) + "...");

  // Nothing fits: the smallest candidate, the header alone and no inputs.
  pending.PendingEvents = session::ShareEvents({User("", std::string(4000, 'p'))});
  auto smallest = engine.fitReplacementHistoryToBudget(note, retained, pending);
  EXPECT_TRUE(smallest.inputs.empty());
  EXPECT_EQ(Texts(smallest.history), (std::vector<std::string>{"CONTEXT CHECKPOINT"}));
}

// The compactable events of stored events, as copies.
std::vector<Event> Compactable(std::vector<Event> events) {
  // `compactableEvents` works on shared events, so the test shares its values going in and clones
  // the result out for comparison by value.
  return session::CloneEvents(compactableEvents(session::ShareEvents(std::move(events))));
}

TEST(CompactionHistoryTest, CompactableEventsStartAfterTheLatestCheckpoint) {
  // The prompt starts with the checkpoint's replacement history (overlays)...
  Event replaced = buildCompactEvent(
      "CONTEXT CHECKPOINT\n\nold", session::Session{},
      {.Revision = 1, .ReplacementHistory = {User("", "kept"), User("", "summary")}});
  Event overlay = User("o1", "overlay");
  overlay.Visibility = session::kVisibilityOverlay;
  // Everything up to and including the checkpoint is dropped, and so is the overlay after it; only
  // the canonical events that follow remain.
  EXPECT_EQ(Texts(Compactable({User("u1", "before"), replaced, User("u2", "after"), overlay,
                               Assistant("a1", "answer")})),
            (std::vector<std::string>{"after", "answer"}));

  // ...or with its retained inputs (marked in `_meta`) and the checkpoint itself.
  Event retained = buildCompactEvent("CONTEXT CHECKPOINT\n\nold", session::Session{},
                                     {.Revision = 1, .RetainedUserInputs = {"kept"}});
  // The prompt from the latest checkpoint is the retained input "kept", the checkpoint, then
  // "after".
  ASSERT_EQ(
      compact::PromptEventsFromLatestCompact(session::ShareEvents({retained, User("u2", "after")}))
          .size(),
      3u);
  // The retained inputs ahead of the checkpoint are not compacted again; only "after" is.
  EXPECT_EQ(Texts(Compactable({User("u1", "before"), retained, User("u2", "after")})),
            (std::vector<std::string>{"after"}));

  // Without any checkpoint, every event is compactable.
  EXPECT_EQ(Texts(Compactable({User("u1", "a"), Assistant("a1", "b")})),
            (std::vector<std::string>{"a", "b"}));
}

TEST(CompactionHistoryTest, CheckpointEvent) {
  session::Session header;
  header.SessionID = "s1";
  header.Controller = {.Kind = "kernel", .ControllerID = "kernel-1"};
  const compact::CompactEventData data{.Revision = 2,
                                       .SummarizedThroughID = " e9 ",
                                       .Generator = "model_markdown",
                                       .Trigger = "manual",
                                       .RetainedUserInputs = {"a", " a ", ""}};
  // The code fence is removed and the missing header is added, as the expected Text shows.
  const Event event = buildCompactEvent("```\nthe note\n```", header, data);
  EXPECT_EQ(event.Type, "compact");
  EXPECT_EQ(event.Visibility, "canonical");
  EXPECT_EQ(event.Actor, (session::ActorRef{.Kind = "system", .Name = "runtime"}));
  ASSERT_TRUE(event.Scope);
  EXPECT_EQ(event.Scope->TurnID, "");
  EXPECT_EQ(event.Scope->Controller.ID, "kernel-1");
  EXPECT_EQ(event.Text, "CONTEXT CHECKPOINT\n\nthe note");
  ASSERT_TRUE(event.Message);
  EXPECT_EQ(event.Message->Role, "user");
  ASSERT_TRUE(event.Protocol && event.Protocol->Update);
  EXPECT_EQ(event.Protocol->Method, "nuvrel/context_checkpoint");
  EXPECT_EQ(event.Protocol->Update->SessionUpdate, "compact");
  EXPECT_EQ(*event.Protocol->Update->Content, session::TextContentObject(event.Text));
  // Retained inputs are trimmed, and the duplicate and the empty one are dropped, leaving ["a"].
  // The summarized-through id is trimmed too.
  EXPECT_EQ(
      base::MustMarshal(event.Meta.Get()),
      R"({"compact":{"revision":2,"summarized_through_id":"e9","generator":"model_markdown","trigger":"manual","retained_user_inputs":["a"]}})");
  // The event is left unstored, so id, session id and time stay empty.
  EXPECT_TRUE(event.ID.empty() && event.SessionID.empty() && event.Time.IsZero());
  EXPECT_EQ(compactTextFromEvent(&event), event.Text);
  EXPECT_EQ(compactTextFromEvent(nullptr), "");

  // Ids are trimmed, and blank ones are skipped, so the newest event with a real id, " e1 ", gives
  // "e1".
  EXPECT_EQ(lastEventID({User(" e1 ", "x"), User("", "y"), User("  ", "z")}), "e1");
  EXPECT_EQ(lastEventID({}), "");
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
