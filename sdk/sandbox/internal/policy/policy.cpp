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

// A read rule widens reads the configuration restricts; where it restricts
// nothing, everything is readable already and the rule adds nothing (taken
// as a readable root, it would hide all that it does not name).
void applyPathRules(Policy& policy, const std::vector<PathRule>& rules) {
  const bool reads_scoped = HasExplicitReadableRoots(policy);
  for (const PathRule& rule : rules) {
    std::string path = base::TrimSpace(rule.Path);
    if (path.empty()) continue;
    if (rule.Access == kPathAccessReadOnly) {
      if (reads_scoped) policy.ReadableRoots.push_back(std::move(path));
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

// The first line of a small regular file, without following a link and
// without blocking on a FIFO a command may have put in its place.
std::string firstLineOf(const std::string& path) {
  auto info = base::Lstat(path);
  if (!info || info->type != base::FileType::kRegular) return "";
  auto file = base::File::OpenNonblockingNoFollow(path, path);
  if (!file) return "";
  auto opened = (*file)->Stat();
  if (!opened || opened->type != base::FileType::kRegular) return "";
  // A real gitdir line is one path; more is not such a file.
  constexpr std::size_t kMaxLine = 4096;
  std::string text(kMaxLine, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    auto n = (*file)->Read(text.data() + used, text.size() - used);
    if (!n || *n == 0) break;
    used += *n;
  }
  text.resize(used);
  return base::TrimSpace(text.substr(0, text.find('\n')));
}

// The path a git pointer file names, taken from the file's directory when
// relative, without links; "" when blank.
std::string gitPointerTarget(const std::string& file, std::string_view value) {
  const std::string target = base::TrimSpace(value);
  if (target.empty()) return "";
  const std::string abs =
      target.starts_with('/') ? target : base::path::Join(base::path::Dir(file), target);
  return fsboundary::ResolvePathWithSymlinks(abs);
}

}  // namespace

Policy Default(const Config& config, const Constraints& constraints) {
  if (constraints.Permission == kPermissionDangerFullAccess) {
    return Policy{.Type = kTypeDangerFullAccess,
                  .NetworkAccess = true,
                  .ProtectedPaths = base::NormalizeNames(config.ProtectedPaths)};
  }
  Policy out{
      .Type = kTypeWorkspaceWrite,
      // Only an approved grant opens the network; the host's own access is
      // not something a confined command inherits.
      .NetworkAccess = constraints.Network == kNetworkEnabled,
      .ReadableRoots = config.ReadableRoots,
      .WritableRoots = config.WritableRoots,
      .ReadOnlySubpaths = config.ReadOnlySubpaths,
      .ProtectedPaths = base::NormalizeNames(config.ProtectedPaths),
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

std::vector<std::string> GitDirTargets(std::string_view dot_git_in) {
  const std::string dot_git = base::path::Clean(base::TrimSpace(dot_git_in));
  if (!dot_git.starts_with('/')) return {};
  const std::string line = firstLineOf(dot_git);
  constexpr std::string_view kPrefix = "gitdir:";
  if (!line.starts_with(kPrefix)) return {};
  const std::string gitdir = gitPointerTarget(dot_git, line.substr(kPrefix.size()));
  if (gitdir.empty() || gitdir == "/") return {};
  std::vector<std::string> out = {gitdir};
  // "commondir" holds the path alone, relative to the gitdir it lies in.
  const std::string commondir_file = base::path::Join(gitdir, "commondir");
  if (std::string common = gitPointerTarget(commondir_file, firstLineOf(commondir_file));
      !common.empty() && common != "/") {
    out.push_back(std::move(common));
  }
  return base::NormalizeNames(out);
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
