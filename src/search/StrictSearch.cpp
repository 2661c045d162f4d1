#include "search/StrictSearch.h"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/ReusableStatements.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/processing/PipelineProcessingState.h"
#include "database/search_index/SearchIndexStore.h"
#include "platform/Coroutines.h"
#include "search/SearchDates.h"

namespace quorvel {

namespace {

constexpr std::string_view kParseIssuesWarning = "Search query reported parse issues: ";
constexpr std::string_view kPrepareFailedError = "Failed preparing search query: ";
constexpr std::string_view kStepFailedError = "Failed running search query: ";

constexpr std::string_view kLiveItemPredicate = "(i.deleted IS NULL OR i.deleted = 0)";
constexpr std::string_view kStarredPredicate = "COALESCE(i.is_starred, 0) = 1";
constexpr std::string_view kYouTubePredicate =
    "(COALESCE(json_extract(i.metadata_json, '$.isYouTubeVideo'), "
    "json_extract(i.metadata_json, '$.source_metadata.isYouTubeVideo')) = 1)";
constexpr std::string_view kIndexMatchPredicate = "search_index MATCH ?";
constexpr std::string_view kFailedKindPredicate = "i.failure_kind = 1";
constexpr std::string_view kSearchIndexJoin = "JOIN search_index ON search_index.rowid = i.id";
constexpr std::string_view kIndexMatchItemsJoin =
    "CROSS JOIN items i NOT INDEXED ON i.id = search_index.rowid";
constexpr std::string_view kIdSetItemsJoin = "CROSS JOIN items i NOT INDEXED ON i.id = m.id";
// The ids the walk keeps, read newest id first as far as the walk needs them: an
// "IN (SELECT ...)" in the walked statement built a table of every match for each page instead.
constexpr std::string_view kMatchIdsStatement =
    "SELECT rowid FROM search_index WHERE search_index MATCH ? ORDER BY rowid DESC";
constexpr std::string_view kNewestFirstItems = "FROM items i INDEXED BY idx_items_modified";
// The walk reads about (offset + limit) * (items of the library) / matches entries of the date
// index; the sort reads and sorts every match, a table row each. With at least this many matches
// per row the page needs, the walk stays the cheaper unless the searched sources hold only a small
// part of a large library.
constexpr std::int64_t kWalkMatchesPerPageRow = 8;

std::string_view operatorText(DateComparisonOperator op) {
  switch (op) {
    case DateComparisonOperator::equal:
      return "=";
    case DateComparisonOperator::greater:
      return ">";
    case DateComparisonOperator::greaterOrEqual:
      return ">=";
    case DateComparisonOperator::less:
      return "<";
    case DateComparisonOperator::lessOrEqual:
      return "<=";
  }
  return "=";
}

std::string_view kindName(SearchParserError::Kind kind) {
  switch (kind) {
    case SearchParserError::Kind::unexpectedToken:
      return "unexpectedToken";
    case SearchParserError::Kind::invalidDate:
      return "invalidDate";
    case SearchParserError::Kind::unknownField:
      return "unknownField";
    case SearchParserError::Kind::unmatchedParenthesis:
      return "unmatchedParenthesis";
    case SearchParserError::Kind::emptyList:
      return "emptyList";
  }
  return "unexpectedToken";
}

// "[unknownField("is:bogus"), unmatchedParenthesis]".
std::string describe(const std::vector<SearchParserError>& errors) {
  std::string text = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += ", ";
    text += kindName(errors[i].kind);
    if (!errors[i].text.empty()) text += "(\"" + errors[i].text + "\")";
  }
  return text + "]";
}

// A text part that is a set of row ids stands where FTS5 could not express the query.
bool hasTextPart(const SearchSQLComponents& components) {
  return components.ftsClause.has_value() || components.idMatch.has_value();
}

SearchExpression plainTerm(const std::string& text) { return SearchExpression::term(SearchField::any, text); }

// Whether the tree holds a term with a value. A tree that still gives no text part then asks for
// nothing: each of its terms held nothing the index keeps (a lone "&"). Its whole text as one plain
// term would instead search for what is left of it, such as the keyword of "title:&".
bool holdsValuedTerm(const SearchExpression& expression) {
  switch (expression.kind()) {
    case SearchExpression::Kind::term:
      return !trimWhitespaceAndNewlines(std::get<SearchTerm>(expression.node()).value).empty();
    case SearchExpression::Kind::and_:
      for (const SearchExpression& member : std::get<SearchAnd>(expression.node()).members)
        if (holdsValuedTerm(member)) return true;
      return false;
    case SearchExpression::Kind::or_:
      for (const SearchExpression& member : std::get<SearchOr>(expression.node()).members)
        if (holdsValuedTerm(member)) return true;
      return false;
    case SearchExpression::Kind::not_:
      return holdsValuedTerm(std::get<SearchNot>(expression.node()).operand());
    case SearchExpression::Kind::day:
    case SearchExpression::Kind::date:
    case SearchExpression::Kind::flag:
    case SearchExpression::Kind::failure:
      return false;
  }
  return false;
}

std::string placeholders(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ",?";
  return text;
}

// Each line indented by four spaces, the column lines by eleven; an empty line stays empty.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string sql;
  for (const std::string& line : lines) {
    if (!sql.empty()) sql += "\n";
    if (!line.empty()) sql += "    " + line;
  }
  return sql;
}

