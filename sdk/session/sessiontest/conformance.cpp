/*
 * Builds a conformance suite that any session Service implementation can be run against:
 * RegisterServiceConformance registers one gtest test per entry of kCases under the caller's suite
 * name, and each test builds its own Env from the given factory over a fake clock. Each case
 * drives the service only through its public calls (start, append, read, list, controller and
 * participant binding, state) and checks trimming, reference matching, error kinds, update times,
 * transient events, ordering, limits, copies and concurrent use. The Env helpers record a
 * non-fatal failure and return an empty value when a call fails, so a case keeps running; cases
 * that need the error itself call the service directly and print it with Describe and ErrOf. Time
 * moves only when a case calls Tick, which is what lets cases compare times exactly.
 */
#include "sdk/session/sessiontest/conformance.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context/context.h"
#include "base/json/json.h"
#include "base/strfmt/strfmt.h"
#include "base/time/clock.h"
#include "base/time/duration.h"
#include "sdk/model/message.h"

namespace nuvrel::sdk::session::sessiontest {
namespace {

using base::Json;

// What every case works with: a fresh service over a clock standing at a fixed
// instant in a non-UTC zone (so that zone offsets must survive storage).
struct Env {
  // Shared with the service through the factory, so a Tick here moves the time the service stamps
  // on sessions and events.
  std::shared_ptr<base::FakeClock> clock;
  // The implementation under test, made in SetUp by the registered factory.
  std::shared_ptr<Service> svc;
  // A default context passed unchanged to every call.
  base::Context ctx;

  base::Time Now() const { return clock->Now(); }
  // One second per tick is enough for a later change's UpdatedAt to differ from an earlier one,
  // which the update-time and newest-first checks rely on.
  void Tick() { clock->Advance(std::chrono::seconds(1)); }

  // Starts, or reopens, a session in app "app" with CWD "/w"; the preferred id makes the session
  // id known in advance, so later references such as {.SessionID = "old", .WorkspaceKey = "w1"}
  // can be written by hand.
  Session Start(const std::string& id, const std::string& workspace = "ws",
                const std::string& title = "", const std::string& user = "u") {
    auto s = svc->StartSession(ctx, {.AppName = "app",
                                     .UserID = user,
                                     .Workspace = {.Key = workspace, .CWD = "/w"},
                                     .PreferredSessionID = id,
                                     .Title = title});
    // EXPECT rather than ASSERT because ASSERT cannot return a value from this function; the
    // failure is recorded and an empty Session is returned so the case goes on.
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    return s.value_or(Session{});
  }

  // Returns the event the service hands back, completed with id, session id, time, type and
  // visibility, not the argument passed in.
  Event Append(const SessionRef& ref, Event event) {
    auto e = svc->AppendEvent(ctx, {.SessionRef = ref, .Event = std::move(event)});
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Message());
    return e.value_or(Event{});
  }

  // A limit of 0 and no transient events are what the service treats as "all stored history
  // events"; EventsFilterAndLimit pins down both.
  std::vector<Event> EventsOf(const SessionRef& ref, std::int64_t limit = 0,
                              bool include_transient = false) {
    auto events = svc->Events(
        ctx, {.SessionRef = ref, .Limit = limit, .IncludeTransient = include_transient});
    EXPECT_TRUE(events.has_value()) << (events ? "" : events.error().Message());
    return events.value_or(std::vector<Event>{});
  }

  Session Get(const SessionRef& ref) {
    auto s = svc->Session(ctx, ref);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    return s.value_or(Session{});
  }
};

// An event carried only as a user message, with type, visibility, id and time left empty, so the
// service must derive or fill every one of them.
Event UserText(const std::string& text) {
  return Event{.Message = model::NewTextMessage(model::kRoleUser, text)};
}

// An assistant event whose text lives only in Text; after storage EventText must rebuild it from
// the protocol content.
Event Canonical(const std::string& text) {
  return Event{.Type = kEventTypeAssistant, .Text = text};
}

// Maps compare by content: an implementation may keep keys in any order.
Json Sorted(const Json& v) {
  // Sorted on both sides of a comparison, so a service that reorders keys still passes.
  return base::SortKeys(v);
}

// Renders an error for failure messages; an empty error, meaning success, prints as "<nil>".
std::string Describe(const base::Error& err) {
  return err ? err.Message() : "<nil>";
}

// Reduces any result to an Error, empty on success, so calls with different result types can be
// checked alike with base::Is.
template <typename T>
base::Error ErrOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}
base::Error ErrOf(const base::Status& r) {
  return r ? base::Error() : r.error();
}

