/*
 * Builds the SPAWN tool's definition from a list of delegation agents, and refuses to run the tool
 * itself. New normalises each agent and keeps only the ones with a name. Definition then derives
 * the "agent" property's description and enum from that stored list on every call, while "prompt"
 * stays the only required input. Call always returns an error, so a runtime must put its own SPAWN
 * in this tool's place before the model's calls reach it.
 */
#include "sdk/tool/builtin/spawn/tool.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/text/text.h"

namespace nuvrel::sdk::tool::builtin::spawn {
namespace {

using base::Json;

// Returns the trimmed, nonblank names in input order with repeats kept, for use as the enum.
// Example: "self", " reviewer " and "  " give ["self","reviewer"].
std::vector<std::string> agentNames(const std::vector<delegation::Agent>& agents) {
  std::vector<std::string> names;
  for (const delegation::Agent& agent : agents) {
    std::string name = base::TrimSpace(agent.Name);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// Each nonblank agent becomes "name" or "name: description", and the items are joined with "; ".
// When no item survives, the sentence about attached agents is left out and only the self default
// is described.
std::string agentDescription(const std::vector<delegation::Agent>& agents) {
  std::vector<std::string> items;
  for (const delegation::Agent& agent : agents) {
    std::string item = base::TrimSpace(agent.Name);
    if (item.empty()) continue;
    // A blank or whitespace-only description adds nothing, so the item never ends in a dangling ":
    // ".
    if (std::string description = base::TrimSpace(agent.Description); !description.empty()) {
      item += ": " + description;
    }
    items.push_back(std::move(item));
  }
  if (items.empty()) return "Optional ACP agent name. Omit to use self.";
  return "Optional ACP agent name. Available agents include self plus attached external ACP "
         "agents: " +
         base::Join(items, "; ") + ". Omit to use self.";
}

}  // namespace

std::shared_ptr<Tool> New(const std::vector<delegation::Agent>& agents) {
  std::vector<delegation::Agent> kept;
  for (const delegation::Agent& agent : agents) {
    delegation::Agent normalized = delegation::NormalizeAgent(agent);
    if (!normalized.Name.empty()) kept.push_back(std::move(normalized));
  }
  // The constructor is private and only New is a friend, so std::make_shared could not reach it; a
  // plain new inside New is used instead.
  return std::shared_ptr<Tool>(new Tool(std::move(kept)));
}

tool::Definition Tool::Definition() const {
  Json agent = Json::object();
  agent["type"] = "string";
  agent["description"] = agentDescription(agents_);
  // The "enum" key is written only for a nonempty list, so with no named agents the property is an
  // unconstrained string.
  if (std::vector<std::string> names = agentNames(agents_); !names.empty()) agent["enum"] = names;

  Json properties = Json::object();
  properties["agent"] = std::move(agent);
  properties["prompt"] = Json{
      {"type", "string"},
      {"description", "The sub-task for the selected agent. Keep it specific and self-contained."}};

  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // Only "prompt" is required; leaving out "agent" selects self, as its description tells the
  // model.
  schema["required"] = Json::array({"prompt"});
  schema["additionalProperties"] = false;

  return tool::Definition{
      .Name = kName,
      .Description =
          "Delegate a sub-task to self or one registered ACP agent. SPAWN starts a child "
          "session and returns a task handle; use that handle with TASK wait, cancel, or "
          "write for follow-up control.",
      .InputSchema = std::move(schema),
  };
}

// Both parameters are ignored, and the same error comes back for any input.
base::Result<tool::Result> Tool::Call(const base::Context& /*ctx*/, const tool::Call& /*call*/) {
  return std::unexpected(base::Error::New("tool: SPAWN must be executed by the runtime wrapper"));
}

}  // namespace nuvrel::sdk::tool::builtin::spawn
