#include "sdk/sandbox/internal/fsboundary/boundary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"
#include "base/testing/temp_dir.h"

namespace nuvrel::sdk::sandbox::internal::fsboundary {
namespace {

class ResolvePathWithSymlinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory may itself sit behind a link (TMPDIR).
    char real[PATH_MAX];
    ASSERT_NE(::realpath(tmp_.path().c_str(), real), nullptr);
    root_ = real;
    ASSERT_TRUE(base::MkdirAll(P("ws/src"), 0755));
    ASSERT_TRUE(base::MkdirAll(P("outside/data"), 0755));
    ASSERT_TRUE(base::WriteFile(P("outside/data/file.txt"), "x", 0644));
    Link(P("outside"), "ws/out");                 // absolute target
    Link("../outside/data", "ws/rel");            // relative target climbing out
    Link("out", "ws/chain");                      // a link to a link
    Link(P("outside/not-yet"), "ws/dangling");    // target does not exist
    Link("../outside/data/file.txt", "ws/file");  // a link to a file
    Link("loop-b", "ws/loop-a");
    Link("loop-a", "ws/loop-b");
  }

  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  void Link(const std::string& target, const std::string& at) const {
    ASSERT_EQ(::symlink(target.c_str(), P(at).c_str()), 0) << at;
  }

  base::testkit::TempDir tmp_;
  std::string root_;
};

TEST_F(ResolvePathWithSymlinksTest, ResolvesExistingAndMissingParts) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      // No link: the cleaned path.
      {P("ws/src"), P("ws/src")},
      {"  " + P("ws//src/./") + "  ", P("ws/src")},
      {P("ws/src/new/deeper.txt"), P("ws/src/new/deeper.txt")},
      // Existing paths through links.
      {P("ws/out"), P("outside")},
      {P("ws/out/data/file.txt"), P("outside/data/file.txt")},
      {P("ws/rel"), P("outside/data")},
      {P("ws/chain/data"), P("outside/data")},
      {P("ws/file"), P("outside/data/file.txt")},
      // Paths not created yet compare in the link's resolved form.
      {P("ws/out/new.txt"), P("outside/new.txt")},
      {P("ws/rel/a/b/c"), P("outside/data/a/b/c")},
      // A dangling link leads where creating through it would write.
      {P("ws/dangling"), P("outside/not-yet")},
      {P("ws/dangling/x"), P("outside/not-yet/x")},
      // Below a file nothing exists; the rest is kept as written.
      {P("ws/file/x"), P("outside/data/file.txt/x")},
      // Cleaning happens before the walk, as the policy's lexical checks do.
      {P("ws/src/../out/data"), P("outside/data")},
      {"/no-such-top-dir/a//b/", "/no-such-top-dir/a/b"},
      {"/", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolvePathWithSymlinks(c.in), c.want) << c.in;
}

TEST_F(ResolvePathWithSymlinksTest, UnresolvableAndBlankPaths) {
  EXPECT_EQ(ResolvePathWithSymlinks(""), "");
  EXPECT_EQ(ResolvePathWithSymlinks(" \t\n"), "");
  // A loop cannot be resolved: the cleaned path as it was given.
  EXPECT_EQ(ResolvePathWithSymlinks(P("ws/loop-a/x/")), P("ws/loop-a/x"));
}

TEST_F(ResolvePathWithSymlinksTest, RelativePathsStayRelative) {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(P("ws").c_str()), 0);
  const std::string plain = ResolvePathWithSymlinks("src/./new");
  const std::string linked = ResolvePathWithSymlinks("out/x");
  const std::string relative_link = ResolvePathWithSymlinks("rel/y");
  const std::string up = ResolvePathWithSymlinks("../ws/src");
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(plain, "src/new");
  EXPECT_EQ(linked, P("outside/x"));
  EXPECT_EQ(relative_link, "../outside/data/y");
  EXPECT_EQ(up, "../ws/src");
}

// A context with a fixed working and home directory; an empty one fails.
class FakeContext final : public PathContext {
 public:
  FakeContext(std::string wd, std::string home) : wd_(std::move(wd)), home_(std::move(home)) {}
  base::Result<std::string> Getwd() override {
    if (wd_.empty()) return std::unexpected(base::Error::New("no wd"));
    return wd_;
  }
  base::Result<std::string> UserHomeDir() override {
    if (home_.empty()) return std::unexpected(base::Error::New("no home"));
    return home_;
  }

 private:
  std::string wd_;
  std::string home_;
};

