// The route-table world over a real library: a SourcesDatabase on a file in a temp folder whose
// three queues run on the world's manual executor, a trace on each of its three connections, and
// the server's own JSON handlers behind both tables (every other route goes to the recording
// handlers). Days are cut in New York; the semantic search service has its six operations faked
// and the summary service's two calls are recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/time/DateStringCache.h"
#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "search/SemanticSearchService.h"
#include "support/StatementTrace.h"
#include "web/WebRouteTableWorld.h"
#include "web/api/WebServerContentHandlers.h"

namespace quorvel::testing_support {

inline constexpr std::string_view kWebContentZone = "America/New_York";

// Built once: the cache precomputes every day of its 150 years.
inline const DateStringCache& webContentDates() {
  static const DateStringCache cache(kWebContentZone, "en_US");
  return cache;
}

class WebContentWorld : public WebRouteTableWorld {
 public:
  struct SummaryCall {
    std::string kind;  // "daily" or "daypart"
    std::chrono::system_clock::time_point day;
    std::int64_t startHour = -1;
    std::int64_t endHour = -1;
    std::vector<std::string> namespaces;
    bool force = false;
    bool suppressWorkSignals = false;
  };

  explicit WebContentWorld(std::optional<std::chrono::nanoseconds> answerWriteTimeLimit = std::nullopt)
      : WebRouteTableWorld(answerWriteTimeLimit), db(databaseOptions()) {
    WebServer::ContentSources sources;
    sources.database = &db.db();
    sources.dates = &webContentDates();
    sources.timeZoneId = std::string(kWebContentZone);
    sources.localeId = "en_US";
    sources.semanticSearch = &semantic;
    sources.mainQueue = &mainQueue;
    sources.summaries.dailySummary = [this](auto day, auto namespaces, bool force, bool suppress) {
      summaryCalls.push_back({"daily", day, -1, -1, std::move(namespaces), force, suppress});
      return summaryAnswer();
    };
    sources.summaries.daypartSummary = [this](auto day, std::int64_t start, std::int64_t end, auto namespaces,
                                              bool force, bool suppress) {
      summaryCalls.push_back({"daypart", day, start, end, std::move(namespaces), force, suppress});
      return summaryAnswer();
    };
    server->setContentSources(std::move(sources));
    WebServer::RouteTableSinks sinks;
    sinks.handlers = &content;
    sinks.shortcutTokens = &tokens;
    sinks.analytics = &analytics;
    sinks.postEvent = [this](std::function<void()> job) { postedEvents.push_back(std::move(job)); };
    server->setRouteTableSinks(std::move(sinks));
  }

  SourcesDatabase::Options databaseOptions() {
    SourcesDatabase::Options options;
    options.defaults = &defaults;
    options.mainQueue = &mainQueue;
    options.queueExecutor = &manual;
    options.clock = &clock;
    return options;
  }

