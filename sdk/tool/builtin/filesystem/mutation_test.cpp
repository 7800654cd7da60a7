/*
 * Tests WRITE and PATCH through the ToolTest fixture, where each case runs a tool on a file in the
 * fixture's folder and then checks the JSON the call returns, the diff fields in its Meta, the
 * bytes on disk and the file's mode. Relative paths resolve against that folder, since results
 * report them as P(name). The result tests pin the exact keys of each tool, and the PATCH tests
 * cover creating and filling empty files, trying the exact text before the trimmed one, and the
 * replace_all rule. The remaining tests cover each error message, modes, symbolic links, read-only
 * targets, the schemas and when diff metadata is attached.
 */
#include "sdk/tool/builtin/filesystem/mutation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "sdk/tool/builtin/filesystem/tool_test_util.h"

namespace nuvrel::sdk::tool::builtin::filesystem {
namespace {

using base::Json;

// Both tools are built on the fixture's runtime_, so they write into the same folder that P()
// names.
class MutationTest : public testing::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    write_ = *NewWrite(runtime_);
    patch_ = *NewPatch(runtime_);
  }
  // The JSON text and the Meta of a call that must succeed.
  std::pair<Json, Json> Call(tool::Tool& t, const Json& input) {
    // A failed call is recorded by the EXPECT and yields an empty pair, so the test goes on with
    // null values and does not stop at the structured binding.
    auto r = Run(t, input);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    return {Content(*r), r->Meta.Get()};
  }
  std::string Read(const std::string& name) { return base::ReadFile(P(name)).value_or("<none>"); }

  std::shared_ptr<WriteTool> write_;
  std::shared_ptr<PatchTool> patch_;
};

TEST_F(MutationTest, WriteResults) {
  auto [json, meta] = Call(*write_, {{"path", "new.txt"}, {"content", "a\nb\n"}});
  // line_count counts the pieces between newlines, so "a\nb\n" gives 3 while the diff adds only 2
  // lines; a file that did not exist counts as previously empty.
  EXPECT_EQ(json, (Json{{"added_lines", 2},
                        {"bytes_written", 4},
                        {"created", true},
                        {"line_count", 3},
                        {"path", P("new.txt")},
                        {"previous_empty", true},
                        {"removed_lines", 0}}));
  EXPECT_EQ(meta.at("hunk"), "@@ -0,0 +1,2 @@");
  EXPECT_EQ(meta.at("diff_hunks"), Json::array({Json{{"header", "@@ -0,0 +1,2 @@"},
                                                     {"old_start", 0},
                                                     {"old_lines", 0},
                                                     {"new_start", 1},
                                                     {"new_lines", 2},
                                                     {"lines", {"+a", "+b"}}}}));
  EXPECT_FALSE(meta.contains("diff_truncated"));
  // A created file gets 0644 here; the keep tests show how the umask narrows it.
  EXPECT_EQ(base::Stat(P("new.txt"))->mode, 0644u);

  // The same content again: nothing added or removed, no diff in Meta.
  std::tie(json, meta) = Call(*write_, {{"path", P("new.txt")}, {"content", "a\nb\n"}});
  // The second call gives the absolute path, which names the same file. With the content
  // unchanged, Meta carries neither hunk nor diff_hunks.
  EXPECT_EQ(json["created"], false);
  EXPECT_EQ(json["added_lines"], 0);
  EXPECT_FALSE(meta.contains("diff_hunks"));
  EXPECT_FALSE(meta.contains("hunk"));

  // Only the line ends change: the file is rewritten, the diff sees nothing.
  ASSERT_TRUE(base::WriteFile(P("crlf.txt"), "a\r\nb\r\n", 0644));
  // The file's bytes change from CRLF to LF, but the line diff compares lines without their ends
  // and so reports no removed lines and no hunks.
  std::tie(json, meta) = Call(*write_, {{"path", "crlf.txt"}, {"content", "a\nb\n"}});
  EXPECT_EQ(Read("crlf.txt"), "a\nb\n");
  EXPECT_EQ(json["removed_lines"], 0);
  EXPECT_FALSE(meta.contains("diff_hunks"));

  std::tie(json, meta) = Call(*write_, {{"path", "empty.txt"}, {"content", ""}});
  // Empty content counts as 0 lines, not 1.
  EXPECT_EQ(json["bytes_written"], 0);
  EXPECT_EQ(json["line_count"], 0);
  EXPECT_EQ(Read("empty.txt"), "");

  // Content is written as given, blanks included.
  std::tie(json, meta) = Call(*write_, {{"path", "blank.txt"}, {"content", "  x  "}});
  EXPECT_EQ(Read("blank.txt"), "  x  ");
}

