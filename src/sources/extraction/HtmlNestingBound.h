// Bounds how deeply the elements of an HTML text nest before the parser reads it. gumbo's tree
// building costs time quadratic in the nesting depth (it walks the open elements for every tag),
// so a page nested a hundred thousand levels deep would hold an extraction for minutes. One pass
// over the tags follows the open elements much as an HTML parser does (implied ends of paragraphs,
// list items, cells and options; end tags that close nothing); a start tag that would open an
// element deeper than the bound is left out, and so is its end tag, while the text inside stays
// where it was. Used by HtmlDocument::parse, the one way pages reach the parser.
#pragma once

#include <cstddef>
#include <string>

namespace quorvel {

// The depth browsers' parsers stop nesting at.
inline constexpr std::size_t kMaxHtmlNestingDepth = 512;

// The text unchanged when no element nests deeper than maxDepth; else the text without the start
// and end tags of the elements beyond it. Script, style and other raw-text elements and elements
// without content (br, img) are always kept: they hold no elements, and a script left out would
// turn its code into page text. Linear in the length of the text.
std::string withBoundedNesting(std::string html, std::size_t maxDepth = kMaxHtmlNestingDepth);

}  // namespace quorvel
