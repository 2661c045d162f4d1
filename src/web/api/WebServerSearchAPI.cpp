// One search of the library for a browser or a loopback client: the query from the URL or a JSON
// body, full-text or semantic search with its fall-backs, one page as the timeline's days, and at
// most 20 seconds for all of it.
#include "web/server/WebServer.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <asio/error.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/json/StrictJson.h"
#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "database/ItemHeader.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/ChunkStore.h"
#include "database/sources/SourceStore.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "search/SearchParser.h"
#include "search/SearchQuery.h"
#include "search/SemanticSearchService.h"
#include "search/StrictSearch.h"
#include "web/http/WebJson.h"

namespace quorvel {

namespace {

// The JSON body of a search; a member of the wrong type makes the whole body unreadable.
struct SearchRequestBody {
  // query is preferred over q, and pageSize over limit; the handler takes the second name only
  // when the first is missing.
  std::optional<std::string> query;
  std::optional<std::string> q;
  std::optional<std::string> scope;
  std::optional<std::string> source;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> pageSize;
  std::optional<bool> includeSummaries;

  static SearchRequestBody fromJSON(const nlohmann::json& value) {
    SearchRequestBody body;
    body.query = strictjson::optionalText(value, "query");
    body.q = strictjson::optionalText(value, "q");
    body.scope = strictjson::optionalText(value, "scope");
    body.source = strictjson::optionalText(value, "source");
    body.limit = strictjson::optionalInteger(value, "limit");
    body.page = strictjson::optionalInteger(value, "page");
    body.pageSize = strictjson::optionalInteger(value, "pageSize");
    body.includeSummaries = optionalWebJSONBoolean(value, "includeSummaries");
    return body;
  }
};

// These names go into the answer's scope members. tags and full share "summary", so a name can't
// always be turned back into the exact scope.
std::string apiScopeName(SearchScope scope) {
  switch (scope) {
    case SearchScope::semantic:
      return "semantic";
    case SearchScope::titles:
      return "titles";
    case SearchScope::tags:
    case SearchScope::full:
      return "summary";
    case SearchScope::deep:
      return "content";
  }
  return "summary";
}

HTTPResponse searchError(std::string text, int status) {
  return HTTPResponse::json(WebServer::APIErrorResponse{std::move(text)}, status, {});
}

// Thrown inside the operation for a source that is not active; answered 400 with its text.
class SearchSourceNotActive : public std::runtime_error {
 public:
  SearchSourceNotActive() : std::runtime_error("Source is not active.") {}
};

// A cancelled wait may surface with asio's own code or with the standard one, so both are
// compared. Exceptions of other types give false and lead to the text fall-back.
bool searchWasCancelled(const std::exception& error) {
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  return system != nullptr && (system->code() == asio::error::operation_aborted ||
                               system->code() == std::make_error_code(std::errc::operation_canceled));
}

// Rounds up and reports at least one page. With 101 hits and 50 a page, (101 + 49) / 50 gives 3;
// with no hits, 49 / 50 gives 0, raised to 1. pageSize must be above zero.
std::int64_t searchTotalPages(std::int64_t total, std::int64_t pageSize) {
  return std::max<std::int64_t>(1, (total + pageSize - 1) / pageSize);
}

}  // namespace

// The request after defaults and limits were applied. The handler fills it, then the coroutines
// share it as const, each holding its own reference, so the search does not depend on the
// HTTPRequest.
struct WebServer::SearchInputs {
  std::string text;
  SearchScope scope = SearchScope::full;
  std::int64_t pageSize = 100;
  std::int64_t page = 1;
  std::optional<std::string> source;
  bool includeSummaries = false;
  std::string requestedScope;
  std::optional<std::string> autoRouteReason;
};

// Query, scope, page size, page and source are looked up in the URL first, then in the body. Input
// errors found here are answered before the database is touched; the search itself runs as one
// operation under the time limit.
asio::awaitable<HTTPResponse> WebServer::handleSearchAPI(const HTTPRequest& request) {
  const std::string method = asciiUppercased(request.method);
  if (method != "GET" && method != "POST") {
    co_return HTTPResponse::json(APIErrorResponse{"Method Not Allowed"}, 405, {{"Allow", "GET, POST"}});
  }
  std::optional<SearchRequestBody> body;
  // A body that can't be read is treated as no body: the search goes on with the URL's parameters
  // and is refused only if they hold no usable query.
  if (method == "POST" && !request.body.empty()) body = readWebJSONRecord<SearchRequestBody>(request.body);

  const auto url = [&request](std::string_view name) -> std::optional<std::string> {
    const auto found = request.query.find(std::string(name));
    if (found == request.query.end()) return std::nullopt;
    return found->second;
  };
  const auto header = [&request](std::string_view name) -> std::optional<std::string> {
    const auto found = request.headers.find(std::string(name));
    if (found == request.headers.end()) return std::nullopt;
    return found->second;
  };

  std::optional<std::string> rawText = url("q");
  // A q in the URL wins even when blank, so a blank one beside a filled body ends in "Query
  // required."
  if (!rawText && body) rawText = body->query ? body->query : body->q;
  const std::string text = trimWhitespaceAndNewlines(rawText.value_or(""));
  if (text.empty()) co_return searchError("Query required.", 400);
  if (characterCount(text) > static_cast<std::int64_t>(maxSearchQueryLength))
    co_return searchError(std::string(kSearchQueryTooLongMessage), 400);

  auto inputs = std::make_shared<SearchInputs>();
  inputs->text = text;
  std::optional<std::string> scopeText = url("scope");
  if (!scopeText && body) scopeText = body->scope;
  // An unknown or missing scope name is not an error; it means full.
  inputs->scope =
      searchScopeFromUserFacingRaw(scopeText ? std::optional<std::string_view>(*scopeText) : std::nullopt)
          .value_or(SearchScope::full);

  // The order is URL pageSize, URL limit, body pageSize, body limit. A URL number that does not
  // parse counts as missing, so pageSize=abc with limit=20 gives 20 before clamping.
  std::optional<std::int64_t> size;
  if (const auto value = url("pageSize")) size = parseQueryInteger(*value);
  if (!size) {
    if (const auto value = url("limit")) size = parseQueryInteger(*value);
  }
  if (!size && body) size = body->pageSize ? body->pageSize : body->limit;
  inputs->pageSize = clampedPageSize(size);
  std::optional<std::int64_t> page;
  if (const auto value = url("page")) page = parseQueryInteger(*value);
  if (!page && body) page = body->page;
  // Only the lower bound can be set here; the upper one needs the total, known after the search.
  inputs->page = std::max<std::int64_t>(page.value_or(1), 1);

  std::optional<std::string> source = url("source");
  if (!source && body) source = body->source;
  if (source) {
    std::string trimmed = trimWhitespaceAndNewlines(*source);
    // No source is set for blank text or "all", and the later code reads that as every active
    // source.
    if (!trimmed.empty() && trimmed != "all") inputs->source = std::move(trimmed);
  }
  inputs->includeSummaries = truthy(url("includeSummaries")) ||
                             (body && body->includeSummaries.value_or(false)) ||
                             truthy(header("x-zel-mcp-include-summaries"));
  // Both header values pass through safeMCPMetadataValue before they are repeated in the answer.
  // If that gives no requested scope, the scope in use is named instead.
  inputs->requestedScope =
      safeMCPMetadataValue(header("x-zel-mcp-requested-scope")).value_or(apiScopeName(inputs->scope));
  inputs->autoRouteReason = safeMCPMetadataValue(header("x-zel-mcp-auto-route-reason"));

  // Nothing of the search runs until its awaitable is driven under the time limit. The timeout has
  // its own handler ahead of the general ones, which would answer 400 instead of 504; an inactive
  // source reaches the client through the std::exception handler.
  try {
    auto operation = searchOperation(inputs);
    auto timed = withRequestTimeout(searchTimeoutSeconds, std::move(operation));
    co_return co_await std::move(timed);
  } catch (const WebRequestTimeoutError&) {
    co_return searchError("Search timed out.", 504);
  } catch (const std::exception& error) {
    co_return searchError(error.what(), 400);
  } catch (...) {
    co_return searchError("Search failed.", 400);
  }
}

// Scopes other than semantic go straight to text search, which reads the sources itself. A
// semantic search needs the namespaces up front, and falls back to text search over the same
// namespaces if the service fails or asks for it.
asio::awaitable<HTTPResponse> WebServer::searchOperation(std::shared_ptr<const SearchInputs> inputs) {
  if (inputs->scope != SearchScope::semantic) {
    auto searching = runTextSearch(inputs, std::nullopt, false, apiScopeName(inputs->scope), std::nullopt);
    co_return co_await std::move(searching);
  }

  SourcesDatabase& db = contentDatabase();
  auto reading =
      db.performRead([&db] { return db.sources().getActiveSourceNamespaces(false, std::nullopt); });
  const std::vector<std::string> active = co_await std::move(reading);
  std::vector<std::string> namespaces;
  if (inputs->source) {
    if (std::find(active.begin(), active.end(), *inputs->source) == active.end())
      throw SearchSourceNotActive();
    namespaces = {*inputs->source};
  } else {
    if (active.empty()) {
      // Having no active source is an empty result with status 200, whereas naming an inactive
      // source is an error.
      APITimelineResponse empty;
      empty.page = 1;
      empty.pageSize = inputs->pageSize;
      co_return HTTPResponse::json(empty, 200, {});
    }
    namespaces = active;
  }

  const SemanticSearchService& semantic = contentSources_.semanticSearch != nullptr
                                              ? *contentSources_.semanticSearch
                                              : SemanticSearchService::shared();
  SearchParser::Result parsed = SearchParser::parse(inputs->text);
  SearchQuery query{inputs->text, inputs->scope, SearchOptions::empty(), std::move(parsed.expression),
                    std::move(parsed.errors)};
  // The handlers only note the failure, since co_await is not allowed inside a catch block; the
  // text search starts after them.
  std::optional<std::string> failureCode;
  std::optional<SemanticSearchService::Outcome> outcome;
  try {
    auto searching = semantic.search(query, namespaces, db);
    outcome = co_await std::move(searching);
  } catch (const ChunkStore::EmbeddingSpaceMismatchError& error) {
    failureCode = "embedding_space_mismatch";
    LogWarning(std::string("Semantic search failed (") + error.what() + "); falling back to text search.",
               LogCategory::search);
    // Observers run on the main thread; the answer does not wait for them.
    platform::MainQueue& main =
        contentSources_.mainQueue != nullptr ? *contentSources_.mainQueue : platform::MainQueue::shared();
    platform::NotificationCenter* center = notificationCenter_;
    // The posted block may run after this coroutine has ended, so it copies the pointer and
    // captures neither this nor a local by reference.
    main.post([center] {
      (center != nullptr ? *center : platform::NotificationCenter::shared())
          .post(quorvelEmbeddingSpaceMismatchDetected);
    });
  } catch (const std::exception& error) {
    // A search cut off by its time limit ends here; it does not start a text search.
    if (searchWasCancelled(error)) throw;
    failureCode = "semantic_search_failed";
    LogWarning(std::string("Semantic search failed (") + error.what() + "); falling back to text search.",
               LogCategory::search);
  }
  if (failureCode) {
    // The fall-back searches the full scope and reports it as "summary", whatever requestedScope
    // says, so the client can see the change of scope.
    auto searching = runTextSearch(inputs, std::move(namespaces), true, "summary", failureCode);
    co_return co_await std::move(searching);
  }
  // outcome has a value here: each handler above either set failureCode, which led to a return, or
  // threw again.
  if (const auto* fallback = std::get_if<SemanticSearchService::TextFallback>(&*outcome)) {
    auto searching = runTextSearch(inputs, std::move(namespaces), true, "summary", fallback->fallbackReason);
    co_return co_await std::move(searching);
  }
  auto& result = std::get<SemanticSearchService::Result>(*outcome);
  const auto totalItems = static_cast<std::int64_t>(result.headers.size());
  const std::int64_t totalPages = searchTotalPages(totalItems, inputs->pageSize);
  // A page past the end becomes the last page: page 9 of 3 is answered as 3.
  const std::int64_t page = std::min(inputs->page, totalPages);
  // Ranks count from 1 over the whole result, not the page, so at 20 a page the first hit of page
  // 2 has rank 21. try_emplace keeps the best rank if an id occurs twice.
  std::unordered_map<std::int64_t, std::int64_t> ranks;
  for (std::size_t position = 0; position < result.headers.size(); ++position) {
    if (const auto id = result.headers[position].itemId)
      ranks.try_emplace(*id, static_cast<std::int64_t>(position) + 1);
  }
  // For 45 hits, page 3 at 20 a page: first is min(40, 45) = 40 and last is min(60, 45) = 45, so
  // five headers are copied. Clamping both keeps the iterators within the vector.
  const auto first =
      static_cast<std::size_t>(std::min<std::int64_t>((page - 1) * inputs->pageSize, totalItems));
  const auto last = static_cast<std::size_t>(std::min<std::int64_t>(first + inputs->pageSize, totalItems));
  std::vector<ItemHeader> pageHeaders(result.headers.begin() + static_cast<std::ptrdiff_t>(first),
                                      result.headers.begin() + static_cast<std::ptrdiff_t>(last));
  std::unordered_map<std::int64_t, double> scores;
  if (result.similarityScoresByItemId)
    scores.insert(result.similarityScoresByItemId->begin(), result.similarityScoresByItemId->end());

  APITimelineResponse answer;
  auto building = buildTimelineDays(std::move(pageHeaders), inputs->includeSummaries, std::move(scores),
                                    std::move(ranks));
  answer.days = co_await std::move(building);
  answer.page = page;
  answer.pageSize = inputs->pageSize;
  answer.totalItems = totalItems;
  answer.totalPages = totalPages;
  answer.requestedScope = inputs->requestedScope;
  answer.effectiveScope = "semantic";
  answer.autoRouteReason = inputs->autoRouteReason;
  answer.fallbackReason = result.fallbackReason;
  co_return HTTPResponse::json(answer, 200, {});
}

// Serves the plain text scopes and the semantic fall-backs. Without namespaces the active sources
// are read along with the page; toFullScope replaces the scope of the query; effectiveScope and
// fallbackReason are only passed on into the answer.
asio::awaitable<HTTPResponse> WebServer::runTextSearch(std::shared_ptr<const SearchInputs> inputs,
                                                       std::optional<std::vector<std::string>> namespaces,
                                                       bool toFullScope, std::string effectiveScope,
                                                       std::optional<std::string> fallbackReason) {
  SourcesDatabase& db = contentDatabase();
  SearchParser::Result parsed = SearchParser::parse(inputs->text);
  SearchQuery query{inputs->text, inputs->scope, SearchOptions::empty(), std::move(parsed.expression),
                    std::move(parsed.errors)};
  if (toFullScope) query = query.updatingScope(SearchScope::full);
  const std::string lang(rawValue(LanguageSettings::current(*defaults_)));

  // The facts of the page's items are read in the page's block, on the same snapshot.
  auto facts = std::make_shared<ItemStore::TimelineBulkInfoMap>();
  const bool includeSummaries = inputs->includeSummaries;
  // Holds facts by shared pointer and the flag by value, so the block refers to no local of this
  // coroutine; the server itself has to outlive the search.
  auto alsoRead = [this, facts, includeSummaries](SourcesDatabase& engine,
                                                  const std::vector<ItemHeader>& headers) {
    *facts = timelineFactsOf(engine, headers, includeSummaries);
  };
  // Given none, the sources are read on the page's snapshot, in its block.
  enum class SourcesRead { searched, sourceInactive, noActiveSource };
  // The reader can return only a list, and an empty list does not say why it is empty. This shared
  // flag carries the reason out to the checks after the search.
  auto sourcesRead = std::make_shared<SourcesRead>(SourcesRead::searched);
  StrictSearchNamespacesReader namespacesOf;
  if (namespaces) {
    namespacesOf = [given = std::move(*namespaces)](SourcesDatabase&) { return given; };
  } else {
    namespacesOf = [sourcesRead, source = inputs->source](SourcesDatabase& engine) {
      std::vector<std::string> active = engine.sources().getActiveSourceNamespaces(false, std::nullopt);
      if (source) {
        if (std::find(active.begin(), active.end(), *source) == active.end()) {
          *sourcesRead = SourcesRead::sourceInactive;
          // Nothing is thrown inside the read; the flag is checked after it, and the exception is
          // raised in the coroutine.
          return std::vector<std::string>{};
        }
        return std::vector<std::string>{*source};
      }
      if (active.empty()) *sourcesRead = SourcesRead::noActiveSource;
      return active;
    };
  }
  auto searching = searchItemsPageReadingNamespaces(db, query, std::move(namespacesOf), lang,
                                                    inputs->pageSize, inputs->page, std::move(alsoRead));
  StrictSearchPage found = co_await std::move(searching);
  // Both flags are checked before found is used, as its page and totals mean nothing when there
  // was no source to search.
  if (*sourcesRead == SourcesRead::sourceInactive) throw SearchSourceNotActive();
  if (*sourcesRead == SourcesRead::noActiveSource) {
    APITimelineResponse empty;
    empty.page = 1;
    empty.pageSize = inputs->pageSize;
    co_return HTTPResponse::json(empty, 200, {});
  }
  const std::int64_t totalItems = found.totalItems;
  const std::int64_t totalPages = searchTotalPages(totalItems, inputs->pageSize);
  const std::int64_t page = found.page;
  std::vector<ItemHeader> headers = std::move(found.headers);

  APITimelineResponse answer;
  // The two empty arguments stand for scores and ranks, which text search does not supply. The
  // facts can be moved out because the search that filled them has finished.
  auto building = buildTimelineDays(std::move(headers), inputs->includeSummaries, {}, {}, std::move(*facts));
  answer.days = co_await std::move(building);
  answer.page = page;
  answer.pageSize = inputs->pageSize;
  answer.totalItems = totalItems;
  answer.totalPages = totalPages;
  answer.requestedScope = inputs->requestedScope;
  answer.effectiveScope = std::move(effectiveScope);
  answer.autoRouteReason = inputs->autoRouteReason;
  answer.fallbackReason = std::move(fallbackReason);
  co_return HTTPResponse::json(answer, 200, {});
}

}  // namespace quorvel
