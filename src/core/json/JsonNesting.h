// How deeply a JSON text nests, read in one linear pass without building anything. The readers
// that bound nesting (the serialiser and every conversion over a parsed document recurse) ask here
// first and then parse plainly: nlohmann's parser with a callback, the other way to bound it,
// walks a container's members again at the end of each object inside it, which is quadratic in a
// long array of objects.
#pragma once

#include <string_view>

namespace quorvel {

enum class JsonNesting {
  withinBound,
  // An array or object opens inside maxDepth others before the text breaks the grammar.
  tooDeep,
  // The text breaks the grammar (or holds a number beyond a double) before nesting too deeply.
  notJSON,
};

// The containers around an array or object are its depth; the top-level value has depth 0.
JsonNesting jsonNesting(std::string_view text, int maxDepth);

}  // namespace quorvel
