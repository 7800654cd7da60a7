/*
 * Table-driven tests for the lexical path helpers: each case feeds an input to one helper and
 * compares the result with the expected string, streaming the input into the failure message. Abs
 * runs under a fixture that moves into a scratch directory holding a real directory and a symlink
 * to it, so results can be checked against both the working directory and $PWD; the fixture's
 * TearDown puts both back. The Match table also expects malformed patterns to fail with
 * ErrBadPattern and its fixed message.
 */
#include "base/text/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace nuvrel::base::path {
namespace {

// Each case is checked twice: once against the expected output, and once to show that cleaning the
// output again changes nothing. Example: "abc/def/../../.." removes abc and def with their "..",
// and the last ".." is kept because a relative path cannot lose it. The rooted "/abc/def/../../.."
// drops that final ".." after the root and gives "/".
TEST(PathTest, Clean) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"a/c", "a/c"},
      {"a//c", "a/c"},
      {"a/c/.", "a/c"},
      {"a/c/b/..", "a/c"},
      {"/../a/c", "/a/c"},
      {"/../a/b/../././/c", "/a/c"},
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc/", "abc"},
      {".", "."},
      {"./", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"abc/def/../../..", ".."},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/abc/def/../../..", "/"},
      {"abc/./../def", "def"},
      {"./abc/def/", "abc/def"},
      {".../a", ".../a"},
      {"a/..b", "a/..b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    EXPECT_EQ(Clean(Clean(c.in)), c.want) << "not idempotent: " << c.in;
  }
}

// Covers the variadic overload with literals and with a mix of std::string and std::string_view,
// plus the vector overload. Empty elements are skipped before joining, so Join("", "/a") keeps its
// leading slash. Join("a/b", "../../../xyz") joins to "a/b/../../../xyz", which cleans to
// "../xyz".
TEST(PathTest, Join) {
  EXPECT_EQ(Join("a", "b", "c"), "a/b/c");
  EXPECT_EQ(Join("a", "b/c"), "a/b/c");
  EXPECT_EQ(Join("a/b", "c"), "a/b/c");
  EXPECT_EQ(Join("a/b", "/c"), "a/b/c");
  EXPECT_EQ(Join("a/b", "../../../xyz"), "../xyz");
  EXPECT_EQ(Join("", "", "a", "", "b"), "a/b");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("", "/a"), "/a");
  // When every element is empty the result is "", not the "." that Clean would give.
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join(), "");
  const std::string dir = "/root";
  const std::string_view file = "f.txt";
  EXPECT_EQ(Join(dir, file), "/root/f.txt");
  EXPECT_EQ(Join(std::vector<std::string>{"x", "", "y/"}), "x/y");
}

