// Property lists as Mail and the system write them, XML or binary: parsed into plain values that
// outlive the parser, changed in place and written back as XML. Every failure is an absent result,
// never an exception.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

class PropertyList {
 public:
  enum class Type { string, integer, real, boolean, date, data, array, dictionary, uid };

  // Nested deeper than this, a document is refused rather than read: a hostile file must not run
  // the reader out of stack.
  static constexpr int kMaximumDepth = 256;

  // Either format, recognised by its first bytes; none for anything that is not a property list,
  // and none for one its bytes show too deep or too large to read (propertyListWithinBounds: a
  // binary list whose objects, counted at every reference, pass what its size can honestly hold).
  static std::optional<PropertyList> parse(std::span<const std::uint8_t> bytes);
  static std::optional<PropertyList> parse(std::string_view bytes);
  // The file's whole content parsed; none when it cannot be read.
  static std::optional<PropertyList> readFile(const std::filesystem::path& path);

  Type type() const { return type_; }
  // The value of its type, or nullptr for a node of another type.
  const std::string* string() const { return type_ == Type::string ? &text_ : nullptr; }
  std::optional<std::int64_t> integer() const;
  std::optional<double> real() const;
  std::optional<bool> boolean() const;
  // Seconds since 1 January 2001 00:00:00 UTC.
  std::optional<double> dateSinceReferenceDate() const;
  const std::vector<std::uint8_t>* data() const { return type_ == Type::data ? &bytes_ : nullptr; }
  const std::vector<PropertyList>* array() const { return type_ == Type::array ? &items_ : nullptr; }
  // Entries in document order; nullptr for a node that is not a dictionary.
  const std::vector<std::pair<std::string, PropertyList>>* dictionary() const {
    return type_ == Type::dictionary ? &entries_ : nullptr;
  }
  // The value under key in a dictionary; nullptr for a missing key or another type.
  const PropertyList* find(std::string_view key) const;

  // The same nodes open to change in place, nullptr for a node of another type.
  std::string* mutableString() { return type_ == Type::string ? &text_ : nullptr; }
  std::vector<PropertyList>* mutableArray() { return type_ == Type::array ? &items_ : nullptr; }
  std::vector<std::pair<std::string, PropertyList>>* mutableDictionary() {
    return type_ == Type::dictionary ? &entries_ : nullptr;
  }

  // The whole value as an XML property-list document, texts escaped as XML needs; none when the
  // writer fails.
  std::optional<std::string> toXml() const;

 private:
  friend class PropertyListBuilder;
  friend class PropertyListWriter;
  PropertyList() = default;

  Type type_ = Type::string;
  std::string text_;
  std::int64_t integer_ = 0;
  double real_ = 0;
  bool boolean_ = false;
  std::vector<std::uint8_t> bytes_;
  std::vector<PropertyList> items_;
  std::vector<std::pair<std::string, PropertyList>> entries_;
};

}  // namespace quorvel
