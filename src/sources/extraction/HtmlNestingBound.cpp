#include "sources/extraction/HtmlNestingBound.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text/TextUtils.h"

namespace quorvel {
namespace {

constexpr std::size_t kNotFound = std::string_view::npos;

// What the pass needs to know of a tag name, as bits.
enum TagKind : unsigned {
  kVoid = 1u << 0,             // never has content: br, img, input
  kRawText = 1u << 1,          // its content is text up to its own end tag: script, style, textarea
  kPlaintext = 1u << 2,        // everything after it is text
  kSpecial = 1u << 3,          // stops the search of an end tag of an ordinary element
  kClosesParagraph = 1u << 4,  // its start tag ends an open p
  kScopeBoundary = 1u << 5,    // end tags and implied ends do not reach past it
  kFormatting = 1u << 6,       // b, i, a: closed by the parser's rearranging, not always at once
  kHeading = 1u << 7,
  kBreaksForeign = 1u << 8,     // an HTML start tag that ends open SVG or MathML content
  kIntegrationPoint = 1u << 9,  // SVG or MathML element whose content is HTML again
  kDocumentLevel = 1u << 10,    // html, head, body: the parser merges them, they never nest
  kMarksFormatting = 1u << 11,  // td, th, caption, applet, marquee, object, template: the parser's
                                // search for formatting elements to reopen stops at them
};

unsigned kindOf(std::string_view name) {
  static const std::unordered_map<std::string_view, unsigned> kinds = [] {
    std::unordered_map<std::string_view, unsigned> table;
    auto add = [&table](std::initializer_list<std::string_view> names, unsigned kind) {
      for (std::string_view name : names) table[name] |= kind;
    };
    add({"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img", "image", "input",
         "keygen", "link", "meta", "param", "source", "track", "wbr"},
        kVoid);
    add({"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"}, kRawText);
    add({"plaintext"}, kPlaintext);
    add({"address",    "applet",  "area",   "article", "aside",     "base",     "basefont", "bgsound",
         "blockquote", "body",    "br",     "button",  "caption",   "center",   "col",      "colgroup",
         "dd",         "details", "dir",    "div",     "dl",        "dt",       "embed",    "fieldset",
         "figcaption", "figure",  "footer", "form",    "frame",     "frameset", "h1",       "h2",
         "h3",         "h4",      "h5",     "h6",      "head",      "header",   "hgroup",   "hr",
         "html",       "iframe",  "img",    "input",   "keygen",    "li",       "link",     "listing",
         "main",       "marquee", "menu",   "meta",    "nav",       "noembed",  "noframes", "noscript",
         "object",     "ol",      "p",      "param",   "plaintext", "pre",      "script",   "section",
         "select",     "source",  "style",  "summary", "table",     "tbody",    "td",       "template",
         "textarea",   "tfoot",   "th",     "thead",   "title",     "tr",       "track",    "ul",
         "wbr",        "xmp"},
        kSpecial);
    add({"address", "article", "aside",    "blockquote", "center", "details", "dialog",  "dir",
         "div",     "dl",      "fieldset", "figcaption", "figure", "footer",  "form",    "header",
         "hgroup",  "main",    "menu",     "nav",        "ol",     "p",       "section", "summary",
         "ul",      "h1",      "h2",       "h3",         "h4",     "h5",      "h6",      "pre",
         "listing", "hr",      "xmp",      "plaintext",  "li",     "dd",      "dt"},
        kClosesParagraph);
    add({"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template"}, kScopeBoundary);
    add({"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"},
        kFormatting);
    add({"h1", "h2", "h3", "h4", "h5", "h6"}, kHeading);
    add({"b",     "big",   "blockquote", "body",   "br",   "center", "code",  "dd", "div",  "dl",   "dt",
         "em",    "embed", "h1",         "h2",     "h3",   "h4",     "h5",    "h6", "head", "hr",   "i",
         "img",   "li",    "listing",    "menu",   "meta", "nobr",   "ol",    "p",  "pre",  "ruby", "s",
         "small", "span",  "strong",     "strike", "sub",  "sup",    "table", "tt", "u",    "ul",   "var"},
        kBreaksForeign);
    add({"mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc", "title"},
        kIntegrationPoint);
    add({"html", "head", "body"}, kDocumentLevel);
    add({"td", "th", "caption", "applet", "marquee", "object", "template"}, kMarksFormatting);
    return table;
  }();
  const auto found = kinds.find(name);
  return found == kinds.end() ? 0u : found->second;
}

bool isTagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The end of a tag's name, which starts at begin.
std::size_t endOfTagName(std::string_view html, std::size_t begin) {
  std::size_t i = begin;
  while (i < html.size() && !isTagSpace(html[i]) && html[i] != '/' && html[i] != '>') ++i;
  return i;
}

// A reopened element's node in the parser's compact tree, and each of its attributes besides their
// text (HtmlTreeWire: kind, tag, namespace, name, counts; two lengths).
constexpr std::size_t kReopenedElementBytes = 16;
constexpr std::size_t kReopenedAttributeBytes = 8;
// What the reopened formatting elements of one page may add to its tree: four bytes for each of
// its own, past a fixed allowance. A page's ordinary reopenings (a few elements around each of its
// paragraphs, even a bold left open in every one of ten thousand one-letter paragraphs) stay below;
// 500 elements reopened at each of thousands of paragraphs would take the parser to gigabytes.
constexpr std::size_t kReopenedFormattingBytes = 64 * 1024;
constexpr std::size_t kReopenedFormattingBytesPerPageByte = 4;

// What a tag's attributes come to: the ranges of those past the bound, which the parser is not
// given (it compares every attribute with all the earlier ones, time quadratic in their number),
// and the kept ones as the parser compares elements for its list of formatting elements: names and
// values in order of name, a later one of a name already seen left out as the parser leaves it out.
struct TagAttributes {
  std::size_t maxKept = kMaxHtmlAttributesPerTag;
  std::size_t count = 0;
  std::vector<std::pair<std::size_t, std::size_t>> cuts;
  std::vector<std::pair<std::string, std::string_view>> kept;

