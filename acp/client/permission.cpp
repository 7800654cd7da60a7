/*
 * Answers permission requests without asking anyone, but only in the "full_access" mode.
 * ResolveApproveAllOnce turns a mode and the offered options into a resolution kind and an option
 * id. AutoResponse turns only an auto-select resolution with a non-blank id into the "selected"
 * outcome; every other resolution gives a not-ok outcome for the caller to handle.
 */
#include "acp/client/permission.h"

#include "acp/schema/protocol.h"
#include "base/text/text.h"

namespace nuvrel::acp::client {

PermissionResolution ResolveApproveAllOnce(std::string_view mode, std::string_view /*agent_name*/,
                                           const schema::RequestPermissionRequest& request) {
  // Trimming and lowercasing let " FULL_ACCESS " count. Any other mode defers with no option.
  if (base::ToLower(base::TrimSpace(mode)) != "full_access") return {kResolutionDefer, ""};
  // Options are scanned in the order offered. The first allow_once or allow_always kind (trimmed,
  // any case) with a non-blank id wins, so allow_always listed before allow_once picks the always
  // option.
  for (const auto& option : request.Options) {
    std::string kind = base::ToLower(base::TrimSpace(option.Kind));
    std::string id = base::TrimSpace(option.OptionID);
    if ((kind == schema::kPermissionAllowOnce || kind == schema::kPermissionAllowAlways) &&
        !id.empty()) {
      return {kResolutionAutoSelect, id};
    }
  }
  // Falls back to the first option whatever its kind, even a rejection. A blank id there asks the
  // user rather than trying later options.
  if (!request.Options.empty()) {
    if (std::string id = base::TrimSpace(request.Options.front().OptionID); !id.empty()) {
      return {kResolutionAutoSelect, id};
    }
  }
  return {kResolutionAskUser, ""};
}

AutoOutcome AutoResponse(const PermissionResolution& resolution) {
  std::string id = base::TrimSpace(resolution.OptionID);
  // The kind must match exactly, so "Auto_Select" gives the empty, not-ok outcome, as does a blank
  // id.
  if (resolution.Kind != kResolutionAutoSelect || id.empty()) return {};
  return {schema::kOutcomeSelected, id, true};
}

}  // namespace nuvrel::acp::client
