#include "core/json/JsonText.h"

namespace quorvel {

std::string jsonTextEscapingSlashes(const nlohmann::json& value, int indent, JsonInvalidText invalidText) {
  const auto handler = invalidText == JsonInvalidText::replace ? nlohmann::json::error_handler_t::replace
                                                               : nlohmann::json::error_handler_t::strict;
  const std::string text = value.dump(indent, ' ', /*ensure_ascii=*/false, handler);
  // A "/" can only stand inside a string of JSON text, so every one of them is escaped.
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '/') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

}  // namespace quorvel
