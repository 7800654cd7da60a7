#pragma once
// Markdown (GitHub flavour) to styled terminal lines over cmark-gfm.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/markdown/style.h"
#include "base/term/style/profile.h"

namespace nuvrel::base::markdown {

struct Token {
  TokenClass cls = TokenClass::kText;
  std::string text;
};
// Splits a fenced block's code into classed tokens; joined, their texts
// should give the code back.
using Highlighter =
    std::function<std::vector<Token>(std::string_view language, std::string_view code)>;

struct Options {
  MarkdownStyle style = DarkStyle();
  term::Profile profile = term::Profile::kTrueColor;
  // Wrap width in cells; 0 or less renders at 80.
  int word_wrap = 80;
  // Off: a cell too wide for its column is cut instead of wrapped.
  bool table_wrap = true;
  // Off: links in cells show their text only, the addresses follow the table.
  bool inline_table_links = true;
  // Without one, fenced code is drawn in the code block's style.
  Highlighter highlighter;
};

class Renderer {
 public:
  explicit Renderer(Options options);

  // Styled lines joined by "\n", no trailing line feed; "" for a text that
  // shows nothing. Each line is at most the wrap width in cells and top-level
  // blocks are parted by one blank line, so the render of a text cut between
  // top-level blocks, joined piece by piece with "\n\n", equals the whole.
  Result<std::string> Render(std::string_view markdown) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

}  // namespace nuvrel::base::markdown