// Base and Dir run on the same inputs. Base ignores trailing slashes, so "/dirty//path///" gives
// "path". Dir cuts after the last slash and then cleans, so "/foo/bar/baz/" gives "/foo/bar/baz"
// and "" gives ".".
TEST(PathTest, BaseDirExtSplit) {
  struct {
    const char* in;
    const char* base;
    const char* dir;
  } cases[] = {
      {"/foo/bar/baz.js", "baz.js", "/foo/bar"},
      {"/foo/bar/baz", "baz", "/foo/bar"},
      {"/foo/bar/baz/", "baz", "/foo/bar/baz"},
      {"/dirty//path///", "path", "/dirty/path"},
      {"dev.txt", "dev.txt", "."},
      {"../todo.txt", "todo.txt", ".."},
      {"..", "..", "."},
      {".", ".", "."},
      {"/", "/", "/"},
      {"////", "/", "/"},
      {"", ".", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
  }

  EXPECT_EQ(Ext("index"), "");
  EXPECT_EQ(Ext("index.js"), ".js");
  EXPECT_EQ(Ext("main.test.js"), ".js");
  EXPECT_EQ(Ext("a.d/file"), "");
  // The extension starts at the last dot of the last element only, so a name that starts with a
  // dot is all extension, and "a.d/file" has none because its dot is in a directory element.
  EXPECT_EQ(Ext(".bashrc"), ".bashrc");

  // Split cuts right after the last slash and does not clean, so doubled slashes stay in the dir
  // part and dir + file rebuilds the input exactly.
  EXPECT_EQ(Split("/home/arnie/amelia.jpg"),
            std::make_pair(std::string("/home/arnie/"), std::string("amelia.jpg")));
  EXPECT_EQ(Split("/mnt/photos/"), std::make_pair(std::string("/mnt/photos/"), std::string()));
  EXPECT_EQ(Split("rabbit.jpg"), std::make_pair(std::string(), std::string("rabbit.jpg")));
  EXPECT_EQ(Split("/usr/local//go"),
            std::make_pair(std::string("/usr/local//"), std::string("go")));

  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x/y"));
  EXPECT_FALSE(IsAbs(""));
}

// A null want marks a call that must fail. Example: base "a/b/../c" cleans to "a/c" and shares "a"
// with the target "a/b", so the result climbs one level and then goes into "b", giving "../b".
// Both paths are cleaned first, so "a/b/." to "a/b" gives ".".
TEST(PathTest, Rel) {
  struct {
    const char* base;
    const char* target;
    const char* want;  // nullptr: the call fails
  } cases[] = {
      {"/a", "/a/b/c", "b/c"},
      {"/a", "/b/c", "../b/c"},
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"./a/b", "a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/", "/a/b", "a/b"},
      {"/a/b", "/", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      // Not possible lexically.
      {"..", ".", nullptr},
      {"..", "a", nullptr},
      {"../..", "..", nullptr},
      {"a", "/a", nullptr},
      {"/a", "a", nullptr},
  };
  for (const auto& c : cases) {
    const Result<std::string> got = Rel(c.base, c.target);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.base << " -> " << c.target;
    } else {
      ASSERT_TRUE(got.has_value()) << c.base << " -> " << c.target;
      EXPECT_EQ(*got, c.want) << c.base << " -> " << c.target;
    }
  }
  // The message quotes the arguments as they were passed ("./b/c"), not in their cleaned form.
  const Result<std::string> err = Rel("/a", "./b/c");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "Rel: can't make ./b/c relative to /a");
}

