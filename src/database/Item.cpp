/*
 * Turns an item's metadata into JSON text and back, reads single text values from it, and hashes
 * timeline tag chips. metadataJSON answers with nothing both for absent metadata and for a failed
 * serialisation, so its caller cannot tell the two apart.
 */
#include "database/Item.h"

#include <functional>
#include "platform/JsonNesting.h"

namespace quorvel {

std::optional<std::string> Item::metadataJSON() const {
  if (!metadata) return std::nullopt;
  try {
    return jsonTextEscapingSlashes(*metadata);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<nlohmann::json> Item::decodeMetadata(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  nlohmann::json parsed = platform::parseBoundedJson(*text);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

std::optional<std::string> Item::metadataString(std::string_view key) const {
  if (!metadata || !metadata->is_object()) return std::nullopt;
  auto it = metadata->find(std::string(key));
  if (it == metadata->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace quorvel

std::size_t std::hash<quorvel::TimelineItem::TagChip>::operator()(
    const quorvel::TimelineItem::TagChip& chip) const noexcept {
  // Equal chips hash equally: the optional hashes give absent values their own fixed hash.
  std::size_t seed = std::hash<std::string>{}(chip.name);
  auto mix = [&seed](std::size_t value) {
    // The shifts of the running seed make the result depend on the order of the mix calls, not
    // just on the values.
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  mix(std::hash<std::optional<std::string>>{}(chip.source));
  // 0.0 and -0.0 compare equal and std::hash gives them one hash, which keeps this in step with
  // ==.
  mix(std::hash<std::optional<double>>{}(chip.confidence));
  return seed;
}
