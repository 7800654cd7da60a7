#pragma once
// Test-only helpers shared by the fs tests: a private temporary directory per
// test, and scoped changes of the umask and of environment variables.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/fs/fs.h"
#include "base/text/path.h"

namespace nuvrel::base {

// Readable entries in test failures.
inline void PrintTo(const DirEntry& e, std::ostream* os) {
  static const char* const kTypes[] = {"regular", "dir",          "symlink",     "fifo",
                                       "socket",  "block device", "char device", "other"};
  *os << '{' << e.name << ' ' << kTypes[static_cast<int>(e.type)] << '}';
}

}  // namespace nuvrel::base

namespace nuvrel::base::testing_fs {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = MkdirTemp("", "nuvrel-fs-test-*");
    ASSERT_TRUE(dir) << dir.error().Message();
    dir_ = *dir;
  }
  void TearDown() override {
    auto removed = RemoveAll(dir_);
    EXPECT_TRUE(removed) << removed.error().Message();
  }
  std::string P(std::string_view name) const { return base::path::Join(dir_, name); }

  std::string dir_;
};

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Sets (or, with nullopt, unsets) an environment variable until destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The names in a directory, for checking what a call left behind.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = ReadDir(dir);
  EXPECT_TRUE(entries) << entries.error().Message();
  if (entries) {
    for (const DirEntry& e : *entries) names.push_back(e.name);
  }
  return names;
}

// Runs `body` in a forked child and returns its exit status (or -signal), for
// limits (RLIMIT_FSIZE, ...) that must not touch the test process.
inline int RunInChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace nuvrel::base::testing_fs
