#include "sdk/task/file/store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/strfmt/strfmt.h"
#include "base/testing/temp_dir.h"
#include "base/testing/written_bytes.h"
#include "base/text/text.h"

namespace nuvrel::sdk::task::file {
namespace {

using base::Json;

const base::Time kNow = base::Time::Date(2026, 1, 2, 3, 4, 5, 500000000, 0);
const base::Time kCreated = base::Time::Date(2026, 1, 2, 3, 0, 0, 0, 0);

std::string MustRead(const std::string& path) {
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text) << path << ": " << text.error().Message();
  return text ? *text : std::string();
}

mode_t ModeOf(const std::string& path) {
  auto info = base::Stat(path);
  EXPECT_TRUE(info) << path << ": " << info.error().Message();
  return info ? (info->mode & 0777) : 0;
}

Entry BashEntry(std::string task_id, std::string session_id, bool running, Json result) {
  Entry e;
  e.TaskID = std::move(task_id);
  e.Kind = kKindBash;
  e.Session = {
      .AppName = "nuvrel", .UserID = "", .SessionID = std::move(session_id), .WorkspaceKey = ""};
  e.Title = "echo hello";
  e.State = running ? kStateRunning : kStateCompleted;
  e.Running = running;
  e.CreatedAt = kCreated;
  e.UpdatedAt = kCreated;
  e.Result = std::move(result);
  return e;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest()
      : clock_(std::make_shared<base::FakeClock>(kNow)),
        root_(tmp_.Join("store/tasks")),
        store_(NewStore(root_, clock_)) {}

  std::string Path(std::string_view name) const { return root_ + "/" + std::string(name); }
  // Closes the store, which leaves its files whole, and opens another.
  void Reopen() { store_ = NewStore(root_, clock_); }

  void Put(const Entry& e) {
    auto ok = store_->Upsert(ctx_, e);
    ASSERT_TRUE(ok) << ok.error().Message();
  }
  Entry MustGet(std::string_view id) {
    auto got = store_->Get(ctx_, id);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : Entry{};
  }
  std::vector<Entry> MustList(std::string session_id) {
    auto got = store_->ListSession(
        ctx_,
        {.AppName = "", .UserID = "", .SessionID = std::move(session_id), .WorkspaceKey = ""});
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : std::vector<Entry>{};
  }

  base::testkit::TempDir tmp_;
  base::Context ctx_;
  std::shared_ptr<base::FakeClock> clock_;
  std::string root_;
  std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, FirstUpsertOfARunningTaskWritesAPrivateIndexAndNoBlobs) {
  Put(BashEntry("task-1", "s-abc", true, Json::parse(R"({"stdout":"partial <out>"})")));

  EXPECT_EQ(ModeOf(root_), 0700u);
  EXPECT_EQ(ModeOf(Path("s-abc.index.json")), 0600u);
  EXPECT_FALSE(base::Exists(Path("s-abc.blobs.jsonl")));
  EXPECT_EQ(MustRead(Path("s-abc.index.json")), R"({
  "kind": "nuvrel.sdk.task_index",
  "version": 1,
  "session": {
    "app_name": "nuvrel",
    "session_id": "s-abc"
  },
  "updated_at": "2026-01-02T03:04:05.5Z",
  "tasks": [
    {
      "task_id": "task-1",
      "kind": "bash",
      "session": {
        "app_name": "nuvrel",
        "session_id": "s-abc"
      },
      "title": "echo hello",
      "state": "running",
      "running": true,
      "created_at": "2026-01-02T03:00:00Z",
      "updated_at": "2026-01-02T03:00:00Z",
      "heartbeat_at": "0001-01-01T00:00:00Z",
      "result": {
        "stdout": "partial \u003cout\u003e"
      },
      "terminal": {}
    }
  ]
}
)");
  auto entries = base::ReadDir(root_);
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const base::DirEntry& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{".lock", "s-abc.index.json"}))
      << "no temporary file is left behind";
  EXPECT_EQ(ModeOf(Path(".lock")), 0600u);
}

// Copies of an index and its journal that a writer killed while replacing
// them left behind (on a file system without unnamed files) are gone once a
// store writes that session again; another session's stay until that
// session is written.
TEST_F(StoreTest, AWriteRemovesTheCopiesADeadWriterLeftOfItsSession) {
  Put(BashEntry("task-1", "s-abc", true, Json::object()));
  Put(BashEntry("task-2", "s-other", true, Json::object()));
  using base::atomic_testing::TempNameOf;
  const std::vector<std::string> mine = {TempNameOf("s-abc.index.json"),
                                         TempNameOf("s-abc.index.log")};
  const std::vector<std::string> others = {TempNameOf("s-other.index.json")};
  for (const std::string& name : mine) ASSERT_TRUE(base::WriteFile(Path(name), "{\"kin", 0600));
  for (const std::string& name : others) ASSERT_TRUE(base::WriteFile(Path(name), "{\"kin", 0600));
  Reopen();
  Put(BashEntry("task-1", "s-abc", false, Json::object()));
  for (const std::string& name : mine) EXPECT_FALSE(base::Exists(Path(name))) << name;
  for (const std::string& name : others) EXPECT_TRUE(base::Exists(Path(name))) << name;
  EXPECT_EQ(MustGet("task-1").State, kStateCompleted);
  EXPECT_EQ(MustList("s-other").size(), 1u);
}

TEST_F(StoreTest, FinishedOutputMovesToTheBlobFileAndComesBackOnGet) {
  Put(BashEntry("task-1", "s-abc", true, Json::parse(R"({"stdout":"partial"})")));
  clock_->Advance(std::chrono::seconds(1));
  Entry done = BashEntry(" task-1 ", " s-abc ", false,
                         Json::parse(R"({"stdout":"hello\n","stderr":"","exit_code":0})"));
  const Entry caller_copy = done;
  Put(done);
  EXPECT_EQ(ToJson(done), ToJson(caller_copy)) << "the caller's entry is never changed";

  EXPECT_EQ(ModeOf(Path("s-abc.blobs.jsonl")), 0600u);
  EXPECT_EQ(MustRead(Path("s-abc.blobs.jsonl")),
            R"({"id":"blob-task-1-stdout-final","kind":"nuvrel.sdk.task_blob","task_id":"task-1",)"
            R"("stream":"stdout","text":"hello\n","created_at":"2026-01-02T03:04:06.5Z"})"
            "\n");
  Reopen();
  const Json index = Json::parse(MustRead(Path("s-abc.index.json")));
  ASSERT_EQ(index["tasks"].size(), 1u);
  EXPECT_EQ(index["tasks"][0]["result"],
            Json::parse(R"({"exit_code":0,"stdout_blob":"blob-task-1-stdout-final"})"));
  EXPECT_EQ(index["updated_at"], "2026-01-02T03:04:06.5Z");

  const Entry got = MustGet(" task-1 ");
  EXPECT_EQ(base::SortKeys(got.Result.Get()),
            Json::parse(
                R"({"exit_code":0,"stdout":"hello\n","stdout_blob":"blob-task-1-stdout-final"})"));
  EXPECT_EQ(got.Session.SessionID, "s-abc");
  EXPECT_EQ(got.State, kStateCompleted);

  const std::vector<Entry> listed = MustList(" s-abc");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Result.Get(),
            Json::parse(R"({"exit_code":0,"stdout_blob":"blob-task-1-stdout-final"})"));
}

