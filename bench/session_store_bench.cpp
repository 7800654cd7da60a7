// What one change costs the file stores as a session grows. Time is wall
// time, CPU the benchmark thread's own; the difference is mostly the wait for
// fsync, whose floor BM_ReplaceFile shows for a file of the same size.

#include <benchmark/benchmark.h>

#include <time.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/fs/walk.h"
#include "base/time/clock.h"
#include "sdk/model/model.h"
#include "sdk/session/file/store.h"
#include "sdk/task/file/store.h"
#include "tui/gatewaydriver/driver_stack.h"
#include "tui/gatewaydriver/gateway_driver.h"

namespace {

namespace session = nuvrel::sdk::session;
namespace model = nuvrel::sdk::model;
namespace task = nuvrel::sdk::task;
namespace base = nuvrel::base;

session::Event Answer() {
  session::Event event;
  event.Type = "assistant";
  event.Message = model::NewTextMessage(model::kRoleAssistant,
                                        "An answer of a few sentences, as a model writes them.");
  return event;
}

double ThreadCPUSeconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string OnlyJsonFile(const std::string& root) {
  std::string found;
  (void)base::Walk(root, [&](const std::string& path, const base::DirEntry* entry,
                             const base::Error& err) -> base::Status {
    if (!err && entry != nullptr && !entry->IsDir() && path.ends_with(".json")) found = path;
    return base::Ok();
  });
  return found;
}

// A stored session of `events` answers in a new root. The document is laid out
// from one stored answer rather than built append by append, which would cost
// the stores as they are today quadratic time.
struct Fixture {
  std::string dir;
  std::string doc;
  session::SessionRef ref;
};

Fixture SessionOf(int64_t events, const session::Event& event = Answer()) {
  Fixture f;
  f.dir = *base::MkdirTemp("", "nuvrel-bench-*");
  {
    // Closed, the store leaves the document whole.
    auto store = session::file::NewStore(f.dir);
    base::Context ctx;
    session::StartSessionRequest start;
    start.AppName = "nuvrel";
    start.UserID = "bench";
    start.Workspace = {.Key = "/bench", .CWD = "/bench"};
    f.ref = store->GetOrCreate(ctx, start)->Ref();
    (void)store->AppendEvent(ctx, f.ref, &event);
  }
  f.doc = OnlyJsonFile(f.dir);
  base::Json doc = *base::Parse(*base::ReadFile(f.doc));
  const base::Json one = doc["events"][0];
  base::Json& list = doc["events"];
  list = base::Json::array();
  for (int64_t i = 1; i <= events; ++i) {
    base::Json e = one;
    e["id"] = "event-" + std::to_string(i);
    list.push_back(std::move(e));
  }
  if (events == 0) doc.erase("events");
  (void)base::WriteFile(f.doc, *base::MarshalIndent(doc) + "\n", 0600);
  return f;
}

// The bytes this process has handed to write(2) and its kin so far
// (/proc/self/io "wchar"): what a store writes, whatever file it goes to.
double WrittenBytes() {
  auto io = base::ReadFile("/proc/self/io");
  if (!io) return 0;
  const std::size_t at = io->find("wchar: ");
  return at == std::string::npos ? 0 : std::stod(io->substr(at + 7));
}

// One append to a session of exactly N events, made by a store that has been
// appending to it (as a running agent's store has): before each measurement
// the document goes back to N-2 events and two unmeasured appends bring it to
// N, the first reading the restored file, the second settling what that
// reading left behind (the allocator's, mostly).
void BM_AppendEvent(benchmark::State& state) {
  const Fixture f = SessionOf(state.range(0) - 2);
  const std::string before = *base::ReadFile(f.doc);
  auto store = session::file::NewStore(f.dir);
  base::Context ctx;
  const session::Event event = Answer();

  // Beside each append, the whole document written through the bare atomic
  // replacement, which each append once cost.
  const std::string floor_path = f.doc + ".floor";
  std::size_t written = 0;
  double append_cpu = 0;
  double write_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)base::WriteFile(f.doc, before, 0600);
    (void)base::Remove(f.doc + ".journal");
    (void)store->AppendEvent(ctx, f.ref, &event);
    (void)store->AppendEvent(ctx, f.ref, &event);
    state.ResumeTiming();
    const double written_before = WrittenBytes();
    const double start = ThreadCPUSeconds();
    auto appended = store->AppendEvent(ctx, f.ref, &event);
    append_cpu += ThreadCPUSeconds() - start;
    written = static_cast<std::size_t>(WrittenBytes() - written_before);
    benchmark::DoNotOptimize(appended);
    state.PauseTiming();
    const std::string bytes = *base::ReadFile(f.doc);
    const double write_start = ThreadCPUSeconds();
    (void)base::WriteFileAtomic(floor_path, bytes, 0600);
    write_cpu += ThreadCPUSeconds() - write_start;
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["bytes_written"] = static_cast<double>(written);
  state.counters["write_cpu_us"] = write_cpu / n * 1e6;
  state.counters["append_cpu_us"] = append_cpu / n * 1e6;
  (void)base::RemoveAll(f.dir);
}
BENCHMARK(BM_AppendEvent)->Arg(100)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendEvent)->Arg(1000)->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendEvent)->Arg(10000)->Iterations(60)->Unit(benchmark::kMicrosecond);

