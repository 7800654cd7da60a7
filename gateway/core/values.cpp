/*
 * Offers small helpers for reading loosely typed JSON. Strings are trimmed and fall back to "",
 * while numbers are converted to a 64-bit integer with clamping; missing or wrong-typed input
 * yields an empty or zero result rather than an error.
 */
#include "gateway/core/values.h"

#include <cmath>
#include <limits>

#include "base/text/text.h"

namespace nuvrel::gateway::core::values {

std::string FirstNonEmpty(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    std::string trimmed = base::TrimSpace(c);
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

// Non-objects and absent keys both give null.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string Text(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  if (v == nullptr || !v->is_string()) return "";
  return base::TrimSpace(v->get_ref<const std::string&>());
}

std::int64_t Integer(const Json& value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (base::IsRaw(value)) {
    // A number kept digit for digit by the decoder.
    auto parsed = base::Parse(base::RawText(value));
    if (!parsed || base::IsRaw(*parsed)) return 0;
    return Integer(*parsed);
  }
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return kMax;
    if (d <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

}  // namespace nuvrel::gateway::core::values
