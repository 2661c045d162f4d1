// The chunk rows of one item: the embedding stage's guarded insert, the strict and lenient deletes,
// and the reads with which the pipeline asks what an item already has. The insert checks that the
// item is still the one that was embedded inside its own statement, so nothing written between the
// stage's read and its write can be overwritten by vectors of an older text. It compares the hash
// of the text, not the text: comparing a text of megabytes for each of its thousands of chunks made
// embedding one large item take time that grew with the square of its size.
#include "database/knowledge/ChunkStore.h"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/diagnostics/LogManager.h"
#include "core/models/AIOperationalMode.h"
#include "core/text/TextUtils.h"
#include "database/DBWriteError.h"
#include "database/EngineInternals.h"
#include "database/ReusableStatements.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/items/ItemStore.h"

namespace quorvel {

namespace {

constexpr std::string_view kInsertSignature =
    "insertItemChunkIfCurrentThrowing(itemId:expectedContent:expectedSourceId:expectedState:chunkIndex:"
    "content:startToken:endToken:overlapPrev:overlapNext:embedding:operation:)";

constexpr std::string_view kSourceSetIdSql = "SELECT set_id FROM sources WHERE id = ?";

constexpr std::string_view kInsertIfCurrentSql =
    "INSERT INTO chunks (item_id, chunk_index, content, start_token, end_token, overlap_prev, overlap_next, "
    "embedding_normalized, embedding_model_id, embedding_dimensions, embedding) "
    "SELECT i.id, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? FROM items i INDEXED BY idx_items_chunk_guard "
    "WHERE i.id = ? AND i.source_id = ? AND i.content_hash = ? AND i.processing_state = ? "
    "AND COALESCE(i.deleted, 0) = 0";

// Every write of an item's text stores its hash beside it; a row of an older file may have none,
// or one of an older text. Such a row gets the hash of the expected text when that is its text,
// after which the insert's check can find it.
constexpr std::string_view kRepairContentHashSql =
    "UPDATE items SET content_hash = ?1 WHERE id = ?2 AND content = ?3 AND content_hash IS NOT ?1";

constexpr std::string_view kDeleteForItemSql = "DELETE FROM chunks WHERE item_id = ?";
constexpr std::string_view kChunksForItemSql =
    "SELECT content, embedding FROM chunks WHERE item_id = ? ORDER BY chunk_index ASC LIMIT ?";
constexpr std::string_view kHasChunksSql = "SELECT COUNT(*) FROM chunks WHERE item_id = ? LIMIT 1";
constexpr std::string_view kChunkIndicesSql = "SELECT chunk_index FROM chunks WHERE item_id = ?";

// The mode of the Set that owns the source; a source of no Set (the built-in help) follows the
// current Set. Pipeline tokens of a Set outlive a switch away from it, so the current Set's mode
// could put a chunk into another Set's embedding space, where every search of its own Set would
// then fail as a mismatch. Kept prepared, like the insert: both run for every chunk stored.
AIOperationalMode modeOfSourceSet(SourcesDatabase& database, sqlite3* db, std::int64_t sourceId,
                                  const std::string& operation) {
  ReusableStatements::Lease statement = database.reusableStatements().take(db, kSourceSetIdSql);
  if (!statement.ok()) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, operation + ".prepare", db);
  }
  database.internals().withStrictBindingScope(
      statement, operation, [&] { database.strictTrackedBindInt64(statement, 1, sourceId); });
  const int code = statement.step();
  std::optional<std::string> setId;
  if (code == SQLITE_ROW) {
    setId = columnNullableText(statement, 0);
  } else if (code != SQLITE_DONE) {
    throw EngineInternals::keptStatementFailure(
        db, kSourceSetIdSql, operation,
        SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, operation + ".step", db));
  }
  if (setId && !isBlank(*setId)) return AIOperationalModeSettings::mode(*setId, database.defaults());
  return AIOperationalModeSettings::current(database.defaults());
}

// A zero-length blob must stay a blob: SQLite binds a null pointer as NULL, so the empty vector
// takes the zero-blob call instead. The 64-bit length call refuses an oversized blob with
// SQLITE_TOOBIG rather than wrapping the length.
int bindEmbeddingBlob(SourcesDatabase& database, sqlite3_stmt* statement, int index,
                      const std::vector<std::uint8_t>& bytes) {
  const int code = bytes.empty()
                       ? sqlite3_bind_zeroblob(statement, index, 0)
                       : sqlite3_bind_blob64(statement, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  return database.internals().recordStrictBindResult(code, statement, index);
}

}  // namespace

