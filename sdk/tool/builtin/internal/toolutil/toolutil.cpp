/*
 * Implements the shared tool helpers. Each one depends only on its arguments, and no state is kept
 * between calls.
 */
#include "sdk/tool/builtin/internal/toolutil/toolutil.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"

namespace nuvrel::sdk::tool::builtin::internal::toolutil {

using base::Json;

base::Status WithContextCancel(const base::Context& ctx) {
  // Checks the context once; a live context gives Ok at once.
  if (base::Error err = ctx.Err()) return std::unexpected(err);
  return base::Ok();
}

base::Result<Json> DecodeArgs(const tool::Call& call) {
  // Only a zero-length input takes this path; whitespace-only input still goes to the parser and
  // fails as unexpected end of input.
  if (call.Input.empty()) return Json::object();
  auto parsed = base::Parse(call.Input);
  if (!parsed) return std::unexpected(base::Errorf("tool: invalid json input: %w", parsed.error()));
  // A top-level null passes through as a null Json, which argparse lookups treat as having no
  // arguments, so every default applies.
  if (parsed->is_null()) return Json();
  if (!parsed->is_object()) {
    return std::unexpected(base::Errorf("tool: invalid json input: %w",
                                        base::JsonTypeError(*parsed, "map[string]interface {}")));
  }
  return std::move(*parsed);
}

base::Result<tool::Result> JSONResult(std::string_view name, const Json& result) {
  // Keys are sorted before encoding, so the same result always gives the same text; {"b":1,"a":2}
  // becomes {"a":2,"b":1}.
  auto text = base::Marshal(base::SortKeys(result));
  if (!text) return std::unexpected(text.error());
  tool::Result out;
  out.Name = base::TrimSpace(name);
  out.Content.push_back(
      model::Part{.Kind = model::kPartJSON, .JSON = model::JSONPart{.Value = std::move(*text)}});
  // Meta holds the unsorted original, apart from the encoded text, so later edits to Meta leave
  // the content unchanged.
  if (!result.is_null()) out.Meta = result;
  return out;
}

std::optional<sandbox::Constraints> constraintsFromMetadata(const base::JSONMap& metadata) {
  const Json& meta = metadata.Get();
  if (!meta.is_object()) return std::nullopt;
  auto it = meta.find(kSandboxConstraintsKey);
  if (it == meta.end() || it->is_null()) return std::nullopt;
  sandbox::Constraints constraints;
  // A constraints object that fails to read gives nullopt rather than a partly filled set of
  // fields.
  if (!sandbox::FromJson(*it, constraints)) return std::nullopt;
  return sandbox::NormalizeConstraints(constraints);
}

}  // namespace nuvrel::sdk::tool::builtin::internal::toolutil
