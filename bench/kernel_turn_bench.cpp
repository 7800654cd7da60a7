// One kernel turn (user input, one call of a tool that does nothing, a final
// answer) on sessions of growing length. Over a session service that keeps
// events in memory and shares them with its readers the figure is the
// runtime's and the agent's own work; the "per_event" counter should stay
// flat as the session grows, since a turn shares the stored events instead of
// copying them. The same turn over the file store is reported beside it.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/fs/walk.h"
#include "bench/memory_sessions.h"
#include "base/json/json.h"
#include "sdk/model/model.h"
#include "sdk/policy/policy.h"
#include "sdk/runtime/agents/chat/chat.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/session/file/store.h"
#include "sdk/session/service.h"

namespace {

using nuvrel::base::Json;
namespace base = nuvrel::base;
namespace model = nuvrel::sdk::model;
namespace policy = nuvrel::sdk::policy;
namespace runtime = nuvrel::sdk::runtime;
namespace session = nuvrel::sdk::session;
namespace tool = nuvrel::sdk::tool;
namespace local = nuvrel::sdk::runtime::local;

// A model that asks for the no-op tool once and then answers.
class TwoRoundModel final : public model::LLM {
 public:
  base::Seq2<model::StreamEvent, base::Error> Generate(const base::Context&,
                                                       model::Request request) override {
    const bool first = calls_++ == 0;
    return [first, request = std::move(request)](
               const base::Yield2<model::StreamEvent, base::Error>& yield) {
      benchmark::DoNotOptimize(request.Messages.size());
      std::vector<model::ToolCall> calls;
      if (first) calls.push_back({.ID = "call-1", .Name = "NOOP", .Args = "{}"});
      model::Response response{
          .Message = model::MessageFromAssistantParts(first ? "" : "Done.", "", calls),
          .StepComplete = true,
          .TurnComplete = true,
          .Status = model::kResponseStatusCompleted,
          .FinishReason = first ? model::kFinishReasonToolCalls : model::kFinishReasonStop};
      yield(model::StreamEvent{.Type = model::kStreamEventTurnDone, .Response = response},
            base::Error());
    };
  }
  std::string Name() const override { return "bench-model"; }

