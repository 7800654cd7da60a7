/*
 * Implements the four Base64 variants with one encoder and one decoder, each taking an Alphabet
 * table built at compile time; the public functions only choose the table. Encoding packs three
 * bytes into 24 bits and writes four 6-bit symbols, with padding or a shorter tail at the end.
 * Decoding gathers up to four symbol values per quantum, skips '\r' and '\n', treats '=' as the
 * end of the input, and then unpacks 1 to 3 bytes from the quantum.
 */
#include "base/encoding/base64.h"

#include <array>
#include <cstdint>

namespace nuvrel::base {

namespace {

// Symbol values run from 0 to 63, so 0xff can never clash with a real symbol value.
constexpr uint8_t kInvalid = 0xff;

// symbols maps a 6-bit value to its character for encoding; values is the reverse map indexed by
// byte; padded decides whether '=' is written and accepted.
struct Alphabet {
  const char* symbols;  // 64 symbols
  bool padded;
  std::array<uint8_t, 256> values;
};

// Every byte starts as invalid, then each of the 64 symbols gets its index: in the standard table
// 'A' maps to 0 and '/' to 63.
constexpr Alphabet makeAlphabet(const char* symbols, bool padded) {
  Alphabet a{symbols, padded, {}};
  a.values.fill(kInvalid);
  for (int i = 0; i < 64; ++i) a.values[static_cast<unsigned char>(symbols[i])] = uint8_t(i);
  return a;
}

constexpr char kStdSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The two alphabets differ only in the symbols for 62 and 63.
constexpr char kURLSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr Alphabet kStd = makeAlphabet(kStdSymbols, true);
constexpr Alphabet kURL = makeAlphabet(kURLSymbols, true);
constexpr Alphabet kRawStd = makeAlphabet(kStdSymbols, false);
constexpr Alphabet kRawURL = makeAlphabet(kURLSymbols, false);

std::string encode(const Alphabet& a, std::string_view src) {
  auto byte = [&](size_t i) { return uint32_t(static_cast<unsigned char>(src[i])); };
  std::string out;
  // (n+2)/3*4 is the padded length, for example 8 for 4 bytes; it is also enough for the shorter
  // raw output.
  out.reserve((src.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= src.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += a.symbols[v >> 18 & 0x3f];
    out += a.symbols[v >> 12 & 0x3f];
    out += a.symbols[v >> 6 & 0x3f];
    out += a.symbols[v & 0x3f];
  }
  // rest is 1 or 2. One byte gives two symbols plus "==", and two bytes give three symbols plus
  // "=". For "f" (0x66), the 6-bit groups are 25 and 32, giving "Zg==".
  const size_t rest = src.size() - i;
  if (rest == 0) return out;
  // Missing bytes count as zero, so the unused low bits of the last symbol are always zero.
  uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += a.symbols[v >> 18 & 0x3f];
  out += a.symbols[v >> 12 & 0x3f];
  if (rest == 2) {
    out += a.symbols[v >> 6 & 0x3f];
    if (a.padded) out += '=';
  } else if (a.padded) {
    out += "==";
  }
  return out;
}

Error corrupt(size_t offset) {
  return Error::New("illegal base64 data at input byte " + std::to_string(offset));
}

bool isNewline(char c) {
  return c == '\n' || c == '\r';
}

// Go's decoder quantum by quantum, so that what is accepted and the reported
// offsets match it (offsets count skipped newlines the way Go's do).
Result<std::string> decode(const Alphabet& a, std::string_view src) {
  std::string out;
  // This is an upper bound on the output size: each full quantum gives 3 bytes, and the +3 covers
  // a final short quantum.
  out.reserve(src.size() / 4 * 3 + 3);
  const size_t n = src.size();
  size_t si = 0;
  while (si < n) {
    // The quad is zeroed so that a short quantum unpacks its missing positions as zero bits.
    uint8_t quad[4] = {0, 0, 0, 0};
    size_t len = 4;
    size_t j = 0;
    while (j < 4) {
      if (si == n) {
        // j==1 means a single 6-bit symbol, which cannot form a byte. A padded alphabet needs '='
        // to end a partial quantum. For "AAAAA" both checks fail and si-j reports offset 4.
        if (j == 0) return out;  // only newlines were left
        if (j == 1 || a.padded) return std::unexpected(corrupt(si - j));
        len = j;
        break;
      }
      const char in = src[si++];
      const uint8_t v = a.values[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        quad[j++] = v;
        continue;
      }
      // A newline does not advance j, so it can sit anywhere inside a quantum.
      if (isNewline(in)) continue;
      // Raw alphabets reject '=' like any other stray byte, reporting its own offset, as for
      // "Zm9v=" at 4.
      if (!a.padded || in != '=') return std::unexpected(corrupt(si - 1));

      // Padding: it ends the input.
      if (j < 2) return std::unexpected(corrupt(si - 1));
      // After two symbols a second '=' must follow, possibly after newlines. The end of the input
      // is reported at n ("AA=" gives 3), and another byte gives si-1 ("AA=A" gives 2).
      if (j == 2) {  // a second '=' must follow
        while (si < n && isNewline(src[si])) ++si;
        if (si == n) return std::unexpected(corrupt(n));
        if (src[si] != '=') return std::unexpected(corrupt(si - 1));
        ++si;
      }
      while (si < n && isNewline(src[si])) ++si;
      // After padding, only newlines may follow; anything else is reported where it stands:
      // "AA==A" gives 4.
      if (si < n) return std::unexpected(corrupt(si));
      len = j;
      break;
    }
    // The unused low bits are never checked, so "Zh==" decodes to "f" just as "Zg==" does.
    const uint32_t v = uint32_t(quad[0]) << 18 | uint32_t(quad[1]) << 12 | uint32_t(quad[2]) << 6 |
                       uint32_t(quad[3]);
    // A quantum of len symbols gives len-1 bytes: 2 symbols give 1 byte and 3 give 2.
    out += static_cast<char>(v >> 16);
    if (len >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (len == 4) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace

// Each public function only selects which of the four tables the shared encode or decode uses.
std::string Base64StdEncode(std::string_view data) {
  return encode(kStd, data);
}
Result<std::string> Base64StdDecode(std::string_view text) {
  return decode(kStd, text);
}
std::string Base64URLEncode(std::string_view data) {
  return encode(kURL, data);
}
Result<std::string> Base64URLDecode(std::string_view text) {
  return decode(kURL, text);
}
std::string Base64RawStdEncode(std::string_view data) {
  return encode(kRawStd, data);
}
Result<std::string> Base64RawStdDecode(std::string_view text) {
  return decode(kRawStd, text);
}
std::string Base64RawURLEncode(std::string_view data) {
  return encode(kRawURL, data);
}
Result<std::string> Base64RawURLDecode(std::string_view text) {
  return decode(kRawURL, text);
}

}  // namespace nuvrel::base
