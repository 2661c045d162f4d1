// The aggregate side of the summary service over the tag service's library file: the folder source
// "ns-folder" of the Set "A" and, beside it, the demo Set "D" (kind "public") with two sources
// whose items 5 and 7 are bundled demo items and item 8 is not. The service reads the library
// through its own demo manager, in the German locale and the Berlin time zone, and every queue runs
// on the world's manual executor.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "database/sources/PublicDemoManager.h"
#include "knowledge/SummaryService.h"
#include "knowledge/TagServiceWorld.h"

namespace quorvel::testing_support {

inline constexpr std::string_view kDemoLibrary =
    "INSERT INTO sets(id, name) VALUES('D', 'Demo');"
    "INSERT INTO demo_sets(set_id, kind, content_version) VALUES('D', 'public', 1);"
    "INSERT INTO sources(id, type, namespace, set_id, is_active) VALUES"
    "  (2, 'folder', 'public-demo-folder:D', 'D', 1), (3, 'obsidian', 'public-demo-obsidian:D', 'D', 1);"
    "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, metadata_json) "
    "VALUES"
    "  (5, 2, 'd5', 'd5', 'Demo five', 'five', 1714723200, '{\"bundled_demo_item\":1}'),"
    "  (7, 3, 'd7', 'd7', 'Demo seven', 'seven', 1714723200, '{\"bundled_demo_item\":1}'),"
    "  (8, 2, 'd8', 'd8', 'Own eight', 'eight', 1714723200, NULL);";

class AggregateSummaryWorld : public TagServiceWorld {
 protected:
  // Only the two initial epochs of given are taken.
  explicit AggregateSummaryWorld(const SummaryService::Options& given = {}) {
    exec(std::string(kDemoLibrary));
    PublicDemoManager::Options demoOptions;
    demoOptions.notificationCenter = &center;
    demoOptions.mainQueue = &main;
    demoOptions.clock = &clock;
    demoOptions.queueExecutor = manual.executor();
    demo = std::make_unique<PublicDemoManager>(db.db(), std::move(demoOptions));
    SummaryService::Options options = summaryServiceOptions();
    options.publicDemo = demo.get();
    options.localeId = "de_DE";
    options.timeZoneId = "Europe/Berlin";
    options.initialManualEpoch = given.initialManualEpoch;
    options.initialAutoPrecomputeEpoch = given.initialAutoPrecomputeEpoch;
    summaries = std::make_unique<SummaryService>(std::move(options));
  }
  ~AggregateSummaryWorld() override {
    summaries.reset();
    demo.reset();
  }

  // The operation's value once the queues have run it to its end.
  template <class T>
  T value(asio::awaitable<T> operation) {
    auto running = finish(start(std::move(operation)));
    EXPECT_FALSE(running.error);
    return running.value ? std::move(*running.value) : T{};
  }
  void complete(asio::awaitable<void> operation) { EXPECT_TRUE(value(completed(std::move(operation)))); }
  static asio::awaitable<bool> completed(asio::awaitable<void> operation) {
    co_await std::move(operation);
    co_return true;
  }

  std::unique_ptr<PublicDemoManager> demo;
  std::unique_ptr<SummaryService> summaries;
};

}  // namespace quorvel::testing_support
