#include "sdk/sandbox/internal/policy/policy.h"

#include <cstdlib>

#include "base/fs/fs.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "sdk/sandbox/internal/fsboundary/boundary.h"

namespace nuvrel::sdk::sandbox::internal::policy {
namespace {

#if defined(__APPLE__)
constexpr std::string_view kPlatform = "darwin";
#else
constexpr std::string_view kPlatform = "linux";
#endif

void applyPathRules(Policy& policy, const std::vector<PathRule>& rules) {
  for (const PathRule& rule : rules) {
    std::string path = base::TrimSpace(rule.Path);
    if (path.empty()) continue;
    if (rule.Access == kPathAccessReadOnly) {
      policy.ReadableRoots.push_back(std::move(path));
    } else if (rule.Access == kPathAccessReadWrite) {
      policy.WritableRoots.push_back(std::move(path));
    }
  }
}

void append(std::vector<std::string>& out, const std::vector<std::string>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// Every entry replaced by its variants, order kept.
std::vector<std::string> expandSandboxPathVariants(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) append(out, SandboxPathVariants(p));
  return base::NormalizeNames(out);
}

// The paths whose status can be read, following links, in order.
std::vector<std::string> filterExistingPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : base::NormalizeNames(paths)) {
    if (base::Exists(p)) out.push_back(p);
  }
  return out;
}

}  // namespace

Policy Default(const Config& config, const Constraints& constraints) {
  if (constraints.Permission == kPermissionDangerFullAccess) {
    return Policy{.Type = kTypeDangerFullAccess, .NetworkAccess = true};
  }
  Policy out{
      .Type = kTypeWorkspaceWrite,
      // Only an approved grant opens the network; the host's own access is
      // not something a confined command inherits.
      .NetworkAccess = constraints.Network == kNetworkEnabled,
      .ReadableRoots = config.ReadableRoots,
      .WritableRoots = config.WritableRoots,
      .ReadOnlySubpaths = config.ReadOnlySubpaths,
  };
  // Set before the rules, so that a rule never suppresses them.
  if (out.WritableRoots.empty()) out.WritableRoots = {"."};
  if (out.ReadOnlySubpaths.empty()) out.ReadOnlySubpaths = {".git"};
  applyPathRules(out, constraints.PathRules);
  out.ReadableRoots = base::NormalizeNames(out.ReadableRoots);
  out.WritableRoots = base::NormalizeNames(out.WritableRoots);
  out.ReadOnlySubpaths = base::NormalizeNames(out.ReadOnlySubpaths);
  return out;
}

bool HasExplicitReadableRoots(const Policy& policy) {
  for (const std::string& root : policy.ReadableRoots) {
    if (!base::TrimSpace(root).empty()) return true;
  }
  return false;
}

std::vector<std::string> ShellReadableRoots(std::string_view working_dir, const Policy& policy) {
  if (!HasExplicitReadableRoots(policy)) return {};
  std::vector<std::string> roots;
  for (const auto* list : {&policy.ReadableRoots, &policy.WritableRoots}) {
    for (const std::string& root : *list) {
      const std::string resolved = ResolveSandboxPath(working_dir, root);
      if (!resolved.empty()) append(roots, SandboxPathVariants(resolved));
    }
  }
  append(roots, ScratchReadableRoots());
  append(roots, PlatformReadableRoots(kPlatform));
  return base::NormalizeNames(filterExistingPaths(roots));
}

std::vector<std::string> ScratchReadableRoots() {
  std::vector<std::string> roots = {"/tmp", "/var/tmp", "/private/tmp"};
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string tmp = base::TrimSpace(tmpdir == nullptr ? "" : tmpdir);
  roots.push_back(tmp.empty() ? "/tmp" : tmp);
  if (auto home = base::HomeDir(); home && !base::TrimSpace(*home).empty()) {
    roots.push_back(base::path::Join(*home, ".cache"));
    roots.push_back(base::path::Join(*home, "Library", "Caches"));
  }
  return expandSandboxPathVariants(roots);
}

std::vector<std::string> PlatformReadableRoots(std::string_view platform) {
  static const std::vector<std::string> kDarwin = {
      "/System", "/usr",         "/bin",
      "/sbin",   "/Library",     "/Applications",
      "/opt",    "/private/etc", "/private/var/db/timezone",
      "/dev",
  };
  static const std::vector<std::string> kOther = {
      "/bin", "/usr", "/lib", "/lib64", "/etc", "/dev", "/proc", "/sys", "/run", "/var", "/opt",
  };
  const bool darwin = base::ToLower(base::TrimSpace(platform)) == "darwin";
  return expandSandboxPathVariants(darwin ? kDarwin : kOther);
}

std::vector<std::string> SandboxPathVariants(std::string_view path) {
  const std::string trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return {};
  const std::string cleaned = base::path::Clean(trimmed);
  if (cleaned == ".") return {};
  // Only a path that exists resolves; a missing one is taken as written.
  if (!base::Exists(cleaned)) return {cleaned};
  const std::string resolved = fsboundary::ResolvePathWithSymlinks(cleaned);
  if (base::TrimSpace(resolved).empty()) return {cleaned};
  return base::NormalizeNames({cleaned, base::path::Clean(resolved)});
}

std::string ResolveSandboxPath(std::string_view working_dir, std::string_view path) {
  const std::string trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return "";
  if (trimmed.starts_with('/')) return base::path::Clean(trimmed);
  if (base::TrimSpace(working_dir).empty()) return "";
  return base::path::Join(working_dir, trimmed);
}

}  // namespace nuvrel::sdk::sandbox::internal::policy