TEST_F(StoreTest, WhichStreamsMoveToBlobs) {
  struct Case {
    const char* name;
    bool running;
    const char* result;    // the result given to Upsert
    const char* stored;    // the result in the index
    const char* hydrated;  // the result Get answers
  };
  const Case cases[] = {
      {"running keeps its output", true, R"({"stdout":"x","stderr":"y"})",
       R"({"stderr":"y","stdout":"x"})", R"({"stderr":"y","stdout":"x"})"},
      {"blank output stays in place", false, R"({"stdout":"  \n","stderr":""})",
       R"({"stderr":"","stdout":"  \n"})", R"({"stderr":"","stdout":"  \n"})"},
      {"text that is not a string counts as empty", false, R"({"stdout":42})", R"({"stdout":42})",
       R"({"stdout":42})"},
      {"stderr alone drops a blank stdout", false, R"({"stdout":" ","stderr":"boom"})",
       R"({"stderr_blob":"blob-t-stderr-final"})",
       R"({"stderr_blob":"blob-t-stderr-final","stderr":"boom"})"},
      {"both streams", false, R"({"stdout":" a ","stderr":"b"})",
       R"({"stderr_blob":"blob-t-stderr-final","stdout_blob":"blob-t-stdout-final"})",
       R"({"stderr_blob":"blob-t-stderr-final","stdout_blob":"blob-t-stdout-final","stderr":"b","stdout":" a "})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testkit::TempDir dir;
    auto store = NewStore(dir.path(), clock_);
    ASSERT_TRUE(store->Upsert(ctx_, BashEntry("t", "s", c.running, Json::parse(c.result))));
    const Json index = Json::parse(MustRead(dir.Join("s.index.json")));
    EXPECT_EQ(base::SortKeys(index["tasks"][0]["result"]), base::SortKeys(Json::parse(c.stored)));
    auto got = store->Get(ctx_, "t");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(base::SortKeys(got->Result.Get()), base::SortKeys(Json::parse(c.hydrated)));
  }
}

TEST_F(StoreTest, LargeOutputRoundTripsWhole) {
  std::string big;
  while (big.size() < 200 * 1024) big += "<tag attr=\"a&b\">line\n";
  Put(BashEntry("task-big", "s-abc", false, Json{{"stdout", big}}));

  const std::string blobs = MustRead(Path("s-abc.blobs.jsonl"));
  EXPECT_EQ(blobs.find('<'), std::string::npos) << "'<' is written as \\u003c";
  EXPECT_EQ(std::count(blobs.begin(), blobs.end(), '\n'), 1) << "one record, one line";
  EXPECT_EQ(MustGet("task-big").Result.Get()["stdout"], big);
}

TEST_F(StoreTest, ALaterUpsertReplacesTheEntryAndItsBlobRecord) {
  Put(BashEntry("task-1", "s-abc", false, Json{{"stdout", "first"}}));
  Put(BashEntry("task-2", "s-abc", false, Json{{"stdout", "other"}}));
  Put(BashEntry("task-1", "s-abc", false, Json{{"stdout", "second"}, {"stderr", "warn"}}));

  const std::string blobs = MustRead(Path("s-abc.blobs.jsonl"));
  const std::vector<std::string> lines = base::Split(base::TrimSuffix(blobs, "\n"), "\n");
  ASSERT_EQ(lines.size(), 4u);
  // Appended in the order stored, a task's records in id order; the later
  // record of an id is the one read.
  EXPECT_EQ(Json::parse(lines[0])["id"], "blob-task-1-stdout-final");
  EXPECT_EQ(Json::parse(lines[0])["text"], "first");
  EXPECT_EQ(Json::parse(lines[1])["id"], "blob-task-2-stdout-final");
  EXPECT_EQ(Json::parse(lines[2])["id"], "blob-task-1-stderr-final");
  EXPECT_EQ(Json::parse(lines[3])["id"], "blob-task-1-stdout-final");
  EXPECT_EQ(Json::parse(lines[3])["text"], "second");

  EXPECT_EQ(MustList("s-abc").size(), 2u);
  const Entry got = MustGet("task-1");
  EXPECT_EQ(got.Result.Get()["stdout"], "second");
  EXPECT_EQ(got.Result.Get()["stderr"], "warn");
}

TEST_F(StoreTest, ListsNewestUpdateFirstWhateverTheUpsertOrder) {
  Entry older = BashEntry("task-old", "s", true, Json());
  older.UpdatedAt = kCreated;
  Entry newer = BashEntry("task-new", "s", true, Json());
  newer.UpdatedAt = kCreated.Add(std::chrono::minutes(5));
  Entry middle = BashEntry("task-mid", "s", true, Json());
  middle.UpdatedAt = kCreated.Add(std::chrono::minutes(1));
  Put(newer);
  Put(older);
  Put(middle);

  std::vector<std::string> ids;
  for (const Entry& e : MustList("s")) ids.push_back(e.TaskID);
  EXPECT_EQ(ids, (std::vector<std::string>{"task-new", "task-mid", "task-old"}));

  // Moving the oldest forward puts it first.
  older.UpdatedAt = kCreated.Add(std::chrono::hours(1));
  Put(older);
  EXPECT_EQ(MustList("s").front().TaskID, "task-old");
  EXPECT_EQ(MustList("s").size(), 3u);
}

TEST_F(StoreTest, EntriesSortAroundNullsThatKeepTheirPlaces) {
  ASSERT_TRUE(base::MkdirAll(root_, 0700));
  // Stored out of order by another writer, with nulls between the entries.
  ASSERT_TRUE(base::WriteFile(Path("s.index.json"), R"({
  "kind": "nuvrel.sdk.task.index", "version": 1, "session": {"session_id": "s"},
  "updated_at": "2026-01-02T03:00:00Z",
  "tasks": [null,
    {"task_id": "t-1", "title": "t-1", "updated_at": "2026-01-02T03:01:00Z"},
    null,
    {"task_id": "t-2", "title": "t-2", "updated_at": "2026-01-02T03:03:00Z"},
    {"task_id": "t-3", "title": "t-3", "updated_at": "2026-01-02T03:02:00Z"},
    null]
})",
                              0600));
  auto stored = [&](std::string id, int minute) {
    Entry e = BashEntry(id, "s", true, Json());
    e.Title = id;
    e.UpdatedAt = kCreated.Add(std::chrono::minutes(minute));
    Put(e);
  };
  // Each step moves entries along a different cycle of places.
  struct Step {
    std::string id;
    int minute;
    std::vector<std::string> want;  // the index's elements, "" for null
  };
  const std::vector<Step> steps = {
      {"t-1", 5, {"", "t-1", "", "t-2", "t-3", ""}},
      {"t-4", 4, {"", "t-1", "", "t-4", "t-2", "", "t-3"}},
      {"t-3", 9, {"", "t-3", "", "t-1", "t-4", "", "t-2"}},
      {"t-2", 0, {"", "t-3", "", "t-1", "t-4", "", "t-2"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id);
    stored(step.id, step.minute);
    std::vector<std::string> listed;
    for (const std::string& id : step.want) {
      if (!id.empty()) listed.push_back(id);
    }
    std::vector<std::string> ids;
    for (const Entry& e : MustList("s")) ids.push_back(e.TaskID);
    EXPECT_EQ(ids, listed);
    // Written whole from the kept encodings: each element's text moved with it.
    Reopen();
    const Json index = Json::parse(MustRead(Path("s.index.json")));
    std::vector<std::string> got;
    for (const Json& task : index["tasks"]) {
      got.push_back(task.is_null() ? "" : task["task_id"].get<std::string>());
      if (!task.is_null()) {
        EXPECT_EQ(task["title"], task["task_id"]);
      }
    }
    EXPECT_EQ(got, step.want);
  }
}

