/*
 * Tests the local task runtime's background shell tasks: starting a command, writing input to it,
 * waiting on it, cancelling it, and what reaches the task store and when. The fixture opens a host
 * sandbox over a temporary work directory. Each test builds a runtime either over a
 * RecordingStore, which wraps a file store, or over no store at all. RecordingStore keeps a copy
 * of every entry it is handed and can be told to refuse writes, so tests can check the records
 * written and how the runtime copes with a failing store. A second session ref, other_, differs
 * from ref_ only in its session id and shows that tasks are scoped to their session.
 */
#include "sdk/runtime/local/task_runtime.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/text/text.h"
#include "sdk/runtime/local/task_results.h"
#include "sdk/runtime/local/testing_test.h"
#include "sdk/sandbox/host/runtime.h"
#include "sdk/task/file/store.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using base::Json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::J;

// Long enough for any command here to end; a hang still fails in bounded time.
constexpr base::Duration kLong = seconds(10);

// A file task store that records every entry it is given and refuses them
// while told to.
class RecordingStore final : public task::Store {
 public:
  // Reads pass straight through to the wrapped file store; only Upsert is recorded or refused.
  explicit RecordingStore(std::string root) : inner_(task::file::NewStore(std::move(root))) {}

  base::Result<task::Entry> Get(const base::Context& ctx, std::string_view id) override {
    return inner_->Get(ctx, id);
  }
  base::Result<task::Entry> GetInSession(const base::Context& ctx, const session::SessionRef& ref,
                                         std::string_view id) override {
    return inner_->GetInSession(ctx, ref, id);
  }
  base::Result<std::vector<task::Entry>> ListSession(const base::Context& ctx,
                                                     const session::SessionRef& ref) override {
    return inner_->ListSession(ctx, ref);
  }
  // The entry is recorded before fail_ is checked, so refused writes still show up in upserts();
  // an empty optional is never recorded but still reaches the inner store when not refused.
  base::Status Upsert(const base::Context& ctx, const std::optional<task::Entry>& entry) override {
    {
      std::lock_guard lk(mu_);
      if (entry) upserts_.push_back(*entry);
    }
    // RefusedRecordKeepsTheTaskAndItsId compares its results against this exact message.
    if (fail_) return std::unexpected(base::Error::New("task store: disk full"));
    return inner_->Upsert(ctx, entry);
  }

  // fail_ is atomic because a test flips it while runtime calls, possibly on other threads, read
  // it in Upsert.
  void fail(bool on) { fail_ = on; }
  // Returns a copy taken under the lock, so a caller can inspect it while writers keep appending.
  std::vector<task::Entry> upserts() const {
    std::lock_guard lk(mu_);
    return upserts_;
  }
  // The directory whose file modes and names FinishedTaskIsAnsweredFromTheStore inspects.
  const std::string& root() const { return inner_->RootDir(); }

 private:
  std::shared_ptr<task::file::Store> inner_;
  std::atomic<bool> fail_ = false;
  mutable std::mutex mu_;
  std::vector<task::Entry> upserts_;
};

// Records the tool results a call reports while it runs.
class ProgressRecorder final : public tool::Observer {
 public:
  // Appends under mu_, so results may arrive from any thread while results() copies them.
  void ObserveToolResult(const tool::Result& result) override {
    std::lock_guard lk(mu_);
    results_.push_back(result);
  }
  std::vector<tool::Result> results() const {
    std::lock_guard lk(mu_);
    return results_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<tool::Result> results_;
};

// Each test gets fresh temporary directories, a fresh recording store and its own host sandbox;
// ctx_ and Config() come from StoreFixture.
class TaskRuntimeTest : public testing::StoreFixture {
 protected:
  // A failed sandbox open is reported as a test failure but leaves host_ null instead of throwing
  // from the constructor.
  TaskRuntimeTest() {
    auto host = sandbox::host::New(work_.path());
    EXPECT_TRUE(host) << host.error().Message();
    host_ = host.value_or(nullptr);
  }
  // Closes the sandbox only if it was opened; the close status is discarded.
  ~TaskRuntimeTest() override {
    if (host_) (void)host_->Close();
  }

