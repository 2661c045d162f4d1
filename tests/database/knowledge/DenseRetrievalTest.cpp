/*
 * Checks how ChunkStore ranks stored embeddings against a query vector, first through the heap
 * that holds the best candidates and then through searches on a database filled with plain SQL.
 * ChunkLibrary writes rows on the write queue, and the tests await the store's coroutines and
 * compare the hits with hand-computed dot products. The embedding model a search expects comes
 * from the current Set's mode in the user defaults, so tests change those keys between searches.
 * Statement traces on the read queue show how long id lists are cut into slices. The last tests
 * cover inputs answered without the database, failures of the connection or the scan, and loading
 * by id.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diagnostics/PlatformError.h"
#include "core/models/AIOperationalMode.h"
#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/ChunkMinHeap.h"
#include "database/knowledge/ChunkStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "platform/UserDefaults.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::awaitResult;
using testing_support::ReadQueueStatementTrace;
using testing_support::TestDatabase;
using Hit = ChunkStore::DenseChunkHit;
using Hits = std::vector<Hit>;

// The model id a search expects when no mode is stored for the current Set; ChunkSpec and
// addScoredChunk use it unless told otherwise.
constexpr std::string_view kOnline = "qwen/qwen3-embedding-8b";
// The model id expected once the current Set's mode is mixed. Under the default mode it serves as
// the foreign embedding space.
constexpr std::string_view kMixed = "mxbai-embed-large-v1";

using testing_support::embeddingBlobOf;

// A chunk row as the embedding stage would leave it, or broken in one column.
struct ChunkSpec {
  std::int64_t id = 0;
  std::int64_t itemId = 0;
  std::int64_t chunkIndex = 0;
  std::string content;
  std::optional<std::vector<std::uint8_t>> blob;  // NULL when absent
  // Valid by default, so a test names a model only to break or change it. With nullopt the
  // parameter stays unbound and the column becomes NULL.
  std::optional<std::string> modelId = std::string(kOnline);
  std::optional<std::int64_t> dimensions;  // the blob's element count when absent and not nulled
  // Needed as a separate flag because absent dimensions already mean "derive them from the blob",
  // which leaves no value for storing NULL.
  bool nullDimensions = false;
};

// A database with Sets A (source 1, "folder:a") and B (source 2, "folder:b", inactive) and the
// Set-less help source 3, and the helpers that fill it with plain SQL.
class ChunkLibrary {
 public:
  // The source ids are fixed because tests pass 1, 2 or 3 straight to addItem. Source 2 is
  // inactive and source 3 has no Set, so a search that filtered on either property would lose
  // their chunks.
  ChunkLibrary() {
    exec(
        "INSERT INTO sets (id, name) VALUES ('A', 'Main'), ('B', 'Work');"
        "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active) VALUES "
        "(1, 'folder', 'folder:a', 'A', 'a', 1), (2, 'folder', 'folder:b', 'B', 'b', 0), "
        "(3, 'helpdocs', 'helpdocs://docs', NULL, 'Documentation', 1);");
  }

  ChunkStore& chunks() { return db->knowledge().chunks(); }

  // Runs on the write queue and uses the throwing variant, so a broken fixture statement stops the
  // test instead of leaving it to run on half-filled tables.
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }

  // Derives the textual item_id from the numeric id, so items added with different ids also differ
  // there. The defaults give a live item with a title.
  void addItem(std::int64_t id, std::int64_t sourceId, std::optional<std::string> title = "Title",
               double modifiedAt = 1000, bool deleted = false) {
    const bool stored = db.onWriteQueue([&] {
      return db->executeUpdate(
          "INSERT INTO items (id, source_id, item_id, display_name, title, content, modified_at, deleted) "
          "VALUES (?, ?, ?, 'name', ?, 'text', ?, ?)",
          [&](sqlite3_stmt* statement) {
            sqlite3_bind_int64(statement, 1, id);
            sqlite3_bind_int64(statement, 2, sourceId);
            db->bindText("stable-" + std::to_string(id), statement, 3);
            // SQLite treats a parameter that was not bound as NULL, so skipping the bind is how an
            // item without a title is stored.
            if (title) db->bindText(*title, statement, 4);
            sqlite3_bind_double(statement, 5, modifiedAt);
            sqlite3_bind_int(statement, 6, deleted ? 1 : 0);
          });
    });
    // ASSERT_TRUE returns from this helper alone; the calling test is marked as failed but goes
    // on.
    ASSERT_TRUE(stored) << "item " << id;
  }

  // Writes the row exactly as the spec describes it, including combinations that contradict each
  // other, such as a declared dimension count that the blob is too short for.
  void addChunk(const ChunkSpec& spec) {
    const bool stored = db.onWriteQueue([&] {
      return db->executeUpdate(
          "INSERT INTO chunks (id, item_id, chunk_index, content, embedding_model_id, embedding_dimensions, "
          "embedding) VALUES (?, ?, ?, ?, ?, ?, ?)",
          [&](sqlite3_stmt* statement) {
            sqlite3_bind_int64(statement, 1, spec.id);
            sqlite3_bind_int64(statement, 2, spec.itemId);
            sqlite3_bind_int64(statement, 3, spec.chunkIndex);
            db->bindText(spec.content, statement, 4);
            if (spec.modelId) db->bindText(*spec.modelId, statement, 5);
            // An element is a four-byte float and the division drops a remainder: 8 bytes give 2,
            // and 10 bytes also give 2. Without a blob the count is 0.
            const std::int64_t derived = spec.blob ? static_cast<std::int64_t>(spec.blob->size() / 4) : 0;
            // nullDimensions wins over both other sources. Otherwise an explicit count is stored
            // even when it disagrees with the blob.
            if (!spec.nullDimensions) sqlite3_bind_int64(statement, 6, spec.dimensions.value_or(derived));
            if (spec.blob && spec.blob->empty()) {
              // data() of an empty vector may be a null pointer, and sqlite3_bind_blob turns a
              // null pointer into NULL. That would test the "no vector" case instead of the empty
              // one.
              sqlite3_bind_zeroblob(statement, 7, 0);  // a zero-length blob, not NULL
            } else if (spec.blob) {
              sqlite3_bind_blob(statement, 7, spec.blob->data(), static_cast<int>(spec.blob->size()),
                                SQLITE_TRANSIENT);
            }
          });
    });
    ASSERT_TRUE(stored) << "chunk " << spec.id;
  }

  // A two-dimensional chunk whose dot product with the query (1, 0) is exactly its score.
  void addScoredChunk(std::int64_t id, std::int64_t itemId, float score, std::string_view modelId = kOnline) {
    // The chunk id doubles as chunk_index, so several chunks of one item get distinct indexes. The
    // blob holds two floats, which makes the stored dimension count 2 and matches the two-element
    // query of the search helpers.
    addChunk({.id = id,
              .itemId = itemId,
              .chunkIndex = id,
              .content = "chunk " + std::to_string(id),
              .blob = embeddingBlobOf({score, 0}),
              .modelId = std::string(modelId)});
  }

  // The query (1, 0) already has length 1, so normalising it changes nothing and a chunk's score
  // is its first element.
  Hits searchNamespaces(std::vector<std::string> namespaces, std::int64_t limit,
                        std::optional<ModifiedAtWindow> window = std::nullopt) {
    return awaitResult(chunks().denseChunkSearch(std::move(namespaces), {1, 0}, limit, window));
  }
  // The same query as searchNamespaces, sent through the overload that takes item ids, so both
  // paths can be held to the same expected order.
  Hits searchItems(std::vector<std::int64_t> itemIds, std::int64_t limit) {
    return awaitResult(chunks().denseChunkSearch(std::move(itemIds), std::vector<float>{1, 0}, limit));
  }

  TestDatabase db;
};

// Each test gets a new fixture object and with it a new database. ChunkLibrary stays a separate
// class so that a test looping over cases can create one per case.
class DenseRetrieval : public ::testing::Test, protected ChunkLibrary {};

// Keeps the order of the hits, so comparing the result checks the ranking as well as the
// selection.
std::vector<std::int64_t> chunkIdsOf(const Hits& hits) {
  std::vector<std::int64_t> ids;
  for (const Hit& hit : hits) ids.push_back(hit.chunkId);
  return ids;
}

// ---- The bounded heap --------------------------------------------------------------------------

TEST(ChunkMinHeap, KeepsTheLowestAtTheRootThroughInsertsAndRemovals) {
  // The heap takes its order from this function: the element for which it holds against the others
  // ends up at the root.
  auto lower = [](int a, int b) { return a < b; };
  detail::MinHeap<int, decltype(lower)> heap(lower);
  // A negative capacity must be harmless, and an empty heap must answer with a null pointer or
  // nullopt instead of reading an element.
  heap.reserveCapacity(-5);
  EXPECT_EQ(heap.peek(), nullptr);
  EXPECT_EQ(heap.removeMin(), std::nullopt);
  // The value 1 occurs twice, so the drain below also shows that equal elements are kept and not
  // merged.
  for (const int value : {5, 3, 8, 1, 9, 2, 7, 1}) heap.insert(value);
  EXPECT_EQ(heap.count(), 8u);
  ASSERT_NE(heap.peek(), nullptr);
  EXPECT_EQ(*heap.peek(), 1);
  std::vector<int> drained;
  // The loop tests whether the optional holds a value, not the value itself, and ends when the
  // heap is empty.
  while (auto value = heap.removeMin()) {
    drained.push_back(*value);
    const auto& elements = heap.elements();
    // The parent of index i is at (i - 1) / 2, for example 2 for index 5. Checking this after each
    // removal catches a wrong sift-down that the drained order alone might hide.
    for (std::size_t i = 1; i < elements.size(); ++i) {
      EXPECT_LE(elements[(i - 1) / 2], elements[i]) << "heap order broken at " << i;
    }
  }
  EXPECT_EQ(drained, (std::vector<int>{1, 1, 2, 3, 5, 7, 8, 9}));
}

// Pins how ties are ordered, because the order of equally scored hits follows from the heap's
// array and not from the order in which rows were met.
TEST(ChunkMinHeap, SortedDescendingKeepsTheArrayOrderOfEqualKeys) {
  struct Element {
    int key;
    char tag;
  };
  // Compares the key alone, so b and c are equal to the heap and the tag serves just to tell them
  // apart afterwards.
  auto lower = [](const Element& a, const Element& b) { return a.key < b.key; };
  detail::MinHeap<Element, decltype(lower)> heap(lower);
  // The sift-up of (1,a) leaves the array as (1,a) (2,c) (2,b): the ties come out in that order,
  // not in the order they were inserted.
  for (const Element& element : {Element{2, 'b'}, Element{2, 'c'}, Element{1, 'a'}}) heap.insert(element);
  std::string tags;
  for (const Element& element :
       heap.sortedDescending([](const Element&a, const Element&b) { return a.key > b.key; })) {
    tags.push_back(element.tag);
  }
  // Sorting the array (1,a) (2,c) (2,b) by falling key while keeping ties in place gives c, b, a.
  // Ties in insertion order would give "bca".
  EXPECT_EQ(tags, "cba");
}

// ---- Ranking -------------------------------------------------------------------------------------

TEST_F(DenseRetrieval, ReturnsTheBestChunksBestFirstAndATieAtTheCutOffDoesNotDisplaceTheFirst) {
  // One item has a title and the next has none, so the expected hits also show that a NULL title
  // is returned as an empty string.
  addItem(10, 1, "First");
  addItem(11, 1, std::nullopt);
  // Ten scored chunks across two items in one scope; the third best score is 0.7.
  const float scores[] = {0.2f, 0.9f, 0.4f, 0.7f, 0.1f, 0.8f, 0.3f, 0.5f, 0.6f, 0.05f};
  // Indexes 0 to 4 belong to item 10 and the rest to item 11. The score 0.9 at index 1 becomes
  // chunk 2, 0.8 at index 5 becomes chunk 6, and 0.7 at index 3 becomes chunk 4.
  for (int i = 0; i < 10; ++i) addScoredChunk(i + 1, i < 5 ? 10 : 11, scores[i]);
  // Met after the three best are in the heap: equal to the third score, so it stays out.
  addItem(12, 1);
  addScoredChunk(20, 12, 0.7f);

  const Hits best = searchNamespaces({"folder:a"}, 3);
  // Scores can be compared exactly because multiplying by 1 and adding a product with 0 does not
  // round.
  EXPECT_EQ(best, (Hits{{2, 10, "chunk 2", 0.9f, "First"},
                        {6, 11, "chunk 6", 0.8f, ""},
                        {4, 10, "chunk 4", 0.7f, "First"}}));
  EXPECT_EQ(chunkIdsOf(searchItems({10, 11, 12}, 3)), (std::vector<std::int64_t>{2, 6, 4}));

  // A limit above the number of scored chunks returns them all, best first (the order of the two
  // equal scores is the heap's).
  const Hits all = searchNamespaces({"folder:a"}, 50);
  // The ten scored chunks plus the tied chunk 20. Just the last position is pinned below, where
  // chunk 10 has the lowest score, 0.05.
  ASSERT_EQ(all.size(), 11u);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].score, all[i].score) << i;
  EXPECT_EQ(all.back().chunkId, 10);
}

// Rows 1 and 4 are the usable ones. The others each have a different reason to be left out, and
// none of them may turn the search into an error.
TEST_F(DenseRetrieval, SkipsEmptyAndShortBlobsAndChunksWithoutAVector) {
  addItem(1, 1);
  addScoredChunk(1, 1, 0.5f);
  // The declared count of 2 agrees with the query, so the row passes the embedding space check and
  // it is the blob's length that excludes it. The next chunk works the same way, with 4 bytes
  // where 8 are needed.
  addChunk({.id = 2, .itemId = 1, .content = "empty", .blob = std::vector<std::uint8_t>{}, .dimensions = 2});
  addChunk(
      {.id = 3, .itemId = 1, .content = "one element short", .blob = embeddingBlobOf({1}), .dimensions = 2});
  // Trailing bytes after the last whole element are ignored.
  std::vector<std::uint8_t> padded = embeddingBlobOf({0.25f, 0});
  // Two extra bytes make 10 in total, which is still two whole floats, so the chunk keeps its
  // score of 0.25.
  padded.push_back(0xff);
  padded.push_back(0xff);
  addChunk({.id = 4, .itemId = 1, .content = "padded", .blob = padded, .dimensions = 2});
  // Without a vector a row is not scanned at all, so even its missing embedding space is no error.
  addChunk({.id = 5, .itemId = 1, .content = "no vector", .modelId = std::nullopt, .nullDimensions = true});
  // A vector that could not be normalised when stored has no similarity to rank by.
  addChunk({.id = 6, .itemId = 1, .content = "nan", .blob = embeddingBlobOf({std::nanf(""), 0})});

  // Chunk 1 scores 0.5 and chunk 4 scores 0.25, hence this order.
  EXPECT_EQ(chunkIdsOf(searchNamespaces({"folder:a"}, 10)), (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(chunkIdsOf(searchItems({1}, 10)), (std::vector<std::int64_t>{1, 4}));
}

// The query (3, 4) has length 5 and becomes (0.6, 0.8), so the score is 0.36 + 0.64 = 1. Without
// normalising it would be 3 * 0.6 + 4 * 0.8 = 5.
TEST_F(DenseRetrieval, TheQueryIsNormalisedBeforeScoring) {
  addItem(1, 1);
  addChunk({.id = 1, .itemId = 1, .content = "c", .blob = embeddingBlobOf({0.6f, 0.8f})});
  const Hits hits = awaitResult(chunks().denseChunkSearch(std::vector<std::string>{"folder:a"}, {3, 4}, 1));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NEAR(hits[0].score, 1.0, 1e-6);
}

// ---- Scope -------------------------------------------------------------------------------------

TEST_F(DenseRetrieval, TheWindowIncludesItsStartAndExcludesItsEnd) {
  using std::chrono::seconds;
  // The same seconds are stored as plain numbers in modified_at below, so items 2 and 3 lie
  // exactly on the two bounds.
  const DbDate at200 = DbDate(seconds(200));
  const DbDate at300 = DbDate(seconds(300));
  addItem(1, 1, "t", 100);
  addItem(2, 1, "t", 200);
  addItem(3, 1, "t", 300);
  // Scores rise with the id, so the expected lists run from the highest id down.
  for (int id = 1; id <= 3; ++id) addScoredChunk(id, id, 0.1f * static_cast<float>(id));

  struct Case {
    std::string name;
    std::optional<ModifiedAtWindow> window;
    std::vector<std::int64_t> expected;
  };
  // With start 200 and end 300, item 2 at 200 is inside and item 3 at 300 is not. An absent bound
  // leaves its side open, and a window without bounds behaves like no window.
  const std::vector<Case> cases = {
      {"no window", std::nullopt, {3, 2, 1}},
      {"window without bounds", ModifiedAtWindow{}, {3, 2, 1}},
      {"start only", ModifiedAtWindow{at200, std::nullopt}, {3, 2}},
      {"end only", ModifiedAtWindow{std::nullopt, at300}, {2, 1}},
      {"both", ModifiedAtWindow{at200, at300}, {2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chunkIdsOf(searchNamespaces({"folder:a"}, 10, c.window)), c.expected) << c.name;
  }
}

// Neither the Set a source belongs to nor its is_active flag narrows a search; naming the
// namespace is enough.
TEST_F(DenseRetrieval, NamespacesAloneSelectTheSourcesAndDeletedItemsAreNotScanned) {
  addItem(1, 1);
  addItem(2, 2);  // Set B, inactive source
  addItem(3, 3);  // no Set
  addItem(4, 1, "t", 1000, /*deleted=*/true);
  addScoredChunk(1, 1, 0.1f);
  addScoredChunk(2, 2, 0.2f);
  addScoredChunk(3, 3, 0.3f);
  // A deleted item's old chunk from another embedding space: neither an error nor a hit.
  addScoredChunk(4, 4, 0.9f, kMixed);

  EXPECT_EQ(chunkIdsOf(searchNamespaces({"folder:a"}, 10)), (std::vector<std::int64_t>{1}));
  // Naming a namespace twice must not return its chunks twice, and the order of the names has no
  // influence on the ranking.
  EXPECT_EQ(chunkIdsOf(searchNamespaces({"folder:b", "folder:a", "folder:b"}, 10)),
            (std::vector<std::int64_t>{2, 1}));
  // A namespace without a source adds nothing and does not spoil the result for the others.
  EXPECT_EQ(chunkIdsOf(searchNamespaces({"folder:a", "folder:b", "helpdocs://docs", "none"}, 10)),
            (std::vector<std::int64_t>{3, 2, 1}));
  // Namespaces are matched exactly.
  EXPECT_EQ(searchNamespaces({" folder:a", "FOLDER:A"}, 10), Hits{});
  // Item 4 is asked for by id here and is still left out, so the deleted flag is honoured on this
  // path too.
  EXPECT_EQ(chunkIdsOf(searchItems({1, 2, 3, 4}, 10)), (std::vector<std::int64_t>{3, 2, 1}));
}

