// Least forms of pieces the frame calls whose full forms are built
// elsewhere; each goes when its full form lands.

#include <algorithm>

#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

// Least: an open prompt shows no help of its own on the hint row.
std::string Model::promptHintText() const {
  return "";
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