TEST_F(StoreTest, GetTakesTheIndexWhoseNameSortsFirst) {
  Entry in_b = BashEntry("task-1", "s-b", true, Json());
  in_b.Title = "from b";
  Entry in_a = BashEntry("task-1", "s-a", true, Json());
  in_a.Title = "from a";
  Put(in_b);
  Put(in_a);
  EXPECT_EQ(MustGet("task-1").Title, "from a");
}

TEST_F(StoreTest, MissingBlobFileLeavesTheOutputOut) {
  Put(BashEntry("task-1", "s-abc", false, Json{{"stdout", "hello"}}));
  ASSERT_TRUE(base::Remove(Path("s-abc.blobs.jsonl")));
  const Entry got = MustGet("task-1");
  EXPECT_EQ(got.Result.Get(), Json::parse(R"({"stdout_blob":"blob-task-1-stdout-final"})"));
}

TEST_F(StoreTest, NotFoundAndEmptyAnswers) {
  auto none = store_->Get(ctx_, " task-9 ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), R"(sdk/task/file: task "task-9" not found)");
  EXPECT_FALSE(base::Exists(root_)) << "reads create nothing";

  EXPECT_TRUE(MustList("s-none").empty());

  Put(BashEntry("task-1", "s-abc", true, Json()));
  none = store_->Get(ctx_, "task-9");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), R"(sdk/task/file: task "task-9" not found)");
  EXPECT_TRUE(MustList("s-none").empty());
}

TEST_F(StoreTest, RequiredIdsAndAbsentEntries) {
  ASSERT_TRUE(store_->Upsert(ctx_, std::nullopt));
  EXPECT_FALSE(base::Exists(root_));

  auto blank_task = store_->Upsert(ctx_, BashEntry("  ", "s", true, Json()));
  ASSERT_FALSE(blank_task);
  EXPECT_EQ(blank_task.error().Message(), "sdk/task/file: task_id and session_id are required");
  auto blank_session = store_->Upsert(ctx_, BashEntry("t", " \n", true, Json()));
  ASSERT_FALSE(blank_session);
  EXPECT_EQ(blank_session.error().Message(), "sdk/task/file: task_id and session_id are required");

  auto blank_get = store_->Get(ctx_, " ");
  ASSERT_FALSE(blank_get);
  EXPECT_EQ(blank_get.error().Message(), "sdk/task/file: task_id is required");
  EXPECT_FALSE(base::Exists(root_));
}

TEST_F(StoreTest, IdsThatAreNotPlainFileNamesAreRefused) {
  // A victim file beside the root that a path-escaping id would reach.
  const std::string outside = tmp_.Join("store/x.index.json");
  ASSERT_TRUE(base::MkdirAll(tmp_.Join("store"), 0700));
  ASSERT_TRUE(base::WriteFile(outside, R"({"tasks":[{"task_id":"../x"}]})", 0600));

  const std::string bad_ids[] = {"../x", "..", ".", "a/b", "/etc/passwd", std::string("x\0y", 3)};
  for (const std::string& id : bad_ids) {
    SCOPED_TRACE(id);
    auto upsert = store_->Upsert(ctx_, BashEntry("task-1", id, false, Json{{"stdout", "secret"}}));
    ASSERT_FALSE(upsert);
    EXPECT_TRUE(base::Is(upsert.error(), ErrInvalidID)) << upsert.error().Message();

    auto upsert_task = store_->Upsert(ctx_, BashEntry(id, "s-ok", true, Json()));
    ASSERT_FALSE(upsert_task);
    EXPECT_TRUE(base::Is(upsert_task.error(), ErrInvalidID));

    auto get = store_->Get(ctx_, id);
    ASSERT_FALSE(get);
    EXPECT_TRUE(base::Is(get.error(), ErrInvalidID)) << get.error().Message();

    auto list = store_->ListSession(
        ctx_, {.AppName = "", .UserID = "", .SessionID = id, .WorkspaceKey = ""});
    ASSERT_FALSE(list);
    EXPECT_TRUE(base::Is(list.error(), ErrInvalidID));
  }
  auto get = store_->Get(ctx_, "../x");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().Message(), R"(sdk/task/file: invalid task_id "../x")");

  // A session id too long for its file names is refused the same way; a task
  // id names no file and may be that long.
  const std::string longest(243, 's');
  for (const std::string& id : {longest + "s", std::string(1000, 's')}) {
    auto upsert = store_->Upsert(ctx_, BashEntry("task-1", id, false, Json{{"stdout", "x"}}));
    ASSERT_FALSE(upsert);
    EXPECT_TRUE(base::Is(upsert.error(), ErrInvalidID)) << upsert.error().Message();
    auto list = store_->ListSession(
        ctx_, {.AppName = "", .UserID = "", .SessionID = id, .WorkspaceKey = ""});
    ASSERT_FALSE(list);
    EXPECT_TRUE(base::Is(list.error(), ErrInvalidID)) << list.error().Message();
  }

  EXPECT_FALSE(base::Exists(root_)) << "nothing was written";
  EXPECT_EQ(MustRead(outside), R"({"tasks":[{"task_id":"../x"}]})");
  auto beside = base::ReadDir(tmp_.Join("store"));
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->size(), 1u);

  // The longest session id still fits both of its files, blob file included.
  const std::string long_task(1000, 't');
  Put(BashEntry(long_task, longest, false, Json{{"stdout", "kept"}}));
  EXPECT_EQ(MustGet(long_task).Result.Get()["stdout"], "kept");
  EXPECT_TRUE(base::Exists(Path(longest + ".blobs.jsonl")));
}

