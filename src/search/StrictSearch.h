// The strict search: a parsed query run against the full-text rows of the items of some sources,
// giving the matching item headers newest first, or their number. Every returned item satisfies
// all executable predicates of the query exactly; fuzzy and semantic passes are separate. The
// search controller and the web API's search endpoint call the two coroutines.
#pragma once

#include <unicode/calendar.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/ItemHeader.h"
#include "platform/Clock.h"
#include "search/SearchQuery.h"
#include "search/SearchSQLBuilder.h"

struct sqlite3_stmt;

namespace quorvel {

class SourcesDatabase;

// The page of matching headers, newest first. Never throws: a blank namespace list, namespaces
// without a source row, a query with nothing executable or a failed statement give an empty list.
// The language is the one the title, tag and summary index must be built for. A limit below 1
// counts as 1, a negative offset as 0, and an offset without a limit is ignored.
asio::awaitable<std::vector<ItemHeader>> searchItems(SourcesDatabase& db, SearchQuery query,
                                                     std::vector<std::string> namespaces,
                                                     std::string language, std::optional<std::int64_t> limit,
                                                     std::optional<std::int64_t> offset);

// The number of items searchItems finds without a limit; 0 on every failure.
asio::awaitable<std::int64_t> countSearchItems(SourcesDatabase& db, SearchQuery query,
                                               std::vector<std::string> namespaces, std::string language);

// The number of items searchItems finds and one page of them (pages of pageSize from 1, the
// requested one lowered to the last there is), read in one block and one read transaction, so the
// count and the page come from the same snapshot; alsoRead, when given, runs in that block after
// the page with its headers (for what the caller shows of them). Never throws; fails as the two
// above do, and alsoRead does not run when nothing could be read.
struct StrictSearchPage {
  std::int64_t totalItems = 0;
  std::int64_t page = 1;
  std::vector<ItemHeader> headers;
};
asio::awaitable<StrictSearchPage> searchItemsPage(
    SourcesDatabase& db, SearchQuery query, std::vector<std::string> namespaces, std::string language,
    std::int64_t pageSize, std::int64_t requestedPage,
    std::function<void(SourcesDatabase&, const std::vector<ItemHeader>&)> alsoRead = {});
// The same with the namespaces read in that block too, on its snapshot (a hop to a reader fewer
// than reading them first): namespacesOf gives them, and none gives the empty page without reading.
// The indexes are awaited and the query planned before the block, as above.
using StrictSearchNamespacesReader = std::function<std::vector<std::string>(SourcesDatabase&)>;
asio::awaitable<StrictSearchPage> searchItemsPageReadingNamespaces(
    SourcesDatabase& db, SearchQuery query, StrictSearchNamespacesReader namespacesOf, std::string language,
    std::int64_t pageSize, std::int64_t requestedPage,
    std::function<void(SourcesDatabase&, const std::vector<ItemHeader>&)> alsoRead = {});

// ---- The two steps both operations share, pure and usable on their own ---------------------------

enum class StrictSearchKind { items, count };

// What planning leaves of a query: the filters and text part to put into the statement.
struct StrictSearchPlan {
  SearchScope scope = SearchScope::full;
  SearchSQLComponents components;
  // Only in the deep scope; replaces the text part there.
  std::optional<DeepSearchSQLMatch> deepMatch;
};

// Builds the components and the deep match, logs the parse issues, falls back to the whole text as
// one plain term when nothing else is left, and logs a query with nothing executable. Nothing
// means the search answers with no results without reading. Day shortcuts read the present from
// clock and their days from calendar.
std::optional<StrictSearchPlan> planStrictSearch(const SearchQuery& query, StrictSearchKind kind,
                                                 const platform::Clock& clock, const icu::Calendar& calendar);
// The same with the user's current calendar, made by the builder on the first day shortcut when
// calendar is null.
std::optional<StrictSearchPlan> planStrictSearch(const SearchQuery& query, StrictSearchKind kind,
                                                 const platform::Clock& clock, const icu::Calendar* calendar);

// Why the search cannot run the query as typed, in the search field's words: the first problem the
// parser or the builders met (such as "Expected value after title:"; what is left of the query is
// still searched), else kSearchQueryNothingToSearchMessage for text with nothing a search can look
// for (lone punctuation or symbols, which it finds nothing for). Nothing for a query read whole, or
// without text. Logs nothing; the calendar is the user's, made only for a day shortcut.
std::optional<std::string> strictSearchNotice(const SearchQuery& query, const platform::Clock& clock);

// One bound value: source ids, failure codes and paging as 64-bit integers, dates as doubles and
// full-text texts as text.
using SearchParameter = std::variant<std::int64_t, double, std::string>;

struct SearchStatement {
  std::string sql;
  // For placeholders 1 to n, in order; the paging values (raised to their floors) come last.
  std::vector<SearchParameter> parameters;

