#pragma once
// Style settings of the Markdown renderer: one record per element, the
// table's and task list's marks, and the code block's syntax palette.

#include <array>
#include <cstddef>
#include <optional>
#include <string>

namespace nuvrel::base::markdown {

// Settings of one element. Colours are "#rrggbb"; absent means the element
// has no colour of its own and shows whatever its parent gives it. Block
// settings (block prefix/suffix, indent, margin, level indent) only matter
// on block elements.
struct ElementStyle {
  std::optional<std::string> color;
  std::optional<std::string> background;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool crossed_out = false;
  std::string prefix;
  std::string suffix;
  std::string block_prefix;
  std::string block_suffix;
  int indent = 0;
  std::string indent_token;
  int margin = 0;
  int level_indent = 0;
};

// Token classes a syntax highlighter hands back for code blocks.
enum class TokenClass : int {
  kText,
  kBackground,
  kName,
  kNameOther,
  kComment,
  kCommentPreproc,
  kPunctuation,
  kKeyword,
  kKeywordReserved,
  kKeywordNamespace,
  kNameTag,
  kGenericSubheading,
  kKeywordType,
  kOperator,
  kNameBuiltin,
  kNameAttribute,
  kNameDecorator,
  kNameClass,
  kNameFunction,
  kNameConstant,
  kLiteral,
  kLiteralNumber,
  kLiteralDate,
  kLiteralString,
  kLiteralStringEscape,
  kError,
  kNameException,
  kGenericDeleted,
  kGenericInserted,
  kGenericEmph,
  kGenericStrong,
};
inline constexpr std::size_t kTokenClassCount = 31;

struct PaletteEntry {
  std::optional<std::string> color;
  std::optional<std::string> background;
};
using SyntaxPalette = std::array<PaletteEntry, kTokenClassCount>;

struct MarkdownStyle {
  ElementStyle document, paragraph;
  // `heading` applies to every level; `h[n]` (1-6, index 0 unused) on top.
  ElementStyle heading;
  std::array<ElementStyle, 7> h;
  ElementStyle text, strong, emphasis, strikethrough, code, code_block, block_quote;
  ElementStyle list, item, enumeration, task;
  ElementStyle link, link_text, image, image_text, horizontal_rule, table;
  std::string rule_format;
  std::string table_center_separator, table_column_separator, table_row_separator;
  std::string task_ticked, task_unticked;
  SyntaxPalette palette;
};

MarkdownStyle DarkStyle();
MarkdownStyle LightStyle();

}  // namespace nuvrel::base::markdown
