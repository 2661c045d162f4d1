// Answers one search in the semantic scope: plans the query, may have the online model read a time
// window out of plain words, embeds the needle once, ranks the items of the given namespaces by
// their best chunk score, or says why semantic search did not run so the caller can fall back to
// text search. Keeps no state between searches; used by the search controller and the web API.
#pragma once

#include <unicode/calendar.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ai/AISubprocessError.h"
#include "ai/TemporalIntent.h"
#include "core/models/AIOperationalMode.h"
#include "core/models/EmbeddingPurpose.h"
#include "database/ItemHeader.h"
#include "database/ItemReadRecords.h"
#include "search/SearchQuery.h"

namespace quorvel {

class SourcesDatabase;

namespace platform {
class Clock;
class UserDefaults;
}  // namespace platform

class SemanticSearchService {
 public:
  static constexpr std::string_view kStructuredQueryReason = "structured_query";
  static constexpr std::string_view kMissingAPIKeyReason = "missing_openrouter_api_key";
  static constexpr std::string_view kDateOnlyListingReason = "semantic_date_only_listing";
  static constexpr std::string_view kLocalHelperFailureContext = "semantic search query embedding";
  static constexpr std::int64_t kChunkHitLimit = 200;
  static constexpr std::int64_t kItemLimit = 200;
  static constexpr std::size_t kStrongHitsNeeded = 10;
  static constexpr double kWeakHitThreshold = 0.1;
  static constexpr std::size_t kWeakHitLimit = 10;

  // Item id to its best chunk score.
  using ScoreMap = std::unordered_map<std::int64_t, double>;

  struct Result {
    // Best first.
    std::vector<ItemHeader> headers;
    // Every listed item's best chunk score; empty when nothing was found, absent for a date-only
    // listing.
    std::optional<ScoreMap> similarityScoresByItemId;
    // Set only for a date-only listing.
    std::optional<std::string> fallbackReason;
  };
  // Semantic search did not run; the caller searches the text instead.
  struct TextFallback {
    std::string fallbackReason;
  };
  using Outcome = std::variant<Result, TextFallback>;

  struct Operations {
    // The vector of a text; throws when it cannot be had (an AISubprocessError from the local
    // helper in mixed mode). The program's embeddings router by default.
    std::function<asio::awaitable<std::vector<float>>(std::string text, EmbeddingPurpose purpose)> embed;
    // The time reference of a query's raw text, asked of the online model; never throws.
    std::function<asio::awaitable<std::optional<SearchTemporalIntent>>(
        std::string query, std::optional<std::string> chatModelId)>
        temporalExtraction;
    // The stored OpenRouter key.
    std::function<std::optional<std::string>()> apiKeyProvider;
    std::function<AIOperationalMode()> modeProvider;
    // Tells the online health monitor that the key is missing. The default hands the report to the
    // program's monitor and returns without waiting for it.
    std::function<asio::awaitable<void>()> missingKeyReporter;
    // Hands a local helper failure of the caller's own request to the pipeline's recovery.
    std::function<asio::awaitable<void>(AISubprocessError error, std::string context,
                                        AIOperationalMode modeAtStart)>
        localHelperFailureReporter;
    // Writes the extraction's log line for a question skipped for lack of a key.
    std::function<void(TemporalIntentSurface surface, std::optional<std::string> modelRoute)> logSkippedNoKey;
  };
  using TemporalExtraction = decltype(Operations::temporalExtraction);
  using SkippedNoKeyLogger = decltype(Operations::logSkippedNoKey);

  struct Options {
    // Each empty operation gets its program default.
    Operations operations;
    platform::Clock* clock = nullptr;  // the system clock when null
    // The user's current calendar when empty.
    std::function<std::unique_ptr<icu::Calendar>()> makeCalendar;
    platform::UserDefaults* defaults = nullptr;  // the standard settings store when null
    // Where ordering and ranking run when "perf.search.worker.enabled" is on: the shared pool when
    // empty.
    asio::any_io_executor workerExecutor;
  };

  // Told the mode when the search stops for a missing online key.
  using MissingKeyHandler = std::function<asio::awaitable<void>(AIOperationalMode mode)>;

  // Every default.
  SemanticSearchService();
  explicit SemanticSearchService(Options options);

  // The program's instance with every default.
  static SemanticSearchService& shared();

  // Where the default localHelperFailureReporter of every instance hands the failure: the program
  // installs its pipeline's recovery here; until then, and after an empty reporter, nowhere.
  // Thread-safe; read at each report.
  static void installLocalHelperFailureReporter(
      std::function<asio::awaitable<void>(AISubprocessError error, std::string context,
                                          AIOperationalMode modeAtStart)>
          reporter);
  // Hands a local helper failure to the reporter installed above (nothing before the installation):
  // the one road for every caller that owns a local request, the chat engine's among them.
  static asio::awaitable<void> reportLocalHelperFailure(AISubprocessError error, std::string context,
                                                        AIOperationalMode modeAtStart);

  // Where the default temporalExtraction and logSkippedNoKey of every instance go: the program
  // installs the chat engine's temporal-intent extractor here at launch. Until then, and for an
  // empty function, extraction reads nothing and the skip line is logSkippedNoKeyLine's.
  // Thread-safe; read at each call.
  static void installTemporalIntentOperations(TemporalExtraction extraction,
                                              SkippedNoKeyLogger logSkippedNoKey);

  // Runs on the caller's executor, bound to no queue. Throws what the embedding (after reporting a
  // local helper failure) and the dense search throw, EmbeddingSpaceMismatchError among them; no
  // partial result.
  asio::awaitable<Outcome> search(SearchQuery query, std::vector<std::string> namespaces,
                                  SourcesDatabase& database, MissingKeyHandler onMissingKey = {}) const;

  // The modified-time window an intent imposes: only for intents about the items' modified time, a
  // window with a bound or an as-of with an end; nothing for every other intent.
  static std::optional<ModifiedAtWindow> modifiedAtWindow(const SearchTemporalIntent& intent);

  // The skip line before the extractor is installed: one "temporal_extraction surface=" line with
  // the outcome "skipped_no_key" and the route of the manual default.
  static void logSkippedNoKeyLine(TemporalIntentSurface surface, std::optional<std::string> modelRoute);

 private:
  Operations operations_;
  platform::Clock& clock_;
  std::function<std::unique_ptr<icu::Calendar>()> makeCalendar_;
  platform::UserDefaults& defaults_;
  asio::any_io_executor workerExecutor_;
};

}  // namespace quorvel
