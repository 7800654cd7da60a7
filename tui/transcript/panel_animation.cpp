// The collapse of an inline sub-agent panel, step by step.

#include "tui/transcript/panel_animation.h"

#include <cstdint>
#include <utility>

namespace nuvrel::tui::tuiapp {

namespace {

// Each field points into the caller's state; if any is null, both entry points leave everything
// untouched.
bool collapseFieldsMissing(const inlineCollapseFields& f) {
  return f.at == nullptr || f.from == nullptr || f.duration == nullptr || f.visible == nullptr;
}

// A zero time means no clock was supplied and falls back to the system clock.
Time orSystemNow(Time now) {
  return now == Time{} ? std::chrono::system_clock::now() : now;
}

void stopCollapse(const inlineCollapseFields& f) {
  *f.at = Time{};
  *f.from = Time{};
  *f.visible = 0;
}

}  // namespace

// The start is set to base plus the delay, never earlier than now. Clearing from makes
// advanceInlineCollapse wait for that start before shrinking.
void scheduleInlineCollapse(inlineCollapseFields f, Time base, int lines, Time now) {
  if (collapseFieldsMissing(f)) return;
  now = orSystemNow(now);
  if (f.duration->count() < 1) *f.duration = kInlineCollapseDuration;
  const Time at = base + kInlineCollapseDelay;
  *f.at = at < now ? now : at;
  *f.from = Time{};
  if (lines > 0) *f.visible = lines;
}

bool advanceInlineCollapse(inlineCollapseFields f, bool* expanded, int lines, Time now) {
  if (collapseFieldsMissing(f) || expanded == nullptr) return false;
  if (*f.at == Time{} && *f.from == Time{}) return false;
  // Closed by other means: the collapse has nothing left to do.
  if (!*expanded) {
    stopCollapse(f);
    return false;
  }
  now = orSystemNow(now);
  if (*f.from == Time{}) {
    if (now < *f.at) return false;
    *f.from = now;
    if (f.duration->count() < 1) *f.duration = kInlineCollapseDuration;
    if (lines > 0) *f.visible = lines;
    return true;
  }
  const std::int64_t total = std::chrono::nanoseconds(*f.duration).count();
  if (total <= 0 || now >= *f.from + *f.duration) {
    *expanded = false;
    stopCollapse(f);
    return true;
  }
  const std::int64_t elapsed = std::chrono::nanoseconds(now - *f.from).count();
  // Rows shrink with the remaining time, rounded up: with 10 lines and 30% of the duration gone, 7
  // rows remain. The floor of 1 keeps a row until the end, and an unchanged count reports no
  // redraw.
  std::int64_t rows = ((total - elapsed) * lines + total - 1) / total;
  if (rows < 1) rows = 1;
  if (rows == *f.visible) return false;
  *f.visible = static_cast<int>(rows);
  return true;
}

}  // namespace nuvrel::tui::tuiapp
