/*
 * Pins the observable behaviour of colours: the text forms that Color::FromText and ParseXColor
 * accept, widening to 16-bit RGBA, HSL lightness, nearest-palette downsampling, and DetectProfile
 * under a faked environment. Each table case streams its input into the failure message, so a
 * broken case names itself.
 */
#include "base/term/style/color.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "base/term/style/profile.h"

namespace nuvrel::base::term {
namespace {

TEST(ColorTest, FromText) {
  struct Case {
    std::string text;
    Color want;
  };
  // Three forms parse. "#" with three or six hex digits, where short digits are doubled (F80 →
  // ff8800). Decimal 0–15 gives a basic colour and 16–255 an indexed one. Larger decimals become
  // 0xRRGGBB from their low three bytes, so 256 = 0x000100 and 1193046 = 0x123456. Signs, spaces
  // and empty text give no colour.
  const Case cases[] = {
      {"#fff", Color::RGB(0xff, 0xff, 0xff)},
      {"#F80", Color::RGB(0xff, 0x88, 0x00)},
      {"#ff8800", Color::RGB(0xff, 0x88, 0x00)},
      {"#ff880", Color()},
      {"#ff88zz", Color()},
      {"#", Color()},
      {"0", Color::Basic(0)},
      {"7", Color::Basic(7)},
      {"15", Color::Basic(15)},
      {"16", Color::Indexed(16)},
      {"213", Color::Indexed(213)},
      {"255", Color::Indexed(255)},
      {"256", Color::RGB(0x00, 0x01, 0x00)},
      {"1193046", Color::RGB(0x12, 0x34, 0x56)},
      {"0001193046", Color::RGB(0x12, 0x34, 0x56)},
      // Far past 64 bits: still the low three bytes (10^30 mod 2^24 = 0).
      {"1000000000000000000000000000000", Color::RGB(0, 0, 0)},
      {"-1", Color()},
      {"+5", Color()},
      {" 7", Color()},
      {"bogus", Color()},
      {"", Color()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Color::FromText(c.text), c.want)
        << "'" << c.text << "' gave " << Color::FromText(c.text).String();
  }
}

TEST(ColorTest, NoColorIsPresentButEmpty) {
  const Color none = Color::FromText("bogus");
  EXPECT_TRUE(none.IsNone());
  EXPECT_EQ(none.Rgba(), RGBA{});
  EXPECT_EQ(none.String(), "none");
}

TEST(ColorTest, SixteenBitComponents) {
  // Channels widen by repeating the byte (0x12 → 0x1212). Index 44 is cube cell 44 − 16 = 28 =
  // 0·36 + 4·6 + 4, and level 4 of the cube is 0xd7.
  EXPECT_EQ(Color::RGB(0x12, 0x34, 0x56).Rgba(), (RGBA{0x1212, 0x3434, 0x5656, 0xffff}));
  EXPECT_EQ(Color::Basic(1).Rgba(), (RGBA{0xcdcd, 0, 0, 0xffff}));
  EXPECT_EQ(Color::Indexed(44).Rgba(), (RGBA{0, 0xd7d7, 0xd7d7, 0xffff}));
  EXPECT_EQ(Color::Indexed(232).Rgba(), (RGBA{0x0808, 0x0808, 0x0808, 0xffff}));
}

TEST(ColorTest, ParseXColor) {
  struct Case {
    std::string text;
    Color want;
  };
  // An rgb: component takes one to four hex digits and is reduced to a byte: "f" becomes ff, and
  // "1e1e" keeps 1e.
  const Case cases[] = {
      {"rgb:1e1e/2020/2a2a", Color::RGB(0x1e, 0x20, 0x2a)},
      {"rgb:ffff/ffff/ffff", Color::RGB(0xff, 0xff, 0xff)},
      {"rgb:1e/20/2a", Color::RGB(0x1e, 0x20, 0x2a)},
      {"rgb:f/0/8", Color::RGB(0xff, 0x00, 0x88)},
      {"#1e202a", Color::RGB(0x1e, 0x20, 0x2a)},
  };
  for (const Case& c : cases) {
    auto got = ParseXColor(c.text);
    // got.error() appears only in the failure message, which gtest evaluates only when the
    // assertion fails, so it is never read when a value is present.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  for (std::string bad : {"", "rgb:", "rgb:12/34", "rgb:12/34/56/78", "rgb:12345/0/0",
                          "rgb:xx/00/00", "#12345", "#1234567", "rgba:00/00/00/00"}) {
    EXPECT_FALSE(ParseXColor(bad).has_value()) << bad;
  }
}

TEST(ColorTest, HSLLightness) {
  EXPECT_DOUBLE_EQ(HSLLightness(Color::RGB(0, 0, 0)), 0.0);
  EXPECT_DOUBLE_EQ(HSLLightness(Color::RGB(255, 255, 255)), 1.0);
  // Lightness is (max + min) / 2 on a 0–1 scale, so pure red gives (1 + 0) / 2.
  EXPECT_DOUBLE_EQ(HSLLightness(Color::RGB(255, 0, 0)), 0.5);
  EXPECT_LT(HSLLightness(Color::FromText("#1e1e2e")), 0.5);
  EXPECT_GT(HSLLightness(Color::Basic(15)), 0.5);
}

TEST(ColorTest, Downsampling) {
  // #22d3ee: (0,215,255) is the nearest of the 256, cyan the nearest of 16.
  const Color cyan = Color::FromText("#22d3ee");
  EXPECT_EQ(NearestANSI256(cyan), 45);
  EXPECT_EQ(NearestANSI16(Color::Indexed(45)), 6);
  // Red lands on cube corner 16 + 5·36 = 196. Grey 0x80 lands on ramp entry 232 + 12, because 8 +
  // 12·10 = 128.
  EXPECT_EQ(NearestANSI256(Color::RGB(0xff, 0, 0)), 196);
  EXPECT_EQ(NearestANSI256(Color::RGB(0x80, 0x80, 0x80)), 244);
  EXPECT_EQ(NearestANSI16(Color::RGB(0, 0, 0)), 0);
  EXPECT_EQ(NearestANSI16(Color::Indexed(9)), 9);
  EXPECT_EQ(NearestANSI256(Color::Basic(3)), 3);
}

// Downsampling remembers its answers per thread: a thread that has seen
// many colours, which share the table's slots, answers as a fresh one.
TEST(ColorTest, DownsamplingAnswersAlikeWhateverCameBefore) {
  std::vector<Color> colors;
  for (int i = 0; i < 3000; ++i) {
    // Multiplying by a fixed constant scatters the 3000 inputs over the RGB cube, so many of them
    // share table slots.
    const auto c = static_cast<std::uint32_t>(i) * 2654435761u;
    colors.push_back(Color::RGB(c >> 16 & 0xff, c >> 8 & 0xff, c & 0xff));
  }
  std::vector<std::pair<int, int>> fresh;
  for (const Color& c : colors) {
    std::vector<std::pair<int, int>> one;
    // Starting a new thread per colour means each fresh answer is computed from an empty table.
    std::thread([&] { one.emplace_back(NearestANSI256(c), NearestANSI16(c)); }).join();
    fresh.push_back(one.front());
  }
  // The first round fills the main thread's table with colliding colours. The second round must
  // still answer exactly as the fresh threads did.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < colors.size(); ++i) {
      ASSERT_EQ(NearestANSI256(colors[i]), fresh[i].first) << i;
      ASSERT_EQ(NearestANSI16(colors[i]), fresh[i].second) << i;
    }
  }
}

