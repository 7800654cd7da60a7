/*
 * Checks the line classes from a table of lines and previous classes, the rendering of each class,
 * and IsRetryLine. The rendering tests parse ColorizeLogLine's output back into styled runs and
 * compare the foreground colour and attributes of the run that holds a given piece of text with
 * the theme's colours.
 */
#include "tui/tuikit/line_style.h"

#include <gtest/gtest.h>

#include "base/term/style/parse.h"
#include "tui/tuikit/palette.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuikit {
namespace {

using base::term::ParseStyled;
using base::term::StyledRow;
using base::term::StyledRun;

TEST(LineStyleTest, Classification) {
  struct Case {
    const char* line;
    LineStyle previous;
    LineStyle want;
  };
  // Each row gives a line, the class of the line before it and the class expected.
  const Case cases[] = {
      {"", LineStyleAssistant, LineStylePlain},
      {"   ", LineStyleAssistant, LineStylePlain},
      {"error: boom", LineStylePlain, LineStyleError},
      {"error:", LineStylePlain, LineStyleError},
      {"Error: boom", LineStylePlain, LineStylePlain},
      {"Error: boom", LineStyleAssistant, LineStyleAssistant},
      {"warn:disk", LineStylePlain, LineStyleWarn},
      {"! careful", LineStylePlain, LineStyleWarn},
      {"!careful", LineStylePlain, LineStyleSection},
      {"note: fyi", LineStylePlain, LineStyleNote},
      {"* answer", LineStylePlain, LineStyleAssistant},
      {"    * indented answer", LineStylePlain, LineStyleAssistant},
      {"│", LineStylePlain, LineStyleReasoning},
      {"│ thinking", LineStylePlain, LineStyleReasoning},
      {"> hello", LineStylePlain, LineStyleUser},
      {"▸ BASH ls", LineStylePlain, LineStyleTool},
      {"▸BASH", LineStylePlain, LineStyleTool},
      {"▾ READ a", LineStylePlain, LineStyleTool},
      {"✓ READ a", LineStylePlain, LineStyleTool},
      {"✗ READ a", LineStylePlain, LineStyleTool},
      {"? allow", LineStylePlain, LineStyleTool},
      {"  +added", LineStylePlain, LineStyleDiffAdd},
      {"+added", LineStylePlain, LineStyleSection},
      {" +added", LineStylePlain, LineStylePlain},
      {"  -removed", LineStylePlain, LineStyleDiffRemove},
      {"  +++ b/file", LineStyleAssistant, LineStyleDiffHeader},
      {"  --- a/file", LineStylePlain, LineStyleDiffHeader},
      {"  @@ -1 +1 @@", LineStylePlain, LineStyleDiffHunk},
      {"  key value", LineStyleAssistant, LineStyleAssistant},
      {"  key value", LineStyleReasoning, LineStyleReasoning},
      {"  key value", LineStyleTool, LineStyleTool},
      {"  key value", LineStyleUser, LineStyleKeyValue},
      {"\tkey value", LineStylePlain, LineStyleKeyValue},
      {"\tword", LineStylePlain, LineStylePlain},
      {"Heading", LineStylePlain, LineStyleSection},
      {"Heading:", LineStylePlain, LineStylePlain},
      {" Heading", LineStylePlain, LineStylePlain},
      {"a {b}", LineStylePlain, LineStylePlain},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectLineStyleWithContext(c.line, c.previous), c.want)
        << '"' << c.line << "\" after " << c.previous;
  }
}

// Sets a true-colour output profile so the rendered escapes carry the theme's colours exactly as
// ParseStyled reads them back.
class ColorizeTest : public ::testing::Test {
 protected:
  ColorizeTest() {
    base::term::SetOutputProfile(Profile::kTrueColor);
    theme_.Tokens();
  }
  // Only the first parsed row is returned; empty output gives an empty row.
  StyledRow row(std::string_view line, LineStyle style) {
    const auto rows = ParseStyled(ColorizeLogLine(line, style, theme_));
    return rows.empty() ? StyledRow{} : rows[0];
  }
  // The run of `needle` in the rendered line.
  StyledRun at(std::string_view line, LineStyle style, std::string_view needle) {
    const StyledRow r = row(line, style);
    // Fails the test, rather than crashing, when the needle is not in any run, and returns an
    // empty run.
    const StyledRun* run = r.RunAt(needle);
    if (run == nullptr) {
      ADD_FAILURE() << needle << " not in " << r.Text();
      return {};
    }
    return *run;
  }
  Theme theme_ = defaultThemeVariant(true);
};

