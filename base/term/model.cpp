/*
 * Each helper wraps a request in a Cmd that answers with a message for the loop to act on.
 */
#include "base/term/model.h"

#include <algorithm>

namespace nuvrel::base::term {

Cmd Batch(std::vector<Cmd> cmds) {
  // Empty members are dropped; with none left, the result is an empty Cmd.
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return nullptr;
  return [cmds = std::move(cmds)]() -> Msg { return BatchMsg{cmds}; };
}

Cmd Tick(Duration after, std::function<Msg(Time)> fire) {
  return [after, fire = std::move(fire)]() -> Msg { return TickMsg{after, fire}; };
}

Cmd Quit() {
  return []() -> Msg { return QuitMsg{}; };
}

Cmd RequestBackgroundColor() {
  return []() -> Msg { return BackgroundColorRequestMsg{}; };
}

}  // namespace nuvrel::base::term
