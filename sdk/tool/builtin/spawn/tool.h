#pragma once
// SPAWN as the model sees it: delegate a sub-task to the agent itself ("self")
// or to an attached external agent. The runtime replaces this tool with a
// task-backed one that keeps its definition and does the work; reaching this
// tool's own Call means no runtime wrapped it, which is an error.

#include <memory>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "sdk/delegation/delegation.h"
#include "sdk/tool/tool.h"

namespace nuvrel::sdk::tool::builtin::spawn {

inline constexpr char kName[] = "SPAWN";

class Tool;

// SPAWN offering `agents`, normalised; agents without a name are dropped,
// order and repeats kept.
std::shared_ptr<Tool> New(const std::vector<delegation::Agent>& agents);

class Tool final : public tool::Tool {
 public:
  // Rebuilt from the agent list on every request: the "agent" property lists
  // the agents in its description and, when there are any, as its enum.
  tool::Definition Definition() const override;
  // Always fails: only the runtime's task-backed SPAWN runs children.
  base::Result<tool::Result> Call(const base::Context& ctx, const tool::Call& call) override;

 private:
  friend std::shared_ptr<Tool> New(const std::vector<delegation::Agent>& agents);
  explicit Tool(std::vector<delegation::Agent> agents) : agents_(std::move(agents)) {}

  const std::vector<delegation::Agent> agents_;
};

}  // namespace nuvrel::sdk::tool::builtin::spawn
