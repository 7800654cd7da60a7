/*
 * Checks Walk over a fixed tree that holds a directory link. It covers visiting order and path
 * forms, each way a callback can skip or stop, a missing root, a directory that vanishes between
 * its visit and its read, and a file as root.
 */
#include "base/fs/walk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fs/test_fixture.h"

namespace nuvrel::base {
namespace {

class WalkTest : public testing_fs::TempDirTest {
 protected:
  // root/
  //   B/x        _d/y        _d/z/w        a        link -> B
  void SetUp() override {
    TempDirTest::SetUp();
    Build("root");
  }

  // Build may run again with a new name, giving a fresh tree and resetting root_ so that Rel
  // strips the right prefix.
  void Build(const std::string& name) {
    root_ = P(name);
    ASSERT_TRUE(MkdirAll(root_ + "/B", 0755));
    ASSERT_TRUE(MkdirAll(root_ + "/_d/z", 0755));
    for (const char* f : {"B/x", "_d/y", "_d/z/w", "a"}) {
      ASSERT_TRUE(WriteFile(base::path::Join(root_, f), f, 0644));
    }
    ASSERT_EQ(symlink("B", base::path::Join(root_, "link").c_str()), 0);
  }

  // Paths relative to the root ("" for the root), with '/' after directories.
  std::string Rel(const std::string& path, const DirEntry* entry) const {
    // Relies on each path starting with root_ followed by one separator, which holds because
    // children are joined from the root as given.
    std::string rel = path == root_ ? "" : path.substr(root_.size() + 1);
    if (entry != nullptr && entry->IsDir()) rel += '/';
    return rel;
  }

  std::string root_;
};

TEST_F(WalkTest, VisitsDepthFirstInByteOrderWithoutFollowingLinks) {
  std::vector<std::string> seen;
  auto st = Walk(root_, [&](const std::string& path, const DirEntry* entry, const Error& err) {
    EXPECT_FALSE(err) << err.Message();
    EXPECT_NE(entry, nullptr);
    EXPECT_EQ(entry->name, base::path::Base(path));
    seen.push_back(Rel(path, entry) + (entry->type == FileType::kSymlink ? "@" : ""));
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
  // Byte order puts B before _d before a, since upper-case letters and the underscore sort below
  // lower case; link is reported as a symlink and B is not entered through it.
  const std::vector<std::string> want = {"/",     "B/",     "B/x", "_d/",  "_d/y",
                                         "_d/z/", "_d/z/w", "a",   "link@"};
  EXPECT_EQ(seen, want);

  // The root is passed on as given; children are joined cleanly.
  std::vector<std::string> paths;
  ASSERT_TRUE(Walk(root_ + "/B/", [&](const std::string& path, const DirEntry*, const Error&) {
    paths.push_back(path);
    return Ok();
  }));
  // The trailing slash of the root stays as given, while the child comes out as .../B/x without a
  // doubled separator.
  EXPECT_EQ(paths, (std::vector<std::string>{root_ + "/B/", root_ + "/B/x"}));
}

TEST_F(WalkTest, SkipsAndStops) {
  const Error custom = Error::New("callback: failed");
  // Here Rel adds no "@", so the link shows as plain "link". With SkipDir on _d/y, _d/z is never
  // seen because y sorts first; SkipDir on the root succeeds with nothing below it visited.
  const struct {
    const char* name;
    std::string at;  // relative path whose visit returns `ret`
    Error ret;
    std::vector<std::string> want;
    bool ok;
  } cases[] = {
      {"SkipDir on a directory skips its contents",
       "_d/",
       SkipDir(),
       {"/", "B/", "B/x", "_d/", "a", "link"},
       true},
      {"SkipDir on a file skips the rest of its directory",
       "_d/y",
       SkipDir(),
       {"/", "B/", "B/x", "_d/", "_d/y", "a", "link"},
       true},
      {"SkipDir on the root ends the walk", "/", SkipDir(), {"/"}, true},
      {"SkipAll stops everything", "_d/y", SkipAll(), {"/", "B/", "B/x", "_d/", "_d/y"}, true},
      {"another error stops and is returned",
       "_d/z/",
       custom,
       {"/", "B/", "B/x", "_d/", "_d/y", "_d/z/"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    auto st = Walk(root_, [&](const std::string& path, const DirEntry* entry, const Error&) {
      seen.push_back(Rel(path, entry));
      if (seen.back() == c.at) return Status(std::unexpected(c.ret));
      return Ok();
    });
    EXPECT_EQ(seen, c.want);
    EXPECT_EQ(st.has_value(), c.ok);
    // Only the custom error comes back, and it must be the same object, not just the same text.
    if (!c.ok && !st) {
      EXPECT_TRUE(st.error().SameAs(c.ret)) << st.error().Message();
    }
  }
}

TEST_F(WalkTest, MissingRootIsReportedWithoutEntry) {
  const std::string missing = P("missing");
  int calls = 0;
  auto st = Walk(missing, [&](const std::string& path, const DirEntry* entry, const Error& err) {
    ++calls;
    EXPECT_EQ(path, missing);
    EXPECT_EQ(entry, nullptr);
    EXPECT_TRUE(IsNotExist(err)) << err.Message();
    return Status(std::unexpected(err));
  });
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(st);
  // The text comes from Lstat on the root, handed back unchanged by the callback.
  EXPECT_EQ(st.error().Message(), "lstat " + missing + ": no such file or directory");

  // Ignoring the error makes the walk succeed.
  EXPECT_TRUE(
      Walk(missing, [](const std::string&, const DirEntry*, const Error&) { return Ok(); }));
}

TEST_F(WalkTest, UnreadableDirectoryIsReportedTwice) {
  // The directory vanishes between its visit and its reading; this fails the
  // read even for root.
  const struct {
    const char* name;
    bool skip;  // answer the read error with SkipDir rather than ignoring it
    bool propagate;
  } cases[] = {{"ignored", false, false}, {"skipped", true, false}, {"returned", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build(c.name);  // a fresh tree: the previous case removed part of it
    // An ASSERT inside Build only returns from Build, so a fatal failure there is caught here
    // before the walk runs.
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> seen;
    Error read_error;
    auto st = Walk(root_, [&](const std::string& path, const DirEntry* entry, const Error& err) {
      std::string rel = Rel(path, entry);
      if (err) {
        seen.push_back(rel + " !");
        read_error = err;
        if (c.skip) return Status(std::unexpected(SkipDir()));
        if (c.propagate) return Status(std::unexpected(err));
        return Ok();
      }
      seen.push_back(rel);
      if (rel == "_d/") {
        // Removing _d during its own visit makes the ReadDir that follows fail with ENOENT,
        // whatever the permissions.
        EXPECT_TRUE(RemoveAll(path));
      }
      return Ok();
    });
    ASSERT_TRUE(read_error);
    EXPECT_TRUE(IsNotExist(read_error)) << read_error.Message();
    if (c.propagate) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().SameAs(read_error));
      // Returning the read error ends the walk right after _d; both other answers go on with a and
      // link.
      EXPECT_EQ(seen, (std::vector<std::string>{"/", "B/", "B/x", "_d/", "_d/ !"}));
    } else {
      EXPECT_TRUE(st);
      EXPECT_EQ(seen, (std::vector<std::string>{"/", "B/", "B/x", "_d/", "_d/ !", "a", "link"}));
    }
  }
}

TEST_F(WalkTest, FileRootIsVisitedOnce) {
  std::vector<std::string> seen;
  // A regular root gets one call and no ReadDir, since WalkEntry recurses only into directories.
  ASSERT_TRUE(Walk(root_ + "/a", [&](const std::string& path, const DirEntry* entry, const Error&) {
    seen.push_back(path);
    EXPECT_EQ(entry->type, FileType::kRegular);
    return Ok();
  }));
  EXPECT_EQ(seen, std::vector<std::string>{root_ + "/a"});
}

}  // namespace
}  // namespace nuvrel::base
