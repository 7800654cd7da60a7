/*
 * Reads one typed argument from a call's decoded JSON input. Every reader goes through Lookup, so
 * a non-object map, an absent key and a null value all count as missing. A missing argument yields
 * the default, or an error for a required string. Otherwise the value's JSON type decides between
 * returning it and failing. Int accepts signed, unsigned and integral floating values, but only
 * when they fit in a signed 64-bit integer.
 */
#include "sdk/tool/internal/argparse/argparse.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"

namespace nuvrel::sdk::tool::internal::argparse {
namespace {

using base::Json;

// The value under `key`; null when the map or the key is missing or the
// value is null. Keys match exactly, as in any map.
const Json* Lookup(const Json& args, std::string_view key) {
  // A null or array input makes every lookup miss, rather than failing.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

// Shared by every Int failure path, so the text stays the same; %q quotes the key and escapes
// characters such as a tab, as the tests show.
base::Error MustBeInteger(std::string_view key) {
  return base::Errorf("tool: arg %q must be integer", key);
}

base::Error OutOfRange(std::string_view key) {
  return base::Errorf("tool: arg %q is out of int range", key);
}

}  // namespace

base::Result<bool> Bool(const Json& args, std::string_view key, bool def) {
  const Json* v = Lookup(args, key);
  if (v == nullptr) return def;
  if (!v->is_boolean()) return std::unexpected(base::Errorf("tool: arg %q must be boolean", key));
  return v->get<bool>();
}

base::Result<std::string> String(const Json& args, std::string_view key, bool required) {
  const Json* v = Lookup(args, key);
  if (v == nullptr) {
    if (required) return std::unexpected(base::Errorf("tool: missing required arg %q", key));
    return std::string();
  }
  if (!v->is_string()) return std::unexpected(base::Errorf("tool: arg %q must be string", key));
  // Trimming happens before the blank check, so " \t " fails when required and becomes "" when
  // optional.
  std::string text = base::TrimSpace(v->get_ref<const std::string&>());
  if (required && text.empty()) {
    return std::unexpected(base::Errorf("tool: arg %q must be non-empty", key));
  }
  return text;
}

base::Result<std::int64_t> Int(const Json& args, std::string_view key, std::int64_t def) {
  const Json* v = Lookup(args, key);
  if (v == nullptr) return def;
  switch (v->type()) {
    case Json::value_t::number_integer:
      return v->get<std::int64_t>();
    // The JSON parser stores non-negative integer literals as unsigned. Example:
    // 9223372036854775808 is one above the int64 maximum and is rejected here.
    case Json::value_t::number_unsigned: {
      const auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(OutOfRange(key));
      }
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = v->get<double>();
      // NaN never equals its truncation; an infinity does and is out of range.
      if (std::trunc(d) != d) return std::unexpected(MustBeInteger(key));
      // 2^63 is exactly representable as a double, while the int64 maximum is not. So d >= 2^63
      // rejects every double that is too large, and -2^63 itself still converts exactly. Example:
      // 1e19 is rejected, and -9223372036854775808.0 passes.
      constexpr double kTwo63 = 9223372036854775808.0;
      if (d < -kTwo63 || d >= kTwo63) return std::unexpected(OutOfRange(key));
      return static_cast<std::int64_t>(d);
    }
    // Strings, booleans, arrays and objects all fail here, including a numeric string such as "7".
    default:
      return std::unexpected(MustBeInteger(key));
  }
}

}  // namespace nuvrel::sdk::tool::internal::argparse
