// The built program's files where kills and copies showed faults: a program
// killed while it replaces a session document or a file of the workspace
// leaves nothing beside them, a journal that a copy brought beside another
// session's document is passed over, a copied store keeps the task records
// of a killed turn, a user's file named like a temporary copy outlives a
// write, and a child claim a killed parent left goes with the next open.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/walk.h"
#include "base/proc/process.h"
#include "base/proc/run.h"
#include "base/sync/latch.h"
#include "base/testing/deadline.h"
#include "sdk/task/file/store.h"
#include "tests/e2e/fixture.h"

namespace nuvrel::e2e {
namespace {

class MendsStoreTest : public HeadlessTest {
 protected:
  std::string Sessions() const { return base::path::Join(store_, "sessions"); }

  // The files under `root`, every one, by path.
  static std::vector<std::string> Files(const std::string& root) {
    std::vector<std::string> out;
    (void)base::Walk(root,
                     [&](const std::string& path, const base::DirEntry* entry,
                         const base::Error& err) -> base::Status {
                       if (!err && entry != nullptr && !entry->IsDir()) out.push_back(path);
                       return base::Ok();
                     });
    return out;
  }

  // The temporary copies a whole-file replacement leaves under `root`.
  static std::vector<std::string> Copies(const std::string& root) {
    std::vector<std::string> out;
    for (const std::string& path : Files(root)) {
      if (base::path::Base(path).find(".tmp-") != std::string::npos) out.push_back(path);
    }
    return out;
  }

  // The session document of `id`.
  std::string DocumentOf(const std::string& id) const {
    for (const std::string& path : Files(Sessions())) {
      if (path.ends_with("-" + id + ".json")) return path;
    }
    ADD_FAILURE() << "no document of " << id;
    return "";
  }

  // Runs the program as Nuvrel does, within a file-size limit of about
  // `limit` bytes (`ulimit -f`): its first write past that kills it (SIGXFSZ).
  base::ExitStatus RunWithinFileSize(std::int64_t limit, std::vector<std::string> args) {
    // The shell counts the limit in blocks of 512 bytes.
    args.insert(args.begin(), {"/bin/sh", "-c",
                               "ulimit -c 0 && ulimit -f " + std::to_string(limit / 512) +
                                   " && exec \"$0\" \"$@\"",
                               NUVREL_BINARY});
    auto ran = base::Run(base::Context(), {.args = std::move(args),
                                           .dir = workspace_,
                                           .inherit_env = false,
                                           .env = Environment(),
                                           .stdout_mode = base::Stdio::kPipe,
                                           .stderr_mode = base::Stdio::kPipe});
    EXPECT_TRUE(ran) << ran.error().Message();
    return ran ? ran->status : base::ExitStatus::Exited(-1);
  }

