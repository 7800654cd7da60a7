// Least forms of functions other work owns; each goes when its full form lands.

#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

// Least form: no drawer is drawn yet, so it takes no rows.
int Model::primaryDrawerHeight() const {
  return 0;
}

}  // namespace nuvrel::tui::tuiapp
