/*
 * Builds a diagnostic report of the running gateway setup and renders it as plain text or JSON.
 * buildDoctorReport fills a DoctorReport in a fixed order: compiler and platform facts, config
 * path permission checks, the session chosen from the request, the model config looked up through
 * the registry, sandbox status, active turns and skipped skills and instructions. Each
 * applyDoctor* step writes its own fields and appends to the shared Warnings list, and later steps
 * read fields earlier ones set. FormatDoctorText and ToJson only read the finished report.
 */
#include "app/gatewayapp/doctor.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "gateway/core/approval.h"

namespace nuvrel::app::gatewayapp {

using base::Json;
using base::TrimSpace;

namespace {

// Returns the trimmed value, so the text form also shows trimmed fields. Blank or all-space input
// yields the fallback, e.g. "  " with "-" gives "-".
std::string orDefault(std::string_view value, std::string_view fallback) {
  std::string trimmed = TrimSpace(value);
  return trimmed.empty() ? std::string(fallback) : trimmed;
}

// The "#" flag adds a leading zero, so 0600 prints as "0600", while zero prints as "0".
std::string octalMode(mode_t bits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%#o", static_cast<unsigned>(bits));
  return buf;
}

// As a directory listing shows them: "-rwxr-x---".
std::string symbolicMode(mode_t bits) {
  // The type character is always '-'. Bit 8 (0400) maps to kLetters[0] 'r', bit 7 to 'w', bit 6 to
  // 'x', and the pattern repeats for group and other, e.g. 0644 gives "-rw-r--r--".
  std::string out = "-";
  constexpr char kLetters[] = "rwx";
  for (int i = 8; i >= 0; --i) out += (bits & (1u << i)) ? kLetters[(8 - i) % 3] : '-';
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Text and JSON forms

std::string FormatDoctorText(const DoctorReport& r) {
  // The order here is the printed order. The text form leaves out config_dir_secure and
  // config_file_secure, which only the JSON form carries. Blank strings show a fallback, and the
  // session mode falls back to the auto-review approval mode.
  std::vector<std::string> lines = {
      "go_version: " + orDefault(r.GoVersion, "unknown"),
      "platform: " + orDefault(r.GOOS, "unknown") + "/" + orDefault(r.GOARCH, "unknown"),
      "store_dir: " + orDefault(r.StoreDir, "-"),
      "config_path: " + orDefault(r.ConfigPath, "-"),
      base::Sprintf("config_permissions_secure: %t", r.ConfigPermissionsSecure),
      "config_dir_mode: " + orDefault(r.ConfigDirMode, "-"),
      "config_file_mode: " + orDefault(r.ConfigFileMode, "-"),
      "session_id: " + orDefault(r.SessionID, "-"),
      "session_mode: " + orDefault(r.SessionMode, gateway::core::kApprovalModeAutoReview),
      "active_model_alias: " + orDefault(r.ActiveModelAlias, "-"),
      "active_provider: " + orDefault(r.ActiveProvider, "-"),
      "active_model: " + orDefault(r.ActiveModel, "-"),
      base::Sprintf("missing_api_key: %t", r.MissingAPIKey),
      "token_source: " + orDefault(r.TokenSource, "-"),
      base::Sprintf("persisted_plaintext_token: %t", r.PersistedPlaintextToken),
      "sandbox_requested_backend: " + orDefault(r.SandboxRequestedBackend, "-"),
      "sandbox_resolved_backend: " + orDefault(r.SandboxResolvedBackend, "-"),
      "sandbox_route: " + orDefault(r.SandboxRoute, "-"),
      "sandbox_fallback_reason: " + orDefault(r.SandboxFallbackReason, "-"),
      "sandbox_security_summary: " + orDefault(r.SandboxSecuritySummary, "-"),
      base::Sprintf("host_execution: %t", r.HostExecution),
      base::Sprintf("full_access_mode: %t", r.FullAccessMode),
      base::Sprintf("has_active_turn: %t", r.HasActiveTurn),
      base::Sprintf("active_turn_count: %d", r.ActiveTurnCount),
  };
  // Sessions are joined with ", ", and an empty list prints as "-".
  std::string sessions;
  for (const std::string& id : r.ActiveTurnSessions) {
    if (!sessions.empty()) sessions += ", ";
    sessions += id;
  }
  lines.push_back("active_turn_sessions: " + orDefault(sessions, "-"));
  // Blank warnings are dropped and the rest are trimmed, which differs from the JSON form where
  // the list is written as stored.
  for (const std::string& warning : r.Warnings) {
    std::string text = TrimSpace(warning);
    if (!text.empty()) lines.push_back("warning: " + text);
  }
  // Lines are joined with '\n', with no trailing newline.
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Writes the raw report values with no fallbacks, so empty fields stay empty strings here rather
// than "-" or "unknown".
Json ToJson(const DoctorReport& r) {
  Json out = Json::object();
  base::PutString(out, "go_version", r.GoVersion);
  base::PutString(out, "goos", r.GOOS);
  base::PutString(out, "goarch", r.GOARCH);
  base::PutString(out, "store_dir", r.StoreDir);
  base::PutString(out, "config_path", r.ConfigPath);
  base::PutString(out, "config_dir_mode", r.ConfigDirMode);
  base::PutString(out, "config_file_mode", r.ConfigFileMode);
  base::PutBool(out, "config_dir_secure", r.ConfigDirSecure);
  base::PutBool(out, "config_file_secure", r.ConfigFileSecure);
  base::PutBool(out, "config_permissions_secure", r.ConfigPermissionsSecure);
  base::PutString(out, "session_id", r.SessionID);
  base::PutString(out, "session_mode", r.SessionMode);
  base::PutString(out, "active_model_alias", r.ActiveModelAlias);
  base::PutString(out, "active_provider", r.ActiveProvider);
  base::PutString(out, "active_model", r.ActiveModel);
  base::PutBool(out, "missing_api_key", r.MissingAPIKey);
  base::PutString(out, "token_source", r.TokenSource);
  base::PutBool(out, "persisted_plaintext_token", r.PersistedPlaintextToken);
  base::PutString(out, "sandbox_requested_backend", r.SandboxRequestedBackend);
  base::PutString(out, "sandbox_resolved_backend", r.SandboxResolvedBackend);
  base::PutString(out, "sandbox_route", r.SandboxRoute);
  base::PutString(out, "sandbox_fallback_reason", r.SandboxFallbackReason);
  base::PutString(out, "sandbox_security_summary", r.SandboxSecuritySummary);
  base::PutBool(out, "host_execution", r.HostExecution);
  base::PutBool(out, "full_access_mode", r.FullAccessMode);
  base::PutBool(out, "has_active_turn", r.HasActiveTurn);
  base::PutInt(out, "active_turn_count", r.ActiveTurnCount);
  base::PutStringList(out, "active_turn_sessions", r.ActiveTurnSessions);
  base::PutStringList(out, "warnings", r.Warnings);
  return out;
}

// Serializes the object built by ToJson into a string.
std::string MarshalJSON(const DoctorReport& report) {
  return base::MustMarshal(ToJson(report));
}

// ---------------------------------------------------------------------------
// Build and permissions

doctorBuildInfo currentBuildInfo() {
  // Values come from predefined compiler macros fixed at build time. On a compiler, OS or
  // architecture not listed, the field stays empty, and the text form shows "unknown".
  doctorBuildInfo info;
#if defined(__clang__)
  info.Version = TrimSpace("clang " __clang_version__);
#elif defined(__GNUC__)
  info.Version = "gcc " __VERSION__;
#endif
#if defined(__linux__)
  info.OS = "linux";
#elif defined(__APPLE__)
  info.OS = "darwin";
#elif defined(__FreeBSD__)
  info.OS = "freebsd";
#endif
#if defined(__x86_64__)
  info.Arch = "amd64";
#elif defined(__aarch64__)
  info.Arch = "arm64";
#elif defined(__i386__)
  info.Arch = "386";
#elif defined(__riscv) && __riscv_xlen == 64
  info.Arch = "riscv64";
#endif
  return info;
}

// If Stat fails because the path does not exist, the result is secure with an empty mode. Any
// other Stat error counts as insecure. Only the permission bits are kept. For a required directory
// that is not one, the mode is shown symbolically and marked insecure. Otherwise any bit outside
// allowed fails the check: 0640 against 0600 leaves 0040, which is insecure, while 0400 passes.
pathModeCheck securePathMode(const std::string& path, mode_t allowed, bool require_dir) {
  auto info = base::Stat(path);
  if (!info) return {.Mode = "", .Secure = base::IsNotExist(info.error())};
  const mode_t bits = info->mode & 0777;
  if (require_dir && !info->IsDir()) return {.Mode = symbolicMode(bits), .Secure = false};
  return {.Mode = octalMode(bits), .Secure = (bits & ~allowed) == 0};
}

// A blank path returns the default struct without touching the file system. The parent directory
// must be a directory within 0700, and the file must be within 0600. A missing file or directory
// still counts as secure.
configPermissions checkConfigPermissions(std::string_view path) {
  const std::string trimmed = TrimSpace(path);
  if (trimmed.empty()) return {};
  const pathModeCheck dir = securePathMode(base::path::Dir(trimmed), 0700, true);
  const pathModeCheck file = securePathMode(trimmed, 0600, false);
  return {.DirMode = dir.Mode,
          .FileMode = file.Mode,
          .DirSecure = dir.Secure,
          .FileSecure = file.Secure};
}

// ---------------------------------------------------------------------------
// Model

bool modelConfigMissingAPIKey(const ModelConfig& stored) {
  // Works on the normalized config. It reports false when provider or model is blank, or when auth
  // is empty or none, since no key is needed then. An inline token also satisfies it. Otherwise
  // the key is missing when no env variable is named, or when the named variable is unset or only
  // whitespace.
  const ModelConfig config = NormalizeModelConfig(stored);
  if (TrimSpace(config.Provider).empty() || TrimSpace(config.Model).empty()) return false;
  if (config.AuthType.empty() || config.AuthType == sdk::model::providers::kAuthTypeNone) {
    return false;
  }
  if (!TrimSpace(config.Token).empty()) return false;
  const std::string var = TrimSpace(config.TokenEnv);
  if (var.empty()) return true;
  const char* value = std::getenv(var.c_str());
  return value == nullptr || TrimSpace(value).empty();
}

// Possible results are "plaintext_config", "memory", "env:NAME" or empty. A token marked
// TokenFromEnv is not treated as given outright, so it reports its variable, or empty if none is
// named.
std::string modelConfigTokenSource(const ModelConfig& config) {
  // A token given outright is the one a run uses, whatever variable is also
  // named: the variable is read only when there is none.
  if (!TrimSpace(config.Token).empty() && !config.TokenFromEnv) {
    return config.PersistToken ? "plaintext_config" : "memory";
  }
  const std::string var = TrimSpace(config.TokenEnv);
  if (!var.empty()) return "env:" + var;
  return {};
}

// ---------------------------------------------------------------------------
// Filling the report

sdk::session::SessionRef resolveDoctorSessionRef(const DoctorRequest& request,
                                                 const sdk::session::SessionRef& identity,
                                                 const gateway::core::Gateway* gateway) {
  // Precedence is a full ref with a session id, then a bare session id joined with the caller's
  // identity fields, then the gateway's current session for the binding key. Otherwise the ref is
  // empty.
  if (!TrimSpace(request.SessionRef.SessionID).empty()) return request.SessionRef;
  if (std::string id = TrimSpace(request.SessionID); !id.empty()) {
    return {.AppName = identity.AppName,
            .UserID = identity.UserID,
            .SessionID = std::move(id),
            .WorkspaceKey = identity.WorkspaceKey};
  }
  if (!TrimSpace(request.BindingKey).empty() && gateway != nullptr) {
    if (auto bound = gateway->CurrentSession(request.BindingKey)) return *bound;
  }
  return {};
}

std::string applyDoctorSession(DoctorReport& report, std::string_view session_id,
                               const SessionRuntimeState* state, std::string_view default_mode,
                               const modelLookup* registry) {
  // The returned string is the key used for the registry lookup: the model id if one is known,
  // else the alias. For example, state alias "fast" with no id gives "fast". The mode starts as
  // the normalized default and is replaced by any non-blank stored session mode.
  report.SessionID = TrimSpace(session_id);
  report.SessionMode = gateway::core::NormalizeApprovalMode(default_mode);
  std::string alias, id;
  if (state != nullptr) {
    if (std::string mode = TrimSpace(state->SessionMode); !mode.empty()) report.SessionMode = mode;
    alias = TrimSpace(state->ModelAlias);
    id = TrimSpace(state->ModelID);
    if (id.empty()) id = alias;
  }
  // When no alias came from state, the registry defaults replace both alias and id, even if the
  // state held an id.
  if (alias.empty() && registry != nullptr) {
    alias = TrimSpace(registry->DefaultAlias());
    id = TrimSpace(registry->DefaultID());
  }
  report.ActiveModelAlias = alias;
  return id.empty() ? alias : id;
}

base::Result<DoctorReport> buildDoctorReport(const base::Context& ctx, const DoctorRequest& request,
                                             const doctorInputs& in) {
  DoctorReport report;
  const doctorBuildInfo build = currentBuildInfo();
  report.GoVersion = build.Version;
  report.GOOS = build.OS;
  report.GOARCH = build.Arch;
  report.StoreDir = TrimSpace(in.StoreDir);
  report.ConfigPath = TrimSpace(in.ConfigPath);
  // The overall flag is true only when both directory and file pass.
  const configPermissions perms = checkConfigPermissions(report.ConfigPath);
  report.ConfigDirMode = perms.DirMode;
  report.ConfigFileMode = perms.FileMode;
  report.ConfigDirSecure = perms.DirSecure;
  report.ConfigFileSecure = perms.FileSecure;
  report.ConfigPermissionsSecure = perms.DirSecure && perms.FileSecure;

  const sdk::session::SessionRef ref =
      resolveDoctorSessionRef(request, in.Identity, in.Gateway.get());
  std::optional<SessionRuntimeState> state;
  // Runtime state is read only when a session was resolved and a reader was supplied.
  if (!TrimSpace(ref.SessionID).empty() && in.RuntimeState) {
    // A session that cannot be read is a finding of the report, not the end
    // of it: the rest of the diagnosis is what the user needs next.
    if (auto got = in.RuntimeState(ctx, ref)) {
      state = std::move(*got);
    } else {
      report.Warnings.push_back(
          base::Sprintf("session %q cannot be read: %s", TrimSpace(ref.SessionID),
                        got.error().Message()));
    }
  }
  const std::string key = applyDoctorSession(report, ref.SessionID, state ? &*state : nullptr,
                                             in.DefaultMode, in.Registry.get());
  // A run with the same flags would store this mode first: report that one.
  if (std::string mode = TrimSpace(in.ExplicitMode); !mode.empty()) report.SessionMode = mode;
  std::optional<ModelConfig> config;
  // With no registry or an empty key, config stays empty, and applyDoctorModel then adds the "no
  // model configured" warning.
  if (in.Registry && !key.empty()) config = in.Registry->Config(key);
  applyDoctorModel(report, config);
  applyDoctorSandbox(report, in.Sandbox);
  // Must follow applyDoctorModel and the permission fields, because it reads MissingAPIKey,
  // ConfigPermissionsSecure and ConfigPath.
  applyDoctorPermissionWarnings(report);
  if (in.Gateway) applyDoctorActiveTurns(report, in.Gateway->ActiveTurns());
  // The session is added only if it is not already listed as an active turn here, so it is never
  // counted twice. HeldElsewhere is evaluated last, so it is called only when the cheaper checks
  // pass.
  if (const std::string id = TrimSpace(ref.SessionID);
      !id.empty() && in.HeldElsewhere &&
      std::find(report.ActiveTurnSessions.begin(), report.ActiveTurnSessions.end(), id) ==
          report.ActiveTurnSessions.end() &&
      in.HeldElsewhere(ctx, ref)) {
    applyDoctorTurnElsewhere(report, id);
  }
  // Skipped skill and instruction warnings are appended last, so they follow all other warnings.
  applyDoctorSkippedSkills(report, in.SkippedSkills);
  applyDoctorSkippedInstructions(report, in.SkippedInstructions);
  return report;
}

void applyDoctorModel(DoctorReport& report, const std::optional<ModelConfig>& config) {
  // Provider, model and key fields are left as they were, so MissingAPIKey keeps its prior value.
  if (!config) {
    report.Warnings.push_back(
        "no model configured: pass -provider and -model, or use /connect in the terminal UI");
    return;
  }
  report.ActiveProvider = TrimSpace(config->Provider);
  report.ActiveModel = TrimSpace(config->Model);
  report.MissingAPIKey = modelConfigMissingAPIKey(*config);
  report.TokenSource = modelConfigTokenSource(*config);
  // Requires both the persist flag and a non-blank token, so persisting with no token raises no
  // warning.
  report.PersistedPlaintextToken = config->PersistToken && !TrimSpace(config->Token).empty();
  if (report.PersistedPlaintextToken) {
    report.Warnings.push_back("plaintext token persistence is enabled; prefer token_env");
  }
}

void applyDoctorSandbox(DoctorReport& report, const SandboxStatus& status) {
  report.SandboxRequestedBackend = TrimSpace(status.RequestedBackend);
  report.SandboxResolvedBackend = TrimSpace(status.ResolvedBackend);
  report.SandboxRoute = TrimSpace(status.Route);
  report.SandboxFallbackReason = TrimSpace(status.FallbackReason);
  report.SandboxSecuritySummary = TrimSpace(status.SecuritySummary);
  // Either the route or the resolved backend matching the host backend, ignoring case, marks host
  // execution.
  report.HostExecution = base::EqualFold(report.SandboxRoute, sdk::sandbox::kBackendHost) ||
                         base::EqualFold(report.SandboxResolvedBackend, sdk::sandbox::kBackendHost);
  if (report.HostExecution) report.Warnings.push_back("sandbox execution is using host route");
  report.FullAccessMode = false;
}

void applyDoctorPermissionWarnings(DoctorReport& report) {
  if (report.MissingAPIKey) {
    report.Warnings.push_back("active model configuration is missing an API key");
  }
  // A blank path is skipped, because checkConfigPermissions returns defaults for it without
  // checking anything.
  if (!report.ConfigPermissionsSecure && !TrimSpace(report.ConfigPath).empty()) {
    report.Warnings.push_back("config file permissions are not secure");
  }
}

void applyDoctorActiveTurns(DoctorReport& report,
                            const std::vector<gateway::core::ActiveTurnState>& turns) {
  // The count includes turns whose session id is blank, and those ids are dropped from the list,
  // so the count can exceed the list length.
  report.ActiveTurnCount = static_cast<std::int64_t>(turns.size());
  report.HasActiveTurn = !turns.empty();
  std::vector<std::string> ids;
  for (const gateway::core::ActiveTurnState& turn : turns) {
    std::string id = TrimSpace(turn.SessionRef.SessionID);
    if (!id.empty()) ids.push_back(std::move(id));
  }
  std::sort(ids.begin(), ids.end());
  report.ActiveTurnSessions = base::NormalizeNamesFold(ids);
}

void applyDoctorTurnElsewhere(DoctorReport& report, std::string_view session_id) {
  // Adds one turn for a session that is active elsewhere. The list is copied, extended, re-sorted
  // and normalized, just as applyDoctorActiveTurns builds it.
  ++report.ActiveTurnCount;
  report.HasActiveTurn = true;
  std::vector<std::string> ids = report.ActiveTurnSessions;
  ids.emplace_back(TrimSpace(session_id));
  std::sort(ids.begin(), ids.end());
  report.ActiveTurnSessions = base::NormalizeNamesFold(ids);
}

void applyDoctorSkippedSkills(DoctorReport& report,
                              const std::vector<sdk::skill::SkippedSkill>& skipped) {
  // Each skipped skill adds one warning, in input order.
  for (const sdk::skill::SkippedSkill& skill : skipped) {
    report.Warnings.push_back(sdk::skill::SkippedWarning(skill));
  }
}

void applyDoctorSkippedInstructions(DoctorReport& report,
                                    const std::vector<SkippedInstructionFile>& skipped) {
  // Each skipped instruction file adds one warning, in input order.
  for (const SkippedInstructionFile& file : skipped) {
    report.Warnings.push_back(SkippedInstructionsWarning(file));
  }
}

}  // namespace nuvrel::app::gatewayapp
