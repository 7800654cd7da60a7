#include "sdk/session/file/store.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/fs/walk.h"
#include "base/json/json.h"
#include "base/sync/latch.h"
#include "base/testing/temp_dir.h"
#include "base/testing/written_bytes.h"
#include "base/text/path.h"
#include "base/time/clock.h"
#include "sdk/model/message.h"

namespace nuvrel::sdk::session::file {
namespace {

using base::Json;

// A store over a fresh root whose clock stands at 2024-12-31T23:30:00-02:00.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest()
      : root_(dir_.Join("sessions")),
        clock_(std::make_shared<base::FakeClock>(
            base::Time::Date(2024, 12, 31, 23, 30, 0, 0, -2 * 3600))) {}

  std::shared_ptr<Store> NewFixedStore(std::string session_id = "s-abcdefghijkl") {
    return NewStore(
        root_, [session_id] { return session_id; }, nullptr, clock_);
  }

  Session Start(Store& store, const std::string& id, const std::string& workspace = "/w") {
    auto s = store.GetOrCreate(ctx_, {.AppName = "app",
                                      .UserID = "u",
                                      .Workspace = {.Key = workspace, .CWD = workspace},
                                      .PreferredSessionID = id});
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    return s.value_or(Session{});
  }

  Event Append(Store& store, const SessionRef& ref, Event e) {
    auto out = store.AppendEvent(ctx_, ref, &e);
    EXPECT_TRUE(out) << (out ? "" : out.error().Message());
    return out.value_or(Event{});
  }

  // Every regular file under the root, for tests that find documents by walking.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    (void)base::Walk(root_,
                     [&](const std::string& path, const base::DirEntry* entry,
                         const base::Error& err) -> base::Status {
                       if (!err && entry != nullptr && !entry->IsDir()) out.push_back(path);
                       return base::Ok();
                     });
    return out;
  }

  std::string OnlyDocument() const {
    std::vector<std::string> docs;
    for (const auto& f : Files()) {
      if (f.ends_with(".json")) docs.push_back(f);
    }
    EXPECT_EQ(docs.size(), 1u);
    return docs.empty() ? "" : docs[0];
  }

  static std::string Read(const std::string& path) {
    auto bytes = base::ReadFile(path);
    EXPECT_TRUE(bytes) << path;
    return bytes.value_or("");
  }

  static mode_t Mode(const std::string& path) {
    auto info = base::Stat(path);
    EXPECT_TRUE(info) << path;
    return info ? info->mode : 0;
  }

  static ino_t Inode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }

  base::testkit::TempDir dir_;
  std::string root_;
  std::shared_ptr<base::FakeClock> clock_;
  base::Context ctx_;
};

TEST_F(StoreTest, NewSessionDocumentPathModesAndBytes) {
  auto store = NewFixedStore();
  const Session s = Start(*store, "", "/home/u/proj");
  EXPECT_EQ(s.SessionID, "s-abcdefghijkl");

  const std::string day = root_ + "/_home_u_proj/2025/01/01";
  const std::string doc = day + "/rollout-2025-01-01T01-30-00-s-abcdefghijkl.json";
  EXPECT_EQ(Files(), (std::vector<std::string>{root_ + "/.lock", doc}));
  for (const std::string& d : {root_, root_ + "/_home_u_proj", root_ + "/_home_u_proj/2025",
                               root_ + "/_home_u_proj/2025/01", day}) {
    EXPECT_EQ(Mode(d), 0700u) << d;
  }
  EXPECT_EQ(Mode(doc), 0600u);
  EXPECT_EQ(Read(doc), R"({
  "kind": "nuvrel.sdk.session",
  "version": 1,
  "session": {
    "app_name": "app",
    "user_id": "u",
    "session_id": "s-abcdefghijkl",
    "workspace_key": "/home/u/proj",
    "cwd": "/home/u/proj",
    "controller": {
      "attached_at": "0001-01-01T00:00:00Z"
    },
    "created_at": "2024-12-31T23:30:00-02:00",
    "updated_at": "2024-12-31T23:30:00-02:00"
  },
  "state": {}
}
)");
}

TEST_F(StoreTest, WorkspaceDirectoryAndBuiltInIDs) {
  struct Case {
    const char* workspace;
    const char* dir;
  };
  const Case cases[] = {{"", "workspace"}, {"  ", "workspace"}, {"..", "__"}, {".", "_"}};
  auto store = NewStore(root_, nullptr, nullptr, clock_);
  for (const Case& c : cases) {
    const Session s = Start(*store, "", c.workspace);
    ASSERT_EQ(s.SessionID.size(), 14u);
    EXPECT_TRUE(s.SessionID.starts_with("s-"));
    EXPECT_EQ(s.SessionID.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 2),
              std::string::npos)
        << s.SessionID;
    EXPECT_TRUE(IsBuiltInSessionID(s.SessionID)) << s.SessionID;
    EXPECT_TRUE(base::Exists(root_ + "/" + c.dir + "/2025/01/01/rollout-2025-01-01T01-30-00-" +
                             s.SessionID + ".json"))
        << c.workspace;
  }

  // A generator's blank answer falls back to the built-in id; others are trimmed.
  auto blank = NewStore(
      root_, [] { return "  "; }, nullptr, clock_);
  EXPECT_TRUE(Start(*blank, "").SessionID.starts_with("s-"));
  auto custom = NewStore(
      root_, [] { return " custom "; }, [] { return " ev "; }, clock_);
  const Session c = Start(*custom, "");
  EXPECT_EQ(c.SessionID, "custom");
  EXPECT_EQ(Append(*custom, c.Ref(), Event{.Text = "x"}).ID, "ev");
  for (const char* other : {"custom", "s-abcdefghijk", "s-abcdefghijklm", "s-ABCDEFGHIJKL",
                            "s-abcdefghijk1", "x-abcdefghijkl"}) {
    EXPECT_FALSE(IsBuiltInSessionID(other)) << other;
  }
}

TEST_F(StoreTest, DefaultRootIsInTheTemporaryDirectory) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir_.path().c_str(), 1);
  EXPECT_EQ(Store("  ").RootDir(), dir_.path() + "/nuvrel-sdk-sessions");
  EXPECT_FALSE(base::Exists(dir_.path() + "/nuvrel-sdk-sessions")) << "nothing before a write";
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(Store(" /x/y ").RootDir(), "/x/y");
}

TEST_F(StoreTest, TransientEventsAndNoOpsLeaveTheFileUntouched) {
  auto store = NewFixedStore();
  const Session s = Start(*store, "s1");
  Append(*store, s.Ref(), Event{.Type = kEventTypeUser, .Text = "first"});
  const std::string doc = OnlyDocument();
  const std::string before = Read(doc);
  const std::string changes = Read(doc + ".journal");
  const ino_t inode = Inode(doc);
  clock_->Advance(std::chrono::minutes(1));

  const Event ui =
      Append(*store, s.Ref(), Event{.Visibility = kVisibilityUIOnly, .Text = "partial"});
  EXPECT_FALSE(ui.ID.empty());
  EXPECT_EQ(ui.SessionID, "s1");
  EXPECT_EQ(ui.Time, clock_->Now());
  EXPECT_EQ(ui.Type, kEventTypeCustom);
  EXPECT_EQ(ui.Visibility, kVisibilityUIOnly);
  Append(*store, s.Ref(), Event{.Visibility = kVisibilityOverlay, .Text = "o"});
  Append(*store, s.Ref(), Event{.Meta = Json{{"notice_level", "info"}, {"notice_text", "n"}}});
  auto removed = store->RemoveParticipant(ctx_, s.Ref(), "  ");
  ASSERT_TRUE(removed);
  auto reopened = store->GetOrCreate(ctx_, {.AppName = "app",
                                            .UserID = "u",
                                            .Workspace = {.Key = "/w"},
                                            .PreferredSessionID = "s1",
                                            .Title = "Another"});
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Title, "first");
  ASSERT_TRUE(store->UpdateState(ctx_, {.SessionID = "nowhere"}, nullptr));

  EXPECT_EQ(Read(doc), before);
  EXPECT_EQ(Inode(doc), inode) << "the document was not rewritten";
  EXPECT_EQ(Read(doc + ".journal"), changes) << "nor a change stored";

  // A removal that matches nothing still stores a change with a new time.
  ASSERT_TRUE(store->RemoveParticipant(ctx_, s.Ref(), "nobody"));
  EXPECT_EQ(NewFixedStore()->Get(ctx_, s.Ref())->UpdatedAt, clock_->Now());
  store.reset();
  EXPECT_NE(Read(doc), before);
  EXPECT_NE(Read(doc).find(R"("updated_at": "2024-12-31T23:31:00-02:00")"), std::string::npos);
}

