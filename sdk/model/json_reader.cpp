/*
 * Out-of-line wrappers that hand the reader header base's Go-style kind names and type errors.
 */
#include "sdk/model/json_reader.h"

namespace nuvrel::sdk::model::jsonread {

std::string KindName(const Json& value) { return std::string(base::JsonKindName(value)); }

base::Error TypeError(const Json& value, std::string_view type_name) {
  return base::JsonTypeError(value, type_name);
}

}  // namespace nuvrel::sdk::model::jsonread