  // Whether the process `pid` has a file of `dir` open that is not (yet, or
  // any longer) a named entry of it: the new content of a file it is
  // replacing.
  static bool WritingIn(pid_t pid, const std::string& dir) {
    for (const OpenFile& file : OpenFiles(pid)) {
      const std::string& path = file.path;
      if (!path.starts_with(dir + "/")) continue;
      if (path.ends_with(" (deleted)") || path.find(".tmp-") != std::string::npos) return true;
    }
    return false;
  }
};

// A kill in the middle of the whole rewrite of a session document (here the
// file-size limit's, as `ulimit -f` gives it) leaves the document as it was
// and no copy beside it; the next run goes on from there.
TEST_F(MendsStoreTest, AKillDuringASessionRewriteLeavesNoCopy) {
  // Answers far larger than the journal's share of the document, so that
  // each one reaches the document through a whole write.
  server_.Respond([](const FakeRequest& request) {
    return FakeReply{.Text = request.Messages.back() + ":" + std::string(300 << 10, 'a')};
  });
  ASSERT_EQ(Nuvrel(OpenAI({"-session", "s-rewrite", "-p", "one"})).code, 0);
  const std::string doc = DocumentOf("s-rewrite");
  const std::string before = base::ReadFile(doc).value_or("");
  ASSERT_GT(before.size(), 300u << 10);

  // Room for the prompt in the journal, not for the answer's whole write.
  const base::ExitStatus killed =
      RunWithinFileSize(static_cast<std::int64_t>(before.size()) + (64 << 10),
                        OpenAI({"-session", "s-rewrite", "-p", "two"}));
  ASSERT_TRUE(killed.signaled()) << killed.String();
  EXPECT_EQ(killed.signal(), SIGXFSZ);
  EXPECT_EQ(base::ReadFile(doc).value_or(""), before);
  EXPECT_EQ(Copies(Sessions()), std::vector<std::string>{});

  const Ran next = Nuvrel(OpenAI({"-session", "s-rewrite", "-p", "three"}));
  ASSERT_EQ(next.code, 0) << next.err;
  EXPECT_TRUE(next.out.starts_with("three:")) << next.out.substr(0, 40);
  EXPECT_EQ(Copies(Sessions()), std::vector<std::string>{});
  const auto stored = nlohmann::json::parse(base::ReadFile(doc).value_or(""), nullptr, false);
  ASSERT_TRUE(stored.is_object()) << "the document is whole";
  EXPECT_GE(stored["events"].size(), 4u);
}

// A kill while WRITE or PATCH replaces a file of the project leaves the old
// file, or the new one, and nothing else: no hidden half-written copy that
// `git add .` would take.
TEST_F(MendsStoreTest, AKillDuringWriteOrPatchLeavesNoCopyInTheProject) {
  const std::string big = base::path::Join(workspace_, "big.txt");
  std::string lines;
  for (int i = 0; lines.size() < (4 << 20); ++i) lines += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(base::WriteFile(big, lines, 0640));
  const std::string fresh = base::path::Join(workspace_, "fresh.txt");
  const std::string content(16 << 20, 'w');

  struct Case {
    const char* name;
    FakeToolCall call;
    // Runs the program on the session `id` and kills it while it writes.
    std::function<void(const std::string& id)> kill;
  };
  const Case cases[] = {
      {"PATCH of a large file past the file-size limit",
       {.ID = "c1",
        .Name = "PATCH",
        .Arguments = R"({"path":"big.txt","old":"line 7\n","new":"line seven\n"})"},
       [&](const std::string& id) {
         const base::ExitStatus killed =
             RunWithinFileSize(1 << 20, OpenAI({"-session", id, "-p", "edit"}));
         ASSERT_TRUE(killed.signaled()) << killed.String();
         EXPECT_EQ(killed.signal(), SIGXFSZ);
       }},
      {"WRITE of a new file killed while it writes",
       {.ID = "c1",
        .Name = "WRITE",
        .Arguments = nlohmann::json{{"path", "fresh.txt"}, {"content", content}}.dump()},
       [&](const std::string& id) {
         // Each run gives one chance to catch the write under way.
         for (int attempt = 0; attempt < 20; ++attempt) {
           auto child =
               StartInBackground(OpenAI({"-session", id + std::to_string(attempt), "-p", "edit"}));
           ASSERT_TRUE(child);
           bool caught = false;
           // Looked at without a pause: the write may take only milliseconds.
           while (!caught && !child->WaitFor(std::chrono::nanoseconds(0))) {
             caught = WritingIn(child->pid(), workspace_);
             std::this_thread::yield();
           }
           if (caught) {
             ASSERT_TRUE(child->Signal(SIGKILL));
             ASSERT_TRUE(child->Wait());
             return;
           }
           ASSERT_TRUE(base::RemoveAll(fresh));
         }
         FAIL() << "never caught the program writing";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Respond(CallThenDone(c.call));
    c.kill("s-edit");
    // The old file or the new one, whole, and nothing beside them.
    EXPECT_EQ(base::ReadFile(big).value_or(""), lines);
    EXPECT_EQ(base::Stat(big).value_or(base::FileInfo{}).mode, 0640u);
    if (auto written = base::ReadFile(fresh)) {
      EXPECT_EQ(*written, content);
    }
    EXPECT_EQ(Copies(workspace_), std::vector<std::string>{});

    // The next run finds the project as the kill left it.
    server_.Respond([](const FakeRequest&) { return FakeReply{.Text = "done"}; });
    const Ran next = Nuvrel(OpenAI({"-session", "s-next", "-p", "look"}));
    ASSERT_EQ(next.code, 0) << next.err;
    for (const std::string& copy : Copies(workspace_)) {
      ADD_FAILURE() << copy << " is left";
      ASSERT_TRUE(base::Remove(copy));
    }
    ASSERT_TRUE(base::RemoveAll(fresh));
  }
}

// A journal names the document it extends: one that a copied or restored
// folder puts beside another session's document of the same size and number
// of events is passed over, and that session resumes as itself.
TEST_F(MendsStoreTest, AnotherSessionsJournalIsPassedOver) {
  // A turn killed while the model answers leaves the session's document with
  // its journal, which holds the prompt and the title it gave.
  auto release = std::make_shared<base::Latch>();
  server_.Respond([release](const FakeRequest& request) {
    const bool hold = request.Messages.back() == "held";
    return FakeReply{.Text = "answered " + request.Messages.back(),
                     .Await = hold ? release : nullptr};
  });
  auto child = StartInBackground(OpenAI({"-session", "session-aaaa", "-p", "held"}));
  ASSERT_TRUE(child);
  ASSERT_TRUE(base::testkit::WaitUntil(
      [&] { return !ModelRequests().empty() || child->WaitFor(std::chrono::nanoseconds(0)); }));
  ASSERT_EQ(ModelRequests().size(), 1u);
  ASSERT_TRUE(child->Signal(SIGKILL));
  ASSERT_TRUE(child->Wait());
  release->Set();
  const std::string doc_a = DocumentOf("session-aaaa");
  const auto journal_a = base::ReadFile(doc_a + ".journal");
  ASSERT_TRUE(journal_a) << "the killed turn left no journal";

  // B's document: A's as it stood before the turn, under B's id, so both
  // have the same size and no events; and A's journal beside it.
  std::string doc_b_bytes = base::ReadFile(doc_a).value_or("");
  for (std::size_t at; (at = doc_b_bytes.find("session-aaaa")) != std::string::npos;) {
    doc_b_bytes.replace(at, 12, "session-bbbb");
  }
  std::string doc_b = doc_a;
  doc_b.replace(doc_b.rfind("session-aaaa"), 12, "session-bbbb");
  ASSERT_TRUE(base::WriteFile(doc_b, doc_b_bytes, 0600));
  ASSERT_TRUE(base::WriteFile(doc_b + ".journal", *journal_a, 0600));

  const Ran b = Nuvrel(OpenAI({"-session", "session-bbbb", "-p", "go on"}));
  ASSERT_EQ(b.code, 0) << b.err;
  EXPECT_EQ(b.out, "answered go on\n");
  const auto stored = nlohmann::json::parse(base::ReadFile(doc_b).value_or(""), nullptr, false);
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["session"]["session_id"], "session-bbbb");
  EXPECT_EQ(stored["session"]["title"], "go on");
  ASSERT_EQ(stored["events"].size(), 2u) << "A's prompt is not B's";

  // A's own journal still extends A's document.
  const Ran a = Nuvrel(OpenAI({"-session", "session-aaaa", "-p", "again"}));
  ASSERT_EQ(a.code, 0) << a.err;
  const auto stored_a = nlohmann::json::parse(base::ReadFile(doc_a).value_or(""), nullptr, false);
  ASSERT_TRUE(stored_a.is_object());
  EXPECT_EQ(stored_a["session"]["title"], "held");
  EXPECT_EQ(stored_a["events"].size(), 3u) << "the killed turn's prompt, then a whole turn";
}

// A store copied (cp -a: a backup restored, rsync) after a run was killed
// while its model answered, with the records of its two commands only in the
// task index's journal: a turn on the copy keeps both records, and its new
// command gets an id past them.
TEST_F(MendsStoreTest, ACopiedStoreKeepsTheTaskRecordsOfAKilledTurn) {
  auto never = std::make_shared<base::Latch>();
  server_.Respond([never](const FakeRequest& request) {
    if (IsReview(request)) return AllowReview();
    if (request.ToolResults.empty()) {
      return FakeReply{.ToolCalls = {{.ID = "c1", .Name = "BASH", .Arguments = R"({"command":"echo one"})"},
                                     {.ID = "c2", .Name = "BASH", .Arguments = R"({"command":"echo two"})"}}};
    }
    return FakeReply{.Text = "never said", .Await = never};
  });
  auto child = StartInBackground(OpenAI({"-session", "s-copied", "-p", "run both"}));
  ASSERT_TRUE(child);
  ASSERT_TRUE(base::testkit::WaitUntil([&] {
    for (const FakeRequest& request : TurnRequests()) {
      if (request.ToolResults.size() == 2) return true;
    }
    return child->WaitFor(std::chrono::nanoseconds(0)).has_value();
  }));
  ASSERT_TRUE(child->Signal(SIGKILL));
  ASSERT_TRUE(child->Wait());
  never->Set();

  // The records by id, with their states, as a later program reads them.
  const auto records = [](const std::string& store) {
    std::map<std::string, std::string> out;
    auto listed = sdk::task::file::NewStore(base::path::Join(store, "tasks"))
                      ->ListSession(base::Context(), {.SessionID = "s-copied"});
    EXPECT_TRUE(listed) << listed.error().Message();
    for (const auto& entry : listed.value_or(std::vector<sdk::task::Entry>{})) {
      out[entry.TaskID] = entry.State;
    }
    return out;
  };
  const std::string journal = base::path::Join(store_, "tasks/s-copied.index.log");
  ASSERT_TRUE(base::Exists(journal)) << "the killed run's records are in the journal";
  const std::map<std::string, std::string> killed = records(store_);
  ASSERT_EQ(killed.size(), 2u);

  const std::string copy = private_.Join("copy");
  base::SpawnOptions cp;
  cp.args = {"cp", "-a", store_, copy};
  auto copied = base::Run(base::Context(), cp);
  ASSERT_TRUE(copied && copied->status.success());
  // The session's history holds the killed turn's results: the new command
  // follows the new prompt.
  server_.Respond([](const FakeRequest& request) {
    if (IsReview(request)) return AllowReview();
    if (request.Messages.back() == "once more") {
      return FakeReply{.ToolCalls = {
                           {.ID = "c3", .Name = "BASH", .Arguments = R"({"command":"echo three"})"}}};
    }
    return FakeReply{.Text = "done"};
  });
  const Ran ran =
      Nuvrel(OpenAI({"-session", "s-copied", "-p", "once more"}), {{"NUVREL_STORE_DIR", copy}});
  ASSERT_EQ(ran.code, 0) << ran.err;
  const auto started =
      nlohmann::json::parse(TurnRequests().back().ToolResults.back(), nullptr, false);
  ASSERT_TRUE(started.is_object()) << TurnRequests().back().ToolResults.back();
  const std::string id = started.value("task_id", "");

  std::map<std::string, std::string> want = killed;
  for (const auto& [killed_id, state] : killed) {
    EXPECT_GT(sdk::task::TaskNumberOf(id), sdk::task::TaskNumberOf(killed_id)) << id;
  }
  want[id] = "completed";
  EXPECT_EQ(records(copy), want);
}

// A WRITE sweeps the copy a killed write of the same file left, and never a
// file of the user's that is only named like one.
TEST_F(MendsStoreTest, AUsersFileNamedLikeACopyOutlivesAWrite) {
  const std::string target = base::path::Join(workspace_, "x.txt");
  const std::string users = base::path::Join(workspace_, ".x.txt.tmp-abc123");
  const std::string left = base::path::Join(workspace_, base::atomic_testing::TempNameOf("x.txt"));
  struct Case {
    const char* name;
    std::function<void()> before;  // what the file is before the write
  };
  const Case cases[] = {
      {"a new file", [] {}},
      {"a file", [&] { ASSERT_TRUE(base::WriteFile(target, "old\n", 0644)); }},
      {"a file with a second link",
       [&] {
         ASSERT_TRUE(base::WriteFile(target, "old\n", 0644));
         ASSERT_EQ(::link(target.c_str(), (target + ".link").c_str()), 0);
       }},
  };
  server_.Respond(CallThenDone(
      {.ID = "c1", .Name = "WRITE", .Arguments = R"({"path":"x.txt","content":"new\n"})"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    ASSERT_TRUE(base::WriteFile(users, "keep", 0644));
    ASSERT_TRUE(base::WriteFile(left, "half", 0600));
    const Ran ran = Nuvrel(OpenAI({"-p", "write it"}));
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(base::ReadFile(target).value_or(""), "new\n");
    EXPECT_EQ(base::ReadFile(users).value_or(""), "keep");
    EXPECT_FALSE(base::Exists(left)) << "the killed write's copy is swept";
    ASSERT_TRUE(base::RemoveAll(target));
    ASSERT_TRUE(base::RemoveAll(target + ".link"));
  }
}

// A parent killed once it has claimed its session for a child it starts,
// before the child could redeem the claim, leaves the claim beside the
// session's document; the session's next run removes it.
TEST_F(MendsStoreTest, AClaimAKilledParentLeftGoesWithTheSessionsNextRun) {
  const std::string started = base::path::Join(workspace_, "child.pid");
  server_.Respond([](const FakeRequest& request) {
    if (IsReview(request)) return AllowReview();
    if (request.ToolResults.empty()) {
      return FakeReply{.ToolCalls = {{.ID = "c1",
                                      .Name = "SPAWN",
                                      .Arguments = R"({"agent":"self","prompt":"child work"})"}}};
    }
    return FakeReply{.Text = "done"};
  });
  // The child only says it started, and never answers.
  auto parent = StartInBackground(
      OpenAI({"-session", "s-parent", "-p", "delegate"}),
      {{"NUVREL_ACP_SELF_AGENT_CMD", "echo $$ > " + started + ".tmp && mv " + started + ".tmp " +
                                         started + " && exec sleep 120"}});
  ASSERT_TRUE(parent);
  ASSERT_TRUE(base::testkit::WaitUntil(
      [&] { return base::Exists(started) || parent->WaitFor(std::chrono::nanoseconds(0)); }));
  ASSERT_TRUE(parent->Signal(SIGKILL));
  ASSERT_TRUE(parent->Wait());
  const std::string child_pid = base::ReadFile(started).value_or("");
  ASSERT_FALSE(child_pid.empty()) << "the child never started";
  ::kill(std::stoi(child_pid), SIGKILL);

  const auto claims = [&] {
    std::vector<std::string> out;
    for (const std::string& path : Files(Sessions())) {
      if (path.find(".child-") != std::string::npos) out.push_back(path);
    }
    return out;
  };
  ASSERT_EQ(claims().size(), 1u) << "the claim is left";
  server_.Respond([](const FakeRequest&) { return FakeReply{.Text = "back"}; });
  const Ran next = Nuvrel(OpenAI({"-session", "s-parent", "-p", "again"}));
  ASSERT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(claims(), std::vector<std::string>{});
}

}  // namespace
}  // namespace nuvrel::e2e