TEST_F(DenseRetrieval, ItemIdsBelowOneAreDroppedAndRepeatsSearchedOnce) {
  // Rows with ids 0 and -1 exist, so only the filter keeps them out.
  for (const std::int64_t id : {-1, 0, 5, 6}) addItem(id, 1);
  // The chunks of the ids to be dropped have the two best scores, so they would lead the result if
  // the filter let them through.
  addScoredChunk(1, -1, 0.9f);
  addScoredChunk(2, 0, 0.8f);
  addScoredChunk(3, 5, 0.3f);
  addScoredChunk(4, 5, 0.4f);
  addScoredChunk(5, 6, 0.5f);

  // Must exist before the search runs, since it records the statements of the read queue.
  ReadQueueStatementTrace trace(db);
  EXPECT_EQ(chunkIdsOf(searchItems({5, 5, -1, 0}, 10)), (std::vector<std::int64_t>{4, 3}));
  // SQL's IN ignores repeated values, so the hits alone could not show that 5 was sent once. The
  // single bound parameter does.
  EXPECT_EQ(trace.parameterCounts("WHERE chunks.item_id IN ("), (std::vector<int>{1}));
}

// 1,801 items with one chunk each; chunk n scores n / 10000, so the best are in the last slices.
class DenseRetrievalOverManyIds : public DenseRetrieval {
 protected:
  // Two full slices of 900 and one id more, so the last slice holds a single id. The literal 1801
  // in the SQL below must change together with this constant.
  static constexpr int kCount = 1801;

