#include "tui/blocks/log_blocks.h"

#include <algorithm>

#include "base/term/text/grapheme_wrap.h"
#include "base/term/text/text.h"
#include "tui/blocks/transcript_view_models.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

std::vector<RenderedRow> TranscriptBlock::Render(BlockRenderContext ctx) {
  if (PreStyled)
    return {RenderedRow{.Styled = Raw, .Plain = base::term::Strip(Raw), .BlockID = id_}};
  const std::string gutter = tuikit::LineExtraGutter(Style);
  // Wrapped as plain text first so that every row carries its class's colours.
  std::vector<std::string> segments = {Raw};
  if (ctx.Width > 0 && !Raw.empty()) segments = base::term::graphemeWordWrap(Raw, ctx.Width);
  if (segments.empty()) segments.push_back("");
  std::vector<RenderedRow> rows;
  rows.reserve(segments.size());
  for (const std::string& segment : segments) {
    rows.push_back(
        RenderedRow{.Styled = gutter + tuikit::ColorizeLogLine(segment, Style, ctx.Theme),
                    .Plain = gutter + segment,
                    .BlockID = id_});
  }
  return rows;
}

int welcomePanelWidth(int width) {
  if (width <= 0) return 30;
  // Never wider than the window: a card past its edge is cut, or wraps into
  // broken rows.
  return std::clamp(width - 6, std::min(width, 30), 68);
}

std::vector<RenderedRow> WelcomeBlock::Render(BlockRenderContext ctx) {
  const welcomeViewModel vm = buildWelcomeViewModel(Version, Workspace, ModelName);
  const panelViewModel panel = buildWelcomePanelViewModel(vm.Version, vm.Workspace, vm.Model,
                                                          welcomePanelWidth(ctx.Width), ctx.Theme);
  std::vector<RenderedRow> rows;
  for (const std::string& line : renderPanelViewModel(panel)) {
    rows.push_back(RenderedRow{.Styled = line, .Plain = base::term::Strip(line), .BlockID = id_});
  }
  return rows;
}

std::vector<std::string> logStreamBuffer::Append(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) {
      tail_.append(text);
      break;
    }
    lines.push_back(tail_ + std::string(text.substr(0, lf)));
    tail_.clear();
    text.remove_prefix(lf + 1);
  }
  dropOverwrittenTail();
  return lines;
}

void logStreamBuffer::dropOverwrittenTail() {
  // From the end: the last CR followed by a segment that shows something
  // (escape sequences alone show nothing) hides everything before it.
  std::size_t end = tail_.size();
  while (end > 0) {
    const std::size_t cr = tail_.rfind('\r', end - 1);
    if (cr == std::string::npos) return;
    const std::string_view segment = std::string_view(tail_).substr(cr + 1, end - cr - 1);
    if (!tuikit::SanitizeLogText(segment).empty()) {
      tail_.erase(0, cr + 1);
      return;
    }
    end = cr;
  }
}

}  // namespace nuvrel::tui::tuiapp
