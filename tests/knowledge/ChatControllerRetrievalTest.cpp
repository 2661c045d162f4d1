// The chat controller's retrieval over a SQLite file of items and chunks: 2-d unit vectors stored
// under the online embedding model, so a query of (1, 0) scores each chunk by its first element.
// The question's embedding, the strictness threshold, the scope by item ids or namespaces, the
// widened search of a date range, the chunk cache and the session's context items; the ranges read
// from the question in Europe/Zurich and the orderings by modification date.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/AISubprocessError.h"
#include "core/models/AIOperationalMode.h"
#include "database/knowledge/ChunkStore.h"
#include "knowledge/ChatControllerWorld.h"
#include "knowledge/chat/ChatControllerInternals.h"
#include "search/SemanticSearchConfig.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Internals = ChatControllerInternals;
using Hit = ChatControllerInternals::Hit;
using Hits = ChatControllerInternals::Hits;
using Range = ChatControllerInternals::ModifiedAtRange;
using Date = ChatController::Date;
using Ids = std::vector<std::int64_t>;

const std::vector<std::string> kNamespaces{"ns"};
// A unit vector along the first axis: its product with a stored (x, y) is x, which lets a test
// choose a chunk's score directly.
const std::vector<float> kQuery{1, 0};

// Midnight of a day in Europe/Zurich, whose offset from UTC the caller gives in hours.
Date zurich(std::chrono::year_month_day day, int offsetHours) {
  // Local midnight is earlier in UTC by the offset: 1 November in Zurich, at one hour, is 23:00
  // UTC on 31 October. Callers pass 1 for winter dates and 2 for summer dates.
  return Date(std::chrono::sys_days(day)) - std::chrono::hours(offsetHours);
}

Date utcDay(std::chrono::year_month_day day) { return Date(std::chrono::sys_days(day)); }

std::int64_t secondsOf(Date date) {
  return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

// The content follows the same pattern as that of the chunks the fixture stores.
Hit hit(std::int64_t chunkId, std::int64_t itemId, double score = 1.0) {
  return Hit{chunkId, itemId, "chunk " + std::to_string(chunkId), score, ""};
}

Ids chunkIdsOf(const Hits& hits) {
  Ids ids;
  for (const Hit& each : hits) ids.push_back(each.chunkId);
  return ids;
}

std::vector<double> scoresOf(const Hits& hits) {
  std::vector<double> scores;
  for (const Hit& each : hits) scores.push_back(each.score);
  return scores;
}

// Position i becomes chunk i + 1 of item i + 1, so no two hits share an item and the scores alone
// decide the outcome.
Hits scored(const std::vector<double>& scores) {
  Hits hits;
  for (std::size_t index = 0; index < scores.size(); ++index) {
    hits.push_back(
        hit(static_cast<std::int64_t>(index) + 1, static_cast<std::int64_t>(index) + 1, scores[index]));
  }
  return hits;
}

class ChatControllerRetrievalTest : public testing_support::ChatControllerWorld {
 protected:
  // Source 1 lies in the namespace the tests search and source 2 outside it. Items refer to these
  // ids, so the sources have to be there first.
  ChatControllerRetrievalTest() {
    exec(
        "INSERT INTO sources(id, type, namespace, is_active, is_internal) VALUES"
        " (1, 'folder', 'ns', 1, 0), (2, 'folder', 'other', 1, 0);");
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "chat.retrieval.test"); });
  }

  void addItem(std::int64_t id, Date modifiedAt = utcDay(std::chrono::year(2024) / 1 / 2),
               std::string title = "", std::int64_t sourceId = 1) {
    exec("INSERT INTO items(id, source_id, item_id, display_name, title, modified_at, deleted) VALUES (" +
         std::to_string(id) + ", " + std::to_string(sourceId) + ", 'i" + std::to_string(id) + "', 'n.md', '" +
         title + "', " + std::to_string(secondsOf(modifiedAt)) + ", 0);");
  }

  // A chunk whose score against (1, 0) is `score`, stored as the embedding stage stores it.
  void addChunk(std::int64_t id, std::int64_t itemId, double score,
                std::string modelId = std::string(EmbeddingsRouter::kModelId)) {
    // The second element completes a unit vector: a score of 0.6 gives (0.6, 0.8), whose product
    // with (1, 0) is 0.6. The score must lie between -1 and 1 for the square root to exist.
    const std::vector<std::uint8_t> blob = testing_support::embeddingBlobOf(
        {static_cast<float>(score), static_cast<float>(std::sqrt(1 - score * score))});
    const bool stored = db.onWriteQueue([&] {
      return db->executeUpdate(
          "INSERT INTO chunks (id, item_id, chunk_index, content, embedding_model_id, embedding_dimensions, "
          "embedding) VALUES (?, ?, ?, ?, ?, 2, ?)",
          [&](sqlite3_stmt* statement) {
            sqlite3_bind_int64(statement, 1, id);
            sqlite3_bind_int64(statement, 2, itemId);
            // The chunk's id doubles as its index, so several chunks of one item never share an
            // index.
            sqlite3_bind_int64(statement, 3, id);
            db->bindText("chunk " + std::to_string(id), statement, 4);
            db->bindText(modelId, statement, 5);
            // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the statement does
            // not depend on the vector's lifetime.
            sqlite3_bind_blob(statement, 6, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
          });
    });
    // A failed assertion in a helper leaves the helper alone; the test goes on but is marked as
    // failed.
    ASSERT_TRUE(stored) << "chunk " << id;
  }

  // Without a set of allowed items the search covers the namespaces. An empty set means something
  // else: nothing is allowed.
  Hits retrieve(std::int64_t chunkLimit, std::optional<std::set<std::int64_t>> allowed = std::nullopt,
                ChatTemporalRetrievalPlan plan = ChatTemporalRetrievalPlan::none(),
                std::optional<Range> range = std::nullopt, std::int64_t anchorCount = 20) {
    return drive(Internals::retrieveDenseHits(*controller, kNamespaces, kQuery, chunkLimit,
                                              std::move(allowed), std::move(plan), range, anchorCount));
  }

  std::optional<Range> rangeOf(std::string question,
                               ChatTemporalRetrievalPlan plan = ChatTemporalRetrievalPlan::none()) {
    return drive(Internals::modifiedAtRangeForLegacyPath(*controller, std::move(question), std::move(plan)));
  }
};

