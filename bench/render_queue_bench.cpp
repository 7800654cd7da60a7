// Holding a fast stream in the render queue until the drain tick: 1,000
// answer deltas of 20 bytes, or 1,000 running-output chunks of one call,
// each checked, copied and merged into the one held item, then taken: the
// cost the update loop pays per streamed message between two frames.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "tui/viewport/render_queue.h"

namespace {

using namespace nuvrel::tui::tuiapp;
namespace core = nuvrel::gateway::core;

constexpr int kDeltas = 1000;

core::EventEnvelope answerDelta(int i) {
  core::EventEnvelope env;
  env.Cursor = std::to_string(i);
  env.Event.Kind = core::kEventAssistantMessage;
  env.Event.HandleID = "h";
  env.Event.RunID = "r";
  env.Event.TurnID = "t";
  std::string text = "words " + std::to_string(100000 + i) + " more ";
  text.resize(20, ' ');
  env.Event.Narrative = core::NarrativePayload{
      .Role = core::kRoleAssistant, .Text = std::move(text), .Visibility = "ui_only"};
  return env;
}

core::EventEnvelope outputChunk(int i) {
  core::EventEnvelope env;
  env.Cursor = std::to_string(i);
  env.Event.Kind = core::kEventToolResult;
  env.Event.ToolResult = core::ToolResultPayload{.CallID = "call", .ToolName = "BASH"};
  nuvrel::base::Json out = nuvrel::base::Json::object();
  out["running"] = true;
  out["text"] = "output line " + std::to_string(1000000 + i) + "\n";
  env.Event.ToolResult->RawOutput = std::move(out);
  return env;
}

void holdOneStream(benchmark::State& state, core::EventEnvelope (*make)(int),
                   const renderEventLane& lane) {
  std::vector<core::EventEnvelope> deltas;
  for (int i = 0; i < kDeltas; ++i) deltas.push_back(make(i));
  pendingRenderEvents q;
  for (auto _ : state) {
    for (const core::EventEnvelope& env : deltas) {
      if (gatewayEnvelopeShouldEnqueueForRenderDrain(env)) {
        q.enqueue(lane, clonePendingRenderMsg(env));
      }
    }
    benchmark::DoNotOptimize(q.take().size());
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
}

void BM_RenderQueueAnswerDeltas(benchmark::State& state) {
  holdOneStream(state, answerDelta, kLaneMainStream);
}
BENCHMARK(BM_RenderQueueAnswerDeltas);

void BM_RenderQueueRunningOutput(benchmark::State& state) {
  holdOneStream(state, outputChunk, kLaneToolStream);
}
BENCHMARK(BM_RenderQueueRunningOutput);

}  // namespace
