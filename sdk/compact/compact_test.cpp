#include "sdk/compact/compact.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "sdk/model/message.h"

namespace nuvrel::sdk::compact {
namespace {

using base::Json;
using session::Event;

Event User(const std::string& id, const std::string& text) {
  return Event{.ID = id,
               .Type = session::kEventTypeUser,
               .Message = model::NewTextMessage(model::kRoleUser, text),
               .Text = text};
}

Event Assistant(const std::string& id, const std::string& text) {
  return Event{.ID = id,
               .Type = session::kEventTypeAssistant,
               .Message = model::NewTextMessage(model::kRoleAssistant, text),
               .Text = text};
}

// A checkpoint as the compaction engine builds it, passed through the stored
// form so that its data is read back from JSON as the runtime reads it.
Event Checkpoint(const std::string& id, const CompactEventData& data) {
  Event e{
      .ID = id,
      .Type = session::kEventTypeCompact,
      .Visibility = session::kVisibilityCanonical,
      .Actor = {.Kind = "system", .Name = "runtime"},
      .Message = model::NewTextMessage(model::kRoleUser, "summary"),
      .Protocol =
          session::EventProtocol{
              .Method = session::kMethodContextCheckpoint,
              .Update = session::ProtocolUpdate{.SessionUpdate = session::kUpdateCompact,
                                                .Content = session::TextContentObject("summary")}},
      .Text = "summary",
      .Meta = Json{{kMetaKey, CompactEventDataValue(data)}}};
  Event stored;
  EXPECT_TRUE(session::FromJson(session::ToJson(e), stored));
  return stored;
}

// The prompt of stored events, as copies.
std::vector<Event> Prompt(std::vector<Event> events) {
  return session::CloneEvents(
      PromptEventsFromLatestCompact(session::ShareEvents(std::move(events))));
}

std::optional<LatestCompact> Latest(std::vector<Event> events) {
  return LatestCompactEvent(session::ShareEvents(std::move(events)));
}

// Each prompt event as "<id or type>:<visibility>:<text>".
std::vector<std::string> Describe(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) {
    out.push_back((e.ID.empty() ? "(" + e.Type + ")" : e.ID) + ":" + e.Visibility + ":" +
                  session::EventText(e));
  }
  return out;
}

TEST(CompactTest, PromptSelectionAfterTheLatestCheckpoint) {
  const Event early_user = User("e1", "first question");
  const Event early_answer = Assistant("e2", "first answer");
  const Event late_user = User("e4", "next question");
  const Event ui{.ID = "u", .Visibility = session::kVisibilityUIOnly, .Text = "chunk"};
  const Event notice{.ID = "n", .Meta = Json{{"notice_level", "warn"}, {"notice_text", "x"}}};
  const Event overlay{.ID = "o", .Visibility = session::kVisibilityOverlay, .Text = "overlay"};

  const std::vector<Event> history = {
      User("h1", "old question"),
      Event{.ID = "h-ui", .Visibility = session::kVisibilityUIOnly, .Text = "dropped"},
      Event{.ID = "h2",
            .Type = session::kEventTypeAssistant,
            .Scope = session::EventScope{.TurnID = "t"},
            .Text = "old answer",
            .Meta = Json{{"nuvrel", 1}}},
      Event{.ID = "h3", .Visibility = session::kVisibilityCanonical, .Text = "plain"},
  };

  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"retained inputs, then the checkpoint, then what follows",
       {early_user, early_answer,
        Checkpoint("e3", {.RetainedUserInputs = {"keep one", "keep two"}}), late_user},
       {"(user):overlay:keep one", "(user):overlay:keep two", "e3:canonical:summary",
        "e4::next question"}},
      {"a replacement history stands in for the checkpoint",
       {early_user, early_answer,
        Checkpoint("e3", {.RetainedUserInputs = {"ignored"}, .ReplacementHistory = history}),
        late_user},
       {"(user):overlay:old question", "(assistant):overlay:old answer", "(custom):canonical:plain",
        "e4::next question"}},
      {"no checkpoint: every visible event",
       {early_user, ui, notice, overlay, early_answer},
       {"e1::first question", "o:overlay:overlay", "e2::first answer"}},
      {"a checkpoint without data starts the prompt",
       {early_user, Event{.ID = "c", .Type = session::kEventTypeCompact, .Text = "s"}, ui,
        late_user},
       {"c::s", "e4::next question"}},
      {"the latest checkpoint wins",
       {Checkpoint("c1", {.RetainedUserInputs = {"old"}}), early_user,
        Checkpoint("c2", {.Revision = 2}), late_user},
       {"c2:canonical:summary", "e4::next question"}},
      {"a checkpoint hidden from the agent is not one",
       {early_user,
        Event{.ID = "c",
              .Type = session::kEventTypeCompact,
              .Visibility = session::kVisibilityMirror},
        late_user},
       {"e1::first question", "e4::next question"}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(Prompt(c.events)), c.want) << c.name;
    PromptFold fold;
    for (const session::SharedEvent& e : session::ShareEvents(c.events)) fold.Add(e);
    EXPECT_EQ(Describe(session::CloneEvents(fold.Events())), c.want) << c.name << ", one at a time";
  }
}

