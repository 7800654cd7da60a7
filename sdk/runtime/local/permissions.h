#pragma once
// Permission grants of one turn and the request_permissions tool through
// which the model asks for them. An approved request widens every later tool
// call of the same turn: the granted paths become extra roots of the policy
// options and path rules of the call's constraints, and a network grant
// enables the network. Grants live in memory for one turn only.

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "sdk/policy/policy.h"
#include "sdk/runtime/runtime.h"
#include "sdk/sandbox/sandbox.h"
#include "sdk/session/session.h"
#include "sdk/tool/tool.h"

namespace nuvrel::sdk::runtime::local {

inline constexpr char kRequestPermissionsName[] = "request_permissions";

// The grants of one turn, shared by its policy gates and its
// request_permissions tool, which may use it from different tasks.
class permissionGrantStore {
 public:
  // The operations below take the store as a pointer that may be null: an
  // absent store grants nothing and widens nothing.

  // Adds read and read-write paths (each kept once, in the order granted) and
  // turns the network on when `network` is set; nothing is ever revoked.
  friend void add(permissionGrantStore* store, const std::vector<std::string>& read,
                  const std::vector<std::string>& write, bool network);
  // A copy of the options (CloneModeOptions) with the granted paths added to
  // its extra read and write roots.
  friend policy::ModeOptions applyToOptions(const permissionGrantStore* store,
                                            const policy::ModeOptions& options);
  // The constraints normalised, with the network enabled when granted and the
  // granted paths merged into the path rules (read grants "read_only", write
  // grants "read_write"). Route, backend, permission, isolation and workspace
  // stay as they are.
  friend sandbox::Constraints applyToConstraints(const permissionGrantStore* store,
                                                 const sandbox::Constraints& constraints);

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::string> extra_read_roots_;
  std::vector<std::string> extra_write_roots_;
  bool network_enabled_ = false;
};

void add(permissionGrantStore* store, const std::vector<std::string>& read,
         const std::vector<std::string>& write, bool network);
policy::ModeOptions applyToOptions(const permissionGrantStore* store,
                                   const policy::ModeOptions& options);
sandbox::Constraints applyToConstraints(const permissionGrantStore* store,
                                        const sandbox::Constraints& constraints);

// The entries of `list` then of `more`, each trimmed, blank ones dropped and
// every text kept once at its first place.
std::vector<std::string> appendUniqueStrings(const std::vector<std::string>& list,
                                             const std::vector<std::string>& more);

// `base` (paths cleaned, empty access read-only) with every granted rule
// merged in by cleaned path: a new path is appended; a known one is raised to
// "read_write" by a read-write grant and never lowered.
std::vector<sandbox::PathRule> mergePermissionPathRules(
    const std::vector<sandbox::PathRule>& base, const std::vector<sandbox::PathRule>& granted);

// What the model asked for.
struct permissionGrantRequest {
  std::string reason;
  std::vector<std::string> read;
  std::vector<std::string> write;
  bool network = false;
};

// Reads the tool's arguments (an object, or null for none). Paths resolve
// against `base_dir`.
base::Result<permissionGrantRequest> parsePermissionGrantRequest(const base::Json& args,
                                                                 std::string_view base_dir);

// The non-blank strings of a JSON list, unchanged; nothing for anything else.
std::vector<std::string> stringListValue(const base::Json& value);

// A requested path in the form it is granted: trimmed, "~/" taken under the
// home directory, a relative path joined to `base_dir` (when there is one),
// cleaned, and then resolved through symbolic links, so that the approval
// shows, and the grant holds, the place the path really leads to. "" for a
// blank path.
std::string resolvePermissionPath(std::string_view path, std::string_view base_dir);

// "request_permissions write a, b; read c; network", with each part only when
// present; "request_permissions" with none.
std::string requestPermissionTitle(const std::vector<std::string>& read,
                                   const std::vector<std::string>& write, bool network);

// A result named `name` answering `call`: one "json" part holding the
// payload, and the payload as Meta. The caller sets the error flag.
base::Result<tool::Result> jsonToolResult(std::string_view name, const base::Json& payload,
                                          const tool::Call& call);

// The tool the runtime adds to every turn's tool list.
class requestPermissionsTool final : public tool::Tool {
 public:
  struct Fields {
    session::Session Session{};  // its working directory is the base of relative paths
    session::SessionRef SessionRef{};
    std::string Mode{};
    std::string RunID{};
    std::string TurnID{};
    std::shared_ptr<runtime::ApprovalRequester> Approval{};  // may be absent
    std::shared_ptr<permissionGrantStore> Grants{};          // may be absent
  };

  explicit requestPermissionsTool(Fields fields) : f_(std::move(fields)) {}

  tool::Definition Definition() const override;
  // Asks the run's approval requester for the grant and records it when
  // approved. Argument errors and the requester's error come back as the
  // error; no requester and a rejection as an error result.
  base::Result<tool::Result> Call(const base::Context& ctx, const tool::Call& call) override;

 private:
  const Fields f_;
};

}  // namespace nuvrel::sdk::runtime::local
