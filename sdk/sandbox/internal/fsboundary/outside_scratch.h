#pragma once
// Test-only: a fresh directory outside every scratch directory (the temporary
// directories and ~/.cache are writable under any policy, so a test of a
// refusal needs a tree elsewhere), in its form without symbolic links.
// Removed with everything in it on destruction.

#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/fs/fs.h"
#include "base/text/path.h"
#include "sdk/sandbox/internal/fsboundary/boundary.h"

namespace nuvrel::sdk::sandbox::internal::fsboundary::testing {

class OutsideScratchDir {
 public:
  // Next to the test binary, or in the account's home directory when the
  // build tree lies in a scratch directory. A failure to create it fails the
  // running test and leaves path() empty.
  explicit OutsideScratchDir(std::string_view prefix) {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
      ADD_FAILURE() << "cannot find the test binary";
      return;
    }
    exe[n] = '\0';
    path_ = MakeIn(base::path::Dir(exe), prefix);
    if (InScratch()) {
      const passwd* account = ::getpwuid(::getuid());
      if (account == nullptr || account->pw_dir == nullptr) return;
      std::string home = MakeIn(account->pw_dir, prefix);
      if (home.empty()) return;
      (void)base::RemoveAll(path_);
      path_ = std::move(home);
    }
  }
  ~OutsideScratchDir() {
    if (!path_.empty()) {
      EXPECT_TRUE(base::RemoveAll(path_));
    }
  }
  OutsideScratchDir(const OutsideScratchDir&) = delete;
  OutsideScratchDir& operator=(const OutsideScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(std::string_view rel) const { return base::path::Join(path_, rel); }
  // True when both places lie in a scratch directory, where no refusal can
  // be shown: the test should skip.
  bool InScratch() const { return !path_.empty() && IsWithinScratchRoots(path_, nullptr); }

 private:
  static std::string MakeIn(const std::string& parent, std::string_view prefix) {
    auto dir = base::MkdirTemp(parent, std::string(prefix) + "*");
    if (!dir) {
      ADD_FAILURE() << dir.error().Message();
      return "";
    }
    char real[PATH_MAX];
    if (::realpath(dir->c_str(), real) == nullptr) {
      ADD_FAILURE() << "cannot resolve " << *dir;
      (void)base::RemoveAll(*dir);
      return "";
    }
    return real;
  }

  std::string path_;
};

}  // namespace nuvrel::sdk::sandbox::internal::fsboundary::testing
