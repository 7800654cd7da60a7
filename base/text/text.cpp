/*
 * Implements the string helpers declared in text.h on top of the UTF-8 decoder from utf8.h and
 * utf8proc's case tables. Most functions walk the input one rune at a time with DecodeRune and
 * advance by the width it returns. An invalid byte decodes as kRuneError with width 1, and is
 * either copied through unchanged or treated as a rune that is not white space and is not in any
 * cutset. Case mapping has an ASCII path that rewrites bytes directly and a general path that maps
 * each rune and encodes it again. Comparisons that ignore case go rune by rune through FoldPrefix,
 * and the three name-list normalizers share one template that trims, transforms and drops
 * duplicates by a key.
 */
#include "base/text/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "base/text/utf8.h"

namespace nuvrel::base {
namespace {

// ToLower and ToUpper use this to choose the byte-by-byte path, so one non-ASCII byte anywhere
// sends the whole string through MapRunes.
bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char32_t LowerRune(char32_t r) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t UpperRune(char32_t r) {
  // U+00DF has no simple upper-case mapping; Go leaves it as it is.
  if (r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

// Equal under simple case folding. Dotted capital I and dotless small i map to
// ASCII letters but fold only to themselves.
bool FoldEqual(char32_t a, char32_t b) {
  // ASCII pairs only lower A-Z by adding 32. Other runes are equal if their upper forms match,
  // their lower forms match, or the lower forms of their upper forms match, so pairs that meet
  // through only one mapping still compare equal; final sigma and capital sigma, for example,
  // share an upper form.
  if (a == b) return true;
  if (a < 0x80 && b < 0x80) {
    auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    return lower(a) == lower(b);
  }
  if (a == 0x130 || a == 0x131 || b == 0x130 || b == 0x131) return false;
  const auto ua = utf8proc_toupper(static_cast<utf8proc_int32_t>(a));
  const auto ub = utf8proc_toupper(static_cast<utf8proc_int32_t>(b));
  return ua == ub ||
         utf8proc_tolower(static_cast<utf8proc_int32_t>(a)) ==
             utf8proc_tolower(static_cast<utf8proc_int32_t>(b)) ||
         utf8proc_tolower(ua) == utf8proc_tolower(ub);
}

// Output length can differ from input length, because a mapping may change the encoded width (a
// two-byte capital can lower to one byte), so reserve is only a hint. Only a width-1 kRuneError
// counts as an invalid byte; a rune that really is the error rune has a larger width and is mapped
// like any other.
template <typename MapRune>
std::string MapRunes(std::string_view s, MapRune map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.width == 1 && d.rune == kRuneError) {
      out += s[i];  // invalid byte, kept as it is
    } else {
      AppendRune(out, map(d.rune));
    }
    i += d.width;
  }
  return out;
}

// Length of the prefix of `s` that matches all of `prefix` under folding, or
// npos when `s` does not start with it.
std::size_t FoldPrefix(std::string_view s, std::string_view prefix) {
  // i walks s and j walks prefix separately, because matching runes can have different encoded
  // widths (the Kelvin sign against "k"). The result is therefore a byte count in s, not in
  // prefix. An empty prefix gives 0.
  std::size_t i = 0;
  for (std::size_t j = 0; j < prefix.size();) {
    if (i >= s.size()) return std::string_view::npos;
    const DecodedRune a = DecodeRune(s.substr(i));
    const DecodedRune b = DecodeRune(prefix.substr(j));
    if (!FoldEqual(a.rune, b.rune)) return std::string_view::npos;
    i += a.width;
    j += b.width;
  }
  return i;
}

// Used to decode a cutset, so that membership is tested by whole runes: a multi-byte rune in the
// cutset does not match a rune that only shares its lead byte.
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    out.push_back(d.rune);
    i += d.width;
  }
  return out;
}

// `transform` gives what is kept of a trimmed name, `key` what duplicates are
// compared by.
template <typename Transform, typename Key>
std::vector<std::string> Normalize(const std::vector<std::string>& names, Transform transform,
                                   Key key) {
  // seen holds keys while out holds the transformed names. insert(...).second is false for a
  // repeated key, so the first occurrence wins. Example: NormalizeNamesFold on " Fast", "fast"
  // keys both as "fast" and keeps "Fast".
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& name : names) {
    std::string n = transform(TrimSpace(name));
    if (n.empty() || !seen.insert(key(n)).second) continue;
    out.push_back(std::move(n));
  }
  return out;
}

// The identity function, passed where the name needs no transform or serves as its own key.
std::string Same(std::string s) {
  return s;
}

}  // namespace

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 through U+200A are spaces, but U+200B just past the range is not.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// An invalid byte decodes as kRuneError, which is not white space, so trimming stops at it.
std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  return s;
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    // The last rune starts at most three continuation bytes back; bytes that
    // do not form one read as one invalid rune each, which is no space.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const DecodedRune d = DecodeRune(s.substr(start));
    // The decoded rune must end exactly at the end of s. Example: for "x\x80 ", the space is
    // removed first; next, the stray continuation byte makes start step back to 'x', which decodes
    // with width 1, and 0 + 1 != 2, so trimming stops and "x\x80" is kept.
    if (start + d.width != s.size() || !IsSpace(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

std::string TrimSpace(std::string_view s) {
  // Only the ends are decoded: trimming a long text costs its blanks and
  // one copy, however long the text is.
  return std::string(TrimRightSpace(TrimLeftSpace(s)));
}

// kept is a view into s, so its offset comes from pointer subtraction. The tail is erased first so
// that start still indexes the head. When nothing was trimmed, s is left untouched, and an
// all-blank string is cleared directly.
void TrimSpaceInPlace(std::string& s) {
  const std::string_view kept = TrimRightSpace(TrimLeftSpace(s));
  if (kept.size() == s.size()) return;
  if (kept.empty()) {
    s.clear();
    return;
  }
  const auto start = static_cast<std::size_t>(kept.data() - s.data());
  s.erase(start + kept.size());
  s.erase(0, start);
}

// Invalid bytes are not white space, so " \xff " is not blank. An empty string is blank.
bool IsBlank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (!IsSpace(d.rune)) return false;
    i += d.width;
  }
  return true;
}

// end marks the byte just past the last rune that is not in the cutset, so a string made only of
// cutset runes ends with end 0 and comes back empty. Example: for "//a//b///", the last kept rune
// is 'b' at index 5, so end is 6.
std::string TrimRight(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return std::string(s);
  const std::vector<char32_t> cut = Runes(cutset);
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (std::find(cut.begin(), cut.end(), d.rune) == cut.end()) end = i + d.width;
    i += d.width;
  }
  return std::string(s.substr(0, end));
}

// A single forward pass: start is set at the first rune outside the cutset and end just past the
// last one. If no rune survives, start stays at s.size() and end at 0, so the result is empty.
// Example: "xxaxbxx" gives start 2 and end 5, which is "axb".
std::string Trim(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return std::string(s);
  const std::vector<char32_t> cut = Runes(cutset);
  auto in_cutset = [&](char32_t r) { return std::find(cut.begin(), cut.end(), r) != cut.end(); };
  std::size_t start = s.size();
  std::size_t end = 0;
  bool leading = true;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (!in_cutset(d.rune)) {
      if (leading) start = i;
      leading = false;
      end = i + d.width;
    }
    i += d.width;
  }
  return start < end ? std::string(s.substr(start, end - start)) : std::string();
}

std::string TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return std::string(s);
}

std::string TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return std::string(s);
}

// A bare prefix returns 0 without parsing. from_chars accepts only unsigned decimal digits, so a
// sign is rejected, and ptr != last rejects trailing characters. Overflow sets an error code and
// also gives 0, so 0 cannot tell "task-0" apart from a failure.
std::uint64_t CounterOf(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix) || id.size() == prefix.size()) return 0;
  std::uint64_t n = 0;
  const char* last = id.data() + id.size();
  auto [ptr, ec] = std::from_chars(id.data() + prefix.size(), last, n);
  if (ec != std::errc() || ptr != last) return 0;
  return n;
}

std::string ToLower(std::string_view s) {
  if (IsAscii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  return MapRunes(s, LowerRune);
}

std::string ToUpper(std::string_view s) {
  if (IsAscii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
  }
  return MapRunes(s, UpperRune);
}

// FoldPrefix fails unless all of b is consumed, and n == a.size() requires all of a to be
// consumed, so both strings must match to their ends. For "a" against "ab", a runs out first and
// the result is npos.
bool EqualFold(std::string_view a, std::string_view b) {
  const std::size_t n = FoldPrefix(a, b);
  return n != std::string_view::npos && n == a.size();
}

// Tries FoldPrefix at each rune boundary of s. An empty sub matches even in an empty s.
bool ContainsFold(std::string_view s, std::string_view sub) {
  if (sub.empty()) return true;
  for (std::size_t i = 0; i < s.size(); i += DecodeRune(s.substr(i)).width) {
    if (FoldPrefix(s.substr(i), sub) != std::string_view::npos) return true;
  }
  return false;
}

// An empty sep emits each decoded sequence on its own, an invalid byte included, and gives no
// elements for "". A non-empty sep always yields at least one element: each match emits the text
// before it, and the piece after the last match is added after the loop. Example: ",a," gives "",
// "a", "".
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t w = DecodeRune(s.substr(i)).width;
      out.emplace_back(s.substr(i, w));
      i += w;
    }
    return out;
  }
  std::size_t start = 0;
  for (std::size_t pos; (pos = s.find(sep, start)) != std::string_view::npos;
       start = pos + sep.size()) {
    out.emplace_back(s.substr(start, pos - start));
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // npos means the scan is outside a field. A field still open at the end is emitted after the
  // loop.
  std::size_t field_start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (IsSpace(d.rune)) {
      if (field_start != std::string_view::npos) {
        out.emplace_back(s.substr(field_start, i - field_start));
        field_start = std::string_view::npos;
      }
    } else if (field_start == std::string_view::npos) {
      field_start = i;
    }
    i += d.width;
  }
  if (field_start != std::string_view::npos) out.emplace_back(s.substr(field_start));
  return out;
}

std::string Join(const std::vector<std::string>& elems, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out += sep;
    out += elems[i];
  }
  return out;
}

// An empty old puts repl before each rune and once more at the end, so "" becomes repl. Otherwise
// matches are taken left to right without overlap: "aaa" with "aa" becomes "ba".
std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view repl) {
  std::string out;
  if (old.empty()) {
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t w = DecodeRune(s.substr(i)).width;
      out += repl;
      out += s.substr(i, w);
      i += w;
    }
    out += repl;
    return out;
  }
  std::size_t start = 0;
  for (std::size_t pos; (pos = s.find(old, start)) != std::string_view::npos;
       start = pos + old.size()) {
    out += s.substr(start, pos - start);
    out += repl;
  }
  out += s.substr(start);
  return out;
}

std::vector<std::string> NormalizeNames(const std::vector<std::string>& names) {
  return Normalize(names, Same, Same);
}

// The name is lower-cased before the duplicate check, so both the kept spelling and the key are
// lower case.
std::vector<std::string> NormalizeNamesLower(const std::vector<std::string>& names) {
  return Normalize(names, ToLower, Same);
}

// The key is ToLower of the name, not a FoldEqual comparison, and the first original spelling is
// kept.
std::vector<std::string> NormalizeNamesFold(const std::vector<std::string>& names) {
  return Normalize(names, Same, ToLower);
}

}  // namespace nuvrel::base
