// One item whose readable text database maintenance may extract again from saved HTML: an HTML file
// of a watched folder or a clip the local web server received. The HTML candidate queries of the
// processing-state store return it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

struct HTMLExtractionBackfillCandidate {
  std::int64_t itemId = 0;
  // The type of the item's source: "folder" or "chrome".
  std::string sourceType;
  // The metadata values, trimmed of white space and line breaks; nothing when the key is absent,
  // empty text when it holds only white space. url falls back to canonical_url.
  std::optional<std::string> filepath;
  std::optional<std::string> url;

  bool operator==(const HTMLExtractionBackfillCandidate&) const = default;
};

}  // namespace quorvel
