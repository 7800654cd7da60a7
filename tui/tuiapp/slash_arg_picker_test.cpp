// The argument picker on the model, key by key through the headless
// harness, with a fake source of rows per command key.

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/tuiapp/model.h"
#include "tui/tuiapp/model_test_fixture.h"
#include "tui/tuiapp/typing_test_util.h"

namespace nuvrel::tui::tuiapp {
namespace {

using namespace modeltest;
using Rows = std::vector<SlashArgCandidate>;

// Fake completion source shared by every fixture built from it. Rows are keyed by the command
// words before the argument, joined by single blanks (for example "model use gpt-5"), and each
// key's rows are kept in the order the picker should list them. "Strict" is capitalised so the
// query's case can be checked.
struct Source {
  std::map<std::string, Rows> rows = {
      {"agent", {{.Value = "add"}, {.Value = "rm"}, {.Value = "use"}}},
      {"agent add", {{.Value = "coder", .Detail = "writes code"}}},
      {"agent rm", {{.Value = "coder"}}},
      {"agent add --install", {{.Value = "pkg"}}},
      {"model", {{.Value = "use"}, {.Value = "del"}}},
      {"model use", {{.Value = "gpt-5", .Display = "GPT-Five"}, {.Value = "claude"}}},
      {"model use gpt-5", {{.Value = "low"}, {.Value = "high"}}},
      {"model del", {{.Value = "gpt-5"}}},
      {"sandbox", {{.Value = "on"}, {.Value = "off"}, {.Value = "Strict"}}},
  };
  // Each (key, query) pair the picker asked for, in order. For example, typing "/sandbox Str"
  // records {"sandbox", "Str"}.
  std::vector<std::pair<std::string, std::string>> asked;
  // Text of every line that reached ExecuteLine. If it stays empty, Enter or Tab only changed the
  // composer.
  std::vector<std::string> executed;
};

// Both callbacks capture the same shared Source, so several fixtures built from one `src` add to
// one log. The later test that expects three executed lines across three fixtures depends on this.
// The int argument is ignored.
Config sourceConfig(const std::shared_ptr<Source>& src) {
  Config cfg = baseConfig();
  cfg.Commands = {"agent", "model", "sandbox", "help", "approval"};
  cfg.SlashArgComplete = [src](const std::string& key, const std::string& query,
                               int) -> base::Result<Rows> {
    src->asked.emplace_back(key, query);
    auto it = src->rows.find(key);
    // An unknown key answers with no rows rather than an error, which is how a line like "/agent
    // list" ends up with an open picker and nothing in it.
    return it == src->rows.end() ? Rows{} : it->second;
  };
  cfg.ExecuteLine = [src](const driver::Submission& sub) {
    src->executed.push_back(sub.Text);
    return TaskResultMsg{};
  };
  return cfg;
}

// Keeps only each row's Value, so comparisons ignore Display and Detail.
std::vector<std::string> values(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Value);
  return out;
}

// The list's text with each row's runs of blanks as one.
std::string title(const Model& m) {
  // The picker's title is the first line of the list. With no newline, find returns npos and
  // substr returns the whole text, so a closed picker gives "".
  const std::string list = listText(m);
  return list.substr(0, list.find('\n'));
}

// Each case types its line, presses Down `down` times, then Tab. The expected text shows whether a
// blank follows the inserted value. For example, "/model " with one Down selects the second row
// "del", giving "/model del " and key "model del".
TEST(SlashArgPickerTest, TabWritesTheChoiceAndOpensTheNextLevelOrCloses) {
  struct Case {
    std::string typed;
    int down;  // rows moved down before Tab
    std::string text;
    std::string next;  // the key the picker then asks for; "" when closed
  };
  const Case cases[] = {
      {"/agent ", 0, "/agent add ", "agent add"},
      {"/agent r", 0, "/agent rm ", ""},
      {"/model ", 0, "/model use ", "model use"},
      {"/model ", 1, "/model del ", "model del"},
      {"/model del ", 0, "/model del gpt-5 ", ""},
      {"/model use ", 0, "/model use gpt-5 ", "model use gpt-5"},
      {"/agent add ", 0, "/agent add coder", ""},
      {"/model use gpt-5 ", 1, "/model use gpt-5 high", ""},
      {"/sandbox ", 0, "/sandbox on ", ""},
      {"/agent rm ", 0, "/agent rm coder ", ""},
      {"/agent add --install ", 0, "/agent add --install pkg ", ""},
  };
  // Each row gets a fresh Source and Fixture, so neither logs nor picker state carry over between
  // cases.
  for (const Case& c : cases) {
    auto src = std::make_shared<Source>();
    Fixture f(sourceConfig(src));
    typeKeys(f, c.typed);
    for (int i = 0; i < c.down; ++i) pressKey(f, base::term::kKeyDown);
    pressKey(f, base::term::kKeyTab);
    const Model& m = *f.model;
    EXPECT_EQ(m.textarea().Value(), c.text) << c.typed;
    // The picker counts as open exactly when it reports a key for the next level.
    EXPECT_EQ(m.slashArgActive(), !c.next.empty()) << c.typed;
    EXPECT_EQ(m.slashArgCommand(), c.next) << c.typed;
    if (!c.next.empty()) {
      // An opened level must already hold rows; "model use" yields gpt-5 and claude.
      EXPECT_FALSE(m.slashArgCandidates().empty()) << c.typed;
    }
    // Tab only fills the composer and never submits the line.
    EXPECT_TRUE(src->executed.empty()) << c.typed;
  }
}

TEST(SlashArgPickerTest, ModelUseFiltersThenAFullNameListsItsLevels) {
  auto src = std::make_shared<Source>();
  Fixture f(sourceConfig(src));
  const Model& m = *f.model;
  typeKeys(f, "/model ");
  // Before Tab the rows come back in the source's order for key "model".
  EXPECT_EQ(values(m.slashArgCandidates()), (std::vector<std::string>{"use", "del"}));
  pressKey(f, base::term::kKeyTab);
  // The title names the command path the rows belong to.
  EXPECT_EQ(title(m), "/model use");
  // The query "c" leaves only claude: neither "gpt-5" nor its label "GPT-Five" starts with c.
  typeKeys(f, "c");
  EXPECT_EQ(values(m.visibleSlashArgCandidates()), std::vector<std::string>{"claude"});
  // Backspace drops the query, which brings back the unfiltered "model use" level before the label
  // is typed.
  pressKey(f, base::term::kKeyBackspace);
  // The label counts as the name too, in any case, with no blank after it.
  typeKeys(f, "gpt-five");
  // The composer keeps the typed "gpt-five", but the key in the next line uses the row's Value
  // "gpt-5", found through its Display label.
  EXPECT_EQ(m.textarea().Value(), "/model use gpt-five");
  EXPECT_EQ(m.slashArgCommand(), "model use gpt-5");
  EXPECT_EQ(values(m.slashArgCandidates()), (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(title(m), "/model use gpt-5");

  // A second fixture on the same source checks that matching the Value itself also ignores case.
  Fixture g(sourceConfig(src));
  typeKeys(g, "/model use GPT-5");
  EXPECT_EQ(g.model->slashArgCommand(), "model use gpt-5");
  pressKey(g, base::term::kKeyDown);
  pressKey(g, base::term::kKeyTab);
  // Tab writes the chosen row after the Value "gpt-5", so the typed "GPT-5" is replaced by the
  // row's own spelling.
  EXPECT_EQ(g.model->textarea().Value(), "/model use gpt-5 high");
}

TEST(SlashArgPickerTest, EnterRunsACompleteLineAndOtherwiseFills) {
  {
    auto src = std::make_shared<Source>();
    Fixture f(sourceConfig(src));
    // "high" is a row of "model use gpt-5" and has no key of its own, so the line is complete and
    // Enter runs it.
    typeKeys(f, "/model use gpt-5 high");
    pressKey(f, base::term::kKeyEnter);
    EXPECT_EQ(src->executed, std::vector<std::string>{"/model use gpt-5 high"});
    EXPECT_FALSE(f.model->slashArgActive());
  }
  {
    auto src = std::make_shared<Source>();
    Fixture f(sourceConfig(src));
    typeKeys(f, "/model use gpt-5 ");
    // With a trailing blank nothing is chosen yet, so Enter fills the selected row ("high") and
    // closes. Only the second Enter runs the line.
    pressKey(f, base::term::kKeyDown);
    pressKey(f, base::term::kKeyEnter);
    EXPECT_EQ(f.model->textarea().Value(), "/model use gpt-5 high");
    EXPECT_FALSE(f.model->slashArgActive());
    EXPECT_TRUE(src->executed.empty());
    pressKey(f, base::term::kKeyEnter);
    EXPECT_EQ(src->executed, std::vector<std::string>{"/model use gpt-5 high"});
  }
  {
    auto src = std::make_shared<Source>();
    Fixture f(sourceConfig(src));
    typeKeys(f, "/model del ");
    pressKey(f, base::term::kKeyEnter);
    // Enter fills the single row plus a blank and closes the picker without sending.
    EXPECT_EQ(f.model->textarea().Value(), "/model del gpt-5 ");
    EXPECT_FALSE(f.model->slashArgActive());
    EXPECT_TRUE(src->executed.empty());
  }
  {
    auto src = std::make_shared<Source>();
    Fixture f(sourceConfig(src));
    typeKeys(f, "/model del gpt-5");
    // An exact row match keeps the picker open, yet Enter still runs the line.
    EXPECT_TRUE(f.model->slashArgActive());
    pressKey(f, base::term::kKeyEnter);
    EXPECT_EQ(src->executed, std::vector<std::string>{"/model del gpt-5"});
  }
  {
    // Rows for the next level are never run at once: "/agent add" needs an agent.
    auto src = std::make_shared<Source>();
    Fixture f(sourceConfig(src));
    // "add" is a row with its own key, so Enter opens that level instead of sending.
    typeKeys(f, "/agent add");
    pressKey(f, base::term::kKeyEnter);
    EXPECT_EQ(f.model->textarea().Value(), "/agent add ");
    EXPECT_EQ(f.model->slashArgCommand(), "agent add");
    EXPECT_TRUE(src->executed.empty());
  }
}

TEST(SlashArgPickerTest, ALineWithoutRowsOrAWholeCommandRowRunsAsTyped) {
  auto src = std::make_shared<Source>();
  Fixture f(sourceConfig(src));
  // No "agent" row starts with "list", so the picker stays open with nothing to offer and Enter
  // sends the text unchanged.
  typeKeys(f, "/agent list");
  EXPECT_TRUE(f.model->slashArgActive());
  EXPECT_TRUE(f.model->slashArgCandidates().empty());
  pressKey(f, base::term::kKeyEnter);
  EXPECT_EQ(src->executed, std::vector<std::string>{"/agent list"});

  // A line the picker has nothing for is sent for its usage message.
  Fixture g(sourceConfig(src));
  // The shared source makes executed.back() the line sent from this fixture.
  typeKeys(g, "/agent status");
  pressKey(g, base::term::kKeyEnter);
  EXPECT_EQ(src->executed.back(), "/agent status");
  EXPECT_FALSE(g.model->slashArgActive());

  // A row that opens no further list runs once the line reads it.
  src->rows["agent"].push_back({.Value = "list"});
  // This fixture sees the added "list" row because the callbacks read the same shared map.
  Fixture h(sourceConfig(src));
  typeKeys(h, "/agent list");
  EXPECT_EQ(h.model->currentSlashArgCandidate()->Value, "list");
  pressKey(h, base::term::kKeyEnter);
  EXPECT_EQ(src->executed.back(), "/agent list");
  // The three sends come from fixtures f, g and h, all logged into one Source.
  EXPECT_EQ(src->executed.size(), 3u);
}

TEST(SlashArgPickerTest, TheTextDecidesWhetherThePickerStays) {
  auto src = std::make_shared<Source>();
  Fixture f(sourceConfig(src));
  const Model& m = *f.model;
  // The query is the text after the command words, with its case kept.
  typeKeys(f, "/sandbox Str");
  EXPECT_EQ(src->asked.back(), (std::pair<std::string, std::string>{"sandbox", "Str"}));
  EXPECT_EQ(values(m.slashArgCandidates()), std::vector<std::string>{"Strict"});
  typeKeys(f, "ict x");
  EXPECT_FALSE(m.slashArgActive()) << "two words leave no argument position";

  Fixture g(sourceConfig(src));
  // "foo" matches no row of "model", and the blank after it moves past the argument, so the picker
  // closes and the list is empty.
  typeKeys(g, "/model foo ");
  EXPECT_FALSE(g.model->slashArgActive());
  EXPECT_EQ(title(*g.model), "");
}

TEST(SlashArgPickerTest, EscEmptiesTheComposerAndKeysWrapOverTheRows) {
  auto src = std::make_shared<Source>();
  Fixture f(sourceConfig(src));
  typeKeys(f, "/sandbox ");
  // Up from the first row wraps to the last ("Strict"), and Down wraps back to "on".
  pressKey(f, base::term::kKeyUp);
  EXPECT_EQ(f.model->currentSlashArgCandidate()->Value, "Strict");
  pressKey(f, base::term::kKeyDown);
  EXPECT_EQ(f.model->currentSlashArgCandidate()->Value, "on");
  // Esc clears the whole line, not just the argument, and closes the picker.
  pressKey(f, base::term::kKeyEsc);
  EXPECT_EQ(f.model->textarea().Value(), "");
  EXPECT_FALSE(f.model->slashArgActive());
}

TEST(SlashArgPickerTest, ABareCommandSentOpensItsListOrRunsWithoutRows) {
  for (bool offeredInList : {false, true}) {
    auto src = std::make_shared<Source>();
    Config cfg = sourceConfig(src);
    // With no command list the Enter sends the line; with one it completes
    // the word first, and both open the picker.
    if (!offeredInList) cfg.Commands.clear();
    Fixture f(std::move(cfg));
    typeKeys(f, "/sandbox");
    pressKey(f, base::term::kKeyEnter);
    EXPECT_TRUE(f.model->slashArgActive());
    EXPECT_EQ(f.model->textarea().Value(), "/sandbox ");
    EXPECT_EQ(f.model->slashArgCandidates().size(), 3u);
    EXPECT_TRUE(src->executed.empty());

    // Erasing the key from the shared map leaves the bare command with no rows, so the next
    // fixture must send it as typed.
    src->rows.erase("sandbox");
    Config bare = sourceConfig(src);
    if (!offeredInList) bare.Commands.clear();
    Fixture g(std::move(bare));
    typeKeys(g, "/sandbox");
    pressEnterToSend(g.harness, *g.model, "/sandbox");
    EXPECT_EQ(src->executed, std::vector<std::string>{"/sandbox"});
    EXPECT_FALSE(g.model->slashArgActive());
  }
}

TEST(SlashArgPickerTest, TheListShowsLabelsDetailsAndItsTitle) {
  auto src = std::make_shared<Source>();
  Fixture f(sourceConfig(src));
  typeKeys(f, "/agent add ");
  // The layout is the title, a blank line, then rows. The selected row is marked ▸ and a Detail
  // follows the Value after one blank.
  EXPECT_EQ(listText(*f.model), "/agent add\n\n▸ coder writes code");
  Fixture g(sourceConfig(src));
  typeKeys(g, "/model use ");
  // A Display label replaces the Value in the list; "claude" has none and shows its Value.
  EXPECT_EQ(listText(*g.model), "/model use\n\n▸ GPT-Five\nclaude");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
