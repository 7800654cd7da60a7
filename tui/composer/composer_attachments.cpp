/*
 * Keeps attachment tokens, each a name with an offset counted in runes of the input text, in step
 * with that text. It converts between UTF-8 and rune strings, cleans and sorts token lists, and
 * renders the text with each token shown inline at its offset. Most functions first pass tokens
 * through cloneInputAttachments, which drops blank names, clamps negative offsets to zero and
 * stable-sorts by offset, so callers may hand in unordered lists. submissionInput trims the text
 * for sending and shifts offsets to match, and adjustAttachmentOffsetsForTextEdit moves offsets
 * after an edit found by diffing the old and new text.
 */
#include "tui/composer/composer_attachments.h"

#include <algorithm>

#include "base/text/text.h"
#include "base/text/utf8.h"

namespace nuvrel::tui::tuiapp {

namespace {

// An offset past the end attaches to the end of the text, and a negative one to its start.
std::int64_t clampOffset(std::int64_t o, std::size_t n) {
  return std::clamp<std::int64_t>(o, 0, static_cast<std::int64_t>(n));
}

bool isSpace(char32_t r) {
  return r == ' ' || r == '\t' || r == '\n' || r == '\r' || r == '\v' || r == '\f' || r == 0x85 ||
         r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

}  // namespace

// Looks only at runes before the cursor: true when the first non-space one is '/'; all spaces, or
// a cursor at or before that rune, gives false.
bool startsWithSlash(std::u32string_view runes, int cursor) {
  const auto end = static_cast<std::size_t>(std::max(cursor, 0));
  for (std::size_t i = 0; i < runes.size() && i < end; ++i) {
    if (!base::IsSpace(runes[i])) return runes[i] == U'/';
  }
  return false;
}

bool startsWithSlash(std::string_view text) {
  while (!text.empty()) {
    const auto d = base::DecodeRune(text);
    if (!base::IsSpace(d.rune)) return d.rune == U'/';
    // Advancing by at least one byte keeps the loop finite even if a decode reports zero width.
    text.remove_prefix(std::max<std::size_t>(d.width, 1));
  }
  return false;
}

std::u32string toRunes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    const auto d = base::DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(std::max<std::size_t>(d.width, 1));
  }
  return out;
}

std::string fromRunes(std::u32string_view r) {
  std::string out;
  for (const char32_t c : r) base::AppendRune(out, c);
  return out;
}

// Stable, so tokens sharing an offset keep their input order and are rendered in that order.
std::vector<inputAttachment> sortInputAttachments(std::vector<inputAttachment> tokens) {
  std::stable_sort(
      tokens.begin(), tokens.end(),
      [](const inputAttachment& a, const inputAttachment& b) { return a.Offset < b.Offset; });
  return tokens;
}

std::vector<inputAttachment> cloneInputAttachments(const std::vector<inputAttachment>& tokens) {
  std::vector<inputAttachment> out;
  for (const inputAttachment& t : tokens) {
    std::string name = base::TrimSpace(t.Name);
    if (name.empty()) continue;
    out.push_back({std::move(name), std::max<std::int64_t>(t.Offset, 0)});
  }
  return sortInputAttachments(std::move(out));
}

// The same cleaning as for input tokens, but the order is left as given.
std::vector<Attachment> cloneAttachments(const std::vector<Attachment>& list) {
  std::vector<Attachment> out;
  for (const Attachment& a : list) {
    std::string name = base::TrimSpace(a.Name);
    if (name.empty()) continue;
    out.push_back({std::move(name), std::max<std::int64_t>(a.Offset, 0)});
  }
  return out;
}

std::vector<std::string> attachmentNamesFromTokens(const std::vector<inputAttachment>& tokens) {
  std::vector<std::string> out;
  for (const inputAttachment& t : tokens) {
    if (std::string name = base::TrimSpace(t.Name); !name.empty()) out.push_back(std::move(name));
  }
  return out;
}

// Returns the display text and the cursor counted in display runes. Example: text "ab", cursor 1,
// token x at 1 gives "a[x] b" with the cursor at 5, past the token, since a cursor at a token's
// offset is placed after it.
std::pair<std::string, int> composeInputDisplay(std::string_view text, int cursorIn,
                                                const std::vector<inputAttachment>& tokens) {
  if (tokens.empty()) {
    const auto n = static_cast<int>(base::RuneCount(text));
    return {std::string(text), std::clamp(cursorIn, 0, n)};
  }
  const std::u32string runes = toRunes(text);
  const auto n = static_cast<std::int64_t>(runes.size());
  const std::int64_t cursor = std::clamp<std::int64_t>(cursorIn, 0, n);
  std::u32string out;
  std::int64_t s = 0;
  std::int64_t shown = -1;
  for (const inputAttachment& t : cloneInputAttachments(tokens)) {
    const std::int64_t o = clampOffset(t.Offset, runes.size());
    if (s < o) {
      // The cursor lies in this plain segment: its display position is where the segment starts in
      // out plus its distance from s.
      if (shown < 0 && o >= cursor) shown = static_cast<std::int64_t>(out.size()) + cursor - s;
      out.append(runes, static_cast<std::size_t>(s), static_cast<std::size_t>(o - s));
      s = o;
    }
    out += toRunes("[" + t.Name + "] ");
    if (cursor == o) shown = static_cast<std::int64_t>(out.size());
  }
  if (s < n) out.append(runes, static_cast<std::size_t>(s));
  // The cursor lies in the tail after the last token: "abc" with token x at 0 and cursor 2 gives
  // "[x] abc" and 7 - 3 + 2 = 6.
  if (shown < 0) shown = static_cast<std::int64_t>(out.size()) - (n - s) + (cursor - s);
  return {fromRunes(out), static_cast<int>(shown)};
}

