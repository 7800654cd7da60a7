// The bytes of a stored session: peers and users read these files, so a
// session built change by change must be stored exactly as a whole encode of
// the same session writes it, and as earlier versions of the store wrote it.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/fs/walk.h"
#include "base/json/json.h"
#include "base/testing/temp_dir.h"
#include "base/time/clock.h"
#include "sdk/model/message.h"
#include "sdk/session/file/store.h"

namespace nuvrel::sdk::session::file {
namespace {

using base::Json;

std::string ReadOrEmpty(const std::string& path) {
  auto bytes = base::ReadFile(path);
  EXPECT_TRUE(bytes) << path;
  return bytes.value_or("");
}

std::string OnlyDocument(const std::string& root) {
  std::vector<std::string> docs;
  (void)base::Walk(root, [&](const std::string& path, const base::DirEntry* entry,
                             const base::Error& err) -> base::Status {
    if (!err && entry != nullptr && !entry->IsDir() && path.ends_with(".json")) {
      docs.push_back(path);
    }
    return base::Ok();
  });
  EXPECT_EQ(docs.size(), 1u);
  return docs.empty() ? "" : docs[0];
}

// Every stored kind of event, with the characters the encoder escapes, times
// in several zones, maps whose keys must be sorted and nested payloads.
std::vector<Event> EveryKindOfEvent() {
  const base::Time given = base::Time::Date(2024, 12, 31, 18, 0, 0, 120000000, 5 * 3600 + 1800);
  std::vector<Event> events;
  events.push_back(
      {.Message = model::NewTextMessage(model::kRoleUser,
                                        "Fix <the> build & \"ship\" it\n\tnow: \xC3\xA9 \xFF")});
  events.push_back({.Type = kEventTypeAssistant,
                    .Actor = {.Kind = "controller", .ID = "c1", .Role = "main", .Name = "Chat"},
                    .Scope = EventScope{.TurnID = "turn-1",
                                        .Source = "control_plane",
                                        .Controller = {.Kind = kControllerACP,
                                                       .ID = "ctl",
                                                       .EpochID = "e1"},
                                        .ACP = {.SessionID = "remote-1",
                                                .EventType = "agent_message_chunk"}},
                    .Message = model::NewTextMessage(model::kRoleAssistant,
                                                     "Done\xE2\x80\xA8 with a line separator."),
                    .Meta = Json{{"zeta", 1}, {"alpha", {{"nested", true}, {"b", 2.5}}}}});
  // Never stored; their own ids keep the two stores' counters alike.
  events.push_back(
      {.ID = "ui-1", .Visibility = kVisibilityUIOnly, .Text = "partial, never stored"});
  events.push_back(
      {.Type = kEventTypeToolCall,
       .Protocol = EventProtocol{
           .Update = ProtocolUpdate{.SessionUpdate = kUpdateToolCall,
                                    .ToolCallID = "call-1",
                                    .Title = "Read file",
                                    .Kind = "read",
                                    .Status = "pending",
                                    .RawInput = Json{{"path", "/a.go"}, {"limit", 10}},
                                    .Locations = {{.Path = "/a.go", .Line = 3}, {.Path = "/b"}}}}});
  events.push_back(
      {.Type = kEventTypeToolResult,
       .Protocol = EventProtocol{.Update = ProtocolUpdate{
                                     .SessionUpdate = kUpdateToolCallUpdate,
                                     .Content = Json::array({{{"type", "text"}, {"text", "ok"}}}),
                                     .ToolCallID = "call-1",
                                     .Status = "completed",
                                     .RawOutput = Json{{"text", "ok"}, {"bytes", 1e21}}}}});
  events.push_back(
      {.Protocol = EventProtocol{.Update = ProtocolUpdate{
                                     .SessionUpdate = kUpdatePlan,
                                     .Entries = {{"step one", "pending", "high"},
                                                 {"step two", "completed", ""}}}}});
  events.push_back(
      {.Protocol = EventProtocol{
           .Method = kMethodRequestPermission,
           .Permission = ProtocolApproval{
               .ToolCall = {.ID = "call-2", .Name = "bash", .Kind = "execute", .Title = "ls"},
               .Options = {{"allow", "Allow", "allow_once"}, {"deny", "Deny", "reject_once"}}}}});
  events.push_back({.Protocol = EventProtocol{.Method = kMethodLifecycle,
                                              .Update = ProtocolUpdate{.SessionUpdate = "done"}}});
  events.push_back({.Protocol = EventProtocol{.Method = kMethodHandoff,
                                              .Handoff = ProtocolHandoff{.Phase = "start"}}});
  events.push_back(
      {.Scope = EventScope{.Source = "agent_spawn",
                           .Participant = {.ID = "p1",
                                           .Kind = "subagent",
                                           .Role = kParticipantDelegated,
                                           .DelegationID = "d1"}},
       .Protocol = EventProtocol{.Method = kMethodParticipant,
                                 .Participant = ProtocolParticipant{.Action = "attached"}}});
  events.push_back({.Type = kEventTypeCompact, .Text = "Summary of the turns so far."});
  events.push_back({.Message = model::NewTextMessage(model::kRoleSystem, "You are terse.")});
  events.push_back(
      {.ID = "notice-1", .Meta = Json{{"notice_level", "warn"}, {"notice_text", "never stored"}}});
  events.push_back({.Type = kEventTypeCustom, .Meta = Json{{"k", "v"}, {"empty", Json::object()}}});
  events.push_back(
      {.Type = kEventTypeAssistant, .Visibility = kVisibilityMirror, .Text = "mirrored"});
  events.push_back(
      {.ID = "given-id", .Type = kEventTypeUser, .Time = given, .Text = "with its own id"});
  return events;
}

// A whole encode of the session a fresh store reads back.
std::string WholeEncode(const std::string& root, const SessionRef& ref) {
  auto store = NewStore(root);
  const base::Context ctx;
  auto session = store->Get(ctx, ref);
  auto events = store->Events(ctx, {.SessionRef = ref, .IncludeTransient = true});
  auto state = store->SnapshotState(ctx, ref);
  EXPECT_TRUE(session && events && state);
  if (!session || !events || !state) return "";
  Json doc = Json::object();
  doc["kind"] = "nuvrel.sdk.session";
  doc["version"] = 1;
  doc["session"] = ToJson(*session);
  Json list = Json::array();
  for (const Event& e : *events) list.push_back(ToJson(e));
  if (!list.empty()) doc["events"] = std::move(list);
  doc["state"] = base::SortKeys(*state);
  auto bytes = base::MarshalIndent(doc, "", "  ");
  EXPECT_TRUE(bytes);
  return bytes.value_or("") + "\n";
}

// One session made twice: through a store kept for every change, and through
// a new store for each change, which starts from the file alone.
class StoredBytesTest : public ::testing::Test {
 protected:
  StoredBytesTest()
      : clock_(std::make_shared<base::FakeClock>(
            base::Time::Date(2025, 3, 4, 5, 6, 7, 890000000, -7 * 3600))),
        kept_(Open("kept")) {}

