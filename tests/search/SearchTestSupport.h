// Fixtures the search tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "analytics/AnalyticsService.h"
#include "database/DatabaseTestSupport.h"
#include "database/Item.h"
#include "database/items/ItemStore.h"
#include "database/sources/SetTestSupport.h"
#include "search/SearchController.h"
#include "search/SemanticSearchService.h"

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

// The semantic service of tests outside search: its waits on the manual clock, its work on the
// manual executor.
inline SemanticSearchService::Options manualSemanticOptions(ManualSetQueues& queues,
                                                            platform::UserDefaults& defaults) {
  SemanticSearchService::Options options;
  options.clock = &queues.clock;
  options.defaults = &defaults;
  options.workerExecutor = queues.manual.executor();
  return options;
}

// A search controller over the test database whose main queue, notices, clock and workers are the
// manual queues'. Build it on the main queue; recent searches are not loaded and Set switches are
// not followed.
inline std::unique_ptr<SearchController> makeManualSearchController(TestDatabase& db,
                                                                    platform::UserDefaults& defaults,
                                                                    SemanticSearchService& semantic,
                                                                    ManualSetQueues& queues,
                                                                    AnalyticsService* analytics) {
  SearchController::Options options;
  options.mainQueue = &queues.main;
  options.notificationCenter = &queues.center;
  options.clock = &queues.clock;
  options.analytics = analytics;
  options.workerExecutor = queues.manual.executor();
  return std::make_unique<SearchController>(db.db(), defaults, semantic, /*loadRecents=*/false,
                                            /*observeSetChanges=*/false, options);
}

}  // namespace quorvel::testing_support