// The bytes of every file the store keeps for its sessions (lock files aside).
double StoredBytes(const std::string& root) {
  double total = 0;
  (void)base::Walk(root,
                   [&](const std::string& path, const base::DirEntry* entry,
                       const base::Error& err) -> base::Status {
                     if (err || entry == nullptr || entry->IsDir() || path.ends_with(".lock"))
                       return base::Ok();
                     if (auto info = base::Stat(path)) total += static_cast<double>(info->size);
                     return base::Ok();
                   });
  return total;
}

// What one append writes to a session of N stored events: 100 answers
// appended by one store, and what closing that store writes.
void BM_AppendBytes(benchmark::State& state) {
  const session::Event event = Answer();
  constexpr int kAppends = 100;
  double written = 0;
  double stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Fixture f = SessionOf(state.range(0));
    auto store = session::file::NewStore(f.dir);
    base::Context ctx;
    (void)store->Get(ctx, f.ref);
    state.ResumeTiming();
    const double start = WrittenBytes();
    for (int i = 0; i < kAppends; ++i) (void)store->AppendEvent(ctx, f.ref, &event);
    store.reset();
    written += WrittenBytes() - start;
    state.PauseTiming();
    stored += StoredBytes(f.dir);
    (void)base::RemoveAll(f.dir);
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["bytes_per_event"] = written / n / kAppends;
  state.counters["stored_bytes"] = stored / n;
}
BENCHMARK(BM_AppendBytes)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A whole session grown to N answers by one store, then closed: every byte
// written for it, and that total against what is stored at the end.
void BM_SessionBytes(benchmark::State& state) {
  const session::Event event = Answer();
  double written = 0;
  double stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Fixture f = SessionOf(0);
    state.ResumeTiming();
    const double start = WrittenBytes();
    {
      auto store = session::file::NewStore(f.dir);
      base::Context ctx;
      for (int64_t i = 0; i < state.range(0); ++i) (void)store->AppendEvent(ctx, f.ref, &event);
    }
    written += WrittenBytes() - start;
    state.PauseTiming();
    stored += StoredBytes(f.dir);
    (void)base::RemoveAll(f.dir);
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["total_bytes"] = written / n;
  state.counters["bytes_per_event"] = written / n / static_cast<double>(state.range(0));
  state.counters["stored_bytes"] = stored / n;
  state.counters["written_per_stored"] = written / stored;
}
BENCHMARK(BM_SessionBytes)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The store operations of one turn on a session of N stored events: resume
// it, lock it, read its header, state and history, store a prompt, an answer
// and a tool round, and the state. With the second argument 1 each turn is a
// new process's store (a headless turn); with 0 one store serves every turn
// (the terminal UI or `nuvrel acp`), and the session grows by the turn's five
// events; a new process's session goes back to N events between turns.
void BM_TurnStoreOps(benchmark::State& state) {
  const Fixture f = SessionOf(state.range(0));
  const std::string before = *base::ReadFile(f.doc);
  const bool fresh = state.range(1) != 0;
  base::Context ctx;
  const session::Event event = Answer();
  session::StartSessionRequest start;
  start.AppName = f.ref.AppName;
  start.UserID = f.ref.UserID;
  start.PreferredSessionID = f.ref.SessionID;
  start.Workspace = {.Key = f.ref.WorkspaceKey, .CWD = "/bench"};
  auto kept = session::file::NewStore(f.dir);
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (fresh) (void)base::WriteFile(f.doc, before, 0600);
    auto store = fresh ? session::file::NewStore(f.dir) : kept;
    state.ResumeTiming();
    const double cpu_start = ThreadCPUSeconds();
    (void)store->GetOrCreate(ctx, start);
    auto lease = store->TryLockSession(ctx, f.ref);
    (void)store->Get(ctx, f.ref);
    (void)store->SnapshotState(ctx, f.ref);
    auto history = store->SharedEvents(ctx, {.SessionRef = f.ref});
    benchmark::DoNotOptimize(history);
    for (int i = 0; i < 4; ++i) (void)store->AppendEvent(ctx, f.ref, &event);
    (void)store->ReplaceState(ctx, f.ref, base::Json{{"turns", 1}});
    store.reset();  // a new process's store closes with its turn
    cpu += ThreadCPUSeconds() - cpu_start;
  }
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations()) * 1e3;
  (void)base::RemoveAll(f.dir);
}
BENCHMARK(BM_TurnStoreOps)
    ->ArgNames({"events", "fresh"})
    ->Args({10, 1})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({10, 0})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// The terminal UI's status tick (every 1.2 s while idle) on a session of N
