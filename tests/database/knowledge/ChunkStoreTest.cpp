/*
 * Checks how ChunkStore turns embedding vectors into stored blobs and how it guards, writes,
 * deletes and reads the chunk rows of an item. The format tests call static functions on plain
 * vectors and need no database. The row tests seed Sets, sources and items through SQL, insert
 * through the write queue, then compare the outcome with direct SQL queries or with the store's
 * own reads on the read and pipeline queues. An insert succeeds only while the item still has the
 * text, source and state the caller expects, so each test must keep those in step with the seeded
 * rows. The last tests cover a refused startup, calls from the wrong queue and reads inside an
 * open transaction.
 */
#include "database/knowledge/ChunkStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/models/AIOperationalMode.h"
#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "platform/UserDefaults.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::CallSite;
using testing_support::fatalMessage;
using testing_support::queryText;
using testing_support::TestDatabase;
using testing_support::writeErrorOf;
using State = PipelineProcessingState;

// The model ids expected in embedding_model_id, one for each mode the tests set. kOnline is also
// spelled out in the mismatch message below, so the two must change together.
constexpr std::string_view kOnline = "qwen/qwen3-embedding-8b";
constexpr std::string_view kMixed = "mxbai-embed-large-v1";

// Gives the raw bytes of the floats in the machine's own order, which lets a test compare a stored
// blob bit by bit. Comparing as floats would not do, because a NaN is unequal to itself. The empty
// case skips memcpy, since data() of an empty vector may be null.
std::vector<std::uint8_t> bytesOf(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// ---- Stored vector format -----------------------------------------------------------------------

TEST(ChunkStoreFormat, ThreeFourIsStoredAsPointSixPointEightWithTheModelIdUntouched) {
  // The norm is sqrt(9 + 16) = 5, so the elements become 3/5 = 0.6 and 4/5 = 0.8.
  const std::vector<float> vector{3, 4};
  const auto normalized = ChunkStore::normalizeEmbeddingVector(vector);
  ASSERT_TRUE(normalized);
  EXPECT_EQ(*normalized, (std::vector<float>{0.6f, 0.8f}));

  // The id is neither validated nor trimmed.
  const ChunkStore::PreparedEmbedding prepared = ChunkStore::prepareEmbeddingForStorage(vector, " M ");
  EXPECT_EQ(prepared.embeddingNormalized, 1);
  EXPECT_EQ(prepared.embeddingDimensions, 2);
  // Each float takes four bytes, lowest byte first: 0.6f is 0x3F19999A and is stored as 9a 99 19
  // 3f, 0.8f is 0x3F4CCCCD and is stored as cd cc 4c 3f. Files already written hold this layout,
  // so changing it would make their vectors unreadable.
  EXPECT_EQ(prepared.embeddingData,
            (std::vector<std::uint8_t>{0x9a, 0x99, 0x19, 0x3f, 0xcd, 0xcc, 0x4c, 0x3f}));
  EXPECT_EQ(prepared.embeddingModelId, " M ");
}

TEST(ChunkStoreFormat, AVectorThatCannotBeNormalisedIsStoredUnchangedWithFlagZero) {
  // A single NaN makes the whole sum of squares NaN, so one bad element is enough to rule out
  // normalising. In the overflow case 3e19 squared is 9e38, beyond the largest float of about
  // 3.4e38, although both elements are themselves finite.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<float> vector;
  };
  for (const Case& c : {Case{"empty", {}}, Case{"1,024 zeros", std::vector<float>(1024, 0.0f)},
                        Case{"one NaN", {1.0f, nan, 2.0f}}, Case{"only NaN", {nan}},
                        // The squares overflow: scaling by an infinite norm would store zeros.
                        Case{"sum of squares overflows", {3e19f, 4e19f}}}) {
    SCOPED_TRACE(c.name);
    // The failure is reported as nullopt and not as an empty vector. prepareEmbeddingForStorage
    // turns it into flag 0 and keeps the input, so a reader must look at the flag before treating
    // a stored vector as having length one.
    EXPECT_EQ(ChunkStore::normalizeEmbeddingVector(c.vector), std::nullopt);
    const ChunkStore::PreparedEmbedding prepared = ChunkStore::prepareEmbeddingForStorage(c.vector, "M");
    EXPECT_EQ(prepared.embeddingNormalized, 0);
    // The dimension count comes from the input even when normalising failed: 1,024 zeros still
    // count as 1024 dimensions and fill 4096 bytes, and the empty vector gives 0 and 0.
    EXPECT_EQ(prepared.embeddingDimensions, static_cast<std::int32_t>(c.vector.size()));
    // Byte-for-byte, so a NaN element stays exactly the NaN it was.
    EXPECT_EQ(prepared.embeddingData, bytesOf(c.vector));
    EXPECT_EQ(prepared.embeddingData.size(), 4 * c.vector.size());
    EXPECT_EQ(prepared.embeddingModelId, "M");
  }
}

// Flag 1 says the stored vector is normalised, not that its values had to change. A unit vector
// may still be divided by a norm that rounding put slightly off 1, as with 0.6f and 0.8f, so the
// elements are compared with EXPECT_FLOAT_EQ and not bit by bit.
TEST(ChunkStoreFormat, AUnitVectorComesBackEqualUpToRoundingWithFlagOne) {
  for (const std::vector<float>& unit :
       {std::vector<float>{1, 0, 0}, std::vector<float>{0.6f, 0.8f},
        std::vector<float>{0.5f, -0.5f, 0.5f, -0.5f}, std::vector<float>{-1}}) {
    const ChunkStore::PreparedEmbedding prepared = ChunkStore::prepareEmbeddingForStorage(unit, "M");
    EXPECT_EQ(prepared.embeddingNormalized, 1);
    const std::vector<float> stored =
        ChunkStore::decodeEmbeddingBlob(prepared.embeddingData.data(), prepared.embeddingData.size());
    // Must be an ASSERT, because the loop below indexes both vectors by the length of unit.
    ASSERT_EQ(stored.size(), unit.size());
    for (std::size_t i = 0; i < unit.size(); ++i) EXPECT_FLOAT_EQ(stored[i], unit[i]);
  }
}

TEST(ChunkStoreFormat, NormalisingLeavesTheCallersVectorUnchanged) {
  // The squares 9 + 16 + 144 add up to 169, so the norm is 13 and the last element becomes 12/13.
  const std::vector<float> original{3, 4, 12};
  std::vector<float> vector = original;
  const auto normalized = ChunkStore::normalizeEmbeddingVector(vector);
  ASSERT_TRUE(normalized);
  EXPECT_FLOAT_EQ((*normalized)[2], 12.0f / 13.0f);
  ChunkStore::prepareEmbeddingForStorage(vector, "M");
  // Exact equality is right here: the vector was only an input to both calls, so not even a
  // rounding difference is allowed.
  EXPECT_EQ(vector, original);
}

TEST(ChunkStoreFormat, ABlobDecodesAsWholeFourByteElementsOnly) {
  // Ten bytes hold two whole floats and two bytes left over, which the decoder drops. Three bytes
  // are less than one element and give an empty vector, as does a null pointer whatever length
  // comes with it.
  const std::vector<std::uint8_t> ten{0x9a, 0x99, 0x19, 0x3f, 0xcd, 0xcc, 0x4c, 0x3f, 0x01, 0x02};
  EXPECT_EQ(ChunkStore::decodeEmbeddingBlob(ten.data(), ten.size()), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_TRUE(ChunkStore::decodeEmbeddingBlob(ten.data(), 3).empty());
  EXPECT_TRUE(ChunkStore::decodeEmbeddingBlob(ten.data(), 0).empty());
  EXPECT_TRUE(ChunkStore::decodeEmbeddingBlob(nullptr, 8).empty());
}

TEST(ChunkStoreFormat, TheMismatchErrorDescribesBothSpaces) {
  // An unknown space is described by a placeholder id and -1 dimensions. Both go into the message
  // as they are, without special wording, and the fields keep the same values for code that
  // handles the error.
  const ChunkStore::EmbeddingSpaceMismatchError error(std::string(kOnline), 3, "(unknown)", -1);
  EXPECT_STREQ(error.what(),
               "Embedding model mismatch. Expected qwen/qwen3-embedding-8b (3d), found (unknown) (-1d). "
               "Re-embed required.");
  EXPECT_EQ(error.expectedDimensions, 3);
  EXPECT_EQ(error.foundModelId, "(unknown)");
}

// ---- Chunk rows ----------------------------------------------------------------------------------

// Sets A and B, a source in each and one of no Set (the built-in help), with items waiting in the
// embedding stage; item 5000000000 needs 64-bit ids to be found at all.
class ChunkRows : public ::testing::Test, protected testing_support::ClockedDatabase {
 protected:
  // Above 2^32 = 4294967296. Cut to 32 bits it would become 5000000000 - 4294967296 = 705032704,
  // the id that the presence test below asks for to show that no such cut happens.
  static constexpr std::int64_t kBigItem = 5'000'000'000;

  ChunkRows() {
    // The processing_state of 1 is the one that matches State::embeddingInProgress, the default
    // expectation of insert() below. The rows are written without a content_hash, so the first
    // successful insert for an item also fills in its hash.
    exec(
        "INSERT INTO sets (id, name) VALUES ('A', 'Main'), ('B', 'Work');"
        "INSERT INTO sources (id, type, namespace, set_id) VALUES (1, 'folder', 'folder:a', 'A'),"
        "(2, 'folder', 'folder:b', 'B'), (3, 'helpdocs', 'helpdocs://docs', NULL);"
        "INSERT INTO items (id, source_id, item_id, display_name, content, processing_state) VALUES "
        "(10, 1, 'a', 'a', 'alpha text', 1), (20, 2, 'b', 'b', 'beta text', 1), "
        "(30, 3, 'h', 'h', 'help text', 1), (5000000000, 1, 'big', 'big', 'big text', 1);");
  }

  // Sets the current Set and the modes of both Sets in one go, so that a test can give the current
  // Set and the owning Set different modes and tell which one decided the model id.
  void setModes(std::string_view currentSet, AIOperationalMode modeA, AIOperationalMode modeB) {
    platform::UserDefaults& defaults = db.defaults();
    defaults.setString(AIOperationalModeSettings::kCurrentSetIdKey, currentSet);
    defaults.setString(AIOperationalModeSettings::userDefaultsKey("A"), rawValue(modeA));
    defaults.setString(AIOperationalModeSettings::userDefaultsKey("B"), rawValue(modeB));
  }

  ChunkStore& chunks() { return db->knowledge().chunks(); }

  // Inserts one chunk as the embedding stage would, on the write queue, where the store demands to
  // be called. Returns false when the item no longer matches the expected content, source and
  // state, and lets a database error through as an exception. The default vector {3, 4} can be
  // normalised, so tests that don't care about the vector get an ordinary row.
  bool insert(std::int64_t itemId, std::string_view content, std::int64_t sourceId, std::int64_t index = 0,
              const std::vector<float>& embedding = {3, 4}, State state = State::embeddingInProgress) {
    return db.onWriteQueue([&] {
      return chunks().insertItemChunkIfCurrentThrowing({itemId, content, sourceId, state},
                                                       {index, "chunk text", 0, 10, 0, 2, embedding},
                                                       "pipeline.embedding-chunk");
    });
  }

  // Counts with SQL and not through the store, so the result doesn't depend on the reads under
  // test.
  std::int64_t chunkCount(std::int64_t itemId) {
    return std::stoll(query("SELECT COUNT(*) FROM chunks WHERE item_id = " + std::to_string(itemId)));
  }
};

TEST_F(ChunkRows, ACurrentItemGetsOneRowInTheStoredFormat) {
  // Every number differs from the others, so two columns swapped in the binding would show. The
  // token positions lie above 2147483647 and would be damaged by a 32-bit column or bind.
  const bool stored = db.onWriteQueue([&] {
    return chunks().insertItemChunkIfCurrentThrowing(
        {kBigItem, "big text", 1, State::embeddingInProgress},
        {7, "the chunk", 3'000'000'000, 3'000'000'100, 4, 5, std::vector<float>{3, 4}},
        "pipeline.embedding-chunk");
  });
  EXPECT_TRUE(stored);
  // Joining with || gives NULL as soon as one column is NULL, so this one comparison also shows
  // that each listed column was filled. created_at depends on the clock and is therefore checked
  // apart, for presence alone.
  EXPECT_EQ(
      query("SELECT item_id || '|' || chunk_index || '|' || content || '|' || start_token || '|' || "
            "end_token || '|' || overlap_prev || '|' || overlap_next || '|' || embedding_normalized || '|' "
            "|| embedding_dimensions || '|' || hex(embedding) FROM chunks"),
      "5000000000|7|the chunk|3000000000|3000000100|4|5|1|2|9A99193FCDCC4C3F");
  EXPECT_EQ(query("SELECT COUNT(*) FROM chunks WHERE created_at IS NOT NULL"), "1");
}

TEST_F(ChunkRows, AnItemThatChangedUnderTheStageGetsNothing) {
  // A case breaks the match from one side or the other: change alters the stored item after the
  // stage is supposed to have read it, while an empty change leaves the row alone and alters the
  // expectation. In the NULL case the expected text is empty, which shows that a NULL text doesn't
  // count as an empty one.
  struct Case {
    std::string name;
    std::string change;  // applied to item 10 before the insert
    std::string expectedContent = "alpha text";
    State expectedState = State::embeddingInProgress;
  };
  const Case cases[] = {
      {"marked deleted", "UPDATE items SET deleted = 1 WHERE id = 10"},
      {"gone", "DELETE FROM items WHERE id = 10"},
      {"text differs by one character", "UPDATE items SET content = 'alpha texT' WHERE id = 10"},
      {"expected text differs by one character", "", "alpha tex"},
      {"text is NULL", "UPDATE items SET content = NULL WHERE id = 10", ""},
      {"moved to another source", "UPDATE items SET source_id = 2 WHERE id = 10"},
      {"state moved on", "UPDATE items SET processing_state = 2 WHERE id = 10"},
      {"state was never the expected one", "", "alpha text", State::summaryInProgress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM chunks");
    // OR REPLACE brings item 10 back whether the previous case edited it or deleted it. Because
    // replacing drops the old row, columns not listed here, such as deleted, return to their
    // defaults as well, and no case inherits the change of the one before.
    exec(
        "INSERT OR REPLACE INTO items (id, source_id, item_id, display_name, content, processing_state) "
        "VALUES (10, 1, 'a', 'a', 'alpha text', 1)");
    if (!c.change.empty()) exec(c.change);
    // A stale item is an ordinary outcome reported by false. Only a database error throws, so a
    // caller has to check the result to know whether the chunk was stored.
    EXPECT_FALSE(insert(10, c.expectedContent, 1, 0, {3, 4}, c.expectedState));
    EXPECT_EQ(query("SELECT COUNT(*) FROM chunks"), "0");
  }
}

// The program's own writes of a text keep its hash, by which the insert checks it: a text changed
// through the item store after the stage read it gets no chunk of the old one.
TEST_F(ChunkRows, AnItemWhoseTextTheProgramRewroteGetsNoChunkOfTheOldText) {
  // This first insert succeeds and leaves the row with the hash of the old text. The edit that
  // follows must replace that hash, or the next insert would still match the old text.
  ASSERT_TRUE(insert(10, "alpha text", 1, 0));
  db.onWriteQueue([&] { db->items().updateItemContentThrowing(10, "alpha text, edited", 3, "test.edit"); });
  EXPECT_FALSE(insert(10, "alpha text", 1, 1));
  EXPECT_TRUE(insert(10, "alpha text, edited", 1, 1));
  // One chunk from before the edit and one from after it: changing the text doesn't remove
  // existing chunks, so clearing them is a separate step.
  EXPECT_EQ(chunkCount(10), 2);
}

// A row of an older file has no hash of its text, or one of a text it no longer holds: the first
// insert whose expected text it still holds gives it that text's hash; a row of another text keeps
// what it had and gets nothing.
TEST_F(ChunkRows, ARowWithoutItsTextsHashGetsItFromTheExpectedTextOnly) {
  const std::string alphaHash = ItemStore::computeContentHash("alpha text");
  struct Case {
    std::string name;
    // Pasted into the UPDATE as it stands, so a hash carries its own quotes and NULL has none.
    std::string storedHash;  // SQL
    std::string expectedContent;
    bool stored;
    std::string hashAfter;
  };
  // In the last two cases the expected text is one character short of the stored one, so the
  // insert must refuse and leave the hash alone. The value 'feed' is merely a marker that is easy
  // to recognise afterwards.
  const Case cases[] = {
      {"no hash", "NULL", "alpha text", true, alphaHash},
      {"the hash of an older text", "'" + ItemStore::computeContentHash("older") + "'", "alpha text", true,
       alphaHash},
      {"no hash, another text expected", "NULL", "alpha tex", false, ""},
      {"the hash of an older text, another text expected", "'feed'", "alpha tex", false, "feed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM chunks; UPDATE items SET content_hash = " + c.storedHash + " WHERE id = 10");
    EXPECT_EQ(insert(10, c.expectedContent, 1), c.stored);
    EXPECT_EQ(chunkCount(10), c.stored ? 1 : 0);
    // COALESCE turns a missing hash into an empty string, which is what the case without any hash
    // expects to see unchanged.
    EXPECT_EQ(query("SELECT COALESCE(content_hash, '') FROM items WHERE id = 10"), c.hashAfter);
  }
}

// The check reads the row's hash, source, state and deletion from an index, never the text: an
// item of megabytes costs each insert the pages one of a few words costs, where reading past its
// text cost a walk over every page it fills.
TEST_F(ChunkRows, TheCheckReadsTheSamePagesWhateverTheLengthOfTheText) {
  // 4 << 20 is 4194304 bytes. Its own item is needed because the comparison with the short text of
  // item 10 must differ in length and in nothing else that matters.
  const std::string large(std::size_t{4} << 20, 'w');
  exec(
      "INSERT INTO items (id, source_id, item_id, display_name, content, processing_state) VALUES "
      "(11, 1, 'large', 'large', '" +
      large + "', 1)");
  // The first insert of each gives the row its hash.
  ASSERT_TRUE(insert(10, "alpha text", 1, 0));
  ASSERT_TRUE(insert(11, large, 1, 0));
  const std::string smallHash = ItemStore::computeContentHash("alpha text");
  const std::string largeHash = ItemStore::computeContentHash(large);
  // Pages read through a mapping of the file are not counted: every page is read through the cache.
  exec("PRAGMA mmap_size = 0");
  // Counts the pages one insert looks up in the write connection's cache. Resetting, inserting and
  // reading the counters happen in a single task on the write queue, so no other statement on that
  // connection can add to the count.
  const auto pagesRead = [&](std::int64_t itemId, const std::string& content, const std::string& hash) {
    return db.onWriteQueue([&] {
      sqlite3* handle = db->internals().writeHandle();
      int current = 0;
      int highest = 0;
      // The last argument 1 sets the counter back to zero after reading it; the values returned
      // here are of no interest.
      sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_HIT, &current, &highest, 1);
      sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 1);
      const std::vector<float> embedding{3, 4};
      const bool stored = chunks().insertItemChunkIfCurrentThrowing(
          {itemId, content, 1, State::embeddingInProgress, hash}, {1, "chunk text", 0, 10, 0, 2, embedding},
          "pipeline.embedding-chunk");
      EXPECT_TRUE(stored);
      int hits = 0;
      int misses = 0;
      sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_HIT, &hits, &highest, 1);
      sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 1);
      // Hits and misses are added because which pages are already cached depends on what ran
      // before. The sum counts each lookup once either way.
      return hits + misses;
    });
  };
  const int small = pagesRead(10, "alpha text", smallHash);
  const int pages = pagesRead(11, large, largeHash);
  // The text alone fills about a thousand pages.
  EXPECT_GT(small, 0);
  // Four pages of leeway allow for trees that differ slightly in depth or fill. Walking the large
  // text would add about a thousand, so the bound still tells the two apart clearly.
  EXPECT_LE(pages, small + 4) << small;
}

