#pragma once
// The runtime New returns: fixed at construction, so it takes no lock.

#include <map>
#include <memory>

#include "sdk/sandbox/sandbox.h"

namespace nuvrel::sdk::sandbox {

// `host` is always present, `sandbox` may be null; `backends` holds both under
// their names.
std::shared_ptr<Runtime> NewCompositeRuntime(std::shared_ptr<Runtime> host,
                                             std::shared_ptr<Runtime> sandbox,
                                             sandbox::Status status,
                                             std::map<Backend, std::shared_ptr<Runtime>> backends);

}  // namespace nuvrel::sdk::sandbox
