#pragma once
// A map of text to any JSON value held in a record (tool parameters, output
// schemas, decoded tool results). The value lives behind a pointer so that the
// records holding one compile against nlohmann/json_fwd.hpp alone; copies are
// deep, so records keep plain value semantics.

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "base/json/json.h"

namespace nuvrel::sdk::model {

class JSONMap {
 public:
  // Absent: reads as null.
  JSONMap();
  // Holds `value` (an object, or null for absent).
  JSONMap(const base::Json& value);  // NOLINT: implicit, so records take a Json directly
  JSONMap(base::Json&& value);       // NOLINT
  JSONMap(const JSONMap& other);
  JSONMap(JSONMap&& other) noexcept;
  JSONMap& operator=(const JSONMap& other);
  JSONMap& operator=(JSONMap&& other) noexcept;
  ~JSONMap();

  // The value; a shared null when absent.
  const base::Json& Get() const;
  // The value for changing in place; an absent map becomes null first.
  base::Json& Mutable();
  const base::Json& operator*() const { return Get(); }
  const base::Json* operator->() const { return &Get(); }

  // No value, or a null one.
  bool IsAbsent() const;
  // Absent, or an object or array without members (what a JSON key left out
  // when empty skips).
  bool Empty() const;

  friend bool operator==(const JSONMap& a, const JSONMap& b);

 private:
  std::unique_ptr<base::Json> value_;
};

// A map of plain values read as Go decodes map[string]interface{}: null is
// absent, anything but an object fails with the decoder's text.
base::Result<JSONMap> JSONMapValue(const base::Json& value);

}  // namespace nuvrel::sdk::model
