#pragma once
// Helpers shared by the JSON forms of the package's records. Not part of the
// public API; include only from this package's .cpp files.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "base/json/record_reader.h"
#include "sdk/model/message.h"

namespace nuvrel::sdk::model::json_internal {

using base::Json;

// A raw value for embedding; invalid text becomes null.
Json RawValue(const std::string& raw);
void PutRaw(Json& obj, std::string_view key, const std::string& raw);
void PutRawMap(Json& obj, std::string_view key, const RawJSONMap& map);
void PutJSONMap(Json& obj, std::string_view key, const base::JSONMap& map);

// Value converter for base::RecordReader::Value: a map of raw values (null:
// empty). base::RawTextValue reads one raw value, base::JSONMapValue (base/json/json_map.h) a
// map of plain values.
base::Result<RawJSONMap> RawMapValue(const Json& value);

template <typename List>
void PutList(Json& obj, std::string_view key, const List& list) {
  if (list.empty()) return;
  Json arr = Json::array();
  for (const auto& item : list) arr.push_back(ToJson(item));
  obj[std::string(key)] = std::move(arr);
}

}  // namespace nuvrel::sdk::model::json_internal