  // Traces on the write, the user-interface read and the pipeline read connection.
  void traceConnections() {
    db.onWriteQueue([&] { writeTrace.install(db->internals().writeConnection("WebContentWorld")); });
    db.onReadQueue([&] { readTrace.install(db->internals().readLease().get()); });
    db.onPipelineQueue([&] { pipelineTrace.install(db->internals().readLease().get()); });
  }
  void untraceConnections() {
    db.onWriteQueue([&] { writeTrace.remove(); });
    db.onReadQueue([&] { readTrace.remove(); });
    db.onPipelineQueue([&] { pipelineTrace.remove(); });
  }
  std::size_t statementsRun() const {
    return writeTrace.statements().size() + readTrace.statements().size() + pipelineTrace.statements().size();
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "web-content.test"); });
  }
  std::string sqlText(const std::string& sql) { return queryText(db.file(), sql); }

  // Set "A" is the current one: "folder:a" and "mail:b" active in it, "folder:off" inactive, the
  // internal "help" and "folder:other" of Set "B" active.
  void addStandardSources() {
    exec(
        "INSERT INTO sets (id, name) VALUES ('A', 'Main'), ('B', 'Work');"
        "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
        "(1, 'folder', 'folder:a', 'A', 'Notes', 1, 0), (2, 'mail', 'mail:b', 'A', 'Mail', 1, 0), "
        "(3, 'folder', 'folder:off', 'A', 'Old', 0, 0), (4, 'helpdocs', 'help', NULL, 'Help', 1, 1), "
        "(5, 'folder', 'folder:other', 'B', 'Work notes', 1, 0);");
    defaults.setString("dataSets.currentSetId", "A");
  }

  // An item of the source at the time; its row id.
  std::int64_t addItem(std::int64_t sourceId, const std::string& stableId,
                       std::chrono::system_clock::time_point at, const std::string& title = "Title",
                       const std::string& content = "text",
                       std::optional<nlohmann::json> metadata = std::nullopt) {
    Item item;
    item.sourceId = sourceId;
    item.itemId = stableId;
    item.displayName = stableId + ".md";
    item.title = title;
    item.content = content;
    item.createdAt = at;
    item.modifiedAt = at;
    item.wordCount = 2;
    item.metadata = std::move(metadata);
    return db.onWriteQueue([&] { return db->items().upsertItem(item).rowId().value_or(-1); });
  }
  std::string stableUUIDOf(std::int64_t itemId) {
    return sqlText("SELECT stable_uuid FROM items WHERE id = " + std::to_string(itemId));
  }

  // New York wall time, as "2024-05-01 23:59".
  static std::chrono::system_clock::time_point newYork(const std::string& text) {
    std::tm tm{};
    ::strptime(text.c_str(), "%Y-%m-%d %H:%M", &tm);
    // Daylight-saving time in May (UTC−4), standard time otherwise (UTC−5): the tests use May and
    // January dates only.
    const int offsetHours = (tm.tm_mon >= 2 && tm.tm_mon <= 9) ? 4 : 5;
    const auto days =
        std::chrono::sys_days(std::chrono::year(tm.tm_year + 1900) / (tm.tm_mon + 1) / tm.tm_mday);
    return days + std::chrono::hours(tm.tm_hour + offsetHours) + std::chrono::minutes(tm.tm_min);
  }

  HTTPRequest apiRequest(std::string_view method, std::string_view target, std::string body = {},
                         std::map<std::string, std::string> headers = {}) {
    HTTPRequest value = request(method, target, std::move(headers));
    const auto question = target.find('?');
    if (question != std::string_view::npos) {
      value.path = std::string(target.substr(0, question));
      value.query = WebServer::parseFormURLEncoded(target.substr(question + 1));
    }
    value.body = std::move(body);
    return value;
  }
  // The answer of the MCP connector's loopback request, which may call every JSON route here.
  HTTPResponse mcp(std::string_view method, std::string_view target, std::string body = {},
                   std::map<std::string, std::string> headers = {}) {
    headers.emplace("x-zel-local-client", "mcp");
    return plain(local(apiRequest(method, target, std::move(body), std::move(headers))));
  }
  // The answer of the handler itself, without a route table.
  template <class T>
  T call(asio::awaitable<T> operation) {
    return run(std::move(operation));
  }
  static nlohmann::json bodyOf(const HTTPResponse& response) {
    return nlohmann::json::parse(response.body, nullptr, false);
  }

  asio::awaitable<std::optional<WebServer::WebAggregateSummary>> summaryAnswer() { co_return summaryResult; }

  // The faked operations of the semantic search service.
  asio::awaitable<std::vector<float>> embed(std::string text, EmbeddingPurpose) {
    embedded.push_back(std::move(text));
    if (embedDelay) co_await clock.sleep(*embedDelay);
    if (embedError) std::rethrow_exception(embedError);
    co_return std::vector<float>{1, 0};
  }
  SemanticSearchService makeSemantic() {
    SemanticSearchService::Options options;
    options.operations.embed = [this](std::string text, EmbeddingPurpose purpose) {
      return embed(std::move(text), purpose);
    };
    options.operations.temporalExtraction =
        [](std::string, std::optional<std::string>) -> asio::awaitable<std::optional<SearchTemporalIntent>> {
      co_return std::nullopt;
    };
    options.operations.apiKeyProvider = [this] { return apiKey; };
    options.operations.modeProvider = [] { return AIOperationalMode::online; };
    options.operations.missingKeyReporter = []() -> asio::awaitable<void> { co_return; };
    options.operations.localHelperFailureReporter =
        [](AISubprocessError, std::string, AIOperationalMode) -> asio::awaitable<void> { co_return; };
    options.operations.logSkippedNoKey = [](TemporalIntentSurface, std::optional<std::string>) {};
    options.clock = &clock;
    options.defaults = &defaults;
    return SemanticSearchService(std::move(options));
  }

  TestDatabase db;
  std::optional<std::string> apiKey = "sk-test";
  std::exception_ptr embedError;
  std::optional<std::chrono::nanoseconds> embedDelay;
  std::vector<std::string> embedded;
  SemanticSearchService semantic = makeSemantic();
  std::vector<SummaryCall> summaryCalls;
  std::optional<WebServer::WebAggregateSummary> summaryResult;
  WebServerContentHandlers content{*server, &handlers};
  StatementTrace writeTrace;
  StatementTrace readTrace;
  StatementTrace pipelineTrace;
};

}  // namespace quorvel::testing_support
