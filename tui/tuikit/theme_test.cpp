/*
 * Tests theme resolution against FakeTerminal, which supplies ThemeSources with a fixed
 * environment map, a terminal flag and a scripted background reply, and counts the questions
 * asked. Cases cover the chosen profile, palette names and auto-background detection, the accent
 * override, no-colour stripping, lost backgrounds under 16 colours, the darkness threshold,
 * darkness taken from a reported background, the start-up question and the empty token cache.
 * Roles are compared as text through show, so an absent role and a present colourless one never
 * look equal.
 */
#include "tui/tuikit/theme.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

namespace nuvrel::tui::tuikit {
namespace {

using namespace std::chrono_literals;

// Sources with a fixed environment and a terminal that answers `reply`, or
// never answers (the fake waits out the time-out) when it is empty.
struct FakeTerminal {
  // The transparent comparator std::less<> lets find take a string_view without building a
  // std::string.
  std::map<std::string, std::string, std::less<>> env;
  // Returned by is_terminal for every descriptor, so false stands in for a pipe on both stdin and
  // stdout.
  bool terminals = true;
  std::optional<std::string> reply;
  // Counts query_background calls, to check when the terminal is or is not asked.
  int asked = 0;
  // Set only on the silent path, to the time-out the resolver passed in.
  std::chrono::milliseconds waited{0};

