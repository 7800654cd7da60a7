/*
 * Builds the two built-in styles from one function. Build sets every layout setting (heading
 * prefixes, inline code padding, indents, list and task marks, table separators, rule text) and
 * the syntax palette from a set of colours. DarkStyle and LightStyle differ only in the colours
 * they pass.
 */
#include "base/markdown/style.h"

namespace nuvrel::base::markdown {
namespace {

// Filled by position from the brace lists below, so this field order decides which colour paints
// which element.
struct Colors {
  const char *text, *muted, *heading, *h1_bg, *code_fg, *code_bg, *link, *quote, *rule;
  const char *keyword, *type, *string, *number, *comment, *function, *error, *added, *removed;
};

// Both styles share one shape and differ only in colours, so the layout
// pinned by the goldens is the same in both.
MarkdownStyle Build(const Colors& c) {
  MarkdownStyle s;
  s.document.color = c.text;
  s.heading.color = c.heading;
  s.heading.bold = true;
  // Level 1 gets a space on each side and a background band instead of hash marks.
  s.h[1].prefix = " ";
  s.h[1].suffix = " ";
  s.h[1].background = c.h1_bg;
  // Levels 2-6 get that many hash marks and a space, e.g. level 3 gets "### ".
  for (int i = 2; i <= 6; ++i) s.h[i].prefix = std::string(static_cast<std::size_t>(i), '#') + " ";
  // Level 6 drops the bold set for all headings and takes the muted colour.
  s.h[6].bold = false;
  s.h[6].color = c.muted;
  s.strong.bold = true;
  s.emphasis.italic = true;
  s.strikethrough.crossed_out = true;
  s.code.prefix = " ";
  s.code.suffix = " ";
  s.code.color = c.code_fg;
  s.code.background = c.code_bg;
  s.code_block.color = c.code_fg;
  s.code_block.margin = 2;
  s.block_quote.indent = 1;
  s.block_quote.indent_token = "│ ";
  s.block_quote.color = c.quote;
  s.list.level_indent = 2;
  s.item.block_prefix = "• ";
  s.enumeration.block_prefix = ". ";
  s.link.color = c.link;
  s.link.underline = true;
  s.link_text.bold = true;
  s.image.color = c.link;
  s.image.underline = true;
  s.image_text.italic = true;
  s.image_text.prefix = "Image: ";
  s.image_text.suffix = " →";
  s.horizontal_rule.color = c.rule;
  s.rule_format = "\n────────\n";
  s.table_center_separator = "┼";
  s.table_column_separator = "│";
  s.table_row_separator = "─";
  s.task_ticked = "[✓] ";
  s.task_unticked = "[ ] ";
  auto set = [&](TokenClass k, const char* fg) {
    s.palette[static_cast<std::size_t>(k)].color = fg;
  };
  // Every class starts at the code colour, so classes not named below (kText, kPunctuation and the
  // rest) draw like plain code.
  for (auto& e : s.palette) e.color = c.code_fg;
  for (TokenClass k : {TokenClass::kKeyword, TokenClass::kKeywordReserved,
                       TokenClass::kKeywordNamespace, TokenClass::kNameTag})
    set(k, c.keyword);
  set(TokenClass::kKeywordType, c.type);
  for (TokenClass k : {TokenClass::kComment, TokenClass::kCommentPreproc}) set(k, c.comment);
  for (TokenClass k :
       {TokenClass::kLiteralString, TokenClass::kLiteralStringEscape, TokenClass::kLiteralDate})
    set(k, c.string);
  for (TokenClass k : {TokenClass::kLiteralNumber, TokenClass::kNameConstant}) set(k, c.number);
  for (TokenClass k : {TokenClass::kNameFunction, TokenClass::kNameClass}) set(k, c.function);
  for (TokenClass k : {TokenClass::kError, TokenClass::kNameException, TokenClass::kOperator})
    set(k, c.error);
  set(TokenClass::kGenericInserted, c.added);
  set(TokenClass::kGenericDeleted, c.removed);
  return s;
}

}  // namespace

MarkdownStyle DarkStyle() {
  // Eighteen colours in Colors field order; moving one in this list changes which element it
  // paints.
  return Build({"#d0d0d0", "#808080", "#00afff", "#303030", "#ff5f5f", "#303030", "#5fafff",
                "#a8a8a8", "#585858", "#ff79c6", "#8be9fd", "#f1fa8c", "#bd93f9", "#6272a4",
                "#50fa7b", "#ff5555", "#50fa7b", "#ff5555"});
}

MarkdownStyle LightStyle() {
  return Build({"#262626", "#767676", "#005fd7", "#e4e4e4", "#d7005f", "#eeeeee", "#005fd7",
                "#585858", "#bcbcbc", "#a626a4", "#0184bc", "#50a14f", "#986801", "#a0a1a7",
                "#4078f2", "#e45649", "#22863a", "#cb2431"});
}

}  // namespace nuvrel::base::markdown