// The table doesn't refuse a repeated index, so storing a chunk again adds a row instead of
// replacing the old one. getChunkIndicesForItem returns a set and hides the duplicate, which means
// its size is not a row count.
TEST_F(ChunkRows, TheSameIndexTwiceGivesTwoRows) {
  EXPECT_TRUE(insert(10, "alpha text", 1, 0));
  EXPECT_TRUE(insert(10, "alpha text", 1, 0));
  EXPECT_EQ(chunkCount(10), 2);
  EXPECT_EQ(db.onReadQueue([&] { return chunks().getChunkIndicesForItem(10); }), (std::set<std::int64_t>{0}));
}

TEST_F(ChunkRows, VectorsThatCannotBeNormalisedAreStoredAsGiven) {
  struct Case {
    std::string name;
    std::vector<float> vector;
    std::string stored;  // typeof, length, dimensions and flag
  };
  // An empty vector must become a blob of length 0 and not NULL, which typeof tells apart. For the
  // zeros, 1024 elements of 4 bytes make 4096.
  const Case cases[] = {
      {"empty", {}, "blob|0|0|0"},
      {"1,024 zeros", std::vector<float>(1024, 0.0f), "blob|4096|1024|0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM chunks");
    ASSERT_TRUE(insert(10, "alpha text", 1, 0, c.vector));
    EXPECT_EQ(
        query("SELECT typeof(embedding) || '|' || length(embedding) || '|' || embedding_dimensions || '|' "
              "|| embedding_normalized FROM chunks"),
        c.stored);
    // zeroblob(n) is n zero bytes, so the comparison covers the entire blob inside SQLite. Against
    // a NULL embedding it would give NULL and not 1.
    EXPECT_EQ(query("SELECT embedding = zeroblob(" + std::to_string(4 * c.vector.size()) + ") FROM chunks"),
              "1");
    const auto rows = db.onReadQueue([&] { return chunks().getChunksForItem(10, 1); });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].embedding, c.vector);
  }
}

