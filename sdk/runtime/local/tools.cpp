#include <utility>

#include "base/text/text.h"
#include "sdk/runtime/local/permissions.h"
#include "sdk/runtime/local/runtime.h"

namespace nuvrel::sdk::runtime::local {

std::vector<std::shared_ptr<tool::Tool>> Runtime::wrapToolsForRuntime(
    const session::SessionRef& ref, const session::Session& session,
    const runtime::AgentSpec& spec, std::string_view mode,
    std::shared_ptr<runtime::ApprovalRequester> requester, std::string_view run_id,
    std::string_view turn_id, std::shared_ptr<permissionGrantStore> grants) {
  if (spec.Tools.empty()) return spec.Tools;
  auto permissions = std::make_shared<requestPermissionsTool>(requestPermissionsTool::Fields{
      .Session = session,
      .SessionRef = ref,
      .Mode = std::string(mode),
      .RunID = base::TrimSpace(run_id),
      .TurnID = base::TrimSpace(turn_id),
      .Approval = std::move(requester),
      .Grants = std::move(grants),
  });
  // BASH, SPAWN and TASK stay as given until they can run as background tasks.
  std::vector<std::shared_ptr<tool::Tool>> out;
  bool placed = false;
  for (const auto& tool : spec.Tools) {
    if (!tool) continue;
    if (base::ToUpper(base::TrimSpace(tool->Definition().Name)) == "REQUEST_PERMISSIONS") {
      if (!placed) out.push_back(permissions);
      placed = true;
      continue;
    }
    out.push_back(tool);
  }
  if (!placed) out.push_back(permissions);
  return out;
}

}  // namespace nuvrel::sdk::runtime::local
