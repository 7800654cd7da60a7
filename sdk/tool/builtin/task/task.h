#pragma once
// TASK as the model sees it: wait for, write to or cancel a background task
// started by BASH or SPAWN. The runtime puts a task-backed TASK with this
// definition in its place; this tool's own Call does nothing.

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "sdk/tool/tool.h"

namespace nuvrel::sdk::tool::builtin::task {

inline constexpr char kName[] = "TASK";

// Stateless: the zero value is the tool.
class Tool final : public tool::Tool {
 public:
  tool::Definition Definition() const override;
  // An empty result: no content, no meta, not an error.
  base::Result<tool::Result> Call(const base::Context& ctx, const tool::Call& call) override;
};

}  // namespace nuvrel::sdk::tool::builtin::task
