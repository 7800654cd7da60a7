#pragma once
// How a tool call's input is stored: always as valid JSON, so that input a
// model wrote as plain text survives in a JSON document and reads back
// unchanged. Adapters use these when they turn provider tool calls into
// tool-use parts and back.

#include <string>
#include <string_view>

namespace nuvrel::sdk::model {

// Keys of the object that wraps tool input that was not JSON.
inline constexpr char kRawToolInputWrappedKey[] = "__nuvrel_raw_tool_input_wrapped";
inline constexpr char kRawToolInputKey[] = "__nuvrel_raw_tool_input";

// Input text to stored raw JSON: blank input gives "" (absent); trimmed JSON
// is kept as it is; anything else is wrapped in the two-key object.
std::string NormalizeToolUseInput(std::string_view input);

// Stored raw JSON back to the argument text: a wrapper object gives its
// trimmed raw text, anything else the trimmed stored text.
std::string ToolUseInputArgs(std::string_view stored);

}  // namespace nuvrel::sdk::model
