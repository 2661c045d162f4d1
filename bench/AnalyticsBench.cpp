// Costs of usage analytics on the paths that run often or touch the whole library: the web server's
// MCP request counter (each increment rewrites the settings file, here one of about 400 keys), and
// the installation's profile over a library of 100,000 items in 5 Sets (the database's counts, then
// the property map with every counter).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "BenchDatabase.h"
#include "TemporaryFolder.h"
#include "analytics/AnalyticsCounters.h"
#include "analytics/AnalyticsZuviRezedTelemetryProviding.h"
#include "analytics/LiveAnalyticsService.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace quorvel {
namespace {

struct QuietTelemetry final : AnalyticsZuviRezedTelemetryProviding {
  // Answers that telemetry is running, as does the awaited check below, so code that asks first
  // sees it as available while the calls that would report end in empty bodies.
  bool isStarted() const override { return true; }
  asio::awaitable<bool> awaitLaunchTelemetryAvailability() override { co_return true; }
  void setAnalyticsOptedOut(bool) override {}
  void identifyProfile(const nlohmann::json&) override {}
  void trackEvent(std::string_view, const nlohmann::json&) override {}
  void incrementProfileCounter(std::string_view, std::int64_t) override {}
};

// A settings store of about 400 keys, as a used installation has.
std::unique_ptr<platform::UserDefaults> settingsOf400Keys(const std::filesystem::path& folder) {
  auto defaults = std::make_unique<platform::UserDefaults>(folder / "settings.json");
  nlohmann::json values = nlohmann::json::object();
  for (int i = 0; i < 400; ++i)
    values["setting." + std::to_string(i)] = "value of setting " + std::to_string(i);
  // The 400 values are gathered in one JSON object and handed over in a single call, rather than
  // through a setter call per key.
  defaults->replaceStoredValues(std::move(values));
  return defaults;
}

// One iteration is 1,000 increments, so the milliseconds shown read directly as microseconds per
// request: 50 ms per iteration means 50 µs each.
void BM_ThousandMCPRequestCounts(benchmark::State& state) {
  const std::filesystem::path folder = bench::makeTemporaryFolder();
  const std::unique_ptr<platform::UserDefaults> defaults = settingsOf400Keys(folder);
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) AnalyticsCounters::recordMCPRequest(*defaults);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  // The error code selects the overload that reports a failed removal instead of throwing it.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_ThousandMCPRequestCounts)->Unit(benchmark::kMillisecond);

// 100,000 items over 25 sources of five types in 5 Sets, a few of them deleted.
bench::BenchDatabase& libraryOf100kItems() {
  // The initializer runs on the first call only. Both callers fetch the library before their
  // loops, so building it is not timed.
  static bench::BenchDatabase* database = [] {
    auto* made = new bench::BenchDatabase("folder", "library", "Library");
    SourcesDatabase& db = made->database();
    db.dbQueue().sync([&] {
      // Source i gets id 100 + i, and type and Set both follow i % 5, so a Set holds five sources
      // of one type: source 107 is chrome in S3. Items cycle through ids 101 to 125, 4,000 apiece;
      // item 30 lands in source 106. Every 97th item is deleted, 1,030 in all.
      db.executeSQLThrowing(
          "BEGIN;"
          "INSERT INTO sets(id, name) VALUES ('S1', 'One'), ('S2', 'Two'), ('S3', 'Three'), ('S4', 'Four'),"
          "  ('S5', 'Five');"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25)"
          " INSERT INTO sources(id, type, namespace, set_id, is_active, is_internal)"
          " SELECT 100 + i, CASE i % 5 WHEN 0 THEN 'folder' WHEN 1 THEN 'mail' WHEN 2 THEN 'chrome'"
          "   WHEN 3 THEN 'feedbin' ELSE 'obsidian' END, 'bench-' || i, 'S' || (1 + i % 5), 1, 0 FROM n;"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)"
          " INSERT INTO items(source_id, item_id, display_name, deleted)"
          " SELECT 101 + i % 25, 'item-' || i, 'Item ' || i, CASE WHEN i % 97 = 0 THEN 1 ELSE 0 END FROM n;"
          "COMMIT;",
          "analytics.bench");
    });
    return made;
  }();
  return *database;
}

std::unique_ptr<LiveAnalyticsService> benchService(platform::UserDefaults& defaults) {
  // The options carry plain pointers, so these two are static to outlive the service returned. The
  // caller's settings must outlive it as well.
  static QuietTelemetry telemetry;
  static platform::NotificationCenter center;
  LiveAnalyticsService::Options options;
  options.defaults = &defaults;
  options.telemetry = &telemetry;
  options.notificationCenter = &center;
  return std::make_unique<LiveAnalyticsService>(std::move(options));
}

AnalyticsProfileSnapshot readProfileCounts(SourcesDatabase& db) {
  // Runs the counting on the read queue and blocks until its result is back.
  return db.dbReadQueue().sync([&] { return db.items().analyticsProfileSnapshot(); });
}

void BM_ProfileCountsOver100kItems(benchmark::State& state) {
  SourcesDatabase& db = libraryOf100kItems().database();
  for (auto _ : state) benchmark::DoNotOptimize(readProfileCounts(db));
}
BENCHMARK(BM_ProfileCountsOver100kItems)->Unit(benchmark::kMillisecond);

void BM_ProfileOver100kItems(benchmark::State& state) {
  SourcesDatabase& db = libraryOf100kItems().database();
  const std::filesystem::path folder = bench::makeTemporaryFolder();
  const std::unique_ptr<platform::UserDefaults> defaults = settingsOf400Keys(folder);
  // Declared after the settings it points to, so it is destroyed before them.
  const std::unique_ptr<LiveAnalyticsService> service = benchService(*defaults);
  for (auto _ : state) {
    // Counted afresh in each iteration, so the time covers the database read as well as the map.
    const AnalyticsProfileSnapshot counts = readProfileCounts(db);
    benchmark::DoNotOptimize(service->zuviRezedProfileProperties(counts, std::chrono::system_clock::now()));
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_ProfileOver100kItems)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel
