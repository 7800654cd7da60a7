#pragma once
// An optional capability of a tool: the sandbox runtime it runs on. The policy
// gate describes that sandbox to the policy mode, and the background-task
// machinery starts the tool's commands on it; both find the capability with
// std::dynamic_pointer_cast on the tool.

#include <memory>

#include "sdk/sandbox/sandbox.h"

namespace nuvrel::sdk::sandbox {

class SandboxRuntimeProvider {
 public:
  virtual ~SandboxRuntimeProvider() = default;
  // The runtime given at construction; null when the tool has none.
  virtual std::shared_ptr<Runtime> SandboxRuntime() const = 0;
};

}  // namespace nuvrel::sdk::sandbox
