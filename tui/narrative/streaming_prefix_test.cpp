// The streamed prefix cache against a whole render of each prefix: however
// the cache splits the work, every frame must show the same rows.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "base/text/text.h"

#include "tui/blocks/dark_theme_test.h"
#include "tui/narrative/narrative_markdown.h"
#include "tui/narrative/streaming_markdown.h"

namespace nuvrel::tui::tuiapp {
namespace {

using base::term::Profile;

// Blocks a model writes, each ending in a blank line, some of them meant to
// run into the next: list items apart, quotes, fences with blank lines,
// indented code going on, display math, a comment across a blank line.
const std::vector<std::string>& blocks() {
  static const std::vector<std::string> b = {
      "# Streaming answer\n\nThis paragraph explains the *first* idea at some length so that the "
      "split has enough text after each blank line to cut there.\n\n",
      "## Steps\n\n- a tight item with `code`\n- another tight item\n  - nested item\n\n",
      "- a loose item that follows the list after a blank line, so the list turns loose\n\n",
      "1. first numbered step with enough words to wrap around the narrow width\n\n"
      "2. second numbered step that continues the same ordered list\n\n",
      "   continued paragraph inside the second step, indented under its marker\n\n",
      "> a quoted paragraph that runs on for a while to be wrapped\n>\n> and its second part\n\n",
      "> a second quote, separate from the first one\n\n",
      "```python\ndef f(x):\n    return x[1:]\n\n\nprint(f([1, 2, 3]))\n```\n\n",
      "| name | value |\n|------|-------|\n| alpha | 1 |\n| beta | two words |\n\n",
      "    indented code line one\n\n    indented code after a blank line\n\n",
      "Math follows:\n\n$$\n\\frac{a}{b} = c\n\n$$\n\nand the text goes on after it with more "
      "words.\n\n",
      "<!-- a comment\n\nthat spans a blank line -->\n\n",
      "1. Run this:\n\n    ```bash\n    make test\n\n    make bench\n    ```\n\n",
      "Closing words with a **strong** claim and a [link](https://example.com/x) inline.\n\n",
      "A line that ends in a no-break space\u00a0\n\n",
      "---\n\n",
      "Term with trailing spaces   \n   \n\n",
      "Inline $x^2$ math and a $$ that opens display math\n\nthat the next $$ closes.\n\n",
      "$$\nE = mc^2\n\nbetween the dollars a paragraph long enough to stand alone\n\n"
      "and one more paragraph before the closing dollars\n$$\n\n",
      "~~~\nouter fence\n    ```\n\ninner lines\n~~~\n\n",
      "``` not`a fence\ntext\n\n",
      "<pre>\nkept\n\nas is\n</pre>\n\n",
      "* star list item\n\n* second star item\n\n",
      "Setext heading\n==============\n\n",
      "- [ ] open task\n- [x] done task\n\n",
  };
  return b;
}

std::string referenceBlocks() {
  return "See [the docs][docs] and [the guide][].\n\n"
         "[docs]: https://example.com/docs \"Docs\"\n"
         "[the guide]: https://example.com/guide\n\n"
         "Later text uses [docs] again, after the definitions.\n\n";
}

// The rows as one readable text, escapes shown, for comparisons that fail
// legibly.
std::string dump(const std::vector<RenderedRow>& rows) {
  std::string out;
  for (const RenderedRow& r : rows) {
    out += r.Plain + "  <" + base::ReplaceAll(r.Styled, "\x1b", "^") + "> " + r.BlockID +
           (r.ClickToken.empty() ? "" : " click") + (r.PreWrapped ? "" : " unwrapped") + "\n";
  }
  return out;
}

// The first row where the two differ, with the rows around it; "" when
// they are equal.
std::string firstDifference(const std::vector<RenderedRow>& got,
                            const std::vector<RenderedRow>& want) {
  if (got == want) return "";
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  const std::size_t from = i > 2 ? i - 2 : 0;
  const auto part = [&](const std::vector<RenderedRow>& rows) {
    const auto begin = rows.begin() + static_cast<std::ptrdiff_t>(std::min(from, rows.size()));
    const auto end = rows.begin() + static_cast<std::ptrdiff_t>(std::min(i + 3, rows.size()));
    return dump({begin, end});
  };
  return "row " + std::to_string(i) + " of " + std::to_string(got.size()) + "/" +
         std::to_string(want.size()) + "\ngot:\n" + part(got) + "want:\n" + part(want);
}

struct Config {
  std::string name, role_prefix;
  tuikit::LineStyle style;
  int width;
};

// Streams `text` in chunks and checks every frame against whole renders.
void streamAndCompare(const std::string& text, const Config& c, const tuikit::Theme& theme,
                      std::size_t chunk) {
  const std::string id = "blk-" + c.name;
  const int wrap = narrativeWrapWidth(c.width, c.role_prefix);
  for (std::size_t n = chunk;; n += chunk) {
    const std::string frame = text.substr(0, std::min(n, text.size()));
    auto [prefix, tail] = splitStableStreamingMarkdown(frame);
    if (!base::IsBlank(prefix)) {
      const auto want =
          markdownNarrativeRowsWithWrapWidth(id, prefix, c.role_prefix, c.style, wrap, theme);
      const auto got =
          cachedStreamingNarrativePrefixRows(id, prefix, c.role_prefix, c.style, c.width, theme);
      ASSERT_EQ(firstDifference(got, want), "")
          << c.name << " at byte " << frame.size() << "\nprefix:\n"
          << prefix;
    }
    if (n >= text.size()) break;
  }
}

class StreamingPrefixTest : public ::testing::Test {
 protected:
  void SetUp() override { clearMarkdownRenderCache(); }
  tuikit::Theme theme_ = darkTheme();
};

TEST_F(StreamingPrefixTest, EveryFrameEqualsTheWholeRender) {
  std::string corpus;
  for (const std::string& b : blocks()) corpus += b;
  corpus += referenceBlocks();
  for (const std::string& b : blocks()) corpus += b;
  for (const Config& c : {Config{"assistant", "* ", tuikit::LineStyleAssistant, 60},
                          Config{"reasoning", "", tuikit::LineStyleReasoning, 37}}) {
    streamAndCompare(corpus, c, theme_, 20);
  }
}

// Blocks in many orders, so that each may follow each.
TEST_F(StreamingPrefixTest, ShuffledBlocksEqualTheWholeRender) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> order = blocks();
    std::shuffle(order.begin(), order.end(), rng);
    std::string text;
    for (const std::string& b : order) text += b;
    streamAndCompare(
        text, Config{"shuffled" + std::to_string(round), "* ", tuikit::LineStyleAssistant, 50},
        theme_, 5 + static_cast<std::size_t>(round % 40));
  }
}