  // A runtime over the recording store, or over none.
  std::shared_ptr<Runtime> Make(bool with_store = true) {
    // Without a store the runtime keeps tasks only in memory, which several tests rely on to avoid
    // any record.
    RuntimeConfig config = Config();
    if (with_store) config.TaskStore = store_;
    return NewRuntime(std::move(config));
  }

  // Starts a shell task in session ref_ on host_; as the tests show, a zero yield answers at once,
  // while running, and kLong lets a short command finish before the answer.
  base::Result<task::Snapshot> Start(taskRuntime& tasks, std::string command,
                                     base::Duration yield = base::Duration::zero(),
                                     std::shared_ptr<task::Observer> observer = nullptr) {
    return tasks.StartBash(ctx_, {}, ref_, host_,
                           {.Command = std::move(command), .Yield = yield, .Observer = observer});
  }

  // The same request shape serves Write, Wait and Cancel; yield bounds the wait for the answer and
  // input is what Write sends.
  static task::ControlRequest Control(std::string id, base::Duration yield = base::Duration::zero(),
                                      std::string input = "") {
    return {.TaskID = std::move(id), .Yield = yield, .Input = std::move(input)};
  }

  // The sandbox's own directory, which a task's workdir falls back to when no workspace is given.
  base::testkit::TempDir work_;
  base::testkit::TempDir store_dir_;
  std::shared_ptr<RecordingStore> store_ =
      std::make_shared<RecordingStore>(store_dir_.Join("tasks"));
  std::shared_ptr<sandbox::Runtime> host_;
  // ref_ and other_ share app, user and workspace, so only the session id separates them.
  const session::SessionRef ref_{
      .AppName = "app", .UserID = "u", .SessionID = "s1", .WorkspaceKey = "ws"};
  const session::SessionRef other_{
      .AppName = "app", .UserID = "u", .SessionID = "s2", .WorkspaceKey = "ws"};
};

// Reads one text field of the snapshot's result map.
std::string ResultText(const task::Snapshot& s, const char* key) {
  return taskMapText(s.Result, key);
}

TEST_F(TaskRuntimeTest, CommandRunsThenFailsWithItsExitCode) {
  auto rt = Make();
  taskRuntime& tasks = *rt->backgroundTasks();
  auto progress = std::make_shared<ProgressRecorder>();
  auto observer = std::make_shared<taskToolObserver>(
      tool::Call{.ID = "call-1", .Observer = progress}, tool::Definition{.Name = "BASH"});

  // The command waits for a line, so the first answer is running for sure.
  auto started =
      Start(tasks, "read _; printf 'a\\nb\\n'; exit 3", base::Duration::zero(), observer);
  ASSERT_TRUE(started) << started.error().Message();
  // Ids are "task-" followed by a number.
  EXPECT_THAT(started->Ref.TaskID, ::testing::MatchesRegex("task-[0-9]+"));
  EXPECT_EQ(started->Kind, task::kKindBash);
  // The title is the tool name followed by the command exactly as given.
  EXPECT_EQ(started->Title, "BASH read _; printf 'a\\nb\\n'; exit 3");
  EXPECT_EQ(started->State, task::kStateRunning);
  EXPECT_TRUE(started->Running);
  EXPECT_EQ(started->Result->at("supports_cancel"), true);
  // Starting reports exactly one progress result to the call's observer, tagged with the call id,
  // the running state and the new task id.
  const auto reported = progress->results();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].ID, "call-1");
  EXPECT_EQ(reported[0].Meta->at("state"), "running");
  EXPECT_EQ(reported[0].Meta->at("task_id"), started->Ref.TaskID);

  const std::string id = started->Ref.TaskID;
  // Another session's ref must get "not found" even though the id exists, so tasks cannot be
  // reached across sessions.
  auto elsewhere = tasks.Write(ctx_, other_, Control(id, base::Duration::zero(), "go"));
  ASSERT_FALSE(elsewhere) << "another session's running task";
  EXPECT_EQ(elsewhere.error().Message(), "sdk/runtime/local: task \"" + id + "\" not found");
  // Sending "go" lets `read` return, so the command prints and exits 3.
  auto written = tasks.Write(ctx_, ref_, Control(id, base::Duration::zero(), "go"));
  ASSERT_TRUE(written) << written.error().Message();
  auto waited = tasks.Wait(ctx_, ref_, Control(id, kLong));
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_EQ(waited->State, task::kStateFailed);
  EXPECT_FALSE(waited->Running);
  EXPECT_EQ(waited->Result->at("exit_code"), 3);
  // The trailing newline is trimmed: output "a\nb\n" becomes "a\nb".
  EXPECT_EQ(ResultText(*waited, "result"), "a\nb");
  EXPECT_EQ(ResultText(*waited, "error"), "exit status 3");
  // A failed task turns into an error tool result.
  EXPECT_TRUE(taskSnapshotToolResult({.Name = "TASK"}, {}, *waited).IsError);
}

// Whether the process is gone (or a zombie nobody reaps in this container).
bool ProcessGone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  // No stat file means the process no longer exists.
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  // A line too short to hold a state counts as still alive.
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST_F(TaskRuntimeTest, CancelEndsTheWholeProcessGroup) {
  auto rt = Make(false);
  taskRuntime& tasks = *rt->backgroundTasks();
  // The inner shell's sleep is a grandchild of the task's shell.
  auto started = Start(tasks, "sh -c 'sleep 30 & echo $!; wait'; echo unreachable");
  ASSERT_TRUE(started) << started.error().Message();
  const std::string id = started->Ref.TaskID;
  // The inner shell echoes the sleep's pid; up to 50 waits of 100 ms each, about 5 s, are allowed
  // for it to appear in the preview.
  std::string pid = base::TrimSpace(ResultText(*started, "output_preview"));
  for (int i = 0; pid.empty() && i < 50; ++i) {
    auto waited = tasks.Wait(ctx_, ref_, Control(id, milliseconds(100)));
    ASSERT_TRUE(waited) << waited.error().Message();
    pid = base::TrimSpace(ResultText(*waited, "output_preview"));
  }
  ASSERT_FALSE(pid.empty());
  ASSERT_FALSE(ProcessGone(pid));

  // Cancel can answer before the command has ended, so a still running answer is followed by one
  // long wait.
  auto cancelled = tasks.Cancel(ctx_, ref_, Control(id));
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  if (cancelled->Running) cancelled = tasks.Wait(ctx_, ref_, Control(id, kLong));
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(cancelled->State, task::kStateCancelled);
  // A cancelled task reports exit code -1.
  EXPECT_EQ(cancelled->Result->at("exit_code"), -1);
  // The sleep is a grandchild, so its end shows the cancel reached the whole group and not only
  // the task's shell.
  EXPECT_TRUE(testing::Eventually([&] { return ProcessGone(pid); })) << pid;
}

