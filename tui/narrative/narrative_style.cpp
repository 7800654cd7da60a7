/*
 * Builds the Markdown renderer's style for narrative text from a theme. It starts from the
 * built-in dark or light style and overwrites element colours, layout strings and the syntax
 * palette. narrativeStyleConfig sets the element colours and layout, then hands its palette to
 * normalizeNarrativeSyntaxPalette. That function gives every token class the code-block background
 * and picks each listed class's foreground through a fallback chain built with firstPresent. In
 * the reasoning line style most element colours become the reasoning colour even when it is
 * absent, while the palette switches only when that colour is set.
 */
#include "tui/narrative/narrative_style.h"

#include <initializer_list>
#include <optional>
#include <string>

#include "tui/blocks/theme_key.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {
namespace {

namespace md = base::markdown;
using Hex = std::optional<std::string>;

// Scans the candidates in list order and returns a copy of the first one holding a value, or
// nullopt if none does. Each pointer is dereferenced, so none may be null. For example, {&muted,
// &code, &text} with muted absent yields code.
Hex firstPresent(std::initializer_list<const Hex*> candidates) {
  for (const Hex* c : candidates) {
    if (*c) return *c;
  }
  return std::nullopt;
}

}  // namespace

md::MarkdownStyle narrativeStyleConfig(tuikit::LineStyle style, const tuikit::Theme& theme) {
  md::MarkdownStyle s = theme.IsDark ? md::DarkStyle() : md::LightStyle();
  const tuikit::Tokens tokens = theme.Tokens();
  // Only LineStyleReasoning selects the reasoning column; every other line style gets the normal
  // colours.
  const bool reasoning = style == tuikit::LineStyleReasoning;
  const Hex text = colorToAnsiPtr(theme.TextPrimary);
  const Hex muted = colorToAnsiPtr(theme.MutedText);
  const Hex reason = colorToAnsiPtr(theme.ReasoningFg);
  const Hex heading = styleForegroundToAnsiPtr(tokens.MarkdownHeading);
  const Hex code_block_bg = styleBackgroundToAnsiPtr(tokens.MarkdownCodeBlock);
  // The reasoning variant paints in its own colour, absent or not.
  auto pick = [&](const Hex& normal) { return reasoning ? reason : normal; };

  s.document.color = pick(text);
  s.document.margin = 0;

  s.heading.block_suffix = "\n";
  s.heading.color = pick(heading);
  s.heading.bold = true;
  // Level 1 is drawn as a padded band: a space on each side, the code-block background, and the
  // text colour rather than the heading colour.
  s.h[1].prefix = " ";
  s.h[1].suffix = " ";
  s.h[1].color = pick(text);
  s.h[1].background = code_block_bg;
  s.h[1].bold = true;
  s.h[1].underline = false;
  // Drops whatever prefix the built-in style gives levels 2 to 6.
  for (int level = 2; level <= 6; ++level) s.h[static_cast<std::size_t>(level)].prefix.clear();
  for (int level : {2, 3}) {
    s.h[static_cast<std::size_t>(level)].color = pick(heading);
    s.h[static_cast<std::size_t>(level)].bold = true;
  }
  // Levels 4 to 6 bypass pick, so in reasoning they take the muted colour rather than the
  // reasoning one.
  for (int level : {4, 5}) s.h[static_cast<std::size_t>(level)].color = reasoning ? muted : heading;
  s.h[6].color = reasoning ? muted : text;

  s.item.block_prefix = "• ";
  s.enumeration.block_prefix = ". ";
  // In the normal style, bullets, numbers and link text keep the built-in colours; only the
  // reasoning style overrides them.
  if (reasoning) {
    s.item.color = reason;
    s.enumeration.color = reason;
    s.link_text.color = reason;
  }
  s.list.level_indent = 2;

  s.strong.bold = true;
  s.emphasis.italic = true;
  s.strikethrough.crossed_out = true;

  s.code.prefix = " ";
  s.code.suffix = " ";
  s.code.color = pick(styleForegroundToAnsiPtr(tokens.MarkdownInlineCode));
  // Backgrounds are never picked, so inline code and code blocks keep their token backgrounds in
  // both styles.
  s.code.background = styleBackgroundToAnsiPtr(tokens.MarkdownInlineCode);

  s.code_block.indent = 0;
  s.code_block.margin = 0;
  s.code_block.color = pick(styleForegroundToAnsiPtr(tokens.MarkdownCodeBlock));
  s.code_block.background = code_block_bg;
  // Called after the code-block colours are set. It overwrites every palette entry's background,
  // and classes outside its lists keep their built-in foregrounds.
  normalizeNarrativeSyntaxPalette(&s.palette, style, theme);

  s.block_quote.indent = 2;
  s.block_quote.indent_token = "│ ";
  s.block_quote.color = pick(styleForegroundToAnsiPtr(tokens.MarkdownQuote));

  s.link.color = pick(styleForegroundToAnsiPtr(tokens.MarkdownLink));
  s.link.underline = true;
  s.link_text.bold = true;

  s.horizontal_rule.color = reasoning ? muted : styleForegroundToAnsiPtr(tokens.MarkdownRule);
  s.rule_format = "\n────────\n";

  s.table.margin = 0;
  // The table colour is the text colour in both styles, even for reasoning.
  s.table.color = text;
  s.table_center_separator = "┼";
  s.table_column_separator = "│";
  s.table_row_separator = "─";

  s.task_ticked = "[✓] ";
  s.task_unticked = "[ ] ";
  return s;
}

