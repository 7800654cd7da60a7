// The role style accessors of Theme.

#include "base/text/text.h"
#include "tui/tuikit/theme.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuikit {
namespace {

// One token: from the cache when filled, else resolved for this call only,
// so an accessor never fills the caller's cache behind its back.
Style token(const Theme& t, Style Tokens::*field) {
  // The pointer to member lets this one helper serve every token accessor, e.g. ToolStyle passes
  // &Tokens::ToolIcon.
  if (t.tokens) return (*t.tokens).*field;
  // Without a cache, the whole token set is resolved and all but one field discarded, on each
  // accessor call.
  return resolveTokens(t).*field;
}

}  // namespace

// Plain role accessors: the role colour as foreground and nothing else.
Style Theme::TextStyle() const {
  return fgStyle(TextPrimary);
}
Style Theme::AssistantStyle() const {
  return fgStyle(AssistantFg);
}
Style Theme::DiffAddStyle() const {
  return fgStyle(DiffAddFg);
}
Style Theme::DiffRemoveStyle() const {
  return fgStyle(DiffRemoveFg);
}
Style Theme::DiffPanelBorderStyle() const {
  return fgStyle(DiffPanelBorder);
}
Style Theme::WarnStyle() const {
  return fgStyle(Warning);
}
Style Theme::ErrorStyle() const {
  return fgStyle(Error);
}
Style Theme::TranscriptRailStyle() const {
  return fgStyle(TranscriptRail);
}
Style Theme::TranscriptShellStyle() const {
  return fgStyle(TranscriptShell);
}
Style Theme::ScrollHintStyle() const {
  return fgStyle(ScrollHintFg);
}
Style Theme::SpinnerStyle() const {
  return fgStyle(SpinnerFg);
}
Style Theme::SeparatorStyle() const {
  return fgStyle(SeparatorFg);
}
Style Theme::ScrollbarTrackStyle() const {
  return fgStyle(ScrollbarTrack);
}
Style Theme::ScrollbarThumbStyle() const {
  return fgStyle(ScrollbarThumb);
}

// The same as above, plus bold.
Style Theme::TitleStyle() const {
  return fgStyle(PanelTitle).Bold();
}
Style Theme::UserStyle() const {
  return fgStyle(UserFg).Bold();
}
Style Theme::UserPrefixStyle() const {
  return fgStyle(UserPrefixFg).Bold();
}
Style Theme::UserMentionStyle() const {
  return fgStyle(UserMentionFg).Bold();
}
Style Theme::DiffHunkStyle() const {
  return fgStyle(DiffHunkFg).Bold();
}
Style Theme::SectionStyle() const {
  return fgStyle(SectionFg).Bold();
}
Style Theme::PromptStyle() const {
  return fgStyle(PromptFg).Bold();
}

// HintStyle reads TextSecondary while SecondaryTextStyle reads SecondaryText; these are two
// separate role fields.
Style Theme::HintStyle() const {
  return quietStyle(*this, TextSecondary);
}
Style Theme::SecondaryTextStyle() const {
  return quietStyle(*this, SecondaryText);
}
Style Theme::MutedTextStyle() const {
  return quietStyle(*this, MutedText);
}
// Identical to MutedTextStyle; RenderPanelHeader renders meta with the latter.
Style Theme::TranscriptMetaStyle() const {
  return quietStyle(*this, MutedText);
}
Style Theme::DiffLineNoStyle() const {
  return quietStyle(*this, DiffLineNoFg);
}
Style Theme::DiffGutterStyle() const {
  return quietStyle(*this, DiffGutterFg);
}
Style Theme::NoteStyle() const {
  return quietStyle(*this, NoteFg);
}
Style Theme::KeyLabelStyle() const {
  return quietStyle(*this, KeyLabelFg);
}
Style Theme::HelpHintTextStyle() const {
  return quietStyle(*this, HelpHintFg);
}
Style Theme::ReasoningStyle() const {
  return quietStyle(*this, ReasoningFg).Italic();
}
Style Theme::DiffHeaderStyle() const {
  return quietStyle(*this, DiffHeaderFg).Bold();
}
Style Theme::TranscriptLabelStyle() const {
  return quietStyle(*this, SecondaryText).Bold();
}
Style Theme::LogBlockStyle() const {
  // A single column of padding on one side only.
  return quietStyle(*this, TextSecondary).Padding(0, 0, 0, 1);
}
Style Theme::HintRowStyle() const {
  return quietStyle(*this, TextSecondary).Padding(0, 3);
}

