#include "sources/mail/PropertyListBounds.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel {

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::uint64_t kHeaderSize = 8;
constexpr std::uint64_t kTrailerSize = 32;

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// The objects of a binary list as the library reaches them from the top object: each read once,
// its references followed by an explicit stack, so neither depth nor sharing costs more than the
// bytes.
class BinaryListBounds {
 public:
  BinaryListBounds(std::span<const std::uint8_t> bytes, int maxDepth)
      : bytes_(bytes), maxDepth_(static_cast<std::uint64_t>(std::max(maxDepth, 0))) {}

  bool check() {
    if (bytes_.size() < kHeaderSize + kTrailerSize) return false;
    const std::uint8_t* trailer = bytes_.data() + bytes_.size() - kTrailerSize;
    offsetSize_ = trailer[6];
    referenceSize_ = trailer[7];
    count_ = bigEndian(trailer + 8, 8);
    const std::uint64_t top = bigEndian(trailer + 16, 8);
    table_ = bigEndian(trailer + 24, 8);
    const std::uint64_t end = bytes_.size() - kTrailerSize;
    // Sizes past eight bytes are no list's honest choice, and the library reads them otherwise.
    if (offsetSize_ == 0 || offsetSize_ > 8 || referenceSize_ == 0 || referenceSize_ > 8) return false;
    if (count_ == 0 || top >= count_ || table_ < kHeaderSize || table_ >= end) return false;
    if (count_ > (end - table_) / offsetSize_) return false;
    objectLimit_ = kPropertyListObjectsPerByte * bytes_.size();
    copiedLimit_ = std::max(kPropertyListCopiedBytesFactor * bytes_.size(), kPropertyListCopiedBytesFloor);
    return walk(top);
  }

 private:
  // What the walk needs of one object: where its references are, and what it copies.
  struct Object {
    std::uint64_t references = 0;
    std::uint64_t referencesAt = 0;
    std::uint64_t copied = 0;
  };

  // Its totals so far while its references are followed, then once they all were.
  struct Totals {
    std::uint64_t height = 1;
    std::uint64_t objects = 1;
    std::uint64_t copied = 0;
  };

  struct Frame {
    std::uint64_t index;
    Object object;
    std::uint64_t next;
    Totals totals;
  };

  enum class State : std::uint8_t { unseen, open, done };

