// A parsed HTML page with the few operations text extraction needs: the body, the normalised text
// of an element or of the whole page, elements selected by tag names, and removal. gumbo parses it
// in a process of its own (HtmlParserProcess), since it ends the process it runs in on some pages;
// the tree comes back whole. Every walk over the tree is iterative, so a page nested a hundred
// thousand levels deep costs heap, not stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "HtmlParser/HtmlTreeWire.h"

namespace quorvel {

class HtmlDocument {
 public:
  // An element of this document; valid while the document lives.
  class Element {
   public:
    bool operator==(const Element&) const = default;
    // The lower-cased tag name ("div", "svg", or a custom element's name).
    std::string tagName() const;

   private:
    friend class HtmlDocument;
    explicit Element(const HtmlTreeNode* node) : node_(node) {}
    const HtmlTreeNode* node_;
  };

  // Parses any text as HTML5 does (bytes that are not UTF-8 become U+FFFD), except that elements
  // nested deeper than kMaxHtmlNestingDepth are not opened and their text stays in the element at
  // that depth (withBoundedNesting). baseUri is the address relative links would resolve against;
  // text extraction does not need it. Nothing when the parser gives no tree for the page: it ended
  // on it, ran past its limits (logged with how), or the page is larger than
  // kMaxHtmlTreeSourceBytes. Throws HtmlParserUnavailable when no parser could be started, which is
  // no fault of the page: the caller asks again later.
  static std::optional<HtmlDocument> parse(std::string html, std::string baseUri = "about:blank");
  // A tree read back by the caller itself (the fuzz target, which runs the parser's own code).
  static HtmlDocument fromTree(HtmlTree tree, std::string baseUri = "about:blank");

  HtmlDocument(HtmlDocument&&) noexcept;
  HtmlDocument& operator=(HtmlDocument&&) noexcept;
  ~HtmlDocument();

  const std::string& baseUri() const { return baseUri_; }

  // The body element; nothing when the page has none (a frameset page) or it was removed.
  std::optional<Element> body() const;

  // The text of every descendant text node in document order, without the data of script and style
  // elements nor anything under a removed element; runs of white space become one space, block
  // elements and line breaks are set apart by a space, and the ends are trimmed. Preformatted text
  // (pre, listing, xmp, plaintext, textarea) keeps its line breaks and spaces, drops its blank first
  // and last lines, and is set apart by a blank line ("a<pre>x\n  y</pre>b" reads "a\n\nx\n  y\n\nb").
  std::string text(Element element) const;
  std::string documentText() const;
  // The same walk, with every block boundary and line break element ending a line instead: runs
  // of white space inside a line become one space, each line is trimmed, and blank lines are
  // dropped, so "<p>a</p><p>b</p>" reads as "a\nb".
  std::string lineText(Element element) const;

  // The elements whose tag is one of a comma-separated list of tag names ("script, style"), in
  // document order, nested ones included (also those inside a removed element).
  std::vector<Element> select(std::string_view tagSelectors) const;

  // Takes the element out of the tree: texts and body() no longer see it or anything inside it.
  void remove(Element element);

  // What walk() reports, in document order.
  class Visitor {
   public:
    virtual ~Visitor() = default;
    // An element; true to walk its children, after which leave() follows.
    virtual bool enter(Element element) = 0;
    virtual void leave(Element element) = 0;
    // The text of a text, white-space or CDATA node, entities already decoded. Comments are not
    // reported.
    virtual void text(std::string_view text) = 0;
  };
  // Walks the element and everything inside it without recursion, skipping removed elements.
  void walk(Element element, Visitor& visitor) const;
  // The element's attribute of that name (lower case), entities decoded; nothing when absent.
  std::optional<std::string_view> attribute(Element element, std::string_view name) const;
  // False for the elements of embedded SVG and MathML.
  bool isHtmlElement(Element element) const;

 private:
  HtmlDocument(HtmlTree tree, std::string baseUri);

  bool isRemoved(const HtmlTreeNode* node) const { return removed_.contains(node); }
  const HtmlTreeNode& child(const HtmlTreeNode& node, std::uint32_t index) const {
    return tree_.nodes[tree_.children[node.firstChild + index]];
  }
  const HtmlTreeNode* documentNode() const { return &tree_.nodes.front(); }
  template <class Collector>
  std::string collectText(Element element, Collector collector) const;

  HtmlTree tree_;
  std::string baseUri_;
  std::unordered_set<const HtmlTreeNode*> removed_;
};

}  // namespace quorvel
