// Least bodies of functions that other parts of the model own, so that the
// transcript code can call them until their full forms land.

#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

// Least form: nothing to flag, every sync re-renders the whole Document.
void Model::markViewportStructureDirty() {}

// Least form: following the tail exactly when the viewport is at its bottom.
void Model::refreshViewportFollowStateFromOffset() {
  viewport_follow_state_ = viewport_.AtBottom() ? 0 : 1;
  user_scrolled_up_ = viewport_follow_state_ != 0;
}

// Least form: counts the change; nothing caches the viewport view yet.
void Model::bumpViewportSelectionVersion() {
  ++viewport_selection_version_;
}

}  // namespace nuvrel::tui::tuiapp
