// The model's screen: layout, viewport content, the composer's chrome, the
// fixed rows (hint, status header, footer) and the frame handed to the
// framework.

#include <algorithm>
#include <cmath>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/tuiapp/composer_view.h"
#include "tui/tuiapp/display_text.h"
#include "tui/tuiapp/model.h"
#include "tui/tuiapp/viewport_wrap.h"
#include "tui/tuikit/panel.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {

namespace {

// Rows above the composer besides drawers: the blank row under the viewport,
// the hint row, a blank row, the status header and the rule.
constexpr int kPreComposerRows = 5;
// The input bar, drawers and overlays sit this far in.
constexpr int kInputInset = 3;
constexpr int kTranscriptIndent = 2;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

std::pair<std::string, int> normalizeFullscreenFrameWithTopTrim(std::string_view frame, int width,
                                                                int height) {
  if (width < 1 && height < 1) return {std::string(frame), 0};
  std::vector<std::string> lines = base::Split(frame, "\n");
  if (lines.empty()) lines.emplace_back();
  int trimmed = 0;
  if (height > 0 && static_cast<int>(lines.size()) > height) {
    trimmed = static_cast<int>(lines.size()) - height;
    lines.erase(lines.begin(), lines.begin() + trimmed);
  }
  if (width >= 1) {
    for (std::string& line : lines) {
      const int w = base::term::Width(line);
      if (w < width) line.append(static_cast<std::size_t>(width - w), ' ');
    }
  }
  while (height > 0 && static_cast<int>(lines.size()) < height) {
    lines.emplace_back(width > 0 ? static_cast<std::size_t>(width) : 0, ' ');
  }
  return {base::Join(lines, "\n"), trimmed};
}

std::string insetRenderedBlock(std::string_view block, int n) {
  return indentBlock(block, n);
}

std::pair<std::string, std::string> fitFooterParts(int w, std::string_view leftIn,
                                                   std::string_view rightIn, fitFunc fitL,
                                                   fitFunc fitR, int minL, int minR) {
  std::string left = base::TrimSpace(leftIn);
  std::string right = base::TrimSpace(rightIn);
  if (w < 1) return {"", ""};
  if (left.empty()) return {"", fitR(right, w)};
  if (right.empty()) return {fitL(left, w), ""};
  const auto width = [](const std::string& s) { return base::term::Width(s); };
  const auto fits = [&] { return width(left) + width(right) + 1 <= w; };
  const int cap = std::max(w - 1, 4);
  minL = std::min(std::max(minL, 4), cap);
  minR = std::min(std::max(minR, 4), cap);
  const int rightBudget = std::max(minR, w - minL - 1);
  if (width(right) > rightBudget) right = fitR(right, rightBudget);
  left = fitL(left, std::max(0, w - width(right) - 1));
  if (!fits() && width(left) > minL) left = fitL(left, std::max(minL, w - width(right) - 1));
  if (!fits() && width(right) > minR) right = fitR(right, std::max(minR, w - width(left) - 1));
  if (!fits()) left = fitL(left, std::max(0, w - width(right) - 1));
  if (!fits()) right = fitR(right, std::max(0, w - width(left) - 1));
  return {left, right};
}

std::string formatStatusContextDisplay(std::string_view text) {
  std::string out;
  const auto digitsEnd = [&](std::size_t i) {
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    // A compact count: digits, a point, digits, then "k" or "m".
    const std::size_t intEnd = digitsEnd(i);
    if (intEnd > i && intEnd < text.size() && text[intEnd] == '.') {
      const std::size_t fracEnd = digitsEnd(intEnd + 1);
      if (fracEnd > intEnd + 1 && fracEnd < text.size() &&
          (text[fracEnd] == 'k' || text[fracEnd] == 'm')) {
        const std::string number(text.substr(i, fracEnd - i));
        char* parsedEnd = nullptr;
        const double v = std::strtod(number.c_str(), &parsedEnd);
        if (parsedEnd == number.c_str() + number.size() && std::isfinite(v) && v < 9e18) {
          out += std::to_string(std::llround(v));
          out += text[fracEnd];
        } else {
          out.append(text.substr(i, fracEnd + 1 - i));
        }
        i = fracEnd + 1;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Composer chrome

void Model::applyTextareaChrome() {
  textarea_.prompt = [](int row) { return std::string(row == 0 ? "> " : "  "); };
  textarea_.prompt_width = base::term::Width("> ");
  textarea_.SetWidth(composerContentWidth(width_, textarea_.Width()));
  textarea_.SetHeight(desiredComposerRows());
}

int Model::desiredComposerRows() const {
  // The same layout width as the composer's rows, so the two never disagree.
  const int width = std::max(1, textarea_.Width() - kComposerPromptWidth);
  const auto [display, cursor] =
      composeInputDisplay(textarea_.Value(), textareaCursorIndex(), input_attachments_);
  return tuiapp::desiredComposerRows(display, width, kComposerVisibleRows);
}

void Model::adjustTextareaHeight() {
  const int rows = desiredComposerRows();
  if (rows == textarea_.Height()) return;
  textarea_.SetHeight(rows);
  ensureViewportLayout();
}

// ---------------------------------------------------------------------------
// Fixed rows

std::string Model::buildHintText() const {
  if (std::string h = base::TrimSpace(hint_); !h.empty()) return h;
  if (active_prompt_) return "";
  if (std::string review = base::TrimSpace(approval_review_hint_); !review.empty()) {
    std::string glyph = base::TrimSpace(base::term::Strip(spinner_.View()));
    if (glyph.empty()) glyph = spinnerFrames().front();
    return tuikit::fgStyle(theme_.SpinnerFg).Render(glyph) + " " +
           tuikit::fgStyle(theme_.Warning).Render(review);
  }
  if (running_) {
    const auto& tips = runningTips();
    const std::string& tip = tips[static_cast<std::size_t>(running_tip_) % tips.size()];
    return spinner_.View() + " " + theme_.HelpHintTextStyle().Render(tip);
  }
  if (!slash_candidates_.empty()) return overlayHintText("/");
  return "";
}

std::string Model::renderHintRow() const {
  const int cw = fixedRowContentWidth();
  const std::string message = buildHintText();
  std::string row = tuikit::composeStyledFooter(cw, base::term::Strip(message), "");
  if (cw > 0 && !base::TrimSpace(message).empty()) {
    row = tuikit::composeStyledFooter(cw, message, "");
  }
  return theme_.HintRowStyle().Width(std::max(20, width_)).Render(row);
}

std::string Model::renderStatusHeader() const {
  const int cw = fixedRowContentWidth();
  const auto [left, right] =
      fitFooterParts(cw, cfg_.Workspace, status_model_, truncateWorkspaceStatusDisplay,
                     truncateMiddleDisplayWidthPlain, 20, 24);
  const base::term::Style primary = tuikit::fgStyle(theme_.TextPrimary);
  const std::string styled = tuikit::composeStyledFooter(
      cw, left.empty() ? "" : primary.Render(left), right.empty() ? "" : primary.Render(right));
  return theme_.StatusStyle().Width(std::max(20, width_)).Render(styled);
}

std::string Model::footerHelpText() const {
  std::vector<std::string> labels;
  for (const KeyBinding& b : currentFooterHelp()) {
    if (std::string label = base::TrimSpace(b.help_key); !label.empty()) labels.push_back(label);
  }
  return base::Join(labels, "  ");
}

std::string Model::footerLeftText() const {
  const std::string label = base::TrimSpace(status_mode_label_);
  const std::string help = footerHelpText();
  if (label.empty()) return help;
  if (help.empty()) return label;
  return label + "  " + help;
}

std::string Model::styleFooterLeft(std::string_view leftIn) const {
  const std::string left = base::TrimSpace(leftIn);
  if (left.empty()) return "";
  const base::term::Style quiet = tuikit::quietStyle(theme_, theme_.HelpHintFg);
  const std::string label = base::TrimSpace(status_mode_label_);
  if (label.empty()) return quiet.Render(left);
  const auto labelStyle = [&](std::string_view part) {
    return tuikit::fgStyle(part == "full_access" ? theme_.Warning : theme_.TextPrimary).Bold();
  };
  if (footerHelpText().empty()) return labelStyle(left).Render(left);
  const auto gap = left.find("  ");
  if (gap == std::string::npos) return labelStyle(left).Render(left);
  const std::string first = left.substr(0, gap);
  const std::string rest = base::TrimSpace(left.substr(gap));
  std::string out = labelStyle(first).Render(first);
  if (!rest.empty()) out += "  " + quiet.Render(rest);
  return out;
}

std::string Model::renderStatusFooter() const {
  const int cw = fixedRowContentWidth();
  std::string context = formatStatusContextDisplay(base::TrimSpace(status_context_));
  if (context == "0") context.clear();
  const auto [left, right] = fitFooterParts(cw, footerLeftText(), context, truncateTailDisplay,
                                            truncateTailDisplay, 16, 10);
  const std::string styled = tuikit::composeStyledFooter(
      cw, styleFooterLeft(left),
      right.empty() ? "" : tuikit::fgStyle(theme_.TextPrimary).Render(right));
  return theme_.StatusStyle().Width(std::max(20, width_)).Render(styled);
}

std::string Model::renderInputBar() const {
  return renderRegularInputBar();
}

std::string Model::windowTitle() const {
  std::string title = "NUVREL";
  if (std::string model = base::TrimSpace(status_model_); !model.empty()) title += " • " + model;
  if (running_) title += " • running";
  return title;
}

// ---------------------------------------------------------------------------
// The frame

base::term::View Model::Render() const {
  base::term::View view;
  view.alt_screen = true;
  view.keyboard_enhancement = true;
  if (!ready_) {
    frame_top_trim_ = 0;
    view.content = "loading...";
    view.mouse = base::term::MouseMode::kCellMotion;
    return view;
  }
  const base::Time started = options_.clock->Now();
  std::string viewportView = viewport_.View();
  while (!viewportView.empty() && viewportView.back() == '\n') viewportView.pop_back();
  const std::string rule =
      tuikit::fgStyle(theme_.SeparatorFg).Render(repeat("─", std::max(20, width_)));
  const std::vector<std::string> parts = {
      insetRenderedBlock(viewportView, kTranscriptIndent),
      "",
      renderHintRow(),
      "",
      renderStatusHeader(),
      rule,
      renderInputBar(),
      rule,
      renderStatusFooter(),
  };
  auto [content, trimmed] =
      normalizeFullscreenFrameWithTopTrim(base::Join(parts, "\n"), width_, height_);
  frame_top_trim_ = trimmed;
  observeRender(options_.clock->Now().Sub(started), static_cast<std::int64_t>(content.size()),
                "fullscreen");
  view.content = std::move(content);
  view.mouse = base::term::MouseMode::kAllMotion;
  view.report_focus = true;
  view.title = windowTitle();
  if (auto cursor = regularInputCursor()) {
    cursor->y += viewport_.height() + kPreComposerRows - frame_top_trim_;
    cursor->y = std::max(cursor->y, 0);
    if (height_ > 0) cursor->y = std::min(cursor->y, height_ - 1);
    view.cursor = cursor;
  }
  return view;
}

}  // namespace nuvrel::tui::tuiapp
