/*
 * Builds the shell's one-shot Tick commands, each turning its firing into one message for the
 * update loop, and merges the commands from several steps into one.
 */
#include "tui/program/timers.h"

#include <utility>

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;
using base::term::Msg;

Cmd frameTickCmd(frameTickKind kind, base::Duration interval) {
  // A zero or negative interval falls back to one 60 Hz frame of 16 ms.
  if (interval <= base::Duration::zero()) interval = kDefaultFrameInterval;
  return base::term::Tick(interval, [kind = std::move(kind)](base::Time at) {
    return Msg(frameTickMsg{at, kind});
  });
}

Cmd clearHintLaterCmd(std::uint64_t id, base::Duration delay) {
  if (id == 0 || delay <= base::Duration::zero()) return {};
  return base::term::Tick(delay, [id](base::Time) { return Msg(clearHintMsg{id}); });
}

Cmd expireCtrlCCmd(base::Time armedAt, std::uint64_t seq) {
  if (armedAt.IsZero()) return {};
  return base::term::Tick(kCtrlCWindow, [armedAt, seq](base::Time) {
    return Msg(ctrlCExpireMsg{armedAt, seq});
  });
}

Cmd combineCmds(std::vector<Cmd> cmds) {
  // Absent commands are dropped first, so one real command among two empty ones is returned
  // unbatched.
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return {};
  if (cmds.size() == 1) return std::move(cmds.front());
  return base::term::Batch(std::move(cmds));
}

}  // namespace nuvrel::tui::tuiapp
