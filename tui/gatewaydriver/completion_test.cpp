/*
 * Tests the completion rules one by one, then the workspace walk against real temporary trees,
 * then the driver's four completion sources on fake stacks. Most checks compare only row Values
 * through valuesOf; some compare whole rows to pin Display, Detail and Path. Tests whose outcome
 * depends on timing retry through WaitUntil, since a busy machine can reach the walk's deadline
 * early. ScopedEnv sets HOME or PWD for one scope.
 */
#include "tui/gatewaydriver/completion.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"
#include "base/testing/deadline.h"
#include "base/testing/temp_dir.h"
#include "base/text/path.h"
#include "tui/gatewaydriver/driver_fakes_test.h"
#include "tui/gatewaydriver/text_fields.h"
#include "tui/gatewaydriver/whole_walk_test.h"

namespace nuvrel::tui::gatewaydriver {
namespace {

using base::testing_fs::ScopedEnv;

// Creates the parent directories first, so a nested path is written in one call; the body defaults
// to "x".
void writeFile(const std::string& path, const std::string& body = "x") {
  ASSERT_TRUE(base::MkdirAll(base::path::Dir(path), 0755)) << path;
  ASSERT_TRUE(base::WriteFile(path, body, 0644)) << path;
}

// Only the Values, in order: what a menu would insert.
std::vector<std::string> valuesOf(const std::vector<driver::CompletionCandidate>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.Value);
  return out;
}

// ---------------------------------------------------------------------------
// Shared rules

TEST(CompletionRules, LimitAndSmallTextHelpers) {
  // Below 1 gives the default 8, above 50 gives 50, values in between stay.
  for (const auto& [given, want] :
       std::vector<std::pair<int, int>>{{-1, 8}, {0, 8}, {1, 1}, {50, 50}, {51, 50}, {500, 50}}) {
    EXPECT_EQ(normalizeCompletionLimit(given), want) << given;
  }
  EXPECT_EQ(compactNonEmpty({" a ", "", "  ", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(hasSlashArgPrefix("", {}));
  EXPECT_TRUE(hasSlashArgPrefix("al", {"", " Alice "}));
  EXPECT_FALSE(hasSlashArgPrefix("li", {"alice"}));
  EXPECT_FALSE(hasSlashArgPrefix(" al", {"alice"}));  // the query is taken as given
  EXPECT_EQ(firstNonBlank({" ", "\t", " x "}), "x");
  // menuText drops the escape sequences, turns the newline into a space and the tab into four
  // spaces.
  EXPECT_EQ(menuText("a\x1b[31mred\x1b[0m\nline\ttab"), "ared line    tab");
  // menuDetail trims each part, drops those left empty, here the screen-clear sequence and "", and
  // joins the rest with " · ".
  EXPECT_EQ(menuDetail({" desc\n", "\x1b[2J", "", "skills/x/SKILL.md"}),
            "desc · skills/x/SKILL.md");
}

TEST(CompletionRules, FuzzyMatchScore) {
  struct Case {
    std::string query;
    std::vector<std::string_view> fields;
    std::optional<int> want;
  };
  // Worked scores: "me" at byte 4 of "readme.md" gives 14; "pgo" at byte 3 of "my-pgo.txt" gives
  // 13; in "parse.go" it is only a subsequence with the 5 bytes "arse." passed over, 105; in
  // "café.txt" the 2 bytes "af" lie before é, 102.
  const std::vector<Case> cases = {
      {"", {}, 0},
      {"  ", {"anything"}, 0},
      {"READ", {"readme.md"}, 0},
      {"me", {"readme.md"}, 14},
      {"pgo", {"parse.go"}, 105},
      {"pgo", {"my-pgo.txt"}, 13},
      {"pgo", {"parse.go", "pgo/parse.go"}, 0},  // the best field
      {"pgo", {"", "  "}, std::nullopt},
      {"xyz", {"parse.go"}, std::nullopt},
      // Letters beyond ASCII compare as whole letters; gaps count bytes.
      {"cé", {"café.txt"}, 102},
      {"CÉ", {"Café.txt"}, 102},
      {"cé", {"crêpe.txt"}, std::nullopt},
      {"é", {"e\xcc\x81"}, std::nullopt},  // a decomposed é is another letter
      {"ét", {"été.md"}, 0},
      {"ü", {"\xc3"}, std::nullopt},  // a stray lead byte is no letter
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fuzzyMatchScore(c.query, c.fields), c.want) << c.query;
  }
}

// Score 0 first; among score 1 "B" is shortest, and "bb", "Bb", "bB" tie on length and lower-cased
// name, so they keep their input order; "a" at score 2 comes last though it is shortest.
TEST(CompletionRules, SortIsStableByScoreLengthAndName) {
  auto row = [](std::string display, int score) {
    return scoredCompletion{{.Value = display + "-v", .Display = display}, score};
  };
  std::vector<scoredCompletion> rows = {row("bb", 1),  row("a", 2),  row("B", 1),
                                        row("ccc", 0), row("Bb", 1), row("bB", 1)};
  EXPECT_EQ(valuesOf(sortAndTrimCandidates(rows, 10)),
            (std::vector<std::string>{"ccc-v", "B-v", "bb-v", "Bb-v", "bB-v", "a-v"}));
  // Limit 2 keeps the first two of that order; limit 0 keeps none.
  EXPECT_EQ(valuesOf(sortAndTrimCandidates(rows, 2)), (std::vector<std::string>{"ccc-v", "B-v"}));
  EXPECT_TRUE(sortAndTrimCandidates(rows, 0).empty());
}

TEST(CompletionRules, QueryTrimmingAndSplitting) {
  // One leading "./" is dropped, a lone "." becomes empty, and ".." is left for walkRootForQuery
  // to refuse.
  const std::vector<std::pair<std::string, std::string>> trims = {
      {"  ./src ", "src"}, {"./", ""},   {".", ""},      {" . ", ""},
      {"././a", "./a"},    {"..", ".."}, {"a/b", "a/b"},
  };
  for (const auto& [query, want] : trims) EXPECT_EQ(trimCompletionQuery(query), want) << query;

  using Split = std::pair<std::string, std::string>;
  // Inner double slashes stay in the directory part; a trailing slash leaves an empty last
  // element.
  const std::vector<std::pair<std::string, Split>> splits = {
      {"app", {"", "app"}},     {"src/app", {"src", "app"}}, {"a/b/c", {"a/b", "c"}},
      {"/a//b/", {"a//b", ""}}, {"//x", {"", "x"}},
  };
  for (const auto& [query, want] : splits) EXPECT_EQ(pathSplitForQuery(query), want) << query;

  // Names match trimmed and in any case, but only whole: "builds" is not skipped.
  EXPECT_TRUE(shouldIgnoreCompletionDir(" Node_Modules "));
  EXPECT_TRUE(shouldIgnoreCompletionDir("BUILD"));
  EXPECT_TRUE(shouldIgnoreCompletionDir(".git"));
  EXPECT_FALSE(shouldIgnoreCompletionDir("builds"));
  EXPECT_FALSE(shouldIgnoreCompletionDir("src"));
}

TEST(CompletionRules, WalkRootForQuery) {
  base::testkit::TempDir dir;
  writeFile(dir.Join("ws/src/app.ts"));
  writeFile(dir.Join("outside/secret.txt"));
  // ws/link points outside the workspace, to show a link is not taken as a directory to walk into.
  ASSERT_EQ(::symlink(dir.Join("outside").c_str(), dir.Join("ws/link").c_str()), 0);
  const std::string ws = dir.Join("ws");
  struct Case {
    std::string query;
    std::optional<walkTarget> want;
  };
  // A real directory part below the root starts the walk there with the last element; "sr/ap"
  // names no directory and keeps the whole query; anything resolving outside the root, or ending
  // in "..", gives nothing.
  const std::vector<Case> cases = {
      {"", walkTarget{ws, ""}},
      {"./", walkTarget{ws, ""}},
      {"app", walkTarget{ws, "app"}},
      {"src/ap", walkTarget{ws + "/src", "ap"}},
      {"src\\ap", walkTarget{ws + "/src", "ap"}},
      {"/src/", walkTarget{ws, "src"}},  // the trailing "/" goes: src is searched for
      {"sr/ap", walkTarget{ws, "sr/ap"}},
      {"src/../src/a", walkTarget{ws + "/src", "a"}},
      {"link/sec", walkTarget{ws, "link/sec"}},  // a link is not walked into
      {"../outside/s", std::nullopt},
      {"src/../../x", std::nullopt},
      {"../", std::nullopt},
      {"..", std::nullopt},
      {"src/..", std::nullopt},
  };
  for (const Case& c : cases) {
    // The root is passed with blanks and a trailing slash to show it is cleaned before use.
    EXPECT_EQ(walkRootForQuery("  " + ws + "/ ", c.query), c.want) << c.query;
  }
}

TEST(CompletionRules, DisplayPaths) {
  struct Case {
    std::string root, path;
    bool dir;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/w", "/w/src/app.ts", false, "src/app.ts"},
      {"/w", "/w/src", true, "src/"},
      {"/w", "/w", true, ""},
      {"/w", "/w/ a.txt", false, " a.txt"},  // a name's own blanks are kept
      {"rel", "/abs/x", false, "/abs/x"},    // no relative form
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relativeDisplayPath(c.root, c.path, c.dir), c.want) << c.path;
  }

  // HOME has a trailing slash to show it is cleaned; "/home/meta/x" shares the text "/home/me" but
  // is not under it, so it stays whole.
  ScopedEnv home("HOME", "/home/me/");
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> hints = {
      {{"/work/ws", "/work/ws/skills/a/SKILL.md"}, "skills/a/SKILL.md"},
      {{"/work/ws", "/home/me/.agents/skills/a/SKILL.md"}, "~/.agents/skills/a/SKILL.md"},
      {{"", "/home/me"}, "~"},
      {{"/work/ws", "/home/meta/x"}, "/home/meta/x"},
      {{"/work/ws", "  /opt/x  "}, "/opt/x"},
      {{"/work/ws", "   "}, ""},
  };
  for (const auto& [in, want] : hints) {
    EXPECT_EQ(displayPathHint(in.first, in.second), want) << in.second;
  }
  // With HOME blank no "~" form is made.
  ScopedEnv no_home("HOME", "");
  EXPECT_EQ(displayPathHint("/work/ws", "/home/me/x"), "/home/me/x");
}

// ---------------------------------------------------------------------------
// The workspace walk

class WorkspaceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tree mixes a case twin of README.md, a file "build" beside directories BUILD and
    // Node_Modules that are skipped, files at depth 5 and 6, names beyond ASCII, names with an
    // escape sequence and a newline.
    for (const char* f :
         {"README.md", "Readme.md", "docs/readme-old.txt", "parse.go", "pgo-tools", "my-pgo.txt",
          "build", "BUILD/out.txt", "Node_Modules/pkg.js", "src/app.ts",
          "deep1/deep2/deep3/deep4/five.txt", "deep1/deep2/deep3/deep4/deep5/six.txt", "café.txt",
          "crêpe.txt", "\x1b[31mzap.txt", "two\nlines.txt"}) {
      writeFile(dir_.Join(f));
    }
    // ".." from the temporary directory puts this file outside the workspace.
    writeFile(dir_.Join("../outside-of-ws/secret.txt"));
  }
  std::string root() const { return dir_.path(); }

