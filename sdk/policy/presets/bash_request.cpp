// Reading a BASH call's request for host execution or a wider sandbox.

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "sdk/policy/presets/internal.h"

namespace nuvrel::sdk::policy::presets {
namespace {

using base::Json;

using sandbox::kNetworkEnabled;
// Short names for the two access values the path rules here use.
constexpr const char* kReadOnly = sandbox::kPathAccessReadOnly;
constexpr const char* kReadWrite = sandbox::kPathAccessReadWrite;

// Single commands so general that allowing them as a prefix allows anything.
constexpr std::array<std::string_view, 21> kTooBroadPrefixes = {
    "bash", "chmod",  "chown",   "cp", "curl", "dd", "find", "git",  "mv",    "node", "npm",
    "perl", "python", "python3", "rm", "ruby", "sh", "sudo", "wget", "xargs", "zsh",
};

base::Error fail(std::string text) {
  return base::Error::New(std::move(text));
}

// Lower-cases and trims the value. Empty or "default" maps to kBashUseDefault, the two other known
// values pass through normalised, and anything else fails, quoting the value as the caller wrote
// it. For example, " With_Additional_Permissions " becomes "with_additional_permissions".
base::Result<std::string> normalizeBashSandboxPermission(const std::string& value) {
  const std::string normalized = base::TrimSpace(base::ToLower(value));
  if (normalized.empty() || normalized == "default" || normalized == kBashUseDefault) {
    return std::string(kBashUseDefault);
  }
  if (normalized == kBashRequireEscalated || normalized == kBashWithAdditionalPermissions) {
    return normalized;
  }
  return std::unexpected(base::Errorf("unknown sandbox_permissions value %q", value));
}

// stringList accepts one string or an array, so the entries arrive trimmed and blank ones are
// already dropped.
base::Result<std::vector<std::string>> parseBashPrefixRule(const Json& value) {
  auto rule = stringList(value, "prefix_rule");
  if (!rule) return rule;
  for (const std::string& entry : *rule) {
    // Any entry holding a NUL, carriage return or line feed fails the whole rule.
    if (entry.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return std::unexpected(fail("prefix_rule entries must be single shell tokens"));
    }
  }
  // Only a one-token rule is checked against kTooBroadPrefixes, ignoring case: ["GIT"] fails,
  // while ["git","status"] passes because the second token narrows it.
  if (rule->size() == 1) {
    const std::string lower = base::ToLower((*rule)[0]);
    if (std::ranges::find(kTooBroadPrefixes, lower) != kTooBroadPrefixes.end()) {
      return std::unexpected(base::Errorf("prefix_rule %q is too broad", (*rule)[0]));
    }
  }
  return rule;
}

// Fails naming the first key of `object` that is not one of `allowed`.
base::Status onlyKeys(const Json& object, std::initializer_list<std::string_view> allowed,
                      std::string_view label) {
  // Unsupported keys fail instead of being ignored, so a misspelt permission is reported rather
  // than silently dropped.
  for (const auto& [key, value] : object.items()) {
    if (std::ranges::find(allowed, std::string_view(key)) == allowed.end()) {
      return std::unexpected(base::Errorf("%s.%s is not supported", label, key));
    }
  }
  return base::Ok();
}

// Only "enabled" is accepted. When enabled is absent or null, or when it is false, the request is
// left unchanged, so this can only switch the network on.
base::Status parseBashAdditionalNetwork(const Json& value, bashSandboxRequest& request) {
  if (!value.is_object()) {
    return std::unexpected(fail("additional_permissions.network must be an object"));
  }
  if (auto ok = onlyKeys(value, {"enabled"}, "additional_permissions.network"); !ok) return ok;
  const Json* enabled = argValue(value, "enabled");
  if (enabled == nullptr) return base::Ok();
  if (!enabled->is_boolean()) {
    return std::unexpected(fail("additional_permissions.network.enabled must be a boolean"));
  }
  if (enabled->get<bool>()) request.network = kNetworkEnabled;
  return base::Ok();
}

// A path of the request made absolute from the base path, then followed
// through symbolic links so that the rule names what will really be reached.
std::string resolveAdditionalPermissionPath(const std::string& path, const std::string& base) {
  const std::string trimmed = base::TrimSpace(path);
  // An absolute path is only cleaned; a relative one is joined to base, so "a" under "/w" gives
  // "/w/a".
  const std::string lexical =
      trimmed.starts_with('/') ? base::path::Clean(trimmed) : base::path::Join(base, trimmed);
  return resolveLinks(lexical);
}

base::Status parseBashAdditionalFileSystem(const Json& value, const std::string& base,
                                           bashSandboxRequest& request) {
  if (!value.is_object()) {
    return std::unexpected(fail("additional_permissions.file_system must be an object"));
  }
  if (auto ok = onlyKeys(value, {"read", "write"}, "additional_permissions.file_system"); !ok) {
    return ok;
  }
  // read maps to read_only and write to read_write. Read is merged first, so a path named under
  // both keys keeps its place from read and is then raised to read_write.
  const std::pair<const char*, const char*> accesses[] = {{"read", kReadOnly},
                                                          {"write", kReadWrite}};
  for (const auto& [key, access] : accesses) {
    const Json* paths = argValue(value, key);
    if (paths == nullptr) continue;
    // The full dotted label goes into stringList's error messages.
    auto list = stringList(*paths, std::string("additional_permissions.file_system.") + key);
    if (!list) return std::unexpected(list.error());
    std::vector<sandbox::PathRule> rules;
    for (const std::string& path : *list) {
      rules.push_back({.Path = resolveAdditionalPermissionPath(path, base), .Access = access});
    }
    // Rules build up across both keys and any earlier ones through mergePathRules, so a repeated
    // path is never duplicated.
    request.file_system_rules = mergePathRules(request.file_system_rules, rules);
  }
  return base::Ok();
}

base::Status parseBashAdditionalPermissions(const Json& value, const std::string& base,
                                            bashSandboxRequest& request) {
  if (!value.is_object()) return std::unexpected(fail("additional_permissions must be an object"));
  if (auto ok = onlyKeys(value, {"network", "file_system"}, "additional_permissions"); !ok) {
    return ok;
  }
  // Network is parsed before file_system; a failure in network returns before file_system is read.
  if (const Json* network = argValue(value, "network")) {
    if (auto ok = parseBashAdditionalNetwork(*network, request); !ok) return ok;
  }
  if (const Json* file_system = argValue(value, "file_system")) {
    if (auto ok = parseBashAdditionalFileSystem(*file_system, base, request); !ok) return ok;
  }
  return base::Ok();
}

// Rebuilds additional_permissions from the parsed fields, not the caller's raw JSON, so the
// approval shows resolved paths, for example "a" as "/w/a". read_only rules go to read and
// read_write rules to write; blank paths and any other access are left out. file_system is added
// only when one of its lists was put in.
Json normalizedAdditionalPermissions(const bashSandboxRequest& request) {
  Json out = Json::object();
  if (request.network == kNetworkEnabled) out["network"] = Json{{"enabled", true}};
  std::vector<std::string> read;
  std::vector<std::string> write;
  for (const sandbox::PathRule& rule : request.file_system_rules) {
    std::string path = base::TrimSpace(rule.Path);
    if (path.empty()) continue;
    if (rule.Access == kReadOnly) read.push_back(std::move(path));
    if (rule.Access == kReadWrite) write.push_back(std::move(path));
  }
  Json file_system = Json::object();
  base::PutStringList(file_system, "read", read);
  base::PutStringList(file_system, "write", write);
  if (!file_system.empty()) out["file_system"] = std::move(file_system);
  return out;
}

}  // namespace

// Blank input, text that does not parse, and JSON that is not an object all give a null Json,
// which argValue then treats as having no keys.
Json decodeArgs(std::string_view input) {
  if (base::TrimSpace(input).empty()) return Json();
  auto parsed = base::Parse(input);
  if (!parsed || !parsed->is_object()) return Json();
  return std::move(*parsed);
}

// A null value counts as absent, so {"x":null} behaves like {}.
const Json* argValue(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

// A single string is accepted as a one-entry list. Entries are trimmed and blank ones dropped, so
// "  " gives an empty list rather than an error.
base::Result<std::vector<std::string>> stringList(const Json& value, std::string_view label) {
  std::vector<std::string> out;
  if (value.is_string()) {
    std::string entry = base::TrimSpace(value.get_ref<const std::string&>());
    if (!entry.empty()) out.push_back(std::move(entry));
    return out;
  }
  if (!value.is_array()) return std::unexpected(base::Errorf("%s must be a string array", label));
  for (const Json& element : value) {
    if (!element.is_string()) {
      return std::unexpected(base::Errorf("%s entries must be strings", label));
    }
    std::string entry = base::TrimSpace(element.get_ref<const std::string&>());
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  return out;
}

// A non-blank string workdir wins: a relative one is joined to the trimmed workspace and an
// absolute one is cleaned. A relative workdir with no workspace is only cleaned, so "sub" stays
// "sub". Without a workdir the result is the cleaned workspace, or "/" when there is none.
std::string additionalPermissionBasePath(const Json& args, const ModeOptions& options) {
  const std::string workspace = base::TrimSpace(options.WorkspaceRoot);
  if (const Json* workdir = argValue(args, "workdir"); workdir != nullptr && workdir->is_string()) {
    const std::string dir = base::TrimSpace(workdir->get_ref<const std::string&>());
    if (!dir.empty()) {
      if (!dir.starts_with('/') && !workspace.empty()) return base::path::Join(workspace, dir);
      return base::path::Clean(dir);
    }
  }
  if (!workspace.empty()) return base::path::Clean(workspace);
  return "/";
}

// Keeps base's entries as ClonePathRules returns them, then adds each further rule under its
// cleaned path. An entry with the same cleaned path is only ever raised from read_only to
// read_write; it is never lowered and never duplicated.
std::vector<sandbox::PathRule> mergePathRules(const std::vector<sandbox::PathRule>& base,
                                              const std::vector<sandbox::PathRule>& further) {
  std::vector<sandbox::PathRule> out = sandbox::ClonePathRules(base);
  for (const sandbox::PathRule& rule : further) {
    std::string path = base::path::Clean(base::TrimSpace(rule.Path));
    // A blank path cleans to ".", so blank and "." paths are both skipped here.
    if (path == ".") continue;
    std::string access = rule.Access.empty() ? std::string(kReadOnly) : rule.Access;
    auto found = std::ranges::find_if(out, [&](const sandbox::PathRule& existing) {
      // Existing paths are compared cleaned, so "/r/" in base matches "/r", while the entry keeps
      // its own spelling.
      return base::path::Clean(base::TrimSpace(existing.Path)) == path;
    });
    if (found == out.end()) {
      out.push_back({.Path = std::move(path), .Access = std::move(access)});
    } else if (found->Access == kReadOnly && access == kReadWrite) {
      found->Access = kReadWrite;
    }
  }
  return out;
}

// Widens the constraints instead of replacing them. Backend, isolation and workspace stay as
// normalised, while the route is set to the sandbox and the permission to workspace write. The
// network is changed only when the request enables it, and the request's rules are merged in.
sandbox::Constraints applyBashAdditionalPermissions(const sandbox::Constraints& base,
                                                    const bashSandboxRequest& request) {
  sandbox::Constraints out = sandbox::NormalizeConstraints(base);
  out.Route = sandbox::kRouteSandbox;
  out.Permission = sandbox::kPermissionWorkspaceWrite;
  if (request.network == kNetworkEnabled) out.Network = kNetworkEnabled;
  out.PathRules = mergePathRules(out.PathRules, request.file_system_rules);
  return out;
}

base::JSONMap bashSandboxRequest::approvalMetadata(std::string_view reason) const {
  Json out = Json::object();
  // approval_reason and sandbox_permissions are always written; the other three keys go through
  // the Put helpers.
  out["approval_reason"] = base::TrimSpace(reason);
  out["sandbox_permissions"] = sandbox_permission;
  base::PutString(out, "justification", justification);
  base::PutStringList(out, "prefix_rule", prefix_rule);
  base::PutObject(out, "additional_permissions", normalizedAdditionalPermissions(*this));
  // A map: its keys in one order, the order it is written in.
  return base::SortKeys(out);
}

// Reads the fields in order (sandbox_permissions, with_escalation, justification, prefix_rule,
// additional_permissions) and then applies the rules across fields. The first failure is returned;
// absent or null arguments are skipped.
base::Result<bashSandboxRequest> parseBashSandboxRequest(const ToolContext& input) {
  const Json args = decodeArgs(input.Call.Input);
  bashSandboxRequest request;

  if (const Json* value = argValue(args, "sandbox_permissions")) {
    if (!value->is_string()) return std::unexpected(fail("sandbox_permissions must be a string"));
    auto permission = normalizeBashSandboxPermission(value->get_ref<const std::string&>());
    if (!permission) return std::unexpected(permission.error());
    request.sandbox_permission = std::move(*permission);
    // Tells an explicit permission apart from one implied by with_escalation, which the checks
    // below treat differently.
    request.permission_given = true;
  }
  if (const Json* value = argValue(args, "with_escalation")) {
    if (!value->is_boolean()) return std::unexpected(fail("with_escalation must be a boolean"));
    request.with_escalation = value->get<bool>();
    // with_escalation true with no explicit permission implies require_escalated; an explicit
    // permission must agree, which the next check enforces.
    if (request.with_escalation && !request.permission_given) {
      request.sandbox_permission = kBashRequireEscalated;
    }
  }
  if (request.with_escalation && request.permission_given &&
      request.sandbox_permission != kBashRequireEscalated) {
    return std::unexpected(base::Errorf("with_escalation conflicts with sandbox_permissions=%q",
                                        request.sandbox_permission));
  }
  if (const Json* value = argValue(args, "justification")) {
    if (!value->is_string()) return std::unexpected(fail("justification must be a string"));
    request.justification = base::TrimSpace(value->get_ref<const std::string&>());
  }
  if (const Json* value = argValue(args, "prefix_rule")) {
    auto rule = parseBashPrefixRule(*value);
    if (!rule) return std::unexpected(rule.error());
    request.prefix_rule = std::move(*rule);
  }
  if (const Json* value = argValue(args, "additional_permissions")) {
    // The base path is worked out only when there are paths to resolve against it.
    const std::string base = additionalPermissionBasePath(args, input.Options);
    if (auto ok = parseBashAdditionalPermissions(*value, base, request); !ok) {
      return std::unexpected(ok.error());
    }
    // The raw value marks that the argument was given; the parsed fields hold its content.
    request.additional_permissions = *value;
  }

  if (request.additional_permissions &&
      request.sandbox_permission != kBashWithAdditionalPermissions) {
    return std::unexpected(base::Errorf("additional_permissions requires sandbox_permissions=%q",
                                        kBashWithAdditionalPermissions));
  }
  // A prefix rule is only accepted together with require_escalated.
  if (!request.prefix_rule.empty() && request.sandbox_permission != kBashRequireEscalated) {
    return std::unexpected(
        base::Errorf("prefix_rule requires sandbox_permissions=%q", kBashRequireEscalated));
  }
  // A justification is required only when require_escalated was named explicitly; one implied by
  // with_escalation alone needs none.
  if (request.sandbox_permission == kBashRequireEscalated && request.permission_given &&
      request.justification.empty()) {
    return std::unexpected(base::Errorf("sandbox_permissions=%q requires a non-empty justification",
                                        kBashRequireEscalated));
  }
  // with_additional_permissions must widen something, either a path or the network.
  // {"network":{"enabled":false}} alone fails here.
  if (request.sandbox_permission == kBashWithAdditionalPermissions &&
      request.file_system_rules.empty() && request.network != kNetworkEnabled) {
    return std::unexpected(
        base::Errorf("sandbox_permissions=%q requires non-empty additional_permissions",
                     kBashWithAdditionalPermissions));
  }
  return request;
}

}  // namespace nuvrel::sdk::policy::presets