// `head -c 2` reads exactly two bytes and od prints them in hex, so each case shows which line
// ending a write appended.
TEST_F(TaskRuntimeTest, InputIsWrittenAsOneLine) {
  struct Case {
    std::vector<std::string> inputs;  // written in turn
    std::string want;                 // the bytes the command read, in hex
  };
  // A plain input gains "\n", an input already ending in "\n" gains nothing more, and one ending
  // in "\r" is sent unchanged.
  const std::vector<Case> cases = {
      {{"y"}, "79 0a"},
      {{"z\n"}, "7a 0a"},
      {{"r\r"}, "72 0d"},
      {{"", "q"}, "71 0a"},  // the empty input writes nothing
  };
  auto rt = Make(false);
  taskRuntime& tasks = *rt->backgroundTasks();
  for (const Case& c : cases) {
    auto started = Start(tasks, "head -c 2 | od -An -tx1");
    ASSERT_TRUE(started) << started.error().Message();
    base::Result<task::Snapshot> last = started;
    for (const std::string& input : c.inputs) {
      // An empty input sends nothing, so it gets a zero yield and the command must still be
      // running afterwards.
      const base::Duration yield = input.empty() ? base::Duration::zero() : kLong;
      last = tasks.Write(ctx_, ref_, Control(started->Ref.TaskID, yield, input));
      ASSERT_TRUE(last) << last.error().Message();
      if (input.empty()) {
        EXPECT_TRUE(last->Running) << "an empty input only waits";
      }
    }
    // The last write's answer, with kLong, is expected to be the finished task.
    EXPECT_EQ(last->State, task::kStateCompleted) << c.want;
    EXPECT_EQ(ResultText(*last, "result"), c.want);
  }
}