TEST(CompactTest, ReplacementHistoryIsStrippedAndReplayedAsInput) {
  const std::vector<Event> history = {
      Event{.ID = "h1",
            .SessionID = "s",
            .Type = session::kEventTypeAssistant,
            .Scope = session::EventScope{.TurnID = "t"},
            .Notice = session::EventNotice{.Text = "view"},
            .Text = "answer"},
      Event{.ID = "h2", .Message = model::NewTextMessage(model::kRoleUser, "from message")},
      Event{.ID = "h3", .Visibility = session::kVisibilityMirror, .Text = "dropped"},
  };
  auto data = CompactEventDataFromEvent(Checkpoint("c", {.ReplacementHistory = history}));
  ASSERT_TRUE(data.has_value());
  ASSERT_EQ(data->ReplacementHistory.size(), 2u);
  for (const Event& e : data->ReplacementHistory) {
    EXPECT_EQ(e.ID, "");
    EXPECT_EQ(e.SessionID, "");
    EXPECT_FALSE(e.Scope.has_value());
    EXPECT_TRUE(e.Meta.IsAbsent());
    EXPECT_EQ(e.Visibility, session::kVisibilityOverlay);
  }

  // Normalised directly (as in memory), an assistant text without payload is
  // replayed as user input, and a message's text fills Text.
  const CompactEventData direct{.ReplacementHistory = history};
  const Json value = CompactEventDataValue(direct);
  EXPECT_EQ(
      base::Marshal(value["replacement_history"]).value_or(""),
      R"([{"type":"assistant","visibility":"overlay","time":"0001-01-01T00:00:00Z","actor":{},"protocol":{"method":"session/update","update":{"sessionUpdate":"user_message_chunk","content":{"text":"answer","type":"text"}}}},{"type":"user","visibility":"overlay","time":"0001-01-01T00:00:00Z","actor":{},"protocol":{"method":"session/update","update":{"sessionUpdate":"user_message_chunk","content":{"text":"from message","type":"text"}}}}])");
}

TEST(CompactTest, ReadingCheckpointData) {
  const CompactEventData full{
      .Revision = 3,
      .SummarizedThroughID = " e9 ",
      .Generator = "model_markdown",
      .Trigger = " manual ",
      .RetainedUserInputs = {"  ", "fix the bug", " fix the bug ", "then test"},
      .TotalTokens = 1200,
      .ContextWindowTokens = 200000};
  auto data = CompactEventDataFromEvent(Checkpoint("c", full));
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, (CompactEventData{.Revision = 3,
                                     .SummarizedThroughID = "e9",
                                     .Generator = "model_markdown",
                                     .Trigger = "manual",
                                     .RetainedUserInputs = {"fix the bug", "then test"},
                                     .TotalTokens = 1200,
                                     .ContextWindowTokens = 200000}));

  struct Case {
    const char* name;
    Event event;
    std::optional<CompactEventData> want;
  };
  const Case cases[] = {
      {"no _meta", Event{.Type = session::kEventTypeCompact}, std::nullopt},
      {"no compact key", Event{.Meta = Json{{"other", 1}}}, std::nullopt},
      {"not an object", Event{.Meta = Json{{kMetaKey, "text"}}}, std::nullopt},
      {"revision as text is dropped, the rest kept",
       Event{.Meta = Json{{kMetaKey,
                           {{"revision", "4"}, {"trigger", "overflow_recovery"}, {"extra", 1}}}}},
       CompactEventData{.Trigger = "overflow_recovery"}},
      {"retained marker", Event{.Meta = Json{{kMetaKey, {{"retained", true}}}}},
       CompactEventData{}},
  };
  for (const Case& c : cases) EXPECT_EQ(CompactEventDataFromEvent(c.event), c.want) << c.name;
  EXPECT_EQ(CompactEventDataFromEvent(nullptr), std::nullopt);

  const Json empty = CompactEventDataValue({});
  EXPECT_TRUE(empty.is_object());
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(
      base::Marshal(CompactEventDataValue(full)).value_or(""),
      R"({"revision":3,"summarized_through_id":"e9","generator":"model_markdown","trigger":"manual","retained_user_inputs":["fix the bug","then test"],"total_tokens":1200,"context_window_tokens":200000})");
}