  static std::uint64_t bigEndian(const std::uint8_t* at, std::size_t length) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < length; ++i) value = (value << 8) | at[i];
    return value;
  }

  // The object of that index, or nothing when the library would refuse to read it.
  std::optional<Object> object(std::uint64_t index) const {
    const std::uint64_t offset = bigEndian(bytes_.data() + table_ + index * offsetSize_, offsetSize_);
    if (offset < kHeaderSize || offset >= table_) return std::nullopt;
    const std::uint8_t marker = bytes_[offset];
    const unsigned type = marker >> 4;
    std::uint64_t size = marker & 0x0F;
    std::uint64_t at = offset + 1;
    const bool counted =
        type == 0x4 || type == 0x5 || type == 0x6 || type == 0xA || type == 0xC || type == 0xD;
    if (counted && size == 0x0F) {
      // The count follows as an integer object of 2^n bytes; of a longer one the last eight count.
      if (at >= table_ || (bytes_[at] >> 4) != 0x1) return std::nullopt;
      const std::uint64_t length = std::uint64_t{1} << (bytes_[at] & 0x0F);
      ++at;
      if (length > table_ - at) return std::nullopt;
      size =
          length <= 8 ? bigEndian(bytes_.data() + at, length) : bigEndian(bytes_.data() + at + length - 8, 8);
      at += length;
    }
    Object result;
    const std::uint64_t room = table_ - at;
    switch (type) {
      case 0x4:  // data
      case 0x5:  // ASCII text
        if (size > room) return std::nullopt;
        result.copied = size;
        break;
      case 0x6:  // UTF-16 text
        if (size > room / 2) return std::nullopt;
        result.copied = 2 * size;
        break;
      case 0xA:  // array
      case 0xC:  // set
        result.references = size;
        break;
      case 0xD:  // dictionary: the keys, then the values
        if (size > std::numeric_limits<std::uint64_t>::max() / 2) return std::nullopt;
        result.references = 2 * size;
        break;
      default:
        break;
    }
    if (result.references > room / referenceSize_) return std::nullopt;
    result.referencesAt = at;
    return result;
  }

  // Adds a finished object below the frame's; false when a bound is passed.
  bool add(Totals& totals, const Totals& child) const {
    totals.height = std::max(totals.height, child.height + 1);
    totals.objects = saturatingAdd(totals.objects, child.objects);
    totals.copied = saturatingAdd(totals.copied, child.copied);
    return totals.objects <= objectLimit_ && totals.copied <= copiedLimit_;
  }

  bool walk(std::uint64_t top) {
    std::vector<State> states(count_, State::unseen);
    std::vector<Totals> finished(count_);
    std::vector<Frame> stack;
    const std::optional<Object> first = object(top);
    if (!first) return false;
    states[top] = State::open;
    stack.push_back({top, *first, 0, {1, 1, first->copied}});
    while (true) {
      Frame& frame = stack.back();
      if (frame.next < frame.object.references) {
        const std::uint64_t reference = bigEndian(
            bytes_.data() + frame.object.referencesAt + frame.next * referenceSize_, referenceSize_);
        ++frame.next;
        if (reference >= count_ || states[reference] == State::open) return false;
        // The reference's object stands one level below the frame's, at the stack's size.
        const std::uint64_t depth = stack.size();
        if (states[reference] == State::done) {
          if (depth + finished[reference].height - 1 > maxDepth_) return false;
          if (!add(frame.totals, finished[reference])) return false;
          continue;
        }
        if (depth > maxDepth_) return false;
        const std::optional<Object> child = object(reference);
        if (!child) return false;
        states[reference] = State::open;
        stack.push_back({reference, *child, 0, {1, 1, child->copied}});
        continue;
      }
      const std::uint64_t index = frame.index;
      finished[index] = frame.totals;
      states[index] = State::done;
      stack.pop_back();
      if (stack.empty())
        return finished[index].objects <= objectLimit_ && finished[index].copied <= copiedLimit_;
      if (!add(stack.back().totals, finished[index])) return false;
    }
  }

  std::span<const std::uint8_t> bytes_;
  std::uint64_t maxDepth_;
  std::uint8_t offsetSize_ = 0;
  std::uint8_t referenceSize_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t table_ = 0;
  std::uint64_t objectLimit_ = 0;
  std::uint64_t copiedLimit_ = 0;
};

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The name of a container element when one starts at `at` ("array" or "dict" followed by the end
// of a name), else empty.
std::string_view containerNameAt(std::string_view text, std::size_t at) {
  for (const std::string_view name : {std::string_view("array"), std::string_view("dict")}) {
    if (text.compare(at, name.size(), name) != 0) continue;
    const std::size_t after = at + name.size();
    if (after >= text.size() || isXmlSpace(text[after]) || text[after] == '>' || text[after] == '/')
      return name;
  }
  return {};
}

// The container start tags anywhere in [from, to), as if each opened an element.
std::size_t containerOpeningsIn(std::string_view text, std::size_t from, std::size_t to) {
  std::size_t openings = 0;
  for (std::size_t at = text.find('<', from); at != std::string_view::npos && at < to;
       at = text.find('<', at + 1)) {
    if (!containerNameAt(text, at + 1).empty()) ++openings;
  }
  return openings;
}

// Where close first stands at or after from outside double-quoted text, as the library looks for the
// end of a processing instruction or a document type (a quote that never closes runs to the end).
std::size_t findOutsideQuotes(std::string_view text, std::size_t from, std::string_view close) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text.compare(i, close.size(), close) == 0) return i;
    if (text[i] == '"') {
      i = text.find('"', i + 1);
      if (i == std::string_view::npos) return i;
    }
  }
  return std::string_view::npos;
}

