/*
 * Tests LookPath against a temporary tree that the fixture builds before each test. Each case sets
 * $PATH through ScopedEnv and calls LookPath. A success is checked by the path it returns; a
 * failure by its message, by its wrapped cause through Is, and by its ExecError payload. The cases
 * cover search order, files that are not executable, directories, names holding a slash, relative
 * $PATH entries and the quoting of names.
 */
#include "base/proc/look_path.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/fs/test_fixture.h"
#include "base/text/path.h"

namespace nuvrel::base {
namespace {

using testing_fs::ScopedEnv;

// Two directories: `bin` holds an executable "prog", a non-executable
// "plain" and a directory "subdir"; `other` holds a non-executable "prog".
class LookPathTest : public testing_fs::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    bin_ = P("bin");
    other_ = P("other");
    ASSERT_TRUE(Mkdir(bin_, 0755));
    ASSERT_TRUE(Mkdir(other_, 0755));
    ASSERT_TRUE(WriteFile(path::Join(bin_, "prog"), "#!/bin/sh\n", 0755));
    ASSERT_TRUE(Chmod(path::Join(bin_, "prog"), 0755));
    ASSERT_TRUE(WriteFile(path::Join(bin_, "plain"), "data", 0644));
    ASSERT_TRUE(Mkdir(path::Join(bin_, "subdir"), 0755));
    ASSERT_TRUE(WriteFile(path::Join(other_, "prog"), "data", 0644));
  }

  std::string bin_;
  std::string other_;
};

TEST_F(LookPathTest, SearchesPathInOrderSkippingNonExecutables) {
  struct Case {
    std::string path_env;
    std::string program;
    std::string want;  // empty: not found
  };
  // `{"", "prog", ""}`: an empty $PATH has no entries, so nothing is found although bin_ holds
  // prog. `{bin_, "", ""}`: an empty name fails before any directory is searched.
  const Case cases[] = {
      {bin_, "prog", path::Join(bin_, "prog")},
      // A non-executable file of the same name earlier in $PATH is passed over.
      {other_ + ":" + bin_, "prog", path::Join(bin_, "prog")},
      {"/nonexistent-dir:" + bin_, "prog", path::Join(bin_, "prog")},
      {bin_, "plain", ""},
      {bin_, "subdir", ""},
      {bin_, "missing", ""},
      {"", "prog", ""},
      {bin_, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("PATH=" + c.path_env + " program=" + c.program);
    ScopedEnv path("PATH", c.path_env);
    auto got = LookPath(c.program);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      // Whatever the reason (not executable, a directory, missing), a search that found nothing
      // reports ErrExecNotFound, since candidates that FindExecutable rejects are passed over.
      EXPECT_TRUE(Is(got.error(), ErrExecNotFound));
      EXPECT_EQ(got.error().Message(),
                "exec: \"" + c.program + "\": executable file not found in $PATH");
      const ExecError* payload = As<ExecError>(got.error());
      ASSERT_NE(payload, nullptr);
      EXPECT_EQ(payload->name, c.program);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(LookPathTest, UnsetPathFindsNothing) {
  // With $PATH unset, getenv gives null and the list is empty, so even a common program is not
  // found.
  ScopedEnv path("PATH", std::nullopt);
  auto got = LookPath("sh");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrExecNotFound));
}

TEST_F(LookPathTest, NameWithSlashIsCheckedAsItStands) {
  // $PATH plays no part.
  ScopedEnv path("PATH", other_);
  auto found = LookPath(path::Join(bin_, "prog"));
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, path::Join(bin_, "prog"));

  struct Case {
    std::string program;
    std::string want;
  };
  const std::string missing = path::Join(bin_, "missing");
  // A name with a slash reports FindExecutable's own cause: stat's PathError, the faccessat errno
  // text, or EISDIR.
  const Case failures[] = {
      {missing, "exec: \"" + missing + "\": stat " + missing + ": no such file or directory"},
      {path::Join(bin_, "plain"), "exec: \"" + path::Join(bin_, "plain") + "\": permission denied"},
      {path::Join(bin_, "subdir"), "exec: \"" + path::Join(bin_, "subdir") + "\": is a directory"},
  };
  for (const Case& c : failures) {
    auto got = LookPath(c.program);
    ASSERT_FALSE(got) << c.program;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // The errno kept in each cause's payload lets IsNotExist and IsPermission see through the
  // ExecError wrapper.
  EXPECT_TRUE(IsNotExist(LookPath(missing).error()));
  EXPECT_TRUE(IsPermission(LookPath(path::Join(bin_, "plain")).error()));
}

TEST_F(LookPathTest, RelativePathEntryIsRefused) {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A relative spelling of bin_ from the working directory.
  std::string relative;
  // Example: with cwd /tmp/x the loop runs twice (/tmp/x, /tmp), giving "../../"; bin_ without its
  // leading slash then follows. The candidate found does not start with '/', so it is refused.
  for (std::string up = cwd; up != "/"; up = path::Dir(up)) relative += "../";
  relative += bin_.substr(1);

  ScopedEnv path("PATH", relative);
  auto got = LookPath("prog");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrExecDot));
  EXPECT_EQ(got.error().Message(),
            "exec: \"prog\": cannot run executable found relative to current directory");
}

TEST(QuoteInLookPathTest, NamesAreQuotedWithEscapes) {
  // An empty $PATH makes the lookup fail at once; Quote escapes the quote and the newline in the
  // message.
  ScopedEnv path("PATH", "");
  auto got = LookPath("a\"b\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "exec: \"a\\\"b\\n\": executable file not found in $PATH");
}

}  // namespace
}  // namespace nuvrel::base
