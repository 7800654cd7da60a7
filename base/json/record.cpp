// Record helpers: writing fields with Go's omitempty and reading them as Go's
// decoder matches and converts struct fields.

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include <locale.h>
#include <wctype.h>
#include <nlohmann/json.hpp>

#include "base/json/internal.h"
#include "base/json/json.h"

namespace nuvrel::base {
namespace {

using namespace json_internal;

// ---------------------------------------------------------------------------
// Writing

bool IsEmptyValue(const Json& v) {
  // Follows Go's omitempty: null, false, zero numbers, and empty strings, arrays and objects count
  // as empty.
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return !v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      // -0.0 compares equal to 0, so negative zero is empty as well.
      return v.get<double>() == 0;
    case Json::value_t::string:  // nlohmann's empty() counts a string as one value
      return v.get_ref<const Json::string_t&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return v.empty();
    case Json::value_t::binary:
      // A raw value held as binary is never empty, even raw text null, so PutOmitEmpty still
      // writes it; other binary values are empty when they have no bytes.
      return !IsRaw(v) && v.get_binary().empty();
  }
  return false;
}

void Set(Json& obj, std::string_view key, Json value) {
  // A null target becomes an object on its first write; any other non-object target is left
  // unchanged and the write is dropped.
  if (obj.is_null()) obj = Json::object();
  if (!obj.is_object()) return;
  // Assigning to an existing key overwrites that member, so writing a key twice replaces the value
  // instead of adding a second member.
  obj[std::string(key)] = std::move(value);
}

// ---------------------------------------------------------------------------
// Field matching

// The C.UTF-8 locale gives the Unicode simple case mappings; without it only
// ASCII (and the two runes that fold onto ASCII letters) fold.
locale_t UnicodeLocale() {
  // Created once and never freed; newlocale yields 0 when C.UTF-8 is unavailable, and FoldRune
  // then leaves non-ASCII runes as they are.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

// One representative of the rune's simple case-folding orbit (Go folds ASCII
// letters to upper case; only equality of the results matters).
char32_t FoldRune(char32_t r) {
  // ASCII letters are upper-cased so that the two non-ASCII runes mapped to K and S below compare
  // equal to both cases of those letters.
  if (r >= 'a' && r <= 'z') return r - 'a' + 'A';
  if (r < 0x80) return r;
  if (r == 0x212A) return 'K';  // KELVIN SIGN
  if (r == 0x017F) return 'S';  // LATIN SMALL LETTER LONG S
  // Dotted and dotless i have case mappings to ASCII but no simple folding.
  if (r == 0x0130 || r == 0x0131) return r;
  const locale_t locale = UnicodeLocale();
  if (locale == static_cast<locale_t>(0)) return r;
  // Lowering, raising and lowering again reaches one rune for every case variant: É (U+00C9) and é
  // (U+00E9) both end at U+00E9.
  const auto lower = static_cast<wint_t>(towlower_l(static_cast<wint_t>(r), locale));
  const auto upper = static_cast<wint_t>(towupper_l(lower, locale));
  auto folded = static_cast<char32_t>(towlower_l(upper, locale));
  // A non-ASCII rune whose mapping lands on an ASCII letter must end upper-case, like the ASCII
  // path above, or it would not compare equal to it.
  if (folded >= 'a' && folded <= 'z') folded = folded - 'a' + 'A';
  return folded;
}

// Whether the names are equal rune by folded rune. It runs for every member
// of a record a missing field is looked for in, so it compares in place.
bool FoldedNamesEqual(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    // Fast path: two ASCII bytes are compared without decoding.
    if (ca < 0x80 && cb < 0x80) {
      if (FoldRune(ca) != FoldRune(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    // The two runes may take different byte counts (KELVIN SIGN is three bytes, k one), so each
    // side advances by its own width.
    const DecodedRune ra = DecodeRune(a.substr(i));
    const DecodedRune rb = DecodeRune(b.substr(j));
    if (FoldRune(ra.rune) != FoldRune(rb.rune)) return false;
    i += ra.width;
    j += rb.width;
  }
  // Both names must be used up together; a name that is only a prefix of the other does not match.
  return i == a.size() && j == b.size();
}

// ---------------------------------------------------------------------------
// Conversions

std::unexpected<Error> TypeError(std::string_view kind, std::string_view type) {
  // kind is a JSON kind name, sometimes followed by the number text, as in "number 1.5".
  std::string message = "json: cannot unmarshal ";
  message += kind;
  message += " into Go value of type ";
  message += type;
  return std::unexpected(Error::New(std::move(message)));
}

}  // namespace

std::string_view JsonKindName(const Json& value) {
  return KindName(value);
}

Error JsonTypeError(const Json& value, std::string_view type_name) {
  return TypeError(KindName(value), type_name).error();
}

namespace {

std::unexpected<Error> NumberError(std::string_view text, std::string_view type) {
  return TypeError("number " + std::string(text), type);
}

// Raw values that are not numbers are read as the value their text holds.
bool ResolveRaw(const Json& value, Json& storage) {
  // Raw number text stays raw so the integer and float readers see its literal. Any other raw text
  // is parsed, keeping nested number text, and the caller reads the parsed result again.
  if (!IsRaw(value) || IsNumberText(RawView(value))) return false;
  auto parsed = Parse(RawView(value), {.keep_number_text = true});
  // Text that fails to parse stays raw and is judged by the caller's own checks.
  if (!parsed) return false;
  storage = std::move(*parsed);
  return true;
}

std::string RawNumber(const Json& value) {
  std::string out;
  // The raw text is compacted before from_chars and the error message use it.
  AppendCompact(out, RawView(value), /*escape_html=*/false);
  return out;
}

bool IsRawNumber(const Json& value) {
  return IsRaw(value) && IsNumberText(RawView(value));
}

template <typename Int>
Result<Int> IntegerValue(const Json& value, std::string_view type) {
  Json storage;
  // A resolved raw value is read again as the value its text holds.
  if (ResolveRaw(value, storage)) return IntegerValue<Int>(storage, type);
  switch (value.type()) {
    case Json::value_t::null:
      return Int{0};
    case Json::value_t::number_integer: {
      const auto v = value.get<std::int64_t>();
      // Only an unsigned target can reject here; an int64 value always fits the int64 target.
      if (std::is_unsigned_v<Int> && v < 0) return NumberError(NumberToText(value), type);
      return static_cast<Int>(v);
    }
    case Json::value_t::number_unsigned: {
      const auto v = value.get<std::uint64_t>();
      // Values above the target's maximum fail: 18446744073709551615 fits uint64 but is rejected
      // for int64.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        return NumberError(NumberToText(value), type);
      }
      return static_cast<Int>(v);
    }
    case Json::value_t::number_float:
      // Go parses integers from the literal, so "1.0" and "1e2" do not fit.
      return NumberError(NumberToText(value), type);
    default:
      break;
  }
  // from_chars must consume the whole literal. For 1.50 it stops at the dot, and for -7 into
  // uint64 it fails outright, so both give the number error with the kept text.
  if (IsRawNumber(value)) {
    const std::string text = RawNumber(value);
    Int v{};
    const char* last = text.data() + text.size();
    if (auto r = std::from_chars(text.data(), last, v); r.ec != std::errc() || r.ptr != last) {
      return NumberError(text, type);
    }
    return v;
  }
  // Strings, booleans, arrays and objects fail with the kind name alone.
  return TypeError(KindName(value), type);
}

}  // namespace

void PutString(Json& obj, std::string_view key, std::string_view value) {
  // Each Put skips the zero value of its type, as Go's omitempty does, so absent and zero fields
  // read back the same.
  if (!value.empty()) Set(obj, key, std::string(value));
}
void PutInt(Json& obj, std::string_view key, std::int64_t value) {
  if (value != 0) Set(obj, key, value);
}
void PutUint(Json& obj, std::string_view key, std::uint64_t value) {
  if (value != 0) Set(obj, key, value);
}
void PutBool(Json& obj, std::string_view key, bool value) {
  if (value) Set(obj, key, true);
}
void PutDouble(Json& obj, std::string_view key, double value) {
  // -0.0 != 0 is false, so negative zero is skipped too.
  if (value != 0) Set(obj, key, value);
}
void PutStringList(Json& obj, std::string_view key, const std::vector<std::string>& value) {
  if (!value.empty()) Set(obj, key, Json(value));
}
void PutStringMap(Json& obj, std::string_view key,
                  const std::map<std::string, std::string>& value) {
  if (!value.empty()) Set(obj, key, ObjectFromMap(value));
}
void PutArray(Json& obj, std::string_view key, Json value) {
  PutOmitEmpty(obj, key, std::move(value));
}
void PutObject(Json& obj, std::string_view key, Json value) {
  PutOmitEmpty(obj, key, std::move(value));
}
void PutOmitEmpty(Json& obj, std::string_view key, Json value) {
  if (!IsEmptyValue(value)) Set(obj, key, std::move(value));
}

// Two passes are made. An exact key anywhere wins over an earlier case-folded one, and among
// folded matches the first in the object's order wins.
const Json* Field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& members = obj.get_ref<const Json::object_t&>();
  for (const auto& [name, value] : members) {
    if (name == key) return &value;
  }
  for (const auto& [name, value] : members) {
    if (FoldedNamesEqual(name, key)) return &value;
  }
  return nullptr;
}

// Raw text is resolved first, so a raw object passes and a raw array fails under its parsed kind;
// null passes as an empty record.
Status CheckObject(const Json& value, std::string_view type_name) {
  Json storage;
  const Json& v = ResolveRaw(value, storage) ? storage : value;
  if (v.is_null() || v.is_object()) return Ok();
  return TypeError(KindName(v), type_name);
}

// Raw values are parsed without keeping number text, so numbers become plain numbers at every
// depth; raw text that fails to parse becomes null.
Json PlainValue(const Json& value) {
  if (IsRaw(value)) {
    auto parsed = Parse(RawView(value));
    return parsed ? std::move(*parsed) : Json();
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) out[k] = PlainValue(v);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& v : value) out.push_back(PlainValue(v));
    return out;
  }
  return value;
}

