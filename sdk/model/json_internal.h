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
#include "sdk/model/json_map.h"
#include "base/json/record_reader.h"
#include "sdk/model/message.h"

namespace nuvrel::sdk::model::json_internal {

using base::Json;


// A raw value for embedding; invalid text becomes null.
Json RawValue(const std::string& raw);
void PutRaw(Json& obj, std::string_view key, const std::string& raw);
void PutRawMap(Json& obj, std::string_view key, const RawJSONMap& map);
void PutJSONMap(Json& obj, std::string_view key, const JSONMap& map);

base::Result<std::string> GetRaw(const Json& obj, std::string_view key);
base::Result<RawJSONMap> GetRawMap(const Json& obj, std::string_view key);
base::Result<JSONMap> GetJSONMap(const Json& obj, std::string_view key);
base::Result<std::optional<std::string>> GetOptionalString(const Json& obj, std::string_view key);

// A nested record; a missing or null member leaves it as it is.
template <typename T>
base::Status GetRecord(const Json& obj, std::string_view key, T& out) {
  const Json* field = base::Field(obj, key);
  if (field == nullptr || field->is_null()) return base::Ok();
  return FromJson(*field, out);
}

// An optional record: absent when the member is missing or null.
template <typename T>
base::Status GetOptionalRecord(const Json& obj, std::string_view key, std::optional<T>& out) {
  out.reset();
  const Json* field = base::Field(obj, key);
  if (field == nullptr || field->is_null()) return base::Ok();
  T value;
  if (auto st = FromJson(*field, value); !st) return st;
  out = std::move(value);
  return base::Ok();
}

// A list of records; a missing or null member gives an empty list.
template <typename T>
base::Status GetList(const Json& obj, std::string_view key, std::string_view type_name,
                     std::vector<T>& out) {
  out.clear();
  const Json* field = base::Field(obj, key);
  if (field == nullptr || field->is_null()) return base::Ok();
  if (!field->is_array()) return std::unexpected(base::JsonTypeError(*field, type_name));
  for (const Json& item : *field) {
    T value;
    if (auto st = FromJson(item, value); !st) return st;
    out.push_back(std::move(value));
  }
  return base::Ok();
}

template <typename T>
void PutList(Json& obj, std::string_view key, const std::vector<T>& list) {
  if (list.empty()) return;
  Json arr = Json::array();
  for (const T& item : list) arr.push_back(ToJson(item));
  obj[std::string(key)] = std::move(arr);
}

}  // namespace nuvrel::sdk::model::json_internal

// Assigns the value of a Result to `target`, or returns its error from the
// enclosing function returning base::Status.
#define NUVREL_MODEL_ASSIGN(target, expr)                   \
  do {                                                      \
    auto nuvrel_model_result_ = (expr);                     \
    if (!nuvrel_model_result_) {                            \
      return std::unexpected(nuvrel_model_result_.error()); \
    }                                                       \
    target = std::move(*nuvrel_model_result_);              \
  } while (false)

#define NUVREL_MODEL_CHECK(expr)                                     \
  do {                                                               \
    if (auto nuvrel_model_status_ = (expr); !nuvrel_model_status_) { \
      return nuvrel_model_status_;                                   \
    }                                                                \
  } while (false)