TEST_F(StoreTest, ADamagedIndexFailsOnlyItsOwnSession) {
  Put(BashEntry("task-good", "s-z", true, Json()));
  ASSERT_TRUE(base::WriteFile(Path("s-a.index.json"), "{not json", 0600));

  auto upsert = store_->Upsert(ctx_, BashEntry("task-1", "s-a", true, Json()));
  ASSERT_FALSE(upsert);
  EXPECT_EQ(upsert.error().Message(),
            "invalid character 'n' looking for beginning of object key string");
  EXPECT_EQ(MustRead(Path("s-a.index.json")), "{not json") << "a failed upsert keeps the old file";
  auto list = store_->ListSession(
      ctx_, {.AppName = "", .UserID = "", .SessionID = "s-a", .WorkspaceKey = ""});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), upsert.error().Message());

  // The damaged index sorts before the good one but does not hide it.
  EXPECT_EQ(MustGet("task-good").TaskID, "task-good");
  auto missing = store_->Get(ctx_, "task-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), R"(sdk/task/file: task "task-1" not found)");
  ASSERT_EQ(missing.error().Causes().size(), 1u) << "the skipped index's error rides along";

  // A blob file whose lines do not decode holds no output, and hides no entry.
  Put(BashEntry("task-2", "s-z", false, Json{{"stdout", "out"}}));
  ASSERT_TRUE(base::WriteFile(Path("s-z.blobs.jsonl"), "[1]\n", 0600));
  const Json hydrated = MustGet("task-2").Result.Get();
  ASSERT_TRUE(hydrated.is_object()) << hydrated.dump();
  EXPECT_FALSE(hydrated.contains("stdout"));
  EXPECT_EQ(hydrated.value("stdout_blob", ""), "blob-task-2-stdout-final");
}

// Ids are unique only within a session: a lookup within one finds that
// session's entry (with its own output) even where another session sorts first.
TEST_F(StoreTest, GetInSessionFindsThatSessionsEntry) {
  Put(BashEntry("task-4", "s-a", false, Json{{"stdout", "from a"}}));
  Put(BashEntry("task-4", "s-b", false, Json{{"stdout", "from b"}}));
  for (const char* session : {"s-a", "s-b"}) {
    auto got = store_->GetInSession(ctx_, {.SessionID = session}, " task-4 ");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Session.SessionID, session);
    EXPECT_EQ(got->Result.Get().at("stdout"), "from " + std::string(session).substr(2));
  }
  auto missing = store_->GetInSession(ctx_, {.SessionID = "s-c"}, "task-4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), R"(sdk/task/file: task "task-4" not found)");
  ASSERT_TRUE(base::WriteFile(Path("s-c.index.json"), "{not json", 0600));
  auto damaged = store_->GetInSession(ctx_, {.SessionID = "s-c"}, "task-4");
  ASSERT_FALSE(damaged);
  ASSERT_EQ(damaged.error().Causes().size(), 1u) << "the index's error rides along";
  EXPECT_FALSE(store_->GetInSession(ctx_, {.SessionID = "../s-a"}, "task-4"));
}

TEST_F(StoreTest, ExistingFilesAreReadAsGoReadsThem) {
  ASSERT_TRUE(base::MkdirAll(root_, 0700));
  // Another kind, metadata, a null task and unknown keys: kind and version are
  // kept, metadata survives, the null stays where it is and unknown keys go.
  ASSERT_TRUE(base::WriteFile(Path("s.index.json"), R"({
  "kind": "older.kind", "version": 7, "extra": true,
  "session": {"session_id": "s"},
  "updated_at": "2025-01-01T00:00:00Z",
  "tasks": [null, {"task_id": " task-1 ", "title": "old", "updated_at": "2025-01-01T00:00:00Z",
                   "result": {"stdout_blob": "blob-task-1-stdout-final"}}],
  "metadata": {"b": 1, "a": {"y": 2, "x": 1}}
})",
                              0600));
  // Blank lines are skipped and a later line with the same id wins.
  ASSERT_TRUE(
      base::WriteFile(Path("s.blobs.jsonl"),
                      "\n  {\"id\":\" blob-task-1-stdout-final \",\"text\":\"early\"}\n\n"
                      "{\"id\":\"blob-task-1-stdout-final\",\"text\":\"late\",\"more\":1}  \n",
                      0600));

  const Entry got = MustGet("task-1");
  EXPECT_EQ(got.TaskID, "task-1");
  EXPECT_EQ(got.Result.Get()["stdout"], "late");
  ASSERT_EQ(MustList("s").size(), 1u);

  Entry e = BashEntry("task-1", "s", true, Json());
  e.UpdatedAt = base::Time::Date(2025, 6, 1, 0, 0, 0, 0, 0);
  Put(e);
  Reopen();
  const std::string text = MustRead(Path("s.index.json"));
  const Json index = Json::parse(text);
  EXPECT_EQ(index["kind"], "older.kind");
  EXPECT_EQ(index["version"], 7);
  EXPECT_FALSE(index.contains("extra"));
  ASSERT_EQ(index["tasks"].size(), 2u);
  EXPECT_TRUE(index["tasks"][0].is_null());
  EXPECT_EQ(index["tasks"][1]["title"], "echo hello");
  EXPECT_NE(text.find(R"("metadata": {
    "a": {
      "x": 1,
      "y": 2
    },
    "b": 1
  }
})"),
            std::string::npos)
      << text;
}

