/*
 * Builds the option sets that the turn block and the sub-agent panel start a transcript walk with,
 * and draws the header row of a tool call. styleACPTranscriptHeader trims a "• Action detail"
 * header, or a refused "✗ Action detail" one, and splits it after the lead and at the first space.
 * It colours the action through toolActionStyle and hands the detail to
 * styleACPTranscriptHeaderDetail, which picks shell, spawned-agent or argument styling by the
 * action word. renderACPTranscriptHeaderRow wraps the styled text in a row marked as a tool
 * header.
 */
#include "tui/transcript/transcript_header.h"

#include <utility>

#include "base/text/text.h"
#include "tui/transcript/shell_style.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {

// EmptyText and every callback stay empty, so an empty turn falls back to the participant
// placeholder chosen from the status, and the block adds its expansion and scroll callbacks
// afterwards.
acpTranscriptRenderOptions turnBlockRenderOptions() {
  return {.ParticipantPlaceholder = true,
          .MutedPlaceholder = true,
          .HideWaitingApprovalStatus = true,
          .HideCompletedStatus = true,
          .ToolLifecycleLayout = true};
}

// HideCompletedStatus is the only flag set, and the fixed EmptyText means an empty panel shows
// this text instead of a placeholder derived from the status.
acpTranscriptRenderOptions subagentPanelRenderOptions(
    std::function<std::vector<RenderedRow>(const toolPanelRenderRequest&)> renderPanel) {
  return {.EmptyText = "waiting for subagent output",
          .HideCompletedStatus = true,
          .RenderToolPanelRows = std::move(renderPanel)};
}

// Plain keeps the text exactly as given, untrimmed, while Styled is built from it. PreWrapped is
// false, so wrapping is left to the viewport.
RenderedRow renderACPTranscriptHeaderRow(std::string_view blockID, std::string_view text,
                                         int /*width*/, std::string_view clickToken,
                                         const BlockRenderContext& ctx) {
  return {.Styled = styleACPTranscriptHeader(text, ctx),
          .Plain = std::string(text),
          .BlockID = std::string(blockID),
          .ClickToken = std::string(clickToken),
          .PreWrapped = false,
          .ToolHeader = true};
}

std::string styleACPTranscriptHeader(std::string_view text, const BlockRenderContext& ctx) {
  static constexpr std::string_view kBullet = "•";
  const tuikit::Tokens tokens = ctx.Theme.Tokens();
  // The trimmed copy decides the shape, but the fallback below draws the untrimmed text, so "plain
  // text " keeps its trailing space.
  const std::string t = base::TrimSpace(text);
  const bool refused = std::string_view(t).starts_with(kRefusedHeaderLead);
  // The bullet must be followed by a space; "•Ran ls" has no split point and is drawn whole in
  // ToolIcon.
  if (!refused && !std::string_view(t).starts_with(std::string(kBullet) + " ")) {
    return tokens.ToolIcon.Render(text);
  }
  // The refused lead is declared with its trailing space, so it is trimmed to the bare mark. Both
  // marks are measured in bytes, so the substr below skips exactly the lead.
  const std::string lead = refused ? base::TrimSpace(kRefusedHeaderLead) : std::string(kBullet);
  // Only the first space splits: for "  •   Ran   ls -la " the rest is "Ran   ls -la", the action
  // "Ran" and the detail "  ls -la", whose inner spacing survives into the output.
  const std::string rest = base::TrimSpace(std::string_view(t).substr(lead.size()));
  const std::size_t space = rest.find(' ');
  const std::string action = rest.substr(0, space);
  const std::string detail = space == std::string::npos ? "" : rest.substr(space + 1);
  const base::term::Style failure = tuikit::fgStyle(ctx.Theme.Error).Bold();
  // A refused header draws both lead and action in bold Error, overriding the action's own colour;
  // its detail is still styled by the action word.
  std::string out = (refused ? failure : tokens.ToolIcon.Bold()).Render(lead);
  if (!action.empty()) {
    out += " " + (refused ? failure : toolActionStyle(action, ctx)).Render(action);
  }
  if (!detail.empty()) out += " " + styleACPTranscriptHeaderDetail(action, detail, ctx);
  return out;
}

bool isCommandRunAction(std::string_view action) {
  // Trimmed and case-folded, so " RUNNING " also counts.
  const std::string a = base::TrimSpace(action);
  return base::EqualFold(a, "ran") || base::EqualFold(a, "running");
}

std::string styleACPTranscriptHeaderDetail(std::string_view action, std::string_view detail,
                                           const BlockRenderContext& ctx) {
  const std::string a = base::TrimSpace(action);
  // Rejected and Denied headers carry the refused shell command, so they get the same shell token
  // colouring as Ran.
  if (isCommandRunAction(a) || base::EqualFold(a, "rejected") || base::EqualFold(a, "denied")) {
    return styleShellCommandText(detail, ctx);
  }
  if (base::EqualFold(a, "spawned")) return styleSpawnedHeaderDetail(detail, ctx);
  return ctx.Theme.Tokens().ToolArgs.Render(detail);
}

std::string styleSpawnedHeaderDetail(std::string_view detail, const BlockRenderContext& ctx) {
  const std::string d = base::TrimSpace(detail);
  if (d.empty()) return "";
  std::string name = d;
  std::string rest;
  // A colon anywhere wins over a space: "reviewer: check the diff" names "reviewer" with rest ":
  // check the diff". Only without a colon does the first space split, as in "helper fix tests".
  if (const std::size_t colon = d.find(':'); colon != std::string::npos) {
    name = base::TrimSpace(d.substr(0, colon));
    // The rest keeps its separator, so the output reads as the input did.
    rest = d.substr(colon);
  } else if (const std::size_t space = d.find(' '); space != std::string::npos) {
    name = base::TrimSpace(d.substr(0, space));
    rest = d.substr(space);
  }
  const base::term::Style args = ctx.Theme.Tokens().ToolArgs;
  // ": no name" trims to an empty name, and then the whole detail is drawn as arguments.
  if (name.empty()) return args.Render(d);
  std::string out = tuikit::fgStyle(ctx.Theme.Focus).Bold().Render(name);
  if (!rest.empty()) out += args.Render(rest);
  return out;
}

base::term::Style toolActionStyle(std::string_view action, const BlockRenderContext& ctx) {
  static constexpr std::string_view kNeutral[] = {"ran",    "running", "read",    "task",  "tasks",
                                                  "wait",   "glob",    "list",    "write", "cancel",
                                                  "search", "spawned", "explored"};
  static constexpr std::string_view kChanged[] = {"wrote", "patched", "updated"};
  static constexpr std::string_view kFailed[] = {"failed", "interrupted"};
  // Lower-cased and trimmed, so " READ " and "PATCHED" match. An empty or unknown word such as
  // "Fetched" falls through to ToolName, which is not bolded here.
  const std::string a = base::ToLower(base::TrimSpace(action));
  const auto in = [&a](const auto& words) {
    for (std::string_view w : words) {
      if (a == w) return true;
    }
    return false;
  };
  const tuikit::Theme& theme = ctx.Theme;
  if (in(kNeutral)) return tuikit::fgStyle(theme.Focus).Bold();
  if (in(kChanged)) return tuikit::fgStyle(theme.Success).Bold();
  if (in(kFailed)) return tuikit::fgStyle(theme.Error).Bold();
  // "waiting" is the only word that gets Warning.
  if (a == "waiting") return tuikit::fgStyle(theme.Warning).Bold();
  return theme.Tokens().ToolName;
}

}  // namespace nuvrel::tui::tuiapp
