/*
 * Tests the Markdown Renderer four ways: golden files that describe the corpus at three widths in
 * both styles, table-driven plain-text expectations for single elements, targeted checks of style
 * texts, table links, the highlighter and colour handling, and a seeded random property test. The
 * helpers turn a render into lines (Lines), a readable list of styled runs (Describe), or stripped
 * text (Plain). Render records a failure in the current test on an error but still returns "", so
 * a case goes on. The property test asks cmark directly where top-level blocks start, renders each
 * piece alone and checks that the pieces joined give the whole.
 */
#include "base/markdown/render.h"

#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "base/term/style/parse.h"
#include "base/term/text/text.h"

namespace nuvrel::base::markdown {
namespace {

using term::Profile;

// Splits on line feeds and keeps empty lines, so "a\n\nb" gives {"a", "", "b"} and "a\n" gives
// {"a", ""}. An empty string gives no lines at all rather than one empty line, matching a render
// that shows nothing.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = s.find('\n', start);
    // On the last line nl is npos, and substr with an npos count takes the rest of the string.
    out.push_back(s.substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// What a reader sees, not the bytes that say it: each line's text, then
// per run with colours or attributes its columns and those.
std::string Describe(const std::string& rendered) {
  // Builds one "|text" line per row, then one "  @start-end attrs" line per run that has a colour
  // or attribute. For example, a plain run "ab" followed by a bold run "cd" gives "|abcd" then "
  // @2-4 bold".
  std::string out;
  for (const term::StyledRow& row : term::ParseStyled(rendered)) {
    out += "|" + row.Text() + "\n";
    int col = 0;
    for (const term::StyledRun& run : row.runs) {
      // Columns are counted in cells with term::Width, so a wide character advances two and the
      // ranges match what a terminal shows.
      const int end = col + term::Width(run.text);
      std::string attrs;
      if (!run.fg.IsNone()) attrs += " fg=" + run.fg.String();
      if (!run.bg.IsNone()) attrs += " bg=" + run.bg.String();
      if (run.attrs.bold) attrs += " bold";
      if (run.attrs.italic) attrs += " italic";
      if (run.attrs.underline) attrs += " underline";
      if (run.attrs.strikethrough) attrs += " crossed";
      if (!attrs.empty())
        out += "  @" + std::to_string(col) + "-" + std::to_string(end) + attrs + "\n";
      // The column advances for unstyled runs too, even though they print nothing, so later ranges
      // stay right.
      col = end;
    }
  }
  return out;
}

std::string Render(std::string_view md, Options o) {
  auto r = Renderer(std::move(o)).Render(md);
  // EXPECT rather than ASSERT lets the calling test go on and report its own mismatch against the
  // "" returned below.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r.value_or("");
}

// Escape sequences are stripped, so these comparisons see only layout and marks.
std::string Plain(std::string_view md, int width = 80) {
  Options o;
  o.word_wrap = width;
  return term::Strip(Render(md, o));
}

// Holds every element the renderer draws, plus an address too long for any width, CJK text with no
// spaces to break at, and wide and multi-code-point emoji, so wrapping must cut by cells.
const char* const kCorpus = R"md(# Heading one

## Heading two

### Heading three

#### Heading four

##### Heading five

###### Heading six

A paragraph with **strong**, *emphasis*, ~~struck~~ and `inline code`, soft
broken across lines, then a [link](https://example.com/docs) and an autolink
https://example.com/auto.

- first bullet
- second bullet
  - nested bullet
    - deeper bullet
- third bullet

1. one
2. two
   1. two point one
   2. two point two

A list from three:

3. starts at three
4. and four

- [x] done task
- [ ] open task

| Name | Description | Link |
|------|:-----------:|-----:|
| alpha | a rather long description that must wrap inside its cell when narrow | [docs](https://example.com/a) |
| beta | short | https://example.com/b |

> A quote holding a list:
>
> - quoted item one
> - quoted item two

---

```go
func main() {
	fmt.Println("hello, world")
}
```

A long address: https://example.com/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa

日本語の段落です。これは折り返しのテストのための長い文章で、単語の区切りがありません。漢字とかなが混ざっています。

Emoji: 👍 🎉 👨‍👩‍👧 🇯🇵 done.
)md";

TEST(RenderGolden, CorpusAtThreeWidthsInBothStyles) {
  struct Case {
    const char* name;
    MarkdownStyle (*style)();
    int width;
  };
  const Case cases[] = {{"dark_40", DarkStyle, 40},   {"dark_80", DarkStyle, 80},
                        {"dark_120", DarkStyle, 120}, {"light_40", LightStyle, 40},
                        {"light_80", LightStyle, 80}, {"light_120", LightStyle, 120}};
  // With the variable set, the goldens are rewritten instead of compared; the width check still
  // runs first.
  const bool update = std::getenv("NUVREL_UPDATE_GOLDENS") != nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.style = c.style();
    o.word_wrap = c.width;
    const std::string rendered = Render(kCorpus, o);
    // The width check comes before the golden comparison, so a line wider than the width fails
    // even while goldens are being written.
    for (const std::string& l : Lines(rendered)) EXPECT_LE(term::Width(l), c.width) << l;
    const std::string got = Describe(rendered);
    // The file name comes from the case name, so the case "dark_40" reads corpus_dark_40.golden.
    const std::string path = std::string(NUVREL_TESTDATA_DIR) + "/corpus_" + c.name + ".golden";
    if (update) {
      std::ofstream(path, std::ios::binary) << got;
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing " << path << " (NUVREL_UPDATE_GOLDENS=1 writes it)";
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str());
  }
}

TEST(Render, ElementsLayout) {
  struct Case {
    const char* name;
    const char* md;
    int width;
    const char* want;
  };
  // Most cases run at 80 so nothing wraps. The quote case at 6 leaves 4 cells after "│ ", so each
  // word takes its own line with the token repeated. The code case at 5 leaves 3 cells after the
  // 2-cell margin, so "ab cd ef" is cut into "ab ", "cd ", "ef", and the trailing spaces show a
  // cut by cells, not at words.
  const Case cases[] = {
      {"list counts from its start", "3. a\n4. b\n", 80, "3. a\n4. b"},
      {"autolink shown once", "<https://x.io>", 80, "https://x.io"},
      {"link text then address", "[site](https://x.io)", 80, "site https://x.io"},
      {"soft break is a space", "one\ntwo", 80, "one two"},
      {"hard break starts a line", "one  \ntwo", 80, "one\ntwo"},
      {"quote token on every line", "> aaa bbb ccc", 6, "│ aaa\n│ bbb\n│ ccc"},
      {"raw html is text", "<b>x</b>", 80, "<b>x</b>"},
      {"blocks parted by one blank line", "a\n\n\n\nb", 80, "a\n\nb"},
      {"nested list by level indent", "- a\n  - b", 80, "• a\n  • b"},
      {"task markers", "- [x] a\n- [ ] b", 80, "[✓] a\n[ ] b"},
      {"table without outer frame", "| a | b |\n|---|---|\n| 1 | 2 |", 80, "a │ b\n──┼──\n1 │ 2"},
      {"link inside a table cell", "| a |\n|---|\n| [t](https://u.io) |", 80,
       "a\n──────────────\nt https://u.io"},
      {"long word cut to the width", "abcdefghij", 4, "abcd\nefgh\nij"},
      {"control characters neutralised", "a\x1b[31mb", 80, "a\xEF\xBF\xBD[31mb"},
      {"code lines cut, not wrapped at words", "```\nab cd ef\n```", 5, "  ab \n  cd \n  ef"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Plain(c.md, c.width), c.want) << c.name;
  }
}

// A table whose columns cannot fit the width loses no cell: each shows as
// "header: value", and no line is wider than the width.
TEST(Render, TablesTooWideForTheirColumnsShowEveryCell) {
  // Builds a header, a rule and two identical body rows. For example, cols=2 gives "| head0 |
  // head1 |\n|---|---|\n| cell0 | cell1 |\n| cell0 | cell1 |".
  const auto table = [](int cols) {
    std::string md = "|", rule = "|", row = "|";
    for (int i = 0; i < cols; ++i) {
      md += " head" + std::to_string(i) + " |";
      rule += "---|";
      row += " cell" + std::to_string(i) + " |";
    }
    return md + "\n" + rule + "\n" + row + "\n" + row;
  };
  // Each pair is too narrow for a grid. At 3 columns and width 14, three 5-cell columns plus two
  // 3-cell separators need 21 cells.
  for (const auto& [cols, width] : {std::pair{21, 80}, std::pair{13, 48}, std::pair{3, 14}}) {
    SCOPED_TRACE(testing::Message() << cols << " columns at " << width);
    const std::string got = Plain(table(cols), width);
    for (const std::string& line : Lines(got)) EXPECT_LE(term::Width(line), width) << line;
    for (int i = 0; i < cols; ++i) {
      const std::string cell = "head" + std::to_string(i) + ": cell" + std::to_string(i);
      // The trailing line feed requires the pair to end a line, so a value that was cut or
      // followed by other text does not count. The second search, from just past the first match,
      // finds the second body row.
      const std::size_t first = got.find(cell + "\n");
      ASSERT_NE(first, std::string::npos) << cell << " in:\n" << got;
      EXPECT_NE(got.find(cell, first + 1), std::string::npos) << "both rows show " << cell;
    }
  }
  // Two columns need 13 cells, well under 80, so the grid form stays.
  EXPECT_EQ(Plain(table(2), 80), "head0 │ head1\n──────┼──────\ncell0 │ cell1\ncell0 │ cell1")
      << "a table that fits stays a grid";
}

// Every mark is replaced by a distinct text, so each appearing in the output proves it is read
// from the style: ") " after the start number gives "2) x", the table draws "|", "+" and "=", and
// the code block ends with "<" after its 2-cell margin.
TEST(Render, StyleTextsAndSeparatorsComeFromTheStyle) {
  Options o;
  for (ElementStyle& h : o.style.h) h.prefix.clear();
  o.style.heading.block_suffix = "\n";
  o.style.enumeration.block_prefix = ") ";
  o.style.table_column_separator = "|";
  o.style.table_center_separator = "+";
  o.style.table_row_separator = "=";
  o.style.rule_format = "\n***\n";
  o.style.block_quote.indent_token = ">";
  o.style.block_quote.indent = 2;
  o.style.code_block.block_prefix = "\n";
  o.style.code_block.block_suffix = "<";
  EXPECT_EQ(
      term::Strip(Render("## Title\n\n2. x\n\n| a | b |\n|---|---|\n\n---\n\n> q\n\n    c", o)),
      "Title\n\n2) x\n\na | b\n==+==\n\n***\n\n> q\n\n  c<");
}

TEST(Render, TableLinksListedBelowWhenNotInline) {
  Options o;
  o.inline_table_links = false;
  // The single column is one cell wide ("a" and "t"), so the rule is one "─". The address follows
  // the table after a blank line.
  EXPECT_EQ(term::Strip(Render("| a |\n|---|\n| [t](https://u.io) |", o)),
            "a\n─\nt\n\nhttps://u.io");
}

TEST(Render, HighlighterTokensTakeThePaletteColours) {
  Options o;
  o.style.palette[static_cast<std::size_t>(TokenClass::kKeyword)].color = "#010203";
  std::string seen_lang;
  // The stub assumes the code begins with "func": it classes those four bytes as a keyword and
  // hands back the rest as plain text.
  o.highlighter = [&](std::string_view lang, std::string_view code) {
    seen_lang = lang;
    return std::vector<Token>{{TokenClass::kKeyword, "func"},
                              {TokenClass::kText, std::string(code.substr(4))}};
  };
  const auto rows = term::ParseStyled(Render("```go extra\nfunc x\n```", o));
  // Only the first word of the info string "go extra" reaches the highlighter.
  EXPECT_EQ(seen_lang, "go");
  ASSERT_EQ(rows.size(), 1u);
  // The two leading spaces are the code block's margin.
  EXPECT_EQ(rows[0].Text(), "  func x");
  EXPECT_EQ(rows[0].RunAt("func")->fg, term::Color::FromText("#010203"));
  // Plain text takes palette entry 0, kText, which the built-in styles set to the code colour.
  EXPECT_EQ(rows[0].RunAt(" x")->fg, term::Color::FromText(*o.style.palette[0].color));
}

TEST(Render, AbsentColourAndNoColourProfile) {
  Options o;
  // With no document colour and no strong colour, nothing gives these runs a foreground. Bold
  // still shows, and "y" carries no attribute from the strong run beside it.
  o.style.document.color.reset();
  o.style.strong.color.reset();
  o.style.strong.bold = true;
  const auto rows = term::ParseStyled(Render("**x** y", o));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].RunAt("x")->fg.IsNone());
  EXPECT_TRUE(rows[0].RunAt("x")->attrs.bold);
  EXPECT_TRUE(rows[0].RunAt("y")->fg.IsNone());
  EXPECT_EQ(rows[0].RunAt("y")->attrs, term::Attrs{});

