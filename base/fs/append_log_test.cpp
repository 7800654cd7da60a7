/*
 * Tests ReadLogLines and AppendLogLines on a file in a temporary directory. A read from an offset
 * yields only whole lines and an End offset. The same End is passed back to the append, so the new
 * text lands right after the last whole line and any torn tail is dropped. A missing log reads as
 * an empty optional, and an append creates the file only when it is given a mode.
 */
#include "base/fs/append_log.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"

namespace nuvrel::base {
namespace {

using testing_fs::TempDirTest;

class AppendLogTest : public TempDirTest {};

// Readers see complete lines only, from any offset; a writer cuts an
// unfinished last line off before it appends.
TEST_F(AppendLogTest, ReadsCompleteLinesAndAppendsAfterTheLastOne) {
  struct Case {
    const char* name;
    std::string before;
    std::int64_t from;
    std::string read;
  };
  const Case cases[] = {
      {"complete lines", "a\nbb\n", 0, "a\nbb\n"},
      {"from an offset", "a\nbb\n", 2, "bb\n"},
      {"a torn last line", "a\nbb\ncc", 0, "a\nbb\n"},
      {"only a torn line", "cc", 0, ""},
      {"empty", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = P("log");
    ASSERT_TRUE(WriteFile(path, c.before, 0600));
    auto read = ReadLogLines(path, c.from);
    ASSERT_TRUE(read) << read.error().Message();
    ASSERT_TRUE(*read);
    EXPECT_EQ((*read)->Lines, c.read);
    // End is the start offset plus the bytes read: for "from an offset", 2 + 3 = 5.
    EXPECT_EQ((*read)->End, c.from + static_cast<std::int64_t>(c.read.size()));

    FileInfo written;
    auto ok = AppendLogLines(path, (*read)->End, "new\n", written);
    ASSERT_TRUE(ok) << ok.error().Message();
    // For "a torn last line", "a\nbb\ncc" becomes "a\nbb\nnew\n": the "cc" past End is cut off.
    const std::string want =
        c.before.substr(0, static_cast<std::size_t>(c.from)) + c.read + "new\n";
    EXPECT_EQ(*ReadFile(path), want);
    EXPECT_EQ(written.size, static_cast<std::int64_t>(want.size()));
  }
}

TEST_F(AppendLogTest, AMissingLogIsNoneToReadAndMadeOnlyWhenAsked) {
  const std::string path = P("log");
  auto read = ReadLogLines(path, 0);
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);

  FileInfo written;
  // Without a mode argument the append refuses to create the log.
  auto refused = AppendLogLines(path, 0, "a\n", written);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsNotExist(refused.error()));
  EXPECT_FALSE(Exists(path));

  // A zero umask, so the mode check below sees 0600 exactly as given.
  testing_fs::ScopedUmask umask(0);
  ASSERT_TRUE(AppendLogLines(path, 0, "a\n", written, 0600));
  EXPECT_EQ(*ReadFile(path), "a\n");
  EXPECT_EQ(Stat(path)->mode & 0777, 0600u);
}

}  // namespace
}  // namespace nuvrel::base
