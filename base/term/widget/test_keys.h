#pragma once
// Key presses for the widget tests.

#include <string>

#include "base/term/msg.h"
#include "base/text/utf8.h"

namespace nuvrel::base::term {

inline KeyMsg key(char32_t code, std::uint8_t mods = kModNone, std::string text = "") {
  KeyMsg k;
  k.code = code;
  k.mods = mods;
  k.text = std::move(text);
  return k;
}

// The key that types `s`.
inline KeyMsg typed(const std::string& s) {
  return key(DecodeRune(s).rune, kModNone, s);
}

}  // namespace nuvrel::base::term