TEST_F(StoreTest, FirstEventWithTextTitlesTheSession) {
  auto store = NewFixedStore();
  const std::string letters(100, 'x');
  const Session s = Start(*store, "s1");
  Append(*store, s.Ref(), Event{.Type = kEventTypeUser});  // no text: still untitled
  EXPECT_EQ(store->Get(ctx_, s.Ref())->Title, "");
  Append(*store, s.Ref(),
         Event{.Message = model::NewTextMessage(model::kRoleUser, "   " + letters)});
  Append(*store, s.Ref(), Event{.Type = kEventTypeUser, .Text = "later"});
  EXPECT_EQ(store->Get(ctx_, s.Ref())->Title, std::string(80, 'x'));

  // Cut inside a two-byte character, the stored title carries U+FFFD.
  const Session t = Start(*store, "s2");
  const Event e = Append(*store, t.Ref(),
                         Event{.Type = kEventTypeUser, .Text = std::string(79, 'a') + "\xC3\xA9!"});
  std::string doc;
  for (const auto& f : Files()) {
    if (f.ends_with("-s2.json")) doc = f;
  }
  EXPECT_NE(Read(doc + ".journal").find("\"title\":\"" + std::string(79, 'a') + "\\ufffd\""),
            std::string::npos);
  // Written whole, it is the character itself, as a store that reads the
  // document first writes it.
  store.reset();
  EXPECT_NE(Read(doc).find("\"title\": \"" + std::string(79, 'a') + "\xEF\xBF\xBD\""),
            std::string::npos);
  auto reread = NewFixedStore()->Get(ctx_, t.Ref());
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->Title, std::string(79, 'a') + "\xEF\xBF\xBD");
  EXPECT_EQ(reread->UpdatedAt, e.Time);
}

TEST_F(StoreTest, SecondStoreReadsWhatTheFirstWrote) {
  auto first = NewFixedStore();
  const Session s = Start(*first, "s1");
  Append(*first, s.Ref(), Event{.Message = model::NewTextMessage(model::kRoleUser, "hi <you>")});
  Append(*first, s.Ref(),
         Event{.Type = kEventTypeAssistant,
               .Visibility = kVisibilityMirror,
               .Scope = EventScope{.TurnID = "turn-3"},
               .Text = "mirrored"});
  ASSERT_TRUE(first->PutParticipant(ctx_, s.Ref(), {.ID = "p1", .Role = kParticipantSidecar}));
  ASSERT_TRUE(first->BindController(ctx_, s.Ref(), {.Kind = kControllerACP, .EpochID = "e1"}));
  ASSERT_TRUE(first->ReplaceState(ctx_, s.Ref(), Json{{"b", {1, 2.5, "x"}}, {"a", nullptr}}));

  auto second = NewStore(root_, nullptr, nullptr, clock_);
  const SessionRef bare{.SessionID = "s1"};  // found by walking the whole root
  auto got = second->Get(ctx_, bare);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, *first->Get(ctx_, s.Ref()));
  auto events = second->Events(ctx_, {.SessionRef = bare, .IncludeTransient = true});
  ASSERT_TRUE(events);
  auto want = first->Events(ctx_, {.SessionRef = s.Ref(), .IncludeTransient = true});
  EXPECT_EQ(*events, *want);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ(EventText((*events)[0]), "hi <you>");
  EXPECT_EQ((*events)[1].Visibility, kVisibilityMirror);
  EXPECT_EQ(*second->SnapshotState(ctx_, bare), (Json{{"a", nullptr}, {"b", {1, 2.5, "x"}}}));
  auto list = second->List(ctx_, {});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Sessions.size(), 1u);
  EXPECT_EQ(list->Sessions[0].UpdatedAt, got->UpdatedAt);
}

// So is a tool's equal input, on its call and its updates.
TEST_F(StoreTest, EqualMetadataIsHeldOnceAndEveryValueReadsBackAsGiven) {
  struct Case {
    Json meta;
    int shares_with;  // the earlier case whose value it holds, or -1
  };
  const std::vector<Case> cases = {
      {Json{{"nuvrel", {{"tool", "READ"}, {"version", 1}}}}, -1},
      {Json{{"nuvrel", {{"tool", "READ"}, {"version", 1}}}}, 0},
      {Json{{"nuvrel", {{"tool", "BASH"}, {"version", 1}}}}, -1},
      {Json{{"nuvrel", {{"tool", "READ"}, {"version", "1"}}}}, -1},
      {Json{{"nuvrel", {{"tool", "READ"}, {"version", 1}}}}, 0},
  };
  for (bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "read back by another store" : "as appended");
    auto store = NewFixedStore();
    const Session s = Start(*store, "s-meta" + std::to_string(reopened));
    for (const Case& c : cases) {
      Append(*store, s.Ref(),
             Event{.Type = kEventTypeAssistant,
                   .Protocol =
                       EventProtocol{.Update = ProtocolUpdate{.SessionUpdate = "tool_call_update",
                                                              .ToolCallID = "call-1",
                                                              .RawInput = c.meta,
                                                              .Meta = c.meta}},
                   .Text = "t",
                   .Meta = c.meta});
    }
    auto reader = reopened ? NewStore(root_, nullptr, nullptr, clock_) : store;
    auto events = reader->SharedEvents(ctx_, {.SessionRef = s.Ref()});
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Event& e = *(*events)[i];
      EXPECT_EQ(e.Meta->dump(), cases[i].meta.dump()) << i;
      EXPECT_EQ(e.Protocol->Update->Meta->dump(), cases[i].meta.dump()) << i;
      EXPECT_EQ(e.Protocol->Update->RawInput->dump(), cases[i].meta.dump()) << i;
      // The tool-call view holds the very same input, not a copy of its own.
      ASSERT_TRUE(e.Protocol->ToolCall);
      EXPECT_EQ(&e.Protocol->ToolCall->RawInput.Get(), &e.Protocol->Update->RawInput.Get()) << i;
      for (std::size_t j = 0; j < i; ++j) {
        const bool want = cases[i].shares_with >= 0 &&
                          cases[static_cast<std::size_t>(cases[i].shares_with)].meta.dump() ==
                              cases[j].meta.dump();
        EXPECT_EQ(&e.Meta.Get() == &(*events)[j]->Meta.Get(), want) << i << " with " << j;
        EXPECT_EQ(
            &e.Protocol->Update->RawInput.Get() == &(*events)[j]->Protocol->Update->RawInput.Get(),
            want)
            << "input " << i << " with " << j;
      }
    }
  }
}

// A long document's events are read on several threads, and by a thread that
// lends itself while it waits: they come back whole and in order, and one
// that does not decode fails the read as it did when they were read one after
// the other. Their texts hold braces, which do not end an event.
TEST_F(StoreTest, ALongDocumentReadsBackWholeAndInOrder) {
  {
    auto store = NewFixedStore();
    const Session s = Start(*store, "s-long");
    Append(*store, s.Ref(),
           Event{.Message = model::NewTextMessage(model::kRoleUser, "}marker-1}"),
                 .Meta = Json{{"nuvrel", {{"tool", "READ"}}}}});
  }
  const std::string path = OnlyDocument();
  const std::string one = Read(path);
  constexpr std::string_view kOpen = "\"events\": [\n    ";
  constexpr std::string_view kClose = "\n  ]";
  const std::size_t begin = one.find(kOpen) + kOpen.size();
  const std::size_t end = one.find(kClose, begin);
  ASSERT_NE(end, std::string::npos);
  const std::string event = one.substr(begin, end - begin);
  ASSERT_NE(event.find("\"event-1\""), std::string::npos);

  constexpr int kEvents = 2600;  // enough for more than one thread
  auto document = [&](int broken) {
    std::string events;
    for (int k = 1; k <= kEvents; ++k) {
      std::string e = event;
      e.replace(e.find("\"event-1\""), 9, "\"event-" + std::to_string(k) + "\"");
      e.replace(e.find("marker-1"), 8, "marker-" + std::to_string(k) + (k == broken ? "\x01" : ""));
      if (k > 1) events += ",\n    ";
      events += e;
    }
    return one.substr(0, begin) + events + one.substr(end);
  };

  // Read by a store on another thread; with `helped`, this thread lends
  // itself to the decoding meanwhile, as a thread waiting for a read ahead
  // does.
  auto read_events = [&](bool helped) {
    std::atomic<bool> done = false;
    base::Result<std::vector<SharedEvent>> events = std::vector<SharedEvent>{};
    std::jthread reader([&] {
      events = NewStore(root_, nullptr, nullptr, clock_)
                   ->SharedEvents(ctx_, {.SessionRef = {.SessionID = "s-long"}});
      done = true;
    });
    while (helped && !done) HelpReadDocuments();
    reader.join();
    return events;
  };

  for (const bool helped : {false, true}) {
    SCOPED_TRACE(helped ? "helped" : "alone");
    ASSERT_TRUE(base::WriteFile(path, document(0), 0600));
    auto events = read_events(helped);
    ASSERT_TRUE(events) << events.error().Message();
    ASSERT_EQ(events->size(), static_cast<std::size_t>(kEvents));
    for (int k = 1; k <= kEvents; ++k) {
      const Event& e = *(*events)[static_cast<std::size_t>(k - 1)];
      ASSERT_EQ(e.ID, "event-" + std::to_string(k));
      ASSERT_EQ(EventText(e), "}marker-" + std::to_string(k) + "}");
      ASSERT_EQ(e.Meta->dump(), R"({"nuvrel":{"tool":"READ"}})");
    }

    for (const int broken : {1, kEvents - 10}) {
      SCOPED_TRACE(broken);
      ASSERT_TRUE(base::WriteFile(path, document(broken), 0600));
      auto read = read_events(helped);
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().Message().find("sdk/session/file: decode " + path), std::string::npos)
          << read.error().Message();
    }
  }
  // With nothing being read, a thread offering help goes on at once.
  HelpReadDocuments();
}