  base::testkit::TempDir dir_;
};

TEST_F(WorkspaceFiles, RanksAndBoundsTheRows) {
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // For "pgo": pgo-tools is a prefix at depth 1 (0 + 1), my-pgo.txt a substring at byte 3 (13 +
  // 1), parse.go a subsequence (105 + 1). "pkg" and "out" find nothing since their directories are
  // skipped; "six" lies at depth 6; the deep5 directory at depth 5 is listed though not read.
  const std::vector<Case> cases = {
      // A prefix at level 1 before a name prefix at level 2; Readme.md is
      // README.md again.
      {"README", {"README.md", "docs/readme-old.txt"}},
      {"pgo", {"pgo-tools", "my-pgo.txt", "parse.go"}},
      {"build", {"build"}},
      {"pkg", {}},
      {"out", {}},
      {"five", {"deep1/deep2/deep3/deep4/five.txt"}},
      {"six", {}},
      {"deep5", {"deep1/deep2/deep3/deep4/deep5/"}},
      {"sr/ap", {"src/app.ts"}},
      {"src/ap", {"src/app.ts"}},
      {"./src/ap", {"src/app.ts"}},
      {"cé", {"café.txt"}},
      {"../", {}},
      {"../outside-of-ws/s", {}},
  };
  for (const Case& c : cases) {
    // Blanks around the root are trimmed by the walk.
    auto rows = completeWholeWorkspace(base::Context(), "  " + root() + " ", c.query, 8);
    ASSERT_TRUE(rows) << c.query << ": " << errText(rows);
    EXPECT_EQ(valuesOf(*rows), c.want) << c.query;
  }
}