  std::shared_ptr<Store> Open(const std::string& name) {
    return NewStore(
        dir_.Join(name), [] { return "s-golden"; }, nullptr, clock_);
  }

  // Makes the same change on both sessions.
  void Both(const std::function<void(Store&)>& change) {
    change(*kept_);
    change(*Open("fresh"));
  }

  base::testkit::TempDir dir_;
  std::shared_ptr<base::FakeClock> clock_;
  std::shared_ptr<Store> kept_;
  const base::Context ctx_;
};

TEST_F(StoredBytesTest, SessionBuiltChangeByChangeIsStoredAsAWholeEncode) {
  const StartSessionRequest start{
      .AppName = "nuvrel",
      .UserID = "u",
      .Workspace = {.Key = "/home/u/proj", .CWD = "/home/u/proj"},
      .Metadata = Json{{"source", "cli"}, {"model", {{"id", "m-1"}, {"ctx", 200000}}}}};
  SessionRef ref;
  Both([&](Store& store) {
    auto started = store.GetOrCreate(ctx_, start);
    ASSERT_TRUE(started) << started.error().Message();
    ref = started->Ref();
  });
  const std::string kept_doc = OnlyDocument(dir_.Join("kept"));
  const std::string fresh_doc = OnlyDocument(dir_.Join("fresh"));

  // Changes of the header and the state fall between the events, as in a
  // real session.
  const std::vector<Event> events = EveryKindOfEvent();
  for (std::size_t i = 0; i < events.size(); ++i) {
    clock_->Advance(std::chrono::milliseconds(1500));
    Both([&](Store& store) {
      auto appended = store.AppendEvent(ctx_, ref, &events[i]);
      ASSERT_TRUE(appended) << appended.error().Message();
      switch (i) {
        case 1:
          ASSERT_TRUE(store.BindController(
              ctx_, ref, {.Kind = kControllerACP, .ControllerID = "ctl", .EpochID = "e1"}));
          break;
        case 3:
          ASSERT_TRUE(store.ReplaceState(
              ctx_, ref, Json{{"mode", "code"}, {"budget", {{"max", 3}, {"used", 0.5}}}}));
          break;
        case 5:
          ASSERT_TRUE(store.PutParticipant(
              ctx_, ref, {.ID = "p1", .Kind = "subagent", .Role = kParticipantDelegated}));
          ASSERT_TRUE(store.PutParticipant(ctx_, ref, {.ID = "p2", .Role = kParticipantSidecar}));
          break;
        case 8:
          ASSERT_TRUE(store.UpdateState(ctx_, ref, [](Json state) -> base::Result<Json> {
            state["<html & co>"] = Json::array({1, "two", nullptr, 1e-7});
            state.erase("mode");
            return state;
          }));
          break;
        case 10:
          ASSERT_TRUE(store.RemoveParticipant(ctx_, ref, "p1"));
          break;
        default:
          break;
      }
    });
    // A store closed after each change leaves the whole encode; one kept
    // open reads the same.
    ASSERT_EQ(ReadOrEmpty(fresh_doc), WholeEncode(dir_.Join("fresh"), ref)) << "after event " << i;
    ASSERT_EQ(WholeEncode(dir_.Join("kept"), ref), ReadOrEmpty(fresh_doc)) << "after event " << i;
  }

  kept_.reset();  // closed, it leaves the document whole
  const std::string bytes = ReadOrEmpty(kept_doc);
  EXPECT_EQ(bytes, WholeEncode(dir_.Join("kept"), ref));
  // The bytes the store wrote before it kept documents between changes.
  EXPECT_EQ(bytes, ReadOrEmpty(std::string(NUVREL_TESTDATA_DIR) + "/golden_session.json"));
}

// A document opened by a new store that changes nothing but the update time,
// set to the instant it already holds, and closes: the closing store writes
// the document whole, as it read it.
std::string RewrittenWhole(const std::string& root, const std::string& path,
                           const std::string& id) {
  auto clock = std::make_shared<base::FakeClock>();
  auto store = NewStore(root, nullptr, nullptr, clock);
  const base::Context ctx;
  const SessionRef ref{.SessionID = id};
  auto session = store->Get(ctx, ref);
  auto state = session ? store->SnapshotState(ctx, ref) : base::Result<Json>(Json());
  EXPECT_TRUE(session && state) << id;
  if (!session || !state) return "";
  clock->Set(session->UpdatedAt);
  auto replaced = store->ReplaceState(ctx, ref, *state);
  EXPECT_TRUE(replaced) << (replaced ? "" : replaced.error().Message());
  store.reset();
  EXPECT_FALSE(base::Lstat(path + ".journal")) << "the closing store left a journal";
  return ReadOrEmpty(path);
}

// The events a new store holds, as it hands them out without copies.
std::vector<Event> StoredEvents(const std::string& root, const std::string& id) {
  auto shared = NewStore(root)->SharedEvents(base::Context(), {.SessionRef = {.SessionID = id}});
  EXPECT_TRUE(shared) << (shared ? "" : shared.error().Message());
  std::vector<Event> events;
  for (const SharedEvent& e : shared.value_or(std::vector<SharedEvent>{})) events.push_back(*e);
  return events;
}

std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A whole write of a document a store read writes each stored event as the
// file holds it, and a document laid out otherwise as the store lays out
// documents; readers get the same events either way, as CloneEvent makes
// them.
// A session kept open while its events' text grows past what one piece of
// memory holds still writes every event once, in order, whole.
TEST_F(StoredBytesTest, ALongSessionKeptOpenIsStoredAsAWholeEncode) {
  auto started = kept_->GetOrCreate(ctx_, {.AppName = "nuvrel", .UserID = "u"});
  ASSERT_TRUE(started);
  const SessionRef ref = started->Ref();
  for (int i = 0; i < 400; ++i) {
    clock_->Advance(std::chrono::milliseconds(10));
    // Of uneven sizes, a few larger than a piece, so that events end on
    // every kind of boundary.
    const std::size_t size = i % 97 == 0 ? 300000 : 500 + 37 * static_cast<std::size_t>(i % 50);
    const Event event{.Type = kEventTypeAssistant,
                      .Text = std::to_string(i) + ":" + std::string(size, 'a' + i % 26)};
    ASSERT_TRUE(kept_->AppendEvent(ctx_, ref, &event));
  }
  const std::string doc = OnlyDocument(dir_.Join("kept"));
  kept_.reset();
  EXPECT_EQ(ReadOrEmpty(doc), WholeEncode(dir_.Join("kept"), ref));
  auto events = NewStore(dir_.Join("kept"))->Events(ctx_, {.SessionRef = ref});
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 400u);
  EXPECT_TRUE(EventText(events->back()).starts_with("399:"));
}

TEST_F(StoredBytesTest, AWholeRewriteWritesTheStoredEventsAsTheFileHoldsThem) {
  // Documents as stores write them, each in a root of its own.
  auto built = [&](const std::string& id, const std::function<void(Store&, SessionRef)>& fill) {
    const std::string root = dir_.Join("built-" + id);
    {
      auto store = NewStore(
          root, [id] { return id; }, nullptr, clock_);
      auto started = store->GetOrCreate(ctx_, {.AppName = "nuvrel", .UserID = "u"});
      EXPECT_TRUE(started);
      if (started) fill(*store, started->Ref());
    }
    return ReadOrEmpty(OnlyDocument(root));
  };
  auto append = [&](Store& store, const SessionRef& ref, const Event& e) {
    clock_->Advance(std::chrono::seconds(1));
    auto appended = store.AppendEvent(ctx_, ref, &e);
    EXPECT_TRUE(appended) << (appended ? "" : appended.error().Message());
  };

  const std::string golden = ReadOrEmpty(std::string(NUVREL_TESTDATA_DIR) + "/golden_session.json");
  const std::string empty = built("s-empty", [](Store&, SessionRef) {});
  // A tool's output far larger than the journal's share of a small
  // document, so that it reaches the file through a whole write.
  std::string output;
  for (int i = 0; output.size() < 300 * 1024; ++i) {
    output +=
        "line " + std::to_string(i) +
        "\t\"quoted\" \\ <tag> & caf\xC3\xA9 \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x99\x82 \x01\n";
  }
  const std::string large = built("s-large", [&](Store& store, SessionRef ref) {
    append(store, ref, {.Message = model::NewTextMessage(model::kRoleUser, "run it")});
    append(store, ref,
           {.Type = kEventTypeToolResult,
            .Protocol = EventProtocol{
                .Update = ProtocolUpdate{.SessionUpdate = kUpdateToolCallUpdate,
                                         .ToolCallID = "call-1",
                                         .Status = "completed",
                                         .RawOutput = Json{{"output", output}, {"exit", 0}}}}});
    append(store, ref, {.Message = model::NewTextMessage(model::kRoleAssistant, "done")});
    ASSERT_TRUE(store.ReplaceState(ctx_, ref, Json{{"turns", 1}}));
  });
  const std::string plain = built("s-edit", [&](Store& store, SessionRef ref) {
    append(store, ref, {.Message = model::NewTextMessage(model::kRoleUser, "caf\xC3\xA9 / menu")});
    append(store, ref,
           {.Type = kEventTypeToolCall,
            .Protocol = EventProtocol{
                .Update = ProtocolUpdate{.SessionUpdate = kUpdateToolCall,
                                         .ToolCallID = "call-1",
                                         .Kind = "read",
                                         .RawInput = Json{{"path", "/a.go"}, {"limit", 10}}}}});
  });
  auto reparsed = [&](const std::string& text) {
    auto parsed = base::Parse(text);
    EXPECT_TRUE(parsed);
    return parsed.value_or(Json());
  };
  Json state_first = reparsed(plain);
  const Json events = state_first["events"];
  state_first.erase("events");
  state_first["events"] = events;

  struct Case {
    const char* name;
    std::string id;
    std::string document;
    std::string want;  // after the rewrite
  };
  const Case cases[] = {
      // Laid out as the store writes documents: kept byte for byte.
      {"golden", "s-golden", golden, golden},
      {"no events", "s-empty", empty, empty},
      {"large tool output", "s-large", large, large},
      {"a key of a newer writer", "s-edit",
       Replaced(
           plain, "\"id\": \"event-2\",",
           "\"id\": \"event-2\",\n      \"future\": {\n        \"b\": [\n          1\n        ]\n"
           "      },"),
       ""},
      {"keys in the order a model wrote them", "s-edit",
       Replaced(plain, "\"limit\": 10,\n            \"path\": \"/a.go\"",
                "\"path\": \"/a.go\",\n            \"limit\": 10"),
       ""},
      {"names a reader trims", "s-edit",
       Replaced(plain, "\"actor\": {},",
                "\"actor\": {\n        \"id\": \" c1 \",\n        \"name\": \"Chat\\t\"\n      },"),
       ""},
      {"numbers and escapes of another writer", "s-edit",
       Replaced(Replaced(plain, "\"text\": \"caf\xC3\xA9 /", "\"text\": \"caf\\u00e9 \\/"),
                "\"limit\": 10", "\"limit\": 1e1"),
       ""},
      // Laid out otherwise: written as the store lays out documents.
      {"compact", "s-edit", base::Marshal(reparsed(plain)).value_or("") + "\n", plain},
      {"tab indented", "s-edit", base::MarshalIndent(reparsed(plain), "", "\t").value_or("") + "\n",
       plain},
      {"state before the events", "s-edit", base::MarshalIndent(state_first).value_or("") + "\n",
       plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = dir_.Join(std::string("rewritten-") + c.name);
    const std::string path = root + "/ws/rollout-2025-01-01T00-00-00-" + c.id + ".json";
    ASSERT_TRUE(base::MkdirAll(root + "/ws", 0700));
    ASSERT_TRUE(base::WriteFile(path, c.document, 0600));
    const std::vector<Event> before = StoredEvents(root, c.id);
    EXPECT_FALSE(before.empty() && c.id != "s-empty");
    const std::string want = c.want.empty() ? c.document : c.want;
    EXPECT_EQ(RewrittenWhole(root, path, c.id), want);
    EXPECT_EQ(StoredEvents(root, c.id), before);
    for (const Event& e : before) EXPECT_EQ(e, CloneEvent(e)) << e.ID;
  }
}

}  // namespace
}  // namespace nuvrel::sdk::session::file