TEST_F(StoreTest, ConcurrentUpsertsOfOneSessionLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = "task-" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(store_->Upsert(ctx_, BashEntry(id, "s", false, Json{{"stdout", id}})));
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(MustList("s").size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(MustGet("task-3-7").Result.Get()["stdout"], "task-3-7");
}

TEST_F(StoreTest, ProcessesAndStoresSharingTheRootLoseNothing) {
  // Each writer has its own store: two child processes and two threads here.
  constexpr int kEach = 15;
  auto upsert_all = [this](int writer) {
    auto store = NewStore(root_, clock_);
    for (int i = 0; i < kEach; ++i) {
      const std::string id = "task-" + std::to_string(writer) + "-" + std::to_string(i);
      if (!store->Upsert(base::Context(), BashEntry(id, "s", false, Json{{"stdout", id}}))) {
        return false;
      }
    }
    return true;
  };
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(upsert_all(writer) ? 0 : 1);
    children.push_back(pid);
  }
  {
    std::vector<std::jthread> threads;
    for (int writer = 2; writer < 4; ++writer) {
      threads.emplace_back([&, writer] { EXPECT_TRUE(upsert_all(writer)); });
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  EXPECT_EQ(MustList("s").size(), 4u * kEach);
  for (int writer = 0; writer < 4; ++writer) {
    for (int i = 0; i < kEach; ++i) {
      const std::string id = "task-" + std::to_string(writer) + "-" + std::to_string(i);
      EXPECT_EQ(MustGet(id).Result.Get()["stdout"], id) << "its output survived";
    }
  }
  EXPECT_EQ(ModeOf(Path(".lock")), 0600u);
}

TEST_F(StoreTest, UpsertAfterAnotherWriterSeesItsEntries) {
  Put(BashEntry("task-1", "s", true, Json()));
  Put(BashEntry("task-2", "s", false, Json{{"stdout", "two"}}));
  // Another store changes both files and gives them back their times: the
  // index is replaced, the blob file grows.
  const base::FileInfo index = *base::Stat(Path("s.index.json"));
  const base::FileInfo blobs = *base::Stat(Path("s.blobs.jsonl"));
  auto other = NewStore(root_, clock_);
  ASSERT_TRUE(other->Upsert(ctx_, BashEntry("task-1", "s", true, Json{{"x", 1}})));
  ASSERT_TRUE(other->Upsert(ctx_, BashEntry("task-2", "s", false, Json{{"stdout", "TWO"}})));
  ASSERT_TRUE(base::Chtimes(Path("s.index.json"), index.mtime, index.mtime));
  ASSERT_TRUE(base::Chtimes(Path("s.blobs.jsonl"), blobs.mtime, blobs.mtime));

  Put(BashEntry("task-3", "s", false, Json{{"stdout", "three"}}));
  EXPECT_EQ(MustGet("task-1").Result.Get(), (Json{{"x", 1}}));
  EXPECT_EQ(MustGet("task-2").Result.Get()["stdout"], "TWO");
  EXPECT_EQ(MustGet("task-3").Result.Get()["stdout"], "three");
  EXPECT_EQ(MustList("s").size(), 3u);
}

// Two processes write one task's record in either order: an end stays the
// end whoever writes last, unless a later turn of a sub-agent begins. The
// second record is the older one (a process that read the task running, or
// settled it as interrupted, before the first was written).
TEST_F(StoreTest, AnEndIsNeverReplacedByAWeakerRecordOfTheSameTurn) {
  struct Write {
    const char* state;
    std::int64_t turn;
  };
  const struct Case {
    const char* name;
    Write first, second;
    const char* want;
  } cases[] = {
      {"interrupted after completed", {"completed", 0}, {"interrupted", 0}, "completed"},
      {"running after completed", {"completed", 0}, {"running", 0}, "completed"},
      {"interrupted after failed", {"failed", 0}, {"interrupted", 0}, "failed"},
      {"running after interrupted", {"interrupted", 0}, {"running", 0}, "interrupted"},
      {"completed after interrupted", {"interrupted", 0}, {"completed", 0}, "completed"},
      {"interrupted after running", {"running", 0}, {"interrupted", 0}, "interrupted"},
      {"cancelled after completed: the later end", {"completed", 0}, {"cancelled", 0}, "cancelled"},
      {"a follow-up turn after completed", {"completed", 1}, {"running", 2}, "running"},
      {"an earlier turn after a follow-up", {"running", 2}, {"interrupted", 1}, "running"},
  };
  auto other = NewStore(root_, clock_);  // another process's store on the root
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "task-" + std::to_string(++n);
    const auto entry = [&](const Write& w, base::Time at) {
      const bool running = std::string_view(w.state) == kStateRunning;
      Entry e = BashEntry(id, "s", running,
                          running ? Json() : Json{{"stdout", std::string(w.state) + " output"}});
      e.State = w.state;
      if (w.turn > 0) e.Spec = Json{{"turn_seq", w.turn}};
      e.UpdatedAt = at;
      return e;
    };
    Put(entry(c.first, kNow));
    ASSERT_TRUE(other->Upsert(ctx_, entry(c.second, kCreated)));
    for (const auto& reader : {store_, other, NewStore(root_, clock_)}) {
      auto got = reader->GetInSession(ctx_, {.SessionID = "s"}, id);
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->State, c.want) << c.name;
      if (std::string_view(c.want) != kStateRunning) {
        EXPECT_EQ(got->Result.Get().value("stdout", ""), std::string(c.want) + " output") << c.name;
      }
    }
  }
}

// Over a store's life the bytes written stay a small multiple of what the
// files finally hold, however many tasks the session gathers.
TEST_F(StoreTest, BytesWrittenGrowWithTheTasksNotWithTheirSquare) {
  struct Case {
    const char* name;
    std::size_t output_bytes;
    int tasks;
  };
  const Case cases[] = {{"long outputs", 4000, 150}, {"many short tasks", 10, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testkit::TempDir dir;
    const std::string root = dir.Join("tasks");
    const std::uint64_t before = base::testkit::WrittenBytes();
    {
      auto store = NewStore(root, clock_);
      for (int i = 0; i < c.tasks; ++i) {
        clock_->Advance(std::chrono::seconds(1));
        const std::string id = "task-" + std::to_string(i);
        ASSERT_TRUE(store->Upsert(ctx_, BashEntry(id, "s", true, Json())));
        Entry done =
            BashEntry(id, "s", false, Json{{"stdout", id + std::string(c.output_bytes, 'o')}});
        done.UpdatedAt = clock_->Now();
        ASSERT_TRUE(store->Upsert(ctx_, done));
      }
    }
    const std::uint64_t written = base::testkit::WrittenBytes() - before;
    std::uint64_t stored = 0;
    for (const char* name : {"/s.index.json", "/s.blobs.jsonl"})
      stored += MustRead(root + name).size();
    EXPECT_FALSE(base::Exists(root + "/s.index.log")) << "a closed store leaves the index whole";
    EXPECT_LE(written, 20 * stored) << written << " bytes written for " << stored << " stored";
    auto reader = NewStore(root, clock_);
    auto listed = reader->ListSession(
        ctx_, {.AppName = "", .UserID = "", .SessionID = "s", .WorkspaceKey = ""});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), static_cast<std::size_t>(c.tasks));
    auto last = reader->Get(ctx_, "task-" + std::to_string(c.tasks - 1));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Result.Get()["stdout"], last->TaskID + std::string(c.output_bytes, 'o'));
  }
}

