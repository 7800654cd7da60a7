// Least forms of pieces the frame calls whose full forms are built
// elsewhere; each goes when its full form lands.

#include <algorithm>

#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

// Least: the spinner and the current tip.
std::string Model::buildRunningHintText() const {
  const auto& tips = runningTips();
  const std::string& tip = tips[static_cast<std::size_t>(running_tip_) % tips.size()];
  return spinner_.View() + " " + theme_.HelpHintTextStyle().Render(tip);
}

}  // namespace nuvrel::tui::tuiapp
