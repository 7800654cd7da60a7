// When and how the viewport's lines follow the transcript: requests, their
// deferral while the user reads older lines or selects, the ticks that run
// them, and the sync itself (nothing, the changed blocks, or everything).

#include "tui/tuiapp/viewport_sync.h"

#include <algorithm>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/program/app_config.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;

// A 16 ms tick gives 80 ms, a 20 ms tick 100 ms, and a 40 ms tick's 200 ms is cut to 160 ms.
base::Duration offscreenViewportSyncInterval(base::Duration tick) {
  return std::clamp<base::Duration>(5 * tick, std::chrono::milliseconds(80),
                                    std::chrono::milliseconds(160));
}

// Ids are trimmed and blank ones dropped; the set folds repeated marks of one block into one
// entry, which the next completed sync clears.
void Model::markViewportBlockDirty(std::string_view id) {
  std::string trimmed = base::TrimSpace(id);
  if (trimmed.empty()) return;
  viewport_sync_.dirtyViewportBlocks.insert(std::move(trimmed));
}

// A sync checks this flag before it tries any partial update, so setting it forces a full rebuild.
void Model::markViewportStructureDirty() {
  viewport_sync_.viewportStructureDirty = true;
}

// Any drag, a selection with distinct ends, or any nonzero follow state defers the sync, not only
// the scrolled-away state 1.
bool Model::shouldDeferStreamViewportSync() const {
  return selecting_ || input_selecting_ || fixed_selecting_ || hasSelectionRange() ||
         viewport_follow_state_ != 0;
}

void Model::deferViewportSyncOffscreen() {
  viewport_sync_.offscreenViewportDirty = true;
  // A stream of requests must not push the due time back.
  if (viewport_sync_.offscreenViewportSyncAt.IsZero()) {
    viewport_sync_.offscreenViewportSyncAt = options_.clock->Now().Add(
        offscreenViewportSyncInterval(resolvedStreamSettings(cfg_).TickInterval));
  }
}

// An undeferred request goes to the frame tick, a deferred one to the offscreen tick; either
// returns an empty command when its tick is already out, so a burst of requests in one frame
// starts one tick.
Cmd Model::requestStreamViewportSync() {
  if (!shouldDeferStreamViewportSync()) {
    viewport_sync_.viewportSyncPending = true;
    return ensureViewportSyncTick();
  }
  deferViewportSyncOffscreen();
  return ensureOffscreenViewportTick();
}

// Each tick started here is counted once in ViewportQueuedSyncs; the scheduled flag is what keeps
// a second request from starting another.
Cmd Model::ensureViewportSyncTick() {
  viewportSyncState& st = viewport_sync_;
  if (!st.viewportSyncPending || st.viewportSyncTickScheduled) return {};
  st.viewportSyncTickScheduled = true;
  ++diag_.ViewportQueuedSyncs;
  return frameTickCmd(kFrameViewportSync, resolvedStreamSettings(cfg_).TickInterval);
}

Cmd Model::ensureOffscreenViewportTick() {
  viewportSyncState& st = viewport_sync_;
  if (!st.offscreenViewportDirty || st.offscreenViewportTickScheduled) return {};
  st.offscreenViewportTickScheduled = true;
  // The wait is measured to the fixed due time, so later requests neither delay nor repeat the
  // tick; an overdue time still waits 1 ms rather than zero or a negative span.
  base::Duration wait = st.offscreenViewportSyncAt.Sub(options_.clock->Now());
  if (wait <= base::Duration::zero()) wait = std::chrono::milliseconds(1);
  return frameTickCmd(kFrameOffscreen, wait);
}

// Runs on the frame tick: the pending mark is taken first, and if deferral began since the
// request, for example a selection drag, the work moves to the offscreen path instead of being
// lost.
Cmd Model::flushPendingViewportSync() {
  if (!viewport_sync_.viewportSyncPending) return {};
  viewport_sync_.viewportSyncPending = false;
  if (!shouldDeferStreamViewportSync()) {
    syncViewportContent();
    return {};
  }
  deferViewportSyncOffscreen();
  return ensureOffscreenViewportTick();
}

