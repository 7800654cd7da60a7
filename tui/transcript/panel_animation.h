#pragma once
// The collapse of an inline sub-agent panel once its sub-agent has ended:
// a pause after the start, then the preview shrinks row by row and closes.

#include <chrono>

#include "tui/blocks/blocks.h"

namespace nuvrel::tui::tuiapp {

// A short-lived sub-agent stays readable this long after its start.
inline constexpr std::chrono::milliseconds kInlineCollapseDelay{600};
inline constexpr std::chrono::milliseconds kInlineCollapseDuration{180};

// The collapse fields of one panel; a missing one makes every step a no-op.
struct inlineCollapseFields {
  Time* at = nullptr;    // when the shrinking may begin
  Time* from = nullptr;  // when it did begin
  std::chrono::milliseconds* duration = nullptr;
  int* visible = nullptr;  // rows shown while shrinking; 0 when not
};

// Schedules the shrinking for max(base + delay, now); `lines` rows show until
// it begins. An unset `now` reads the system clock.
void scheduleInlineCollapse(inlineCollapseFields f, Time base, int lines, Time now);

// Moves one collapse forward to `now`; reports whether the panel's rows or
// its open state changed. The rows left are the remaining share of the
// duration times `lines`, rounded up, at least 1; once the time is up the
// panel closes.
bool advanceInlineCollapse(inlineCollapseFields f, bool* expanded, int lines, Time now);

}  // namespace nuvrel::tui::tuiapp