TEST_F(WorkspaceFiles, RowsCarryPathsAndKindsAndShowCleanNames) {
  // Value keeps the slash after a directory; Path is the full path without it.
  auto rows = completeWholeWorkspace(base::Context(), root(), "deep4", 8);
  ASSERT_TRUE(rows) << errText(rows);
  ASSERT_FALSE(rows->empty());
  EXPECT_EQ((*rows)[0], (driver::CompletionCandidate{
                            .Value = "deep1/deep2/deep3/deep4/",
                            .Display = "deep1/deep2/deep3/deep4/",
                            .Detail = "directory",
                            .Path = dir_.Join("deep1/deep2/deep3/deep4"),
                        }));

  // The raw name, escape included, stays in Value; Display shows it cleaned.
  rows = completeWholeWorkspace(base::Context(), root(), "zap", 8);
  ASSERT_TRUE(rows) << errText(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], (driver::CompletionCandidate{.Value = "\x1b[31mzap.txt",
                                                     .Display = "zap.txt",
                                                     .Detail = "file",
                                                     .Path = dir_.Join("\x1b[31mzap.txt")}));
  rows = completeWholeWorkspace(base::Context(), root(), "lines", 8);
  ASSERT_TRUE(rows) << errText(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Value, "two\nlines.txt");
  EXPECT_EQ((*rows)[0].Display, "two lines.txt");
}

