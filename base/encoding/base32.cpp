/*
 * Encodes bytes as base32 with an A–Z, 2–7 alphabet in upper or lower case, and decodes either
 * case. encode packs up to 5 bytes into the low 40 bits of a uint64 and writes one symbol for
 * every 5 bits. Decoding shifts symbol values into v and calls flush once 8 symbols are in, or for
 * the final partial group. kBytesForSymbols links the two directions: it gives the byte count for
 * a final group length and marks the lengths the encoder never writes.
 */
#include "base/encoding/base32.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace nuvrel::base {

namespace {

constexpr uint8_t kInvalid32 = 0xff;
constexpr char kUpper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kLower[] = "abcdefghijklmnopqrstuvwxyz234567";

constexpr std::array<uint8_t, 256> makeValues() {
  std::array<uint8_t, 256> values{};
  values.fill(kInvalid32);
  for (int i = 0; i < 32; ++i) {
    values[static_cast<unsigned char>(kUpper[i])] = uint8_t(i);
    values[static_cast<unsigned char>(kLower[i])] = uint8_t(i);
  }
  return values;
}
// Maps every byte to its symbol value, or to kInvalid32, so decoding needs only one table lookup
// per character.
constexpr std::array<uint8_t, 256> kValues = makeValues();

// Output bytes carried by a final group of n symbols; 0 marks lengths that
// no encoder produces (n = 0 aside).
constexpr size_t kBytesForSymbols[9] = {0, 0, 1, 0, 2, 3, 0, 4, 5};

std::string encode(const char* symbols, std::string_view src, bool padding) {
  std::string out;
  out.reserve((src.size() + 4) / 5 * 8);
  for (size_t i = 0; i < src.size(); i += 5) {
    const size_t take = std::min<size_t>(5, src.size() - i);
    uint64_t v = 0;
    for (size_t k = 0; k < 5; ++k) {
      v <<= 8;
      if (k < take) v |= static_cast<unsigned char>(src[i + k]);
    }
    // 8 bits per byte, 5 per symbol: 1..5 bytes need 2, 4, 5, 7, 8 symbols.
    const size_t used = (take * 8 + 4) / 5;
    // Symbol k takes bits 39 − 5k down to 35 − 5k of the 40-bit group. Zero bits shifted in for
    // missing bytes fill the last partial symbol.
    for (size_t k = 0; k < used; ++k) out += symbols[v >> (35 - 5 * k) & 0x1f];
    if (padding) out.append(8 - used, '=');
  }
  return out;
}

Error corrupt32(size_t offset) {
  return Error::New("illegal base32 data at input byte " + std::to_string(offset));
}

bool isNewline32(char c) {
  return c == '\n' || c == '\r';
}

void flush(std::string& out, uint64_t v, size_t symbols) {
  // Shifting left aligns a partial group as if 8 symbols had arrived. For 2 symbols, 10 bits move
  // up by 30, so the first byte sits at bits 39 to 32.
  v <<= 5 * (8 - symbols);
  for (size_t k = 0; k < kBytesForSymbols[symbols]; ++k) {
    out += static_cast<char>(v >> (32 - 8 * k) & 0xff);
  }
}

}  // namespace

std::string Base32Encode(std::string_view data, bool padding) {
  return encode(kUpper, data, padding);
}

std::string Base32EncodeLower(std::string_view data, bool padding) {
  return encode(kLower, data, padding);
}

Result<std::string> Base32Decode(std::string_view text, bool padding) {
  std::string out;
  // Each 8 symbols give 5 bytes, and the extra 5 covers a final partial group.
  out.reserve(text.size() / 8 * 5 + 5);
  const size_t n = text.size();
  uint64_t v = 0;
  size_t count = 0;        // symbols in the current group
  size_t group_start = 0;  // input offset of its first symbol
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    const uint8_t value = kValues[static_cast<unsigned char>(c)];
    if (value != kInvalid32) {
      if (count == 0) group_start = i;
      v = v << 5 | value;
      if (++count == 8) {
        flush(out, v, 8);
        v = 0;
        count = 0;
      }
      continue;
    }
    // Newlines are skipped anywhere, so wrapped text decodes as if it were one line.
    if (isNewline32(c)) continue;
    if (c != '=' || !padding) return std::unexpected(corrupt32(i));

    // Padding ends the text: it completes the group to 8 and nothing but
    // newlines may follow.
    if (kBytesForSymbols[count] == 0) return std::unexpected(corrupt32(i));
    size_t pads = 1;
    size_t k = i + 1;
    for (; k < n && pads < 8 - count; ++k) {
      if (isNewline32(text[k])) continue;
      if (text[k] != '=') return std::unexpected(corrupt32(k));
      ++pads;
    }
    // For "MY" followed by '=', count is 2 and six pads are needed. Text that ends before the
    // sixth pad is reported at offset n.
    if (pads < 8 - count) return std::unexpected(corrupt32(n));
    for (; k < n; ++k) {
      if (!isNewline32(text[k])) return std::unexpected(corrupt32(k));
    }
    flush(out, v, count);
    return out;
  }
  if (count != 0) {
    // Without padding, a final group of valid length is decoded as is. With padding on, a final
    // group not closed by '=' is an error located at its first symbol.
    if (padding || kBytesForSymbols[count] == 0) return std::unexpected(corrupt32(group_start));
    flush(out, v, count);
  }
  return out;
}

}  // namespace nuvrel::base