TEST_F(ChunkRows, TheModelIdIsTheModeOfTheSetThatOwnsTheSource) {
  using Mode = AIOperationalMode;
  struct Case {
    std::string name;
    std::int64_t itemId;
    std::int64_t sourceId;
    std::string_view currentSet;
    Mode modeA;
    Mode modeB;
    std::string_view expected;
  };
  // The first two cases give the owning Set and the other Set opposite modes, and in the first the
  // current Set is not the owner, so taking the mode of the current Set would store the wrong id.
  // Source 3 belongs to no Set, and there the current Set does decide: with B current and mixed,
  // the id is kMixed.
  const Case cases[] = {
      {"Set A mixed while online Set B is current", 10, 1, "B", Mode::mixed, Mode::online, kMixed},
      {"Set B online while mixed Set A is current", 20, 2, "B", Mode::mixed, Mode::online, kOnline},
      {"current Set mixed", 10, 1, "A", Mode::mixed, Mode::online, kMixed},
      {"current Set online", 10, 1, "A", Mode::online, Mode::mixed, kOnline},
      {"source of no Set follows the current Set, mixed", 30, 3, "B", Mode::online, Mode::mixed, kMixed},
      {"source of no Set follows the current Set, online", 30, 3, "A", Mode::online, Mode::mixed, kOnline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM chunks");
    setModes(c.currentSet, c.modeA, c.modeB);
    // The expected text is read from the row itself, so the insert passes its check for whichever
    // item the case names.
    const std::string content = query("SELECT content FROM items WHERE id = " + std::to_string(c.itemId));
    ASSERT_TRUE(insert(c.itemId, content, c.sourceId));
    EXPECT_EQ(query("SELECT embedding_model_id FROM chunks"), c.expected);
  }
}

TEST_F(ChunkRows, ASetIdOfOnlySpacesCountsAsNoSet) {
  // The column is not NULL here, yet the two spaces must lead to the same fallback: the current
  // Set A, whose mode is mixed.
  exec("UPDATE sources SET set_id = '  ' WHERE id = 3");
  setModes("A", AIOperationalMode::mixed, AIOperationalMode::online);
  ASSERT_TRUE(insert(30, "help text", 3));
  EXPECT_EQ(query("SELECT embedding_model_id FROM chunks"), kMixed);
}

TEST_F(ChunkRows, AFailedInsertThrowsUnderTheCallersOperationAndWritesNothing) {
  struct Case {
    std::string name;
    std::string setup;
    DBWriteErrorKind kind;
    // The caller's operation followed by the phase that failed, such as \".step\", so a log entry
    // names both the stage and the point of failure.
    std::string operation;
    std::optional<std::int32_t> code;
    std::string message;
  };
  const Case cases[] = {
      {"prepare", "DROP TABLE chunks", DBWriteErrorKind::prepareFailed, "pipeline.embedding-chunk.prepare",
       SQLITE_ERROR, "no such table: chunks"},
      // No separate treatment of constraint violations: a refused row is a failed step.
      {"step",
       "CREATE TRIGGER refuse_chunks BEFORE INSERT ON chunks BEGIN SELECT RAISE(ABORT, 'refused'); END",
       DBWriteErrorKind::stepFailed, "pipeline.embedding-chunk.step", SQLITE_CONSTRAINT, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A database for each case, because the setup drops the table or adds a trigger that would
    // spoil the next one. The setup is appended to the seeding SQL and runs after it.
    TestDatabase fresh;
    fresh.onWriteQueue([&] {
      fresh->executeSQLThrowing(
          "INSERT INTO sources (id, type, namespace) VALUES (1, 'folder', 'f');"
          "INSERT INTO items (id, source_id, item_id, display_name, content, processing_state) VALUES "
          "(10, 1, 'a', 'a', 'alpha text', 1);" +
              c.setup,
          "test.setup");
    });
    const std::vector<float> embedding{3, 4};
    const DBWriteError error = writeErrorOf(fresh, [&] {
      fresh->knowledge().chunks().insertItemChunkIfCurrentThrowing(
          {10, "alpha text", 1, State::embeddingInProgress}, {0, "c", 0, 1, 0, 0, embedding},
          "pipeline.embedding-chunk");
    });
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.operation, c.operation);
    EXPECT_EQ(error.sqliteCode, c.code);
    EXPECT_EQ(error.message, c.message);
  }
}

TEST_F(ChunkRows, AValueThatDoesNotBindIsReportedByItsParameterAndNothingRuns) {
  const std::string tooLong(40, 'x');
  // The row with the 40-character text has to be written before the limit is lowered, since the
  // connection would refuse it afterwards.
  exec(
      "INSERT INTO items (id, source_id, item_id, display_name, content, processing_state) VALUES (11, 1, "
      "'l', "
      "'l', '" +
      tooLong + "', 1)");
  struct Case {
    std::int64_t itemId;
    std::string expectedContent;
    std::string content;
    std::vector<float> embedding;
    int parameter;
  };
  // Each case has one value of 40 bytes against a limit of 32: the chunk's text, ten floats of 4
  // bytes each, or the expected text. The last number is the parameter the error must name, so
  // reordering the statement's parameters means changing these too.
  const Case cases[] = {
      {10, "alpha text", tooLong, {3, 4}, 2},
      {10, "alpha text", "c", std::vector<float>(10, 1.0f), 10},
      {11, tooLong, "c", {3, 4}, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameter);
    // Texts and blobs above 32 bytes are too big for the connection.
    db.onWriteQueue([&] { sqlite3_limit(db->internals().writeHandle(), SQLITE_LIMIT_LENGTH, 32); });
    const DBWriteError error = writeErrorOf(db, [&] {
      chunks().insertItemChunkIfCurrentThrowing({c.itemId, c.expectedContent, 1, State::embeddingInProgress},
                                                {0, c.content, 0, 1, 0, 0, c.embedding},
                                                "pipeline.embedding-chunk");
    });
    // The limit belongs to the connection and outlasts the failed call, so it is raised again
    // before the next case runs.
    db.onWriteQueue(
        [&] { sqlite3_limit(db->internals().writeHandle(), SQLITE_LIMIT_LENGTH, 1'000'000'000); });
    EXPECT_EQ(error.kind, DBWriteErrorKind::bindFailed);
    EXPECT_EQ(error.operation, "pipeline.embedding-chunk.bind");
    EXPECT_EQ(error.sqliteCode, SQLITE_TOOBIG);
    EXPECT_EQ(error.message, "failed to bind SQL parameter " + std::to_string(c.parameter));
    EXPECT_EQ(query("SELECT COUNT(*) FROM chunks"), "0");
  }
}

TEST_F(ChunkRows, BothDeletesRemoveEveryChunkOfTheItemAndOnlyThose) {
  // The strict and the lenient delete share the same expectations wherever nothing goes wrong;
  // they differ in how they report a failure, which the next two tests cover.
  for (const bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    exec("DELETE FROM chunks");
    for (std::int64_t index : {0, 1, 2}) ASSERT_TRUE(insert(kBigItem, "big text", 1, index));
    // A second item with a chunk of its own shows that the delete is confined to the id it was
    // given.
    ASSERT_TRUE(insert(10, "alpha text", 1));
    const auto remove = [&](std::int64_t itemId) {
      db.onWriteQueue([&] {
        if (strict) {
          chunks().deleteChunksForItemThrowing(itemId, "pipeline.embeddings-reset");
        } else {
          chunks().deleteChunksForItem(itemId);
        }
      });
    };
    remove(kBigItem);
    EXPECT_EQ(chunkCount(kBigItem), 0);
    EXPECT_EQ(chunkCount(10), 1);
    // Nothing left to delete is no error either.
    EXPECT_NO_THROW(remove(kBigItem));
    // No item has the id 999, so this differs from the call above, whose item exists but has run
    // out of chunks.
    EXPECT_NO_THROW(remove(999));
    EXPECT_EQ(chunkCount(10), 1);
  }
}

TEST_F(ChunkRows, AFailedStrictDeleteThrowsUnderTheCallersOperation) {
  // The trigger fires on DELETE only, so the chunk can still be inserted and the delete then fails
  // while stepping, after its statement prepared without trouble.
  exec("CREATE TRIGGER keep_chunks BEFORE DELETE ON chunks BEGIN SELECT RAISE(ABORT, 'kept'); END");
  ASSERT_TRUE(insert(10, "alpha text", 1));
  DBWriteError error =
      writeErrorOf(db, [&] { chunks().deleteChunksForItemThrowing(10, "pipeline.embeddings-empty.chunks"); });
  EXPECT_EQ(error.kind, DBWriteErrorKind::stepFailed);
  EXPECT_EQ(error.operation, "pipeline.embeddings-empty.chunks.step");
  EXPECT_EQ(error.message, "kept");

  // Dropping the table takes its trigger along, so the next delete fails earlier, at prepare, and
  // the operation ends in that phase instead.
  exec("DROP TABLE chunks");
  error = writeErrorOf(db, [&] { chunks().deleteChunksForItemThrowing(10, "pipeline.embeddings-reset"); });
  EXPECT_EQ(error.kind, DBWriteErrorKind::prepareFailed);
  EXPECT_EQ(error.operation, "pipeline.embeddings-reset.prepare");
  EXPECT_EQ(error.message, "no such table: chunks");
}

TEST_F(ChunkRows, TheLenientDeleteLogsAFailedStepAndIgnoresAFailedPrepare) {
  exec("CREATE TRIGGER keep_chunks BEFORE DELETE ON chunks BEGIN SELECT RAISE(ABORT, 'kept'); END");
  ASSERT_TRUE(insert(10, "alpha text", 1));
  // The lenient delete returns nothing and doesn't throw, so its log line on stdout is the one
  // sign of failure a test can observe. onWriteQueue waits for its task, so the line is written
  // before the capture ends.
  testing::internal::CaptureStdout();
  db.onWriteQueue([&] { chunks().deleteChunksForItem(10); });
  std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("Error deleting chunks: kept"), std::string::npos) << output;
  // ABORT undoes the statement, so the chunk is still there although the caller was not told.
  EXPECT_EQ(chunkCount(10), 1);

  exec("DROP TABLE chunks");
  testing::internal::CaptureStdout();
  db.onWriteQueue([&] { chunks().deleteChunksForItem(10); });
  output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(output.find("Error deleting chunks"), std::string::npos) << output;
}

TEST_F(ChunkRows, ChunksReadBackInIndexOrderUpToTheLimit) {
  // Inserted in the order 2, 0, 1 so that reading in row order would give a different result from
  // reading in index order. The vectors {0, 3}, {0, 1} and {0, 2} all normalise to {0, 1}, which
  // leaves the text to tell the rows apart.
  for (std::int64_t index : {2, 0, 1}) {
    ASSERT_TRUE(db.onWriteQueue([&] {
      return chunks().insertItemChunkIfCurrentThrowing({kBigItem, "big text", 1, State::embeddingInProgress},
                                                       {index, "chunk " + std::to_string(index), 0, 1, 0, 0,
                                                        std::vector<float>{0, static_cast<float>(index + 1)}},
                                                       "pipeline.embedding-chunk");
    }));
  }
  const auto read = [&](std::int64_t limit) {
    return db.onPipelineQueue([&] { return chunks().getChunksForItem(kBigItem, limit); });
  };
  using Row = ChunkStore::ChunkRow;
  EXPECT_EQ(read(1), (std::vector<Row>{{kBigItem, "chunk 0", {0, 1}}}));
  EXPECT_EQ(read(10), (std::vector<Row>{{kBigItem, "chunk 0", {0, 1}},
                                        {kBigItem, "chunk 1", {0, 1}},
                                        {kBigItem, "chunk 2", {0, 1}}}));
  EXPECT_TRUE(read(0).empty());
  // A negative limit is not SQLite's "no limit".
  EXPECT_TRUE(read(-1).empty());
  EXPECT_TRUE(db.onReadQueue([&] { return chunks().getChunksForItem(10, 5); }).empty());
}

TEST_F(ChunkRows, StoredBlobsOfAnyLengthDecodeToWholeElements) {
  struct Case {
    std::string blob;
    std::vector<float> embedding;
  };
  // The first blob is the stored form of {0.6, 0.8} with two extra bytes, the second is one byte
  // short of an element.
  const Case cases[] = {
      {"X'9A99193FCDCC4C3F0102'", {0.6f, 0.8f}},
      {"X'9A9919'", {}},
      {"X''", {}},
      {"NULL", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blob);
    exec("DELETE FROM chunks");
    // Written with plain SQL because the store's own insert produces whole elements and couldn't
    // create these lengths.
    exec("INSERT INTO chunks (item_id, chunk_index, content, embedding) VALUES (10, 0, 'c', " + c.blob + ")");
    const auto rows = db.onReadQueue([&] { return chunks().getChunksForItem(10, 1); });
    // A row whose blob holds no whole element is still returned, with an empty vector, so readers
    // must be ready for a chunk that has text but no embedding.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].embedding, c.embedding);
  }
}

TEST_F(ChunkRows, PresenceAndPositionsOnEveryQueueTheyMayRunOn) {
  // Index 1 is given twice on purpose: four rows but three positions.
  for (std::int64_t index : {0, 1, 2, 1}) ASSERT_TRUE(insert(kBigItem, "big text", 1, index));
  EXPECT_TRUE(db.onWriteQueue([&] { return chunks().hasChunksForItem(kBigItem); }));
  EXPECT_TRUE(db.onReadQueue([&] { return chunks().hasChunksForItem(kBigItem); }));
  EXPECT_TRUE(db.onPipelineQueue([&] { return chunks().hasChunksForItem(kBigItem); }));
  EXPECT_FALSE(db.onWriteQueue([&] { return chunks().hasChunksForItem(10); }));
  EXPECT_FALSE(db.onReadQueue([&] { return chunks().hasChunksForItem(10); }));
  // 5000000000 cut to 32 bits would be another item's id.
  EXPECT_FALSE(db.onReadQueue([&] { return chunks().hasChunksForItem(705032704); }));

  const std::set<std::int64_t> positions{0, 1, 2};
  EXPECT_EQ(db.onPipelineQueue([&] { return chunks().getChunkIndicesForItem(kBigItem); }), positions);
  EXPECT_EQ(db.onReadQueue([&] { return chunks().getChunkIndicesForItem(kBigItem); }), positions);
  EXPECT_TRUE(db.onReadQueue([&] { return chunks().getChunkIndicesForItem(10); }).empty());

  // Without its own connection the pipeline queue still reads the latest rows.
  db->closePipelineReadHandleForTesting();
  // Inserted after the pipeline connection was closed, so finding index 3 below shows that the
  // fallback reads current data and not something left from earlier.
  ASSERT_TRUE(insert(kBigItem, "big text", 1, 3));
  EXPECT_EQ(db.onPipelineQueue([&] { return chunks().getChunkIndicesForItem(kBigItem); }),
            (std::set<std::int64_t>{0, 1, 2, 3}));
  EXPECT_TRUE(db.onPipelineQueue([&] { return chunks().hasChunksForItem(kBigItem); }));
  // The four rows from the start and the one just added; unlike the positions, the repeated index
  // 1 counts twice here.
  EXPECT_EQ(db.onPipelineQueue([&] { return chunks().getChunksForItem(kBigItem, 10); }).size(), 5u);
}

// A statement that can't be prepared gives the same answer as an item without chunks. A caller
// therefore can't take false or an empty result as proof that nothing is stored.
TEST_F(ChunkRows, ReadsAnswerEmptyWhenTheirStatementDoesNotPrepare) {
  ASSERT_TRUE(insert(10, "alpha text", 1));
  exec("DROP TABLE chunks");
  EXPECT_FALSE(db.onWriteQueue([&] { return chunks().hasChunksForItem(10); }));
  EXPECT_FALSE(db.onReadQueue([&] { return chunks().hasChunksForItem(10); }));
  EXPECT_TRUE(db.onReadQueue([&] { return chunks().getChunkIndicesForItem(10); }).empty());
  EXPECT_TRUE(db.onReadQueue([&] { return chunks().getChunksForItem(10, 1); }).empty());
}

TEST_F(ChunkRows, TheStageReachesTheRowsThroughTheAsyncBridges) {
  // Uses the asynchronous entry points instead of the test queues. The lambdas capture by
  // reference, which holds because awaitResult waits for the outcome before the test goes on.
  const bool stored = testing_support::awaitResult(db->performWriteThrowing([&] {
    return chunks().insertItemChunkIfCurrentThrowing({10, "alpha text", 1, State::embeddingInProgress},
                                                     {4, "c", 0, 1, 0, 0, std::vector<float>{1, 0}},
                                                     "pipeline.embedding-chunk");
  }));
  EXPECT_TRUE(stored);
  EXPECT_EQ(testing_support::awaitResult(
                db->performPipelineRead([&] { return chunks().getChunkIndicesForItem(10); })),
            (std::set<std::int64_t>{4}));
  EXPECT_TRUE(testing_support::awaitResult(db->performRead([&] { return chunks().hasChunksForItem(10); })));
}

TEST(ChunkRowsRefused, AfterARefusedStartupThePresenceQueryAnswersFalse) {
  TestDatabase db;
  db.onWriteQueue([&] {
    // The chunk must really be in the file, or the false answers after the refusal would prove
    // nothing.
    db->executeSQLThrowing(
        "INSERT INTO sources (id, type, namespace) VALUES (1, 'folder', 'f');"
        "INSERT INTO items (id, source_id, item_id, display_name, content) VALUES (10, 1, 'a', 'a', 't');"
        "INSERT INTO chunks (item_id, chunk_index, content) VALUES (10, 0, 'c');",
        "test.setup");
  });
  // Closed first, so that the version is changed in the file while the store has no connection to
  // it. Reopening then finds version 99 and refuses to start.
  db.close();
  queryText(db.file(), "PRAGMA user_version = 99;");
  testing::internal::CaptureStdout();
  db.reopen();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(db->startupRefusalState().has_value());
  ChunkStore& chunks = db->knowledge().chunks();
  EXPECT_FALSE(db.onWriteQueue([&] { return chunks.hasChunksForItem(10); }));
  EXPECT_FALSE(db.onReadQueue([&] { return chunks.hasChunksForItem(10); }));
  EXPECT_FALSE(db.onPipelineQueue([&] { return chunks.hasChunksForItem(10); }));
  // The other lenient members touch no file either.
  EXPECT_TRUE(db.onReadQueue([&] { return chunks.getChunkIndicesForItem(10); }).empty());
  EXPECT_TRUE(db.onReadQueue([&] { return chunks.getChunksForItem(10, 1); }).empty());
  // The return type says nothing about success, so the count below, read from the file itself, is
  // what shows that the row was left in place.
  db.onWriteQueue([&] { chunks.deleteChunksForItem(10); });
  EXPECT_EQ(queryText(db.file(), "SELECT COUNT(*) FROM chunks"), "1");
}

TEST(ChunkRowsDeathTest, EachMemberAssertsItsQueueUnderItsOwnName) {
  // The threadsafe style runs each death test in a newly started process. The default style forks,
  // which is unreliable once the process has other threads, such as those behind the queues.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each entry names where the call is made, the call and the text it must die with. The message
  // differs between the main thread and a wrong queue, and it contains the member's full
  // signature, so renaming a member or an argument label means updating the text here. The write
  // queue is refused by the two reads that list chunks, but not by hasChunksForItem.
  testing_support::expectGuardDeaths(std::vector<testing_support::GuardCase<ChunkStore>>{
      {CallSite::writeQueue, [](ChunkStore& s) { s.getChunkIndicesForItem(1); },
       "DB read off-queue access in getChunkIndicesForItem(itemId:)"},
      {CallSite::mainThread, [](ChunkStore& s) { s.getChunkIndicesForItem(1); },
       "DB read access on main thread in getChunkIndicesForItem(itemId:)"},
      {CallSite::mainThread, [](ChunkStore& s) { s.hasChunksForItem(1); },
       "DB access on main thread in hasChunksForItem(itemId:)"},
      {CallSite::foreignThread, [](ChunkStore& s) { s.hasChunksForItem(1); },
       "DB off-queue access in hasChunksForItem(itemId:)"},
      {CallSite::writeQueue, [](ChunkStore& s) { s.getChunksForItem(1, 1); },
       "DB read off-queue access in getChunksForItem(itemId:limit:)"},
      {CallSite::pipelineQueue,
       [](ChunkStore& s) {
         // The empty chunk and the made-up item are enough, because the expected death comes from
         // the queue check and not from the data.
         s.insertItemChunkIfCurrentThrowing({1, "t", 1, State::embeddingInProgress}, {}, "op");
       },
       "DB write off-queue access in "
       "insertItemChunkIfCurrentThrowing(itemId:expectedContent:expectedSourceId:"
       "expectedState:chunkIndex:content:startToken:endToken:overlapPrev:overlapNext:embedding:operation:)"},
      {CallSite::readQueue, [](ChunkStore& s) { s.deleteChunksForItemThrowing(1, "op"); },
       "DB write off-queue access in deleteChunksForItemThrowing(itemId:operation:)"},
      {CallSite::mainThread, [](ChunkStore& s) { s.deleteChunksForItem(1); },
       "DB write access on main thread in deleteChunksForItem(itemId:)"},
  });
}

TEST(ChunkRowsQueues, ThePresenceQueryAnswersNormallyOnTheWriteQueue) {
  TestDatabase db;
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "INSERT INTO sources (id, type, namespace) VALUES (1, 'folder', 'f');"
        "INSERT INTO items (id, source_id, item_id, display_name, content) VALUES (10, 1, 'a', 'a', 't');",
        "test.setup");
    // Uncommitted rows of the write connection's own transaction are visible to it.
    db->withTransaction(TransactionMode::immediate, "test.tx", [&] {
      db->executeSQLThrowing("INSERT INTO chunks (item_id, chunk_index, content) VALUES (10, 0, 'c')",
                             "test.insert");
      // Has to stay inside the transaction: another connection wouldn't see the row before the
      // commit, so a true answer shows that the query uses the write connection when it runs on
      // the write queue.
      EXPECT_TRUE(db->knowledge().chunks().hasChunksForItem(10));
    });
  });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
