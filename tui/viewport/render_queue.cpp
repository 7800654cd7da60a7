/*
 * Holds streamed render messages between drain ticks and merges consecutive pieces of one stream
 * into a single held message. enqueue offers each message to mergePendingRenderEvent against the
 * last held item and appends it otherwise. take swaps the held list into a second vector so that
 * both lists keep their storage. Merging dispatches on the variant: log chunks are joined, and
 * envelopes are compared by terminal batch key before narrative batch key.
 */
#include "tui/viewport/render_queue.h"

#include <utility>

#include "tui/bridge/driver_bridge.h"

namespace nuvrel::tui::tuiapp {
namespace core = gateway::core;

void pendingRenderEvents::enqueue(const renderEventLane& lane, pendingRenderMsg msg) {
  // Only the back item is tried. An item of another stream in between therefore ends the run, and
  // later pieces start a new item.
  if (!items_.empty() && mergePendingRenderEvent(items_.back(), lane, msg)) return;
  items_.push_back(pendingRenderEvent{lane, std::move(msg)});
}

const std::vector<pendingRenderEvent>& pendingRenderEvents::take() {
  // Clearing taken_ first drops the previous drain's items. The swap then leaves items_ empty,
  // keeping taken_'s old capacity.
  taken_.clear();
  std::swap(taken_, items_);
  return taken_;
}

bool gatewayEnvelopeShouldEnqueueForRenderDrain(const core::EventEnvelope& env) {
  if (env.Err) return false;
  return gatewayNarrativeBatchKey(env).second || gatewayTerminalBatchKey(env).second;
}

pendingRenderMsg clonePendingRenderMsg(const LogChunkMsg& chunk) {
  return chunk;
}

pendingRenderMsg clonePendingRenderMsg(const core::EventEnvelope& env) {
  // Terminal output goes through the bridge's clone. Every other envelope is copied whole.
  if (gatewayTerminalBatchKey(env).second) return cloneGatewayTerminalEnvelope(env);
  // Records hold their payloads by value, so the copy owns its narrative.
  return env;
}

bool mergePendingRenderEvent(pendingRenderEvent& item, const renderEventLane& lane,
                             const pendingRenderMsg& msg) {
  if (item.lane != lane) return false;
  if (auto* held = std::get_if<LogChunkMsg>(&item.msg)) {
    const auto* next = std::get_if<LogChunkMsg>(&msg);
    if (next == nullptr) return false;
    held->Chunk += next->Chunk;
    return true;
  }
  auto* held = std::get_if<core::EventEnvelope>(&item.msg);
  const auto* next = std::get_if<core::EventEnvelope>(&msg);
  if (held == nullptr || next == nullptr) return false;
  // The held item's terminal key decides the path. A held terminal item is never compared by
  // narrative key.
  if (const auto [key, ok] = gatewayTerminalBatchKey(*held); ok) {
    const auto [nextKey, nextOK] = gatewayTerminalBatchKey(*next);
    if (!nextOK || nextKey != key) return false;
    mergeGatewayTerminalEnvelope(*held, *next);
    return true;
  }
  const auto [key, ok] = gatewayNarrativeBatchKey(*held);
  if (!ok) return false;
  const auto [nextKey, nextOK] = gatewayNarrativeBatchKey(*next);
  if (!nextOK || nextKey != key) return false;
  mergeGatewayNarrativeEnvelope(*held, *next);
  return true;
}

}  // namespace nuvrel::tui::tuiapp
