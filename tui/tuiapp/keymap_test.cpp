/*
 * Checks the default key map: each binding's keys, help label and description with and without
 * WSL, which bindings a key triggers, how WSL is detected, and how help lines are styled and
 * chosen. fieldsOf lists every binding with its field name in one fixed order, and the row tables
 * and WSL overrides are indexed by that order. keyMapWithout and namedKeyMap build maps with some
 * bindings disabled or each binding described by its own field name. With those, the output of
 * footerHelpBindings and overlayHelpLine reads back as field names, even where two bindings share
 * a label.
 */
#include "tui/composer/keymap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <type_traits>

#include "base/term/style/parse.h"

#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {
namespace {

using base::term::KeyMsg;

// A key from a code and modifiers only; its text stays empty.
KeyMsg named(char32_t code, std::uint8_t mods = base::term::kModNone) {
  KeyMsg k;
  k.code = code;
  k.mods = mods;
  return k;
}

// Every binding with its field name, in table order.
template <typename Map,
          typename Binding = std::conditional_t<std::is_const_v<Map>, const KeyBinding, KeyBinding>>
std::vector<std::pair<std::string, Binding*>> fieldsOf(Map& k) {
  // The Binding type follows Map's constness, so the same list serves read-only checks and edits.
  // The order matters: the tables compare by index, and wsl[11] and wsl[12] point into it.
  return {
      {"Send", &k.Send},
      {"InsertNewline", &k.InsertNewline},
      {"Queue", &k.Queue},
      {"Interrupt", &k.Interrupt},
      {"Mode", &k.Mode},
      {"HistoryPrev", &k.HistoryPrev},
      {"HistoryNext", &k.HistoryNext},
      {"ChoosePrev", &k.ChoosePrev},
      {"ChooseNext", &k.ChooseNext},
      {"Accept", &k.Accept},
      {"Complete", &k.Complete},
      {"ImagePaste", &k.ImagePaste},
      {"TextPaste", &k.TextPaste},
      {"Clear", &k.Clear},
      {"Back", &k.Back},
      {"OverlayScroll", &k.OverlayScroll},
      {"OverlayClose", &k.OverlayClose},
      {"PageUp", &k.PageUp},
      {"PageDown", &k.PageDown},
      {"HalfPageUp", &k.HalfPageUp},
      {"HalfPageDown", &k.HalfPageDown},
      {"Quit", &k.Quit},
  };
}

// The bindings that a key triggers, by field name.
std::vector<std::string> matching(const appKeyMap& k, const KeyMsg& key) {
  std::vector<std::string> out;
  for (const auto& [name, b] : fieldsOf(k)) {
    // Every default binding must be enabled. Names come back in table order, which is why the
    // expected vectors list "Send", "Queue", "Accept" in that order.
    EXPECT_TRUE(b->Enabled()) << name;
    if (b->Matches(key)) out.push_back(name);
  }
  return out;
}

TEST(KeyMapTest, EveryBindingHasItsKeysLabelAndDescription) {
  using V = std::vector<std::string>;
  struct Row {
    std::string field;
    V keys;
    std::string label, desc;
  };
  const std::vector<Row> plain = {
      {"Send", V{"enter"}, "enter", "send"},
      {"InsertNewline", V{"shift+enter", "ctrl+j"}, "shift+enter", "newline"},
      {"Queue", V{"enter"}, "enter", "queue"},
      {"Interrupt", V{"esc"}, "esc", "interrupt"},
      {"Mode", V{"shift+tab", "backtab", "ctrl+o"}, "shift+tab", "mode"},
      {"HistoryPrev", V{"up"}, "\u2191", "history"},
      {"HistoryNext", V{"down"}, "\u2193", "draft"},
      {"ChoosePrev", V{"up"}, "\u2191/\u2193", "select"},
      {"ChooseNext", V{"down"}, "\u2191/\u2193", "select"},
      {"Accept", V{"enter"}, "enter", "apply"},
      {"Complete", V{"tab"}, "tab", "fill"},
      {"ImagePaste", V{"ctrl+v"}, "ctrl+v", "image"},
      {"TextPaste", V{"super+v", "cmd+v", "ctrl+shift+v", "shift+insert"}, "paste", "text"},
      {"Clear", V{"ctrl+u"}, "ctrl+u", "clear"},
      {"Back", V{"esc"}, "esc", "close"},
      {"OverlayScroll", V{"up", "down"}, "\u2191/\u2193", "scroll"},
      {"OverlayClose", V{"esc"}, "esc", "close"},
      {"PageUp", V{"pgup"}, "pgup", "scroll"},
      {"PageDown", V{"pgdown"}, "pgdn", "scroll"},
      {"HalfPageUp", V{"shift+pgup"}, "shift+pgup", "\u00bd scroll"},
      {"HalfPageDown", V{"shift+pgdown"}, "shift+pgdn", "\u00bd scroll"},
      {"Quit", V{"ctrl+c"}, "ctrl+c", "quit"},
  };
  // Under WSL only the paste pair differs.
  std::vector<Row> wsl = plain;
  // Indices 11 and 12 are ImagePaste and TextPaste in fieldsOf's order; moving either field breaks
  // these overrides.
  wsl[11] = {"ImagePaste", V{"ctrl+alt+v"}, "ctrl+alt+v", "image"};
  wsl[12] = {"TextPaste", V{"ctrl+v", "ctrl+shift+v", "shift+insert"}, "ctrl+v", "text"};

  for (const bool underWSL : {false, true}) {
    const appKeyMap k = defaultKeyMap(underWSL);
    const std::vector<Row>& want = underWSL ? wsl : plain;
    const auto got = fieldsOf(k);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].field + (underWSL ? " under WSL" : ""));
      EXPECT_EQ(got[i].first, want[i].field);
      EXPECT_EQ(got[i].second->keys, want[i].keys);
      EXPECT_EQ(got[i].second->help_key, want[i].label);
      EXPECT_EQ(got[i].second->help_desc, want[i].desc);
      EXPECT_TRUE(got[i].second->Enabled());
    }
  }
}