std::string joinPredicates(const std::vector<std::string>& predicates) {
  std::string text;
  for (const std::string& predicate : predicates) {
    if (!text.empty()) text += " AND ";
    text += predicate;
  }
  return text;
}

void bindParameter(sqlite3_stmt* statement, int index, const SearchParameter& parameter) {
  // Binder results are not examined: a value that fails to bind leaves its placeholder NULL, which
  // matches nothing.
  if (const auto* integer = std::get_if<std::int64_t>(&parameter)) {
    sqlite3_bind_int64(statement, index, *integer);
  } else if (const auto* real = std::get_if<double>(&parameter)) {
    sqlite3_bind_double(statement, index, *real);
  } else {
    const std::string& text = std::get<std::string>(parameter);
    sqlite3_bind_text(statement, index, text.c_str(), -1, SQLITE_TRANSIENT);
  }
}

// The sources of the namespaces, as a read's statements name them; one lookup serves a count and
// the page after it.
NamespaceSourceIds searchedSources(SourcesDatabase& db, sqlite3* connection,
                                   const std::vector<std::string>& namespaces) {
  if (connection == nullptr) return {};
  return SearchIndexStore::resolveNamespaceSourceIds(namespaces, connection, &db.reusableStatements());
}

// The statement of the plan over the sources, prepared and bound on the connection; nothing when
// there is no source or preparation fails (logged for items).
struct PreparedSearch {
  ReusableStatements::Lease statement;
  std::map<std::int64_t, std::string> namespaceBySourceId;
  // The walked statement, without the match and the paging, which the reader applies.
  bool walked = false;
};

// The statement is kept prepared on the connection: the same search asked again (a list refreshed,
// a count after its items) skips preparing its full-text join.
std::optional<PreparedSearch> prepareSearch(SourcesDatabase& db, sqlite3* connection,
                                            const StrictSearchPlan& plan, const NamespaceSourceIds& resolved,
                                            StrictSearchKind kind, std::optional<std::int64_t> limit,
                                            std::optional<std::int64_t> offset,
                                            StrictSearchOrder order = StrictSearchOrder::sortMatches) {
  if (connection == nullptr || resolved.sourceIds.empty()) return std::nullopt;

  // Only a page of a known size is walked: the walk stops at its end.
  const bool walk = order == StrictSearchOrder::walkNewestFirst && kind == StrictSearchKind::items &&
                    limit.has_value() && strictSearchCanWalk(plan);
  SearchStatement assembled = assembleStrictSearchStatement(
      plan, resolved.sourceIds, kind, limit, offset,
      walk ? StrictSearchOrder::walkNewestFirst : StrictSearchOrder::sortMatches);
  PreparedSearch prepared{db.reusableStatements().take(connection, assembled.sql), {}, walk};
  if (!prepared.statement.ok() && walk) {
    // A library without the date index still answers, sorted.
    assembled = assembleStrictSearchStatement(plan, resolved.sourceIds, kind, limit, offset);
    prepared.statement = db.reusableStatements().take(connection, assembled.sql);
    prepared.walked = false;
  }
  if (!prepared.statement.ok()) {
    if (kind == StrictSearchKind::items) {
      if (const char* message = sqlite3_errmsg(connection); message != nullptr && *message != '\0')
        LogError(std::string(kPrepareFailedError) + message, LogCategory::database);
    }
    return std::nullopt;
  }
  for (std::size_t i = 0; i < assembled.parameters.size(); ++i)
    bindParameter(prepared.statement, static_cast<int>(i + 1), assembled.parameters[i]);
  for (const auto& [sourceNamespace, sourceId] : resolved.namespaceToSourceId)
    prepared.namespaceBySourceId.emplace(sourceId, sourceNamespace);
  return prepared;
}

std::vector<ItemHeader> readItems(SourcesDatabase& db, sqlite3* connection, const StrictSearchPlan& plan,
                                  const NamespaceSourceIds& sources, std::optional<std::int64_t> limit,
                                  std::optional<std::int64_t> offset,
                                  StrictSearchOrder order = StrictSearchOrder::sortMatches) {
  std::vector<ItemHeader> headers;
  std::optional<PreparedSearch> prepared =
      prepareSearch(db, connection, plan, sources, StrictSearchKind::items, limit, offset, order);
  if (!prepared) return headers;

  std::optional<std::string> failure;
  {
    const ConnectionHold hold(connection);
    const auto keep = [&](sqlite3_stmt* row) {
      ItemHeader header = ItemHeader::fromSearchRow(row);
      const auto found = prepared->namespaceBySourceId.find(sqlite3_column_int64(row, 5));
      if (found != prepared->namespaceBySourceId.end()) header.sourceNamespace = found->second;
      headers.push_back(std::move(header));
    };
    if (prepared->walked) {
      const std::int64_t size = std::max<std::int64_t>(*limit, 1);
      headers.reserve(static_cast<std::size_t>(std::min<std::int64_t>(size, 1024)));
      const SearchStatement matchIds = strictSearchMatchesStatement(plan);
      ReusableStatements::Lease matches = db.reusableStatements().take(connection, matchIds.sql);
      if (!matches.ok()) {
        failure = SourcesDatabase::sqliteMessage(connection);
      } else {
        for (std::size_t i = 0; i < matchIds.parameters.size(); ++i)
          bindParameter(matches, static_cast<int>(i + 1), matchIds.parameters[i]);
        const int code = stepWalkedPage(prepared->statement, matches, size, offset.value_or(0), keep);
        if (code != SQLITE_DONE && code != SQLITE_ROW) failure = SourcesDatabase::sqliteMessage(connection);
      }
    } else {
      int code = SQLITE_ROW;
      while ((code = prepared->statement.step()) == SQLITE_ROW) keep(prepared->statement);
      if (code != SQLITE_DONE) failure = SourcesDatabase::sqliteMessage(connection);
    }
  }
  // A statement that fails while it runs would otherwise look like a search without matches. The
  // line is written once the connection is free again.
  if (failure) LogError(std::string(kStepFailedError) + *failure, LogCategory::database);
  return headers;
}