Result<std::string> StringValue(const Json& value) {
  Json storage;
  if (ResolveRaw(value, storage)) return StringValue(storage);
  // null reads as the zero value, here the empty string; each *Value reader does the same for its
  // type.
  if (value.is_null()) return std::string();
  if (value.is_string()) return value.get<std::string>();
  return TypeError(KindName(value), "string");
}

Result<std::string> RawTextValue(const Json& value) {
  return RawText(value);
}

// Here null is kept apart from the empty string: it gives an empty optional, and anything else
// goes through StringValue.
Result<std::optional<std::string>> OptionalStringValue(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = StringValue(value);
  if (!text) return std::unexpected(text.error());
  return std::optional(std::move(*text));
}

Result<std::optional<std::int64_t>> OptionalIntValue(const Json& value) {
  if (value.is_null()) return std::optional<std::int64_t>();
  auto number = IntValue(value);
  if (!number) return std::unexpected(number.error());
  return std::optional(*number);
}

Result<std::int64_t> IntValue(const Json& value) {
  return IntegerValue<std::int64_t>(value, "int64");
}

Result<std::uint64_t> UintValue(const Json& value) {
  return IntegerValue<std::uint64_t>(value, "uint64");
}

Result<bool> BoolValue(const Json& value) {
  Json storage;
  if (ResolveRaw(value, storage)) return BoolValue(storage);
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  return TypeError(KindName(value), "bool");
}

