#pragma once
// Helpers shared by the encoder, the parser and the record helpers. Not part of
// the public API.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/text/utf8.h"

namespace nuvrel::base::json_internal {

// Binary subtype that marks a raw value. Arbitrary, but fixed: nothing but this
// package creates or reads it.
inline constexpr std::uint64_t kRawSubtype = 0x6e76726c;  // "nvrl"


// Go's float64 encoding (finite values only).
void AppendFloat(std::string& out, double value);
// The encoder's text of a numeric value.
std::string NumberToText(const Json& value);

Json MakeRawUnchecked(std::string text);
std::string_view RawView(const Json& value);  // requires IsRaw(value)

// Checks that `text` is one JSON value with only white space around it.
Status Validate(std::string_view text);
// Copies validated `text` without insignificant white space; with
// `escape_html` also escapes `<` `>` `&` and U+2028/U+2029 as Marshal does.
void AppendCompact(std::string& out, std::string_view text, bool escape_html);
// Appends compact, valid JSON laid out as Go's json.Indent does, as if it
// stood `depth` levels deep in an indented document.
void AppendIndented(std::string& out, std::string_view compact, std::string_view prefix,
                    std::string_view indent, int depth = 0);

// Whether the text of a raw value is a number (rather than a string, object...).
bool IsNumberText(std::string_view raw);

// The kind Go names in "cannot unmarshal <kind>": string, number, bool, array,
// object or null. Raw values are named by their text, binary values as the
// strings they are written as.
std::string_view KindName(const Json& value);

}  // namespace nuvrel::base::json_internal