TEST(ProfileTest, Detect) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    bool terminal;
    Profile want;
  };
  const Case cases[] = {
      {"not a terminal", {{"COLORTERM", "truecolor"}}, false, Profile::kNotATerminal},
      {"dumb", {{"TERM", "dumb"}}, true, Profile::kNotATerminal},
      {"no color", {{"NO_COLOR", "1"}, {"TERM", "xterm-256color"}}, true, Profile::kNoColor},
      {"empty NO_COLOR ignored",
       {{"NO_COLOR", ""}, {"TERM", "xterm-256color"}},
       true,
       Profile::kANSI256},
      {"colorterm truecolor", {{"COLORTERM", " TrueColor "}}, true, Profile::kTrueColor},
      {"colorterm 24bit", {{"COLORTERM", "24bit"}, {"TERM", "xterm"}}, true, Profile::kTrueColor},
      {"term direct", {{"TERM", "xterm-direct"}}, true, Profile::kTrueColor},
      {"term 256", {{"TERM", "screen.xterm-256color"}}, true, Profile::kANSI256},
      {"plain xterm", {{"TERM", "xterm"}}, true, Profile::kANSI},
      {"nothing", {}, true, Profile::kANSI},
  };
  for (const Case& c : cases) {
    // The std::less<> comparator lets find take the string_view key directly. A missing key
    // returns nullopt, which DetectProfile reads as an empty value.
    const EnvLookup lookup = [&](std::string_view key) -> std::optional<std::string> {
      const auto it = c.env.find(key);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(DetectProfile(lookup, c.terminal), c.want) << c.name;
  }
}

}  // namespace
}  // namespace nuvrel::base::term
