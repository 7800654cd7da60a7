#pragma once
// Helpers shared by the JSON forms of the package's records. Include only from
// this package's .cpp files: it pulls in nlohmann/json.hpp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/schema/protocol.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "base/json/record_reader.h"

namespace nuvrel::acp::schema::internal {

using base::Json;
using base::JSONMap;
using base::RecordReader;
using base::Result;

// Writing.

// A raw value for embedding. Empty text is null, as is text that is no JSON
// value: a record's writer cannot fail, and null is what an unset value reads as.
Json RawValue(const RawJson& text);
Json RawList(const std::vector<RawJson>& list);
Json RawObject(const std::map<std::string, RawJson>& map);
// An any value as written: object keys sorted; null when absent.
Json AnyValue(const JSONMap& value);
// An any value, left out only when absent (null).
void PutAny(Json& obj, std::string_view key, const JSONMap& value);
// An object with free keys, sorted, left out when absent or empty.
void PutFreeObject(Json& obj, std::string_view key, const JSONMap& value);

// A list always written: [] when empty.
template <typename T>
Json ListOf(const std::vector<T>& list) {
  Json out = Json::array();
  for (const T& item : list) out.push_back(ToJson(item));
  return out;
}

// A list left out when empty.
template <typename T>
void PutList(Json& obj, std::string_view key, const std::vector<T>& list) {
  if (!list.empty()) obj[std::string(key)] = ListOf(list);
}

// An *if set* value: left out when unset, written as it is when set, even as
// 0 or "". Records go through their ToJson.
template <typename T>
void PutIfSet(Json& obj, std::string_view key, const std::optional<T>& value) {
  if (!value) return;
  if constexpr (std::is_same_v<T, std::string> || std::is_integral_v<T>) {
    obj[std::string(key)] = *value;
  } else {
    obj[std::string(key)] = ToJson(*value);
  }
}

// Reading: converters for RecordReader::Value.

// null is an empty list.
Result<std::vector<RawJson>> RawListValue(const Json& value);
// null is a list never filled, told apart from [].
Result<std::optional<std::vector<RawJson>>> OptionalRawListValue(const Json& value);
// null is an empty map.
Result<std::map<std::string, RawJson>> RawMapValue(const Json& value);
// An any value in plain form (numbers as numbers, whatever the parse options
// were); null is absent.
Result<JSONMap> AnyValueOf(const Json& value);

// An *if set* record: null is unset.
template <typename T>
void ReadIfSet(RecordReader& r, std::string_view key, std::optional<T>& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    r.Value(key, base::OptionalStringValue, out);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    r.Value(key, base::OptionalIntValue, out);
  } else {
    r.Optional(key, out);
  }
}

}  // namespace nuvrel::acp::schema::internal