  DenseRetrievalOverManyIds() {
    exec(
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1801) "
        "INSERT INTO items (id, source_id, item_id, display_name, title, content) "
        "SELECT x, 1, 'stable-' || x, 'name', 'title ' || x, 'text' FROM n;");
    // One transaction around the inserts spares SQLite a commit for each of the 1,801 rows.
    db.onWriteQueue(
        [&] { db->withTransaction(TransactionMode::immediate, "test.setup", [&] { insertChunks(); }); });
    // Ascending order matters: it puts the low scores into the first slice and the winners into
    // the last two.
    for (int id = 1; id <= kCount; ++id) ids.push_back(id);
  }

  void insertChunks() {
    for (int id = 1; id <= kCount; ++id) {
      // Two floats, matching the literal 2 for embedding_dimensions in the statement. The division
      // must stay the same as in the test that compares scores exactly.
      const std::vector<std::uint8_t> blob = embeddingBlobOf({static_cast<float>(id) / 10000, 0});
      db->executeUpdate(
          "INSERT INTO chunks (id, item_id, chunk_index, content, embedding_model_id, embedding_dimensions, "
          "embedding) VALUES (?, ?, 0, ?, ?, 2, ?)",
          [&](sqlite3_stmt* statement) {
            sqlite3_bind_int64(statement, 1, id);
            sqlite3_bind_int64(statement, 2, id);
            db->bindText("chunk " + std::to_string(id), statement, 3);
            db->bindText(kOnline, statement, 4);
            sqlite3_bind_blob(statement, 5, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
          });
    }
  }

  std::vector<std::int64_t> ids;
};

