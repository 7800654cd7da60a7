/*
 * Implements the request_permissions tool and the grant store it fills. Call decodes the
 * arguments, parsePermissionGrantRequest checks them and resolves each path against the session's
 * working directory (following symlinks), the configured approval requester is asked, and an
 * approval adds the paths and the network flag to the permissionGrantStore. applyToOptions and
 * applyToConstraints later merge the store's roots into policy options and sandbox constraints
 * under a shared lock, while add writes under an exclusive one. Nothing in this code removes a
 * granted root or turns network off again, so grants only accumulate.
 */
#include "sdk/runtime/local/permissions.h"

#include <map>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "sdk/sandbox/internal/fsboundary/boundary.h"
#include "sdk/tool/builtin/internal/toolutil/toolutil.h"

namespace nuvrel::sdk::runtime::local {

using base::Json;
namespace toolutil = tool::builtin::internal::toolutil;

// ---------------------------------------------------------------------------
// Grant store

void add(permissionGrantStore* store, const std::vector<std::string>& read,
         const std::vector<std::string>& write, bool network) {
  // A null store makes the grant do nothing; the exclusive lock keeps readers in applyToOptions
  // and applyToConstraints from seeing one list updated and the other not.
  if (store == nullptr) return;
  std::unique_lock lk(store->mu_);
  store->extra_read_roots_ = appendUniqueStrings(store->extra_read_roots_, read);
  store->extra_write_roots_ = appendUniqueStrings(store->extra_write_roots_, write);
  // Network can only be switched on: a later request without network leaves an earlier network
  // grant in place.
  if (network) store->network_enabled_ = true;
}

policy::ModeOptions applyToOptions(const permissionGrantStore* store,
                                   const policy::ModeOptions& options) {
  // A copy is returned even without a store, so callers may change the result without touching the
  // input.
  policy::ModeOptions out = policy::CloneModeOptions(options);
  if (store == nullptr) return out;
  std::shared_lock lk(store->mu_);
  // Only the filesystem roots reach the policy options; the network grant is applied to sandbox
  // constraints alone.
  out.ExtraReadRoots = appendUniqueStrings(out.ExtraReadRoots, store->extra_read_roots_);
  out.ExtraWriteRoots = appendUniqueStrings(out.ExtraWriteRoots, store->extra_write_roots_);
  return out;
}

sandbox::Constraints applyToConstraints(const permissionGrantStore* store,
                                        const sandbox::Constraints& constraints) {
  // Normalized even when there is no store, so both return paths hand back the same kind of value.
  sandbox::Constraints out = sandbox::NormalizeConstraints(constraints);
  if (store == nullptr) return out;
  std::shared_lock lk(store->mu_);
  // A network grant overrides whatever network setting the constraints carried.
  if (store->network_enabled_) out.Network = sandbox::kNetworkEnabled;
  std::vector<sandbox::PathRule> granted;
  // Read roots become read-only rules and write roots read-write; a path granted both ways ends up
  // read-write after the merge.
  for (const std::string& path : store->extra_read_roots_) {
    granted.push_back({.Path = path, .Access = sandbox::kPathAccessReadOnly});
  }
  for (const std::string& path : store->extra_write_roots_) {
    granted.push_back({.Path = path, .Access = sandbox::kPathAccessReadWrite});
  }
  out.PathRules = mergePermissionPathRules(out.PathRules, granted);
  return out;
}

std::vector<std::string> appendUniqueStrings(const std::vector<std::string>& list,
                                             const std::vector<std::string>& more) {
  std::vector<std::string> all = list;
  all.insert(all.end(), more.begin(), more.end());
  return base::NormalizeNames(all);
}

std::vector<sandbox::PathRule> mergePermissionPathRules(
    const std::vector<sandbox::PathRule>& base, const std::vector<sandbox::PathRule>& granted) {
  // The index maps each cleaned path to its rule's position, so a granted path updates that rule
  // instead of adding a duplicate.
  std::vector<sandbox::PathRule> out = sandbox::ClonePathRules(base);
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::string path = base::path::Clean(out[i].Path);
    // Base rules with an empty path or one that cleans to "." stay in the output untouched but are
    // not indexed, so no grant ever merges into them.
    if (out[i].Path.empty() || path == ".") continue;
    out[i].Path = path;
    if (out[i].Access.empty()) out[i].Access = sandbox::kPathAccessReadOnly;
    // When two base rules clean to the same path both stay in the list, and grants merge into the
    // later one.
    index[path] = i;
  }
  for (const sandbox::PathRule& rule : granted) {
    const std::string trimmed = base::TrimSpace(rule.Path);
    if (trimmed.empty()) continue;
    const std::string path = base::path::Clean(trimmed);
    if (path == ".") continue;
    std::string access = base::TrimSpace(rule.Access);
    if (access.empty()) access = sandbox::kPathAccessReadOnly;
    auto it = index.find(path);
    // Example: base rule "/a/" read-only is cleaned to "/a"; a granted "/a" read-write upgrades
    // it, while a granted "/a" read-only leaves a read-write rule as it is, so a grant never
    // downgrades. New paths are appended and indexed, so a repeated grant merges into the first.
    if (it == index.end()) {
      index[path] = out.size();
      out.push_back({.Path = path, .Access = std::move(access)});
    } else if (access == sandbox::kPathAccessReadWrite &&
               out[it->second].Access != sandbox::kPathAccessReadWrite) {
      out[it->second].Access = sandbox::kPathAccessReadWrite;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Requests

std::vector<std::string> stringListValue(const Json& value) {
  std::vector<std::string> out;
  // Anything but an array gives an empty list; non-string and blank entries are dropped, and kept
  // strings are returned untrimmed because resolvePermissionPath trims them.
  if (!value.is_array()) return out;
  for (const Json& entry : value) {
    if (entry.is_string() && !base::TrimSpace(entry.get<std::string>()).empty()) {
      out.push_back(entry.get<std::string>());
    }
  }
  return out;
}

std::string resolvePermissionPath(std::string_view raw, std::string_view base_dir) {
  std::string path = base::TrimSpace(raw);
  if (path.empty()) return "";
  // Only a "~/" prefix is expanded, and only with a known, non-blank home directory; otherwise
  // "~/x" counts as relative and is joined to the base directory.
  if (path.starts_with("~/")) {
    if (auto home = base::HomeDir(); home && !base::TrimSpace(*home).empty()) {
      path = base::path::Join(*home, path.substr(2));
    }
  }
  const std::string base = base::TrimSpace(base_dir);
  // Example: raw " src/../lib " with base "/w" becomes "/w/lib" before symlinks are resolved. With
  // a blank base a relative path stays relative, is cleaned, and skips symlink resolution.
  if (!path.starts_with('/') && !base.empty()) path = base::path::Join(base, path);
  path = base::path::Clean(path);
  // A link inside the workspace may lead anywhere: the person approving, and
  // the grant, must see where.
  if (path.starts_with('/')) path = sandbox::internal::fsboundary::ResolvePathWithSymlinks(path);
  return path;
}

base::Result<permissionGrantRequest> parsePermissionGrantRequest(const Json& args,
                                                                 std::string_view base_dir) {
  permissionGrantRequest out;
  const Json empty = Json::object();
  // Non-object arguments count as an empty object and so fail the reason check.
  const Json& obj = args.is_object() ? args : empty;
  if (auto it = obj.find("reason"); it != obj.end() && it->is_string()) {
    out.reason = base::TrimSpace(it->get<std::string>());
  }
  // The reason is checked first, so arguments missing both fields report the missing reason.
  if (out.reason.empty()) {
    return std::unexpected(base::Error::New("request_permissions requires a non-empty reason"));
  }
  auto permissions = obj.find("permissions");
  // An object holding only unknown keys passes here and is rejected by the final check instead.
  if (permissions == obj.end() || !permissions->is_object() || permissions->empty()) {
    return std::unexpected(
        base::Error::New("request_permissions requires at least one permission"));
  }
  if (auto fs = permissions->find("file_system"); fs != permissions->end() && fs->is_object()) {
    auto resolveAll = [&](const char* key, std::vector<std::string>& into) {
      auto list = fs->find(key);
      if (list == fs->end()) return;
      for (const std::string& path : stringListValue(*list)) {
        std::string resolved = resolvePermissionPath(path, base_dir);
        // Paths that resolve to nothing are dropped.
        if (!resolved.empty()) into.push_back(std::move(resolved));
      }
    };
    resolveAll("read", out.read);
    resolveAll("write", out.write);
  }
  if (auto net = permissions->find("network"); net != permissions->end() && net->is_object()) {
    auto enabled = net->find("enabled");
    // Only a JSON boolean true enables network; a string "true" counts as false.
    out.network = enabled != net->end() && enabled->is_boolean() && enabled->get<bool>();
  }
  // Example: {"file_system":{"read":["  "]}} leaves every list empty and network false, so the
  // request fails here.
  if (out.read.empty() && out.write.empty() && !out.network) {
    return std::unexpected(base::Error::New(
        "request_permissions requires at least one non-empty filesystem path or "
        "network.enabled=true"));
  }
  return out;
}

std::string requestPermissionTitle(const std::vector<std::string>& read,
                                   const std::vector<std::string>& write, bool network) {
  std::vector<std::string> parts;
  // Parts come in the order write, read, network: write ["/a"], read ["/b","/c"] and network give
  // the tool name followed by "write /a; read /b, /c; network".
  if (!write.empty()) parts.push_back("write " + base::Join(write, ", "));
  if (!read.empty()) parts.push_back("read " + base::Join(read, ", "));
  if (network) parts.push_back("network");
  // The bare tool name; Call never reaches this, because the parser demands at least one
  // permission.
  if (parts.empty()) return kRequestPermissionsName;
  return std::string(kRequestPermissionsName) + " " + base::Join(parts, "; ");
}

base::Result<tool::Result> jsonToolResult(std::string_view name, const Json& payload,
                                          const tool::Call& call) {
  auto result = toolutil::JSONResult(name, payload);
  if (!result) return std::unexpected(result.error());
  // The result carries the call's trimmed id so it pairs with its call.
  result->ID = base::TrimSpace(call.ID);
  return result;
}

// ---------------------------------------------------------------------------
// The tool

namespace {

Json permissionsObject(const std::vector<std::string>& read, const std::vector<std::string>& write,
                       bool network) {
  Json out = Json::object();
  Json file_system = Json::object();
  base::PutStringList(file_system, "read", read);
  base::PutStringList(file_system, "write", write);
  // An empty file_system object is left out and network appears only when requested, so the
  // payload lists just what the grant would add.
  if (!file_system.empty()) out["file_system"] = std::move(file_system);
  if (network) out["network"] = Json{{"enabled", true}};
  return out;
}

// The nested objects forbid extra properties while the top level does not set
// additionalProperties; reason and permissions are required.
Json schema() {
  auto described = [](const char* type, const char* description) {
    Json out = Json::object();
    out["type"] = type;
    out["description"] = description;
    return out;
  };
  auto pathList = [&](const char* description) {
    Json out = described("array", description);
    out["items"] = Json{{"type", "string"}};
    return out;
  };
  Json file_system = Json::object();
  file_system["type"] = "object";
  file_system["additionalProperties"] = false;
  file_system["properties"] =
      Json{{"read", pathList("Directories or files to grant read access to.")},
           {"write", pathList("Directories or files to grant read/write access to.")}};
  Json network = Json::object();
  network["type"] = "object";
  network["additionalProperties"] = false;
  network["properties"] =
      Json{{"enabled", described("boolean", "Set true to request network access.")}};
  Json permissions = described("object", "Narrow permissions being requested.");
  permissions["additionalProperties"] = false;
  permissions["properties"] =
      Json{{"file_system", std::move(file_system)}, {"network", std::move(network)}};
  Json out = Json::object();
  out["type"] = "object";
  out["properties"] =
      Json{{"reason", described("string",
                                "Short explanation of why this extra permission is required for "
                                "the current task.")},
           {"permissions", std::move(permissions)}};
  out["required"] = Json::array({"reason", "permissions"});
  return out;
}

}  // namespace

tool::Definition requestPermissionsTool::Definition() const {
  return tool::Definition{
      .Name = kRequestPermissionsName,
      .Description = "Request a narrow permission grant for specific filesystem paths or network "
                     "access before retrying an operation that the sandbox cannot currently "
                     "perform.",
      .InputSchema = schema(),
  };
}

base::Result<tool::Result> requestPermissionsTool::Call(const base::Context& ctx,
                                                        const tool::Call& call) {
  // Cancellation is checked before the arguments are decoded.
  if (auto ok = toolutil::WithContextCancel(ctx); !ok) return std::unexpected(ok.error());
  auto decoded = toolutil::DecodeArgs(call);
  if (!decoded) return std::unexpected(decoded.error());
  // Null arguments are treated as an empty object, so the parser reports the missing reason.
  const Json args = decoded->is_null() ? Json::object() : std::move(*decoded);
  auto request = parsePermissionGrantRequest(args, f_.Session.CWD);
  if (!request) return std::unexpected(request.error());

  auto errorResult = [&](const Json& payload) -> base::Result<tool::Result> {
    auto result = jsonToolResult(kRequestPermissionsName, payload, call);
    if (result) result->IsError = true;
    return result;
  };
  // A missing requester comes back as a tool result flagged IsError that the model can read,
  // whereas malformed arguments fail the call itself.
  if (!f_.Approval) {
    return errorResult(Json{{"error",
                             "permission request cannot be reviewed because no approval requester "
                             "is configured"}});
  }

  // Built from the resolved paths, so the approver sees the same absolute targets the store will
  // receive.
  const Json requested = permissionsObject(request->read, request->write, request->network);
  session::ProtocolApproval approval{
      .ToolCall = {.ID = base::TrimSpace(call.ID),
                   .Name = kRequestPermissionsName,
                   .Kind = "permission",
                   .Title = requestPermissionTitle(request->read, request->write, request->network),
                   .Status = "pending",
                   .RawInput = args},
      .Options = {{.ID = "allow_once", .Name = "Allow once", .Kind = "allow_once"},
                  {.ID = "reject_once", .Name = "Reject once", .Kind = "reject_once"}}};
  Json metadata = Json::object();
  metadata["approval_reason"] = request->reason;
  // The reason is stored under two metadata keys.
  metadata["justification"] = request->reason;
  metadata["sandbox_permissions"] = "with_additional_permissions";
  metadata["additional_permissions"] = requested;
  runtime::ApprovalRequest approval_request{.SessionRef = f_.SessionRef,
                                            .Session = session::CloneSession(f_.Session),
                                            .RunID = base::TrimSpace(f_.RunID),
                                            .TurnID = base::TrimSpace(f_.TurnID),
                                            .Mode = base::TrimSpace(f_.Mode),
                                            .Tool = Definition(),
                                            .Call = tool::CloneCall(call),
                                            .Approval = std::move(approval),
                                            .Metadata = std::move(metadata)};
  // An error from the requester fails the call and grants nothing.
  auto answer = f_.Approval->RequestApproval(ctx, approval_request);
  if (!answer) return std::unexpected(answer.error());

  if (answer->Approved) {
    // The store receives exactly the resolved request, and the result echoes it as granted.
    add(f_.Grants.get(), request->read, request->write, request->network);
    return jsonToolResult(kRequestPermissionsName, Json{{"approved", true}, {"granted", requested}},
                          call);
  }
  // The rejection message falls back from the answer's reason to its review text, then to a fixed
  // text.
  std::string error = base::TrimSpace(answer->Reason);
  if (error.empty()) error = base::TrimSpace(answer->ReviewText);
  if (error.empty()) error = "permission request was rejected";
  return errorResult(Json{{"approved", false},
                          {"error", error},
                          {"review_text", base::TrimSpace(answer->ReviewText)},
                          {"outcome", base::TrimSpace(answer->Outcome)}});
}

}  // namespace nuvrel::sdk::runtime::local
