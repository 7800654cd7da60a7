/*
 * Checks the shared path, glob, exclusion and file-system helpers of the file tools against fixed
 * inputs. Two stubs stand in for the sandbox: DirsFS answers only its working and home
 * directories, and RecordingRuntime hands out preset file systems while recording the constraints
 * each FileSystemFor call was given. The pure helpers are driven by case tables, each failure
 * printing its input. The gitignore tests write real files into a temporary directory and read
 * them through a host file system built over that directory, so the stat checks and line-end
 * handling are exercised on disk.
 */
#include "sdk/tool/builtin/filesystem/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"
#include "sdk/sandbox/host/runtime.h"

namespace nuvrel::sdk::tool::builtin::filesystem {
namespace {

using base::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Working and home directories as given; nothing else is used.
class DirsFS final : public sandbox::FileSystem {
 public:
  // Both directories are Results, so a test can make either lookup fail and, through distinct
  // messages, tell which one an input reached.
  DirsFS(base::Result<std::string> wd, base::Result<std::string> home)
      : wd_(std::move(wd)), home_(std::move(home)) {}
  base::Result<std::string> Getwd() override { return wd_; }
  base::Result<std::string> UserHomeDir() override { return home_; }
  base::Result<std::vector<std::string>> Glob(const std::string&) override { return Unused(); }
  base::Result<std::unique_ptr<sandbox::File>> Open(const std::string&) override {
    return Unused();
  }
  base::Result<std::vector<sandbox::DirEntry>> ReadDir(const std::string&) override {
    return Unused();
  }
  base::Result<std::string> ReadFile(const std::string&) override { return Unused(); }
  base::Result<base::FileInfo> Stat(const std::string&) override { return Unused(); }
  base::Status WalkDir(const std::string&, const base::WalkFunc&) override { return Unused(); }
  base::Status WriteFile(const std::string&, const std::string&, mode_t) override {
    return Unused();
  }

 private:
  // Every member other than the two directory lookups answers this error, so a helper that strays
  // into them yields "unused" rather than a plausible value.
  static std::unexpected<base::Error> Unused() {
    return std::unexpected(base::Error::New("unused"));
  }
  base::Result<std::string> wd_;
  base::Result<std::string> home_;
};

// Records the constraints it is asked for; hands out `for_constraints` from
// FileSystemFor and `fallback` from FileSystem.
class RecordingRuntime final : public sandbox::Runtime {
 public:
  // Each FileSystemFor call appends here; the tests read back() to see what the latest call asked
  // for.
  std::vector<sandbox::Constraints> asked;
  std::shared_ptr<sandbox::FileSystem> for_constraints;
  std::shared_ptr<sandbox::FileSystem> fallback;

