#include "sources/extraction/HtmlDocument.h"

#include <cstddef>
#include <cstdlib>
#include <utility>

#include <gumbo.h>

#include "core/text/TextUtils.h"
#include "platform/FatalError.h"
#include "sources/extraction/HtmlNestingBound.h"

namespace quorvel {

// Every block gumbo asks for is linked into one list, so the whole tree is freed by walking that
// list rather than by gumbo_destroy_output, which recurses once per level of nesting and runs out
// of stack on deeply nested pages. Blocks gumbo frees itself while parsing leave the list at once.
struct HtmlDocument::Allocations {
  struct alignas(std::max_align_t) Header {
    Header* previous;
    Header* next;
  };

  Allocations() { head.previous = head.next = &head; }
  ~Allocations() {
    Header* block = head.next;
    while (block != &head) {
      Header* next = block->next;
      std::free(block);
      block = next;
    }
  }
  Allocations(const Allocations&) = delete;
  Allocations& operator=(const Allocations&) = delete;

  static void* allocate(void* userdata, std::size_t size) {
    auto* self = static_cast<Allocations*>(userdata);
    auto* block = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    // gumbo has no way to report a failed allocation and would write through a null pointer; an
    // exception cannot unwind through its C frames.
    if (block == nullptr) platform::fatalError("Out of memory while parsing HTML");
    block->previous = &self->head;
    block->next = self->head.next;
    self->head.next->previous = block;
    self->head.next = block;
    return block + 1;
  }

  static void deallocate(void* /*userdata*/, void* pointer) {
    if (pointer == nullptr) return;
    Header* block = static_cast<Header*>(pointer) - 1;
    block->previous->next = block->next;
    block->next->previous = block->previous;
    std::free(block);
  }

