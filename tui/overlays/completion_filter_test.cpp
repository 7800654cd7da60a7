/*
 * Table-driven checks of the completion rules: trigger words around a cursor, slash and resume
 * queries, prefix filtering of session rows, resume row text and folder labels, the eight-row
 * picker window, index wrap and keep, and row cleaning.
 */
#include "tui/overlays/completion_filter.h"

#include <gtest/gtest.h>

#include "tui/composer/composer_attachments.h"

namespace nuvrel::tui::tuiapp {
namespace {

constexpr int kEnd = 1000;  // past the end: the cursor is clamped

// Each case picks the picker by its skill flag. The nullopt cases show what opens nothing: a
// letter, digit or newline before the trigger, the other picker's trigger, and a cursor before the
// trigger, as in "hi @x" at 2, where the backward scan reaches the text start.
TEST(TriggerWordTest, MentionAndSkillWordsAroundTheCursor) {
  const struct {
    std::string input;
    int cursor;
    bool skill;
    std::optional<triggerWord> want;
  } cases[] = {
      {"@", kEnd, false, triggerWord{0, 1, "", "@"}},
      {"", 0, false, std::nullopt},
      {"a@bo", kEnd, false, std::nullopt},
      {"1#x", kEnd, false, std::nullopt},
      {"(@bo", kEnd, false, triggerWord{1, 4, "bo", "@"}},
      {"[#src", kEnd, false, triggerWord{1, 5, "src", "#"}},
      {"x,@a", kEnd, false, triggerWord{2, 4, "a", "@"}},
      {"\"$sk", kEnd, true, triggerWord{1, 4, "sk", "$"}},
      {"a$sk", kEnd, true, std::nullopt},
      {"x\n@bo", kEnd, false, std::nullopt},
      {"x\n$sk", kEnd, true, std::nullopt},
      // The whole word around the cursor, also the part after it.
      {"hi @alpha beta", 6, false, triggerWord{3, 9, "alpha", "@"}},
      {"#src/main.cpp", 3, false, triggerWord{0, 13, "src/main.cpp", "#"}},
      {"#a\\b_c-d", kEnd, false, triggerWord{0, 8, "a\\b_c-d", "#"}},
      // "." ends a skill name.
      {"$foo.bar", 2, true, triggerWord{0, 4, "foo", "$"}},
      {"$foo.bar", kEnd, true, std::nullopt},
      // Each picker has its own trigger.
      {"$foo", kEnd, false, std::nullopt},
      {"@foo", kEnd, true, std::nullopt},
      {"hi @x", 2, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Inputs become code points first, since cursor positions count runes.
    const std::u32string in = toRunes(c.input);
    const auto got =
        c.skill ? skillQueryAtCursor(in, c.cursor) : mentionQueryAtCursorWithPrefix(in, c.cursor);
    EXPECT_EQ(got, c.want) << c.input << " at " << c.cursor;
  }
}

// Each input is checked against both queries. "/resume" opens the command list and the resume
// filter at once, while a space before the cursor closes the command list, as in "/model x".
TEST(SlashQueryTest, CommandAndResumeQueriesBeforeTheCursor) {
  const struct {
    std::string input;
    int cursor;
    std::optional<std::string> command, resume;
  } cases[] = {
      {"/", kEnd, "", std::nullopt},
      {"/mo", kEnd, "mo", std::nullopt},
      {"  /he", kEnd, "he", std::nullopt},
      {"/model", 3, "mo", std::nullopt},
      {"/model x", kEnd, std::nullopt, std::nullopt},
      {"hi /x", kEnd, std::nullopt, std::nullopt},
      {"", 0, std::nullopt, std::nullopt},
      {"/resume", kEnd, "resume", ""},
      {"/resume ", kEnd, "resume", ""},  // the blank is trimmed away
      {"/resume  Alpha one ", kEnd, std::nullopt, "Alpha one"},
      {"/Resume x", kEnd, std::nullopt, std::nullopt},
      {"/resumex", kEnd, "resumex", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::u32string in = toRunes(c.input);
    EXPECT_EQ(slashCommandQueryAtCursor(in, c.cursor), c.command) << c.input;
    EXPECT_EQ(resumeQueryAtCursor(in, c.cursor), c.resume) << c.input;
  }
}

// A query matches when any of SessionID, Title, Prompt, Model, Workspace or Age starts with it,
// case ignored; the blank-padded prompt is still expected to match "REF".
TEST(ResumeFilterTest, AnyFieldStartingWithTheQueryIgnoringCase) {
  const std::vector<ResumeCandidate> rows = {
      {.SessionID = "s-one", .Title = "Fix the parser", .Model = "gpt"},
      {.SessionID = "s-two", .Prompt = "  refactor io", .Workspace = "/src/proj"},
      {.SessionID = "abc", .Model = "Claude", .Age = "2h ago"},
  };
  const struct {
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {"", {"s-one", "s-two", "abc"}},
      {"  ", {"s-one", "s-two", "abc"}},
      {"S-", {"s-one", "s-two"}},
      {"fix", {"s-one"}},
      {"REF", {"s-two"}},
      {"claude", {"abc"}},
      {"/src", {"s-two"}},
      {"2h", {"abc"}},
      {"parser", {}},  // inside a field, not at its start
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& r : filterResumeCandidates(rows, c.query)) ids.push_back(r.SessionID);
    EXPECT_EQ(ids, c.ids) << c.query;
  }
}

// The cases walk the label fallback from Title to Prompt to SessionID. A blank Age shows "-" and
// blank fields are left out, so the last case ends at "T  -".
TEST(ResumeRowTest, LabelAndDetailFallbacks) {
  const struct {
    ResumeCandidate row;
    std::string want;
  } cases[] = {
      {{.SessionID = "s2",
        .Title = " Title ",
        .Prompt = "P",
        .Model = "m",
        .Workspace = "/a/b/proj/",
        .Age = "2h ago"},
       "Title  2h ago · m · proj · id:s2"},
      {{.SessionID = "s3", .Prompt = "first prompt"}, "first prompt  - · id:s3"},
      {{.SessionID = "s1"}, "s1  - · id:s1"},
      {{.Title = "T", .Age = " "}, "T  -"},
  };
  for (const auto& c : cases) EXPECT_EQ(resumeRowText(c.row), c.want);

  // Folders of one name share their sessions: another folder shows whole.
  const ResumeCandidate other{.SessionID = "s4", .Title = "T", .Workspace = "/b/proj", .Age = "1m"};
  // "/a/proj" differs, so the full folder shows; the padded " /b/proj/ " is expected to clean to
  // the same path and gives the short "proj".
  EXPECT_EQ(resumeRowText(other, "/a/proj"), "T  1m · /b/proj · id:s4");
  EXPECT_EQ(resumeRowText(other, " /b/proj/ "), "T  1m · proj · id:s4");

  const struct {
    std::string path, want;
  } labels[] = {{"", ""}, {"  /a/b  ", "b"}, {"/", "/"}, {"rel", "rel"}, {"/x/y//", "y"}};
  for (const auto& l : labels) EXPECT_EQ(shortWorkspaceLabel(l.path), l.want) << l.path;
}

// Default styles are expected to add nothing, so lines compare as plain text. With 20 rows and
// index 15 selected, the window shows row9 to row16 between 8 earlier and 4 more.
TEST(PickerWindowTest, EightRowsAroundTheSelectionWithCounts) {
  std::vector<std::string> rows;
  for (int i = 1; i <= 20; ++i) rows.push_back("row" + std::to_string(i));
  const pickerRowStyles plain{};

  std::vector<std::string> want = {"  … and 8 earlier"};
  for (int i = 9; i <= 16; ++i) {
    want.push_back((i == 16 ? "▸ row" : "  row") + std::to_string(i));
  }
  want.push_back("  … and 4 more");
  EXPECT_EQ(renderPickerWindow(rows, 15, plain), want);

  // Selecting the first row gives no earlier line: eight rows plus "12 more" make nine lines.
  const auto top = renderPickerWindow(rows, 0, plain);
  ASSERT_EQ(top.size(), 9u);
  EXPECT_EQ(top.front(), "▸ row1");
  EXPECT_EQ(top.back(), "  … and 12 more");

  // Two rows fit without count lines, and no rows draw nothing.
  const std::vector<std::string> few = {"a", "b"};
  EXPECT_EQ(renderPickerWindow(few, 1, plain), (std::vector<std::string>{"  a", "▸ b"}));
  EXPECT_TRUE(renderPickerWindow({}, 0, plain).empty());
}

TEST(PickerIndexTest, WrapAndKeep) {
  // Wrapping goes from 0 back to 2 and from 2 forward to 0; with no rows the index stays 4.
  EXPECT_EQ(wrapPickerIndex(0, -1, 3), 2);
  EXPECT_EQ(wrapPickerIndex(2, 1, 3), 0);
  EXPECT_EQ(wrapPickerIndex(1, 1, 3), 2);
  EXPECT_EQ(wrapPickerIndex(4, 1, 0), 4) << "no rows: unchanged";

  // The same query clamps 5 to 2 and -1 to 0; a changed query resets to 0.
  EXPECT_EQ(keptPickerIndex(1, 3, true), 1);
  EXPECT_EQ(keptPickerIndex(5, 3, true), 2);
  EXPECT_EQ(keptPickerIndex(-1, 3, true), 0);
  EXPECT_EQ(keptPickerIndex(2, 3, false), 0);
}

TEST(CleanRowsTest, ShownFieldsArePlainAndUnsafeValuesAreDropped) {
  // Three of the five Values hold an escape, a tab or a C1 byte and are dropped. The non-ASCII
  // name survives, and the kept first row's Display loses its escape sequences.
  const auto rows = cleanCompletionRows({
      {.Value = "ok.txt", .Display = "\x1b[2J\x1b[31mok.txt\x1b[0m", .Detail = "line\nbreak"},
      {.Value = "\x1b]0;owned\x07name", .Display = "name"},
      {.Value = "tab\there"},
      {.Value = "c1\xc2\x9bx"},
      {.Value = "ünï.md", .Display = "ünï.md"},
  });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Display, "ok.txt");
  EXPECT_EQ(rows[0].Detail, "line break");
  EXPECT_EQ(rows[1].Value, "ünï.md");

  // A session whose SessionID holds an escape is dropped; the kept one has Title, Prompt and
  // Workspace reduced to one plain line.
  const auto sessions = cleanResumeRows({
      {.SessionID = "s1", .Title = "\x1b[1mbold\x1b[0m", .Prompt = "a\nb", .Workspace = "/w\x07"},
      {.SessionID = "s\x1b[2"},
  });
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].Title, "bold");
  EXPECT_EQ(sessions[0].Prompt, "a b");
  EXPECT_EQ(sessions[0].Workspace, "/w");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