// ---- The question's embedding -----------------------------------------------------------------------

TEST_F(ChatControllerRetrievalTest, TheQuestionIsEmbeddedOnlineAsAQuery) {
  // The fake server answers every input with (1, 0), so the result can be compared with the fixed
  // query vector.
  server.setHandler(openrouter_test::kEmbeddingsPath, [](const testing_support::FakeRequest& request) {
    return testing_support::FakeOpenRouter::embeddingsReply(request, [](std::string_view) {
      return std::vector<float>{1, 0};
    });
  });
  EXPECT_EQ(drive(Internals::embedQuery(*controller, "budget 2024")), kQuery);
  ASSERT_EQ(server.requestCount(openrouter_test::kEmbeddingsPath), 1u);
  const std::vector<testing_support::FakeRequest> requests = server.requests();
  const nlohmann::json body = nlohmann::json::parse(requests.back().body);
  // The question must be sent with the "Query: " prefix. Searching the dumped body checks this
  // without fixing where in the request the input sits.
  EXPECT_EQ(body.dump().find("Query: budget 2024") != std::string::npos, true) << body.dump();
}

TEST_F(ChatControllerRetrievalTest, ALocalHelperFailureIsReportedWithTheModeThenRethrownUnchanged) {
  struct Report {
    std::string description;
    std::string context;
    AIOperationalMode mode;
  };
  // Declared before the reporter and the controller because the reporter keeps a reference to it
  // and must not outlive it.
  std::vector<Report> reports;
  auto reporter = [&reports](AISubprocessError error, std::string context,
                             AIOperationalMode mode) -> asio::awaitable<void> {
    reports.push_back({error.what(), std::move(context), mode});
    // The co_return is what makes this lambda a coroutine, as its awaitable return type needs.
    co_return;
  };
  // The reporter is part of the options given at construction, so this test needs a controller of
  // its own.
  ChatController mixed(controllerOptions(reporter));
  setAIMode(AIOperationalMode::mixed);
  // A try block instead of EXPECT_THROW, because the text of the caught error is compared with the
  // one reported.
  try {
    drive(Internals::embedQuery(mixed, "budget"));
    // Reached when the embedding returns normally, which would mean that the failure was
    // swallowed.
    ADD_FAILURE() << "no error";
  } catch (const AISubprocessError& error) {
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].description, error.what());
    EXPECT_EQ(reports[0].context, "chat query embedding");
    EXPECT_EQ(reports[0].mode, AIOperationalMode::mixed);
  }
  // In mixed mode the failed query is not sent to the online service instead.
  EXPECT_EQ(server.requestCount(openrouter_test::kEmbeddingsPath), 0u);
}

