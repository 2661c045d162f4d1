/*
 * Turns a page into a tree and reads text, elements and attributes from it. parse() bounds the
 * nesting, has the parser process build the tree and wraps what comes back. Text is gathered in
 * one walk: walk() reports nodes to a visitor, which passes text and block boundaries to a
 * collector, and the collector decides what white space is written. Removal only marks nodes in a
 * set that walk() and body() consult, so elements have to be removed before the text is taken.
 */
#include "sources/extraction/HtmlDocument.h"

#include <cstddef>
#include <utility>

#include <gumbo.h>

#include "core/text/TextUtils.h"
#include "sources/extraction/HtmlNestingBound.h"
#include "sources/extraction/HtmlParserProcess.h"

namespace quorvel {

namespace {

// The tree holds gumbo's tag numbers; only its tag tables are read in this process.
GumboTag tagOf(const HtmlTreeNode* node) { return static_cast<GumboTag>(node->tag); }

// Elements that lay out as blocks (or rows, cells, list entries, options): their text is kept
// apart from the text around them.
bool isBlock(GumboTag tag) {
  // The preformatted elements are listed here too, so they also get a boundary on both sides. BR
  // is not: it has no content to set apart, and the text visitor handles it on its own.
  switch (tag) {
    case GUMBO_TAG_HTML:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_P:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_DATALIST:
    case GUMBO_TAG_OPTGROUP:
    case GUMBO_TAG_OPTION:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_MENU:
    case GUMBO_TAG_DIR:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_LISTING:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_PLAINTEXT:
    case GUMBO_TAG_FRAMESET:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_VIDEO:
    case GUMBO_TAG_AUDIO:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
      return true;
    default:
      return false;
  }
}

// Works on single bytes. A no-break space is two bytes in UTF-8, neither of them listed here, so
// it is kept as text and does not collapse.
bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Elements whose white space the page shows as written: code listings, verse, a text area's text.
bool isPreformatted(GumboTag tag) {
  return tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_LISTING || tag == GUMBO_TAG_XMP ||
         tag == GUMBO_TAG_PLAINTEXT || tag == GUMBO_TAG_TEXTAREA;
}

// Collects text with every run of white space, and every block boundary, turned into one space
// between the words around it; nothing at either end. Preformatted text keeps its line breaks and
// spaces, without its blank first and last lines, and stands apart from the text around it by a
// blank line: its lines are what it says (code), and joined into the words around they read as
// nonsense.
class TextCollector {
 public:
  void boundary() {
    // Inside preformatted text a boundary ends the current line instead, unless the buffer is
    // empty or already ends with a line break.
    if (preformattedDepth_ == 0) {
      pendingSpace_ = true;
    } else if (!preformatted_.empty() && preformatted_.back() != '\n') {
      preformatted_ += '\n';
    }
  }

  void enterPreformatted() { ++preformattedDepth_; }

  void leavePreformatted() {
    // Preformatted elements can be nested, such as a textarea inside a pre. Only leaving the
    // outermost one writes the buffer, so the whole block comes out as one piece.
    if (preformattedDepth_ == 0 || --preformattedDepth_ > 0) return;
    flushPreformatted();
  }

  void append(std::string_view text) {
    if (preformattedDepth_ > 0) {
      preformatted_ += text;
      return;
    }
    for (const char c : text) {
      if (isHtmlSpace(c)) {
        pendingSpace_ = true;
        continue;
      }
      // Separators are written only when a word follows and something stands before it, which
      // keeps both ends trimmed: " a \n b " gives "a b". A pending blank line wins over a pending
      // space, so the boundary reported after a pre does not weaken it.
      if (pendingParagraph_ && !out_.empty()) {
        out_ += "\n\n";
      } else if (pendingSpace_ && !out_.empty()) {
        out_ += ' ';
      }
      pendingParagraph_ = false;
      pendingSpace_ = false;
      out_ += c;
    }
  }

  std::string take() {
    flushPreformatted();
    return std::move(out_);
  }

 private:
  void flushPreformatted() {
    std::string_view kept = preformatted_;
    // Preformatted text of nothing but white space writes nothing and leaves the pending flags as
    // they were.
    const std::size_t firstWord = kept.find_first_not_of(" \t\n\f\r");
    if (firstWord != std::string_view::npos) {
      // From the start of the first line with words, so its indentation stays.
      const std::size_t lineEnd = kept.find_last_of('\n', firstWord);
      // With "\n\n  x\n y \n" the first word is at 4 and the line break before it at 1, so two
      // characters go from the front; the last word character then leaves "  x\n y".
      kept.remove_prefix(lineEnd == std::string_view::npos ? 0 : lineEnd + 1);
      kept.remove_suffix(kept.size() - (kept.find_last_not_of(" \t\n\f\r") + 1));
      if (!out_.empty()) out_ += "\n\n";
      out_ += kept;
      // The blank line after the block waits for the next word. If another preformatted block
      // comes first, it writes its own blank line and the flag simply stays set, so there is never
      // a double gap.
      pendingParagraph_ = true;
      pendingSpace_ = false;
    }
    // kept is a view into this buffer, so the buffer may be cleared only after the text was
    // appended.
    preformatted_.clear();
  }

  std::string out_;
  bool pendingSpace_ = false;
  bool pendingParagraph_ = false;
  int preformattedDepth_ = 0;
  std::string preformatted_;
};

// Collects text as lines: white space inside a line becomes one space between words, a block
// boundary ends the line; lines without words are never written.
class LineCollector {
 public:
  void boundary() {
    pendingBreak_ = true;
    // White space before the end of a line is dropped, so lines have no trailing space.
    pendingSpace_ = false;
  }

  void append(std::string_view text) {
    for (const char c : text) {
      if (isHtmlSpace(c)) {
        // While a break is pending, white space is indentation or lies between blocks and is
        // ignored: "<p>a </p> <p> b c</p>" gives "a\nb c".
        if (!pendingBreak_) pendingSpace_ = true;
        continue;
      }
      if (!out_.empty()) {
        if (pendingBreak_) {
          out_ += '\n';
        } else if (pendingSpace_) {
          out_ += ' ';
        }
      }
      pendingBreak_ = false;
      pendingSpace_ = false;
      out_ += c;
    }
  }

  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  bool pendingBreak_ = false;
  bool pendingSpace_ = false;
};

std::string tagNameOf(const HtmlTreeNode* node) {
  // gumbo has no name for an unknown tag, such as a custom element; the node's own text holds it
  // then.
  if (tagOf(node) != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(tagOf(node));
  return std::string(node->text);
}

}  // namespace

std::string HtmlDocument::Element::tagName() const { return tagNameOf(node_); }

std::optional<HtmlDocument> HtmlDocument::parse(std::string html, std::string baseUri) {
  HtmlParserProcess::Result parsed = HtmlParserProcess::shared().parse(withBoundedNesting(std::move(html)));
  // Checked before the missing tree, because the two mean different things to the caller: an
  // exception says to try the page again later, nothing says that this page gave no tree.
  if (parsed.failure.kind == HtmlParserProcess::Failure::Kind::unavailable) {
    throw HtmlParserUnavailable(parsed.failure.description);
  }
  if (!parsed.tree) return std::nullopt;
  return HtmlDocument(std::move(*parsed.tree), std::move(baseUri));
}

HtmlDocument HtmlDocument::fromTree(HtmlTree tree, std::string baseUri) {
  return HtmlDocument(std::move(tree), std::move(baseUri));
}

HtmlDocument::HtmlDocument(HtmlTree tree, std::string baseUri)
    : tree_(std::move(tree)), baseUri_(std::move(baseUri)) {}

HtmlDocument::HtmlDocument(HtmlDocument&&) noexcept = default;
HtmlDocument& HtmlDocument::operator=(HtmlDocument&&) noexcept = default;
HtmlDocument::~HtmlDocument() = default;

// Looks just two levels down, for a body directly under an html element directly under the
// document. A removed html element hides its body as well.
std::optional<HtmlDocument::Element> HtmlDocument::body() const {
  const HtmlTreeNode& document = *documentNode();
  for (std::uint32_t i = 0; i < document.childCount; ++i) {
    const HtmlTreeNode& html = child(document, i);
    if (!html.isElement() || tagOf(&html) != GUMBO_TAG_HTML || isRemoved(&html)) continue;
    for (std::uint32_t j = 0; j < html.childCount; ++j) {
      const HtmlTreeNode& candidate = child(html, j);
      if (candidate.isElement() && tagOf(&candidate) == GUMBO_TAG_BODY && !isRemoved(&candidate)) {
        return Element(&candidate);
      }
    }
  }
  return std::nullopt;
}

// The collector is taken by value, so each call starts with an empty one and its text is moved out
// at the end.
template <class Collector>
std::string HtmlDocument::collectText(Element element, Collector collector) const {
  // Text is one more walk: block elements and line breaks set lines apart, script and style
  // contents are data (code, style rules), not text.
  class TextVisitor final : public Visitor {
   public:
    explicit TextVisitor(Collector& collector) : collector_(collector) {}
    bool enter(Element element) override {
      const GumboTag tag = tagOf(element.node_);
      // Refusing the element also skips leave(), and no boundary is reported, so a script does not
      // split a word: "a<script>x</script>b" reads "ab".
      if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE) return false;
      // The boundary has to come before enterPreformatted(): it belongs to the text in front of
      // the element, not to the preformatted buffer. leave() mirrors the order, so that its
      // boundary applies to the text that follows.
      if (tag == GUMBO_TAG_BR || isBlock(tag)) collector_.boundary();
      // Decided at compile time by whether the collector has the method. LineCollector has none,
      // so there the white space of a pre collapses like that of other text.
      if constexpr (requires { collector_.enterPreformatted(); }) {
        if (isPreformatted(tag)) collector_.enterPreformatted();
      }
      return true;
    }
    void leave(Element element) override {
      const GumboTag tag = tagOf(element.node_);
      if constexpr (requires { collector_.leavePreformatted(); }) {
        if (isPreformatted(tag)) collector_.leavePreformatted();
      }
      if (isBlock(tag)) collector_.boundary();
    }
    void text(std::string_view text) override { collector_.append(text); }

   private:
    Collector& collector_;
  };
  TextVisitor visitor(collector);
  walk(element, visitor);
  return collector.take();
}

std::string HtmlDocument::text(Element element) const { return collectText(element, TextCollector()); }

std::string HtmlDocument::lineText(Element element) const { return collectText(element, LineCollector()); }

// Starts at the document node, so the page's title is included, not just the body.
std::string HtmlDocument::documentText() const { return text(Element(documentNode())); }

std::vector<HtmlDocument::Element> HtmlDocument::select(std::string_view tagSelectors) const {
  // Known tags compare by gumbo's number, others (custom elements) by name.
  std::unordered_set<int> knownTags;
  std::unordered_set<std::string> otherNames;
  std::size_t start = 0;
  // The bound is inclusive so that the last name is read when no comma follows it. For "script,
  // style" start goes from 0 to 7 and then to 14, past the size of 13. Empty names, as after a
  // trailing comma, are skipped.
  while (start <= tagSelectors.size()) {
    std::size_t comma = tagSelectors.find(',', start);
    if (comma == std::string_view::npos) comma = tagSelectors.size();
    const std::string name = asciiLowercased(trimmedView(tagSelectors.substr(start, comma - start)));
    start = comma + 1;
    if (name.empty()) continue;
    const GumboTag tag = gumbo_tag_enum(name.c_str());
    if (tag == GUMBO_TAG_UNKNOWN) {
      otherNames.insert(name);
    } else {
      knownTags.insert(tag);
    }
  }
  auto matches = [&](const HtmlTreeNode* node) {
    const GumboTag tag = tagOf(node);
    // The check for an empty set saves building a string for every unknown element when no custom
    // name was asked for.
    return tag == GUMBO_TAG_UNKNOWN ? !otherNames.empty() && otherNames.contains(std::string(node->text))
                                    : knownTags.contains(tag);
  };

  std::vector<Element> matched;
  if (knownTags.empty() && otherNames.empty()) return matched;
  std::vector<const HtmlTreeNode*> pending{documentNode()};
  while (!pending.empty()) {
    const HtmlTreeNode* node = pending.back();
    pending.pop_back();
    if (node->isElement() && matches(node)) matched.push_back(Element(node));
    // Children are pushed last to first, so the first is popped next and the matches come out in
    // document order. The countdown stops before zero because the index is unsigned.
    for (std::uint32_t i = node->childCount; i > 0; --i) pending.push_back(&child(*node, i - 1));
  }
  return matched;
}

void HtmlDocument::remove(Element element) {
  // The node stays in the tree, so an Element the caller still holds keeps pointing at it.
  // Removing the document node has no effect.
  if (element.node_ != documentNode()) removed_.insert(element.node_);
}

// Keeps its own stack in place of recursion. An entered element is pushed a second time as a
// leaving step, which gives the visitor matching enter() and leave() calls.
void HtmlDocument::walk(Element element, Visitor& visitor) const {
  struct Step {
    const HtmlTreeNode* node;
    bool leaving;
  };
  std::vector<Step> steps{{element.node_, false}};
  while (!steps.empty()) {
    const Step step = steps.back();
    steps.pop_back();
    const HtmlTreeNode* node = step.node;
    if (step.leaving) {
      visitor.leave(Element(node));
      continue;
    }
    switch (node->kind) {
      case HtmlTreeNode::Kind::text:
      case HtmlTreeNode::Kind::cdata:
      // White space between elements has to be reported, since it can be all that separates two
      // words: "<b>a</b> <b>b</b>" reads "a b".
      case HtmlTreeNode::Kind::whitespace:
        visitor.text(node->text);
        continue;
      // The document node is not an element: its children are walked without enter() or leave().
      case HtmlTreeNode::Kind::document:
        break;
      case HtmlTreeNode::Kind::element:
      case HtmlTreeNode::Kind::templateElement:
        // A removed element is not even offered to the visitor, and one that is removed or refused
        // gets neither its children walked nor a leave().
        if (isRemoved(node) || !visitor.enter(Element(node))) continue;
        // Pushed before the children, so it is popped only after all of them and everything inside
        // them is done.
        steps.push_back({node, true});
        break;
    }
    for (std::uint32_t i = node->childCount; i > 0; --i) steps.push_back({&child(*node, i - 1), false});
  }
}

std::optional<std::string_view> HtmlDocument::attribute(Element element, std::string_view name) const {
  if (!element.node_->isElement()) return std::nullopt;
  for (std::uint32_t i = 0; i < element.node_->attributeCount; ++i) {
    const HtmlTreeAttribute& attribute = tree_.attributes[element.node_->firstAttribute + i];
    // An attribute written without a value is still found and gives an empty view, which differs
    // from nothing for an absent one. The first match is returned.
    if (name == attribute.name) return attribute.value;
  }
  return std::nullopt;
}

bool HtmlDocument::isHtmlElement(Element element) const {
  // The tag number alone cannot tell: SVG has elements, such as title and a, that share their
  // names with HTML ones.
  return element.node_->isElement() && element.node_->tagNamespace == GUMBO_NAMESPACE_HTML;
}

}  // namespace quorvel
