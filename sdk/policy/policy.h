#pragma once
// The contract between the runtime's policy gate and the permission modes:
// what one decision is asked with (ToolContext, ModeOptions), what it answers
// (Decision), the Mode and Registry interfaces, a mode backed by a function
// (NamedMode), the in-memory registry, and the copies through which these
// records cross between the gate and a mode. The modes the system ships live
// in sdk/policy/presets.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "sdk/sandbox/sandbox.h"
#include "sdk/session/protocol.h"
#include "sdk/session/session.h"
#include "sdk/tool/tool.h"

namespace nuvrel::sdk::policy {

// What the gate does with a call. It treats an empty action as "allow" and
// any other word as a denial.
using Action = std::string;
inline constexpr char kActionAllow[] = "allow";
inline constexpr char kActionAskApproval[] = "ask_approval";
inline constexpr char kActionDeny[] = "deny";

// The session's roots a mode decides against.
struct ModeOptions {
  std::string WorkspaceRoot{};  // absolute; relative tool paths resolve against it
  std::string TempRoot{};       // the scratch directory tools may use
  std::vector<std::string> ExtraReadRoots{};
  std::vector<std::string> ExtraWriteRoots{};  // read and written

  friend bool operator==(const ModeOptions&, const ModeOptions&) = default;
};

// The input of one decision.
struct ToolContext {
  session::Session Session{};  // the header of the call's session
  base::JSONMap State{};       // a snapshot of the session's state map
  tool::Definition Tool{};     // its name selects the rule that decides
  tool::Call Call{};
  sandbox::Descriptor Sandbox{};  // what the sandbox in use offers
  std::string Mode{};             // the name of the mode being asked
  ModeOptions Options{};

  friend bool operator==(const ToolContext&, const ToolContext&) = default;
};

// The answer for one call.
struct Decision {
  policy::Action Action{};
  std::string Reason{};  // shown to the model on a denial, carried into an approval request
  // The limits the call runs under; the gate hands them to the tool.
  sandbox::Constraints Constraints{};
  // Extra facts for the approval request and the tool.
  base::JSONMap Metadata{};
  // What an "ask_approval" decision shows: the call and the options offered.
  std::optional<session::ProtocolApproval> Approval{};

  friend bool operator==(const Decision&, const Decision&) = default;
};

// A permission mode.
class Mode {
 public:
  virtual ~Mode() = default;
  // Decides one tool call. An error means no decision: the gate returns it.
  virtual base::Result<Decision> DecideTool(const base::Context& ctx, const ToolContext& input) = 0;
  virtual std::string Name() const = 0;
};

// What a registry answers for a name.
struct LookupResult {
  std::shared_ptr<policy::Mode> Mode{};
  bool Found = false;
};

class Registry {
 public:
  virtual ~Registry() = default;
  virtual base::Result<LookupResult> Lookup(const base::Context& ctx,
                                            std::string_view name) const = 0;
};

// A mode whose decisions come from a function. The function sees a copy of
// the input and the caller a copy of its decision, so neither side can change
// what the other holds.
struct NamedMode : Mode {
  using DecideFunc =
      std::function<base::Result<Decision>(const base::Context&, const ToolContext&)>;

  NamedMode() = default;
  NamedMode(std::string id, DecideFunc decide) : ID(std::move(id)), Decide(std::move(decide)) {}

  std::string ID{};
  DecideFunc Decide{};  // absent: every call is allowed, with nothing else set

  // The function's decision through CloneDecision; its error unchanged.
  base::Result<Decision> DecideTool(const base::Context& ctx, const ToolContext& input) override;
  // ID trimmed.
  std::string Name() const override;
};

// Modes by name, trimmed and lower-cased. Filled completely before it is
// shared; afterwards only Lookup is called, from any thread, without a lock.
class MemoryRegistry : public Registry {
 public:
  // Registers under the mode's Name(), trimmed and lower-cased; a later mode
  // with the same key replaces the earlier one. Fails, registering nothing,
  // with "sdk/policy: mode is required" or "sdk/policy: mode name is required".
  base::Status Register(std::shared_ptr<Mode> mode);
  // The trimmed, lower-cased name looked up; never an error.
  base::Result<LookupResult> Lookup(const base::Context& ctx, std::string_view name) const override;

 private:
  friend base::Status Register(MemoryRegistry* registry, std::shared_ptr<Mode> mode);

  std::map<std::string, std::shared_ptr<Mode>> modes_;
};

// MemoryRegistry::Register on a registry that may be absent: an absent one
// fails with "sdk/policy: registry is nil".
base::Status Register(MemoryRegistry* registry, std::shared_ptr<Mode> mode);

// A registry holding `modes`, registered in order; the first registration
// error is returned instead of a registry.
base::Result<std::shared_ptr<MemoryRegistry>> NewMemory(std::vector<std::shared_ptr<Mode>> modes);

// Copies made whenever these records cross between the gate and a mode.
// Session, definition, call and descriptor through their packages' clone
// functions; state copied; options through CloneModeOptions; mode unchanged.
ToolContext CloneToolContext(const ToolContext& input);
// Both roots trimmed; each list's entries trimmed, blank ones dropped, order
// and duplicates kept (an empty list stays empty).
ModeOptions CloneModeOptions(const ModeOptions& options);
// Action and reason trimmed, constraints normalised, metadata and approval copied.
Decision CloneDecision(const Decision& decision);

// Keys are left out when empty; ToolContext's "session", "tool", "call" and
// "sandbox" are always written. Maps are written with sorted keys. A failed
// decode leaves `out` as it was.
base::Json ToJson(const ModeOptions& options);
base::Json ToJson(const ToolContext& input);
base::Json ToJson(const Decision& decision);

base::Status FromJson(const base::Json& json, ModeOptions& out);
base::Status FromJson(const base::Json& json, ToolContext& out);
base::Status FromJson(const base::Json& json, Decision& out);

}  // namespace nuvrel::sdk::policy
