/*
 * Builds, parses, prints and converts terminal colours. Any colour that is not none reduces to a
 * packed 0xRRGGBB through Packed, with basic and indexed colours taken from xterm's default
 * palette, and Rgba, HSLLightness and the nearest-colour searches all start from that. A nearest
 * match converts to CIELAB and takes the palette entry with the smallest squared distance within
 * an index range. A Lab table of all 256 entries is built once, and a per-thread cache sits in
 * front of the search.
 */
#include "base/term/style/color.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "base/strfmt/strfmt.h"

namespace nuvrel::base::term {
namespace {

// xterm's default palette.
constexpr std::array<std::uint32_t, 16> kBasic = {
    0x000000, 0xcd0000, 0x00cd00, 0xcdcd00, 0x0000ee, 0xcd00cd, 0x00cdcd, 0xe5e5e5,
    0x7f7f7f, 0xff0000, 0x00ff00, 0xffff00, 0x5c5cff, 0xff00ff, 0x00ffff, 0xffffff,
};
// The six levels each channel takes in the 6x6x6 colour cube.
constexpr std::array<int, 6> kCube = {0, 95, 135, 175, 215, 255};

// 0-15 come from kBasic, 16-231 from the cube and 232-255 are greys from 8 to 238 in steps of 10;
// for example 196 gives i = 180, red kCube[5] = 255, green and blue kCube[0] = 0, so 0xff0000.
std::uint32_t PaletteRGB(int index) {
  if (index < 16) return kBasic[static_cast<std::size_t>(index)];
  if (index < 232) {
    const int i = index - 16;
    const auto r = static_cast<std::uint32_t>(kCube[static_cast<std::size_t>(i / 36)]);
    const auto g = static_cast<std::uint32_t>(kCube[static_cast<std::size_t>(i / 6 % 6)]);
    const auto b = static_cast<std::uint32_t>(kCube[static_cast<std::size_t>(i % 6)]);
    return r << 16 | g << 8 | b;
  }
  const auto v = static_cast<std::uint32_t>(8 + 10 * (index - 232));
  return v << 16 | v << 8 | v;
}

// Basic indexes 0-15 are the same entries as palette indexes 0-15, so both kinds share PaletteRGB;
// none packs to 0.
std::uint32_t Packed(const Color& c) {
  switch (c.kind()) {
    case Color::Kind::kNone:
      return 0;
    case Color::Kind::kRGB:
      return static_cast<std::uint32_t>(c.value());
    default:
      return PaletteRGB(c.value());
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Any non-hex character gives nullopt; the callers check how many digits there are.
std::optional<std::uint32_t> Hex(std::string_view digits) {
  std::uint32_t v = 0;
  for (char c : digits) {
    const int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

struct Lab {
  double l, a, b;
};

// sRGB to CIELAB with a D65 white: undo the gamma, go to XYZ scaled by the white point, then apply
// the cube root, which has a linear part near zero.
Lab ToLab(std::uint32_t rgb) {
  auto linear = [](std::uint32_t v) {
    const double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  const double r = linear(rgb >> 16 & 0xff), g = linear(rgb >> 8 & 0xff), b = linear(rgb & 0xff);
  const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
  auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
  return {116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}

const std::array<Lab, 256>& PaletteLab() {
  static const std::array<Lab, 256> lab = [] {
    std::array<Lab, 256> out{};
    for (int i = 0; i < 256; ++i) out[static_cast<std::size_t>(i)] = ToLab(PaletteRGB(i));
    return out;
  }();
  return lab;
}

// The square root is skipped because it does not change which distance is smallest; the strict <
// keeps the lowest index on a tie.
int NearestUncached(std::uint32_t rgb, int from, int to) {
  const Lab t = ToLab(rgb);
  const auto& lab = PaletteLab();
  int best = from;
  double best_d = 1e300;
  for (int i = from; i < to; ++i) {
    const Lab& p = lab[static_cast<std::size_t>(i)];
    const double d =
        (t.l - p.l) * (t.l - p.l) + (t.a - p.a) * (t.a - p.a) + (t.b - p.b) * (t.b - p.b);
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

// Every styled piece of a frame is downsampled again, and a theme has only
// a few dozen colours: each thread remembers the last answers in a small
// table keyed by colour and palette range.
int Nearest(std::uint32_t rgb, int from, int to) {
  struct Slot {
    std::uint64_t key = ~std::uint64_t{0};
    int index = 0;
  };
  constexpr std::size_t kSlots = 256;
  thread_local std::array<Slot, kSlots> slots;
  // The colour takes bits 0-23, from bits 24-39 and to bits 40-55, so bits 56-63 of a real key are
  // 0 and the all-ones start key never matches.
  const std::uint64_t key = std::uint64_t{rgb} |
                            std::uint64_t(static_cast<std::uint32_t>(from)) << 24 |
                            std::uint64_t(static_cast<std::uint32_t>(to)) << 40;
  // Multiplying by 2^64 divided by the golden ratio and keeping the top 8 bits picks one of 256
  // slots; a collision replaces the slot, which is only recomputed later.
  Slot& slot = slots[(key * 0x9E3779B97F4A7C15ULL) >> 56];
  if (slot.key != key) {
    slot.key = key;
    slot.index = NearestUncached(rgb, from, to);
  }
  return slot.index;
}

}  // namespace

// Out-of-range indexes are clamped: Basic(20) is basic 15 and Indexed(-3) is index 0.
Color Color::Basic(int index) {
  return Color(Kind::kBasic, std::clamp(index, 0, 15));
}
Color Color::Indexed(int index) {
  return Color(Kind::kIndexed, std::clamp(index, 0, 255));
}
Color Color::RGB(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return Color(Kind::kRGB, r << 16 | g << 8 | b);
}

Color Color::FromText(std::string_view text) {
  if (text.starts_with('#')) {
    const std::string_view digits = text.substr(1);
    const auto v = Hex(digits);
    if (!v) return Color();
    if (digits.size() == 6) return Color(Kind::kRGB, static_cast<int>(*v));
    if (digits.size() == 3) {
      // Each digit stands for itself twice: "#f80" is "#ff8800".
      const std::uint32_t r = (*v >> 8 & 0xf) * 17, g = (*v >> 4 & 0xf) * 17, b = (*v & 0xf) * 17;
      return Color(Kind::kRGB, static_cast<int>(r << 16 | g << 8 | b));
    }
    // Hex of any other length, such as "#ffff", is the no-colour value.
    return Color();
  }
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Color();
  }
  // Only the low three bytes matter, so the number is kept modulo 2^24; a
  // second flag remembers whether it ever went past 255.
  std::uint32_t low = 0;
  bool large = false;
  for (char c : text) {
    // low stays below 2^24, so low * 10 + 9 cannot overflow 64 bits; "16777217" keeps low 1 with
    // large set, giving RGB 0x000001.
    const std::uint64_t next = std::uint64_t{low} * 10 + static_cast<std::uint64_t>(c - '0');
    large = large || next > 255;
    low = static_cast<std::uint32_t>(next & 0xffffff);
  }
  // "7" is basic 7, "200" index 200 and "256" the RGB 0x000100.
  if (!large && low < 16) return Color(Kind::kBasic, static_cast<int>(low));
  if (!large) return Color(Kind::kIndexed, static_cast<int>(low));
  return Color(Kind::kRGB, static_cast<int>(low));
}

RGBA Color::Rgba() const {
  if (IsNone()) return {};
  const std::uint32_t rgb = Packed(*this);
  // Multiplying by 0x101 copies the byte into both halves: 0xab becomes 0xabab and 0xff becomes
  // 0xffff.
  auto wide = [](std::uint32_t v) { return static_cast<std::uint16_t>((v & 0xff) * 0x101); };
  return {wide(rgb >> 16), wide(rgb >> 8), wide(rgb), 0xffff};
}

std::string Color::String() const {
  switch (kind_) {
    case Kind::kNone:
      return "none";
    case Kind::kBasic:
      return Sprintf("basic(%d)", value_);
    case Kind::kIndexed:
      return Sprintf("ansi256(%d)", value_);
    case Kind::kRGB:
      return Sprintf("#%06x", value_);
  }
  return "none";
}

Result<Color> ParseXColor(std::string_view text) {
  const auto bad = [&] { return std::unexpected(Errorf("term: not a colour reply %q", text)); };
  if (text.starts_with('#')) {
    const auto v = Hex(text.substr(1));
    // The '#' form needs exactly six hex digits after it.
    if (text.size() != 7 || !v) return bad();
    return Color::RGB(*v >> 16 & 0xff, *v >> 8 & 0xff, *v & 0xff);
  }
  if (!text.starts_with("rgb:")) return bad();
  std::string_view rest = text.substr(4);
  std::array<std::uint8_t, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    // The first two components end at a slash and the third takes the rest, so a further slash
    // reaches Hex and fails.
    const std::size_t slash = i < 2 ? rest.find('/') : rest.size();
    if (slash == std::string_view::npos) return bad();
    const std::string_view digits = rest.substr(0, slash);
    const auto v = Hex(digits);
    if (!v || digits.empty() || digits.size() > 4) return bad();
    // Scale an n-digit component to 8 bits: "ff" and "ffff" are both 255.
    const double max = std::pow(16.0, static_cast<double>(digits.size())) - 1;
    // "8000" gives 32768 * 255 / 65535, about 127.5, rounded to 128; one digit "f" gives 255.
    parts[i] = static_cast<std::uint8_t>(std::lround(*v * 255.0 / max));
    rest = i < 2 ? rest.substr(slash + 1) : std::string_view();
  }
  return Color::RGB(parts[0], parts[1], parts[2]);
}

double HSLLightness(const Color& c) {
  if (c.IsNone()) return 0;
  const std::uint32_t rgb = Packed(c);
  const std::uint32_t r = rgb >> 16 & 0xff, g = rgb >> 8 & 0xff, b = rgb & 0xff;
  // The mean of the largest and smallest channel over 255: #ff0000 gives 255 / 510 = 0.5.
  return (std::max({r, g, b}) + std::min({r, g, b})) / 510.0;
}

int NearestANSI256(const Color& c) {
  // Palette colours come back as they are; only other colours are searched, over indexes 16-255.
  if (c.kind() == Color::Kind::kBasic || c.kind() == Color::Kind::kIndexed) return c.value();
  return Nearest(Packed(c), 16, 256);
}

int NearestANSI16(const Color& c) {
  // Indexes 16 and above and RGB colours go through their packed RGB to the nearest of 0-15.
  if (c.kind() == Color::Kind::kBasic) return c.value();
  if (c.kind() == Color::Kind::kIndexed && c.value() < 16) return c.value();
  return Nearest(Packed(c), 0, 16);
}

}  // namespace nuvrel::base::term