std::int64_t readCount(SourcesDatabase& db, sqlite3* connection, const StrictSearchPlan& plan,
                       const NamespaceSourceIds& sources) {
  std::optional<PreparedSearch> prepared =
      prepareSearch(db, connection, plan, sources, StrictSearchKind::count, std::nullopt, std::nullopt);
  if (!prepared) return 0;
  // The statement with its values bound is what the count depends on, besides the database.
  std::optional<DatabaseReading> before;
  if (char* expanded = sqlite3_expanded_sql(prepared->statement)) {
    before = readDatabaseReading(db, connection, expanded);
    sqlite3_free(expanded);
    if (auto unchanged = db.searchIndex().searchCounts().valueIfUnchanged(*before)) return *unchanged;
  }
  if (prepared->statement.step() != SQLITE_ROW) return 0;
  const std::int64_t count = sqlite3_column_int64(prepared->statement, 0);
  if (before) db.searchIndex().searchCounts().record(std::move(*before), count);
  return count;
}

// Runs read once on the user-interface read queue after the start-up, with that queue's read
// connection (or the write connection, held for the read, while the read connection is not open;
// nullptr when neither is). The engine gives no weak handle; its destructor drains the read queue
// first, so the read never runs on a destroyed engine.
template <class T>
asio::awaitable<T> readOnUserInterfaceQueue(SourcesDatabase& db, std::function<T(sqlite3*)> read) {
  auto pending = db.performRead([read = std::move(read)](SourcesDatabase& engine) {
    T value{};
    engine.withReadConnection([&](sqlite3* connection) { value = read(connection); });
    return value;
  });
  co_return co_await std::move(pending);
}

// The waits both operations make before planning; the content index only in the deep scope. An
// index an earlier check already found ready (and nothing has changed since) is not checked again
// on the write queue, so a search does not wait behind the writes queued there.
asio::awaitable<void> awaitIndexes(SourcesDatabase& db, SearchScope scope, const std::string& language) {
  // Once started, waiting would only cost a hop between threads.
  if (!db.hasStartupEnded()) co_await db.waitForStartupReady();
  if (!db.searchIndex().isSearchIndexKnownReady(language)) {
    auto searchIndexReady = db.searchIndex().ensureSearchIndexReady(language);
    co_await std::move(searchIndexReady);
  }
  if (scope == SearchScope::deep && !db.searchIndex().isContentIndexKnownReady()) {
    auto contentIndexReady = db.searchIndex().ensureContentIndexReady();
    co_await std::move(contentIndexReady);
  }
}

// The user's calendar is made only when a day shortcut needs it.
std::optional<StrictSearchPlan> planOnCallingTask(SourcesDatabase& db, const SearchQuery& query,
                                                  StrictSearchKind kind) {
  return planStrictSearch(query, kind, db.clock(), nullptr);
}

}  // namespace

std::int64_t failureStageRaw(SearchFailureStage stage) {
  switch (stage) {
    case SearchFailureStage::ocr:
      return -1;
    case SearchFailureStage::embeddings:
      return rawValue(PipelineProcessingState::pending);
    case SearchFailureStage::summaries:
      return rawValue(PipelineProcessingState::embeddingsComplete);
    case SearchFailureStage::titles:
      return rawValue(PipelineProcessingState::summaryComplete);
    case SearchFailureStage::tags:
      return rawValue(PipelineProcessingState::titleComplete);
  }
  return -1;
}

std::optional<StrictSearchPlan> planStrictSearch(const SearchQuery& query, StrictSearchKind kind,
                                                 const platform::Clock& clock,
                                                 const icu::Calendar& calendar) {
  return planStrictSearch(query, kind, clock, &calendar);
}

