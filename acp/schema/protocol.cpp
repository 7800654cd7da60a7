/*
 * Implements the JSON helpers shared by the schema records, plus the empty result. The writing
 * helpers turn raw texts and any values back into Json without failing, using null for text that
 * cannot be embedded. The reading converters turn incoming Json into raw texts or plain any
 * values, returning an error only when the JSON kind is wrong. EmptyResponse writes {} and accepts
 * any input.
 */
#include "acp/schema/protocol.h"

#include <utility>

#include "acp/schema/internal.h"

namespace nuvrel::acp::schema {

namespace internal {

Json RawValue(const RawJson& text) {
  // If MakeRaw yields nothing (empty text or text that is no JSON value), the result is null, so
  // no writer has to fail.
  auto raw = base::MakeRaw(text);
  return raw ? std::move(*raw) : Json();
}

Json RawList(const std::vector<RawJson>& list) {
  Json out = Json::array();
  for (const RawJson& item : list) out.push_back(RawValue(item));
  return out;
}

Json RawObject(const std::map<std::string, RawJson>& map) {
  Json out = Json::object();
  for (const auto& [key, text] : map) out[key] = RawValue(text);
  return out;
}

Json AnyValue(const JSONMap& value) {
  // Keys are sorted on the way out, so the same any value always writes the same bytes.
  return value.IsAbsent() ? Json() : base::SortKeys(value.Get());
}

void PutAny(Json& obj, std::string_view key, const JSONMap& value) {
  if (!value.IsAbsent()) obj[std::string(key)] = AnyValue(value);
}

void PutFreeObject(Json& obj, std::string_view key, const JSONMap& value) {
  // PutAny tests IsAbsent while this helper tests Empty, so an empty object is written by PutAny
  // but dropped here.
  if (!value.Empty()) obj[std::string(key)] = AnyValue(value);
}

Result<std::vector<RawJson>> RawListValue(const Json& value) {
  std::vector<RawJson> out;
  // null and [] both read as an empty list here; OptionalRawListValue is the one that tells them
  // apart.
  if (value.is_null()) return out;
  if (!value.is_array()) return std::unexpected(base::JsonTypeError(value, "[]json.RawMessage"));
  out.reserve(value.size());
  // RawText keeps each element's own text, so digits and escapes survive only when the input was
  // parsed keeping number text.
  for (const Json& item : value) out.push_back(base::RawText(item));
  return out;
}

Result<std::optional<std::vector<RawJson>>> OptionalRawListValue(const Json& value) {
  // null gives a disengaged optional, while [] gives an engaged, empty vector.
  if (value.is_null()) return std::optional<std::vector<RawJson>>();
  auto list = RawListValue(value);
  if (!list) return std::unexpected(list.error());
  return std::optional(std::move(*list));
}

Result<std::map<std::string, RawJson>> RawMapValue(const Json& value) {
  std::map<std::string, RawJson> out;
  if (value.is_null()) return out;
  if (!value.is_object()) {
    return std::unexpected(base::JsonTypeError(value, "map[string]json.RawMessage"));
  }
  // Keys are stored in the std::map, so the written form comes out in sorted key order.
  for (const auto& [key, item] : value.items()) out[key] = base::RawText(item);
  return out;
}

Result<JSONMap> AnyValueOf(const Json& value) {
  if (value.is_null()) return JSONMap();
  // PlainValue turns kept number text back into ordinary numbers, so any values compare and write
  // as numbers.
  return JSONMap(base::PlainValue(value));
}

}  // namespace internal

base::Json ToJson(const EmptyResponse&) {
  return base::Json::object();
}

base::Status FromJson(const base::Json&, EmptyResponse&) {
  // Any JSON, including null, an array or an object with unknown keys, is accepted without looking
  // at it.
  return base::Ok();
}

}  // namespace nuvrel::acp::schema
