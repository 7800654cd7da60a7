#include "base/encoding/hex.h"

namespace nuvrel::base {

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's "%#U" of the byte taken as a rune: "U+00XX", then the character in
// quotes when it is printable (Latin-1 runes print as their UTF-8 form).
Error invalidByte(char c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const auto b = static_cast<unsigned char>(c);
  std::string text = "encoding/hex: invalid byte: U+00";
  text += kDigits[b >> 4];
  text += kDigits[b & 0x0f];
  const bool printable = (b >= 0x20 && b < 0x7f) || (b >= 0xa1 && b != 0xad);
  if (printable) {
    text += " '";
    if (b < 0x80) {
      text += c;
    } else {
      text += static_cast<char>(0xc0 | b >> 6);
      text += static_cast<char>(0x80 | (b & 0x3f));
    }
    text += '\'';
  }
  return Error::New(std::move(text));
}

}  // namespace

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    const int hi = digitValue(text[i]);
    if (hi < 0) return std::unexpected(invalidByte(text[i]));
    const int lo = digitValue(text[i + 1]);
    if (lo < 0) return std::unexpected(invalidByte(text[i + 1]));
    out += static_cast<char>(hi << 4 | lo);
  }
  if (i < text.size()) {
    // A bad dangling byte is the earlier fault, so it is reported first.
    if (digitValue(text[i]) < 0) return std::unexpected(invalidByte(text[i]));
    return std::unexpected(Error::New("encoding/hex: odd length hex string"));
  }
  return out;
}

}  // namespace nuvrel::base
