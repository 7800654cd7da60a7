// Least forms of functions other work owns; each goes when its full form lands.

#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

// Least form: no drawer is drawn yet, so it takes no rows.
int Model::primaryDrawerHeight() const {
  return 0;
}

// Least form: the prompt modal is not drawn yet.
std::string Model::renderPromptModal() const {
  return "";
}

}  // namespace nuvrel::tui::tuiapp