TEST_F(TaskRuntimeTest, FinishedTaskIsAnsweredFromTheStore) {
  auto rt = Make();
  taskRuntime& tasks = *rt->backgroundTasks();
  auto done = Start(tasks, "echo hi", kLong);
  ASSERT_TRUE(done) << done.error().Message();
  const std::string id = done->Ref.TaskID;
  EXPECT_EQ(done->State, task::kStateCompleted);
  // A finished task whose record was stored is dropped from memory and later answered from the
  // store.
  EXPECT_EQ(tasks.registeredBash(id), nullptr) << "a stored finished task leaves memory";

  const auto upserts = store_->upserts();
  // At least a running record and the final one were written.
  ASSERT_GE(upserts.size(), 2u);
  const Json first = task::ToJson(upserts.front());
  EXPECT_EQ(first.at("state"), "running");
  EXPECT_EQ(first.at("running"), true);
  // The first record carries no cursors, result or metadata yet, but does carry its session,
  // terminal and timestamps.
  for (const char* key : {"stdout_cursor", "stderr_cursor", "result", "metadata"}) {
    EXPECT_FALSE(first.contains(key)) << key;
  }
  for (const char* key : {"session", "terminal", "created_at", "updated_at", "heartbeat_at"}) {
    EXPECT_TRUE(first.contains(key)) << key;
  }
  // The spec stores the command, session id and working directory; with no workspace the directory
  // is the sandbox's own.
  EXPECT_EQ(first.at("spec"), J(base::MustMarshal(Json{{"command", "echo hi"},
                                                       {"session_id", done->Ref.SessionID},
                                                       {"workdir", work_.path()}})))
      << "the directory it runs in: the sandbox's own without a workspace";

  // Waiting again on the stored task answers from the record and writes nothing.
  auto again = tasks.Wait(ctx_, ref_, Control(id, kLong));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->State, task::kStateCompleted);
  EXPECT_EQ(again->Result->at("exit_code"), 0);
  EXPECT_EQ(ResultText(*again, "result"), "hi");
  EXPECT_EQ(store_->upserts().size(), upserts.size()) << "an answer from the record writes nothing";

  // The stored record is also invisible from another session.
  auto elsewhere = tasks.Wait(ctx_, other_, Control(id));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().Message(), "sdk/runtime/local: task \"" + id + "\" not found");

  // A stored sub-agent record is never taken for a shell task.
  task::Entry sub{
      .TaskID = "task-99", .Kind = task::kKindSubagent, .Session = ref_, .State = "completed"};
  ASSERT_TRUE(store_->Upsert(ctx_, sub));
  // lookupBash filters by kind, so a sub-agent record under a session's id gives "not found".
  auto not_bash = tasks.lookupBash(ctx_, "task-99", ref_);
  ASSERT_FALSE(not_bash);
  EXPECT_EQ(not_bash.error().Message(), "sdk/runtime/local: task \"task-99\" not found");

  // Command output stays private: only the store's own files, owner-only
  // (the open store's index journal among them).
  std::vector<std::string> names;
  struct stat st {};
  // The store directory is owner-only (0700) and every file in it owner read-write (0600).
  ASSERT_EQ(::stat(store_->root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto listed = base::ReadDir(store_->root());
  ASSERT_TRUE(listed) << listed.error().Message();
  for (const base::DirEntry& file : *listed) {
    names.push_back(file.name);
    ASSERT_EQ(::stat((store_->root() + "/" + file.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file.name;
  }
  // Only the lock file and session s1's index, index log and blob files exist; no per-command
  // output files are written.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(".lock", "s1.index.json", "s1.index.log",
                                                     "s1.blobs.jsonl"));
}

// A process numbers a session's tasks past that session's stored ones only,
// so two sessions can hold the same id: each session finds its own task,
// stored or running, never the other's.
TEST_F(TaskRuntimeTest, SessionsSharingATaskIdEachFindTheirOwn) {
  auto rt = Make();
  taskRuntime& tasks = *rt->backgroundTasks();
  // Both sessions store a completed "task-7" with different stdout, so a lookup that ignored the
  // session would return the wrong text.
  for (const auto& [ref, text] : {std::pair{ref_, "first"}, std::pair{other_, "second"}}) {
    task::Entry stored{.TaskID = "task-7",
                       .Kind = task::kKindBash,
                       .Session = ref,
                       .State = "completed",
                       .Result = J(base::MustMarshal(Json{{"stdout", text}, {"exit_code", 0}}))};
    ASSERT_TRUE(store_->Upsert(ctx_, stored));
  }
  // The live task runs in ref_, while other_ gets a stored record under the same id; each session
  // must see only its own.
  auto running = Start(tasks, "read _; echo live");
  ASSERT_TRUE(running) << running.error().Message();
  const std::string live = running->Ref.TaskID;
  task::Entry stored_live{.TaskID = live,
                          .Kind = task::kKindBash,
                          .Session = other_,
                          .State = "completed",
                          .Result = J(R"({"stdout":"stored","exit_code":0})")};
  ASSERT_TRUE(store_->Upsert(ctx_, stored_live));

  struct Case {
    session::SessionRef ref;
    std::string id;
    std::string want;
  };
  // The last case repeats the second after "task-7" of ref_ is loaded into memory, to check the
  // in-memory copy is not returned to other_.
  const Case cases[] = {
      {ref_, "task-7", "first"},
      {other_, "task-7", "second"},
      {other_, live, "stored"},
      {other_, "task-7", "second"},  // again, once the first is known in memory
  };
  for (const Case& c : cases) {
    auto waited = tasks.Wait(ctx_, c.ref, Control(c.id, kLong));
    ASSERT_TRUE(waited) << c.ref.SessionID << " " << c.id << ": " << waited.error().Message();
    EXPECT_EQ(ResultText(*waited, "stdout"), c.want) << c.ref.SessionID << " " << c.id;
  }
  // The live task in ref_ is still the running command, not the record stored under its id for
  // other_.
  ASSERT_TRUE(tasks.Write(ctx_, ref_, Control(live, base::Duration::zero(), "go")));
  auto finished = tasks.Wait(ctx_, ref_, Control(live, kLong));
  ASSERT_TRUE(finished) << finished.error().Message();
  EXPECT_EQ(ResultText(*finished, "result"), "live");
}

TEST_F(TaskRuntimeTest, ListsStoredRecordsElseTasksInMemory) {
  {
    // Without a store, listing shows the session's in-memory tasks; b finished within its kLong
    // yield and is not listed.
    auto rt = Make(false);
    taskRuntime& tasks = *rt->backgroundTasks();
    auto a = Start(tasks, "read _");
    auto b = Start(tasks, "true", kLong);
    auto c = Start(tasks, "read _");
    ASSERT_TRUE(a && b && c);
    EXPECT_FALSE(b->Running);
    std::vector<std::string> ids;
    for (const task::Entry& e : tasks.listSessionEntries(ctx_, ref_)) ids.push_back(e.TaskID);
    EXPECT_THAT(ids, ::testing::ElementsAre(a->Ref.TaskID, c->Ref.TaskID));
    EXPECT_TRUE(tasks.listSessionEntries(ctx_, other_).empty());
  }
  auto rt = Make();
  taskRuntime& tasks = *rt->backgroundTasks();
  // With the store refusing, the started task lives only in memory, and a later listing falls back
  // to memory while the store lists nothing.
  store_->fail(true);
  auto unstored = Start(tasks, "read _");
  ASSERT_TRUE(unstored);
  store_->fail(false);
  EXPECT_EQ(tasks.listSessionEntries(ctx_, ref_).size(), 1u)
      << "memory, while the store lists none";
  // Once the store holds any record for the session, listing comes only from the store and the
  // unstored in-memory task is left out.
  task::Entry kept{
      .TaskID = "task-50", .Kind = task::kKindBash, .Session = ref_, .State = "completed"};
  ASSERT_TRUE(store_->Upsert(ctx_, kept));
  const auto listed = tasks.listSessionEntries(ctx_, ref_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].TaskID, "task-50");
}

// A record that says running whose command this process cannot reach again
// is shown as interrupted; a record already marked so stays exactly as it is.
TEST_F(TaskRuntimeTest, UnreachableRunningRecordIsInterrupted) {
  auto rt = Make();
  taskRuntime& tasks = *rt->backgroundTasks();
  task::Entry running{
      .TaskID = "task-7",
      .Kind = task::kKindBash,
      .Session = ref_,
      .Title = "BASH sleep 100",
      .State = "running",
      .Running = true,
      .Spec = J(R"({"command":"sleep 100"})"),
      .Result = J(R"({"result":"earlier"})"),
      .Terminal = {.Backend = "host", .SessionID = "exec-gone", .TerminalID = "term-9"}};
  ASSERT_TRUE(store_->Upsert(ctx_, running));
  // Kept so the test can show that answering from the record rewrites nothing.
  const auto stored_before = store_->Get(ctx_, "task-7");

  // The answer is the same with no sandbox registered and with one that never knew the record's
  // terminal session.
  for (bool registered : {false, true}) {
    if (registered) tasks.registerSandboxRuntime(host_);  // which never knew "exec-gone"
    auto waited = tasks.Wait(ctx_, ref_, Control("task-7", kLong));
    ASSERT_TRUE(waited) << waited.error().Message();
    EXPECT_EQ(waited->State, task::kStateInterrupted);
    EXPECT_FALSE(waited->Running);
    EXPECT_EQ(ResultText(*waited, "error"), kTaskInterruptedText);
    EXPECT_EQ(ResultText(*waited, "result"), kTaskInterruptedText);
    // An interrupted task carries no exit code in its tool payload.
    EXPECT_FALSE(taskToolPayload(*waited).contains("exit_code"));
  }
  EXPECT_EQ(task::ToJson(*store_->Get(ctx_, "task-7")), task::ToJson(*stored_before))
      << "rebuilding writes nothing";

  // A record already marked interrupted keeps its own result text; its error compares equal to
  // kTaskInterruptedText.
  task::Entry interrupted = running;
  interrupted.State = task::kStateInterrupted;
  interrupted.Running = false;
  interrupted.Result = J(R"({"state":"interrupted","error":"task interrupted during resume",
                             "result":"earlier"})");
  ASSERT_TRUE(store_->Upsert(ctx_, interrupted));
  const std::size_t writes = store_->upserts().size();
  auto waited = tasks.Wait(ctx_, ref_, Control("task-7", kLong));
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_EQ(waited->State, task::kStateInterrupted);
  EXPECT_EQ(ResultText(*waited, "result"), "earlier");
  EXPECT_EQ(ResultText(*waited, "error"), kTaskInterruptedText);
  EXPECT_EQ(store_->upserts().size(), writes);
  EXPECT_EQ(store_->Get(ctx_, "task-7")->State, task::kStateInterrupted);
  // Writing to a task that is not running fails with "task is not running".
  auto wrote = tasks.Write(ctx_, ref_, Control("task-7", base::Duration::zero(), "x"));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().Message(), "sdk/runtime/local: task is not running");
}