TEST_F(ColorizeTest, PatchCountsInDiffColours) {
  const std::string call = "▸ PATCH src/a.cpp +12 -3";
  // The text survives styling unchanged; only the colours differ.
  EXPECT_EQ(row(call, LineStyleTool).Text(), call);
  // The path is in the tool-args style, and the counts are in the two diff colours.
  EXPECT_EQ(at(call, LineStyleTool, "src/a.cpp").fg, *theme_.ReasoningFg);
  EXPECT_EQ(at(call, LineStyleTool, "+12").fg, *theme_.DiffAddFg);
  EXPECT_EQ(at(call, LineStyleTool, "-3").fg, *theme_.DiffRemoveFg);
  EXPECT_EQ(at(call, LineStyleTool, "PATCH").fg, *theme_.Focus);
  EXPECT_TRUE(at(call, LineStyleTool, "PATCH").attrs.bold);

  // "✓ patch +12 -3" has exactly two fields, so the counts take diff colours with a lower-case
  // name. "✓ PATCH +12" has one and falls back to the result colour.
  EXPECT_EQ(at("✓ patch +12 -3", LineStyleTool, "+12").fg, *theme_.DiffAddFg);
  EXPECT_EQ(at("✓ patch +12 -3", LineStyleTool, "-3").fg, *theme_.DiffRemoveFg);
  EXPECT_EQ(at("✓ PATCH +12", LineStyleTool, "+12").fg, *theme_.SecondaryText);
  EXPECT_EQ(at("✓ PATCH", LineStyleTool, "✓").fg, *theme_.AssistantFg);
}

TEST_F(ColorizeTest, FailedToolLineIsWhollyAnError) {
  const StyledRow r = row("✗ BASH exit status 2", LineStyleTool);
  EXPECT_EQ(r.Text(), "✗ BASH exit status 2");
  for (const StyledRun& run : r.runs) {
    if (run.text == " ") continue;  // the separators are unstyled blanks
    EXPECT_EQ(run.fg, *theme_.Error) << run.text;
    EXPECT_TRUE(run.attrs.bold) << run.text;
  }
}

TEST_F(ColorizeTest, MetricTokens) {
  struct Case {
    const char* field;
    bool metric;
  };
  // "٣" is a non-ASCII decimal digit and counts. "12ms" and "1.2s" hold letters. "%" alone has no
  // digit.
  const Case cases[] = {{"0", true},     {"3/5", true},   {"+12", true},  {"50%", true},
                        {"1,024", true}, {"12:30", true}, {"٣", true},    {"12ms", false},
                        {"1.2s", false}, {"%", false},    {"exit", false}};
  for (const Case& c : cases) {
    const std::string line = std::string("✓ BASH ran ") + c.field + " end";
    const StyledRun run = at(line, LineStyleTool, c.field);
    EXPECT_EQ(run.attrs.bold, c.metric) << c.field;
    EXPECT_EQ(run.fg, c.metric ? *theme_.TextPrimary : *theme_.SecondaryText) << c.field;
  }
  // Runs of blanks collapse.
  EXPECT_EQ(row("✓ BASH 3   files", LineStyleTool).Text(), "✓ BASH 3 files");
}

TEST_F(ColorizeTest, ToolLinesWithoutMarker) {
  // No space after the marker, so the whole line takes the tool output colour and the name gets no
  // name style.
  EXPECT_EQ(at("▸BASH ls", LineStyleTool, "BASH").fg, *theme_.TextSecondary);
  EXPECT_EQ(at("? allow BASH", LineStyleTool, "allow").fg, *theme_.Warning);
  EXPECT_TRUE(at("? allow BASH", LineStyleTool, "allow").attrs.bold);
  // The embedded sequence is removed by LinkifyText, leaving only the visible words.
  EXPECT_EQ(row("output ]8;;x\alink]8;;\a", LineStyleTool).Text(), "output link");
}