// Each byte of the answer reaches the renderer a bounded number of times,
// not once per frame or per paragraph.
TEST_F(StreamingPrefixTest, NewParagraphsRenderAlone) {
  std::string text;
  for (int i = 0; i < 60; ++i) {
    text += "Paragraph " + std::to_string(i) +
            " says something plain and then says a little more about it.\n\n";
    if (i % 10 == 0) text += "```go\nfunc f() {}\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n";
  }
  const std::uint64_t before = markdownRenderStats().rendered_bytes;
  for (std::size_t n = 20; n < text.size() + 20; n += 20) {
    streamingMarkdownNarrativeRows("b", text.substr(0, n), "* ", tuikit::LineStyleAssistant, 70,
                                   theme_);
  }
  EXPECT_LE(markdownRenderStats().rendered_bytes - before, 2 * text.size());
}

// Lines that only look like link-reference definitions: a reference link
// followed by a colon, a label followed by prose, a blank label. None may
// make every frame render the whole prefix again.
const std::vector<std::string>& lookalikeLines() {
  static const std::vector<std::string> lines = {
      "* [`Writable`][]: the side that takes the bytes of the stream",
      "- [the guide][guide]: where the steps are written down",
      "[note]: this line is prose after a label, so no definition",
      "> [ ]: a blank label defines nothing",
      "1. [x] done: a task item with a colon after it",
  };
  return lines;
}

