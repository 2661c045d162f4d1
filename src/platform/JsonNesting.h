// JSON read from outside the program (service answers and streams, clips, feeds, backups, the
// settings file) with a bound on how deeply its arrays and objects nest. The serialiser, copies and
// every conversion over a parsed document recurse once per level, so a few megabytes of brackets
// would overflow the stack; a document within the bound can be walked and copied by any recursive
// code. Both readers are one linear pass (nlohmann's parser with a callback, the other way to bound
// it, walks a container's members again at the end of each object inside it, which is quadratic in
// a long array of objects).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel::platform {

// Deeper nesting than any document the program reads or writes; the bound of every outside reader.
inline constexpr int kMaximumJsonDepth = 256;

enum class JsonNesting {
  withinBound,
  // An array or object opens inside maxDepth others before the text breaks the grammar.
  tooDeep,
  // The text breaks the grammar (or holds a number beyond a double) before nesting too deeply.
  notJSON,
};

// How deeply the text nests, read without building anything. The containers around an array or
// object are its depth; the top-level value has depth 0.
JsonNesting jsonNesting(std::string_view text, int maxDepth);

// The text as one JSON value, as nlohmann::json::parse without exceptions reads it (a later
// duplicate key wins), or a discarded value (is_discarded()) when it is not one or nests deeper
// than maxDepth; nesting, when given, tells which.
nlohmann::json parseBoundedJson(std::string_view text, int maxDepth = kMaximumJsonDepth,
                                JsonNesting* nesting = nullptr);
// The same for readers that take nlohmann's exceptions: what nlohmann::json::parse throws for text
// that is not JSON (parse_error, or out_of_range for a number beyond a double), and a parse_error
// for nesting deeper than maxDepth.
nlohmann::json parseBoundedJsonOrThrow(std::string_view text, int maxDepth = kMaximumJsonDepth);

// Bytes kept as data (a settings value, a cache file) read as JSON text.
inline nlohmann::json parseBoundedJson(std::span<const std::uint8_t> bytes) {
  return parseBoundedJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace quorvel::platform