void normalizeNarrativeSyntaxPalette(md::SyntaxPalette* palette, tuikit::LineStyle style,
                                     const tuikit::Theme& theme) {
  // A null palette returns at once and changes nothing.
  if (palette == nullptr) return;
  const tuikit::Tokens tokens = theme.Tokens();
  Hex code = styleForegroundToAnsiPtr(tokens.MarkdownCodeBlock);
  const Hex code_bg = styleBackgroundToAnsiPtr(tokens.MarkdownCodeBlock);
  Hex text = colorToAnsiPtr(theme.TextPrimary);
  const Hex muted = colorToAnsiPtr(theme.MutedText);
  Hex heading = styleForegroundToAnsiPtr(tokens.MarkdownHeading);
  Hex link = styleForegroundToAnsiPtr(tokens.MarkdownLink);
  Hex success = colorToAnsiPtr(theme.Success);
  Hex warning = colorToAnsiPtr(theme.Warning);
  Hex error = colorToAnsiPtr(theme.Error);
  Hex added = colorToAnsiPtr(theme.DiffAddFg);
  Hex removed = colorToAnsiPtr(theme.DiffRemoveFg);
  // The swap needs ReasoningFg to be set; when it is unset, the normal fallback lists apply. muted
  // is not swapped, so comments and punctuation stay muted in reasoning.
  if (style == tuikit::LineStyleReasoning && theme.ReasoningFg) {
    const Hex reason = colorToAnsiPtr(theme.ReasoningFg);
    for (Hex* h : {&code, &text, &heading, &link, &success, &warning, &error, &added, &removed}) {
      *h = reason;
    }
  }
  // Every entry gets the code-block background, including classes that no set call below names.
  for (md::PaletteEntry& e : *palette) e.background = code_bg;

  using K = md::TokenClass;
  // Writes only the foreground of each named class, indexing the palette by the class's enum
  // value.
  auto set = [&](std::initializer_list<K> classes, const Hex& fg) {
    for (K k : classes) (*palette)[static_cast<std::size_t>(k)].color = fg;
  };
  set({K::kText, K::kBackground, K::kName, K::kNameOther}, firstPresent({&code, &text}));
  set({K::kComment, K::kCommentPreproc, K::kPunctuation}, firstPresent({&muted, &code, &text}));
  set({K::kKeyword, K::kKeywordReserved, K::kKeywordNamespace, K::kNameTag, K::kGenericSubheading},
      firstPresent({&heading, &code, &text}));
  set({K::kKeywordType}, firstPresent({&success, &heading, &code, &text}));
  set({K::kOperator}, firstPresent({&error, &heading, &code, &text}));
  set({K::kNameBuiltin, K::kNameAttribute, K::kNameDecorator}, firstPresent({&link, &code, &text}));
  set({K::kNameClass, K::kNameFunction}, firstPresent({&success, &code, &text}));
  set({K::kNameConstant, K::kLiteral, K::kLiteralNumber, K::kLiteralDate, K::kLiteralString},
      firstPresent({&warning, &code, &text}));
  set({K::kLiteralStringEscape}, firstPresent({&heading, &warning, &code, &text}));
  set({K::kError, K::kNameException}, firstPresent({&error, &code, &text}));
  set({K::kGenericDeleted}, firstPresent({&removed, &error, &code, &text}));
  set({K::kGenericInserted}, firstPresent({&added, &success, &code, &text}));
}

}  // namespace nuvrel::tui::tuiapp