// The end of a document type declaration as the library finds it: the first ">" outside quotes,
// unless an internal subset ("[") comes first, which ends at "]>".
std::size_t doctypeEnd(std::string_view text, std::size_t from) {
  const std::size_t mark = findOutsideQuotes(text, from, ">");
  const std::size_t subset = findOutsideQuotes(text, from, "[");
  if (subset != std::string_view::npos && (mark == std::string_view::npos || subset < mark)) {
    const std::size_t end = findOutsideQuotes(text, subset + 1, "]>");
    return end == std::string_view::npos ? text.size() : end + 2;
  }
  return mark == std::string_view::npos ? text.size() : mark + 1;
}

// The XML list's container elements, counted so that the count is never below the nesting the
// library builds: closing tags are taken only where they certainly close (outside comments, CDATA,
// processing instructions, declarations and attribute values, each ending no sooner than the
// library ends it), opening tags wherever they stand but in comments, which the library reads
// exactly as here (from "<!--" to the first "-->") and in which it builds nothing.
bool xmlListWithinBounds(std::string_view text, int maxDepth) {
  const std::size_t limit = static_cast<std::size_t>(std::max(maxDepth, 0)) + 1;
  std::size_t depth = 0;
  std::size_t at = 0;
  // A region that closes nothing, from from to its end: its openings count, and reading goes on
  // after it.
  const auto skipRegion = [&](std::size_t from, std::size_t end) {
    const std::size_t stop = std::min(end, text.size());
    depth += containerOpeningsIn(text, from, stop);
    return stop;
  };
  const auto skipTo = [&](std::size_t from, std::string_view close) {
    const std::size_t end = text.find(close, from);
    return skipRegion(from, end == std::string_view::npos ? text.size() : end + close.size());
  };
  while (depth <= limit) {
    const std::size_t lt = text.find('<', at);
    if (lt == std::string_view::npos) return true;
    const std::string_view rest = text.substr(lt);
    if (rest.starts_with("<!--")) {
      const std::size_t end = text.find("-->", lt + 4);
      at = end == std::string_view::npos ? text.size() : end + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      at = skipTo(lt + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      const std::size_t end = findOutsideQuotes(text, lt + 2, "?>");
      at = skipRegion(lt + 2, end == std::string_view::npos ? text.size() : end + 2);
    } else if (rest.starts_with("<!DOCTYPE")) {
      at = skipRegion(lt + 9, doctypeEnd(text, lt + 9));
    } else if (rest.starts_with("<!")) {
      at = skipTo(lt + 2, ">");
    } else if (rest.starts_with("</")) {
      if (!containerNameAt(text, lt + 2).empty() && depth > 0) --depth;
      at = skipTo(lt + 2, ">");
    } else {
      const std::string_view name = containerNameAt(text, lt + 1);
      std::size_t i = lt + 1 + name.size();
      // Only a bare "<array/>" or "<dict/>" counts as empty; anything else named so opens.
      std::size_t nameEnd = i;
      while (nameEnd < text.size() && isXmlSpace(text[nameEnd])) ++nameEnd;
      const bool empty = !name.empty() && text.compare(nameEnd, 2, "/>") == 0;
      if (!name.empty() && !empty) ++depth;
      // The rest of the tag, its quoted values read as regions that close nothing.
      while (i < text.size() && text[i] != '>') {
        if (text[i] == '"' || text[i] == '\'') {
          i = skipTo(i + 1, std::string_view(&text[i], 1));
        } else if (text[i] == '<') {
          break;
        } else {
          ++i;
        }
      }
      at = i < text.size() && text[i] == '>' ? i + 1 : i;
      if (at >= text.size()) return depth <= limit;
    }
  }
  return false;
}

}  // namespace

bool propertyListWithinBounds(std::span<const std::uint8_t> bytes, int maxDepth) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.starts_with(kBinaryMagic)) return BinaryListBounds(bytes, maxDepth).check();
  return xmlListWithinBounds(text, maxDepth);
}

}  // namespace quorvel
