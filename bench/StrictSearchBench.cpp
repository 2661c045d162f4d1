// Cost of the strict full-text search (the search controller's strict pass: searchItems without
// limit or offset) over 20,000 and 100,000 items, against SQLite's own limit on the same database
// in the same run: one prepared joined statement, "SELECT ... FROM search_index JOIN items ... WHERE
// search_index MATCH ?", bound with the very match text the search plans, reading the same columns.
// Twenty typical queries (single words of every frequency, two words, phrases); each is run in
// turn on both sides and must return the same items in the same order. Prints the median per
// query and over all queries, their ratio and the peak resident size.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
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
#include "search/SearchParser.h"
#include "search/SearchQuery.h"
#include "search/StrictSearch.h"
#include "support/AwaitResult.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;
using Ids = std::vector<std::int64_t>;

// Words ranked by frequency (Zipf, exponent 1): the first real words, then made-up ones, so that
// every query below finds from almost every item down to a few hundredths of them.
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
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> pick(0, syllables.size() - 1);
    while (words_.size() < kWordCount) {
      std::string word = syllables[pick(random)] + syllables[pick(random)] + syllables[pick(random)];
      if (std::find(words_.begin(), words_.end(), word) == words_.end()) words_.push_back(word);
    }
    std::vector<double> weights;
    for (std::size_t rank = 1; rank <= kWordCount; ++rank) weights.push_back(1.0 / static_cast<double>(rank));
    zipf_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }

  const std::string& word(std::size_t rank) const { return words_[rank - 1]; }
  const std::string& draw(std::mt19937& random) { return words_[zipf_(random)]; }

 private:
  static constexpr std::size_t kWordCount = 2'000;
  std::vector<std::string> words_;
  std::discrete_distribution<std::size_t> zipf_;
};

