#include "sdk/sandbox/internal/policyfs/fs.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/fs/path_error.h"
#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "sdk/sandbox/errors.h"
#include "sdk/sandbox/internal/fsboundary/boundary.h"
#include "sdk/sandbox/nofollow_fs.h"

namespace nuvrel::sdk::sandbox::internal::policyfs {
namespace {

using fsboundary::PathContext;

// The base file system as the context of relative paths and "~/".
class FileSystemContext final : public PathContext {
 public:
  explicit FileSystemContext(FileSystem& fs) : fs_(fs) {}
  base::Result<std::string> Getwd() override { return fs_.Getwd(); }
  base::Result<std::string> UserHomeDir() override { return fs_.UserHomeDir(); }

 private:
  FileSystem& fs_;
};

bool unchecked(const policy::Policy& p) {
  return p.Type == policy::kTypeDangerFullAccess || p.Type == policy::kTypeExternalSandbox;
}

bool hasGlobMeta(std::string_view s) {
  return s.find_first_of("*?[") != std::string_view::npos;
}

// A no-follow operation met a link: one appeared after the check. Judged
// again, a path that now leads outside is refused as such.
bool metLink(const base::Error& err) {
  return base::ErrnoOf(err) == ELOOP;
}

// The roots that lie inside none of `covering` (a root does not cover
// itself), as absolute roots. A root inside another is covered by it, and a
// command may have replaced it by a link since it was named: followed, it
// would lead anywhere.
std::vector<std::string> outermostRoots(const std::vector<std::string>& roots,
                                        const std::vector<std::string>& covering,
                                        PathContext* ctx) {
  std::vector<std::string> others;
  for (const std::string& other : covering) {
    if (std::string abs = fsboundary::ResolveAbsRoot(other, ctx); !abs.empty()) {
      others.push_back(std::move(abs));
    }
  }
  for (std::string& scratch : fsboundary::scratchRoots(ctx)) others.push_back(std::move(scratch));
  std::vector<std::string> out;
  for (const std::string& root : roots) {
    const std::string abs = fsboundary::ResolveAbsRoot(root, ctx);
    if (abs.empty()) continue;
    const bool nested = std::any_of(others.begin(), others.end(), [&](const std::string& other) {
      return other != abs && fsboundary::PathIsUnder(abs, other);
    });
    if (!nested) out.push_back(abs);
  }
  return out;
}

// The read-only subpaths with the git directories a worktree's .git file
// leads to: written through, they would change the main repository.
std::vector<std::string> readOnlySubpaths(const policy::Policy& p, PathContext* ctx) {
  std::vector<std::string> out = p.ReadOnlySubpaths;
  for (const std::string& subpath : p.ReadOnlySubpaths) {
    for (std::string& target : policy::GitDirTargets(fsboundary::ResolveAbsRoot(subpath, ctx))) {
      out.push_back(std::move(target));
    }
  }
  return out;
}

// The refusal for a protected path; for a policy that checks nothing else,
// the path to act on resolved, so that a link swapped in after this check
// cannot lead into a protected path; nothing when the other checks decide.
base::Result<std::optional<std::string>> checkProtected(const policy::Policy& p,
                                                        const std::string& abs, PathContext* ctx) {
  if (abs.empty() || p.ProtectedPaths.empty()) return std::nullopt;
  if (fsboundary::IsWithinRoots(abs, p.ProtectedPaths, ctx)) {
    return std::unexpected(permissionError());
  }
  if (unchecked(p)) return fsboundary::ResolvePathWithSymlinks(abs);
  return std::nullopt;
}

class PolicyFileSystem final : public FileSystem {
 public:
  PolicyFileSystem(std::shared_ptr<FileSystem> base, PolicyFunc policy)
      : base_(std::move(base)),
        nofollow_(std::dynamic_pointer_cast<NoFollowFileSystem>(base_)),
        policy_(std::move(policy)) {}

  base::Result<std::string> Getwd() override { return base_->Getwd(); }
  base::Result<std::string> UserHomeDir() override { return base_->UserHomeDir(); }

