/*
 * Tests skill discovery against real files in a per-test temporary directory. The SkillTest
 * fixture points HOME at a private directory and creates a workspace beside it, so "~/" paths and
 * the default discovery list resolve inside the test. Skill writes SKILL.md files, and
 * MustDiscover runs DiscoverMeta against that workspace. The cases cover path resolution, metadata
 * fallbacks, discovery order and de-duplication, broken or unsafe files reported as skipped, and
 * discovery with no home directory.
 */
#include "sdk/skill/skill.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"
#include "base/text/path.h"

namespace nuvrel::sdk::skill {
namespace {

using base::testing_fs::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A private HOME and a workspace inside the test's directory.
class SkillTest : public base::testing_fs::TempDirTest {
 protected:
  // Both directories exist before HOME is set, so the "~/" default entry and the workspace entries
  // resolve under the test's directory.
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = P("home");
    workspace_ = P("work");
    ASSERT_TRUE(base::MkdirAll(home_, 0755));
    ASSERT_TRUE(base::MkdirAll(workspace_, 0755));
    home_env_.emplace("HOME", home_);
  }

  // Writes <dir>/<name>/SKILL.md.
  std::string Skill(const std::string& dir, const std::string& name, const std::string& text) {
    // Intermediate directories are created as needed, so a discovery directory need not exist
    // beforehand. EXPECT rather than ASSERT lets the test go on after a failed write.
    const std::string skill_dir = base::path::Join(dir, name);
    EXPECT_TRUE(base::MkdirAll(skill_dir, 0755));
    const std::string path = base::path::Join(skill_dir, "SKILL.md");
    EXPECT_TRUE(base::WriteFile(path, text, 0644));
    return path;
  }

  // A failed discovery fails the test and yields an empty Discovery, so later checks fail on
  // contents rather than on an unchecked error.
  Discovery MustDiscover(const std::vector<std::string>& dirs) {
    auto found = DiscoverMeta(dirs, workspace_);
    EXPECT_TRUE(found) << found.error().Message();
    return found.value_or(Discovery{});
  }

