#pragma once
// JSON as Go's encoding/json reads and writes it. Stored files and wire
// payloads must match Go's bytes exactly, so every value the system writes goes
// through Marshal/MarshalIndent here, never through nlohmann's dump().
//
// Values are nlohmann::ordered_json trees. Records keep their keys in
// declaration order; values that were Go maps get their keys sorted with
// SortKeys before encoding.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors/errors.h"

namespace nuvrel::base {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Encoding

// Compact encoding with Go's bytes: keys in the tree's order, `<` `>` `&` and
// U+2028/U+2029 escaped, invalid UTF-8 written as \ufffd, floats in Go's
// shortest form. Fails on NaN or an infinity ("json: unsupported value: NaN").
// A binary value that is not a raw value is written as a base64 string, as Go
// writes []byte.
struct MarshalOptions {
  // Off: `<` `>` `&` are written as they are, as with Go's SetEscapeHTML(false),
  // for output a person reads rather than a page embeds.
  bool EscapeHTML = true;
};
Result<std::string> Marshal(const Json& value, MarshalOptions options = {});

// Go's MarshalIndent: each element on its own line starting with `prefix` and
// one `indent` per level; empty objects and arrays stay `{}` and `[]`. No
// trailing newline.
Result<std::string> MarshalIndent(const Json& value, std::string_view prefix = "",
                                  std::string_view indent = "  ");

// Appends the bytes Marshal writes for the string `text`, for writers that
// lay out JSON text themselves instead of building a tree to encode.
void AppendJsonString(std::string& out, std::string_view text, MarshalOptions options = {});

// Marshal for trees known to hold only finite numbers: a value Marshal would
// reject is written as `null` instead of failing.
std::string MustMarshal(const Json& value);

// A deep copy whose objects list their keys in ascending byte order, as Go
// writes map keys. Raw values are left as they are.
Json SortKeys(const Json& value);
// Whether every object in `value` already lists its keys in ascending byte
// order, as SortKeys leaves them: a value read back from what this system
// stored does, and is then encoded without a sorted copy made first.
bool KeysAscend(const Json& value);

// Objects built from maps; std::map already orders keys by byte value.
Json ObjectFromMap(const std::map<std::string, std::string>& map);
Json ObjectFromMap(const std::map<std::string, Json>& map);

// ---------------------------------------------------------------------------
// Raw JSON (Go's json.RawMessage)
//
// A raw value keeps its exact text and is written compacted (with the same
// `<>&` and U+2028/U+2029 escaping Go applies). It is stored in the tree as a
// binary value with a private subtype: only this encoder understands it, so a
// tree holding raw values must never be serialised with nlohmann's dump().

// A raw value holding `text`, which must be one JSON value (white space around
// it is allowed and kept). Empty text gives `null`, as Go writes a nil
// RawMessage.
Result<Json> MakeRaw(std::string text);
bool IsRaw(const Json& value);
// The exact text of a raw value; for any other value, its compact encoding.
std::string RawText(const Json& value);
// RawText as a reader of RecordReader::Value, which never fails.
Result<std::string> RawTextValue(const Json& value);
// The text of a number: the exact digits of a raw number (see
// JsonParseOptions::keep_number_text), or the encoder's text of a numeric value.
// Anything else is a type error.
Result<std::string> NumberText(const Json& value);

// ---------------------------------------------------------------------------
// Text-level helpers (Go's json.Valid, json.Compact, json.Indent)

bool ValidJson(std::string_view text);
// Drops insignificant white space; no HTML escaping.
Result<std::string> CompactJson(std::string_view text);
// Re-indents `text` as MarshalIndent lays out values; white space around the
// value is dropped.
Result<std::string> IndentJson(std::string_view text, std::string_view prefix,
                               std::string_view indent);

// ---------------------------------------------------------------------------
// Decoding

struct JsonParseOptions {
  // Each number becomes a raw value holding its exact text (Go's UseNumber),
  // so re-encoding writes the same digits and out-of-range numbers are kept.
  bool keep_number_text = false;
};

// Payload of syntax errors: the byte offset after which the error was found.
struct JsonSyntaxError : ErrorPayload {
  explicit JsonSyntaxError(std::int64_t off) : offset(off) {}
  std::int64_t offset;
};

// Parses exactly one value with only white space after it. Errors carry Go's
// texts: "unexpected end of JSON input", "invalid character 'x' looking for
// beginning of value", ... Like Go, strings with invalid UTF-8 or lone
// surrogate escapes decode to U+FFFD, a repeated key keeps its last value, and
// a number too large for a double fails unless keep_number_text is set.
// Integers that fit int64/uint64 stay exact.
Result<Json> Parse(std::string_view text, JsonParseOptions options = {});

// Decodes the first value of `text` into `out` (Go's json.Decoder): leading
// white space is skipped and whatever follows the value is left alone. Returns
// the number of bytes consumed, leading white space included. Text with no
// value at all fails with ErrJsonEOF(); a value cut short with "unexpected EOF".
Result<std::size_t> DecodeFirst(std::string_view text, Json& out, JsonParseOptions options = {});

// The error DecodeFirst returns when only white space is left ("EOF").
const Error& ErrJsonEOF();

// ---------------------------------------------------------------------------
// Writing records, with Go's `omitempty`
//
// `obj` must be an object, or null (it then becomes one). Start records with
// Json::object() so a record with every field left out still writes `{}`.
// Nested records and times are always written, by plain assignment.

void PutString(Json& obj, std::string_view key, std::string_view value);  // skips ""
void PutInt(Json& obj, std::string_view key, std::int64_t value);         // skips 0
void PutUint(Json& obj, std::string_view key, std::uint64_t value);       // skips 0
void PutBool(Json& obj, std::string_view key, bool value);                // skips false
void PutDouble(Json& obj, std::string_view key, double value);            // skips 0
void PutStringList(Json& obj, std::string_view key, const std::vector<std::string>& value);
void PutStringMap(Json& obj, std::string_view key, const std::map<std::string, std::string>& value);
// Skip null and empty arrays/objects.
void PutArray(Json& obj, std::string_view key, Json value);
void PutObject(Json& obj, std::string_view key, Json value);
// Skips whatever Go counts as empty for the value's kind: null, false, 0, "",
// [] and {}. Raw values are always written.
void PutOmitEmpty(Json& obj, std::string_view key, Json value);

// ---------------------------------------------------------------------------
// Reading records, as Go's decoder matches struct fields

// The member named `key`: the exact key if present, otherwise the first key
// equal to it under case folding (ASCII and Unicode simple folding, as Go
// folds field names). Null when absent or when `obj` is not an object.
const Json* Field(const Json& obj, std::string_view key);

// The kind Go names in "cannot unmarshal <kind>": string, number, bool, array,
// object or null (raw values by their text).
std::string_view JsonKindName(const Json& value);
// "json: cannot unmarshal <kind> into Go value of type <type_name>".
Error JsonTypeError(const Json& value, std::string_view type_name);

// Go's check that a value can decode into a record: objects and null pass;
// anything else gives "json: cannot unmarshal array into Go value of type
// <type_name>".
Status CheckObject(const Json& value, std::string_view type_name);

// A value as Go decodes it into interface{}: raw values (numbers kept as text)
// become ordinary ones, at any depth, so readers can use them as numbers.
Json PlainValue(const Json& value);

// A value converted as Go decodes it into the named type: null gives the zero
// value; a mismatch gives Go's error ("json: cannot unmarshal number into Go
// value of type string"; "... number 1.5 into Go value of type int64" for a
// number the type cannot hold). Raw numbers are read from their text.
Result<std::string> StringValue(const Json& value);
Result<std::int64_t> IntValue(const Json& value);
Result<std::uint64_t> UintValue(const Json& value);
Result<bool> BoolValue(const Json& value);
Result<double> DoubleValue(const Json& value);
Result<std::vector<std::string>> StringListValue(const Json& value);
Result<std::map<std::string, std::string>> StringMapValue(const Json& value);
// As above, with null telling an unset value from a zero one.
Result<std::optional<std::string>> OptionalStringValue(const Json& value);
Result<std::optional<std::int64_t>> OptionalIntValue(const Json& value);

// The same for the member Field(obj, key) finds; a missing member gives the
// zero value, and unknown members are simply never asked for.
Result<std::string> GetString(const Json& obj, std::string_view key);
Result<std::int64_t> GetInt(const Json& obj, std::string_view key);
Result<std::uint64_t> GetUint(const Json& obj, std::string_view key);
Result<bool> GetBool(const Json& obj, std::string_view key);
Result<double> GetDouble(const Json& obj, std::string_view key);
Result<std::vector<std::string>> GetStringList(const Json& obj, std::string_view key);
Result<std::map<std::string, std::string>> GetStringMap(const Json& obj, std::string_view key);

}  // namespace nuvrel::base
