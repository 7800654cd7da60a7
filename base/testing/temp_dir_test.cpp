/*
 * Checks that TempDir yields an existing owner-only directory, that Join adds one slash, that two
 * instances differ, and that leaving scope removes nested contents.
 */
#include "base/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fs/fs.h"

namespace nuvrel::base::testkit {
namespace {

TEST(TempDirTest, FreshPrivateDirectoryRemovedWithItsContents) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    ASSERT_FALSE(path.empty());
    auto info = Stat(path);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_TRUE(info->IsDir());
    EXPECT_EQ(info->mode & 0777, 0700u);

    EXPECT_EQ(dir.Join("a.txt"), path + "/a.txt");
    ASSERT_TRUE(MkdirAll(dir.Join("sub/deeper"), 0755));
    // A read-only file two directories down must still be gone once the scope ends.
    ASSERT_TRUE(WriteFile(dir.Join("sub/deeper/f"), "x", 0444));
    ASSERT_TRUE(WriteFile(dir.Join("a.txt"), "y", 0600));

    TempDir other;
    EXPECT_NE(other.path(), path);
  }
  EXPECT_FALSE(Exists(path));
}

}  // namespace
}  // namespace nuvrel::base::testkit