// Whole writes copy the stored events from the document last read or written
// instead of memory, so every generation of the document must hold each
// event where it was, whatever way the first one was read.
TEST_F(StoreTest, WholeWritesKeepEveryEventAsTheDocumentHeldIt) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> edit;  // of the first document
    bool keeps_foreign;  // the unknown member survives (the event's text is kept)
  };
  constexpr std::string_view kForeign = R"("id": "event-1",  "x-note": [2, 1],)";
  const Case cases[] = {
      {"laid out as written", [](const std::string& doc) { return doc; }, true},
      {"holding a transient event",
       [](const std::string& doc) {
         // A copy of the second event, made ui-only, before it.
         const std::size_t second = doc.find("{", doc.find("\"event-2\"") - 20);
         const std::size_t end = doc.find("\n    }", second) + 6;
         std::string ui = doc.substr(second, end - second);
         ui.replace(ui.find("\"event-2\""), 9, "\"event-ui\"");
         ui.replace(ui.find("\"canonical\""), 11, "\"ui_only\"");
         return doc.substr(0, second) + ui + ",\n    " + doc.substr(second);
       },
       true},
      {"laid out otherwise", [](const std::string& doc) { return base::Parse(doc)->dump() + "\n"; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testkit::TempDir dir;
    root_ = dir.Join("sessions");
    {
      auto store = NewFixedStore();
      const Session s = Start(*store, "s1");
      Append(*store, s.Ref(), Event{.Type = kEventTypeUser, .Text = "first"});
      Append(*store, s.Ref(), Event{.Type = kEventTypeAssistant, .Text = "second"});
    }
    const std::string path = OnlyDocument();
    std::string doc = Read(path);
    doc.replace(doc.find(R"("id": "event-1",)"), 16, kForeign);
    ASSERT_TRUE(base::WriteFile(path, c.edit(doc), 0600));

    std::vector<Event> held;
    {
      auto store = NewStore(root_, nullptr, nullptr, clock_);
      const SessionRef ref{
          .AppName = "app", .UserID = "u", .SessionID = "s1", .WorkspaceKey = "/w"};
      // The document's size tells its generations apart (inodes are reused).
      std::set<std::size_t> generations = {Read(path).size()};
      for (int i = 0; i < 120; ++i) {
        Append(
            *store, ref,
            Event{.Type = kEventTypeAssistant,
                  .Text = "answer " + std::to_string(i) + " " + std::string(5000, 'a' + i % 26)});
        if (i % 7 == 0) Append(*store, ref, Event{.Visibility = kVisibilityUIOnly, .Text = "p"});
        if (i % 9 == 0) {
          ASSERT_TRUE(store->ReplaceState(ctx_, ref, Json{{"i", i}}));
        }
        generations.insert(Read(path).size());
        // Another store reads each generation, its journal included.
        if (i % 20 == 19) {
          auto other = NewStore(root_, nullptr, nullptr, clock_)->Events(ctx_, {.SessionRef = ref});
          ASSERT_TRUE(other) << other.error().Message();
          EXPECT_EQ(*other, *store->Events(ctx_, {.SessionRef = ref}));
        }
      }
      EXPECT_GE(generations.size(), 3u) << "the document is written whole more than once";
      held = *store->Events(ctx_, {.SessionRef = ref});
    }
    ASSERT_EQ(held.size(), 122u);
    const std::string last = Read(path);
    ASSERT_TRUE(base::Parse(last)) << last.substr(0, 2000);
    EXPECT_EQ(last.find(kForeign) != std::string::npos, c.keeps_foreign);
    EXPECT_EQ(last.find("\"event-ui\""), std::string::npos) << "a transient event stays out";
    auto read = NewStore(root_, nullptr, nullptr, clock_)
                    ->Events(ctx_, {.SessionRef = {.SessionID = "s1"}});
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, held);
    EXPECT_EQ(EventText(read->front()), "first");
    EXPECT_EQ(EventText(read->back()), "answer 119 " + std::string(5000, 'a' + 119 % 26));
    EXPECT_EQ(*NewFixedStore()->SnapshotState(ctx_, {.SessionID = "s1"}), (Json{{"i", 117}}));
  }
}

TEST_F(StoreTest, EventIDsContinuePastThoseTheSessionHolds) {
  auto a = NewStore(root_, nullptr, nullptr, clock_);
  const Session s = Start(*a, "s1");
  EXPECT_EQ(Append(*a, s.Ref(), Event{.Text = "1"}).ID, "event-1");
  EXPECT_EQ(Append(*a, s.Ref(), Event{.Text = "2"}).ID, "event-2");

  auto b = NewStore(root_, nullptr, nullptr, clock_);
  EXPECT_EQ(Append(*b, s.Ref(), Event{.Text = "3"}).ID, "event-3");
  EXPECT_EQ(Append(*a, s.Ref(), Event{.Text = "4"}).ID, "event-4");
  EXPECT_EQ(Append(*a, s.Ref(), Event{.ID = "event-41", .Text = "given"}).ID, "event-41");
  EXPECT_EQ(Append(*b, s.Ref(), Event{.Text = "5"}).ID, "event-42");
  // Ids of other forms are left alone.
  EXPECT_EQ(Append(*b, s.Ref(), Event{.ID = "event-x9", .Text = "x"}).ID, "event-x9");
  EXPECT_EQ(Append(*b, s.Ref(), Event{.Text = "6"}).ID, "event-43");

  // The counter is one for the whole store.
  const Session other = Start(*b, "s2");
  EXPECT_EQ(Append(*b, other.Ref(), Event{.Text = "7"}).ID, "event-44");
}

