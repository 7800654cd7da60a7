#include "tui/tuiapp/keymap.h"

#include <gtest/gtest.h>

#include <map>

#include "base/term/style/parse.h"

#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {
namespace {

using base::term::KeyMsg;

KeyMsg named(char32_t code, std::uint8_t mods = base::term::kModNone) {
  KeyMsg k;
  k.code = code;
  k.mods = mods;
  return k;
}

// The bindings that a key triggers, by field name.
std::vector<std::string> matching(const appKeyMap& k, const KeyMsg& key) {
  const std::vector<std::pair<std::string, const KeyBinding*>> all = {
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
  std::vector<std::string> out;
  for (const auto& [name, b] : all) {
    EXPECT_TRUE(b->Enabled()) << name;
    if (b->Matches(key)) out.push_back(name);
  }
  return out;
}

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

TEST(KeyMapTest, FixedNamesMatchEvenWhenTheBindingIsOff) {
  appKeyMap k = defaultKeyMap(false);
  k.Mode.disabled = true;
  k.InsertNewline.disabled = true;
  EXPECT_FALSE(k.Mode.Matches(named(base::term::kKeyTab, base::term::kModShift)));
  EXPECT_TRUE(matchesModeKey(named(base::term::kKeyTab, base::term::kModShift), k.Mode));
  EXPECT_TRUE(matchesModeKey(named('o', base::term::kModCtrl), k.Mode));
  EXPECT_FALSE(matchesModeKey(named(base::term::kKeyTab), k.Mode));
  EXPECT_TRUE(matchesInsertNewlineKey(named('j', base::term::kModCtrl), k.InsertNewline));
  EXPECT_FALSE(matchesInsertNewlineKey(named(base::term::kKeyEnter), k.InsertNewline));
}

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
  configureHelpStyles(nullptr, theme);
  EXPECT_EQ(help.separator, "  ");
  EXPECT_EQ(help.ellipsis, "…");
  EXPECT_TRUE(help.key_style.bold());
  EXPECT_EQ(help.desc_style.foreground(), theme.HelpHintTextStyle().foreground());
  const appKeyMap k = defaultKeyMap(false);
  const auto rows = base::term::ParseStyled(help.View({k.ChoosePrev, k.Accept, k.Complete}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text(), "↑/↓ select  enter apply  tab fill");
  ASSERT_NE(rows[0].RunAt("enter"), nullptr);
  EXPECT_TRUE(rows[0].RunAt("enter")->attrs.bold);
}

TEST(KeyMapTest, CommandItemReadsAsASlashCommand) {
  const commandItem item("help");
  EXPECT_EQ(item.Title(), "/help");
  EXPECT_EQ(item.Description(), "Run slash command help");
  EXPECT_EQ(item.FilterValue(), "help");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
