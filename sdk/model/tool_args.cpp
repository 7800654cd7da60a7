#include "sdk/model/tool_args.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/text/text.h"
#include "sdk/model/json_internal.h"

namespace nuvrel::sdk::model {
namespace {

using base::Json;

// The text inside a surrounding Markdown code fence (the opening line may
// name a language; lines after the closing fence are dropped), or the
// trimmed text when there is no complete fence.
std::string stripCodeFence(std::string_view text) {
  std::string trimmed = base::TrimSpace(text);
  if (trimmed.size() <= 2 || !trimmed.starts_with("```")) return trimmed;
  std::vector<std::string> lines = base::Split(trimmed, "\n");
  if (lines.size() == 1) return trimmed;
  for (std::size_t close = lines.size() - 1; close >= 1; --close) {
    if (base::TrimSpace(lines[close]) != "```") continue;
    std::vector<std::string> inner(lines.begin() + 1,
                                   lines.begin() + static_cast<std::ptrdiff_t>(close));
    return base::TrimSpace(base::Join(inner, "\n"));
  }
  return trimmed;
}

// The decoded string when the whole text is one JSON string.
std::optional<std::string> unquoteJSON(std::string_view text) {
  std::string trimmed = base::TrimSpace(text);
  if (trimmed.size() < 2 || trimmed.front() != '"' || trimmed.back() != '"') return std::nullopt;
  auto decoded = base::Parse(trimmed);
  if (!decoded || !decoded->is_string()) return std::nullopt;
  return decoded->get<std::string>();
}

base::Result<Json> decodeJSONObject(std::string_view text) {
  auto decoded = base::Parse(text);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->is_null()) return Json::object();
  if (!decoded->is_object()) {
    return std::unexpected(base::JsonTypeError(*decoded, "map[string]interface {}"));
  }
  return std::move(*decoded);
}

}  // namespace

base::Result<Json> ParseToolCallArgs(std::string_view args) {
  std::string trimmed = base::TrimSpace(args);
  if (trimmed.empty()) return Json::object();

  std::vector<std::string> candidates = {trimmed, stripCodeFence(trimmed)};
  if (auto unquoted = unquoteJSON(trimmed)) {
    std::string inner = base::TrimSpace(*unquoted);
    candidates.push_back(inner);
    candidates.push_back(stripCodeFence(inner));
  }

  base::Error last;
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    auto decoded = decodeJSONObject(candidate);
    if (decoded) return decoded;
    last = decoded.error();
  }
  return std::unexpected(last);
}

}  // namespace nuvrel::sdk::model
