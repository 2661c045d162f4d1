/*
 * Bounds how deeply JSON text may nest, checked while nlohmann's SAX parser reads it. One handler
 * only counts containers, the other also builds the document; both return false to stop the parse
 * and leave the verdict in a NestingCounter, which is why the result of sax_parse is ignored. The
 * builder's verdict must be looked at before its root is used, as a stopped parse leaves a partial
 * document there.
 */
#include "platform/JsonNesting.h"

#include <cstddef>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::platform {

namespace {

using json = nlohmann::json;

// Counts the containers the parser opens and closes; refuses the one past maxDepth.
class NestingCounter {
 public:
  explicit NestingCounter(int maxDepth) : maxDepth_(maxDepth) {}

  JsonNesting result() const { return result_; }

  // With maxDepth 2, "[[1]]" passes and the third bracket of "[[[1]]]" is refused; with 0 only a
  // bare scalar passes. Returning false ends the parse without a parse_error event, so tooDeep is
  // not overwritten, even if the text after it is malformed.
  bool open() {
    if (depth_ >= maxDepth_) {
      result_ = JsonNesting::tooDeep;
      return false;
    }
    ++depth_;
    return true;
  }
  void close() { --depth_; }
  bool fail() {
    result_ = JsonNesting::notJSON;
    return false;
  }

 private:
  int maxDepth_;
  int depth_ = 0;
  JsonNesting result_ = JsonNesting::withinBound;
};

// Follows the containers; keeps nothing else.
class JsonNestingReader {
 public:
  explicit JsonNestingReader(int maxDepth) : counter_(maxDepth) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool key(json::string_t&) { return true; }
  bool start_object(std::size_t) { return counter_.open(); }
  bool start_array(std::size_t) { return counter_.open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return counter_.fail();
  }

  JsonNesting result() const { return counter_.result(); }

 private:
  bool close() {
    counter_.close();
    return true;
  }

  NestingCounter counter_;
};

// Builds the document as nlohmann's own parser does, from the same events, with the bound checked
// as each container opens.
class BoundedJsonBuilder {
 public:
  BoundedJsonBuilder(json& root, int maxDepth) : root_(root), counter_(maxDepth) {}

  bool null() { return value(nullptr); }
  bool boolean(bool value) { return this->value(value); }
  bool number_integer(json::number_integer_t value) { return this->value(value); }
  bool number_unsigned(json::number_unsigned_t value) { return this->value(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return this->value(value); }
  bool string(json::string_t& value) { return this->value(std::move(value)); }
  bool binary(json::binary_t& value) { return this->value(json::binary(std::move(value))); }
  bool key(json::string_t& key) {
    // Creates the member as null, or finds the existing one, so for a repeated key the last value
    // wins: {"a":1,"a":2} gives 2. The grammar puts a key before each member's value, so a pointer
    // left over from a nested object is replaced before it is used.
    member_ = &(*open_.back())[std::move(key)];
    return true;
  }
  bool start_object(std::size_t) { return start(json::object()); }
  bool start_array(std::size_t) { return start(json::array()); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    // Copied as the concrete type, because a copy made through the base reference would lose it.
    // An out_of_range error comes from a number too large for a double, such as 1e999, which
    // therefore also counts as notJSON.
    if (const auto* parseError = dynamic_cast<const json::parse_error*>(&error)) {
      failure_ = std::make_exception_ptr(*parseError);
    } else if (const auto* outOfRange = dynamic_cast<const json::out_of_range*>(&error)) {
      failure_ = std::make_exception_ptr(*outOfRange);
    }
    return counter_.fail();
  }

  JsonNesting result() const { return counter_.result(); }
  // What nlohmann's parser would have thrown at the grammar error.
  std::exception_ptr failure() const { return failure_; }

 private:
  // Where a value goes: the root, the end of the open array, or the member named last.
  template <class Value>
  json* place(Value&& value) {
    if (open_.empty()) {
      root_ = json(std::forward<Value>(value));
      return &root_;
    }
    json& container = *open_.back();
    if (container.is_array()) {
      container.emplace_back(std::forward<Value>(value));
      return &container.back();
    }
    *member_ = json(std::forward<Value>(value));
    return member_;
  }
  template <class Value>
  bool value(Value&& value) {
    place(std::forward<Value>(value));
    return true;
  }
  bool start(json container) {
    if (!counter_.open()) return false;
    // The pointers in open_ stay valid because an array grows only while it is the innermost open
    // container, when no pointer to its elements is on the stack.
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool end() {
    counter_.close();
    open_.pop_back();
    return true;
  }

  json& root_;
  NestingCounter counter_;
  std::vector<json*> open_;
  json* member_ = nullptr;
  std::exception_ptr failure_;
};

}  // namespace

JsonNesting jsonNesting(std::string_view text, int maxDepth) {
  JsonNestingReader reader(maxDepth);
  json::sax_parse(text.begin(), text.end(), &reader);
  return reader.result();
}

json parseBoundedJson(std::string_view text, int maxDepth, JsonNesting* nesting) {
  json root;
  BoundedJsonBuilder builder(root, maxDepth);
  json::sax_parse(text.begin(), text.end(), &builder);
  if (nesting != nullptr) *nesting = builder.result();
  // A discarded value differs from the null that the text "null" yields, so callers can tell
  // failure from a parsed null.
  if (builder.result() != JsonNesting::withinBound) return json(json::value_t::discarded);
  return root;
}

json parseBoundedJsonOrThrow(std::string_view text, int maxDepth) {
  json root;
  BoundedJsonBuilder builder(root, maxDepth);
  json::sax_parse(text.begin(), text.end(), &builder);
  switch (builder.result()) {
    case JsonNesting::withinBound:
      return root;
    case JsonNesting::tooDeep:
      // The 0 is no real position: the counter does not record where the bound was passed.
      throw json::parse_error::create(
          101, 0, "arrays and objects nested deeper than " + std::to_string(maxDepth) + " levels", nullptr);
    case JsonNesting::notJSON:
      break;
  }
  // May throw out_of_range rather than parse_error, so a caller that catches only the latter
  // misses an oversized number.
  if (builder.failure()) std::rethrow_exception(builder.failure());
  throw json::parse_error::create(101, 0, "not one JSON value", nullptr);
}

}  // namespace quorvel::platform