TEST_F(DenseRetrievalOverManyIds, ScansNineHundredIdsAStatementIntoOneHeap) {
  ReadQueueStatementTrace trace(db);
  // Chunk 1801 comes from the third statement and the other two from the second. Candidates
  // therefore have to compete across statements; the best of one slice would not give this result.
  EXPECT_EQ(chunkIdsOf(searchItems(ids, 3)), (std::vector<std::int64_t>{1801, 1800, 1799}));
  EXPECT_EQ(trace.parameterCounts("WHERE chunks.item_id IN ("), (std::vector<int>{900, 900, 1}));
}

TEST_F(DenseRetrievalOverManyIds, ReadsTheTextsOfMoreThanNineHundredWinnersInSlices) {
  ReadQueueStatementTrace trace(db);
  // The limit exceeds the number of chunks, so each of them is a winner and its text has to be
  // fetched.
  const Hits hits = searchItems(ids, 5000);
  ASSERT_EQ(hits.size(), static_cast<std::size_t>(kCount));
  for (std::size_t rank = 0; rank < hits.size(); ++rank) {
    // Rank 0 is id 1801 and rank 1800 is id 1, because the score rises with the id.
    const std::int64_t id = kCount - static_cast<std::int64_t>(rank);
    ASSERT_EQ(hits[rank], (Hit{id, id, "chunk " + std::to_string(id), static_cast<float>(id) / 10000,
                               "title " + std::to_string(id)}));
  }
  // Texts and titles are read by a statement of their own after the ranking, and that statement is
  // sliced by the same 900 limit as the scan.
  EXPECT_EQ(trace.parameterCounts("SELECT chunks.id, chunks.content"), (std::vector<int>{900, 900, 1}));
}

