#pragma once
// Readers of loosely typed JSON values shared by the package's .cpp files:
// a value of the wrong type reads as empty or zero, never as an error. Not part
// of the public API (it pulls in nlohmann/json.hpp).

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/json.h"

namespace nuvrel::gateway::core::values {

using base::Json;

// The first candidate that is not blank, trimmed; empty when all are.
std::string FirstNonEmpty(std::initializer_list<std::string_view> candidates);

// The entry `key` of an object, or null when `obj` is no object or lacks it.
const Json* Member(const Json& obj, std::string_view key);
// The trimmed text of the entry `key`; empty when it is missing or not text.
std::string Text(const Json& obj, std::string_view key);
// An integer of any width and sign, or a float truncated toward zero (pinned
// to the int64 range); anything else is 0.
std::int64_t Integer(const Json& value);
// A non-empty object.
inline bool IsFilledObject(const Json& value) {
  return value.is_object() && !value.empty();
}

}  // namespace nuvrel::gateway::core::values
