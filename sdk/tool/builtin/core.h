#pragma once
// The built-in tools every agent of the application is given, all over one
// sandbox runtime.

#include <memory>
#include <vector>

#include "base/errors/errors.h"
#include "sdk/sandbox/sandbox.h"
#include "sdk/tool/builtin/filesystem/read.h"
#include "sdk/tool/tool.h"

namespace nuvrel::sdk::tool::builtin {

// READ (with `read_config`), WRITE, PATCH, LIST, GLOB, SEARCH, BASH (default
// time-out, no idle time-out), TASK and PLAN, in this order. The first
// constructor that fails ends the call with its error: without a runtime,
// "tool: sandbox runtime is required".
base::Result<std::vector<std::shared_ptr<tool::Tool>>> BuildCoreTools(
    std::shared_ptr<sandbox::Runtime> runtime, filesystem::ReadConfig read_config);

}  // namespace nuvrel::sdk::tool::builtin