// Under WSL, Ctrl+V turns from image paste into text paste and Ctrl+Alt+V takes the image. Super+V
// pastes only outside WSL. Enter, Esc and Up each trigger three bindings at once.
TEST(KeyMapTest, KeysTriggerTheirBindingsWithAndWithoutWSL) {
  using V = std::vector<std::string>;
  const struct {
    KeyMsg key;
    bool wsl;
    V want;
  } cases[] = {
      {named('v', base::term::kModCtrl), false, V{"ImagePaste"}},
      {named('v', base::term::kModCtrl), true, V{"TextPaste"}},
      {named('v', base::term::kModCtrl | base::term::kModAlt), true, V{"ImagePaste"}},
      {named('v', base::term::kModCtrl | base::term::kModAlt), false, V{}},
      {named('v', base::term::kModSuper), false, V{"TextPaste"}},
      {named('v', base::term::kModSuper), true, V{}},
      {named(base::term::kKeyEnter), false, V{"Send", "Queue", "Accept"}},
      {named(base::term::kKeyEsc), false, V{"Interrupt", "Back", "OverlayClose"}},
      {named(base::term::kKeyUp), false, V{"HistoryPrev", "ChoosePrev", "OverlayScroll"}},
      {named(base::term::kKeyPgDown), false, V{"PageDown"}},
      {named(base::term::kKeyPgDown, base::term::kModShift), false, V{"HalfPageDown"}},
      {named('c', base::term::kModCtrl), false, V{"Quit"}},
      {named('j', base::term::kModCtrl), false, V{"InsertNewline"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matching(defaultKeyMap(c.wsl), c.key), c.want) << c.key.String() << " wsl=" << c.wsl;
  }
}

TEST(KeyMapTest, LabelsAreDisplayTextNotKeyNames) {
  const appKeyMap plain = defaultKeyMap(false);
  EXPECT_EQ(plain.PageDown.help_key, "pgdn");
  EXPECT_EQ(plain.HalfPageDown.help_key, "shift+pgdn");
  EXPECT_EQ(plain.HalfPageUp.help_desc, "½ scroll");
  EXPECT_EQ(plain.TextPaste.help_key, "paste");
  EXPECT_EQ(defaultKeyMap(true).TextPaste.help_key, "ctrl+v");
}

// A key by its name alone, for names this decoder never produces itself
// ("backtab") but a host's key events may carry.
KeyMsg byName(std::string name) {
  KeyMsg k;
  // front() requires a non-empty name; the first character stands in as the code and the whole
  // name as the text.
  k.code = static_cast<char32_t>(name.front());
  k.text = std::move(name);
  return k;
}

// matchesModeKey and matchesInsertNewlineKey accept shift+tab, backtab and ctrl+o, or shift+enter
// and ctrl+j, whether the binding is disabled or rebound. Plain tab and plain enter match neither.
TEST(KeyMapTest, FixedNamesMatchEvenWhenTheBindingIsOff) {
  appKeyMap off = defaultKeyMap(false);
  off.Mode.disabled = true;
  off.InsertNewline.disabled = true;
  appKeyMap rebound = defaultKeyMap(false);
  rebound.Mode.keys = {"f2"};
  rebound.InsertNewline.keys = {"f3"};
  const struct {
    KeyMsg key;
    bool mode, newline;
  } cases[] = {
      {named(base::term::kKeyTab, base::term::kModShift), true, false},
      {byName("backtab"), true, false},
      {named('o', base::term::kModCtrl), true, false},
      {named(base::term::kKeyTab), false, false},
      {named(base::term::kKeyEnter, base::term::kModShift), false, true},
      {named('j', base::term::kModCtrl), false, true},
      {named(base::term::kKeyEnter), false, false},
  };
  for (const auto& c : cases) {
    for (const appKeyMap* k : {&off, &rebound}) {
      EXPECT_EQ(matchesModeKey(c.key, k->Mode), c.mode) << c.key.String();
      EXPECT_EQ(matchesInsertNewlineKey(c.key, k->InsertNewline), c.newline) << c.key.String();
    }
  }
  // The binding's own Matches does honour the disabled flag.
  EXPECT_FALSE(off.Mode.Matches(named(base::term::kKeyTab, base::term::kModShift)));
  // A rebound binding still answers to its new key through the fixed-name helper, but a disabled
  // one does not.
  EXPECT_TRUE(matchesModeKey(named(base::term::kKeyF1 + 1), rebound.Mode)) << "its own key too";
  EXPECT_FALSE(matchesModeKey(named(base::term::kKeyF1 + 1), off.Mode));
}

// The cases show WSL detected by "microsoft" in /proc/version in either case, by a WSL_DISTRO_NAME
// containing "WSL", or by WSL_INTEROP being set. A plain Debian kernel or a distro named "Ubuntu"
// is not WSL.
TEST(KeyMapTest, WSLIsFoundByEnvironmentOrKernelVersion) {
  using Env = std::map<std::string, std::string>;
  const struct {
    Env env;
    std::optional<std::string> procVersion;
    bool want;
  } cases[] = {
      {{}, std::nullopt, false},
      {{}, "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org)", false},
      {{}, "Linux version 5.15.90.1-microsoft-standard-WSL2", true},
      {{}, "Linux version 4.4.0-19041-Microsoft", true},
      {{{"WSL_DISTRO_NAME", "Ubuntu-WSL"}}, std::nullopt, true},
      {{{"WSL_DISTRO_NAME", "Ubuntu"}}, std::nullopt, false},
      {{{"WSL_INTEROP", "/run/WSL/123_interop"}}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    WSLSources s;
    s.getenv = [&](std::string_view k) -> std::optional<std::string> {
      auto it = c.env.find(std::string(k));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    s.read_file = [&](const std::string& path) -> std::optional<std::string> {
      // Detection may read only /proc/version.
      EXPECT_EQ(path, "/proc/version");
      return c.procVersion;
    };
    EXPECT_EQ(isWSL(s), c.want) << c.procVersion.value_or("(none)");
  }
}

TEST(KeyMapTest, HelpLineUsesTwoSpacesAndBoldKeyLabels) {
  tuikit::ThemeSources sources;
  sources.getenv = [](std::string_view) { return std::nullopt; };
  const tuikit::Theme theme =
      tuikit::ResolveThemeFromOptions(false, base::term::Profile::kTrueColor, sources);
  base::term::Help help;
  configureHelpStyles(&help, theme);
  // A null help must be accepted; the test only requires the call to return.
  configureHelpStyles(nullptr, theme);
  EXPECT_EQ(help.separator, "  ");
  EXPECT_EQ(help.ellipsis, "…");
  EXPECT_TRUE(help.key_style.bold());
  EXPECT_EQ(help.desc_style.foreground(), theme.HelpHintTextStyle().foreground());
  const appKeyMap k = defaultKeyMap(false);
  const auto rows = base::term::ParseStyled(help.View({k.ChoosePrev, k.Accept, k.Complete}));
  ASSERT_EQ(rows.size(), 1u);
  // Entries are joined by two spaces, with each key label followed by a space and its description.
  EXPECT_EQ(rows[0].Text(), "↑/↓ select  enter apply  tab fill");
  ASSERT_NE(rows[0].RunAt("enter"), nullptr);
  EXPECT_TRUE(rows[0].RunAt("enter")->attrs.bold);
}

// The default map with the fields in `off` disabled.
appKeyMap keyMapWithout(const std::vector<std::string>& off) {
  // Every field named in `off` is disabled, and every other field is enabled.
  appKeyMap k = defaultKeyMap(false);
  for (auto& [name, b] : fieldsOf(k)) b->disabled = std::ranges::find(off, name) != off.end();
  return k;
}

// The same with each binding described by its field name, so a footer list
// says which binding it holds even where two read alike ("esc close").
appKeyMap namedKeyMap(const std::vector<std::string>& off) {
  appKeyMap k = keyMapWithout(off);
  for (auto& [name, b] : fieldsOf(k)) b->help_desc = name;
  return k;
}

// The first state that applies wins. An open prompt shows Accept and Back over everything; a side
// question shows OverlayClose; a list shows Back; otherwise Mode shows, with Interrupt added while
// running. Disabled bindings are dropped.
TEST(FooterHelpTest, TheFirstStateThatAppliesChoosesTheBindings) {
  using V = std::vector<std::string>;
  const struct {
    std::string name;
    footerHelpState state;
    V off;
    V want;
  } cases[] = {
      {"idle", {}, {}, V{"Mode"}},
      {"running", {.running = true}, {}, V{"Mode", "Interrupt"}},
      {"prompt while running", {.promptOpen = true, .running = true}, {}, V{"Accept", "Back"}},
      {"prompt over everything",
       {.promptOpen = true, .sideQuestionOpen = true, .listOpen = true},
       {},
       V{"Accept", "Back"}},
      {"side question with a list open",
       {.sideQuestionOpen = true, .listOpen = true},
       {},
       V{"OverlayClose"}},
      {"list while running", {.listOpen = true, .running = true}, {}, V{"Back"}},
      {"no mode toggle, idle", {}, {"Mode"}, V{}},
      {"no mode toggle, running", {.running = true}, {"Mode"}, V{"Interrupt"}},
      {"a disabled binding is left out", {.promptOpen = true}, {"Accept"}, V{"Back"}},
  };
  for (const auto& c : cases) {
    V got;
    for (const KeyBinding& b : footerHelpBindings(namedKeyMap(c.off), c.state)) {
      got.push_back(b.help_desc);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(FooterHelpTest, NoPasteKeyNameIsShownOutsideWSL) {
  const appKeyMap k = defaultKeyMap(false);
  std::vector<KeyBinding> all;
  for (const auto& [name, b] : fieldsOf(k)) all.push_back(*b);
  // With every binding shown, the text-paste entry reads as "paste text" rather than its raw key
  // names.
  const std::string line = base::term::Help{}.View(all);
  EXPECT_EQ(line.find("super+v"), std::string::npos);
  EXPECT_EQ(line.find("cmd+v"), std::string::npos);
  EXPECT_NE(line.find("paste text"), std::string::npos);
}

// An environment that answers nothing, so the theme does not depend on the machine running the
// test.
tuikit::Theme envFreeDarkTheme() {
  tuikit::ThemeSources sources;
  sources.getenv = [](std::string_view) { return std::nullopt; };
  return tuikit::ResolveThemeFromOptions(false, base::term::Profile::kTrueColor, sources);
}

// The lead is trimmed and set two spaces before the list keys; with no keys the lead stands alone,
// and with neither the line is empty. A width of 20 cuts the line with an ellipsis.
TEST(OverlayHintTest, TheLeadThenTheListKeys) {
  base::term::Help help;
  configureHelpStyles(&help, envFreeDarkTheme());
  const struct {
    std::string name;
    std::string lead;
    std::vector<std::string> disabled;
    int width;
    std::string want;
  } cases[] = {
      {"no lead", "", {}, 0, "↑/↓ select  enter apply  tab fill"},
      {"lead trimmed", "  /resume ", {}, 0, "/resume  ↑/↓ select  enter apply  tab fill"},
      {"one key off", "/", {"Accept"}, 0, "/  ↑/↓ select  tab fill"},
      {"all keys off", " /model ", {"ChoosePrev", "Accept", "Complete"}, 0, "/model"},
      {"nothing at all", "", {"ChoosePrev", "Accept", "Complete"}, 0, ""},
      {"narrow", "/", {}, 20, "/  ↑/↓ select …"},
  };
  for (const auto& c : cases) {
    help.width = c.width;
    const auto rows =
        base::term::ParseStyled(overlayHelpLine(help, keyMapWithout(c.disabled), c.lead));
    EXPECT_EQ(rows.empty() ? "" : rows[0].Text(), c.want) << c.name;
  }
}

TEST(OverlayHintTest, KeyLabelsAreBoldAndTheRestInTheHintStyle) {
  const tuikit::Theme theme = envFreeDarkTheme();
  base::term::Help help;
  help.width = 30;
  configureHelpStyles(&help, theme);
  // Renders a one-character sample in a style and returns its first run, so styles can be compared
  // as parsed runs.
  const auto look = [](const base::term::Style& s) {
    return base::term::ParseStyled(s.Render("x"))[0].runs[0];
  };
  const base::term::StyledRun key = look(theme.KeyLabelStyle().Bold());
  const base::term::StyledRun quiet = look(theme.HelpHintTextStyle());
  ASSERT_TRUE(key.attrs.bold);
  ASSERT_FALSE(quiet.attrs.bold);

  const auto rows = base::term::ParseStyled(overlayHelpLine(help, defaultKeyMap(false), ""));
  ASSERT_EQ(rows.size(), 1u);
  // A width of 30 leaves room for two entries before the ellipsis.
  ASSERT_EQ(rows[0].Text(), "↑/↓ select  enter apply …");
  const struct {
    std::string needle;
    base::term::StyledRun want;
  } cases[] = {
      {"↑/↓", key}, {"enter", key}, {"select", quiet}, {"  ", quiet}, {"…", quiet},
  };
  for (const auto& c : cases) {
    const base::term::StyledRun* run = rows[0].RunAt(c.needle);
    ASSERT_NE(run, nullptr) << c.needle;
    EXPECT_EQ(run->fg, c.want.fg) << c.needle;
    EXPECT_EQ(run->attrs, c.want.attrs) << c.needle;
  }
}

TEST(KeyMapTest, CommandItemReadsAsASlashCommand) {
  // The title adds the slash, while the filter value stays the bare name.
  const commandItem item("help");
  EXPECT_EQ(item.Title(), "/help");
  EXPECT_EQ(item.Description(), "Run slash command help");
  EXPECT_EQ(item.FilterValue(), "help");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