TEST_F(WorkspaceFiles, EmptyQueriesListByDepthThenLength) {
  auto all = completeWholeWorkspace(base::Context(), root(), "", 8);
  ASSERT_TRUE(all) << errText(all);
  // Every entry scores 0 plus depth. Display byte lengths: src/ 4, build and docs/ 5 (by name),
  // deep1/ 6, zap.txt shown as 7, parse.go 8, then café.txt, pgo-tools and README.md at 9, of
  // which the first two fit.
  ASSERT_EQ(all->size(), 8u);
  // Level 1 only, shortest first, names compared without case.
  EXPECT_EQ(valuesOf(*all),
            (std::vector<std::string>{"src/", "build", "docs/", "deep1/", "\x1b[31mzap.txt",
                                      "parse.go", "café.txt", "pgo-tools"}));
  // Each of these reduces to the empty query, so the same rows must come back.
  for (const char* same : {".", "./", "  ", "/"}) {
    auto rows = completeWholeWorkspace(base::Context(), root(), same, 8);
    ASSERT_TRUE(rows) << same;
    EXPECT_EQ(*rows, *all) << same;
  }
}

TEST(CompleteWorkspaceFiles, NoRootOrNoTreeGivesNoRows) {
  // Blank roots return early; a root that does not exist also gives no rows rather than an error.
  for (const std::string root : {"", "   ", "/nonexistent/for/sure"}) {
    auto rows = completeWholeWorkspace(base::Context(), root, "a", 8);
    ASSERT_TRUE(rows) << root << ": " << errText(rows);
    EXPECT_TRUE(rows->empty()) << root;
  }
}

TEST(CompleteWorkspaceFiles, LinksAreListedNotFollowed) {
  base::testkit::TempDir dir;
  writeFile(dir.Join("elsewhere/secret.txt"));
  writeFile(dir.Join("ws/a.txt"));
  // ws/out links to a directory outside: its contents are never offered, "out/sec" falls back to
  // matching from the root, and the link is listed without a trailing slash.
  ASSERT_EQ(::symlink(dir.Join("elsewhere").c_str(), dir.Join("ws/out").c_str()), 0);
  for (const auto& [query, want] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"secret", {}}, {"out/sec", {}}, {"out", {"out"}}}) {
    auto rows = completeWholeWorkspace(base::Context(), dir.Join("ws"), query, 8);
    ASSERT_TRUE(rows) << errText(rows);
    EXPECT_EQ(valuesOf(*rows), want) << query;
  }
}

TEST(CompleteWorkspaceFiles, AWorkspaceReachedThroughALinkIsWalked) {
  base::testkit::TempDir dir;
  writeFile(dir.Join("real/src/app.ts"));
  // The workspace itself is a link: the start is read through it, and Path keeps the link's
  // spelling.
  ASSERT_EQ(::symlink(dir.Join("real").c_str(), dir.Join("ws").c_str()), 0);
  for (const std::string query : {"app", "src/ap"}) {
    auto rows = completeWholeWorkspace(base::Context(), dir.Join("ws"), query, 8);
    ASSERT_TRUE(rows) << errText(rows);
    ASSERT_EQ(rows->size(), 1u) << query;
    EXPECT_EQ((*rows)[0].Value, "src/app.ts") << query;
    EXPECT_EQ((*rows)[0].Path, dir.Join("ws/src/app.ts")) << query;
  }
}

TEST(CompleteWorkspaceFiles, CollectsFourTimesTheLimitAndReturnsTheLimit) {
  base::testkit::TempDir dir;
  // Walked in name order, the names grow shorter (better) as the walk goes.
  for (int i = 0; i < 30; ++i) {
    // Name i is a letter plus 40 - i x's, so a is 41 bytes and h 34.
    writeFile(dir.Join(std::string(1, static_cast<char>('a' + i)) + std::string(40 - i, 'x')));
  }
  // Limit 2: the walk stops after 8 rows, a to h, and the best two of those
  // come back, not the best of the whole tree.
  auto rows = completeWholeWorkspace(base::Context(), dir.path(), "", 2);
  ASSERT_TRUE(rows) << errText(rows);
  // All score 1 at depth 1, so only length orders the eight collected: h (34 bytes), then g (35).
  EXPECT_EQ(valuesOf(*rows),
            (std::vector<std::string>{"h" + std::string(33, 'x'), "g" + std::string(34, 'x')}));
}

