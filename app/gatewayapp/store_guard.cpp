#include "app/gatewayapp/store_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/gatewayapp/agent_assembly.h"
#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "sdk/sandbox/env.h"
#include "sdk/sandbox/runtime.h"

namespace nuvrel::app::gatewayapp {
namespace {

// A descriptor closed when it goes out of scope.
struct StoreFolderFd {
  int fd = -1;
  explicit StoreFolderFd(int opened) : fd(opened) {}
  StoreFolderFd(const StoreFolderFd&) = delete;
  StoreFolderFd& operator=(const StoreFolderFd&) = delete;
  ~StoreFolderFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The checks of one store check. Where commands write is worked out once:
// resolving the sandbox's roots anew for each of thousands of folders made
// the check cost dozens of lookups a folder.
class StoreChecks {
 public:
  // `workspace` is the workspace whose commands could write the store.
  explicit StoreChecks(const std::string& workspace) : commands_({.CWD = workspace}) {
    // A workspace that holds the home folder is the user's own, as is the
    // store under it.
    auto home = base::HomeDir();
    home_is_workspace_ =
        home && !base::IsBlank(*home) && commands_.Writable(commands_.Resolve(*home));
  }

  // `path` with every link on it resolved.
  std::string Resolve(const std::string& path) const { return commands_.Resolve(path); }

  // The refusal of the path `path` of the store (`what` names it), or Ok;
  // `resolved` is its form with links resolved, `st` its status (null when
  // it is not there) and `mode` the private mode the fix gives it.
  base::Status Private(const std::string& path, const std::string& resolved, const struct stat* st,
                       std::string_view what, std::string_view mode) const {
    if (WritableByOthers(resolved)) {
      return std::unexpected(
          base::Errorf("%s %s lies where sandboxed commands can write (a temporary directory or a "
                       "workspace); give a private store outside them with -store-dir",
                       what, path));
    }
    if (st == nullptr) return base::Ok();
    if (st->st_uid != euid_) {
      return std::unexpected(
          base::Errorf("%s %s belongs to user %d, not to this user; give a store of your own "
                       "with -store-dir",
                       what, path, static_cast<long long>(st->st_uid)));
    }
    if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(st->st_mode & 07777));
      return std::unexpected(
          base::Errorf("%s %s is writable by group or others (mode %s); make it private with "
                       "chmod %s %s",
                       what, path, octal, mode, path));
    }
    return base::Ok();
  }

  // Private of `path` as it stands, links followed: the entry `name` of the
  // directory open at `at` (AT_FDCWD and the path itself for a path).
  base::Status PrivateAt(int at, const std::string& name, const std::string& path,
                         const std::string& resolved, std::string_view what,
                         std::string_view mode) const {
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, 0) != 0) {
      if (errno == ENOENT) return Private(path, resolved, nullptr, what, mode);
      return std::unexpected(base::Errorf("%s: %w", what, base::NewPathError("stat", path, errno)));
    }
    return Private(path, resolved, &st, what, mode);
  }

 private:
  // Whether confined commands of some workspace could write the resolved
  // path: a scratch directory is every workspace's, and a workspace is its
  // repository's, the one holding the home folder excepted.
  bool WritableByOthers(const std::string& resolved) const {
    return commands_.InScratch(resolved) || (commands_.Writable(resolved) && !home_is_workspace_);
  }

  sdk::sandbox::CommandWritablePlaces commands_;
  bool home_is_workspace_ = false;
  uid_t euid_ = ::geteuid();
};

// `path` with every link resolved; empty when it cannot be (it is gone).
std::string resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

// The refusal of the link `path` in the store (`what` names it) when it
// leads out of `real_store`, the store with its links resolved: the sandbox
// hides the store from commands, not what lies elsewhere.
base::Status checkLink(const std::string& path, std::string_view what,
                       const std::string& real_store) {
  std::string target = resolved(path);
  if (!target.empty() && base::path::IsWithin(target, real_store)) return base::Ok();
  if (target.empty()) {
    // A link to nothing yet: whoever makes its target makes the store's.
    char text[4096];
    const ssize_t n = ::readlink(path.c_str(), text, sizeof text);
    target = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "?";
  }
  return std::unexpected(
      base::Errorf("%s %s is a link to %s, outside the store; put what it leads to in the store "
                   "in place of the link, or give a private store with -store-dir",
                   what, path, target));
}

// The path of the entry `name` that a listing of the folder `dir` gave: a
// name without a slash, neither "." nor "..", below a clean path, so that
// joining is appending.
std::string entryPath(const std::string& dir, const std::string& name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path += dir;
  if (!dir.ends_with('/')) path += '/';
  path += name;
  return path;
}