TEST_F(StoreTest, UnreadableDocumentsFailByIDButNotTheListing) {
  auto store = NewFixedStore();
  Start(*store, "good");
  clock_->Advance(std::chrono::seconds(1));
  Start(*store, "pair", "/other");
  const std::string dir = root_ + "/workspace/2025/01/01/";
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  struct Case {
    const char* id;
    const char* content;
    std::string want;
  };
  const Case cases[] = {
      {"torn", "{\"kind\": \"nuvrel.sdk.session\", \"ver",
       "sdk/session/file: decode " + dir + "rollout-2025-01-01T00-00-00-torn.json: "},
      {"other-kind", R"({"kind":"other","version":1,"session":{"session_id":"other-kind"}})",
       R"(sdk/session/file: unsupported document "other" version 1)"},
      {"version-2",
       R"({"kind":"nuvrel.sdk.session","version":2,"session":{"session_id":"version-2"}})",
       R"(sdk/session/file: unsupported document "nuvrel.sdk.session" version 2)"},
      {"shapeless", R"({"name":"x"})", R"(sdk/session/file: unsupported document "" version 0)"},
      {"array", "[1]",
       "sdk/session/file: decode " + dir +
           "rollout-2025-01-01T00-00-00-array.json: json: cannot unmarshal array into Go value "
           "of type file.persistedDocument"},
      {"bad-state",
       R"({"kind":"nuvrel.sdk.session","version":1,"session":{"session_id":"bad-state"},"state":[]})",
       "sdk/session/file: decode " + dir +
           "rollout-2025-01-01T00-00-00-bad-state.json: json: cannot unmarshal array into Go "
           "value of type map[string]interface {}"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(
        base::WriteFile(dir + "rollout-2025-01-01T00-00-00-" + c.id + ".json", c.content, 0600));
  }
  for (const Case& c : cases) {
    auto got = store->Get(ctx_, {.SessionID = c.id});
    ASSERT_FALSE(got) << c.id;
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    EXPECT_FALSE(base::Is(got.error(), ErrSessionNotFound)) << c.id;
  }

  auto list = store->List(ctx_, {});
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> ids;
  for (const auto& summary : list->Sessions) ids.push_back(summary.SessionID);
  EXPECT_EQ(ids, (std::vector<std::string>{"pair", "good"}));

  // A document with a null state reads as an empty map.
  ASSERT_TRUE(base::WriteFile(
      dir + "rollout-2025-01-01T00-00-00-nullstate.json",
      R"({"kind":"nuvrel.sdk.session","version":1,"session":{"session_id":"nullstate"},"state":null,"extra":true})",
      0600));
  auto state = store->SnapshotState(ctx_, {.SessionID = "nullstate"});
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(*state, Json::object());
}

// A listing reads each document's header, which leads the file: the rest
// may be as long (or as damaged) as it likes. A document laid out otherwise
// is read whole.
TEST_F(StoreTest, ListingReadsOnlyTheHeaderThatLeadsEachDocument) {
  auto store = NewFixedStore();
  Start(*store, "long");
  Append(*store, {.SessionID = "long"}, Event{.Text = "first words"});
  store.reset();  // a closing store writes its documents whole
  const std::string path = OnlyDocument();
  std::string doc = Read(path);
  const std::size_t events = doc.find("\"events\"");
  ASSERT_NE(events, std::string::npos);
  doc.replace(events, std::string::npos, "\"events\": [ torn");
  ASSERT_TRUE(base::WriteFile(path, doc, 0600));

  const std::string dir = root_ + "/elsewhere/";
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  ASSERT_TRUE(base::WriteFile(
      dir + "rollout-2025-01-01T00-00-00-compact.json",
      R"({"version":1,"session":{"session_id":"compact","title":"One line"},"kind":"nuvrel.sdk.session"})",
      0600));

  auto list = NewFixedStore()->List(ctx_, {});
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> listed;
  for (const auto& summary : list->Sessions)
    listed.push_back(summary.SessionID + ": " + summary.Title);
  EXPECT_EQ(listed, (std::vector<std::string>{"long: first words", "compact: One line"}));
  EXPECT_FALSE(NewFixedStore()->Events(ctx_, {.SessionRef = {.SessionID = "long"}}))
      << "reading the damaged session still fails";
}

// The lock is found by the document's path and the header that leads it: a
// session's history, however long, is not parsed to lock it. The lock is
// held against every other store while the lease lives.
TEST_F(StoreTest, LockingReadsOnlyTheHeader) {
  auto store = NewFixedStore();
  Start(*store, "long");
  Append(*store, {.SessionID = "long"}, Event{.Text = "first words"});
  store.reset();  // a closing store writes its documents whole
  const std::string path = OnlyDocument();
  std::string doc = Read(path);
  doc.replace(doc.find("\"events\""), std::string::npos, "\"events\": [ torn");
  ASSERT_TRUE(base::WriteFile(path, doc, 0600));

  auto reader = NewFixedStore();
  auto lock = reader->TryLockSession(ctx_, {.SessionID = "long"});
  ASSERT_TRUE(lock) << lock.error().Message();
  ASSERT_TRUE(lock->has_value());
  auto again = NewFixedStore()->TryLockSession(ctx_, {.SessionID = "long"});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->has_value()) << "held by the first lease";
  EXPECT_FALSE(reader->Events(ctx_, {.SessionRef = {.SessionID = "long"}}))
      << "reading the damaged history still fails";
  auto foreign = reader->TryLockSession(ctx_, {.AppName = "other", .SessionID = "long"});
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(base::Is(foreign.error(), ErrSessionNotFound)) << foreign.error().Message();
}

// A sub-agent's claim on a session is redeemed once, by its own token and
// session alone; a token that is not one the store makes names no file.
TEST_F(StoreTest, AChildClaimIsRedeemedOnceByItsTokenAndSession) {
  auto store = NewFixedStore();
  Start(*store, "parent");
  Start(*store, "other");
  auto token = store->IssueChildClaim(ctx_, {.SessionID = "parent"});
  ASSERT_TRUE(token) << token.error().Message();
  const auto claims = [&] {
    int n = 0;
    for (const auto& f : Files()) n += f.find(".json.child-" + *token) != std::string::npos;
    return n;
  };
  EXPECT_EQ(claims(), 1) << "beside the session's document";
  struct Case {
    const char* name;
    SessionRef ref;
    std::string token;
    bool want;
  } cases[] = {
      {"another session", {.SessionID = "other"}, *token, false},
      {"another app", {.AppName = "other", .SessionID = "parent"}, *token, false},
      {"a missing session", {.SessionID = "missing"}, *token, false},
      {"a token of another form", {.SessionID = "parent"}, "../x", false},
      {"another token", {.SessionID = "parent"}, std::string(token->size(), 'a'), false},
      {"its own", {.SessionID = "parent"}, *token, true},
      {"its own again", {.SessionID = "parent"}, *token, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store->RedeemChildClaim(ctx_, c.ref, c.token), c.want) << c.name;
  }
  EXPECT_EQ(claims(), 0);
  auto none = store->IssueChildClaim(ctx_, {.SessionID = "missing"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrSessionNotFound)) << none.error().Message();
}

TEST_F(StoreTest, AListingDoesNotWaitForAChangeUnderWay) {
  auto store = NewFixedStore();
  Start(*store, "busy");
  base::Latch listed;
  std::vector<std::string> ids;
  std::thread lister;
  auto changed = store->UpdateState(ctx_, {.SessionID = "busy"}, [&](const Json& state) {
    lister = std::thread([&] {
      auto list = store->List(ctx_, {});
      if (list) {
        for (const auto& summary : list->Sessions) ids.push_back(summary.SessionID);
      }
      listed.Set();
    });
    EXPECT_TRUE(listed.WaitFor(std::chrono::seconds(30))) << "the listing waited for the change";
    return base::Result<Json>(state);
  });
  lister.join();
  EXPECT_TRUE(changed) << changed.error().Message();
  EXPECT_EQ(ids, std::vector<std::string>{"busy"});
}

TEST_F(StoreTest, ListOnAMissingRootIsEmpty) {
  auto list = NewFixedStore()->List(ctx_, {.Limit = 3});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(list->Sessions.empty());
  EXPECT_FALSE(base::Exists(root_));
  auto missing = NewFixedStore()->AppendEvent(ctx_, {.SessionID = "s1"}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrInvalidEvent));
  Event e{.Text = "x"};
  auto nowhere = NewFixedStore()->AppendEvent(ctx_, {.SessionID = "s1"}, &e);
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(base::Is(nowhere.error(), ErrSessionNotFound));
  EXPECT_FALSE(base::Exists(root_)) << "a failed change creates nothing";
}

TEST_F(StoreTest, SessionsLiveInTheirWorkspace) {
  auto store = NewFixedStore();
  const Session first = Start(*store, "s1", "/a");
  auto second = store->GetOrCreate(ctx_, {.AppName = "app",
                                          .UserID = "u",
                                          .Workspace = {.Key = "/b"},
                                          .PreferredSessionID = "s1",
                                          .Title = "B"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Title, "B");
  EXPECT_EQ(Files().size(), 3u) << "two documents and the lock file";

  // A blank workspace key searches the whole root and finds the existing one.
  auto blank = store->GetOrCreate(
      ctx_, {.AppName = "app", .UserID = "u", .PreferredSessionID = "s1", .Title = "C"});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->WorkspaceKey, "/a");
  EXPECT_EQ(Files().size(), 3u);
}