// Runs on the offscreen tick; when a direct sync has already taken the work, it only clears the
// due time and starts no further tick.
Cmd Model::flushPendingOffscreenViewportSync(base::Time tickAt) {
  viewportSyncState& st = viewport_sync_;
  if (!st.offscreenViewportDirty) {
    st.offscreenViewportSyncAt = base::Time();
    return {};
  }
  if (tickAt.IsZero()) tickAt = options_.clock->Now();
  // With a 16 ms tick the first check falls at 80 ms; if the user is still away it is counted as
  // skipped and re-armed for 160 ms, and so on.
  if (shouldDeferStreamViewportSync()) {
    // The view keeps what it shows; the request is looked at again later.
    st.offscreenViewportSyncAt =
        tickAt.Add(offscreenViewportSyncInterval(resolvedStreamSettings(cfg_).TickInterval));
    ++diag_.ViewportSkippedSyncs;
    return ensureOffscreenViewportTick();
  }
  syncViewportContent();
  return {};
}

void Model::beginDeferredViewportSync() {
  ++viewport_sync_.viewportSyncDepth;
}

// Extra ends at depth zero are ignored; only the outermost end syncs, and only if a sync was asked
// for inside the section.
void Model::endDeferredViewportSync() {
  viewportSyncState& st = viewport_sync_;
  if (st.viewportSyncDepth <= 0) return;
  if (--st.viewportSyncDepth > 0 || !st.viewportDirty) return;
  st.viewportDirty = false;
  syncViewportContent();
}

// Inside a deferred section this only notes that a sync is owed. Otherwise it clears every pending
// and offscreen mark first, because this sync covers them, so a tick already scheduled finds
// nothing to do.
void Model::syncViewportContent() {
  viewportSyncState& st = viewport_sync_;
  if (st.viewportSyncDepth > 0) {
    st.viewportDirty = true;
    return;
  }
  st.viewportSyncPending = false;
  st.offscreenViewportDirty = false;
  st.offscreenViewportTickScheduled = false;
  st.offscreenViewportSyncAt = base::Time();

  const BlockRenderContext ctx = blockRenderContext(std::max(viewport_.width(), 1));
  std::string key = viewportRenderContextKey(ctx);
  // The fast path applies when no block, structure or render context changed and the cache still
  // matches the document, so only the streaming tail line can differ.
  bool incremental = false;
  if (st.dirtyViewportBlocks.empty() && !st.viewportStructureDirty &&
      key == viewport_cache_.lastViewportRenderContextKey &&
      viewportRenderCacheMatchesDocument(ctx)) {
    // Nothing changed at all: the version stays put and nothing is pushed or scrolled.
    if (stream_line_ == st.lastViewportStreamLine) return;
    replaceViewportStreamLines(ctx);
    incremental = true;
  } else {
    // A false result means the dirty entries could not be patched in place, which falls through to
    // the full rebuild below.
    incremental = syncDirtyViewportRenderEntries(ctx);
  }
  if (incremental) {
    ++diag_.ViewportIncrementalSyncs;
  } else {
    rebuildViewportRenderCache(ctx);
    rebuildViewportLineCaches(ctx);
    st.viewportStructureDirty = false;
    ++diag_.ViewportFullSyncs;
  }
  viewport_cache_.lastViewportRenderContextKey = std::move(key);
  st.dirtyViewportBlocks.clear();
  // The version bump is what makes renderViewportContent consider a push.
  ++st.viewportContentVersion;
  st.lastViewportStreamLine = stream_line_;
  renderViewportContent(incremental ? "incremental_sync" : "full_sync");
}

// The widget gets new lines only when the version moved and the lines really differ, and clearing
// the view key then makes the frame redraw. A following view is pinned to the bottom on every
// call, and the call's duration is stored for the ticker.
void Model::renderViewportContent(std::string_view reason) {
  const base::Time start = options_.clock->Now();
  viewportSyncState& st = viewport_sync_;
  if (st.viewportContentVersion != st.lastViewportContentVersion) {
    // Lines equal to those the widget holds are not pushed again, and the
    // frame keeps its cached view of them.
    if (st.linesChanged) {
      const auto& lines = viewport_cache_.viewportStyledLines;
      observeViewportSetContent(diag_, lines, reason);
      // The widget reads the cache in place (no copy of every line); the
      // cache changes only inside a sync, which always ends here.
      viewport_.SetSharedLines(
          std::shared_ptr<const std::vector<std::string>>(std::shared_ptr<void>(), &lines));
      st.linesChanged = false;
      last_viewport_view_key_.clear();
    }
    st.lastViewportContentVersion = st.viewportContentVersion;
  }
  // A reader scrolled away, or in any nonzero follow state, keeps the current offset.
  if (viewport_follow_state_ == 0) viewport_.GotoBottom();
  stream_playback_.LastFrameRenderCost = options_.clock->Now().Sub(start);
}

}  // namespace nuvrel::tui::tuiapp
