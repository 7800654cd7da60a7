// What a turn's log keeps per event it published, the bytes still allocated
// once the envelopes delivered are gone: for the streamed chunks that make up
// most of a long turn, and for a tool result. "envelope_bytes" is what a copy
// of the delivered envelope keeps, for comparison.
//
//   build/bench/bench/nuvrel_round_bench --benchmark_filter=TurnLog

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time/time.h"
#include "bench/alloc_counter.h"
#include "gateway/core/projection.h"
#include "gateway/core/turn_handle.h"
#include "sdk/session/session.h"

namespace {

namespace base = nuvrel::base;
namespace core = nuvrel::gateway::core;
namespace session = nuvrel::sdk::session;

// A streamed piece of an answer as the runtime publishes it.
session::Event streamedChunk(int i) {
  // One text goes into the message, the protocol update's content and the Text field, as a chunk
  // carries it.
  const std::string text = "step " + std::to_string(i) + " ";
  return session::Event{
      .SessionID = "s1",
      .Type = session::kEventTypeAssistant,
      .Visibility = session::kVisibilityUIOnly,
      .Actor = {.Kind = "controller"},
      .Scope = session::EventScope{.TurnID = "turn-1",
                                   .Controller = {.Kind = session::kControllerKernel}},
      .Message = nuvrel::sdk::model::NewTextMessage(nuvrel::sdk::model::kRoleAssistant, text),
      .Protocol = session::EventProtocol{
          .Method = session::kMethodSessionUpdate,
          .Update = session::ProtocolUpdate{.SessionUpdate = session::kUpdateAgentMessageChunk,
                                            .Content = session::TextContentObject(text)},
          .UpdateType = session::kUpdateAgentMessageChunk},
      .Text = text};
}

// Unlike a chunk, each result has its own ID and tool call ID built from i, and a twelve-line
// listing as raw JSON output.
session::Event toolResult(int i) {
  std::string listing;
  for (int line = 0; line < 12; ++line) listing += "-rw-r--r-- 1 user user 120 notes.md\n";
  return session::Event{
      .ID = "event-" + std::to_string(i),
      .SessionID = "s1",
      .Type = session::kEventTypeToolResult,
      .Visibility = session::kVisibilityCanonical,
      .Actor = {.Kind = "tool", .Name = "BASH"},
      .Scope = session::EventScope{.TurnID = "turn-1",
                                   .Controller = {.Kind = session::kControllerKernel}},
      .Protocol = session::EventProtocol{
          .Method = session::kMethodSessionUpdate,
          .Update = session::ProtocolUpdate{.SessionUpdate = session::kUpdateToolCallUpdate,
                                            .ToolCallID = "call-" + std::to_string(i),
                                            .Title = "BASH ls -la",
                                            .Status = "completed",
                                            .RawOutput = base::Json{{"output", listing}}}}};
}

// The event factory is a template argument, so one body measures both kinds; each is registered
// under its own name below.
template <session::Event (*Make)(int)>
void BM_TurnLogEntry(benchmark::State& state) {
  // A thousand events, so the byte differences below become averages per event.
  constexpr int kEvents = 1000;
  const core::LiveEventIDs ids{.HandleID = "handle-1", .RunID = "run-1", .TurnID = "turn-1",
                               .SessionRef = {.SessionID = "s1"}};
  std::vector<session::Event> events;
  for (int i = 0; i < kEvents; ++i) events.push_back(Make(i));
  double entry = 0;
  double envelope = 0;
  for (auto _ : state) {
    const std::int64_t before = nuvrel::bench::LiveBytes();
    // The handle is built and closed before the baseline is read, so its own allocation is not
    // part of the per-event figure.
    auto handle = std::make_shared<core::turnHandle>("handle-1", "run-1", "turn-1",
                                                     ids.SessionRef, base::Time(), nullptr);
    (void)handle->Close();  // nothing is delivered: only the log stays
    // Bytes allocated while publishing, over kEvents, give what the log keeps per event.
    const std::int64_t empty = nuvrel::bench::LiveBytes();
    for (const session::Event& e : events) handle->publishSessionEvent(e);
    entry = static_cast<double>(nuvrel::bench::LiveBytes() - empty) / kEvents;
    // The handle and its log are freed before the envelope copies are made, so the two never hold
    // memory at the same time.
    handle.reset();

    std::vector<core::EventEnvelope> copies;
    copies.reserve(kEvents);
    // The baseline is read after the reserve, so the vector's buffer is left out and only what
    // each envelope allocates is counted.
    const std::int64_t reserved = nuvrel::bench::LiveBytes();
    for (const session::Event& e : events) copies.push_back(core::projectLiveSessionEvent(ids, e));
    // The envelope object itself lives in the reserved buffer, so its size is added back; for
    // instance 200,000 bytes over 1000 copies gives 200 plus sizeof(EventEnvelope).
    envelope = static_cast<double>(nuvrel::bench::LiveBytes() - reserved) / kEvents +
               sizeof(core::EventEnvelope);
    benchmark::DoNotOptimize(before);
  }
  // The counters hold the last of the three fixed iterations.
  state.counters["entry_bytes"] = entry;
  state.counters["envelope_bytes"] = envelope;
}
BENCHMARK(BM_TurnLogEntry<streamedChunk>)->Name("BM_TurnLogEntry/streamed_chunk")->Iterations(3);
BENCHMARK(BM_TurnLogEntry<toolResult>)->Name("BM_TurnLogEntry/tool_result")->Iterations(3);

}  // namespace
