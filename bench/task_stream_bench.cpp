// Task output streams: a running host command followed by a subscription
// that polls every millisecond, sub-agent text frames published and read
// back, and one read at the end of a long history. The "lost_bytes" counter
// must stay 0, and the history read should cost the same at 1 MiB and 64 MiB.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "sdk/runtime/agents/chat/chat.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/task_runtime.h"
#include "sdk/sandbox/host/runtime.h"
#include "sdk/session/file/store.h"
#include "sdk/session/service.h"
#include "sdk/task/file/store.h"

namespace {

namespace base = nuvrel::base;
namespace delegation = nuvrel::sdk::delegation;
namespace local = nuvrel::sdk::runtime::local;
namespace session = nuvrel::sdk::session;
namespace stream = nuvrel::sdk::stream;
namespace subagent = nuvrel::sdk::subagent;
namespace task = nuvrel::sdk::task;

// A child that is always still running and says nothing itself.
class IdleRunner final : public subagent::Runner {
 public:
  base::Status Cancel(const base::Context&, const delegation::Anchor&) override {
    return base::Ok();
  }
  base::Result<delegation::Result> Continue(const base::Context&, const delegation::Anchor&,
                                            const delegation::ContinueRequest&) override {
    // Continue and Wait always report the child as still running, so nothing through this runner
    // ever finishes the task.
    return delegation::Result{.State = "running", .Running = true};
  }
  base::Result<std::pair<delegation::Anchor, delegation::Result>> Spawn(
      const base::Context&, const subagent::SpawnContext&, const delegation::Request&) override {
    // Spawn is never reached here, because the benchmarks register the sub-agent task directly in
    // Subagent rather than spawning it.
    return std::unexpected(base::Error::New("not used"));
  }
  base::Result<delegation::Result> Wait(const base::Context&, const delegation::Anchor&,
                                        std::int64_t) override {
    return delegation::Result{.State = "running", .Running = true};
  }
};

// A runtime over file-backed session and task stores in a fresh temporary directory, with the
// stream service taken from that runtime.
struct Stack {
  // As a default member initializer, dir is set before the constructor body builds the stores
  // under it.
  std::string dir = *base::MkdirTemp("", "nuvrel-bench-*");
  base::Context ctx;
  session::SessionRef ref{.AppName = "app", .UserID = "u", .SessionID = "s1"};
  std::shared_ptr<local::Runtime> rt;
  std::shared_ptr<stream::Service> streams;

  Stack() {
    auto store = session::file::NewStore(dir + "/sessions");
    local::RuntimeConfig config{
        .Sessions = session::file::NewService(store),
        .AgentFactory = std::make_shared<nuvrel::sdk::runtime::agents::chat::Factory>()};
    config.Subagents = std::make_shared<IdleRunner>();
    config.TaskStore = task::file::NewStore(dir + "/tasks");
    auto built = local::New(std::move(config));
    // A failed build aborts the process rather than timing a half-built stack.
    if (!built) std::abort();
    rt = *built;
    streams = rt->Streams();
  }
  ~Stack() {
    // The stream service and runtime are dropped first, so the directory is deleted only after the
    // objects built over it are gone.
    streams.reset();
    rt.reset();
    (void)base::RemoveAll(dir);
  }

  // A running sub-agent task registered with the runtime.
  std::string Subagent() {
    task::Entry entry{.TaskID = "task-sub",
                      .Kind = task::kKindSubagent,
                      .Session = ref,
                      .State = task::kStateRunning,
                      .Running = true};
    // The entry is stored first and then must be found by lookupSubagent, otherwise the run
    // aborts; the fixed ID allows one such task per Stack.
    if (!rt->backgroundTasks()->store()->Upsert(ctx, entry)) std::abort();
    if (!rt->backgroundTasks()->lookupSubagent(ctx, "task-sub", ref)) std::abort();
    return "task-sub";
  }

  // Each call appends one stdout frame marked running to the given task's stream.
  void Publish(const std::string& id, const std::string& text) {
    rt->backgroundTasks()->PublishStream(
        ctx, {.Ref = {.TaskID = id}, .Stream = "stdout", .Text = text, .Running = true});
  }
};

// Each iteration runs a host command that writes exactly `bytes` zero bytes, then subscribes to
// that task's stream with 1 ms polling and adds up the text it receives.
void BM_HostTaskSubscribe(benchmark::State& state) {
  Stack stack;
  auto host = nuvrel::sdk::sandbox::host::New(stack.dir);
  if (!host) std::abort();
  const std::int64_t bytes = state.range(0);
  std::int64_t lost = 0;
  for (auto _ : state) {
    auto started = stack.rt->backgroundTasks()->StartBash(
        stack.ctx, {}, stack.ref, *host,
        {.Command = "head -c " + std::to_string(bytes) + " /dev/zero"});
    if (!started) std::abort();
    std::int64_t got = 0;
    // The handler ignores the error argument and always returns true, so it never asks to stop;
    // got sums the text size of every delivered frame.
    stack.streams->Subscribe(stack.ctx, {.Ref = {.SessionID = "s1", .TaskID = started->Ref.TaskID},
                                         .PollInterval = std::chrono::milliseconds(1)})(
        [&](stream::Frame frame, base::Error) {
          got += static_cast<std::int64_t>(frame.Text.size());
          return true;
        });
    // Accumulated over all iterations: any missing bytes make it positive, and bytes beyond what
    // the command wrote make it negative.
    lost += bytes - got;
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["lost_bytes"] = static_cast<double>(lost);
  (void)(*host)->Close();
}
// 16 << 20 is 16 MiB per command, and the timing is wall-clock.
BENCHMARK(BM_HostTaskSubscribe)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration publishes one 4 KiB frame and reads from the previous cursor, requiring exactly
// one frame back; passing the returned cursor on keeps each read to the newest frame.
void BM_SubagentFramesPublishRead(benchmark::State& state) {
  Stack stack;
  const std::string id = stack.Subagent();
  const std::string chunk(4096, 'x');
  stream::Cursor cursor;
  for (auto _ : state) {
    stack.Publish(id, chunk);
    auto read = stack.streams->Read(stack.ctx,
                                    {.Ref = {.SessionID = "s1", .TaskID = id}, .Cursor = cursor});
    if (!read || read->Frames.size() != 1) std::abort();
    cursor = read->Cursor;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(BM_SubagentFramesPublishRead);

// The history is filled with 64 KiB frames until it reaches the argument: 16 frames for 1 MiB,
// 1024 for 64 MiB.
void BM_ReadAtEndOfHistory(benchmark::State& state) {
  Stack stack;
  const std::string id = stack.Subagent();
  const std::string chunk(64 << 10, 'x');
  for (std::int64_t n = 0; n < state.range(0); n += static_cast<std::int64_t>(chunk.size())) {
    stack.Publish(id, chunk);
  }
  auto first = stack.streams->Read(stack.ctx, {.Ref = {.SessionID = "s1", .TaskID = id}});
  if (!first) std::abort();
  // An untimed read with no cursor yields the end of the history; every timed read starts from
  // there and must return no frames.
  const stream::Cursor end = first->Cursor;
  for (auto _ : state) {
    auto read =
        stack.streams->Read(stack.ctx, {.Ref = {.SessionID = "s1", .TaskID = id}, .Cursor = end});
    if (!read || !read->Frames.empty()) std::abort();
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ReadAtEndOfHistory)->Arg(1 << 20)->Arg(64 << 20);

}  // namespace