// One walk over a folder of the store and everything below it.
struct StoreTree {
  const StoreChecks& checks;
  std::string real_store;  // the store with its links resolved

  // The entry `name` of the directory open at `at` (AT_FDCWD and the path
  // itself for the top), of the type its directory listed; `path` is its
  // path, `placed` the same with the links before its last part resolved. A folder
  // passes the checks of the store itself, and so does every folder below
  // it, each looked at once through its directory's descriptor; a link, to
  // a folder or a file, may lead nowhere but into the store and is not
  // followed further; files pass.
  base::Status Check(int at, const std::string& name, const std::string& path,
                     const std::string& placed, base::FileType type, std::string_view what) const {
    if (type == base::FileType::kSymlink) {
      if (auto ok = checkLink(path, what, real_store); !ok) return ok;
      return checks.PrivateAt(at, name, path, checks.Resolve(placed), what, "700");
    }
    if (type != base::FileType::kDir) return base::Ok();
    const StoreFolderFd dir(
        ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0) {
      const int err = errno;
      if (err == ENOENT) return base::Ok();  // gone since it was listed
      // A folder that cannot be read is refused for what it is first.
      const bool looked = ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (auto ok = checks.Private(path, placed, looked ? &st : nullptr, what, "700"); !ok) {
        return ok;
      }
      return std::unexpected(
          base::Errorf("store folder: %w", base::NewPathError("open", path, err)));
    }
    if (auto ok = checks.Private(path, placed, &st, what, "700"); !ok) return ok;
    // Files pass as they are: of thousands of entries only the folders and
    // links are looked at.
    auto entries = base::ReadDirFd(dir.fd, path, /*regular_files=*/false);
    if (!entries) return std::unexpected(base::Errorf("store folder: %w", entries.error()));
    for (const base::DirEntry& entry : *entries) {
      if (entry.type != base::FileType::kDir && entry.type != base::FileType::kSymlink) continue;
      if (auto ok = Check(dir.fd, entry.name, entryPath(path, entry.name),
                          entryPath(placed, entry.name), entry.type, "store entry");
          !ok) {
        return ok;
      }
    }
    return base::Ok();
  }
};

// The folders the store reads and writes, `name` and every one below it,
// each passing the checks of the store itself; a link there, to a folder or
// a file, may lead nowhere but into the store.
base::Status checkStoreTree(const std::string& dir, const std::string& name,
                            const StoreChecks& checks) {
  const std::string root = base::path::Join(dir, name);
  const StoreTree tree{.checks = checks, .real_store = resolved(dir)};
  if (tree.real_store.empty()) return base::Ok();  // not made yet
  auto info = base::Lstat(root);
  if (!info) {
    if (base::IsNotExist(info.error())) return base::Ok();  // not made yet
    return std::unexpected(base::Errorf("store folder: %w", info.error()));
  }
  return tree.Check(AT_FDCWD, root, root, base::path::Join(checks.Resolve(dir), name), info->type,
                    "store folder");
}

}  // namespace

const base::Error& ErrNoStoreDir() {
  static const base::Error kErr = base::Error::New(
      "no store directory: HOME is not set; set HOME or give a store with -store-dir");
  return kErr;
}

base::Status CheckStoreDir(std::string_view store_dir, std::string_view workspace_cwd) {
  const std::string given = base::TrimSpace(store_dir);
  if (given.empty()) return std::unexpected(ErrNoStoreDir());
  const std::string dir = base::path::Abs(given).value_or(given);
  std::string workspace = base::TrimSpace(workspace_cwd);
  if (workspace.empty()) workspace = base::Getwd().value_or(".");
  const StoreChecks checks(workspace);
  if (auto ok = checks.PrivateAt(AT_FDCWD, dir, dir, checks.Resolve(dir), "store", "700"); !ok) {
    return ok;
  }
  const std::string config = base::path::Join(dir, "config.json");
  if (auto ok =
          checks.PrivateAt(AT_FDCWD, config, config, checks.Resolve(config), "store config", "600");
      !ok) {
    return ok;
  }
  for (const char* folder : {"sessions", "tasks"}) {
    if (auto ok = checkStoreTree(dir, folder, checks); !ok) return ok;
  }
  return base::Ok();
}

std::vector<std::string> CredentialVariables(const PersistedModelConfig& models,
                                             const ModelConfig& run) {
  std::vector<std::string> names = sdk::sandbox::DefaultCredentialEnv();
  names.push_back(kSelfAgentTokenEnv);
  names.push_back(run.TokenEnv);
  for (const ModelProfileConfig& profile : models.Profiles) names.push_back(profile.TokenEnv);
  for (const ModelConfig& model : models.Configs) names.push_back(model.TokenEnv);
  return base::NormalizeNames(names);
}

}  // namespace nuvrel::app::gatewayapp
