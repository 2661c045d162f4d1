// JSON text in the byte form the program stores and serves: "/" escaped as "\/" (so a value can
// never close a script element it is written into), non-ASCII written as raw UTF-8, object members
// in byte order of their names (nlohmann::json keeps its objects sorted).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel {

// What happens to a string that is not valid UTF-8.
enum class JsonInvalidText {
  fail,     // nlohmann::json::type_error is thrown
  replace,  // each ill-formed sequence is written as U+FFFD
};

// Compact, or pretty-printed with indent spaces per level when indent is 0 or more.
std::string jsonTextEscapingSlashes(const nlohmann::json& value, int indent = -1,
                                    JsonInvalidText invalidText = JsonInvalidText::fail);

}  // namespace quorvel