namespace {

// What planning found, before anything is logged.
struct StrictSearchPlanning {
  std::optional<StrictSearchPlan> plan;
  // The parse issues of the query and of its tree, in that order of discovery.
  std::vector<SearchParserError> issues;
  // The query has text, but nothing of it can go into a statement.
  bool nothingExecutable = false;
};

StrictSearchPlanning planQuietly(const SearchQuery& query, const platform::Clock& clock,
                                 const icu::Calendar* calendar) {
  StrictSearchPlanning planning;
  const std::string text = query.normalizedText();
  StrictSearchPlan plan;
  plan.scope = query.scope;

  plan.components = SearchSQLBuilder(query.scope, query.parsed, clock, calendar).build();
  planning.issues = plan.components.errors;
  planning.issues.insert(planning.issues.end(), query.errors.begin(), query.errors.end());

  // Without a text part, a tree of terms asks for nothing: the fallback does not stand in for it.
  const bool termsGiven = query.parsed && holdsValuedTerm(*query.parsed);
  if (query.scope == SearchScope::deep) {
    plan.deepMatch = DeepSearchSQLBuilder(query.parsed).build();
    if (!plan.deepMatch && !hasTextPart(plan.components) && !plan.components.hasFilters() && !text.empty() &&
        !termsGiven)
      plan.deepMatch = DeepSearchSQLBuilder(plainTerm(text)).build();
  }

  if (!hasTextPart(plan.components) && !plan.components.hasFilters()) {
    if (text.empty()) return planning;
    // The fallback's own refusals are neither merged nor logged.
    if (!termsGiven)
      plan.components = SearchSQLBuilder(query.scope, plainTerm(text), clock, calendar).build();
  }

  const SearchSQLComponents& components = plan.components;
  const bool executable = hasTextPart(components) || plan.deepMatch || !components.datePredicates.empty() ||
                          components.requireStarred || components.requireYouTube ||
                          !components.failureStages.empty();
  if (!executable) {
    planning.nothingExecutable = !text.empty();
    return planning;
  }
  planning.plan = std::move(plan);
  return planning;
}

// The problem as the search field says it.
std::string searchIssueText(const SearchParserError& issue) {
  switch (issue.kind) {
    case SearchParserError::Kind::unexpectedToken:
      return issue.text.empty() ? std::string(kSearchQuerySyntaxMessage) : issue.text;
    case SearchParserError::Kind::invalidDate:
      return "Invalid date: " + issue.text;
    case SearchParserError::Kind::unknownField:
      return "Unknown filter: " + issue.text;
    case SearchParserError::Kind::unmatchedParenthesis:
      return "Unmatched parenthesis";
    case SearchParserError::Kind::emptyList:
      return "Empty list";
  }
  return std::string(kSearchQuerySyntaxMessage);
}

}  // namespace

std::optional<StrictSearchPlan> planStrictSearch(const SearchQuery& query, StrictSearchKind kind,
                                                 const platform::Clock& clock,
                                                 const icu::Calendar* calendar) {
  StrictSearchPlanning planning = planQuietly(query, clock, calendar);
  if (!planning.issues.empty())
    LogWarning(std::string(kParseIssuesWarning) + describe(planning.issues), LogCategory::search);
  if (planning.nothingExecutable) {
    const std::string text = query.normalizedText();
    LogWarning(kind == StrictSearchKind::items
                   ? "Search query '" + text + "' produced no executable predicates; returning no results."
                   : "Count query '" + text + "' produced no executable predicates; returning 0.",
               LogCategory::search);
  }
  return std::move(planning.plan);
}

std::optional<std::string> strictSearchNotice(const SearchQuery& query, const platform::Clock& clock) {
  const StrictSearchPlanning planning = planQuietly(query, clock, nullptr);
  if (!planning.issues.empty()) return searchIssueText(planning.issues.front());
  if (planning.nothingExecutable) return std::string(kSearchQueryNothingToSearchMessage);
  return std::nullopt;
}

bool strictSearchCanWalk(const StrictSearchPlan& plan) {
  return plan.scope != SearchScope::deep && !plan.components.idMatch && plan.components.ftsClause.has_value();
}

