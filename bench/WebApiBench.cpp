// Cost of the JSON API's two list answers over 100,000 items in 20 active sources of one Set, each
// measured through the handler up to its finished JSON text: GET "/api/items" (page 1 at sizes 100
// and 200, the last page at size 200) and GET "/api/search" in the summary scope for a word in
// about a tenth of the items (pages 1 and 50) and in the titles scope. Items and their full-text
// rows are written straight into the tables.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchDatabase.h"
#include "BenchWordItems.h"
#include "database/SourcesDatabase.h"
#include "database/search_index/SearchIndexStore.h"
#include "platform/UserDefaults.h"
#include "support/AwaitResult.h"
#include "web/HTTPRequest.h"
#include "web/WebServer.h"

namespace quorvel {
namespace {

constexpr int kItemCount = 100'000;
constexpr int kSourceCount = 20;

class WebApiCorpus {
 public:
  WebApiCorpus() : bench_("folder", "source0", "Source 0") {
    std::vector<std::int64_t> sourceIds = {bench_.identity().sourceId};
    for (int s = 1; s < kSourceCount; ++s)
      sourceIds.push_back(
          bench_.addSource("folder", "source" + std::to_string(s), "Source " + std::to_string(s)).sourceId);
    bench_.defaults().setString("dataSets.currentSetId", "bench");

    bench::writeWordItems(bench_, sourceIds, kItemCount, 60.0, /*markATenth=*/true);
    testing_support::awaitResult(bench_.database().searchIndex().ensureSearchIndexReady("en"));

    WebServer::Options options;
    options.defaults = &bench_.defaults();
    server_ = std::make_unique<WebServer>(std::move(options));
    WebServer::ContentSources sources;
    sources.database = &bench_.database();
    server_->setContentSources(std::move(sources));
  }

  // The answer's body; throws unless it is a 200.
  std::string items(const std::map<std::string, std::string>& query) {
    HTTPRequest request;
    request.method = "GET";
    request.path = "/api/items";
    request.query = query;
    return checked(testing_support::awaitResult(server_->handleItemsAPI(request)));
  }
  std::string search(const std::map<std::string, std::string>& query) {
    HTTPRequest request;
    request.method = "GET";
    request.path = "/api/search";
    request.query = query;
    return checked(testing_support::awaitResult(server_->handleSearchAPI(request)));
  }

 private:
  static std::string checked(const HTTPResponse& response) {
    if (response.statusCode != 200) throw std::runtime_error(response.body);
    return response.body;
  }

  bench::BenchDatabase bench_;
  std::unique_ptr<WebServer> server_;
};

WebApiCorpus& corpus() {
  static WebApiCorpus shared;
  return shared;
}

void runItems(benchmark::State& state, std::map<std::string, std::string> query) {
  WebApiCorpus& library = corpus();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = library.items(query).size();
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

void runSearch(benchmark::State& state, std::map<std::string, std::string> query) {
  WebApiCorpus& library = corpus();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = library.search(query).size();
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

BENCHMARK_CAPTURE(runItems, page1_size100, {{"pageSize", "100"}})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(runItems, page1_size200, {{"pageSize", "200"}})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(runItems, last_page_size200, {{"pageSize", "200"}, {"page", "500"}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(runSearch, summary_page1, {{"q", "quarterly"}, {"scope", "summary"}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(runSearch, summary_page50, {{"q", "quarterly"}, {"scope", "summary"}, {"page", "50"}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(runSearch, titles_page1, {{"q", "garden"}, {"scope", "titles"}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel
