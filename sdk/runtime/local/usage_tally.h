#pragma once
// A session's context usage kept between reads: the status line asks for it
// every second or so, on sessions of any length.

#include <cstdint>
#include <memory>
#include <vector>

#include "sdk/compact/compact.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::runtime::local {

// ComputeUsageSnapshot of a session's stored events with no pending events,
// kept as the history grows: a count of the history counted last folds only
// the events stored since, and one with nothing new reads none. Not safe for
// concurrent use.
class UsageTally {
 public:
  UsageTally();
  ~UsageTally();
  UsageTally(UsageTally&&) noexcept;
  UsageTally& operator=(UsageTally&&) noexcept;

  // The usage of `events`, the stored events of `ref`, in `window` tokens
  // (the configured default when below 1).
  compact::UsageSnapshot Count(const session::SessionRef& ref,
                               const std::vector<session::SharedEvent>& events,
                               std::int64_t window, const CompactionConfig& config);

 private:
  struct fold;
  std::unique_ptr<fold> fold_;
};

}  // namespace nuvrel::sdk::runtime::local
