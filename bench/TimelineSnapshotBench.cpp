// Cost of one library timeline build over 100,000 items of five sources in a real database file
// (tags on half of them, summaries and chunks on a third): the raw reads a build starts from (the
// five sources' headers and the display facts of all their ids) and the whole build with range
// "all" and model titles on. The difference is the builder's own work.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchDatabase.h"
#include "BenchTimelineParts.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/time/DateStringCache.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "platform/UserDefaults.h"
#include "search/ItemsQuery.h"
#include "ui/timeline/TimelineDataBuilder.h"

namespace quorvel {
namespace {

constexpr int kItemCount = 100'000;
constexpr int kRowsPerInsert = 500;
constexpr double kNewestSeconds = 1741939200.0;  // 2025-03-14 08:00 UTC

// The benchmark's library: the bench database's folder source and four more, items spread
// round-robin over them, one every 7 minutes back in time.
class TimelineBenchLibrary {
 public:
  TimelineBenchLibrary() : bench_("folder", "notes", "Notes") {
    namespaces_.push_back(bench_.identity().sourceNamespace);
    const std::vector<std::pair<std::string, std::string>> more = {{"obsidian", "vault"},
                                                                   {"chrome", "browser-clips:bench"},
                                                                   {"mail", "mail:bench"},
                                                                   {"feedbin", "feedbin:bench"}};
    std::string sql = "INSERT INTO sources(id, type, namespace, set_id, is_active) VALUES ";
    for (std::size_t i = 0; i < more.size(); ++i) {
      const std::string sourceNamespace =
          more[i].first == "obsidian" ? (bench_.root() / more[i].second).string() : more[i].second;
      namespaces_.push_back(sourceNamespace);
      sql += (i ? ", (" : "(") + std::to_string(100 + i) + ", '" + more[i].first + "', '" + sourceNamespace +
             "', 'bench', 1)";
    }
    exec(sql + ";");
    std::string tags = "INSERT INTO tags(id, name) VALUES ";
    for (int t = 0; t < 64; ++t)
      tags += (t ? ", (" : "(") + std::to_string(t + 1) + ", 'tag" + std::to_string(t) + "')";
    exec(tags + ";");

    const std::vector<std::int64_t> sourceIds = {bench_.identity().sourceId, 100, 101, 102, 103};
    exec("BEGIN;");
    for (int first = 0; first < kItemCount; first += kRowsPerInsert) {
      std::string items =
          "INSERT INTO items(id, source_id, item_id, display_name, title, title_model, modified_at, "
          "word_count,"
          " metadata_json, processing_state) VALUES ";
      std::string itemTags = "INSERT INTO item_tags(item_id, tag_id, source, confidence) VALUES ";
      std::string summaries = "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES ";
      std::string chunks = "INSERT INTO chunks(item_id, chunk_index, content) VALUES ";
      bool anyTags = false;
      bool anyThird = false;
      for (int i = first; i < first + kRowsPerInsert; ++i) {
        const std::string id = std::to_string(i + 1);
        const std::string path = "notes/note " + id + ".md";
        const nlohmann::json metadata = {{"filepath", path}, {"stable_id", "bench:" + id}};
        items += (i > first ? ", (" : "(") + id + ", " + std::to_string(sourceIds[i % 5]) + ", 'bench:" + id +
                 "', '" + path + "', 'Note number " + id + "', " +
                 (i % 2 ? "'Model title " + id + "'" : "NULL") + ", " +
                 std::to_string(kNewestSeconds - i * 420.0) + ", 120, '" + metadata.dump() + "', " +
                 std::to_string(i % 9) + ")";
        if (i % 2 == 0) {
          for (int t = 0; t < 3; ++t) {
            itemTags += std::string(anyTags ? ", (" : "(") + id + ", " +
                        std::to_string((i + t * 7) % 64 + 1) + ", " +
                        (t == 0 ? "'explicit', NULL" : "'llm', 0.8") + ")";
            anyTags = true;
          }
        }
        if (i % 3 == 0) {
          summaries += std::string(anyThird ? ", (" : "(") + id + ", 'en', 'h', 'A summary.')";
          chunks += std::string(anyThird ? ", (" : "(") + id + ", 0, 'A chunk.')";
          anyThird = true;
        }
      }
      exec(items + ";");
      if (anyTags) exec(itemTags + ";");
      if (anyThird) exec(summaries + ";" + chunks + ";");
    }
    exec("COMMIT;");
  }

