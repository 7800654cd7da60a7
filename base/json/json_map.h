#pragma once
// A map of text to any JSON value held in a record (tool parameters, output
// schemas, decoded tool results). The value lives behind a pointer so that the
// records holding one compile against nlohmann/json_fwd.hpp alone. Copies
// share the value until one of them is changed through Mutable, which gives
// that one its own: records keep plain value semantics, and copying one (a
// stored event with a large tool output, say) costs a pointer.

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "base/json/json.h"

namespace nuvrel::base {

class JSONMap {
 public:
  // Absent: reads as null.
  JSONMap();
  // Holds `value` (an object, or null for absent).
  JSONMap(const Json& value);  // NOLINT: implicit, so records take a Json directly
  JSONMap(Json&& value);       // NOLINT
  JSONMap(const JSONMap& other);
  JSONMap(JSONMap&& other) noexcept;
  JSONMap& operator=(const JSONMap& other);
  JSONMap& operator=(JSONMap&& other) noexcept;
  ~JSONMap();

  // The value; a shared null when absent.
  const Json& Get() const;
  // The value for changing in place, this map's own; an absent map becomes
  // null first. Copies made of this map while the reference is held share
  // what it changes.
  Json& Mutable();
  const Json& operator*() const { return Get(); }
  const Json* operator->() const { return &Get(); }

  // No value, or a null one.
  bool IsAbsent() const;
  // Absent, or an object or array without members (what a JSON key left out
  // when empty skips).
  bool Empty() const;

  friend bool operator==(const JSONMap& a, const JSONMap& b);

 private:
  std::shared_ptr<Json> value_;  // shared with copies until changed
};

// A map of plain values read as Go decodes map[string]interface{}: null is
// absent, anything but an object fails with the decoder's text.
Result<JSONMap> JSONMapValue(const Json& value);

}  // namespace nuvrel::base