TEST_F(MutationTest, PatchResults) {
  ASSERT_TRUE(base::WriteFile(P("f.txt"), "x\ny\nz\n", 0644));
  auto [json, meta] = Call(*patch_, {{"path", "f.txt"}, {"old", "y"}, {"new", "Y1\nY2"}});
  EXPECT_EQ(Read("f.txt"), "x\nY1\nY2\nz\n");
  EXPECT_EQ(json, (Json{{"added_lines", 2},
                        {"created", false},
                        {"hunk", "@@ -2,1 +2,2 @@"},
                        {"path", P("f.txt")},
                        {"previous_empty", false},
                        {"removed_lines", 1},
                        {"replaced", 1}}));
  EXPECT_EQ(meta.at("hunk"), "@@ -2,1 +2,2 @@");
  ASSERT_EQ(meta.at("diff_hunks").size(), 1u);
  // Meta's diff_hunks carry surrounding context, so this hunk spans all three old lines and all
  // four new ones.
  EXPECT_EQ(meta["diff_hunks"][0]["header"], "@@ -1,3 +1,4 @@");
  EXPECT_EQ(meta["diff_hunks"][0]["lines"], Json::array({" x", "-y", "+Y1", "+Y2", " z"}));

  // Surrounding blanks and newlines of `old` give way when the exact text is not there.
  std::tie(json, meta) = Call(*patch_, {{"path", "f.txt"}, {"old", " \n Y2 \n"}, {"new", "y2"}});
  EXPECT_EQ(Read("f.txt"), "x\nY1\ny2\nz\n");
  EXPECT_EQ(json["hunk"], "@@ -3,1 +3,1 @@");

  // Two occurrences need replace_all, given as a flag.
  ASSERT_TRUE(base::WriteFile(P("twice.txt"), "a-b-a\n", 0644));
  const std::string found2 =
      "tool: PATCH requires exact single match, found 2; set replace_all=true to replace all";
  // replace_all given as the text "true" is not read as the flag and counts as false, so the error
  // stays the same.
  EXPECT_EQ(ErrorOf(Run(*patch_, {{"path", "twice.txt"}, {"old", "a"}, {"new", "c"}})), found2);
  EXPECT_EQ(
      ErrorOf(Run(*patch_,
                  {{"path", "twice.txt"}, {"old", "a"}, {"new", "c"}, {"replace_all", "true"}})),
      found2);
  std::tie(json, meta) =
      Call(*patch_, {{"path", "twice.txt"}, {"old", "a"}, {"new", "c"}, {"replace_all", true}});
  EXPECT_EQ(Read("twice.txt"), "c-b-c\n");
  EXPECT_EQ(json["replaced"], 2);
  // With replace_all the plan sets no hunk of its own, so the result's hunk is empty, while Meta's
  // hunk is taken from the diff.
  EXPECT_EQ(json["hunk"], "");
  EXPECT_EQ(meta["hunk"], "@@ -1,1 +1,1 @@");
}

TEST_F(MutationTest, PatchCreatesAndFillsEmptyFiles) {
  auto [json, meta] = Call(*patch_, {{"path", "made.txt"}, {"old", ""}, {"new", "a\nb\nc"}});
  EXPECT_EQ(Read("made.txt"), "a\nb\nc");
  EXPECT_EQ(json["created"], true);
  EXPECT_EQ(json["replaced"], 1);
  EXPECT_EQ(json["hunk"], "@@ -1,0 +1,3 @@");
  EXPECT_EQ(meta["hunk"], "@@ -1,0 +1,3 @@");

  // Leaving out old entirely counts as empty; an empty new gives 0 new lines.
  std::tie(json, meta) = Call(*patch_, {{"path", "none.txt"}, {"new", ""}});
  EXPECT_EQ(json["hunk"], "@@ -1,0 +1,0 @@");
  EXPECT_EQ(Read("none.txt"), "");

  ASSERT_TRUE(base::WriteFile(P("empty.txt"), "", 0644));
  // An old made only of blanks trims to empty, which is allowed because the existing file is
  // empty; the file was not created but was previously empty.
  std::tie(json, meta) = Call(*patch_, {{"path", "empty.txt"}, {"old", "  "}, {"new", "z\n"}});
  EXPECT_EQ(json["created"], false);
  EXPECT_EQ(json["previous_empty"], true);
  EXPECT_EQ(json["replaced"], 1);
  EXPECT_EQ(Read("empty.txt"), "z\n");
}