// stored answers that each carry their token usage.
void BM_IdleStatusTick(benchmark::State& state) {
  session::Event answer = Answer();
  answer.Meta = base::Json{{"usage", {{"prompt_tokens", 1200}, {"completion_tokens", 300},
                                      {"total_tokens", 1500}}}};
  const Fixture f = SessionOf(state.range(0), answer);
  auto store = session::file::NewStore(f.dir);
  auto stack = std::make_shared<nuvrel::tui::gatewaydriver::DriverStack>();
  stack->Sessions = session::file::NewService(store);
  stack->StartSessionFn = [store, ref = f.ref](const base::Context& ctx, const std::string&,
                                               const std::string&) {
    return store->Get(ctx, ref);
  };
  auto driver = *nuvrel::tui::gatewaydriver::NewGatewayDriver(base::Context(), stack,
                                                              f.ref.SessionID, "", "");
  std::int64_t tokens = 0;
  for (auto _ : state) {
    auto snapshot = driver->Status(base::Context());
    if (snapshot) tokens = snapshot->SessionTotalTokens;
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["session_tokens"] = static_cast<double>(tokens);
  (void)base::RemoveAll(f.dir);
}
BENCHMARK(BM_IdleStatusTick)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Writing the bytes of a session of N events through the atomic replacement
// alone: what an append cannot go below.
void BM_ReplaceFile(benchmark::State& state) {
  const Fixture f = SessionOf(state.range(0));
  const std::string bytes = *base::ReadFile(f.doc);
  for (auto _ : state) {
    auto ok = base::WriteFileAtomic(f.doc, bytes, 0600);
    benchmark::DoNotOptimize(ok);
  }
  state.counters["bytes_written"] = static_cast<double>(bytes.size());
  (void)base::RemoveAll(f.dir);
}
BENCHMARK(BM_ReplaceFile)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// One update of a running task in a session holding N tasks, and the finish
// of one (its output moves into the blob file).
task::Entry BenchTask(int64_t n, base::Time at) {
  task::Entry entry;
  entry.TaskID = "task-" + std::to_string(n);
  entry.Kind = "bash";
  entry.Session = {.AppName = "nuvrel", .UserID = "bench", .SessionID = "s-bench"};
  entry.Title = "go test ./...";
  entry.State = "running";
  entry.Running = true;
  entry.CreatedAt = at;
  entry.UpdatedAt = at;
  entry.HeartbeatAt = at;
  entry.StdoutCursor = 4096;
  entry.Spec = base::Json{{"command", "go test ./..."}, {"workdir", "/bench"}};
  return entry;
}

// A root of N sessions with 20 tasks each, half of them finished with their
// output, and one more task in the last session: what finding that task costs
// (each BASH output read and each TASK call of a task not in memory finds it).
struct TaskRoot {
  std::string dir;
  std::shared_ptr<task::file::Store> store;
  session::SessionRef last;
};

TaskRoot TaskRootOf(int64_t sessions) {
  TaskRoot root;
  root.dir = *base::MkdirTemp("", "nuvrel-bench-*");
  auto clock = std::make_shared<base::FakeClock>(base::Time::Date(2026, 1, 2, 3, 4, 5, 0, 0));
  root.store = task::file::NewStore(root.dir, clock);
  base::Context ctx;
  for (int64_t s = 0; s < sessions; ++s) {
    const std::string id = "s-bench-" + std::string(4 - std::to_string(s).size(), '0') +
                           std::to_string(s);
    for (int64_t i = 0; i < 20; ++i) {
      clock->Advance(std::chrono::seconds(1));
      task::Entry entry = BenchTask(i, clock->Now());
      entry.Session.SessionID = id;
      if (i % 2 == 0) {
        entry.Running = false;
        entry.State = "completed";
        entry.Result = base::Json{{"stdout", std::string(2000, 'o')}, {"exit_code", 0}};
      }
      (void)root.store->Upsert(ctx, entry);
    }
    root.last = {.AppName = "nuvrel", .UserID = "bench", .SessionID = id};
  }
  task::Entry entry = BenchTask(99, clock->Now());
  entry.TaskID = "task-last";
  entry.Session = root.last;
  (void)root.store->Upsert(ctx, entry);
  return root;
}

// By id alone, as a process that has not read the root yet (each lookup a
// new store) and as one that has (one store throughout).
void BM_TaskGet(benchmark::State& state) {
  const TaskRoot root = TaskRootOf(state.range(0));
  base::Context ctx;
  auto kept = task::file::NewStore(root.dir);
  for (auto _ : state) {
    auto store = state.range(1) != 0 ? task::file::NewStore(root.dir) : kept;
    auto got = store->Get(ctx, "task-last");
    if (!got) state.SkipWithError("task not found");
    benchmark::DoNotOptimize(got);
  }
  (void)base::RemoveAll(root.dir);
}
BENCHMARK(BM_TaskGet)
    ->ArgNames({"sessions", "fresh"})
    ->Args({1, 0})
    ->Args({50, 0})
    ->Args({50, 1})
    ->Unit(benchmark::kMicrosecond);

// Within the session, as the runtime looks its tasks up.
void BM_TaskGetInSession(benchmark::State& state) {
  const TaskRoot root = TaskRootOf(state.range(0));
  base::Context ctx;
  for (auto _ : state) {
    auto got = root.store->GetInSession(ctx, root.last, "task-last");
    if (!got) state.SkipWithError("task not found");
    benchmark::DoNotOptimize(got);
  }
  (void)base::RemoveAll(root.dir);
}
BENCHMARK(BM_TaskGetInSession)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond);

