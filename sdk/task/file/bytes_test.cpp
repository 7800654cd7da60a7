// The bytes of a session's task files: made upsert by upsert through one
// store, they are what a store starting from the files alone writes, and what
// earlier versions of the store wrote.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "base/time/clock.h"
#include "sdk/task/file/store.h"

namespace nuvrel::sdk::task::file {
namespace {

using base::Json;

std::string ReadOrEmpty(const std::string& path) {
  auto bytes = base::ReadFile(path);
  EXPECT_TRUE(bytes) << path;
  return bytes.value_or("");
}

Entry Task(const std::string& id, base::Time at, bool running, Json result) {
  Entry e;
  e.TaskID = id;
  e.Kind = kKindBash;
  e.Session = {.AppName = "nuvrel", .UserID = "u", .SessionID = "s-golden"};
  e.Title = "go test ./... <all> & more";
  e.State = running ? kStateRunning : kStateCompleted;
  e.Running = running;
  e.SupportsCancel = running;
  e.CreatedAt = at;
  e.UpdatedAt = at;
  e.HeartbeatAt = at;
  e.Spec = Json{{"workdir", "/w"}, {"command", "go test"}, {"env", {{"B", "2"}, {"A", "1"}}}};
  e.Result = std::move(result);
  return e;
}

// The same upserts through a store kept for all of them, and through a new
// store for each, which starts from the files alone.
TEST(StoredBytesTest, IndexAndBlobsBuiltUpsertByUpsertMatchAFreshStore) {
  base::testkit::TempDir dir;
  auto clock = std::make_shared<base::FakeClock>(
      base::Time::Date(2026, 2, 3, 4, 5, 6, 700000000, 3600));
  const std::string kept_root = dir.Join("kept");
  const std::string fresh_root = dir.Join("fresh");
  auto kept = NewStore(kept_root, clock);
  const base::Context ctx;
  auto both = [&](const Entry& e) {
    ASSERT_TRUE(kept->Upsert(ctx, e));
    ASSERT_TRUE(NewStore(fresh_root, clock)->Upsert(ctx, e));
  };
  auto at = [&](int seconds) { return clock->Now().Add(std::chrono::seconds(seconds)); };

  const std::vector<std::function<Entry()>> steps = {
      [&] { return Task("task-1", at(0), true, Json{{"stdout", "partial <out>"}}); },
      [&] {
        Entry e = Task("task-4", at(5), true, Json());
        e.Title = "bad byte \xff here";
        e.Metadata = Json{{"z", 1e21}, {"a", 12345678901234}};
        return e;
      },
      [&] {
        Entry e = Task("task-1", at(10), true, Json{{"stdout", "more"}});
        e.StdoutCursor = 4096;
        return e;
      },
      [&] {
        return Task("task-2", at(12), false,
                    Json{{"stdout", "all \xfe done\n"}, {"stderr", "warn\n"}, {"exit_code", 0}});
      },
      [&] { return Task("task-3", at(1), false, Json{{"stdout", "three"}}); },
      [&] { return Task("task-2", at(-100), false, Json{{"exit_code", 1}}); },
      [&] { return Task("task-1", at(20), false, Json{{"stdout", "one, finished"}}); },
      [&] { return Task("task-3", at(30), false, Json{{"stdout", "three again"}}); },
  };
  // What a reader of each root gets (the open store's index merges its
  // journal), and what the open store answers from what it keeps.
  auto listedBy = [&](Store& store) {
    auto got = store.ListSession(
        ctx, {.AppName = "", .UserID = "", .SessionID = "s-golden", .WorkspaceKey = ""});
    EXPECT_TRUE(got);
    Json out = Json::array();
    if (got) {
      for (const Entry& e : *got) {
        out.push_back(ToJson(e));
        auto whole = store.Get(ctx, e.TaskID);
        EXPECT_TRUE(whole) << e.TaskID;
        if (whole) out.push_back(ToJson(*whole));
      }
    }
    return out;
  };
  auto listed = [&](const std::string& root) { return listedBy(*NewStore(root, clock)); };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    clock->Advance(std::chrono::seconds(1));
    both(steps[i]());
    ASSERT_EQ(listed(kept_root), listed(fresh_root)) << "after step " << i;
    ASSERT_EQ(listedBy(*kept), listed(fresh_root)) << "after step " << i;
    if (!base::Exists(fresh_root + "/s-golden.blobs.jsonl")) continue;
    ASSERT_EQ(ReadOrEmpty(kept_root + "/s-golden.blobs.jsonl"),
              ReadOrEmpty(fresh_root + "/s-golden.blobs.jsonl"))
        << "after step " << i;
  }
  kept.reset();

  for (const char* name : {"s-golden.index.json", "s-golden.blobs.jsonl"}) {
    EXPECT_EQ(ReadOrEmpty(kept_root + "/" + name), ReadOrEmpty(fresh_root + "/" + name)) << name;
    EXPECT_EQ(ReadOrEmpty(kept_root + "/" + name),
              ReadOrEmpty(std::string(NUVREL_TESTDATA_DIR) + "/golden-" + name))
        << name;
  }
}

}  // namespace
}  // namespace nuvrel::sdk::task::file
