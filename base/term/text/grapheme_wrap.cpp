/*
 * Splits UTF-8 lines into grapheme clusters and uses them to cut text by display column, hard-wrap
 * it at a cell width, or word-wrap it. wrapTokens walks the clusters once, summing widths as it
 * goes. It ends a token after the first white-space cluster that follows a word and gives each CJK
 * cluster a token of its own. graphemeWordWrap packs those tokens into lines and hands any token
 * wider than a whole line to graphemeHardWrap. Every cluster walk goes through nextGrapheme.
 */
#include "base/term/text/grapheme_wrap.h"

#include <algorithm>
#include <iterator>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "base/text/utf8.h"

namespace nuvrel::base::term {
namespace {

// Bounds are inclusive, and isCJKRune's binary search needs the table sorted by `first` with no
// overlaps.
struct RuneRange {
  char32_t first, last;
};

// Han, Hiragana, Katakana and Hangul of Unicode 15.0 (Scripts.txt), merged
// with U+3000-303F, U+FF01-FF60 and U+FFE0-FFE6, adjacent ranges joined.
constexpr RuneRange kCJKRanges[] = {
    {0x1100, 0x11FF},   {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},
    {0x3000, 0x303F},   {0x3041, 0x3096},   {0x309D, 0x309F},   {0x30A1, 0x30FA},
    {0x30FD, 0x30FF},   {0x3131, 0x318E},   {0x31F0, 0x321E},   {0x3260, 0x327E},
    {0x32D0, 0x32FE},   {0x3300, 0x3357},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA960, 0xA97C},   {0xAC00, 0xD7A3},   {0xD7B0, 0xD7C6},   {0xD7CB, 0xD7FB},
    {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},   {0xFF01, 0xFF60},   {0xFF66, 0xFF6F},
    {0xFF71, 0xFF9D},   {0xFFA0, 0xFFBE},   {0xFFC2, 0xFFC7},   {0xFFCA, 0xFFCF},
    {0xFFD2, 0xFFD7},   {0xFFDA, 0xFFDC},   {0xFFE0, 0xFFE6},   {0x16FE2, 0x16FE3},
    {0x16FF0, 0x16FF1}, {0x1AFF0, 0x1AFF3}, {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE},
    {0x1B000, 0x1B122}, {0x1B132, 0x1B132}, {0x1B150, 0x1B152}, {0x1B155, 0x1B155},
    {0x1B164, 0x1B167}, {0x1F200, 0x1F200}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B739},
    {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D},
    {0x30000, 0x3134A}, {0x31350, 0x323AF},
};

// GraphemeAt with printable ASCII followed by ASCII (its own cluster, one
// cell) decided inline: most text is ASCII and the walks here are hot.
Grapheme nextGrapheme(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The next byte must be ASCII too, because a following non-ASCII byte may be a combining mark
  // that joins this cluster; "e" followed by U+0301 goes to GraphemeAt.
  if (b >= 0x20 && b < 0x7F && (i + 1 == s.size() || static_cast<unsigned char>(s[i + 1]) < 0x80)) {
    return Grapheme{s.substr(i, 1), i, 1};
  }
  return GraphemeAt(s, i);
}

bool isSpaceRune(char32_t r) {
  // ASCII white space is the space and the bytes tab through carriage return (0x09 to 0x0D).
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return IsSpace(r);
}

// The first rune of a cluster. A cluster of several bytes starts with a
// valid rune (an invalid byte is a cluster of its own), so the common
// three-byte form is read inline.
char32_t firstRune(std::string_view cluster) {
  const auto b = static_cast<unsigned char>(cluster[0]);
  if (b < 0x80) return b;
  // A lead byte 1110xxxx gives four bits and each continuation byte gives six; E4 B8 80 yields
  // 0x4000 | 0xE00 | 0 = 0x4E00.
  if ((b & 0xF0) == 0xE0 && cluster.size() >= 3) {
    return (char32_t{b & 0x0Fu} << 12) | (char32_t{cluster[1] & 0x3Fu} << 6) |
           char32_t{cluster[2] & 0x3Fu};
  }
  return DecodeRune(cluster).rune;
}

// Only spaces are trimmed, not tabs: it is used on line ends.
std::string_view trimRightSpaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string_view trimLeftBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// A wrap token with its display width, and that width without its trailing
// spaces, summed from its clusters while splitting. A token holding an escape
// sequence or a line feed is measured by Width, which reads those.
struct WrapToken {
  std::string_view text;
  int width = 0;
  int trimmed_width = 0;
};