TEST(CompleteWorkspaceFiles, ADeadlineEndsTheWalkWithTheRowsSoFarSorted) {
  base::testkit::TempDir dir;
  for (const char* f : {"dir/x", "e", "f", "g"}) writeFile(dir.Join(f));
  // calls counts hook calls; budget records the time left at the first one.
  int calls = 0;
  std::optional<std::chrono::nanoseconds> budget;
  auto stall = [&](const base::Context& walk_ctx) {
    if (++calls == 1 && walk_ctx.Deadline()) {
      budget = *walk_ctx.Deadline() - std::chrono::steady_clock::now();
    }
    // Root, dir, dir/x, e: then the walk waits out its deadline at f.
    if (calls == 5) walk_ctx.Wait();
  };
  base::Result<std::vector<driver::CompletionCandidate>> rows;
  // A busy machine may meet the deadline before f: the walk is tried again.
  base::testkit::WaitUntil([&] {
    calls = 0;
    budget.reset();
    // The rows at the stop are dir/ and e at depth 1 and dir/x at depth 2; e is shorter than dir/,
    // giving e, dir/, dir/x.
    rows = completeWorkspaceFiles(base::Context(), dir.path(), "", 8, stall);
    // Fewer than five calls means the deadline came before f, so the walk runs again.
    return calls >= 5;
  });
  ASSERT_TRUE(rows) << errText(rows);
  EXPECT_EQ(valuesOf(*rows), (std::vector<std::string>{"e", "dir/", "dir/x"}));
  // Exactly five: the entry f meets the passed deadline, ends the walk, and nothing further is
  // visited.
  EXPECT_EQ(calls, 5);
  ASSERT_TRUE(budget);
  EXPECT_LE(*budget, kFileCompletionBudget);

  // A caller that has gone already gets nothing, and no error.
  auto [gone, cancel] = base::WithCancel(base::Context());
  cancel();
  // The walk's context is done from the first entry, so the walk stops before any row and the stop
  // error is swallowed.
  rows = completeWorkspaceFiles(gone, dir.path(), "", 8);
  ASSERT_TRUE(rows) << errText(rows);
  EXPECT_TRUE(rows->empty());
}

// ---------------------------------------------------------------------------
// The driver's sources

TEST(GatewayDriverCompletion, FilesOfTheWorkspaceWithTheLimitRule) {
  base::testkit::TempDir dir;
  // 60 files all match "file" and stay below the 4 x 50 cap, so even the largest limit can be
  // filled.
  for (int i = 0; i < 60; ++i) writeFile(dir.Join("file" + std::to_string(100 + i)));
  recordingStack stack;
  stack.table->Workspace.CWD = " " + dir.path() + " ";
  auto driver = stack.driver();
  for (const auto& [limit, want] :
       std::vector<std::pair<int, std::size_t>>{{0, 8}, {-4, 8}, {3, 3}, {500, 50}}) {
    // A walk that meets its deadline on a busy machine returns fewer rows, as
    // it should: the rule shows on the first walk that finds enough.
    base::Result<std::vector<driver::CompletionCandidate>> rows;
    base::testkit::WaitUntil([&] {
      rows = driver->CompleteFile(base::Context(), "file", limit);
      return !rows || rows->size() >= want;
    });
    ASSERT_TRUE(rows) << errText(rows);
    EXPECT_EQ(rows->size(), want) << limit;
  }
  // A blank workspace gives no rows.
  stack.table->Workspace.CWD = "";
  auto none = driver->CompleteFile(base::Context(), "file", 8);
  ASSERT_TRUE(none) << errText(none);
  EXPECT_TRUE(none->empty());
}

