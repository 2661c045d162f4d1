// Rebuilds untrusted HTML (a whole page or a fragment) from an allow-list, so that what the
// preview shows holds no script, no style, no embedded frame or object, no form control and no
// address the page rules would not follow: text structure, lists, tables, links, images and code
// are kept with only href, src, alt, title, colspan, rowspan and start; script, style, iframe,
// frame, object, embed, form controls, svg, math, template, noscript, meta, link, base and head are
// dropped with their content; other elements are unwrapped, their content kept. Links and images
// pass the Markdown page's rules; local images only inside the page's own folder. The walk is
// iterative and nesting beyond kMaxNesting levels is flattened, so no page can exhaust the stack.
// Qt-free; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/net/Url.h"

namespace quorvel {

class HtmlSanitizer {
 public:
  static constexpr std::size_t kMaxNesting = 32;
  static constexpr int kMaxSpan = 100;

  struct Options {
    // Where relative links and images resolve: the page file's "file:" address, or nothing (a
    // fragment without a home: relative addresses are then dropped).
    std::optional<Url> baseURL;
    // Remote (http, https) images stay images only for a viewer whose own loader fetches them;
    // otherwise they become links reading "[Image: alt]".
    bool keepsRemoteImages = false;
  };

  // The body's content rebuilt as an HTML fragment; empty for a page without a body or one the
  // parser fails on. Throws HtmlParserUnavailable when no HTML parser can be started.
  static std::string sanitize(std::string html, const Options& options);
};

}  // namespace quorvel
