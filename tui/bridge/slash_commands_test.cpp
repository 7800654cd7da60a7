/*
 * Checks the command table and its text helpers. Default names follow table order with nothing
 * hidden, lookups trim and ignore case but keep a leading slash, help text lists each name once
 * and shows unknown names bare, and splitSlash and joinNonEmpty handle blank and slash-only input.
 */
#include "tui/bridge/slash_commands.h"

#include <gtest/gtest.h>

namespace nuvrel::tui::tuiapp {
namespace {

TEST(SlashCommandsTest, DefaultCommandsFollowTheTable) {
  EXPECT_EQ(DefaultCommands(),
            (std::vector<std::string>{"help", "agent", "connect", "model", "approval", "sandbox",
                                      "status", "new", "resume", "compact", "exit", "quit"}));
  // No row is hidden, so the visible list is the whole table.
  EXPECT_EQ(visibleSlashCommandSpecs(), slashCommandSpecs());
}

TEST(SlashCommandsTest, LookupTrimsAndIgnoresCase) {
  const struct {
    std::string name;
    std::optional<std::string> found;
  } cases[] = {
      {" MODEL ", "model"}, {"quit", "quit"},      {"/help", std::nullopt},
      {"", std::nullopt},   {"bob", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto row = lookupSlashCommandSpec(c.name);
    // A lookup keeps a leading slash as part of the name, so "/help" is not found while " MODEL "
    // is.
    ASSERT_EQ(row.has_value(), c.found.has_value()) << c.name;
    if (row) {
      EXPECT_EQ(row->Name, *c.found);
    }
  }
  EXPECT_EQ(lookupSlashCommandSpec("model")->Usage, "/model use <alias> | /model del <alias>");
}

TEST(SlashCommandsTest, HelpTextListsEachNameOnceWithUsageAndDescription) {
  EXPECT_EQ(helpTextForCommands({"/Help", "help", "bob"}),
            "available commands:\n"
            "  /help  Show available slash commands\n"
            "  /bob");
  // Each of these trims to an empty name once one "/" is dropped, leaving only the heading.
  EXPECT_EQ(helpTextForCommands({"", "/ ", "/"}), "available commands:");
}

TEST(SlashCommandsTest, HelpTextOfTheDefaultCommands) {
  const std::string want =
      "available commands:\n"
      "  /help  Show available slash commands\n"
      "  /agent list | /agent add <builtin> | /agent install <adapter> | /agent use "
      "<agent|local> | /agent remove <agent>  Manage registered ACP agents and main-controller "
      "switching\n"
      "  /connect  Open the guided model/provider setup wizard\n"
      "  /model use <alias> | /model del <alias>  Switch or delete a configured model alias\n"
      "  /approval [auto-review|manual]  Inspect or change approval review mode\n"
      "  /sandbox [auto|seatbelt|bwrap|landlock]  Inspect or change the sandbox backend\n"
      "  /status  Show current provider, model, session, sandbox, and store info\n"
      "  /new  Start a fresh session\n"
      "  /resume [session-id]  List recent sessions or resume one by id\n"
      "  /compact  Compact the current session transcript\n"
      "  /exit  Exit the TUI\n"
      "  /quit  Exit the TUI";
  EXPECT_EQ(helpTextForCommands({}), want);
  // An empty list falls back to DefaultCommands, so both calls give the same text.
  EXPECT_EQ(helpTextForCommands(DefaultCommands()), want);
}

TEST(SlashCommandsTest, JoinNonEmptyAndSplitSlash) {
  // Entries are not trimmed, so " b" keeps its space; only empty entries are skipped.
  EXPECT_EQ(joinNonEmpty({"a", "", " b", ""}, "|"), "a| b");
  EXPECT_EQ(joinNonEmpty({}, " "), "");
  const struct {
    std::string line, name, args;
  } cases[] = {
      {"  /Connect  p m ", "connect", "p m"},
      {"/status", "status", ""},
      {"help me", "help", "me"},
      {"/", "", ""},
  };
  for (const auto& c : cases) {
    // A line without "/" still splits, and a lone "/" yields two empty strings.
    EXPECT_EQ(splitSlash(c.line), std::make_pair(c.name, c.args)) << c.line;
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
