#pragma once
// Draws frames on the terminal by rows: only rows that changed since the last
// frame are written, each cut to the width, and one frame is one write inside
// synchronized output with the cursor hidden while drawing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace nuvrel::base::term {

struct CursorPos {
  int x = 0, y = 0;  // cells from 0 at the top left
  bool operator==(const CursorPos&) const = default;
};

class Renderer {
 public:
  // Frames are drawn from the top left of the screen.
  Renderer(int width, int height) : width_(width), height_(height) {}

  // A new size: the next frame repaints the whole screen.
  void Resize(int width, int height);
  // Forgets what is on the screen, so the next frame is drawn whole.
  void Invalidate() { repaint_ = true; }

  // The bytes that turn the last frame into this one; "" when nothing
  // changed. Rows past the height are dropped from the top, so the bottom of
  // a tall frame stays in view and the screen never scrolls.
  std::string Frame(std::string_view view, std::optional<CursorPos> cursor);

 private:
  int width_;
  int height_;
  bool repaint_ = true;
  std::vector<std::string> rows_;
  std::optional<CursorPos> cursor_;
};

// Writes all of `bytes` to `fd`, retrying short writes and EINTR.
Status WriteAll(int fd, std::string_view bytes);

}  // namespace nuvrel::base::term
