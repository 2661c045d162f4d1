/*
 * Flattens a page parsed by gumbo into a byte string and rebuilds a tree from such bytes. The
 * writing side walks gumbo's nodes with its own stack and puts each node before its children, with
 * a child count instead of an end mark; the reading side uses those counts to hand each node to
 * the innermost parent still waiting for one. Field order and widths in putNode and
 * readHtmlTreeWire have to change together. gumbo's memory lives in an arena that must outlast the
 * walk.
 */
#include "HtmlParser/HtmlTreeWire.h"

#include "HtmlParser/HtmlParseServer.h"

#include <gumbo.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace quorvel {

namespace {

void putInteger(std::string& out, std::uint32_t value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

// The length goes first, so no end mark is needed: "div" takes 4 + 3 = 7 bytes, an empty text 4.
void putText(std::string& out, std::string_view text) {
  putInteger(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

bool isElementNode(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

// Null for a node that can have no children. The document and the elements keep theirs in
// different members of gumbo's union, so the type decides which may be read.
const GumboVector* childrenOf(const GumboNode* node) {
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  if (isElementNode(node)) return &node->v.element.children;
  return nullptr;
}

// Comments are the one kind the program never reads.
std::uint32_t keptChildCount(const GumboVector& children) {
  std::uint32_t count = 0;
  for (unsigned i = 0; i < children.length; ++i) {
    // Adds 1 or 0. The walk in parsedHtmlTreeWire leaves out the same nodes; if the two disagreed,
    // the reader would attach nodes to the wrong parents.
    count += static_cast<const GumboNode*>(children.data[i])->type != GUMBO_NODE_COMMENT;
  }
  return count;
}

// The lower-cased name of an element gumbo has no tag for, from the page's own text.
std::string unknownTagName(const GumboElement& element) {
  // A copy, because gumbo_tag_from_original_text narrows the piece in place to the bare name:
  // "<My-Tag a=1>" becomes "My-Tag".
  GumboStringPiece name = element.original_tag;
  // An element the parser made up has no source text to take its name from.
  if (name.data == nullptr || name.length < 2 || name.data[0] != '<') return {};
  gumbo_tag_from_original_text(&name);
  std::string lowered(name.data, name.length);
  // Only ASCII letters change; the bytes of other UTF-8 characters pass through.
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// Writes one node and the number of its children, not the children themselves. An element with a
// known tag, no attributes and no children takes 1 + 2 + 1 + 4 + 4 + 4 = 16 bytes.
void putNode(std::string& out, const GumboNode* node) {
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
      out.push_back(static_cast<char>(HtmlTreeNode::Kind::document));
      putInteger(out, keptChildCount(node->v.document.children));
      return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      const GumboElement& element = node->v.element;
      out.push_back(static_cast<char>(node->type == GUMBO_NODE_TEMPLATE ? HtmlTreeNode::Kind::templateElement
                                                                        : HtmlTreeNode::Kind::element));
      const auto tag = static_cast<std::uint16_t>(element.tag);
      out.append(reinterpret_cast<const char*>(&tag), sizeof tag);
      out.push_back(static_cast<char>(element.tag_namespace));
      // A known tag still gets an empty text here, so that the layout is the same for every
      // element.
      putText(out, element.tag == GUMBO_TAG_UNKNOWN ? unknownTagName(element) : std::string());
      putInteger(out, element.attributes.length);
      for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        putText(out, attribute->name != nullptr ? attribute->name : "");
        putText(out, attribute->value != nullptr ? attribute->value : "");
      }
      putInteger(out, keptChildCount(element.children));
      return;
    }
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_CDATA:
    case GUMBO_NODE_WHITESPACE: {
      const HtmlTreeNode::Kind kind = node->type == GUMBO_NODE_TEXT    ? HtmlTreeNode::Kind::text
                                      : node->type == GUMBO_NODE_CDATA ? HtmlTreeNode::Kind::cdata
                                                                       : HtmlTreeNode::Kind::whitespace;
      out.push_back(static_cast<char>(kind));
      putText(out, node->v.text.text != nullptr ? node->v.text.text : "");
      return;
    }
    case GUMBO_NODE_COMMENT:
      return;
  }
}

// Reads the form front to back; every read checks that the bytes hold what it takes.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : bytes_(bytes) {}

  bool atEnd() const { return position_ == bytes_.size(); }

  std::optional<std::uint8_t> byte() {
    if (bytes_.size() - position_ < 1) return std::nullopt;
    return static_cast<std::uint8_t>(bytes_[position_++]);
  }
  template <class Integer>
  std::optional<Integer> integer() {
    // position_ never passes the size, so the subtraction cannot wrap below zero.
    if (bytes_.size() - position_ < sizeof(Integer)) return std::nullopt;
    Integer value;
    // Copied rather than read through a cast pointer, as the integer may start at any offset.
    std::memcpy(&value, bytes_.data() + position_, sizeof value);
    position_ += sizeof value;
    return value;
  }
  std::optional<std::string_view> text() {
    const std::optional<std::uint32_t> length = integer<std::uint32_t>();
    if (!length || bytes_.size() - position_ < *length) return std::nullopt;
    const std::string_view text = bytes_.substr(position_, *length);
    position_ += *length;
    return text;
  }
  // What is left: each element of a count needs at least this many bytes, which bounds what a
  // count may ask the reader to make room for.
  std::size_t remaining() const { return bytes_.size() - position_; }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

}  // namespace

// An empty list is the head linked to itself, so linking and unlinking never meet a null
// neighbour.
HtmlParseArena::HtmlParseArena() { head_.previous = head_.next = &head_; }

HtmlParseArena::~HtmlParseArena() {
  Header* block = head_.next;
  while (block != &head_) {
    // Taken before the free, after which the block may not be read.
    Header* next = block->next;
    std::free(block);
    block = next;
  }
}

// Puts a header before the memory gumbo asked for and returns the address just past it. The
// header's alignment makes its size a multiple of that alignment, so what follows is aligned for
// ordinary types as well.
void* HtmlParseArena::allocate(void* arena, std::size_t size) {
  auto* self = static_cast<HtmlParseArena*>(arena);
  auto* block = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  // gumbo has no way to report a failed allocation and would write through a null pointer; an
  // exception cannot unwind through its C frames. This process ends, as one past its memory
  // limit; the program's goes on.
  if (block == nullptr) std::_Exit(kHtmlParserOutOfMemoryStatus);
  block->previous = &self->head_;
  block->next = self->head_.next;
  self->head_.next->previous = block;
  self->head_.next = block;
  return block + 1;
}

// The pointer must come from allocate: the header is found one step before it. The block's
// neighbours are enough to unlink it, so the arena is not needed.
void HtmlParseArena::deallocate(void* /*arena*/, void* pointer) {
  if (pointer == nullptr) return;
  Header* block = static_cast<Header*>(pointer) - 1;
  block->previous->next = block->next;
  block->next->previous = block->previous;
  std::free(block);
}

std::string parsedHtmlTreeWire(std::string_view source) {
  HtmlParseArena arena;
  return parsedHtmlTreeWire(source, arena);
}

std::string parsedHtmlTreeWire(std::string_view source, HtmlParseArena& arena) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &HtmlParseArena::allocate;
  options.deallocator = &HtmlParseArena::deallocate;
  options.userdata = &arena;
  // Every recorded parse error keeps a copy of the open-element stack, which on a deeply nested
  // page takes memory quadratic in the depth; nothing reads the errors.
  options.max_errors = 0;
  const GumboOutput* output = gumbo_parse_with_options(&options, source.data(), source.size());
  std::string out;
  // An empty string stands for no tree; readHtmlTreeWire refuses it for want of a kind byte.
  if (output == nullptr || output->document == nullptr) return out;
  out.reserve(source.size() + 64);
  // A stack on the heap instead of recursion, so deep nesting does not use up the call stack.
  std::vector<const GumboNode*> pending{output->document};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    putNode(out, node);
    const GumboVector* children = childrenOf(node);
    if (children == nullptr) continue;
    // Pushed last to first so that the first child comes off next: for a, b, c the stack gives a
    // with all its descendants before b.
    for (unsigned i = children->length; i > 0; --i) {
      const auto* child = static_cast<const GumboNode*>(children->data[i - 1]);
      if (child->type != GUMBO_NODE_COMMENT) pending.push_back(child);
    }
  }
  return out;
}