 private:
  int calls_ = 0;
};

class NoopTool final : public tool::Tool {
 public:
  base::Result<tool::Result> Call(const base::Context&, const tool::Call& call) override {
    return tool::Result{.ID = call.ID, .Name = "NOOP", .Meta = Json{{"ok", true}}};
  }
  tool::Definition Definition() const override {
    return {.Name = "NOOP", .Description = "Does nothing."};
  }
};

// The stored history: alternating user and assistant messages.
std::vector<session::Event> History(std::int64_t n, const std::string& session_id) {
  std::vector<session::Event> out;
  for (std::int64_t i = 0; i < n; ++i) {
    const bool user = i % 2 == 0;
    session::Event e;
    e.ID = "h-" + std::to_string(i);
    e.SessionID = session_id;
    e.Type = user ? session::kEventTypeUser : session::kEventTypeAssistant;
    e.Visibility = session::kVisibilityCanonical;
    e.Time = base::Time::FromUnix(1700000000 + i, 0);
    e.Message = model::NewTextMessage(user ? model::kRoleUser : model::kRoleAssistant,
                                      user ? "Please look at the next file and tell me what it does."
                                           : "It reads the configuration and starts the server.");
    out.push_back(session::CanonicalizeEvent(e));
  }
  return out;
}

// Reports the time per stored event of the session.
void CountPerEvent(benchmark::State& state) {
  state.counters["per_event"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Sessions of 100, 1,000 and 10,000 stored events, timed by the wall clock
// (the turn runs on a task of its own).
void SessionSizes(benchmark::internal::Benchmark* b) {
  b->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// Runs one turn to its end; false when it failed.
bool RunTurn(local::Runtime& rt, const session::SessionRef& ref) {
  runtime::RunRequest request{.SessionRef = ref, .Input = "Next step, please."};
  request.AgentSpec = {.Name = "main",
                       .Model = std::make_shared<TwoRoundModel>(),
                       .Tools = {std::make_shared<NoopTool>()}};
  auto run = rt.Run(base::Context(), request);
  if (!run) return false;
  bool ok = true;
  run->Handle->Events()([&](session::Event, base::Error err) {
    if (err) ok = false;
    return true;
  });
  return ok;
}

std::shared_ptr<local::Runtime> NewRuntime(std::shared_ptr<session::Service> sessions) {
  // A mode that allows every call, so the turn measures no policy work.
  auto registry = policy::NewMemory({std::make_shared<policy::NamedMode>("auto-review", nullptr)});
  auto rt = local::New({.Sessions = std::move(sessions),
                        .AgentFactory = std::make_shared<runtime::agents::chat::Factory>(),
                        .Policies = *registry});
  return rt ? *rt : nullptr;
}

void BM_KernelTurnInMemory(benchmark::State& state) {
  const session::Session s = nuvrel::bench::BenchSession();
  auto sessions = std::make_shared<nuvrel::bench::MemorySessions>(s);
  const std::vector<session::Event> history = History(state.range(0), s.SessionID);
  for (const auto& e : history) (void)sessions->AppendEvent(base::Context(), {.Event = e});
  auto rt = NewRuntime(sessions);
  for (auto _ : state) {
    if (!RunTurn(*rt, s.Ref())) state.SkipWithError("turn failed");
    state.PauseTiming();
    sessions->Truncate(history.size());
    state.ResumeTiming();
  }
  CountPerEvent(state);
}
BENCHMARK(BM_KernelTurnInMemory)->Apply(SessionSizes);

// The same turn over the file store, whose every append rewrites the session
// document. The history is written into the document directly.
void BM_KernelTurnFileStore(benchmark::State& state) {
  auto dir = base::MkdirTemp("", "nuvrel-bench-*");
  auto store = session::file::NewStore(*dir);
  auto service = session::file::NewService(store);
  auto created = store->GetOrCreate(
      base::Context(), {.AppName = "nuvrel", .UserID = "bench", .Workspace = {.Key = "/bench"}});
  const session::SessionRef ref = created->Ref();
  std::string path;
  (void)base::Walk(*dir, [&](const std::string& p, const base::DirEntry*, const base::Error&) {
    if (p.ends_with(".json")) path = p;
    return base::Status();
  });
  auto text = base::ReadFile(path);
  Json doc = *base::Parse(*text);
  Json events = Json::array();
  for (const auto& e : History(state.range(0), ref.SessionID)) events.push_back(session::ToJson(e));
  doc["events"] = std::move(events);
  const std::string filled = *base::MarshalIndent(doc) + "\n";

  auto rt = NewRuntime(service);
  for (auto _ : state) {
    state.PauseTiming();
    (void)base::WriteFile(path, filled, 0600);
    state.ResumeTiming();
    if (!RunTurn(*rt, ref)) state.SkipWithError("turn failed");
  }
  CountPerEvent(state);
  rt.reset();
  (void)base::RemoveAll(*dir);
}
BENCHMARK(BM_KernelTurnFileStore)->Apply(SessionSizes);

}  // namespace
namespace {

// The reference for "per_event": one deep copy of the same history, what a
// turn would pay per copy of the history it made. Its own figure grows with
// the session as the memory it touches outgrows the caches.
void BM_CloneHistory(benchmark::State& state) {
  const std::vector<session::Event> history = History(state.range(0), "s1");
  for (auto _ : state) {
    auto copy = session::CloneEvents(history);
    benchmark::DoNotOptimize(copy.data());
  }
  CountPerEvent(state);
}
BENCHMARK(BM_CloneHistory)->Apply(SessionSizes);

}  // namespace
