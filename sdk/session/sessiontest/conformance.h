#pragma once
// Tests every session Service implementation must pass. An implementation's
// test file registers them once, from a namespace-scope initializer:
//
//   const bool registered = [] {
//     sessiontest::RegisterServiceConformance("FileStore", [](auto clock) { ... });
//     return true;
//   }();

#include <functional>
#include <memory>
#include <string>

#include "base/time/clock.h"
#include "sdk/session/service.h"

namespace nuvrel::sdk::session::sessiontest {

// Builds a fresh service holding no sessions that reads the time from `clock`.
// Whatever else it needs (a temporary directory, say) must live as long as the
// returned pointer.
using ServiceFactory = std::function<std::shared_ptr<Service>(std::shared_ptr<base::Clock> clock)>;

// Registers the suite with GoogleTest as "<suite_name>.<case>" tests. Call it
// before RUN_ALL_TESTS.
void RegisterServiceConformance(const std::string& suite_name, ServiceFactory factory);

}  // namespace nuvrel::sdk::session::sessiontest
