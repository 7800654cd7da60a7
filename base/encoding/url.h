#pragma once
// URL escaping and query strings with Go's net/url rules.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace nuvrel::base {

// Escapes for a query key or value: A-Z a-z 0-9 - _ . ~ stay, a space becomes
// '+', every other byte becomes %XX with upper-case digits.
std::string QueryEscape(std::string_view s);
// Reverses QueryEscape ('+' is a space). A '%' not followed by two hex digits
// is the error `invalid URL escape "%zz"`.
Result<std::string> QueryUnescape(std::string_view s);

// Escapes for one path segment: like QueryEscape, but $ & + : = @ also stay
// and a space becomes %20.
std::string PathEscape(std::string_view s);
// Reverses PathEscape ('+' stays '+'); errors as QueryUnescape.
Result<std::string> PathUnescape(std::string_view s);

// Query parameters: every value of each key in the order given.
using Values = std::map<std::string, std::vector<std::string>>;

// "k=v&k2=v2", keys in ascending byte order, each key once per value, all
// escaped with QueryEscape. A key without values is left out.
std::string EncodeQuery(const Values& values);

// Parses "a=1&b=2&a=3". Empty parameters are skipped and one without '='
// is a key with an empty value. A ';' anywhere is the error
// "invalid semicolon separator in query" (it takes precedence); otherwise
// the first bad escape is the error.
Result<Values> ParseQuery(std::string_view query);

}  // namespace nuvrel::base