// ---- Threshold --------------------------------------------------------------------------------------

TEST_F(ChatControllerRetrievalTest, TheStrictnessThresholdFallsBackToTenHitsOfAtLeastOneTenth) {
  defaults.setString(SemanticSearchConfig::kMatchStrictnessKey, "stricter");
  // The fallback takes the first ten hits, down to 0.25. The 0.2 is above one tenth but comes
  // eleventh, and the 0.05 fails on both counts.
  const Hits twelve = scored({0.9, 0.8, 0.7, 0.6, 0.5, 0.45, 0.4, 0.35, 0.3, 0.25, 0.2, 0.05});
  EXPECT_EQ(scoresOf(drive(Internals::scoreDenseHits(*controller, twelve))),
            (std::vector<double>{0.9, 0.8, 0.7, 0.6, 0.5, 0.45, 0.4, 0.35, 0.3, 0.25}));

  defaults.setString(SemanticSearchConfig::kMatchStrictnessKey, "balanced");
  // All 25 pass the balanced threshold. The limit of ten belongs to the fallback and must not cut
  // a list that passes by itself.
  const Hits strong = scored(std::vector<double>(25, 0.35));
  EXPECT_EQ(drive(Internals::scoreDenseHits(*controller, strong)).size(), 25u);
  // Even the fallback has a floor: 0.09 lies just under one tenth, so a question without any
  // fitting chunk gets no hits.
  EXPECT_TRUE(drive(Internals::scoreDenseHits(*controller, scored({0.09, 0.05, 0.0}))).empty());
}

TEST_F(ChatControllerRetrievalTest, AMissingOrUnknownStrictnessMeansBalanced) {
  // 0.34 first: balanced keeps only the ten hits of 0.35, broader would keep all eleven and
  // stricter would fall back to the first ten.
  std::vector<double> scores{0.34};
  // That makes eleven hits, of which exactly ten pass the balanced threshold, so the three levels
  // would give three different results.
  scores.insert(scores.end(), 10, 0.35);
  // The stored values are none at all, a known word in the wrong case and an unknown word. The
  // match is therefore case-sensitive.
  for (const std::optional<std::string>& stored :
       {std::optional<std::string>(), std::optional<std::string>("STRICTER"),
        std::optional<std::string>("loose")}) {
    if (stored) {
      defaults.setString(SemanticSearchConfig::kMatchStrictnessKey, *stored);
    } else {
      defaults.remove(SemanticSearchConfig::kMatchStrictnessKey);
    }
    EXPECT_EQ(scoresOf(drive(Internals::scoreDenseHits(*controller, scored(scores)))),
              std::vector<double>(10, 0.35))
        << stored.value_or("(missing)");
  }
}

// ---- Scope ------------------------------------------------------------------------------------------

TEST_F(ChatControllerRetrievalTest, AnEmptyScopeGivesNothingWithoutSearching) {
  addItem(1);
  addChunk(1, 1, 0.9);
  // A vector stored under another model makes a search of this namespace throw, which the next two
  // checks use as a sign that a search took place.
  addChunk(2, 1, 0.8, "mxbai-embed-large-v1");
  // No exception means that the store was not searched at all.
  EXPECT_TRUE(retrieve(10, std::set<std::int64_t>{}).empty());
  // A missing scope is not an empty one: here the namespace is searched and the foreign vector is
  // met.
  EXPECT_THROW(retrieve(10), ChunkStore::EmbeddingSpaceMismatchError);
}