  o = Options{};
  // Options are reset first, so only the profile differs. kNoColor must drop every colour while
  // keeping attributes such as the bold of headings and strong text.
  o.profile = Profile::kNoColor;
  const std::string out = Render(kCorpus, o);
  bool bold = false;
  for (const term::StyledRow& row : term::ParseStyled(out)) {
    for (const term::StyledRun& run : row.runs) {
      EXPECT_TRUE(run.fg.IsNone() && run.bg.IsNone()) << row.Text();
      bold = bold || run.attrs.bold;
    }
  }
  EXPECT_TRUE(bold) << "attributes stay without colours";
}

// Random documents of top-level blocks parted by blank lines.
std::string RandomDoc(std::mt19937& rng) {
  // The words mix wide CJK text, emoji, inline markup, a link, an address longer than most widths,
  // a tab and multibyte letters, so random widths hit every kind of break.
  const char* const words[] = {"a",
                               "word",
                               "longerword",
                               "日本語",
                               "👍",
                               "`code`",
                               "**bold**",
                               "*it*",
                               "~~x~~",
                               "https://e.io/"
                               "pppppppppppppppppppppppppppppp",
                               "[l](https://l.io)",
                               "x\ty",
                               "ää",
                               "e\xCC\x81"};
  // Gives 0..n-1 from the generator.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto text = [&] {
    std::string s;
    const int n = 1 + pick(12);
    for (int i = 0; i < n; ++i) s += std::string(i ? " " : "") + words[pick(std::size(words))];
    return s;
  };
  std::string doc;
  // Picks one to seven blocks, each of one of eight kinds; the default kind is a paragraph with a
  // soft break.
  const int blocks = 1 + pick(7);
  for (int b = 0; b < blocks; ++b) {
    switch (pick(8)) {
      case 0:
        doc += std::string(static_cast<std::size_t>(1 + pick(6)), '#') + " " + text();
        break;
      case 1:
        doc += "- " + text() + "\n  - " + text() + "\n- [x] " + text();
        break;
      case 2:
        // The list starts at 0-19; the second item's "1." still continues the same list.
        doc += std::to_string(pick(20)) + ". " + text() + "\n1. " + text();
        break;
      case 3:
        doc +=
            "| " + text() + " | " + text() + " |\n|---|---|\n| " + text() + " | " + text() + " |";
        break;
      case 4:
        doc += "> " + text() + "\n>\n> - " + text();
        break;
      case 5:
        doc += "```c\n" + text() + "\n\t" + text() + "\n```";
        break;
      case 6:
        doc += "---";
        break;
      default:
        doc += text() + "\n" + text();
        break;
    }
    // A blank line parts the blocks, but two lists in a row still merge into one top-level list
    // across it. That is why the property test asks cmark for block starts instead of trusting
    // this join.
    doc += "\n\n";
  }
  return doc;
}

