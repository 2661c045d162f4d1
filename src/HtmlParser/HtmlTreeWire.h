// Folder HtmlParser/: the HTML parser's own process and the compact form it hands a parsed page back
// in. It includes nothing of the project's.
//
// The tree of a parsed page as gumbo builds it, in a compact form made in the parser's process and
// read in the program's: the nodes in document order (comments left out), each an element (its tag
// number, namespace, name when gumbo does not know the tag, attributes and number of children), a
// text of some kind (its text, entities decoded) or the document. Integers are the machine's own
// byte order: both ends are built together and run on one machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct HtmlTreeNode {
  enum class Kind : std::uint8_t { document, element, templateElement, text, cdata, whitespace };

  Kind kind = Kind::document;
  // gumbo's GumboTag and GumboNamespaceEnum of an element.
  std::uint16_t tag = 0;
  std::uint8_t tagNamespace = 0;
  // An element's lower-cased name when gumbo does not know its tag (empty for one the parser made
  // up); a text node's text.
  std::string_view text;
  std::uint32_t firstAttribute = 0;
  std::uint32_t attributeCount = 0;
  // Into HtmlTree::children.
  std::uint32_t firstChild = 0;
  std::uint32_t childCount = 0;

  bool isElement() const { return kind == Kind::element || kind == Kind::templateElement; }
};

struct HtmlTreeAttribute {
  std::string_view name;
  std::string_view value;
};

// A page read back from the compact form; node 0 is the document. The texts point into bytes.
struct HtmlTree {
  std::unique_ptr<const std::string> bytes;
  std::vector<HtmlTreeNode> nodes;
  std::vector<HtmlTreeAttribute> attributes;
  // The children of each node, one run per node, as node numbers.
  std::vector<std::uint32_t> children;
};

// The largest page the form carries: its lengths are 32-bit, and gumbo's text of a page (invalid
// bytes become three-byte U+FFFD) is at most three times the page.
inline constexpr std::size_t kMaxHtmlTreeSourceBytes = std::size_t{1} << 30;

// The memory gumbo asks for during one parse, every block linked into one list and all of them
// freed when the arena goes, so the tree is freed without gumbo_destroy_output (which recurses once
// per level of nesting), and so is what a parse that never returned left (the fuzz target's way
// back from one of gumbo's assertions). Blocks gumbo frees itself while parsing leave the list at
// once.
class HtmlParseArena {
 public:
  HtmlParseArena();
  ~HtmlParseArena();
  HtmlParseArena(const HtmlParseArena&) = delete;
  HtmlParseArena& operator=(const HtmlParseArena&) = delete;

  // gumbo's allocator and deallocator, with the arena as their user data.
  static void* allocate(void* arena, std::size_t size);
  static void deallocate(void* arena, void* pointer);

 private:
  struct alignas(std::max_align_t) Header {
    Header* previous;
    Header* next;
  };
  Header head_;
};

// Parses the page with gumbo and gives its tree in the compact form. Only the parser's own process
// calls it: gumbo ends the process on some pages.
std::string parsedHtmlTreeWire(std::string_view source);
// The same with gumbo's memory taken from the caller's arena.
std::string parsedHtmlTreeWire(std::string_view source, HtmlParseArena& arena);

// The tree the form holds; nothing when the bytes are not one whole tree in that form.
std::optional<HtmlTree> readHtmlTreeWire(std::string bytes);

}  // namespace quorvel
