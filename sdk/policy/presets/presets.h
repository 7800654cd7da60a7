#pragma once
// The policy the system ships: a registry with the modes "auto-review" and
// "manual". Both apply one decision table and differ only in the mode word of
// two denial texts; who answers their approval requests is decided outside.

#include <memory>

#include "base/errors/errors.h"
#include "sdk/policy/policy.h"

namespace nuvrel::sdk::policy::presets {

// "auto-review", then "manual".
base::Result<std::shared_ptr<MemoryRegistry>> NewRegistry();

NamedMode AutoReviewMode();
NamedMode ManualMode();

}  // namespace nuvrel::sdk::policy::presets