SearchStatement strictSearchMatchesStatement(const StrictSearchPlan& plan) {
  SearchStatement statement{std::string(kMatchIdsStatement), {}};
  if (plan.components.ftsClause) statement.parameters.emplace_back(*plan.components.ftsClause);
  return statement;
}

int stepWalkedPage(sqlite3_stmt* walked, sqlite3_stmt* matches, std::int64_t limit, std::int64_t offset,
                   const std::function<void(sqlite3_stmt*)>& keep) {
  // The matches read so far, descending; every match above the last one read is in it.
  std::vector<std::int64_t> read;
  int matchesCode = SQLITE_ROW;
  const auto listed = [&](std::int64_t id) {
    while (matchesCode == SQLITE_ROW && (read.empty() || read.back() > id)) {
      matchesCode = sqlite3_step(matches);
      if (matchesCode == SQLITE_ROW) read.push_back(sqlite3_column_int64(matches, 0));
    }
    return std::binary_search(read.begin(), read.end(), id, std::greater<>());
  };
  std::int64_t toSkip = std::max<std::int64_t>(offset, 0);
  std::int64_t toKeep = std::max<std::int64_t>(limit, 1);
  int code = SQLITE_ROW;
  while ((code = sqlite3_step(walked)) == SQLITE_ROW) {
    const bool kept = listed(sqlite3_column_int64(walked, 0));
    if (matchesCode != SQLITE_ROW && matchesCode != SQLITE_DONE) return matchesCode;
    if (!kept) continue;
    if (toSkip > 0) {
      --toSkip;
      continue;
    }
    keep(walked);
    if (--toKeep == 0) break;
  }
  return code;
}

bool strictSearchWalkPays(std::int64_t count, std::int64_t limit, std::int64_t offset) {
  if (count <= 0 || limit <= 0 || offset < 0) return false;
  const std::int64_t rows = offset + limit;
  return rows <= count / kWalkMatchesPerPageRow;
}

