/*
 * Checks the attachment helpers against tables of cases: cleaning and ordering token lists,
 * placing tokens and the cursor in the composer display, moving tokens through an edit, trimming a
 * submission and re-basing its tokens, and the one-line echo. Named cases print their name when an
 * expectation fails.
 */
#include "tui/composer/composer_attachments.h"

#include <gtest/gtest.h>

namespace nuvrel::tui::tuiapp {
namespace {

using Tokens = std::vector<inputAttachment>;

TEST(ComposerAttachmentsTest, CleaningTrimsDropsBlankNamesAndSortsStably) {
  // Trace: " b " trims to "b", "  " is dropped, -3 rises to 0, and the stable sort keeps b ahead
  // of c, both at 4, in input order.
  const Tokens in = {{" b ", 4}, {"  ", 0}, {"a", -3}, {"c", 4}, {"d", 1}};
  EXPECT_EQ(cloneInputAttachments(in), (Tokens{{"a", 0}, {"d", 1}, {"b", 4}, {"c", 4}}));
  // Names keep input order, so this helper cleans the list but does not sort it.
  EXPECT_EQ(attachmentNamesFromTokens(in), (std::vector<std::string>{"b", "a", "c", "d"}));
  // The list form keeps its order.
  EXPECT_EQ(attachmentsToInputAttachments({{" b ", 4}, {"", 1}, {"a", -1}}),
            (Tokens{{"b", 4}, {"a", 0}}));
  // The submission form is sorted by offset, so "a" at 0 comes first.
  EXPECT_EQ(inputAttachmentsToSubmission({{"b", 4}, {"a", 0}}).front().Name, "a");
  EXPECT_TRUE(attachmentsToInputAttachments({}).empty());
}

// Display cursors count code points of the shown text: "[img] " adds six, so a cursor at 0 with a
// token at 0 becomes 6, and a cursor at 3 after a token at 1 becomes 3 + 4 = 7.
TEST(ComposerAttachmentsTest, DisplayPlacesTokensAndTheCursor) {
  const struct {
    std::string name, text;
    int cursor;
    Tokens tokens;
    std::string display;
    int displayCursor;
  } cases[] = {
      {"cursor at a token's offset stands after it", "ab", 0, {{"img", 0}}, "[img] ab", 6},
      {"two tokens keep their order", "ab", 1, {{"x", 1}, {"y", 1}}, "a[x] [y] b", 9},
      {"a cursor inside a stretch keeps its place", "hello", 2, {{"i", 4}}, "hell[i] o", 2},
      {"an offset beyond the text shows at its end", "hi", 2, {{"i", 9}}, "hi[i] ", 6},
      {"a blank name is dropped", "hi", 1, {{" ", 1}}, "hi", 1},
      {"a negative offset is 0", "hi", 2, {{"i", -4}}, "[i] hi", 6},
      {"cursor after the last token", "abc", 3, {{"i", 1}}, "a[i] bc", 7},
      {"cursor clamped to the text", "é", 9, {}, "é", 1},
      {"empty text with a token", "", 0, {{"i", 0}}, "[i] ", 4},
  };
  for (const auto& c : cases) {
    const auto [display, cursor] = composeInputDisplay(c.text, c.cursor, c.tokens);
    EXPECT_EQ(display, c.display) << c.name;
    EXPECT_EQ(cursor, c.displayCursor) << c.name;
  }
}

// In "abcdef" to "aZf" the replaced stretch is [1, 5), so a token at 3 goes to 1; in "abcd" to
// "ad" a token at 3 lies after the stretch and shifts by -2 to 1.
TEST(ComposerAttachmentsTest, EditRuleMovesTokensWithTheText) {
  const struct {
    std::string name, before, after;
    Tokens tokens, want;
  } cases[] = {
      {"typing at a token's offset leaves it before the text", "ab", "aXb", {{"i", 1}}, {{"i", 1}}},
      {"deleting in front moves it back", "abcd", "ad", {{"i", 3}}, {{"i", 1}}},
      {"replacing a stretch with a token puts it at the start",
       "abcdef",
       "aZf",
       {{"i", 3}},
       {{"i", 1}}},
      {"an edit after the last token changes nothing",
       "abc",
       "abcxyz",
       {{"i", 1}, {"j", 2}},
       {{"i", 1}, {"j", 2}}},
      {"typing before shifts it on", "ab", "XXab", {{"i", 1}}, {{"i", 3}}},
      {"code points, not bytes", "éé", "éXé", {{"i", 2}}, {{"i", 3}}},
      {"no change gives the cleaned list", "ab", "ab", {{" i ", -1}}, {{"i", 0}}},
      {"clearing the text keeps tokens within it", "abc", "", {{"i", 3}}, {{"i", 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adjustAttachmentOffsetsForTextEdit(c.tokens, c.before, c.after), c.want) << c.name;
  }
}

// In " \thi there " two leading blanks go, so offset 4 becomes 2; a token past the trimmed text is
// capped at its length, as 6 becomes 2 for "hi".
TEST(ComposerAttachmentsTest, SubmissionTrimsAndRebases) {
  const struct {
    std::string name, text;
    Tokens tokens;
    std::string want;
    Tokens wantTokens;
  } cases[] = {
      {"leading blanks and a token at 0", "  hi  ", {{"i", 0}}, "hi", {{"i", 0}}},
      {"a token after trailing blanks gets the length", "  hi  ", {{"i", 6}}, "hi", {{"i", 2}}},
      {"a token inside moves by the leading blanks",
       " \thi there ",
       {{"i", 4}},
       "hi there",
       {{"i", 2}}},
      {"blank text", "   ", {{"i", 2}}, "", {{"i", 0}}},
      {"no tokens", " x ", {}, "x", {}},
  };
  for (const auto& c : cases) {
    const auto [text, tokens] = submissionInput(c.text, c.tokens);
    EXPECT_EQ(text, c.want) << c.name;
    EXPECT_EQ(tokens, c.wantTokens) << c.name;
  }
}

// Text segments are trimmed, so the spaces around offset 8 collapse to one on each side of the
// token text.
TEST(ComposerAttachmentsTest, EchoLineShowsTokensBetweenSingleBlanks) {
  const struct {
    std::string text;
    Tokens tokens;
    std::string want;
  } cases[] = {
      {"look at this", {{"a.png", 8}}, "look at [image: a.png] this"},
      {"compare", {{"a", 0}, {"b", 7}}, "[image: a] compare [image: b]"},
      {"ab", {{"x", 1}}, "a [image: x] b"},
      {"", {{"x", 0}, {"y", 0}}, "[image: x] [image: y]"},
      {"plain", {}, "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(composeDisplayWithToken(c.text, c.tokens, imageAttachmentToken), c.want) << c.text;
  }
  EXPECT_EQ(imageAttachmentToken("  "), "");
  std::string out = "a ";
  // "a " plus "  b " gives "a b", and a segment of blanks alone changes nothing.
  appendDisplaySegment(out, "  b ");
  EXPECT_EQ(out, "a b");
  appendDisplaySegment(out, "  ");
  EXPECT_EQ(out, "a b");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