// Indentation inside `old` and `new` is kept: the exact text first, the
// trimmed pair only when the exact one is nowhere.
TEST_F(MutationTest, PatchKeepsIndentation) {
  struct Case {
    const char* old_text;
    const char* new_text;
  };
  // The first case matches exactly and keeps its indentation. The second is not found as given, so
  // old and new are both trimmed and "return x" is replaced inside the indented line, leaving its
  // leading spaces in place.
  const Case cases[] = {
      {"    return x", "    return y"},
      {"\n  return x  \n", "\n  return y\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::WriteFile(P("f.go"), "    return x\n", 0644));
    auto [json, meta] = Call(*patch_, {{"path", "f.go"}, {"old", c.old_text}, {"new", c.new_text}});
    EXPECT_EQ(Read("f.go"), "    return y\n") << c.old_text;
    EXPECT_EQ(json["hunk"], "@@ -1,1 +1,1 @@");
  }
  // The trimmed form occurring twice is as ambiguous as the exact one.
  ASSERT_TRUE(base::WriteFile(P("f.go"), "a x\nb x\n", 0644));
  // " x " is not there as given, and its trimmed form "x" occurs twice, so the call fails as an
  // exact double match would.
  EXPECT_EQ(
      ErrorOf(Run(*patch_, {{"path", "f.go"}, {"old", " x "}, {"new", "y"}})),
      "tool: PATCH requires exact single match, found 2; set replace_all=true to replace all");
}

TEST_F(MutationTest, Errors) {
  ASSERT_TRUE(base::WriteFile(P("f.txt"), "content\n", 0644));
  ASSERT_TRUE(base::Mkdir(P("dir"), 0755));
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  struct Case {
    tool::Tool* t;
    Json args;
    std::string want;
  };
  // null and numbers are refused like any value that is not text; the missing folder's error comes
  // unchanged from the file system's open.
  const Case cases[] = {
      {write_.get(), {{"content", "x"}}, "tool: missing required arg \"path\""},
      {write_.get(), {{"path", "a"}}, "tool: missing required arg \"content\""},
      {write_.get(), {{"path", "a"}, {"content", nullptr}}, "tool: arg \"content\" must be string"},
      {write_.get(), {{"path", "a"}, {"content", 1}}, "tool: arg \"content\" must be string"},
      {write_.get(),
       {{"path", "dir"}, {"content", "x"}},
       "tool: target \"" + P("dir") + "\" is directory"},
      {write_.get(),
       {{"path", "missing/a"}, {"content", "x"}},
       "open " + P("missing/a") + ": no such file or directory"},
      {write_.get(),
       {{"path", "fifo"}, {"content", "x"}},
       "tool: target \"" + P("fifo") + "\" is not a regular file"},
      {patch_.get(), {{"path", "f.txt"}, {"old", "c"}}, "tool: missing required arg \"new\""},
      {patch_.get(),
       {{"path", "f.txt"}, {"old", "c"}, {"new", nullptr}},
       "tool: arg \"new\" must be string"},
      {patch_.get(),
       {{"path", "f.txt"}, {"old", 5}, {"new", ""}},
       "tool: arg \"old\" must be string"},
      {patch_.get(),
       {{"path", "gone.txt"}, {"old", "a"}, {"new", ""}},
       "tool: PATCH target \"" + P("gone.txt") +
           "\" does not exist; set \"old\" to empty string to create file"},
      {patch_.get(),
       {{"path", "f.txt"}, {"old", ""}, {"new", "x"}},
       "tool: PATCH arg \"old\" can be empty only when target file is empty"},
      {patch_.get(),
       {{"path", "f.txt"}, {"old", "absent"}, {"new", "x"}},
       "tool: PATCH target \"" + P("f.txt") + "\" did not contain an exact match for \"old\""},
      {patch_.get(),
       {{"path", "dir"}, {"old", "a"}, {"new", "x"}},
       "tool: target \"" + P("dir") + "\" is directory"},
      {patch_.get(),
       {{"path", "fifo"}, {"old", "a"}, {"new", "x"}},
       "tool: target \"" + P("fifo") + "\" is not a regular file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(Run(*c.t, c.args)), c.want) << c.t->Definition().Name << " " << c.args.dump();
  }
  // None of the failing calls touched f.txt.
  EXPECT_EQ(Read("f.txt"), "content\n") << "a failed call writes nothing";
  // The FIFO is still a named pipe, so the refused calls did not replace it.
  EXPECT_EQ(base::Lstat(P("fifo"))->type, base::FileType::kNamedPipe);
  EXPECT_EQ(NewWrite(nullptr).error().Message(), "tool: sandbox runtime is required");
  EXPECT_EQ(NewPatch(nullptr).error().Message(), "tool: sandbox runtime is required");
}

TEST_F(MutationTest, ModesAndLinksSurvive) {
  ASSERT_TRUE(base::WriteFile(P("run.sh"), "#!/bin/sh\necho old\n", 0755));
  ASSERT_TRUE(base::Chmod(P("run.sh"), 0755));
  // A patch keeps the file's execute bits: the mode stays 0755.
  Call(*patch_, {{"path", "run.sh"}, {"old", "old"}, {"new", "new"}});
  EXPECT_EQ(Read("run.sh"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(base::Stat(P("run.sh"))->mode, 0755u);

  ASSERT_TRUE(base::Mkdir(P("real"), 0755));
  ASSERT_TRUE(base::WriteFile(P("real/t.txt"), "one\n", 0600));
  // The link is relative, so it resolves inside the fixture's folder. Writing through it changes
  // the target's content and keeps its mode 0600, and the link itself stays a link.
  ASSERT_EQ(::symlink("real/t.txt", P("link.txt").c_str()), 0);
  Call(*write_, {{"path", "link.txt"}, {"content", "two\n"}});
  EXPECT_EQ(Read("real/t.txt"), "two\n");
  EXPECT_EQ(base::Lstat(P("link.txt"))->type, base::FileType::kSymlink);
  EXPECT_EQ(base::Stat(P("real/t.txt"))->mode, 0600u);
}

TEST_F(MutationTest, ReadOnlyTargetsAreRefused) {
  // Made read-only by its owner: a rename would replace it, a write may not.
  ASSERT_TRUE(base::WriteFile(P("ro.txt"), "keep\n", 0644));
  ASSERT_TRUE(base::Chmod(P("ro.txt"), 0444));
  const std::string denied = "open " + P("ro.txt") + ": permission denied";
  // Both tools fail with the same open error, and the file's content and its mode 0444 are left
  // unchanged.
  EXPECT_EQ(ErrorOf(Run(*write_, {{"path", "ro.txt"}, {"content", "x"}})), denied);
  EXPECT_EQ(ErrorOf(Run(*patch_, {{"path", "ro.txt"}, {"old", "keep"}, {"new", "x"}})), denied);
  EXPECT_EQ(Read("ro.txt"), "keep\n");
  EXPECT_EQ(base::Stat(P("ro.txt"))->mode, 0444u);
}

TEST(MutationDefinitionsTest, Schemas) {
  // The schemas do not depend on the folder, so a host runtime rooted at "/" is enough here.
  auto runtime = sandbox::host::New("/");
  ASSERT_TRUE(runtime);
  const tool::Definition w = (*NewWrite(*runtime))->Definition();
  EXPECT_EQ(w.Name, "WRITE");
  EXPECT_EQ(w.Description, "Write complete file contents to one path.");
  EXPECT_EQ(w.InputSchema->at("required"), Json::array({"path", "content"}));
  const tool::Definition p = (*NewPatch(*runtime))->Definition();
  EXPECT_EQ(p.Name, "PATCH");
  EXPECT_EQ(p.InputSchema->at("required"), Json::array({"path", "old", "new"}));
  EXPECT_EQ(
      p.InputSchema->at("properties").at("replace_all"),
      (Json{{"type", "boolean"}, {"description", "Replace all occurrences instead of one."}}));
}

TEST(AttachMutationDiffMetaTest, OnlyWhenThereIsADiff) {
  base::JSONMap absent;
  // The map stays absent even though "a" and "b" differ.
  attachMutationDiffMeta(absent, "a", "b", "");
  EXPECT_TRUE(absent.IsAbsent());
  std::string many;
  // 900 lines make a diff long enough for diff_truncated to be set.
  for (int i = 0; i < 900; ++i) many += "l" + std::to_string(i) + "\n";
  base::JSONMap meta(Json{{"hunk", "mine"}});
  attachMutationDiffMeta(meta, "", many, "mine");
  EXPECT_EQ(meta->at("hunk"), "mine") << "a plan's own hunk stays";
  EXPECT_EQ(meta->at("diff_truncated"), true);
  // lineCount is 0 for empty text and otherwise the number of newlines plus one, so "a\n" gives 2.
  EXPECT_EQ(lineCount(""), 0);
  EXPECT_EQ(lineCount("a\n"), 2);
}

}  // namespace
}  // namespace nuvrel::sdk::tool::builtin::filesystem