  // Matches inside a protected path are left out: their names are the
  // program's (session ids, for one).
  base::Result<std::vector<std::string>> Glob(const std::string& pattern) override {
    const policy::Policy p = policy_();
    auto checked = checkReadPath(*base_, p, globReadRoot(pattern, *base_));
    if (!checked) return std::unexpected(checked.error());
    auto matches = base_->Glob(pattern);
    if (!matches || p.ProtectedPaths.empty()) return matches;
    FileSystemContext ctx(*base_);
    std::erase_if(*matches, [&](const std::string& match) {
      return fsboundary::IsWithinRoots(fsboundary::ResolveAbsPath(match, &ctx), p.ProtectedPaths,
                                       &ctx);
    });
    return matches;
  }

  base::Result<std::unique_ptr<File>> Open(const std::string& path) override {
    return act<std::unique_ptr<File>>(
        path, &checkReadPath, [&](FileSystem& fs, const std::string& p) { return fs.Open(p); },
        [&](NoFollowFileSystem& fs, const std::string& r) { return fs.OpenResolved(r, path); });
  }

  base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    return act<std::vector<DirEntry>>(
        path, &checkReadPath, [&](FileSystem& fs, const std::string& p) { return fs.ReadDir(p); },
        [&](NoFollowFileSystem& fs, const std::string& r) { return fs.ReadDirResolved(r, path); });
  }

  base::Result<std::string> ReadFile(const std::string& path) override {
    return act<std::string>(
        path, &checkReadPath, [&](FileSystem& fs, const std::string& p) { return fs.ReadFile(p); },
        [&](NoFollowFileSystem& fs, const std::string& r) { return fs.ReadFileResolved(r, path); });
  }

  base::Result<base::FileInfo> Stat(const std::string& path) override {
    return act<base::FileInfo>(
        path, &checkReadPath, [&](FileSystem& fs, const std::string& p) { return fs.Stat(p); },
        [&](NoFollowFileSystem& fs, const std::string& r) { return fs.StatResolved(r, path); });
  }

  // Only the root is checked: the walk lists names, and whatever the caller
  // then opens is checked on its own. The walk passes over protected paths
  // below the root without showing them.
  base::Status WalkDir(const std::string& root, const base::WalkFunc& fn) override {
    const policy::Policy p = policy_();
    auto checked = checkReadPath(*base_, p, root);
    if (!checked) return std::unexpected(checked.error());
    if (p.ProtectedPaths.empty()) return base_->WalkDir(root, fn);
    // The walk follows no link below the root, so an entry's place is the
    // resolved root and the entry's own path under it: no lookup per entry.
    FileSystemContext ctx(*base_);
    const std::string resolved_root =
        fsboundary::ResolvePathWithSymlinks(fsboundary::ResolveAbsPath(root, &ctx));
    std::vector<std::string> protected_paths;
    for (const std::string& path : p.ProtectedPaths) {
      protected_paths.push_back(
          fsboundary::ResolvePathWithSymlinks(fsboundary::ResolveAbsRoot(path, &ctx)));
    }
    const std::string clean_root = base::path::Clean(root);
    return base_->WalkDir(
        root, [&](const std::string& path, const base::DirEntry* entry, const base::Error& err) {
          if (entry != nullptr && path != clean_root && path.starts_with(clean_root)) {
            const std::string place =
                base::path::Join(resolved_root, std::string_view(path).substr(clean_root.size()));
            if (std::any_of(protected_paths.begin(), protected_paths.end(),
                            [&](const std::string& guarded) {
                              return fsboundary::PathIsUnder(place, guarded);
                            })) {
              return entry->IsDir() ? base::Status(std::unexpected(base::SkipDir())) : base::Ok();
            }
          }
          return fn(path, entry, err);
        });
  }

  base::Status WriteFile(const std::string& path, const std::string& data, mode_t perm) override {
    auto done = act<bool>(
        path, &checkWritePath,
        [&](FileSystem& fs, const std::string& p) -> base::Result<bool> {
          if (auto st = fs.WriteFile(p, data, perm); !st) return std::unexpected(st.error());
          return true;
        },
        [&](NoFollowFileSystem& fs, const std::string& r) -> base::Result<bool> {
          if (auto st = fs.WriteFileResolved(r, path, data, perm); !st) {
            return std::unexpected(st.error());
          }
          return true;
        });
    if (!done) return std::unexpected(done.error());
    return base::Ok();
  }

 private:
  using Check = base::Result<std::optional<std::string>> (*)(FileSystem&, const policy::Policy&,
                                                             const std::string&);