// The paths are compared element by element after Clean. "/ab" is not within "/a" even though the
// text starts the same, "/a/../b" cleans to "/b" and lies outside, and "..foo" is an ordinary
// name, so it lies within ".".
TEST(PathTest, IsWithin) {
  struct {
    const char* path;
    const char* root;
    bool within;
  } cases[] = {
      {"/a/b", "/a", true}, {"/a", "/a/", true},      {"/a/./b/../c", "/a", true},
      {"/ab", "/a", false}, {"/a/../b", "/a", false}, {"/x", "/", true},
      {"a/b", ".", true},   {"..foo", ".", true},     {"../a", ".", false},
      {"a", "/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWithin(c.path, c.root), c.within) << c.path << " in " << c.root;
  }
}

// Works in a scratch directory and puts the working directory and $PWD back.
class AbsTest : public ::testing::Test {
 protected:
  // Saves the working directory, and $PWD if it is set, for TearDown, then creates a fresh
  // directory with mkdtemp, which replaces the XXXXXX in tmpl in place.
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    if (const char* pwd = std::getenv("PWD")) old_pwd_ = pwd;
    char tmpl[] = "/tmp/nuvrel-path-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // getcwd reports the resolved directory, so compare against that spelling.
    char resolved[PATH_MAX];
    ASSERT_NE(::realpath(tmpl, resolved), nullptr);
    scratch_ = resolved;
    real_ = scratch_ + "/real";
    link_ = scratch_ + "/link";
    // real_ is a directory and link_ a symlink to it. Both sit inside scratch_, so TearDown can
    // remove the link first and then the two emptied directories.
    ASSERT_EQ(::mkdir(real_.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(real_.c_str(), link_.c_str()), 0);
  }
  // The working directory is restored before the scratch tree is removed, because the tests chdir
  // into it. $PWD is unset again if it was absent before SetUp.
  void TearDown() override {
    EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
    if (old_pwd_) {
      ::setenv("PWD", old_pwd_->c_str(), 1);
    } else {
      ::unsetenv("PWD");
    }
    ::unlink(link_.c_str());
    ::rmdir(real_.c_str());
    ::rmdir(scratch_.c_str());
  }

  std::string old_cwd_;
  std::optional<std::string> old_pwd_;
  std::string scratch_, real_, link_;
};

// With $PWD unset, Abs can only use the working directory as getcwd reports it, which is real_.
// Abs("") gives that directory itself, and an absolute input is only cleaned.
TEST_F(AbsTest, JoinsWithWorkingDirectory) {
  ASSERT_EQ(::chdir(real_.c_str()), 0);
  ::unsetenv("PWD");
  EXPECT_EQ(Abs("a/../b"), real_ + "/b");
  EXPECT_EQ(Abs(""), real_);
  EXPECT_EQ(Abs("/x/../y/"), "/y");
}

// After chdir into link_, getcwd reports real_. A $PWD of link_ names the same directory, so Abs
// keeps the link spelling. A $PWD naming scratch_, a different directory, is ignored, and Abs
// falls back to real_.
TEST_F(AbsTest, KeepsThePwdSpellingOnlyWhenItIsTheSameDirectory) {
  ASSERT_EQ(::chdir(link_.c_str()), 0);
  ::setenv("PWD", link_.c_str(), 1);
  EXPECT_EQ(Abs("f"), link_ + "/f");

  // A stale $PWD naming another directory is ignored.
  ::setenv("PWD", scratch_.c_str(), 1);
  EXPECT_EQ(Abs("f"), real_ + "/f");
}

TEST(PathTest, MatchLikeGo) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
    bool bad;
  };
  const Case cases[] = {
      {"abc", "abc", true, false},
      {"*", "abc", true, false},
      {"*c", "abc", true, false},
      {"a*", "a", true, false},
      {"a*", "abc", true, false},
      {"a*", "ab/c", false, false},
      {"a*/b", "abc/b", true, false},
      {"a*/b", "a/c/b", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[e-g]", "abc", false, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^b-d]", "abc", false, false},
      {"ab[^e-g]", "abc", true, false},
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"a?b", "a\xe2\x98\xba" "b", true, false},
      {"a[^a]b", "a\xe2\x98\xba" "b", true, false},
      {"a???b", "a\xe2\x98\xba" "b", false, false},
      {"a[^a][^a][^a]b", "a\xe2\x98\xba" "b", false, false},
      {"[a-\xce\xb6]*", "\xce\xb1", true, false},
      {"*[a-\xce\xb6]", "A", false, false},
      {"a?b", "a/b", false, false},
      {"a*b", "a/b", false, false},
      {"[\\]a]", "]", true, false},
      {"[\\-]", "-", true, false},
      {"[x\\-]", "x", true, false},
      {"[x\\-]", "-", true, false},
      {"[x\\-]", "z", false, false},
      {"[\\-x]", "x", true, false},
      {"[\\-x]", "a", false, false},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"[x-]", "z", false, true},
      {"[-x]", "a", false, true},
      {"\\", "a", false, true},
      {"[a-b-c]", "a", false, true},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"a[", "x", false, true},
      {"a/b[", "x", false, true},
      {"*x", "xxx", true, false},
      {"", "", true, false},
      {".*", ".hidden", true, false},
  };
  for (const Case& c : cases) {
    auto got = Match(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(got) << c.pattern << " " << c.name;
      EXPECT_TRUE(Is(got.error(), ErrBadPattern));
      EXPECT_EQ(got.error().Message(), "syntax error in pattern");
      continue;
    }
    ASSERT_TRUE(got) << c.pattern << " " << c.name;
    EXPECT_EQ(*got, c.want) << c.pattern << " " << c.name;
  }
  // HasMeta reports a special character even in a pattern that Match would reject, such as "a[b".
  EXPECT_TRUE(HasMeta("a[b"));
  EXPECT_TRUE(HasMeta("a\\b"));
  EXPECT_FALSE(HasMeta("plain/path.go"));
}

}  // namespace
}  // namespace nuvrel::base::path
