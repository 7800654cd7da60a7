// Least forms of functions the render router calls whose owners have not
// landed yet; each is replaced by its owner's full form.

#include "base/text/text.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;

// Least form: syncs now when a sync is pending and not deferred, else asks
// for another sync tick.
Cmd Model::flushPendingViewportSync() {
  if (!viewport_sync_pending_) return {};
  if (shouldDeferStreamViewportSync()) return requestStreamViewportSync();
  viewport_sync_pending_ = false;
  syncViewportContent();
  return {};
}

// Least form: no offscreen sync is ever deferred, so there is nothing to do.
Cmd Model::flushPendingOffscreenViewportSync(base::Time) {
  return {};
}

// Least form: syncs run as they are asked for.
void Model::beginDeferredViewportSync() {}

// Least form: nothing was deferred.
void Model::endDeferredViewportSync() {}

// Least form: sets the viewport's height from the layout and re-syncs when it changed.
void Model::ensureViewportLayout() {
  const int h = computeLayout().first;
  if (h == viewport_.height()) return;
  viewport_.SetHeight(h);
  syncViewportContent();
}

// Least form: the events are not shown yet.
Cmd Model::applyTranscriptEvents(const std::vector<TranscriptEvent>&) {
  return {};
}

}  // namespace nuvrel::tui::tuiapp