TEST(GatewayDriverCompletion, SkillsFromHomeAndWorkspace) {
  base::testkit::TempDir dir;
  const std::string home = dir.Join("home");
  const std::string ws = dir.Join("ws");
  // One skill under HOME, one in the workspace with an escape in its description, and one without
  // front matter whose heading and body carry escape sequences.
  writeFile(home + "/.agents/skills/review/SKILL.md",
            "---\nname: review\ndescription: Review a change\n---\nHow to review.\n");
  writeFile(ws + "/skills/release/SKILL.md",
            "---\nname: release\ndescription: Cut a release\x1b[2J\n---\nSteps.\n");
  writeFile(ws + "/skills/evil/SKILL.md", "# \x1b]0;evil\x07tool\n\nDoes\x1b[31m things.\n");
  ScopedEnv env("HOME", home);
  recordingStack stack;
  stack.table->Workspace.CWD = ws;
  auto driver = stack.driver();

  // "re" is a prefix of both review and release, score 0; limit 0 becomes 8.
  auto rows = driver->CompleteSkill(base::Context(), "re", 0);
  ASSERT_TRUE(rows) << errText(rows);
  ASSERT_EQ(rows->size(), 2u);
  // Equal scores: the shorter name first.
  EXPECT_EQ((*rows)[0], (driver::CompletionCandidate{
                            .Value = "review",
                            .Display = "review",
                            .Detail = "Review a change · ~/.agents/skills/review/SKILL.md",
                            .Path = home + "/.agents/skills/review/SKILL.md"}));
  EXPECT_EQ((*rows)[1].Value, "release");
  EXPECT_EQ((*rows)[1].Detail.find('\x1b'), std::string::npos);
  EXPECT_TRUE((*rows)[1].Detail.ends_with(" · skills/release/SKILL.md")) << (*rows)[1].Detail;

  // "things" matches the third skill through its description.
  rows = driver->CompleteSkill(base::Context(), "things", 0);
  ASSERT_TRUE(rows) << errText(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Display.find('\x1b'), std::string::npos);
  EXPECT_EQ((*rows)[0].Detail, "Does things. · skills/evil/SKILL.md");
  EXPECT_NE((*rows)[0].Value, (*rows)[0].Display);  // the name itself stays as written

  // Limit 1 cuts the list of all skills to one row.
  rows = driver->CompleteSkill(base::Context(), "", 1);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

// Works in another directory for one scope, then returns.
class scopedChdir {
 public:
  // Remembers the current directory, or "/" when it cannot be read, and returns to it at the end
  // of the scope.
  explicit scopedChdir(const std::string& dir) : back_(base::Getwd().value_or("/")) {
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  ~scopedChdir() { EXPECT_EQ(::chdir(back_.c_str()), 0) << back_; }

 private:
  std::string back_;
};

TEST(GatewayDriverCompletion, ASkillDiscoveryErrorIsReturned) {
  // A relative workspace under a working directory that no longer exists:
  // discovery cannot resolve it.
  base::testkit::TempDir dir;
  const std::string gone = dir.Join("gone");
  ASSERT_TRUE(base::MkdirAll(gone, 0755));
  // The process moves into the directory and then removes it, so a relative workspace cannot be
  // resolved.
  scopedChdir in(gone);
  ASSERT_TRUE(base::Remove(gone));
  ScopedEnv pwd("PWD", gone);

  recordingStack stack;
  stack.table->Workspace.CWD = "relative/ws";
  auto rows = stack.driver()->CompleteSkill(base::Context(), "", 8);
  EXPECT_NE(errText(rows).find("getwd"), std::string::npos) << errText(rows);
}

TEST(GatewayDriverCompletion, ResumeKeepsTheSessionListOrder) {
  auto summary = [](std::string id, std::string title) {
    sdk::session::SessionSummary s;
    s.SessionID = std::move(id);
    s.Title = std::move(title);
    return s;
  };
  recordingStack stack;
  // The last summary carries escape sequences in its id and title.
  stack.gateway->listed = {summary("s-a", "Fix the parser"), summary("s-b", "Write docs"),
                           summary("s-c", "parser tests"),
                           summary("s-\x1b[d", "\x1b]0;pwn\x07parser\nwork")};
  auto driver = stack.driver();

  // Blanks and case in the query do not matter; s-b has no matching field.
  auto rows = driver->CompleteResume(base::Context(), "  PARSER ", 0);
  ASSERT_TRUE(rows) << errText(rows);
  std::vector<std::string> ids;
  for (const auto& row : *rows) ids.push_back(row.SessionID);
  // s-c matches best but the list's order stands.
  EXPECT_EQ(ids, (std::vector<std::string>{"s-a", "s-c", "s-\x1b[d"}));
  EXPECT_EQ(rows->back().Title, "parser work");
  EXPECT_EQ(rows->back().Prompt, "parser work");
  // Every session of the key is asked for; the rows are cut to the limit.
  EXPECT_EQ(stack.gateway->lists.back().Limit, 0);

  // 500 becomes 50, more than the four listed sessions.
  rows = driver->CompleteResume(base::Context(), "", 500);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 4u);

  rows = driver->CompleteResume(base::Context(), "", 2);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);

  // A list error reaches the caller unchanged.
  stack.gateway->list_error = base::Error::New("sdk/session: list failed");
  EXPECT_EQ(errText(driver->CompleteResume(base::Context(), "x", 8)), "sdk/session: list failed");
}