// A writer that died mid-line leaves a line without its line feed: readers
// pass it over and the next write cuts it off.
TEST_F(StoreTest, ATornLastBlobLineIsPassedOverAndCutOff) {
  Put(BashEntry("task-1", "s", false, Json{{"stdout", "one"}}));
  ASSERT_TRUE(base::WriteFile(Path("s.blobs.jsonl"),
                              MustRead(Path("s.blobs.jsonl")) + R"({"id":"blob-task-2-std)", 0600));
  auto fresh = NewStore(root_, clock_);
  auto got = fresh->Get(ctx_, "task-1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Result.Get()["stdout"], "one");

  ASSERT_TRUE(fresh->Upsert(ctx_, BashEntry("task-2", "s", false, Json{{"stdout", "two"}})));
  const std::string blobs = MustRead(Path("s.blobs.jsonl"));
  ASSERT_FALSE(blobs.empty());
  ASSERT_EQ(blobs.back(), '\n');
  for (const std::string& line : base::Split(base::TrimSuffix(blobs, "\n"), "\n")) {
    EXPECT_TRUE(Json::accept(line)) << line;
  }
  EXPECT_EQ(MustGet("task-1").Result.Get()["stdout"], "one");
  EXPECT_EQ(MustGet("task-2").Result.Get()["stdout"], "two");
}

// A whole line that does not decode (damaged on disk) is passed over in the
// blob file and in the index journal alike: the records before and after it
// are read, and new records are stored after it, so one bad line does not
// shut the session's tasks away for good.
TEST_F(StoreTest, ALineThatDoesNotDecodeIsPassedOver) {
  const struct {
    const char* name;
    const char* line;
  } cases[] = {
      {"not JSON", "not json at all"},
      {"JSON of another shape", R"([1,{"id":2}])"},
      {"a record with a value of the wrong type", R"({"id":7,"task":"x","updated_at":[]})"},
  };
  const char* const outputs[] = {"one", "two", "three", "four"};
  auto task = [](int i) { return "task-" + std::to_string(i + 1); };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].name);
    const std::string root = tmp_.Join("bad-" + std::to_string(k));
    auto path = [&](std::string_view name) { return root + "/" + std::string(name); };
    auto list = [&](Store& store) {
      auto listed = store.ListSession(ctx_, {.SessionID = "s"});
      EXPECT_TRUE(listed) << listed.error().Message();
      std::vector<std::string> ids;
      for (const Entry& e : listed.value_or(std::vector<Entry>{})) ids.push_back(e.TaskID);
      std::sort(ids.begin(), ids.end());
      return ids;
    };
    auto output = [&](Store& store, int i) {
      auto got = store.Get(ctx_, task(i));
      EXPECT_TRUE(got) << task(i) << ": " << got.error().Message();
      return got ? got->Result.Get().value("stdout", "") : std::string("(none)");
    };

    // The first entry makes the index, the next two go to its journal.
    auto writer = NewStore(root, clock_);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(
          writer->Upsert(ctx_, BashEntry(task(i), "s", false, Json{{"stdout", outputs[i]}})));
    }
    // The bad line goes between the first two records of each file.
    std::string blobs = MustRead(path("s.blobs.jsonl"));
    blobs.insert(blobs.find('\n') + 1, std::string(cases[k].line) + "\n");
    std::string journal = MustRead(path("s.index.log"));
    journal.insert(journal.find('\n', journal.find('\n') + 1) + 1,
                   std::string(cases[k].line) + "\n");
    ASSERT_TRUE(base::WriteFile(path("s.blobs.jsonl"), blobs, 0600));
    ASSERT_TRUE(base::WriteFile(path("s.index.log"), journal, 0600));

    auto reader = NewStore(root, clock_);
    EXPECT_EQ(list(*reader), (std::vector<std::string>{"task-1", "task-2", "task-3"}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(output(*reader, i), outputs[i]);

    auto stored =
        reader->Upsert(ctx_, BashEntry(task(3), "s", false, Json{{"stdout", outputs[3]}}));
    ASSERT_TRUE(stored) << stored.error().Message();
    // Nothing was cut off: the new lines follow the old ones.
    EXPECT_EQ(MustRead(path("s.blobs.jsonl")).substr(0, blobs.size()), blobs);
    EXPECT_EQ(MustRead(path("s.index.log")).substr(0, journal.size()), journal);
    {
      auto other = NewStore(root, clock_);
      EXPECT_EQ(list(*other), (std::vector<std::string>{"task-1", "task-2", "task-3", "task-4"}));
      for (int i = 0; i < 4; ++i) EXPECT_EQ(output(*other, i), outputs[i]);
    }

    // Closed, the stores fold the journal into the index, which holds all four.
    writer.reset();
    reader.reset();
    EXPECT_FALSE(base::Exists(path("s.index.log")));
    auto last = NewStore(root, clock_);
    EXPECT_EQ(list(*last), (std::vector<std::string>{"task-1", "task-2", "task-3", "task-4"}));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(output(*last, i), outputs[i]);
  }
}