  // Check, then act on what was checked. Without the no-follow capability the
  // base acts on the resolved path with its ordinary operation.
  template <typename T, typename Plain, typename NoFollow>
  base::Result<T> act(const std::string& path, Check check, Plain plain, NoFollow nofollow) {
    auto checked = check(*base_, policy_(), path);
    if (!checked) return std::unexpected(checked.error());
    if (!*checked) return plain(*base_, path);
    if (!nofollow_) return plain(*base_, **checked);
    auto out = nofollow(*nofollow_, **checked);
    if (!out && metLink(out.error())) {
      if (auto again = check(*base_, policy_(), path); !again) {
        return std::unexpected(again.error());
      }
    }
    return out;
  }

  const std::shared_ptr<FileSystem> base_;
  const std::shared_ptr<NoFollowFileSystem> nofollow_;
  const PolicyFunc policy_;
};

}  // namespace

std::shared_ptr<FileSystem> New(std::shared_ptr<FileSystem> base, PolicyFunc policy) {
  if (!policy || !base) return base;
  return std::make_shared<PolicyFileSystem>(std::move(base), std::move(policy));
}

base::Error permissionError() {
  return base::Errorf("%w: %s", base::NewErrnoError(EACCES), kSandboxPermissionHint);
}

base::Result<std::optional<std::string>> checkReadPath(FileSystem& base, const policy::Policy& p,
                                                       const std::string& path) {
  if (unchecked(p) && p.ProtectedPaths.empty()) return std::nullopt;
  FileSystemContext ctx(base);
  const std::string abs = fsboundary::ResolveAbsPath(path, &ctx);
  if (auto guarded = checkProtected(p, abs, &ctx); !guarded || *guarded) return guarded;
  if (abs.empty() || p.ReadableRoots.empty()) return std::nullopt;
  // Read-only subpaths do not restrict reading.
  std::vector<std::string> covering = p.ReadableRoots;
  covering.insert(covering.end(), p.WritableRoots.begin(), p.WritableRoots.end());
  if (fsboundary::IsWithinRoots(abs, outermostRoots(p.ReadableRoots, covering, &ctx), &ctx) ||
      fsboundary::IsWithinRoots(abs, outermostRoots(p.WritableRoots, p.WritableRoots, &ctx),
                                &ctx) ||
      fsboundary::IsWithinScratchRoots(abs, &ctx)) {
    return fsboundary::ResolvePathWithSymlinks(abs);
  }
  return std::unexpected(permissionError());
}

base::Result<std::optional<std::string>> checkWritePath(FileSystem& base, const policy::Policy& p,
                                                        const std::string& path) {
  if (p.Type == policy::kTypeReadOnly) return std::unexpected(permissionError());
  if (unchecked(p) && p.ProtectedPaths.empty()) return std::nullopt;
  FileSystemContext ctx(base);
  const std::string abs = fsboundary::ResolveAbsPath(path, &ctx);
  if (auto guarded = checkProtected(p, abs, &ctx); !guarded || *guarded) return guarded;
  // Nothing to check; the base reports its own error.
  if (abs.empty()) return std::nullopt;
  if (fsboundary::IsWithinReadOnlySubpaths(abs, readOnlySubpaths(p, &ctx), &ctx)) {
    return std::unexpected(permissionError());
  }
  if (fsboundary::IsWithinRoots(abs, outermostRoots(p.WritableRoots, p.WritableRoots, &ctx),
                                &ctx) ||
      fsboundary::IsWithinScratchRoots(abs, &ctx)) {
    return fsboundary::ResolvePathWithSymlinks(abs);
  }
  return std::unexpected(permissionError());
}

std::string globReadRoot(const std::string& pattern, FileSystem& base) {
  std::string p = base::TrimSpace(pattern);
  if (p.empty()) return "";
  if (!p.starts_with('/')) {
    auto wd = base.Getwd();
    if (!wd) return p;
    p = base::path::Join(*wd, p);
  }
  const std::string cleaned = base::path::Clean(p);
  if (!hasGlobMeta(cleaned)) return cleaned;
  const bool absolute = cleaned.starts_with('/');
  std::vector<std::string> kept;
  for (const std::string& elem : base::Split(cleaned, "/")) {
    if (elem.empty()) continue;
    if (hasGlobMeta(elem)) break;
    kept.push_back(elem);
  }
  if (absolute) kept.insert(kept.begin(), "/");
  if (kept.empty()) return ".";
  return base::path::Clean(base::path::Join(kept));
}

}  // namespace nuvrel::sdk::sandbox::internal::policyfs
