/*
 * Tests the list widget through its public calls. Key messages from the test helpers drive Update,
 * and results are read back through VisibleItems, SelectedItem, Index, FilterText and the View
 * text with styling stripped. palette builds a five-item list 30 wide and 20 high with help and
 * status bar off, so the outcomes depend only on the items. Each test starts from a fresh list,
 * and within a test every assertion depends on the state the earlier steps left.
 */
#include "base/term/widget/list.h"

#include <gtest/gtest.h>

#include "base/term/widget/test_keys.h"

#include "base/term/text/text.h"

namespace nuvrel::base::term {
namespace {

std::vector<std::shared_ptr<ListItem>> items(const std::vector<std::string>& titles) {
  std::vector<std::shared_ptr<ListItem>> out;
  // Each description is "about " plus the title, which the expected view text in the paging test
  // relies on.
  for (const auto& t : titles) out.push_back(std::make_shared<SimpleItem>(t, "about " + t));
  return out;
}

std::vector<std::string> titles(const std::vector<std::shared_ptr<ListItem>>& in) {
  std::vector<std::string> out;
  for (const auto& i : in) out.push_back(i->Title());
  return out;
}

List palette() {
  List l(items({"model", "clear", "compact", "help", "Quit"}), 30, 20);
  l.show_help = false;
  l.show_status_bar = false;
  return l;
}

TEST(ListTest, FilterMatchesLettersInOrderIgnoringCase) {
  struct Case {
    std::string value, filter;
    bool want;
  } cases[] = {
      {"compact", "cmp", true}, {"compact", "pmc", false}, {"Model", "MOD", true},
      {"Größe", "GRÖ", true},   {"anything", "", true},    {"ab", "abc", false},
  };
  // The cases cover order, case folding, a non-ASCII rune, an empty filter and a filter longer
  // than the value.
  for (const Case& c : cases)
    EXPECT_EQ(FilterMatches(c.value, c.filter), c.want) << c.value << " " << c.filter;
}

TEST(ListTest, TypingFiltersAndBackspaceEditsTheFilter) {
  List l = palette();
  l.Update(typed("c"));
  // "c" is a substring of both "clear" and "compact", so both show in list order; adding "m" then
  // leaves only "compact".
  EXPECT_EQ(titles(l.VisibleItems()), (std::vector<std::string>{"clear", "compact"}));
  l.Update(typed("m"));
  EXPECT_EQ(titles(l.VisibleItems()), (std::vector<std::string>{"compact"}));
  l.Update(typed("z"));
  // No title holds c, m and z in order, so nothing is visible and there is no selection.
  EXPECT_TRUE(l.VisibleItems().empty());
  EXPECT_EQ(l.SelectedItem(), nullptr);
  l.Update(key(kKeyBackspace));
  // The two backspaces remove "z" and then "m", and the filter "c" brings back two matches.
  l.Update(key(kKeyBackspace));
  EXPECT_EQ(l.FilterText(), "c");
  EXPECT_EQ(l.VisibleItems().size(), 2u);
  EXPECT_NE(Strip(l.View()).find("/c"), std::string::npos);

  // Whole-piece matches come before letters-in-order ones.
  l.SetItems(items({"a-x-b", "xab"}));
  l.SetFilterText("ab");
  // "xab" holds "ab" as one piece, so it comes first even though it is listed second.
  EXPECT_EQ(titles(l.VisibleItems()), (std::vector<std::string>{"xab", "a-x-b"}));
}

TEST(ListTest, SelectionStaysOnAVisibleItemAndFollowsSetItems) {
  List l = palette();
  l.Update(key(kKeyDown));
  l.Update(key(kKeyDown));
  EXPECT_EQ(l.SelectedItem()->Title(), "compact");
  l.Update(key(kKeyUp));
  EXPECT_EQ(l.SelectedItem()->Title(), "clear");
  l.Update(key(kKeyUp));
  l.Update(key(kKeyUp));
  // The second up press at index 0 is clamped, so the cursor stays on the first item.
  EXPECT_EQ(l.SelectedItem()->Title(), "model");

  l.Select(2);
  auto next = items({"new"});
  for (const auto& i : l.Items()) next.push_back(i);
  l.SetItems(next);
  // Index 2 now holds "clear", but the kept "compact" object is found by identity at index 3.
  EXPECT_EQ(l.SelectedItem()->Title(), "compact");
  l.SetItems(items({"resume", "compact"}));  // new objects, same item
  // A different object, found by its equal title and filter value.
  EXPECT_EQ(l.SelectedItem()->Title(), "compact");
  l.SetItems(items({"one"}));
  ASSERT_NE(l.SelectedItem(), nullptr);
  // The kept item is gone, so the old index 1 is clamped to 0, the only item.
  EXPECT_EQ(l.SelectedItem()->Title(), "one");

  l.SetItems(items({"model", "clear", "compact"}));
  l.Select(2);
  l.Update(typed("l"));  // "compact" is filtered out
  const auto visible = titles(l.VisibleItems());
  ASSERT_FALSE(visible.empty());
  // Typing "l" reset the cursor to 0, so the selection is "model", the first item still visible.
  EXPECT_EQ(l.SelectedItem()->Title(), visible[static_cast<std::size_t>(l.Index())]);
  l.Update(key(kKeyDown));
  l.Update(key(kKeyDown));
  l.Update(key(kKeyDown));
  // Extra down presses stop on the last visible item.
  EXPECT_EQ(l.Index(), static_cast<int>(visible.size()) - 1);
}

TEST(ListTest, PagesFollowTheHeight) {
  List l(items({"a", "b", "c", "d", "e"}), 20, 10);
  l.show_help = false;
  l.show_status_bar = false;
  l.title = "Commands";
  // Title and a blank row, the page line: seven rows hold two items.
  EXPECT_EQ(l.PerPage(), 2);
  // Five items at two per page make three pages.
  EXPECT_EQ(l.TotalPages(), 3);
  // Each item row is padded to the 20-cell width, the selected item leads with a bar, and the page
  // line closes the view.
  EXPECT_EQ(Strip(l.View()),
            "Commands\n\n│ a                 \n│ about a           \n\n  b                 \n  "
            "about b           \n1/3");
  l.Update(key(kKeyPgDown));
  // Page down moves the cursor by two, onto the second page.
  EXPECT_EQ(l.SelectedItem()->Title(), "c");
  EXPECT_EQ(l.Page(), 1);
  l.Update(key(kKeyPgDown));
  l.Update(key(kKeyPgDown));
  // The second page down reaches index 4; the third is capped at the last item.
  EXPECT_EQ(l.SelectedItem()->Title(), "e");
  l.Update(key(kKeyPgUp));
  // Page up from index 4 moves to index 2.
  EXPECT_EQ(l.SelectedItem()->Title(), "c");
  l.Update(key(kKeyHome));
  EXPECT_EQ(l.Index(), 0);
  l.Update(key(kKeyEnd));
  EXPECT_EQ(l.Index(), 4);
}

TEST(ListTest, NoKeyQuits) {
  List l = palette();
  for (const KeyMsg& k : {typed("q"), key('c', kModCtrl), key(kKeyEsc), key(kKeyEnter)}) {
    // Each call returns an empty Cmd. "q" is text and goes into the filter; ctrl+c, escape and
    // enter change nothing.
    EXPECT_FALSE(l.Update(k)) << k.String();
  }
  EXPECT_EQ(l.FilterText(), "q") << "q is typed into the filter";
  // Matching ignores case, so "q" finds "Quit".
  EXPECT_EQ(titles(l.VisibleItems()), (std::vector<std::string>{"Quit"}));
}

TEST(ListTest, StatusBarAndHelpLine) {
  List l = palette();
  l.show_status_bar = true;
  l.show_help = true;
  std::string view = Strip(l.View());
  EXPECT_NE(view.find("5 items"), std::string::npos) << view;
  EXPECT_NE(view.find("↑ up"), std::string::npos) << view;
  l.Update(typed("c"));
  view = Strip(l.View());
  // While a filter is active, the status bar counts visible items against all items.
  EXPECT_NE(view.find("2 of 5 items"), std::string::npos) << view;
}

}  // namespace
}  // namespace nuvrel::base::term
