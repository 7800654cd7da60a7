/*
 * Provides Go-style URL escaping in two modes that share one escaper and one unescaper; Mode
 * chooses which reserved bytes stay literal and whether a space and '+' stand for each other.
 * shouldEscape decides each byte, escape writes it literally, as '+', or as %XX, and unescape
 * reverses this, turning the first malformed escape into an error whose text comes from quote.
 * EncodeQuery and ParseQuery join and split "k=v&k2=v2" using the query-mode functions.
 */
#include "base/encoding/url.h"

namespace nuvrel::base {

namespace {

enum class Mode { kQueryComponent, kPathSegment };

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool shouldEscape(unsigned char c, Mode mode) {
  // Letters and digits are never escaped in either mode.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // A path segment keeps the reserved bytes that carry no meaning inside it.
      if (mode == Mode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      // In query mode every one of these reserved bytes is escaped.
      return true;
    default:
      // This covers space, '%', control bytes and every byte from 0x80 up, so non-ASCII text is
      // escaped byte by byte.
      return true;
  }
}

std::string escape(std::string_view s, Mode mode) {
  std::string out;
  // Only the input length is reserved; escaped bytes grow to three characters each.
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!shouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      // Upper-case digits: 0xE2 becomes "%E2".
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0x0f];
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's strconv.Quote for the few bytes of a bad escape: ASCII as Go writes it,
// bytes that are not valid UTF-8 as \xNN, C1 controls as \u00NN, and other
// characters as they are.
std::string quote(std::string_view s) {
  static constexpr char kLowerHex[] = "0123456789abcdef";
  // The output is wrapped in double quotes, so the error reads `invalid URL escape "%zz"`.
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
      }
      // Other controls and DEL are written as lower-case \xNN, for example 0x01 as \x01.
      if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        out += kLowerHex[c >> 4];
        out += kLowerHex[c & 0x0f];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    // A bad escape holds at most two bytes after '%', so only a two-byte
    // sequence can be complete here.
    if (c >= 0xc2 && c <= 0xdf && i + 1 < s.size() &&
        (static_cast<unsigned char>(s[i + 1]) & 0xc0) == 0x80) {
      const unsigned rune = (c & 0x1fu) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3fu);
      if (rune < 0xa0) {
        out += "\\u00";
        out += kLowerHex[rune >> 4];
        out += kLowerHex[rune & 0x0f];
      } else {
        out.append(s.substr(i, 2));
      }
      // This skips the continuation byte that was just consumed.
      ++i;
      continue;
    }
    // Any other byte from 0x80 up that does not start a complete two-byte sequence is written as
    // \xNN, for example a lone 0xff.
    out += "\\x";
    out += kLowerHex[c >> 4];
    out += kLowerHex[c & 0x0f];
  }
  out += '"';
  return out;
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // A digit position past the end of the input counts as invalid, so "%" and "%a" fail;
      // substr(i, 3) then clamps the quoted text to what is left.
      const int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // Decoding stops at the first bad escape. With "%%41", the first '%' fails because the
        // second '%' is not a digit, and "%%4" is quoted.
        return std::unexpected(Error::New("invalid URL escape " + quote(s.substr(i, 3))));
      }
      out += static_cast<char>(hi << 4 | lo);
      // Together with the loop's ++i, this steps past '%' and both digits.
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  return escape(s, Mode::kQueryComponent);
}
Result<std::string> QueryUnescape(std::string_view s) {
  return unescape(s, Mode::kQueryComponent);
}
std::string PathEscape(std::string_view s) {
  return escape(s, Mode::kPathSegment);
}
Result<std::string> PathUnescape(std::string_view s) {
  return unescape(s, Mode::kPathSegment);
}

// Each key is escaped once and repeated for each of its values, with '&' before every pair except
// the first. A key with an empty list writes nothing.
std::string EncodeQuery(const Values& values) {
  std::string out;
  // std::map orders std::string keys bytewise (as unsigned char), as Go sorts.
  for (const auto& [key, list] : values) {
    const std::string escaped_key = QueryEscape(key);
    for (const std::string& value : list) {
      if (!out.empty()) out += '&';
      out += escaped_key;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

Result<Values> ParseQuery(std::string_view query) {
  Values values;
  // Both errors start empty and are only tested for being set. The loop always runs to the end, so
  // the order of precedence is decided after parsing.
  Error semicolon;
  Error first_bad_escape;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    // When no '&' is left, the rest of the query becomes empty, which ends the loop after this
    // parameter.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // The check looks at the raw parameter, so an escaped "%3B" is allowed. A semicolon found
    // after a bad escape still wins, because it is returned first.
    if (param.find(';') != std::string_view::npos) {
      semicolon = Error::New("invalid semicolon separator in query");
      continue;
    }
    // Empty parameters, as in "&&" or at either end, are skipped.
    if (param.empty()) continue;
    const size_t eq = param.find('=');
    // The split is at the first '=' only, so "a=b=c" gives key "a" and value "b=c"; without '='
    // the value is empty.
    const std::string_view raw_key = param.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
    auto key = QueryUnescape(raw_key);
    if (!key) {
      // Only the first bad escape is kept; later ones do not overwrite it.
      if (!first_bad_escape) first_bad_escape = key.error();
      continue;
    }
    auto value = QueryUnescape(raw_value);
    if (!value) {
      if (!first_bad_escape) first_bad_escape = value.error();
      continue;
    }
    // operator[] creates the key on first sight, and values are appended in the order they appear.
    values[std::move(*key)].push_back(std::move(*value));
  }
  // A semicolon error takes precedence over any escape error.
  if (semicolon) return std::unexpected(semicolon);
  if (first_bad_escape) return std::unexpected(first_bad_escape);
  return values;
}

}  // namespace nuvrel::base
