/*
 * Turns a theme's optional colour roles into one record of purpose-named styles. fgStyle, bgStyle,
 * quietStyle and withBg each map a single role to a style, and resolveTokens applies them field by
 * field. Theme::Tokens resolves that record once and keeps it in a shared pointer until
 * InvalidateTokens drops it, so role changes made after the first call stay unseen until then.
 * TokenFields pairs each token's name with its member pointer in macro order, so callers can walk
 * every token.
 */
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuikit {

const TokenField (&TokenFields())[kTokenCount] {
  // A static local built on the first call. Its entries come from the same X list as the fields of
  // Tokens, so order and names match the struct.
  static const TokenField fields[] = {
#define NUVREL_TOKEN_ENTRY(name) {#name, &Tokens::name},
      NUVREL_TOKENS(NUVREL_TOKEN_ENTRY)
#undef NUVREL_TOKEN_ENTRY
  };
  // Adding or removing an X entry without updating kTokenCount stops the build here.
  static_assert(std::size(fields) == kTokenCount);
  return fields;
}

Style fgStyle(const RoleColor& color) {
  // An absent role gives a default Style with no colour. A present role, even the no-colour
  // Color() value, is set as given.
  return color ? Style().Foreground(*color) : Style();
}

Style bgStyle(const RoleColor& color) {
  return color ? Style().Background(*color) : Style();
}

Style quietStyle(const Theme& theme, const RoleColor& color) {
  if (color) return fgStyle(color);
  // There are three outcomes. A present role gives a coloured foreground with no faint. An absent
  // role under NoColor gives a plain style. An absent role with colours on gives faint.
  return theme.NoColor ? Style() : Style().Faint();
}

Style withBg(const Style& style, const RoleColor& color) {
  // The input is a const reference, so a present role yields a modified copy and an absent one
  // returns the style unchanged.
  return color ? style.Background(*color) : style;
}

Tokens resolveTokens(const Theme& t) {
  // Several tokens reuse one role. Focus feeds Focus, BorderStrong, OverlayBorder and ToolName;
  // ModalBg feeds Surface1, CardBg and OverlayBg; StatusBg feeds Surface2 and ChromeBg.
  Tokens k;
  k.Surface0 = bgStyle(t.AppBg);
  k.Surface1 = bgStyle(t.ModalBg);
  k.Surface2 = bgStyle(t.StatusBg);
  k.TextPrimary = fgStyle(t.TextPrimary);
  k.TextSecondary = quietStyle(t, t.TextSecondary);
  k.TextMuted = quietStyle(t, t.MutedText);
  k.Accent = fgStyle(t.Accent);
  k.Focus = fgStyle(t.Focus);
  k.Success = fgStyle(t.Success);
  k.Warning = fgStyle(t.Warning);
  k.Danger = fgStyle(t.Error);
  k.BorderSubtle = fgStyle(t.PanelBorder);
  k.BorderStrong = fgStyle(t.Focus);
  k.ChromeBg = bgStyle(t.StatusBg);
  k.CardBg = bgStyle(t.ModalBg);
  k.CodeBg = bgStyle(t.CodeBlockBg);
  k.OverlayBg = bgStyle(t.ModalBg);
  // Bold is applied after the role lookup, so it survives an absent role. Under NoColor a token
  // keeps only its text attributes.
  k.ChromeTitle = fgStyle(t.PanelTitle).Bold();
  k.ChromeMeta = quietStyle(t, t.SecondaryText);
  k.ChromeHint = quietStyle(t, t.TextSecondary);
  k.ComposerBorder = fgStyle(t.ComposerBorder);
  k.ComposerBorderFocus = fgStyle(t.ComposerBorderFocus);
  // With the role absent and colours on, this gives bold plus faint.
  k.ComposerLabel = quietStyle(t, t.SecondaryText).Bold();
  k.ComposerPlaceholder = quietStyle(t, t.MutedText).Italic();
  k.ComposerCounter = quietStyle(t, t.MutedText);
  k.BlockRail = fgStyle(t.TranscriptRail);
  k.BlockHeader = fgStyle(t.PanelTitle).Bold();
  k.BlockMeta = quietStyle(t, t.MutedText);
  k.BlockBadge = quietStyle(t, t.SecondaryText).Bold();
  k.OverlayBorder = fgStyle(t.Focus);
  k.OverlayTitle = fgStyle(t.PanelTitle).Bold();
  k.ScrollTrack = fgStyle(t.ScrollbarTrack);
  k.ScrollThumb = fgStyle(t.ScrollbarThumb);
  k.Separator = fgStyle(t.PanelBorder);
  k.ToolIcon = fgStyle(t.ToolFg);
  k.ToolName = fgStyle(t.Focus).Bold();
  k.ToolArgs = quietStyle(t, t.ReasoningFg);
  k.ToolResult = quietStyle(t, t.SecondaryText);
  k.ToolError = fgStyle(t.Error).Bold();
  k.ToolOutput = quietStyle(t, t.TextSecondary);
  k.MarkdownHeading = fgStyle(t.Accent).Bold();
  k.MarkdownLink = fgStyle(t.LinkFg).Underline();
  // Foreground and background are looked up independently, so either may be missing while the
  // other is set.
  k.MarkdownInlineCode = withBg(fgStyle(t.CodeFg), t.CodeBg);
  k.MarkdownCodeBlock = withBg(fgStyle(t.CodeBlockFg), t.CodeBlockBg);
  k.MarkdownQuote = quietStyle(t, t.ReasoningFg).Italic();
  k.MarkdownTableHead = withBg(fgStyle(t.TextPrimary), t.TableHeaderBg).Bold();
  k.MarkdownTableEdge = fgStyle(t.TableBorder);
  k.MarkdownRule = quietStyle(t, t.MutedText);
  return k;
}

tuikit::Tokens Theme::Tokens() const {
  // Filled in place: copies taken from now on share the record, copies taken
  // before fill their own. Only the UI loop touches a theme, so no lock.
  if (!tokens) tokens = std::make_shared<tuikit::Tokens>(resolveTokens(*this));
  // Returns a copy of the cached record, so changes to the returned value never reach the cache.
  return *tokens;
}

void Theme::InvalidateTokens() {
  // Releases only this theme's pointer. Copies that shared the record keep reading the old one.
  tokens.reset();
}

}  // namespace nuvrel::tui::tuikit
