#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/tuiapp/event_log.h"

namespace nuvrel::tui::tuiapp {
namespace {

const std::string k16 = "sixteen chars ok";  // 16 code points
const std::string k15 = "fifteen chars!!";   // 15

TEST(NarrativeCollapseTest, Paragraphs) {
  const std::string code = "    return value + 1;";  // 21 code points
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"repeated paragraph of 16", k16 + "\n\n" + k16, k16},
      {"15 is not enough", k15 + "\n\n" + k15, k15 + "\n\n" + k15},
      {"four line feeds become two", "a\n\n\n\nb", "a\n\nb"},
      {"three line feeds stay", "a\n\n\nb", "a\n\n\nb"},
      {"CR LF and lone CR", "a\r\nb\rc", "a\nb\nc"},
      {"blank stays as it is", " \r\n ", " \n "},
      {"repeat compared trimmed", k16 + "\n\n  " + k16 + " ", k16},
      {"not adjacent", k16 + "\n\nother\n\n" + k16, k16 + "\n\nother\n\n" + k16},
      {"trailing blank paragraph dropped", "a\n\n", "a"},
      {"repeated line in a paragraph", k16 + "\n" + k16 + "\nz", k16 + "\nz"},
      {"repeated table row", "| " + k16 + " |\n| " + k16 + " |", "| " + k16 + " |"},
      {"fence keeps equal lines", "```\n" + code + "\n" + code + "\n```",
       "```\n" + code + "\n" + code + "\n```"},
      {"tilde fence keeps blank paragraphs", "~~~\na\n\n\n\nb\n~~~", "~~~\na\n\n\n\nb\n~~~"},
      {"unclosed fence runs to the end", "```\n" + code + "\n\n" + code,
       "```\n" + code + "\n\n" + code},
      {"after the fence the rule is back", "```\nx\n```\n\n" + k16 + "\n\n" + k16,
       "```\nx\n```\n\n" + k16},
      {"shorter backtick run does not close", "````\n```\n" + code + "\n" + code + "\n````",
       "````\n```\n" + code + "\n" + code + "\n````"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collapseRepeatedNarrativeText(c.in), c.want) << c.name;
  }
}

TEST(NarrativeCollapseTest, Lines) {
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"blank lines do not interrupt", k16 + "\n\n  \n" + k16, k16 + "\n\n  "},
      {"15 stays", k15 + "\n" + k15, k15 + "\n" + k15},
      {"not adjacent", k16 + "\nx\n" + k16, k16 + "\nx\n" + k16},
      {"multibyte counted as code points", "ééééééééééééééé\nééééééééééééééé",
       "ééééééééééééééé\nééééééééééééééé"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collapseAdjacentDuplicateLines(c.in), c.want) << c.name;
  }
}

// While streaming, the open paragraph and its open line may still grow, so
// neither is judged yet.
TEST(NarrativeCollapseTest, StreamingKeepsTheOpenEnd) {
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"paragraph break kept", "hello\n\n", "hello\n\n"},
      {"indent of the next line kept", "hello\n\n  ", "hello\n\n  "},
      {"open repeat kept", k16 + "\n\n" + k16, k16 + "\n\n" + k16},
      {"open line kept", k16 + "\n" + k16, k16 + "\n" + k16},
      {"settled repeat dropped", k16 + "\n\n" + k16 + "\n\nnext", k16 + "\n\nnext"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collapseStreamingNarrativeText(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