  Header head;
  // Element names and source positions point into it, so it stays where it is while the tree lives.
  std::string source;
};

namespace {

bool isElementNode(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

const GumboVector* childrenOf(const GumboNode* node) {
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  if (isElementNode(node)) return &node->v.element.children;
  return nullptr;
}

// Elements that lay out as blocks (or rows, cells, list entries, options): their text is kept
// apart from the text around them.
bool isBlock(GumboTag tag) {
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
    if (preformattedDepth_ == 0) {
      pendingSpace_ = true;
    } else if (!preformatted_.empty() && preformatted_.back() != '\n') {
      preformatted_ += '\n';
    }
  }

  void enterPreformatted() { ++preformattedDepth_; }

  void leavePreformatted() {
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
    const std::size_t firstWord = kept.find_first_not_of(" \t\n\f\r");
    if (firstWord != std::string_view::npos) {
      // From the start of the first line with words, so its indentation stays.
      const std::size_t lineEnd = kept.find_last_of('\n', firstWord);
      kept.remove_prefix(lineEnd == std::string_view::npos ? 0 : lineEnd + 1);
      kept.remove_suffix(kept.size() - (kept.find_last_not_of(" \t\n\f\r") + 1));
      if (!out_.empty()) out_ += "\n\n";
      out_ += kept;
      pendingParagraph_ = true;
      pendingSpace_ = false;
    }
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
    pendingSpace_ = false;
  }

  void append(std::string_view text) {
    for (const char c : text) {
      if (isHtmlSpace(c)) {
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

std::string tagNameOf(const GumboNode* node) {
  const GumboElement& element = node->v.element;
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece name = element.original_tag;
  // An element the parser made up has no source text to take its name from.
  if (name.data == nullptr || name.length < 2 || name.data[0] != '<') return {};
  gumbo_tag_from_original_text(&name);
  return asciiLowercased(std::string_view(name.data, name.length));
}

}  // namespace

std::string HtmlDocument::Element::tagName() const { return tagNameOf(node_); }

std::optional<HtmlDocument> HtmlDocument::parse(std::string html, std::string baseUri) {
  auto allocations = std::make_unique<Allocations>();
  allocations->source = withBoundedNesting(std::move(html));
  const std::string& source = allocations->source;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Allocations::allocate;
  options.deallocator = &Allocations::deallocate;
  options.userdata = allocations.get();
  // Every recorded parse error keeps a copy of the open-element stack, which on a deeply nested
  // page takes memory quadratic in the depth; nothing here reads the errors.
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, source.data(), source.size());
  if (output == nullptr || output->document == nullptr) return std::nullopt;
  return HtmlDocument(std::move(allocations), output->document, std::move(baseUri));
}

HtmlDocument::HtmlDocument(std::unique_ptr<Allocations> allocations, const GumboInternalNode* document,
                           std::string baseUri)
    : allocations_(std::move(allocations)), document_(document), baseUri_(std::move(baseUri)) {}

HtmlDocument::HtmlDocument(HtmlDocument&&) noexcept = default;
HtmlDocument& HtmlDocument::operator=(HtmlDocument&&) noexcept = default;
HtmlDocument::~HtmlDocument() = default;

std::optional<HtmlDocument::Element> HtmlDocument::body() const {
  const GumboVector& top = document_->v.document.children;
  for (unsigned i = 0; i < top.length; ++i) {
    const auto* html = static_cast<const GumboNode*>(top.data[i]);
    if (!isElementNode(html) || html->v.element.tag != GUMBO_TAG_HTML || isRemoved(html)) continue;
    const GumboVector& children = html->v.element.children;
    for (unsigned j = 0; j < children.length; ++j) {
      const auto* child = static_cast<const GumboNode*>(children.data[j]);
      if (isElementNode(child) && child->v.element.tag == GUMBO_TAG_BODY && !isRemoved(child)) {
        return Element(child);
      }
    }
  }
  return std::nullopt;
}

template <class Collector>
std::string HtmlDocument::collectText(Element element, Collector collector) const {
  // Text is one more walk: block elements and line breaks set lines apart, script and style
  // contents are data (code, style rules), not text.
  class TextVisitor final : public Visitor {
   public:
    explicit TextVisitor(Collector& collector) : collector_(collector) {}
    bool enter(Element element) override {
      const GumboTag tag = element.node_->v.element.tag;
      if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE) return false;
      if (tag == GUMBO_TAG_BR || isBlock(tag)) collector_.boundary();
      if constexpr (requires { collector_.enterPreformatted(); }) {
        if (isPreformatted(tag)) collector_.enterPreformatted();
      }
      return true;
    }
    void leave(Element element) override {
      const GumboTag tag = element.node_->v.element.tag;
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

std::string HtmlDocument::documentText() const { return text(Element(document_)); }

std::vector<HtmlDocument::Element> HtmlDocument::select(std::string_view tagSelectors) const {
  // Known tags compare by gumbo's number, others (custom elements) by name.
  std::unordered_set<int> knownTags;
  std::unordered_set<std::string> otherNames;
  std::size_t start = 0;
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
  auto matches = [&](const GumboNode* node) {
    const GumboTag tag = node->v.element.tag;
    return tag == GUMBO_TAG_UNKNOWN ? !otherNames.empty() && otherNames.contains(tagNameOf(node))
                                    : knownTags.contains(tag);
  };

  std::vector<Element> matched;
  if (knownTags.empty() && otherNames.empty()) return matched;
  std::vector<const GumboNode*> pending{document_};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (isElementNode(node) && matches(node)) matched.push_back(Element(node));
    const GumboVector* children = childrenOf(node);
    if (children == nullptr) continue;
    for (unsigned i = children->length; i > 0; --i) {
      pending.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
    }
  }
  return matched;
}

void HtmlDocument::remove(Element element) {
  if (element.node_ != document_) removed_.insert(element.node_);
}

void HtmlDocument::walk(Element element, Visitor& visitor) const {
  struct Step {
    const GumboNode* node;
    bool leaving;
  };
  std::vector<Step> steps{{element.node_, false}};
  while (!steps.empty()) {
    const Step step = steps.back();
    steps.pop_back();
    const GumboNode* node = step.node;
    if (step.leaving) {
      visitor.leave(Element(node));
      continue;
    }
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        visitor.text(node->v.text.text);
        continue;
      case GUMBO_NODE_COMMENT:
        continue;
      case GUMBO_NODE_DOCUMENT:
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        if (isRemoved(node) || !visitor.enter(Element(node))) continue;
        steps.push_back({node, true});
        break;
    }
    const GumboVector* children = childrenOf(node);
    for (unsigned i = children->length; i > 0; --i) {
      steps.push_back({static_cast<const GumboNode*>(children->data[i - 1]), false});
    }
  }
}

std::optional<std::string_view> HtmlDocument::attribute(Element element, std::string_view name) const {
  if (!isElementNode(element.node_)) return std::nullopt;
  const GumboVector& attributes = element.node_->v.element.attributes;
  for (unsigned i = 0; i < attributes.length; ++i) {
    const auto* attribute = static_cast<const GumboAttribute*>(attributes.data[i]);
    if (attribute->name != nullptr && name == attribute->name)
      return std::string_view(attribute->value != nullptr ? attribute->value : "");
  }
  return std::nullopt;
}

bool HtmlDocument::isHtmlElement(Element element) const {
  return isElementNode(element.node_) && element.node_->v.element.tag_namespace == GUMBO_NAMESPACE_HTML;
}

}  // namespace quorvel