// Byte offsets where the top-level blocks start, from cmark's line numbers.
std::vector<std::size_t> BlockStarts(const std::string& doc) {
  std::vector<std::size_t> line_start{0, 0};
  for (std::size_t i = 0; i < doc.size(); ++i) {
    if (doc[i] == '\n') line_start.push_back(i + 1);
  }
  cmark_node* root = cmark_parse_document(doc.data(), doc.size(), CMARK_OPT_DEFAULT);
  std::vector<std::size_t> out;
  for (cmark_node* n = cmark_node_first_child(root); n; n = cmark_node_next(n)) {
    // at() throws rather than reading past the table if a line number is out of range.
    out.push_back(line_start.at(static_cast<std::size_t>(cmark_node_get_start_line(n))));
  }
  cmark_node_free(root);
  return out;
}

TEST(RenderProperty, FitsIsDeterministicAndComposesByTopLevelBlock) {
  std::mt19937 rng(20261214);
  for (int round = 0; round < 150; ++round) {
    const std::string doc = RandomDoc(rng);
    Options o;
    // Widths run from 1 to 200, and the styles alternate by round.
    o.word_wrap = 1 + static_cast<int>(rng() % 200);
    o.style = round % 2 ? LightStyle() : DarkStyle();
    const Renderer r(o);
    SCOPED_TRACE(testing::Message() << "width " << o.word_wrap << " doc:\n" << doc);
    const std::string whole = r.Render(doc).value();
    // A second render of the same text must give the same bytes.
    ASSERT_EQ(whole, r.Render(doc).value());
    for (const std::string& l : Lines(whole)) ASSERT_LE(term::Width(l), o.word_wrap) << l;
    const std::vector<std::size_t> starts = BlockStarts(doc);
    std::string joined;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : doc.size();
      const std::string piece = r.Render(doc.substr(starts[i], end - starts[i])).value();
      // A piece that shows nothing renders to "" and is skipped, so it adds no blank line. Pieces
      // are joined with "\n\n", the one blank line Render puts between top-level blocks.
      if (piece.empty()) continue;
      if (!joined.empty()) joined += "\n\n";
      joined += piece;
    }
    ASSERT_EQ(joined, whole);
  }
}

}  // namespace
}  // namespace nuvrel::base::markdown