  ThemeSources Sources() {
    ThemeSources s;
    // The lambdas capture this, so the FakeTerminal must outlive the sources; they read env and
    // reply at call time.
    s.getenv = [this](std::string_view key) -> std::optional<std::string> {
      const auto it = env.find(key);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.is_terminal = [this](int) { return terminals; };
    // A reply is parsed as an X colour string. Without a reply the fake sleeps the whole time-out
    // and returns an error, which the resolver treats as dark.
    s.query_background = [this](int, int,
                                std::chrono::milliseconds timeout) -> base::Result<Color> {
      ++asked;
      if (reply) return base::term::ParseXColor(*reply);
      std::this_thread::sleep_for(timeout);
      waited = timeout;
      return std::unexpected(base::Error::New("no reply"));
    };
    return s;
  }
};

std::string show(const RoleColor& c) {
  // A present Color() prints through its String, never as "absent", which keeps the two cases
  // apart.
  return c ? c->String() : "absent";
}

// The environment is read trimmed and case-folded (" TrueColor " counts as true colour), and a
// given profile beats COLORTERM. No colour yields kNotATerminal even when kTrueColor is given.
TEST(ThemeTest, ProfileFromTheEnvironmentOrAsGiven) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    Profile given;
    bool no_color;
    Profile want;
  };
  const Case cases[] = {
      {"COLORTERM 24bit beats TERM",
       {{"COLORTERM", "24bit"}, {"TERM", "xterm"}},
       Profile::kUnknown,
       false,
       Profile::kTrueColor},
      {"COLORTERM truecolor",
       {{"COLORTERM", " TrueColor "}},
       Profile::kUnknown,
       false,
       Profile::kTrueColor},
      {"xterm-direct", {{"TERM", "xterm-direct"}}, Profile::kUnknown, false, Profile::kTrueColor},
      {"xterm-256color", {{"TERM", "xterm-256color"}}, Profile::kUnknown, false, Profile::kANSI256},
      {"screen.xterm-256color",
       {{"TERM", "screen.xterm-256color"}},
       Profile::kUnknown,
       false,
       Profile::kANSI256},
      {"xterm", {{"TERM", "xterm"}}, Profile::kUnknown, false, Profile::kANSI},
      {"unset", {}, Profile::kUnknown, false, Profile::kANSI},
      {"NO_COLOR is not this rule's business",
       {{"NO_COLOR", "1"}, {"TERM", "xterm-256color"}},
       Profile::kUnknown,
       false,
       Profile::kANSI256},
      {"given 2 kept", {{"COLORTERM", "truecolor"}}, Profile::kNoColor, false, Profile::kNoColor},
      {"given 4 kept", {{"COLORTERM", "truecolor"}}, Profile::kANSI256, false, Profile::kANSI256},
      {"given 0 falls back",
       {{"TERM", "xterm-256color"}},
       Profile::kUnknown,
       false,
       Profile::kANSI256},
      {"no colour gives 1",
       {{"COLORTERM", "truecolor"}},
       Profile::kTrueColor,
       true,
       Profile::kNotATerminal},
  };
  for (const Case& c : cases) {
    FakeTerminal term;
    term.env = c.env;
    ThemeOptions o;
    o.ProfileKnown = c.given != Profile::kUnknown;
    o.ColorProfile = c.given;
    o.NoColor = c.no_color;
    EXPECT_EQ(resolvedColorProfile(o, term.Sources()), c.want) << c.name;
    // The full resolution must report the same profile as the building block alone.
    EXPECT_EQ(ResolveThemeWithState(true, c.given, c.no_color, term.Sources()).Profile, c.want)
        << c.name;
  }
}

// The darkness is fixed as dark, so unknown names such as "nordic" land on the adaptive "dark"
// palette. Unlike unset, "" or "auto", though, they do not follow the terminal background.
TEST(ThemeTest, ThemeNames) {
  struct Case {
    std::optional<std::string> value;
    std::string palette;  // Name of the resolved theme (darkness known: dark)
    bool auto_background;
  };
  const Case cases[] = {
      {std::nullopt, "dark", true},  {"", "dark", true},        {"auto", "dark", true},
      {" Default", "dark", true},    {"default", "dark", true}, {"dark", "dark", false},
      {"light", "light", false},     {" Nord ", "nord", false}, {"NORD", "nord", false},
      {"nord", "nord", false},       {"nordic", "dark", false}, {"solarized", "solarized", false},
      {"Dracula", "dracula", false},
  };
  for (const Case& c : cases) {
    FakeTerminal term;
    if (c.value) term.env["NUVREL_THEME"] = *c.value;
    const std::string label = c.value.value_or("<unset>");
    EXPECT_EQ(ResolveThemeWithState(true, Profile::kTrueColor, false, term.Sources()).Name,
              c.palette)
        << label;
    EXPECT_EQ(ThemeUsesAutoBackground(term.Sources()), c.auto_background) << label;
  }
  // "default" resolves exactly like "auto" and like no value.
  FakeTerminal unset, auto_, def;
  auto_.env["NUVREL_THEME"] = "auto";
  def.env["NUVREL_THEME"] = "default";
  const RoleColor bg = Color::FromText("#1e1e1e");
  const Theme a = ResolveThemeWithBackgroundColor(bg, false, Profile::kTrueColor, unset.Sources());
  for (FakeTerminal* t : {&auto_, &def}) {
    const Theme b = ResolveThemeWithBackgroundColor(bg, false, Profile::kTrueColor, t->Sources());
    EXPECT_EQ(b.Name, a.Name);
    for (const ThemeRole& role : ThemeRoles()) {
      EXPECT_EQ(show(b.*role.field), show(a.*role.field)) << role.name;
    }
  }
}

// base is the theme without NUVREL_ACCENT; every role outside the four must keep base's value. "
// 213 " reads as index 213 after trimming.
TEST(ThemeTest, AccentReplacesExactlyFourRoles) {
  FakeTerminal plain;
  const Theme base = ResolveThemeWithState(true, Profile::kTrueColor, false, plain.Sources());
  const std::set<std::string_view> accent_roles = {"Accent", "Focus", "ComposerBorderFocus",
                                                   "LinkFg"};
  struct Case {
    std::string accent;
    RoleColor want;
  };
  const Case cases[] = {
      {"#ff8800", Color::RGB(0xff, 0x88, 0x00)},
      {" 213 ", Color::Indexed(213)},
      {"bogus", Color()},  // present, but no colour
  };
  for (const Case& c : cases) {
    FakeTerminal term;
    term.env["NUVREL_ACCENT"] = c.accent;
    const Theme t = ResolveThemeWithState(true, Profile::kTrueColor, false, term.Sources());
    for (const ThemeRole& role : ThemeRoles()) {
      const RoleColor want = accent_roles.contains(role.name) ? c.want : base.*role.field;
      EXPECT_EQ(show(t.*role.field), show(want)) << c.accent << " " << role.name;
    }
    // No colour asked removes the accent again.
    const Theme none = ResolveThemeWithState(true, Profile::kTrueColor, true, term.Sources());
    EXPECT_FALSE(none.Accent.has_value());
    EXPECT_FALSE(none.LinkFg.has_value());
  }
  // Blank text is no accent at all.
  FakeTerminal blank;
  // Whitespace trims to empty, so no override happens and Accent keeps base's colour.
  blank.env["NUVREL_ACCENT"] = "  ";
  EXPECT_EQ(show(ResolveThemeWithState(true, Profile::kTrueColor, false, blank.Sources()).Accent),
            show(base.Accent));
}

// The darkness is false. Unset resolves to "light", while nord reports IsDark true because the
// palette's own darkness is kept. Only the colours go; the name stays.
TEST(ThemeTest, NoColourClearsEveryRoleAndKeepsThePalette) {
  for (const char* name : {"nord", "light", ""}) {
    FakeTerminal term;
    term.env["NUVREL_THEME"] = name;
    const Theme t = ResolveThemeWithState(false, Profile::kTrueColor, true, term.Sources());
    EXPECT_TRUE(t.NoColor);
    EXPECT_EQ(t.Profile, Profile::kNotATerminal);
    EXPECT_EQ(t.Name, std::string(name).empty() ? "light" : name);
    EXPECT_EQ(t.IsDark, std::string(name) == "nord");
    for (const ThemeRole& role : ThemeRoles()) {
      EXPECT_FALSE((t.*role.field).has_value()) << name << " " << role.name;
    }
  }
}

TEST(ThemeTest, NordUnderSixteenColoursLosesItsBackgrounds) {
  FakeTerminal term;
  term.env["NUVREL_THEME"] = "nord";
  // At kANSI nord gets its 256-colour indexes, since namedTheme passes only the true-colour flag,
  // and loses all 18 background roles.
  const Theme t = ResolveThemeWithState(true, Profile::kANSI, false, term.Sources());
  for (RoleColor Theme::*bg :
       {&Theme::AppBg, &Theme::ModalBg, &Theme::StatusBg, &Theme::CommandBg, &Theme::CommandActive,
        &Theme::UserBg, &Theme::DiffAddBg, &Theme::DiffAddStrongBg, &Theme::DiffRemoveBg,
        &Theme::DiffRemoveStrongBg, &Theme::InputBarBg, &Theme::ToolOutputBg, &Theme::NewMsgBg,
        &Theme::CodeBg, &Theme::CodeBlockBg, &Theme::TranscriptPillBg, &Theme::CodeSurface,
        &Theme::TableHeaderBg}) {
    EXPECT_FALSE((t.*bg).has_value());
  }
  EXPECT_EQ(show(t.TextPrimary), "ansi256(255)");
  EXPECT_EQ(show(t.PanelBorder), "ansi256(240)");
  EXPECT_EQ(show(t.UserFg), "ansi256(255)");
}

TEST(ThemeTest, ColorIsDarkAtTheThreshold) {
  // 0.2126·140 + 0.7152·140 + 0.0722·140 = 140: light.
  EXPECT_FALSE(colorIsDark(Color::RGB(140, 140, 140)));
  EXPECT_TRUE(colorIsDark(Color::RGB(139, 139, 139)));
  EXPECT_TRUE(colorIsDark(Color::RGB(0, 0, 0)));
  EXPECT_TRUE(colorIsDark(std::nullopt));
  EXPECT_FALSE(colorIsDark(Color::RGB(255, 255, 255)));
  // Green weighs most.
  EXPECT_FALSE(colorIsDark(Color::RGB(0, 200, 0)));
  EXPECT_TRUE(colorIsDark(Color::RGB(0, 0, 255)));
  EXPECT_EQ(rgb8(Color::FromText("#1e80ff")), (RGB8{0x1e, 0x80, 0xff}));
  EXPECT_FALSE(rgb8(std::nullopt).has_value());
}

// A known background means no question: asked stays 0. White picks "light" and an absent colour
// picks "dark"; ModalBg pins the colour each path produces.
TEST(ThemeTest, ReportedBackgroundPicksDarknessAndBlends) {
  FakeTerminal term;
  const Theme light = ResolveThemeWithBackgroundColor(Color::FromText("#ffffff"), false,
                                                      Profile::kTrueColor, term.Sources());
  EXPECT_EQ(light.Name, "light");
  EXPECT_EQ(show(light.ModalBg), "#f6f6f6");
  const Theme absent =
      ResolveThemeWithBackgroundColor(std::nullopt, false, Profile::kTrueColor, term.Sources());
  EXPECT_EQ(absent.Name, "dark");
  EXPECT_EQ(show(absent.ModalBg), "#141820");
  EXPECT_EQ(term.asked, 0);
}

// Start-up asks exactly once per resolution, even when a fixed palette is named. Silence yields
// dark after the configured time-out, and no terminal yields dark without asking.
TEST(ThemeTest, StartUpAsksTheTerminal) {
  FakeTerminal white;
  white.reply = "rgb:ffff/ffff/ffff";
  EXPECT_EQ(ResolveThemeFromOptions(false, Profile::kTrueColor, white.Sources()).Name, "light");
  EXPECT_EQ(white.asked, 1);

  FakeTerminal black;
  black.reply = "rgb:0000/0000/0000";
  EXPECT_EQ(ResolveThemeFromOptions(false, Profile::kTrueColor, black.Sources()).Name, "dark");

  // Asked also when a fixed palette is named.
  FakeTerminal nord;
  nord.env["NUVREL_THEME"] = "nord";
  nord.reply = "rgb:ffff/ffff/ffff";
  EXPECT_EQ(ResolveThemeFromOptions(false, Profile::kTrueColor, nord.Sources()).Name, "nord");
  EXPECT_EQ(nord.asked, 1);

  // No answer within the time-out: dark, and the wait is the short one.
  FakeTerminal silent;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ResolveThemeFromOptions(false, Profile::kTrueColor, silent.Sources()).Name, "dark");
  EXPECT_EQ(silent.waited, kBackgroundQueryTimeout);
  EXPECT_LE(kBackgroundQueryTimeout, 100ms);
  // A generous bound that only catches a wait far longer than the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);

  // Not a terminal: dark without a question.
  FakeTerminal pipe;
  pipe.terminals = false;
  pipe.reply = "rgb:ffff/ffff/ffff";
  EXPECT_EQ(ResolveThemeFromOptions(false, Profile::kTrueColor, pipe.Sources()).Name, "dark");
  EXPECT_EQ(pipe.asked, 0);
}

// The cache is empty with and without colour, so Tokens() always builds from the final roles.
TEST(ThemeTest, ResolvedThemesHaveAnEmptyTokenCache) {
  FakeTerminal term;
  EXPECT_EQ(ResolveThemeWithState(true, Profile::kTrueColor, false, term.Sources()).tokens,
            nullptr);
  EXPECT_EQ(ResolveThemeWithState(true, Profile::kTrueColor, true, term.Sources()).tokens, nullptr);
}

}  // namespace
}  // namespace nuvrel::tui::tuikit
