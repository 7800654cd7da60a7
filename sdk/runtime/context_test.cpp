/*
 * Tests for NewContext and NewReadonlyState. They check that the context copies the caller's
 * session and state and keeps its own list of event handles, and that each read hands out a fresh
 * copy. They also cover how At treats indices outside the events, that All stops when the consumer
 * declines and outlives its context, that cancellation, deadline and values come from the given
 * base context, and how absent, non-object and null-valued state maps read.
 */
#include "sdk/runtime/context.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sdk/model/message.h"

namespace nuvrel::sdk::runtime {
namespace {

using base::Json;

session::Event TextEvent(std::string id, std::string text) {
  return session::Event{.ID = std::move(id),
                        .Type = session::kEventTypeUser,
                        .Message = model::NewTextMessage(model::kRoleUser, text),
                        .Meta = Json{{"n", 1}}};
}

ContextSpec FullSpec() {
  session::Session s;
  // Padded with spaces, so the trimming done by the session clone shows in what the context hands
  // back.
  s.SessionID = " s-1 ";
  s.Title = " A title ";
  s.Metadata = Json{{"k", "v"}};
  return ContextSpec{
      .Session = s,
      .Events = session::ShareEvents({TextEvent("e1", "one"), TextEvent("e2", "two")}),
      .State = Json{{"plugin.current_mode_id", "plan"}, {"empty", nullptr}},
      .Overlay = true};
}

TEST(RunContextTest, CopiesWhatItIsGiven) {
  ContextSpec spec = FullSpec();
  auto ctx = NewContext(spec);

  // Changing the caller's records afterwards does not reach the context; the
  // events themselves are shared and never change.
  spec.Session.Title = "changed";
  // Replaces a handle and drops another in the caller's vector; the context holds its own vector,
  // so it still has e1 and e2.
  spec.Events[0] = session::ShareEvent(TextEvent("changed", "changed"));
  spec.Events.pop_back();
  // Changes the caller's state map after building; the context's copy still says plan.
  spec.State.Mutable()["plugin.current_mode_id"] = "changed";

  const session::Session s = ctx->Session();
  EXPECT_EQ(s.SessionID, "s-1");  // copied with the session clone's trimming
  EXPECT_EQ(s.Title, "A title");
  EXPECT_TRUE(ctx->Overlay());
  ASSERT_EQ(ctx->Events()->Len(), 2);
  EXPECT_EQ(ctx->Events()->At(0)->ID, "e1");
  EXPECT_EQ(ctx->ReadonlyState()->Lookup("plugin.current_mode_id"), Json("plan"));
}

TEST(RunContextTest, EveryReadHandsOutAFreshCopy) {
  auto ctx = NewContext(FullSpec());

  session::Session s = ctx->Session();
  s.Title = "mine";
  s.Metadata.Mutable()["k"] = "mine";
  EXPECT_EQ(ctx->Session().Title, "A title");
  EXPECT_EQ(ctx->Session().Metadata.Get(), (Json{{"k", "v"}}));

  auto events = ctx->Events();
  session::Event e = *events->At(1);
  e.ID = "mine";
  // The change reaches into the message's parts and the meta map, so equal values read afterwards
  // show At cloned those too.
  e.Message->Parts[0].Text->Text = "mine";
  e.Meta.Mutable()["n"] = 2;
  const session::Event again = *events->At(1);
  EXPECT_EQ(again.ID, "e2");
  EXPECT_EQ(again.Message->TextContent(), "two");
  EXPECT_EQ(again.Meta.Get(), (Json{{"n", 1}}));

  Json snapshot = ctx->ReadonlyState()->Snapshot();
  // Snapshot hands out a copy, so editing it leaves the state unchanged.
  snapshot["plugin.current_mode_id"] = "mine";
  EXPECT_EQ(ctx->ReadonlyState()->Snapshot()["plugin.current_mode_id"], "plan");
}

TEST(RunContextTest, EventPositions) {
  auto events = NewContext(FullSpec())->Events();
  struct Case {
    std::int64_t index;
    const char* want_id;  // null: absent
  };
  // -1 and 2 lie just outside the two events, and 100 is far past them; each must be absent rather
  // than fail.
  const Case cases[] = {{-1, nullptr}, {0, "e1"}, {1, "e2"}, {2, nullptr}, {100, nullptr}};
  for (const Case& c : cases) {
    auto e = events->At(c.index);
    if (c.want_id == nullptr) {
      EXPECT_FALSE(e.has_value()) << c.index;
    } else {
      ASSERT_TRUE(e.has_value()) << c.index;
      EXPECT_EQ(e->ID, c.want_id);
    }
  }

  // An empty spec gives an empty event list rather than none.
  EXPECT_EQ(NewContext(ContextSpec{})->Events()->Len(), 0);
  EXPECT_FALSE(NewContext(ContextSpec{})->Events()->At(0).has_value());
}

TEST(RunContextTest, TheSharedEventsAreTheOnesGiven) {
  ContextSpec spec = FullSpec();
  // The null handle sits between the two events, so the second shared handle must be the spec's
  // third one.
  spec.Events.insert(spec.Events.begin() + 1, nullptr);
  const auto events = NewContext(spec)->Events();
  ASSERT_EQ(events->Len(), 2) << "a null handle is no event";
  ASSERT_EQ(events->Shared().size(), 2u);
  EXPECT_EQ(events->Shared()[0], spec.Events[0]);
  EXPECT_EQ(events->Shared()[1], spec.Events[2]);
}

TEST(RunContextTest, AllStopsWhenTheConsumerDeclinesAndOutlivesTheContext) {
  base::Seq<session::Event> all;
  {
    auto ctx = NewContext(FullSpec());
    // The context is gone when the block ends; the sequence still runs because it holds the event
    // vector itself.
    all = ctx->Events()->All();
  }
  std::vector<std::string> seen;
  all([&](session::Event e) {
    seen.push_back(e.ID);
    e.ID = "changed";  // the consumer's copy
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"e1", "e2"}));

