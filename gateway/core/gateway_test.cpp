/*
 * Tests the gateway's construction checks, surface classification, session operations and binding
 * table. Most tests use the GatewayTest fixture, where a real file store in a temporary directory
 * and the gateway share one fake clock. Each stored session gets its own update time, so "newest"
 * is decided by the clock. Resume tests rely on that order. One test builds a bare GatewayState to
 * drive bind and allocateID directly, and the last test checks the JSON forms of binding records.
 */
#include "gateway/core/gateway.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/testing/temp_dir.h"
#include "base/time/clock.h"
#include "gateway/core/errors.h"
#include "gateway/core/gateway_state.h"
#include "gateway/core/resolver.h"
#include "gateway/core/test_fakes.h"
#include "gateway/core/turn_test_support.h"
#include "sdk/session/file/store.h"

namespace nuvrel::gateway::core {
namespace {

using base::Json;
using std::chrono::seconds;
namespace session = sdk::session;
namespace runtime = sdk::runtime;

using testfakes::CodeOf;

// Every resolution fails, so the gateway can never resolve a turn. This still meets New's need for
// a resolver, and no test here begins a turn.
std::shared_ptr<TurnResolver> NoResolver() {
  return std::make_shared<testfakes::FuncResolver>(
      [](const base::Context&, const BeginTurnRequest&) -> base::Result<ResolvedTurn> {
        return std::unexpected(base::Error::New("no turns here"));
      });
}

// A gateway over the real file store in a temporary directory; the store and
// the gateway share one fake clock.
class GatewayTest : public ::testing::Test {
 protected:
  // The store is created under "sessions" in the temporary directory and is given clock_. Session
  // update times and binding times therefore move only when a test moves the clock.
  GatewayTest()
      : clock_(std::make_shared<base::FakeClock>(base::Time::Date(2026, 1, 2, 3, 4, 5, 0, 0))),
        sessions_(session::file::NewService(
            session::file::NewStore(dir_.Join("sessions"), nullptr, nullptr, clock_))) {
    // RequestPolicy, ApprovalReviewer and DefaultApprovalMode are left unset, so the gateway runs
    // on the defaults named in GatewayConfig.
    auto gw = New({.Sessions = sessions_,
                   .Runtime = std::make_shared<testfakes::IdleRuntime>(),
                   .Resolver = NoResolver(),
                   .Clock = clock_});
    EXPECT_TRUE(gw);
    // When New failed, the expectation above reports it and value_or leaves gateway_ null.
    gateway_ = gw.value_or(nullptr);
  }

  // A stored session with the given id; the clock moves on a second first so
  // that every session has its own update time.
  session::Session Start(const std::string& id, const std::string& workspace = "ws") {
    // Without this step, sessions started in one test would share an update time. Both "the
    // newest" in ResumeChoosesTheTarget and the 200-session window in ResumeLooksAtThe200Newest
    // depend on each start being a second later than the one before.
    clock_->Advance(seconds(1));
    auto s = sessions_->StartSession(ctx_, {.AppName = "nuvrel",
                                            .UserID = "u",
                                            .Workspace = {.Key = workspace, .CWD = "/w"},
                                            .PreferredSessionID = id});
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    // On failure the caller gets an empty Session after the expectation has reported the store's
    // message.
    return s.value_or(session::Session{});
  }

  BindingState Lookup(const std::string& key) {
    auto state = gateway_->LookupBinding({.BindingKey = key});
    EXPECT_TRUE(state) << (state ? "" : state.error().Message());
    return state.value_or(BindingState{});
  }

  // App "nuvrel", user "u" and workspace "ws" match Start's defaults. An empty id asks for the
  // newest session, and an empty key leaves the bindings alone.
  ResumeSessionRequest Resume(std::string id = "", std::string key = "") {
    return {.AppName = "nuvrel",
            .UserID = "u",
            .Workspace = {.Key = "ws"},
            .SessionID = std::move(id),
            .BindingKey = std::move(key)};
  }

