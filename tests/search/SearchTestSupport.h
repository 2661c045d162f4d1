// Fixtures the search tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "database/DatabaseTestSupport.h"
#include "database/Item.h"
#include "database/items/ItemStore.h"

namespace quorvel::testing_support {

// Writes an item through the item store, so its full-text rows exist; its row id (-1 on failure,
// which also fails the test). The file is stableId + ".md", the content "body of " + stableId.
inline std::int64_t addSearchItem(TestDatabase& db, std::int64_t sourceId, const std::string& stableId,
                                  const std::string& title, double modifiedAt) {
  Item item;
  item.sourceId = sourceId;
  item.itemId = stableId;
  item.displayName = stableId + ".md";
  item.title = title;
  item.content = "body of " + stableId;
  item.createdAt = dateFromSecondsSince1970(modifiedAt);
  item.modifiedAt = dateFromSecondsSince1970(modifiedAt);
  item.wordCount = 3;
  const UpsertItemResult result = db.onWriteQueue([&] { return db->items().upsertItem(item); });
  EXPECT_TRUE(result.isSuccess());
  return result.rowId().value_or(-1);
}

}  // namespace quorvel::testing_support
