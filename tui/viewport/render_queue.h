#pragma once
// The render queue: streamed output (answer and reasoning deltas, running
// terminal output, log text) held until the next drain tick, consecutive
// pieces of one stream merged into one message so that a burst costs one
// handler call per tick.

#include <variant>
#include <vector>

#include "gateway/core/event.h"
#include "tui/program/app_messages.h"
#include "tui/viewport/render_routing.h"

namespace nuvrel::tui::tuiapp {

// A held message: only these two kinds are ever held.
using pendingRenderMsg = std::variant<LogChunkMsg, gateway::core::EventEnvelope>;

struct pendingRenderEvent {
  renderEventLane lane;
  pendingRenderMsg msg;  // a private copy, merged into in place
};

// Held items in arrival order. Storage is kept across drains, so a steady
// stream does not allocate a new list every tick.
class pendingRenderEvents {
 public:
  bool hasAny() const { return !items_.empty(); }
  const std::vector<pendingRenderEvent>& items() const { return items_; }
  void reset() { items_.clear(); }
  // Merges into the last item when it continues the same stream, else
  // appends; only the last item is ever a merge target.
  void enqueue(const renderEventLane& lane, pendingRenderMsg msg);
  // Hands over the held items and leaves the queue empty; the list stays
  // valid until the next take.
  const std::vector<pendingRenderEvent>& take();

 private:
  std::vector<pendingRenderEvent> items_;
  std::vector<pendingRenderEvent> taken_;
};

// Whether an envelope may be held: no error, and a narrative or terminal
// batch key.
bool gatewayEnvelopeShouldEnqueueForRenderDrain(const gateway::core::EventEnvelope& env);
// The copy that is held; later merges never reach the sender's objects.
pendingRenderMsg clonePendingRenderMsg(const LogChunkMsg& chunk);
pendingRenderMsg clonePendingRenderMsg(const gateway::core::EventEnvelope& env);
// Folds `msg` into `item` when both are of `lane` and continue one stream:
// log text joined, terminal output by the bridge's merge, narrative deltas
// of equal keys joined with the later cursor and time.
bool mergePendingRenderEvent(pendingRenderEvent& item, const renderEventLane& lane,
                             const pendingRenderMsg& msg);

}  // namespace nuvrel::tui::tuiapp