// Token-backed accessors: values come from the Tokens set, cached or freshly resolved, not from a
// single role field.
Style Theme::ToolStyle() const {
  return token(*this, &Tokens::ToolIcon);
}
Style Theme::ToolNameStyle() const {
  return token(*this, &Tokens::ToolName);
}
Style Theme::ToolArgsStyle() const {
  return token(*this, &Tokens::ToolArgs);
}
Style Theme::ToolResultStyle() const {
  return token(*this, &Tokens::ToolResult);
}
Style Theme::ToolErrorStyle() const {
  return token(*this, &Tokens::ToolError);
}
Style Theme::ToolOutputStyle() const {
  return token(*this, &Tokens::ToolOutput);
}
Style Theme::MarkdownHeadingStyle() const {
  return token(*this, &Tokens::MarkdownHeading);
}
Style Theme::MarkdownLinkStyle() const {
  return token(*this, &Tokens::MarkdownLink);
}
// Alias of MarkdownLinkStyle.
Style Theme::LinkStyle() const {
  return token(*this, &Tokens::MarkdownLink);
}
Style Theme::MarkdownInlineCodeStyle() const {
  return token(*this, &Tokens::MarkdownInlineCode);
}
Style Theme::MarkdownCodeBlockStyle() const {
  return token(*this, &Tokens::MarkdownCodeBlock);
}
Style Theme::MarkdownQuoteStyle() const {
  return token(*this, &Tokens::MarkdownQuote);
}
Style Theme::MarkdownTableHeaderStyle() const {
  return token(*this, &Tokens::MarkdownTableHead);
}
// Alias of MarkdownTableHeaderStyle.
Style Theme::TableHeaderStyle() const {
  return token(*this, &Tokens::MarkdownTableHead);
}
Style Theme::MarkdownTableBorderStyle() const {
  return token(*this, &Tokens::MarkdownTableEdge);
}
// Alias of MarkdownTableBorderStyle.
Style Theme::TableBorderStyle() const {
  return token(*this, &Tokens::MarkdownTableEdge);
}
Style Theme::MarkdownRuleStyle() const {
  return token(*this, &Tokens::MarkdownRule);
}

// The same rounded box with one column of horizontal padding that RenderPanelShell builds for
// cards, plus a TextPrimary foreground; without a PanelBorder role the border keeps its default
// colour.
Style Theme::FrameStyle() const {
  Style s = fgStyle(TextPrimary).Border(base::term::RoundedBorder()).Padding(0, 1);
  return PanelBorder ? s.BorderForeground(*PanelBorder) : s;
}

Style Theme::StatusStyle() const {
  return fgStyle(StatusText).Padding(0, 3);
}

Style Theme::ModalStyle() const {
  // One row of padding above and below and two columns on each side; the border is tinted with
  // Focus only when that role is set.
  Style s = withBg(Style(), ModalBg).Border(base::term::RoundedBorder()).Padding(1, 2);
  return Focus ? s.BorderForeground(*Focus) : s;
}

Style Theme::CommandActiveStyle() const {
  // The same padding as CommandStyle, so active and inactive entries take the same width.
  return withBg(fgStyle(Focus), CommandActive).Bold().Padding(0, 1);
}

Style Theme::CommandStyle() const {
  return fgStyle(CommandText).Padding(0, 1);
}

Style Theme::CodeSurfaceStyle() const {
  return withBg(fgStyle(CodeBlockFg), CodeSurface);
}

Style Theme::InputBarStyle() const {
  // Styles here do not inherit, so an explicit 0 is what "no padding" means.
  return fgStyle(InputBarFg).Padding(0, 0, 0, 0);
}

// Only one of the four border sides is enabled. The padding beside the text is one column while
// focused and zero otherwise, and the border colour switches with focus; an absent role leaves the
// default border colour.
Style Theme::ComposerStyle(bool focused) const {
  Style s = fgStyle(InputBarFg)
                .Border(base::term::NormalBorder(), false, false, false, true)
                .Padding(0, 0, 0, focused ? 1 : 0);
  const RoleColor& edge = focused ? ComposerBorderFocus : ComposerBorder;
  return edge ? s.BorderForeground(*edge) : s;
}

Style Theme::NewMsgIndicatorStyle() const {
  return withBg(fgStyle(Warning), NewMsgBg).Bold().Padding(0, 1);
}

Style Theme::TranscriptPillStyle(std::string_view kind) const {
  // Unknown or empty kinds end here as the neutral pill: SecondaryText, bold.
  const Style pill = quietStyle(*this, SecondaryText).Bold();
  // Normalised like status words, so "Warning " selects Warning.
  const std::string k = base::ToLower(base::TrimSpace(kind));
  const RoleColor* tone = k == "accent"    ? &Accent
                          : k == "success" ? &Success
                          : k == "warning" ? &Warning
                          : k == "error"   ? &Error
                                           : nullptr;
  if (tone == nullptr) return pill;
  // Set even when the role is absent: the pill then shows no colour.
  return pill.Foreground(tone->value_or(Color()));
}

}  // namespace nuvrel::tui::tuikit
