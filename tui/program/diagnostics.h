#pragma once
// Counters and timings of the terminal UI's rendering, kept by the model and
// written as a debug file; field order is the file's key order.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "base/time/time.h"

namespace nuvrel::tui::tuiapp {

struct Diagnostics {
  using Counter = std::uint64_t;
  using Duration = std::chrono::nanoseconds;
  using CounterMap = std::map<std::string, Counter>;

  Counter Frames = 0;
  Counter IncrementalFrames = 0;
  Counter FullRepaints = 0;
  Counter SlowFrames = 0;
  Duration LastFrameDuration{};
  Duration AvgFrameDuration{};
  Duration MaxFrameDuration{};
  // The frame durations above time the view alone. What a user waits for
  // also holds the updates since the frame before (messages, ticks and the
  // viewport syncs they run): that time, and the frame's whole cost.
  Duration LastUpdateDuration{};
  Duration LastFrameCost{};
  Duration AvgFrameCost{};
  Duration MaxFrameCost{};
  Counter RenderBytes = 0;
  Counter PeakFrameBytes = 0;
  Counter ViewportFullSyncs = 0;
  Counter ViewportIncrementalSyncs = 0;
  Counter ViewportQueuedSyncs = 0;
  Counter ViewportSkippedSyncs = 0;
  Counter ViewportSetContentLines = 0;
  Counter ViewportSetContentLineCount = 0;
  Counter ViewportSetContentBytes = 0;
  Counter SelectionVisibleRenders = 0;
  CounterMap UpdateMessagesByLane{};
  CounterMap UpdateMessagesByType{};
  CounterMap ViewportSetContentReason{};
  CounterMap BlockRenderCallsByKind{};
  CounterMap StreamSmoothingFlushReason{};  // reserved; stays empty
  Counter MarkdownRenderCalls = 0;
  Counter InlineMarkdownCalls = 0;
  Counter DriverStatusCalls = 0;
  Counter RunningTickerAnimatedRenders = 0;
  Counter RunningTickerStaticRenders = 0;
  Counter RunningTickerStyleCacheMisses = 0;
  Counter DiagnosticsDebugWriteErrors = 0;
  Counter ProgramSendsAfterClose = 0;
  base::Time LastRenderAt{};
  base::Time LastInputAt{};
  Duration LastInputLatency{};
  Duration AvgInputLatency{};
  Duration P95InputLatency{};
  Duration LastMentionLatency{};
  std::string RedrawMode = "fullscreen";
};

}  // namespace nuvrel::tui::tuiapp
