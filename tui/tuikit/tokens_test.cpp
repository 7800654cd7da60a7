/*
 * Checks tokens and role accessors by rendering the word "x" and parsing the escape output back
 * into runs. look returns the run holding x, and rowsOf returns each row's plain text, which
 * exposes padding and borders. Fixtures come from an adaptive dark variant, a stripped default
 * variant with the NoColor flag either way, and a named fixed palette under 16-colour ANSI. The
 * tests cover the quietStyle cases, which copies share the token cache, and every Theme accessor's
 * foreground, background, attributes and row layout on the fixed base palette.
 */
#include "tui/tuikit/tokens.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/term/style/parse.h"
#include "tui/tuikit/palette.h"

namespace nuvrel::tui::tuikit {
namespace {

using base::term::Attrs;
using base::term::ParseStyled;
using base::term::StyledRun;

// How a style shows the word "x".
StyledRun look(const Style& s) {
  // Rendering under true colour keeps colours exact, so runs compare equal to hex values.
  const auto rows = ParseStyled(s.Render("x", Profile::kTrueColor));
  for (const auto& row : rows) {
    // Every row is searched because framed styles put x on a middle row, as the ModalStyle case
    // shows.
    if (const StyledRun* r = row.RunAt("x")) return *r;
  }
  // The failure is non-fatal, and an empty run makes the caller's comparisons fail instead of
  // crashing.
  ADD_FAILURE() << "no x rendered";
  return {};
}

std::vector<std::string> rowsOf(const Style& s) {
  std::vector<std::string> out;
  for (const auto& row : ParseStyled(s.Render("x", Profile::kTrueColor))) {
    // Text() drops the escapes, leaving padding spaces and border glyphs to compare.
    out.push_back(row.Text());
  }
  return out;
}

Theme adaptiveDark() {
  Theme t = adaptiveDarkThemeVariant(Profile::kTrueColor, std::nullopt);
  t.Profile = Profile::kTrueColor;
  return t;
}

Theme allAbsent(bool no_color) {
  // Stripping the colours of the default variant leaves the roles absent. The flag then picks
  // between faint quiet styles (false) and plain ones (true).
  Theme t = stripThemeColors(defaultThemeVariant(true));
  t.NoColor = no_color;
  return t;
}

TEST(TokensTest, AdaptiveDarkLeavesTextToTheTerminal) {
  const Tokens k = adaptiveDark().Tokens();
  // This variant leaves the primary text role absent, so that token has no colour and no
  // attributes, while quiet tokens fall back to faint.
  EXPECT_FALSE(k.TextPrimary.foreground().has_value());
  EXPECT_EQ(look(k.TextPrimary).attrs, Attrs{});
  const Attrs faint{.faint = true};
  EXPECT_EQ(look(k.TextMuted).attrs, faint);
  EXPECT_EQ(look(k.ChromeMeta).attrs, faint);
  // quietStyle's faint combined with the Bold added in resolveTokens.
  EXPECT_EQ(look(k.ComposerLabel).attrs, (Attrs{.bold = true, .faint = true}));
  EXPECT_EQ(look(k.ComposerPlaceholder).attrs, (Attrs{.faint = true, .italic = true}));
  // The accent role is still a fixed colour in this variant.
  EXPECT_EQ(look(k.Accent).fg, Color::FromText("#d78bff"));
}

TEST(TokensTest, NoColourKeepsOnlyTextAttributes) {
  const Theme t = allAbsent(true);
  const Tokens k = t.Tokens();
  const std::set<std::string_view> bold = {"ChromeTitle", "ComposerLabel",   "BlockHeader",
                                           "BlockBadge",  "OverlayTitle",    "ToolName",
                                           "ToolError",   "MarkdownHeading", "MarkdownTableHead"};
  const std::set<std::string_view> italic = {"ComposerPlaceholder", "MarkdownQuote"};
  // Walks every token through TokenFields, so any new token with bold, italic or underline must be
  // listed in the sets above or the test fails.
  for (const TokenField& f : TokenFields()) {
    const Style& s = k.*f.field;
    EXPECT_FALSE(s.foreground().has_value()) << f.name;
    EXPECT_FALSE(s.background().has_value()) << f.name;
    EXPECT_EQ(s.bold(), bold.contains(f.name)) << f.name;
    EXPECT_EQ(s.italic(), italic.contains(f.name)) << f.name;
    EXPECT_EQ(s.underline(), f.name == "MarkdownLink") << f.name;
    // quietStyle drops faint under NoColor, so no token may be faint here.
    EXPECT_FALSE(s.faint()) << f.name;
  }
}

TEST(TokensTest, FixedPaletteUnderSixteenColoursHasNoSurfaces) {
  // Under the 16-colour ANSI profile this palette keeps code foregrounds but no code backgrounds.
  Theme t = namedTheme("nord", Profile::kANSI, true, std::nullopt);
  const Tokens k = t.Tokens();
  EXPECT_TRUE(k.MarkdownInlineCode.foreground().has_value());
  EXPECT_FALSE(k.MarkdownInlineCode.background().has_value());
  EXPECT_TRUE(k.MarkdownCodeBlock.foreground().has_value());
  EXPECT_FALSE(k.MarkdownCodeBlock.background().has_value());
  for (const Style* s :
       {&k.Surface0, &k.Surface1, &k.Surface2, &k.ChromeBg, &k.CardBg, &k.CodeBg, &k.OverlayBg}) {
    // Output equal to "x" means these surface tokens emit no escape sequences at all.
    EXPECT_EQ(s->Render("x"), "x");
  }
}

TEST(TokensTest, QuietStyle) {
  struct Case {
    const char* name;
    RoleColor color;
    bool no_color;
    bool faint;
  };
  // Colour presence is decided by has_value, so the last case is not faint even though its value
  // is the no-colour Color().
  const Case cases[] = {
      {"absent", std::nullopt, false, true},
      {"absent, no colour", std::nullopt, true, false},
      {"present", Color::Basic(3), false, false},
      {"present, no colour flag", Color::Basic(3), true, false},
      {"the no-colour value counts as present", Color(), false, false},
  };
  for (const Case& c : cases) {
    Theme t;
    t.NoColor = c.no_color;
    const Style s = quietStyle(t, c.color);
    EXPECT_EQ(s.faint(), c.faint) << c.name;
    // The foreground equals the role exactly, and nullopt for absent roles.
    EXPECT_EQ(s.foreground(), c.color) << c.name;
  }
  // Compared by rendered output: an absent role leaves the style as it was.
  EXPECT_EQ(withBg(Style().Bold(), std::nullopt).Render("x"), Style().Bold().Render("x"));
  EXPECT_EQ(withBg(Style(), Color::Basic(2)).background(), Color::Basic(2));
}

TEST(TokensTest, TheCacheIsSharedByLaterCopiesOnly) {
  Theme a = defaultThemeVariant(true);
  // A copy taken before the first fill keeps a null cache.
  const Theme before = a;
  EXPECT_EQ(a.tokens, nullptr);
  a.Tokens();
  ASSERT_NE(a.tokens, nullptr);
  const Theme after = a;
  // Copies taken after the fill share the same pointer.
  EXPECT_EQ(after.tokens, a.tokens);
  EXPECT_EQ(before.tokens, nullptr);
  // before is const, yet the call still fills its own cache and does not share a's.
  before.Tokens();
  EXPECT_NE(before.tokens, a.tokens);

  // The cache is what later calls see, until it is dropped.
  a.Accent = Color::Basic(1);
  // Changing a role without invalidating leaves the old accent in the cache.
  EXPECT_EQ(a.Tokens().Accent.foreground(), Color::FromText("#7aa2f7"));
  a.InvalidateTokens();
  EXPECT_EQ(a.tokens, nullptr);
  EXPECT_EQ(a.Tokens().Accent.foreground(), Color::Basic(1));
  // after still holds the record that a released, so it keeps the old accent.
  EXPECT_EQ(after.Tokens().Accent.foreground(), Color::FromText("#7aa2f7"));
}

TEST(TokensTest, TokenAccessorsDoNotFillTheCallersCache) {
  const Theme t = defaultThemeVariant(true);
  // An accessor on a theme without a cache computes its style without storing one.
  EXPECT_EQ(look(t.ToolNameStyle()).fg, Color::FromText("#8bd5ff"));
  EXPECT_EQ(t.tokens, nullptr);
  // With a cache they read it, even when it is older than the roles.
  Theme cached = defaultThemeVariant(true);
  cached.Tokens();
  cached.Focus = Color::Basic(1);
  // Focus changed after the cache was filled, yet ToolNameStyle still shows the cached colour.
  EXPECT_EQ(look(cached.ToolNameStyle()).fg, Color::FromText("#8bd5ff"));
}

// Every accessor on the fixed base palette under true colour.
TEST(RoleStylesTest, EveryAccessorOnAFixedTheme) {
  const Theme t = defaultThemeVariant(true);
  const auto c = [](const char* hex) -> RoleColor { return Color::FromText(hex); };
  // An absent expected colour is compared against Color(), as in the loop below.
  const RoleColor none;
  const Attrs plain{}, bold{.bold = true}, italic{.italic = true}, underline{.underline = true};
  struct Case {
    const char* name;
    std::function<Style(const Theme&)> get;
    RoleColor fg, bg;
    Attrs attrs;
    // One row with a bare "x" is the default. Cases with padding or borders override it.
    std::vector<std::string> rows = {"x"};
  };
  // std::function wraps both member function pointers and lambdas for accessors that take an
  // argument.
  const std::vector<Case> cases = {
      {"TextStyle", &Theme::TextStyle, c("#e8edf4"), none, plain},
      {"AssistantStyle", &Theme::AssistantStyle, c("#9ece6a"), none, plain},
      {"DiffAddStyle", &Theme::DiffAddStyle, c("#5ee787"), none, plain},
      {"DiffRemoveStyle", &Theme::DiffRemoveStyle, c("#ff7b72"), none, plain},
      {"DiffPanelBorderStyle", &Theme::DiffPanelBorderStyle, c("#394352"), none, plain},
      {"WarnStyle", &Theme::WarnStyle, c("#f4bf4f"), none, plain},
      {"ErrorStyle", &Theme::ErrorStyle, c("#ff6b6b"), none, plain},
      {"TranscriptRailStyle", &Theme::TranscriptRailStyle, c("#465268"), none, plain},
      {"TranscriptShellStyle", &Theme::TranscriptShellStyle, c("#293241"), none, plain},
      {"ScrollHintStyle", &Theme::ScrollHintStyle, c("#f4bf4f"), none, plain},
      {"SpinnerStyle", &Theme::SpinnerStyle, c("#8bd5ff"), none, plain},
      {"SeparatorStyle", &Theme::SeparatorStyle, c("#293241"), none, plain},
      {"ScrollbarTrackStyle", &Theme::ScrollbarTrackStyle, c("#1a202b"), none, plain},
      {"ScrollbarThumbStyle", &Theme::ScrollbarThumbStyle, c("#7a8599"), none, plain},
      {"TitleStyle", &Theme::TitleStyle, c("#f4f7fb"), none, bold},
      {"UserStyle", &Theme::UserStyle, c("#f4f7fb"), none, bold},
      {"UserPrefixStyle", &Theme::UserPrefixStyle, c("#ffffff"), none, bold},
      {"UserMentionStyle", &Theme::UserMentionStyle, c("#8bd5ff"), none, bold},
      {"DiffHunkStyle", &Theme::DiffHunkStyle, c("#c6d0df"), none, bold},
      {"SectionStyle", &Theme::SectionStyle, c("#f4f7fb"), none, bold},
      {"PromptStyle", &Theme::PromptStyle, c("#8bd5ff"), none, bold},
      {"HintStyle", &Theme::HintStyle, c("#a8b3c5"), none, plain},
      {"SecondaryTextStyle", &Theme::SecondaryTextStyle, c("#c6d0df"), none, plain},
      {"MutedTextStyle", &Theme::MutedTextStyle, c("#7a8599"), none, plain},
      {"TranscriptMetaStyle", &Theme::TranscriptMetaStyle, c("#7a8599"), none, plain},
      {"DiffLineNoStyle", &Theme::DiffLineNoStyle, c("#748097"), none, plain},
      {"DiffGutterStyle", &Theme::DiffGutterStyle, c("#9aa6ba"), none, plain},
      {"NoteStyle", &Theme::NoteStyle, c("#8f9aad"), none, plain},
      {"KeyLabelStyle", &Theme::KeyLabelStyle, c("#c6d0df"), none, plain},
      {"HelpHintTextStyle", &Theme::HelpHintTextStyle, c("#8f9aad"), none, plain},
      {"ReasoningStyle", &Theme::ReasoningStyle, c("#7f8ba3"), none, italic},
      {"DiffHeaderStyle", &Theme::DiffHeaderStyle, c("#a8b3c5"), none, bold},
      {"TranscriptLabelStyle", &Theme::TranscriptLabelStyle, c("#c6d0df"), none, bold},
      {"LogBlockStyle", &Theme::LogBlockStyle, c("#a8b3c5"), none, plain, {" x"}},
      {"HintRowStyle", &Theme::HintRowStyle, c("#a8b3c5"), none, plain, {"   x   "}},
      {"ToolStyle", &Theme::ToolStyle, c("#8bd5ff"), none, plain},
      {"ToolNameStyle", &Theme::ToolNameStyle, c("#8bd5ff"), none, bold},
      {"ToolArgsStyle", &Theme::ToolArgsStyle, c("#7f8ba3"), none, plain},
      {"ToolResultStyle", &Theme::ToolResultStyle, c("#c6d0df"), none, plain},
      {"ToolErrorStyle", &Theme::ToolErrorStyle, c("#ff6b6b"), none, bold},
      {"ToolOutputStyle", &Theme::ToolOutputStyle, c("#a8b3c5"), none, plain},
      {"MarkdownHeadingStyle", &Theme::MarkdownHeadingStyle, c("#7aa2f7"), none, bold},
      {"MarkdownLinkStyle", &Theme::MarkdownLinkStyle, c("#8bd5ff"), none, underline},
      {"LinkStyle", &Theme::LinkStyle, c("#8bd5ff"), none, underline},
      {"MarkdownInlineCodeStyle", &Theme::MarkdownInlineCodeStyle, c("#f4bf4f"), c("#20283a"),
       plain},
      {"MarkdownCodeBlockStyle", &Theme::MarkdownCodeBlockStyle, c("#d7deea"), c("#171c26"), plain},
      {"MarkdownQuoteStyle", &Theme::MarkdownQuoteStyle, c("#7f8ba3"), none, italic},
      {"MarkdownTableHeaderStyle", &Theme::MarkdownTableHeaderStyle, c("#e8edf4"), c("#20283a"),
       bold},
      {"TableHeaderStyle", &Theme::TableHeaderStyle, c("#e8edf4"), c("#20283a"), bold},
      {"MarkdownTableBorderStyle", &Theme::MarkdownTableBorderStyle, c("#59657a"), none, plain},
      {"TableBorderStyle", &Theme::TableBorderStyle, c("#59657a"), none, plain},
      {"MarkdownRuleStyle", &Theme::MarkdownRuleStyle, c("#7a8599"), none, plain},
      {"FrameStyle", &Theme::FrameStyle, c("#e8edf4"), none, plain, {"╭───╮", "│ x │", "╰───╯"}},
      {"StatusStyle", &Theme::StatusStyle, c("#d7deea"), none, plain, {"   x   "}},
      {"ModalStyle",
       &Theme::ModalStyle,
       none,
       c("#151922"),
       plain,
       {"╭─────╮", "│     │", "│  x  │", "│     │", "╰─────╯"}},
      {"CommandActiveStyle", &Theme::CommandActiveStyle, c("#8bd5ff"), c("#20283a"), bold, {" x "}},
      {"CommandStyle", &Theme::CommandStyle, c("#f4f7fb"), none, plain, {" x "}},
      {"CodeSurfaceStyle", &Theme::CodeSurfaceStyle, c("#d7deea"), c("#171c26"), plain},
      {"InputBarStyle", &Theme::InputBarStyle, c("#e8edf4"), none, plain},
      {"ComposerStyle focused",
       [](const Theme& t) { return t.ComposerStyle(true); },
       c("#e8edf4"),
       none,
       plain,
       {"│ x"}},
      {"ComposerStyle",
       [](const Theme& t) { return t.ComposerStyle(false); },
       c("#e8edf4"),
       none,
       plain,
       {"│x"}},
      {"NewMsgIndicatorStyle",
       &Theme::NewMsgIndicatorStyle,
       c("#f4bf4f"),
       c("#1d2737"),
       bold,
       {" x "}},
      {"TranscriptPillStyle", [](const Theme& t) { return t.TranscriptPillStyle(""); },
       c("#c6d0df"), none, bold},
  };
  for (const Case& tc : cases) {
    const Style s = tc.get(t);
    const StyledRun run = look(s);
    // value_or(Color()) matches the empty colour the parser reports for an unstyled run.
    EXPECT_EQ(run.fg, tc.fg.value_or(Color())) << tc.name;
    EXPECT_EQ(run.bg, tc.bg.value_or(Color())) << tc.name;
    EXPECT_EQ(run.attrs, tc.attrs) << tc.name;
    EXPECT_EQ(rowsOf(s), tc.rows) << tc.name;
  }
  // Calling every accessor still left the cache empty.
  EXPECT_EQ(t.tokens, nullptr);
  // Border colours and the explicit padding of the input bar.
  EXPECT_EQ(ParseStyled(t.FrameStyle().Render("x"))[0].runs[0].fg, Color::FromText("#333b49"));
  EXPECT_EQ(ParseStyled(t.ModalStyle().Render("x"))[0].runs[0].fg, Color::FromText("#8bd5ff"));
  EXPECT_EQ(t.InputBarStyle().padding(), (std::array<int, 4>{0, 0, 0, 0}));
}

TEST(RoleStylesTest, ComposerAndPills) {
  const Theme t = defaultThemeVariant(true);
  // The first run of the first row is the left bar glyph of the composer.
  const auto edge = [](const Style& s) { return ParseStyled(s.Render("x"))[0].runs[0]; };
  EXPECT_EQ(edge(t.ComposerStyle(true)).fg, Color::FromText("#8bd5ff"));
  EXPECT_EQ(edge(t.ComposerStyle(false)).fg, Color::FromText("#333b49"));
  EXPECT_EQ(edge(t.ComposerStyle(true)).text, "│");
  // Index 3 is the left padding, which is the space between bar and x in the focused row "│ x".
  EXPECT_EQ(t.ComposerStyle(true).padding()[3], 1);
  EXPECT_EQ(t.ComposerStyle(false).padding()[3], 0);

  struct Pill {
    const char* kind;
    RoleColor want;
  };
  // The expectations treat the kind as trimmed and case-insensitive. Both "info" and the empty
  // kind use the secondary text role.
  for (const Pill& p :
       {Pill{" Success ", t.Success}, Pill{"ACCENT", t.Accent}, Pill{"warning", t.Warning},
        Pill{"error", t.Error}, Pill{"info", t.SecondaryText}, Pill{"", t.SecondaryText}}) {
    const StyledRun run = look(t.TranscriptPillStyle(p.kind));
    EXPECT_EQ(run.fg, *p.want) << p.kind;
    EXPECT_EQ(run.attrs, Attrs{.bold = true}) << p.kind;
    EXPECT_EQ(rowsOf(t.TranscriptPillStyle(p.kind)), std::vector<std::string>{"x"});
  }
}

TEST(RoleStylesTest, AllAbsentThemeKeepsAttributesAndLayout) {
  // With colours absent either way, no style may carry colour, but bold, padding and borders stay.
  for (bool no_color : {false, true}) {
    const Theme t = allAbsent(no_color);
    SCOPED_TRACE(no_color ? "NoColor" : "colours absent");
    for (const Style& s : {t.TextStyle(), t.TitleStyle(), t.ModalStyle(), t.CommandActiveStyle(),
                           t.CodeSurfaceStyle(), t.NewMsgIndicatorStyle(), t.HintStyle(),
                           t.ReasoningStyle(), t.TranscriptPillStyle("success")}) {
      const StyledRun run = look(s);
      EXPECT_TRUE(run.fg.IsNone());
      EXPECT_TRUE(run.bg.IsNone());
    }
    EXPECT_TRUE(look(t.TitleStyle()).attrs.bold);
    EXPECT_TRUE(look(t.CommandActiveStyle()).attrs.bold);
    EXPECT_EQ(rowsOf(t.CommandActiveStyle()), std::vector<std::string>{" x "});
    EXPECT_EQ(rowsOf(t.ModalStyle()).size(), 5u);
    // Quiet styles are faint only while colours are not off.
    const Attrs quiet{.faint = !no_color};
    EXPECT_EQ(look(t.HintStyle()).attrs, quiet);
    EXPECT_EQ(look(t.ReasoningStyle()).attrs, (Attrs{.faint = !no_color, .italic = true}));
    EXPECT_EQ(look(t.DiffHeaderStyle()).attrs, (Attrs{.bold = true, .faint = !no_color}));
    EXPECT_EQ(rowsOf(t.HintRowStyle()), std::vector<std::string>{"   x   "});
    EXPECT_EQ(look(t.TranscriptPillStyle("success")).attrs,
              (Attrs{.bold = true, .faint = !no_color}));
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuikit
