// Bounds how deeply the elements of an HTML text nest, and how many attributes a tag carries,
// before the parser reads it. gumbo's tree building costs time quadratic in the nesting depth (it
// walks the open elements for every tag), so a page nested a hundred thousand levels deep would
// hold an extraction for minutes; and it compares each attribute of a tag with all the earlier
// ones. One pass over the tags follows the open elements much as an HTML parser does (implied ends
// of paragraphs, list items, cells and options; end tags that close nothing; formatting elements
// such as b and i that an end tag closed, which the parser opens again at the next text, each
// counted as open until it leaves the parser's list); a start tag that would open an element
// deeper than the bound is left out, and so is its end tag, while the text inside stays where it
// was. Each reopening copies its elements with their attributes: once a page's copies would add
// more than about four times its own size to the tree, the pass puts end tags in for the elements it would
// reopen, which takes them off the parser's list and leaves the text as it was. isindex, which
// the parser expands into a form with a prompt of its own, is read as browsers now read it, as
// its content only. Used by HtmlDocument::parse, the one way pages reach the parser.
#pragma once

#include <cstddef>
#include <string>

namespace quorvel {

// The depth browsers' parsers stop nesting at.
inline constexpr std::size_t kMaxHtmlNestingDepth = 512;
// The attributes a tag keeps, in the order written: far more than any element the extraction reads
// carries (it reads a handful: href, src, alt, title).
inline constexpr std::size_t kMaxHtmlAttributesPerTag = 64;

// The text unchanged when no element nests deeper than maxDepth, no tag has more than
// maxAttributes attributes and formatting elements are not reopened past the budget; else the text
// without the start and end tags of the elements beyond the depth, without the attributes past the
// first maxAttributes of a tag, and with the end tags that spare the reopenings. Script, style and
// other raw-text elements and elements without content (br, img) are always kept: they hold no
// elements, and a script left out would turn its code into page text. Linear in the length of the
// text.
std::string withBoundedNesting(std::string html, std::size_t maxDepth = kMaxHtmlNestingDepth,
                               std::size_t maxAttributes = kMaxHtmlAttributesPerTag);

}  // namespace quorvel