// A second runtime over the same store (a rebuilt stack) finds a command the
// shared sandbox still runs and follows it to its end.
TEST_F(TaskRuntimeTest, RunningRecordIsReattachedThroughItsSandbox) {
  auto first = Make();
  auto started = Start(*first->backgroundTasks(), "read line; echo got $line");
  ASSERT_TRUE(started) << started.error().Message();
  const std::string id = started->Ref.TaskID;

  // A second runtime over the same store and sandbox stands in for a rebuilt stack in the same
  // process.
  auto second = Make();
  taskRuntime& tasks = *second->backgroundTasks();
  tasks.registerSandboxRuntime(host_);
  // Waiting with no yield finds the running record, reattaches through the registered sandbox, and
  // puts the task back in memory.
  auto reattached = tasks.Wait(ctx_, ref_, Control(id));
  ASSERT_TRUE(reattached) << reattached.error().Message();
  EXPECT_EQ(reattached->State, task::kStateRunning);
  EXPECT_NE(tasks.registeredBash(id), nullptr);
  // The second runtime drives the command to its end and stores the completed record.
  auto done = tasks.Write(ctx_, ref_, Control(id, kLong, "yes"));
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->State, task::kStateCompleted);
  EXPECT_EQ(ResultText(*done, "result"), "got yes");
  EXPECT_EQ(store_->Get(ctx_, id)->State, task::kStateCompleted);
}

