/*
 * Fills strings from OpenSSL's random generator, and formats 16 random bytes as a version-4 UUID
 * string.
 */
#include "base/crypto/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "base/crypto/openssl_error.h"

namespace nuvrel::base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // RAND_bytes takes an int count.
  constexpr size_t kMaxChunk = INT_MAX;
  // The count is split into INT_MAX pieces so the int argument never overflows. When n is 0 the
  // loop body never runs and the result is an empty string.
  for (size_t off = 0; off < n; off += kMaxChunk) {
    const size_t chunk = std::min(kMaxChunk, n - off);
    if (RAND_bytes(dst + off, static_cast<int>(chunk)) != 1) {
      return std::unexpected(crypto_internal::OpensslError("read secure random bytes"));
    }
  }
  return out;
}

Result<std::string> NewUUID() {
  auto raw = RandomBytes(16);
  if (!raw) return raw;
  std::string& b = *raw;
  // Only the version nibble and the two variant bits are fixed. The other 122 bits stay random.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Putting hyphens before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 digit layout.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto c = static_cast<unsigned char>(b[i]);
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

}  // namespace nuvrel::base
