#include "sdk/model/tool_input.h"

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/text/text.h"

namespace nuvrel::sdk::model {

std::string NormalizeToolUseInput(std::string_view input) {
  std::string trimmed = base::TrimSpace(input);
  if (trimmed.empty()) return {};
  if (base::ValidJson(trimmed)) return trimmed;
  // Keys in the order Go writes a map's keys.
  base::Json wrapper = base::Json::object();
  wrapper[kRawToolInputKey] = trimmed;
  wrapper[kRawToolInputWrappedKey] = true;
  auto encoded = base::Marshal(wrapper);
  if (!encoded) return {};
  return *encoded;
}

std::string ToolUseInputArgs(std::string_view stored) {
  std::string trimmed = base::TrimSpace(stored);
  if (trimmed.empty()) return {};
  // Most inputs are no wrapper, and only text naming the flag, as it stands
  // or through escapes, can be one: the rest is not decoded to tell.
  if (trimmed.find('\\') == std::string::npos &&
      trimmed.find(kRawToolInputWrappedKey) == std::string::npos) {
    return trimmed;
  }
  auto decoded = base::Parse(trimmed);
  if (!decoded || !decoded->is_object()) return trimmed;
  const base::Json& obj = *decoded;
  if (obj.size() != 2) return trimmed;
  auto flag = obj.find(kRawToolInputWrappedKey);
  auto raw = obj.find(kRawToolInputKey);
  if (flag == obj.end() || raw == obj.end()) return trimmed;
  if (!flag->is_boolean() || !flag->get<bool>() || !raw->is_string()) return trimmed;
  return base::TrimSpace(raw->get_ref<const std::string&>());
}

}  // namespace nuvrel::sdk::model