  base::testkit::TempDir dir_;
  base::Context ctx_;
  std::shared_ptr<base::FakeClock> clock_;
  std::shared_ptr<session::Service> sessions_;
  std::shared_ptr<Gateway> gateway_;
};

// The second case has a runtime and a resolver but no sessions, and still fails on sessions. This
// shows the checks run in a fixed order rather than reporting whichever part happens to be
// missing.
TEST(GatewayNewTest, RefusesMissingPartsInOrder) {
  base::testkit::TempDir dir;
  auto sessions = session::file::NewService(session::file::NewStore(dir.path()));
  auto rt = std::make_shared<testfakes::IdleRuntime>();
  struct Case {
    GatewayConfig config;
    const char* want;
  };
  const Case cases[] = {
      {{}, "gateway: sessions service is required"},
      {{.Runtime = rt, .Resolver = NoResolver()}, "gateway: sessions service is required"},
      {{.Sessions = sessions, .Resolver = NoResolver()}, "gateway: runtime is required"},
      {{.Sessions = sessions, .Runtime = rt}, "gateway: turn resolver is required"},
  };
  for (const Case& c : cases) {
    auto gw = New(c.config);
    ASSERT_FALSE(gw) << c.want;
    EXPECT_EQ(gw.error().Message(), c.want);
    // As<Error> returning null means these failures carry only a message, with no gateway error
    // code.
    EXPECT_EQ(base::As<Error>(gw.error()), nullptr) << "construction errors are plain";
  }
}

// A stream service whose reads return empty snapshots and whose subscriptions yield nothing. The
// test compares it only by pointer.
class NoStreams : public sdk::stream::Service {
 public:
  base::Result<sdk::stream::Snapshot> Read(const base::Context&,
                                           const sdk::stream::ReadRequest&) override {
    return sdk::stream::Snapshot{};
  }
  base::Seq2<sdk::stream::Frame, base::Error> Subscribe(
      const base::Context&, const sdk::stream::SubscribeRequest&) override {
    return [](const base::Yield2<sdk::stream::Frame, base::Error>&) {};
  }
};

// Streams comes from the runtime only when that runtime offers a stream service. Resolver is
// non-null only when the configured resolver is an AssemblyResolver, so the FuncResolver from
// NoResolver yields null.
TEST(GatewayNewTest, StreamsAndResolverOnlyWhenOffered) {
  base::testkit::TempDir dir;
  auto sessions = session::file::NewService(session::file::NewStore(dir.path()));
  auto streams = std::make_shared<NoStreams>();
  auto resolver =
      NewAssemblyResolver({.ModelLookup = std::make_shared<testfakes::RecordingLookup>()});
  ASSERT_TRUE(resolver);

  auto with = New({.Sessions = sessions,
                   .Runtime = std::make_shared<testfakes::StreamingRuntime>(streams),
                   .Resolver = *resolver});
  ASSERT_TRUE(with);
  EXPECT_EQ((*with)->Streams(), streams);
  EXPECT_EQ((*with)->Resolver(), *resolver);

  auto without = New({.Sessions = sessions,
                      .Runtime = std::make_shared<testfakes::IdleRuntime>(),
                      .Resolver = NoResolver()});
  ASSERT_TRUE(without);
  EXPECT_EQ((*without)->Streams(), nullptr);
  EXPECT_EQ((*without)->Resolver(), nullptr);
}

// The cases show that classification ignores letter case and surrounding blanks. "batch-nightly"
// counts as batch while "my-headless" does not, and an empty surface is interactive. The default
// policy turns streaming on for exactly the interactive class and never sets Output.
TEST(SurfaceTest, ClassesAndTheDefaultStreamingFlag) {
  struct Case {
    const char* surface;
    const char* want;
  };
  const Case cases[] = {
      {"headless", "batch"},          {"Batch", "batch"},     {"batch-nightly", "batch"},
      {" CRON job ", "batch"},        {"export", "batch"},    {"scripted", "batch"},
      {"acp", "interactive"},         {"tui", "interactive"}, {"", "interactive"},
      {"my-headless", "interactive"},
  };
  defaultRequestPolicy policy;
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifySurface(c.surface), c.want) << c.surface;
    const runtime::ModelRequestOptions got = policy.ResolveTurnRequest({.Surface = c.surface});
    ASSERT_TRUE(got.Stream.has_value()) << c.surface;
    EXPECT_EQ(*got.Stream, std::string(c.want) == "interactive") << c.surface;
    EXPECT_FALSE(got.Output.has_value());
  }