TEST(GatewayDriverCompletion, MentionsListSideAgentsOfTheSession) {
  recordingStack stack;
  auto participant = [](std::string id, std::string kind, std::string role, std::string agent,
                        std::string label, std::string session_id) {
    ParticipantState p;
    p.ID = std::move(id);
    p.Kind = std::move(kind);
    p.Role = std::move(role);
    p.AgentName = std::move(agent);
    p.Label = std::move(label);
    p.SessionID = std::move(session_id);
    return p;
  };
  // Only p1, p5 and p6 are acp side agents with a usable label: p2 is delegated, p3 is no acp
  // agent, p4's label is blank.
  stack.gateway->control_plane.Participants = {
      participant("p1", "acp", "sidecar", "claude", " @alice ", "rs-1"),
      participant("p2", "acp", "delegated", "claude", "@alan", "rs-2"),
      participant("p3", "subagent", "sidecar", "helper", "@albert", "rs-3"),
      participant("p4", "acp", "sidecar", "claude", "  ", "rs-4"),
      participant("p5", "acp", "sidecar", " ", "Alf\x1b[2Jred", ""),
      participant("p6", "acp", "sidecar", "codex", "@zed", "rs-6"),
  };

  // This driver has no current session, so no rows come back and the gateway is never asked.
  auto none = stack.driver()->CompleteMention(base::Context(), "@al", 8);
  ASSERT_TRUE(none) << errText(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(stack.gateway->control_plane_requests.empty());

  auto driver = stack.driver("s-1");
  struct Case {
    std::string query;
    int limit;
    std::vector<driver::CompletionCandidate> want;
  };
  const driver::CompletionCandidate alice{
      .Value = "alice", .Display = "alice", .Detail = "claude · sidecar · rs-1"};
  // p5's blank agent name lets its id stand for the agent, its empty session id is left out of
  // Detail, and Value keeps the escape.
  const driver::CompletionCandidate alfred{
      .Value = "Alf\x1b[2Jred", .Display = "Alfred", .Detail = "p5 · sidecar"};
  const driver::CompletionCandidate zed{
      .Value = "zed", .Display = "zed", .Detail = "codex · sidecar · rs-6"};
  // "@Al" loses its "@" and case; "@@al" keeps one "@" and matches nothing.
  const std::vector<Case> cases = {
      {"@Al", 8, {alice, alfred}},
      {"  al", 8, {alice, alfred}},
      {"", 8, {alice, alfred, zed}},
      {"", 1, {alice}},
      {"cod", 8, {zed}},     // by agent
      {"rs-1", 8, {alice}},  // by the agent's session
      {"p5", 8, {alfred}},   // by id when the agent has no name
      {"@@al", 8, {}},
  };
  for (const Case& c : cases) {
    auto rows = driver->CompleteMention(base::Context(), c.query, c.limit);
    ASSERT_TRUE(rows) << c.query << ": " << errText(rows);
    EXPECT_EQ(*rows, c.want) << c.query;
  }
  // The request names the current session and leaves BindingKey empty.
  const ControlPlaneStateRequest& asked = stack.gateway->control_plane_requests.back();
  EXPECT_EQ(asked.SessionRef, sessionNamed("s-1").Ref());
  EXPECT_EQ(asked.BindingKey, "");

  stack.gateway->control_plane_error = base::Error::New("gateway: session not found");
  EXPECT_EQ(errText(driver->CompleteMention(base::Context(), "", 8)), "gateway: session not found");
  // Without a gateway the driver's own error comes back.
  stack.table->Gateway = nullptr;
  EXPECT_EQ(errText(driver->CompleteMention(base::Context(), "", 8)),
            "tui/gatewaydriver: gateway is unavailable");
}

}  // namespace
}  // namespace nuvrel::tui::gatewaydriver
