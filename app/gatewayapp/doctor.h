#pragma once
// The diagnostic report: what a user needs to know when something does not
// work (the build, whether config.json is private, which session, approval
// mode and model apply, where the model's token comes from, how the sandbox
// resolved, which sessions have a turn running), with plain warnings. This
// file holds the record, its text and JSON forms and the pure steps that
// fill it; credential values never enter it, only where a token comes from.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/gatewayapp/model_config.h"
#include "app/gatewayapp/stack_state.h"
#include "app/gatewayapp/system_prompt.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "gateway/core/gateway.h"
#include "gateway/core/turn.h"
#include "sdk/session/session.h"
#include "sdk/skill/skill.h"

namespace nuvrel::app::gatewayapp {

// Which session the report is about; any field may be empty.
struct DoctorRequest {
  sdk::session::SessionRef SessionRef{};
  std::string SessionID{};
  std::string BindingKey{};
  // Also count a turn another process runs on the session, found by trying
  // its lock. The try would refuse a turn of the session beginning at that
  // very moment, so only a caller that begins none asks (the doctor command).
  bool ProbeSessionLock = false;
};

struct DoctorReport {
  std::string GoVersion{};  // the compiler that built the executable
  std::string GOOS{};
  std::string GOARCH{};
  std::string StoreDir{};
  std::string ConfigPath{};
  std::string ConfigDirMode{};
  std::string ConfigFileMode{};
  bool ConfigDirSecure = false;
  bool ConfigFileSecure = false;
  bool ConfigPermissionsSecure = false;
  std::string SessionID{};
  std::string SessionMode{};
  std::string ActiveModelAlias{};
  std::string ActiveProvider{};
  std::string ActiveModel{};
  bool MissingAPIKey = false;
  std::string TokenSource{};
  bool PersistedPlaintextToken = false;
  std::string SandboxRequestedBackend{};
  std::string SandboxResolvedBackend{};
  std::string SandboxRoute{};
  std::string SandboxFallbackReason{};
  std::string SandboxSecuritySummary{};
  bool HostExecution = false;
  bool FullAccessMode = false;  // always false
  bool HasActiveTurn = false;
  std::int64_t ActiveTurnCount = 0;
  std::vector<std::string> ActiveTurnSessions{};
  std::vector<std::string> Warnings{};

  friend bool operator==(const DoctorReport&, const DoctorReport&) = default;
};

// The report's 25 keyed lines, then one "warning: ..." line per warning;
// joined by line feeds, none at the end.
std::string FormatDoctorText(const DoctorReport& report);
// The JSON object, keys in field order, every empty, false or 0 key left out.
base::Json ToJson(const DoctorReport& report);
// ToJson written compactly with "<", ">" and "&" escaped.
std::string MarshalJSON(const DoctorReport& report);

// The build fields: the compiler's name and version, and the operating
// system and processor of the compile target in the usual short names
// ("linux"/"amd64", "darwin"/"arm64").
struct doctorBuildInfo {
  std::string Version;
  std::string OS;
  std::string Arch;
};
doctorBuildInfo currentBuildInfo();

// A path's permission text and whether it passes the private-mode test.
struct pathModeCheck {
  std::string Mode;
  bool Secure = false;
};
// Follows links. A missing path is secure with no text; any other failure
// is not secure with no text. A non-directory where a directory is required
// shows its bits in the ten-character symbolic form and is not secure;
// otherwise the bits in octal with a leading 0 ("0" for none), secure when
// no bit outside `allowed` is set.
pathModeCheck securePathMode(const std::string& path, mode_t allowed, bool require_dir);

struct configPermissions {
  std::string DirMode;
  std::string FileMode;
  bool DirSecure = true;
  bool FileSecure = true;
};
// The directory of `path` against 0700 as a directory, `path` against 0600;
// a blank path gives no texts and both secure.
configPermissions checkConfigPermissions(std::string_view path);

// Whether the model needs a token and has none: provider and model set, an
// auth type other than "none", no token and no value in its token variable.
// Judged on the normalised record.
bool modelConfigMissingAPIKey(const ModelConfig& config);
// Where the stored record's token comes from: "env:NAME", "plaintext_config",
// "memory", or empty when it has none.
std::string modelConfigTokenSource(const ModelConfig& config);

// The session the report is about: the request's reference when it names a
// session; else its trimmed session id under the stack's application, user
// and workspace key (`identity`); else the session `gateway` (may be null)
// binds to its binding key; else none.
sdk::session::SessionRef resolveDoctorSessionRef(const DoctorRequest& request,
                                                 const sdk::session::SessionRef& identity,
                                                 const gateway::core::Gateway* gateway);

// Fills the session id, the approval mode (`default_mode` unless `state`
// names one) and the active model alias; the registry's default replaces
// both alias and id when the session names no alias. Returns the key the
// active model is looked up under (empty for none).
std::string applyDoctorSession(DoctorReport& report, std::string_view session_id,
                               const SessionRuntimeState* state, std::string_view default_mode,
                               const modelLookup* registry);

// What the report is built from: the stack's parts, read once.
struct doctorInputs {
  std::string StoreDir{};
  std::string ConfigPath{};                           // empty without a configuration store
  sdk::session::SessionRef Identity{};                // application, user and workspace key
  std::shared_ptr<gateway::core::Gateway> Gateway{};  // may be null
  // The session's runtime state; asked only for a named session.
  std::function<base::Result<SessionRuntimeState>(const base::Context&,
                                                  const sdk::session::SessionRef&)>
      RuntimeState{};
  std::shared_ptr<modelLookup> Registry{};  // may be null
  std::string DefaultMode{};                // the stack's default approval mode
  // The mode an explicit permission word stores on the session a run starts
  // (explicitApprovalMode); empty when the stored mode stands.
  std::string ExplicitMode{};
  SandboxStatus Sandbox{};
  std::vector<sdk::skill::SkippedSkill> SkippedSkills{};
  std::vector<SkippedInstructionFile> SkippedInstructions{};
  // Whether another holder keeps the session's lock: a turn of it running
  // in another process. Asked only for a named session no turn of this
  // process runs; may be empty.
  std::function<bool(const base::Context&, const sdk::session::SessionRef&)> HeldElsewhere{};
};

// The whole report, step by step; the runtime state's error ends it with no
// report. Everything else degrades into fields and warnings.
base::Result<DoctorReport> buildDoctorReport(const base::Context& ctx, const DoctorRequest& request,
                                             const doctorInputs& in);

// The report's steps after the session: the active model (none found leaves
// the model fields empty), the sandbox status, then the missing-key and
// permission warnings, the active turns and the skipped skills. Warnings come
// in that order: plaintext token, host route, missing key, configuration
// permissions, skipped skills, skipped instruction files.
void applyDoctorModel(DoctorReport& report, const std::optional<ModelConfig>& config);
void applyDoctorSandbox(DoctorReport& report, const SandboxStatus& status);
void applyDoctorPermissionWarnings(DoctorReport& report);
void applyDoctorActiveTurns(DoctorReport& report,
                            const std::vector<gateway::core::ActiveTurnState>& turns);
// One more running turn, of session `session_id`, which joins the sorted ids.
void applyDoctorTurnElsewhere(DoctorReport& report, std::string_view session_id);
void applyDoctorSkippedSkills(DoctorReport& report,
                              const std::vector<sdk::skill::SkippedSkill>& skipped);
void applyDoctorSkippedInstructions(DoctorReport& report,
                                    const std::vector<SkippedInstructionFile>& skipped);

}  // namespace nuvrel::app::gatewayapp
