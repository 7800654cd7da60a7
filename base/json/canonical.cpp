#include "base/json/canonical.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "base/text/utf8.h"

namespace nuvrel::base {

namespace {

// Nesting beyond this is left to the decoder rather than judged recursively.
constexpr int kMaxSortedDepth = 64;

class sortedMarshalCheck {
 public:
  explicit sortedMarshalCheck(std::string_view text) : s_(text) {}

  bool Whole() { return Value(0) && pos_ == s_.size(); }

 private:
  bool Value(int depth) {
    if (pos_ >= s_.size() || depth > kMaxSortedDepth) return false;
    switch (s_[pos_]) {
      case '{':
        return Object(depth);
      case '[':
        return Array(depth);
      case '"':
        return String(nullptr);
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }

  bool Object(int depth) {
    ++pos_;
    if (Take('}')) return true;
    std::string_view previous;
    bool first = true;
    do {
      std::string_view key;
      if (!String(&key) || !Take(':')) return false;
      if (!first && !(previous < key)) return false;
      previous = key;
      first = false;
      if (!Value(depth + 1)) return false;
    } while (Take(','));
    return Take('}');
  }

  bool Array(int depth) {
    ++pos_;
    if (Take(']')) return true;
    do {
      if (!Value(depth + 1)) return false;
    } while (Take(','));
    return Take(']');
  }

  // With `key`, the string must be plain printable ASCII, which is then its
  // decoded text too, for the order of keys to be judged on it.
  bool String(std::string_view* key) {
    if (!Take('"')) return false;
    const std::size_t start = pos_;
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        if (key != nullptr) *key = s_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c >= 0x20 && c < 0x80 && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++pos_;
        continue;
      }
      if (key != nullptr) return false;
      if (c == '\\') {
        if (!Escape()) return false;
        continue;
      }
      if (c < 0x80) return false;  // a control byte, or one of < > & unescaped
      const DecodedRune r = DecodeRune(s_.substr(pos_));
      if (r.rune == kRuneError && r.width == 1) return false;  // written as \ufffd
      if (r.rune == 0x2028 || r.rune == 0x2029) return false;  // written escaped
      pos_ += r.width;
    }
    return false;
  }

  // The escapes the encoder writes, exactly as it writes them.
  bool Escape() {
    if (pos_ + 1 >= s_.size()) return false;
    const char e = s_[pos_ + 1];
    if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      pos_ += 2;
      return true;
    }
    if (e != 'u' || pos_ + 6 > s_.size()) return false;
    const std::string_view hex = s_.substr(pos_ + 2, 4);
    pos_ += 6;
    if (hex == "003c" || hex == "003e" || hex == "0026" || hex == "2028" || hex == "2029") {
      return true;
    }
    // Other control bytes, in lower-case hex; those with a short escape use it.
    if (!hex.starts_with("00") || (hex[2] != '0' && hex[2] != '1')) return false;
    const char low = hex[3];
    const bool digit = low >= '0' && low <= '9';
    if (!digit && !(low >= 'a' && low <= 'f')) return false;
    const int b = (hex[2] - '0') * 16 + (digit ? low - '0' : low - 'a' + 10);
    return b != '\b' && b != '\f' && b != '\n' && b != '\r' && b != '\t';
  }

  bool Word(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // An integer without sign, fraction or exponent in the form Go writes it
  // back: no leading zeros, no "-0", within what the decoder keeps exact.
  bool Number() {
    const std::size_t start = pos_;
    const bool negative = Take('-');
    const std::size_t digits = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    const std::size_t count = pos_ - digits;
    if (count == 0 || (s_[digits] == '0' && (count > 1 || negative))) return false;
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (negative) {
      std::int64_t v = 0;
      auto r = std::from_chars(first, last, v);
      return r.ec == std::errc() && r.ptr == last;
    }
    std::uint64_t v = 0;
    auto r = std::from_chars(first, last, v);
    return r.ec == std::errc() && r.ptr == last;
  }

  bool Take(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

bool IsSortedMarshal(std::string_view text) {
  return sortedMarshalCheck(text).Whole();
}

}  // namespace nuvrel::base
