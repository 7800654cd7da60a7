/*
 * Renders Markdown as styled terminal lines: Render parses the text, picks the width (word_wrap
 * when positive, else 80) and hands the tree to a Walker, then joins its lines with line feeds.
 * The Walker recurses over the tree; block methods return lines already wrapped to the width they
 * are given, inline methods return one styled string. Attr carries the colours and flags of the
 * enclosing elements down the recursion, each element laid over them with Over. Containers narrow
 * the width they pass to their children by the room their own markers take, then prepend those
 * markers. Tables set in_cell_ while rendering cells and collect link addresses in cell_links_,
 * listed under the table.
 */
#include "base/markdown/render.h"

#include <cmark-gfm-core-extensions.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/markdown/parse.h"
#include "base/term/style/color.h"
#include "base/term/style/style.h"
#include "base/term/text/text.h"

namespace nuvrel::base::markdown {
namespace {

namespace term = base::term;
using Lines = std::vector<std::string>;

// The attributes in force on a run of text: an element's settings laid over
// those of the elements around it.
struct Attr {
  // Colours stay as the style's text; unset leaves the colour of the enclosing element, or none at
  // all.
  std::optional<std::string> fg, bg;
  bool bold = false, italic = false, underline = false, crossed = false;
};

// Colours replace the outer ones only where the element sets them, while flags only accumulate, so
// nothing nested inside bold text can turn bold off.
Attr Over(Attr a, const ElementStyle& e) {
  if (e.color) a.fg = e.color;
  if (e.background) a.bg = e.background;
  a.bold = a.bold || e.bold;
  a.italic = a.italic || e.italic;
  a.underline = a.underline || e.underline;
  a.crossed = a.crossed || e.crossed_out;
  return a;
}

// Only colours come from a palette entry; the flags of the code around the token stay.
Attr Over(Attr a, const PaletteEntry& e) {
  if (e.color) a.fg = e.color;
  if (e.background) a.bg = e.background;
  return a;
}

// Tabs become spaces and control characters U+FFFD: the first would make
// the terminal's width differ from ours, the others could move the cursor
// or start an escape sequence of the text's choosing.
std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\t') {
      out += "    ";
    } else if (c == '\n') {
      out += '\n';
    } else if (c < 0x20 || c == 0x7f) {
      // C0 controls other than tab and line feed, carriage return and escape among them, and DEL
      // each become one U+FFFD.
      out += "\xEF\xBF\xBD";
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // Code points U+0080 to U+009F are encoded as 0xC2 followed by 0x80 to 0x9F; both bytes
      // become one U+FFFD, so the second is skipped.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      // All other bytes, the rest of any multi-byte character included, are copied unchanged.
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A null from cmark becomes an empty view; extension nodes such as "table" or "tasklist" are told
// apart by this name.
std::string_view TypeName(cmark_node* n) {
  const char* t = cmark_node_get_type_string(n);
  return t ? std::string_view(t) : std::string_view();
}

std::string_view Literal(cmark_node* n) {
  const char* t = cmark_node_get_literal(n);
  return t ? std::string_view(t) : std::string_view();
}

// Judged on term::Strip's result: blank when it holds nothing but spaces, an empty line included.
bool IsBlank(std::string_view line) {
  const std::string plain = term::Strip(line);
  return plain.find_first_not_of(' ') == std::string::npos;
}

// Only leading and trailing blank lines go; blank lines inside stay, and an all-blank block
// becomes empty, which callers skip.
void TrimBlankEnds(Lines& lines) {
  while (!lines.empty() && IsBlank(lines.back())) lines.pop_back();
  std::size_t first = 0;
  while (first < lines.size() && IsBlank(lines[first])) ++first;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
}

// Always returns at least one element: "" gives {""} and "a\n" gives {"a", ""}, which Around
// relies on when it uses front() and back().
Lines SplitLines(std::string_view s) {
  Lines out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = s.find('\n', start);
    out.emplace_back(s.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

// One Walker renders one document; it keeps references into the Options, which must outlive it,
// and table state that each table resets.
class Walker {
 public:
  explicit Walker(const Options& o) : o_(o), s_(o.style) {}

  Lines Document(cmark_node* doc, int width) {
    const Attr base = Over({}, s_.document);
    const ElementStyle& d = s_.document;
    // With width 80, margin 2 and indent 0, blocks are rendered 78 wide and get two spaces in
    // front; the inner width never drops below 1.
    const int inner = std::max(1, width - d.margin - d.indent);
    const std::string pad(static_cast<std::size_t>(std::max(0, d.margin + d.indent)), ' ');
    Lines out;
    for (cmark_node* n = cmark_node_first_child(doc); n; n = cmark_node_next(n)) {
      Lines block = Block(n, inner, base);
      TrimBlankEnds(block);
      if (block.empty()) continue;
      if (!out.empty()) out.emplace_back();
      for (std::string& l : block) out.push_back(pad + l);
    }
    // A line can still be too wide when margin and indent leave less than one column, since the
    // pad is added after the inner width was clamped to 1.
    for (std::string& l : out) {
      if (!term::FitsWidth(l, width)) l = term::Truncate(l, width);
    }
    return out;
  }

 private:
  std::string Paint(std::string_view text, const Attr& a) const {
    // Empty text gives nothing rather than a style's codes wrapped around nothing.
    if (text.empty()) return {};
    term::Style st;
    if (a.fg) st = st.Foreground(term::Color::FromText(*a.fg));
    if (a.bg) st = st.Background(term::Color::FromText(*a.bg));
    st = st.Bold(a.bold).Italic(a.italic).Underline(a.underline).Strikethrough(a.crossed);
    return st.Render(Sanitize(text), o_.profile);
  }

  // Paints text that may hold line feeds one line at a time, so no style
  // spans a line break.
  std::string PaintLines(std::string_view text, const Attr& a) const {
    std::string out;
    bool first = true;
    for (const std::string& l : SplitLines(text)) {
      if (!first) out += '\n';
      first = false;
      out += Paint(l, a);
    }
    return out;
  }

  // The text of a node without styling, used to compare a link's text with its address;
  // "[**a**](a)" gives "a". Breaks become spaces and other nodes give their children's text.
  static std::string PlainText(cmark_node* n) {
    std::string out;
    for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) {
      switch (cmark_node_get_type(c)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
        case CMARK_NODE_HTML_INLINE:
          out += Literal(c);
          break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
          out += ' ';
          break;
        default:
          out += PlainText(c);
      }
    }
    return out;
  }

  // Inline content; a hard line break stays a line feed unless in a cell.
  std::string Inlines(cmark_node* parent, const Attr& a) {
    std::string out;
    for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n)) {
      out += Inline(n, a);
    }
    return out;
  }

  std::string Wrapped(cmark_node* n, const Attr& a, const ElementStyle& e) {
    const Attr inner = Over(a, e);
    // Prefix, content and suffix are all painted with the element laid over the outer attributes.
    return Paint(e.prefix, inner) + Inlines(n, inner) + Paint(e.suffix, inner);
  }

  std::string Inline(cmark_node* n, const Attr& a) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT:
        return Paint(Literal(n), Over(a, s_.text));
      case CMARK_NODE_HTML_INLINE:
        return Paint(Literal(n), Over(a, s_.text));
      case CMARK_NODE_SOFTBREAK:
        // A soft break is just a space here; Paragraph rewraps the words, so source line breaks
        // inside a paragraph do not survive.
        return Paint(" ", Over(a, s_.text));
      case CMARK_NODE_LINEBREAK:
        // A cell must stay a single string, so a hard break there is a space; elsewhere the raw
        // line feed is split into a new line by Paragraph.
        return in_cell_ ? Paint(" ", a) : "\n";
      case CMARK_NODE_CODE: {
        const Attr c = Over(a, s_.code);
        // The code span's prefix, literal and suffix are painted as one run; its content is not
        // read as Markdown.
        std::string body = s_.code.prefix;
        body += Literal(n);
        body += s_.code.suffix;
        return Paint(body, c);
      }
      case CMARK_NODE_EMPH:
        return Wrapped(n, a, s_.emphasis);
      case CMARK_NODE_STRONG:
        return Wrapped(n, a, s_.strong);
      case CMARK_NODE_LINK:
        return Link(n, a, s_.link_text, s_.link, false);
      case CMARK_NODE_IMAGE:
        return Link(n, a, s_.image_text, s_.image, true);
      default:
        // Extension nodes are matched by name; any other inline node renders just its children.
        if (TypeName(n) == "strikethrough") return Wrapped(n, a, s_.strikethrough);
        return Inlines(n, a);
    }
  }

  // A link shows its text and then its address, the address alone when the
  // two are the same (autolinks) or the text is empty.
  std::string Link(cmark_node* n, const Attr& a, const ElementStyle& text_style,
                   const ElementStyle& url_style, bool image) {
    const char* raw = cmark_node_get_url(n);
    const std::string url = raw ? raw : "";
    const std::string plain = PlainText(n);
    const bool same = plain.empty() || plain == url || "mailto:" + plain == url;
    std::string out;
    if (!same || image) {
      if (!plain.empty()) {
        const Attr t = Over(a, text_style);
        out += Paint(text_style.prefix, t) + Inlines(n, t) + Paint(text_style.suffix, t);
      }
    }
    // Inside a cell the address is kept for the list under the table and the cell shows the text,
    // or the address when there is no text.
    if (in_cell_ && !o_.inline_table_links) {
      if (!url.empty()) cell_links_.push_back(url);
      if (out.empty()) out = Paint(plain.empty() ? url : plain, Over(a, text_style));
      return out;
    }
    if (url.empty()) return out;
    const Attr u = Over(a, url_style);
    // The space between text and address takes the outer attributes, not the address style.
    if (!out.empty()) out += Paint(" ", a);
    return out + Paint(url_style.prefix + url + url_style.suffix, u);
  }

  // Line feeds in the styled text start new lines first; each part is then wrapped by words to the
  // width.
  Lines Paragraph(std::string_view styled, int width) const {
    Lines out;
    for (const std::string& part : SplitLines(styled)) {
      for (std::string& l : term::WrapWords(part, width)) out.push_back(std::move(l));
    }
    return out;
  }

  // Block prefix and suffix are text around the block; a line feed in them
  // makes a line of its own.
  Lines Framed(const ElementStyle& e, const Attr& a, const std::string& styled, int width) {
    // The block texts go into the same text as the content, so they wrap with it.
    return Paragraph(PaintLines(e.block_prefix, a) + styled + PaintLines(e.block_suffix, a), width);
  }

  // The same texts around a block of several lines: before its first line
  // and after its last.
  Lines Around(Lines lines, const ElementStyle& e, const Attr& a) const {
    // Without block texts the lines are returned as they are. Otherwise the prefix's last line is
    // joined to the first block line and the suffix's first line to the last: a prefix of "\n"
    // splits into {"", ""}, leaving one blank line above the block.
    if (e.block_prefix.empty() && e.block_suffix.empty()) return lines;
    // An empty block still gets one line, so the frame has something to attach to.
    if (lines.empty()) lines.emplace_back();
    Lines out = SplitLines(PaintLines(e.block_prefix, a));
    out.back() += lines.front();
    out.insert(out.end(), std::make_move_iterator(lines.begin() + 1),
               std::make_move_iterator(lines.end()));
    Lines suffix = SplitLines(PaintLines(e.block_suffix, a));
    out.back() += suffix.front();
    out.insert(out.end(), std::make_move_iterator(suffix.begin() + 1),
               std::make_move_iterator(suffix.end()));
    return out;
  }

  Lines Block(cmark_node* n, int width, const Attr& a) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH: {
        const Attr p = Over(a, s_.paragraph);
        return Framed(s_.paragraph, p, Wrapped(n, p, s_.paragraph), width);
      }
      case CMARK_NODE_HEADING:
        return Heading(n, width, a);
      case CMARK_NODE_THEMATIC_BREAK: {
        Lines out;
        const Attr r = Over(a, s_.horizontal_rule);
        // rule_format may hold several lines; each is cut to the width before it is painted.
        for (const std::string& l : SplitLines(s_.rule_format)) {
          out.push_back(Paint(term::Truncate(l, width), r));
        }
        return Around(std::move(out), s_.horizontal_rule, r);
      }
      case CMARK_NODE_CODE_BLOCK:
        return Around(CodeBlock(n, width, a), s_.code_block, Over(a, s_.code_block));
      case CMARK_NODE_HTML_BLOCK: {
        std::string_view lit = Literal(n);
        while (!lit.empty() && lit.back() == '\n') lit.remove_suffix(1);
        // Raw HTML is shown as text, not interpreted, without its trailing line feeds.
        return Paragraph(PaintLines(lit, Over(a, s_.text)), width);
      }
      case CMARK_NODE_BLOCK_QUOTE:
        return Around(Quote(n, width, a), s_.block_quote, Over(a, s_.block_quote));
      case CMARK_NODE_LIST:
        return List(n, width, a, 0);
      default:
        if (TypeName(n) == "table") return Around(Table(n, width, a), s_.table, Over(a, s_.table));
        // Any other block is rendered as its child blocks.
        return Children(n, width, a, false);
    }
  }

  // Child blocks of a container, parted by one blank line (none when tight).
  Lines Children(cmark_node* parent, int width, const Attr& a, bool tight, int depth = 0) {
    Lines out;
    for (cmark_node* c = cmark_node_first_child(parent); c; c = cmark_node_next(c)) {
      Lines block =
          cmark_node_get_type(c) == CMARK_NODE_LIST ? List(c, width, a, depth) : Block(c, width, a);
      TrimBlankEnds(block);
      if (block.empty()) continue;
      if (!out.empty() && !tight) out.emplace_back();
      for (std::string& l : block) out.push_back(std::move(l));
    }
    return out;
  }

  Lines Heading(cmark_node* n, int width, const Attr& a) {
    // The level is clamped to 1 through 6 before it indexes s_.h.
    const int level = std::clamp(cmark_node_get_heading_level(n), 1, 6);
    const ElementStyle& lv = s_.h[static_cast<std::size_t>(level)];
    const Attr h = Over(Over(a, s_.heading), lv);
    // The general heading's texts come first, then the level's own.
    const std::string text = Paint(s_.heading.prefix + lv.prefix, h) + Inlines(n, h) +
                             Paint(lv.suffix + s_.heading.suffix, h);
    // A fresh style holding only the block texts; the general heading's texts enclose the level's
    // own, prefix first and suffix last.
    ElementStyle frame;
    frame.block_prefix = s_.heading.block_prefix + lv.block_prefix;
    frame.block_suffix = lv.block_suffix + s_.heading.block_suffix;
    return Framed(frame, h, text, width);
  }

  Lines CodeBlock(cmark_node* n, int width, const Attr& a) {
    const ElementStyle& e = s_.code_block;
    const Attr c = Over(a, e);
    std::string_view code = Literal(n);
    // One final line feed is dropped so the block does not end in an empty line.
    if (!code.empty() && code.back() == '\n') code.remove_suffix(1);
    const char* info = cmark_node_get_fence_info(n);
    std::string lang = info ? info : "";
    // Only the first word of the info string names the language: "go linenums" gives "go".
    lang = lang.substr(0, lang.find_first_of(" \t"));
    std::vector<Token> tokens;
    int fence_length = 0, fence_offset = 0;
    char fence_char = 0;
    // Only fenced blocks are highlighted; indented code stays one plain token even with a
    // highlighter set.
    if (o_.highlighter && cmark_node_get_fenced(n, &fence_length, &fence_offset, &fence_char)) {
      tokens = o_.highlighter(lang, code);
    } else {
      tokens.push_back({TokenClass::kText, std::string(code)});
    }
    std::string styled;
    for (const Token& t : tokens) {
      const auto idx = static_cast<std::size_t>(t.cls);
      // A token class outside the palette takes the code block's own attributes.
      const Attr ta = idx < s_.palette.size() ? Over(c, s_.palette[idx]) : c;
      styled += PaintLines(t.text, ta);
    }
    const int pad = std::max(0, e.margin + e.indent);
    const int inner = std::max(1, width - pad);
    Lines out;
    for (const std::string& l : SplitLines(styled)) {
      // Code keeps its spacing, so long lines are cut between clusters.
      for (std::string& row : term::WrapHard(l, inner)) {
        // Every row, wrapped continuations included, gets the full pad.
        out.push_back(std::string(static_cast<std::size_t>(pad), ' ') + row);
      }
    }
    return out;
  }

  // Every line of a quote starts with the indent token, padded with spaces
  // to the indent when the token is narrower.
  Lines Quote(cmark_node* n, int width, const Attr& a) {
    const ElementStyle& e = s_.block_quote;
    const Attr q = Over(a, e);
    std::string token = e.indent_token;
    const int tw = term::Width(token);
    // A token "|" with indent 2 becomes "| ", so with margin 1 the children are rendered width - 3
    // wide.
    if (tw < e.indent) token += std::string(static_cast<std::size_t>(e.indent - tw), ' ');
    const int lead = term::Width(token) + e.margin;
    const std::string painted =
        std::string(static_cast<std::size_t>(e.margin), ' ') + Paint(token, q);
    Lines out;
    for (std::string& l : Children(n, std::max(1, width - lead), q, false)) {
      out.push_back(painted + l);
    }
    return out;
  }

  // Items hang under their marker; a nested list starts the level indent
  // right of its parent item's marker.
  Lines List(cmark_node* n, int width, const Attr& a, int depth) {
    const bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
    const bool tight = cmark_node_get_list_tight(n) != 0;
    const Attr la = Over(a, s_.list);
    int number = cmark_node_get_list_start(n);
    const std::string lead(static_cast<std::size_t>(depth > 0 ? s_.list.level_indent : 0), ' ');
    const int body_width = std::max(1, width - static_cast<int>(lead.size()));
    Lines out;
    for (cmark_node* item = cmark_node_first_child(n); item; item = cmark_node_next(item)) {
      const ElementStyle& ie = ordered ? s_.enumeration : s_.item;
      Attr ia = Over(la, ie);
      // An ordered list starting at 3 with block prefix ". " gives markers "3. ", "4. " and so on.
      std::string marker =
          ordered ? std::to_string(number++) + ie.block_prefix : std::string(ie.block_prefix);
      if (TypeName(item) == "tasklist") {
        ia = Over(ia, s_.task);
        const std::string mark = cmark_gfm_extensions_get_tasklist_item_checked(item)
                                     ? s_.task_ticked
                                     : s_.task_unticked;
        // An ordered task item keeps its number before the mark; a bullet item has the mark
        // instead of its bullet.
        marker = ordered ? marker + mark : mark;
      }
      const int mw = term::Width(marker);
      Lines body;
      for (cmark_node* c = cmark_node_first_child(item); c; c = cmark_node_next(c)) {
        Lines block;
        if (cmark_node_get_type(c) == CMARK_NODE_LIST) {
          block = List(c, body_width, ia, depth + 1);
        } else {
          // Blocks other than lists are narrowed and indented by the marker's width, so
          // continuation lines hang under the item text; a nested list is not, and its own call
          // adds the level indent.
          block = Block(c, std::max(1, body_width - mw), ia);
          for (std::string& l : block) l = std::string(static_cast<std::size_t>(mw), ' ') + l;
        }
        TrimBlankEnds(block);
        if (block.empty()) continue;
        if (!body.empty() && !tight) body.emplace_back();
        for (std::string& l : block) body.push_back(std::move(l));
      }
      // An item with no content still gets a line for its marker.
      if (body.empty()) body.emplace_back(static_cast<std::size_t>(mw), ' ');
      // The first line's hanging space is where the marker goes.
      std::string& first = body.front();
      std::size_t cut = 0;
      while (cut < first.size() && cut < static_cast<std::size_t>(mw) && first[cut] == ' ') ++cut;
      first = Paint(marker, ia) + first.substr(cut);
      if (!out.empty() && !tight) out.emplace_back();
      for (std::string& l : body) out.push_back(lead + l);
    }
    // The list's block texts go around the whole list once; each nested list gets its own from its
    // own call.
    return Around(std::move(out), s_.list, la);
  }

  Lines Table(cmark_node* n, int width, const Attr& a) {
    const Attr ta = Over(a, s_.table);
    std::vector<std::vector<std::string>> rows;
    bool header = false;
    // Links are collected per table, so the list under it holds only this table's addresses.
    cell_links_.clear();
    // While set, hard breaks in cells become spaces and links inside cells defer their addresses.
    in_cell_ = true;
    for (cmark_node* row = cmark_node_first_child(n); row; row = cmark_node_next(row)) {
      if (row == cmark_node_first_child(n)) {
        // Whether there is a header is read from the first row only.
        header = cmark_gfm_extensions_get_table_row_is_header(row) != 0;
      }
      auto& cells = rows.emplace_back();
      for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell)) {
        cells.push_back(Inlines(cell, ta));
      }
    }
    in_cell_ = false;
    std::size_t cols = 0;
    for (const auto& r : rows) cols = std::max(cols, r.size());
    if (cols == 0) return {};
    // Column widths are the display widths of the widest styled cell, at least 1.
    std::vector<int> w(cols, 1);
    for (const auto& r : rows) {
      for (std::size_t i = 0; i < r.size(); ++i) w[i] = std::max(w[i], term::Width(r[i]));
    }
    const std::string sep = " " + s_.table_column_separator + " ";
    const int sep_w = term::Width(sep);
    auto total = [&] {
      int t = sep_w * static_cast<int>(cols - 1);
      for (int x : w) t += x;
      return t;
    };
    // Columns narrower than this break nearly every word; a table that
    // cannot give each column that much is shown cell by cell instead.
    constexpr int kNarrowestColumn = 3;
    // The narrowest the table can go: each column capped at 3. Columns 10, 2 and 40 wide with a
    // 3-cell separator need 6 + 3 + 2 + 3 = 14; below that the table is shown as records.
    int least = sep_w * static_cast<int>(cols - 1);
    for (int x : w) least += std::min(x, kNarrowestColumn);
    if (least > width) return WithCellLinks(Records(rows, header, width, ta), width, a);
    // Take a cell from the widest column until the table fits.
    while (total() > width) {
      // max_element takes the first of equally wide columns; columns 10 and 40 with a 3-cell
      // separator at width 30 shrink the second to 17.
      auto widest = std::max_element(w.begin(), w.end());
      // Stops once the widest column is one cell, even if the table is still too wide.
      if (*widest <= 1) break;
      --*widest;
    }
    const std::string painted_sep = Paint(sep, ta);
    Lines out;
    auto emit_row = [&](const std::vector<std::string>& r) {
      std::vector<Lines> cells(cols);
      std::size_t height = 1;
      for (std::size_t i = 0; i < cols; ++i) {
        const std::string& text = i < r.size() ? r[i] : std::string();
        // Without wrapping each cell is cut to one line of its column's width.
        cells[i] = o_.table_wrap ? term::WrapWords(text, w[i]) : Lines{term::Truncate(text, w[i])};
        height = std::max(height, cells[i].size());
      }
      for (std::size_t line = 0; line < height; ++line) {
        std::string l;
        for (std::size_t i = 0; i < cols; ++i) {
          // Cells with fewer lines than the row's tallest are filled with empty parts.
          const std::string part = line < cells[i].size() ? cells[i][line] : std::string();
          if (i > 0) l += painted_sep;
          l += part;
          // The last column takes no padding, so no line ends in blanks.
          const int gap = w[i] - term::Width(part);
          if (i + 1 < cols && gap > 0) l += std::string(static_cast<std::size_t>(gap), ' ');
        }
        out.push_back(std::move(l));
      }
    };
    for (std::size_t ri = 0; ri < rows.size(); ++ri) {
      emit_row(rows[ri]);
      if (ri == 0 && header) {
        std::string rule;
        for (std::size_t i = 0; i < cols; ++i) {
          if (i > 0) rule += s_.table_center_separator;
          // Each run also covers the separator's spaces on its sides; with widths 3 and 4 the rule
          // is 4 and 5 runs around the center, as wide as the row when the separators are one cell
          // wide.
          const int run = w[i] + (i > 0 ? 1 : 0) + (i + 1 < cols ? 1 : 0);
          for (int k = 0; k < run; ++k) rule += s_.table_row_separator;
        }
        out.push_back(Paint(rule, ta));
      }
    }
    return WithCellLinks(std::move(out), width, a);
  }

  // A table too wide for its columns: one "header: value" paragraph per
  // cell, rows parted by a blank line, so that no cell's text is lost.
  Lines Records(const std::vector<std::vector<std::string>>& rows, bool header, int width,
                const Attr& ta) {
    const std::vector<std::string> none;
    // Without a header there are no names and every row is data.
    const std::vector<std::string>& names = header ? rows.front() : none;
    const std::string colon = Paint(": ", ta);
    Lines out;
    for (std::size_t ri = header ? 1 : 0; ri < rows.size(); ++ri) {
      if (!out.empty()) out.emplace_back();
      for (std::size_t i = 0; i < rows[ri].size(); ++i) {
        // A header cell is used as a name only if it has visible text.
        const bool named = i < names.size() && !term::Strip(names[i]).empty();
        // Header "x" and cell "1" give the paragraph "x: 1", wrapped to the full width.
        for (std::string& l : Paragraph((named ? names[i] + colon : "") + rows[ri][i], width)) {
          out.push_back(std::move(l));
        }
      }
    }
    // A table of only its header row still shows the header.
    if (header && rows.size() == 1) {
      for (const std::string& name : names) {
        for (std::string& l : Paragraph(name, width)) out.push_back(std::move(l));
      }
    }
    return out;
  }

  Lines WithCellLinks(Lines out, int width, const Attr& a) {
    if (!cell_links_.empty()) {
      out.emplace_back();
      for (const std::string& url : cell_links_) {
        // Addresses have no spaces to break at, so they are cut hard; they take the link style
        // over the attributes outside the table.
        for (std::string& l : term::WrapHard(Paint(url, Over(a, s_.link)), width)) {
          out.push_back(std::move(l));
        }
      }
    }
    return out;
  }

  const Options& o_;
  const MarkdownStyle& s_;
  // Set only while Table renders its cells.
  bool in_cell_ = false;
  std::vector<std::string> cell_links_;
};

}  // namespace

Renderer::Renderer(Options options) : options_(std::move(options)) {}

Result<std::string> Renderer::Render(std::string_view markdown) const {
  auto doc = Parse(markdown);
  if (!doc) return std::unexpected(doc.error());
  // A word_wrap of zero or less means 80 columns.
  const int width = options_.word_wrap > 0 ? options_.word_wrap : 80;
  // A fresh walker per call keeps Render const and leaves no table state from one render to the
  // next.
  Walker walker(options_);
  const Lines lines = walker.Document(doc->get(), width);
  std::string out;
  // Lines are joined without a trailing line feed.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace nuvrel::base::markdown
