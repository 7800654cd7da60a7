#include "sdk/sandbox/internal/fsboundary/boundary.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "base/fs/fs.h"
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

}  // namespace
}  // namespace nuvrel::sdk::sandbox::internal::fsboundary
