// Least forms of pieces the frame calls whose full forms are built
// elsewhere; each goes when its full form lands.

#include <algorithm>

#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

// Least: an open prompt shows no help of its own on the hint row.
std::string Model::promptHintText() const {
  return "";
}

// Least: the spinner and the current tip.
std::string Model::buildRunningHintText() const {
  const auto& tips = runningTips();
  const std::string& tip = tips[static_cast<std::size_t>(running_tip_) % tips.size()];
  return spinner_.View() + " " + theme_.HelpHintTextStyle().Render(tip);
}

// Least: the prompt modal is not drawn.
std::string Model::renderPromptModal() const {
  return "";
}

// Least: the completion list is not drawn.
std::string Model::renderInputOverlay() const {
  return "";
}

// Least: the command palette is not drawn.
std::string Model::renderPaletteOverlay() const {
  return "";
}

}  // namespace nuvrel::tui::tuiapp