Result<double> DoubleValue(const Json& value) {
  Json storage;
  if (ResolveRaw(value, storage)) return DoubleValue(storage);
  if (value.is_null()) return 0.0;
  // Integer, unsigned and float values all convert; unlike IntegerValue, the float target accepts
  // integers.
  if (value.is_number()) return value.get<double>();
  if (IsRawNumber(value)) {
    // Through Parse, which rounds tiny numbers to zero and rejects huge ones.
    auto parsed = Parse(RawNumber(value));
    // A literal that Parse rejects, such as 1e400, fails with its text, as in "number 1e400".
    if (!parsed) return NumberError(RawNumber(value), "float64");
    return parsed->get<double>();
  }
  return TypeError(KindName(value), "float64");
}

Result<std::vector<std::string>> StringListValue(const Json& value) {
  Json storage;
  if (ResolveRaw(value, storage)) return StringListValue(storage);
  std::vector<std::string> out;
  if (value.is_null()) return out;
  if (!value.is_array()) return TypeError(KindName(value), "[]string");
  out.reserve(value.size());
  // Null elements pass through StringValue and become empty strings; the first non-string element
  // ends the read with its error.
  for (const Json& item : value) {
    auto s = StringValue(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::map<std::string, std::string>> StringMapValue(const Json& value) {
  Json storage;
  if (ResolveRaw(value, storage)) return StringMapValue(storage);
  std::map<std::string, std::string> out;
  if (value.is_null()) return out;
  if (!value.is_object()) return TypeError(KindName(value), "map[string]string");
  for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
    auto s = StringValue(item);
    if (!s) return std::unexpected(s.error());
    // Null member values become empty strings.
    out[key] = std::move(*s);
  }
  return out;
}

namespace {

const Json& FieldOrNull(const Json& obj, std::string_view key) {
  // This shared null is returned for a missing key, so the Get* readers give the zero value for a
  // missing field just as for a null one.
  static const Json kNull;
  const Json* field = Field(obj, key);
  return field ? *field : kNull;
}

}  // namespace

Result<std::string> GetString(const Json& obj, std::string_view key) {
  return StringValue(FieldOrNull(obj, key));
}
Result<std::int64_t> GetInt(const Json& obj, std::string_view key) {
  return IntValue(FieldOrNull(obj, key));
}
Result<std::uint64_t> GetUint(const Json& obj, std::string_view key) {
  return UintValue(FieldOrNull(obj, key));
}
Result<bool> GetBool(const Json& obj, std::string_view key) {
  return BoolValue(FieldOrNull(obj, key));
}
Result<double> GetDouble(const Json& obj, std::string_view key) {
  return DoubleValue(FieldOrNull(obj, key));
}
Result<std::vector<std::string>> GetStringList(const Json& obj, std::string_view key) {
  return StringListValue(FieldOrNull(obj, key));
}
Result<std::map<std::string, std::string>> GetStringMap(const Json& obj, std::string_view key) {
  return StringMapValue(FieldOrNull(obj, key));
}

}  // namespace nuvrel::base
