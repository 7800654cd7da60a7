// The argument picker's plain rules, as tables: which position a line
// stands at, which lines run as they are, and the reasoning-list switch.

#include "tui/overlays/slash_arg_query.h"

#include <gtest/gtest.h>

#include <climits>

#include "tui/composer/composer_attachments.h"

namespace nuvrel::tui::tuiapp {
namespace {

// Wraps the query with toRunes so tests can write plain UTF-8 text; the INT_MAX default puts the
// cursor past the end, so the whole line counts unless a test passes a smaller cursor.
std::optional<slashArgPosition> at(std::string_view text, int cursor = INT_MAX) {
  return slashArgQueryAtCursor(toRunes(text), cursor);
}

// Each row is a typed line and the position it must give; std::nullopt means the picker shows
// nothing for that line.
TEST(SlashArgQueryTest, PositionsOfAgentModelAndSandboxLines) {
  struct Case {
    std::string text;
    std::optional<slashArgPosition> want;
  };
  using P = slashArgPosition;
  // The rows show the rules: the command and a subcommand still being typed are lowercased
  // ("/AGENT Ad" gives "agent", "ad"); a typed model name keeps its case ("/model use GPT-5 "
  // gives the key "model use GPT-5"); a trailing blank moves the typed word into the key; runs of
  // blanks in the query fold to one ("a  b " gives "a b"); and unknown subcommands, missing blanks
  // and surplus words give none.
  const Case cases[] = {
      {"/agent ", P{"agent", ""}},
      {"/agent", std::nullopt},
      {"/AGENT Ad", P{"agent", "ad"}},
      {"/agent add ", P{"agent add", ""}},
      {"/agent Install\t", P{"agent install", ""}},
      {"/agent list ", std::nullopt},
      {"/agent rm Coder", P{"agent rm", "Coder"}},
      {"/agent add --install", P{"agent add", "--install"}},
      {"/agent add --INSTALL ", P{"agent add --install", ""}},
      {"/agent add coder ", std::nullopt},
      {"/agent add --install Pkg", P{"agent add --install", "Pkg"}},
      {"/agent add --install pkg ", P{"agent add --install", "pkg"}},
      {"/agent add coder x", std::nullopt},
      {"/agent list x", std::nullopt},
      {"/agent add --install a b", std::nullopt},
      {"/model ", P{"model", ""}},
      {"/model", std::nullopt},
      {"/model Us", P{"model", "us"}},
      {"/model use ", P{"model use", ""}},
      {"/model DEL ", P{"model del", ""}},
      {"/model foo ", std::nullopt},
      {"/model del GPT", P{"model del", "GPT"}},
      {"/model del gpt x ", P{"model del", "gpt"}},
      {"/model use GPT-5", P{"model use", "GPT-5"}},
      {"/model use GPT-5 ", P{"model use GPT-5", ""}},
      {"/model use gpt-5 hi", P{"model use gpt-5", "hi"}},
      {"/model use gpt-5 a  b ", P{"model use gpt-5", "a b"}},
      {"/model foo bar", std::nullopt},
      {"/sandbox ", P{"sandbox", ""}},
      {"/sandbox", std::nullopt},
      {"/sandbox Strict", P{"sandbox", "Strict"}},
      {"/sandbox Strict ", P{"sandbox", "Strict"}},
      {"/sandbox a b", std::nullopt},
      {"/help ", std::nullopt},
      {"agent ", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  // The line is printed between brackets so that leading and trailing blanks show when a row
  // fails.
  for (const Case& c : cases) EXPECT_EQ(at(c.text), c.want) << "[" << c.text << "]";
}

// Only the runes before the cursor are read, so the rest of the line is ignored.
TEST(SlashArgQueryTest, OnlyTheTextBeforeTheCursorCounts) {
  // The first 11 runes of "/model use gpt-5" are "/model use ", so the model name is not yet typed
  // and the query is empty.
  EXPECT_EQ(at("/model use gpt-5", 11), (slashArgPosition{"model use", ""}));
  // The first 7 runes are "/model ", so the subcommand is the argument being picked.
  EXPECT_EQ(at("/model use gpt-5", 7), (slashArgPosition{"model", ""}));
  // A negative cursor leaves no text before it, and so no position.
  EXPECT_EQ(at("/model ", -3), std::nullopt);
}

// Whether a line runs depends on its command and how many words follow it: "/agent add coder" runs
// but "/agent rm coder" does not, and "/agent list" runs only with no extra word. Command case and
// surrounding or repeated blanks do not matter, and "/approval" is accepted here although the
// position table above never lists it.
TEST(SlashArgQueryTest, CompleteLinesRunAsTheyStand) {
  const std::pair<std::string, bool> cases[] = {
      {"/agent add coder", true}, {"/agent USE coder x", true},    {"/agent add", false},
      {"/agent list", true},      {"/agent list x", false},        {"/agent rm coder", false},
      {"/model del gpt-5", true}, {"/model use gpt-5 high", true}, {"/model use", false},
      {"/model list x", false},   {"/sandbox on", true},           {"/Sandbox a b", true},
      {"/sandbox", false},        {"/approval auto", true},        {"/approval auto x", false},
      {"/help me", false},        {"  /agent  list  ", true},      {"", false},
  };
  // The structured binding takes each (line, expected) pair straight from the table.
  for (const auto& [line, want] : cases) {
    EXPECT_EQ(isExecutableSlashArgInput(line), want) << "[" << line << "]";
  }
}

// The arguments are the command key, the parsed key, and the typed query; both keys must name
// "model use", and the query must equal the model in the key.
TEST(SlashArgQueryTest, TheReasoningListStaysForTheTypedModelName) {
  // The model name is compared without regard to case.
  EXPECT_TRUE(isExactModelUseReasoningCommand("model use gpt-5", "model use", "GPT-5"));
  // Blanks around the parsed key and around the query are trimmed before comparing.
  EXPECT_TRUE(isExactModelUseReasoningCommand(" model use gpt-5 ", " model use", "gpt-5 "));
  EXPECT_FALSE(isExactModelUseReasoningCommand("model use gpt-5", "model use", "gpt-4"));
  // A query that is only blanks never matches a model.
  EXPECT_FALSE(isExactModelUseReasoningCommand("model use gpt-5", "model use", " "));
  EXPECT_FALSE(isExactModelUseReasoningCommand("model use gpt-5", "model del", "gpt-5"));
  // A "model del" key never shows reasoning levels, even when the name matches.
  EXPECT_FALSE(isExactModelUseReasoningCommand("model del gpt-5", "model use", "gpt-5"));
}

// The stub completer records each (key, query) it is asked and checks the row limit; setting fail
// makes it return an error in place of the two levels.
TEST(SlashArgQueryTest, AModelsFullNameSwitchesToItsLevels) {
  std::vector<std::pair<std::string, std::string>> asked;
  bool fail = false;
  slashArgCompleteFunc complete = [&](const std::string& key, const std::string& query,
                                      int limit) -> base::Result<std::vector<SlashArgCandidate>> {
    EXPECT_EQ(limit, kSlashArgRowLimit);
    asked.emplace_back(key, query);
    if (fail) return std::unexpected(base::Error::New("down"));
    return std::vector<SlashArgCandidate>{{.Value = "low"}, {.Value = "high"}};
  };
  // The first model's value carries blanks and a label that differs from it, so the lookup is
  // tested by the trimmed value and by the label.
  const std::vector<SlashArgCandidate> models = {{.Value = " gpt-5 ", .Display = "Fast One"},
                                                 {.Value = "claude"}};
  // "GPT-5" matches the value " gpt-5 " after trimming and case folding; the key is built from the
  // trimmed value.
  auto byValue = exactModelUseReasoningCandidates(complete, "GPT-5", models);
  ASSERT_TRUE(byValue);
  EXPECT_EQ(byValue->first, "model use gpt-5");
  EXPECT_EQ(byValue->second.size(), 2u);
  // A match by label gives the same key as a match by value.
  auto byLabel = exactModelUseReasoningCandidates(complete, "fast one", models);
  ASSERT_TRUE(byLabel);
  EXPECT_EQ(byLabel->first, "model use gpt-5");
  // The levels are fetched with an empty query, so the whole list comes back.
  EXPECT_EQ(asked.back(), (std::pair<std::string, std::string>{"model use gpt-5", ""}));

  // The query must name a model in full; "gpt" is only a prefix of "gpt-5".
  EXPECT_FALSE(exactModelUseReasoningCandidates(complete, "gpt", models)) << "a prefix is no name";
  EXPECT_FALSE(exactModelUseReasoningCandidates(complete, " ", models));
  // With no completer set there is no switch, even for a name that matches.
  EXPECT_FALSE(exactModelUseReasoningCandidates(nullptr, "claude", models));
  fail = true;
  // A completer error gives no switch rather than an empty list of levels.
  EXPECT_FALSE(exactModelUseReasoningCandidates(complete, "claude", models));
}

// The answer is trimmed at both ends, and a cursor inside the text cuts it, so 4 on "openai" gives
// "open".
TEST(SlashArgQueryTest, AWizardAnswerIsTheTrimmedTextBeforeTheCursor) {
  EXPECT_EQ(wizardQueryAtCursor(toRunes("  open ai  "), INT_MAX), "open ai");
  EXPECT_EQ(wizardQueryAtCursor(toRunes("openai"), 4), "open");
  // A negative cursor, or a cursor past the end of empty input, gives an empty answer.
  EXPECT_EQ(wizardQueryAtCursor(toRunes("openai"), -1), "");
  EXPECT_EQ(wizardQueryAtCursor(toRunes(""), 3), "");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
