/*
 * Builds a cmark-gfm parser with the table, strikethrough, tasklist and autolink extensions
 * attached, feeds it the whole text at once and returns the root of the tree, owned so that it is
 * freed with cmark_node_free. Each step that can fail returns an Error.
 */
#include "base/markdown/parse.h"

#include <cmark-gfm-core-extensions.h>

#include <mutex>
#include <string>

namespace nuvrel::base::markdown {

Result<Document> Parse(std::string_view markdown) {
  static std::once_flag once;
  // The core extensions must be registered before they can be found by name; call_once does it
  // once per process, even under concurrent first calls.
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
  using Parser = std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)>;
  Parser parser(cmark_parser_new(CMARK_OPT_DEFAULT), &cmark_parser_free);
  if (!parser) return std::unexpected(Error::New("markdown: cannot create a parser"));
  for (const char* name : {"table", "strikethrough", "tasklist", "autolink"}) {
    cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
    // A missing extension fails the parse rather than rendering without it.
    if (ext == nullptr || !cmark_parser_attach_syntax_extension(parser.get(), ext)) {
      return std::unexpected(Error::New(std::string("markdown: extension missing: ") + name));
    }
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  Document doc(cmark_parser_finish(parser.get()), &cmark_node_free);
  if (!doc) return std::unexpected(Error::New("markdown: parse failed"));
  return doc;
}

}  // namespace nuvrel::base::markdown
