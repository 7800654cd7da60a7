/*
 * Holds one JSON value on the heap behind a unique pointer, so copying clones the value while
 * moving hands over the pointer. An absent holder allocates nothing and reads as a single shared
 * static null. JSONMapValue turns null input into an absent map and rejects any non-object input.
 */
#include "sdk/model/json_map.h"

#include <nlohmann/json.hpp>

namespace nuvrel::sdk::model {

namespace {
// A function-local static lets every absent map return a null by reference without allocating one
// per map.
const base::Json& NullJson() {
  static const base::Json null_value;
  return null_value;
}
}  // namespace

JSONMap::JSONMap() = default;
JSONMap::JSONMap(const base::Json& value) : value_(std::make_unique<base::Json>(value)) {}
JSONMap::JSONMap(base::Json&& value) : value_(std::make_unique<base::Json>(std::move(value))) {}
JSONMap::JSONMap(const JSONMap& other)
    : value_(other.value_ ? std::make_unique<base::Json>(*other.value_) : nullptr) {}
JSONMap::JSONMap(JSONMap&& other) noexcept = default;
JSONMap& JSONMap::operator=(const JSONMap& other) {
  if (this != &other) {
    value_ = other.value_ ? std::make_unique<base::Json>(*other.value_) : nullptr;
  }
  return *this;
}
JSONMap& JSONMap::operator=(JSONMap&& other) noexcept = default;
JSONMap::~JSONMap() = default;

const base::Json& JSONMap::Get() const {
  return value_ ? *value_ : NullJson();
}

base::Json& JSONMap::Mutable() {
  // Allocates only on first write, so a default-built map stays pointer-free until something
  // changes it.
  if (!value_) value_ = std::make_unique<base::Json>();
  return *value_;
}

bool JSONMap::IsAbsent() const {
  return !value_ || value_->is_null();
}

bool JSONMap::Empty() const {
  if (IsAbsent()) return true;
  // A scalar never counts as empty, not even "" or 0, because only objects and arrays are checked
  // for members.
  return (value_->is_object() || value_->is_array()) && value_->empty();
}

bool operator==(const JSONMap& a, const JSONMap& b) {
  // Compares by value through Get, so an absent map equals one holding an explicit null.
  return a.Get() == b.Get();
}

base::Result<JSONMap> JSONMapValue(const base::Json& value) {
  if (value.is_null()) return JSONMap();
  if (!value.is_object()) {
    return std::unexpected(base::JsonTypeError(value, "map[string]interface {}"));
  }
  return JSONMap(base::PlainValue(value));
}

}  // namespace nuvrel::sdk::model