TEST_F(ColorizeTest, UserMentions) {
  const std::string line = "> ask @alice, then @bob.smith. mail a@b@c @ and @";
  EXPECT_EQ(row(line, LineStyleUser).Text(), line);
  EXPECT_EQ(at(line, LineStyleUser, "> ").fg, *theme_.UserPrefixFg);
  const StyledRow r = row(line, LineStyleUser);
  std::vector<std::string> mentions;
  for (const StyledRun& run : r.runs) {
    if (run.fg == *theme_.UserMentionFg) mentions.push_back(run.text);
  }
  // "," ends a mention, "." does not, and a second "@" continues one. The bare "@" before "and"
  // and the "@" at the end stay in the user colour.
  EXPECT_EQ(mentions, (std::vector<std::string>{"@alice", "@bob.smith.", "@b@c"}));
  EXPECT_EQ(at(line, LineStyleUser, " and").fg, *theme_.UserFg);
  // Without the prefix it still gets one; an empty remainder adds nothing.
  EXPECT_EQ(row("hi", LineStyleUser).Text(), "> hi");
  EXPECT_EQ(row("> ", LineStyleUser).Text(), "> ");
}

TEST_F(ColorizeTest, LineClasses) {
  EXPECT_EQ(row("warn:  disk full", LineStyleWarn).Text(), "! disk full");
  EXPECT_EQ(at("warn:  disk full", LineStyleWarn, "!").fg, *theme_.Warning);
  EXPECT_EQ(at("warn:  disk full", LineStyleWarn, "disk").fg, *theme_.TextPrimary);
  EXPECT_EQ(row("  ! careful", LineStyleWarn).Text(), "! careful");
  EXPECT_EQ(row("warn:", LineStyleWarn).Text(), "! ");

  EXPECT_EQ(at("* hi", LineStyleAssistant, "*").fg, *theme_.AssistantFg);
  EXPECT_EQ(at("* hi", LineStyleAssistant, "hi").fg, *theme_.TextPrimary);
  EXPECT_EQ(at("  * hi", LineStyleAssistant, "*").fg, *theme_.TextPrimary);

  const std::string kv = "\t key  value ]8;;x\a";
  // The tab becomes one space, and the tail is not passed through LinkifyText, so its sequence is
  // kept as it is.
  EXPECT_EQ(row(kv, LineStyleKeyValue).Text(), "  key  value ]8;;x\a");  // not repaired
  EXPECT_EQ(at(kv, LineStyleKeyValue, "key").fg, *theme_.KeyLabelFg);
  EXPECT_TRUE(at(kv, LineStyleKeyValue, "value").fg.IsNone());

  EXPECT_EQ(at("│ why", LineStyleReasoning, "why").fg, *theme_.ReasoningFg);
  EXPECT_TRUE(at("│ why", LineStyleReasoning, "why").attrs.italic);
  EXPECT_EQ(at("error: x", LineStyleError, "x").fg, *theme_.Error);
  EXPECT_EQ(at("  @@ -1 @@", LineStyleDiffHunk, "@@").fg, *theme_.DiffHunkFg);

  // Plain, an unknown class (14) and a negative class all fall to the default branch, which only
  // applies LinkifyText.
  for (LineStyle plain : {LineStylePlain, 14, -1}) {
    const std::string out = ColorizeLogLine("plain ]8;;x\atext", plain, theme_);
    EXPECT_EQ(out, "plain text") << plain;
  }
  EXPECT_EQ(LineExtraGutter(LineStyleTool), "");
}

TEST(IsRetryLineTest, Cases) {
  EXPECT_TRUE(IsRetryLine("! model busy, RETRYING in 2s"));
  EXPECT_TRUE(IsRetryLine("  warn: retry 2/5"));
  EXPECT_FALSE(IsRetryLine("model busy, retrying in 2s"));
  EXPECT_FALSE(IsRetryLine("! model busy"));
  // "!" without a following space is not a warning prefix, even though "retry" appears.
  EXPECT_FALSE(IsRetryLine("!retrying"));
}

}  // namespace
}  // namespace nuvrel::tui::tuikit
