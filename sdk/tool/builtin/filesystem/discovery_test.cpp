/*
 * Exercises the LIST, GLOB and SEARCH tools against real files made under the fixture's directory
 * dir_, and calls fileModeText directly. The DiscoveryTest fixture builds one instance of each
 * tool from runtime_ in SetUp. Write creates files, and Call runs a tool that must succeed.
 * Globbed and Found reduce results to short relative strings, so expectations read as plain lists.
 * Calls meant to fail go through Run and ErrorOf instead, because Call expects success. Several
 * search tests build the tool with an explicit thread count so one thread and many threads can be
 * compared on the same tree.
 */
#include "sdk/tool/builtin/filesystem/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "base/text/path.h"
#include "sdk/tool/builtin/filesystem/tool_test_util.h"

namespace nuvrel::sdk::tool::builtin::filesystem {
namespace {

using base::Json;
using ::testing::ElementsAre;

class DiscoveryTest : public testing::ToolTest {
 protected:
  // The base SetUp runs first so runtime_ exists before the tools are built from it; the
  // dereferences assume each construction succeeds.
  void SetUp() override {
    ToolTest::SetUp();
    list_ = *NewList(runtime_);
    glob_ = *NewGlob(runtime_);
    search_ = *NewSearch(runtime_);
  }
  // Expects the run to succeed and returns the model-facing content, or a null Json after
  // recording the error. It also checks that Meta, with its keys sorted, equals that content, so
  // each successful call in these tests checks both views.
  Json Call(tool::Tool& t, const Json& input) {
    auto r = Run(t, input);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return Json();
    EXPECT_TRUE(base::SortKeys(r->Meta.Get()) == Content(*r)) << "Meta is the same map";
    return Content(*r);
  }
  // Missing parent directories are created first, so nested paths such as "sub/c.go" need no
  // separate Mkdir. An ASSERT here ends only this helper, not the calling test.
  void Write(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(base::MkdirAll(base::path::Dir(P(rel)), 0755));
    ASSERT_TRUE(base::WriteFile(P(rel), content, 0644));
  }
  // The matches of GLOB relative to the working directory.
  std::vector<std::string> Globbed(const Json& input) {
    std::vector<std::string> out;
    const Json result = Call(*glob_, input);
    for (const Json& m : result["matches"]) {
      // A path Rel cannot relate to dir_ shows as "?", so the comparison fails visibly instead of
      // silently.
      out.push_back(base::path::Rel(dir_, m.get<std::string>()).value_or("?"));
    }
    return out;
  }
  // "<relative path>:<line>:<column>" of each hit.
  std::vector<std::string> Found(const Json& result) {
    std::vector<std::string> out;
    for (const Json& h : result["hits"]) {
      out.push_back(base::path::Rel(dir_, h["path"].get<std::string>()).value_or("?") + ":" +
                    std::to_string(h["line"].get<int>()) + ":" +
                    std::to_string(h["column"].get<int>()));
    }
    return out;
  }