TEST_F(DenseRetrievalOverManyIds, LoadsMoreThanNineHundredChunksByIdInSlices) {
  ReadQueueStatementTrace trace(db);
  // Reversed, so a result in ascending id order, as a table scan might give it, would not match.
  std::vector<std::int64_t> requested(ids.rbegin(), ids.rend());
  const Hits hits = awaitResult(chunks().loadChunks(requested));
  ASSERT_EQ(hits.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(chunkIdsOf(hits), requested);
  EXPECT_EQ(trace.parameterCounts("SELECT chunks.id, chunks.item_id, chunks.content"),
            (std::vector<int>{900, 900, 1}));
}

// ---- Embedding space ----------------------------------------------------------------------------

TEST(DenseRetrievalSpace, AChunkOfAnotherEmbeddingSpaceFailsTheWholeSearch) {
  // The message and the separate fields are both expected, since the error carries the two spaces
  // as data besides its text.
  struct Case {
    std::string name;
    std::optional<AIOperationalMode> currentSetMode;  // the current Set A's mode; online when absent
    ChunkSpec offending;
    std::string message;
    std::string foundModelId;
    std::int64_t foundDimensions;
  };
  // A NULL or empty model id is reported as (unknown) and a NULL dimension count as -1. The match
  // is exact, so a single trailing space makes another space. In the last case the chunk is
  // ordinary and the Set's mode is what makes it foreign.
  const std::vector<Case> cases = {
      {"NULL model id and dimensions",
       std::nullopt,
       {.modelId = std::nullopt, .nullDimensions = true},
       "Embedding model mismatch. Expected qwen/qwen3-embedding-8b (3d), found (unknown) (-1d). Re-embed "
       "required.",
       "(unknown)",
       -1},
      {"empty model id",
       std::nullopt,
       {.modelId = ""},
       "Embedding model mismatch. Expected qwen/qwen3-embedding-8b (3d), found (unknown) (3d). Re-embed "
       "required.",
       "(unknown)",
       3},
      {"other model id",
       std::nullopt,
       {.modelId = std::string(kMixed)},
       "Embedding model mismatch. Expected qwen/qwen3-embedding-8b (3d), found mxbai-embed-large-v1 (3d). "
       "Re-embed required.",
       std::string(kMixed),
       3},
      {"other dimension count",
       std::nullopt,
       {.dimensions = 4},
       "Embedding model mismatch. Expected qwen/qwen3-embedding-8b (3d), found qwen/qwen3-embedding-8b (4d). "
       "Re-embed required.",
       std::string(kOnline),
       4},
      {"model id with a trailing space",
       std::nullopt,
       {.modelId = std::string(kOnline) + " "},
       "Embedding model mismatch. Expected qwen/qwen3-embedding-8b (3d), found qwen/qwen3-embedding-8b  "
       "(3d). "
       "Re-embed required.",
       std::string(kOnline) + " ",
       3},
      {"online chunk while the current Set is mixed",
       AIOperationalMode::mixed,
       {},
       "Embedding model mismatch. Expected mxbai-embed-large-v1 (3d), found qwen/qwen3-embedding-8b (3d). "
       "Re-embed required.",
       std::string(kOnline),
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database per case keeps the rows and the stored mode of one case out of the next.
    ChunkLibrary library;
    library.db.defaults().setString(AIOperationalModeSettings::kCurrentSetIdKey, "A");
    if (c.currentSetMode) {
      library.db.defaults().setString(AIOperationalModeSettings::userDefaultsKey("A"),
                                      std::string(rawValue(*c.currentSetMode)));
    }
    // The good chunks around the offending one must match the expected space of this case;
    // otherwise one of them could be reported first.
    const std::string expectedModel(c.currentSetMode ? kMixed : kOnline);
    library.addItem(1, 1);
    library.addItem(2, 1);
    // Matching chunks before and after the offending one.
    library.addChunk({.id = 1,
                      .itemId = 1,
                      .content = "ok",
                      .blob = embeddingBlobOf({1, 0, 0}),
                      .modelId = expectedModel});
    // The case supplies just the broken column. Index 1 follows the good chunk at index 0 of the
    // same item.
    ChunkSpec offending = c.offending;
    offending.id = 2;
    offending.itemId = 1;
    offending.chunkIndex = 1;
    offending.content = "offending";
    // Three floats, so the dimension count is derived as 3 unless the case overrides it, as the
    // one with 4 does.
    offending.blob = embeddingBlobOf({0, 1, 0});
    library.addChunk(offending);
    library.addChunk({.id = 3,
                      .itemId = 2,
                      .content = "ok",
                      .blob = embeddingBlobOf({0, 0, 1}),
                      .modelId = expectedModel});

    ChunkStore& chunks = library.chunks();
    // The query has three elements, which is where the expected 3 dimensions come from. The
    // offending chunk belongs to item 1, so both overloads reach it.
    const std::vector<std::function<asio::awaitable<Hits>()>> searches = {
        [&] {
          return chunks.denseChunkSearch({"folder:a"}, {1, 1, 1}, 10);
        },
        [&] {
          return chunks.denseChunkSearch(std::vector<std::int64_t>{1, 2}, std::vector<float>{1, 1, 1}, 10);
        },
    };
    for (const auto& search : searches) {
      // A try block is used because the fields of the error are checked too; a normal return is
      // reported as a failure.
      try {
        const Hits hits = awaitResult(search());
        ADD_FAILURE() << "no error, " << hits.size() << " hits";
      } catch (const ChunkStore::EmbeddingSpaceMismatchError& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
        EXPECT_EQ(error.expectedModelId, expectedModel);
        EXPECT_EQ(error.expectedDimensions, 3);
        EXPECT_EQ(error.foundModelId, c.foundModelId);
        EXPECT_EQ(error.foundDimensions, c.foundDimensions);
      }
    }
  }
}

// 901 ids need two slices. The first yields 900 valid candidates, more than the limit of 10,
// before the second meets the foreign chunk.
TEST_F(DenseRetrieval, AMismatchInALaterSliceDiscardsTheCandidatesOfEarlierOnes) {
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 1; id <= 901; ++id) {
    addItem(id, 1);
    ids.push_back(id);
  }
  for (std::int64_t id = 1; id <= 900; ++id) addScoredChunk(id, id, 0.5f);
  addScoredChunk(901, 901, 0.5f, kMixed);
  // Returning the ten candidates already found would be a partial answer, so the whole search has
  // to throw.
  EXPECT_THROW(searchItems(ids, 10), ChunkStore::EmbeddingSpaceMismatchError);
}

// The mode is looked up again for each search: the defaults change between the calls and the
// database is not reopened.
TEST_F(DenseRetrieval, TheExpectedSpaceFollowsTheCurrentSetsMode) {
  addItem(1, 1);
  addScoredChunk(1, 1, 0.5f, kMixed);
  // No current Set is stored yet, so the online model is expected and the mixed chunk is foreign.
  EXPECT_THROW(searchNamespaces({"folder:a"}, 5), ChunkStore::EmbeddingSpaceMismatchError);
  db.defaults().setString(AIOperationalModeSettings::kCurrentSetIdKey, "A");
  db.defaults().setString(AIOperationalModeSettings::userDefaultsKey("A"), "mixed");
  EXPECT_EQ(chunkIdsOf(searchNamespaces({"folder:a"}, 5)), (std::vector<std::int64_t>{1}));
  // Switching to a Set in online mode makes the same rows foreign again.
  db.defaults().setString(AIOperationalModeSettings::kCurrentSetIdKey, "B");
  // No mode was stored for Set B, which counts as online.
  EXPECT_THROW(searchItems({1}, 5), ChunkStore::EmbeddingSpaceMismatchError);
}

// ---- Inputs that yield nothing and failures ------------------------------------------------------

TEST(DenseRetrievalInputs, InputsThatCanYieldNothingAnswerEmptyWithoutWaitingForTheDatabase) {
  // The start-up is held: an answer that needed the database would never come.
  TestDatabase db(SourcesDatabase::Options{.holdStartupForTesting = true}, false);
  ChunkStore& chunks = db->knowledge().chunks();
  // A NaN element leaves the query without a usable length, just as a zero vector does, so neither
  // can be normalised.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::function<asio::awaitable<Hits>()> search;
  };
  // In each case one argument is unusable and the others would do, so the empty answer can be
  // traced to the named input.
  const std::vector<Case> cases = {
      {"no namespaces", [&] { return chunks.denseChunkSearch(std::vector<std::string>{}, {1}, 3); }},
      {"empty query", [&] { return chunks.denseChunkSearch({"n"}, {}, 3); }},
      {"zero limit", [&] { return chunks.denseChunkSearch({"n"}, {1}, 0); }},
      {"negative limit", [&] { return chunks.denseChunkSearch({"n"}, {1}, -4); }},
      {"zero query",
       [&] {
         return chunks.denseChunkSearch({"n"}, {0, 0}, 3);
       }},
      {"NaN query",
       [&] {
         return chunks.denseChunkSearch({"n"}, {nan, 1}, 3);
       }},
      {"no item ids", [&] { return chunks.denseChunkSearch(std::vector<std::int64_t>{}, {1}, 3); }},
      {"only ids below one",
       [&] {
         return chunks.denseChunkSearch(std::vector<std::int64_t>{0, -3}, std::vector<float>{1}, 3);
       }},
      {"ids with an empty query",
       [&] { return chunks.denseChunkSearch(std::vector<std::int64_t>{1}, std::vector<float>{}, 3); }},
      {"ids with zero limit",
       [&] { return chunks.denseChunkSearch(std::vector<std::int64_t>{1}, std::vector<float>{1}, 0); }},
      {"ids with a zero query",
       [&] { return chunks.denseChunkSearch(std::vector<std::int64_t>{1}, std::vector<float>{0}, 3); }},
      {"no chunk ids", [&] { return chunks.loadChunks({}); }},
  };
  // A case that did wait for the held start-up would hang here instead of failing an expectation.
  for (const Case& c : cases) EXPECT_EQ(awaitResult(c.search()), Hits{}) << c.name;
  // The start-up has to be let go before the queue is drained, since the work it holds back could
  // not finish otherwise.
  db->releaseStartupForTesting();
  db->dbQueue().drain();
}

