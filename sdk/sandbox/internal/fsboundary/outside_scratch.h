#pragma once
// Test-only: a fresh directory outside every scratch directory (the temporary
// directories and ~/.cache are writable under any policy, so a test of a
// refusal needs a tree elsewhere): next to the running test binary, in its
// form without symbolic links. Removed with everything in it on destruction.

#include <gtest/gtest.h>
#include <limits.h>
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
  // A failure to create it fails the running test and leaves path() empty.
  explicit OutsideScratchDir(std::string_view prefix) {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
      ADD_FAILURE() << "cannot find the test binary";
      return;
    }
    exe[n] = '\0';
    auto dir = base::MkdirTemp(base::path::Dir(exe), std::string(prefix) + "*");
    if (!dir) {
      ADD_FAILURE() << dir.error().Message();
      return;
    }
    char real[PATH_MAX];
    if (::realpath(dir->c_str(), real) == nullptr) {
      ADD_FAILURE() << "cannot resolve " << *dir;
      (void)base::RemoveAll(*dir);
      return;
    }
    path_ = real;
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
  // True when the build tree itself lies in a scratch directory, where no
  // refusal can be shown: the test should skip.
  bool InScratch() const { return !path_.empty() && IsWithinScratchRoots(path_, nullptr); }

 private:
  std::string path_;
};

}  // namespace nuvrel::sdk::sandbox::internal::fsboundary::testing
