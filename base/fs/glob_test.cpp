/*
 * Builds a small tree in a temporary directory and checks Glob against expected match lists. It
 * then checks that a directory that cannot be read is skipped and that malformed patterns fail
 * with path::ErrBadPattern. Expected lists run in name order within each directory.
 */
#include "base/fs/glob.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fs/test_fixture.h"
#include "base/text/path.h"

namespace nuvrel::base {
namespace {

using testing_fs::TempDirTest;
using Paths = std::vector<std::string>;

TEST_F(TempDirTest, GlobMatchesDirectoryByDirectoryInNameOrder) {
  for (const char* dir : {"src/a", "src/b", "docs", "locked/inner"}) {
    ASSERT_TRUE(MkdirAll(P(dir), 0755));
  }
  for (const char* file : {"src/a/x.go", "src/a/y.go", "src/a/z.txt", "src/b/w.go", "src/.h.go",
                           "docs/r.md", "locked/inner/s.go"}) {
    ASSERT_TRUE(WriteFile(P(file), "", 0644));
  }
  // The link points nowhere, yet it is expected among the matches: a name is matched from the
  // directory listing, not by following the link.
  ASSERT_EQ(symlink("missing", P("src/a/dangling.go").c_str()), 0);

  struct Case {
    std::string pattern;
    Paths want;
  };
  const Case cases[] = {
      {P("src/a/*.go"), {P("src/a/dangling.go"), P("src/a/x.go"), P("src/a/y.go")}},
      {P("src/*/?.go"), {P("src/a/x.go"), P("src/a/y.go"), P("src/b/w.go")}},
      {P("src/*"), {P("src/.h.go"), P("src/a"), P("src/b")}},
      {P("*/[a-c]"), {P("src/a"), P("src/b")}},
      {P("src/a/[^xy]*"), {P("src/a/dangling.go"), P("src/a/z.txt")}},
      {P("docs/r.md"), {P("docs/r.md")}},
      {P("docs/none.md"), {}},
      {P("none/*.go"), {}},
      {P("docs/r.md/*"), {}},
      {P("**/*.go"), {P("src/.h.go")}},  // no recursive wildcard: ** is one level
  };
  for (const Case& c : cases) {
    auto got = Glob(c.pattern);
    ASSERT_TRUE(got) << c.pattern << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.pattern;
  }

  // A directory that cannot be read is skipped, not an error (root reads everything).
  if (geteuid() != 0) {
    ASSERT_TRUE(Chmod(P("locked"), 0));
    auto got = Glob(P("locked/*/*.go"));
    // Permissions are restored before the result is checked so that TearDown can still remove the
    // tree when an assertion fails.
    ASSERT_TRUE(Chmod(P("locked"), 0755));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }

  for (const std::string& bad : {P("src/["), P("[/*.go"), P("src/a/\\")}) {
    auto got = Glob(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(Is(got.error(), path::ErrBadPattern));
  }
}

}  // namespace
}  // namespace nuvrel::base