  void add(std::string_view html, std::size_t begin, std::size_t nameEnd, std::size_t valueBegin,
           std::size_t end) {
    if (count++ >= maxKept) {
      cuts.emplace_back(begin, end);
      return;
    }
    std::string name = asciiLowercased(html.substr(begin, nameEnd - begin));
    for (const auto& [seen, value] : kept) {
      if (seen == name) return;
    }
    std::string_view value =
        valueBegin < end ? html.substr(valueBegin, end - valueBegin) : std::string_view();
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    kept.emplace_back(std::move(name), value);
  }

  // What an element with these attributes adds to the parser's tree each time it is opened again:
  // its node and each attribute's name and value, as the compact form carries them.
  std::size_t reopenedBytes() const {
    std::size_t bytes = kReopenedElementBytes;
    for (const auto& [name, value] : kept) bytes += kReopenedAttributeBytes + name.size() + value.size();
    return bytes;
  }

  std::string key(std::string_view tagName) const {
    std::vector<std::pair<std::string, std::string_view>> sorted = kept;
    std::sort(sorted.begin(), sorted.end());
    std::string key(tagName);
    for (const auto& [name, value] : sorted) {
      key.append("\x1F").append(name).append("\x1E").append(value);
    }
    return key;
  }
};

// Reads the attributes of a tag from i to its closing '>' as the HTML tokenizer does (a quoted
// value may hold '>'). The position after the tag, or kNotFound when the text ends inside it.
std::size_t endOfTag(std::string_view html, std::size_t i, bool& selfClosing, TagAttributes& attributes) {
  const std::size_t n = html.size();
  while (i < n) {
    const char c = html[i];
    if (isTagSpace(c)) {
      ++i;
    } else if (c == '>') {
      return i + 1;
    } else if (c == '/') {
      if (i + 1 < n && html[i + 1] == '>') {
        selfClosing = true;
        return i + 2;
      }
      ++i;
    } else {
      // An attribute name (its first character may be '='), then perhaps a value.
      const std::size_t begin = i;
      ++i;
      while (i < n && !isTagSpace(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') ++i;
      const std::size_t nameEnd = i;
      std::size_t valueBegin = kNotFound;
      std::size_t end = i;
      while (i < n && isTagSpace(html[i])) ++i;
      if (i < n && html[i] == '=') {
        ++i;
        while (i < n && isTagSpace(html[i])) ++i;
        valueBegin = i;
        if (i < n && (html[i] == '"' || html[i] == '\'')) {
          const std::size_t close = html.find(html[i], i + 1);
          if (close == kNotFound) return kNotFound;
          i = close + 1;
        } else {
          while (i < n && !isTagSpace(html[i]) && html[i] != '>') ++i;
        }
        end = i;
      }
      attributes.add(html, begin, nameEnd, valueBegin == kNotFound ? end : valueBegin, end);
    }
  }
  return kNotFound;
}

// Where the end tag of a raw-text element named name begins, at or after from; kNotFound when the text
// ends first (then everything after the start tag is that element's text).
std::size_t rawTextEnd(std::string_view html, std::string_view name, std::size_t from) {
  while (true) {
    const std::size_t at = html.find("</", from);
    if (at == kNotFound) return kNotFound;
    const std::size_t after = at + 2 + name.size();
    if (after < html.size() && asciiLowercased(html.substr(at + 2, name.size())) == name &&
        (isTagSpace(html[after]) || html[after] == '/' || html[after] == '>')) {
      return at;
    }
    from = at + 2;
  }
}

// The open elements as the parser would hold them, the start and end tags to leave out, and the
// elements left out that are still open.
class NestingPass {
 public:
  NestingPass(std::size_t maxDepth, std::size_t reopenBudget)
      : maxDepth_(maxDepth), reopenBudget_(reopenBudget) {}

  // What the caller reads next after a start tag.
  enum class Content { markup, rawText, plaintext };

  Content startTag(std::string name, bool selfClosing, std::size_t begin, std::size_t end,
                   const TagAttributes& attributes) {
    // An element the parser expands into a form with its own prompt text, which browsers no
    // longer know: as in them, only its content is read.
    if (name == "isindex") {
      cuts_.emplace_back(begin, end);
      return Content::markup;
    }
    const unsigned kind = kindOf(name);
    bool foreign = inForeignContent();
    if (foreign && (kind & kBreaksForeign) != 0 && dropped_.empty()) {
      while (inForeignContent()) popThrough(open_.size() - 1);
      foreign = false;
    }
    if (foreign) {
      if (!selfClosing) open(std::move(name), kind, true, begin, end);
      return Content::markup;
    }
    if ((kind & (kPlaintext | kVoid | kRawText | kDocumentLevel)) != 0) {
      // They hold no elements, so they add no depth: kept wherever they are. The parser reopens
      // formatting elements before some of them, whatever their depth.
      if ((kind & kClosesParagraph) != 0 && dropped_.empty()) closeParagraph();
      if (reopensFormatting(name, kind)) reopenFormatting(begin);
      if ((kind & kPlaintext) != 0) return Content::plaintext;
      return (kind & kRawText) != 0 ? Content::rawText : Content::markup;
    }
    // Inside an element left out the parser sees none of this, so nothing ends either.
    if (dropped_.empty()) closeImpliedElements(name, kind);
    const bool opensForeign = name == "svg" || name == "math";
    if (opensForeign && selfClosing) return Content::markup;
    if (willOpen() && reopensFormatting(name, kind)) reopenFormatting(begin);
    if (!openImpliedTableParts(name, begin, end)) return Content::markup;
    const std::string key = (kind & kFormatting) != 0 ? attributes.key(name) : std::string();
    if (!open(std::move(name), kind, opensForeign, begin, end) || opensForeign) return Content::markup;
    if ((kind & kFormatting) != 0) listFormatting(key, attributes.reopenedBytes());
    if ((kind & kMarksFormatting) != 0) listMarker();
    return Content::markup;
  }

  // Text in an HTML element, starting at position: the parser reopens the formatting elements an
  // end tag closed.
  void text(std::size_t position) {
    if (!inForeignContent()) reopenFormatting(position);
  }

  void endTag(const std::string& name, std::size_t begin, std::size_t end) {
    if (!dropped_.empty()) {
      if (const auto count = droppedCounts_.find(name); count != droppedCounts_.end() && count->second > 0) {
        while (true) {
          const std::string last = std::move(dropped_.back());
          dropped_.pop_back();
          --droppedCounts_[last];
          if (last == name) break;
        }
        cuts_.emplace_back(begin, end);
        return;
      }
    }
    const std::size_t before = open_.size();
    closeByEndTag(name);
    // An element at the bound closed: whatever was left out inside it is closed with it.
    if (open_.size() < before) {
      dropped_.clear();
      droppedCounts_.clear();
    }
  }

  bool inForeignContent() const {
    return !open_.empty() && open_.back().foreign && (open_.back().kind & kIntegrationPoint) == 0;
  }

  std::vector<std::pair<std::size_t, std::size_t>> takeCuts() { return std::move(cuts_); }
  std::vector<std::pair<std::size_t, std::string>> takeInsertions() { return std::move(insertions_); }

  // The attributes past the bound of a tag starting at begin, unless the whole tag is left out.
  void cutAttributes(std::size_t begin, const std::vector<std::pair<std::size_t, std::size_t>>& attributes) {
    if (attributes.empty() || (!cuts_.empty() && cuts_.back().first == begin)) return;
    cuts_.insert(cuts_.end(), attributes.begin(), attributes.end());
  }

 private:
  // An entry of the parser's list of formatting elements: an element (open or closed, to be
  // reopened) or a marker that ends the search for them (cells, captions, objects).
  struct Formatting {
    bool marker = false;
    std::string name;
    std::string key;
    std::size_t openIndex = kNotFound;
    std::size_t reopenedBytes = 0;
  };
  using FormattingEntry = std::list<Formatting>::iterator;

  struct Element {
    std::string name;
    unsigned kind;
    bool foreign;
    bool listed = false;
    bool marker = false;
    FormattingEntry entry{};
  };

  enum class Scope { normal, button, listItem, table };

  // Whether a start tag now would open its element: the open elements and the listed formatting
  // elements the parser may still reopen are below the bound, so no text can take the tree past it.
  bool willOpen() const { return dropped_.empty() && open_.size() + closedFormatting_ < maxDepth_; }

  bool open(std::string name, unsigned kind, bool foreign, std::size_t begin, std::size_t end) {
    if (!willOpen()) {
      leaveOut(std::move(name), begin, end);
      return false;
    }
    ++openCounts_[name];
    open_.push_back({std::move(name), kind, foreign});
    return true;
  }

  // A row directly in a table gets the section the parser puts around it, and a cell directly in a
  // table or a section its row. False when there is no room for them: the tag is left out then.
  bool openImpliedTableParts(const std::string& name, std::size_t begin, std::size_t end) {
    if (!willOpen() || open_.empty() || (name != "tr" && name != "td" && name != "th")) return true;
    const std::string& current = open_.back().name;
    std::vector<std::string_view> parts;
    if (current == "table") parts.push_back("tbody");
    if (name != "tr" &&
        (current == "table" || current == "tbody" || current == "thead" || current == "tfoot"))
      parts.push_back("tr");
    if (parts.empty()) return true;
    if (open_.size() + closedFormatting_ + parts.size() >= maxDepth_) {
      leaveOut(name, begin, end);
      return false;
    }
    for (const std::string_view part : parts) {
      ++openCounts_[std::string(part)];
      open_.push_back({std::string(part), kindOf(part), false});
    }
    return true;
  }

  // The start tags before which the parser reopens formatting elements: all but those of blocks,
  // lists, tables and the document's head, with the few special ones that do.
  static bool reopensFormatting(std::string_view name, unsigned kind) {
    if ((kind & kSpecial) == 0) return true;
    for (std::string_view reopening : {"applet", "area", "br", "button", "embed", "img", "input", "keygen",
                                       "marquee", "object", "select", "wbr", "xmp"}) {
      if (name == reopening) return true;
    }
    return false;
  }

  // The open formatting element just opened goes on the list; of three alike (same name and
  // attributes) since the last marker the earliest leaves the list, as in the parser.
  void listFormatting(std::string key, std::size_t reopenedBytes) {
    std::size_t alike = 0;
    FormattingEntry earliest = formatting_.end();
    for (auto entry = formatting_.end(); entry != formatting_.begin();) {
      --entry;
      if (entry->marker) break;
      if (entry->key == key) {
        earliest = entry;
        if (++alike == 3) break;
      }
    }
    if (alike == 3) unlist(earliest);
    formatting_.push_back({false, open_.back().name, std::move(key), open_.size() - 1, reopenedBytes});
    open_.back().listed = true;
    open_.back().entry = std::prev(formatting_.end());
  }

  void listMarker() {
    formatting_.push_back({true, {}, {}, kNotFound});
    open_.back().marker = true;
  }

  void unlist(FormattingEntry entry) {
    if (entry->openIndex == kNotFound) {
      --closedFormatting_;
    } else {
      open_[entry->openIndex].listed = false;
    }
    formatting_.erase(entry);
  }

  // A marker's element closed: the entries listed since go with it.
  void unlistToMarker() {
    while (!formatting_.empty()) {
      const FormattingEntry last = std::prev(formatting_.end());
      if (last->marker) {
        formatting_.erase(last);
        return;
      }
      unlist(last);
    }
  }

  // The listed formatting elements after the last open one (or marker) open again, one inside the
  // other, at the current element: they were counted all along, so the depth bound still holds.
  // Each reopening copies the elements with their attributes; once the page's copies would pass
  // the budget, end tags for them go in at position instead, which takes them off the parser's
  // list (an end tag of a formatting element that is not open only does that): the text stays
  // the same, without those elements around it.
  void reopenFormatting(std::size_t position) {
    if (formatting_.empty()) return;
    auto entry = std::prev(formatting_.end());
    if (entry->marker || entry->openIndex != kNotFound) return;
    std::size_t bytes = entry->reopenedBytes;
    while (entry != formatting_.begin()) {
      const auto before = std::prev(entry);
      if (before->marker || before->openIndex != kNotFound) break;
      entry = before;
      bytes += entry->reopenedBytes;
    }
    if (bytes > reopenBudget_ - std::min(reopenBudget_, reopenedBytes_)) {
      std::string ends;
      while (true) {
        const FormattingEntry last = std::prev(formatting_.end());
        ends.append("</").append(last->name).append(">");
        const bool wasFirst = last == entry;
        unlist(last);
        if (wasFirst) break;
      }
      insertions_.emplace_back(position, std::move(ends));
      return;
    }
    reopenedBytes_ += bytes;
    for (; entry != formatting_.end(); ++entry) {
      ++openCounts_[entry->name];
      open_.push_back({entry->name, kindOf(entry->name), false, true, false, entry});
      entry->openIndex = open_.size() - 1;
      --closedFormatting_;
    }
  }

  // The last listed formatting element of that name since the last marker.
  std::optional<FormattingEntry> listed(std::string_view name) {
    for (auto entry = formatting_.end(); entry != formatting_.begin();) {
      --entry;
      if (entry->marker) return std::nullopt;
      if (entry->name == name) return entry;
    }
    return std::nullopt;
  }

  void leaveOut(std::string name, std::size_t begin, std::size_t end) {
    cuts_.emplace_back(begin, end);
    ++droppedCounts_[name];
    dropped_.push_back(std::move(name));
  }

  void popThrough(std::size_t index) {
    while (open_.size() > index) {
      Element& element = open_.back();
      --openCounts_[element.name];
      // A listed formatting element stays on the list, to be reopened by the next text.
      if (element.listed) {
        element.entry->openIndex = kNotFound;
        ++closedFormatting_;
      }
      const bool marker = element.marker;
      open_.pop_back();
      if (marker) unlistToMarker();
    }
  }

  bool isOpen(std::string_view name) const {
    const auto count = openCounts_.find(std::string(name));
    return count != openCounts_.end() && count->second > 0;
  }

  bool isSpecial(const Element& element) const {
    return element.foreign ? (element.kind & kIntegrationPoint) != 0 : (element.kind & kSpecial) != 0;
  }

  bool isBoundary(const Element& element, Scope scope) const {
    if (element.foreign) return scope != Scope::table && (element.kind & kIntegrationPoint) != 0;
    if (scope == Scope::table) return element.name == "table" || element.name == "template";
    if ((element.kind & kScopeBoundary) != 0) return true;
    if (scope == Scope::button) return element.name == "button";
    if (scope == Scope::listItem) return element.name == "ol" || element.name == "ul";
    return false;
  }

  // The nearest open element matching, searched from the current one down to a boundary of scope.
  template <class Matches>
  std::optional<std::size_t> inScope(Matches matches, Scope scope) const {
    for (std::size_t i = open_.size(); i > 0; --i) {
      const Element& element = open_[i - 1];
      if (matches(element)) return i - 1;
      if (isBoundary(element, scope)) return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<std::size_t> named(std::string_view name, Scope scope) const {
    if (!isOpen(name)) return std::nullopt;
    return inScope([name](const Element& element) { return !element.foreign && element.name == name; },
                   scope);
  }

  void closeParagraph() {
    if (const auto p = named("p", Scope::button)) popThrough(*p);
  }

  // A list item, or a definition term or description, ends the open one of its kind unless an
  // element other than address, div or p stands between.
  void closeListItem(std::initializer_list<std::string_view> names) {
    for (std::size_t i = open_.size(); i > 0; --i) {
      const Element& element = open_[i - 1];
      for (std::string_view name : names) {
        if (!element.foreign && element.name == name) {
          popThrough(i - 1);
          return;
        }
      }
      if (isSpecial(element) && element.name != "address" && element.name != "div" && element.name != "p")
        return;
    }
  }

  void closeImpliedElements(std::string_view name, unsigned kind) {
    if (name == "li") {
      if (isOpen("li")) closeListItem({"li"});
    } else if (name == "dd" || name == "dt") {
      if (isOpen("dd") || isOpen("dt")) closeListItem({"dd", "dt"});
    } else if (name == "td" || name == "th") {
      const auto cell = inScope(
          [](const Element& e) { return e.name == "td" || e.name == "th" || e.name == "tr"; }, Scope::table);
      if (cell && open_[*cell].name != "tr") popThrough(*cell);
    } else if (name == "tr") {
      if (const auto row = named("tr", Scope::table)) popThrough(*row);
    } else if (name == "tbody" || name == "thead" || name == "tfoot") {
      const auto section = inScope(
          [](const Element& e) { return e.name == "tbody" || e.name == "thead" || e.name == "tfoot"; },
          Scope::table);
      if (section) popThrough(*section);
    } else if (name == "option" || name == "optgroup") {
      if (!open_.empty() && open_.back().name == "option") popThrough(open_.size() - 1);
      if (name == "optgroup" && !open_.empty() && open_.back().name == "optgroup")
        popThrough(open_.size() - 1);
    } else if (name == "button") {
      if (const auto button = named("button", Scope::normal)) popThrough(*button);
    } else if (name == "a" || name == "nobr") {
      closeFormatting(std::string(name), false);
    }
    if ((kind & kClosesParagraph) != 0) closeParagraph();
    if ((kind & kHeading) != 0 && !open_.empty() && (open_.back().kind & kHeading) != 0) {
      popThrough(open_.size() - 1);
    }
  }

  // The end of a formatting element, by its end tag or by another a or nobr: one the list does not
  // hold ends as any other element; one already closed leaves the list; an open one closes at once
  // when nothing but formatting or phrasing elements were opened after it, and with a block inside
  // it the parser moves elements around and the depth stays.
  void closeFormatting(const std::string& name, bool byEndTag) {
    const std::optional<FormattingEntry> entry = listed(name);
    if (!entry) {
      if (byEndTag) closeOther(name);
      return;
    }
    if ((*entry)->openIndex == kNotFound) {
      unlist(*entry);
      return;
    }
    const std::size_t index = (*entry)->openIndex;
    bool blockInside = false;
    for (std::size_t i = open_.size(); i > index + 1; --i) {
      const Element& element = open_[i - 1];
      if (isBoundary(element, Scope::normal)) return;
      if (isSpecial(element)) blockInside = true;
    }
    if (blockInside) return;
    unlist(*entry);
    popThrough(index);
  }

  // Any other element: the nearest of that name, unless a special element comes first.
  void closeOther(const std::string& name) {
    for (std::size_t i = open_.size(); i > 0; --i) {
      const Element& element = open_[i - 1];
      if (!element.foreign && element.name == name) {
        popThrough(i - 1);
        return;
      }
      if (isSpecial(element)) return;
    }
  }

  void closeByEndTag(const std::string& name) {
    // SVG and MathML elements close by name up to the nearest HTML element.
    for (std::size_t i = open_.size(); i > 0 && open_[i - 1].foreign; --i) {
      if (open_[i - 1].name == name) {
        popThrough(i - 1);
        return;
      }
    }
    const unsigned kind = kindOf(name);
    if ((kind & kFormatting) != 0) {
      closeFormatting(name, true);
      return;
    }
    if (open_.empty() || (!isOpen(name) && !(kind & kHeading))) return;
    if ((kind & kDocumentLevel) != 0) return;
    if ((kind & kHeading) != 0) {
      const auto heading =
          inScope([](const Element& e) { return !e.foreign && (e.kind & kHeading) != 0; }, Scope::normal);
      if (heading) popThrough(*heading);
    } else if ((kind & kSpecial) != 0 || name == "dialog") {
      Scope scope = Scope::normal;
      if (name == "p") scope = Scope::button;
      if (name == "li") scope = Scope::listItem;
      if (name == "table" || name == "tbody" || name == "thead" || name == "tfoot" || name == "tr") {
        scope = Scope::table;
      }
      if (const auto element = named(name, scope)) popThrough(*element);
    } else {
      closeOther(name);
    }
  }

  std::size_t maxDepth_;
  std::size_t reopenBudget_;
  // What the formatting elements reopened so far have added to the tree.
  std::size_t reopenedBytes_ = 0;
  std::vector<Element> open_;
  std::list<Formatting> formatting_;
  // The listed formatting elements that are not open: each may be reopened, so each counts.
  std::size_t closedFormatting_ = 0;
  std::unordered_map<std::string, std::size_t> openCounts_;
  std::vector<std::string> dropped_;
  std::unordered_map<std::string, std::size_t> droppedCounts_;
  std::vector<std::pair<std::size_t, std::size_t>> cuts_;
  std::vector<std::pair<std::size_t, std::string>> insertions_;
};

// What the pass changes: the start and end tags to leave out, as ranges of the text in order, and
// the end tags to put in, at positions in order.
struct NestingEdits {
  std::vector<std::pair<std::size_t, std::size_t>> cuts;
  std::vector<std::pair<std::size_t, std::string>> insertions;
};

NestingEdits tagsBeyond(std::string_view html, std::size_t maxDepth, std::size_t maxAttributes) {
  NestingPass pass(maxDepth, kReopenedFormattingBytes + kReopenedFormattingBytesPerPageByte * html.size());
  const std::size_t n = html.size();
  std::size_t i = 0;
  while (true) {
    const std::size_t lt = html.find('<', i);
    if (lt == kNotFound || lt + 1 >= n) break;
    if (lt > i) pass.text(i);
    i = lt + 1;
    const char c = html[i];
    if (c == '!') {
      if (html.compare(i, 3, "!--") == 0) {
        // "<!-->" and "<!--->" are whole comments.
        std::size_t close;
        if (html.compare(i + 3, 1, ">") == 0) {
          close = i + 4;
        } else if (html.compare(i + 3, 2, "->") == 0) {
          close = i + 5;
        } else {
          const std::size_t dashes = html.find("-->", i + 3);
          const std::size_t bang = html.find("--!>", i + 3);
          if (dashes == kNotFound && bang == kNotFound) break;
          close = dashes < bang ? dashes + 3 : bang + 4;
        }
        i = close;
        continue;
      }
      if (pass.inForeignContent() && html.compare(i, 8, "![CDATA[") == 0) {
        const std::size_t close = html.find("]]>", i + 8);
        if (close == kNotFound) break;
        i = close + 3;
        continue;
      }
    }
    if (c == '!' || c == '?') {
      // A doctype or a bogus comment, up to the next '>'.
      const std::size_t close = html.find('>', i);
      if (close == kNotFound) break;
      i = close + 1;
      continue;
    }
    if (c == '/') {
      if (i + 1 < n && isAsciiLetter(html[i + 1])) {
        const std::size_t nameEnd = endOfTagName(html, i + 1);
        bool selfClosing = false;
        TagAttributes attributes{maxAttributes};
        const std::size_t end = endOfTag(html, nameEnd, selfClosing, attributes);
        if (end == kNotFound) break;
        pass.endTag(asciiLowercased(html.substr(i + 1, nameEnd - i - 1)), lt, end);
        pass.cutAttributes(lt, attributes.cuts);
        i = end;
      } else if (i + 1 < n && html[i + 1] == '>') {
        i += 2;
      } else {
        const std::size_t close = html.find('>', i);
        if (close == kNotFound) break;
        i = close + 1;
      }
      continue;
    }
    if (!isAsciiLetter(c)) {
      pass.text(lt);  // a '<' in the text
      continue;
    }
    const std::size_t nameEnd = endOfTagName(html, i);
    bool selfClosing = false;
    TagAttributes attributes{maxAttributes};
    const std::size_t end = endOfTag(html, nameEnd, selfClosing, attributes);
    if (end == kNotFound) break;
    std::string name = asciiLowercased(html.substr(i, nameEnd - i));
    i = end;
    const NestingPass::Content content = pass.startTag(name, selfClosing, lt, end, attributes);
    pass.cutAttributes(lt, attributes.cuts);
    if (content == NestingPass::Content::plaintext) break;
    if (content == NestingPass::Content::rawText) {
      const std::size_t close = rawTextEnd(html, name, end);
      if (close == kNotFound) break;
      const std::size_t closeNameEnd = close + 2 + name.size();
      TagAttributes closeAttributes{maxAttributes};
      const std::size_t closeEnd = endOfTag(html, closeNameEnd, selfClosing, closeAttributes);
      if (closeEnd == kNotFound) break;
      pass.cutAttributes(close, closeAttributes.cuts);
      i = closeEnd;
    }
  }
  return {pass.takeCuts(), pass.takeInsertions()};
}

}  // namespace

std::string withBoundedNesting(std::string html, std::size_t maxDepth, std::size_t maxAttributes) {
  const NestingEdits edits = tagsBeyond(html, maxDepth, maxAttributes);
  if (edits.cuts.empty() && edits.insertions.empty()) return html;
  std::string bounded;
  bounded.reserve(html.size());
  std::size_t from = 0;
  auto insertion = edits.insertions.begin();
  // The text up to position, with what goes in there (before a cut that starts there).
  auto copyTo = [&](std::size_t position) {
    for (; insertion != edits.insertions.end() && insertion->first <= position; ++insertion) {
      if (insertion->first >= from) bounded.append(html, from, insertion->first - from);
      from = std::max(from, insertion->first);
      bounded.append(insertion->second);
    }
    if (position > from) bounded.append(html, from, position - from);
    from = std::max(from, position);
  };
  for (const auto& [begin, end] : edits.cuts) {
    copyTo(begin);
    from = std::max(from, end);
  }
  copyTo(html.size());
  return bounded;
}

}  // namespace quorvel