  std::string home_, workspace_;
  // Held in an optional so a test can end the override early and set HOME itself; NoHomeDirectory
  // does this.
  std::optional<ScopedEnv> home_env_;
};

TEST_F(SkillTest, DefaultDirsAndPaths) {
  // Spaces around the workspace are trimmed, and a blank workspace leaves only the global entry.
  EXPECT_THAT(DefaultDiscoveryDirs(" /w "),
              ElementsAre("~/.agents/skills", "/w/.agents/skills", "/w/skills"));
  EXPECT_THAT(DefaultDiscoveryDirs("  "), ElementsAre("~/.agents/skills"));

  auto wd = base::Getwd();
  ASSERT_TRUE(wd);
  // "~other/x" shows that only "~/" is expanded, while "~/" with doubled and trailing slashes
  // shows that the result is cleaned.
  const struct {
    std::string in, want;
  } paths[] = {
      {" ~/.agents//skills/ ", home_ + "/.agents/skills"},
      {"/a/./b/../c", "/a/c"},
      {"rel/x", *wd + "/rel/x"},
      {"~other/x", *wd + "/~other/x"},
  };
  // value_or turns a failure into "<error>", which no expected path equals.
  for (const auto& p : paths) EXPECT_EQ(ResolvePath(p.in).value_or("<error>"), p.want) << p.in;
  auto blank = ResolvePath(" ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "empty skill path");
}

TEST_F(SkillTest, ReadsNameAndDescription) {
  const std::string dir = P("skills");
  // Every case rewrites the same fallback/SKILL.md, so "fallback" is the name for a text with no
  // name key and no heading. In the last two cases there is no valid header, so the "---" line is
  // body text and FirstParagraph joins it with the next line: "--- name: x".
  const struct {
    const char* name;
    std::string text;
    std::string want_name, want_description;
  } cases[] = {
      {"front matter in any case, quotes dropped",
       "\xEF\xBB\xBF\r\n---\r\n# comment\r\nName: \"Deploy\"\r\nDESCRIPTION: 'Ship it.'\r\n"
       "other: x\r\nno colon here\r\n---\r\n# Heading\r\nBody.",
       "Deploy", "Ship it."},
      {"heading, list, then text", "# Release Notes\n- item\n* other\n\nFirst line.\nSecond line.",
       "Release Notes", "First line. Second line."},
      {"three-line paragraph gives two", "## Not a title\n```\none\ntwo\nthree\n\nlater paragraph",
       "fallback", "one two"},
      {"no name anywhere: the directory", "Just a description.", "fallback", "Just a description."},
      {"a later key replaces an earlier one",
       "---\nname: first\nname: second\ndescription: d\n---\nbody", "second", "d"},
      {"header closed at the very end is no header", "---\nname: x\ndescription: y\n---",
       "fallback", "--- name: x"},
      {"header without a closing line", "---\nname: x\ndescription: y\n", "fallback",
       "--- name: x"},
  };
  // In the first case the mark and CR line ends are normalised away, "# comment" and "no colon
  // here" are ignored, "Name" and "DESCRIPTION" are lower-cased and the quotes dropped, giving
  // "Deploy" and "Ship it.".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Skill(dir, "fallback", c.text);
    auto meta = ParseMeta(path);
    ASSERT_TRUE(meta) << meta.error().Message();
    EXPECT_EQ(meta->Name, c.want_name);
    EXPECT_EQ(meta->Description, c.want_description);
    EXPECT_EQ(meta->Path, path);
  }
  EXPECT_EQ(FirstParagraph("a\nb\nc"), "a b");
  // Only the indented "  #  Title  " matches "# " after trimming, and the first match wins over "#
  // Second".
  EXPECT_EQ(FirstHeading("##x\n ## y\n  #  Title  \n# Second"), "Title");
  EXPECT_EQ(NormalizeText(" \xEF\xBB\xBFx"), "\xEF\xBB\xBFx") << "a mark not at the start stays";
}

TEST_F(SkillTest, DiscoveryOrderAndDuplicates) {
  const std::string global = home_ + "/.agents/skills";
  // b is written before a, so the expected order a, b shows that each directory is listed by name,
  // not by creation.
  const std::string b = Skill(global, "b", "# B\nDoes b.");
  const std::string a = Skill(global, "a", "# A\nDoes a.");
  const std::string w = Skill(workspace_ + "/skills", "w", "# W\nDoes w.");
  // A link to a skill directory is no skill directory of its own.
  ASSERT_EQ(symlink(base::path::Join(global, "a").c_str(), (workspace_ + "/skills/linked").c_str()),
            0);
  // A file lying directly in a discovery directory, a directory without
  // SKILL.md, and a discovery directory that is a file: passed over.
  ASSERT_TRUE(base::WriteFile(global + "/SKILL.md", "# Loose\nNo.", 0644));
  ASSERT_TRUE(base::MkdirAll(global + "/empty-dir", 0755));
  ASSERT_TRUE(base::WriteFile(P("plain-file"), "x", 0644));

  // With no dirs the defaults are used: a and b from the global directory, then w from
  // workspace/skills. The missing workspace/.agents/skills is passed over, as are the link, the
  // loose file and the directory without SKILL.md.
  Discovery found = MustDiscover({});
  EXPECT_THAT(found.Skills, ElementsAre(Meta{"A", "Does a.", a}, Meta{"B", "Does b.", b},
                                        Meta{"W", "Does w.", w}));
  EXPECT_THAT(found.Skipped, IsEmpty());

  // The same cleaned SKILL.md through two discovery directories: listed once,
  // under the first.
  found = MustDiscover({workspace_ + "/skills", "~/.agents/skills/", home_ + "/./.agents/skills",
                        P("plain-file"), P("missing")});
  // Three spellings of the global directory clean to the same SKILL.md paths, so a and b appear
  // once, after w from the first root.
  EXPECT_THAT(found.Skills, ElementsAre(Meta{"W", "Does w.", w}, Meta{"A", "Does a.", a},
                                        Meta{"B", "Does b.", b}));

  // The blank entry fails all of discovery, even though it follows a missing directory that is
  // merely passed over.
  auto blank = DiscoverMeta({P("missing"), " "}, workspace_);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "empty skill path");
}

