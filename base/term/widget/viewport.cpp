/*
 * Implements the scrolling window: the lines are held through a shared pointer, and every change
 * of content or height goes through SetYOffset, which clamps the offset to between 0 and
 * MaxYOffset. Update turns matching key bindings and wheel presses into scroll calls. View starts
 * at the vertical offset, cuts the horizontal offset off each line with DropCells, then truncates
 * and pads each line to the width.
 */
#include "base/term/widget/viewport.h"

#include <algorithm>

#include "base/term/text/text.h"
#include "base/text/text.h"

namespace nuvrel::base::term {

// The largest offset depends on the height, so the current offset is clamped again.
void Viewport::SetHeight(int h) {
  height_ = h < 0 ? 0 : h;
  SetYOffset(y_offset_);
}

void Viewport::SetContent(std::string_view content) {
  SetLines(base::Split(content, "\n"));
}

void Viewport::SetLines(std::vector<std::string> lines) {
  SetSharedLines(std::make_shared<const std::vector<std::string>>(std::move(lines)));
}

// A null pointer is allowed: TotalLines then reports 0 and View draws only blank rows.
void Viewport::SetSharedLines(std::shared_ptr<const std::vector<std::string>> lines) {
  lines_ = std::move(lines);
  SetYOffset(y_offset_);
}

int Viewport::MaxYOffset() const {
  return std::max(0, TotalLines() - height_);
}

void Viewport::SetYOffset(int y) {
  y_offset_ = std::clamp(y, 0, MaxYOffset());
}

// The widest line, in cells, bounds the offset and is measured again on each call: with the widest
// line at 9 cells and a width of 4, the offset stays within 0 to 5.
void Viewport::SetXOffset(int x) {
  int widest = 0;
  if (lines_) {
    for (const std::string& l : *lines_) widest = std::max(widest, Width(l));
  }
  x_offset_ = std::clamp(x, 0, std::max(0, widest - width_));
}

// The bindings are checked in this order and the first match wins; left and right count only when
// horizontal_step is positive.
Cmd Viewport::Update(const Msg& msg) {
  if (const auto* key = msg.As<KeyMsg>()) {
    if (keys.page_down.Matches(*key)) {
      PageDown();
    } else if (keys.page_up.Matches(*key)) {
      PageUp();
    } else if (keys.half_page_down.Matches(*key)) {
      HalfPageDown();
    } else if (keys.half_page_up.Matches(*key)) {
      HalfPageUp();
    } else if (keys.down.Matches(*key)) {
      ScrollDown(1);
    } else if (keys.up.Matches(*key)) {
      ScrollUp(1);
    } else if (horizontal_step > 0 && keys.left.Matches(*key)) {
      SetXOffset(x_offset_ - horizontal_step);
    } else if (horizontal_step > 0 && keys.right.Matches(*key)) {
      SetXOffset(x_offset_ + horizontal_step);
    }
  } else if (const auto* mouse = msg.As<MouseMsg>()) {
    // Only presses scroll; releases and other events are ignored.
    if (!mouse_wheel_enabled || mouse->action != MouseAction::kPress) return {};
    if (mouse->button == MouseButton::kWheelDown) ScrollDown(mouse_wheel_delta);
    if (mouse->button == MouseButton::kWheelUp) ScrollUp(mouse_wheel_delta);
    if (horizontal_step > 0 && mouse->button == MouseButton::kWheelRight) {
      SetXOffset(x_offset_ + horizontal_step);
    }
    if (horizontal_step > 0 && mouse->button == MouseButton::kWheelLeft) {
      SetXOffset(x_offset_ - horizontal_step);
    }
  }
  return {};
}

std::string DropCells(std::string_view line, int cells) {
  if (cells <= 0) return std::string(line);
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\x1b') {
      const std::size_t n = EscapeLength(line.substr(i));
      out.append(line.substr(i, n));
      i += n;
      continue;
    }
    std::size_t end = line.find('\x1b', i);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view run = line.substr(i, end - i);
    for (const Grapheme& g : Graphemes(run)) {
      if (cells > 0) {
        // A wide cluster cut in half leaves a blank in its place.
        if (g.width > cells) out.append(static_cast<std::size_t>(g.width - cells), ' ');
        // A cluster wider than the remaining cells drives the count negative, and every later
        // cluster is kept: dropping one cell from "中文字x" gives " 文字x".
        cells -= g.width;
      } else {
        out.append(g.text);
      }
    }
    i = end;
  }
  return out;
}

std::string Viewport::View() const {
  std::string out;
  for (int row = 0; row < height_; ++row) {
    if (row > 0) out += '\n';
    const int idx = y_offset_ + row;
    // Rows past the content, including all rows when there are no lines, draw as blank padded
    // rows.
    std::string line =
        idx < TotalLines() ? DropCells((*lines_)[static_cast<std::size_t>(idx)], x_offset_) : "";
    line = Truncate(line, width_);
    const int pad = width_ - Width(line);
    if (pad > 0) line.append(static_cast<std::size_t>(pad), ' ');
    out += line;
  }
  return out;
}

}  // namespace nuvrel::base::term