std::vector<WrapToken> wrapTokens(std::string_view s) {
  std::vector<WrapToken> tokens;
  tokens.reserve(s.size() / 4 + 1);  // about one token per word
  std::size_t begin = 0;             // start of the pending token
  // `width` sums the pending token's clusters; `trailing` is the width of the run of plain spaces
  // at its end, reset by any other cluster.
  int width = 0, trailing = 0;
  // `special` marks an escape or a line feed so that emit measures again with Width; `in_word`
  // says whether a non-space cluster has been seen since the last cut.
  bool special = false, in_word = false;
  const auto emit = [&](std::size_t end) {
    // For "ab " width is 3 and trailing is 1, so trimmed_width is 2.
    WrapToken t{s.substr(begin, end - begin), width, width - trailing};
    if (special) {
      t.width = Width(t.text);
      t.trimmed_width = Width(trimRightSpaces(t.text));
    }
    tokens.push_back(t);
    begin = end;
    width = trailing = 0;
    special = false;
  };
  for (std::size_t i = 0; i < s.size();) {
    const Grapheme g = nextGrapheme(s, i);
    i += g.text.size();
    const char32_t first = firstRune(g.text);
    const std::size_t end = g.offset + g.text.size();
    // Pending text before the CJK cluster is flushed first; width is then set rather than added
    // because emit has just reset it.
    if (isCJKRune(first)) {
      if (g.offset > begin) emit(g.offset);
      in_word = false;
      width = g.width;
      emit(end);
      continue;
    }
    width += g.width;
    // Only a plain " " cluster counts as trailing; a tab resets the run to 0.
    trailing = g.text == " " ? trailing + g.width : 0;
    special = special || first == 0x1B || g.text.back() == '\n';
    // Only the first white-space cluster after a word ends the token; further white space leads
    // the next one, so "ab  cd" gives "ab " and " cd".
    if (isSpaceRune(first)) {
      if (in_word) {
        emit(end);
        in_word = false;
      }
    } else {
      in_word = true;
    }
  }
  if (begin < s.size()) emit(s.size());
  return tokens;
}

}  // namespace

bool isCJKRune(char32_t r) {
  // Most text is below the first range and is rejected without a search.
  if (r < kCJKRanges[0].first) return false;
  // The first range starting above `r` is found; the range before it is the only one that can hold
  // `r`.
  const auto it =
      std::upper_bound(std::begin(kCJKRanges), std::end(kCJKRanges), r,
                       [](char32_t v, const RuneRange& range) { return v < range.first; });
  return it != std::begin(kCJKRanges) && r <= std::prev(it)->last;
}

std::string graphemeSlice(std::string_view s, int start, int end) {
  start = std::max(start, 0);
  end = std::max(end, start);
  std::string out;
  if (s.empty() || start == end) return out;
  int col = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Grapheme g = nextGrapheme(s, i);
    i += g.text.size();
    // A zero-width cluster is dropped even inside the range, and it does not move the column.
    if (g.width == 0) continue;
    if (col >= end) break;
    // A cluster is kept by its starting column; for "a漢b", slice(1,2) gives "漢", and slice(2,3)
    // gives "" because 漢 starts at 1 and b at 3.
    if (col >= start) out.append(g.text);
    col += g.width;
  }
  return out;
}

std::vector<std::string> graphemeHardWrap(std::string_view s, int width) {
  if (width <= 0 || s.empty() || FitsWidth(s, width)) return {std::string(s)};
  std::vector<std::string> pieces;
  std::string piece;
  int piece_width = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Grapheme g = nextGrapheme(s, i);
    i += g.text.size();
    // `piece_width > 0` keeps an over-wide cluster from leaving an empty piece; at width 3, "ab漢c"
    // gives "ab" and "漢c".
    if (g.width > 0 && piece_width > 0 && piece_width + g.width > width) {
      pieces.push_back(std::move(piece));
      piece.clear();
      piece_width = 0;
    }
    piece.append(g.text);
    piece_width += g.width;
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  if (pieces.empty()) pieces.emplace_back();
  return pieces;
}

std::vector<std::string> splitGraphemeClusters(std::string_view s) {
  std::vector<std::string> out;
  out.reserve(s.size());
  for (const Grapheme& g : Graphemes(s)) out.emplace_back(g.text);
  return out;
}

std::vector<std::string> splitWrapTokens(std::string_view s) {
  std::vector<std::string> out;
  for (const WrapToken& t : wrapTokens(s)) out.emplace_back(t.text);
  return out;
}

std::vector<std::string> graphemeWordWrap(std::string_view s, int width) {
  if (width <= 0 || s.empty() || FitsWidth(s, width)) return {std::string(s)};
  const std::vector<WrapToken> tokens = wrapTokens(s);
  if (tokens.empty()) return {std::string(s)};
  std::vector<std::string> lines;
  std::string line;
  int line_width = 0;
  for (const WrapToken& t : tokens) {
    std::string_view token = t.text;
    int w = t.width;
    // Zero-width tokens join the current line without adding to its width.
    if (w == 0) {
      line.append(token);  // zero-width material such as an escape sequence
      continue;
    }
    if (line_width == 0 && IsBlank(token)) continue;
    // The trimmed width is used because trailing spaces are cut at a line end; at width 5, "ab "
    // (3) plus "cd " (2) fits, and "ab cd " later trims to 5 cells.
    if (line_width > 0 && line_width + t.trimmed_width > width) {
      lines.emplace_back(trimRightSpaces(line));
      line.clear();
      line_width = 0;
      // A wrapped line drops the token's leading spaces and tabs and measures it again; an
      // all-blank token vanishes.
      token = trimLeftBlanks(token);
      if (token.empty()) continue;
      w = Width(token);
    }
    // When the line already holds text, the check above has passed, so only the token's trailing
    // spaces can go past `width`.
    if (w <= width || line_width > 0) {
      line.append(token);
      line_width += w;
      continue;
    }
    // All pieces but the last become lines; the last stays open so that following tokens can join
    // it.
    std::vector<std::string> pieces = graphemeHardWrap(token, width);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) lines.push_back(std::move(pieces[i]));
    line = std::move(pieces.back());
    line_width = Width(line);
  }
  if (!line.empty()) {
    // An all-space last line is dropped unless it would be the only line.
    std::string last(trimRightSpaces(line));
    if (!last.empty() || lines.empty()) lines.push_back(std::move(last));
  }
  if (lines.empty()) lines.emplace_back();
  return lines;
}

}  // namespace nuvrel::base::term
