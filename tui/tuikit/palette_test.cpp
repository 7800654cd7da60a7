/*
 * Checks the palettes against expectations read from palettes.md in the test data directory, and
 * checks the blend arithmetic directly. tables() parses that file once into adaptive rows, fixed
 * rows and the set of roles stripped under 16 colours. expectedAdaptive and parts turn a table
 * cell into the colour a profile should give. Each palette test builds themes under all five
 * profiles and compares every role from ThemeRoles() as text through showColor, so an absent
 * colour compares as "absent".
 */
#include "tui/tuikit/palette.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "base/text/text.h"

namespace nuvrel::tui::tuikit {
namespace {

// The palette tables of testdata/palettes.md, read back into expectations.
struct Tables {
  // role → {dark, light, dark blend, light blend}
  std::map<std::string, std::vector<std::string>> adaptive;
  // role → {base, nord, solarized, dracula}
  std::map<std::string, std::vector<std::string>> fixed;
  // Role names listed after "ansi-strip:"; the fixed-palette test expects the named themes to
  // leave these roles absent under the 16-colour profile.
  std::set<std::string> ansi_strip;
};

// Splits a table row on '|' and trims each cell. A row "| `Info` | a | b |" yields `Info`, a and
// b, because getline produces no field after the final bar.
std::vector<std::string> splitCells(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream in(line);
  std::string cell;
  while (std::getline(in, cell, '|')) cells.push_back(base::TrimSpace(cell));
  // The text before the first bar is empty.
  cells.erase(cells.begin());
  return cells;
}

const Tables& tables() {
  // Parsed once, on first use, and shared by every test.
  static const Tables t = [] {
    Tables t;
    std::ifstream in(NUVREL_TESTDATA_DIR "/palettes.md");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("ansi-strip:")) {
        // Skips the 11 characters of "ansi-strip:" and reads the rest as space-separated role
        // names.
        std::stringstream words(line.substr(11));
        for (std::string w; words >> w;) t.ansi_strip.insert(w);
        continue;
      }
      // Only rows whose first cell starts with a backtick are role rows; header and separator
      // lines are skipped.
      if (!line.starts_with("| `")) continue;
      auto cells = splitCells(line);
      // Strips the backticks around the role name.
      std::string role = cells[0].substr(1, cells[0].size() - 2);
      cells.erase(cells.begin());
      // Pads or truncates the row to four cells so that indices 0 to 3 always exist. Fixed cells
      // read "hex / index" and adaptive ones never contain " / ", so that text chooses the map the
      // row goes into.
      cells.resize(4);
      (line.find(" / ") != std::string::npos ? t.fixed : t.adaptive)[role] = cells;
    }
    return t;
  }();
  return t;
}

// Splits "a · b · c" or "a / b".
std::vector<std::string> parts(const std::string& cell, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t next = cell.find(sep, at);
    // When next is npos, substr takes the rest of the cell, so the last part is always pushed,
    // even if it is empty.
    out.push_back(base::TrimSpace(cell.substr(at, next - at)));
    if (next == std::string::npos) return out;
    at = next + sep.size();
  }
}

// Colours are compared by their text so that failures print readably; an absent colour shows as
// "absent".
std::string showColor(const RoleColor& c) {
  return c ? c->String() : "absent";
}

// What an adaptive cell gives under a profile; `blend` is the typed result on
// the known background, empty when the background is unknown.
RoleColor expectedAdaptive(const std::string& cell, Profile profile, const std::string& blend) {
  // An em dash marks a role that the palette leaves absent.
  if (cell == "—") return std::nullopt;
  const bool blended = cell.starts_with("surface") || cell.starts_with("tint");
  // Blended cells read "surface … else hex · index", so only the part after "else " is split.
  const auto p = parts(blended ? cell.substr(cell.find("else ") + 5) : cell, "·");
  switch (profile) {
    case Profile::kTrueColor:
      // The blend column is expected only when a background was given; otherwise the fallback hex
      // is expected.
      return Color::FromText(blended && !blend.empty() ? blend : p[0]);
    case Profile::kANSI256:
      return Color::FromText(p[1]);
    case Profile::kANSI:
      // Surfaces and tints have no 16-colour form, which matches the default branch of
      // adaptiveColor.
      if (blended) return std::nullopt;
      return Color::FromText(p[2]);
    default:
      return std::nullopt;
  }
}

// Every profile the tests sweep, including those that give no colour at all.
constexpr Profile kProfiles[] = {Profile::kNotATerminal, Profile::kNoColor, Profile::kANSI,
                                 Profile::kANSI256, Profile::kTrueColor};

TEST(PaletteTest, TheTablesAreComplete) {
  // These counts keep a truncated or misread table file from letting the loops below pass on too
  // few rows.
  EXPECT_EQ(tables().adaptive.size(), 67u);
  EXPECT_EQ(tables().fixed.size(), 67u);
  EXPECT_EQ(tables().ansi_strip.size(), 18u);
}