// A session is continued from whatever day folder it was created in, by a
// store that has not seen it, whether its id is asked for or a generator
// gives it again; a document of another session whose name ends the same way
// in an earlier folder is passed over.
TEST_F(StoreTest, ASessionIsFoundInWhicheverDayFolderItLies) {
  auto first = NewFixedStore();
  Start(*first, "a-old");  // its name ends in "-old.json" too, in the earliest folder
  clock_->Advance(std::chrono::hours(24 * 40));
  auto old = first->GetOrCreate(ctx_, {.AppName = "app",
                                       .UserID = "u",
                                       .Workspace = {.Key = "/w", .CWD = "/w"},
                                       .PreferredSessionID = "old",
                                       .Title = "old"});
  ASSERT_TRUE(old) << old.error().Message();
  clock_->Advance(std::chrono::hours(24 * 400));
  Start(*first, "today");
  auto documents = [&] {
    std::vector<std::string> out;
    for (const auto& f : Files()) {
      if (f.ends_with(".json")) out.push_back(f);
    }
    return out;
  };
  const std::vector<std::string> before = documents();

  struct Case {
    const char* name;
    const char* preferred;
    const char* generated;
    const char* workspace;
  };
  const Case cases[] = {
      {"asked for in its workspace", "old", "", "/w"},
      {"asked for in the whole root", "old", "", ""},
      {"given again by the generator", "", "old", "/w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string generated = c.generated;
    auto store = NewStore(
        root_, [generated] { return generated; }, nullptr, clock_);
    auto got = store->GetOrCreate(ctx_, {.AppName = "app",
                                         .UserID = "u",
                                         .Workspace = {.Key = c.workspace},
                                         .PreferredSessionID = c.preferred,
                                         .Title = "new"});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Ref(), old->Ref());
    EXPECT_EQ(got->Title, "old");
    EXPECT_EQ(got->CreatedAt, old->CreatedAt);
    EXPECT_EQ(documents(), before) << "no second document";
    Append(*store, got->Ref(), Event{.Type = kEventTypeUser, .Text = c.name});
  }
  auto events = NewFixedStore()->Events(ctx_, {.SessionRef = old->Ref()});
  ASSERT_TRUE(events) << events.error().Message();
  EXPECT_EQ(events->size(), std::size(cases)) << "every change went to the one document";
}

TEST_F(StoreTest, IDsSharingAFileNameSuffixStaySeparate) {
  auto store = NewFixedStore();
  // "abc" is a suffix of "s-abc", and "a/b" and "a_b" share a file name.
  for (const char* id : {"s-abc", "abc", "a/b", "a_b"}) {
    auto s = store->GetOrCreate(ctx_, {.AppName = "app",
                                       .UserID = "u",
                                       .Workspace = {.Key = "/w"},
                                       .PreferredSessionID = id,
                                       .Title = id});
    ASSERT_TRUE(s) << id << ": " << s.error().Message();
    EXPECT_EQ(s->Title, id);
  }
  // "/my proj" and "/my_proj" share a workspace directory.
  for (const char* workspace : {"/my proj", "/my_proj"}) {
    auto s = store->GetOrCreate(ctx_, {.AppName = "app",
                                       .UserID = "u",
                                       .Workspace = {.Key = workspace},
                                       .PreferredSessionID = "same",
                                       .Title = workspace});
    ASSERT_TRUE(s) << workspace << ": " << s.error().Message();
    EXPECT_EQ(s->Title, workspace);
  }
  auto fresh = NewFixedStore();
  for (const char* id : {"s-abc", "abc", "a/b", "a_b"}) {
    auto s = fresh->Get(ctx_, {.SessionID = id, .WorkspaceKey = "/w"});
    ASSERT_TRUE(s) << id << ": " << s.error().Message();
    EXPECT_EQ(s->Title, id);
  }
  for (const char* workspace : {"/my proj", "/my_proj"}) {
    auto s = fresh->Get(ctx_, {.SessionID = "same", .WorkspaceKey = workspace});
    ASSERT_TRUE(s) << workspace << ": " << s.error().Message();
    EXPECT_EQ(s->Title, workspace);
  }
}

TEST_F(StoreTest, LongIDsAndKeysAndTheLockFileNameStillHoldSessions) {
  // Names longer than a file-name component once failed every write; ".lock"
  // met the lock file beside the workspace directories.
  const std::string long_id = std::string(300, 'i');
  const std::string long_key = "/" + std::string(300, 'k');
  struct Case {
    std::string id;
    std::string workspace;
  };
  // The second shares the first one's file name, the fourth the third one's
  // workspace directory.
  const Case cases[] = {
      {long_id, "/w"}, {long_id + "-other", "/w"}, {"s1", long_key}, {"s1", long_key + "/other"},
      {"s2", ".lock"},
  };
  auto store = NewFixedStore();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.size());
    SCOPED_TRACE(c.workspace);
    auto s = store->GetOrCreate(ctx_, {.AppName = "app",
                                       .UserID = "u",
                                       .Workspace = {.Key = c.workspace},
                                       .PreferredSessionID = c.id,
                                       .Title = c.id + c.workspace});
    ASSERT_TRUE(s) << s.error().Message();
    Append(*store, s->Ref(), Event{.Type = kEventTypeUser, .Text = "hello"});
  }
  EXPECT_EQ(Mode(root_ + "/.lock"), 0600u) << "the lock file is still a file";
  auto fresh = NewFixedStore();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.size());
    SCOPED_TRACE(c.workspace);
    auto s = fresh->Get(ctx_, {.SessionID = c.id, .WorkspaceKey = c.workspace});
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->Title, c.id + c.workspace);
    auto events = fresh->Events(ctx_, {.SessionRef = s->Ref()});
    ASSERT_TRUE(events);
    EXPECT_EQ(events->size(), 1u);
  }
  auto list = fresh->List(ctx_, {});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Sessions.size(), std::size(cases));
}

TEST_F(StoreTest, EncodeFailureWritesNothing) {
  auto store = NewFixedStore();
  const Session s = Start(*store, "s1");
  const std::string doc = OnlyDocument();
  const std::string before = Read(doc);
  auto bad =
      store->ReplaceState(ctx_, s.Ref(), Json{{"x", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            R"(sdk/session/file: encode session "s1": json: unsupported value: NaN)");
  auto not_map =
      store->UpdateState(ctx_, s.Ref(), [](const Json&) -> base::Result<Json> { return Json(3); });
  ASSERT_FALSE(not_map);
  EXPECT_EQ(Read(doc), before);
  EXPECT_EQ(*store->SnapshotState(ctx_, s.Ref()), Json::object());
}

TEST_F(StoreTest, VanishedDocumentIsNotFound) {
  auto store = NewFixedStore();
  const Session s = Start(*store, "s1");
  ASSERT_TRUE(base::Remove(OnlyDocument()));
  auto got = store->Get(ctx_, s.Ref());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrSessionNotFound)) << got.error().Message();
}

// ---------------------------------------------------------------------------
// Several processes on one root

// Runs `body` in a child process; the child exits 0 when it returns true.
pid_t Spawn(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// A parent killed after it claimed a session for its child, before either
// redeemed the claim, leaves it beside the document: the next store that
// opens the session removes it. A claim whose issuer lives stays, and so do
// the claims on other sessions and a file only named like a claim.
TEST_F(StoreTest, AClaimAKilledParentLeftGoesWhenTheSessionIsNextOpened) {
  {
    auto first = NewFixedStore();
    Start(*first, "parent");
    Start(*first, "other");
  }
  // The killed parents' claims, on this session and on the other.
  const auto claim_of_a_killed_parent = [&](const char* session) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = Spawn([&] {
      auto store = NewStore(root_, nullptr, nullptr, clock_);
      auto token = store->IssueChildClaim(base::Context(), {.SessionID = session});
      const std::string said = token ? *token : std::string("!");
      (void)!::write(ready[1], said.data(), said.size());
      ::pause();
      return false;
    });
    ::close(ready[1]);
    std::string token(32, '\0');
    const ssize_t n = ::read(ready[0], token.data(), token.size());
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(Wait(pid)));
    EXPECT_EQ(n, 32) << token;
    return token;
  };
  const std::string killed_other = claim_of_a_killed_parent("other");
  auto live = NewFixedStore();
  auto held = live->IssueChildClaim(ctx_, {.SessionID = "parent"});
  ASSERT_TRUE(held) << held.error().Message();
  const auto claims = [&] {
    std::set<std::string> out;
    for (const std::string& f : Files()) {
      const std::size_t at = f.find(".json.child-");
      if (at != std::string::npos) out.insert(f.substr(at + 12));
    }
    return out;
  };
  std::string doc;
  for (const std::string& f : Files()) {
    if (f.ends_with("-parent.json")) doc = f;
  }
  ASSERT_FALSE(doc.empty());
  ASSERT_TRUE(base::WriteFile(doc + ".child-mine", "keep", 0600));

  struct Case {
    const char* name;
    std::function<void(Store&)> open;
  };
  const Case cases[] = {
      {"resumed", [&](Store& store) { Start(store, "parent"); }},
      {"changed", [&](Store& store) {
         Append(store, {.SessionID = "parent"}, Event{.Type = kEventTypeUser, .Text = "hi"});
       }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string killed = claim_of_a_killed_parent("parent");
    ASSERT_EQ(claims(), (std::set<std::string>{killed, killed_other, *held, "mine"}));
    c.open(*NewFixedStore());
    EXPECT_EQ(claims(), (std::set<std::string>{killed_other, *held, "mine"}));
    EXPECT_EQ(base::ReadFile(doc + ".child-mine").value_or(""), "keep");
  }
  EXPECT_TRUE(live->RedeemChildClaim(ctx_, {.SessionID = "parent"}, *held)) << "the live claim";
  Start(*NewFixedStore(), "other");
  EXPECT_EQ(claims(), (std::set<std::string>{"mine"}));
}