SearchStatement assembleStrictSearchStatement(const StrictSearchPlan& plan,
                                              const std::vector<std::int64_t>& sourceIds,
                                              StrictSearchKind kind, std::optional<std::int64_t> limit,
                                              std::optional<std::int64_t> offset, StrictSearchOrder order) {
  const SearchSQLComponents& components = plan.components;
  const bool deep = plan.scope == SearchScope::deep;
  const bool walk = order == StrictSearchOrder::walkNewestFirst && kind == StrictSearchKind::items &&
                    strictSearchCanWalk(plan);
  SearchStatement statement;
  std::vector<std::string> predicates;

  // A statement with a text part is driven by it: the ids the match lists are the outer loop (a
  // CROSS JOIN keeps SQLite from reordering the join) and each reaches its item by row id (NOT
  // INDEXED leaves no other way in), so the cost follows the hits. One source often holds the whole
  // library; left to choose, the planner took (without statistics, with those of a smaller library,
  // or for a set of row ids it cannot size) a walk over every item of the searched sources, or
  // through the date index, that tests each against the match: the cost of the library instead.
  const DeepSearchSQLMatch* idSet = nullptr;
  if (deep && plan.deepMatch) {
    idSet = &*plan.deepMatch;
  } else if (components.idMatch) {
    idSet = &*components.idMatch;
  }
  const bool indexMatch = idSet == nullptr && components.ftsClause && !walk;
  std::vector<std::string> from;
  if (idSet != nullptr) {
    from = {"FROM (" + idSet->sql + ") m", std::string(kIdSetItemsJoin)};
    for (const std::string& parameter : idSet->parameters) statement.parameters.emplace_back(parameter);
    // Outside the deep scope only items with a row in search_index can be found.
    if (!deep) from.emplace_back(kSearchIndexJoin);
  } else if (indexMatch && !deep) {
    from = {"FROM search_index", std::string(kIndexMatchItemsJoin)};
  } else if (walk) {
    from = {std::string(kNewestFirstItems), std::string()};
  } else {
    // Outside the deep scope the join stays even without a match predicate: only items with a row
    // in search_index can be found there.
    from = {"FROM items i", deep ? std::string() : std::string(kSearchIndexJoin)};
  }

  // One list over every searched source: the statement filters, orders, pages and counts them
  // together, and the list holds one id per searched namespace.
  predicates.push_back("i.source_id IN (" + placeholders(sourceIds.size()) + ")");
  for (std::int64_t sourceId : sourceIds) statement.parameters.emplace_back(sourceId);
  predicates.emplace_back(kLiveItemPredicate);
  if (components.requireStarred) predicates.emplace_back(kStarredPredicate);
  if (components.requireYouTube) predicates.emplace_back(kYouTubePredicate);
  if (indexMatch) {
    predicates.emplace_back(kIndexMatchPredicate);
    statement.parameters.emplace_back(*components.ftsClause);
  }

  for (const DatePredicate& date : components.datePredicates) {
    predicates.push_back("i.modified_at " + std::string(operatorText(date.op)) + " ?");
    statement.parameters.emplace_back(date.value);
  }
  if (!components.failureStages.empty()) {
    predicates.push_back("i.failed_at_stage IN (" + placeholders(components.failureStages.size()) + ")");
    for (SearchFailureStage stage : components.failureStages)
      statement.parameters.emplace_back(failureStageRaw(stage));
    predicates.emplace_back(kFailedKindPredicate);
  }

  const std::string where = "WHERE " + joinPredicates(predicates);
  const auto lines = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), from.begin(), from.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return joinLines(head);
  };

  if (kind == StrictSearchKind::count) {
    statement.sql = lines({"SELECT COUNT(*)"}, {where});
    return statement;
  }

  std::string paging;
  if (limit && !walk) {
    paging = offset ? "LIMIT ? OFFSET ?" : "LIMIT ?";
    statement.parameters.emplace_back(std::max<std::int64_t>(*limit, 1));
    if (offset) statement.parameters.emplace_back(std::max<std::int64_t>(*offset, 0));
  }
  // Equal dates go by row id, the order the date index holds them in: the walk and the sort give the
  // same pages whichever index the sort's plan reads, so paging across the two never repeats or
  // skips an item.
  statement.sql =
      lines({"SELECT i.id,", "       i.display_name AS filepath,", "       COALESCE(i.title, '') AS title,",
             "       i.modified_at,", "       i.word_count,", "       i.source_id"},
            {where, "ORDER BY i.modified_at DESC, i.id", paging});
  return statement;
}

asio::awaitable<std::vector<ItemHeader>> searchItems(SourcesDatabase& db, SearchQuery query,
                                                     std::vector<std::string> namespaces,
                                                     std::string language, std::optional<std::int64_t> limit,
                                                     std::optional<std::int64_t> offset) {
  if (namespaces.empty()) co_return std::vector<ItemHeader>{};
  co_await awaitIndexes(db, query.scope, language);

  std::optional<StrictSearchPlan> plan = planOnCallingTask(db, query, StrictSearchKind::items);
  if (!plan) co_return std::vector<ItemHeader>{};

  std::function<std::vector<ItemHeader>(sqlite3*)> read =
      [&db, plan = std::move(*plan), namespaces = std::move(namespaces), limit, offset](sqlite3* connection) {
        return readItems(db, connection, plan, searchedSources(db, connection, namespaces), limit, offset);
      };
  // Named first: a temporary with a destructor inside co_await is destroyed twice by g++ 12.
  auto pending = readOnUserInterfaceQueue(db, std::move(read));
  co_return co_await std::move(pending);
}

