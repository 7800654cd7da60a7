#pragma once
// Typed readers of one tool argument, shared by the built-in tools so that
// they all accept the same values and fail with the same texts.
//
// The argument map is the decoded JSON input of a call: an object, or null
// when there is none (every lookup then misses). A key holding null counts as
// missing. Readers never change the map.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/errors/errors.h"
#include "base/json/json.h"

namespace nuvrel::sdk::tool::internal::argparse {

// The flag under `key`, or `def` when it is missing. Anything but a JSON
// boolean fails with "tool: arg %q must be boolean".
base::Result<bool> Bool(const base::Json& args, std::string_view key, bool def);

// The text under `key`, trimmed. Missing: "" unless `required`, which fails
// with "tool: missing required arg %q"; blank and required fails with
// "tool: arg %q must be non-empty"; not a text fails with
// "tool: arg %q must be string".
base::Result<std::string> String(const base::Json& args, std::string_view key, bool required);

// The integer under `key`, or `def` when it is missing. A number with a
// fractional part, and anything that is not a number (a numeric text too),
// fails with "tool: arg %q must be integer"; an integral number outside the
// signed 64-bit range (an infinity too) with "tool: arg %q is out of int range".
base::Result<std::int64_t> Int(const base::Json& args, std::string_view key, std::int64_t def);

}  // namespace nuvrel::sdk::tool::internal::argparse