void BM_TaskUpsert(benchmark::State& state) {
  const int64_t tasks = state.range(0);
  const bool finish = state.range(1) != 0;
  auto dir = base::MkdirTemp("", "nuvrel-bench-*");
  auto clock = std::make_shared<base::FakeClock>(base::Time::Date(2026, 1, 2, 3, 4, 5, 0, 0));
  auto store = task::file::NewStore(*dir, clock);
  base::Context ctx;
  for (int64_t i = 0; i < tasks; ++i) {
    clock->Advance(std::chrono::seconds(1));
    task::Entry entry = BenchTask(i, clock->Now());
    if (i % 2 == 0) {
      entry.Running = false;
      entry.State = "completed";
      entry.Result = base::Json{{"stdout", std::string(2000, 'o')}, {"exit_code", 0}};
    }
    (void)store->Upsert(ctx, entry);
  }
  task::Entry entry = BenchTask(tasks / 2 + 1, clock->Now());
  if (finish) {
    entry.Running = false;
    entry.State = "completed";
    entry.Result = base::Json{{"stdout", std::string(2000, 'o')}, {"exit_code", 0}};
  }
  for (auto _ : state) {
    clock->Advance(std::chrono::seconds(1));
    entry.UpdatedAt = clock->Now();
    auto ok = store->Upsert(ctx, entry);
    benchmark::DoNotOptimize(ok);
  }
  (void)base::RemoveAll(*dir);
}
BENCHMARK(BM_TaskUpsert)
    ->ArgNames({"tasks", "finish"})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMicrosecond);

// A session that gathers N tasks, each stored once running and once finished
// with its output, through one store that is then closed: the bytes written
// per upsert ("bytes/upsert") and over the whole session against what its
// files finally hold ("written/stored"). Both should stay flat as N grows.
void BM_TaskSessionBytes(benchmark::State& state) {
  const int64_t tasks = state.range(0);
  double written = 0;
  double stored = 0;
  for (auto _ : state) {
    auto dir = base::MkdirTemp("", "nuvrel-bench-*");
    auto clock = std::make_shared<base::FakeClock>(base::Time::Date(2026, 1, 2, 3, 4, 5, 0, 0));
    const double before = WrittenBytes();
    {
      auto store = task::file::NewStore(*dir, clock);
      base::Context ctx;
      for (int64_t i = 0; i < tasks; ++i) {
        clock->Advance(std::chrono::seconds(1));
        task::Entry entry = BenchTask(i, clock->Now());
        (void)store->Upsert(ctx, entry);
        clock->Advance(std::chrono::seconds(1));
        entry.UpdatedAt = clock->Now();
        entry.Running = false;
        entry.State = "completed";
        entry.Result = base::Json{{"stdout", std::string(500, 'o')}, {"exit_code", 0}};
        (void)store->Upsert(ctx, entry);
      }
    }
    written += WrittenBytes() - before;
    for (const char* name : {"/s-bench.index.json", "/s-bench.blobs.jsonl"}) {
      auto info = base::Stat(*dir + name);
      if (info) stored += static_cast<double>(info->size);
    }
    (void)base::RemoveAll(*dir);
  }
  state.counters["bytes/upsert"] =
      written / static_cast<double>(state.iterations()) / static_cast<double>(2 * tasks);
  state.counters["written/stored"] = written / stored;
}
BENCHMARK(BM_TaskSessionBytes)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
