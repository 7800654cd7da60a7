/*
 * Tests the inline Markdown reader by rendering lines under a fixed true-colour profile, parsing
 * the styled output back into runs and comparing what a reader of the screen would see: the text,
 * bold, italic, strikethrough and whether a run carries the inline-code colours. Table-driven
 * cases cover span nesting, code overriding bold, markers that open nothing, line breaks and
 * leftover hyperlink bytes. Further tables check stripping to plain text and the lower-level
 * delimiter helpers directly.
 */
#include "tui/narrative/inline_style.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/term/style/parse.h"
#include "base/term/style/profile.h"
#include "tui/tuikit/palette.h"

namespace nuvrel::tui::tuiapp {
namespace {

using base::term::Attrs;
using base::term::ParseStyled;
using base::term::StyledRun;

// What a reader of the screen sees: each run's text, attributes and whether
// it carries the inline-code colours.
struct Seen {
  std::string text;
  // code holds when both foreground and background equal those of the theme's inline-code style,
  // as measured in seen().
  bool bold = false, italic = false, strike = false, code = false;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.text << (s.bold ? " bold" : "") << (s.italic ? " italic" : "")
            << (s.strike ? " strike" : "") << (s.code ? " code" : "") << "}";
}

class InlineStyleTest : public ::testing::Test {
 protected:
  // Pins the output profile before each test so the rendered colours do not depend on the terminal
  // the tests run under.
  void SetUp() override { base::term::SetOutputProfile(base::term::Profile::kTrueColor); }

  std::vector<Seen> seen(const std::string& styled) const {
    // A one-character render in the inline-code style gives the reference colours; a run counts as
    // code only when its foreground and background both match.
    const StyledRun code_run = ParseStyled(theme_.MarkdownInlineCodeStyle().Render("x"))[0].runs[0];
    std::vector<Seen> out;
    const auto rows = ParseStyled(styled);
    // Runs from every row go into one flat list, so adjacent runs on different rows can merge too.
    for (const auto& row : rows) {
      for (const StyledRun& r : row.runs) {
        Seen s{r.text, r.attrs.bold, r.attrs.italic, r.attrs.strikethrough,
               r.fg == code_run.fg && r.bg == code_run.bg};
        // Neighbouring runs with the same four flags are joined, so expectations do not depend on
        // how many escape-separated runs the renderer emits; two code runs "ls" and " -la" would
        // read as one {"ls -la" code}.
        if (!out.empty() && out.back().bold == s.bold && out.back().italic == s.italic &&
            out.back().strike == s.strike && out.back().code == s.code) {
          out.back().text += s.text;  // pieces with the same look read as one
        } else {
          out.push_back(s);
        }
      }
    }
    return out;
  }