  SourcesDatabase& database() { return bench_.database(); }
  const std::vector<std::string>& namespaces() const { return namespaces_; }
  platform::UserDefaults& defaults() { return defaults_; }

 private:
  void exec(const std::string& sql) {
    bench_.database().dbQueue().sync([&] { bench_.database().executeSQLThrowing(sql, "bench.timeline"); });
  }

  bench::BenchDatabase bench_;
  std::vector<std::string> namespaces_;
  platform::UserDefaults defaults_{bench_.root() / "timeline-settings.json"};
};

TimelineBenchLibrary& library() {
  static TimelineBenchLibrary instance;
  return instance;
}

asio::awaitable<std::size_t> rawTimelineReads(SourcesDatabase& database,
                                              std::vector<std::string> namespaces) {
  ItemsQuery query;
  for (const std::string& sourceNamespace : namespaces)
    query.sources.push_back({ItemType::note, sourceNamespace});
  auto headerRead = query.fetchItemHeadersAsync(database);
  const std::vector<ItemHeader> headers = co_await std::move(headerRead);
  std::vector<std::int64_t> ids;
  ids.reserve(headers.size());
  for (const ItemHeader& header : headers) ids.push_back(*header.itemId);
  auto bulkRead = database.items().getTimelineBulkInfoAsync(std::move(ids), "en", false);
  const ItemStore::TimelineBulkInfoMap facts = co_await std::move(bulkRead);
  co_return headers.size() + facts.size();
}

void BM_TimelineRawReads(benchmark::State& state) {
  TimelineBenchLibrary& lib = library();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench::runToEnd(rawTimelineReads(lib.database(), lib.namespaces())));
  }
  state.SetItemsProcessed(state.iterations() * kItemCount);
}
BENCHMARK(BM_TimelineRawReads)->Unit(benchmark::kMillisecond)->UseRealTime();

asio::awaitable<std::vector<ItemHeader>> timelineHeaders(SourcesDatabase& database,
                                                         std::vector<std::string> namespaces) {
  ItemsQuery query;
  for (const std::string& sourceNamespace : namespaces)
    query.sources.push_back({ItemType::note, sourceNamespace});
  auto headerRead = query.fetchItemHeadersAsync(database);
  co_return co_await std::move(headerRead);
}

// The two raw reads apart: the headers, then the display facts of all their ids.
void BM_TimelineHeaderRead(benchmark::State& state) {
  TimelineBenchLibrary& lib = library();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench::runToEnd(timelineHeaders(lib.database(), lib.namespaces())).size());
  }
  state.SetItemsProcessed(state.iterations() * kItemCount);
}
BENCHMARK(BM_TimelineHeaderRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TimelineBulkFacts(benchmark::State& state) {
  TimelineBenchLibrary& lib = library();
  const std::vector<ItemHeader> headers = bench::runToEnd(timelineHeaders(lib.database(), lib.namespaces()));
  std::vector<std::int64_t> ids;
  ids.reserve(headers.size());
  for (const ItemHeader& header : headers) ids.push_back(*header.itemId);
  for (auto _ : state) {
    auto read = lib.database().items().getTimelineBulkInfoAsync(ids, "en", false);
    benchmark::DoNotOptimize(bench::runToEnd(std::move(read)).size());
  }
  state.SetItemsProcessed(state.iterations() * kItemCount);
}
BENCHMARK(BM_TimelineBulkFacts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TimelineBuildSnapshot(benchmark::State& state) {
  TimelineBenchLibrary& lib = library();
  const TimelineDataBuilder builder(lib.database(), lib.defaults(), DateStringCache::shared(),
                                    UIAutomationEventLog::shared());
  const TimelineQuery query(TimelineQuery::RangeKind::all, lib.namespaces(), /*useAiTitles=*/true);
  std::size_t rows = 0;
  for (auto _ : state) {
    const TimelineDataBuilder::BuildResult result =
        bench::runToEnd(builder.buildSnapshot(query, std::nullopt, std::nullopt));
    rows = result.snapshot.rows.size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(state.iterations() * kItemCount);
}
BENCHMARK(BM_TimelineBuildSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel
