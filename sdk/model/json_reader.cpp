#include "sdk/model/json_reader.h"

#include "base/strfmt/strfmt.h"

namespace nuvrel::sdk::model::jsonread {

std::string KindName(const Json& value) {
  if (base::IsRaw(value)) {
    const std::string text = base::RawText(value);
    const std::size_t i = text.find_first_not_of(" \t\r\n");
    if (i == std::string::npos) return "null";
    switch (text[i]) {
      case '"':
        return "string";
      case '{':
        return "object";
      case '[':
        return "array";
      case 't':
      case 'f':
        return "bool";
      case 'n':
        return "null";
      default:
        return "number";
    }
  }
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "string";
  }
}

base::Error TypeError(const Json& value, std::string_view type_name) {
  return base::Error::New(base::Sprintf("json: cannot unmarshal %s into Go value of type %s",
                                        KindName(value), type_name));
}

}  // namespace nuvrel::sdk::model::jsonread
