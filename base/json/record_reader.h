#pragma once
// The one way records are read from JSON: as Go's decoder fills struct
// fields. Fields are found with Field (exact key, else case-folded), values
// are converted by the *Value functions of json.h, and a mismatch is Go's
// type error. Every field is attempted even after a mismatch and the first
// error is kept, so a caller can either drop the whole record or keep what
// decoded. Include only from .cpp files: it pulls in nlohmann/json.hpp.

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

namespace nuvrel::base {

// A map of text to any JSON value: an object, or null for absent.
inline Result<Json> MapValue(const Json& v) {
  if (v.is_null()) return Json();
  if (!v.is_object()) return std::unexpected(JsonTypeError(v, "map[string]interface {}"));
  return v;
}

// A time as Go's time.Time reads itself: RFC 3339 text; null is the zero time.
inline Result<Time> TimeValue(const Json& v) {
  if (v.is_null()) return Time();
  if (!v.is_string()) {
    return std::unexpected(Error::New("Time.UnmarshalJSON: input is not a JSON string"));
  }
  return ParseRFC3339(v.get_ref<const std::string&>());
}

class RecordReader {
 public:
  // `type_name` is the Go type the record stands for ("providers.ollamaChatMessage"),
  // named when `obj` is not an object (null reads as an empty record).
  RecordReader(const Json& obj, std::string_view type_name) : obj_(obj) {
    if (auto ok = CheckObject(obj, type_name); !ok) {
      err_ = ok.error();
      usable_ = false;
    }
  }

  void String(std::string_view key, std::string& out) { Take(key, StringValue, out); }
  void Int(std::string_view key, std::int64_t& out) { Take(key, IntValue, out); }
  void Uint(std::string_view key, std::uint64_t& out) { Take(key, UintValue, out); }
  void Bool(std::string_view key, bool& out) { Take(key, BoolValue, out); }
  void Double(std::string_view key, double& out) { Take(key, DoubleValue, out); }
  void StringList(std::string_view key, std::vector<std::string>& out) {
    Take(key, StringListValue, out);
  }
  void StringMap(std::string_view key, std::map<std::string, std::string>& out) {
    Take(key, StringMapValue, out);
  }
  void Time(std::string_view key, base::Time& out) { Take(key, TimeValue, out); }
  // A duration written as whole nanoseconds.
  void Duration(std::string_view key, base::Duration& out) {
    std::int64_t ns = out.count();
    Int(key, ns);
    out = base::Duration(ns);
  }
  // A value converted by `convert` (a function from the JSON value to a
  // Result), for kinds the members above do not cover.
  template <typename T, typename Convert>
  void Value(std::string_view key, Convert convert, T& out) {
    Take(key, convert, out);
  }
  // An object of any values; null is absent. `out` takes a Json.
  template <typename T>
  void Map(std::string_view key, T& out) {
    Take(key, MapValue, out);
  }
  // Any JSON value, kept as it is; null is absent.
  template <typename T>
  void Any(std::string_view key, T& out) {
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
  // An optional record (std::optional or an optional-like holder such as
  // base::Box): null makes it absent.
  template <typename Holder>
  void Optional(std::string_view key, Holder& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out.reset();
      return;
    }
    typename Holder::value_type value{};
    if (auto ok = FromJson(*v, value); !ok) return Note(ok.error());
    out = std::move(value);
  }
  // A list of records, `list_type` its Go type ("[]providers.ollamaToolCall")
  // for the error when the value is no list. A null element is a zero
  // record; elements that fail to decode are left out.
  template <typename T>
  void List(std::string_view key, std::vector<T>& out, std::string_view list_type = "[]") {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out.clear();
      return;
    }
    if (!v->is_array()) return Note(JsonTypeError(*v, list_type));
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

  // A list of optional records, as Go decodes []*T: a null element is an
  // absent record.
  template <typename T>
  void List(std::string_view key, std::vector<std::optional<T>>& out,
            std::string_view list_type = "[]") {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out.clear();
      return;
    }
    if (!v->is_array()) return Note(JsonTypeError(*v, list_type));
    std::vector<std::optional<T>> items;
    items.reserve(v->size());
    for (const Json& element : *v) {
      if (element.is_null()) {
        items.emplace_back();
        continue;
      }
      T item{};
      if (auto ok = FromJson(element, item); !ok) {
        Note(ok.error());
        continue;
      }
      items.emplace_back(std::move(item));
    }
    out = std::move(items);
  }

  void Note(const Error& err) {
    if (!err_) err_ = err;
  }
  const Error& Err() const { return err_; }
  base::Status Status() const {
    if (err_) return std::unexpected(err_);
    return Ok();
  }

 private:
  const Json* Find(std::string_view key) const {
    if (!usable_) return nullptr;
    return Field(obj_, key);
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
  Error err_;
  bool usable_ = true;
};

// Decodes into a fresh record and assigns it only when everything decoded.
template <typename T, typename Fill>
Status DecodeRecord(const Json& json, std::string_view type_name, T& out, Fill fill) {
  RecordReader r(json, type_name);
  T value{};
  fill(r, value);
  if (auto ok = r.Status(); !ok) return ok;
  out = std::move(value);
  return Ok();
}

}  // namespace nuvrel::base
