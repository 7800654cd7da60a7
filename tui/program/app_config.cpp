/*
 * Turns a Config's stream fields into StreamSettings, putting a fixed default in place of each
 * value that is zero or negative.
 */
#include "tui/program/app_config.h"

namespace nuvrel::tui::tuiapp {

namespace {

template <typename T>
T orDefault(T value, T fallback) {
  // Any value not above T's zero value picks the fallback, so a StreamNormalCPS of -1 gives 68.0
  // and a StreamTickInterval of 0 gives 16 ms.
  return value > T{} ? value : fallback;
}

}  // namespace

StreamSettings resolvedStreamSettings(const Config& cfg) {
  using std::chrono::milliseconds;
  StreamSettings s;
  s.TickInterval = orDefault<base::Duration>(cfg.StreamTickInterval, milliseconds(16));
  s.WarmDelay = orDefault<base::Duration>(cfg.StreamWarmDelay, milliseconds(40));
  s.NormalCPS = orDefault(cfg.StreamNormalCPS, 68.0);
  s.CatchupCPS = orDefault(cfg.StreamCatchupCPS, 128.0);
  s.TargetLag = orDefault<base::Duration>(cfg.StreamTargetLag, milliseconds(160));
  s.NormalMaxTick = orDefault(cfg.StreamNormalMaxTick, 5);
  s.CatchupMaxTick = orDefault(cfg.StreamCatchupMaxTick, 12);
  return s;
}

}  // namespace nuvrel::tui::tuiapp
