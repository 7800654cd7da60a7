// What the terminal UI's status tick (every 1.2 s) pays for a session's
// context usage and its control-plane continuity as the session grows: worked
// out from the whole history on each tick, against the state kept between
// ticks, on a tick with nothing new and on one with a new event.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/core/continuity.h"
#include "gateway/core/control_plane.h"
#include "sdk/model/model.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/usage_tally.h"
#include "sdk/session/session.h"

namespace {

namespace session = nuvrel::sdk::session;
namespace model = nuvrel::sdk::model;
namespace local = nuvrel::sdk::runtime::local;
namespace core = nuvrel::gateway::core;
using nuvrel::base::Json;

constexpr std::int64_t kWindow = 200000;
const local::CompactionConfig kConfig{.DefaultContextWindowTokens = kWindow};
const session::SessionRef kRef{.AppName = "nuvrel", .UserID = "bench", .SessionID = "s1"};

// The i-th stored event of a session of tool rounds: a question, a reply's
// tool call and its result, and the answer, the reply's events carrying the
// provider's count.
session::SharedEvent RoundEvent(std::size_t i) {
  static const char* const kTypes[] = {"user", "tool_call", "tool_result", "assistant"};
  const std::size_t kind = i % 4;
  session::Event e{.ID = "event-" + std::to_string(i + 1),
                   .Type = kTypes[kind],
                   .Scope = session::EventScope{.TurnID = "turn-" + std::to_string(i / 4)}};
  e.Message = model::NewTextMessage(kind == 0 ? model::kRoleUser : model::kRoleAssistant,
                                    "A sentence or two of what this step said and did.");
  if (kind == 1 || kind == 3) {
    const auto prompt = static_cast<std::int64_t>(1000 + 40 * i);
    e.Meta = Json{{"nuvrel",
                   {{"sdk",
                     {{"provider", "p"},
                      {"model", "m"},
                      {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", 60}}}}}}}};
  }
  return session::ShareEvent(std::move(e));
}

std::vector<session::SharedEvent> Rounds(std::size_t n) {
  std::vector<session::SharedEvent> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(RoundEvent(i));
  return out;
}

session::Session Header() {
  session::Session h;
  static_cast<session::SessionRef&>(h) = kRef;
  return h;
}

// Each tick worked out from the whole history, as every tick once was.
void BM_UsageWholeHistory(benchmark::State& state) {
  const auto events = Rounds(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(local::ComputeUsageSnapshot(events, {}, kWindow, kConfig));
  }
}
BENCHMARK(BM_UsageWholeHistory)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A tick with nothing new, the usage kept since the last.
void BM_UsageKept(benchmark::State& state) {
  const auto events = Rounds(static_cast<std::size_t>(state.range(0)));
  local::UsageTally tally;
  tally.Count(kRef, events, kWindow, kConfig);
  for (auto _ : state) benchmark::DoNotOptimize(tally.Count(kRef, events, kWindow, kConfig));
}
BENCHMARK(BM_UsageKept)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A tick after one more stored event.
void BM_UsageKeptNewEvent(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto events = Rounds(n);
  const auto more = [&] {
    std::vector<session::SharedEvent> out;
    for (std::size_t i = 0; i < 4096; ++i) out.push_back(RoundEvent(n + i));
    return out;
  }();
  local::UsageTally tally;
  tally.Count(kRef, events, kWindow, kConfig);
  std::size_t next = 0;
  for (auto _ : state) {
    events.push_back(more[next++ % more.size()]);
    benchmark::DoNotOptimize(tally.Count(kRef, events, kWindow, kConfig));
  }
}
BENCHMARK(BM_UsageKeptNewEvent)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(4096)
    ->Unit(benchmark::kMicrosecond);

void BM_ContinuityWholeHistory(benchmark::State& state) {
  const auto shared = Rounds(static_cast<std::size_t>(state.range(0)));
  std::vector<session::Event> events;
  for (const auto& e : shared) events.push_back(*e);
  const session::Session header = Header();
  for (auto _ : state) benchmark::DoNotOptimize(core::buildContinuityState(header, events));
}
BENCHMARK(BM_ContinuityWholeHistory)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

void BM_ContinuityKept(benchmark::State& state) {
  const auto events = Rounds(static_cast<std::size_t>(state.range(0)));
  const session::Session header = Header();
  core::continuityCursors kept;
  kept.Read(header, events, false);
  for (auto _ : state) benchmark::DoNotOptimize(kept.Read(header, events, false));
}
BENCHMARK(BM_ContinuityKept)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
