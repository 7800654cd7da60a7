#pragma once
// The live-output forwarders one turn started. A tool that ended within the
// turn still has its last output and its final envelope on its own
// forwarder; they belong to the turn, so the turn's end waits for that
// forwarder before the run's result goes out. A task that keeps running
// after the turn is not waited for: its output is no longer the turn's.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/sync/latch.h"
#include "gateway/core/event.h"

namespace nuvrel::tui::tuiapp {

// How long the end of a turn waits, at most, for the forwarders of the
// tools that ended in it. A finished task's stream closes within one poll;
// the bound only keeps a stream that never closes from holding the run.
inline constexpr auto kEndedStreamWait = std::chrono::seconds(5);

class turnStreamForwarders {
 public:
  // Remembers the forwarder started for `running` (a running tool's result)
  // and the latch it sets when it has sent its last envelope; a null latch
  // (nothing started) is ignored.
  void started(const gateway::core::EventEnvelope& running, std::shared_ptr<base::Latch> done);
  // A result of the turn that says a tool call or task is no longer running
  // marks the forwarders of that call or task as ended.
  void observe(const gateway::core::EventEnvelope& env);
  // Waits until every forwarder marked ended is done, `ctx` ends or `bound`
  // passes; true when all of them are done.
  bool waitEnded(const base::Context& ctx, std::chrono::nanoseconds bound) const;

 private:
  struct forwarder {
    std::string call_id;
    std::string task_id;
    std::shared_ptr<base::Latch> done;
    bool ended = false;
  };
  std::vector<forwarder> forwarders_;
};

}  // namespace nuvrel::tui::tuiapp
