#include "base/term/text/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <limits>

#include "base/term/text/grapheme_wrap.h"
#include "base/text/utf8.h"

namespace nuvrel::base::term {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kCloseLink = "\x1b]8;;\x1b\\";

bool IsAscii(unsigned char c) {
  return c < 0x80;
}

// A decoded rune that is really an invalid byte, not a U+FFFD in the text.
bool IsInvalid(const DecodedRune& d) {
  return d.rune == kRuneError && d.width == 1;
}

// Common wide letters of grapheme break class Other or a Hangul syllable
// (Han, kana, Hangul syllables): one cell pair each, and nothing that can
// extend them is in this set or in printable ASCII. Lets CJK text skip the
// break and width tables.
bool IsPlainWide(char32_t r) {
  return (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3041 && r <= 0x3096) ||
         (r >= 0x30A1 && r <= 0x30FA) || (r >= 0xAC00 && r <= 0xD7A3);
}

bool IsPrintableAscii(char32_t r) {
  return r >= 0x20 && r < 0x7F;
}

// End of the cluster that starts at `pos`; a cluster never crosses an ESC.
std::size_t NextCluster(std::string_view s, std::size_t pos, bool* plain_wide = nullptr) {
  const std::size_t n = s.size();
  const auto c0 = static_cast<unsigned char>(s[pos]);
  if (IsAscii(c0)) {
    if (pos + 1 >= n) return pos + 1;
    const auto c1 = static_cast<unsigned char>(s[pos + 1]);
    // Two ASCII bytes always break apart, but for CR LF.
    if (IsAscii(c1)) return (c0 == '\r' && c1 == '\n') ? pos + 2 : pos + 1;
  }
  const DecodedRune first = DecodeRune(s.substr(pos));
  if (IsInvalid(first)) return pos + 1;
  std::size_t end = pos + first.width;
  if (IsPlainWide(first.rune)) {
    if (end >= n || IsPlainWide(DecodeRune(s.substr(end)).rune) ||
        IsPrintableAscii(static_cast<unsigned char>(s[end]))) {
      if (plain_wide != nullptr) *plain_wide = true;
      return end;
    }
  }
  utf8proc_int32_t state = 0;
  auto prev = static_cast<utf8proc_int32_t>(first.rune);
  while (end < n && s[end] != kEsc) {
    const DecodedRune d = DecodeRune(s.substr(end));
    if (IsInvalid(d)) break;
    const auto r = static_cast<utf8proc_int32_t>(d.rune);
    // Printable ASCII extends nothing: only a Prepend rune holds on to it.
    if (IsPrintableAscii(d.rune) &&
        utf8proc_get_property(prev)->boundclass != UTF8PROC_BOUNDCLASS_PREPEND) {
      break;
    }
    if (utf8proc_grapheme_break_stateful(prev, r, &state)) break;
    prev = r;
    end += d.width;
  }
  return end;
}

bool IsRegionalIndicator(char32_t r) {
  return r >= 0x1F1E6 && r <= 0x1F1FF;
}

bool IsExtendedPictographic(char32_t r) {
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(r))->boundclass ==
         UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
}

// Whether an escape sequence is an SGR sequence, and whether it resets all.
bool IsSGR(std::string_view esc) {
  return esc.size() >= 3 && esc[1] == '[' && esc.back() == 'm' &&
         std::all_of(esc.begin() + 2, esc.end() - 1,
                     [](char c) { return (c >= '0' && c <= '9') || c == ';' || c == ':'; });
}
bool IsSGRReset(std::string_view esc) {
  return IsSGR(esc) && std::all_of(esc.begin() + 2, esc.end() - 1, [](char c) { return c == '0'; });
}

// OSC 8: "ESC ] 8 ; params ; uri ST"; an empty uri closes the link.
enum class Link { kNone, kOpen, kClose };
Link HyperlinkOf(std::string_view esc) {
  if (!esc.starts_with("\x1b]8;")) return Link::kNone;
  std::string_view body = esc.substr(4);
  const auto semi = body.find(';');
  if (semi == std::string_view::npos) return Link::kNone;
  body = body.substr(semi + 1);
  const bool empty = body.empty() || body[0] == '\a' || body[0] == kEsc;
  return empty ? Link::kClose : Link::kOpen;
}

// One piece of a line: an escape sequence (no cells) or a cluster.
struct Token {
  std::string_view bytes;
  int width = 0;
  bool escape = false;
  bool blank = false;
};

// A line feed is a cluster of its own, or the end of a CR LF cluster.
bool IsLineFeed(const Token& t) {
  return !t.escape && t.bytes.ends_with('\n');
}