TEST(ResolveAbsTest, PathsAndRoots) {
  FakeContext ctx("/w", "/home/u");
  FakeContext no_home("/w", "");
  FakeContext no_wd("", "/home/u");
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    std::string in;
    PathContext* ctx;
    std::string path;
    std::string root;
  };
  const Case cases[] = {
      {"  ", &ctx, "", ""},
      {" a/../b/ ", &ctx, "/w/b", "/w/b"},
      {"/tmp//y/.", &ctx, "/tmp/y", "/tmp/y"},
      {"~/x", &ctx, "/home/u/x", "/w/~/x"},
      {"~", &ctx, "/w/~", "/w/~"},
      {"~user/x", &ctx, "/w/~user/x", "/w/~user/x"},
      // Without a home directory "~/" is an ordinary relative name.
      {"~/x", &no_home, "/w/~/x", "/w/~/x"},
      // A context without a working directory falls back to the process's.
      {"rel", &no_wd, std::string(cwd) + "/rel", std::string(cwd) + "/rel"},
      {"rel", nullptr, std::string(cwd) + "/rel", std::string(cwd) + "/rel"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveAbsPath(c.in, c.ctx), c.path) << c.in;
    EXPECT_EQ(ResolveAbsRoot(c.in, c.ctx), c.root) << c.in;
  }
}

TEST(PathIsUnderTest, ByteExact) {
  struct Case {
    const char* path;
    const char* root;
    bool want;
  };
  const Case cases[] = {
      {"/w/b", "/w/b", true},     {"/w/b/c", "/w/b", true}, {"/w/bc", "/w/b", false},
      {"/w/bc/d", "/w/b", false}, {"/w", "/w/b", false},    {"/x", "/", true},
      {"/w/b/c", "/w/b/", true},  {"/W/b", "/w/b", false},  {"/w/b", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PathIsUnder(c.path, c.root), c.want) << c.path << " " << c.root;
}

TEST_F(ResolvePathWithSymlinksTest, IsWithinRoots) {
  FakeContext ctx(P("ws"), P("home"));
  const std::vector<std::string> roots = {" ", "out", P("ws/src")};
  struct Case {
    std::string path;
    bool want;
  };
  const Case cases[] = {
      // A writable root reached through a link admits new files in either spelling.
      {P("ws/out/new.txt"), true},
      {P("outside/new.txt"), true},
      {"out/deeper/new.txt", true},
      {"src/a", true},
      {P("ws/src"), true},
      // Judged by where the link leads, which is inside "out".
      {P("ws/file"), true},
      {P("outsidex/a"), false},
      {P("ws"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWithinRoots(c.path, roots, &ctx), c.want) << c.path;
  // A link under an allowed root that leads elsewhere is judged by its target.
  Link(P("outside"), "ws/src/escape");
  EXPECT_FALSE(IsWithinRoots("src/escape/new.txt", {"src"}, &ctx));
  EXPECT_FALSE(IsWithinRoots(P("ws/src"), {}, &ctx));
  EXPECT_TRUE(IsWithinReadOnlySubpaths(P("ws/src/.git/config"), {"src/.git"}, &ctx));
  EXPECT_FALSE(IsWithinReadOnlySubpaths(P("ws/src/.github/x"), {"src/.git"}, &ctx));
}

TEST_F(ResolvePathWithSymlinksTest, ScratchRoots) {
  // A home outside the temporary directories, which hold this test's files.
  FakeContext ctx(P("ws"), "/nonexistent-home");
  {
    base::testing_fs::ScopedEnv tmpdir("TMPDIR", " " + P("ws/out") + " ");
    const std::vector<std::string> roots = scratchRoots(&ctx);
    // TMPDIR comes first and in its resolved form only.
    ASSERT_FALSE(roots.empty());
    EXPECT_EQ(roots.front(), P("outside"));
    EXPECT_THAT(roots, ::testing::IsSupersetOf(
                           std::vector<std::string>{"/var/tmp", "/nonexistent-home/.cache"}));
    EXPECT_TRUE(IsWithinScratchRoots(P("ws/out/x"), &ctx));
    EXPECT_TRUE(IsWithinScratchRoots("~/.cache/x", &ctx));
    EXPECT_FALSE(IsWithinScratchRoots("~/x", &ctx));
    EXPECT_FALSE(IsWithinScratchRoots("~/.cachex", &ctx));
    EXPECT_FALSE(IsWithinScratchRoots("/etc/passwd", &ctx));
  }
  {
    base::testing_fs::ScopedEnv tmpdir("TMPDIR", "");
    const std::vector<std::string> roots = scratchRoots(nullptr);
    EXPECT_EQ(std::count(roots.begin(), roots.end(), ResolvePathWithSymlinks("/tmp")), 1);
  }
}

}  // namespace
}  // namespace nuvrel::sdk::sandbox::internal::fsboundary
