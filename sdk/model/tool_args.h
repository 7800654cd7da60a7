#pragma once
// Tolerant parsing of tool-call arguments as a model wrote them: plain JSON,
// JSON inside a Markdown code fence, or the whole object written as one JSON
// string.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/errors/errors.h"
#include "base/json/json.h"

namespace nuvrel::sdk::model {

// The arguments as a JSON object. Blank text and the literal null give an
// empty object; text no candidate decodes from gives the decoder's error.
base::Result<base::Json> ParseToolCallArgs(std::string_view args);

}  // namespace nuvrel::sdk::model
