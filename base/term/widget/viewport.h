#pragma once
// A window onto lines of styled text: vertical offset kept within the
// content, scrolling by line, page and half page through switchable key
// bindings and the mouse wheel, and an optional horizontal step.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/term/model.h"
#include "base/term/widget/key.h"

namespace nuvrel::base::term {

struct ViewportKeyMap {
  KeyBinding page_down{{"pgdown", "space", "f"}, "f/pgdn", "page down"};
  KeyBinding page_up{{"pgup", "b"}, "b/pgup", "page up"};
  KeyBinding half_page_up{{"u", "ctrl+u"}, "u", "½ page up"};
  KeyBinding half_page_down{{"d", "ctrl+d"}, "d", "½ page down"};
  KeyBinding up{{"up", "k"}, "↑/k", "up"};
  KeyBinding down{{"down", "j"}, "↓/j", "down"};
  KeyBinding left{{"left", "h"}, "←/h", "move left"};
  KeyBinding right{{"right", "l"}, "→/l", "move right"};
};

class Viewport {
 public:
  Viewport(int width = 0, int height = 0) : width_(width), height_(height) {}

  ViewportKeyMap keys;
  bool mouse_wheel_enabled = true;
  int mouse_wheel_delta = 3;
  int horizontal_step = 0;  // 0: no horizontal scrolling

  void SetWidth(int w) { width_ = w < 0 ? 0 : w; }
  void SetHeight(int h);
  int width() const { return width_; }
  int height() const { return height_; }

  // Content split at line feeds; the offset is kept within the new content.
  void SetContent(std::string_view content);
  void SetLines(std::vector<std::string> lines);
  // Shows `lines` without copying them. The owner may change them only if it
  // hands them over again before the next View, so the offset is kept
  // within the content; a null pointer shows nothing.
  void SetSharedLines(std::shared_ptr<const std::vector<std::string>> lines);
  int TotalLines() const { return lines_ ? static_cast<int>(lines_->size()) : 0; }

  int YOffset() const { return y_offset_; }
  void SetYOffset(int y);
  int XOffset() const { return x_offset_; }
  void SetXOffset(int x);
  int MaxYOffset() const;
  bool AtTop() const { return y_offset_ <= 0; }
  bool AtBottom() const { return y_offset_ >= MaxYOffset(); }

  void GotoTop() { SetYOffset(0); }
  void GotoBottom() { SetYOffset(MaxYOffset()); }
  void ScrollDown(int n) { SetYOffset(y_offset_ + n); }
  void ScrollUp(int n) { SetYOffset(y_offset_ - n); }
  void PageDown() { ScrollDown(height_); }
  void PageUp() { ScrollUp(height_); }
  void HalfPageDown() { ScrollDown(height_ / 2); }
  void HalfPageUp() { ScrollUp(height_ / 2); }

  Cmd Update(const Msg& msg);
  // The visible lines, each cut and padded to the width, padded to the height.
  std::string View() const;

 private:
  int width_, height_;
  int y_offset_ = 0, x_offset_ = 0;
  std::shared_ptr<const std::vector<std::string>> lines_;
};

// `line` with its first `cells` cells dropped; escape sequences are kept so
// the styles opened before the cut stay in force.
std::string DropCells(std::string_view line, int cells);

}  // namespace nuvrel::base::term