// Items of one source written straight into the tables (the ingestion road is measured
// elsewhere): a title of 3 to 8 words and a summary-like row text of 20 to 40, a few planted
// phrases, item n modified n minutes after a fixed day so the newest-first order is total.
class SearchCorpus {
 public:
  explicit SearchCorpus(int itemCount) : itemCount_(itemCount) {
    SourcesDatabase& database = bench_.database();
    const std::int64_t sourceId = bench_.identity().sourceId;
    bench::writeInOneTransaction(bench_, [&](sqlite3* handle) {
      Statement item(handle,
                     "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, "
                     "word_count) VALUES (?, ?, ?, ?, ?, '', ?, ?)");
      Statement row(handle,
                    "INSERT INTO search_index(rowid, item_id, title, ai_title, tags, summary) VALUES (?, ?, "
                    "?, '', ?, ?)");
      if (!item.ok() || !row.ok()) throw std::runtime_error(sqlite3_errmsg(handle));
      std::mt19937 random(20240601);
      std::uniform_int_distribution<int> titleLength(3, 8);
      std::uniform_int_distribution<int> summaryLength(20, 40);
      std::uniform_int_distribution<int> percent(0, 99);
      for (int n = 1; n <= itemCount; ++n) {
        const std::string title = words(titleLength(random), random);
        std::string summary = words(summaryLength(random), random);
        if (percent(random) < 2) summary += " network interface";
        if (percent(random) < 10) summary += " quarterly report";
        if (percent(random) < 40) summary += " file system";
        const std::string tags = vocabulary_.draw(random) + " " + vocabulary_.draw(random);
        const std::string path = bench_.identity().sourceNamespace + "/note" + std::to_string(n) + ".md";
        sqlite3_reset(item);
        sqlite3_bind_int64(item, 1, n);
        sqlite3_bind_int64(item, 2, sourceId);
        sqlite3_bind_text(item, 3, ("bench:" + std::to_string(n)).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(item, 4, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(item, 5, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(item, 6, 1.7e9 + 60.0 * n);
        sqlite3_bind_int64(item, 7, 30);
        if (sqlite3_step(item) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(handle));
        sqlite3_reset(row);
        sqlite3_bind_int64(row, 1, n);
        sqlite3_bind_int64(row, 2, n);
        sqlite3_bind_text(row, 3, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(row, 4, tags.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(row, 5, summary.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(row) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(handle));
      }
    });
    // The first readiness check records the language; every measured search then finds the index
    // healthy, as after any launch.
    testing_support::awaitResult(database.searchIndex().ensureSearchIndexReady(kLanguage));

    // SQLite's side: a connection of its own on the same file, set up as the program's readers.
    raw_ = bench::openRawReader(bench_);
    rawStatement_ = std::make_unique<Statement>(
        raw_,
        "SELECT i.id, i.display_name, COALESCE(i.title, ''), i.modified_at, i.word_count, i.source_id "
        "FROM search_index JOIN items i ON i.id = search_index.rowid WHERE search_index MATCH ? "
        "ORDER BY i.modified_at DESC");
    if (!rawStatement_->ok()) throw std::runtime_error(sqlite3_errmsg(raw_));
  }
  ~SearchCorpus() {
    rawStatement_.reset();
    sqlite3_close(raw_);
  }
  SearchCorpus(const SearchCorpus&) = delete;
  SearchCorpus& operator=(const SearchCorpus&) = delete;

  int itemCount() const { return itemCount_; }
  const Vocabulary& vocabulary() const { return vocabulary_; }

  static SearchQuery query(const std::string& text) {
    SearchParser::Result parsed = SearchParser::parse(text);
    SearchQuery query;
    query.text = text;
    query.parsed = std::move(parsed.expression);
    query.errors = std::move(parsed.errors);
    return query;
  }

  // The strict pass as the search controller runs it.
  Ids strict(const SearchQuery& query) {
    const std::vector<ItemHeader> headers = testing_support::awaitResult(
        searchItems(bench_.database(), query, {bench_.identity().sourceNamespace}, kLanguage, std::nullopt,
                    std::nullopt));
    Ids ids;
    ids.reserve(headers.size());
    for (const ItemHeader& header : headers) ids.push_back(header.itemId.value_or(-1));
    return ids;
  }

  // The match text the search binds for the query.
  std::string matchText(const SearchQuery& query) {
    const std::unique_ptr<icu::Calendar> calendar = makeCurrentCalendar();
    const std::optional<StrictSearchPlan> plan =
        planStrictSearch(query, StrictSearchKind::items, platform::Clock::system(), *calendar);
    if (!plan || !plan->components.ftsClause) throw std::runtime_error("no match text for " + query.text);
    return *plan->components.ftsClause;
  }

  // The same rows read as plainly as SQLite allows.
  Ids raw(const std::string& match) {
    struct Row {
      std::int64_t id;
      std::string path;
      std::string title;
      double modifiedAt;
      std::int64_t wordCount;
      std::int64_t sourceId;
    };
    sqlite3_stmt* statement = *rawStatement_;
    sqlite3_reset(statement);
    sqlite3_bind_text(statement, 1, match.c_str(), -1, SQLITE_TRANSIENT);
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

  std::string words(int count, std::mt19937& random) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      if (i > 0) text += ' ';
      text += vocabulary_.draw(random);
    }
    return text;
  }

  int itemCount_;
  bench::BenchDatabase bench_{"folder", "docs", "Docs"};
  Vocabulary vocabulary_;
  sqlite3* raw_ = nullptr;
  std::unique_ptr<Statement> rawStatement_;
};

std::vector<std::string> typicalQueries(const Vocabulary& words) {
  std::vector<std::string> queries;
  for (std::size_t rank : {1, 2, 5, 10, 18, 30, 60, 150, 600, 1500}) queries.push_back(words.word(rank));
  for (auto [first, second] :
       std::vector<std::pair<std::size_t, std::size_t>>{{1, 2}, {3, 10}, {5, 60}, {18, 150}, {30, 40}})
    queries.push_back(words.word(first) + " " + words.word(second));
  for (const char* phrase : {"\"file system\"", "\"quarterly report\"", "\"network interface\"",
                             "\"system network\"", "\"socket process\""})
    queries.emplace_back(phrase);
  return queries;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void runStrictSearch(benchmark::State& state, int itemCount, int rounds) {
  static bench::ScopedBenchHome environment;
  malloc_trim(0);
  bench::resetPeakResidentSize();
  auto corpus = std::make_unique<SearchCorpus>(itemCount);
  const std::vector<std::string> queries = typicalQueries(corpus->vocabulary());
  std::vector<double> strictMedians;
  std::vector<double> rawMedians;
  std::vector<double> ratios;
  for (auto _ : state) {
    std::printf("\n%d items: %-26s %8s %10s %10s %7s\n", itemCount, "query", "hits", "strict ms", "raw ms",
                "ratio");
    for (const std::string& text : queries) {
      const SearchQuery query = SearchCorpus::query(text);
      const std::string match = corpus->matchText(query);
      // Warms both sides and holds them to the same answer.
      const Ids expected = corpus->raw(match);
      if (corpus->strict(query) != expected) {
        state.SkipWithError(("different hits for " + text).c_str());
        return;
      }
      std::vector<double> strictTimes;
      std::vector<double> rawTimes;
      for (int round = 0; round < rounds; ++round) {
        Clock::time_point start = Clock::now();
        benchmark::DoNotOptimize(corpus->strict(query));
        strictTimes.push_back(millisecondsSince(start));
        start = Clock::now();
        benchmark::DoNotOptimize(corpus->raw(match));
        rawTimes.push_back(millisecondsSince(start));
      }
      const double strictMedian = median(strictTimes);
      const double rawMedian = median(rawTimes);
      strictMedians.push_back(strictMedian);
      rawMedians.push_back(rawMedian);
      ratios.push_back(strictMedian / rawMedian);
      std::printf("%d items: %-26s %8zu %10.3f %10.3f %7.2f\n", itemCount, text.c_str(), expected.size(),
                  strictMedian, rawMedian, strictMedian / rawMedian);
    }
  }
  const double peak = bench::residentMegabytes("VmHWM:");
  double strictTotal = 0;
  double rawTotal = 0;
  for (std::size_t i = 0; i < strictMedians.size(); ++i) {
    strictTotal += strictMedians[i];
    rawTotal += rawMedians[i];
  }
  std::printf(
      "%d items: p50 over the queries: strict %.3f ms, raw %.3f ms, ratio %.2f; median of the "
      "ratios %.2f; sum of the p50s ratio %.2f; peak RSS %.0f MB\n",
      itemCount, median(strictMedians), median(rawMedians), median(strictMedians) / median(rawMedians),
      median(ratios), strictTotal / rawTotal, peak);
  state.counters["strict_p50_ms"] = median(strictMedians);
  state.counters["raw_p50_ms"] = median(rawMedians);
  state.counters["ratio_p50"] = median(strictMedians) / median(rawMedians);
  state.counters["ratio_median"] = median(ratios);
  state.counters["peak_rss_MB"] = peak;
  corpus.reset();
}

void BM_StrictSearch20k(benchmark::State& state) { runStrictSearch(state, 20'000, 21); }
void BM_StrictSearch100k(benchmark::State& state) { runStrictSearch(state, 100'000, 11); }

BENCHMARK(BM_StrictSearch20k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StrictSearch100k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel
