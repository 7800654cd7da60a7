#pragma once
// Terminal colours: none, one of the 16 basic colours, an index of the 256
// palette, or RGB; their 16-bit components, the colours terminals report,
// and the nearest colour a poorer profile can show.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace nuvrel::base::term {

// 16-bit components; a = 0 for the no-colour value, 0xFFFF otherwise.
struct RGBA {
  std::uint16_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const RGBA&) const = default;
};

class Color {
 public:
  enum class Kind { kNone, kBasic, kIndexed, kRGB };

  // The no-colour value: present, but renders nothing.
  Color() = default;
  static Color Basic(int index);    // 0-15
  static Color Indexed(int index);  // 0-255
  static Color RGB(std::uint8_t r, std::uint8_t g, std::uint8_t b);

  // "#rgb" and "#rrggbb" are RGB; a decimal 0-15 a basic colour, 16-255 an
  // index, a larger number the RGB of its low three bytes (red highest);
  // anything else (a sign, a malformed hex text, "") the no-colour value.
  static Color FromText(std::string_view text);

  Kind kind() const { return kind_; }
  bool IsNone() const { return kind_ == Kind::kNone; }
  // The basic or palette index; the packed 0xRRGGBB of an RGB colour.
  int value() const { return value_; }
  // Components, indexed colours with xterm's default palette.
  RGBA Rgba() const;
  // "none", "basic(6)", "ansi256(44)", "#22d3ee": for messages and tests.
  std::string String() const;

  bool operator==(const Color&) const = default;

 private:
  Color(Kind kind, int value) : kind_(kind), value_(value) {}
  Kind kind_ = Kind::kNone;
  int value_ = 0;
};

// A colour as terminals report it (OSC 10/11 replies): "rgb:RRRR/GGGG/BBBB"
// with 1 to 4 hex digits per component, or "#rrggbb".
Result<Color> ParseXColor(std::string_view text);

// HSL lightness in [0, 1]; 0 for the no-colour value.
double HSLLightness(const Color& c);

// The nearest palette index 16-255 to an RGB colour, and the nearest of the
// 16 basic colours to any colour; distance in CIELAB (CIE76).
int NearestANSI256(const Color& c);
int NearestANSI16(const Color& c);

}  // namespace nuvrel::base::term