// Calls `f` with every token of `s`, line feeds included as clusters of width 0.
template <typename F>
void ForEachToken(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == kEsc) {
      const std::size_t len = EscapeLength(s.substr(i));
      f(Token{s.substr(i, len), 0, true, false});
      i += len;
      continue;
    }
    const std::size_t end = NextCluster(s, i);
    const std::string_view cluster = s.substr(i, end - i);
    f(Token{cluster, ClusterWidth(cluster), false, cluster == " "});
    i = end;
  }
}

// Builds wrapped rows and carries the SGR state across each break.
class Rows {
 public:
  explicit Rows(int width) : width_(std::max(1, width)) {}

  int width() const { return width_; }
  int used() const { return used_; }

  void Escape(std::string_view esc) {
    row_ += esc;
    if (IsSGRReset(esc)) {
      active_.clear();
    } else if (IsSGR(esc)) {
      active_ += esc;
    }
  }
  void Cluster(std::string_view text, int w) {
    if (used_ > 0 && used_ + w > width_) Break();
    row_ += text;
    used_ += w;
  }
  void Put(const Token& t) {
    if (t.escape) {
      Escape(t.bytes);
    } else {
      Cluster(t.bytes, t.width);
    }
  }
  void Break() {
    if (!active_.empty()) row_ += kReset;
    rows_.push_back(std::move(row_));
    row_ = active_;
    used_ = 0;
  }
  std::vector<std::string> Finish() && {
    rows_.push_back(std::move(row_));
    return std::move(rows_);
  }

 private:
  int width_;
  int used_ = 0;
  std::string row_;
  std::string active_;  // the SGR sequences in force, replayed after a break
  std::vector<std::string> rows_;
};

}  // namespace

std::vector<Grapheme> Graphemes(std::string_view s) {
  std::vector<Grapheme> out;
  for (std::size_t i = 0; i < s.size();) {
    out.push_back(GraphemeAt(s, i));
    i += out.back().text.size();
  }
  return out;
}

Grapheme GraphemeAt(std::string_view s, std::size_t pos) {
  bool plain_wide = false;
  const std::string_view cluster = s.substr(pos, NextCluster(s, pos, &plain_wide) - pos);
  return Grapheme{cluster, pos, plain_wide ? 2 : ClusterWidth(cluster)};
}

int RuneWidth(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return 0;
  if (r < 0x7F) return 1;
  if (r == 0x200D || (r >= 0xFE00 && r <= 0xFE0F) || (r >= 0xE0100 && r <= 0xE01EF)) return 0;
  return std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(r)));
}

int ClusterWidth(std::string_view cluster) {
  if (cluster.size() == 1) {
    const auto c = static_cast<unsigned char>(cluster[0]);
    return IsAscii(c) ? RuneWidth(c) : 1;
  }
  if (cluster.size() == 3) {
    const DecodedRune d = DecodeRune(cluster);
    if (d.width == 3 && IsPlainWide(d.rune)) return 2;
  }
  int width = 0;
  bool width_set = false;
  bool first_pictographic = false;
  bool vs16 = false;
  bool zwj = false;
  int regional = 0;
  for (std::size_t i = 0; i < cluster.size();) {
    const DecodedRune d = DecodeRune(cluster.substr(i));
    i += d.width;
    if (IsInvalid(d)) return 1;
    if (i == d.width) first_pictographic = IsExtendedPictographic(d.rune);
    if (d.rune == 0xFE0F) vs16 = true;
    if (d.rune == 0x200D) zwj = true;
    if (IsRegionalIndicator(d.rune)) ++regional;
    if (!width_set) {
      width = RuneWidth(d.rune);
      width_set = width > 0;
    }
  }
  if (regional >= 2 || (width_set && vs16) || (zwj && first_pictographic)) return 2;
  return width;
}

std::size_t EscapeLength(std::string_view s) {
  const std::size_t n = s.size();
  if (n < 2) return n;
  const char kind = s[1];
  if (kind == '[') {
    std::size_t i = 2;
    while (i < n && s[i] >= 0x20 && s[i] <= 0x3F) ++i;
    while (i < n && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
    if (i < n && s[i] >= 0x40 && s[i] <= 0x7E) return i + 1;
    return i;
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    for (std::size_t i = 2; i < n; ++i) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == kEsc && i + 1 < n && s[i + 1] == '\\') return i + 2;
    }
    return n;
  }
  std::size_t i = 1;
  while (i < n && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
  if (i < n && s[i] >= 0x30 && s[i] <= 0x7E) return i + 1;
  return std::max<std::size_t>(i, 1);
}