TEST_F(TaskRuntimeTest, RefusedRecordKeepsTheTaskAndItsId) {
  auto rt = Make();
  taskRuntime& tasks = *rt->backgroundTasks();
  // The store refuses from the very first record, yet the start still succeeds and keeps its id.
  store_->fail(true);
  auto started = Start(tasks, "read _; echo done");
  ASSERT_TRUE(started) << started.error().Message();
  const std::string id = started->Ref.TaskID;
  EXPECT_TRUE(started->Running);
  // The store's error is shown under kTaskStoreErrorKey in both the result and the tool payload.
  EXPECT_EQ(ResultText(*started, kTaskStoreErrorKey), "task store: disk full");
  EXPECT_EQ(taskToolPayload(*started).at(kTaskStoreErrorKey), "task store: disk full");

  // Finished while the store still refuses: kept in memory until stored.
  auto finished = tasks.Write(ctx_, ref_, Control(id, kLong, "go"));
  ASSERT_TRUE(finished) << finished.error().Message();
  EXPECT_EQ(finished->State, task::kStateCompleted);
  EXPECT_EQ(ResultText(*finished, kTaskStoreErrorKey), "task store: disk full");
  // A finished task whose record could not be stored stays in memory, so its result is not lost.
  EXPECT_NE(tasks.registeredBash(id), nullptr);
  EXPECT_FALSE(store_->Get(ctx_, id));

  // With the store accepting again, the next wait stores the final record, drops the error key and
  // releases the task from memory.
  store_->fail(false);
  auto stored = tasks.Wait(ctx_, ref_, Control(id));
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->State, task::kStateCompleted);
  EXPECT_EQ(ResultText(*stored, "result"), "done");
  EXPECT_FALSE(stored->Result->contains(kTaskStoreErrorKey));
  EXPECT_EQ(tasks.registeredBash(id), nullptr);
  auto record = store_->Get(ctx_, id);
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_EQ(record->State, task::kStateCompleted);
  EXPECT_FALSE(record->Running);
}

