// Least bodies of functions that other parts of the model own, so that the
// transcript code can call them until their full forms land.

#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

// Least form: counts the change; nothing caches the viewport view yet.
void Model::bumpViewportSelectionVersion() {
  ++viewport_sync_.viewportSelectionVersion;
}

}  // namespace nuvrel::tui::tuiapp