bool ChunkStore::insertItemChunkIfCurrentThrowing(const ExpectedItem& item, const NewChunk& chunk,
                                                  std::string_view operation) {
  sqlite3* db = database_.internals().writeConnection(kInsertSignature);
  const std::string op(operation);

  const AIOperationalMode mode = modeOfSourceSet(database_, db, item.sourceId, op);
  const PreparedEmbedding prepared = prepareEmbeddingForStorage(chunk.embedding, embeddingModelId(mode));
  const std::string computedHash =
      item.contentHash.empty() ? ItemStore::computeContentHash(item.content) : std::string();
  const std::string_view contentHash = item.contentHash.empty() ? computedHash : item.contentHash;

  const auto insert = [&] {
    ReusableStatements::Lease statement = database_.reusableStatements().take(db, kInsertIfCurrentSql);
    if (!statement.ok()) {
      throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, op + ".prepare", db);
    }
    // Positions and token offsets are carried in 64 bits so that no value is cut short on the way in.
    database_.internals().withStrictBindingScope(statement, operation, [&] {
      database_.strictTrackedBindInt64(statement, 1, chunk.chunkIndex);
      database_.bindText(chunk.content, statement, 2);
      database_.strictTrackedBindInt64(statement, 3, chunk.startToken);
      database_.strictTrackedBindInt64(statement, 4, chunk.endToken);
      database_.strictTrackedBindInt64(statement, 5, chunk.overlapPrev);
      database_.strictTrackedBindInt64(statement, 6, chunk.overlapNext);
      database_.strictTrackedBindInt(statement, 7, prepared.embeddingNormalized);
      database_.bindText(prepared.embeddingModelId, statement, 8);
      database_.strictTrackedBindInt(statement, 9, prepared.embeddingDimensions);
      bindEmbeddingBlob(database_, statement, 10, prepared.embeddingData);
      database_.strictTrackedBindInt64(statement, 11, item.itemId);
      database_.strictTrackedBindInt64(statement, 12, item.sourceId);
      database_.bindText(contentHash, statement, 13);
      database_.strictTrackedBindInt(statement, 14, rawValue(item.state));
    });
    if (statement.step() != SQLITE_DONE) {
      throw EngineInternals::keptStatementFailure(
          db, kInsertIfCurrentSql, op,
          SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, op + ".step", db));
    }
    return sqlite3_changes64(db);
  };

  std::int64_t changed = insert();
  // Nothing stored: the item changed, or its row lacks the hash of the text it still holds. The
  // text is compared once, here, and the insert tried again only when the hash was mended.
  if (changed == 0 && repairContentHash(db, item, contentHash, op + ".contentHash")) changed = insert();
  if (changed == 1) return true;
  if (changed == 0) return false;
  throw makeWriteError(DBWriteErrorKind::transactionFailed, op, std::nullopt,
                       "conditional chunk insert changed " + std::to_string(changed) + " rows");
}

bool ChunkStore::repairContentHash(sqlite3* db, const ExpectedItem& item, std::string_view contentHash,
                                   const std::string& operation) {
  ReusableStatements::Lease statement = database_.reusableStatements().take(db, kRepairContentHashSql);
  if (!statement.ok()) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, operation + ".prepare", db);
  }
  database_.internals().withStrictBindingScope(statement, operation, [&] {
    database_.bindText(contentHash, statement, 1);
    database_.strictTrackedBindInt64(statement, 2, item.itemId);
    database_.bindText(item.content, statement, 3);
  });
  if (statement.step() != SQLITE_DONE) {
    throw EngineInternals::keptStatementFailure(
        db, kRepairContentHashSql, operation,
        SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, operation + ".step", db));
  }
  return sqlite3_changes64(db) == 1;
}

void ChunkStore::deleteChunksForItemThrowing(std::int64_t itemId, std::string_view operation) {
  database_.debugAssertOnDBQueue("deleteChunksForItemThrowing(itemId:operation:)");
  database_.executeUpdateThrowing(kDeleteForItemSql, operation, [&](sqlite3_stmt* statement) {
    database_.strictTrackedBindInt64(statement, 1, itemId);
  });
}

void ChunkStore::deleteChunksForItem(std::int64_t itemId) {
  sqlite3* db = database_.internals().writeConnection("deleteChunksForItem(itemId:)");
  Statement statement(db, kDeleteForItemSql);
  if (!statement.ok()) return;
  sqlite3_bind_int64(statement, 1, itemId);
  if (statement.step() != SQLITE_DONE) {
    LogError("Error deleting chunks: " + SourcesDatabase::sqliteMessage(db), LogCategory::database);
  }
}

std::vector<ChunkStore::ChunkRow> ChunkStore::getChunksForItem(std::int64_t itemId, std::int64_t limit) {
  database_.debugAssertOnReadQueue("getChunksForItem(itemId:limit:)");
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), kChunksForItemSql);
  if (!statement.ok()) return {};
  sqlite3_bind_int64(statement, 1, itemId);
  // SQLite reads a negative limit as no limit at all; "at most limit" rows of a negative limit is
  // none.
  sqlite3_bind_int64(statement, 2, limit < 0 ? 0 : limit);
  std::vector<ChunkRow> rows;
  while (statement.step() == SQLITE_ROW) {
    ChunkRow row;
    row.itemId = itemId;
    row.content = columnText(statement, 0);
    // The pointer first, then its length, as SQLite's conversion rules ask.
    const void* blob = sqlite3_column_blob(statement, 1);
    row.embedding = decodeEmbeddingBlob(blob, static_cast<std::size_t>(sqlite3_column_bytes(statement, 1)));
    rows.push_back(std::move(row));
  }
  return rows;
}

bool ChunkStore::hasChunksForItem(std::int64_t itemId) {
  database_.debugAssertOnDBOrReadQueue("hasChunksForItem(itemId:)");
  if (database_.startupRefusalState()) return false;
  ReadLease lease = database_.internals().readHandleForCurrentQueue();
  if (!lease) return false;
  Statement statement(lease.get(), kHasChunksSql);
  if (!statement.ok()) return false;
  // Never the statement of a strict binding scope, so a failed bind is only recorded nowhere; the
  // unbound parameter then counts nothing.
  database_.strictTrackedBindInt64(statement, 1, itemId);
  if (statement.step() != SQLITE_ROW) return false;
  return sqlite3_column_int64(statement, 0) > 0;
}

std::set<std::int64_t> ChunkStore::getChunkIndicesForItem(std::int64_t itemId) {
  database_.debugAssertOnReadQueue("getChunkIndicesForItem(itemId:)");
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), kChunkIndicesSql);
  if (!statement.ok()) return {};
  database_.strictTrackedBindInt64(statement, 1, itemId);
  std::set<std::int64_t> indices;
  while (statement.step() == SQLITE_ROW) indices.insert(sqlite3_column_int64(statement, 0));
  return indices;
}

}  // namespace quorvel