// Checks the shape of a generated id: "s-" followed by 12 characters, each a lowercase letter or a
// digit from 2 to 7. For example "s-abcdefgh2345" passes, while "s-abcdefgh2341" fails on its last
// character and "s-abc" on its length.
bool IsGeneratedSessionID(const std::string& id) {
  if (id.size() != 14 || !id.starts_with("s-")) return false;
  for (char c : id.substr(2)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

// The EventText of each event in order, so whole sequences can be compared with one EXPECT_EQ.
std::vector<std::string> Texts(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(EventText(e));
  return out;
}

// ---------------------------------------------------------------------------
// Cases

void StartSessionCreatesTrimmedSession(Env& env) {
  // Taken before the start; since the clock stands still, CreatedAt and UpdatedAt must equal it
  // exactly.
  const base::Time created = env.Now();
  // Every text field is padded and no preferred id is given, so the service must trim them all and
  // generate an id.
  auto s = env.svc->StartSession(env.ctx, {.AppName = " app ",
                                           .UserID = " u ",
                                           .Workspace = {.Key = " ws ", .CWD = " /w/p "},
                                           .Title = " Title ",
                                           .Metadata = Json{{"k", "v"}, {"n", 2}}});
  ASSERT_TRUE(s) << Describe(ErrOf(s));
  EXPECT_TRUE(IsGeneratedSessionID(s->SessionID)) << s->SessionID;
  EXPECT_EQ(s->Ref(),
            (SessionRef{
                .AppName = "app", .UserID = "u", .SessionID = s->SessionID, .WorkspaceKey = "ws"}));
  EXPECT_EQ(s->CWD, "/w/p");
  EXPECT_EQ(s->Title, "Title");
  EXPECT_EQ(Sorted(s->Metadata.Get()), Sorted(Json{{"k", "v"}, {"n", 2}}));
  EXPECT_TRUE(s->Participants.empty());
  EXPECT_EQ(s->CreatedAt, created);
  EXPECT_EQ(s->UpdatedAt, created);

  // The tick before loading means a CreatedAt still equal to `created` comes from storage, with
  // its +02:00 offset intact, not from the current clock.
  env.Tick();
  auto loaded = env.svc->LoadSession(env.ctx, {.SessionRef = s->Ref()});
  ASSERT_TRUE(loaded) << Describe(ErrOf(loaded));
  EXPECT_EQ(loaded->Session.Title, "Title");
  EXPECT_EQ(loaded->Session.CreatedAt, created) << "times keep their zone";
  EXPECT_TRUE(loaded->Events.empty());
  // A fresh session's state is an empty object, not null.
  EXPECT_EQ(loaded->State.Get(), Json::object());

  // A second start without a preferred id must get a different generated id.
  auto other = env.svc->StartSession(env.ctx, {.AppName = "app", .UserID = "u"});
  ASSERT_TRUE(other) << Describe(ErrOf(other));
  EXPECT_NE(other->SessionID, s->SessionID);
}

void StartSessionRequiresAppAndUser(Env& env) {
  // Empty or whitespace-only app or user names are refused with ErrInvalidSession, even when a
  // preferred id is given.
  const StartSessionRequest bad[] = {
      {.AppName = "", .UserID = "u"},
      {.AppName = "app", .UserID = "  "},
      {.AppName = " \t", .UserID = "u", .PreferredSessionID = "s1"},
  };
  for (const auto& req : bad) {
    auto s = env.svc->StartSession(env.ctx, req);
    ASSERT_FALSE(s) << "app " << base::Quote(req.AppName) << " user " << base::Quote(req.UserID);
    EXPECT_TRUE(base::Is(s.error(), ErrInvalidSession)) << Describe(s.error());
  }
  // An empty filter lists every session, so an empty list proves none of the refused starts stored
  // anything.
  auto list = env.svc->ListSessions(env.ctx, {});
  ASSERT_TRUE(list) << Describe(ErrOf(list));
  EXPECT_TRUE(list->Sessions.empty()) << "a refused start stores nothing";
}

void StartSessionReopensExistingSession(Env& env) {
  const Session first = env.Start("s1", "ws", "First");
  env.Tick();
  // Reopens s1 by a padded id; the new CWD, title and metadata are ignored and the stored session
  // comes back as it was, with its old UpdatedAt although the clock has ticked.
  auto again = env.svc->StartSession(env.ctx, {.AppName = "app",
                                               .UserID = "u",
                                               .Workspace = {.Key = "ws", .CWD = "/other"},
                                               .PreferredSessionID = " s1 ",
                                               .Title = "Second",
                                               .Metadata = Json{{"x", 1}}});
  ASSERT_TRUE(again) << Describe(ErrOf(again));
  EXPECT_EQ(again->Title, "First");
  EXPECT_EQ(again->CWD, "/w");
  EXPECT_EQ(again->UpdatedAt, first.UpdatedAt) << "reopening changes nothing";

  struct Mismatch {
    const char* name;
    StartSessionRequest req;
  };
  // The same id under another user or app is refused as not found rather than created; only
  // another workspace makes a separate session, as shown below.
  const Mismatch mismatches[] = {
      {"other user",
       {.AppName = "app", .UserID = "v", .Workspace = {.Key = "ws"}, .PreferredSessionID = "s1"}},
      {"other app",
       {.AppName = "app2", .UserID = "u", .Workspace = {.Key = "ws"}, .PreferredSessionID = "s1"}},
  };
  for (const auto& m : mismatches) {
    auto s = env.svc->StartSession(env.ctx, m.req);
    ASSERT_FALSE(s) << m.name;
    EXPECT_TRUE(base::Is(s.error(), ErrSessionNotFound)) << m.name << ": " << Describe(s.error());
  }

  // The same id in another workspace is a separate session.
  const Session elsewhere = env.Start("s1", "ws2", "Elsewhere");
  EXPECT_EQ(elsewhere.Title, "Elsewhere");
  // App and user left empty in these references still find the session, so only the id and
  // workspace select it.
  EXPECT_EQ(env.Get({.SessionID = "s1", .WorkspaceKey = "ws"}).Title, "First");
  EXPECT_EQ(env.Get({.SessionID = "s1", .WorkspaceKey = "ws2"}).Title, "Elsewhere");
}

// Every referenced operation, so that each can be run against a bad reference.
std::vector<std::pair<std::string, std::function<base::Error(Env&, const SessionRef&)>>>
ReferencedOperations() {
  // Each entry wraps one call taking a SessionRef and reduces its result to an Error; the other
  // arguments are valid, so only the reference can make the call fail.
  return {
      {"AppendEvent",
       [](Env& e, const SessionRef& r) {
         return ErrOf(e.svc->AppendEvent(e.ctx, {.SessionRef = r, .Event = Canonical("x")}));
       }},
      {"BindController",
       [](Env& e, const SessionRef& r) {
         // An empty binding; with a bad reference the call must fail on the reference before the
         // binding matters.
         return ErrOf(e.svc->BindController(e.ctx, {.SessionRef = r, .Binding = {}}));
       }},
      {"Events",
       [](Env& e, const SessionRef& r) { return ErrOf(e.svc->Events(e.ctx, {.SessionRef = r})); }},
      {"LoadSession",
       [](Env& e, const SessionRef& r) {
         return ErrOf(e.svc->LoadSession(e.ctx, {.SessionRef = r}));
       }},
      {"PutParticipant",
       [](Env& e, const SessionRef& r) {
         return ErrOf(e.svc->PutParticipant(e.ctx, {.SessionRef = r, .Binding = {.ID = "p"}}));
       }},
      {"RemoveParticipant",
       [](Env& e, const SessionRef& r) {
         return ErrOf(e.svc->RemoveParticipant(e.ctx, {.SessionRef = r, .ParticipantID = "p"}));
       }},
      {"ReplaceState",
       [](Env& e, const SessionRef& r) {
         return ErrOf(e.svc->ReplaceState(e.ctx, r, Json{{"a", 1}}));
       }},
      {"Session", [](Env& e, const SessionRef& r) { return ErrOf(e.svc->Session(e.ctx, r)); }},
      {"SnapshotState",
       [](Env& e, const SessionRef& r) { return ErrOf(e.svc->SnapshotState(e.ctx, r)); }},
      {"UpdateState",
       [](Env& e, const SessionRef& r) {
         return ErrOf(e.svc->UpdateState(e.ctx, r, [](const Json&) -> base::Result<Json> {
           return Json{{"a", 1}};
         }));
       }},
  };
}

void BadReferencesFailAndChangeNothing(Env& env) {
  // Read back after the start so `s` holds exactly what the store returns, for the whole-record
  // comparison after the failed calls.
  const Session s = env.Get(env.Start("s1", "ws").Ref());
  // The tick means any operation that wrongly touched the session would change its UpdatedAt and
  // break the comparison below.
  env.Tick();
  struct Case {
    const char* name;
    SessionRef ref;
    // Bound to one of the error values, compared with base::Is.
    const base::Error& want;
  };
  // A blank id is invalid; every other case is not found. Each mismatch sets only the field that
  // differs, since empty fields are not compared, and "APP" shows that names match with exact
  // case.
  const Case cases[] = {
      {"blank id",
       {.AppName = "app", .UserID = "u", .SessionID = "   ", .WorkspaceKey = "ws"},
       ErrInvalidSession},
      {"unknown id",
       {.AppName = "app", .UserID = "u", .SessionID = "s2", .WorkspaceKey = "ws"},
       ErrSessionNotFound},
      {"other app", {.AppName = "app2", .SessionID = "s1"}, ErrSessionNotFound},
      {"other user", {.UserID = "v", .SessionID = "s1"}, ErrSessionNotFound},
      {"other workspace", {.SessionID = "s1", .WorkspaceKey = "ws2"}, ErrSessionNotFound},
      {"case differs", {.AppName = "APP", .SessionID = "s1"}, ErrSessionNotFound},
  };
  // Every operation is crossed with every case: 10 operations by 6 references gives 60 calls, each
  // checked for its expected error kind.
  for (const auto& [op, run] : ReferencedOperations()) {
    for (const Case& c : cases) {
      const base::Error err = run(env, c.ref);
      EXPECT_TRUE(base::Is(err, c.want)) << op << " with " << c.name << ": " << Describe(err);
    }
  }
  const Session after = env.Get(s.Ref());
  EXPECT_EQ(after, s) << "failed operations change nothing";
  // Transient events included, so that even a mirror event left by a failed call would show.
  EXPECT_TRUE(env.EventsOf(s.Ref(), 0, true).empty());

  // Names left empty are not compared; spaces around them do not matter.
  EXPECT_EQ(env.Get({.SessionID = " s1 "}).SessionID, "s1");
  EXPECT_EQ(env.Get({.AppName = " app", .UserID = "u ", .SessionID = "s1", .WorkspaceKey = " ws"})
                .SessionID,
            "s1");
}

void AppendEventCompletesAndStoresCanonicalEvents(Env& env) {
  const Session s = env.Start("s1");
  env.Tick();

  // A request with no event and a blank reference must fail with ErrInvalidEvent, so the event is
  // checked before the reference.
  auto missing = env.svc->AppendEvent(env.ctx, {.SessionRef = {.SessionID = " "}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrInvalidEvent))
      << "no event is refused before the reference is looked at: " << Describe(missing.error());

  // A foreign session id that the store must overwrite in its copy while leaving the caller's
  // event alone.
  Event in = UserText("hello");
  in.SessionID = "someone-else";
  const Event stored = env.Append(s.Ref(), in);
  EXPECT_FALSE(stored.ID.empty());
  EXPECT_EQ(stored.SessionID, "s1");
  // The time is filled from the clock, which has ticked once since the start.
  EXPECT_EQ(stored.Time, env.Now());
  EXPECT_EQ(stored.Type, kEventTypeUser);
  EXPECT_EQ(stored.Visibility, kVisibilityCanonical);
  ASSERT_TRUE(stored.Protocol.has_value());
  ASSERT_TRUE(stored.Protocol->Update.has_value());
  EXPECT_EQ(stored.Protocol->Method, kMethodSessionUpdate);
  EXPECT_EQ(stored.Protocol->Update->SessionUpdate, kUpdateUserMessageChunk);
  // The message text is carried into the stored protocol update as a text content object.
  EXPECT_EQ(stored.Protocol->Update->Content.Get(), TextContentObject("hello"));
  EXPECT_EQ(in.SessionID, "someone-else") << "the caller's event is not changed";
  // An append moves the session's UpdatedAt to the event's time.
  EXPECT_EQ(env.Get(s.Ref()).UpdatedAt, stored.Time);

  // Read back, the event holds only its stored form, from which the views return.
  auto events = env.EventsOf(s.Ref());
  ASSERT_EQ(events.size(), 1u);
  const Event& back = events[0];
  EXPECT_EQ(back.ID, stored.ID);
  EXPECT_EQ(back.Time, stored.Time);
  // The message view is not restored on reading; EventText and EventTypeOf must work from the
  // stored protocol alone.
  EXPECT_FALSE(back.Message.has_value());
  EXPECT_EQ(EventText(back), "hello");
  EXPECT_EQ(EventTypeOf(back), kEventTypeUser);

  // Given ids, times and visibilities are kept; an earlier time moves the
  // update time back.
  const base::Time earlier = env.Now().Add(-std::chrono::hours(1));
  // A given id, visibility and an hour-earlier time are all kept, and UpdatedAt follows this
  // event's time even though it moves backwards.
  const Event own = env.Append(s.Ref(), Event{.ID = "mine",
                                              .Type = kEventTypeAssistant,
                                              .Visibility = kVisibilityMirror,
                                              .Time = earlier,
                                              .Text = "answer"});
  EXPECT_EQ(own.ID, "mine");
  EXPECT_EQ(own.Visibility, kVisibilityMirror);
  EXPECT_EQ(env.Get(s.Ref()).UpdatedAt, earlier);
}

void TransientEventsAreCompletedButNotStored(Env& env) {
  const Session s = env.Start("s1");
  // The canonical event is appended before `before` is read, so `before` already includes that
  // append's UpdatedAt.
  env.Append(s.Ref(), Canonical("kept"));
  const Session before = env.Get(s.Ref());
  env.Tick();

  struct Case {
    const char* name;
    Event event;
    std::string want_type;
  };
  // Four transient shapes: a ui_only chunk typed from its update kind, an overlay keeping its
  // given type, and two notices, one from the _meta keys and one from a system message starting
  // with upper-case "WARN:".
  const Case cases[] = {
      {"ui_only chunk",
       Event{.Visibility = kVisibilityUIOnly,
             .Protocol =
                 EventProtocol{.Update = ProtocolUpdate{.SessionUpdate = kUpdateAgentMessageChunk,
                                                        .Content = TextContentObject("partial")}}},
       kEventTypeAssistant},
      {"overlay", Event{.Type = kEventTypeUser, .Visibility = kVisibilityOverlay, .Text = "o"},
       kEventTypeUser},
      {"notice in _meta", Event{.Meta = Json{{"notice_level", "warn"}, {"notice_text", "careful"}}},
       kEventTypeNotice},
      {"warn: system message",
       Event{.Message = model::NewTextMessage(model::kRoleSystem, "WARN: low disk")},
       kEventTypeNotice},
  };
  for (const Case& c : cases) {
    auto got = env.svc->AppendEvent(env.ctx, {.SessionRef = s.Ref(), .Event = c.event});
    ASSERT_TRUE(got) << c.name << ": " << Describe(ErrOf(got));
    EXPECT_FALSE(got->ID.empty()) << c.name;
    EXPECT_EQ(got->SessionID, "s1") << c.name;
    EXPECT_EQ(got->Time, env.Now()) << c.name;
    EXPECT_EQ(got->Type, c.want_type) << c.name;
    // An empty visibility comes back as canonical; a given visibility is kept.
    EXPECT_EQ(got->Visibility,
              c.event.Visibility.empty() ? std::string(kVisibilityCanonical) : c.event.Visibility)
        << c.name;
  }
  // Only "kept" is stored, even with transient events included, so none of the four cases reached
  // storage.
  EXPECT_EQ(Texts(env.EventsOf(s.Ref(), 0, true)), std::vector<std::string>{"kept"});
  // The whole session, UpdatedAt included, is unchanged although the clock ticked.
  EXPECT_EQ(env.Get(s.Ref()), before) << "a transient event leaves the session as it was";
}

void EventIDsAreUniqueAndOrderIsKept(Env& env) {
  const Session a = env.Start("a");
  const Session b = env.Start("b");
  std::set<std::string> ids;
  std::vector<std::string> want;
  for (int i = 0; i < 6; ++i) {
    const std::string text = "e" + std::to_string(i);
    // Appends alternate between sessions, a for even i; ids must be unique across both, and a must
    // read back e0, e2 and e4 in order.
    const Event e = env.Append(i % 2 ? b.Ref() : a.Ref(), Canonical(text));
    EXPECT_TRUE(ids.insert(e.ID).second) << "duplicate id " << e.ID;
    if (i % 2 == 0) want.push_back(text);
  }
  EXPECT_EQ(Texts(env.EventsOf(a.Ref())), want);
}

void EventsFilterAndLimit(Env& env) {
  const Session s = env.Start("s1");
  for (int i = 1; i <= 5; ++i) env.Append(s.Ref(), Canonical("c" + std::to_string(i)));
  Event mirror = Canonical("m");
  mirror.Visibility = kVisibilityMirror;
  // A mirror event is stored but is not history, so it appears only when transient events are
  // included.
  env.Append(s.Ref(), mirror);

  struct Case {
    std::int64_t limit;
    bool include_transient;
    std::vector<std::string> want;
  };
  // A limit of 0 or below means all events; a positive limit keeps the last n, so 2 gives c4 and
  // c5. With transient events included the mirror counts, so 2 gives c5 and m.
  const Case cases[] = {
      {0, false, {"c1", "c2", "c3", "c4", "c5"}},
      {-3, false, {"c1", "c2", "c3", "c4", "c5"}},
      {2, false, {"c4", "c5"}},
      {5, false, {"c1", "c2", "c3", "c4", "c5"}},
      {9, false, {"c1", "c2", "c3", "c4", "c5"}},
      {0, true, {"c1", "c2", "c3", "c4", "c5", "m"}},
      {2, true, {"c5", "m"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Texts(env.EventsOf(s.Ref(), c.limit, c.include_transient)), c.want)
        << "limit " << c.limit << " transient " << c.include_transient;
    // LoadSession must apply the same limit and filter as Events.
    auto loaded = env.svc->LoadSession(
        env.ctx,
        {.SessionRef = s.Ref(), .Limit = c.limit, .IncludeTransient = c.include_transient});
    ASSERT_TRUE(loaded) << Describe(ErrOf(loaded));
    EXPECT_EQ(Texts(loaded->Events), c.want) << "LoadSession limit " << c.limit;
  }
}

void ListSessionsFiltersAndOrdersNewestFirst(Env& env) {
  auto empty = env.svc->ListSessions(env.ctx, {});
  ASSERT_TRUE(empty) << Describe(ErrOf(empty));
  EXPECT_TRUE(empty->Sessions.empty());

  env.Start("old", "w1", "Old");
  env.Tick();
  env.Start("other-ws", "w2", "Other workspace");
  env.Tick();
  env.Start("other-user", "w1", "Other user", "v");
  env.Tick();
  const Session newest = env.Start("new", "w1", "New");
  env.Tick();
  // An append makes "old" the most recently updated.
  const Event e = env.Append({.SessionID = "old", .WorkspaceKey = "w1"}, Canonical("x"));

  struct Case {
    const char* name;
    ListSessionsRequest req;
    std::vector<std::string> want;
  };
  // Newest first by UpdatedAt: "old" leads after its append, then the others by start time.
  // Filters are trimmed, app names match with exact case, the cursor is ignored and NextCursor
  // stays empty.
  const Case cases[] = {
      {"all", {}, {"old", "new", "other-user", "other-ws"}},
      {"by user", {.UserID = "u"}, {"old", "new", "other-ws"}},
      {"by workspace, trimmed", {.WorkspaceKey = " w1 "}, {"old", "new", "other-user"}},
      {"by all three", {.AppName = "app", .UserID = "u", .WorkspaceKey = "w1"}, {"old", "new"}},
      {"exact case", {.AppName = "APP"}, {}},
      {"limit", {.Limit = 2}, {"old", "new"}},
      {"limit and cursor", {.Cursor = "ignored", .Limit = 1}, {"old"}},
  };
  for (const Case& c : cases) {
    auto list = env.svc->ListSessions(env.ctx, c.req);
    ASSERT_TRUE(list) << c.name << ": " << Describe(ErrOf(list));
    std::vector<std::string> ids;
    for (const auto& summary : list->Sessions) ids.push_back(summary.SessionID);
    EXPECT_EQ(ids, c.want) << c.name;
    EXPECT_EQ(list->NextCursor, "") << c.name;
  }

  auto list = env.svc->ListSessions(env.ctx, {.UserID = "u", .WorkspaceKey = "w1"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Sessions.size(), 2u);
  // A summary holds the reference fields, CWD, title and UpdatedAt, which for "old" is the time of
  // its append.
  SessionSummary want_old;
  static_cast<SessionRef&>(want_old) = {
      .AppName = "app", .UserID = "u", .SessionID = "old", .WorkspaceKey = "w1"};
  want_old.CWD = "/w";
  want_old.Title = "Old";
  want_old.UpdatedAt = e.Time;
  EXPECT_EQ(list->Sessions[0], want_old);
  EXPECT_EQ(list->Sessions[1].UpdatedAt, newest.UpdatedAt);
}

// A session a sub-agent works in names the delegating session in its
// metadata; its summary carries that name, so a listing can leave it out.
void ListSessionsNamesTheParentOfASubAgentsSession(Env& env) {
  env.Start("mine", "w1");
  auto child =
      env.svc->StartSession(env.ctx, {.AppName = "app",
                                      .UserID = "u",
                                      .Workspace = {.Key = "w1", .CWD = "/w"},
                                      .PreferredSessionID = "child",
                                      .Metadata = base::Json{{kMetadataParentSessionID, "mine"}}});
  ASSERT_TRUE(child) << Describe(ErrOf(child));
  auto list = env.svc->ListSessions(env.ctx, {.WorkspaceKey = "w1"});
  ASSERT_TRUE(list) << Describe(ErrOf(list));
  std::map<std::string, std::string> parents;
  for (const auto& summary : list->Sessions) parents[summary.SessionID] = summary.ParentSessionID;
  // A session without that key has an empty ParentSessionID.
  EXPECT_EQ(parents, (std::map<std::string, std::string>{{"child", "mine"}, {"mine", ""}}));
}

void BindControllerReplacesTheBinding(Env& env) {
  const Session s = env.Start("s1");
  env.Tick();
  // Five minutes before now, to show that a given AttachedAt is kept rather than replaced by the
  // clock.
  const base::Time attached = env.Now().Add(-std::chrono::minutes(5));
  // Every text field is padded; Kind is a named kind and EpochID is given unpadded.
  auto bound = env.svc->BindController(env.ctx, {.SessionRef = s.Ref(),
                                                 .Binding = {.Kind = kControllerACP,
                                                             .ControllerID = " ctl-1 ",
                                                             .AgentName = " claude ",
                                                             .Label = " Claude ",
                                                             .EpochID = "epoch-2",
                                                             .RemoteSessionID = " r-9 ",
                                                             .ContextSyncSeq = 7,
                                                             .AttachedAt = attached,
                                                             .Source = " handoff "}});
  ASSERT_TRUE(bound) << Describe(ErrOf(bound));
  const ControllerBinding want{.Kind = kControllerACP,
                               .ControllerID = "ctl-1",
                               .AgentName = "claude",
                               .Label = "Claude",
                               .EpochID = "epoch-2",
                               .RemoteSessionID = "r-9",
                               .ContextSyncSeq = 7,
                               .AttachedAt = attached,
                               .Source = "handoff"};
  EXPECT_EQ(bound->Controller, want);
  // The session's UpdatedAt is the clock's time after the tick.
  EXPECT_EQ(bound->UpdatedAt, env.Now());
  EXPECT_EQ(env.Get(s.Ref()).Controller, want);

  env.Tick();
  // The binding is replaced whole: fields not given come back empty, not merged with the previous
  // binding.
  auto back = env.svc->BindController(
      env.ctx, {.SessionRef = s.Ref(), .Binding = {.Kind = kControllerKernel}});
  ASSERT_TRUE(back) << Describe(ErrOf(back));
  EXPECT_EQ(env.Get(s.Ref()).Controller, (ControllerBinding{.Kind = kControllerKernel}));
}

// Each participant as "ID/Label", so order and which replacement won are checked at once.
std::vector<std::string> ParticipantIDs(const Session& s) {
  std::vector<std::string> out;
  for (const auto& p : s.Participants) out.push_back(p.ID + "/" + p.Label);
  return out;
}

void ParticipantsAreReplacedByIDAndRemoved(Env& env) {
  const Session s = env.Start("s1");
  // Each put ticks first, so its UpdatedAt must equal the new clock time.
  auto put = [&](ParticipantBinding b) {
    env.Tick();
    auto r = env.svc->PutParticipant(env.ctx, {.SessionRef = s.Ref(), .Binding = std::move(b)});
    EXPECT_TRUE(r) << Describe(ErrOf(r));
    if (r) {
      EXPECT_EQ(r->UpdatedAt, env.Now());
    }
    return r.value_or(Session{});
  };
  put({.ID = " p1 ", .Kind = "acp", .Role = " sidecar ", .Label = " first "});
  put({.ID = "p2", .Label = "second"});
  // The trimmed id matches " p1 ", so the binding is replaced in place and p1 keeps its first
  // position.
  Session after = put({.ID = "p1", .Label = "replaced"});
  EXPECT_EQ(ParticipantIDs(after), (std::vector<std::string>{"p1/replaced", "p2/second"}));
  // Empty ids never match one another: both anonymous bindings are appended.
  put({.Label = "anon1"});
  after = put({.Label = "anon2"});
  EXPECT_EQ(ParticipantIDs(after),
            (std::vector<std::string>{"p1/replaced", "p2/second", "/anon1", "/anon2"}));

  // Named kinds keep their spaces, text fields are trimmed.
  env.Tick();
  // Role is a named kind and keeps its spaces; Label is trimmed.
  after = put({.ID = "p3", .Role = " sidecar ", .Label = " spaced "});
  ASSERT_EQ(after.Participants.size(), 5u);
  EXPECT_EQ(after.Participants[4].Role, " sidecar ");
  EXPECT_EQ(after.Participants[4].Label, "spaced");

  auto remove = [&](const std::string& id) {
    env.Tick();
    auto r = env.svc->RemoveParticipant(env.ctx, {.SessionRef = s.Ref(), .ParticipantID = id});
    EXPECT_TRUE(r) << Describe(ErrOf(r));
    return r.value_or(Session{});
  };
  const Session before_blank = env.Get(s.Ref());
  // A blank id returns the session unchanged, UpdatedAt included, although the clock ticked.
  EXPECT_EQ(remove("  "), before_blank) << "a blank id changes nothing";
  EXPECT_EQ(env.Get(s.Ref()), before_blank);

  // An unknown id removes nothing but still moves UpdatedAt.
  Session removed = remove("nobody");
  EXPECT_EQ(removed.Participants, before_blank.Participants);
  EXPECT_EQ(removed.UpdatedAt, env.Now()) << "even a removal that matches nothing is a change";

  // The padded id is trimmed before matching; p1 goes and the rest keep their order.
  removed = remove(" p1 ");
  EXPECT_EQ(ParticipantIDs(removed),
            (std::vector<std::string>{"p2/second", "/anon1", "/anon2", "p3/spaced"}));
  EXPECT_EQ(ParticipantIDs(env.Get(s.Ref())), ParticipantIDs(removed));
}

void StateIsReplacedAndUpdatedAtomically(Env& env) {
  const Session s = env.Start("s1");
  // Sorted so the implementation's key order does not matter; a failed snapshot yields null and
  // fails the comparisons.
  auto snapshot = [&] {
    auto st = env.svc->SnapshotState(env.ctx, s.Ref());
    EXPECT_TRUE(st) << Describe(ErrOf(st));
    return Sorted(st.value_or(Json()));
  };
  EXPECT_EQ(snapshot(), Json::object());

  env.Tick();
  // The dotted key must stay a single top-level key, not be split into a nested path.
  const Json state =
      Sorted({{"plan", {{"steps", {1, 2}}}}, {"gateway.current_model_alias", "fast"}});
  ASSERT_TRUE(env.svc->ReplaceState(env.ctx, s.Ref(), state));
  EXPECT_EQ(snapshot(), state);
  EXPECT_EQ(env.Get(s.Ref()).UpdatedAt, env.Now());

  // Changing a snapshot must not reach the stored state.
  Json copy = snapshot();
  copy["plan"]["steps"].push_back(3);
  EXPECT_EQ(snapshot(), state) << "a snapshot is the caller's own copy";

  env.Tick();
  // Captures what the function receives, to check it is given the current state.
  Json seen;
  ASSERT_TRUE(
      env.svc->UpdateState(env.ctx, s.Ref(), [&](const Json& current) -> base::Result<Json> {
        seen = current;
        Json next = current;
        next["count"] = 1;
        return next;
      }));
  EXPECT_EQ(Sorted(seen), state);
  Json want = state;
  want["count"] = 1;
  want = Sorted(want);
  EXPECT_EQ(snapshot(), want);
  EXPECT_EQ(env.Get(s.Ref()).UpdatedAt, env.Now());

  // A failing function changes nothing and its error comes back unchanged.
  env.Tick();
  const Session before = env.Get(s.Ref());
  const base::Error boom = base::Error::New("boom");
  auto failed = env.svc->UpdateState(
      env.ctx, s.Ref(), [&](const Json&) -> base::Result<Json> { return std::unexpected(boom); });
  ASSERT_FALSE(failed);
  // The error may come back as the same value or wrapping it.
  EXPECT_TRUE(failed.error().SameAs(boom) || base::Is(failed.error(), boom));
  EXPECT_EQ(snapshot(), want);
  // The whole session, UpdatedAt included, is unchanged after the failure.
  EXPECT_EQ(env.Get(s.Ref()), before);

  // No function: nothing happens, and the session is not even looked up.
  EXPECT_TRUE(env.svc->UpdateState(env.ctx, {.SessionID = "missing"}, nullptr));
  EXPECT_TRUE(env.svc->UpdateState(env.ctx, {.SessionID = "  "}, nullptr));

  // An absent result and an absent replacement both store an empty map.
  ASSERT_TRUE(env.svc->UpdateState(env.ctx, s.Ref(),
                                   [](const Json&) -> base::Result<Json> { return Json(); }));
  EXPECT_EQ(snapshot(), Json::object());
  ASSERT_TRUE(env.svc->ReplaceState(env.ctx, s.Ref(), state));
  ASSERT_TRUE(env.svc->ReplaceState(env.ctx, s.Ref(), Json()));
  EXPECT_EQ(snapshot(), Json::object());

  auto loaded = env.svc->LoadSession(env.ctx, {.SessionRef = s.Ref()});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->State.Get(), Json::object());
}

void ConcurrentCallersLoseNothing(Env& env) {
  const Session s = env.Start("s1");
  ASSERT_TRUE(env.svc->ReplaceState(env.ctx, s.Ref(), Json{{"n", 0}}));
  // 4 threads with 12 rounds each: 48 appends and 48 increments.
  constexpr int kThreads = 4;
  constexpr int kEach = 12;
  std::atomic<int> failures = 0;
  {
    // jthreads join when this scope ends, so the reads below see all their work.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each round appends "t:i" and then increments "n", interleaved with the other threads.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto e = env.svc->AppendEvent(
              env.ctx, {.SessionRef = s.Ref(),
                        .Event = Canonical(std::to_string(t) + ":" + std::to_string(i))});
          auto u = env.svc->UpdateState(env.ctx, s.Ref(), [](const Json& st) -> base::Result<Json> {
            Json next = st;
            next["n"] = st.value("n", 0) + 1;
            return next;
          });
          // Counted in an atomic, since threads report failures concurrently.
          if (!e || !u) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  const auto events = env.EventsOf(s.Ref());
  ASSERT_EQ(events.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> ids;
  // next[t] is the round expected next from thread t, so any reordering within one thread fails;
  // for example "1:0", "0:0", "1:1" passes, while "0:1" before "0:0" does not.
  std::vector<int> next(kThreads, 0);
  for (const Event& e : events) {
    ids.insert(e.ID);
    const std::string text = EventText(e);
    const int t = std::stoi(text.substr(0, text.find(':')));
    const int i = std::stoi(text.substr(text.find(':') + 1));
    EXPECT_EQ(i, next[t]++) << "each caller's appends keep their order";
  }
  EXPECT_EQ(ids.size(), events.size());
  auto state = env.svc->SnapshotState(env.ctx, s.Ref());
  ASSERT_TRUE(state);
  // "n" starts at 0 and reaches 48 only if no increment was lost.
  EXPECT_EQ((*state)["n"], kThreads * kEach) << "UpdateState is an atomic read-modify-write";
}

void ReturnedRecordsAreCopies(Env& env) {
  Session s = env.Start("s1", "ws", "Title");
  ASSERT_TRUE(env.svc->PutParticipant(env.ctx, {.SessionRef = s.Ref(), .Binding = {.ID = "p1"}}));
  Event e = env.Append(s.Ref(), Canonical("text"));

  auto loaded = env.svc->LoadSession(env.ctx, {.SessionRef = s.Ref()});
  ASSERT_TRUE(loaded);
  loaded->Session.Title = "changed";
  loaded->Session.Participants.clear();
  // The loaded copy's title, participants, event content and state are all changed; the next load
  // must show none of it.
  loaded->Events[0].Protocol->Update->Content = Json("changed");
  loaded->State.Mutable()["x"] = 1;
  // The event returned by Append is changed too; the stored event must keep "text".
  e.Text = "changed";

  auto again = env.svc->LoadSession(env.ctx, {.SessionRef = s.Ref()});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Session.Title, "Title");
  EXPECT_EQ(again->Session.Participants.size(), 1u);
  EXPECT_EQ(Texts(again->Events), std::vector<std::string>{"text"});
  EXPECT_EQ(again->State.Get(), Json::object());
}

// One conformance case: its name becomes the gtest test name.
struct Case {
  const char* name;
  void (*run)(Env&);
};

// Tests are registered in this order.
const Case kCases[] = {
    {"StartSessionCreatesTrimmedSession", StartSessionCreatesTrimmedSession},
    {"StartSessionRequiresAppAndUser", StartSessionRequiresAppAndUser},
    {"StartSessionReopensExistingSession", StartSessionReopensExistingSession},
    {"BadReferencesFailAndChangeNothing", BadReferencesFailAndChangeNothing},
    {"AppendEventCompletesAndStoresCanonicalEvents", AppendEventCompletesAndStoresCanonicalEvents},
    {"TransientEventsAreCompletedButNotStored", TransientEventsAreCompletedButNotStored},
    {"EventIDsAreUniqueAndOrderIsKept", EventIDsAreUniqueAndOrderIsKept},
    {"EventsFilterAndLimit", EventsFilterAndLimit},
    {"ListSessionsFiltersAndOrdersNewestFirst", ListSessionsFiltersAndOrdersNewestFirst},
    {"ListSessionsNamesTheParentOfASubAgentsSession",
     ListSessionsNamesTheParentOfASubAgentsSession},
    {"BindControllerReplacesTheBinding", BindControllerReplacesTheBinding},
    {"ParticipantsAreReplacedByIDAndRemoved", ParticipantsAreReplacedByIDAndRemoved},
    {"StateIsReplacedAndUpdatedAtomically", StateIsReplacedAndUpdatedAtomically},
    {"ConcurrentCallersLoseNothing", ConcurrentCallersLoseNothing},
    {"ReturnedRecordsAreCopies", ReturnedRecordsAreCopies},
};

// One gtest test per case, holding the factory, the case's function and its own Env, so no state
// passes between cases.
class ConformanceTest : public ::testing::Test {
 public:
  ConformanceTest(ServiceFactory factory, void (*run)(Env&))
      : factory_(std::move(factory)), run_(run) {}

  // A new clock and service for every test; a null service is a fatal failure in SetUp, which
  // stops the test before its body runs.
  void SetUp() override {
    // 2025-03-04T05:06:07.25+02:00
    env_.clock = std::make_shared<base::FakeClock>(
        base::Time::Date(2025, 3, 4, 5, 6, 7, 250'000'000, 2 * 3600));
    env_.svc = factory_(env_.clock);
    ASSERT_NE(env_.svc, nullptr);
  }
  void TestBody() override { run_(env_); }

 private:
  ServiceFactory factory_;
  void (*run_)(Env&);
  Env env_;
};

}  // namespace

// Registers every case under suite_name with the case's own name; it must be called before the
// tests run. Each registration copies the factory, which is called once per test.
void RegisterServiceConformance(const std::string& suite_name, ServiceFactory factory) {
  for (const Case& c : kCases) {
    ::testing::RegisterTest(
        suite_name.c_str(), c.name, nullptr, nullptr, __FILE__, __LINE__,
        [factory, run = c.run]() -> ::testing::Test* { return new ConformanceTest(factory, run); });
  }
}

}  // namespace nuvrel::sdk::session::sessiontest
