/*
 * Runs each Operations case on a fresh A(x) B(y) C(y) D(x) document from abcd, and order prints
 * the ids in list order. FakeBlock renders one row holding its id and overwrites its own context
 * copy. This lets the render case show that RenderAll leaves the caller's context alone.
 */
#include "tui/blocks/document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace nuvrel::tui::tuiapp {
namespace {

// A block with a chosen id and kind that renders its id, so row order shows
// block order.
class FakeBlock : public Block {
 public:
  FakeBlock(std::string id, std::string kind) : id_(std::move(id)), kind_(std::move(kind)) {}
  std::string BlockID() const override { return id_; }
  BlockKind Kind() const override { return kind_; }
  std::vector<RenderedRow> Render(BlockRenderContext ctx) override {
    ctx.Width = -1;  // a block changing its copy must not reach the next block
    return {RenderedRow{.Styled = id_, .Plain = id_, .BlockID = id_}};
  }

 private:
  std::string id_;
  std::string kind_;
};

// Kind defaults to "x".
BlockPtr blk(std::string id, std::string kind = "x") {
  return std::make_shared<FakeBlock>(std::move(id), std::move(kind));
}

std::string order(Document& d) {
  std::string out;
  for (const BlockPtr& b : d.Blocks()) out += (out.empty() ? "" : " ") + b->BlockID();
  return out;
}

// A(x) B(y) C(y) D(x)
Document abcd() {
  Document d;
  d.Append(blk("A", "x"));
  d.Append(blk("B", "y"));
  d.Append(blk("C", "y"));
  d.Append(blk("D", "x"));
  return d;
}

struct DocCase {
  std::string name;
  std::function<void(Document&)> check;
};

TEST(DocumentTest, Operations) {
  const std::vector<DocCase> cases = {
      {"empty document",
       [](Document& d) {
         // Replaces the fixture so the case starts empty.
         d = Document{};
         EXPECT_EQ(d.Len(), 0);
         EXPECT_EQ(d.Last(), nullptr);
         EXPECT_EQ(d.LastOfKind("x"), nullptr);
         EXPECT_TRUE(d.FindByKind("x").empty());
         EXPECT_TRUE(d.RenderAll({}).empty());
         EXPECT_FALSE(d.Remove("A"));
         EXPECT_EQ(d.Find("A"), nullptr);
         // An unknown anchor on an empty document appends at 0.
         EXPECT_EQ(d.InsertAfter("nope", blk("N")), 0);
       }},
      {"missing anchor appends",
       [](Document& d) {
         EXPECT_EQ(d.InsertAfter("nope", blk("N", "y")), 4);
         EXPECT_EQ(order(d), "A B C D N");
         EXPECT_EQ(d.Find("N")->BlockID(), "N");
       }},
      {"insert steps over blocks of its own kind",
       [](Document& d) {
         // Y steps over B and C, the y run after A. X then goes straight behind A, because B is
         // not x.
         EXPECT_EQ(d.InsertAfter("A", blk("Y", "y")), 3);
         EXPECT_EQ(order(d), "A B C Y D");
         EXPECT_EQ(d.InsertAfter("A", blk("X", "x")), 1);
         EXPECT_EQ(order(d), "A X B C Y D");
         EXPECT_EQ(d.Find("D")->BlockID(), "D");
       }},
      {"insert after the last block",
       [](Document& d) {
         EXPECT_EQ(d.InsertAfter("D", blk("E", "y")), 4);
         EXPECT_EQ(order(d), "A B C D E");
       }},
      {"move refusals",
       [](Document& d) {
         // Refused cases: the same id after trimming, a blank id or anchor, and an unknown id; the
         // order stays untouched.
         EXPECT_EQ(d.MoveAfter("A", "A"), std::make_pair(-1, false));
         EXPECT_EQ(d.MoveAfter(" A ", "A"), std::make_pair(-1, false));
         EXPECT_EQ(d.MoveAfter("  ", "A"), std::make_pair(-1, false));
         EXPECT_EQ(d.MoveAfter("A", ""), std::make_pair(-1, false));
         EXPECT_EQ(d.MoveAfter("Z", "A"), std::make_pair(-1, false));
         EXPECT_EQ(order(d), "A B C D");
       }},
      {"move behind an anchor and to the end",
       [](Document& d) {
         // Both ids are trimmed, and D moves to position 1.
         EXPECT_EQ(d.MoveAfter(" D ", " A "), std::make_pair(1, true));
         EXPECT_EQ(order(d), "A D B C");
         // An unknown anchor still succeeds and appends A at 3.
         EXPECT_EQ(d.MoveAfter("A", "nope"), std::make_pair(3, true));
         EXPECT_EQ(order(d), "D B C A");
       }},
      {"find does not trim, replace does",
       [](Document& d) {
         // Find looks ids up as given, while Replace trims first.
         EXPECT_EQ(d.Find(" B "), nullptr);
         BlockPtr nb = blk("B", "z");
         EXPECT_TRUE(d.Replace(" B ", nb));
         EXPECT_EQ(d.Find("B"), nb);
         EXPECT_FALSE(d.Replace("  ", blk("Q")));
         EXPECT_FALSE(d.Replace("B", nullptr));
         EXPECT_FALSE(d.Replace("Z", blk("Q")));
       }},
      {"replace with another id",
       [](Document& d) {
         BlockPtr nb = blk("N");
         // C's index entry is gone after the rebuild, so only N is found.
         EXPECT_TRUE(d.Replace("C", nb));
         EXPECT_EQ(d.Find("N"), nb);
         EXPECT_EQ(d.Find("C"), nullptr);
         EXPECT_EQ(order(d), "A B N D");
       }},
      {"remove then find",
       [](Document& d) {
         EXPECT_TRUE(d.Remove("B"));
         // A second removal finds nothing.
         EXPECT_FALSE(d.Remove("B"));
         EXPECT_EQ(order(d), "A C D");
         EXPECT_EQ(d.Find("D")->BlockID(), "D");
       }},
      {"clear then append at 0",
       [](Document& d) {
         d.Clear();
         EXPECT_EQ(d.Len(), 0);
         d.Append(blk("N"));
         EXPECT_EQ(order(d), "N");
         // Clear empties the index too, so the old id no longer resolves.
         EXPECT_EQ(d.Find("A"), nullptr);
         EXPECT_EQ(d.Find("N")->BlockID(), "N");
       }},
      {"reordered live list is still found",
       [](Document& d) {
         // Reverses the list through Blocks(), which leaves every index entry stale; locate's
         // check then falls back to the scan.
         std::reverse(d.Blocks().begin(), d.Blocks().end());
         for (const char* id : {"A", "B", "C", "D"}) EXPECT_EQ(d.Find(id)->BlockID(), id);
       }},
      {"kinds, last and render order",
       [](Document& d) {
         EXPECT_EQ(d.Last()->BlockID(), "D");
         // Searches from the end, so it returns C rather than B.
         EXPECT_EQ(d.LastOfKind("y")->BlockID(), "C");
         auto ys = d.FindByKind("y");
         ASSERT_EQ(ys.size(), 2u);
         EXPECT_EQ(ys[0]->BlockID(), "B");
         BlockRenderContext ctx{.Width = 80};
         std::vector<RenderedRow> rows = d.RenderAll(ctx);
         ASSERT_EQ(rows.size(), 4u);
         EXPECT_EQ(rows[3].Plain, "D");
         // The caller's context keeps its width even though every block set its own copy to -1.
         EXPECT_EQ(ctx.Width, 80);
       }},
  };
  for (const DocCase& c : cases) {
    SCOPED_TRACE(c.name);
    Document d = abcd();
    c.check(d);
  }
}

TEST(DocumentTest, FoundBlockIsTheShownOne) {
  Document d;
  auto a = std::make_shared<FakeBlock>("A", "x");
  d.Append(a);
  // Find returns the stored pointer itself, the same object that was appended.
  EXPECT_EQ(d.Find("A").get(), a.get());
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
