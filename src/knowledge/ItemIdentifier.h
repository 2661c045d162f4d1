// The identifier an item's source adapter gives it (a file path for folder items), as the item
// notices carry it under "filepath". Read queues only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceAdapter.h"
#include "database/sources/SourceStore.h"

namespace quorvel {

// Nothing when the item, its source's adapter or the identifier is missing.
inline std::optional<std::string> adapterIdentifierForItem(SourcesDatabase& db, std::int64_t itemId) {
  const std::optional<Item> item = db.items().getItemById(itemId);
  if (!item) return std::nullopt;
  const SourceAdapter* adapter = db.sources().adapter(*item);
  if (adapter == nullptr) return std::nullopt;
  return adapter->extractIdentifier(item->metadata);
}

}  // namespace quorvel
