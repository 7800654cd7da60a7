/*
 * Tests ReadFileContained through a fixture that builds root/sub/note.md inside a root, with a
 * "secret" file beside that root. Each read names a path relative to the temporary directory and
 * uses a 16-byte limit. Links that resolve inside root are read. FIFOs, directories, oversize
 * files and links leading out of root are refused with a message naming the reason, and none of
 * these counts as missing. Absent files and dangling links do count as missing.
 */
#include "base/fs/contained_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/fs/test_fixture.h"

namespace nuvrel::base {
namespace {

class ReadFileContainedTest : public testing_fs::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(MkdirAll(P("root/sub"), 0755));
    ASSERT_TRUE(WriteFile(P("root/sub/note.md"), "inside", 0644));
    ASSERT_TRUE(WriteFile(P("secret"), "outside", 0644));
  }
  // Makes a symlink at `at`, relative to the temp dir, holding `target` as given, so a relative
  // target resolves from the link's own folder.
  void Link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), P(at).c_str()), 0) << at;
  }
  // The root is always temp/root. The default limit of 16 makes a 16-byte file the largest
  // accepted and a 17-byte one refused.
  Result<std::string> Read(const std::string& rel, std::size_t max = 16) {
    return ReadFileContained(P(rel), P("root"), max);
  }
};

TEST_F(ReadFileContainedTest, ReadsRegularFilesAndLinksThatStayInside) {
  Link("sub/note.md", "root/inner");
  // An absolute link to a directory inside root: a file reached through it still resolves within
  // root.
  Link(P("root/sub"), "root/dirlink");
  for (const char* rel : {"root/sub/note.md", "root/inner", "root/dirlink/note.md"}) {
    auto got = Read(rel);
    ASSERT_TRUE(got) << rel << ": " << got.error().Message();
    EXPECT_EQ(*got, "inside") << rel;
  }
  ASSERT_TRUE(WriteFile(P("root/full"), std::string(16, 'x'), 0644));
  EXPECT_TRUE(Read("root/full"));
}

TEST_F(ReadFileContainedTest, RefusesWhatCouldHoldFloodOrRedirectTheRead) {
  ASSERT_EQ(::mkfifo(P("root/fifo").c_str(), 0644), 0);
  ASSERT_TRUE(WriteFile(P("root/big"), std::string(17, 'x'), 0644));
  // /dev/zero fails the containment check before its type is looked at, so its error says
  // "resolves outside".
  Link("/dev/zero", "root/zero");
  Link("../secret", "root/leak");
  Link(P("root/fifo"), "root/fifolink");
  // root/up leads to the temp dir itself, so root/up/secret reaches the file beside root.
  Link(P("."), "root/up");
  struct Case {
    const char* rel;
    const char* says;
  };
  const Case cases[] = {
      {"root/fifo", "is not a regular file"},  {"root/fifolink", "is not a regular file"},
      {"root/big", "is larger than 16 bytes"}, {"root/zero", "resolves outside"},
      {"root/leak", "resolves outside"},       {"root/up/secret", "resolves outside"},
      {"root/sub", "is not a regular file"},
  };
  for (const Case& c : cases) {
    auto got = Read(c.rel);
    ASSERT_FALSE(got) << c.rel;
    EXPECT_NE(got.error().Message().find(c.says), std::string::npos)
        << c.rel << ": " << got.error().Message();
    // A refusal must never read as a missing file.
    EXPECT_FALSE(IsNotExist(got.error())) << c.rel;
  }
}

TEST_F(ReadFileContainedTest, MissingFilesAndDanglingLinksAreNotExist) {
  Link("gone", "root/dangling");
  for (const char* rel : {"root/absent.md", "root/dangling"}) {
    auto got = Read(rel);
    ASSERT_FALSE(got) << rel;
    EXPECT_TRUE(IsNotExist(got.error())) << got.error().Message();
  }
}

}  // namespace
}  // namespace nuvrel::base
