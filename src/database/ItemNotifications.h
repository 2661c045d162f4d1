// Notices about items that readers of the store observe, posted on the default notification
// centre without a sender and without a payload by the services that change items.
#pragma once

#include <string_view>

namespace quorvel {

// The source coordinator finished an indexing run.
inline constexpr std::string_view quorvelIndexingEnded = "quorvelIndexingEnded";
// Items were added, changed or removed by the source coordinator or another writer of items.
inline constexpr std::string_view quorvelItemsMutated = "quorvelItemsMutated";
// The processing pipeline finished its work on an item.
inline constexpr std::string_view quorvelItemProcessingComplete = "quorvelItemProcessingComplete";
// The pipeline changed an item's processing state; its JSON payload names the item under "itemId".
inline constexpr std::string_view quorvelItemProcessingStateChanged = "quorvelItemProcessingStateChanged";

}  // namespace quorvel