TEST_F(ChatControllerRetrievalTest, UpToAThousandItemsAreSearchedByIdAndMoreByNamespaceThenFiltered) {
  // 200 chunks outside the scope outscore the scope's own three.
  std::string items = "INSERT INTO items(id, source_id, item_id, display_name, modified_at, deleted) VALUES ";
  for (int id = 1; id <= 3; ++id)
    items += "(" + std::to_string(id) + ", 1, 's" + std::to_string(id) + "', 'n', 0, 0), ";
  for (int id = 2001; id <= 2200; ++id) {
    items += "(" + std::to_string(id) + ", 1, 'o" + std::to_string(id) + "', 'n', 0, 0)";
    // The last row ends the statement, the others are followed by a comma.
    items += id == 2200 ? ";" : ", ";
  }
  exec(items);
  // The scores are 0.7, 0.8 and 0.9, so the best-first order is 3, 2, 1.
  for (std::int64_t id = 1; id <= 3; ++id) addChunk(id, id, 0.6 + 0.1 * static_cast<double>(id));
  for (std::int64_t id = 2001; id <= 2200; ++id) addChunk(id, id, 0.95);

  std::set<std::int64_t> scope;
  // Most of these ids have no item. What matters is the size of the set, which stands exactly at
  // the limit for a search by id.
  for (std::int64_t id = 1; id <= 1000; ++id) scope.insert(id);
  EXPECT_EQ(chunkIdsOf(retrieve(10, scope)), (Ids{3, 2, 1}));
  // One id more switches to the namespace search. Its hits are taken up by the outside chunks at
  // 0.95, and the filter applied afterwards removes them all. Scopes above the limit can therefore
  // miss chunks that they do contain.
  scope.insert(1001);
  EXPECT_TRUE(retrieve(10, scope).empty());
}

TEST_F(ChatControllerRetrievalTest, AMismatchOfTheItemSearchFallsBackToTheNamespaces) {
  addItem(1);
  addItem(2);
  addItem(3, utcDay(std::chrono::year(2024) / 1 / 2), "", 2);
  // Chunk 2 lies in the searched namespace but not in the scope. After the fallback the scope
  // still has to filter it out, which leaves chunk 1.
  addChunk(1, 1, 0.9);
  addChunk(2, 2, 0.8);
  addChunk(3, 3, 0.7, "mxbai-embed-large-v1");
  // Item 3 lies in another namespace: only the item search meets its foreign vector.
  EXPECT_EQ(chunkIdsOf(retrieve(10, std::set<std::int64_t>{1, 3})), (Ids{1}));
}

// ---- Search limits ----------------------------------------------------------------------------------

TEST_F(ChatControllerRetrievalTest, ARangeWidensTheSearchUpTo400) {
  const Range range{utcDay(std::chrono::year(2023) / 1 / 1), utcDay(std::chrono::year(2024) / 1 / 1)};
  // With a range the limit is multiplied by four and capped: 30 gives 120, while 140 would give
  // 560 and stops at 400. A base of 500 is already above the cap and is not lowered, and zero or
  // negative values pass through.
  for (const auto& [base, expected] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {30, 120}, {100, 400}, {140, 400}, {500, 500}, {0, 0}, {-3, -3}}) {
    EXPECT_EQ(Internals::denseChunkSearchLimit(base, range), expected) << base;
    // Without a range no value changes.
    EXPECT_EQ(Internals::denseChunkSearchLimit(base, std::nullopt), base) << base;
  }
}

TEST_F(ChatControllerRetrievalTest, TheWidenedSearchFindsAnInRangeHitBeyondTheLimitAndCutsToIt) {
  const Date old = utcDay(std::chrono::year(2020) / 6 / 1);
  const Date inRange = utcDay(std::chrono::year(2023) / 6 / 1);
  for (std::int64_t id = 1; id <= 40; ++id) {
    addItem(id, old);
    // The scores fall from 0.899 to 0.86 in the order of the ids, so a chunk's id is also its
    // rank.
    addChunk(id, id, 0.9 - 0.001 * static_cast<double>(id));
  }
  addItem(41, inRange);
  // At 0.5 this chunk ranks 41st: out of reach for a limit of 30, but within the 120 of the
  // widened search.
  addChunk(41, 41, 0.5);
  const Range range{utcDay(std::chrono::year(2023) / 1 / 1), utcDay(std::chrono::year(2024) / 1 / 1)};

  EXPECT_EQ(retrieve(30).size(), 30u);
  const Hits widened = retrieve(30, std::nullopt, ChatTemporalRetrievalPlan::none(), range, 20);
  // The widened search may look at more chunks, but the caller still gets no more than it asked
  // for. The assertion also protects the indexed reads below.
  ASSERT_EQ(widened.size(), 30u);
  // The 20 anchors keep their places, the in-range hit comes next.
  EXPECT_EQ(widened[19].chunkId, 20);
  EXPECT_EQ(widened[20].chunkId, 41);
}

