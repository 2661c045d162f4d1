// Item deep links ("tessaro://item/<uuid>") for the pasteboard, and the item UUIDs named by such
// links (any of the three schemes, any letter case) in free text, as the chat reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct ItemDeepLinkFormatter {
  static constexpr std::string_view kItemLinkPrefix = "tessaro://item/";

  // One link per entry, joined by line feeds; nothing when the list is empty or any entry, trimmed,
  // is not a UUID.
  static std::optional<std::string> pasteboardString(const std::vector<std::string>& forStableUUIDs);

  // Lower-case UUIDs of every item link in the text, each once, in order of first appearance.
  static std::vector<std::string> stableUUIDs(std::string_view in);
};

}  // namespace quorvel