// Changes since the index was last written whole lie in its journal until the
// store closes: another store on the root reads them, a torn last line is
// passed over and cut off by the next writer, and the records of a journal
// that names another index (a copied index) are read too.
TEST_F(StoreTest, TheIndexJournalIsReadByEveryStoreOnTheRoot) {
  Put(BashEntry("task-1", "s", true, Json()));
  Entry second = BashEntry("task-2", "s", false, Json{{"stdout", "two"}});
  second.UpdatedAt = kNow;
  Put(second);
  ASSERT_TRUE(base::Exists(Path("s.index.log")));
  const std::string journal = MustRead(Path("s.index.log"));

  struct Case {
    const char* name;
    std::string journal;  // the journal beside the index
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {"as written", journal, {"task-2", "task-1"}},
      {"torn last line",
       journal + R"({"updated_at":"2026-01-02T03:04:05Z","task":{"task_i)",
       {"task-2", "task-1"}},
      {"another index's",
       R"({"kind":"nuvrel.sdk.task_index.journal","version":1,"index_ino":1,"index_size":1})"
       "\n" +
           journal.substr(journal.find('\n') + 1),
       {"task-2", "task-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFile(Path("s.index.log"), c.journal, 0600));
    auto other = NewStore(root_, clock_);
    auto listed = other->ListSession(
        ctx_, {.AppName = "", .UserID = "", .SessionID = "s", .WorkspaceKey = ""});
    ASSERT_TRUE(listed) << listed.error().Message();
    std::vector<std::string> ids;
    for (const Entry& e : *listed) ids.push_back(e.TaskID);
    EXPECT_EQ(ids, c.listed);
    for (const std::string& id : c.listed) {
      auto got = other->Get(ctx_, id);
      EXPECT_TRUE(got) << id;
    }
  }

  // The next writer cuts the torn line off and appends after it.
  ASSERT_TRUE(base::WriteFile(Path("s.index.log"), journal + R"({"updated_at":"2026)", 0600));
  {
    auto other = NewStore(root_, clock_);
    Entry third = BashEntry("task-3", "s", true, Json());
    third.UpdatedAt = kNow.Add(std::chrono::seconds(1));
    ASSERT_TRUE(other->Upsert(ctx_, third));
    const std::string after = MustRead(Path("s.index.log"));
    ASSERT_EQ(after.substr(0, journal.size()), journal);
    EXPECT_TRUE(Json::accept(after.substr(journal.size()))) << after.substr(journal.size());
    // This store sees the other's change, and the other closes, folding it in.
    EXPECT_EQ(MustList("s").size(), 3u);
  }
  EXPECT_FALSE(base::Exists(Path("s.index.log")));
  const Json index = Json::parse(MustRead(Path("s.index.json")));
  ASSERT_EQ(index["tasks"].size(), 3u);
  EXPECT_EQ(index["tasks"][0]["task_id"], "task-3");
  EXPECT_EQ(MustGet("task-2").Result.Get()["stdout"], "two");
}

// A store copied (`cp -a`, a backup restored, rsync) while a process had
// changes only in an index's journal: the copy's index is another file, yet
// every record of the journal is listed, the next task number is past them
// all, and the next write puts them into the index itself.
TEST_F(StoreTest, ACopiedStoreKeepsTheRecordsOfItsJournal) {
  Put(BashEntry("task-1", "s", true, Json()));
  Entry one = BashEntry("task-1", "s", false, Json{{"stdout", "one"}});
  one.UpdatedAt = kNow;
  Put(one);
  Put(BashEntry("task-2", "s", true, Json()));
  ASSERT_TRUE(base::Exists(Path("s.index.log")));
  // Copied as the process stands: killed, its store never closed.
  const std::string copy = tmp_.Join("copy");
  std::filesystem::copy(root_, copy, std::filesystem::copy_options::recursive);
  ASSERT_NE(base::Stat(copy + "/s.index.json")->ino, base::Stat(Path("s.index.json"))->ino);

  const auto listed_ids = [this](Store& store) {
    std::vector<std::string> ids;
    auto listed = store.ListSession(ctx_, {.SessionID = "s"});
    EXPECT_TRUE(listed) << listed.error().Message();
    for (const Entry& e : listed.value_or(std::vector<Entry>{})) ids.push_back(e.TaskID);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  {
    auto copied = NewStore(copy, clock_);
    EXPECT_EQ(listed_ids(*copied), (std::vector<std::string>{"task-1", "task-2"}));
    auto summary = copied->SummarizeSession(ctx_, {.SessionID = "s"});
    ASSERT_TRUE(summary) << summary.error().Message();
    EXPECT_EQ(summary->LastTaskNumber, 2u);
    auto got = copied->Get(ctx_, "task-1");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->State, kStateCompleted);
    EXPECT_EQ(got->Result.Get().value("stdout", ""), "one");

    Entry three = BashEntry("task-3", "s", true, Json());
    three.UpdatedAt = kNow;
    ASSERT_TRUE(copied->Upsert(ctx_, three));
    EXPECT_FALSE(base::Exists(copy + "/s.index.log")) << "written into the index";
  }
  std::vector<std::string> in_index;
  const Json index = Json::parse(MustRead(copy + "/s.index.json"));
  for (const Json& task : index["tasks"]) {
    in_index.push_back(task["task_id"]);
  }
  std::sort(in_index.begin(), in_index.end());
  EXPECT_EQ(in_index, (std::vector<std::string>{"task-1", "task-2", "task-3"}));
}

// A journal that names another index is weighed record by record against
// the index, by id and time: a later record wins, an earlier one only when
// it is stronger, and an end is never weakened; another session's records
// are passed over.
TEST_F(StoreTest, AJournalThatNamesAnotherIndexIsWeighedByIdsAndTimes) {
  const base::Time t0 = kCreated;
  const base::Time t1 = kNow;
  struct Record {
    const char* state;
    base::Time at;
    std::int64_t turn = 0;
  };
  const struct Case {
    const char* name;
    std::optional<Record> index;
    Record journal;
    const char* want;  // nullptr: the task is not listed
    const char* session = "s";
  } cases[] = {
      {"a record found nowhere else", std::nullopt, {"completed", t1}, "completed"},
      {"a later record", Record{"running", t0}, {"completed", t1}, "completed"},
      {"an older record a whole write took in", Record{"completed", t1}, {"running", t0},
       "completed"},
      {"a later weaker record", Record{"completed", t0}, {"interrupted", t1}, "completed"},
      {"an older end over interrupted", Record{"interrupted", t1}, {"completed", t0}, "completed"},
      {"a later end over an end", Record{"completed", t0}, {"failed", t1}, "failed"},
      {"an older end under an end", Record{"failed", t1}, {"completed", t0}, "failed"},
      {"a later turn", Record{"completed", t1, 1}, {"running", t0, 2}, "running"},
      {"an earlier turn", Record{"running", t0, 2}, {"completed", t1, 1}, "running"},
      {"another session's record", std::nullopt, {"completed", t1}, nullptr, "other"},
  };
  const auto entry = [](const std::string& id, const Record& r, const char* session) {
    const bool running = std::string_view(r.state) == kStateRunning;
    Entry e = BashEntry(id, session, running, Json::object());
    e.State = r.state;
    if (r.turn > 0) e.Spec = Json{{"turn_seq", r.turn}};
    e.Result = Json{{"exit_code", std::string(r.state)}};
    e.UpdatedAt = r.at;
    return e;
  };
  Put(BashEntry("task-0", "s", true, Json()));
  std::string journal =
      R"({"kind":"nuvrel.sdk.task_index.journal","version":1,"index_ino":1,"index_size":1})"
      "\n";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string id = "task-" + std::to_string(i + 1);
    if (c.index) Put(entry(id, *c.index, "s"));
    journal += Json{{"updated_at", c.journal.at.FormatRFC3339Nano()},
                    {"task", ToJson(entry(id, c.journal, c.session))}}
                   .dump() +
               "\n";
  }
  Reopen();  // the index alone holds what was put
  ASSERT_FALSE(base::Exists(Path("s.index.log")));
  ASSERT_TRUE(base::WriteFile(Path("s.index.log"), journal, 0600));

  const auto check = [&](Store& store, const char* when) {
    SCOPED_TRACE(when);
    auto listed = store.ListSession(ctx_, {.SessionID = "s"});
    ASSERT_TRUE(listed) << listed.error().Message();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const std::string id = "task-" + std::to_string(i + 1);
      auto found = std::find_if(listed->begin(), listed->end(),
                                [&](const Entry& e) { return e.TaskID == id; });
      if (c.want == nullptr) {
        EXPECT_EQ(found, listed->end()) << c.name;
        continue;
      }
      ASSERT_NE(found, listed->end()) << c.name;
      EXPECT_EQ(found->State, c.want) << c.name;
      EXPECT_EQ(found->Result.Get().value("exit_code", ""), c.want) << c.name << ": its own record";
    }
  };
  check(*NewStore(root_, clock_), "read");
  // The next write puts the weighed records into the index and removes the journal.
  Put(BashEntry("task-0", "s", false, Json()));
  EXPECT_FALSE(base::Exists(Path("s.index.log")));
  Reopen();
  check(*store_, "written");
}

