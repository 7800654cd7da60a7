#pragma once
// Answering an agent's permission request without asking anyone: in the
// full-access mode the first option that allows (once or always) is chosen.

#include <string>
#include <string_view>

#include "acp/schema/prompt.h"

namespace nuvrel::acp::client {

inline constexpr char kResolutionDefer[] = "defer_to_existing_policy";
inline constexpr char kResolutionAutoSelect[] = "auto_select";
inline constexpr char kResolutionAskUser[] = "ask_user";

struct PermissionResolution {
  std::string Kind{};      // one of the kResolution* texts
  std::string OptionID{};  // set only for kResolutionAutoSelect

  friend bool operator==(const PermissionResolution&, const PermissionResolution&) = default;
};

// Defers unless `mode` is "full_access" (trimmed, any case). Then it picks the
// first allow_once or allow_always option with an id, else the first option's
// id; with no usable id the user is asked. The agent's name plays no part:
// callers refuse to auto-approve for our own agent before they get here.
PermissionResolution ResolveApproveAllOnce(std::string_view mode, std::string_view agent_name,
                                           const schema::RequestPermissionRequest& request);

struct AutoOutcome {
  std::string Outcome{};   // "selected"
  std::string OptionID{};  // trimmed
  bool ok = false;
};

// The answer a resolution gives on its own: "selected" with its option for an
// auto selection with a non-blank id, not ok otherwise.
AutoOutcome AutoResponse(const PermissionResolution& resolution);

}  // namespace nuvrel::acp::client
