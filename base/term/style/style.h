#pragma once
// Immutable text styles: colours, attributes, padding, a border and an outer
// width, rendered to rows that each open and reset their own SGR state, so
// rows can be joined and overlaid as plain strings.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/term/style/color.h"
#include "base/term/style/profile.h"

namespace nuvrel::base::term {

struct BorderSet {
  std::string_view top_left, top_right, bottom_left, bottom_right, horizontal, vertical;
};
BorderSet NormalBorder();   // ┌┐└┘─│
BorderSet RoundedBorder();  // ╭╮╰╯─│

// Every setter returns a changed copy; a default Style renders text unchanged.
class Style {
 public:
  Style Foreground(Color c) const;
  Style Background(Color c) const;
  Style Bold(bool on = true) const;
  Style Italic(bool on = true) const;
  Style Faint(bool on = true) const;
  Style Underline(bool on = true) const;
  Style Reverse(bool on = true) const;
  Style Strikethrough(bool on = true) const;
  Style Padding(int top, int right, int bottom, int left) const;
  Style Padding(int vertical, int horizontal) const;
  // A border on the named edges; naming none draws all four.
  Style Border(BorderSet set) const;
  Style Border(BorderSet set, bool top, bool right, bool bottom, bool left) const;
  Style BorderForeground(Color c) const;
  // The outer width: border and padding columns included. 0 leaves it unset.
  Style Width(int outer) const;

  const std::optional<Color>& foreground() const { return fg_; }
  const std::optional<Color>& background() const { return bg_; }
  bool bold() const { return bold_; }
  bool italic() const { return italic_; }
  bool faint() const { return faint_; }
  bool underline() const { return underline_; }
  bool reverse() const { return reverse_; }
  bool strikethrough() const { return strike_; }
  int width() const { return width_; }
  // Padding as top, right, bottom, left.
  std::array<int, 4> padding() const { return {pad_top_, pad_right_, pad_bottom_, pad_left_}; }
  bool HasBorder() const { return border_top_ || border_right_ || border_bottom_ || border_left_; }

  // Rows split at line feeds; with a width set they are word-wrapped to the
  // content width (at least 1 column) and padded to it. Padding cells carry
  // the background. Colours are downsampled to the profile; kNotATerminal
  // writes no escape byte at all.
  std::string Render(std::string_view text) const;
  std::string Render(std::string_view text, Profile profile) const;

 private:
  bool IsZero() const;

  std::optional<Color> fg_, bg_, border_fg_;
  bool bold_ = false, italic_ = false, faint_ = false, underline_ = false, reverse_ = false,
       strike_ = false;
  int pad_top_ = 0, pad_right_ = 0, pad_bottom_ = 0, pad_left_ = 0;
  BorderSet border_{};
  bool border_top_ = false, border_right_ = false, border_bottom_ = false, border_left_ = false;
  int width_ = 0;
};

}  // namespace nuvrel::base::term
