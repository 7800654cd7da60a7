// Log lines in the transcript: chunks split into lines, carriage returns,
// warnings replaced or removed, the spacer above a user line, tool anchors,
// and the unfinished line at the end of a run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {
namespace {

using modeltest::baseConfig;
using modeltest::Fixture;
using modeltest::withoutCard;
using A = ModelTestAccess;
using Lines = std::vector<std::string>;

// Checks how log text becomes transcript lines by driving the model through the test access
// helpers. The transcript helper reads back the Raw text of each TranscriptBlock and skips blocks
// of other kinds. The table in ChunksBecomeLines feeds chunks into a fresh fixture for each case
// and compares both the committed lines and the unfinished stream line. The other tests cover
// styles taken from context, pending tool anchors, cleaning of committed text, the end of a run,
// the rate-limit check and the splitter on its own.
Lines transcript(Model& m) {
  Lines out;
  for (const BlockPtr& b : m.doc().Blocks()) {
    if (const auto* line = dynamic_cast<const TranscriptBlock*>(b.get())) out.push_back(line->Raw);
  }
  return out;
}

TEST(LogLinesTest, ChunksBecomeLines) {
  const struct {
    std::string name;
    Lines chunks;
    Lines lines;
    // This is the cleaned tail left in the splitter after the last chunk, as streamLine reports
    // it.
    std::string unfinished;
  } cases[] = {
      {"a line completed by a later chunk", {"ab", "c\nd"}, {"abc"}, "d"},
      {"CR LF and LF each end one line",
       {"one\r\ntwo\nthree\r", "\n"},
       {"one", "two", "three"},
       ""},
      {"a lone CR rewrites the unfinished line", {"10%\r20%\r"}, {}, "20%"},
      {"a line feed after a CR commits what was shown",
       {"10%\r20%\r", "\ndone\n"},
       {"20%", "done"},
       ""},
      {"a progress bar gives one line",
       {"0%", "\r\x1b[K25%", "\r\x1b[K50%", "\r\x1b[K100%", "\n"},
       {"100%"},
       ""},
      {"a CR with nothing shown after it keeps the line", {"10%\r\x1b[K"}, {}, "10%"},
      {"blank lines before the first line dropped, later ones kept",
       {"\n \n", "first\n\nsecond\n"},
       {"first", "", "second"},
       ""},
      {"two warnings leave the second",
       {"start\nwarn: disk low\n! disk full\n"},
       {"start", "! disk full"},
       ""},
      {"a rate-limit warning goes when an ordinary line follows",
       {"start\nwarn: rate limit reached\n", "next\n"},
       {"start", "next"},
       ""},
      {"a rate-limit warning goes before a warning of another kind",
       {"start\nwarn: Too Many Requests\nwarn: disk low\n"},
       {"start", "warn: disk low"},
       ""},
      {"a rate-limit warning is replaced by the next one",
       {"start\nwarn: rate limit reached\n! rate limit still reached\n"},
       {"start", "! rate limit still reached"},
       ""},
      {"a back-off warning is transient too",
       {"start\nwarn: retrying in 4s, waiting longer before retrying\nnext\n"},
       {"start", "next"},
       ""},
      {"a retry notice is replaced by the next and stays after a line",
       {"start\nwarn: retry 1/3\nwarn: retry 2/3\ndone\n"},
       {"start", "warn: retry 2/3", "done"},
       ""},
      {"a user line after an answer gets one blank line",
       {"* answer\n> hi\n"},
       {"* answer", "", "> hi"},
       ""},
      {"a user line after a plain line gets none",
       {"result: ok\n> hi\n"},
       {"result: ok", "> hi"},
       ""},
      {"a user line after a blank line gets no second one",
       {"* answer\n\n> hi\n"},
       {"* answer", "", "> hi"},
       ""},
      {"removing the transient line restores the line before it for the spacing",
       {"result: ok\nwarn: rate limit reached\n> hi\n"},
       {"result: ok", "> hi"},
       ""},
  };
  // A new fixture per case keeps tracked warnings and splitter text from carrying into the next
  // case.
  for (const auto& c : cases) {
    Fixture f(withoutCard());
    for (const std::string& chunk : c.chunks) A::handleLogChunk(*f.model, chunk);
    EXPECT_EQ(transcript(*f.model), c.lines) << c.name;
    EXPECT_EQ(f.model->streamLine(), c.unfinished) << c.name;
  }
}

TEST(LogLinesTest, ALineTakesTheStyleOfTheAnswerOrToolBeforeIt) {
  Fixture f(withoutCard());
  // The unmarked lines take the style of the marked line above them. "more of it" stays assistant,
  // while "  output" and "result: ok" stay tool.
  A::handleLogChunk(*f.model, "* answer\nmore of it\n▸ BASH ls\n  output\nresult: ok\n");
  std::vector<tuikit::LineStyle> styles;
  for (const BlockPtr& b : f.model->doc().Blocks()) {
    // The reference cast throws std::bad_cast, failing the test, if any block is not a
    // TranscriptBlock.
    styles.push_back(dynamic_cast<const TranscriptBlock&>(*b).Style);
  }
  EXPECT_EQ(styles, (std::vector<tuikit::LineStyle>{
                        tuikit::LineStyleAssistant, tuikit::LineStyleAssistant,
                        tuikit::LineStyleTool, tuikit::LineStyleTool, tuikit::LineStyleTool}));
}

TEST(LogLinesTest, BashAndSpawnLinesWaitForTheirPanels) {
  Fixture f(withoutCard());
  // Only the BASH and spawn lines leave pending anchors; the READ line between them leaves none.
  // The spawn anchor's name comes out in upper case.
  A::handleLogChunk(*f.model, "▸ BASH ls -l\n▸ READ notes.md\n▾ spawn helper\n");
  const auto& blocks = f.model->doc().Blocks();
  ASSERT_EQ(blocks.size(), 3u);
  const std::deque<toolAnchor> want = {{blocks[0]->BlockID(), "BASH"},
                                       {blocks[2]->BlockID(), "SPAWN"}};
  EXPECT_EQ(A::callAnchors(*f.model).pendingToolAnchors(), want);
}

TEST(LogLinesTest, CommittedLinesAreCleanedOfEscapesAndControls) {
  Fixture f(withoutCard());
  // The escape sequences and the stray BEL are dropped, and the text on either side is joined.
  A::commitLine(*f.model, "error: provider \x1b]0;x\x07said \x1b[2Jno\x07");
  A::commitLine(*f.model, "error: first\nsecond\n");
  EXPECT_EQ(transcript(*f.model), (Lines{"error: provider said no", "error: first", "second"}));
}

TEST(LogLinesTest, TheEndOfARunCommitsOrDropsTheUnfinishedLine) {
  for (const bool interrupted : {false, true}) {
    Fixture f(withoutCard());
    // "half a line" has no newline, so it stays in the splitter until the run ends.
    A::handleLogChunk(*f.model, "done\nhalf a line");
    if (interrupted) {
      A::discardActiveAssistantStream(*f.model);
    } else {
      A::flushStream(*f.model);
    }
    EXPECT_EQ(transcript(*f.model), interrupted ? Lines{"done"} : (Lines{"done", "half a line"}))
        << interrupted;
    EXPECT_EQ(f.model->streamLine(), "");
    A::handleLogChunk(*f.model, "fresh\n");
    // In the flush case, a splitter still holding the old tail would produce "half a linefresh"
    // here.
    EXPECT_EQ(transcript(*f.model).back(), "fresh") << "nothing left over in the splitter";
  }
}

TEST(LogLinesTest, TransientWarnings) {
  const struct {
    std::string line;
    bool transient;
  } cases[] = {
      {"warn: Rate Limit reached", true},
      {"! too many requests", true},
      {"\x1b[33mwarn: rate limit\x1b[0m", true},
      {"warn: retrying in 2s", false},
      {"warn: retrying in 2s (waiting longer before retrying)", true},
      {"warn: disk low", false},
      {"   ", false},
  };
  // Colour codes are stripped before matching. "retrying in" counts only together with the
  // back-off phrase, and a blank line is never transient.
  for (const auto& c : cases) EXPECT_EQ(isTransientWarningLine(c.line), c.transient) << c.line;
}

TEST(LogLinesTest, TheSplitterHoldsOnlyTheLatestStateOfAProgressLine) {
  logStreamBuffer buf;
  for (int i = 0; i < 1000; ++i) {
    // Each leading CR starts the line over, so no line is returned and the tail keeps only the
    // newest step.
    EXPECT_TRUE(buf.Append("\rstep " + std::to_string(i)).empty());
  }
  EXPECT_EQ(buf.Tail(), "step 999");
  // A lone CR returns nothing yet, because only the next byte shows whether it begins a CR LF.
  EXPECT_EQ(buf.Append("\r"), Lines{});
  EXPECT_EQ(buf.Append("\n"), Lines{"step 999\r"}) << "the CR of a CR LF stays for the cleaner";
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