  bool operator==(const SearchStatement&) const = default;
};

// How an items statement reaches its page. sortMatches reads every match and sorts them;
// walkNewestFirst walks the items newest first through their date index and keeps the ones whose id
// the full-text match lists, stopping at the end of the page: far fewer rows read and nothing sorted
// when the page lies among the first of many matches, far more when the matches are few. Both give
// the same rows in the same order (equal dates in row id order). The walk applies only to a
// full-text match outside the deep scope; any other plan is sorted.
enum class StrictSearchOrder { sortMatches, walkNewestFirst };

// The one statement of a search over the items of the sources given (not empty): the namespace
// filter, the filters and text part of the plan, the join on search_index outside the deep scope
// and, for items, the order and the paging. A text part drives it: the ids it lists (the match of
// search_index, or the set of row ids) are the outer loop, each reaching its item by row id, so its
// cost follows the hits whatever statistics the planner has. A walked statement holds every filter
// but the full-text match, and no paging: the walk keeps the rows the match lists (stepWalkedPage,
// with strictSearchMatchesStatement), so no statement builds a table of every match.
SearchStatement assembleStrictSearchStatement(const StrictSearchPlan& plan,
                                              const std::vector<std::int64_t>& sourceIds,
                                              StrictSearchKind kind, std::optional<std::int64_t> limit,
                                              std::optional<std::int64_t> offset,
                                              StrictSearchOrder order = StrictSearchOrder::sortMatches);
// Whether the items of the plan are walked when asked to be (a full-text match outside the deep
// scope).
bool strictSearchCanWalk(const StrictSearchPlan& plan);
// The ids of the rows of search_index the plan's full-text match lists, newest id first; for a plan
// that can walk.
SearchStatement strictSearchMatchesStatement(const StrictSearchPlan& plan);
// Steps the walked statement (prepared and bound) and calls keep on each of its rows whose id (the
// first column) the matches statement (prepared and bound) lists, after skipping the first offset
// such rows, until limit rows were kept (a limit below 1 counts as 1, a negative offset as 0). The
// matches are read, newest id first, only as far down as the walked ids need: when the newest items
// are the ones added last, a page reads the top of the match list, not all of it. Returns the last
// step's code: SQLITE_ROW when the page filled up, else SQLITE_DONE or the error of either statement.
int stepWalkedPage(sqlite3_stmt* walked, sqlite3_stmt* matches, std::int64_t limit, std::int64_t offset,
                   const std::function<void(sqlite3_stmt*)>& keep);

// Whether a page of limit rows after offset among count matches is read sooner by the walk.
bool strictSearchWalkPays(std::int64_t count, std::int64_t limit, std::int64_t offset);

// The value items.failed_at_stage holds for an item that failed at that stage: the processing
// state the stage starts from, or -1 for OCR, which is no pipeline stage.
std::int64_t failureStageRaw(SearchFailureStage stage);

}  // namespace quorvel