// Joins trimmed segments with one space unless whitespace is already at the seam; blank segments
// add nothing.
void appendDisplaySegment(std::string& out, std::string_view segment) {
  const std::string seg = base::TrimSpace(segment);
  if (seg.empty()) return;
  if (!out.empty()) {
    const std::u32string last = toRunes(out);
    if (!isSpace(last.back()) && !isSpace(toRunes(seg).front())) out += ' ';
  }
  out += seg;
}

// Has no cursor, and the caller renders each token, e.g. with imageAttachmentToken, whose trailing
// space appendDisplaySegment trims away.
std::string composeDisplayWithToken(std::string_view text,
                                    const std::vector<inputAttachment>& tokens,
                                    const std::function<std::string(const std::string&)>& token) {
  const std::u32string runes = toRunes(text);
  std::string out;
  std::int64_t s = 0;
  for (const inputAttachment& t : cloneInputAttachments(tokens)) {
    const std::int64_t o = clampOffset(t.Offset, runes.size());
    if (s < o) {
      appendDisplaySegment(out, fromRunes(std::u32string_view(runes).substr(
                                    static_cast<std::size_t>(s), static_cast<std::size_t>(o - s))));
      s = o;
    }
    appendDisplaySegment(out, token(t.Name));
  }
  appendDisplaySegment(out,
                       fromRunes(std::u32string_view(runes).substr(static_cast<std::size_t>(s))));
  return base::TrimSpace(out);
}

std::string imageAttachmentToken(const std::string& name) {
  if (base::TrimSpace(name).empty()) return "";
  return "[image: " + name + "] ";
}

// Offsets inside the leading whitespace go to 0 and those in the trailing whitespace go to the
// end. Example: "  hi  " has a=2 and b=4, so offsets 1, 3 and 5 become 0, 1 and 2.
std::pair<std::string, std::vector<inputAttachment>> submissionInput(
    std::string_view text, const std::vector<inputAttachment>& tokens) {
  const std::u32string runes = toRunes(text);
  std::size_t a = 0;
  while (a < runes.size() && isSpace(runes[a])) ++a;
  std::size_t b = runes.size();
  while (b > a && isSpace(runes[b - 1])) --b;
  const auto len = static_cast<std::int64_t>(b - a);
  std::vector<inputAttachment> out;
  for (inputAttachment t : cloneInputAttachments(tokens)) {
    const auto A = static_cast<std::int64_t>(a), B = static_cast<std::int64_t>(b);
    t.Offset = t.Offset <= A ? 0 : (t.Offset < B ? t.Offset - A : len);
    t.Offset = std::clamp<std::int64_t>(t.Offset, 0, len);
    out.push_back(std::move(t));
  }
  return {fromRunes(std::u32string_view(runes).substr(a, b - a)), std::move(out)};
}

std::vector<Attachment> inputAttachmentsToSubmission(const std::vector<inputAttachment>& tokens) {
  std::vector<Attachment> out;
  for (const inputAttachment& t : cloneInputAttachments(tokens)) out.push_back({t.Name, t.Offset});
  return out;
}

std::vector<inputAttachment> attachmentsToInputAttachments(const std::vector<Attachment>& list) {
  std::vector<inputAttachment> out;
  for (const Attachment& a : cloneAttachments(list)) out.push_back({a.Name, a.Offset});
  return out;
}

// Strips the common prefix p and the common suffix. Offsets at or before p stay, those inside the
// replaced old span [p, e) move to p, and later ones shift by f - e. Example: "abc" to "abXc"
// gives p=2, e=2, f=3, so a token at 2 stays and one at 3 becomes 4.
std::vector<inputAttachment> adjustAttachmentOffsetsForTextEdit(
    const std::vector<inputAttachment>& tokens, std::string_view before, std::string_view after) {
  std::vector<inputAttachment> out = cloneInputAttachments(tokens);
  if (out.empty() || before == after) return out;
  const std::u32string o = toRunes(before), n = toRunes(after);
  std::size_t p = 0;
  while (p < o.size() && p < n.size() && o[p] == n[p]) ++p;
  std::size_t e = o.size(), f = n.size();
  // The suffix scan stops at p in both strings so prefix and suffix never overlap: "aa" to "aaa"
  // gives p=2, e=2, f=3.
  while (e > p && f > p && o[e - 1] == n[f - 1]) {
    --e;
    --f;
  }
  const auto P = static_cast<std::int64_t>(p), E = static_cast<std::int64_t>(e),
             F = static_cast<std::int64_t>(f);
  for (inputAttachment& t : out) {
    if (t.Offset <= P) continue;
    t.Offset = t.Offset < E ? P : t.Offset + (F - E);
    t.Offset = clampOffset(t.Offset, n.size());
  }
  return out;
}

}  // namespace nuvrel::tui::tuiapp