// The summary a shell call and a turn read instead of every entry: the
// highest task number and the running entries with their owners, as the
// decoded entries tell them after this store's writes, another store's
// writes on the same root, a refused weaker record, a bad journal line and a
// reopen.
TEST_F(StoreTest, TheSessionSummaryAgreesWithItsEntries) {
  using Running = std::vector<std::pair<std::string, std::string>>;  // id, owner
  auto summary = [&](Store& store) {
    auto got = store.SummarizeSession(ctx_, {.SessionID = " s "});
    EXPECT_TRUE(got) << got.error().Message();
    return got.value_or(SessionSummary{});
  };
  // The summary, checked against what the listing decodes.
  auto check = [&](Store& store, std::uint64_t last, const Running& running) {
    const SessionSummary got = summary(store);
    Running listed_running;
    std::uint64_t listed_last = 0;
    auto listed = store.ListSession(ctx_, {.SessionID = "s"});
    ASSERT_TRUE(listed) << listed.error().Message();
    for (const Entry& e : *listed) {
      listed_last = std::max(listed_last, TaskNumberOf(e.TaskID));
      if (e.Running) listed_running.emplace_back(e.TaskID, e.Owner);
    }
    Running got_running;
    for (const RunningTask& t : got.Running) got_running.emplace_back(t.TaskID, t.Owner);
    EXPECT_EQ(got.Entries, listed->size());
    EXPECT_EQ(got.LastTaskNumber, listed_last);
    EXPECT_EQ(got_running, listed_running);
    EXPECT_EQ(got.LastTaskNumber, last);
    EXPECT_EQ(got_running, running);
  };
  int tick = 0;
  auto entry = [&](std::string id, bool running, std::string owner) {
    Entry e = BashEntry(std::move(id), "s", running, Json());
    e.Owner = std::move(owner);
    e.UpdatedAt = kCreated.Add(std::chrono::seconds(++tick));
    return e;
  };

  EXPECT_EQ(summary(*store_).Entries, 0u);
  Put(entry("task-1", true, "a"));
  Put(entry("task-3", true, "b"));
  Put(entry("task-2", false, ""));
  check(*store_, 3, {{"task-3", "b"}, {"task-1", "a"}});

  // Ended here; a weaker record of the end after it is refused.
  Put(entry("task-1", false, "a"));
  Put(entry("task-1", true, "a"));
  check(*store_, 3, {{"task-3", "b"}});

  // Another process's record, through its journal line.
  auto other = NewStore(root_, clock_);
  ASSERT_TRUE(other->Upsert(ctx_, entry("task-12", true, "c")));
  check(*store_, 12, {{"task-12", "c"}, {"task-3", "b"}});

  // A damaged line in the journal is passed over; the records after it count.
  const std::string journal = MustRead(Path("s.index.log"));
  ASSERT_TRUE(base::WriteFile(Path("s.index.log"), journal + "not json\n", 0600));
  ASSERT_TRUE(other->Upsert(ctx_, entry("task-20", true, "d")));
  ASSERT_TRUE(other->Upsert(ctx_, entry("task-3", false, "b")));
  check(*store_, 20, {{"task-20", "d"}, {"task-12", "c"}});

  // Folded into the index whole, the same.
  other.reset();
  Reopen();
  EXPECT_FALSE(base::Exists(Path("s.index.log")));
  check(*store_, 20, {{"task-20", "d"}, {"task-12", "c"}});
}

// A store that reads an index it wrote keeps each entry's text as read, and
// a whole write of it gives the same bytes again.
TEST_F(StoreTest, AnIndexReadBackIsWrittenWholeAsItWas) {
  const Json results[] = {
      Json(),
      Json::parse(R"({"stdout":"done <b> & \u00e9\n","exit_code":0,"list":[1.5,{"b":1,"a":null}]})"),
      Json::parse(R"({"exit_code":2,"stderr":"bad"})"),
  };
  int n = 0;
  for (const Json& result : results) {
    for (bool running : {false, true}) {
      ++n;
      Entry e = BashEntry(base::Sprintf("task-%d", n), "s", running, result);
      e.Title = "echo \"<x>\" & \xff";
      e.Owner = running ? "7:1:boot" : "";
      e.Spec = Json::parse(R"({"turn_seq":3,"command":"echo","env":{"B":"2","A":"1"}})");
      e.Metadata = Json::parse(R"({"k":"v"})");
      e.StdoutCursor = -n;
      e.UpdatedAt = kCreated.Add(std::chrono::seconds(n % 3));
      e.HeartbeatAt = kCreated.Add(std::chrono::milliseconds(10 * n));
      Put(e);
    }
  }
  Reopen();
  const std::string written = MustRead(Path("s.index.json"));
  ASSERT_EQ(Json::parse(written)["tasks"].size(), 6u);

  // A fresh store reads it, stores one entry again as it was, and on closing
  // writes the index whole from what it read.
  const Entry again = MustGet("task-4");
  Put(again);
  ASSERT_TRUE(base::Exists(Path("s.index.log")));
  Reopen();
  EXPECT_FALSE(base::Exists(Path("s.index.log")));
  EXPECT_EQ(MustRead(Path("s.index.json")), written);
}

// An entry spelled otherwise than the store writes it (members in another
// order, other spacing and escapes, a time with trailing zeros, an empty
// string and a false flag written out) reads the same, and a whole write
// spells it as the store does.
TEST_F(StoreTest, AnEntrySpelledOtherwiseIsReadAndWrittenAsTheStoreSpellsIt) {
  ASSERT_TRUE(base::MkdirAll(root_, 0700));
  const std::string odd = R"({ "kind" : "bash", "task_id":"task-\u0037",
      "state": "running", "running": true, "owner": "9:1:boot", "title": "",
      "supports_input": false,
      "session": {"session_id": "s", "app_name": "nuvrel"},
      "spec": {"z": 1, "turn_seq": 2, "a": [3]},
      "created_at": "2026-01-02T03:00:00.000Z", "updated_at": "2026-01-02T03:00:09Z",
      "heartbeat_at": "2026-01-02T03:00:00Z", "terminal": {}})";
  ASSERT_TRUE(base::WriteFile(Path("s.index.json"), R"({
  "kind": "nuvrel.sdk.task_index",
  "version": 1,
  "session": {"session_id": "s"},
  "updated_at": "2026-01-02T03:00:00Z",
  "tasks": [)" + odd + R"(]
})",
                              0600));
  Entry decoded;
  ASSERT_TRUE(FromJson(Json::parse(odd), decoded));
  const std::string spelled = base::MarshalIndent(ToJson(decoded), "    ", "  ").value();

  const Entry got = MustGet("task-7");
  EXPECT_EQ(got.TaskID, "task-7");
  EXPECT_EQ(got.Session.AppName, "nuvrel");
  EXPECT_EQ(got.CreatedAt, kCreated);
  EXPECT_EQ(got.Spec.Get()["turn_seq"], 2);
  auto summary = store_->SummarizeSession(ctx_, {.SessionID = "s"});
  ASSERT_TRUE(summary) << summary.error().Message();
  EXPECT_EQ(summary->LastTaskNumber, 7u);
  ASSERT_EQ(summary->Running.size(), 1u);
  EXPECT_EQ(summary->Running[0].TaskID, "task-7");
  EXPECT_EQ(summary->Running[0].Owner, "9:1:boot");

  // Older than it, so the new entry goes after it.
  Entry other = BashEntry("task-1", "s", false, Json());
  Put(other);
  Reopen();
  const std::string text = MustRead(Path("s.index.json"));
  EXPECT_NE(text.find("\n    " + spelled + ",\n    {"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"title\": \"\""), std::string::npos) << text;
  EXPECT_EQ(MustGet("task-7").Owner, "9:1:boot");
}

TEST(NewStoreTest, RootDefaultsUnderTmpdir) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/some/tmp", 1);
  EXPECT_EQ(NewStore("  ")->RootDir(), "/some/tmp/nuvrel-sdk-tasks");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(NewStore("")->RootDir(), "/tmp/nuvrel-sdk-tasks");
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(NewStore(" /data/tasks \n")->RootDir(), "/data/tasks");
}

}  // namespace
}  // namespace nuvrel::sdk::task::file