  tuikit::Theme theme_ = tuikit::defaultThemeVariant(true);
};

// Seen initialisers are positional (text, bold, italic, strike, code), so {"b", true} is bold and
// {"y", false, false, true, true} is struck code.
TEST_F(InlineStyleTest, RendersSpansAsAttributes) {
  const struct {
    const char* text;
    std::vector<Seen> want;
  } cases[] = {
      {"a **b** c", {{"a "}, {"b", true}, {" c"}}},
      {"__b__", {{"b", true}}},
      {"~~gone~~", {{"gone", false, false, true}}},
      {"*i* and _j_", {{"i", false, true}, {" and "}, {"j", false, true}}},
      {"run `ls -la`", {{"run "}, {"ls -la", false, false, false, true}}},
      // Bold around italic nests.
      {"**a *b* c**", {{"a ", true}, {"b", true, true}, {" c", true}}},
      // Code inside bold drops bold; strikethrough still strikes it.
      {"**x `y`**", {{"x ", true}, {"y", false, false, false, true}}},
      {"~~`y`~~", {{"y", false, false, true, true}}},
      // An unmatched backtick inside bold is the plain base style.
      {"**a ` b**", {{"a ", true}, {"`"}, {" b", true}}},
      // List-like asterisk, snake_case and a lone "_ " open nothing.
      {"* item", {{"* item"}}},
      {"snake_case_name here", {{"snake_case_name here"}}},
      {"an _em_ word", {{"an "}, {"em", false, true}, {" word"}}},
      {"_ x_", {{"_ x_"}}},
      // Bold spaces are accepted; single-marker blanks are not.
      {"a**  **b", {{"a"}, {"  ", true}, {"b"}}},
      {"* *", {{"* *"}}},
      // Unmatched "**": both stars show, the second may open italic.
      {"**a*", {{"*"}, {"a", false, true}}},
      {"a ~ b", {{"a ~ b"}}},
      {"plain", {{"plain"}}},
  };
  const auto base = theme_.TextStyle();
  for (const auto& c : cases) {
    EXPECT_EQ(seen(renderInlineMarkdown(c.text, base, theme_)), c.want) << c.text;
  }
  // An empty line renders as an empty string, with no escape codes around it.
  EXPECT_EQ(renderInlineMarkdown("", base, theme_), "");
}

// Both the renderer and the stripper leave a pair split by "\n" unmatched, so no bold or italic
// appears and the markers stay.
TEST_F(InlineStyleTest, DelimitersDoNotPairAcrossLineBreaks) {
  const auto got = seen(renderInlineMarkdown("**a\nb**", theme_.TextStyle(), theme_));
  for (const Seen& s : got) EXPECT_FALSE(s.bold || s.italic) << s;
  EXPECT_EQ(stripInlineMarkdown("*a\nb*"), "*a\nb*");
}

// The input holds hyperlink pieces ending in BEL bytes; the output keeps only their visible text,
// stays on one row and still turns "**now**" into "now".
TEST_F(InlineStyleTest, DropsBrokenHyperlinkRemains) {
  const auto rows = ParseStyled(
      renderInlineMarkdown("see ]8;;http://x\alink]8;;\a **now**", theme_.TextStyle(), theme_));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text(), "see link now");
}

TEST(StripInlineMarkdownTest, RemovesPairedMarkersOnly) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},
      {"a **b** _c_ ~~d~~ *e*", "a b c d e"},
      {"keep `**raw** _x_` as is", "keep **raw** _x_ as is"},
      {"open ** only", "open ** only"},
      {"lone ` tick", "lone ` tick"},
      {"my_var_name", "my_var_name"},
      {"**a *b* c**", "a b c"},
      {"2 * 3 * 4", "2 * 3 * 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripInlineMarkdown(c.text), c.want) << c.text;
}

// start must point at the opening delimiter. In "* *a*" the close at offset 2 gives the blank body
// " ", which single "*" rejects, so the scan goes on to offset 4 and ends at 5; in "``a`" the
// empty body at offset 1 is skipped the same way.
TEST(ParseInlineDelimitedTest, FindsTheFirstAcceptableClose) {
  const struct {
    const char* text;
    std::size_t start;
    const char* delim;
    const char* body;
    std::size_t end;
    bool found;
  } cases[] = {
      {"x**ab**y", 1, "**", "ab", 7, true},
      {"x**ab**y", 0, "**", "", 0, false},  // no delimiter at the start
      {"* *a*", 0, "*", " *a", 5, true},    // a blank body is skipped
      {"``", 0, "`", "", 0, false},
      {"``a`", 0, "`", "`a", 4, true},
      {"*a\n*", 0, "*", "", 0, false},
  };
  for (const auto& c : cases) {
    const InlineSpan got = parseInlineDelimited(c.text, c.start, c.delim);
    EXPECT_EQ(got.body, c.body) << c.text;
    EXPECT_EQ(got.end, c.end) << c.text;
    EXPECT_EQ(got.found, c.found) << c.text;
  }
  // A blank body is valid for "**" but not for "_"; opening emphasis needs no letter before the
  // marker and something after it, as the three canOpenEmphasis cases show.
  EXPECT_TRUE(validInlineDelimitedBody(" ", "**"));
  EXPECT_FALSE(validInlineDelimitedBody(" ", "_"));
  EXPECT_TRUE(canOpenEmphasis("(_x_)", 1));
  EXPECT_FALSE(canOpenEmphasis("a_x_", 1));
  EXPECT_FALSE(canOpenEmphasis("x*", 1));
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
