// cmark-gfm's parser with the extensions every Markdown page of the program reads (tables,
// strikethrough, autolinks, task lists), and owners of what the library hands out. Header-only: it
// is for the libraries that link cmark-gfm (the window's Markdown pages and the web server's).
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

namespace quorvel {

struct CmarkParserDeleter {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct CmarkNodeDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
using CmarkParser = std::unique_ptr<cmark_parser, CmarkParserDeleter>;
using CmarkDocument = std::unique_ptr<cmark_node, CmarkNodeDeleter>;

// A parser with the options given and the extensions attached, the text fed to it. The parser is
// kept for the extensions' HTML writer (cmark_parser_get_syntax_extensions).
inline CmarkParser gfmMarkdownParser(int options, std::string_view text) {
  // The library's own registration is not safe on two threads at once (the web server renders on
  // several).
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  CmarkParser parser(cmark_parser_new(options));
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser.get(), extension);
  }
  cmark_parser_feed(parser.get(), text.data(), text.size());
  return parser;
}

}  // namespace quorvel