TEST(PaletteTest, AdaptivePalettesMatchTheTableUnderEveryProfile) {
  struct Case {
    std::string name;
    bool dark;
    RoleColor background;
  };
  // Each palette is built once without a background, where surfaces use their fallback hex, and
  // once with one, where they use the table's blend column.
  const Case cases[] = {
      {"dark", true, std::nullopt},
      {"dark", true, Color::FromText("#1e1e1e")},
      {"light", false, std::nullopt},
      {"light", false, Color::FromText("#ffffff")},
  };
  for (const Case& c : cases) {
    for (Profile profile : kProfiles) {
      const Theme t = namedTheme(c.name, profile, !c.dark, c.background);
      SCOPED_TRACE(c.name + " profile " + std::to_string(static_cast<int>(profile)) +
                   " background " + showColor(c.background));
      EXPECT_EQ(t.Name, c.name);
      EXPECT_EQ(t.IsDark, c.dark);
      EXPECT_FALSE(t.NoColor);
      EXPECT_EQ(t.tokens, nullptr);
      for (const ThemeRole& role : ThemeRoles()) {
        const auto& row = tables().adaptive.at(std::string(role.name));
        // Columns 2 and 3 hold the blended results for the dark and light backgrounds listed
        // above.
        const std::string& blend = c.background ? row[c.dark ? 2 : 3] : std::string();
        EXPECT_EQ(showColor(t.*role.field),
                  showColor(expectedAdaptive(row[c.dark ? 0 : 1], profile, blend)))
            << role.name;
      }
    }
  }
}

TEST(PaletteTest, FixedPalettesMatchTheTableUnderEveryProfile) {
  const std::string names[] = {"base", "nord", "solarized", "dracula"};
  for (int column = 0; column < 4; ++column) {
    for (Profile profile : kProfiles) {
      const bool true_color = profile == Profile::kTrueColor;
      // The base palette has no name of its own; the named ones go through
      // the name table, which also applies the 16-colour rule.
      const Theme t = column == 0
                          ? defaultThemeVariant(true_color)
                          : namedTheme(names[column], profile, false, Color::FromText("#fff"));
      SCOPED_TRACE(names[column] + " profile " + std::to_string(static_cast<int>(profile)));
      EXPECT_EQ(t.Name, column == 0 ? "dark" : names[column]);
      EXPECT_TRUE(t.IsDark);
      for (const ThemeRole& role : ThemeRoles()) {
        const auto& row = tables().fixed.at(std::string(role.name));
        // An empty cell in a named column means the role keeps its base colour, so the base column
        // is expected.
        const std::string& cell = row[column].empty() ? row[0] : row[column];
        const auto p = parts(cell, "/");
        RoleColor want = Color::FromText(true_color ? p[0] : p[1]);
        // Roles in ansi_strip are expected absent only for the named themes under kANSI; the base
        // theme keeps them.
        if (column > 0 && profile == Profile::kANSI &&
            tables().ansi_strip.contains(std::string(role.name))) {
          want = std::nullopt;
        }
        EXPECT_EQ(showColor(t.*role.field), showColor(want)) << role.name;
      }
    }
  }
}

TEST(PaletteTest, BlendsRoundHalvesAwayFromZero) {
  // Halfway between 0 and 255 is 127.5, which rounds up to 128, written as 80.
  EXPECT_EQ(hexColor(blendRGB(0.5, {0, 0, 0}, {255, 255, 255})), "#808080");
  EXPECT_EQ(hexColor(blendRGB(0.08, {30, 30, 30}, {255, 255, 255})), "#303030");
  EXPECT_EQ(hexColor(blendRGB(0.035, {255, 255, 255}, {0, 0, 0})), "#f6f6f6");
  EXPECT_EQ(blendChannel(0, 255, 0), 0);
  EXPECT_EQ(blendChannel(0, 255, 1), 255);
  EXPECT_EQ(hexColor({10, 171, 255}), "#0aabff");
}

TEST(PaletteTest, BlendsOnAReportedBackground) {
  const Theme dark = adaptiveDarkThemeVariant(Profile::kTrueColor, Color::FromText("#1e1e1e"));
  EXPECT_EQ(showColor(dark.ModalBg), "#303030");
  EXPECT_EQ(showColor(dark.UserBg), "#393939");
  EXPECT_EQ(showColor(dark.CommandActive), "#1f3f43");
  const Theme light = adaptiveLightThemeVariant(Profile::kTrueColor, Color::FromText("#ffffff"));
  EXPECT_EQ(showColor(light.ModalBg), "#f6f6f6");
  EXPECT_EQ(showColor(light.CommandActive), "#e6f1f7");
  // The builders pass only their own side: the other side's values are unused.
  const AdaptiveSide side{"#141820", 0.08, "234"};
  // With no background under true colour, the fallback hex comes back unchanged.
  EXPECT_EQ(showColor(adaptiveBackgroundColor(Profile::kTrueColor, std::nullopt, true, side, {})),
            "#141820");
  // Under 256 colours the index is used even when a background is known; under 16 colours the role
  // is absent.
  EXPECT_EQ(showColor(adaptiveBackgroundColor(Profile::kANSI256, Color::FromText("#1e1e1e"), true,
                                              side, {})),
            "ansi256(234)");
  EXPECT_EQ(showColor(adaptiveBackgroundColor(Profile::kANSI, Color::FromText("#1e1e1e"), true,
                                              side, {})),
            "absent");
}

}  // namespace
}  // namespace nuvrel::tui::tuikit
