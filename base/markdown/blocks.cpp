#include "base/markdown/blocks.h"

#include "base/markdown/parse.h"

namespace nuvrel::base::markdown {

std::vector<BlockLines> TopLevelBlockLines(std::string_view markdown) {
  std::vector<BlockLines> out;
  auto doc = Parse(markdown);
  if (!doc) return out;
  for (cmark_node* n = cmark_node_first_child(doc->get()); n; n = cmark_node_next(n)) {
    int last = cmark_node_get_end_line(n);
    // The parser ends an HTML block one line short of the line that closes
    // it.
    if (cmark_node_get_type(n) == CMARK_NODE_HTML_BLOCK) ++last;
    out.push_back({cmark_node_get_start_line(n), last});
  }
  return out;
}

}  // namespace nuvrel::base::markdown
