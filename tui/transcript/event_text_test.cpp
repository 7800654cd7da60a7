/*
 * Table tests for normalizeNarrativeText and normalizeStreamingNarrativeText, each case comparing
 * one input with its expected output and naming itself on failure. The cases pin down that
 * repeated lines, paragraphs and table rows survive, and that only line breaks and blank
 * paragraphs outside fences change. Fences of backticks or tildes keep their blank lines until a
 * run at least as long as the opener closes them, or to the end when none does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/transcript/event_log.h"

namespace nuvrel::tui::tuiapp {
namespace {

const std::string kSixteenPoints = "sixteen chars ok";  // 16 code points

// A message's own text is never de-duplicated: a sentence or a table row
// written twice shows twice. Only line breaks and blank paragraphs outside
// fences are normalised.
TEST(NarrativeNormalizeTest, Paragraphs) {
  // Indented so that fence cases also show leading spaces kept inside code.
  const std::string code = "    return value + 1;";  // 21 code points
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"repeated paragraph kept", kSixteenPoints + "\n\n" + kSixteenPoints,
       kSixteenPoints + "\n\n" + kSixteenPoints},
      {"repeat with other spacing kept", kSixteenPoints + "\n\n  " + kSixteenPoints + " ",
       kSixteenPoints + "\n\n  " + kSixteenPoints + " "},
      {"repeated line kept", kSixteenPoints + "\n" + kSixteenPoints + "\nz",
       kSixteenPoints + "\n" + kSixteenPoints + "\nz"},
      {"repeated line across a blank line kept", kSixteenPoints + "\n  \n" + kSixteenPoints,
       kSixteenPoints + "\n  \n" + kSixteenPoints},
      {"identical table rows kept",
       "| a | b |\n|---|---|\n| " + kSixteenPoints + " | x |\n| " + kSixteenPoints + " | x |",
       "| a | b |\n|---|---|\n| " + kSixteenPoints + " | x |\n| " + kSixteenPoints + " | x |"},
      {"four line feeds become two", "a\n\n\n\nb", "a\n\nb"},
      {"three line feeds stay", "a\n\n\nb", "a\n\n\nb"},
      {"CR LF and lone CR", "a\r\nb\rc", "a\nb\nc"},
      {"blank stays as it is", " \r\n ", " \n "},
      {"trailing blank paragraph dropped", "a\n\n", "a"},
      {"fence keeps equal lines", "```\n" + code + "\n" + code + "\n```",
       "```\n" + code + "\n" + code + "\n```"},
      {"tilde fence keeps blank paragraphs", "~~~\na\n\n\n\nb\n~~~", "~~~\na\n\n\n\nb\n~~~"},
      {"unclosed fence runs to the end", "```\n" + code + "\n\n\n\n" + code,
       "```\n" + code + "\n\n\n\n" + code},
      {"after the fence blank paragraphs go again", "```\nx\n```\n\n\n\ny", "```\nx\n```\n\ny"},
      {"shorter backtick run does not close", "````\n```\n\n\n\nx\n````",
       "````\n```\n\n\n\nx\n````"},
  };
  // "a\n\n" splits into "a" and an empty last paragraph, which the non-streaming form drops,
  // leaving "a".
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeNarrativeText(c.in), c.want) << c.name;
  }
}

// While streaming, the open paragraph may still grow, so it is never
// dropped, not even when blank.
TEST(NarrativeNormalizeTest, StreamingKeepsTheOpenEnd) {
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"paragraph break kept", "hello\n\n", "hello\n\n"},
      {"indent of the next line kept", "hello\n\n  ", "hello\n\n  "},
      {"settled repeat kept", kSixteenPoints + "\n\n" + kSixteenPoints + "\n\nnext",
       kSixteenPoints + "\n\n" + kSixteenPoints + "\n\nnext"},
      {"settled blank paragraph dropped", "a\n\n\n\nb", "a\n\nb"},
  };
  // Here the same "hello\n\n" keeps its empty last paragraph, so the output still ends in "\n\n";
  // a blank paragraph that is followed by more text is still dropped.
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeStreamingNarrativeText(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
