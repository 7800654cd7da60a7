/*
 * Tests of the viewport's per-block render cache: the blank lines between rhythm classes, splicing
 * a re-rendered block into the line lists, which changes force a full sync, what the block key and
 * the line fingerprint read, the stream tail lines, and that incremental syncs always give the
 * lists a full rebuild gives. Each test builds a model through `Fixture`, appends blocks to its
 * document, reports the change through the test access class (`markStructure` for the block list,
 * `markDirty` for block ids) and only then calls `sync`. The fake blocks count their renders and
 * the model's diag counters count full and incremental syncs, so tests can tell which path ran.
 * `expectCoherent` is the shared check of the cache's invariants, and `A::fullRebuild` gives the
 * reference lists.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <tuple>

#include "base/term/text/text.h"
#include "tui/narrative/narrative_blocks.h"
#include "tui/transcript/turn_blocks.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/viewport_cache.h"
#include "tui/tuiapp/viewport_test_util.h"

namespace nuvrel::tui::tuiapp {
namespace {

using namespace viewporttest;
using modeltest::Fixture;
using A = ModelTestAccess;

// The welcome card is off so the viewport holds only the blocks a test appends; every expected
// line list below counts on that.
Config noWelcome() {
  Config cfg = modeltest::baseConfig();
  cfg.ShowWelcomeCard = false;
  return cfg;
}

// A fake line block in plain style; the gap cases show its class differs from that of `userLine`
// and of `FakePanel`, and that two of them take no gap between them.
std::shared_ptr<FakeLine> opLine(std::vector<std::string> lines) {
  return std::make_shared<FakeLine>(std::move(lines), "op", tuikit::LineStylePlain);
}
// The same fake in user style; restyling a line to `LineStyleUser` changes its rhythm class, which
// is one of the changes that force a full sync.
std::shared_ptr<FakeLine> userLine(std::vector<std::string> lines) {
  return std::make_shared<FakeLine>(std::move(lines), "> you", tuikit::LineStyleUser);
}

// Every entry indexes its own lines, and the four lists stay in step.
void expectCoherent(Model& m) {
  // The ASSERTs here return only from this helper, so a caller that must stop on a failure checks
  // `HasFatalFailure()` after the call.
  const viewportLineCache& c = m.viewportLines();
  ASSERT_EQ(c.viewportPlainLines.size(), c.viewportStyledLines.size());
  ASSERT_EQ(c.viewportClickTokens.size(), c.viewportStyledLines.size());
  int next = 0;
  // `next` is the end of the entry before, so `lineStart >= next` shows the entries are in order
  // and never overlap; lines between them (rhythm gaps) are allowed.
  for (const viewportRenderEntry& e : c.viewportRenderEntries) {
    // After a sync every entry must already be in the lists.
    ASSERT_TRUE(e.placed) << e.blockID;
    // Lines live in the lists alone.
    ASSERT_TRUE(e.styledLines.empty() && e.plainLines.empty() && e.clickTokens.empty());
    // Together with the check below, the entry's whole range lies inside the lists.
    ASSERT_GE(e.lineStart, next) << e.blockID;
    ASSERT_LE(e.lineStart + e.lineCount, static_cast<int>(c.viewportStyledLines.size()));
    // `blockIDAt` finds the owner by searching the entries, so this checks that search against
    // each entry's own range.
    for (int i = e.lineStart; i < e.lineStart + e.lineCount; ++i) {
      EXPECT_EQ(c.blockIDAt(i), e.blockID) << "line " << i;
    }
    next = e.lineStart + e.lineCount;
  }
}

// A table of block sequences and the stripped lines they must give; each case runs on its own
// fixture, so one case's cache never feeds the next.
TEST(ViewportRhythm, GapsBetweenClasses) {
  using Build = std::function<std::vector<BlockPtr>()>;
  struct Case {
    const char* name;
    Build blocks;
    std::vector<std::string> plain;
  };
  const std::vector<Case> cases = {
      {"nothing", [] { return std::vector<BlockPtr>{}; }, {}},
      {"log line then turn block",
       [] {
         // An operation-class line then a panel: different visible classes, so one blank line goes
         // between them.
         return std::vector<BlockPtr>{opLine({"a"}),
                                      std::make_shared<FakePanel>(std::vector<std::string>{"p"})};
       },
       {"a", "", "p"}},
      {"two log lines",
       [] {
         return std::vector<BlockPtr>{opLine({"a"}), opLine({"b"})};
       },
       {"a", "b"}},
      {"user line then log line",
       [] {
         return std::vector<BlockPtr>{userLine({"u"}), opLine({"a"})};
       },
       {"u", "", "a"}},
      {"two panels",
       [] {
         return std::vector<BlockPtr>{std::make_shared<FakePanel>(std::vector<std::string>{"p"}),
                                      std::make_shared<FakePanel>(std::vector<std::string>{"q"})};
       },
       {"p", "q"}},
      {"a block of no class is never next to a gap",
       [] {
         // The plain block has no class, so it takes no gap from `a`, and as the entry before `u`
         // it keeps `u` from taking one: the rule compares neighbours, not the last classed block.
         return std::vector<BlockPtr>{opLine({"a"}),
                                      std::make_shared<FakePlain>(std::vector<std::string>{"w"}),
                                      userLine({"u"})};
       },
       {"a", "w", "u"}},
      {"blank-only block takes no gap; the next compares past it",
       [] {
         // The panel's lines are all blank, so it takes no gap, and `u` is compared with `a` past
         // it: `a`, the panel's two lines, the gap, `u`, five lines in all.
         return std::vector<BlockPtr>{
             opLine({"a"}), std::make_shared<FakePanel>(std::vector<std::string>{"  ", ""}),
             userLine({"u"})};
       },
       {"a", "", "", "", "u"}},
      {"a block with no lines",
       [] {
         // An empty panel adds no lines, and the two operation lines around it share a class, so
         // no gap appears.
         return std::vector<BlockPtr>{
             opLine({"a"}), std::make_shared<FakePanel>(std::vector<std::string>{}), opLine({"b"})};
       },
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(noWelcome());
    // Blocks are appended and the structure is marked before the sync; a sync with nothing marked
    // has no change to pick up.
    for (const BlockPtr& b : c.blocks()) f.model->doc().Append(b);
    A::markStructure(*f.model);
    A::sync(*f.model);
    expectCoherent(*f.model);
    std::vector<std::string> plain;
    for (const std::string& l : f.model->viewportLines().viewportPlainLines) {
      // Stripping removes styling, so the comparison is on the text alone.
      plain.push_back(base::term::Strip(l));
    }
    EXPECT_EQ(plain, c.plain);
    // Gap lines belong to no block.
    const auto ids = viewportLineBlockIDs(f.model->viewportLines());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // A line that is empty in the expected list may be a gap with no owner; blank lines of a
      // block still carry its id, and every other line must have one.
      if (c.plain[i].empty() && ids[i].empty()) continue;
      EXPECT_FALSE(ids[i].empty()) << "line " << i;
    }
  }
}

// Growing the first block from three lines to five must shift the entries after it by two without
// drawing them again.
TEST(ViewportRenderCache, SpliceShiftsLaterEntries) {
  Fixture f(noWelcome());
  auto a = opLine({"a1", "a2", "a3"});
  auto b = opLine({"b1", "b2"});
  auto c = opLine({"c1"});
  for (const BlockPtr& x : std::vector<BlockPtr>{a, b, c}) f.model->doc().Append(x);
  A::markStructure(*f.model);
  A::sync(*f.model);
  // Start lines read before the change, to be compared after the splice.
  const int bStart = A::entries(*f.model)[1].lineStart;
  const int cStart = A::entries(*f.model)[2].lineStart;
  // The incremental counter before the change; the sync below must add exactly one.
  const auto incremental = f.model->diag().ViewportIncrementalSyncs;

  a->lines = {"a1", "a2", "a3", "a4", "a5"};
  // The id is padded with spaces; it still names the block, as `EntryIndex` shows for a padded
  // lookup.
  A::markDirty(*f.model, " " + a->BlockID() + " ");
  A::sync(*f.model);

  EXPECT_EQ(f.model->diag().ViewportIncrementalSyncs, incremental + 1);
  EXPECT_EQ(b->renders, 1) << "only the dirty block is drawn again";
  // 3 lines become 5, so each later entry moves down by 5 - 3 = 2 lines.
  EXPECT_EQ(A::entries(*f.model)[1].lineStart, bStart + 2);
  EXPECT_EQ(A::entries(*f.model)[2].lineStart, cStart + 2);
  EXPECT_EQ(f.model->viewportLines().viewportPlainLines,
            (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5", "b1", "b2", "c1"}));
  expectCoherent(*f.model);
}

// Each case makes a change that the splice path does not handle; the sync after it must count one
// full sync and give the same lines as a full rebuild.
TEST(ViewportRenderCache, WhatForcesAFullSync) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, FakeLine&)> change;
  };
  const std::vector<Case> cases = {
      {"a line restyled as a user line",
       [](Fixture& f, FakeLine& l) {
         // From operation to user class: the user line before it then shares its class, and the
         // gap between them has to go.
         l.Style = tuikit::LineStyleUser;
         A::markDirty(*f.model, l.BlockID());
       }},
      {"a block that loses its visible text",
       [](Fixture& f, FakeLine& l) {
         // A single blank line is not visible text, so the block stops taking part in the gap
         // rule.
         l.lines = {" "};
         A::markDirty(*f.model, l.BlockID());
       }},
      {"a dirty id with no entry", [](Fixture& f, FakeLine&) { A::markDirty(*f.model, "gone"); }},
      {"a block inserted",
       [](Fixture& f, FakeLine&) {
         f.model->doc().Append(opLine({"new"}));
         A::markStructure(*f.model);
       }},
      {"a block appended and another marked, the list change not flagged",
       [](Fixture& f, FakeLine& l) {
         // A block is appended but only the other block is marked dirty; the sync must still
         // notice the longer list and rebuild.
         f.model->doc().Append(opLine({"new"}));
         A::markDirty(*f.model, l.BlockID());
       }},
      {"a terminal width change",
       [](Fixture& f, FakeLine&) {
         // The new width changes every block's key.
         f.harness.Send(base::term::WindowSizeMsg{70, 24});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(noWelcome());
    // A user line before the operation line, so a gap sits between them when a case starts.
    auto user = userLine({"u"});
    auto line = opLine({"x"});
    f.model->doc().Append(user);
    f.model->doc().Append(line);
    A::markStructure(*f.model);
    A::sync(*f.model);
    const auto full = f.model->diag().ViewportFullSyncs;
    c.change(f, *line);
    A::sync(*f.model);
    EXPECT_EQ(f.model->diag().ViewportFullSyncs, full + 1);
    expectCoherent(*f.model);
    EXPECT_EQ(f.model->viewportLines().viewportPlainLines,
              A::fullRebuild(*f.model).viewportPlainLines);
  }
}

// Counts renders: unchanged keys reuse entries even when the structure is marked, while a width
// change draws every block again.
TEST(ViewportRenderCache, WidthChangeRedrawsEveryBlockAndStructureAloneNone) {
  Fixture f(noWelcome());
  auto a = opLine({"a"});
  auto p = std::make_shared<FakePanel>(std::vector<std::string>{"p"});
  f.model->doc().Append(a);
  f.model->doc().Append(p);
  A::markStructure(*f.model);
  A::sync(*f.model);
  ASSERT_EQ(a->renders, 1);

  // A structural change alone reuses every entry whose key still matches.
  A::markStructure(*f.model);
  A::sync(*f.model);
  EXPECT_EQ(a->renders, 1);
  EXPECT_EQ(p->renders, 1);

  // The renders below are counted right after the message, with no explicit sync, so handling the
  // resize already drew both blocks.
  f.harness.Send(base::term::WindowSizeMsg{60, 24});
  EXPECT_EQ(a->renders, 2);
  EXPECT_EQ(p->renders, 2);
}

// Every value the key must follow, and those it must not.
TEST(ViewportBlockKey, FollowsWhatRenderingReads) {
  const auto makeTurn = [] {
    auto t = NewMainACPTurnBlock("s1");
    t->StartedAt = Time{} + std::chrono::seconds(5);
    t->UpdateTool("c1", "BASH", "ls", "out", false, false);
    t->AddApprovalReviewEvent("c1", "BASH", "ls", "pending", "reviewing");
    return t;
  };
  BlockRenderContext ctx;
  ctx.Width = 80;
  ctx.TermWidth = 82;
  ctx.ThemeKey = "dark";
  ctx.SpinnerView = "⠋";
  // The base key is taken once; `makeTurn` builds an equal turn for every case, so cases never
  // build on one another.
  const std::string base = viewportBlockRenderKey(*makeTurn(), ctx);

  struct Case {
    const char* name;
    std::function<void(MainACPTurnBlock&, BlockRenderContext&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"spinner frame", [](auto&, auto& c) { c.SpinnerView = "⠙"; }, true},
      {"review status and text",
       [](MainACPTurnBlock& t, auto&) {
         // Review status and text, even with grouping turned off, leave the key as it was.
         for (SubagentEvent& e : t.MutableEvents()) {
           e.ApprovalStatus = "approved";
           e.ApprovalText = "fine";
           e.DisableGrouping = true;
         }
       },
       true},
      {"width", [](auto&, auto& c) { c.Width = 79; }, false},
      {"terminal width", [](auto&, auto& c) { c.TermWidth = 81; }, false},
      {"theme", [](auto&, auto& c) { c.ThemeKey = "light"; }, false},
      {"status", [](MainACPTurnBlock& t, auto&) { t.Status = "completed"; }, false},
      {"end time", [](MainACPTurnBlock& t, auto&) { t.EndedAt = Time{} + std::chrono::seconds(9); },
       false},
      {"tool output",
       [](MainACPTurnBlock& t, auto&) { t.UpdateTool("c1", "BASH", "ls", "other", false, false); },
       false},
      {"expanded flag", [](MainACPTurnBlock& t, auto&) { t.ExpandedTools["c1"] = true; }, false},
      {"panel scroll",
       [](MainACPTurnBlock& t, auto&) {
         // The scroll state of a tool panel is part of the key: here offset 3 and flag true.
         t.ToolPanelScroll["c1"] = toolPanelScrollState{3, true};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = makeTurn();
    BlockRenderContext changed = ctx;
    c.change(*t, changed);
    // `same` says whether the changed key must equal the base key.
    EXPECT_EQ(viewportBlockRenderKey(*t, changed) == base, c.same);
  }

  // Flags set in another order give the same key.
  auto x = makeTurn();
  auto y = makeTurn();
  x->ExpandedTools["a"] = true;
  x->ExpandedTools["b"] = false;
  y->ExpandedTools["b"] = false;
  y->ExpandedTools["a"] = true;
  EXPECT_EQ(viewportBlockRenderKey(*x, ctx), viewportBlockRenderKey(*y, ctx));

  // A drawer's collapse animation stays out of its key.
  SubagentPanelBlock p1("s", "", "agent", "c1");
  const std::string panelKey = viewportBlockRenderKey(p1, ctx);
  p1.CollapseAt = Time{} + std::chrono::seconds(1);
  p1.CollapseFor = std::chrono::milliseconds(500);
  EXPECT_EQ(viewportBlockRenderKey(p1, ctx), panelKey);
  p1.VisibleLines = 4;
  EXPECT_NE(viewportBlockRenderKey(p1, ctx), panelKey);
}

// The fingerprint of {"a", "b"} is the hash of the six bytes `2\0a\0b\0`: the count as text, then
// each line, each followed by a zero byte.
TEST(ViewportLinesFingerprint, CountsAndSeparatesLines) {
  const std::string ab = viewportLinesFingerprint({"a", "b"});
  EXPECT_EQ(ab, hashString64(std::string("2\0a\0b\0", 6)));
  // {"ab"} hashes `1\0ab\0`, and a trailing empty line makes `3\0a\0b\0\0`, so both differ from
  // `ab`.
  EXPECT_NE(ab, viewportLinesFingerprint({"ab"}));
  EXPECT_NE(ab, viewportLinesFingerprint({"a", "b", ""}));
  // An empty list still hashes its count: `0\0`.
  EXPECT_EQ(viewportLinesFingerprint({}), hashString64(std::string("0\0", 2)));
}

// Id "ab" with text "c" and id "a" with text "bc" join to the same bytes "abc"; the length written
// before each string keeps their keys apart.
TEST(ViewportBlockKey, ValuesNeverRunTogether) {
  BlockRenderContext ctx;
  ctx.Width = 10;
  ctx.ThemeKey = "k";
  DividerBlock ab("ab");
  ab.Text = "c";
  DividerBlock a("a");
  a.Text = "bc";
  EXPECT_NE(viewportBlockRenderKey(ab, ctx), viewportBlockRenderKey(a, ctx));
  // The context key is width, terminal width and theme key joined by "|"; the terminal width was
  // never set, so it is 0.
  EXPECT_EQ(viewportRenderContextKey(ctx), "10|0|k");
}

// Texts are keyed a word at a time, and long ones whole: a change in any
// byte, the partial last word included, changes the key at every length.
TEST(ViewportBlockKey, EveryByteCounts) {
  // Only the divider's text changes between calls, so any key change comes from it.
  BlockRenderContext ctx;
  ctx.Width = 10;
  ctx.ThemeKey = "k";
  const auto key = [&](const std::string& text) {
    DividerBlock d("label");
    d.Text = text;
    return viewportBlockRenderKey(d, ctx);
  };
  // Lengths on both sides of multiples of eight (7/8/9, 15/16/17, 63/64/65) and up to 300, so a
  // text can end on a whole word or a partial one and both short and long texts are tried.
  for (const std::size_t n : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 300}) {
    SCOPED_TRACE(n);
    const std::string text(n, 'x');
    // The first, middle and last bytes: for n = 9 these are indexes 0, 4 and 8, the last being
    // alone in its partial word.
    for (const std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
      std::string other = text;
      other[at] = 'y';
      EXPECT_NE(key(other), key(text)) << at;
    }
    // A trailing zero byte must change the key too, which takes the length written before the
    // text, since a partial last word may be padded with zeros.
    EXPECT_NE(key(text + std::string(1, '\0')), key(text));
    // Equal texts built again must give equal keys.
    EXPECT_EQ(key(text), key(std::string(n, 'x')));
  }
}

// The turn is marked dirty and a block is appended before one sync, so the rejected verdict must
// be drawn on the path a structural change takes.
TEST(ViewportRenderCache, ReviewVerdictShowsAfterASyncWithAStructuralChange) {
  Fixture f(noWelcome());
  auto turn = NewMainACPTurnBlock("s1");
  turn->UpdateTool("c1", "BASH", "rm -rf build", "", false, false);
  turn->AddApprovalReviewEvent("c1", "BASH", "rm -rf build", "pending", "checking the command");
  f.model->doc().Append(turn);
  A::markStructure(*f.model);
  A::sync(*f.model);

  turn->AddApprovalReviewEvent("c1", "BASH", "rm -rf build", "rejected", "deletes the build tree");
  A::markDirty(*f.model, turn->BlockID());
  f.model->doc().Append(opLine({"later"}));
  A::markStructure(*f.model);
  A::sync(*f.model);

  std::string shown;
  for (const std::string& l : f.model->viewportLines().viewportPlainLines) shown += l + "\n";
  EXPECT_NE(shown.find("deletes the build tree"), std::string::npos) << shown;
}

TEST(ViewportRenderCache, StreamLines) {
  // A 14-column terminal gives a viewport 12 columns wide, the width the expected wraps below are
  // measured at.
  Fixture f(noWelcome(), {{"NUVREL_THEME", "dark"}}, 14, 24);  // viewport width 12
  f.model->doc().Append(opLine({"a"}));
  A::markStructure(*f.model);

  // The tail holds two pieces: an answer piece and a plain line.
  A::setStreamLine(*f.model, "* one two three four\nerror: abcdefghij");
  const auto inlineCalls = f.model->diag().InlineMarkdownCalls;
  A::sync(*f.model);
  // `c` is a reference, so after the later sync it shows the new lists.
  const viewportLineCache& c = f.model->viewportLines();
  // An answer piece is word-wrapped with one inline render per row; the
  // piece after it is a plain line, hard-wrapped.
  EXPECT_EQ(c.viewportPlainLines,
            (std::vector<std::string>{"a", "* one two", "three four", "error: abcde", "fghij"}));
  // "* one two three four" wraps to two rows at 12 columns, so two inline renders; "error:
  // abcdefghij" is 17 characters and breaks into 12 + 5.
  EXPECT_EQ(f.model->diag().InlineMarkdownCalls, inlineCalls + 2);
  // Every line after the block's one line belongs to the tail: it has no block id and no click
  // token.
  for (std::size_t i = 1; i < c.viewportStyledLines.size(); ++i) {
    EXPECT_EQ(c.blockIDAt(static_cast<int>(i)), "");
    EXPECT_EQ(c.viewportClickTokens[i], "");
  }
  // A blank tail takes no line.
  A::setStreamLine(*f.model, "   ");
  A::sync(*f.model);
  EXPECT_EQ(c.viewportPlainLines, (std::vector<std::string>{"a"}));
}

TEST(ViewportRenderCache, EntryIndex) {
  Fixture f(noWelcome());
  auto a = opLine({"a"});
  f.model->doc().Append(a);
  A::markStructure(*f.model);
  A::sync(*f.model);
  // Whitespace around the id is ignored; an empty or unknown id gives -1.
  EXPECT_EQ(A::entryIndex(*f.model, " " + a->BlockID() + "\t"), 0);
  EXPECT_EQ(A::entryIndex(*f.model, ""), -1);
  EXPECT_EQ(A::entryIndex(*f.model, "nope"), -1);
}

// Random mixes of dirty, structural and tail changes, blocks with no lines
// among them: after every sync the lists are those a full rebuild gives.
TEST(ViewportRenderCache, IncrementalEqualsFullRebuild) {
  // Four fixed seeds, so any failure can be repeated exactly.
  for (const unsigned seed : {1u, 7u, 42u, 1234u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // A value from 0 to n - 1.
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Visible lists hold one to four "lN" lines; invisible ones hold zero to three blank lines, so
    // blocks with no lines come up too.
    const auto randomLines = [&](bool visible) {
      std::vector<std::string> lines(static_cast<std::size_t>(pick(4) + (visible ? 1 : 0)));
      for (std::string& l : lines) l = visible ? "l" + std::to_string(pick(100)) : " ";
      return lines;
    };
    // `lines` points into the block the `BlockPtr` holds, so the test can rewrite a block's lines
    // while the document holds the same block.
    struct Fake {
      BlockPtr block;
      std::vector<std::string>* lines;
      bool visible;
    };
    std::vector<Fake> fakes;
    const auto make = [&]() -> Fake {
      const bool visible = pick(3) != 0;
      switch (pick(4)) {
        case 0: {
          auto b = opLine(randomLines(visible));
          return {b, &b->lines, visible};
        }
        case 1: {
          auto b = userLine(randomLines(visible));
          return {b, &b->lines, visible};
        }
        case 2: {
          auto b = std::make_shared<FakePanel>(randomLines(visible));
          return {b, &b->lines, visible};
        }
        default: {
          auto b = std::make_shared<FakePlain>(randomLines(visible));
          return {b, &b->lines, visible};
        }
      }
    };
    Fixture f(noWelcome());
    Model& m = *f.model;
    const auto rebuildDoc = [&] {
      m.doc().Clear();
      for (const Fake& x : fakes) m.doc().Append(x.block);
    };
    // Twelve random blocks, drawn once with a full structure sync before the steps begin.
    for (int i = 0; i < 12; ++i) fakes.push_back(make());
    rebuildDoc();
    A::markStructure(m);
    A::sync(m);
    for (int step = 0; step < 150; ++step) {
      // 0 to 5 (six in ten) redraws blocks, 6 and 7 change the list, 8 and 9 change nothing but
      // may still set the tail.
      const int what = pick(10);
      if (what < 6) {
        // Redraw a few blocks, mostly keeping whether they show text.
        for (int k = pick(3) + 1; k > 0; --k) {
          Fake& x = fakes[static_cast<std::size_t>(pick(static_cast<int>(fakes.size())))];
          // One redraw in eight flips whether the block shows text, which takes the full-sync
          // path.
          if (pick(8) == 0) x.visible = !x.visible;
          *x.lines = randomLines(x.visible);
          A::markDirty(m, x.block->BlockID());
        }
      } else if (what < 8) {
        // One to three changes of the block list, and maybe a redrawn
        // block, before one sync: lines then move up and down in the same
        // rebuild, and a swap reorders them.
        for (int k = pick(3) + 1; k > 0; --k) {
          const int size = static_cast<int>(fakes.size());
          // `at` can equal `size`, so an insert may go at the end.
          const int at = pick(size + 1);
          // Below three blocks only inserts happen, so an erase always leaves at least two blocks.
          switch (size < 3 ? 0 : pick(3)) {
            case 0:
              fakes.insert(fakes.begin() + at, make());
              break;
            case 1:
              // `at` may be one past the end, so the erase index is clamped to the last block.
              fakes.erase(fakes.begin() + std::min(at, size - 1));
              break;
            default:
              // The two indexes may be equal, in which case nothing moves.
              std::swap(fakes[static_cast<std::size_t>(pick(size))],
                        fakes[static_cast<std::size_t>(pick(size))]);
              break;
          }
        }
        if (pick(2) == 0) {
          Fake& x = fakes[static_cast<std::size_t>(pick(static_cast<int>(fakes.size())))];
          *x.lines = randomLines(x.visible);
          A::markDirty(m, x.block->BlockID());
        }
        // The document is refilled with the same block objects in the new order, so ids stay the
        // same while positions change.
        rebuildDoc();
        A::markStructure(m);
      }
      // A third of steps set the tail, and a third of those clear it.
      if (pick(3) == 0) A::setStreamLine(m, pick(3) == 0 ? "" : "tail " + std::to_string(step));
      A::sync(m);
      SCOPED_TRACE(step);
      expectCoherent(m);
      // `expectCoherent` cannot stop this test itself, so a fatal failure there ends the seed
      // here.
      if (HasFatalFailure()) return;
      // The reference comes from a full rebuild of the current document and is compared list by
      // list, block ids included.
      const viewportLineCache full = A::fullRebuild(m);
      const viewportLineCache& got = m.viewportLines();
      ASSERT_EQ(got.viewportStyledLines, full.viewportStyledLines);
      ASSERT_EQ(got.viewportPlainLines, full.viewportPlainLines);
      ASSERT_EQ(viewportLineBlockIDs(got), viewportLineBlockIDs(full));
      ASSERT_EQ(got.viewportClickTokens, full.viewportClickTokens);
    }
    // More than 20 incremental syncs over 150 steps, so the comparisons covered the splice path
    // and not only full rebuilds.
    EXPECT_GT(m.diag().ViewportIncrementalSyncs, 20u) << "the incremental path was exercised";
  }
}

// An answer streamed into the running turn re-renders the turn on every
// sync; whatever rows the sync keeps from the render before, the lines equal
// those of a full rebuild, while streaming and once the turn is finished.
TEST(ViewportRenderCache, StreamedAnswerEqualsFullRebuild) {
  std::string answer;
  // Each part mixes headings, inline code and bold; list items with a reference link come every
  // fourth part from 1, fenced code every fourth from 2, and a link definition with its use only
  // in part 13.
  for (int i = 0; i < 24; ++i) {
    answer += "## Part " + std::to_string(i) +
              "\n\nWords of the answer that go on long enough to " +
              "wrap at the viewport's width, with `code` and **bold** text in them.\n\n";
    if (i % 4 == 1) answer += "* [`Writable`][]: the side that takes the bytes\n\n";
    if (i % 4 == 2) answer += "```go\nfunc f() {}\n```\n\n";
    if (i == 13) answer += "[docs]: https://example.com/docs\n\nSee [docs].\n\n";
  }
  Fixture f(noWelcome());
  Model& m = *f.model;
  auto turn = NewMainACPTurnBlock("s");
  m.doc().Append(turn);
  A::markStructure(m);
  A::sync(m);
  const auto expectFull = [&] {
    expectCoherent(m);
    const viewportLineCache full = A::fullRebuild(m);
    ASSERT_EQ(m.viewportLines().viewportStyledLines, full.viewportStyledLines);
    ASSERT_EQ(m.viewportLines().viewportPlainLines, full.viewportPlainLines);
    ASSERT_EQ(m.viewportLines().viewportClickTokens, full.viewportClickTokens);
  };
  const std::uint64_t full_syncs = m.diag().ViewportFullSyncs;
  int late_syncs = 0, mostly_kept = 0;
  // 57-byte chunks split words and markup at arbitrary places; the last chunk may be shorter, and
  // `substr` stops at the end.
  for (std::size_t at = 0; at < answer.size(); at += 57) {
    turn->AppendStreamChunk(SubagentEventKind::Narrative, answer.substr(at, 57));
    A::markDirty(m, turn->BlockID());
    A::sync(m);
    SCOPED_TRACE(at);
    // The turn is the only block, so the last entry is its entry.
    const viewportRenderEntry& entry = m.viewportLines().viewportRenderEntries.back();
    // Only the second half of the answer is counted, where there are many earlier rows that could
    // be kept.
    if (at > answer.size() / 2) {
      ++late_syncs;
      // Mostly kept means more than half of the turn's lines were taken over from the render
      // before.
      if (entry.keptLines > entry.lineCount / 2) ++mostly_kept;
    }
    expectFull();
    if (HasFatalFailure()) return;
  }
  // Not one of the chunks' syncs may fall back to a full sync.
  EXPECT_EQ(m.diag().ViewportFullSyncs, full_syncs) << "every sync was incremental";
  // Late in the answer the syncs keep most of the turn's lines rather than
  // wrap them again; only the one where the definition arrives and the
  // prefix starts to render whole may not.
  EXPECT_GE(mostly_kept, late_syncs - 1);
  // Finishing the turn must still give the lines of a full rebuild.
  turn->SetStatus("completed", "", "", Time());
  A::markDirty(m, turn->BlockID());
  A::sync(m);
  expectFull();
}

// A running turn keeps the rows of the stretches that did not change and
// the lines they wrapped to. After every step of each sequence (events
// arriving, a call finishing after later events, panels opened and closed,
// the width changing), the viewport equals that of a fresh turn given the
// same steps and drawn once.
TEST(ViewportRenderCache, RunningTurnEqualsAFreshRender) {
  using Change = std::function<void(acpTurnBlockBase&)>;
  struct Step {
    Change change;
    // Zero means no resize; a step may also carry only a width and no change.
    int width = 0;  // a resize to this width, else none
  };
  const auto narrate = [](std::string text) -> Change {
    return [text](acpTurnBlockBase& t) { t.AppendStreamChunk(SubagentEventKind::Narrative, text); };
  };
  const auto think = [](std::string text) -> Change {
    return [text](acpTurnBlockBase& t) { t.AppendStreamChunk(SubagentEventKind::Reasoning, text); };
  };
  // `done` finishes the call and `err` marks it failed.
  const auto tool = [](std::string id, std::string name, std::string args, std::string out,
                       bool done, bool err = false) -> Change {
    return [=](acpTurnBlockBase& t) { t.UpdateTool(id, name, args, out, done, err); };
  };
  // A step with a change and no resize.
  const auto does = [](Change c) { return Step{std::move(c)}; };
  const std::string longOutput = "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8";
  const std::string words =
      "Words of an answer long enough to wrap at the narrower widths, with `code` and **bold**. ";
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a call finishes and another fails after later events",
       {does(tool("a", "BASH", "make all", "", false)),
        does(tool("b", "WEBFETCH", "https://example.test/a", "", false)), does(narrate(words)),
        does(tool("a", "BASH", "make all", "compiling\nlinking", false)), does(narrate(words)),
        does(tool("a", "BASH", "make all", "compiling\nlinking\nok", true)),
        does(tool("b", "WEBFETCH", "https://example.test/a", "404 not found", true, true)),
        does([](acpTurnBlockBase& t) { t.SetStatus("completed", "", "", Time()); })}},
      {"a finished call runs again and ends with the output it had",
       {does(tool("d", "WEBFETCH", "https://example.test/d", "first try", true)),
        does(tool("d", "WEBFETCH", "https://example.test/d", "second", false)),
        does(tool("d", "WEBFETCH", "https://example.test/d", "second try", false)),
        does(tool("d", "WEBFETCH", "https://example.test/d", "second try", true)),
        does(tool("e", "BASH", "sleep 1", "waiting", false)),
        does(tool("e", "BASH", "sleep 1", "waiting", true, true))}},
      {"panels closed, opened and shown whole",
       {does(tool("a", "BASH", "seq 8", longOutput, true)),
        does(tool("b", "WEBFETCH", "https://example.test/b", longOutput, true)),
        does(narrate(words)), does([](acpTurnBlockBase& t) { t.setToolPanelExpanded("b", false); }),
        does([](acpTurnBlockBase& t) { t.toggleToolPanelClick("a"); }),
        does([](acpTurnBlockBase& t) { t.toggleToolPanelClick("b"); }),
        does([](acpTurnBlockBase& t) { t.toggleToolPanelClick("a"); }), does(narrate(words))}},
      {"flags written straight into the block's maps",
       {does(tool("a", "BASH", "seq 8", longOutput, true)),
        does(tool("r", "READ", "notes.md", longOutput, true)), does(narrate(words)),
        does([](acpTurnBlockBase& t) { t.ExpandedTools["a"] = false; }),
        does([](acpTurnBlockBase& t) { t.ExpandedTools["r"] = true; }),
        does([](acpTurnBlockBase& t) {
          t.ExpandedTools["a"] = true;
          t.ExpandedToolOutput["a"] = true;
        }),
        does([](acpTurnBlockBase& t) {
          t.ToolPanelScroll["a"] = {2, false};
        }),
        does(narrate(words))}},
      {"the width changes between events",
       {does(narrate(words + words)),
        does(tool("a", "BASH", "grep -rn 'a rather long pattern' src/ include/ tests/", longOutput,
                  true)),
        Step{narrate(words), 50}, does(tool("b", "BASH", "true", "", false)), Step{{}, 100},
        does(tool("b", "BASH", "true", "done", true)), Step{narrate(words), 64}}},
      {"reasoning folds when a call follows and opens",
       {does(think("Considering the layout of the ")), does(think("module and its tests.")),
        does(tool("a", "BASH", "ls", "a\nb", true)),
        does([](acpTurnBlockBase& t) { t.toggleReasoningExpanded("0"); }),
        does(think("Another thought.")), does(narrate(words)),
        does([](acpTurnBlockBase& t) { t.toggleReasoningExpanded("0"); })}},
      {"an exploration stage grows and opens",
       {does(tool("r1", "READ", "src/a.cc", "int a;", true)), does(narrate("Reading more. ")),
        does(tool("r2", "READ", "src/b.cc", "int b;", true)),
        does(tool("g1", "GLOB", "src/*.h", "a.h\nb.h", true)),
        does([](acpTurnBlockBase& t) { t.toggleExplorationExpanded("r1,r2,g1"); }),
        does(tool("w1", "WRITE", "src/c.cc", "", false)),
        does([](acpTurnBlockBase& t) { t.toggleExplorationExpanded("r1,r2,g1"); }),
        does(tool("w1", "WRITE", "src/c.cc", "wrote 3 lines", true))}},
      {"task calls gather into a stage",
       {does(tool("t1", "TASK", "wait task-1 30s", "", false)),
        does(tool("t2", "TASK", "cancel task-2", "", false)),
        does(tool("t1", "TASK", "wait task-1 30s", "task-1 done", true)), does(narrate(words)),
        does([](acpTurnBlockBase& t) { t.SetStatus("failed", "", "", Time()); })}},
  };
  // The three lists as one tuple, compared in a single assertion.
  const auto lines = [](Model& m) {
    const viewportLineCache& c = m.viewportLines();
    return std::tuple(c.viewportStyledLines, c.viewportPlainLines, c.viewportClickTokens);
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The live fixture keeps one turn through every step, so each sync can reuse what the sync
    // before kept.
    Fixture live(noWelcome());
    auto turn = NewMainACPTurnBlock("s");
    live.model->doc().Append(turn);
    A::markStructure(*live.model);
    A::sync(*live.model);
    int width = 80;
    for (std::size_t k = 0; k < tc.steps.size(); ++k) {
      SCOPED_TRACE(k);
      // A resize-only step has no change to apply.
      if (tc.steps[k].change) tc.steps[k].change(*turn);
      if (tc.steps[k].width > 0) {
        width = tc.steps[k].width;
        live.harness.Send(base::term::WindowSizeMsg{width, 24});
      }
      // The turn is marked dirty at every step, resize-only steps included.
      A::markDirty(*live.model, turn->BlockID());
      A::sync(*live.model);

      // A new fixture at the current width, with a new turn given steps 0 to k and drawn once, is
      // the reference for step k.
      Fixture fresh(noWelcome());
      fresh.harness.Send(base::term::WindowSizeMsg{width, 24});
      auto again = NewMainACPTurnBlock("s");
      for (std::size_t j = 0; j <= k; ++j) {
        // The same `Change` objects run again on the new turn; they hold their arguments by value,
        // so replaying them gives the same calls.
        if (tc.steps[j].change) tc.steps[j].change(*again);
      }
      fresh.model->doc().Append(again);
      A::markStructure(*fresh.model);
      A::sync(*fresh.model);
      // Block ids are not in the tuple; `expectCoherent` checks the live cache's own ranges
      // instead.
      expectCoherent(*live.model);
      ASSERT_EQ(lines(*live.model), lines(*fresh.model));
    }
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
