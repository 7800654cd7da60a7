/*
 * Tests the session helpers from the outside. Error sentinels match by identity and not by text.
 * FilterEvents selects events by visibility and then by limit, for both plain and shared events.
 * CloneSessionSummaries trims text fields. Record types serialise to fixed JSON keys and can be
 * read back. Each filter case runs on both plain and shared events, so the two FilterEvents
 * overloads must give the same IDs for the same input.
 */
#include "sdk/session/service.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/strfmt/strfmt.h"

namespace nuvrel::sdk::session {
namespace {

using base::Json;

// Keeps event IDs in input order, so a filter result can be compared with a list of expected
// strings.
std::vector<std::string> IDs(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.ID);
  return out;
}

TEST(ServiceTest, SentinelsKeepTheirIdentityThroughWrapping) {
  EXPECT_EQ(ErrInvalidEvent.Message(), "sdk/session: invalid event");
  EXPECT_EQ(ErrInvalidSession.Message(), "sdk/session: invalid session");
  EXPECT_EQ(ErrSessionNotFound.Message(), "sdk/session: session not found");
  const base::Error wrapped = base::Errorf("gateway: resume: %w", ErrSessionNotFound);
  EXPECT_TRUE(base::Is(wrapped, ErrSessionNotFound));
  EXPECT_FALSE(base::Is(wrapped, ErrInvalidSession));
  // A new error built from the same message is not matched by base::Is, while the %w-wrapped one
  // is, so matching follows the wrapped sentinel itself.
  EXPECT_FALSE(base::Is(base::Error::New(ErrSessionNotFound.Message()), ErrSessionNotFound))
      << "the same text is not the same error";
}

TEST(ServiceTest, FilterEventsKeepsHistoryAndTheLastLimit) {
  // Per the expected lists, c1 (no visibility), c2 (canonical) and c3 (protocol only) pass the
  // default filter; m1 (mirror), u1 (UI-only) and n1 (notice meta) appear only when transient is
  // true.
  const std::vector<Event> events = {
      {.ID = "c1"},
      {.ID = "m1", .Visibility = kVisibilityMirror},
      {.ID = "c2", .Visibility = kVisibilityCanonical},
      {.ID = "u1", .Visibility = kVisibilityUIOnly},
      {.ID = "n1", .Meta = Json{{"notice_level", "warn"}, {"notice_text", "x"}}},
      {.ID = "c3", .Protocol = EventProtocol{.ToolCall = ProtocolToolCall{.ID = " t "}}},
  };
  struct Case {
    std::int64_t limit;
    bool transient;
    std::vector<std::string> want;
  };
  // Limit 0 and -1 both mean no cap. The limit keeps the last N after visibility filtering: limit
  // 1 gives c3, while limit 2 with transient gives n1 and c3 out of all six.
  const Case cases[] = {
      {0, false, {"c1", "c2", "c3"}},
      {-1, false, {"c1", "c2", "c3"}},
      {1, false, {"c3"}},
      {3, false, {"c1", "c2", "c3"}},
      {0, true, {"c1", "m1", "c2", "u1", "n1", "c3"}},
      {2, true, {"n1", "c3"}},
  };
  const std::vector<SharedEvent> shared = ShareEvents(events);
  for (const Case& c : cases) {
    EXPECT_EQ(IDs(FilterEvents(events, c.limit, c.transient)), c.want)
        << "limit " << c.limit << " transient " << c.transient;
    // Shared results are cloned back to values so the same ID list can check the shared overload.
    EXPECT_EQ(IDs(CloneEvents(FilterEvents(shared, c.limit, c.transient))), c.want)
        << "shared, limit " << c.limit << " transient " << c.transient;
  }
  // The results are normalised copies, or the shared events themselves.
  const auto filtered = FilterEvents(events, 1, false);
  // The tool call ID " t " on c3 comes back as Update->ToolCallID "t", so the value overload
  // returns normalised copies, not the input events.
  ASSERT_TRUE(filtered[0].Protocol->Update.has_value());
  EXPECT_EQ(filtered[0].Protocol->Update->ToolCallID, "t");
  const auto picked = FilterEvents(shared, 1, false);
  ASSERT_EQ(picked.size(), 1u);
  // The shared overload returns the very handle from the input (pointer equality), with no copy.
  EXPECT_EQ(picked[0], shared.back());
  EXPECT_TRUE(FilterEvents(std::vector<Event>{}, 3, true).empty());
  EXPECT_TRUE(FilterEvents(std::vector<SharedEvent>{}, 3, true).empty());
}

TEST(ServiceTest, CloneSessionSummariesTrims) {
  SessionSummary s;
  // Assigns the SessionRef base part of the summary through a reference cast; the remaining fields
  // are set one by one below.
  static_cast<SessionRef&>(s) = {
      .AppName = " a ", .UserID = " u ", .SessionID = " s ", .WorkspaceKey = " w "};
  s.CWD = " /c ";
  s.Title = " t ";
  s.UpdatedAt = base::Time::FromUnix(5, 0);
  const auto out = CloneSessionSummaries({s});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Ref(),
            (SessionRef{.AppName = "a", .UserID = "u", .SessionID = "s", .WorkspaceKey = "w"}));
  EXPECT_EQ(out[0].CWD, "/c");
  EXPECT_EQ(out[0].Title, "t");
  // Times are carried over unchanged; only strings are trimmed.
  EXPECT_EQ(out[0].UpdatedAt, s.UpdatedAt);
  EXPECT_TRUE(CloneSessionSummaries({}).empty());
}

TEST(ServiceTest, RecordJsonKeys) {
  struct Case {
    const char* name;
    Json json;
    const char* want;
  };
  SessionSummary summary;
  summary.SessionID = "s1";
  summary.Title = "t";
  // The expected strings show that empty fields are left out and metadata keys are sorted
  // ({"z":1,"a":0} becomes {"a":0,"z":1}). An empty session_ref is still written as {}, and a zero
  // time is written as year 1 in UTC.
  const Case cases[] = {
      {"start request",
       ToJson(StartSessionRequest{.AppName = "a",
                                  .UserID = "u",
                                  .Workspace = {.Key = "k", .CWD = "/c"},
                                  .PreferredSessionID = "s",
                                  .Metadata = Json{{"z", 1}, {"a", 0}}}),
       R"({"app_name":"a","user_id":"u","workspace":{"key":"k","cwd":"/c"},"preferred_session_id":"s","metadata":{"a":0,"z":1}})"},
      {"events request", ToJson(EventsRequest{.Limit = 2}), R"({"session_ref":{},"limit":2})"},
      {"summary", ToJson(summary),
       R"({"session_id":"s1","title":"t","updated_at":"0001-01-01T00:00:00Z"})"},
      {"empty list", ToJson(SessionList{}), "{}"},
      {"remove request", ToJson(RemoveParticipantRequest{.ParticipantID = "p"}),
       R"({"session_ref":{},"participant_id":"p"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::Marshal(c.json).value_or(""), c.want) << c.name;

  LoadSessionRequest back;
  // Round trip: ToJson then FromJson must rebuild an equal LoadSessionRequest, including Limit and
  // IncludeTransient.
  ASSERT_TRUE(FromJson(ToJson(LoadSessionRequest{
                           .SessionRef = {.SessionID = "s"}, .Limit = 3, .IncludeTransient = true}),
                       back));
  EXPECT_EQ(back, (LoadSessionRequest{
                      .SessionRef = {.SessionID = "s"}, .Limit = 3, .IncludeTransient = true}));
}

}  // namespace
}  // namespace nuvrel::sdk::session
