#pragma once
// The observation points that fill the render Diagnostics record, and its
// debug file. Pure over the record so they can be exercised without a model;
// the model calls them with its clock and configuration.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/time/duration.h"
#include "base/time/time.h"
#include "tui/program/diagnostics.h"

namespace nuvrel::tui::tuiapp {

// Frames that take this long or longer count as slow.
inline constexpr base::Duration kSlowFrame = std::chrono::milliseconds(40);
// The input latencies the p95 is taken over.
inline constexpr std::size_t kInputLatencyWindow = 128;
inline constexpr char kRenderDebugFileEnv[] = "NUVREL_TUI_RENDER_DEBUG_FILE";

// The element at floor((n-1)*p) of the sorted samples, p clamped to [0, 1];
// zero without samples. The input keeps its order.
base::Duration percentileDuration(const std::vector<base::Duration>& samples, double p);

// One routed message, counted by lane and by type name.
void observeRenderMessage(Diagnostics& d, std::string_view lane, std::string_view typeName);

// One push of lines into the viewport widget; a blank reason is "unknown".
void observeViewportSetContent(Diagnostics& d, const std::vector<std::string>& lines,
                               std::string_view reason);

// Key and paste arrivals not yet followed by a frame, and the latencies
// measured so far.
struct inputLatencyState {
  base::Time pendingAt{};
  std::vector<base::Duration> window{};  // oldest first
  std::uint64_t count = 0;
};

// Records an arrival of input at `now`.
void stampInputArrival(Diagnostics& d, inputLatencyState& s, base::Time now);

// The frame counters and timings of one composed frame, and the latency of
// the input it answers; stamps LastRenderAt with `now`.
void observeRenderFrame(Diagnostics& d, inputLatencyState& s, base::Duration duration,
                        std::int64_t bytes, std::string_view mode, base::Time now);

// The cost of a frame whose view took `view`, after `update` spent in
// updates since the frame before; call after observeRenderFrame.
void observeFrameCost(Diagnostics& d, base::Duration update, base::Duration view);

// The record as the debug file's JSON text: fields in declaration order,
// two-space indent, a final newline.
base::Result<std::string> encodeDiagnostics(const Diagnostics& d);

// The configured path trimmed, else the environment's value trimmed; empty
// when neither is set.
std::string diagnosticsDebugFilePath(std::string_view configured, std::string_view env);

// Rewrites the file at `path` with the record; a failure only counts in
// DiagnosticsDebugWriteErrors. Nothing happens for an empty path.
void writeDiagnosticsDebugFile(Diagnostics& d, const std::string& path);

}  // namespace nuvrel::tui::tuiapp
