/*
 * Checks the panel cache's hit and miss rules, its entry keys, the key layout and the panel text
 * reduction. A fixture renderer counts its calls, records the last request it was given and draws
 * one row per line. The fixture's draw helper sends every request through one shared cache map.
 * This lets each test compare the render count, the stored entry and the rows handed out.
 * Free-standing tests cover toolPanelRenderCacheKey, toolPanelCacheText and toolOutputRenderKey
 * directly.
 */
#include "tui/transcript/tool_panel_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/text/text.h"
#include "tui/blocks/hash.h"
#include "tui/tuikit/palette.h"

namespace nuvrel::tui::tuiapp {
namespace {

// Numbered lines "l1\nl2\n..." up to n.
std::string numberedLines(int n) {
  std::string s;
  // Each line ends with "\n". So numberedLines(12) ends in a newline, and byte 1 is the "1" of
  // "l1".
  for (int i = 1; i <= n; ++i) s += "l" + std::to_string(i) + "\n";
  return s;
}

class ToolPanelCacheTest : public ::testing::Test {
 protected:
  // A renderer that counts its calls and draws one row per line of the
  // panel text, none for an empty text.
  ToolPanelRenderer renderer() {
    // Returning no rows for an empty text is what lets EmptyRenderingIsRedoneEveryTime see the
    // cache refuse to reuse an empty rendering.
    return [this](const toolPanelRenderRequest& r) {
      ++renders_;
      // The recorded request shows what text the cache actually passed on, after reduction.
      last_ = r;
      std::vector<RenderedRow> rows;
      if (r.output.empty()) return rows;
      for (const std::string& line : base::Split(r.output, "\n")) {
        rows.push_back({.Styled = line, .Plain = line, .BlockID = r.blockID});
      }
      return rows;
    };
  }
  // Every request gets block "b1", width 40 and the same theme, so only the fields a case changes
  // differ between its two draws.
  static toolPanelRenderRequest request(std::string callID, std::string tool, std::string out) {
    toolPanelRenderRequest r;
    r.blockID = "b1";
    r.callID = std::move(callID);
    r.toolName = std::move(tool);
    r.output = std::move(out);
    r.width = 40;
    r.ctx.Theme = tuikit::defaultThemeVariant(true);
    return r;
  }
  // Every draw goes through cache_, so consecutive draws in one test can hit each other's entries.
  SharedRows draw(const toolPanelScrollState& scroll, const toolPanelRenderRequest& r) {
    return renderCachedToolPanelRows(&cache_, scroll, r, renderer());
  }