  // The request's own flag wins; the policy fills what it leaves open.
  const BeginTurnRequest batch_asking{.Surface = "headless", .Request = {.Stream = true}};
  // A request that asks for streaming keeps it, even though the default policy would stream
  // nothing for a batch surface.
  EXPECT_EQ(requestOptions(&policy, batch_asking).Stream, true);
  EXPECT_EQ(requestOptions(&policy, {.Surface = "headless"}).Stream, false);
  // With no policy, nothing fills the flag the request left open.
  EXPECT_EQ(requestOptions(nullptr, {.Surface = "headless"}).Stream, std::nullopt);
}

TEST_F(GatewayTest, StartLoadAndBindRecordTheKey) {
  auto started = gateway_->StartSession(ctx_, {.AppName = "nuvrel",
                                               .UserID = "u",
                                               .Workspace = {.Key = "ws", .CWD = "/w"},
                                               .PreferredSessionID = "s-1",
                                               .BindingKey = " cli-tui ",
                                               .Binding = {.Surface = "tui"}});
  ASSERT_TRUE(started);
  // The key was given as " cli-tui ". It was trimmed when stored, so the bare name finds it.
  EXPECT_EQ(gateway_->CurrentSession("cli-tui")->SessionID, "s-1");
  EXPECT_EQ(Lookup("cli-tui").Surface, "tui");

  Start("s-2");
  ASSERT_TRUE(
      gateway_->LoadSession(ctx_, {.SessionRef = {.SessionID = "s-2"}, .BindingKey = "k2"}));
  EXPECT_EQ(gateway_->CurrentSession("k2")->SessionID, "s-2");

  // A failing store call binds nothing.
  auto missing =
      gateway_->LoadSession(ctx_, {.SessionRef = {.SessionID = "nope"}, .BindingKey = "k3"});
  ASSERT_FALSE(missing);
  // The store's not-found error keeps its identity under the gateway's session_not_found code, so
  // base::Is still matches the sessions package's sentinel.
  EXPECT_STREQ(CodeOf(missing.error()), "session_not_found");
  EXPECT_TRUE(base::Is(missing.error(), session::ErrSessionNotFound));
  EXPECT_FALSE(gateway_->CurrentSession("k3"));

  // BindSession names its session by reference alone.
  auto no_target = gateway_->BindSession(ctx_, {.BindingKey = "k2"});
  // The key alone is not enough here: BindSession does not fall back to the key's current session,
  // even though the message names both.
  ASSERT_FALSE(no_target);
  EXPECT_EQ(no_target.error().Message(), "gateway: session ref or binding key is required");
  auto unknown =
      gateway_->BindSession(ctx_, {.SessionRef = {.SessionID = "nope"}, .BindingKey = "k4"});
  ASSERT_FALSE(unknown);
  EXPECT_STREQ(CodeOf(unknown.error()), "session_not_found");
  ASSERT_TRUE(
      gateway_->BindSession(ctx_, {.SessionRef = {.SessionID = "s-1"}, .BindingKey = "k4"}));
  EXPECT_EQ(gateway_->CurrentSession("k4")->SessionID, "s-1");

  // A blank key binds nothing and says nothing.
  ASSERT_TRUE(
      gateway_->BindSession(ctx_, {.SessionRef = {.SessionID = "s-1"}, .BindingKey = "  "}));
  // The three bindings are cli-tui, k2 and k4. The failed load never added k3, and the blank key
  // added nothing.
  EXPECT_EQ(gateway_->ActiveCounts().Bindings, 3u);

  // ClearBinding trims like every other key use, so " k4 " removes k4. Clearing "" on the next
  // call changes nothing.
  gateway_->ClearBinding(" k4 ");
  EXPECT_FALSE(gateway_->CurrentSession("k4"));
  gateway_->ClearBinding("");
  EXPECT_EQ(gateway_->ActiveCounts().Bindings, 2u);
  EXPECT_EQ(gateway_->ActiveCounts().Turns, 0u);
}