TEST(DenseRetrievalFailures, WithoutAConnectionTheSearchesFailAndTheLoadIsEmpty) {
  TestDatabase db;
  // The file is closed before its version is changed from outside, and the new value takes effect
  // at the reopening.
  db.close();
  testing_support::queryText(db.file(), "PRAGMA user_version = 6;");
  db.reopen();
  // Makes sure the refusal happened; with a working connection the expectations below would test
  // nothing.
  ASSERT_TRUE(db->startupRefusalState().has_value());
  ChunkStore& chunks = db->knowledge().chunks();

  const std::vector<std::function<asio::awaitable<Hits>()>> searches = {
      [&] {
        return chunks.denseChunkSearch({"folder:a"}, {1, 0}, 3);
      },
      [&] {
        return chunks.denseChunkSearch(std::vector<std::int64_t>{1}, std::vector<float>{1, 0}, 3);
      },
  };
  for (const auto& search : searches) {
    try {
      awaitResult(search());
      ADD_FAILURE() << "no error";
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.domain, "SourcesDatabase");
      EXPECT_EQ(error.code, 2);
      EXPECT_STREQ(error.what(), "Database handle unavailable");
    }
  }
  // Loading is lenient where searching is strict: the same missing connection gives an empty list
  // and no error.
  EXPECT_EQ(awaitResult(chunks.loadChunks({1})), Hits{});
}

