#pragma once
// The runtime New returns: fixed at construction, so it takes no lock.

#include <map>
#include <memory>

#include "sdk/sandbox/sandbox.h"

namespace nuvrel::sdk::sandbox {

// `host` is always present, `sandbox` may be null; `backends` holds both under
// their names. `config` is the normalised configuration the backends were
// built with: when an automatic request fell back to the host, the file
// systems of sandbox-routed calls are checked against its path policy.
std::shared_ptr<Runtime> NewCompositeRuntime(std::shared_ptr<Runtime> host,
                                             std::shared_ptr<Runtime> sandbox,
                                             sandbox::Status status,
                                             std::map<Backend, std::shared_ptr<Runtime>> backends,
                                             Config config);

}  // namespace nuvrel::sdk::sandbox