  base::Status Close() override { return base::Ok(); }
  sandbox::Descriptor Describe() override { return {}; }
  std::shared_ptr<sandbox::FileSystem> FileSystem() override { return fallback; }
  std::shared_ptr<sandbox::FileSystem> FileSystemFor(const sandbox::Constraints& c) override {
    asked.push_back(c);
    return for_constraints;
  }
  base::Result<std::shared_ptr<sandbox::Session>> OpenSession(const std::string&) override {
    return std::unexpected(base::Error::New("unused"));
  }
  base::Result<std::shared_ptr<sandbox::Session>> OpenSessionRef(
      const sandbox::SessionRef&) override {
    return std::unexpected(base::Error::New("unused"));
  }
  sandbox::CommandOutcome Run(const base::Context&, const sandbox::CommandRequest&) override {
    return {};
  }
  base::Result<std::shared_ptr<sandbox::Session>> Start(const base::Context&,
                                                        const sandbox::CommandRequest&) override {
    return std::unexpected(base::Error::New("unused"));
  }
  sandbox::Status Status() override { return {}; }
  std::vector<sandbox::Backend> SupportedBackends() override { return {}; }
};

// Both stubs share one home directory and differ in working directory, so the pointer returned
// shows which of the runtime's two accessors answered.
TEST(FileSystemFromRuntimeTest, ConstraintsFromTheCallMetadata) {
  auto checked = std::make_shared<DirsFS>(std::string("/checked"), std::string("/h"));
  auto plain = std::make_shared<DirsFS>(std::string("/plain"), std::string("/h"));
  auto runtime = std::make_shared<RecordingRuntime>();
  runtime->for_constraints = checked;
  runtime->fallback = plain;

  EXPECT_EQ(fileSystemFromRuntime(nullptr, {}), nullptr);
  EXPECT_EQ(
      fileSystemFromRuntime(runtime, Json{{"sandbox_constraints",
                                           {{"route", " sandbox "}, {"permission", "read_only"}}}}),
      checked);
  // The route in the metadata is " sandbox " but arrives as "sandbox": the constraint values are
  // trimmed on the way in.
  EXPECT_EQ(runtime->asked.back(),
            (sandbox::Constraints{.Route = "sandbox", .Permission = "read_only"}));
  // Unusable or missing constraints are empty ones; the call goes on.
  for (const Json& meta : {Json{{"sandbox_constraints", 7}}, Json{{"other", 1}}, Json()}) {
    // A number under the key, an unrelated key and null metadata all still reach FileSystemFor,
    // each time with default constraints.
    EXPECT_EQ(fileSystemFromRuntime(runtime, meta), checked) << meta.dump();
    EXPECT_EQ(runtime->asked.back(), sandbox::Constraints{});
  }
  // A runtime that gives no file system for constraints: its default one.
  runtime->for_constraints = nullptr;
  // Only when FileSystemFor yields null does the runtime's default file system come back.
  EXPECT_EQ(fileSystemFromRuntime(runtime, {}), plain);
}

// "~" alone and "~user/x" are not expanded: only a leading "~/" uses the home directory, so both
// are joined to the working directory "/w". "../.." from "/w" stops at "/", since cleaning cannot
// climb above the root.
TEST(NormalizePathWithFSTest, Cases) {
  DirsFS fs(std::string("/w"), std::string("/home/u"));
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  ./a/../b/  ", "/w/b"},
      {"~/x", "/home/u/x"},
      {"~/", "/home/u"},
      {"/tmp//y/.", "/tmp/y"},
      {"~", "/w/~"},
      {"~user/x", "/w/~user/x"},
      {"../..", "/"},
      {"/", "/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalizePathWithFS(&fs, c.in).value_or("?"), c.want) << c.in;

  EXPECT_EQ(normalizePathWithFS(nullptr, "a").error().Message(), "tool: filesystem is required");
  EXPECT_EQ(normalizePathWithFS(&fs, " \t").error().Message(), "tool: empty path");
  // Each kind of path needs only its own lookup: a relative one fails with the working directory's
  // error, "~/a" with the home's, and "/abs" succeeds although both lookups fail.
  DirsFS broken(std::unexpected(base::Error::New("no wd")),
                std::unexpected(base::Error::New("no home")));
  EXPECT_EQ(normalizePathWithFS(&broken, "a").error().Message(), "no wd");
  EXPECT_EQ(normalizePathWithFS(&broken, "~/a").error().Message(), "no home");
  EXPECT_EQ(normalizePathWithFS(&broken, "/abs").value_or(""), "/abs");
  // walkDir shares the missing-file-system message with normalizePathWithFS.
  EXPECT_EQ(walkDir(nullptr, "/", {}).error().Message(), "tool: filesystem is required");
}

// "list" shows both rules at once: " a " is trimmed and "" is dropped, leaving two elements.
TEST(ParseStringSliceArgTest, Cases) {
  const Json args = {{"list", {" a ", "", "b"}},
                     {"mixed", Json::array({"a", 1})},
                     {"text", "a"},
                     {"number", 3},
                     {"object", Json::object()},
                     {"null", nullptr},
                     {"empty", Json::array()}};
  EXPECT_THAT(parseStringSliceArg(args, "list").value(), ElementsAre("a", "b"));
  for (const char* key : {"missing", "null", "empty"}) {
    auto got = parseStringSliceArg(args, key);
    ASSERT_TRUE(got) << key;
    EXPECT_THAT(*got, IsEmpty());
  }
  // Arguments that are null rather than an object are read as having no such key, so the result is
  // empty, not an error.
  EXPECT_THAT(parseStringSliceArg(Json(), "list").value(), IsEmpty());
  // One non-text element, as in "mixed", fails the whole argument; nothing is kept from the rest.
  for (const char* key : {"mixed", "text", "number", "object"}) {
    auto got = parseStringSliceArg(args, key);
    ASSERT_FALSE(got) << key;
    EXPECT_EQ(got.error().Message(),
              std::string("tool: arg \"") + key + "\" must be an array of strings");
  }
}

// "../x" keeps its leading ".." because a relative path cannot be cleaned above its start; ".",
// "./", "/" and blanks all come out empty.
TEST(NormalizeRelativeMatchPathTest, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {".", ""},       {"./", ""},           {"/", ""},        {"  ", ""}, {"./a/b/", "a/b"},
      {"/a/b", "a/b"}, {"a//b/../c", "a/c"}, {"../x", "../x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeRelativeMatchPath(in), want) << in;
}

TEST(PathGlobMatchTest, Cases) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"**/*.go", "app.go", true},
      {"**/*.go", "a/b/c.go", true},
      {"**/*.go", "a/b/c.go.txt", false},
      {"src/**", "src", true},
      {"src/**", "src/a/b", true},
      {"src/**", "srcx/a", false},
      {"*.go", "a/b.go", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"**", "", true},
      {"", "", true},
      {"", "a", false},
      {"a**b", "axxb", true},  // inside a segment ** is *
      {"a**b", "ax/xb", false},
      {"?", "é", true},  // code points, not bytes
      {"??", "é", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"[\\]]", "]", true},
      // Malformed patterns match nothing, not even themselves.
      {"a[", "a[", false},
      {"a[", "ab", false},
      {"[]", "[]", false},
      {"a\\", "a\\", false},
      {"[z-", "z", false},
      {"./a/b/", "a/b", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathGlobMatch(c.pattern, c.path), c.want) << c.pattern << " vs " << c.path;
  }
  // Many globstars stay cheap.
  EXPECT_FALSE(pathGlobMatch("**/**/**/**/**/**/**/**/x", "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/y"));
}

// Relative patterns split the same way: "*.go" gives root "." because its first element is already
// a wildcard, while "a/[bc]/d" keeps "a". The "/w//src/../lib" root is cleaned to "/w/lib" before
// the cut.
TEST(SplitAbsoluteGlobPatternTest, Cases) {
  struct Case {
    const char* in;
    const char* root;
    const char* rest;
  };
  const Case cases[] = {
      {"/w/src/*/x.go", "/w/src", "*/x.go"},
      {"/*.md", "/", "*.md"},
      {"/w/a.go", "/w/a.go", ""},
      {"/w//src/../lib/**/*.h", "/w/lib", "**/*.h"},
      {"*.go", ".", "*.go"},
      {"a/[bc]/d", "a", "[bc]/d"},
  };
  for (const Case& c : cases) {
    const auto [root, rest] = splitAbsoluteGlobPattern(c.in);
    EXPECT_EQ(root, c.root) << c.in;
    EXPECT_EQ(rest, c.rest) << c.in;
  }
}

class GitignoreTest : public base::testing_fs::TempDirTest {
 protected:
  // The base SetUp runs first so that dir_ is ready before the host file system is built over it.
  void SetUp() override {
    TempDirTest::SetUp();
    fs_ = sandbox::host::NewFileSystem(dir_);
  }
  std::shared_ptr<sandbox::FileSystem> fs_;
};

TEST_F(GitignoreTest, RulesAndVerdicts) {
  // The file mixes "\r\n", "\n" and a lone "\r" as line ends. The expected rules show a comment
  // line and blank lines dropped and the blanks around "!keep.log" and "docs/tmp" trimmed. A
  // pattern without an inner slash becomes recursive, a leading "/" or an inner slash anchors it
  // to the base, and "build/" sets dirOnly.
  ASSERT_TRUE(base::WriteFile(P(".gitignore"),
                              "# c\r\nbuild/\r\n*.log\n!keep.log  \r/out\n\n  docs/tmp\n", 0644));
  const std::vector<pathExcludeRule> rules = gitignoreExcludePatterns(fs_.get(), dir_);
  EXPECT_THAT(
      rules,
      ElementsAre(pathExcludeRule{.pattern = "build", .recursive = true, .dirOnly = true},
                  pathExcludeRule{.pattern = "*.log", .recursive = true},
                  pathExcludeRule{.pattern = "keep.log", .negated = true, .recursive = true},
                  pathExcludeRule{.pattern = "out"}, pathExcludeRule{.pattern = "docs/tmp"}));
  struct Case {
    const char* rel;
    bool is_dir;
    bool excluded;
  };
  // "sub/out" and "x/docs/tmp" stay included because their rules are anchored. "a/keep.log" is
  // matched by both "*.log" and the later "!keep.log"; the last match decides.
  const Case cases[] = {
      {"x/build/y.txt", false, true},  // a directory segment matches
      {"build", true, true},
      {"build", false, true},  // a file named build too
      {"a/b.log", false, true},
      {"a/keep.log", false, false},  // the later negated rule wins
      {"out", true, true},
      {"sub/out", true, false},
      {"docs/tmp", true, true},
      {"x/docs/tmp", true, false},
      {"src/main.go", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shouldExcludePath(dir_, P(c.rel), c.is_dir, rules), c.excluded) << c.rel;
  }
  // An empty rule list excludes nothing, whatever the path.
  EXPECT_FALSE(shouldExcludePath(dir_, P("x"), false, {}));
  // Without a base the target itself is matched.
  EXPECT_TRUE(shouldExcludePath("", "a/b.log", false, rules));
}

TEST_F(GitignoreTest, EscapesAndExcludeArgument) {
  // A leading backslash makes "#" and "!" literal, so neither line is read as a comment or a
  // negation; "\!bang" has no inner slash and so also matches under "sub/".
  ASSERT_TRUE(base::WriteFile(P(".gitignore"), "\\#hash\n\\!bang\n", 0644));
  const auto rules = gitignoreExcludePatterns(fs_.get(), dir_);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_TRUE(shouldExcludePath(dir_, P("#hash"), false, rules));
  EXPECT_TRUE(shouldExcludePath(dir_, P("sub/!bang"), false, rules));

  // The exclude argument's patterns match from the base only, unless led by "**/".
  const auto plain = excludeRulesFromPatterns({" build ", "", "./"});
  EXPECT_THAT(plain, ElementsAre(pathExcludeRule{.pattern = "build"}));
  EXPECT_TRUE(shouldExcludePath(dir_, P("build"), true, plain));
  EXPECT_FALSE(shouldExcludePath(dir_, P("src/build"), true, plain));
  EXPECT_TRUE(
      shouldExcludePath(dir_, P("src/build"), true, excludeRulesFromPatterns({"**/build"})));
}

// A null file system, a blank directory and an absent ".gitignore" each give no rules.
TEST_F(GitignoreTest, NothingToReadGivesNoRules) {
  EXPECT_THAT(gitignoreExcludePatterns(fs_.get(), dir_), IsEmpty());
  EXPECT_THAT(gitignoreExcludePatterns(nullptr, dir_), IsEmpty());
  EXPECT_THAT(gitignoreExcludePatterns(fs_.get(), " "), IsEmpty());
  // Neither a FIFO (which must never block the call) nor a directory is read.
  ASSERT_EQ(::mkfifo(P(".gitignore").c_str(), 0644), 0);
  EXPECT_THAT(gitignoreExcludePatterns(fs_.get(), dir_), IsEmpty());
  ASSERT_TRUE(base::Remove(P(".gitignore")));
  ASSERT_TRUE(base::Mkdir(P(".gitignore"), 0755));
  EXPECT_THAT(gitignoreExcludePatterns(fs_.get(), dir_), IsEmpty());
}

TEST(RelativePathTest, Cases) {
  struct Case {
    const char* base;
    const char* target;
    std::optional<std::string> want;
  };
  // "/w" against "/wx" gives "../wx": the shared prefix is counted in whole segments, not bytes.
  // Equal paths give ".", two relative paths work, and an absolute base with a relative target
  // gives nothing.
  const Case cases[] = {
      {"/", "/a/b", "a/b"},   {"/w", "/w/x/y", "x/y"}, {"/w", "/wx", "../wx"},
      {"/w/", "/w/x", "x"},   {"/w", "/w", "."},       {"/w", "rel", std::nullopt},
      {"a/b", "a/c", "../c"},
  };
  for (const Case& c : cases) EXPECT_EQ(relativePath(c.base, c.target), c.want) << c.target;
}

// Only segments before the last count as directories, so a pattern matching the final segment
// alone gives false.
TEST(PathHasMatchingDirSegmentTest, Cases) {
  EXPECT_TRUE(pathHasMatchingDirSegment("a/node_modules/x.js", "node_*"));
  EXPECT_FALSE(pathHasMatchingDirSegment("a/node_modules", "node_*"))
      << "the last segment is not a directory of it";
  EXPECT_FALSE(pathHasMatchingDirSegment("node_modules", "node_*"));
  EXPECT_FALSE(pathHasMatchingDirSegment("", "x"));
}

}  // namespace
}  // namespace nuvrel::sdk::tool::builtin::filesystem