TEST_F(GatewayTest, RebindingAndDescriptorMerge) {
  const base::Time t0 = clock_->Now();
  const BindingDescriptor described{
      .Surface = " tui ", .ActorKind = "user", .ActorID = "ann", .Owner = "o1"};
  Start("A");
  Start("B");
  // The descriptor's surface " tui " is stored trimmed. The binding's times are those of the bind,
  // which comes after the two Start calls moved the clock.
  ASSERT_TRUE(gateway_->BindSession(
      ctx_, {.SessionRef = {.SessionID = "A"}, .BindingKey = " k ", .Binding = described}));
  const BindingState first = Lookup("k");
  EXPECT_EQ(first.BindingKey, "k");
  EXPECT_EQ(first.Surface, "tui");
  EXPECT_EQ(first.ActorID, "ann");
  EXPECT_EQ(first.BoundAt, first.UpdatedAt);
  EXPECT_TRUE(first.BoundAt.After(t0));

  // The same session again: boundAt kept, updatedAt moves, an empty
  // descriptor keeps every field.
  clock_->Advance(seconds(5));
  // The same session with an empty descriptor merges into the existing binding, so no field is
  // blanked out.
  ASSERT_TRUE(gateway_->BindSession(ctx_, {.SessionRef = {.SessionID = "A"}, .BindingKey = "k"}));
  const BindingState again = Lookup("k");
  EXPECT_EQ(again.BoundAt, first.BoundAt);
  EXPECT_EQ(again.UpdatedAt, first.UpdatedAt.Add(seconds(5)));
  EXPECT_EQ(again.Surface, "tui");
  EXPECT_EQ(again.Owner, "o1");

  // Another session: a fresh binding whose surface is the key itself.
  clock_->Advance(seconds(5));
  // A different session replaces the entry outright. The old surface, actor and owner are gone,
  // and the surface falls back to the key "k" because the descriptor gave none.
  ASSERT_TRUE(gateway_->BindSession(ctx_, {.SessionRef = {.SessionID = "B"}, .BindingKey = "k"}));
  const BindingState moved = Lookup("k");
  EXPECT_EQ(moved.SessionRef.SessionID, "B");
  EXPECT_EQ(moved.BoundAt, again.UpdatedAt.Add(seconds(5)));
  EXPECT_EQ(moved.Surface, "k");
  EXPECT_EQ(moved.ActorID, "");
  EXPECT_EQ(moved.Owner, "");
}

TEST(GatewayStateTest, RebindingToAnotherSessionDropsTheLastIds) {
  // No gateway is built here, and only the clock is set, because bind reads the time through
  // now().
  GatewayState state;
  auto clock = std::make_shared<base::FakeClock>(base::Time::FromUnix(1000, 0));
  state.clock = clock;
  // The expiry at 5000 lies ahead of the clock at 1000, so the binding is valid. The expiry is
  // seen again after the merging rebind.
  state.bind("k", {.SessionID = "A"}, {.ExpiresAt = base::Time::FromUnix(5000, 0)});
  {
    // The last ids are set straight in the table, so the test can see which kind of rebind keeps
    // them.
    sessionBinding& b = state.bindings.at("k");
    b.lastHandleID = "handle-1";
    b.lastRunID = "run-2";
    b.lastTurnID = "turn-3";
    b.lastEventCursor = "event-9";
  }
  clock->Advance(seconds(1));
  state.bind("k", {.SessionID = "A"}, {});
  EXPECT_EQ(state.bindings.at("k").lastHandleID, "handle-1") << "same session keeps the last ids";
  EXPECT_EQ(state.bindings.at("k").lastEventCursor, "event-9");
  EXPECT_EQ(state.bindings.at("k").expiresAt, base::Time::FromUnix(5000, 0));

  clock->Advance(seconds(1));
  // A different session starts fresh. boundAt is 1000 plus the two one-second advances, which
  // gives 1002.
  state.bind("k", {.SessionID = "B"}, {});
  const sessionBinding& b = state.bindings.at("k");
  EXPECT_EQ(b.lastHandleID, "");
  EXPECT_EQ(b.lastRunID, "");
  EXPECT_EQ(b.lastTurnID, "");
  EXPECT_EQ(b.lastEventCursor, "");
  EXPECT_EQ(b.boundAt, base::Time::FromUnix(1002, 0));
  EXPECT_TRUE(b.expiresAt.IsZero()) << "a fresh binding does not inherit the expiry";

  // Comparing session ids is exact: blanks make another session.
  state.bind("k", {.SessionID = " B "}, {});
  EXPECT_EQ(state.bindings.at("k").current.SessionID, " B ");

  // The counter starts at 0 and is shared by every prefix, and bind does not use it. The first id
  // is therefore "handle-1", and the next id, even under another prefix, is "run-2".
  EXPECT_EQ(state.allocateID("handle"), "handle-1");
  EXPECT_EQ(state.allocateID("run"), "run-2");
}

