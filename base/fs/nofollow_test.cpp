/*
 * Runs OpenNoFollow over a tree that holds a directory link and a file link, once through openat2
 * and once with the fallback forced. It checks which paths open, and which fail with which errno
 * and error text.
 */
#include "base/fs/nofollow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"

namespace nuvrel::base {
namespace {

class OpenNoFollowTest : public testing_fs::TempDirTest,
                         public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The checks compare real paths: the temporary directory may sit behind a link.
    char real[PATH_MAX];
    ASSERT_NE(::realpath(dir_.c_str(), real), nullptr);
    root_ = real;
    ASSERT_TRUE(MkdirAll(R("a/b"), 0755));
    ASSERT_TRUE(WriteFile(R("a/b/f"), "x", 0644));
    // Both links lead to real entries of the tree, so any failure through them comes from the link
    // on the path, not from a missing target.
    ASSERT_EQ(::symlink(R("a").c_str(), R("link").c_str()), 0);
    ASSERT_EQ(::symlink("f", R("a/b/flink").c_str()), 0);
    nofollow_testing::ForceFallback(GetParam());
  }
  // The fallback switch is one process-wide flag, so it is cleared here or later tests would
  // inherit it.
  void TearDown() override {
    nofollow_testing::ForceFallback(false);
    TempDirTest::TearDown();
  }
  std::string R(const std::string& rel) const { return root_ + "/" + rel; }

  std::string root_;
};

TEST_P(OpenNoFollowTest, RefusesEveryLinkOnThePath) {
  struct Case {
    std::string path;
    int flags;
    int want_errno;  // 0: opens
  };
  // For link with O_PATH|O_DIRECTORY, the fallback's O_NOFOLLOW open says ENOTDIR; the lstat there
  // finds a link and turns the error into ELOOP.
  const Case cases[] = {
      {R("a/b/f"), O_RDONLY, 0},
      {R("a/b"), O_PATH | O_DIRECTORY, 0},
      {R("a/b"), O_RDONLY | O_DIRECTORY, 0},
      {R("a/b/missing"), O_RDONLY, ENOENT},
      {R("link/b/f"), O_RDONLY, ELOOP},
      {R("link/b"), O_PATH | O_DIRECTORY, ELOOP},
      {R("a/b/flink"), O_RDONLY, ELOOP},
      {R("a/b/flink"), O_PATH, ELOOP},
      {R("link"), O_PATH | O_DIRECTORY, ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto fd = OpenNoFollow(c.path, c.flags, "shown");
    if (c.want_errno == 0) {
      ASSERT_TRUE(fd) << fd.error().Message();
      EXPECT_GE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 1);
      ::close(*fd);
    } else {
      ASSERT_FALSE(fd);
      EXPECT_EQ(ErrnoOf(fd.error()), c.want_errno) << fd.error().Message();
      // The message shows the name argument, not the path.
      EXPECT_TRUE(fd.error().Message().starts_with("open shown: ")) << fd.error().Message();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Openat2AndFallback, OpenNoFollowTest, ::testing::Bool());

}  // namespace
}  // namespace nuvrel::base
