#include "app/gatewayapp/store_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/gatewayapp/agent_assembly.h"
#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/fs/walk.h"
#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "sdk/sandbox/env.h"
#include "sdk/sandbox/runtime.h"

namespace nuvrel::app::gatewayapp {
namespace {

// Whether confined commands of some workspace could write `path`: a scratch
// directory is every workspace's, and a workspace is its repository's. A
// workspace that holds the home folder is the user's own, as is the store
// under it.
bool writableByOthers(const std::string& path, const std::string& workspace) {
  if (sdk::sandbox::InScratchDirectory(path)) return true;
  const sdk::sandbox::Config commands{.CWD = workspace};
  if (!sdk::sandbox::WritableByCommands(commands, path)) return false;
  auto home = base::HomeDir();
  return !home || base::IsBlank(*home) || !sdk::sandbox::WritableByCommands(commands, *home);
}

// The refusal of one path of the store (`what` names it), or Ok; `mode` is
// the private mode the fix gives it.
base::Status checkPrivate(const std::string& path, std::string_view what, std::string_view mode,
                          const std::string& workspace) {
  if (writableByOthers(path, workspace)) {
    return std::unexpected(
        base::Errorf("%s %s lies where sandboxed commands can write (a temporary directory or a "
                     "workspace); give a private store outside them with -store-dir",
                     what, path));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return std::unexpected(base::Errorf("%s: %w", what, base::NewPathError("stat", path, errno)));
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(
        base::Errorf("%s %s belongs to user %d, not to this user; give a store of your own with "
                     "-store-dir",
                     what, path, static_cast<long long>(st.st_uid)));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::unexpected(
        base::Errorf("%s %s is writable by group or others (mode %s); make it private with "
                     "chmod %s %s",
                     what, path, octal, mode, path));
  }
  return base::Ok();
}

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

// The folders the store reads and writes, `name` and every one below it,
// each passing the checks of the store itself; a link there, to a folder or
// a file, may lead nowhere but into the store.
base::Status checkStoreTree(const std::string& dir, const std::string& name,
                            const std::string& workspace) {
  const std::string root = base::path::Join(dir, name);
  const std::string real_store = resolved(dir);
  if (real_store.empty()) return base::Ok();  // not made yet
  const auto check = [&](const std::string& path, const base::DirEntry* entry,
                         const base::Error& err) -> base::Status {
    if (entry == nullptr && base::IsNotExist(err)) return base::Ok();  // not made yet
    if (err) return std::unexpected(base::Errorf("store folder: %w", err));
    const std::string_view what = path == root ? "store folder" : "store entry";
    if (entry->type == base::FileType::kSymlink) {
      if (auto ok = checkLink(path, what, real_store); !ok) return ok;
    } else if (!entry->IsDir()) {
      return base::Ok();
    }
    return checkPrivate(path, what, "700", workspace);
  };
  return base::Walk(root, check);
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
  if (auto ok = checkPrivate(dir, "store", "700", workspace); !ok) return ok;
  if (auto ok =
          checkPrivate(base::path::Join(dir, "config.json"), "store config", "600", workspace);
      !ok) {
    return ok;
  }
  for (const char* folder : {"sessions", "tasks"}) {
    if (auto ok = checkStoreTree(dir, folder, workspace); !ok) return ok;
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