// ---- Cache and scores -------------------------------------------------------------------------------

TEST_F(ChatControllerRetrievalTest, ChunkHitsComeFromTheCacheAndTheStoreInTheOrderGiven) {
  addItem(1, utcDay(std::chrono::year(2024) / 1 / 2), "Roadmap");
  // Chunk 5 is the one row in the database; chunk 3 will exist in the cache alone.
  addChunk(5, 1, 0.9);
  drive(Internals::registerHits(*controller, {hit(5, 1, 0.7), hit(3, 1, 0.6)}));
  // Chunk 3 can come from nowhere but the cache. A repeated id gives a repeated hit, so the result
  // lines up with the ids asked for.
  EXPECT_EQ(chunkIdsOf(drive(Internals::chunkHits(*controller, {5, 3, 5}))), (Ids{5, 3, 5}));

  // Neither cached nor stored any longer: chunk 3 is left out; chunk 5 loads once with score 1.
  ChatController fresh(controllerOptions());
  const Hits loaded = drive(Internals::chunkHits(fresh, {5, 3, 5}));
  EXPECT_EQ(chunkIdsOf(loaded), (Ids{5, 5}));
  // No query is involved in a load by id, so the score is 1 and neither the 0.9 of the vector nor
  // the 0.7 of the other controller's cache.
  EXPECT_EQ(scoresOf(loaded), (std::vector<double>{1.0, 1.0}));
  // The title comes from the item's row, since the new controller has no cached hit to take it
  // from.
  EXPECT_EQ(loaded[0].title, "Roadmap");
  EXPECT_TRUE(drive(Internals::chunkHits(fresh, {})).empty());
}

TEST_F(ChatControllerRetrievalTest, CombinedHitsAreTheSeedThenTheExpansionEachChunkOnce) {
  // No chunks are stored in this test, so the hits must be registered first for the ids to be
  // found.
  drive(Internals::registerHits(*controller, {hit(1, 10), hit(2, 10), hit(3, 11)}));
  // Chunk 2 is in both lists and keeps its place in the seed, giving 1, 2, 3.
  drive(Internals::setSessionChunks(*controller, {1, 2}, {2, 3}));
  EXPECT_EQ(chunkIdsOf(drive(Internals::gatherCombinedHits(*controller))), (Ids{1, 2, 3}));
}

TEST_F(ChatControllerRetrievalTest, ContextItemsKeepTheirBestScore) {
  // Item 7 starts at 0.4. The second call offers 0.7 and 0.2, and the highest value stays whatever
  // the order. Item 8 is missing from that call and keeps both its place and its 0.3.
  drive(Internals::updateContextItems(*controller, {hit(1, 7, 0.4), hit(2, 7, 0.4), hit(3, 8, 0.3)}));
  drive(Internals::updateContextItems(*controller, {hit(4, 7, 0.7), hit(5, 7, 0.2)}));
  const Internals::CitationState state = drive(Internals::citationState(*controller));
  EXPECT_EQ(state.sessionContextItemIds, (std::set<std::int64_t>{7, 8}));
  EXPECT_EQ(state.bestScoreByItemId, (std::map<std::int64_t, double>{{7, 0.7}, {8, 0.3}}));
}

// ---- Ranges -----------------------------------------------------------------------------------------

