#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace quorvel {

class DateStringCache;
class SemanticSearchService;
class SourcesDatabase;
namespace platform {
class MainQueue;
}  // namespace platform

// What the JSON API's content handlers read, given to the server by the program or a test.
struct WebContentSeams {
  // What a digest request gets back from the summary service.
  struct WebAggregateSummary {
    std::string text;
    std::optional<double> confidence;
    bool isError = false;
  };
  // The two calls the summary routes make; each empty member forwards to SummaryService::shared().
  struct SummarySeam {
    std::function<asio::awaitable<std::optional<WebAggregateSummary>>(
        std::chrono::system_clock::time_point day, std::vector<std::string> namespaces, bool force,
        bool suppressWorkSignals)>
        dailySummary;
    std::function<asio::awaitable<std::optional<WebAggregateSummary>>(
        std::chrono::system_clock::time_point day, std::int64_t startHour, std::int64_t endHour,
        std::vector<std::string> namespaces, bool force, bool suppressWorkSignals)>
        daypartSummary;
  };
  // What the content handlers read; each null or empty member means the program's own.
  struct ContentSources {
    SourcesDatabase* database = nullptr;                    // SourcesDatabase::shared()
    const DateStringCache* dates = nullptr;                 // DateStringCache::shared()
    std::string timeZoneId;                                 // the user's zone when empty
    std::string localeId;                                   // the user's locale when empty
    const SemanticSearchService* semanticSearch = nullptr;  // SemanticSearchService::shared()
    platform::MainQueue* mainQueue = nullptr;               // MainQueue::shared()
    SummarySeam summaries;
  };

  static constexpr double searchTimeoutSeconds = 20;
};

}  // namespace quorvel
