/*
 * Tests narrativeStyleConfig and normalizeNarrativeSyntaxPalette against a synthetic theme in
 * which every role has a distinct colour, so each expected value shows its source. Table-driven
 * cases compare each element colour and each token-class foreground across three setups: the
 * normal style, the reasoning style, and a sparse theme with the status, diff and muted roles
 * cleared. Further tests check that layout settings do not depend on the line style, that an unset
 * reasoning colour leaves elements uncoloured while the palette falls back, and that a null
 * palette is accepted.
 */
#include "tui/narrative/narrative_style.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "tui/blocks/theme_key.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {
namespace {

namespace md = base::markdown;
using base::term::Profile;
using Hex = std::optional<std::string>;
using K = md::TokenClass;

// Every role a colour of its own, so each setting shows where it came from.
tuikit::Theme theme(bool dark) {
  tuikit::Theme t;
  t.Name = dark ? "test-dark" : "test-light";
  t.IsDark = dark;
  t.Profile = Profile::kTrueColor;
  // i counts roles from 1. Red is 3i, green is 200−i for dark or 100+i for light, and blue is i.
  // For example, the third role of the dark theme gets RGB(9, 197, 3).
  int i = 0;
  for (const tuikit::ThemeRole& role : tuikit::ThemeRoles()) {
    ++i;
    t.*role.field = base::term::Color::RGB(static_cast<std::uint8_t>(i * 3),
                                           static_cast<std::uint8_t>(dark ? 200 - i : 100 + i),
                                           static_cast<std::uint8_t>(i));
  }
  return t;
}

// Turns a token class into its palette index.
std::size_t idx(K k) {
  return static_cast<std::size_t>(k);
}

// The colours of the settings table, for one theme and line style.
TEST(NarrativeStyleConfigTest, ColoursFollowTheThemeAndTheReasoningColumn) {
  // Runs for both darkness values, because the built-in base style, and so the expected untouched
  // colours, differ between them.
  for (bool dark : {true, false}) {
    const tuikit::Theme t = theme(dark);
    const tuikit::Tokens tok = t.Tokens();
    const md::MarkdownStyle builtin = dark ? md::DarkStyle() : md::LightStyle();
    const Hex text = colorToAnsiPtr(t.TextPrimary);
    const Hex reason = colorToAnsiPtr(t.ReasoningFg);
    const Hex muted = colorToAnsiPtr(t.MutedText);
    const Hex heading = styleForegroundToAnsiPtr(tok.MarkdownHeading);
    // Without these colours, a row expecting an absent value would pass trivially, so the test
    // stops here instead.
    ASSERT_TRUE(text && reason && muted && heading);
    struct Row {
      std::string name;
      std::function<Hex(const md::MarkdownStyle&)> got;
      Hex normal, reasoning;
    };
    // Rows whose normal value is taken from builtin cover elements that the normal style leaves at
    // the built-in colour.
    const Row rows[] = {
        {"document", [](auto& s) { return s.document.color; }, text, reason},
        {"heading", [](auto& s) { return s.heading.color; }, heading, reason},
        {"h1", [](auto& s) { return s.h[1].color; }, text, reason},
        {"h1 background", [](auto& s) { return s.h[1].background; },
         styleBackgroundToAnsiPtr(tok.MarkdownCodeBlock),
         styleBackgroundToAnsiPtr(tok.MarkdownCodeBlock)},
        {"h2", [](auto& s) { return s.h[2].color; }, heading, reason},
        {"h3", [](auto& s) { return s.h[3].color; }, heading, reason},
        {"h4", [](auto& s) { return s.h[4].color; }, heading, muted},
        {"h5", [](auto& s) { return s.h[5].color; }, heading, muted},
        {"h6", [](auto& s) { return s.h[6].color; }, text, muted},
        {"bullet", [](auto& s) { return s.item.color; }, builtin.item.color, reason},
        {"number", [](auto& s) { return s.enumeration.color; }, builtin.enumeration.color, reason},
        {"inline code", [](auto& s) { return s.code.color; },
         styleForegroundToAnsiPtr(tok.MarkdownInlineCode), reason},
        {"inline code background", [](auto& s) { return s.code.background; },
         styleBackgroundToAnsiPtr(tok.MarkdownInlineCode),
         styleBackgroundToAnsiPtr(tok.MarkdownInlineCode)},
        {"code block", [](auto& s) { return s.code_block.color; },
         styleForegroundToAnsiPtr(tok.MarkdownCodeBlock), reason},
        {"code block background", [](auto& s) { return s.code_block.background; },
         styleBackgroundToAnsiPtr(tok.MarkdownCodeBlock),
         styleBackgroundToAnsiPtr(tok.MarkdownCodeBlock)},
        {"quote", [](auto& s) { return s.block_quote.color; },
         styleForegroundToAnsiPtr(tok.MarkdownQuote), reason},
        {"link", [](auto& s) { return s.link.color; }, styleForegroundToAnsiPtr(tok.MarkdownLink),
         reason},
        {"link text", [](auto& s) { return s.link_text.color; }, builtin.link_text.color, reason},
        {"rule", [](auto& s) { return s.horizontal_rule.color; },
         styleForegroundToAnsiPtr(tok.MarkdownRule), muted},
        {"table", [](auto& s) { return s.table.color; }, text, text},
    };
    // LineStyleAssistant stands for any non-reasoning style here.
    const md::MarkdownStyle normal = narrativeStyleConfig(tuikit::LineStyleAssistant, t);
    const md::MarkdownStyle reasoning = narrativeStyleConfig(tuikit::LineStyleReasoning, t);
    for (const Row& r : rows) {
      EXPECT_EQ(r.got(normal), r.normal) << r.name << " dark=" << dark;
      EXPECT_EQ(r.got(reasoning), r.reasoning) << r.name << " reasoning dark=" << dark;
    }
    // Settings the table leaves alone keep the built-in style of the theme's
    // darkness.
    EXPECT_EQ(normal.image.color, builtin.image.color);
    // kGenericEmph is in none of the palette lists, so its foreground must survive normalisation
    // unchanged.
    EXPECT_EQ(normal.palette[idx(K::kGenericEmph)].color,
              builtin.palette[idx(K::kGenericEmph)].color);
  }
}

TEST(NarrativeStyleConfigTest, LayoutSettings) {
  // Layout does not depend on the line style, so the same expectations are checked for plain and
  // reasoning.
  for (tuikit::LineStyle style : {tuikit::LineStylePlain, tuikit::LineStyleReasoning}) {
    const md::MarkdownStyle s = narrativeStyleConfig(style, theme(true));
    EXPECT_EQ(s.document.margin, 0);
    EXPECT_EQ(s.heading.block_suffix, "\n");
    EXPECT_TRUE(s.heading.bold);
    EXPECT_EQ(s.h[1].prefix, " ");
    EXPECT_EQ(s.h[1].suffix, " ");
    EXPECT_TRUE(s.h[1].bold);
    EXPECT_FALSE(s.h[1].underline);
    for (int level = 2; level <= 6; ++level) EXPECT_EQ(s.h[level].prefix, "") << level;
    EXPECT_TRUE(s.h[2].bold && s.h[3].bold);
    EXPECT_EQ(s.item.block_prefix, "• ");
    EXPECT_EQ(s.enumeration.block_prefix, ". ");
    EXPECT_EQ(s.list.level_indent, 2);
    EXPECT_TRUE(s.strong.bold);
    EXPECT_TRUE(s.emphasis.italic);
    EXPECT_TRUE(s.strikethrough.crossed_out);
    EXPECT_EQ(s.code.prefix, " ");
    EXPECT_EQ(s.code.suffix, " ");
    EXPECT_EQ(s.code_block.indent, 0);
    EXPECT_EQ(s.code_block.margin, 0);
    EXPECT_EQ(s.block_quote.indent, 2);
    EXPECT_EQ(s.block_quote.indent_token, "│ ");
    EXPECT_TRUE(s.link.underline);
    EXPECT_TRUE(s.link_text.bold);
    EXPECT_EQ(s.rule_format, "\n────────\n");
    EXPECT_EQ(s.table.margin, 0);
    EXPECT_EQ(s.table_center_separator, "┼");
    EXPECT_EQ(s.table_column_separator, "│");
    EXPECT_EQ(s.table_row_separator, "─");
    EXPECT_EQ(s.task_ticked, "[✓] ");
    EXPECT_EQ(s.task_unticked, "[ ] ");
  }
}

TEST(NarrativeStyleConfigTest, UnsetReasoningColourLeavesElementsWithoutColour) {
  tuikit::Theme t = theme(true);
  // With the reasoning colour unset, pick hands nullopt to every reasoning element. Levels 4 to 6
  // are left out because they use the muted colour instead.
  t.ReasoningFg.reset();
  const md::MarkdownStyle s = narrativeStyleConfig(tuikit::LineStyleReasoning, t);
  EXPECT_FALSE(s.document.color);
  EXPECT_FALSE(s.heading.color);
  for (int level : {1, 2, 3}) EXPECT_FALSE(s.h[level].color) << level;
  EXPECT_FALSE(s.item.color);
  EXPECT_FALSE(s.enumeration.color);
  EXPECT_FALSE(s.block_quote.color);
  EXPECT_FALSE(s.link.color);
  EXPECT_FALSE(s.link_text.color);
  EXPECT_FALSE(s.code.color);
  EXPECT_FALSE(s.code_block.color);
  // The palette falls back to its normal lists.
  const tuikit::Tokens tok = t.Tokens();
  // The palette is not swapped when ReasoningFg is absent, so keywords keep the heading colour and
  // strings keep the warning colour.
  EXPECT_EQ(s.palette[idx(K::kKeyword)].color, styleForegroundToAnsiPtr(tok.MarkdownHeading));
  EXPECT_EQ(s.palette[idx(K::kLiteralString)].color, colorToAnsiPtr(t.Warning));
}

// Foreground of each class: the first present of its list.
TEST(NarrativeSyntaxPaletteTest, FirstPresentColourPerClass) {
  tuikit::Theme full = theme(true);
  const tuikit::Tokens tok = full.Tokens();
  const Hex code = styleForegroundToAnsiPtr(tok.MarkdownCodeBlock);
  const Hex code_bg = styleBackgroundToAnsiPtr(tok.MarkdownCodeBlock);
  const Hex heading = styleForegroundToAnsiPtr(tok.MarkdownHeading);
  const Hex link = styleForegroundToAnsiPtr(tok.MarkdownLink);
  const Hex muted = colorToAnsiPtr(full.MutedText);
  const Hex success = colorToAnsiPtr(full.Success), warning = colorToAnsiPtr(full.Warning),
            error = colorToAnsiPtr(full.Error), added = colorToAnsiPtr(full.DiffAddFg),
            removed = colorToAnsiPtr(full.DiffRemoveFg), reason = colorToAnsiPtr(full.ReasoningFg);
  // Every fallback source must be present in the full theme; otherwise the full and sparse columns
  // could not be told apart.
  ASSERT_TRUE(code && heading && link && muted && success && warning && error && added && removed &&
              reason);

  // Without the status and diff colours, each list falls to its later names.
  tuikit::Theme sparse = full;
  // MutedText is cleared too, so comments and punctuation fall through to the code colour in the
  // sparse case.
  for (auto* role : {&sparse.Success, &sparse.Warning, &sparse.Error, &sparse.DiffAddFg,
                     &sparse.DiffRemoveFg, &sparse.MutedText}) {
    role->reset();
  }
  // Called before reading the tokens of the changed theme, so they reflect the cleared roles.
  sparse.InvalidateTokens();
  const tuikit::Tokens sparse_tok = sparse.Tokens();
  // Expected code and heading colours come from the sparse theme's own tokens, not the full
  // theme's.
  const Hex s_code = styleForegroundToAnsiPtr(sparse_tok.MarkdownCodeBlock);
  const Hex s_heading = styleForegroundToAnsiPtr(sparse_tok.MarkdownHeading);

  struct Case {
    K cls;
    Hex full, sparse, reasoning;
  };
  // For example, kKeywordType's list is success, heading, code, text: the full theme yields
  // success, and the sparse theme, lacking success, yields the heading colour. In reasoning,
  // kComment stays muted because muted is never swapped.
  const Case cases[] = {
      {K::kText, code, s_code, reason},
      {K::kNameOther, code, s_code, reason},
      {K::kComment, muted, s_code, muted},
      {K::kPunctuation, muted, s_code, muted},
      {K::kKeyword, heading, s_heading, reason},
      {K::kGenericSubheading, heading, s_heading, reason},
      {K::kKeywordType, success, s_heading, reason},
      {K::kOperator, error, s_heading, reason},
      {K::kNameDecorator, link, styleForegroundToAnsiPtr(sparse_tok.MarkdownLink), reason},
      {K::kNameFunction, success, s_code, reason},
      {K::kLiteralNumber, warning, s_code, reason},
      {K::kLiteralStringEscape, heading, s_heading, reason},
      {K::kNameException, error, s_code, reason},
      {K::kGenericDeleted, removed, s_code, reason},
      {K::kGenericInserted, added, s_code, reason},
  };
  // Value-initialised palettes start with every foreground absent. One unlisted class is pre-set
  // to show that normalisation leaves it alone.
  md::SyntaxPalette p_full{}, p_sparse{}, p_reason{};
  p_full[idx(K::kGenericStrong)].color = "#123456";
  normalizeNarrativeSyntaxPalette(&p_full, tuikit::LineStylePlain, full);
  normalizeNarrativeSyntaxPalette(&p_sparse, tuikit::LineStylePlain, sparse);
  normalizeNarrativeSyntaxPalette(&p_reason, tuikit::LineStyleReasoning, full);
  for (const Case& c : cases) {
    EXPECT_EQ(p_full[idx(c.cls)].color, c.full) << static_cast<int>(c.cls);
    EXPECT_EQ(p_sparse[idx(c.cls)].color, c.sparse) << static_cast<int>(c.cls);
    EXPECT_EQ(p_reason[idx(c.cls)].color, c.reasoning) << static_cast<int>(c.cls);
  }
  // Every entry, listed or not, must carry the code-block background.
  for (const md::PaletteEntry& e : p_full) EXPECT_EQ(e.background, code_bg);
  EXPECT_EQ(p_full[idx(K::kGenericStrong)].color, "#123456");
  // kGenericEmph started absent and is in no list, so it stays absent.
  EXPECT_FALSE(p_full[idx(K::kGenericEmph)].color);
  // A null palette must return without touching anything.
  normalizeNarrativeSyntaxPalette(nullptr, tuikit::LineStylePlain, full);
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
