// Cost of the strict full-text search (the search controller's strict pass: searchItems without
// limit or offset) over a library of 20,000 and of 100,000 items in one source beside a small second
// one, in the deep and the full scope, against SQLite's own limit on the same database in the same
// run: one prepared statement that joins the full-text match to the items and sorts by date
// ("SELECT ... FROM search_index JOIN items ... WHERE search_index MATCH ? ORDER BY ...", and in the
// deep scope the union of the two indexes' matches joined so), bound with the very match texts the
// search plans, reading the same columns. Twenty typical queries (single words of every frequency,
// two words, phrases), each run in turn on both sides, which must return the same items in the same
// order; first without the planner's statistics, then after ANALYZE. Prints the median per query,
// p50 and p95 over the queries on both sides, their ratios and the peak resident size: the search's
// cost follows its hits, not the size of the library.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "BenchDatabase.h"
#include "BenchDirectRows.h"
#include "BenchProcess.h"
#include "core/time/CurrentCalendar.h"
#include "database/EngineInternals.h"
#include "database/ItemHeader.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/search_index/SearchIndexStore.h"
#include "platform/Clock.h"
#include "search/SearchQuery.h"
#include "search/StrictSearch.h"
#include "support/AwaitResult.h"
#include "support/ParsedSearchQuery.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;
using Ids = std::vector<std::int64_t>;
using testing_support::parsedSearchQuery;

// Words ranked by frequency (Zipf, exponent 1) over a vocabulary as large as a real library's: the
// first real words, then made-up ones, so that the queries below find from every item down to a
// few thousandths of them.
class Vocabulary {
 public:
  Vocabulary() {
    words_ = {"file",    "system",  "network", "report", "notes",   "meeting", "budget",  "draft",
              "review",  "project", "update",  "garden", "letters", "archive", "harbour", "ledger",
              "river",   "socket",  "process", "memory", "signal",  "device",  "kernel",  "thread",
              "library", "screen",  "window",  "button", "format",  "option",  "manual",  "command",
              "user",    "group",   "access",  "mode",   "value",   "table",   "record",  "entry"};
    const std::vector<std::string> syllables = {"ka", "lo", "mi", "ren", "tu",  "sa",  "vel", "dor",
                                                "pi", "ne", "ro", "zu",  "qua", "ter", "bi",  "mon"};
    std::unordered_set<std::string> seen(words_.begin(), words_.end());
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> pick(0, syllables.size() - 1);
    std::uniform_int_distribution<int> length(3, 5);
    while (words_.size() < kWordCount) {
      std::string word;
      for (int i = length(random); i > 0; --i) word += syllables[pick(random)];
      if (seen.insert(word).second) words_.push_back(std::move(word));
    }
    std::vector<double> weights;
    for (std::size_t rank = 1; rank <= kWordCount; ++rank) weights.push_back(1.0 / static_cast<double>(rank));
    zipf_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }

  const std::string& word(std::size_t rank) const { return words_[rank - 1]; }
  const std::string& draw(std::mt19937& random) { return words_[zipf_(random)]; }

 private:
  static constexpr std::size_t kWordCount = 50'000;
  std::vector<std::string> words_;
  std::discrete_distribution<std::size_t> zipf_;
};

// A library shaped like one big folder: one source of itemCount items and a second,
// small one, written straight into the tables (the ingestion road is measured elsewhere). Each item
// has a title of 3 to 8 words, a summary-like row text of 20 to 40 and a content of 60 to 120, with
// a few planted phrases; item n is modified n minutes after a fixed day so the newest-first order is
// total. The small source's words are its own, so no query finds its items and both sides of a
// comparison answer the same rows. The content index is filled by the program itself, as at the
// first deep search.
class SearchCorpus {
 public:
  explicit SearchCorpus(int itemCount) : itemCount_(itemCount) {
    SourcesDatabase& database = bench_.database();
    const std::int64_t sourceId = bench_.identity().sourceId;
    const SourceIdentity second = bench_.addSource("folder", "inbox", "Inbox");
    bench::writeInOneTransaction(bench_, [&](sqlite3* handle) {
      Statement item(handle,
                     "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, "
                     "word_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
      Statement row(handle,
                    "INSERT INTO search_index(rowid, item_id, title, ai_title, tags, summary) VALUES (?, ?, "
                    "?, '', ?, ?)");
      if (!item.ok() || !row.ok()) throw std::runtime_error(sqlite3_errmsg(handle));
      std::mt19937 random(20240601);
      std::uniform_int_distribution<int> titleLength(3, 8);
      std::uniform_int_distribution<int> summaryLength(20, 40);
      std::uniform_int_distribution<int> contentLength(60, 120);
      std::uniform_int_distribution<int> perMille(0, 999);
      const auto insert = [&](int n, std::int64_t source, const std::string& title, const std::string& tags,
                              const std::string& summary, const std::string& content) {
        const std::string path = "note" + std::to_string(n) + ".md";
        sqlite3_reset(item);
        sqlite3_bind_int64(item, 1, n);
        sqlite3_bind_int64(item, 2, source);
        sqlite3_bind_text(item, 3, ("bench:" + std::to_string(n)).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(item, 4, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(item, 5, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(item, 6, content.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(item, 7, 1.7e9 + 60.0 * n);
        sqlite3_bind_int64(item, 8, 100);
        if (sqlite3_step(item) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(handle));
        sqlite3_reset(row);
        sqlite3_bind_int64(row, 1, n);
        sqlite3_bind_int64(row, 2, n);
        sqlite3_bind_text(row, 3, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(row, 4, tags.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(row, 5, summary.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(row) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(handle));
      };
      for (int n = 1; n <= itemCount; ++n) {
        const std::string title = words(titleLength(random), random);
        std::string summary = words(summaryLength(random), random);
        if (perMille(random) < 3) summary += " network interface";
        if (perMille(random) < 20) summary += " quarterly report";
        if (perMille(random) < 100) summary += " file system";
        std::string content = words(contentLength(random), random);
        if (perMille(random) < 8) content += " socket process";
        const std::string tags = vocabulary_.draw(random) + " " + vocabulary_.draw(random);
        insert(n, sourceId, title, tags, summary, content);
      }
      for (int k = 1; k <= kSecondSourceItems; ++k) {
        const std::string own = "inboxword" + std::to_string(k % 17);
        insert(itemCount + k, second.sourceId, own + " title", own, own + " summary", own + " content");
      }
    });
    // The first readiness checks record the language and fill the content index; every measured
    // search then finds both healthy, as after any launch.
    testing_support::awaitResult(database.searchIndex().ensureSearchIndexReady(kLanguage));
    testing_support::awaitResult(database.searchIndex().ensureContentIndexReady());
  }
  ~SearchCorpus() { closeRaw(); }
  SearchCorpus(const SearchCorpus&) = delete;
  SearchCorpus& operator=(const SearchCorpus&) = delete;

  int itemCount() const { return itemCount_; }
  const Vocabulary& vocabulary() const { return vocabulary_; }

  // Without statistics (none gathered, or removed) or with those of a full ANALYZE; the program's
  // readers and SQLite's own are opened again, so their plans see the change.
  void setStatistics(bool analyzed) {
    closeRaw();
    SourcesDatabase& database = bench_.database();
    database.dbQueue().sync([&] {
      sqlite3* handle = database.internals().writeHandle();
      const char* sql = analyzed ? "ANALYZE" : "DROP TABLE IF EXISTS sqlite_stat1";
      if (sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(handle));
      database.closeReadHandlesLocked();
      database.reopenReadHandlesLocked();
    });
    raw_ = bench::openRawReader(bench_);
    rawFull_ = std::make_unique<Statement>(
        raw_, std::string(kRawColumns) +
                  " FROM search_index JOIN items i ON i.id = search_index.rowid WHERE search_index MATCH ? "
                  "ORDER BY i.modified_at DESC");
    if (!rawFull_->ok()) throw std::runtime_error(sqlite3_errmsg(raw_));
  }

  // The strict pass as the search controller runs it, over the big source: the one that holds
  // (nearly) the whole library.
  Ids strict(const SearchQuery& query) {
    const std::vector<ItemHeader> headers = testing_support::awaitResult(
        searchItems(bench_.database(), query, {bench_.identity().sourceNamespace}, kLanguage, std::nullopt,
                    std::nullopt));
    Ids ids;
    ids.reserve(headers.size());
    for (const ItemHeader& header : headers) ids.push_back(header.itemId.value_or(-1));
    return ids;
  }

  // The count the web's search pages read first. Asked once per query and state: the engine keeps
  // the answer while the database is unchanged.
  std::int64_t strictCount(const SearchQuery& query) {
    return testing_support::awaitResult(
        countSearchItems(bench_.database(), query, {bench_.identity().sourceNamespace}, kLanguage));
  }

  // What the search matches for the query: the title, tag and summary index's match text, or in
  // the deep scope the subquery of the ids both indexes match, with its texts.
  static DeepSearchSQLMatch matchOf(const SearchQuery& query) {
    const std::unique_ptr<icu::Calendar> calendar = makeCurrentCalendar();
    const std::optional<StrictSearchPlan> plan =
        planStrictSearch(query, StrictSearchKind::items, platform::Clock::system(), *calendar);
    if (plan && query.scope == SearchScope::deep && plan->deepMatch) return *plan->deepMatch;
    if (plan && query.scope != SearchScope::deep && plan->components.ftsClause)
      return {std::string(), {*plan->components.ftsClause}};
    throw std::runtime_error("no plain match for " + query.text);
  }

  // The same rows read as plainly as SQLite allows: the full-text match joined to the items and
  // sorted by date.
  // The number of ids the match lists, read from the full-text indexes alone.
  std::int64_t rawCount(const DeepSearchSQLMatch& match) {
    const std::string sql = match.sql.empty() ? "SELECT COUNT(*) FROM search_index WHERE search_index MATCH ?"
                                              : "SELECT COUNT(*) FROM (" + match.sql + ")";
    std::unique_ptr<Statement>& counted = rawCounts_[sql];
    if (!counted) {
      counted = std::make_unique<Statement>(raw_, sql);
      if (!counted->ok()) throw std::runtime_error(sqlite3_errmsg(raw_));
    }
    sqlite3_reset(*counted);
    for (std::size_t i = 0; i < match.parameters.size(); ++i)
      sqlite3_bind_text(*counted, static_cast<int>(i + 1), match.parameters[i].c_str(), -1, SQLITE_TRANSIENT);
    return sqlite3_step(*counted) == SQLITE_ROW ? sqlite3_column_int64(*counted, 0) : -1;
  }

  Ids raw(const DeepSearchSQLMatch& match) {
    struct Row {
      std::int64_t id;
      std::string path;
      std::string title;
      double modifiedAt;
      std::int64_t wordCount;
      std::int64_t sourceId;
    };
    sqlite3_stmt* statement = *rawFull_;
    if (!match.sql.empty()) {
      std::unique_ptr<Statement>& deep = rawDeep_[match.sql];
      if (!deep) {
        deep = std::make_unique<Statement>(raw_,
                                           std::string(kRawColumns) + " FROM (" + match.sql +
                                               ") m JOIN items i ON i.id = m.id ORDER BY i.modified_at DESC");
        if (!deep->ok()) throw std::runtime_error(sqlite3_errmsg(raw_));
      }
      statement = *deep;
    }
    sqlite3_reset(statement);
    for (std::size_t i = 0; i < match.parameters.size(); ++i)
      sqlite3_bind_text(statement, static_cast<int>(i + 1), match.parameters[i].c_str(), -1,
                        SQLITE_TRANSIENT);
    std::vector<Row> rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
      const auto* title = reinterpret_cast<const char*>(sqlite3_column_text(statement, 2));
      rows.push_back(Row{sqlite3_column_int64(statement, 0), path ? path : "", title ? title : "",
                         sqlite3_column_double(statement, 3), sqlite3_column_int64(statement, 4),
                         sqlite3_column_int64(statement, 5)});
    }
    Ids ids;
    ids.reserve(rows.size());
    for (const Row& row : rows) ids.push_back(row.id);
    return ids;
  }

 private:
  static constexpr const char* kLanguage = "en";
  static constexpr int kSecondSourceItems = 200;
  static constexpr const char* kRawColumns =
      "SELECT i.id, i.display_name, COALESCE(i.title, ''), i.modified_at, i.word_count, i.source_id";

  std::string words(int count, std::mt19937& random) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      if (i > 0) text += ' ';
      text += vocabulary_.draw(random);
    }
    return text;
  }

  void closeRaw() {
    rawFull_.reset();
    rawDeep_.clear();
    rawCounts_.clear();
    if (raw_ != nullptr) sqlite3_close(raw_);
    raw_ = nullptr;
  }

  int itemCount_;
  bench::BenchDatabase bench_{"folder", "docs", "Docs"};
  Vocabulary vocabulary_;
  sqlite3* raw_ = nullptr;
  std::unique_ptr<Statement> rawFull_;
  // By the deep subquery's text.
  std::map<std::string, std::unique_ptr<Statement>> rawDeep_;
  std::map<std::string, std::unique_ptr<Statement>> rawCounts_;
};

std::vector<std::string> typicalQueries(const Vocabulary& words) {
  std::vector<std::string> queries;
  for (std::size_t rank : {1, 10, 100, 300, 1000, 2000, 3000, 10000, 20000, 40000})
    queries.push_back(words.word(rank));
  for (auto [first, second] :
       std::vector<std::pair<std::size_t, std::size_t>>{{1, 2}, {3, 30}, {10, 300}, {30, 1000}, {100, 3000}})
    queries.push_back(words.word(first) + " " + words.word(second));
  for (const char* phrase : {"\"file system\"", "\"quarterly report\"", "\"network interface\"",
                             "\"system network\"", "\"socket process\""})
    queries.emplace_back(phrase);
  return queries;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const double position = fraction * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(position));
  const std::size_t above = std::min(below + 1, values.size() - 1);
  return values[below] + (values[above] - values[below]) * (position - static_cast<double>(below));
}
double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One table: every query timed in turn on both sides, rounds times, in one scope and one state of
// the statistics. False when the two sides disagree.
bool measure(benchmark::State& state, SearchCorpus& corpus, const std::vector<std::string>& queries,
             SearchScope scope, bool analyzed, int rounds) {
  const std::string label = std::to_string(corpus.itemCount()) + " items, " +
                            (scope == SearchScope::deep ? "deep" : "full") + ", " +
                            (analyzed ? "ANALYZE" : "no stats");
  std::printf("\n%s: %-24s %7s %10s %10s %7s %9s %9s\n", label.c_str(), "query", "hits", "strict ms",
              "raw ms", "ratio", "count ms", "raw count");
  std::vector<double> strictMedians;
  std::vector<double> rawMedians;
  std::vector<double> ratios;
  std::vector<double> countTimes;
  std::vector<double> rawCountMedians;
  for (const std::string& text : queries) {
    const SearchQuery query = parsedSearchQuery(text, scope);
    const DeepSearchSQLMatch matches = SearchCorpus::matchOf(query);
    // Warms both sides and holds them to the same answer.
    const Ids expected = corpus.raw(matches);
    if (corpus.strict(query) != expected) {
      state.SkipWithError(("different hits for " + text).c_str());
      return false;
    }
    Clock::time_point counting = Clock::now();
    const std::int64_t count = corpus.strictCount(query);
    const double countTime = millisecondsSince(counting);
    std::vector<double> rawCountTimes;
    for (int round = 0; round < 3; ++round) {
      counting = Clock::now();
      benchmark::DoNotOptimize(corpus.rawCount(matches));
      rawCountTimes.push_back(millisecondsSince(counting));
    }
    if (count != static_cast<std::int64_t>(expected.size()) || corpus.rawCount(matches) != count) {
      state.SkipWithError(("different counts for " + text).c_str());
      return false;
    }
    countTimes.push_back(countTime);
    rawCountMedians.push_back(median(rawCountTimes));
    std::vector<double> strictTimes;
    std::vector<double> rawTimes;
    for (int round = 0; round < rounds; ++round) {
      Clock::time_point start = Clock::now();
      benchmark::DoNotOptimize(corpus.strict(query));
      strictTimes.push_back(millisecondsSince(start));
      start = Clock::now();
      benchmark::DoNotOptimize(corpus.raw(matches));
      rawTimes.push_back(millisecondsSince(start));
    }
    strictMedians.push_back(median(strictTimes));
    rawMedians.push_back(median(rawTimes));
    ratios.push_back(strictMedians.back() / rawMedians.back());
    std::printf("%s: %-24s %7zu %10.3f %10.3f %7.2f %9.3f %9.3f\n", label.c_str(), text.c_str(),
                expected.size(), strictMedians.back(), rawMedians.back(), ratios.back(), countTime,
                rawCountMedians.back());
  }
  const double strictP50 = median(strictMedians);
  const double rawP50 = median(rawMedians);
  std::printf(
      "%s: over the queries: strict p50 %.3f ms p95 %.3f ms, raw joined p50 %.3f ms p95 %.3f ms; p50 "
      "ratio %.2f, median ratio %.2f, worst ratio %.2f\n",
      label.c_str(), strictP50, percentile(strictMedians, 0.95), rawP50, percentile(rawMedians, 0.95),
      strictP50 / rawP50, median(ratios), *std::max_element(ratios.begin(), ratios.end()));
  std::printf("%s: first count p50 %.3f ms p95 %.3f ms, raw count p50 %.3f ms p95 %.3f ms\n", label.c_str(),
              median(countTimes), percentile(countTimes, 0.95), median(rawCountMedians),
              percentile(rawCountMedians, 0.95));
  const std::string key =
      std::string(scope == SearchScope::deep ? "deep" : "full") + (analyzed ? "_stat" : "");
  state.counters[key + "_p50_ms"] = strictP50;
  state.counters[key + "_raw_p50_ms"] = rawP50;
  state.counters[key + "_ratio_p50"] = strictP50 / rawP50;
  return true;
}

void runStrictSearch(benchmark::State& state, int itemCount, int rounds) {
  static bench::ScopedBenchHome environment;
  malloc_trim(0);
  bench::resetPeakResidentSize();
  auto corpus = std::make_unique<SearchCorpus>(itemCount);
  const std::vector<std::string> queries = typicalQueries(corpus->vocabulary());
  for (auto _ : state) {
    for (const bool analyzed : {false, true}) {
      corpus->setStatistics(analyzed);
      for (const SearchScope scope : {SearchScope::deep, SearchScope::full}) {
        if (!measure(state, *corpus, queries, scope, analyzed, rounds)) return;
      }
    }
  }
  const double peak = bench::residentMegabytes("VmHWM:");
  std::printf("%d items: peak RSS %.0f MB\n", itemCount, peak);
  state.counters["peak_rss_MB"] = peak;
  corpus.reset();
}

void BM_StrictSearch20k(benchmark::State& state) { runStrictSearch(state, 20'000, 15); }
void BM_StrictSearch100k(benchmark::State& state) { runStrictSearch(state, 100'000, 9); }

BENCHMARK(BM_StrictSearch20k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StrictSearch100k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel
