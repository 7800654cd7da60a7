#pragma once
// What WRITE and PATCH share beyond their public header.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "sdk/sandbox/sandbox.h"
#include "sdk/tool/builtin/filesystem/mutation.h"
#include "sdk/tool/builtin/filesystem/mutation_diff.h"
#include "sdk/tool/tool.h"

namespace nuvrel::sdk::tool::builtin::filesystem::mutation_internal {

// The text under `key` exactly as given, not trimmed. Missing: "tool: missing
// required arg %q"; anything but text, null included: "tool: arg %q must be
// string".
base::Result<std::string> requiredText(const base::Json& args, std::string_view key);

// The target as a plan finds it.
struct Target {
  bool exists = false;
  mode_t mode = 0644;
  std::string content{};
};

// A missing target is no error; a directory fails with "tool: target %q is
// directory" and any other file that is not regular (FIFO, socket, device)
// with "tool: target %q is not a regular file"; the file system's errors pass
// unchanged.
base::Result<Target> statTarget(sandbox::FileSystem& fs, const std::string& path);

using Planner = std::function<base::Result<mutationPlan>(sandbox::FileSystem*, const base::Json&)>;
using ResultMap = std::function<base::Json(const mutationPlan&, const LineDiffCount&)>;

// The call of either tool: arguments, the call's file system, the plan, the
// write, the result under `name` and its diff metadata.
base::Result<tool::Result> writeStage(const base::Context& ctx, const tool::Call& call,
                                      const std::shared_ptr<sandbox::Runtime>& runtime,
                                      std::string_view name, const Planner& plan,
                                      const ResultMap& result_map);

}  // namespace nuvrel::sdk::tool::builtin::filesystem::mutation_internal
