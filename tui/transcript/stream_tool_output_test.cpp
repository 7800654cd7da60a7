/*
 * Tests for the anchor helpers: reading the tool name after a line's marker, rewriting the marker,
 * and the CallAnchors queue and call index. The helper tests run over tables of cases and name the
 * failing line or case in each message. The CallAnchors tests each start from a fresh object,
 * append block ids with tool names, then check what resolveCallAnchor returns, which lines are
 * still pending and whether the call id was recorded.
 */
#include "tui/transcript/stream_tool_output.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace nuvrel::tui::tuiapp {
namespace {

// The cases cover leading white space before the marker, a marker glued to its word ("▸spawn"), a
// glyph that is not a marker ("✓"), a marker followed only by spaces, a line with no marker and an
// empty line.
TEST(StreamToolOutputTest, ExtractToolCallName) {
  const struct {
    const char* line;
    std::optional<std::string> want;
  } cases[] = {
      {"  ▾ bash ls -la", "BASH"}, {"▸ Spawn reviewer", "SPAWN"},
      {"▶ read", "READ"},          {"▸spawn", "SPAWN"},
      {"✓ BASH", std::nullopt},    {"▸   ", std::nullopt},
      {"bash ls", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extractToolCallName(c.line), c.want) << c.line;
}

// The tab case shows leading white space kept, the run of spaces after the marker cut to one,
// trailing spaces dropped, and "▶" turned into "▾". Lines without a marker, or made only of
// spaces, come back as given.
TEST(StreamToolOutputTest, InlineBashAnchorLabel) {
  const struct {
    const char* line;
    bool expanded;
    const char* want;
  } cases[] = {
      {"  ▸ SPAWN reviewer", true, "  ▾ SPAWN reviewer"},
      {"  ▾ SPAWN reviewer", false, "  ▸ SPAWN reviewer"},
      {"\t▶   BASH make  ", true, "\t▾ BASH make"},
      {"▸BASH", false, "▸ BASH"},
      {"  no marker here", true, "  no marker here"},
      {"✓ BASH", true, "✓ BASH"},
      {"   ", true, "   "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inlineBashAnchorLabel(c.line, c.expanded), c.want) << c.line;
  }
}

// " bash " shows that the tool name is trimmed and upper-cased when queued. READ is not an anchor
// tool, so it returns false and leaves no entry.
TEST(CallAnchorsTest, OnlyAnchorToolsQueue) {
  CallAnchors anchors;
  EXPECT_TRUE(anchors.append("b1", " bash "));
  EXPECT_FALSE(anchors.append("b2", "READ"));
  EXPECT_TRUE(anchors.append("b3", "Spawn"));
  EXPECT_EQ(anchors.pendingToolAnchors(),
            (std::deque<toolAnchor>{{"b1", "BASH"}, {"b3", "SPAWN"}}));
}

// Each case resolves "call-1" on a fresh object, and `left` lists the pending block ids after the
// claim. A bash call takes b1 over the older s1 because a line of the same tool wins over age;
// with no BASH line pending, BASH falls back to the oldest line of any tool.
TEST(CallAnchorsTest, ClaimOrder) {
  struct Pending {
    const char* block;
    const char* tool;
  };
  const struct {
    const char* name;
    std::vector<Pending> pending;
    const char* tool;
    const char* want;
    std::vector<std::string> left;
  } cases[] = {
      {"older SPAWN first", {{"s1", "SPAWN"}, {"s2", "SPAWN"}}, "SPAWN", "s1", {"s2"}},
      {"same tool before older other",
       {{"s1", "SPAWN"}, {"b1", "BASH"}, {"s2", "SPAWN"}},
       "bash",
       "b1",
       {"s1", "s2"}},
      {"BASH takes the oldest SPAWN", {{"s1", "SPAWN"}, {"s2", "SPAWN"}}, "BASH", "s1", {"s2"}},
      {"empty queue", {}, "SPAWN", "", {}},
  };
  for (const auto& c : cases) {
    CallAnchors anchors;
    for (const Pending& p : c.pending) anchors.append(p.block, p.tool);
    EXPECT_EQ(anchors.resolveCallAnchor("call-1", c.tool), c.want) << c.name;
    std::vector<std::string> left;
    for (const toolAnchor& a : anchors.pendingToolAnchors()) left.push_back(a.blockID);
    EXPECT_EQ(left, c.left) << c.name;
    // An empty result means nothing was claimed, so the call must be absent from the index; any
    // claimed line must be recorded under the call.
    EXPECT_EQ(anchors.callAnchorIndex().contains("call-1"), *c.want != '\0') << c.name;
  }
}

// " call-1 " gets the same line as "call-1", so call ids are trimmed before lookup. Once both
// lines are claimed, a known call still resolves from the index, while a new call gets "".
TEST(CallAnchorsTest, ResolvedCallKeepsItsLine) {
  CallAnchors anchors;
  anchors.append("s1", "SPAWN");
  anchors.append("s2", "SPAWN");
  EXPECT_EQ(anchors.resolveCallAnchor("call-1", "SPAWN"), "s1");
  EXPECT_EQ(anchors.resolveCallAnchor(" call-1 ", "SPAWN"), "s1");
  EXPECT_EQ(anchors.resolveCallAnchor("call-2", "SPAWN"), "s2");
  EXPECT_TRUE(anchors.pendingToolAnchors().empty());
  EXPECT_EQ(anchors.resolveCallAnchor("call-1", "SPAWN"), "s1");
  EXPECT_EQ(anchors.resolveCallAnchor("call-3", "SPAWN"), "");
}

// A blank call id still claims the oldest line but is not recorded, so a second blank-id call
// finds the queue empty and gets "".
TEST(CallAnchorsTest, CallWithoutIdClaimsButIsNotRemembered) {
  CallAnchors anchors;
  anchors.append("s1", "SPAWN");
  EXPECT_EQ(anchors.resolveCallAnchor("  ", "SPAWN"), "s1");
  EXPECT_TRUE(anchors.callAnchorIndex().empty());
  EXPECT_EQ(anchors.resolveCallAnchor("", "SPAWN"), "");
}

// call-1 no longer resolving after reset shows that the index is cleared as well as the queue,
// which still held s2.
TEST(CallAnchorsTest, ResetForgetsQueueAndIndex) {
  CallAnchors anchors;
  anchors.append("s1", "SPAWN");
  anchors.append("s2", "SPAWN");
  anchors.resolveCallAnchor("call-1", "SPAWN");
  anchors.reset();
  EXPECT_TRUE(anchors.pendingToolAnchors().empty());
  EXPECT_EQ(anchors.resolveCallAnchor("call-1", "SPAWN"), "");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