TEST_F(StoreTest, ProcessesAppendingTogetherLoseNoEvent) {
  const Session s = Start(*NewFixedStore(), "s1");
  constexpr int kEach = 20;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    children.push_back(Spawn([&, p] {
      auto store = NewStore(root_, nullptr, nullptr, clock_);
      for (int i = 0; i < kEach; ++i) {
        Event e{.Type = kEventTypeUser, .Text = std::to_string(p) + ":" + std::to_string(i)};
        if (!store->AppendEvent(base::Context(), s.Ref(), &e)) return false;
      }
      return true;
    }));
  }
  // And two stores of this process, on threads.
  {
    std::vector<std::jthread> threads;
    for (int p = 2; p < 4; ++p) {
      threads.emplace_back([&, p] {
        auto store = NewStore(root_, nullptr, nullptr, clock_);
        for (int i = 0; i < kEach; ++i) {
          Event e{.Type = kEventTypeUser, .Text = std::to_string(p) + ":" + std::to_string(i)};
          EXPECT_TRUE(store->AppendEvent(base::Context(), s.Ref(), &e));
        }
      });
    }
  }
  for (pid_t pid : children) {
    const int status = Wait(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  auto events = NewFixedStore()->Events(ctx_, {.SessionRef = s.Ref()});
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 4u * kEach);
  std::set<std::string> ids;
  std::vector<int> next(4, 0);
  for (const Event& e : *events) {
    ids.insert(e.ID);
    const std::string text = EventText(e);
    const int p = text[0] - '0';
    EXPECT_EQ(std::stoi(text.substr(2)), next[p]++) << text;
  }
  EXPECT_EQ(ids.size(), events->size()) << "event ids stay unique across processes";
}

// The texts of a session's stored events, in order, as a new store reads them.
std::vector<std::string> StoredTexts(const std::string& root, const SessionRef& ref) {
  auto events = NewStore(root)->Events(base::Context(), {.SessionRef = ref});
  EXPECT_TRUE(events) << (events ? "" : events.error().Message());
  std::vector<std::string> texts;
  for (const Event& e : events.value_or(std::vector<Event>{})) texts.push_back(EventText(e));
  return texts;
}

TEST_F(StoreTest, ChangeAfterAnotherWriterSeesItsChanges) {
  struct Case {
    const char* name;
    // Changes the document behind the back of the store that wrote it last.
    std::function<void(const std::string& doc, const SessionRef& ref)> rewrite;
    std::vector<std::string> want_texts;
    const char* want_in_file;
  };
  const Case cases[] = {
      {"another process appends",
       [&](const std::string&, const SessionRef& ref) {
         Append(*NewFixedStore(), ref, Event{.Type = kEventTypeUser, .Text = "theirs"});
       },
       {"mine", "theirs", "mine again"},
       "theirs"},
      {"another process replaces the state with one of the same size, in the same instant",
       [&](const std::string& doc, const SessionRef& ref) {
         const base::FileTime mtime = base::Stat(doc)->mtime;
         ASSERT_TRUE(NewFixedStore()->ReplaceState(ctx_, ref, Json{{"k", "B"}}));
         ASSERT_TRUE(base::Chtimes(doc, mtime, mtime));
       },
       {"mine", "mine again"},
       R"("k": "B")"},
      {"an editor rewrites the file in place with the same size",
       [&](const std::string& doc, const SessionRef& ref) {
         // Another process's store closes: the document holds every change.
         ASSERT_TRUE(NewFixedStore()->UpdateState(
             ctx_, ref, [](const Json& state) -> base::Result<Json> { return state; }));
         std::string bytes = Read(doc);
         for (std::size_t at; (at = bytes.find("\"mine\"")) != std::string::npos;) {
           bytes.replace(at, 6, "\"MINE\"");
         }
         const base::FileTime mtime = base::Stat(doc)->mtime;
         ASSERT_TRUE(base::WriteFile(doc, bytes, 0600));
         ASSERT_TRUE(base::Chtimes(doc, mtime, {mtime.sec + 1, mtime.nsec}));
       },
       {"MINE", "mine again"},
       R"("text": "MINE")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testkit::TempDir dir;
    root_ = dir.Join("sessions");
    auto kept = NewFixedStore();
    const Session s = Start(*kept, "s1");
    ASSERT_TRUE(kept->ReplaceState(ctx_, s.Ref(), Json{{"k", "A"}}));
    Append(*kept, s.Ref(), Event{.Type = kEventTypeUser, .Text = "mine"});
    const std::string doc = OnlyDocument();

    c.rewrite(doc, s.Ref());
    Append(*kept, s.Ref(), Event{.Type = kEventTypeUser, .Text = "mine again"});
    EXPECT_EQ(StoredTexts(root_, s.Ref()), c.want_texts);
    EXPECT_NE(Read(doc).find(c.want_in_file), std::string::npos) << Read(doc);
    // The kept header and state are the new file's too.
    auto fresh = NewFixedStore();
    EXPECT_EQ(*kept->Get(ctx_, s.Ref()), *fresh->Get(ctx_, s.Ref()));
    EXPECT_EQ(*kept->SnapshotState(ctx_, s.Ref()), *fresh->SnapshotState(ctx_, s.Ref()));
  }
}

// A writer that dies while storing a change (here: past its file-size limit,
// which SIGXFSZ enforces even on root) or whose write fails leaves what was
// stored before, and the next change builds on that: whether it was appending
// the change or writing the whole document when it closed.
TEST_F(StoreTest, WriterDyingBeforeTheRenameLeavesThePreviousDocument) {
  const std::string big(8192, 'x');
  struct Case {
    const char* name;
    bool closing;                   // the limit hits the whole write of a closing store
    std::vector<std::string> died;  // stored texts after the writer died
  };
  const Case cases[] = {
      {"appending a change", false, {"one", "two"}},
      {"writing the document whole", true, {"one", "two", big}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testkit::TempDir dir;
    root_ = dir.Join("sessions");
    auto kept = NewFixedStore();
    const Session s = Start(*kept, "s1");
    Append(*kept, s.Ref(), Event{.Type = kEventTypeUser, .Text = "one"});
    const std::string doc = OnlyDocument();
    const std::string before = Read(doc);
    auto limited = [&](bool die) {
      return Spawn([&, die] {
        auto store = NewFixedStore();
        Event warm{.Type = kEventTypeUser, .Text = "two"};
        if (!store->AppendEvent(base::Context(), s.Ref(), &warm)) return false;
        Event e{.Type = kEventTypeUser, .Text = big};
        if (c.closing && !store->AppendEvent(base::Context(), s.Ref(), &e)) return false;
        if (!die) ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
        const rlim_t unlimited = limit.rlim_cur;
        // Past the end of the file the limited write goes to.
        const std::string target = c.closing ? doc : doc + ".journal";
        limit.rlim_cur = static_cast<rlim_t>(base::Stat(target)->size) + 64;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
        if (c.closing) {
          store.reset();  // the whole write fails, and nothing can report it
        } else {
          auto failed = store->AppendEvent(base::Context(), s.Ref(), &e);
          if (failed || base::ErrnoOf(failed.error()) != EFBIG) return false;
        }
        // Within the limit again, the next change stands on what is stored.
        limit.rlim_cur = unlimited;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
        if (!store) store = NewFixedStore();
        Event three{.Type = kEventTypeUser, .Text = "three"};
        return store->AppendEvent(base::Context(), s.Ref(), &three).has_value();
      });
    };

    const int killed = Wait(limited(/*die=*/true));
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGXFSZ) << killed;
    EXPECT_EQ(StoredTexts(root_, s.Ref()), c.died);
    EXPECT_EQ(Read(doc), before) << "the document as it was";
    // The half-written copy had no name: nothing but the lock, the document
    // and the journal is left.
    EXPECT_EQ(Files().size(), 3u) << "lock, document and journal";
    EXPECT_EQ(NewFixedStore()->List(ctx_, {})->Sessions.size(), 1u);
    Append(*kept, s.Ref(), Event{.Type = kEventTypeUser, .Text = "after the crash"});
    std::vector<std::string> want = c.died;
    want.push_back("after the crash");
    EXPECT_EQ(StoredTexts(root_, s.Ref()), want);

    const int failed = Wait(limited(/*die=*/false));
    ASSERT_TRUE(WIFEXITED(failed) && WEXITSTATUS(failed) == 0) << failed;
    for (const std::string& text : c.died) {
      if (text != "one") want.push_back(text);
    }
    want.push_back("three");
    EXPECT_EQ(StoredTexts(root_, s.Ref()), want);
    kept.reset();
    EXPECT_NE(Read(doc), before);
    EXPECT_EQ(StoredTexts(root_, s.Ref()), want) << "the document alone, once written whole";
  }
}

// Copies a dead writer of an earlier version (or of a file system without
// unnamed files) left beside a document and its journal are gone once a
// store opens that session; those of another session stay.
TEST_F(StoreTest, OpeningASessionRemovesTheCopiesADeadWriterLeft) {
  auto first = NewFixedStore();
  const Session mine = Start(*first, "s-mine");
  const Session other = Start(*first, "s-other");
  first.reset();
  std::string doc, other_doc;
  for (const std::string& f : Files()) {
    if (f.ends_with("-s-mine.json")) doc = f;
    if (f.ends_with("-s-other.json")) other_doc = f;
  }
  ASSERT_FALSE(doc.empty());
  ASSERT_EQ(base::path::Dir(doc), base::path::Dir(other_doc));
  const std::string dir = base::path::Dir(doc);
  const std::string name = base::path::Base(doc);
  const std::string other_name = base::path::Base(other_doc);
  using base::atomic_testing::TempNameOf;
  const std::vector<std::string> mine_left = {TempNameOf(name), TempNameOf(name + ".journal")};
  const std::vector<std::string> kept = {TempNameOf(other_name),
                                         TempNameOf(other_name + ".journal")};
  struct Case {
    const char* name;
    std::function<void(Store&)> open;
  };
  const Case cases[] = {{"resumed", [&](Store& store) { Start(store, "s-mine"); }},
                        {"changed", [&](Store& store) {
                           Append(store, mine.Ref(), Event{.Type = kEventTypeUser, .Text = "hi"});
                         }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& left : mine_left) {
      ASSERT_TRUE(base::WriteFile(base::path::Join(dir, left), "{\"kind\": \"nuvr", 0600));
    }
    for (const std::string& left : kept) {
      ASSERT_TRUE(base::WriteFile(base::path::Join(dir, left), "{\"kind\": \"nuvr", 0600));
    }
    auto store = NewFixedStore();
    c.open(*store);
    for (const std::string& left : mine_left) {
      EXPECT_FALSE(base::Lstat(base::path::Join(dir, left)));
    }
    for (const std::string& left : kept) EXPECT_TRUE(base::Lstat(base::path::Join(dir, left)));
    auto list = store->List(ctx_, {});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->Sessions.size(), 2u);
    EXPECT_TRUE(store->Get(ctx_, other.Ref()));
  }
}

