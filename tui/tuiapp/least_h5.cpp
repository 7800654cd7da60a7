// Least forms of functions other parts of the shell own, so the keyboard
// dispatcher can call them now; each goes when its owner's full form lands.

#include <chrono>

#include "base/text/text.h"
#include "tui/tuiapp/connect_wizard.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;
using base::term::Msg;

// Least: the scrollbar shows for 900 ms from now; no redraw timer.
Cmd Model::touchViewportScrollbar() {
  viewport_scrollbar_visible_until_ = options_.clock->Now().Add(std::chrono::milliseconds(900));
  return {};
}

}  // namespace nuvrel::tui::tuiapp
