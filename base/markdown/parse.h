#pragma once
// The one way this package parses Markdown: GitHub's flavour with the
// extensions the renderer draws. Included by the package's own sources only.

#include <cmark-gfm.h>

#include <memory>
#include <string_view>

#include "base/errors/errors.h"

namespace nuvrel::base::markdown {

using Document = std::unique_ptr<cmark_node, decltype(&cmark_node_free)>;

Result<Document> Parse(std::string_view markdown);

}  // namespace nuvrel::base::markdown