  seen.clear();
  all([&](session::Event e) {
    seen.push_back(e.ID);
    // Declining at the first event ends the walk there.
    return false;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"e1"});
}

TEST(RunContextTest, CancellationComesFromTheGivenContext) {
  // Without one, the context never ends.
  auto plain = NewContext(ContextSpec{});
  EXPECT_FALSE(plain->Done());
  EXPECT_FALSE(plain->Err());
  EXPECT_FALSE(plain->Deadline().has_value());
  // Waiting a millisecond times out, since a background context never ends.
  EXPECT_FALSE(plain->Ctx().WaitFor(std::chrono::milliseconds(1)));

  static const base::ContextKey<std::string> kKey{"who"};
  // The parent carries a value and an hour's deadline; cancel ends it long before that.
  auto [parent, cancel] = base::WithTimeout(
      base::WithValue(base::Context(), kKey, std::string("gateway")), std::chrono::hours(1));
  auto ctx = NewContext(ContextSpec{.Context = parent});
  EXPECT_TRUE(ctx->Deadline().has_value());
  ASSERT_NE(ctx->Value(kKey), nullptr);
  EXPECT_EQ(*ctx->Value(kKey), "gateway");
  EXPECT_FALSE(ctx->Done());

  cancel();
  EXPECT_TRUE(ctx->Done());
  // Once cancelled, the error is Canceled and not a deadline error.
  EXPECT_TRUE(base::Is(ctx->Err(), base::Canceled));
}

TEST(ReadonlyStateTest, AbsentAndPresentMaps) {
  struct Case {
    const char* name;
    Json state;
    Json want_snapshot;
  };
  // An array is not an object, so it reads like no map at all, while an empty object stays an
  // empty map.
  const Case cases[] = {
      {"no map", Json(), Json()},
      {"not an object", Json::array({1}), Json()},
      {"empty map", Json::object(), Json::object()},
      {"map", Json{{"a", 1}, {"b", {{"c", true}}}}, Json{{"a", 1}, {"b", {{"c", true}}}}},
  };
  for (const Case& c : cases) {
    auto state = NewReadonlyState(c.state);
    EXPECT_EQ(state->Snapshot(), c.want_snapshot) << c.name;
    EXPECT_FALSE(state->Lookup("missing").has_value()) << c.name;
  }

  Json source = Json{{"a", 1}, {"n", nullptr}};
  auto state = NewReadonlyState(source);
  // Changed after the view was built; the view's own copy still holds 1.
  source["a"] = 2;
  EXPECT_EQ(state->Lookup("a"), Json(1));
  // A key stored with null is present.
  ASSERT_TRUE(state->Lookup("n").has_value());
  EXPECT_TRUE(state->Lookup("n")->is_null());
  EXPECT_FALSE(state->Lookup("A").has_value());  // keys match exactly
}

}  // namespace
}  // namespace nuvrel::sdk::runtime
