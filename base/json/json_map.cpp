/*
 * Holds a Json behind a shared_ptr so copies share one value. Get reads it, or a static null when
 * nothing is held. Mutable hands out a private value, copying it first whenever another JSONMap
 * still shares it, so a change never shows through earlier copies.
 */
#include "base/json/json_map.h"

#include <atomic>

#include <nlohmann/json.hpp>

namespace nuvrel::base {

namespace {
const Json& NullJson() {
  static const Json null_value;
  return null_value;
}
}  // namespace

JSONMap::JSONMap() = default;
JSONMap::JSONMap(const Json& value) : value_(std::make_shared<Json>(value)) {}
JSONMap::JSONMap(Json&& value) : value_(std::make_shared<Json>(std::move(value))) {}
JSONMap::JSONMap(const JSONMap& other) = default;
JSONMap::JSONMap(JSONMap&& other) noexcept = default;
JSONMap& JSONMap::operator=(const JSONMap& other) = default;
JSONMap& JSONMap::operator=(JSONMap&& other) noexcept = default;
JSONMap::~JSONMap() = default;

const Json& JSONMap::Get() const {
  return value_ ? *value_ : NullJson();
}

Json& JSONMap::Mutable() {
  if (!value_) {
    value_ = std::make_shared<Json>();
  } else if (value_.use_count() > 1) {
    // Another map still shares the value, so this one takes its own copy and leaves the others on
    // the old one.
    value_ = std::make_shared<Json>(*value_);
  } else {
    // The last other holder let go: what it did with the value comes
    // before the change.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *value_;
}

bool JSONMap::IsAbsent() const {
  // A held null is absent too, so an absent map given to Mutable still reads as absent until
  // something is written.
  return !value_ || value_->is_null();
}

bool JSONMap::Empty() const {
  if (IsAbsent()) return true;
  return (value_->is_object() || value_->is_array()) && value_->empty();
}

bool operator==(const JSONMap& a, const JSONMap& b) {
  return a.Get() == b.Get();
}

Result<JSONMap> JSONMapValue(const Json& value) {
  if (value.is_null()) return JSONMap();
  if (!value.is_object()) {
    return std::unexpected(JsonTypeError(value, "map[string]interface {}"));
  }
  return JSONMap(PlainValue(value));
}

}  // namespace nuvrel::base