std::string paragraphsWith(const std::vector<std::string>& lines, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "Paragraph " + std::to_string(i) +
            " says something plain and then says a little more about it.\n\n";
    text += lines[static_cast<std::size_t>(i) % lines.size()] + "\n\n";
  }
  return text;
}

// Definitions reach the whole text, so a prefix with a real one renders
// whole; one with lines that only look like definitions renders its new
// paragraphs alone. Both show exactly the rows of a whole render.
TEST_F(StreamingPrefixTest, OnlyRealDefinitionsRenderTheWholePrefix) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    bool whole;
  };
  const Case cases[] = {
      {"lookalikes", lookalikeLines(), false},
      {"definition", {"[docs]: https://example.com/docs \"Docs\"", "See [docs] again."}, true},
      {"definition in a list", {"- [docs]: <https://example.com/docs>", "Read [docs]."}, true},
      {"label across lines", {"[the\nguide]:\n  /guide 'The guide'", "See [the guide]."}, true},
  };
  for (const Case& c : cases) {
    clearMarkdownRenderCache();
    const std::string text = paragraphsWith(c.lines, 60);
    streamAndCompare(text, Config{c.name, "* ", tuikit::LineStyleAssistant, 60}, theme_, 40);
    clearMarkdownRenderCache();
    const std::uint64_t before = markdownRenderStats().rendered_bytes;
    for (std::size_t n = 40; n < text.size() + 40; n += 40) {
      streamingMarkdownNarrativeRows("b", text.substr(0, n), "* ", tuikit::LineStyleAssistant, 60,
                                     theme_);
    }
    const std::uint64_t rendered = markdownRenderStats().rendered_bytes - before;
    if (c.whole) {
      EXPECT_GT(rendered, 10 * text.size()) << c.name;
    } else {
      EXPECT_LE(rendered, 3 * text.size()) << c.name;
    }
  }
}

// A frame hands out the pieces of the frame before as the same runs, all
// but the last, which a new paragraph may still join; the runs hold the
// rows of a whole render.
TEST_F(StreamingPrefixTest, UnchangedPiecesAreTheSameRunsNextFrame) {
  const std::string text = paragraphsWith(lookalikeLines(), 40);
  RowRuns before;
  std::size_t shared = 0;
  for (std::size_t n = 40; n < text.size() + 40; n += 40) {
    const std::string frame = text.substr(0, std::min(n, text.size()));
    const RowRuns runs =
        streamingMarkdownNarrativeRuns("b", frame, "* ", tuikit::LineStyleAssistant, 60, theme_);
    ASSERT_EQ(flattenRowRuns(runs), streamingMarkdownNarrativeRows(
                                        "b", frame, "* ", tuikit::LineStyleAssistant, 60, theme_));
    // The last run of a frame is its tail, the one before may be re-rendered.
    for (std::size_t i = 0; i + 2 < before.size(); ++i) {
      ASSERT_LT(i, runs.size()) << "at byte " << frame.size();
      EXPECT_EQ(runs[i], before[i]) << "run " << i << " at byte " << frame.size();
      ++shared;
    }
    before = runs;
  }
  EXPECT_GT(shared, 1000u);
}

