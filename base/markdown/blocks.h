#pragma once
// Where the top-level blocks of a Markdown text lie, by line, as the
// renderer's parser reads them: enough to tell whether two texts joined
// render as their two renders joined.

#include <string_view>
#include <vector>

namespace nuvrel::base::markdown {

struct BlockLines {
  int first = 0;  // 1-based, inclusive
  int last = 0;   // may take in blank lines after the block
};

// One entry per top-level block in document order; empty when the parser
// cannot be created.
std::vector<BlockLines> TopLevelBlockLines(std::string_view markdown);

}  // namespace nuvrel::base::markdown