TEST_F(ChatControllerRetrievalTest, RangesAreReadFromTheQuestionInTheControllersZone) {
  using std::chrono::year;
  // An empty expected value means that no range is read from the text.
  struct Case {
    std::string text;
    std::optional<Range> expected;
  };
  // The end of a range is exclusive: November runs up to midnight of 1 December, and 2019 to 2021
  // up to 1 January 2022. Two months span from the earlier to the later one, in whatever order
  // they are written, so March to June ends on 1 July, in summer time. A full date wins over a
  // year in the same text. 1899 is too early for a year, and 20245 is not cut down to 2024.
  const std::vector<Case> cases{
      {"what happened in 2023-11?", Range{zurich(year(2023) / 11 / 1, 1), zurich(year(2023) / 12 / 1, 1)}},
      {"2023-12", Range{zurich(year(2023) / 12 / 1, 1), zurich(year(2024) / 1 / 1, 1)}},
      {"between 2019 and 2021", Range{zurich(year(2019) / 1 / 1, 1), zurich(year(2022) / 1 / 1, 1)}},
      {"2021-06 and 2021-03", Range{zurich(year(2021) / 3 / 1, 1), zurich(year(2021) / 7 / 1, 2)}},
      {"on 2024-05-17 and in 2023", Range{zurich(year(2024) / 5 / 17, 2), zurich(year(2024) / 5 / 18, 2)}},
      {"1899", std::nullopt},
      {"20245", std::nullopt},
      // No month 13: the year alone is read.
      {"2023-13", Range{zurich(year(2023) / 1 / 1, 1), zurich(year(2024) / 1 / 1, 1)}},
      {"1850-13", std::nullopt},
      {"  \n ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& each : cases) EXPECT_EQ(rangeOf(each.text), each.expected) << each.text;

  ChatTemporalRetrievalPlan suppressing;
  // The same kind of text gave a range above, so the missing result is due to this flag.
  suppressing.shouldSuppressLegacyRegex = true;
  EXPECT_EQ(rangeOf("2023-11", suppressing), std::nullopt);
}

// ---- Ordering ---------------------------------------------------------------------------------------

TEST_F(ChatControllerRetrievalTest, ModificationDatesAreReadOnceForTheDistinctItems) {
  const Date day = utcDay(std::chrono::year(2024) / 3 / 4);
  addItem(1, day);
  // Item 1 occurs in two hits and gets one entry. Item 99 has no row and is given the distant past
  // instead of being left out, so each item of the hits has a date.
  const Internals::ModifiedAtByItemId dates =
      drive(Internals::loadModifiedAtByItemId(*controller, {hit(1, 1), hit(2, 1), hit(3, 99)}));
  EXPECT_EQ(dates, (Internals::ModifiedAtByItemId{{1, day}, {99, ChatController::kDistantPast}}));
  EXPECT_TRUE(drive(Internals::loadModifiedAtByItemId(*controller, {})).empty());
}

TEST_F(ChatControllerRetrievalTest, TheBoostMovesInRangeHitsBehindTheAnchors) {
  const Date old = utcDay(std::chrono::year(2020) / 1 / 1);
  for (std::int64_t id = 1; id <= 4; ++id) addItem(id, old);
  addItem(5, utcDay(std::chrono::year(2023) / 6 / 1));
  const Hits hits{hit(1, 1), hit(2, 2), hit(3, 3), hit(4, 4), hit(5, 5), hit(6, 77)};
  // Item 5 alone falls into this range; items 1 to 4 are older and item 77 has no row.
  const Range range{utcDay(std::chrono::year(2023) / 1 / 1), utcDay(std::chrono::year(2024) / 1 / 1)};
  // The first three hits are anchors and keep their places. Behind them the in-range chunk 5 moves
  // ahead of 4 and 6, which keep their order.
  EXPECT_EQ(chunkIdsOf(drive(Internals::boostHitsByModifiedAtIfNeeded(*controller, hits, range, 3))),
            (Ids{1, 2, 3, 5, 4, 6}));
  // Without anchors the in-range hit goes to the very front.
  EXPECT_EQ(chunkIdsOf(drive(Internals::boostHitsByModifiedAtIfNeeded(*controller, hits, range, 0))),
            (Ids{5, 1, 2, 3, 4, 6}));
  // Without a range there is nothing to prefer, and the order stays as given even with no anchors.
  EXPECT_EQ(chunkIdsOf(drive(Internals::boostHitsByModifiedAtIfNeeded(*controller, hits, std::nullopt, 0))),
            (Ids{1, 2, 3, 4, 5, 6}));
}

TEST_F(ChatControllerRetrievalTest, TheWindowOrdersInsideHitsNewestFirstKeepingTiesInPlace) {
  const Date day = utcDay(std::chrono::year(2024) / 2 / 1);
  ChatTemporalRetrievalPlan plan;
  // The missing end leaves the window open, so every date from 1 January 2024 on lies inside.
  plan.modifiedAtWindow = ModifiedAtWindow{utcDay(std::chrono::year(2024) / 1 / 1), std::nullopt};
  plan.prefersNewestBeforeEnd = true;
  // The dates are passed in directly, so this ordering needs no database. Item 4 is left out on
  // purpose to cover an unknown date.
  const Internals::ModifiedAtByItemId dates{
      {1, day}, {2, day + 24h}, {3, utcDay(std::chrono::year(2023) / 1 / 1)}};
  // Chunks 10 and 11 of item 1 keep their order; item 3 and the unknown item 4 lie outside.
  const Hits hits{hit(10, 1), hit(30, 3), hit(11, 1), hit(20, 2), hit(40, 4)};
  // Item 2 is a day newer than item 1, so chunk 20 leads. The outside hits follow in their
  // original order and are not sorted by date.
  EXPECT_EQ(chunkIdsOf(Internals::orderedHitsForTemporalPlan(hits, dates, plan)), (Ids{20, 10, 11, 30, 40}));
  // Without the preference inside hits still come before outside ones, but in the order of the
  // search: 10, 11, 20.
  plan.prefersNewestBeforeEnd = false;
  EXPECT_EQ(chunkIdsOf(Internals::orderedHitsForTemporalPlan(hits, dates, plan)), (Ids{10, 11, 20, 30, 40}));
  // A plan without a window leaves the hits as they were.
  EXPECT_EQ(chunkIdsOf(Internals::orderedHitsForTemporalPlan(hits, dates, ChatTemporalRetrievalPlan::none())),
            (Ids{10, 30, 11, 20, 40}));
}

TEST_F(ChatControllerRetrievalTest, AShortWindowSearchIsBackfilledWithHitsOutsideTheWindow) {
  const Date inside = utcDay(std::chrono::year(2024) / 6 / 1);
  const Date outside = utcDay(std::chrono::year(2022) / 6 / 1);
  // Four chunks inside the window, eight outside, and the best-scoring chunks inside.
  for (std::int64_t id = 1; id <= 4; ++id) {
    addItem(id, inside);
    addChunk(id, id, 0.95 - 0.01 * static_cast<double>(id));
  }
  for (std::int64_t id = 5; id <= 12; ++id) {
    addItem(id, outside);
    // The scores run from 0.75 down to 0.68, below every inside chunk, so ids again follow the
    // order of rank.
    addChunk(id, id, 0.8 - 0.01 * static_cast<double>(id));
  }
  ChatTemporalRetrievalPlan plan;
  plan.modifiedAtWindow = ModifiedAtWindow{utcDay(std::chrono::year(2024) / 1 / 1), std::nullopt};

  // The window holds four chunks for a limit of ten, which leaves six places to be filled from
  // outside.
  const Hits hits = retrieve(10, std::nullopt, plan);
  // Chunks 11 and 12 are the weakest outside hits and fall beyond the limit.
  EXPECT_EQ(chunkIdsOf(hits), (Ids{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // The query vector was handed in, so retrieving must not ask for another embedding.
  EXPECT_EQ(server.requestCount(openrouter_test::kEmbeddingsPath), 0u);

  // Backfill hits inside the window are skipped but count as placed.
  const Internals::ModifiedAtByItemId dates{{1, inside}, {2, inside}, {5, outside}, {6, outside}};
  const Hits window{hit(1, 1)};
  const Hits backfill{hit(1, 1), hit(2, 2), hit(5, 5), hit(6, 6)};
  // With a limit of 2, chunk 1 takes the first place. The backfill's 1 and 2 lie inside the window
  // and are passed over, so chunk 5 takes the second place and 6 no longer fits.
  EXPECT_EQ(chunkIdsOf(Internals::mergeWindowedHits(window, backfill, dates, 2, plan)), (Ids{1, 5}));
  // A generous limit shows that chunk 2 is left out for being inside the window and not for lack
  // of room.
  EXPECT_EQ(chunkIdsOf(Internals::mergeWindowedHits(window, backfill, dates, 10, plan)), (Ids{1, 5, 6}));
  // Without a window the first list is simply cut to the limit.
  EXPECT_EQ(
      chunkIdsOf(Internals::mergeWindowedHits(backfill, {}, dates, 2, ChatTemporalRetrievalPlan::none())),
      (Ids{1, 2}));
  // A second search is needed when the window gave fewer hits than the limit, as with 4 of 10; a
  // full result needs none.
  EXPECT_TRUE(Internals::shouldRequestWindowBackfill(4, 10));
  EXPECT_FALSE(Internals::shouldRequestWindowBackfill(10, 10));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