TEST_F(GatewayTest, ExpiredBindingsGoAtTheirNextLookup) {
  Start("A");
  struct Case {
    const char* name;
    std::optional<base::Duration> expires_in;  // from now; none: never
    bool valid;
  };
  const Case cases[] = {
      {"never expires", std::nullopt, true},
      {"one second ahead", seconds(1), true},
      {"expiring exactly now", seconds(0), false},
      {"one second in the past", seconds(-1), false},
  };
  for (const Case& c : cases) {
    const base::Time now = clock_->Now();
    // A zero time is the descriptor's way of saying the binding never expires.
    const base::Time expires = c.expires_in ? now.Add(*c.expires_in) : base::Time();
    gateway_->ClearBinding("k");
    // Bind while valid, then let the clock reach the moment under test.
    clock_->Set(now.Add(-seconds(10)));
    ASSERT_TRUE(gateway_->BindSession(
        ctx_,
        {.SessionRef = {.SessionID = "A"}, .BindingKey = "k", .Binding = {.ExpiresAt = expires}}));
    clock_->Set(now);
    EXPECT_EQ(gateway_->ActiveCounts().Bindings, 1u) << c.name << ": counted until looked up";
    // An expiry equal to the current time already counts as expired. Only an expiry strictly in
    // the future keeps the binding.
    EXPECT_EQ(gateway_->LookupBinding({.BindingKey = "k"}).has_value(), c.valid) << c.name;
    EXPECT_EQ(gateway_->CurrentSession("k").has_value(), c.valid) << c.name;
    // The lookup that meets an expired binding also removes it, so ActiveCounts falls to 0 only
    // after that lookup.
    EXPECT_EQ(gateway_->ActiveCounts().Bindings, c.valid ? 1u : 0u)
        << c.name << ": an expired binding is dropped by the lookup that meets it";
  }
}

TEST_F(GatewayTest, LookupBindingErrors) {
  struct Case {
    const char* key;
    const char* code;
    const char* message;
  };
  // A blank key fails as a bad request before any table lookup. A well-formed key with no entry
  // gets its own code.
  const Case cases[] = {
      {"   ", "invalid_request", "gateway: binding key is required"},
      {"unknown", "binding_not_found", "gateway: binding not found"},
  };
  for (const Case& c : cases) {
    auto got = gateway_->LookupBinding({.BindingKey = c.key});
    ASSERT_FALSE(got) << c.key;
    EXPECT_STREQ(CodeOf(got.error()), c.code);
    EXPECT_EQ(got.error().Message(), c.message);
  }
  // CurrentSession reports a blank key as no session rather than as an error.
  EXPECT_FALSE(gateway_->CurrentSession("  "));
}