  // One tool of each kind, rebuilt for every test by SetUp.
  std::shared_ptr<ListTool> list_;
  std::shared_ptr<GlobTool> glob_;
  std::shared_ptr<SearchTool> search_;
};

// Letters come before the nine permission characters in a fixed order. A character device gets
// both D and c, a block device only D, and a file with no type letter or special bit gets a single
// "-". For example, 06755 on a regular file sets setuid and setgid, giving "ug" then "rwxr-xr-x".
TEST(FileModeTextTest, Letters) {
  auto info = [](base::FileType type, mode_t mode) {
    base::FileInfo i;
    i.type = type;
    i.mode = mode;
    return i;
  };
  struct Case {
    base::FileInfo info;
    const char* want;
  };
  const Case cases[] = {
      {info(base::FileType::kRegular, 0644), "-rw-r--r--"},
      {info(base::FileType::kDir, 0755), "drwxr-xr-x"},
      {info(base::FileType::kDir, 01777), "dtrwxrwxrwx"},
      {info(base::FileType::kSymlink, 0755), "Lrwxr-xr-x"},
      {info(base::FileType::kNamedPipe, 0600), "prw-------"},
      {info(base::FileType::kSocket, 0755), "Srwxr-xr-x"},
      {info(base::FileType::kCharDevice, 0666), "Dcrw-rw-rw-"},
      {info(base::FileType::kBlockDevice, 0660), "Drw-rw----"},
      {info(base::FileType::kRegular, 06755), "ugrwxr-xr-x"},
      {info(base::FileType::kOther, 0), "?---------"},
  };
  for (const Case& c : cases) EXPECT_EQ(fileModeText(c.info), c.want);
}

TEST_F(DiscoveryTest, ListEntries) {
  Write("b.txt", "12345");
  // Each creation is followed by Chmod because the mode given to mkdir or mkfifo is reduced by the
  // process umask; the explicit mode pins the expected text.
  ASSERT_TRUE(base::Chmod(P("b.txt"), 0644));
  ASSERT_TRUE(base::Mkdir(P("a-dir"), 0755));
  ASSERT_TRUE(base::Chmod(P("a-dir"), 0755));
  ASSERT_TRUE(base::Mkdir(P("sticky"), 0755));
  ASSERT_TRUE(base::Chmod(P("sticky"), 01777));
  ASSERT_EQ(::symlink("b.txt", P("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  ASSERT_TRUE(base::Chmod(P("fifo"), 0644));
  // Hidden names are listed, and ".hidden" sorts first since '.' is below every letter in byte
  // order.
  Write(".hidden", "");
  Write("setuid", "");
  ASSERT_TRUE(base::Chmod(P("setuid"), 04755));
  // mod_time shows whole seconds only, because the list tool formats just the seconds, so the
  // nanoseconds set here do not appear in the expected string.
  ASSERT_TRUE(base::Chtimes(P("b.txt"), {1714554187, 0}, {1714554187, 500}));
  // A Unix socket bound in the directory.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = P("sock");
  // sun_path must also hold the terminating NUL, which the zero-initialized addr supplies, so the
  // path must be strictly shorter than the array.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  // bind creates the socket file in the directory; the descriptor stays open until the listing has
  // been taken.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(base::Chmod(P("sock"), 0755));

  const Json got = Call(*list_, Json::object());
  ::close(sock);
  EXPECT_EQ(got["path"], dir_);
  std::vector<std::string> names;
  std::map<std::string, Json> by_name;
  for (const Json& e : got["entries"]) {
    names.push_back(e["name"]);
    by_name[e["name"]] = e;
  }
  EXPECT_THAT(names,
              ElementsAre(".hidden", "a-dir", "b.txt", "fifo", "link", "setuid", "sock", "sticky"));
  // count equals the number of entries, all eight, since none is excluded and the limit is far
  // off.
  EXPECT_EQ(got["count"], names.size());
  EXPECT_EQ(by_name["b.txt"]["mode"], "-rw-r--r--");
  EXPECT_EQ(by_name["b.txt"]["size"], 5);
  EXPECT_EQ(by_name["b.txt"]["mod_time"], "2024-05-01T09:03:07Z");
  EXPECT_EQ(by_name["b.txt"]["path"], P("b.txt"));
  EXPECT_EQ(by_name["b.txt"]["is_dir"], false);
  EXPECT_EQ(by_name["a-dir"]["mode"], "drwxr-xr-x");
  EXPECT_EQ(by_name["a-dir"]["is_dir"], true);
  EXPECT_EQ(by_name["sticky"]["mode"], "dtrwxrwxrwx");
  // A link describes itself (Linux gives links every permission bit).
  EXPECT_EQ(by_name["link"]["mode"], "Lrwxrwxrwx");
  EXPECT_EQ(by_name["link"]["is_dir"], false);
  EXPECT_EQ(by_name["fifo"]["mode"], "prw-r--r--");
  EXPECT_EQ(by_name["sock"]["mode"], "Srwxr-xr-x");
  EXPECT_EQ(by_name["setuid"]["mode"], "urwxr-xr-x");

  bool found_null = false;
  // /dev/null supplies a character device, which the test cannot create without privileges; its
  // mode must carry both D and c.
  const Json dev = Call(*list_, {{"path", "/dev"}});
  for (const Json& e : dev["entries"]) {
    if (e["name"] == "null") {
      found_null = true;
      EXPECT_EQ(e["mode"], "Dcrw-rw-rw-");
    }
  }
  EXPECT_TRUE(found_null);
}

TEST_F(DiscoveryTest, ListEdges) {
  ASSERT_TRUE(base::Mkdir(P("empty"), 0755));
  const Json empty = Call(*list_, {{"path", "empty"}});
  EXPECT_EQ(empty["entries"], Json::array());
  EXPECT_EQ(empty["count"], 0);
  Write("file.txt", "x");
  // A regular file given as path fails when its directory is read; the message carries the
  // resolved absolute path.
  EXPECT_EQ(ErrorOf(Run(*list_, {{"path", "file.txt"}})),
            "open " + P("file.txt") + ": not a directory");
  // Arguments are type-checked: a string where a boolean belongs is rejected, not read as true.
  EXPECT_EQ(ErrorOf(Run(*list_, {{"respect_gitignore", "yes"}})),
            "tool: arg \"respect_gitignore\" must be boolean");

  // .gitignore of the listed directory, with respect_gitignore only.
  Write("g/.gitignore", "node_modules/\n");
  ASSERT_TRUE(base::Mkdir(P("g/node_modules"), 0755));
  // This file sits one level down in sub, so listing g only shows sub itself.
  Write("g/sub/node_modules", "");
  Write("g/keep.js", "");
  auto names = [&](const Json& input) {
    std::vector<std::string> out;
    const Json result = Call(*list_, input);
    for (const Json& e : result["entries"]) out.push_back(e["name"]);
    return out;
  };
  // Without the flag the directory named in .gitignore is listed like any other.
  EXPECT_THAT(names({{"path", "g"}}), ElementsAre(".gitignore", "keep.js", "node_modules", "sub"));
  EXPECT_THAT(names({{"path", "g"}, {"respect_gitignore", true}}),
              ElementsAre(".gitignore", "keep.js", "sub"));
  // Here node_modules is a plain file, and the listing with respect_gitignore leaves it out as
  // well.
  Write("h/.gitignore", "node_modules/\n");
  Write("h/node_modules", "a file");
  EXPECT_THAT(names({{"path", "h"}, {"respect_gitignore", true}}), ElementsAre(".gitignore"));
}

TEST_F(DiscoveryTest, Glob) {
  Write("a.go", "");
  Write("b.go", "");
  Write("sub/c.go", "");
  Write("sub/c.go.txt", "");
  Write("src/x.txt", "");
  ASSERT_TRUE(base::MkdirAll(P("src/inner"), 0755));
  Write("vendor/v.go", "");
  Write("pkg/vendor/w.go", "");
  Write("~/x/home.go", "");
  // The .gitignore naming sub/ only affects cases that set respect_gitignore.
  Write(".gitignore", "sub/\n");
  struct Case {
    Json input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{{"pattern", "*.go"}}, {"a.go", "b.go"}},
      {{{"pattern", "**/*.go"}},
       {"a.go", "b.go", "pkg/vendor/w.go", "sub/c.go", "vendor/v.go", "~/x/home.go"}},
      {{{"pattern", "src/*"}}, {"src/inner", "src/x.txt"}},
      {{{"pattern", "a.go"}}, {"a.go"}},
      {{{"pattern", "missing.go"}}, {}},
      {{{"pattern", "/nope/*.go"}}, {}},
      {{{"pattern", "**/*.go"}, {"exclude", {"vendor"}}},
       {"a.go", "b.go", "pkg/vendor/w.go", "sub/c.go", "~/x/home.go"}},
      {{{"pattern", "**/*.go"}, {"exclude", {"**/vendor"}}},
       {"a.go", "b.go", "sub/c.go", "~/x/home.go"}},
      {{{"pattern", "**/*.go"}, {"respect_gitignore", true}},
       {"a.go", "b.go", "pkg/vendor/w.go", "vendor/v.go", "~/x/home.go"}},
      // "~" is a name like any other.
      {{{"pattern", "~/x/*.go"}}, {"~/x/home.go"}},
      {{{"pattern", "sub"}, {"respect_gitignore", true}}, {}},
      {{{"pattern", "**/vendor"}}, {"pkg/vendor", "vendor"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Globbed(c.input), c.want) << c.input.dump();

  // The reported pattern is the absolute, cleaned form, and count is the number of matches
  // returned: six here.
  const Json got = Call(*glob_, {{"pattern", "**/*.go"}});
  EXPECT_EQ(got["pattern"], P("**/*.go"));
  EXPECT_EQ(got["count"], 6);
  // A root that does not exist yields an empty matches array, not an error.
  EXPECT_EQ(Call(*glob_, {{"pattern", "/nope/*.go"}})["matches"], Json::array());
  EXPECT_EQ(ErrorOf(Run(*glob_, Json::object())), "tool: missing required arg \"pattern\"");
  // exclude must be an array; a lone string is rejected instead of being taken as one pattern.
  EXPECT_EQ(ErrorOf(Run(*glob_, {{"pattern", "*"}, {"exclude", "vendor"}})),
            "tool: arg \"exclude\" must be an array of strings");
}

TEST_F(DiscoveryTest, SearchCasesAndColumns) {
  Write("a.txt", "foo\nFOO and Foo\nnothing\nxFooFooFoo\r\n");
  // İ takes two bytes in UTF-8, so a case-sensitive "Foo" on this line starts at byte 8: three
  // such letters plus a space.
  Write("b.txt", "İİİ Foo\nÄbc\n");
  // Full of the needle's rarest byte, which sends the search to its fallback.
  Write("dense/z.txt", std::string(3000, 'z') + "zzQ\n" + std::string(100, 'q') + "\n");
  struct Case {
    Json input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{{"path", "."}, {"query", "Foo"}}, {"a.txt:1:1", "a.txt:2:1", "a.txt:4:2", "b.txt:1:5"}},
      {{{"path", "."}, {"query", "zzQ"}, {"case_sensitive", true}}, {"dense/z.txt:1:3001"}},
      {{{"path", "."}, {"query", "Foo"}, {"case_sensitive", true}},
       {"a.txt:2:9", "a.txt:4:2", "b.txt:1:8"}},
      // Lower-casing may shorten a line: the column is the compared line's.
      {{{"path", "b.txt"}, {"query", "äBC"}}, {"b.txt:2:1"}},
      {{{"path", "a.txt"}, {"query", "  nothing \n"}}, {"a.txt:3:1"}},
      {{{"path", "dense"}, {"query", "zzq"}}, {"dense/z.txt:1:3001"}},
      {{{"path", "dense"}, {"query", "zzq"}, {"case_sensitive", true}}, {}},
      // Lines are searched one by one: nothing spans a line end.
      {{{"path", "a.txt"}, {"query", "foo\nFOO"}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Found(Call(*search_, c.input)), c.want) << c.input.dump();

  const Json got = Call(*search_, {{"path", "a.txt"}, {"query", " FOO "}});
  EXPECT_EQ(got["query"], "FOO");
  EXPECT_EQ(got["path"], P("a.txt"));
  EXPECT_EQ(got["hits"].at(2)["text"], "xFooFooFoo") << "the line as read, without its end";
  EXPECT_EQ(got["file_count"], 1);
  EXPECT_EQ(got["truncated"], false);
  // A query of only spaces is empty after trimming and is rejected.
  EXPECT_EQ(ErrorOf(Run(*search_, {{"path", "."}, {"query", "  "}})),
            "tool: arg \"query\" must be non-empty");
  EXPECT_EQ(ErrorOf(Run(*search_, {{"path", "."}, {"query", "x"}, {"limit", "2"}})),
            "tool: arg \"limit\" must be integer");
  // A missing path fails at stat, before any walk starts.
  EXPECT_EQ(ErrorOf(Run(*search_, {{"path", "missing"}, {"query", "x"}})),
            "stat " + P("missing") + ": no such file or directory");
}

TEST_F(DiscoveryTest, SearchLimits) {
  std::string many;
  for (int i = 0; i < 250; ++i) many += "hit\n";
  Write("many.txt", many);
  Write("t/1.txt", "hit\nhit\n");
  Write("t/2.txt", "hit\n");
  Write("t/3/4.txt", "hit\nhit\n");
  Write("two/a.txt", "hit\n");
  Write("two/b.txt", "hit\n");
  struct Case {
    Json input;
    std::size_t count;
    bool truncated;
  };
  // A limit of zero or below falls back to 50 hits, and one above 200 is capped at 200, so
  // many.txt's 250 hits are cut in each of the first three cases. The two/ cases show truncated is
  // set once the count reaches the limit: two hits with limit 2 are reported as truncated though
  // nothing was left out, while limit 3 is not.
  const Case cases[] = {
      {{{"path", "many.txt"}, {"query", "hit"}, {"limit", 0}}, 50, true},
      {{{"path", "many.txt"}, {"query", "hit"}, {"limit", -3}}, 50, true},
      {{{"path", "many.txt"}, {"query", "hit"}, {"limit", 500}}, 200, true},
      {{{"path", "t"}, {"query", "hit"}, {"limit", 2}}, 2, true},
      {{{"path", "two"}, {"query", "hit"}, {"limit", 2}}, 2, true},
      {{{"path", "two"}, {"query", "hit"}, {"limit", 3}}, 2, false},
  };
  for (const Case& c : cases) {
    const Json got = Call(*search_, c.input);
    EXPECT_EQ(got["count"], c.count) << c.input.dump();
    EXPECT_EQ(got["hits"].size(), c.count);
    EXPECT_EQ(got["truncated"], c.truncated) << c.input.dump();
  }
  // The first hits in walk order: a directory's contents right after it.
  EXPECT_THAT(Found(Call(*search_, {{"path", "t"}, {"query", "hit"}, {"limit", 4}})),
              ElementsAre("t/1.txt:1:1", "t/1.txt:2:1", "t/2.txt:1:1", "t/3/4.txt:1:1"));
  // Without a limit, file_count is 3, one for each file under t, each of which has hits.
  EXPECT_EQ(Call(*search_, {{"path", "t"}, {"query", "hit"}})["file_count"], 3);
}

TEST_F(DiscoveryTest, SearchExclusionAndSpecialFiles) {
  Write("main.go", "needle\n");
  Write(".git/config", "needle\n");
  Write("gen/out.go", "needle\n");
  Write(".gitignore", ".git/\ngen\n");
  // A link whose target is missing and a FIFO sit in the searched tree; neither yields a hit or an
  // error.
  ASSERT_EQ(::symlink("missing-target", P("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  struct Case {
    Json input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // .git is searched like any directory; a dangling link and a FIFO are passed over.
      {{{"path", "."}, {"query", "needle"}}, {".git/config:1:1", "gen/out.go:1:1", "main.go:1:1"}},
      {{{"path", "."}, {"query", "needle"}, {"respect_gitignore", true}}, {"main.go:1:1"}},
      {{{"path", "."}, {"query", "needle"}, {"exclude", {".git", "gen/*"}}}, {"main.go:1:1"}},
      {{{"path", "main.go"}, {"query", "needle"}, {"exclude", {"main.go"}}}, {}},
      {{{"path", "fifo"}, {"query", "needle"}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Found(Call(*search_, c.input)), c.want) << c.input.dump();
  // A search that excludes everything still returns each field, with zero counts, false and an
  // empty array.
  const Json excluded =
      Call(*search_, {{"path", "main.go"}, {"query", "needle"}, {"exclude", {"main.go"}}});
  EXPECT_EQ(excluded["count"], 0);
  EXPECT_EQ(excluded["file_count"], 0);
  EXPECT_EQ(excluded["truncated"], false);
  EXPECT_EQ(excluded["hits"], Json::array());
}

TEST_F(DiscoveryTest, SearchFollowsLinksOnlyInsideTheWorkspace) {
  // A command may leave links in the workspace; the walk must not read through
  // one leading out of it, least of all into this process's own environment
  // ("NAME=value"). Links to files elsewhere in the workspace are followed,
  // each target once, and a target the walk reaches anyway is not searched twice.
  base::testkit::TempDir outside;
  ASSERT_TRUE(base::WriteFile(outside.Join("secret.txt"), "c=d\n", 0644));
  Write("tree/kept.txt", "a=b\n");
  Write("shared/lib.txt", "e=f\n");
  Write("shared/sub/deep.txt", "g=h\n");
  ASSERT_EQ(::symlink("/proc/self/environ", P("tree/env").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Join("secret.txt").c_str(), P("tree/secret").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), P("tree/outdir").c_str()), 0);
  ASSERT_EQ(::symlink("../shared/lib.txt", P("tree/lib").c_str()), 0);
  ASSERT_EQ(::symlink(P("shared/lib.txt").c_str(), P("tree/lib2").c_str()), 0);
  ASSERT_EQ(::symlink("kept.txt", P("tree/same").c_str()), 0);
  ASSERT_EQ(::symlink("../shared/sub", P("tree/subdir").c_str()), 0);
  // One thread and four threads must obey the same link rules. Of tree's links, only lib adds a
  // hit. env, secret and outdir lead outside. lib2 reaches the target lib already searched. same
  // points at kept.txt, which the walk reaches itself. subdir, a link to a directory, adds nothing
  // from deep.txt.
  for (unsigned threads : {1u, 4u}) {
    auto search = *NewSearchWithThreads(runtime_, threads);
    EXPECT_THAT(Found(Call(*search, {{"path", "tree"}, {"query", "="}})),
                ElementsAre("tree/kept.txt:1:2", "tree/lib:1:2"))
        << threads;
    // The workspace holds both the link and its target: one search of it.
    EXPECT_THAT(Found(Call(*search, {{"path", "."}, {"query", "e=f"}})),
                ElementsAre("shared/lib.txt:1:1"))
        << threads;
  }
  // A file named directly is the file the caller asked for.
  EXPECT_THAT(Found(Call(*search_, {{"path", "tree/secret"}, {"query", "="}})),
              ElementsAre("tree/secret:1:2"));
}

// Searching on many threads gives what searching on one gives, over a tree
// with ignored and excluded parts, binary data, a line too long to read, a
// link, more files than are searched ahead, and limits that cut the result.
TEST_F(DiscoveryTest, SearchOnManyThreadsMatchesOneThread) {
  Write("t/.gitignore", "ignored/\n*.log\n");
  Write("t/src/a.txt", "needle one\nno\nNEEDLE two\nneedle needle three\n");
  Write("t/src/deep/b.txt", "Ünïcode NEEDLE\nplain\n");
  Write("t/ignored/c.txt", "needle ignored\n");
  Write("t/x.log", "needle log\n");
  // bin.dat mixes NUL bytes and bytes that are not valid UTF-8 with the needle; such lines are why
  // the comparison below uses content alone.
  Write("t/bin.dat", std::string("\0\x01\xffneedle\0\0", 11) + "\n\x80\x81 needle\n");
  // One line of 100 << 10 = 102400 bytes before the needle.
  Write("t/wide.txt", std::string(100 << 10, 'y') + " needle\n");
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "t/gen/f%03d.txt", i);
    Write(name, i % 3 == 0 ? "needle\nx\nNeedle\n" : "nothing here\n");
  }
  // Its target lies in the tree: searched there, not again through the link.
  ASSERT_EQ(::symlink("src/a.txt", P("t/a-link").c_str()), 0);
  // A line longer than a line may be ends its file's search; the next file goes on.
  Write("huge/a.txt", "needle before\n" + std::string(9 << 20, 'x') + "needle\nneedle after\n");
  Write("huge/b.txt", "needle\n");

  auto one = *NewSearchWithThreads(runtime_, 1);
  // The same search built with eight threads, compared to the one-thread build on each input.
  auto many = *NewSearchWithThreads(runtime_, 8);
  // The model's view of a result (binary lines are not the same map in Meta).
  auto content = [](tool::Tool& t, const Json& input) {
    auto r = Run(t, input);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? Content(*r) : Json();
  };
  const Json inputs[] = {
      {{"path", "t"}, {"query", "needle"}},
      {{"path", "t"}, {"query", "needle"}, {"limit", 200}},
      {{"path", "t"}, {"query", "needle"}, {"limit", 1}},
      {{"path", "t"}, {"query", "NEEDLE"}, {"case_sensitive", true}, {"limit", 7}},
      {{"path", "t"}, {"query", "needle"}, {"respect_gitignore", true}, {"limit", 200}},
      {{"path", "t"}, {"query", "needle"}, {"exclude", {"gen/f1*", "bin.dat"}}, {"limit", 200}},
      {{"path", "t/gen"}, {"query", "needle"}, {"limit", 200}},
      {{"path", "t"}, {"query", "absent text"}},
      {{"path", "huge"}, {"query", "needle"}},
  };
  for (const Json& input : inputs) {
    const Json single = content(*one, input);
    // Each input except the absent query must find something, so the comparison never passes
    // merely because both results are empty.
    EXPECT_EQ(single["count"] == 0, input["query"] == "absent text") << input.dump();
    EXPECT_EQ(content(*many, input), single) << input.dump();
  }
  // The walk's order and the cut, spelled out once.
  const Json cut = Call(*many, {{"path", "t/gen"}, {"query", "needle"}, {"limit", 3}});
  EXPECT_THAT(Found(cut),
              ElementsAre("t/gen/f000.txt:1:1", "t/gen/f000.txt:3:1", "t/gen/f003.txt:1:1"));
  EXPECT_EQ(cut["truncated"], true);
  // huge/a.txt reports only its first line: the oversized line ends that file's search, so the
  // hits after it are lost, and huge/b.txt is still searched.
  EXPECT_THAT(Found(Call(*many, {{"path", "huge"}, {"query", "needle"}})),
              ElementsAre("huge/a.txt:1:1", "huge/b.txt:1:1"));
}

TEST_F(DiscoveryTest, ListAndGlobStopAtTheirLimit) {
  // Walked before "a" holds more than the limit, yet first by path: the cut
  // keeps the first paths in byte order, not the first ones walked.
  for (std::size_t i = 0; i < kMaxGlobMatches; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "a/f%04zu", i);
    Write(name, "");
  }
  Write("a.d/f", "");
  const Json globbed = Call(*glob_, {{"pattern", "**/f*"}});
  ASSERT_EQ(globbed["matches"].size(), kMaxGlobMatches);
  EXPECT_EQ(globbed["count"], kMaxGlobMatches);
  EXPECT_EQ(globbed["matches"].front(), P("a.d/f"));
  EXPECT_EQ(globbed["matches"].back(), P("a/f0998"));
  EXPECT_EQ(globbed["truncated"], true);
  EXPECT_EQ(globbed["note"],
            "matches cut: the first 1000 of 1001 matches by path are shown; narrow the pattern "
            "or add exclude patterns for the rest");
  const Json whole = Call(*glob_, {{"pattern", "a/*"}});
  EXPECT_EQ(whole["count"], kMaxGlobMatches);
  EXPECT_FALSE(whole.contains("truncated")) << "a result at the limit is whole";
  EXPECT_FALSE(whole.contains("note"));

  const Json listed = Call(*list_, {{"path", "a"}});
  EXPECT_EQ(listed["count"], kMaxListEntries);
  EXPECT_FALSE(listed.contains("truncated"));
  // Adding g and 0 makes 1002 entries. "0" sorts before "f", while f0999 and g fall past the cut.
  Write("a/g", "");
  Write("a/0", "");
  const Json cut = Call(*list_, {{"path", "a"}});
  ASSERT_EQ(cut["entries"].size(), kMaxListEntries);
  EXPECT_EQ(cut["count"], kMaxListEntries);
  EXPECT_EQ(cut["entries"].front()["name"], "0");
  EXPECT_EQ(cut["entries"].back()["name"], "f0998");
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(cut["note"],
            "listing cut: the first 1000 of 1002 entries by name are shown; list a subdirectory "
            "or use GLOB with a narrower pattern for the rest");
}

TEST_F(DiscoveryTest, SearchLineNumbersAcrossReads) {
  // Longer than one read, with a line of other bytes than ASCII in the middle.
  std::string text;
  for (int i = 1; i <= 6000; ++i) {
    if (i == 3000) {
      text += "ünïcödé NEEDLE\n";
    } else if (i == 4321 || i == 5999) {
      text += "line " + std::to_string(i) + " needle\r\n";
    } else {
      text += "line " + std::to_string(i) + " filler filler filler\n";
    }
  }
  Write("big.txt", text + "tail needle");
  EXPECT_THAT(
      Found(Call(*search_, {{"path", "big.txt"}, {"query", "needle"}})),
      ElementsAre("big.txt:3000:13", "big.txt:4321:11", "big.txt:5999:11", "big.txt:6001:6"));
}

TEST(DiscoveryDefinitionsTest, Schemas) {
  // A host runtime rooted at "/" is used only to build the tools and read their definitions; no
  // tool is called with it.
  auto runtime = sandbox::host::New("/");
  ASSERT_TRUE(runtime);
  const tool::Definition list = (*NewList(*runtime))->Definition();
  EXPECT_EQ(list.Name, "LIST");
  // LIST declares no required arguments, since an omitted path lists the working directory.
  EXPECT_FALSE(list.InputSchema->contains("required"));
  const tool::Definition glob = (*NewGlob(*runtime))->Definition();
  EXPECT_EQ(glob.InputSchema->at("properties").at("exclude").at("items"),
            (Json{{"type", "string"}}));
  const tool::Definition search = (*NewSearch(*runtime))->Definition();
  EXPECT_EQ(search.Description, "Search text in one file or a directory tree.");
  EXPECT_EQ(search.InputSchema->at("required"), Json::array({"path", "query"}));
  // Each constructor rejects a null runtime with the same message.
  EXPECT_EQ(NewList(nullptr).error().Message(), "tool: sandbox runtime is required");
  EXPECT_EQ(NewGlob(nullptr).error().Message(), "tool: sandbox runtime is required");
  EXPECT_EQ(NewSearch(nullptr).error().Message(), "tool: sandbox runtime is required");
}

}  // namespace
}  // namespace nuvrel::sdk::tool::builtin::filesystem
