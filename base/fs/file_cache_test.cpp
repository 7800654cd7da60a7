/*
 * Tests FileCache against real files in a temporary directory. A kept value is served only while
 * the file's device, inode, size and mtime still match, and a mismatch drops the slot. Once the
 * entry or byte bound is exceeded, the least recently used values go, but the newest stays even
 * when it alone is over the bound.
 */
#include "base/fs/file_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"

namespace nuvrel::base {
namespace {

using testing_fs::TempDirTest;

// The smallest value FileCache accepts: File records the version that was read, and Bytes charges
// the text's length against the byte bound.
struct Parsed {
  FileInfo File;
  std::string Text;
  std::size_t Bytes() const { return Text.size(); }
};

std::unique_ptr<Parsed> ReadParsed(const std::string& path) {
  auto value = std::make_unique<Parsed>();
  // ReadFile fills File from the descriptor it read through, so the version kept is the one whose
  // bytes are in Text; a missing file gives an empty text.
  value->Text = ReadFile(path, value->File).value_or("");
  return value;
}

TEST_F(TempDirTest, FileCacheServesOnlyTheVersionItKept) {
  FileCache<Parsed> cache(8, 1 << 20);
  ASSERT_TRUE(WriteFileAtomic(P("a"), "one", 0600));
  EXPECT_EQ(cache.Fresh(P("a")), nullptr) << "nothing kept yet";
  cache.Keep(P("a"), ReadParsed(P("a")));
  ASSERT_NE(cache.Fresh(P("a")), nullptr);
  EXPECT_EQ(cache.Fresh(P("a"))->Text, "one");

  // Replaced with the same size and time: another inode.
  const FileTime mtime = Stat(P("a"))->mtime;
  ASSERT_TRUE(WriteFileAtomic(P("a"), "two", 0600));
  // Same size and same mtime as before, so only the inode, new because WriteFileAtomic puts a
  // fresh file under the name, tells the versions apart.
  ASSERT_TRUE(Chtimes(P("a"), mtime, mtime));
  EXPECT_EQ(cache.Fresh(P("a")), nullptr);
  EXPECT_EQ(cache.Fresh(P("a")), nullptr) << "dropped, not kept for the old version";

  cache.Keep(P("a"), ReadParsed(P("a")));
  ASSERT_TRUE(Remove(P("a")));
  EXPECT_EQ(cache.Fresh(P("a")), nullptr) << "a vanished file has no value";

  cache.Keep(P("b"), ReadParsed(P("b")));  // missing: matches no file
  EXPECT_EQ(cache.Fresh(P("b")), nullptr);
}

TEST_F(TempDirTest, FileCacheDropsTheLeastRecentlyUsed) {
  for (const char* name : {"a", "b", "c", "big"}) {
    ASSERT_TRUE(WriteFile(P(name), std::string(name) == "big" ? std::string(100, 'x') : "x", 0600));
  }
  // Bounds of 2 entries and 100 bytes: the one-byte files fit, but big's 100 bytes plus any other
  // value exceed 100.
  FileCache<Parsed> cache(2, 100);
  cache.Keep(P("a"), ReadParsed(P("a")));
  cache.Keep(P("b"), ReadParsed(P("b")));
  ASSERT_NE(cache.Fresh(P("a")), nullptr);  // now b is the older
  // A third entry exceeds max_entries, so the slot with the lowest last_use, b, is erased.
  cache.Keep(P("c"), ReadParsed(P("c")));
  EXPECT_NE(cache.Fresh(P("a")), nullptr);
  EXPECT_EQ(cache.Fresh(P("b")), nullptr);
  EXPECT_NE(cache.Fresh(P("c")), nullptr);

  // Over the byte bound only the newest stays, however large.
  cache.Keep(P("big"), ReadParsed(P("big")));
  // Keep(big) totals 1+1+100 = 102 bytes, over 100, so a and c go oldest first until only big is
  // left.
  EXPECT_NE(cache.Fresh(P("big")), nullptr);
  EXPECT_EQ(cache.Fresh(P("a")), nullptr);
  EXPECT_EQ(cache.Fresh(P("c")), nullptr);
  cache.Forget(P("big"));
  EXPECT_EQ(cache.Fresh(P("big")), nullptr);
}

}  // namespace
}  // namespace nuvrel::base
