/*
 * Checks ErrnoText against Go's wording, the Is* classifiers through wrapped chains, and the
 * payloads and texts of each constructor. It also checks the messages that real fs calls produce
 * in a temporary directory, and that those failed calls change nothing.
 */
#include "base/fs/path_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"

namespace nuvrel::base {
namespace {

using testing_fs::TempDirTest;

TEST(ErrnoTextTest, MatchesGoTexts) {
  const struct {
    int err;
    const char* want;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EPERM, "operation not permitted"},
      {ENOTEMPTY, "directory not empty"},
      {EIO, "input/output error"},
      // Only the first letter is lowered, and only before a lower-case one.
      {EREMOTEIO, "remote I/O error"},
      {99999, "errno 99999"},
      {0, "errno 0"},
  };
  // 0 and 99999 both take the "errno <n>" form: 0 fails the err > 0 test and 99999 has no C
  // library text.
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.err), c.want) << c.err;
}

// The Wrap case buries the PathError two levels down. The Error::New case has the very text of an
// ENOENT failure, yet classifies as nothing, since only payloads are read.
TEST(PathErrorTest, ClassifiesThroughWraps) {
  const struct {
    Error err;
    bool not_exist, exist, permission;
  } cases[] = {
      {NewPathError("open", "/x", ENOENT), true, false, false},
      {NewPathError("mkdir", "/x", EEXIST), false, true, false},
      {NewPathError("remove", "/x", ENOTEMPTY), false, true, false},
      {NewPathError("open", "/x", EACCES), false, false, true},
      {NewPathError("open", "/x", EPERM), false, false, true},
      {NewLinkError("rename", "/a", "/b", ENOENT), true, false, false},
      {NewSyscallError("getwd", ENOENT), true, false, false},
      {NewErrnoError(EACCES), false, false, true},
      {Error::Wrap("store: load: open /x: permission denied",
                   {Error::Wrap("load", {NewPathError("open", "/x", EACCES)})}),
       false, false, true},
      {NewPathError("mkdirtemp", "a/b", "pattern contains path separator"), false, false, false},
      {Error::New("open /x: no such file or directory"), false, false, false},
      {Error(), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Message());
    EXPECT_EQ(IsNotExist(c.err), c.not_exist);
    EXPECT_EQ(IsExist(c.err), c.exist);
    EXPECT_EQ(IsPermission(c.err), c.permission);
  }
}

TEST(PathErrorTest, PayloadAndText) {
  Error e = NewPathError("open", "/x/y", ENOENT);
  EXPECT_EQ(e.Message(), "open /x/y: no such file or directory");
  // As finds the payload beneath the outer wrap, as ErrnoOf does.
  const PathError* pe = As<PathError>(Error::Wrap("outer", {e}));
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->op, "open");
  EXPECT_EQ(pe->path, "/x/y");
  EXPECT_EQ(pe->err, ENOENT);

  Error le = NewLinkError("rename", "/a", "/b", EXDEV);
  EXPECT_EQ(le.Message(), "rename /a /b: invalid cross-device link");
  const LinkError* l = As<LinkError>(le);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->old_path, "/a");
  EXPECT_EQ(l->new_path, "/b");
  // ErrnoOf reads a LinkError's err as well, here EXDEV.
  EXPECT_EQ(ErrnoOf(le), EXDEV);

  // SyscallError prints without a path, and the bare errno keeps only the cause text.
  EXPECT_EQ(NewSyscallError("getwd", ENOENT).Message(), "getwd: no such file or directory");
  EXPECT_EQ(NewErrnoError(EACCES).Message(), "permission denied");
}

// The texts real calls produce, as Go's os package words them.
TEST_F(TempDirTest, CallErrorTexts) {
  // file is a regular file used below as a directory, and full holds an entry so that removing it
  // fails.
  ASSERT_TRUE(WriteFile(P("file"), "x", 0644));
  ASSERT_TRUE(Mkdir(P("full"), 0755));
  ASSERT_TRUE(WriteFile(P("full/inside"), "x", 0644));
  const std::string missing = P("missing");
  const std::string file = P("file");

  // The expected op is the call that failed: reading a directory opens it fine and fails on read,
  // ReadDir fails on its open, and MkdirAll names the first element that is not a directory, not
  // the deepest one asked for.
  const struct {
    const char* name;
    std::function<Error()> call;
    std::string want;
    // not_exist and exist follow from the errno alone: ENOENT, then EEXIST or ENOTEMPTY; ENOTDIR,
    // EISDIR and EINVAL give neither.
    bool not_exist, exist;
  } cases[] = {
      {"read missing", [&] { return ErrorOf(ReadFile(missing)); },
       "open " + missing + ": no such file or directory", true, false},
      {"read a directory", [&] { return ErrorOf(ReadFile(dir_)); },
       "read " + dir_ + ": is a directory", false, false},
      {"write into missing dir", [&] { return ErrorOf(WriteFile(missing + "/f", "", 0644)); },
       "open " + missing + "/f: no such file or directory", true, false},
      {"stat missing", [&] { return ErrorOf(Stat(missing)); },
       "stat " + missing + ": no such file or directory", true, false},
      {"lstat below a file", [&] { return ErrorOf(Lstat(file + "/x")); },
       "lstat " + file + "/x: not a directory", false, false},
      {"mkdir existing", [&] { return ErrorOf(Mkdir(file, 0755)); },
       "mkdir " + file + ": file exists", false, true},
      {"mkdirall over a file", [&] { return ErrorOf(MkdirAll(file, 0755)); },
       "mkdir " + file + ": not a directory", false, false},
      {"mkdirall below a file", [&] { return ErrorOf(MkdirAll(file + "/a/b", 0755)); },
       "mkdir " + file + ": not a directory", false, false},
      {"remove missing", [&] { return ErrorOf(Remove(missing)); },
       "remove " + missing + ": no such file or directory", true, false},
      {"remove non-empty dir", [&] { return ErrorOf(Remove(P("full"))); },
       "remove " + P("full") + ": directory not empty", false, true},
      {"rename missing", [&] { return ErrorOf(Rename(missing, P("to"))); },
       "rename " + missing + " " + P("to") + ": no such file or directory", true, false},
      {"chmod missing", [&] { return ErrorOf(Chmod(missing, 0600)); },
       "chmod " + missing + ": no such file or directory", true, false},
      {"chtimes missing", [&] { return ErrorOf(Chtimes(missing, {}, {})); },
       "chtimes " + missing + ": no such file or directory", true, false},
      {"readdir missing", [&] { return ErrorOf(ReadDir(missing)); },
       "open " + missing + ": no such file or directory", true, false},
      {"readdir a file", [&] { return ErrorOf(ReadDir(file)); },
       "open " + file + ": not a directory", false, false},
      {"removeall dot", [&] { return ErrorOf(RemoveAll(dir_ + "/.")); },
       "RemoveAll " + dir_ + "/.: invalid argument", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.call();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(IsNotExist(err), c.not_exist);
    EXPECT_EQ(IsExist(err), c.exist);
    EXPECT_TRUE(As<PathError>(err) != nullptr || As<LinkError>(err) != nullptr);
  }
  // The failed calls changed nothing.
  EXPECT_EQ(ReadFile(file).value_or(""), "x");
  // The Remove of the non-empty directory left its entry in place, and RemoveAll refused the
  // trailing dot without removing the directory.
  EXPECT_TRUE(Exists(P("full/inside")));
  EXPECT_TRUE(Exists(dir_));
}

}  // namespace
}  // namespace nuvrel::base
