/*
 * Builds the tool list every agent gets, all sharing one sandbox runtime. Tools whose constructors
 * can fail are added first; TASK and PLAN are constructed directly and appended only when all of
 * those succeeded.
 */
#include "sdk/tool/builtin/core.h"

#include <utility>

#include "sdk/tool/builtin/filesystem/discovery.h"
#include "sdk/tool/builtin/filesystem/mutation.h"
#include "sdk/tool/builtin/plan/plan.h"
#include "sdk/tool/builtin/shell/bash.h"
#include "sdk/tool/builtin/task/task.h"

namespace nuvrel::sdk::tool::builtin {

base::Result<std::vector<std::shared_ptr<tool::Tool>>> BuildCoreTools(
    std::shared_ptr<sandbox::Runtime> runtime, filesystem::ReadConfig read_config) {
  std::vector<std::shared_ptr<tool::Tool>> tools;
  base::Error failed;
  // This keeps the first error only. Each later constructor is still called, because its argument
  // is built before add runs, but its result is dropped.
  auto add = [&](auto built) {
    if (failed) return;
    if (!built) {
      failed = built.error();
      return;
    }
    tools.push_back(std::move(*built));
  };
  add(filesystem::NewRead(read_config, runtime));
  add(filesystem::NewWrite(runtime));
  add(filesystem::NewPatch(runtime));
  add(filesystem::NewList(runtime));
  add(filesystem::NewGlob(runtime));
  add(filesystem::NewSearch(runtime));
  add(shell::NewBash(shell::BashConfig{.Runtime = runtime}));
  if (failed) return std::unexpected(failed);
  tools.push_back(std::make_shared<task::Tool>());
  tools.push_back(std::make_shared<plan::Tool>());
  return tools;
}

}  // namespace nuvrel::sdk::tool::builtin
