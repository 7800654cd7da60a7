#pragma once
// 64-bit FNV-1a, the cheap hash of the render cache keys: fed piece by piece
// so that a key made of several values needs no concatenated copy.

#include <cstdint>
#include <string>
#include <string_view>

namespace nuvrel::tui::tuiapp {

class Fnv64 {
 public:
  static constexpr std::uint64_t kOffsetBasis = 14695981039346656037ULL;
  static constexpr std::uint64_t kPrime = 1099511628211ULL;

  void Write(std::string_view bytes) {
    for (unsigned char c : bytes) {
      hash_ ^= c;
      hash_ *= kPrime;
    }
  }
  std::uint64_t Sum() const { return hash_; }
  // Lower-case hexadecimal without leading zeros.
  std::string Hex() const;

 private:
  std::uint64_t hash_ = kOffsetBasis;
};

// The hash of `text` in lower-case hexadecimal.
std::string hashString64(std::string_view text);

}  // namespace nuvrel::tui::tuiapp