// Each frame of a block shows what a block seen for the first time shows
// for the same text, also when the text shrinks back or changes behind the
// last frame's cut rather than only growing.
TEST_F(StreamingPrefixTest, FramesEqualAFreshBlock) {
  std::string corpus;
  for (const std::string& b : blocks()) corpus += b;
  corpus += referenceBlocks();
  const auto rows = [&](const std::string& id, const std::string& text) {
    std::vector<RenderedRow> out =
        streamingMarkdownNarrativeRows(id, text, "* ", tuikit::LineStyleAssistant, 50, theme_);
    for (RenderedRow& r : out) r.BlockID.clear();
    return out;
  };
  std::vector<std::string> frames;
  for (std::size_t n = 30; n < corpus.size() + 30; n += 30) {
    frames.push_back(corpus.substr(0, std::min(n, corpus.size())));
    if (n % 600 == 0) frames.push_back(corpus.substr(0, n / 2));
    if (n % 900 == 0) frames.push_back(corpus.substr(0, n - 200) + "\n\nA different ending.\n");
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(
        firstDifference(rows("streamed", frames[i]), rows("fresh" + std::to_string(i), frames[i])),
        "")
        << "frame " << i << " of " << frames[i].size() << " bytes";
  }
}

TEST_F(StreamingPrefixTest, KeyFieldsRenderAnew) {
  const std::string prefix = "Some words.\n\n- item\n\n";
  const auto base =
      cachedStreamingNarrativePrefixRows("b", prefix, "* ", tuikit::LineStyleAssistant, 40, theme_);
  tuikit::Theme light = tuikit::namedTheme("light", Profile::kTrueColor, false, std::nullopt);
  struct Case {
    std::string name, prefix, role;
    tuikit::LineStyle style;
    int width;
    const tuikit::Theme* theme;
  };
  const Case cases[] = {
      {"width", prefix, "* ", tuikit::LineStyleAssistant, 30, &theme_},
      {"role prefix", prefix, "> ", tuikit::LineStyleAssistant, 30, &theme_},
      {"style", prefix, "> ", tuikit::LineStyleReasoning, 30, &theme_},
      {"theme", prefix, "> ", tuikit::LineStyleReasoning, 30, &light},
      {"prefix not grown", "Other words.\n\n", "> ", tuikit::LineStyleReasoning, 30, &light},
  };
  for (const Case& c : cases) {
    const auto got =
        cachedStreamingNarrativePrefixRows("b", c.prefix, c.role, c.style, c.width, *c.theme);
    EXPECT_EQ(got,
              markdownNarrativeRowsWithWrapWidth("b", c.prefix, c.role, c.style,
                                                 narrativeWrapWidth(c.width, c.role), *c.theme))
        << c.name;
  }
}

TEST_F(StreamingPrefixTest, LeastRecentlyUsedBlocksLeaveFirst) {
  const std::string prefix = "A paragraph of the streamed answer.\n\n";
  const auto rendered = [&](const std::string& id) {
    const std::uint64_t before = markdownRenderStats().rendered_bytes;
    cachedStreamingNarrativePrefixRows(id, prefix, "", tuikit::LineStylePlain, 40, theme_);
    return markdownRenderStats().rendered_bytes > before;
  };
  EXPECT_TRUE(rendered("streamed"));
  EXPECT_TRUE(rendered("old"));
  // The streamed block is asked for on every frame, between other blocks.
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(rendered("other" + std::to_string(i)));
    EXPECT_FALSE(rendered("streamed")) << i;
  }
  EXPECT_TRUE(rendered("old"));
}

// A prefix render holds the cache's lock and then the renderer's; clearing
// takes one after the other. This must neither deadlock nor render with a
// freed renderer (ASan reports that).
TEST_F(StreamingPrefixTest, StreamingWhileTheCacheIsCleared) {
  std::string text;
  for (const std::string& b : blocks()) text += b;
  std::atomic<bool> done{false};
  // A theme fills its token cache on first use without a lock: each thread
  // keeps its own.
  const tuikit::Theme churn_theme = theme_;
  std::thread churn([&] {
    for (int i = 0; !done.load(); ++i) {
      clearMarkdownRenderCache();
      sharedMarkdownRenderer(10 + i % 9, tuikit::LineStylePlain, churn_theme);
    }
  });
  for (std::size_t n = 20; n < text.size(); n += 20) {
    EXPECT_FALSE(streamingMarkdownNarrativeRows("b", text.substr(0, n), "* ",
                                                tuikit::LineStyleAssistant, 44, theme_)
                     .empty());
  }
  done = true;
  churn.join();
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
