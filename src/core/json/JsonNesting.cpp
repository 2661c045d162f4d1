/*
 * Measures nesting by running nlohmann's SAX parser over the text with a handler that counts open
 * containers. A callback returning false stops the parse at once, so the first verdict recorded is
 * the one returned.
 */
#include "core/json/JsonNesting.h"

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel {

namespace {

// Follows the containers the parser opens and closes; keeps nothing else.
class JsonNestingReader {
 public:
  using json = nlohmann::json;

  explicit JsonNestingReader(int maxDepth) : maxDepth_(maxDepth) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool key(json::string_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    // Also reached for characters left over after the top-level value, since sax_parse is strict
    // by default.
    result_ = JsonNesting::notJSON;
    return false;
  }

  JsonNesting result() const { return result_; }

 private:
  bool open() {
    // Checked before counting, so exactly maxDepth_ nested containers pass: with a bound of 2,
    // "[[" is accepted and a third "[" finds depth_ at 2 and stops.
    if (depth_ >= maxDepth_) {
      result_ = JsonNesting::tooDeep;
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int maxDepth_;
  int depth_ = 0;
  JsonNesting result_ = JsonNesting::withinBound;
};

}  // namespace

JsonNesting jsonNesting(std::string_view text, int maxDepth) {
  JsonNestingReader reader(maxDepth);
  // The returned bool is not needed, because each callback that returns false sets result_ first.
  nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
  return reader.result();
}

}  // namespace quorvel
