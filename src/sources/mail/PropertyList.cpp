/*
 * Turns property-list bytes into values that own their contents, and such values back into XML
 * text. Reading goes one way: a file or text becomes a byte span, the span passes a bounds check,
 * the library parses it into a tree, and a recursive builder copies that tree before it is freed.
 * Writing reverses this with a temporary library tree that lives for one call. The typed accessors
 * test the stored type first, since several types share one member.
 */
#include "sources/mail/PropertyList.h"

#include <plist/plist.h>

#include "sources/mail/PropertyListBounds.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>

namespace quorvel {

// Builds plain values from a parsed tree; the tree stays the parser's and is freed by the caller.
class PropertyListBuilder {
 public:
  // Recurses once per container level, with the root at depth 0 and its children at 1, so a node
  // at depth 256 is still built and one at 257 is refused. A single refused node fails the whole
  // result: each level passes the empty optional up, and no partly filled container gets out.
  static std::optional<PropertyList> build(plist_t node, int depth) {
    if (node == nullptr || depth > PropertyList::kMaximumDepth) return std::nullopt;
    PropertyList value;
    switch (plist_get_node_type(node)) {
      case PLIST_STRING: {
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        value.type_ = PropertyList::Type::string;
        // Assigned with the library's length rather than up to a terminator. A null pointer leaves
        // the text empty, and the node is still a string.
        if (text != nullptr) value.text_.assign(text, static_cast<std::size_t>(length));
        return value;
      }
      case PLIST_UINT: {
        std::uint64_t number = 0;
        plist_get_uint_val(node, &number);
        value.type_ = PropertyList::Type::integer;
        // Stored as 64 bits; the binary format writes negative numbers in two's complement.
        value.integer_ = static_cast<std::int64_t>(number);
        return value;
      }
      case PLIST_REAL:
        value.type_ = PropertyList::Type::real;
        plist_get_real_val(node, &value.real_);
        return value;
      case PLIST_BOOLEAN: {
        std::uint8_t flag = 0;
        plist_get_bool_val(node, &flag);
        value.type_ = PropertyList::Type::boolean;
        value.boolean_ = flag != 0;
        return value;
      }
      case PLIST_DATE: {
        std::int32_t seconds = 0;
        std::int32_t microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        value.type_ = PropertyList::Type::date;
        // Whole and fractional seconds become one number: 10 seconds and 500000 microseconds give
        // 10.5. It shares real_ with plain reals, so only type_ tells the two apart.
        value.real_ = static_cast<double>(seconds) + static_cast<double>(microseconds) / 1e6;
        return value;
      }
      case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        value.type_ = PropertyList::Type::data;
        if (bytes != nullptr) value.bytes_.assign(bytes, bytes + length);
        return value;
      }
      case PLIST_UID: {
        std::uint64_t uid = 0;
        plist_get_uid_val(node, &uid);
        value.type_ = PropertyList::Type::uid;
        // Kept in the same member as integers, but under its own type, so integer() gives nothing
        // for it.
        value.integer_ = static_cast<std::int64_t>(uid);
        return value;
      }
      case PLIST_ARRAY: {
        value.type_ = PropertyList::Type::array;
        value.items_.reserve(plist_array_get_size(node));
        // An iterator: looking an item up by its position walks the list from its start.
        plist_array_iter iterator = nullptr;
        plist_array_new_iter(node, &iterator);
        // The iterator is a heap block the caller must release. Holding it here frees it on the
        // early return for a refused element too.
        const std::unique_ptr<void, decltype(&std::free)> ownedIterator(iterator, &std::free);
        while (true) {
          plist_t element = nullptr;
          plist_array_next_item(node, iterator, &element);
          // The library marks the end of the array by leaving the element null.
          if (element == nullptr) break;
          std::optional<PropertyList> item = build(element, depth + 1);
          if (!item) return std::nullopt;
          value.items_.push_back(std::move(*item));
        }
        return value;
      }
      case PLIST_DICT: {
        value.type_ = PropertyList::Type::dictionary;
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        const std::unique_ptr<void, decltype(&std::free)> ownedIterator(iterator, &std::free);
        while (true) {
          char* key = nullptr;
          plist_t item = nullptr;
          plist_dict_next_item(node, iterator, &key, &item);
          // The key is an allocated copy handed over at each step. It is owned before the end test
          // below, so no way out of the loop skips its release.
          const std::unique_ptr<char, decltype(&std::free)> ownedKey(key, &std::free);
          if (item == nullptr) break;
          std::optional<PropertyList> entry = build(item, depth + 1);
          if (!entry) return std::nullopt;
          // Entries are appended without looking for an equal key, which keeps document order.
          value.entries_.emplace_back(key != nullptr ? std::string(key) : std::string(), std::move(*entry));
        }
        return value;
      }
      default:
        return std::nullopt;
    }
  }
};

