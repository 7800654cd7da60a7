#include "tui/tuikit/sanitize.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/text/utf8.h"

namespace nuvrel::tui::tuikit {
namespace {

constexpr char kEsc = 0x1b;
constexpr char kBel = 0x07;

// Compiled once, read-only afterwards: safe to share between threads. Bytes,
// not UTF-8, so that any input matches; the negated class also takes line
// feeds (never_nl stays off).
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}
const RE2& osc8WithTarget() {
  static const RE2 re("(?:\\x1b)?]8;;[^\\x07]*\\x07", byteOptions());
  return re;
}
const RE2& osc8Empty() {
  static const RE2 re("(?:\\x1b)?]8;;\\x07", byteOptions());
  return re;
}

}  // namespace

std::size_t skipANSISequence(std::string_view text, std::size_t p) {
  if (p + 1 >= text.size()) return std::min(p + 1, text.size());
  const auto c = static_cast<unsigned char>(text[p + 1]);
  if (c == '[') {
    for (std::size_t i = p + 2; i < text.size(); ++i) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b >= 0x40 && b <= 0x7e) return i + 1;
    }
    return text.size();
  }
  // OSC, and the device control, start, privacy and application strings
  // (DECRQSS and the like) run to BEL or ST.
  if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
    for (std::size_t i = p + 2; i < text.size(); ++i) {
      if (text[i] == kBel) return i + 1;
      if (text[i] == kEsc && i + 1 < text.size() && text[i + 1] == '\\') return i + 2;
    }
    return text.size();
  }
  if (c < 0x80) return p + 2;
  return p + 1;
}

namespace {

std::string sanitize(std::string_view text, bool keepCR) {
  std::string out;
  if (text.empty()) return out;
  out.reserve(text.size());
  std::size_t line_start = 0;  // in `out`, just after the last line feed
  bool overwrite = false;      // a lone CR was seen on this line
  // Text after a lone CR replaces the line written so far.
  const auto beginText = [&] {
    if (overwrite) {
      out.resize(line_start);
      overwrite = false;
    }
  };
  const auto newline = [&] {
    out.push_back('\n');
    line_start = out.size();
    overwrite = false;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == 0x1b) {
      i = skipANSISequence(text, i);
    } else if (b == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        newline();
        i += 2;
      } else {
        if (keepCR) {
          out.push_back('\r');
        } else {
          overwrite = true;
        }
        ++i;
      }
    } else if (b == '\n') {
      newline();
      ++i;
    } else if (b == '\t') {
      beginText();
      out.append(4, ' ');
      ++i;
    } else if (b < 0x20 || b == 0x7f) {
      ++i;
    } else if (b < 0x80) {
      beginText();
      out.push_back(static_cast<char>(b));
      ++i;
    } else {
      const auto [rune, width] = base::DecodeRune(text.substr(i));
      const bool valid = rune != base::kRuneError || width == 3;
      // C1 controls: terminals that honour 8-bit controls would start a
      // sequence at U+009B or U+009D.
      if (valid && !(rune >= 0x80 && rune <= 0x9f)) {
        beginText();
        out.append(text.substr(i, width));
        i += width;
      } else {
        i += valid ? width : 1;
      }
    }
  }
  return out;
}

}  // namespace

namespace {

// The visible form of the control or stray byte at `text[i]` and its length
// in bytes; an empty form for a character that shows as it is.
std::pair<std::string, std::size_t> controlAt(std::string_view text, std::size_t i) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [](unsigned v) {
    return std::string("\\x") + kHex[(v >> 4) & 15] + kHex[v & 15];
  };
  // "<U+202E>": four hex digits at least, upper case as Unicode writes them.
  const auto codePoint = [](unsigned v) {
    static constexpr char kUpper[] = "0123456789ABCDEF";
    std::string digits;
    for (; v != 0 || digits.size() < 4; v >>= 4) digits.insert(digits.begin(), kUpper[v & 15]);
    return "<U+" + digits + ">";
  };
  const auto b = static_cast<unsigned char>(text[i]);
  if (b == '\n') return {"", 1};
  if (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n') return {"", 1};
  if (b == '\t') return {"    ", 1};
  if (b == static_cast<unsigned char>(kEsc)) return {"\u241b", 1};
  if (b == static_cast<unsigned char>(kBel)) return {"\u2407", 1};
  if (b < 0x20) return {std::string{'^', static_cast<char>(b + 0x40)}, 1};
  if (b == 0x7f) return {"^?", 1};
  if (b < 0x80) return {"", 1};
  const auto [rune, width] = base::DecodeRune(text.substr(i));
  if (rune == base::kRuneError && width != 3) return {hex(b), 1};
  if (rune >= 0x80 && rune <= 0x9f) return {hex(static_cast<unsigned>(rune)), width};
  // Format characters draw nothing or reorder what follows them (U+202E,
  // U+2066, U+200B, U+FEFF): the shell still reads them where they stand.
  if (utf8proc_category(static_cast<utf8proc_int32_t>(rune)) == UTF8PROC_CATEGORY_CF) {
    return {codePoint(static_cast<unsigned>(rune)), width};
  }
  return {"", width};
}

}  // namespace

std::string ShowControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [shown, width] = controlAt(text, i);
    if (shown.empty()) {
      // A CR before a line feed goes with it.
      if (text[i] != '\r') out.append(text.substr(i, width));
    } else {
      out += shown;
    }
    i += width;
  }
  return out;
}

bool HasControlCharacters(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto [shown, width] = controlAt(text, i);
    if (!shown.empty() && text[i] != '\t') return true;
    i += width;
  }
  return false;
}

std::string SanitizeLogText(std::string_view text) {
  return sanitize(text, false);
}

std::string SanitizeLogTextKeepCR(std::string_view text) {
  return sanitize(text, true);
}

std::string LinkifyText(std::string_view text) {
  return stripBrokenOSC8(text);
}

std::string stripBrokenOSC8(std::string_view text) {
  std::string out(text);
  if (out.empty() || out.find("]8;;") == std::string::npos) return out;
  RE2::GlobalReplace(&out, osc8WithTarget(), "");
  RE2::GlobalReplace(&out, osc8Empty(), "");
  return out;
}

std::string_view CarriageReturnLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // CR LF
  // The last segment between CRs that is not empty.
  // memrchr, not rfind: a progress line can be megabytes long.
  std::size_t end = line.size();
  while (end > 0) {
    const void* cr = memrchr(line.data(), '\r', end);
    const std::size_t start = cr == nullptr ? 0 : static_cast<const char*>(cr) - line.data() + 1;
    if (start < end) return line.substr(start, end - start);
    if (cr == nullptr) break;
    end = start - 1;
  }
  return {};
}

std::string ApplyCarriageReturns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t line_start = 0;
  while (line_start <= text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    out.append(CarriageReturnLine(text.substr(line_start, line_end - line_start)));
    if (line_end == text.size()) break;
    out.push_back('\n');
    line_start = line_end + 1;
  }
  return out;
}

}  // namespace nuvrel::tui::tuikit
