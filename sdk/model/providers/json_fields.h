#pragma once
// Reading fields of a provider's reply, shared by the adapters' .cpp files
// (it pulls in nlohmann/json.hpp; never include it from a header).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/errors/errors.h"
#include "base/json/json.h"

namespace nuvrel::sdk::model::providers::jsonfields {

// The member named `key` (Go's field matching), or a shared null.
inline const base::Json& Member(const base::Json& obj, std::string_view key) {
  static const base::Json kNull;
  const base::Json* found = base::Field(obj, key);
  return found ? *found : kNull;
}

// A text member into `out`; missing or null leaves "", a mismatch is Go's error.
inline base::Status ReadString(const base::Json& obj, std::string_view key, std::string& out) {
  auto v = base::GetString(obj, key);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return base::Ok();
}

// An integer member into `out`, by the same rules.
inline base::Status ReadInt(const base::Json& obj, std::string_view key, std::int64_t& out) {
  auto v = base::GetInt(obj, key);
  if (!v) return std::unexpected(v.error());
  out = *v;
  return base::Ok();
}

}  // namespace nuvrel::sdk::model::providers::jsonfields
