#pragma once
// The steps every built-in tool takes around its own work: refuse a call whose
// context already ended, decode the input into an argument map, read the
// sandbox constraints the policy gate attached, and answer with one JSON part.

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "sdk/sandbox/sandbox.h"
#include "sdk/tool/tool.h"

namespace nuvrel::sdk::tool::builtin::internal::toolutil {

// The call metadata key under which the policy gate hands over constraints.
inline constexpr char kSandboxConstraintsKey[] = "sandbox_constraints";

// The context's own error when it has already ended; never waits.
base::Status WithContextCancel(const base::Context& ctx);

// The call's input as an argument map (see argparse): empty input gives an
// empty object, the input `null` gives null (no map). Anything that is not a
// JSON object fails with "tool: invalid json input: %w" around the reader's error.
base::Result<base::Json> DecodeArgs(const tool::Call& call);

// A result named `name` (trimmed) whose content is one "json" part holding
// `result` compactly encoded with sorted keys, and whose Meta is a copy of
// `result` (absent when `result` is null). Only a value the encoder refuses
// (NaN, an infinity) fails.
base::Result<tool::Result> JSONResult(std::string_view name, const base::Json& result);

// The constraints under "sandbox_constraints", normalised. Nothing when the
// entry is missing or null, or does not read as a constraints object; an
// object naming none of the fields is found with every field empty.
std::optional<sandbox::Constraints> constraintsFromMetadata(const base::JSONMap& metadata);

}  // namespace nuvrel::sdk::tool::builtin::internal::toolutil