TEST_F(GatewayTest, ForkCopiesNamesWorkspaceAndMetadata) {
  Start("src");
  auto forked = gateway_->ForkSession(ctx_, {.SourceSessionRef = {.SessionID = "src"},
                                             .PreferredSessionID = "fork-1",
                                             .Title = "  ",
                                             .Metadata = Json{{"purpose", "try"}},
                                             .BindingKey = "k"});
  ASSERT_TRUE(forked) << forked.error().Message();
  EXPECT_EQ(forked->SessionID, "fork-1");
  EXPECT_EQ(forked->AppName, "nuvrel");
  EXPECT_EQ(forked->WorkspaceKey, "ws");
  EXPECT_EQ(forked->CWD, "/w");
  // SortKeys makes the comparison independent of the order in which the metadata map holds its
  // keys.
  EXPECT_EQ(base::MustMarshal(base::SortKeys(forked->Metadata.Get())),
            R"({"forked_from_session_id":"src","purpose":"try"})");
  EXPECT_EQ(gateway_->CurrentSession("k")->SessionID, "fork-1");

  // The source's metadata comes first, the request's over it, the marker last.
  auto again = gateway_->ForkSession(
      ctx_, {.SourceSessionRef = {.SessionID = "fork-1"},
             .Title = " Second ",
             .Metadata = Json{{"purpose", "again"}, {"forked_from_session_id", "forged"}}});
  ASSERT_TRUE(again);
  // The title is trimmed. The blank title of the first fork did not cause a failure either.
  EXPECT_EQ(again->Title, "Second");
  EXPECT_EQ(base::MustMarshal(base::SortKeys(again->Metadata.Get())),
            R"({"forked_from_session_id":"fork-1","purpose":"again"})");

  // A blank source id is refused before the store is asked. An unknown one comes back as the
  // store's session_not_found.
  auto blank = gateway_->ForkSession(ctx_, {.SourceSessionRef = {.SessionID = " "}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "gateway: source session ref is required");
  auto missing = gateway_->ForkSession(ctx_, {.SourceSessionRef = {.SessionID = "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_STREQ(CodeOf(missing.error()), "session_not_found");
}

TEST_F(GatewayTest, ResumeChoosesTheTarget) {
  Start("abc-1");
  Start("abc-2");
  Start("abd-3");
  // xyz is the fourth start, so it has the latest update time in workspace "ws"; abd-3 comes right
  // before it.
  Start("xyz");  // the newest
  Start("other", "elsewhere");

  struct Case {
    const char* name;
    ResumeSessionRequest request;
    const char* want_id;    // null: an error
    const char* want_code;  // when an error
  };
  ResumeSessionRequest excluded = Resume();
  // The excluded id is trimmed before comparison, so " xyz " excludes xyz and the newest remaining
  // session is abd-3.
  excluded.ExcludeSessionID = " xyz ";
  const Case cases[] = {
      {"exact id", Resume(" abd-3 "), "abd-3", nullptr},
      {"unique prefix", Resume("abd"), "abd-3", nullptr},
      {"ambiguous prefix", Resume("abc"), nullptr, "session_ambiguous"},
      {"exact id beats prefixes it shares", Resume("abc-1"), "abc-1", nullptr},
      {"unknown id", Resume("zzz"), nullptr, "session_not_found"},
      {"another workspace is not listed", Resume("other"), nullptr, "session_not_found"},
      {"no id: the newest", Resume(), "xyz", nullptr},
      {"no id, newest excluded", excluded, "abd-3", nullptr},
  };
  for (const Case& c : cases) {
    auto got = gateway_->ResumeSession(ctx_, c.request);
    if (c.want_id == nullptr) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_STREQ(CodeOf(got.error()), c.want_code) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Session.SessionID, c.want_id) << c.name;
  }

  // A key bound to the newest resumes the second newest, and ends bound to it.
  ASSERT_TRUE(
      gateway_->BindSession(ctx_, {.SessionRef = {.SessionID = "xyz"}, .BindingKey = "cli"}));
  auto second = gateway_->ResumeSession(ctx_, Resume("", "cli"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Session.SessionID, "abd-3");
  EXPECT_EQ(gateway_->CurrentSession("cli")->SessionID, "abd-3");
}

// The only candidate is the key's own session, which is excluded by default. Nothing is left, and
// this gets its own code rather than session_not_found.
TEST_F(GatewayTest, ResumeWithOnlyTheBoundSessionHasNothingToResume) {
  Start("only");
  ASSERT_TRUE(
      gateway_->BindSession(ctx_, {.SessionRef = {.SessionID = "only"}, .BindingKey = "cli"}));
  auto got = gateway_->ResumeSession(ctx_, Resume("", "cli"));
  ASSERT_FALSE(got);
  EXPECT_STREQ(CodeOf(got.error()), "no_resumable_session");
  EXPECT_EQ(got.error().Message(), "gateway: no resumable session found");
}

// "oldest" is started before the 200 later sessions and so has the earliest update time. It falls
// just outside the 200 most recently updated sessions, while s-0 is the 200th and still in reach.
TEST_F(GatewayTest, ResumeLooksAtThe200Newest) {
  Start("oldest");
  for (int i = 0; i < 200; ++i) Start("s-" + std::to_string(i));
  auto old = gateway_->ResumeSession(ctx_, Resume("oldest"));
  ASSERT_FALSE(old);
  EXPECT_STREQ(CodeOf(old.error()), "session_not_found")
      << "the 201st most recently updated session is out of reach";
  auto newest = gateway_->ResumeSession(ctx_, Resume("s-0"));
  ASSERT_TRUE(newest) << "the 200th still is";
}

// The real store, remembering the event limit of each load.
class LimitRecordingSessions : public session::file::Service {
 public:
  using session::file::Service::Service;
  base::Result<session::LoadedSession> LoadSession(
      const base::Context& ctx, const session::LoadSessionRequest& request) override {
    limits.push_back(request.Limit);
    return session::file::Service::LoadSession(ctx, request);
  }
  std::vector<std::int64_t> limits;
};

TEST_F(GatewayTest, ResumeLoadsTheLast200EventsByDefault) {
  auto sessions = std::make_shared<LimitRecordingSessions>(
      session::file::NewStore(dir_.Join("other"), nullptr, nullptr, clock_));
  // A separate gateway over the recording service, since the fixture's gateway uses the plain one.
  auto gw = New({.Sessions = sessions,
                 .Runtime = std::make_shared<testfakes::IdleRuntime>(),
                 .Resolver = NoResolver()});
  ASSERT_TRUE(gw);
  ASSERT_TRUE(sessions->StartSession(
      ctx_,
      {.AppName = "nuvrel", .UserID = "u", .Workspace = {.Key = "ws"}, .PreferredSessionID = "s"}));
  for (std::int64_t limit : {0, -3, 7}) {
    ResumeSessionRequest request = Resume("s");
    request.Limit = limit;
    ASSERT_TRUE((*gw)->ResumeSession(ctx_, request));
  }
  // Limits of zero and below become 200, and a positive limit is passed on unchanged.
  EXPECT_EQ(sessions->limits, (std::vector<std::int64_t>{200, 200, 7}));
}

TEST_F(GatewayTest, ListSessionsPassesTheFiltersThrough) {
  Start("a");
  Start("b");
  Start("c", "elsewhere");
  // "c" is in another workspace. Of the two left, the limit of one returns b, the later of the two
  // starts.
  auto list = gateway_->ListSessions(ctx_, {.AppName = "nuvrel", .WorkspaceKey = "ws", .Limit = 1});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Sessions.size(), 1u);
  EXPECT_EQ(list->Sessions[0].SessionID, "b");
}

TEST(BindingJsonTest, TimesAlwaysWrittenTextsOmittedWhenEmpty) {
  EXPECT_EQ(base::MustMarshal(ToJson(BindSessionRequest{})),
            R"({"session_ref":{},"binding":{"expires_at":"0001-01-01T00:00:00Z"}})");
  const BindingState state{.BindingKey = "k",
                           .SessionRef = {.SessionID = "s"},
                           .Surface = "tui",
                           .BoundAt = base::Time::FromUnix(0, 0),
                           .LastTurnID = "turn-3",
                           .HasActiveTurn = true};
  // UpdatedAt and ExpiresAt were never set, yet they appear as zero times. The empty actor, owner
  // and other last ids are left out, and the true flag is written.
  EXPECT_EQ(
      base::MustMarshal(ToJson(state)),
      R"({"binding_key":"k","session_ref":{"session_id":"s"},"surface":"tui",)"
      R"("bound_at":"1970-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z",)"
      R"("expires_at":"0001-01-01T00:00:00Z","last_turn_id":"turn-3","has_active_turn":true})");
}

}  // namespace
}  // namespace nuvrel::gateway::core