// Here a connection exists but the table is gone, so the error carries code 3 and SQLite's own
// text instead of code 2 and the fixed message for a missing handle.
TEST_F(DenseRetrieval, AScanThatCannotBePreparedFailsWithSQLitesMessage) {
  addItem(1, 1);
  addScoredChunk(1, 1, 0.5f);
  exec("ALTER TABLE chunks RENAME TO chunks_moved;");
  // A connection learns of another's schema change at its next step, not when it prepares: one
  // statement run first makes the scan's prepare see that the table is gone.
  db.onReadQueue([&] {
    // Runs on the read queue and through the read lease, because the connection that has to notice
    // the change is the one the searches will use.
    sqlite3_exec(db->internals().readLease().get(), "SELECT count(*) FROM sqlite_schema", nullptr, nullptr,
                 nullptr);
  });

  const std::vector<std::function<asio::awaitable<Hits>()>> searches = {
      [&] {
        return chunks().denseChunkSearch({"folder:a"}, {1, 0}, 3);
      },
      [&] {
        return chunks().denseChunkSearch(std::vector<std::int64_t>{1}, std::vector<float>{1, 0}, 3);
      },
  };
  for (const auto& search : searches) {
    try {
      const Hits hits = awaitResult(search());
      ADD_FAILURE() << "no error, hits: " << hits.size();
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.domain, "SourcesDatabase");
      EXPECT_EQ(error.code, 3);
      EXPECT_STREQ(error.what(), "no such table: chunks");
    }
  }
  // The load meets the same missing table and again answers with an empty list.
  EXPECT_EQ(awaitResult(chunks().loadChunks({1})), Hits{});
}

// ---- Loading by id -------------------------------------------------------------------------------

TEST_F(DenseRetrieval, LoadChunksFollowsTheGivenIdsWithScoreOne) {
  addItem(1, 1, std::nullopt);
  addItem(2, 1, "Second", 1000, /*deleted=*/true);
  addScoredChunk(7, 1, 0.2f);
  addScoredChunk(8, 2, 0.3f);

  // The score is a fixed 1.0 and not the 0.2 stored in the embedding, as there is no query to
  // compare with. The NULL title again becomes an empty string.
  const Hit seven{7, 1, "chunk 7", 1.0, ""};
  // The unknown id 3 is passed over without leaving a gap, and the repeated 7 is returned twice,
  // unlike the item ids of a search.
  EXPECT_EQ(awaitResult(chunks().loadChunks({7, 3, 7})), (Hits{seven, seven}));
  // The load serves chunks the caller already holds; a deleted item's chunk is still there.
  EXPECT_EQ(awaitResult(chunks().loadChunks({8, 7})), (Hits{{8, 2, "chunk 8", 1.0, "Second"}, seven}));
  EXPECT_EQ(awaitResult(chunks().loadChunks({3})), Hits{});
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
