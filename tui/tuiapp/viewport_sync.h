#pragma once
// When the viewport's lines are brought up to date: the request, deferral
// and tick state of the model, and the small pure rules it uses.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/time/duration.h"
#include "base/time/time.h"

namespace nuvrel::tui::tuiapp {

struct viewportSyncState {
  // Blocks whose rendering may have changed since the last sync.
  std::set<std::string> dirtyViewportBlocks;
  // The block list itself changed; only a full sync clears it.
  bool viewportStructureDirty = false;
  std::uint64_t viewportContentVersion = 0;
  std::uint64_t lastViewportContentVersion = 0;
  std::uint64_t viewportSelectionVersion = 0;
  // The styled lines differ from those last handed to the widget; set by
  // whatever changes them, so no push needs to hash every line.
  bool linesChanged = false;
  std::string lastViewportStreamLine;
  int viewportSyncDepth = 0;
  bool viewportDirty = false;  // a sync was asked for inside a deferred section
  bool viewportSyncPending = false;
  bool viewportSyncTickScheduled = false;
  bool offscreenViewportDirty = false;
  bool offscreenViewportTickScheduled = false;
  base::Time offscreenViewportSyncAt{};  // the zero time: none due
};

// The running ticker reads how long the last push into the widget took.
struct streamPlaybackState {
  base::Duration LastFrameRenderCost{};
};

// How often a deferred sync is looked at again: five ticks, between 80 and
// 160 ms.
base::Duration offscreenViewportSyncInterval(base::Duration tick);

// The rows a rendered prompt modal takes: none when it is blank once its
// escape sequences are gone, else its line count.
int promptModalRows(std::string_view rendered);

}  // namespace nuvrel::tui::tuiapp