TEST(CompactTest, RetainedInputEventsAreOverlayUserInput) {
  const auto prompt = PromptEventsFromLatestCompact(
      {session::ShareEvent(Checkpoint("c", {.RetainedUserInputs = {"keep"}}))});
  ASSERT_EQ(prompt.size(), 2u);
  const Event& retained = *prompt[0];
  EXPECT_EQ(retained.Type, session::kEventTypeUser);
  EXPECT_EQ(retained.Visibility, session::kVisibilityOverlay);
  EXPECT_EQ(retained.Actor, (session::ActorRef{.Kind = "user", .Name = "user"}));
  ASSERT_TRUE(retained.Message.has_value());
  EXPECT_EQ(retained.Message->Role, model::kRoleUser);
  EXPECT_EQ(retained.Message->TextContent(), "keep");
  EXPECT_EQ(retained.Text, "keep");
  ASSERT_TRUE(retained.Protocol && retained.Protocol->Update);
  EXPECT_EQ(retained.Protocol->Method, "");
  EXPECT_EQ(retained.Protocol->Update->SessionUpdate, session::kUpdateUserMessageChunk);
  EXPECT_EQ(retained.Meta.Get(), (Json{{"compact", {{"retained", true}}}}));
  EXPECT_TRUE(session::IsTransient(retained)) << "retained inputs are never stored";
  EXPECT_TRUE(session::IsInvocationVisibleEvent(retained));
}

// The stored events of a prompt are the same shared events, not copies.
TEST(CompactTest, ThePromptSharesTheStoredEvents) {
  const std::vector<session::SharedEvent> stored = session::ShareEvents(
      {User("e1", "q"), Checkpoint("c", {.RetainedUserInputs = {"keep"}}), User("e2", "next")});
  const auto prompt = PromptEventsFromLatestCompact(stored);
  ASSERT_EQ(prompt.size(), 3u);
  EXPECT_NE(prompt[0], stored[0]) << "the retained input is made for the prompt";
  EXPECT_EQ(prompt[1], stored[1]);
  EXPECT_EQ(prompt[2], stored[2]);
}

TEST(CompactTest, LatestCompactEvent) {
  EXPECT_EQ(Latest({User("e1", "q")}), std::nullopt);
  auto latest = Latest({Checkpoint("c1", {.Revision = 1}), User("e1", "q"),
                        Checkpoint("c2", {.Revision = 2}), User("e2", "q")});
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->Event.ID, "c2");
  EXPECT_EQ(latest->Data.Revision, 2);

  auto unreadable = Latest({Event{.ID = "c", .Type = session::kEventTypeCompact}, User("e", "q")});
  ASSERT_TRUE(unreadable.has_value());
  EXPECT_EQ(unreadable->Event.ID, "c");
  EXPECT_EQ(unreadable->Data, CompactEventData{});
}

TEST(CompactTest, UsageSnapshotJson) {
  const UsageSnapshot usage{.TotalTokens = 900,
                            .ContextWindowTokens = 1000,
                            .EffectiveInputBudget = 800,
                            .EstimatedDeltaTokens = 40,
                            .Source = kUsageSourceProvider,
                            .AsOfEventID = "event-7"};
  const Json json = ToJson(usage);
  EXPECT_EQ(
      base::Marshal(json).value_or(""),
      R"({"total_tokens":900,"context_window_tokens":1000,"effective_input_budget":800,"estimated_delta_tokens":40,"source":"provider","as_of_event_id":"event-7"})");
  UsageSnapshot back;
  ASSERT_TRUE(FromJson(json, back));
  EXPECT_EQ(back, usage);
  EXPECT_EQ(base::Marshal(ToJson(UsageSnapshot{})).value_or(""), "{}");
  EXPECT_FALSE(FromJson(Json{{"total_tokens", "x"}}, back));
  EXPECT_EQ(back, usage) << "a failed decode leaves the record alone";
}

}  // namespace
}  // namespace nuvrel::sdk::compact
