#pragma once
// Reading records as Go's decoder fills struct fields, shared by the .cpp
// files of the sdk packages (it pulls in nlohmann/json.hpp; never include it
// from a header). Every field is attempted even after a mismatch, and the first error
// is kept, so a caller can either drop the whole record or keep what decoded.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/time/duration.h"
#include "base/time/time.h"
#include "sdk/model/json_map.h"

namespace nuvrel::sdk::model::jsonread {

using base::Json;

// Go's name for the kind of a JSON value in type errors ("string", "number", ...).
std::string KindName(const Json& value);
// "json: cannot unmarshal <kind> into Go value of type <type_name>".
base::Error TypeError(const Json& value, std::string_view type_name);

// A map of text to any JSON value: an object, or null for absent.
inline base::Result<Json> MapValue(const Json& v) {
  if (v.is_null()) return Json();
  if (!v.is_object()) return std::unexpected(TypeError(v, "map[string]interface {}"));
  return v;
}

inline base::Result<base::Time> TimeValue(const Json& v) {
  if (v.is_null()) return base::Time();
  if (!v.is_string()) {
    return std::unexpected(base::Error::New("Time.UnmarshalJSON: input is not a JSON string"));
  }
  return base::ParseRFC3339(v.get_ref<const std::string&>());
}

class Reader {
 public:
  Reader(const Json& obj, std::string_view type_name) : obj_(obj) {
    if (auto ok = base::CheckObject(obj, type_name); !ok) {
      err_ = ok.error();
      usable_ = false;
    }
  }

  void String(std::string_view key, std::string& out) { Take(key, base::StringValue, out); }
  void Int(std::string_view key, std::int64_t& out) { Take(key, base::IntValue, out); }
  void Bool(std::string_view key, bool& out) { Take(key, base::BoolValue, out); }
  void StringList(std::string_view key, std::vector<std::string>& out) {
    Take(key, base::StringListValue, out);
  }
  void StringMap(std::string_view key, std::map<std::string, std::string>& out) {
    Take(key, base::StringMapValue, out);
  }
  void Time(std::string_view key, base::Time& out) { Take(key, TimeValue, out); }
  // A duration written as whole nanoseconds.
  void Duration(std::string_view key, base::Duration& out) {
    std::int64_t ns = out.count();
    Int(key, ns);
    out = base::Duration(ns);
  }
  void Map(std::string_view key, model::JSONMap& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    auto r = MapValue(*v);
    if (!r) return Note(r.error());
    out = std::move(*r);
  }
  // Any JSON value, kept as it is; null is absent.
  void Any(std::string_view key, model::JSONMap& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    out = v->is_null() ? Json() : *v;
  }
  void Raw(std::string_view key, Json& out) {
    const Json* v = Find(key);
    if (v != nullptr) out = *v;
  }
  // A nested record through its FromJson; null leaves it as it is.
  template <typename T>
  void Record(std::string_view key, T& out) {
    const Json* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    if (auto ok = FromJson(*v, out); !ok) Note(ok.error());
  }
  // An optional record: null makes it absent.
  template <typename T>
  void Optional(std::string_view key, std::optional<T>& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out.reset();
      return;
    }
    T value{};
    if (auto ok = FromJson(*v, value); !ok) return Note(ok.error());
    out = std::move(value);
  }
  // A list of records; elements that fail to decode are left out.
  template <typename T>
  void List(std::string_view key, std::vector<T>& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out.clear();
      return;
    }
    if (!v->is_array()) return Note(TypeError(*v, "[]"));
    std::vector<T> items;
    items.reserve(v->size());
    for (const Json& element : *v) {
      T item{};
      if (!element.is_null()) {
        if (auto ok = FromJson(element, item); !ok) {
          Note(ok.error());
          continue;
        }
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
  }

  void Note(const base::Error& err) {
    if (!err_) err_ = err;
  }
  const base::Error& Err() const { return err_; }
  base::Status Status() const {
    if (err_) return std::unexpected(err_);
    return base::Ok();
  }

 private:
  const Json* Find(std::string_view key) const {
    if (!usable_) return nullptr;
    return base::Field(obj_, key);
  }

  template <typename T, typename Convert>
  void Take(std::string_view key, Convert convert, T& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    auto r = convert(*v);
    if (!r) return Note(r.error());
    out = std::move(*r);
  }

  const Json& obj_;
  base::Error err_;
  bool usable_ = true;
};

// Decodes into a fresh record and assigns it only when everything decoded.
template <typename T, typename Fill>
base::Status Decode(const Json& json, std::string_view type_name, T& out, Fill fill) {
  Reader r(json, type_name);
  T value{};
  fill(r, value);
  if (auto ok = r.Status(); !ok) return ok;
  out = std::move(value);
  return base::Ok();
}

}  // namespace nuvrel::sdk::model::jsonread