asio::awaitable<std::int64_t> countSearchItems(SourcesDatabase& db, SearchQuery query,
                                               std::vector<std::string> namespaces, std::string language) {
  if (namespaces.empty()) co_return 0;
  co_await awaitIndexes(db, query.scope, language);

  std::optional<StrictSearchPlan> plan = planOnCallingTask(db, query, StrictSearchKind::count);
  if (!plan) co_return 0;

  std::function<std::int64_t(sqlite3*)> read = [&db, plan = std::move(*plan),
                                                namespaces = std::move(namespaces)](sqlite3* connection) {
    return readCount(db, connection, plan, searchedSources(db, connection, namespaces));
  };
  auto pending = readOnUserInterfaceQueue(db, std::move(read));
  co_return co_await std::move(pending);
}

asio::awaitable<StrictSearchPage> searchItemsPage(
    SourcesDatabase& db, SearchQuery query, std::vector<std::string> namespaces, std::string language,
    std::int64_t pageSize, std::int64_t requestedPage,
    std::function<void(SourcesDatabase&, const std::vector<ItemHeader>&)> alsoRead) {
  if (namespaces.empty()) co_return StrictSearchPage{};
  StrictSearchNamespacesReader given = [namespaces = std::move(namespaces)](SourcesDatabase&) {
    return namespaces;
  };
  auto pending = searchItemsPageReadingNamespaces(db, std::move(query), std::move(given), std::move(language),
                                                  pageSize, requestedPage, std::move(alsoRead));
  co_return co_await std::move(pending);
}

asio::awaitable<StrictSearchPage> searchItemsPageReadingNamespaces(
    SourcesDatabase& db, SearchQuery query, StrictSearchNamespacesReader namespacesOf, std::string language,
    std::int64_t pageSize, std::int64_t requestedPage,
    std::function<void(SourcesDatabase&, const std::vector<ItemHeader>&)> alsoRead) {
  co_await awaitIndexes(db, query.scope, language);

  // Planned as the two operations plan, in their order, so the same lines are logged.
  std::optional<StrictSearchPlan> countPlan = planOnCallingTask(db, query, StrictSearchKind::count);
  std::optional<StrictSearchPlan> itemsPlan = planOnCallingTask(db, query, StrictSearchKind::items);
  const std::int64_t size = std::max<std::int64_t>(pageSize, 1);
  auto block = [&db, countPlan = std::move(countPlan), itemsPlan = std::move(itemsPlan),
                namespacesOf = std::move(namespacesOf), size, requestedPage,
                alsoRead = std::move(alsoRead)](SourcesDatabase& engine) {
    StrictSearchPage found;
    engine.withReadTransaction([&] {
      const std::vector<std::string> namespaces = namespacesOf(engine);
      if (namespaces.empty()) return;
      engine.withReadConnection([&](sqlite3* connection) {
        const NamespaceSourceIds sources =
            countPlan || itemsPlan ? searchedSources(db, connection, namespaces) : NamespaceSourceIds{};
        if (countPlan) found.totalItems = readCount(db, connection, *countPlan, sources);
        const std::int64_t lastPage = std::max<std::int64_t>(1, (found.totalItems + size - 1) / size);
        found.page = std::clamp<std::int64_t>(requestedPage, 1, lastPage);
        const std::int64_t offset = (found.page - 1) * size;
        // The count, read first, tells which way reads the page sooner.
        const StrictSearchOrder order = strictSearchWalkPays(found.totalItems, size, offset)
                                            ? StrictSearchOrder::walkNewestFirst
                                            : StrictSearchOrder::sortMatches;
        if (itemsPlan) found.headers = readItems(db, connection, *itemsPlan, sources, size, offset, order);
      });
      if (alsoRead && countPlan) alsoRead(engine, found.headers);
    });
    return found;
  };
  // Named first: a temporary with a destructor inside co_await is destroyed twice by g++ 12.
  auto pending = db.performRead(std::move(block));
  co_return co_await std::move(pending);
}

}  // namespace quorvel