std::optional<HtmlTree> readHtmlTreeWire(std::string bytes) {
  HtmlTree tree;
  // The bytes get their own heap object before any view is taken, so the views stay valid when the
  // tree is moved, even for a string short enough to be stored inside its object.
  tree.bytes = std::make_unique<const std::string>(std::move(bytes));
  WireReader reader(*tree.bytes);
  // The nodes whose children are still to come, with how many.
  struct Open {
    std::uint32_t node;
    std::uint32_t filled;
  };
  std::vector<Open> open;
  do {
    const std::optional<std::uint8_t> kindByte = reader.byte();
    if (!kindByte || *kindByte > static_cast<std::uint8_t>(HtmlTreeNode::Kind::whitespace))
      return std::nullopt;
    HtmlTreeNode node;
    node.kind = static_cast<HtmlTreeNode::Kind>(*kindByte);
    // The document stands first and only there.
    if ((node.kind == HtmlTreeNode::Kind::document) != tree.nodes.empty()) return std::nullopt;
    if (node.isElement()) {
      const std::optional<std::uint16_t> tag = reader.integer<std::uint16_t>();
      const std::optional<std::uint8_t> tagNamespace = reader.byte();
      const std::optional<std::string_view> name = reader.text();
      const std::optional<std::uint32_t> attributes = reader.integer<std::uint32_t>();
      if (!tag || !tagNamespace || !name || !attributes) return std::nullopt;
      if (*tag > GUMBO_TAG_UNKNOWN || *tagNamespace > GUMBO_NAMESPACE_MATHML) return std::nullopt;
      // Each attribute takes at least two 4-byte lengths: with 80 bytes left, a count above 10 is
      // refused before the loop starts.
      if (*attributes > reader.remaining() / (2 * sizeof(std::uint32_t))) return std::nullopt;
      node.tag = *tag;
      node.tagNamespace = *tagNamespace;
      node.text = *name;
      node.firstAttribute = static_cast<std::uint32_t>(tree.attributes.size());
      node.attributeCount = *attributes;
      for (std::uint32_t i = 0; i < *attributes; ++i) {
        const std::optional<std::string_view> attributeName = reader.text();
        const std::optional<std::string_view> value = reader.text();
        if (!attributeName || !value) return std::nullopt;
        tree.attributes.push_back({*attributeName, *value});
      }
    } else if (node.kind != HtmlTreeNode::Kind::document) {
      const std::optional<std::string_view> text = reader.text();
      if (!text) return std::nullopt;
      node.text = *text;
    }
    if (node.kind == HtmlTreeNode::Kind::document || node.isElement()) {
      const std::optional<std::uint32_t> children = reader.integer<std::uint32_t>();
      // Each child takes at least a kind byte and a length.
      if (!children || *children > reader.remaining() / 5) return std::nullopt;
      node.firstChild = static_cast<std::uint32_t>(tree.children.size());
      node.childCount = *children;
      // Claims the whole run of slots now. Descendants append their runs behind it, so a node's
      // children stay adjacent here even though their numbers may not be.
      tree.children.resize(tree.children.size() + *children);
    }
    const auto number = static_cast<std::uint32_t>(tree.nodes.size());
    if (!open.empty()) {
      Open& parent = open.back();
      // For a document (0) holding html (1) with childless head (2) and body (3), the runs start
      // at 0 and 1, and children ends as 1, 2, 3.
      tree.children[tree.nodes[parent.node].firstChild + parent.filled++] = number;
      // A full parent leaves before the new node is pushed, so the stack holds only nodes that
      // still lack children; the push could also invalidate the reference.
      if (parent.filled == tree.nodes[parent.node].childCount) open.pop_back();
    }
    tree.nodes.push_back(node);
    // A childless node is never opened, so a lone document ends the loop after one round.
    if (node.childCount > 0) open.push_back({number, 0});
  } while (!open.empty());
  // Bytes left after the last awaited child mean the input is not exactly one tree.
  if (!reader.atEnd()) return std::nullopt;
  return tree;
}

}  // namespace quorvel