namespace {

// The width of the widest line, or the first width found above `limit`.
int widthUpTo(std::string_view s, int limit) {
  int best = 0;
  int cur = 0;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && (i + 1 == n || IsAscii(static_cast<unsigned char>(s[i + 1])))) {
      if (++cur > limit) return cur;
      ++i;
    } else if (c == '\n') {
      best = std::max(best, cur);
      cur = 0;
      ++i;
    } else if (c == kEsc) {
      i += EscapeLength(s.substr(i));
    } else {
      bool plain_wide = false;
      const std::size_t end = NextCluster(s, i, &plain_wide);
      cur += plain_wide ? 2 : ClusterWidth(s.substr(i, end - i));
      if (cur > limit) return cur;
      i = end;
    }
  }
  return std::max(best, cur);
}

}  // namespace

int Width(std::string_view s) {
  return widthUpTo(s, std::numeric_limits<int>::max());
}

bool FitsWidth(std::string_view s, int width) {
  return widthUpTo(s, width) <= width;
}

std::string Strip(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t next = s.find(kEsc, i);
    if (next == std::string_view::npos) {
      out += s.substr(i);
      break;
    }
    out += s.substr(i, next - i);
    i = next + EscapeLength(s.substr(next));
  }
  return out;
}

std::string Truncate(std::string_view s, int width, std::string_view tail) {
  width = std::max(0, width);
  const int tail_width = Width(tail);
  const int budget = std::max(0, width - tail_width);
  // One pass finds the cut (the first cluster past the budget) and whether
  // the whole line fits after all; everything before the cut is kept as is.
  std::size_t cut = std::string_view::npos;
  bool styled = false;
  bool linked = false;
  int used = 0;
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n && used <= width;) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == kEsc) {
      const std::string_view esc = s.substr(i, EscapeLength(s.substr(i)));
      if (cut == std::string_view::npos) {
        if (IsSGRReset(esc)) {
          styled = false;
        } else if (IsSGR(esc)) {
          styled = true;
        } else if (const Link l = HyperlinkOf(esc); l != Link::kNone) {
          linked = l == Link::kOpen;
        }
      }
      i += esc.size();
      continue;
    }
    std::size_t end = i + 1;
    int w = 1;
    if (c < 0x20 || c >= 0x7F || (i + 1 < n && !IsAscii(static_cast<unsigned char>(s[i + 1])))) {
      end = NextCluster(s, i);
      w = ClusterWidth(s.substr(i, end - i));
    }
    if (cut == std::string_view::npos && used + w > budget) cut = i;
    used += w;
    i = end;
  }
  if (used <= width) return std::string(s);
  if (tail_width > width) return Truncate(tail, width, "");
  std::string out(s.substr(0, cut));
  if (styled) out += kReset;
  if (linked) out += kCloseLink;
  out += tail;
  return out;
}

std::vector<std::string> WrapHard(std::string_view s, int width) {
  Rows rows(width);
  ForEachToken(s, [&](const Token& t) {
    if (IsLineFeed(t)) {
      rows.Break();
    } else {
      rows.Put(t);
    }
  });
  return std::move(rows).Finish();
}

std::vector<std::string> WrapWords(std::string_view s, int width) {
  Rows rows(width);
  std::vector<Token> blanks;  // blanks before the pending word
  std::vector<Token> word;    // the pending word with the escapes inside it
  int blanks_width = 0;
  int word_width = 0;
  auto flush_word = [&] {
    if (word.empty()) return;
    if (rows.used() > 0 && rows.used() + blanks_width + word_width > rows.width()) {
      rows.Break();  // the blanks at the break are dropped
    } else {
      for (const Token& t : blanks) rows.Put(t);
    }
    for (const Token& t : word) rows.Put(t);
    blanks.clear();
    word.clear();
    blanks_width = word_width = 0;
  };
  auto end_line = [&] {
    flush_word();
    // Trailing blanks stay while they fit; they never open a row of their own.
    for (const Token& t : blanks) {
      if (rows.used() + t.width <= rows.width()) rows.Put(t);
    }
    blanks.clear();
    blanks_width = 0;
  };
  ForEachToken(s, [&](const Token& t) {
    if (IsLineFeed(t)) {
      end_line();
      rows.Break();
    } else if (t.blank) {
      flush_word();
      blanks.push_back(t);
      blanks_width += t.width;
    } else if (!t.escape && isCJKRune(DecodeRune(t.bytes).rune)) {
      // A line may break on either side of a CJK character, as
      // graphemeWordWrap breaks it.
      if (word_width > 0) flush_word();
      word.push_back(t);
      word_width += t.width;
      flush_word();
    } else {
      word.push_back(t);
      word_width += t.width;
    }
  });
  end_line();
  return std::move(rows).Finish();
}

}  // namespace nuvrel::base::term