// A journal names the document it extends by more than its size and number
// of events, which documents of other sessions and earlier documents of the
// same session can share: such a journal beside a document (a restored
// backup, a copied or synced folder) is passed over, and the document reads
// as it is. A journal of an earlier version, which names only the size and
// the number of events, still extends its document.
TEST_F(StoreTest, AJournalOfAnotherDocumentIsPassedOver) {
  // A document with state {"k": value} written whole, and the journal a
  // store then writes beside it for a change of the controller.
  struct Written {
    std::string doc;
    std::string doc_bytes;
    std::string journal_bytes;
  };
  auto written = [&](const std::string& root, const std::string& id, const char* value) {
    root_ = root;
    const SessionRef ref{.SessionID = id};
    {
      auto store = NewFixedStore(id);
      Start(*store, id);
      EXPECT_TRUE(store->ReplaceState(ctx_, ref, Json{{"k", value}}));
    }  // closed: the document alone holds the session
    Written out;
    out.doc = OnlyDocument();
    out.doc_bytes = Read(out.doc);
    auto store = NewFixedStore(id);
    const base::Time written_at = clock_->Now();
    clock_->Advance(std::chrono::seconds(1));
    EXPECT_TRUE(store->BindController(ctx_, ref, {.Kind = kControllerACP, .ControllerID = "j"}));
    out.journal_bytes = Read(out.doc + ".journal");
    clock_->Set(written_at);
    return out;
  };
  // The first line as the previous version wrote it.
  auto earlier_form = [](const std::string& journal) {
    const std::size_t nl = journal.find('\n');
    Json line = base::Parse(journal.substr(0, nl)).value_or(Json::object());
    EXPECT_TRUE(line.contains("session_id") && line.contains("fingerprint")) << line.dump();
    line.erase("session_id");
    line.erase("fingerprint");
    return base::Marshal(line).value_or("") + journal.substr(nl);
  };

  const std::string id = "s-bbbbbbbbbbbb";
  const Written other = written(dir_.Join("other"), "s-aaaaaaaaaaaa", "1");
  const Written later = written(dir_.Join("later"), id, "2");
  struct Case {
    const char* name;
    std::function<std::string(const Written& own)> journal;
    bool applies;
  };
  const Case cases[] = {
      {"another session's journal", [&](const Written&) { return other.journal_bytes; }, false},
      {"the journal of another document of the same session",
       [&](const Written&) { return later.journal_bytes; }, false},
      {"its own journal", [&](const Written& own) { return own.journal_bytes; }, true},
      {"its own journal of an earlier version",
       [&](const Written& own) { return earlier_form(own.journal_bytes); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testkit::TempDir dir;
    const Written own = written(dir.Join("own"), id, "1");
    ASSERT_EQ(own.doc_bytes.size(), other.doc_bytes.size());
    ASSERT_EQ(own.doc_bytes.size(), later.doc_bytes.size());
    ASSERT_TRUE(base::WriteFile(own.doc, own.doc_bytes, 0600));
    ASSERT_TRUE(base::WriteFile(own.doc + ".journal", c.journal(own), 0600));

    const SessionRef ref{.SessionID = id};
    auto store = NewFixedStore();
    auto got = store->Get(ctx_, ref);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->SessionID, id);
    EXPECT_EQ(got->Controller.ControllerID, c.applies ? "j" : "");
    EXPECT_EQ(*store->SnapshotState(ctx_, ref), (Json{{"k", "1"}}));
    auto list = store->List(ctx_, {});
    ASSERT_TRUE(list);
    ASSERT_EQ(list->Sessions.size(), 1u);
    EXPECT_EQ(list->Sessions[0].SessionID, id);
    EXPECT_EQ(list->Sessions[0].UpdatedAt, got->UpdatedAt);
    // The next change builds on what the document and its journal hold.
    Append(*store, ref, Event{.Type = kEventTypeUser, .Text = "mine"});
    store.reset();
    EXPECT_EQ(StoredTexts(root_, ref), std::vector<std::string>{"mine"});
    EXPECT_EQ(NewFixedStore()->Get(ctx_, ref)->Controller.ControllerID, c.applies ? "j" : "");
  }
}

TEST_F(StoreTest, KilledWriterNeverLeavesATornDocument) {
  auto store = NewFixedStore();
  const Session s = Start(*store, "s1");
  const std::string doc = OnlyDocument();

  // A write replaces the document rather than changing the file in place: a
  // link to the old file still holds the old bytes, whole.
  const std::string old_link = dir_.Join("old-document");
  ASSERT_EQ(::link(doc.c_str(), old_link.c_str()), 0);
  const std::string before = Read(doc);
  Append(*store, s.Ref(), Event{.Type = kEventTypeUser, .Text = "x"});
  store.reset();  // a closing store writes its documents whole
  EXPECT_EQ(Read(old_link), before);
  EXPECT_NE(Read(doc), before);
  EXPECT_EQ(Mode(doc), 0600u);

  const std::string big(4096, 'z');
  std::size_t last_count = 0;
  for (int round = 0; round < 6; ++round) {
    const pid_t pid = Spawn([&] {
      auto store = NewStore(root_, nullptr, nullptr, clock_);
      for (;;) {
        Event e{.Type = kEventTypeAssistant, .Text = big};
        if (!store->AppendEvent(base::Context(), s.Ref(), &e)) return false;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
    ::kill(pid, SIGKILL);
    const int status = Wait(pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer was still writing when killed";

    // Whatever moment the kill hit, the document is whole and only grows.
    const std::string bytes = Read(doc);
    ASSERT_TRUE(bytes.ends_with("}\n")) << "round " << round;
    auto events = NewFixedStore()->Events(ctx_, {.SessionRef = s.Ref()});
    ASSERT_TRUE(events) << events.error().Message();
    EXPECT_GE(events->size(), last_count);
    last_count = events->size();
    auto list = NewFixedStore()->List(ctx_, {});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->Sessions.size(), 1u);
  }
  EXPECT_GT(last_count, 0u);
}

// ---------------------------------------------------------------------------
// Long sessions

// A session grows by its events, not by rewriting what it holds: over the
// whole life of a store the bytes written stay a small multiple of what is
// finally stored, for small and for large events, and a closed store leaves
// the document whole, as any reader of one file expects.
TEST_F(StoreTest, BytesWrittenGrowWithTheSessionNotWithItsSquare) {
  struct Case {
    const char* name;
    std::size_t text_bytes;
    int events;
  };
  const Case cases[] = {{"short answers", 40, 600}, {"long tool results", 4000, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testkit::TempDir dir;
    root_ = dir.Join("sessions");
    const std::uint64_t before = base::testkit::WrittenBytes();
    SessionRef ref;
    {
      auto store = NewFixedStore();
      ref = Start(*store, "s1").Ref();
      for (int i = 0; i < c.events; ++i) {
        clock_->Advance(std::chrono::milliseconds(1234));
        Append(*store, ref,
               Event{.Type = kEventTypeAssistant,
                     .Text = std::to_string(i) + ":" + std::string(c.text_bytes, 'a')});
        if (i % 50 == 0) {
          ASSERT_TRUE(store->ReplaceState(ctx_, ref, Json{{"turn", i}}));
        }
      }
    }
    const std::uint64_t written = base::testkit::WrittenBytes() - before;
    const std::string doc = OnlyDocument();
    const std::uint64_t stored = Read(doc).size();
    EXPECT_LE(written, 20 * stored) << written << " bytes written for " << stored << " stored";
    EXPECT_EQ(Files(), (std::vector<std::string>{root_ + "/.lock", doc})) << "nothing beside it";
    auto whole = base::Parse(Read(doc));
    ASSERT_TRUE(whole);
    ASSERT_EQ((*whole)["events"].size(), static_cast<std::size_t>(c.events));
    Event last;
    ASSERT_TRUE(FromJson((*whole)["events"].back(), last));
    EXPECT_EQ(EventText(last), std::to_string(c.events - 1) + ":" + std::string(c.text_bytes, 'a'));
    EXPECT_EQ((*whole)["state"], (Json{{"turn", (c.events - 1) / 50 * 50}}));
  }
}

// A writer killed in the middle of storing a change leaves every change it
// finished: a new store reads each one whole, leaves out the torn one, and
// stores its own changes after them.
TEST_F(StoreTest, TornChangeLeavesEveryFinishedOne) {
  auto writer = NewFixedStore();
  const Session s = Start(*writer, "s1");
  Append(*writer, s.Ref(), Event{.Type = kEventTypeUser, .Text = "one"});
  ASSERT_TRUE(writer->ReplaceState(ctx_, s.Ref(), Json{{"mode", "two"}}));
  Append(*writer, s.Ref(), Event{.Type = kEventTypeAssistant, .Text = "three"});
  clock_->Advance(std::chrono::minutes(1));
  Append(*writer, s.Ref(), Event{.Type = kEventTypeUser, .Text = "four"});
  const std::string doc = OnlyDocument();
  const std::string document = Read(doc);
  const std::vector<std::string> changed = [&] {
    std::vector<std::string> out;
    for (const std::string& f : Files()) {
      if (f != doc && f != root_ + "/.lock") out.push_back(f);
    }
    return out;
  }();
  ASSERT_EQ(changed.size(), 1u) << "the changes since the document was written lie beside it";
  const std::string changes = Read(changed[0]);
  EXPECT_EQ(Mode(changed[0]), 0600u);
  EXPECT_EQ(std::count(changes.begin(), changes.end(), '\n'), 5) << changes;
  auto line_end = [&](int line) {  // the offset just past line `line` (from 1)
    std::size_t at = 0;
    for (int i = 0; i < line; ++i) at = changes.find('\n', at) + 1;
    return at;
  };

  struct Case {
    const char* name;
    std::size_t keep;  // bytes of the changes left
    std::vector<std::string> texts;
    Json state;
  };
  const Case cases[] = {
      {"cut inside the last change", line_end(4) + 9, {"one", "three"}, Json{{"mode", "two"}}},
      {"cut after a whole change", line_end(4), {"one", "three"}, Json{{"mode", "two"}}},
      {"cut inside the state", line_end(2) + 12, {"one"}, Json::object()},
      {"nothing cut", changes.size(), {"one", "three", "four"}, Json{{"mode", "two"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFile(doc, document, 0600));
    ASSERT_TRUE(base::WriteFile(changed[0], changes.substr(0, c.keep), 0600));
    EXPECT_EQ(StoredTexts(root_, s.Ref()), c.texts);
    auto reader = NewFixedStore();
    EXPECT_EQ(*reader->SnapshotState(ctx_, s.Ref()), c.state);
    EXPECT_EQ(reader->List(ctx_, {})->Sessions.at(0).Title, "one");

    auto next = NewFixedStore();
    Append(*next, s.Ref(), Event{.Type = kEventTypeUser, .Text = "after"});
    std::vector<std::string> want = c.texts;
    want.push_back("after");
    EXPECT_EQ(StoredTexts(root_, s.Ref()), want);
    EXPECT_EQ(*reader->SnapshotState(ctx_, s.Ref()), c.state) << "a kept reader catches up";
    EXPECT_EQ(reader->Events(ctx_, {.SessionRef = s.Ref()})->size(), want.size());
    next.reset();
    EXPECT_EQ(StoredTexts(root_, s.Ref()), want) << "after the closing store wrote it whole";
  }
}

// Stores open on one session together (the ACP server and the terminal UI)
// each see the other's changes as they are stored, also while one of them
// writes the document whole again.
TEST_F(StoreTest, OpenStoresSeeEachOthersChanges) {
  auto writer = NewFixedStore();
  auto reader = NewFixedStore();
  const Session s = Start(*writer, "s1");
  std::vector<std::string> want;
  for (int i = 0; i < 400; ++i) {
    clock_->Advance(std::chrono::seconds(1));
    want.push_back(std::to_string(i) + std::string(500, '.'));
    Append(*writer, s.Ref(), Event{.Type = kEventTypeUser, .Text = want.back()});
    if (i % 7 == 0) {
      ASSERT_TRUE(writer->ReplaceState(ctx_, s.Ref(), Json{{"i", i}}));
    }
    if (i % 13 != 0) continue;
    auto events = reader->Events(ctx_, {.SessionRef = s.Ref()});
    ASSERT_TRUE(events);
    std::vector<std::string> texts;
    for (const Event& e : *events) texts.push_back(EventText(e));
    ASSERT_EQ(texts, want) << "after " << i;
    EXPECT_EQ(*reader->SnapshotState(ctx_, s.Ref()), (Json{{"i", i / 7 * 7}}));
    EXPECT_EQ(*reader->Get(ctx_, s.Ref()), *writer->Get(ctx_, s.Ref()));
    auto list = reader->List(ctx_, {});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->Sessions.at(0).UpdatedAt, clock_->Now());
    // The reader's own change lands after the writer's.
    if (i % 91 == 0) {
      want.push_back("reader " + std::to_string(i));
      Append(*reader, s.Ref(), Event{.Type = kEventTypeUser, .Text = want.back()});
    }
  }
  EXPECT_EQ(StoredTexts(root_, s.Ref()), want);
}

}  // namespace
}  // namespace nuvrel::sdk::session::file
