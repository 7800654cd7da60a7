/*
 * Defines the TASK tool's input schema, which the model uses to wait on, write to or cancel a
 * background task by its handle. "action" and "task_id" are required, while "input" and
 * "yield_time_ms" are optional. The tool's own Call succeeds and returns nothing.
 */
#include "sdk/tool/builtin/task/task.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/json.h"

namespace nuvrel::sdk::tool::builtin::task {

using base::Json;

tool::Definition Tool::Definition() const {
  Json properties = Json::object();
  properties["action"] = Json{{"type", "string"},
                              {"enum", Json::array({"wait", "write", "cancel"})},
                              {"description", "Task control action."}};
  properties["task_id"] = Json{
      {"type", "string"}, {"description", "Task handle returned by BASH or SPAWN after yielding."}};
  properties["input"] = Json{
      {"type", "string"},
      {"description",
       "For action=write: stdin for BASH; follow-up prompt for a completed SPAWN child. Running "
       "SPAWN tasks must be checked with wait before write."}};
  // Declared only as an integer; the schema sets no bounds and no default.
  properties["yield_time_ms"] = Json{
      {"type", "integer"}, {"description", "Optional wait window before control returns again."}};

  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // The schema itself does not tie "input" to action=write; only the description asks for it.
  schema["required"] = Json::array({"action", "task_id"});
  schema["additionalProperties"] = false;

  return tool::Definition{
      .Name = kName,
      .Description =
          "Control a previously yielded async task from BASH or SPAWN. Use wait to check "
          "progress, write to send stdin to BASH or a follow-up prompt to a completed "
          "SPAWN child, and cancel to stop a running task.",
      .InputSchema = std::move(schema),
  };
}

// Unlike SPAWN's Call, this one succeeds with a default Result. A caller that reaches it gets an
// empty, non-error answer whatever the input.
base::Result<tool::Result> Tool::Call(const base::Context& /*ctx*/, const tool::Call& /*call*/) {
  return tool::Result{};
}

}  // namespace nuvrel::sdk::tool::builtin::task
