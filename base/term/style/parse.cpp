/*
 * Recovers styled text by interpreting SGR sequences. ParseStyled scans for ESC, LF and CR. Plain
 * text goes to add_text, which extends the row's last run when the State matches and starts a new
 * run otherwise. Each escape's length comes from EscapeLength. A CSI sequence ending in 'm' hands
 * its body to Apply, which flattens the parameters with Params, reads 38/48 operands through
 * ExtendedColor, and updates one State that lives across rows.
 */
#include "base/term/style/parse.h"

#include <charconv>

#include "base/term/text/text.h"

namespace nuvrel::base::term {
namespace {

struct State {
  Color fg, bg;
  Attrs attrs;
};

// SGR parameters; a colon sub-parameter list ("38:2::r:g:b") is flattened
// into its numbers with an empty colour-space id dropped.
std::vector<int> Params(std::string_view body) {
  std::vector<int> out;
  std::size_t i = 0;
  // Using "<=" lets an empty body still yield one field, so "\x1b[m" reads as {0}, a reset; as in
  // SGR, an empty field counts as 0.
  while (i <= body.size()) {
    std::size_t end = body.find_first_of(";", i);
    if (end == std::string_view::npos) end = body.size();
    std::string_view field = body.substr(i, end - i);
    if (field.find(':') == std::string_view::npos) {
      int v = 0;
      std::from_chars(field.data(), field.data() + field.size(), v);
      out.push_back(v);
    } else {
      std::vector<std::string_view> subs;
      for (std::size_t j = 0;;) {
        const std::size_t c = field.find(':', j);
        subs.push_back(
            field.substr(j, c == std::string_view::npos ? std::string_view::npos : c - j));
        if (c == std::string_view::npos) break;
        j = c + 1;
      }
      // "38:2::r:g:b" carries an empty colour-space id after the 2.
      if (subs.size() == 6 && subs[1] == "2") subs.erase(subs.begin() + 2);
      for (std::string_view sub : subs) {
        int v = 0;
        std::from_chars(sub.data(), sub.data() + sub.size(), v);
        out.push_back(v);
      }
    }
    i = end + 1;
  }
  return out;
}

// Reads an extended colour after 38/48 at params[i]; returns the next index.
std::size_t ExtendedColor(const std::vector<int>& p, std::size_t i, Color& out) {
  // p[i] is the selector after 38/48: 5 takes one index, and 2 takes three channels. Each channel
  // is cast to a byte, so 300 becomes 44.
  if (i + 1 < p.size() && p[i] == 5) {
    out = Color::Indexed(p[i + 1]);
    return i + 2;
  }
  if (i + 3 < p.size() && p[i] == 2) {
    out = Color::RGB(static_cast<std::uint8_t>(p[i + 1]), static_cast<std::uint8_t>(p[i + 2]),
                     static_cast<std::uint8_t>(p[i + 3]));
    return i + 4;
  }
  // A short or unknown selector consumes every remaining parameter, so nothing after it is
  // applied.
  return p.size();
}

void Apply(State& s, std::string_view body) {
  const std::vector<int> p = Params(body);
  for (std::size_t i = 0; i < p.size();) {
    const int v = p[i++];
    if (v == 0) {
      // Replacing the whole State clears colours as well as attributes.
      s = State{};
    } else if (v == 1) {
      s.attrs.bold = true;
    } else if (v == 2) {
      s.attrs.faint = true;
    } else if (v == 3) {
      s.attrs.italic = true;
    } else if (v == 4) {
      s.attrs.underline = true;
    } else if (v == 5 || v == 6) {
      s.attrs.blink = true;
    } else if (v == 7) {
      s.attrs.reverse = true;
    } else if (v == 9) {
      s.attrs.strikethrough = true;
    } else if (v == 21 || v == 22) {
      s.attrs.bold = s.attrs.faint = false;
    } else if (v == 23) {
      s.attrs.italic = false;
    } else if (v == 24) {
      s.attrs.underline = false;
    } else if (v == 25) {
      s.attrs.blink = false;
    } else if (v == 27) {
      s.attrs.reverse = false;
    } else if (v == 29) {
      s.attrs.strikethrough = false;
    } else if (v >= 30 && v <= 37) {
      s.fg = Color::Basic(v - 30);
    } else if (v == 38) {
      i = ExtendedColor(p, i, s.fg);
    } else if (v == 39) {
      s.fg = Color();
    } else if (v >= 40 && v <= 47) {
      s.bg = Color::Basic(v - 40);
    } else if (v == 48) {
      i = ExtendedColor(p, i, s.bg);
    } else if (v == 49) {
      s.bg = Color();
    } else if (v >= 90 && v <= 97) {
      s.fg = Color::Basic(v - 90 + 8);
    } else if (v >= 100 && v <= 107) {
      s.bg = Color::Basic(v - 100 + 8);
    }
  }
}

}  // namespace

std::string StyledRow::Text() const {
  std::string out;
  for (const StyledRun& r : runs) out += r.text;
  return out;
}

const StyledRun* StyledRow::RunAt(std::string_view needle) const {
  // Offsets index the concatenated text. With runs "ab" and "cd", "c" is at 2. That is not below 0
  // + 2, but it is below 2 + 2, so the second run is returned.
  const std::size_t at = Text().find(needle);
  if (at == std::string::npos) return nullptr;
  std::size_t offset = 0;
  for (const StyledRun& r : runs) {
    if (at < offset + r.text.size()) return &r;
    offset += r.text.size();
  }
  return nullptr;
}

std::vector<StyledRow> ParseStyled(std::string_view text) {
  // Starting with one row means text without line feeds still gives one row, and a trailing line
  // feed leaves an empty last row.
  std::vector<StyledRow> rows(1);
  State state;
  auto add_text = [&](std::string_view s) {
    if (s.empty()) return;
    auto& runs = rows.back().runs;
    if (!runs.empty() && runs.back().fg == state.fg && runs.back().bg == state.bg &&
        runs.back().attrs == state.attrs) {
      runs.back().text += s;
    } else {
      runs.push_back(StyledRun{std::string(s), state.fg, state.bg, state.attrs});
    }
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t stop = text.find_first_of("\x1b\n\r", i);
    if (stop == std::string_view::npos) {
      add_text(text.substr(i));
      break;
    }
    add_text(text.substr(i, stop - i));
    if (text[stop] == '\n') {
      rows.emplace_back();
      i = stop + 1;
    } else if (text[stop] == '\r') {
      i = stop + 1;
    } else {
      const std::string_view seq = text.substr(stop, EscapeLength(text.substr(stop)));
      // Only CSI sequences ending in 'm' change state. OSC sequences and other CSI finals such as
      // 'l' are dropped along with their bytes.
      if (seq.size() >= 3 && seq[1] == '[' && seq.back() == 'm') {
        Apply(state, seq.substr(2, seq.size() - 3));
      }
      i = stop + seq.size();
    }
  }
  return rows;
}

}  // namespace nuvrel::base::term
