/*
 * Renders text through a Style whose setters each copy the Style and change one field. Render
 * turns attributes and colours into three SGR parameter strings (text, padding background, border)
 * via AddColor. It then splits or wraps the text into rows of one content width and frames each
 * row with padding and border cells. Every piece passes through Styled, which opens the style,
 * reopens it after inner resets and ends with a reset, so no state leaks between rows.
 */
#include "base/term/style/style.h"

#include <algorithm>
#include <vector>

#include "base/term/text/text.h"

namespace nuvrel::base::term {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

void AddColor(std::string& params, const Color& c, bool background, Profile p) {
  if (c.IsNone()) return;
  auto add = [&](std::string_view s) {
    if (!params.empty()) params += ';';
    params += s;
  };
  Color shown = c;
  // kANSI256 maps only RGB and keeps basic and indexed colours. Under kANSI, #22d3ee goes to index
  // 45 and then to Basic(6).
  if (p == Profile::kANSI256 && c.kind() == Color::Kind::kRGB) {
    shown = Color::Indexed(NearestANSI256(c));
  } else if (p == Profile::kANSI && c.kind() != Color::Kind::kBasic) {
    // Through the 256 palette first, so both poorer profiles agree.
    shown = Color::Basic(NearestANSI16(Color::Indexed(NearestANSI256(c))));
  }
  switch (shown.kind()) {
    case Color::Kind::kBasic: {
      const int v = shown.value();
      // Basic 0–7 use 30/40 + v, and 8–15 use the bright 90/100 range, so foreground Basic(9)
      // writes 91.
      add(std::to_string(v < 8 ? (background ? 40 : 30) + v : (background ? 100 : 90) + v - 8));
      break;
    }
    case Color::Kind::kIndexed:
      add(background ? "48;5;" : "38;5;");
      params += std::to_string(shown.value());
      break;
    case Color::Kind::kRGB: {
      const int v = shown.value();
      add(background ? "48;2;" : "38;2;");
      params += std::to_string(v >> 16 & 0xff) + ";" + std::to_string(v >> 8 & 0xff) + ";" +
                std::to_string(v & 0xff);
      break;
    }
    case Color::Kind::kNone:
      break;
  }
}

std::string Open(std::string params) {
  // No parameters give no escape at all, which keeps kNotATerminal output free of ESC.
  return params.empty() ? "" : "\x1b[" + params + "m";
}

// `s` inside `open` … reset; a reset inside `s` opens the style again.
std::string Styled(std::string_view open, std::string_view s) {
  // An empty open adds nothing, not even the reset, so unstyled pieces cost no bytes.
  if (open.empty() || s.empty()) return std::string(s);
  std::string out(open);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t esc = s.find('\x1b', i);
    if (esc == std::string_view::npos) {
      out += s.substr(i);
      break;
    }
    out += s.substr(i, esc - i);
    const std::string_view seq = s.substr(esc, EscapeLength(s.substr(esc)));
    out += seq;
    // Both reset spellings reopen the outer style after the inner sequence.
    if (seq == kReset || seq == "\x1b[m") out += open;
    i = esc + seq.size();
  }
  out += kReset;
  return out;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

BorderSet NormalBorder() {
  return {"┌", "┐", "└", "┘", "─", "│"};
}
BorderSet RoundedBorder() {
  return {"╭", "╮", "╰", "╯", "─", "│"};
}

#define NUVREL_STYLE_SETTER(Name, field, Type) \
  Style Style::Name(Type v) const {            \
    Style s = *this;                           \
    s.field = v;                               \
    return s;                                  \
  }
NUVREL_STYLE_SETTER(Foreground, fg_, Color)
NUVREL_STYLE_SETTER(Background, bg_, Color)
NUVREL_STYLE_SETTER(BorderForeground, border_fg_, Color)
NUVREL_STYLE_SETTER(Bold, bold_, bool)
NUVREL_STYLE_SETTER(Italic, italic_, bool)
NUVREL_STYLE_SETTER(Faint, faint_, bool)
NUVREL_STYLE_SETTER(Underline, underline_, bool)
NUVREL_STYLE_SETTER(Reverse, reverse_, bool)
NUVREL_STYLE_SETTER(Strikethrough, strike_, bool)
#undef NUVREL_STYLE_SETTER

Style Style::Padding(int top, int right, int bottom, int left) const {
  Style s = *this;
  s.pad_top_ = std::max(0, top);
  s.pad_right_ = std::max(0, right);
  s.pad_bottom_ = std::max(0, bottom);
  s.pad_left_ = std::max(0, left);
  return s;
}

Style Style::Padding(int vertical, int horizontal) const {
  return Padding(vertical, horizontal, vertical, horizontal);
}

Style Style::Border(BorderSet set) const {
  return Border(set, true, true, true, true);
}

Style Style::Border(BorderSet set, bool top, bool right, bool bottom, bool left) const {
  Style s = *this;
  s.border_ = set;
  // Naming no edge turns on all four, so HasBorder holds after every Border call.
  const bool none = !top && !right && !bottom && !left;
  s.border_top_ = top || none;
  s.border_right_ = right || none;
  s.border_bottom_ = bottom || none;
  s.border_left_ = left || none;
  return s;
}

Style Style::Width(int outer) const {
  Style s = *this;
  s.width_ = std::max(0, outer);
  return s;
}

bool Style::IsZero() const {
  // border_fg_ is not checked, because without a border it would colour nothing.
  return !fg_ && !bg_ && !bold_ && !italic_ && !faint_ && !underline_ && !reverse_ && !strike_ &&
         pad_top_ == 0 && pad_right_ == 0 && pad_bottom_ == 0 && pad_left_ == 0 && !HasBorder() &&
         width_ == 0;
}

std::string Style::Render(std::string_view text) const {
  return Render(text, OutputProfile());
}

std::string Style::Render(std::string_view text, Profile profile) const {
  if (IsZero()) return std::string(text);
  const Profile p = profile == Profile::kUnknown ? Profile::kTrueColor : profile;
  // kUnknown renders as true colour. The colours test relies on the enum's order, so only kANSI
  // and above get colour.
  const bool escapes = p != Profile::kNotATerminal;
  const bool colours = p > Profile::kNoColor;

  std::string text_params, bg_params, border_params;
  if (escapes) {
    if (bold_) text_params += ";1";
    if (faint_) text_params += ";2";
    if (italic_) text_params += ";3";
    if (underline_) text_params += ";4";
    if (reverse_) text_params += ";7";
    if (strike_) text_params += ";9";
    // Each attribute adds ";n"; dropping the first ';' leaves, for example, "1;4".
    if (!text_params.empty()) text_params.erase(0, 1);
  }
  if (colours) {
    if (fg_) AddColor(text_params, *fg_, false, p);
    if (bg_) AddColor(text_params, *bg_, true, p);
    // The background goes into text_params for text cells and into bg_params for padding and gap
    // cells. The border parameters take only the border colour.
    if (bg_) AddColor(bg_params, *bg_, true, p);
    if (border_fg_) AddColor(border_params, *border_fg_, false, p);
  }
  const std::string text_open = Open(text_params), bg_open = Open(bg_params),
                    border_open = Open(border_params);

  const int frame_left = (border_left_ ? 1 : 0) + pad_left_;
  const int frame_right = (border_right_ ? 1 : 0) + pad_right_;
  std::vector<std::string> rows;
  int content = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (width_ > 0) {
      // Border and padding may leave no room; content keeps one column.
      content = std::max(1, width_ - frame_left - frame_right);
      for (std::string& row : WrapWords(line, content)) rows.push_back(std::move(row));
    } else {
      rows.emplace_back(line);
      // term::Width counts display columns, so the widest line sets the content width.
      content = std::max(content, term::Width(line));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Without fill, rows keep their own widths and get no trailing spaces.
  const bool fill = width_ > 0 || HasBorder() || bg_.has_value();
  // inner is the span between the vertical borders, and therefore the number of horizontal edge
  // characters.
  const int inner = pad_left_ + content + pad_right_;

  std::vector<std::string> framed;
  auto frame = [&](std::string row) {
    // Each vertical bar is styled on its own, so the row's background pieces stay closed beside
    // it.
    if (border_left_) row = Styled(border_open, border_.vertical) + row;
    if (border_right_) row += Styled(border_open, border_.vertical);
    framed.push_back(std::move(row));
  };
  auto edge = [&](std::string_view left, std::string_view right) {
    std::string row;
    // Corners appear only on sides that have a border, so a top-only border is a bare line.
    if (border_left_) row += left;
    row += Repeat(border_.horizontal, inner);
    if (border_right_) row += right;
    framed.push_back(Styled(border_open, row));
  };
  if (border_top_) edge(border_.top_left, border_.top_right);
  for (int i = 0; i < pad_top_; ++i) frame(Styled(bg_open, std::string(inner, ' ')));
  for (const std::string& row : rows) {
    const int gap = fill ? std::max(0, content - term::Width(row)) : 0;
    frame(Styled(bg_open, std::string(pad_left_, ' ')) + Styled(text_open, row) +
          Styled(bg_open, std::string(gap + pad_right_, ' ')));
  }
  for (int i = 0; i < pad_bottom_; ++i) frame(Styled(bg_open, std::string(inner, ' ')));
  if (border_bottom_) edge(border_.bottom_left, border_.bottom_right);

  std::string out;
  for (std::size_t i = 0; i < framed.size(); ++i) {
    // Rows are joined with '\n', with no trailing line feed.
    if (i > 0) out += '\n';
    out += framed[i];
  }
  return out;
}

}  // namespace nuvrel::base::term
