/*
 * Keeps the render Diagnostics record up to date from the model's observation calls and writes it
 * out as indented JSON text. Each observe function changes the record in place: it bumps counters,
 * sets last and max values, and folds running averages in whole nanoseconds. Input latency runs
 * from the arrival stamped by stampInputArrival to the next observeRenderFrame, and its p95 is
 * taken over a window of recent latencies held in inputLatencyState. observeFrameCost reads
 * d.Frames, so for each frame it must follow observeRenderFrame. writeDiagnosticsDebugFile encodes
 * the record and swaps it into place through a temporary file, and it counts a failure in the
 * record instead of returning it.
 */
#include "tui/viewport/render_diagnostics.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"

namespace nuvrel::tui::tuiapp {
namespace {

// These are the only two redraw mode names counted as full repaints; a non-blank mode of any other
// name counts as an incremental frame.
constexpr char kFullscreenMode[] = "fullscreen";
constexpr char kFullMode[] = "full";

// Averages are kept in whole nanoseconds, truncated as integer division does.
base::Duration runningMean(base::Duration mean, std::uint64_t before, base::Duration next) {
  // `before` is how many samples `mean` already covers. Example: a mean of 10ns over 2 samples and
  // a next value of 14ns give (20 + 14) / 3 = 11ns, with the .33 dropped.
  const auto n = static_cast<std::int64_t>(before);
  return base::Duration((mean.count() * n + next.count()) / (n + 1));
}

void observeInputLatency(Diagnostics& d, inputLatencyState& s, base::Time now) {
  // Without a pending arrival the frame answers no input, and no latency is recorded.
  if (s.pendingAt.IsZero()) return;
  const base::Duration latency = now.Sub(s.pendingAt);
  // Clearing the stamp makes the next frame without new input record nothing.
  s.pendingAt = base::Time();
  d.LastInputLatency = latency;
  // n is the count before this sample, and the post-increment leaves s.count at the new total.
  const std::uint64_t n = s.count++;
  // The first sample seeds the average. So does any sample that finds the average at exactly zero.
  // Every other sample is folded in with weight n.
  d.AvgInputLatency = (d.AvgInputLatency == base::Duration::zero() || n == 0)
                          ? latency
                          : runningMean(d.AvgInputLatency, n, latency);
  // Drops the oldest entries from the front so that the push below leaves at most
  // kInputLatencyWindow entries. At 128 entries, 128 - 127 = 1 entry is erased, and the push
  // brings the window back to 128.
  if (s.window.size() >= kInputLatencyWindow) {
    s.window.erase(s.window.begin(),
                   s.window.begin() +
                       static_cast<std::ptrdiff_t>(s.window.size() - (kInputLatencyWindow - 1)));
  }
  s.window.push_back(latency);
  // The p95 is recomputed over the whole window on every frame that answers input.
  d.P95InputLatency = percentileDuration(s.window, 0.95);
}

base::Json counterMapJson(const Diagnostics::CounterMap& map) {
  // An empty map still yields an empty JSON object, not null.
  base::Json obj = base::Json::object();
  for (const auto& [key, value] : map) obj[key] = value;
  return obj;
}

std::string timeJson(const base::Time& t) {
  // Timestamps are always formatted, with no special case for a zero time.
  return t.FormatRFC3339Nano();
}

// Write-and-rename without syncing: the file is rewritten after every frame
// of a diagnosis run, so readers must never see it torn, but a crash losing
// the last frame's numbers costs nothing worth an fsync per frame.
base::Status replaceWithoutSync(const std::string& path, const std::string& data) {
  // The pid and a process-wide counter give each call its own temporary name next to the target,
  // for example diag.json.tmp-4242-0, so overlapping writes never share a temporary.
  static std::atomic<std::uint64_t> seq{0};
  const std::string tmp =
      base::Sprintf("%s.tmp-%d-%d", path, static_cast<int>(::getpid()), seq.fetch_add(1));
  // On each failing step the temporary is removed, any failure of that removal is ignored, and the
  // step's own error is returned. The target is left as it was.
  if (base::Status st = base::WriteFile(tmp, data, 0600); !st) {
    (void)base::Remove(tmp);
    return st;
  }
  // Sets the mode explicitly, so the file is at 0600 before it takes the target's name.
  if (base::Status st = base::Chmod(tmp, 0600); !st) {
    (void)base::Remove(tmp);
    return st;
  }
  // The target changes only when this rename succeeds.
  if (base::Status st = base::Rename(tmp, path); !st) {
    (void)base::Remove(tmp);
    return st;
  }
  return {};
}

}  // namespace

base::Duration percentileDuration(const std::vector<base::Duration>& samples, double p) {
  // With no samples the result is zero and no vector is copied.
  if (samples.empty()) return base::Duration::zero();
  p = std::clamp(p, 0.0, 1.0);
  // Sorts a copy, so the caller's window keeps its oldest-first order.
  std::vector<base::Duration> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  const auto last = static_cast<std::int64_t>(sorted.size()) - 1;
  // The index is truncated toward zero. With 128 samples and p = 0.95, 127 * 0.95 = 120.65 gives
  // index 120. With 5 samples, 4 * 0.95 = 3.8 gives index 3, the fourth smallest.
  const auto index =
      std::clamp(static_cast<std::int64_t>(static_cast<double>(last) * p), std::int64_t{0}, last);
  return sorted[static_cast<std::size_t>(index)];
}

void observeRenderMessage(Diagnostics& d, std::string_view lane, std::string_view typeName) {
  // operator[] creates a zero counter on first sight of a lane or type name, so the maps only ever
  // grow.
  ++d.UpdateMessagesByLane[std::string(lane)];
  ++d.UpdateMessagesByType[std::string(typeName)];
}

void observeViewportSetContent(Diagnostics& d, const std::vector<std::string>& lines,
                               std::string_view reason) {
  // ViewportSetContentLines counts calls. LineCount and Bytes add up the lines pushed and their
  // sizes, with no separators counted.
  ++d.ViewportSetContentLines;
  d.ViewportSetContentLineCount += lines.size();
  for (const std::string& line : lines) d.ViewportSetContentBytes += line.size();
  // The reason is trimmed, so " resize " and "resize" share one counter.
  std::string key = base::TrimSpace(reason);
  if (key.empty()) key = "unknown";
  ++d.ViewportSetContentReason[key];
}

void stampInputArrival(Diagnostics& d, inputLatencyState& s, base::Time now) {
  // Overwrites any earlier pending arrival, so several keys before one frame are measured from the
  // latest of them.
  d.LastInputAt = now;
  s.pendingAt = now;
}

void observeRenderFrame(Diagnostics& d, inputLatencyState& s, base::Duration duration,
                        std::int64_t bytes, std::string_view mode, base::Time now) {
  // Frames is bumped first. The average below and observeFrameCost both rely on it already
  // counting this frame.
  ++d.Frames;
  d.LastFrameDuration = duration;
  // The mode is kept as given; only the two exact names are full repaints.
  d.RedrawMode = base::IsBlank(mode) ? std::string("incremental") : std::string(mode);
  if (d.RedrawMode == kFullscreenMode || d.RedrawMode == kFullMode) {
    ++d.FullRepaints;
  } else {
    ++d.IncrementalFrames;
  }
  // The bound is inclusive: a frame of exactly kSlowFrame is slow.
  if (duration >= kSlowFrame) ++d.SlowFrames;
  d.MaxFrameDuration = std::max(d.MaxFrameDuration, duration);
  d.AvgFrameDuration =
      d.Frames == 1 ? duration : runningMean(d.AvgFrameDuration, d.Frames - 1, duration);
  // A zero or negative byte count leaves the byte totals alone, but the frame is still counted
  // above.
  if (bytes > 0) {
    const auto b = static_cast<std::uint64_t>(bytes);
    d.RenderBytes += b;
    d.PeakFrameBytes = std::max(d.PeakFrameBytes, b);
  }
  // Latency is measured at this frame's `now`, before LastRenderAt is stamped with the same time.
  observeInputLatency(d, s, now);
  d.LastRenderAt = now;
}

void observeFrameCost(Diagnostics& d, base::Duration update, base::Duration view) {
  const base::Duration cost = update + view;
  d.LastUpdateDuration = update;
  d.LastFrameCost = cost;
  d.MaxFrameCost = std::max(d.MaxFrameCost, cost);
  // While Frames is 0 or 1 the cost replaces the average. After that it is folded in with the same
  // weight as the frame duration. Example: at Frames 3, a mean of 6ms and a cost of 9ms give (12 +
  // 9) / 3 = 7ms.
  d.AvgFrameCost = d.Frames <= 1 ? cost : runningMean(d.AvgFrameCost, d.Frames - 1, cost);
}

base::Result<std::string> encodeDiagnostics(const Diagnostics& d) {
  base::Json obj = base::Json::object();
  obj["Frames"] = d.Frames;
  obj["IncrementalFrames"] = d.IncrementalFrames;
  obj["FullRepaints"] = d.FullRepaints;
  obj["SlowFrames"] = d.SlowFrames;
  // Durations are written as their raw integer count, and timestamps as strings.
  obj["LastFrameDuration"] = d.LastFrameDuration.count();
  obj["AvgFrameDuration"] = d.AvgFrameDuration.count();
  obj["MaxFrameDuration"] = d.MaxFrameDuration.count();
  obj["LastUpdateDuration"] = d.LastUpdateDuration.count();
  obj["LastFrameCost"] = d.LastFrameCost.count();
  obj["AvgFrameCost"] = d.AvgFrameCost.count();
  obj["MaxFrameCost"] = d.MaxFrameCost.count();
  obj["RenderBytes"] = d.RenderBytes;
  obj["PeakFrameBytes"] = d.PeakFrameBytes;
  obj["ViewportFullSyncs"] = d.ViewportFullSyncs;
  obj["ViewportIncrementalSyncs"] = d.ViewportIncrementalSyncs;
  obj["ViewportQueuedSyncs"] = d.ViewportQueuedSyncs;
  obj["ViewportSkippedSyncs"] = d.ViewportSkippedSyncs;
  obj["ViewportSetContentLines"] = d.ViewportSetContentLines;
  obj["ViewportSetContentLineCount"] = d.ViewportSetContentLineCount;
  obj["ViewportSetContentBytes"] = d.ViewportSetContentBytes;
  obj["SelectionVisibleRenders"] = d.SelectionVisibleRenders;
  obj["UpdateMessagesByLane"] = counterMapJson(d.UpdateMessagesByLane);
  obj["UpdateMessagesByType"] = counterMapJson(d.UpdateMessagesByType);
  obj["ViewportSetContentReason"] = counterMapJson(d.ViewportSetContentReason);
  obj["BlockRenderCallsByKind"] = counterMapJson(d.BlockRenderCallsByKind);
  obj["StreamSmoothingFlushReason"] = counterMapJson(d.StreamSmoothingFlushReason);
  obj["MarkdownRenderCalls"] = d.MarkdownRenderCalls;
  obj["InlineMarkdownCalls"] = d.InlineMarkdownCalls;
  obj["DriverStatusCalls"] = d.DriverStatusCalls;
  obj["RunningTickerAnimatedRenders"] = d.RunningTickerAnimatedRenders;
  obj["RunningTickerStaticRenders"] = d.RunningTickerStaticRenders;
  obj["RunningTickerStyleCacheMisses"] = d.RunningTickerStyleCacheMisses;
  obj["DiagnosticsDebugWriteErrors"] = d.DiagnosticsDebugWriteErrors;
  obj["ProgramSendsAfterClose"] = d.ProgramSendsAfterClose;
  obj["LastRenderAt"] = timeJson(d.LastRenderAt);
  obj["LastInputAt"] = timeJson(d.LastInputAt);
  obj["LastInputLatency"] = d.LastInputLatency.count();
  obj["AvgInputLatency"] = d.AvgInputLatency.count();
  obj["P95InputLatency"] = d.P95InputLatency.count();
  obj["LastMentionLatency"] = d.LastMentionLatency.count();
  obj["RedrawMode"] = d.RedrawMode;
  base::Result<std::string> text = base::MarshalIndent(obj, "", "  ");
  // A marshal failure is passed on as it is. Only successful text gains the trailing newline.
  if (!text) return text;
  return *text + "\n";
}

std::string diagnosticsDebugFilePath(std::string_view configured, std::string_view env) {
  // A configured path wins over the environment. A configured value of only whitespace counts as
  // unset.
  std::string path = base::TrimSpace(configured);
  if (path.empty()) path = base::TrimSpace(env);
  return path;
}

void writeDiagnosticsDebugFile(Diagnostics& d, const std::string& path) {
  // An empty path skips even the encoding, so a run without a debug file pays nothing per frame.
  if (path.empty()) return;
  base::Result<std::string> text = encodeDiagnostics(d);
  // An encoding failure and a write failure bump the same counter. The new count shows in the file
  // only on the next successful write.
  if (!text || !replaceWithoutSync(path, *text)) ++d.DiagnosticsDebugWriteErrors;
}

}  // namespace nuvrel::tui::tuiapp