  ToolPanelRenderCache cache_;
  int renders_ = 0;
  toolPanelRenderRequest last_;
};

// Each case draws once, applies one change, and draws again. An expected count of 1 means the
// second draw was a hit and 2 means a miss.
TEST_F(ToolPanelCacheTest, RendersAgainOnlyWhenTheKeyChanges) {
  using Change = std::function<void(toolPanelScrollState&, toolPanelRenderRequest&)>;
  // Both the scroll state and the request are mutable, so a change can touch the key fields from
  // either side.
  const struct {
    const char* name;
    Change change;
    int renders;
  } cases[] = {
      {"identical", [](auto&, auto&) {}, 1},
      {"scrolled one row", [](auto& s, auto&) { s.Offset = 1; }, 2},
      {"tail following off", [](auto& s, auto&) { s.FollowTail = false; }, 2},
      {"theme switched", [](auto&, auto& r) { r.ctx.Theme = tuikit::defaultThemeVariant(false); },
       2},
      {"theme key", [](auto&, auto& r) { r.ctx.ThemeKey = "other"; }, 2},
      {"width", [](auto&, auto& r) { r.width = 41; }, 2},
      {"failed", [](auto&, auto& r) { r.failed = true; }, 2},
      {"scrollbar timer", [](auto& s, auto&) { s.ScrollbarVisibleUntil += std::chrono::hours(1); },
       1},
      {"block id", [](auto&, auto& r) { r.blockID = "b2"; }, 1},
      {"spinner frame", [](auto&, auto& r) { r.ctx.SpinnerView = "⠙"; }, 1},
      {"BASH output above the last five rows",
       [](auto&, auto& r) { r.output = "changed\n" + r.output.substr(r.output.find('\n') + 1); },
       1},
      {"BASH new last row", [](auto&, auto& r) { r.output += "l13\n"; }, 2},
      {"BASH trailing blank lines", [](auto&, auto& r) { r.output += "\n\n  \n"; }, 1},
  };
  // Clearing the cache and the counter makes every case start from one guaranteed miss.
  for (const auto& c : cases) {
    cache_.clear();
    renders_ = 0;
    toolPanelScrollState scroll{.Offset = 0, .FollowTail = true};
    // Twelve lines under BASH put l8 to l12 in the visible tail. Replacing l1 therefore stays
    // invisible, while appending l13 shifts the tail.
    toolPanelRenderRequest req = request("call-1", "BASH", numberedLines(12));
    const SharedRows first = draw(scroll, req);
    c.change(scroll, req);
    const SharedRows second = draw(scroll, req);
    EXPECT_EQ(renders_, c.renders) << c.name;
    // The entry's own miss counter must agree with the fixture's call count.
    EXPECT_EQ(cache_.at("call-1").bodyRenders, static_cast<std::uint64_t>(c.renders)) << c.name;
    // A hit hands out the stored rows themselves.
    if (c.renders == 1) {
      // On a hit, the stored shared pointer is returned, not a fresh copy of the rows.
      EXPECT_EQ(first.get(), second.get()) << c.name;
    }
  }
}

// READ is not a terminal tool, so its whole output is keyed. Changing byte 1, the "1" of "l1", far
// above any tail, still forces a second rendering.
TEST_F(ToolPanelCacheTest, NonTerminalOutputIsKeyedWhole) {
  toolPanelRenderRequest req = request("c", "READ", numberedLines(12));
  draw({}, req);
  req.output[1] = 'X';  // far above any tail
  draw({}, req);
  EXPECT_EQ(renders_, 2);
}

TEST_F(ToolPanelCacheTest, RendersThePanelTextAndStoresTheEntry) {
  // The padded call id " call-1 " is stored under "call-1". Lower-case "bash" still gets the
  // terminal tail reduction.
  const toolPanelRenderRequest req = request(" call-1 ", "bash", numberedLines(12));
  const SharedRows rows = draw({}, req);

  EXPECT_EQ(last_.output, "l8\nl9\nl10\nl11\nl12");
  EXPECT_EQ(last_.blockID, "b1");
  EXPECT_EQ(req.output, numberedLines(12));  // the caller's request is left alone
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_EQ(rows->front().Plain, "l8");

  ASSERT_EQ(cache_.size(), 1u);
  const toolOutputRenderCache& entry = cache_.at("call-1");
  // Recomputing the key from the recorded request reproduces the stored key, which shows the key
  // is made from the reduced copy.
  EXPECT_EQ(entry.key, toolPanelRenderCacheKey({}, last_));
  EXPECT_EQ(entry.bodyRenders, 1u);
  EXPECT_EQ(entry.lastInputBytes, last_.output.size());
  EXPECT_EQ(entry.rows.get(), rows.get());
}

TEST_F(ToolPanelCacheTest, EmptyRenderingIsRedoneEveryTime) {
  // "\n  \n" reduces to an empty panel text. The renderer then returns no rows, so each of the
  // three draws renders again.
  const toolPanelRenderRequest req = request("c", "BASH", "\n  \n");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(draw({}, req)->empty());
  EXPECT_EQ(renders_, 3);
  EXPECT_EQ(cache_.at("c").bodyRenders, 3u);
}

TEST_F(ToolPanelCacheTest, CallsWithoutIdShareTheToolNameEntry) {
  // Both BASH calls lack a usable id and share one entry. The second draw misses because its
  // output differs and then replaces the stored rows, so the entry ends with "two".
  draw({}, request("", " BASH ", "one"));
  draw({}, request("  ", "BASH", "two"));
  draw({}, request("", "READ", "three"));
  EXPECT_EQ(renders_, 3);
  ASSERT_EQ(cache_.size(), 2u);
  EXPECT_EQ(cache_.at("BASH").bodyRenders, 2u);
  EXPECT_EQ(cache_.at("BASH").rows->front().Plain, "two");
  EXPECT_EQ(cache_.at("READ").bodyRenders, 1u);
}

TEST_F(ToolPanelCacheTest, WithoutACacheTheRequestRendersAsItIs) {
  const toolPanelRenderRequest req = request("c", "BASH", numberedLines(12));
  // With a null cache, the renderer receives the full twelve lines rather than the five-line tail.
  renderCachedToolPanelRows(nullptr, {}, req, renderer());
  renderCachedToolPanelRows(nullptr, {}, req, renderer());
  EXPECT_EQ(renders_, 2);
  EXPECT_EQ(last_.output, numberedLines(12));
}

// Splitting the key on the zero byte must give exactly nine fields in order. The block id is
// absent, the tool name is trimmed and upper-cased, and the output length of "ok" appears as "2".
TEST(ToolPanelCacheKeyTest, NineFieldsBetweenZeroBytes) {
  toolPanelRenderRequest req;
  req.blockID = "not in the key";
  req.callID = " c1 ";
  req.toolName = " bash ";
  req.output = "ok";
  req.width = 40;
  req.ctx.ThemeKey = "dark";
  req.failed = true;
  const toolPanelScrollState scroll{.Offset = 3, .FollowTail = false};
  const std::vector<std::string> want = {
      "c1", "BASH", "40", "dark", "true", "3", "false", "2", hashString64("ok"),
  };
  EXPECT_EQ(base::Split(toolPanelRenderCacheKey(scroll, req), std::string_view("\0", 1)), want);
}

// Width 0 is clamped to 1, so "abc" wraps to one character per row. "spawn" is reduced like a
// terminal tool, but only its CR LF pairs change here. READ keeps its trailing blank lines, and
// TASK keeps all seven lines and the final newline.
TEST(ToolPanelCacheTextTest, Cases) {
  const struct {
    const char* tool;
    std::string output;
    int width;
    std::string want;
  } cases[] = {
      {"BASH", numberedLines(7), 40, "l3\nl4\nl5\nl6\nl7"},
      {"BASH", "10%\r50%\r100%\nok\n", 40, "100%\nok"},
      {"spawn", "a\r\nb\r\n", 40, "a\nb"},
      {"BASH", "abc", 0, "a\nb\nc"},
      {"BASH", "", 40, ""},
      {"READ", "a\r\nb\rc\n\n", 40, "a\nb\nc\n\n"},
      {"TASK", numberedLines(7), 40, numberedLines(7)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toolPanelCacheText(c.tool, c.output, c.width), c.want) << c.tool << " " << c.output;
  }
}

// For BASH, editing byte 1 of 500 lines leaves the key unchanged because only the tail counts,
// while READ's key changes. Appending "end" changes the last visible row and so the BASH key.
TEST(ToolOutputRenderKeyTest, FollowsTheVisibleTail) {
  EXPECT_EQ(toolOutputRenderKey("BASH", "x\n10%\r100%\n", 40), "6:" + hashString64("x\n100%"));
  const std::string big = numberedLines(500);
  std::string edited = big;
  edited[1] = 'X';
  EXPECT_EQ(toolOutputRenderKey("BASH", big, 40), toolOutputRenderKey("BASH", edited, 40));
  EXPECT_NE(toolOutputRenderKey("READ", big, 40), toolOutputRenderKey("READ", edited, 40));
  EXPECT_NE(toolOutputRenderKey("BASH", big, 40), toolOutputRenderKey("BASH", big + "end", 40));
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