TEST_F(SkillTest, BrokenSkillsAreSkipped) {
  const std::string dir = workspace_ + "/skills";
  const std::string good = Skill(dir, "good", "---\nname: good\ndescription: Works.\n---\nBody.\n");
  // Only a byte-order mark and whitespace, so the file is empty after normalising.
  const std::string empty = Skill(dir, "empty", "\xEF\xBB\xBF \r\n\t");
  // A heading gives a name but no description, hence invalid metadata.
  const std::string heading = Skill(dir, "heading-only", "# Only a heading");
  // A directory named SKILL.md passes the existence check and fails in the read.
  ASSERT_TRUE(base::MkdirAll(dir + "/is-dir/SKILL.md", 0755));
  // A discovery directory that cannot be examined (a file as a parent).
  ASSERT_TRUE(base::WriteFile(P("file"), "x", 0644));

  // Skipped entries come in discovery order: the three broken skills of dir by name, then the root
  // whose stat fails with something other than not-exist.
  Discovery found = MustDiscover({dir, P("file/skills")});
  ASSERT_EQ(found.Skills.size(), 1u);
  EXPECT_EQ(found.Skills[0].Path, good);
  ASSERT_EQ(found.Skipped.size(), 4u);
  EXPECT_EQ(found.Skipped[0], (SkippedSkill{empty, "empty SKILL.md: " + empty}));
  EXPECT_EQ(SkippedWarning(found.Skipped[0]), "skill skipped: empty SKILL.md: " + empty);
  EXPECT_EQ(found.Skipped[1], (SkippedSkill{heading, "invalid skill metadata: " + heading}));
  EXPECT_EQ(found.Skipped[2].Path, dir + "/is-dir/SKILL.md");
  EXPECT_EQ(found.Skipped[2].Error, dir + "/is-dir/SKILL.md is not a regular file");
  EXPECT_EQ(found.Skipped[3].Path, P("file/skills"));
  EXPECT_EQ(found.Skipped[3].Error, "stat " + P("file/skills") + ": not a directory");
}

// A SKILL.md is the workspace author's: what would hold, flood or leak
// through the read is skipped, and the other skills stay.
TEST_F(SkillTest, UnsafeSkillFilesAreSkipped) {
  const std::string dir = workspace_ + "/skills";
  const std::string good = Skill(dir, "good", "# Good\nWorks.");
  // A readable file outside the discovery directory, for the "leak" link to point at.
  ASSERT_TRUE(base::WriteFile(P("secret"), "# Secret\nhunter2", 0600));
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;  // at the SKILL.md path
    const char* says;
  } cases[] = {
      {"zero", [](const std::string& at) { ASSERT_EQ(symlink("/dev/zero", at.c_str()), 0); },
       "resolves outside"},
      {"fifo", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); },
       "is not a regular file"},
      {"leak", [](const std::string& at) { ASSERT_EQ(symlink("../../../secret", at.c_str()), 0); },
       "resolves outside"},
      {"huge",
       [](const std::string& at) {
         // The heading line makes the file larger than kMaxInstructionFileBytes by the seven bytes
         // of "# Huge\n".
         ASSERT_TRUE(
             base::WriteFile(at, "# Huge\n" + std::string(kMaxInstructionFileBytes, 'x'), 0644));
       },
       "is larger than 1048576 bytes"},
  };
  // The "leak" link, placed in work/skills/leak, climbs three levels to the test directory and so
  // reaches P("secret"), outside the root. The FIFO must be refused before it is opened for
  // reading.
  for (const auto& c : cases) {
    ASSERT_TRUE(base::MkdirAll(dir + "/" + c.name, 0755));
    c.make(dir + "/" + c.name + "/SKILL.md");
  }
  Discovery found = MustDiscover({dir});
  EXPECT_THAT(found.Skills, ElementsAre(Meta{"Good", "Works.", good}));
  // Each case is skipped exactly once. The entries are matched by skill directory name, since they
  // come in listing order rather than table order.
  ASSERT_EQ(found.Skipped.size(), std::size(cases));
  for (const SkippedSkill& skipped : found.Skipped) {
    const std::string name = base::path::Base(base::path::Dir(skipped.Path));
    const auto c = std::find_if(std::begin(cases), std::end(cases),
                                [&](const auto& c) { return name == c.name; });
    ASSERT_NE(c, std::end(cases)) << skipped.Path;
    EXPECT_THAT(skipped.Error, ::testing::HasSubstr(c->says)) << name;
  }
}

TEST_F(SkillTest, NoHomeDirectory) {
  Skill(home_ + "/.agents/skills", "global", "# G\nGlobal.");
  const std::string w = Skill(workspace_ + "/.agents/skills", "local", "# L\nLocal.");
  // The fixture's override is ended before HOME is unset, so from here only no_home governs HOME.
  home_env_.reset();
  ScopedEnv no_home("HOME", std::nullopt);
  // The "~/" default fails with ErrHomeNotDefined and is dropped without a Skipped entry, so the
  // global skill written earlier is not found.
  Discovery found = MustDiscover({});
  EXPECT_THAT(found.Skills, ElementsAre(Meta{"L", "Local.", w}));
  EXPECT_THAT(found.Skipped, IsEmpty());
  auto home_path = ResolvePath("~/x");
  ASSERT_FALSE(home_path);
  EXPECT_TRUE(base::Is(home_path.error(), base::ErrHomeNotDefined()));
}

}  // namespace
}  // namespace nuvrel::sdk::skill
