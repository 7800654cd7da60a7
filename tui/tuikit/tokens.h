#pragma once
// The semantic styles of a theme, named by purpose, and the builders that
// turn one colour role into a style.

#include "base/term/style/style.h"
#include "tui/tuikit/theme.h"

namespace nuvrel::tui::tuikit {

using base::term::Style;

// The tokens in order: X(Name).
#define NUVREL_TOKENS(X) \
  X(Surface0)            \
  X(Surface1)            \
  X(Surface2)            \
  X(TextPrimary)         \
  X(TextSecondary)       \
  X(TextMuted)           \
  X(Accent)              \
  X(Focus)               \
  X(Success)             \
  X(Warning)             \
  X(Danger)              \
  X(BorderSubtle)        \
  X(BorderStrong)        \
  X(ChromeBg)            \
  X(CardBg)              \
  X(CodeBg)              \
  X(OverlayBg)           \
  X(ChromeTitle)         \
  X(ChromeMeta)          \
  X(ChromeHint)          \
  X(ComposerBorder)      \
  X(ComposerBorderFocus) \
  X(ComposerLabel)       \
  X(ComposerPlaceholder) \
  X(ComposerCounter)     \
  X(BlockRail)           \
  X(BlockHeader)         \
  X(BlockMeta)           \
  X(BlockBadge)          \
  X(OverlayBorder)       \
  X(OverlayTitle)        \
  X(ScrollTrack)         \
  X(ScrollThumb)         \
  X(Separator)           \
  X(ToolIcon)            \
  X(ToolName)            \
  X(ToolArgs)            \
  X(ToolResult)          \
  X(ToolError)           \
  X(ToolOutput)          \
  X(MarkdownHeading)     \
  X(MarkdownLink)        \
  X(MarkdownInlineCode)  \
  X(MarkdownCodeBlock)   \
  X(MarkdownQuote)       \
  X(MarkdownTableHead)   \
  X(MarkdownTableEdge)   \
  X(MarkdownRule)

struct Tokens {
#define NUVREL_TOKEN_FIELD(name) Style name;
  NUVREL_TOKENS(NUVREL_TOKEN_FIELD)
#undef NUVREL_TOKEN_FIELD
};

inline constexpr int kTokenCount = 48;

// The tokens by name in field order.
struct TokenField {
  std::string_view name;
  Style Tokens::*field;
};
const TokenField (&TokenFields())[kTokenCount];

// Builds all tokens from the theme's roles; Theme::Tokens caches the result.
Tokens resolveTokens(const Theme& theme);

// The role as foreground (background), or an empty style when it is absent.
Style fgStyle(const RoleColor& color);
Style bgStyle(const RoleColor& color);
// fgStyle, faint instead when the role is absent and colours are not off:
// a muted role the palette leaves to the terminal still reads as secondary.
Style quietStyle(const Theme& theme, const RoleColor& color);
// The style with the role as background when the role is present.
Style withBg(const Style& style, const RoleColor& color);

}  // namespace nuvrel::tui::tuikit