// Trees for the library's writer; the caller frees them.
class PropertyListWriter {
 public:
  // Builds the tree bottom up. Each child is handed to its container as soon as it is made and
  // belongs to it from then on, so freeing the root frees everything.
  static plist_t node(const PropertyList& value) {
    switch (value.type()) {
      case PropertyList::Type::string:
        return plist_new_string(value.text_.c_str());
      case PropertyList::Type::integer:
        return plist_new_uint(static_cast<std::uint64_t>(value.integer_));
      case PropertyList::Type::real:
        // The case has already matched the type, so the optional read here, like those of the
        // cases below, holds a value.
        return plist_new_real(*value.real());
      case PropertyList::Type::boolean:
        return plist_new_bool(*value.boolean() ? 1 : 0);
      case PropertyList::Type::date: {
        // The library holds a date in 32-bit seconds: a date it read from a value outside them (its
        // seconds and fraction are then its conversions' leftovers) is written as the nearest it holds.
        const double since = std::clamp(*value.dateSinceReferenceDate(),
                                        static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                        static_cast<double>(std::numeric_limits<std::int32_t>::max()));
        // Rounding down rather than towards zero keeps the fraction from being negative: -0.25
        // splits into -1 second and 750000 microseconds, which the builder adds back to -0.25.
        const double whole = std::floor(since);
        return plist_new_date(static_cast<std::int32_t>(whole),
                              static_cast<std::int32_t>(std::lround((since - whole) * 1e6)));
      }
      case PropertyList::Type::data: {
        const std::vector<std::uint8_t>& bytes = *value.data();
        return plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
      case PropertyList::Type::uid:
        return plist_new_uid(static_cast<std::uint64_t>(value.integer_));
      case PropertyList::Type::array: {
        plist_t node = plist_new_array();
        for (const PropertyList& item : *value.array())
          plist_array_append_item(node, PropertyListWriter::node(item));
        return node;
      }
      case PropertyList::Type::dictionary: {
        plist_t node = plist_new_dict();
        for (const auto& [key, item] : *value.dictionary())
          plist_dict_set_item(node, key.c_str(), PropertyListWriter::node(item));
        return node;
      }
    }
    return plist_new_string("");
  }
};

std::optional<std::string> PropertyList::toXml() const {
  // Owns the temporary tree, so it is freed on the failure return as well.
  const std::unique_ptr<void, decltype(&plist_free)> root(PropertyListWriter::node(*this), &plist_free);
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  if (xml == nullptr) return std::nullopt;
  std::string document(xml, length);
  // The buffer is the library's own allocation and goes back through its matching function, after
  // the text has been copied out.
  plist_to_xml_free(xml);
  return document;
}

std::optional<PropertyList> PropertyList::parse(std::span<const std::uint8_t> bytes) {
  // The library takes a 32-bit length; a larger size would be cut short by the cast below.
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // Must come before the library call: the builder's own depth limit applies only once the whole
  // tree exists, too late to keep the parser from recursing.
  if (!propertyListWithinBounds(bytes, kMaximumDepth)) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()),
                    &root);
  if (root == nullptr) return std::nullopt;
  // Frees the tree after the builder has returned, which works because the built value holds
  // copies and no pointers into it.
  const std::unique_ptr<void, decltype(&plist_free)> owned(root, &plist_free);
  return PropertyListBuilder::build(root, 0);
}

std::optional<PropertyList> PropertyList::parse(std::string_view bytes) {
  return parse(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<PropertyList> PropertyList::readFile(const std::filesystem::path& path) {
  std::error_code error;
  // The overload with an error code reports a missing or unreachable path as false instead of
  // throwing; directories are turned away here too.
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return parse(std::string_view(content));
  } catch (const std::exception&) {
    // A read error (the stream buffer throws on some) is a file that cannot be read.
    return std::nullopt;
  }
}

std::optional<std::int64_t> PropertyList::integer() const {
  if (type_ != Type::integer) return std::nullopt;
  return integer_;
}

std::optional<double> PropertyList::real() const {
  if (type_ != Type::real) return std::nullopt;
  return real_;
}

std::optional<bool> PropertyList::boolean() const {
  if (type_ != Type::boolean) return std::nullopt;
  return boolean_;
}

// Reads the member that real() also uses; the type test keeps a plain real from passing as a date.
std::optional<double> PropertyList::dateSinceReferenceDate() const {
  if (type_ != Type::date) return std::nullopt;
  return real_;
}

// Scans in document order, so of two entries with the same key the first is found. The pointer
// refers into entries_ and is no longer valid once a change to the dictionary moves or removes
// that entry.
const PropertyList* PropertyList::find(std::string_view key) const {
  if (type_ != Type::dictionary) return nullptr;
  for (const auto& [name, value] : entries_) {
    if (name == key) return &value;
  }
  return nullptr;
}

}  // namespace quorvel