// Waits racing the end of a command from several threads never leave an
// older running record stored over the final one.
TEST_F(TaskRuntimeTest, RacingWaitsStoreTheFinalRecordLast) {
  auto rt = Make();
  taskRuntime& tasks = *rt->backgroundTasks();
  for (int round = 0; round < 5; ++round) {
    auto started = Start(tasks, "read _; echo end");
    ASSERT_TRUE(started) << started.error().Message();
    const std::string id = started->Ref.TaskID;
    std::vector<std::thread> waiters;
    // Six threads each wait 20 times for 1 ms while the command ends, racing their record writes
    // against the final one.
    for (int i = 0; i < 6; ++i) {
      waiters.emplace_back([&] {
        for (int j = 0; j < 20; ++j) (void)tasks.Wait(ctx_, ref_, Control(id, milliseconds(1)));
      });
    }
    ASSERT_TRUE(tasks.Write(ctx_, ref_, Control(id, base::Duration::zero(), "go")));
    for (auto& t : waiters) t.join();
    // After all waiters are joined, the stored record must be the completed one with output "end",
    // in every one of the five rounds.
    auto last = tasks.Wait(ctx_, ref_, Control(id, kLong));
    ASSERT_TRUE(last) << last.error().Message();
    auto record = store_->Get(ctx_, id);
    ASSERT_TRUE(record) << record.error().Message();
    EXPECT_EQ(record->State, task::kStateCompleted) << round;
    EXPECT_EQ(taskMapText(record->Result, "result"), "end");
  }
}

// The start maps the call's constraints onto the command; a refused start
// registers nothing.
TEST_F(TaskRuntimeTest, RefusedStartRegistersNothing) {
  // A sandbox that keeps the last start request and refuses every start; its other members return
  // empty values.
  class Refusing final : public sandbox::Runtime {
   public:
    base::Status Close() override { return base::Ok(); }
    sandbox::Descriptor Describe() override { return {}; }
    std::shared_ptr<sandbox::FileSystem> FileSystem() override { return nullptr; }
    std::shared_ptr<sandbox::FileSystem> FileSystemFor(const sandbox::Constraints&) override {
      return nullptr;
    }
    base::Result<std::shared_ptr<sandbox::Session>> OpenSession(const std::string&) override {
      return nullptr;
    }
    base::Result<std::shared_ptr<sandbox::Session>> OpenSessionRef(
        const sandbox::SessionRef&) override {
      return nullptr;
    }
    sandbox::CommandOutcome Run(const base::Context&, const sandbox::CommandRequest&) override {
      return {};
    }
    base::Result<std::shared_ptr<sandbox::Session>> Start(
        const base::Context&, const sandbox::CommandRequest& r) override {
      request = r;
      return std::unexpected(base::Error::New("sandbox: refused"));
    }
    sandbox::Status Status() override { return {}; }
    std::vector<sandbox::Backend> SupportedBackends() override { return {}; }
    sandbox::CommandRequest request;
  };
  auto rt = Make();
  taskRuntime& tasks = *rt->backgroundTasks();
  auto refusing = std::make_shared<Refusing>();
  const sandbox::Constraints constraints{.Route = "sandbox",
                                         .Backend = "bwrap",
                                         .Permission = "read_only",
                                         .Network = "disabled",
                                         .Workspace = "/w"};
  // The command is passed untouched, spaces included, while the workdir is trimmed and joined to
  // the workspace.
  auto started =
      tasks.StartBash(ctx_, {}, ref_, refusing,
                      {.Command = " ls ", .Workdir = " sub ", .Constraints = constraints});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "sandbox: refused");
  EXPECT_EQ(refusing->request.Command, " ls ");
  EXPECT_EQ(refusing->request.Dir, "/w/sub") << "a relative directory is the workspace's";
  EXPECT_EQ(refusing->request.RouteHint, "sandbox");
  EXPECT_EQ(refusing->request.Backend, "bwrap");
  EXPECT_EQ(refusing->request.Permission, "read_only");
  EXPECT_EQ(refusing->request.Constraints, constraints);
  // A refused start leaves no task in memory and writes no record.
  EXPECT_TRUE(tasks.listSessionEntries(ctx_, ref_).empty());
  EXPECT_TRUE(store_->upserts().empty());
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
