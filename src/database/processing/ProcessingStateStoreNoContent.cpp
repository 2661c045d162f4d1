// No-content bookkeeping: the pipeline finishes an item that has no text a model could use without
// any model call. It reads the evidence strictly on the write connection, then writes fixed texts
// as summary, AI title and tags, a noContent failure mark and the walk to complete, inside the
// caller's strict mutation so that a failure at any step rolls the whole item back.
#include "database/processing/ProcessingStateStore.h"

#include "database/DBWriteError.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/WriteUnits.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/search_index/SearchIndexStore.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel {

namespace {

using State = PipelineProcessingState;

// The column order is a contract: decodeItemForStrictMutation reads positions 0 to 9 by number and
// the constants below name 10 to 12, so a column added in the middle shifts every later read. A
// soft-deleted item gives no row, while a NULL deleted flag counts as not deleted.
constexpr std::string_view kEvidenceSql =
    "SELECT i.id, i.source_id, i.item_id, i.display_name, i.title, i.content, i.created_at, i.modified_at, "
    "i.word_count, i.metadata_json, i.processing_state, i.embedding_retry_count, EXISTS(SELECT 1 FROM chunks "
    "c WHERE c.item_id = i.id) FROM items i WHERE i.id = ? AND (i.deleted IS NULL OR i.deleted = 0) LIMIT 1";
// Positions are zero-based in the select list above, as SQLite counts result columns; bound
// parameters, by contrast, start at 1.
constexpr int kStateColumn = 10;
constexpr int kEmbeddingRetryCountColumn = 11;
constexpr int kHasChunksColumn = 12;

constexpr std::string_view kLastIndexedSql = "UPDATE items SET last_indexed = ? WHERE id = ?";
// The key is item and language, so a second run for the same language overwrites its row while
// summaries in other languages stay. Confidence is set to NULL on both paths, so a number left by
// an earlier summary does not survive beside the fixed text.
constexpr std::string_view kUpsertSummarySql =
    "INSERT INTO item_summaries (item_id, lang, inputs_hash, summary, confidence, updated_at) VALUES (?, ?, "
    "?, "
    "?, NULL, ?) ON CONFLICT(item_id, lang) DO UPDATE SET inputs_hash = excluded.inputs_hash, summary = "
    "excluded.summary, confidence = NULL, updated_at = excluded.updated_at";
// Writes the model's title columns only; the title column that the evidence reads is left as it
// was.
constexpr std::string_view kTitleSql = "UPDATE items SET title_model = ?, title_model_ts = ? WHERE id = ?";
// Guarded by the states before the summary stage: an item a worker has taken further since the
// evidence was read is not finished here.
constexpr std::string_view kFailureMarkSql =
    "UPDATE items SET embedding_retry_count = 0, embedding_retry_not_before = NULL, summary_retry_count = 0, "
    "summary_retry_not_before = NULL, title_retry_count = 0, title_retry_not_before = NULL, "
    "tags_retry_count = 0, tags_retry_not_before = NULL, failed_at_stage = ?, failure_kind = ?, "
    "failure_reason = ? WHERE id = ? AND processing_state IN (0, 1, 2)";
// The last parameter is the state the item must still be in. If it has moved, no row matches and
// the change count of 0 tells the caller.
constexpr std::string_view kStepStateSql =
    "UPDATE items SET processing_state = ?, processing_state_updated_at = ? WHERE id = ? AND "
    "processing_state = ?";

// The source 'llm' makes these count as model tags: the sweep for complete items without model
// tags then passes the item over, and a stage reset deletes them like any other model tags.
constexpr std::string_view kNoContentTagSource = "llm";
constexpr double kNoContentTagConfidence = 0.8;

DBWriteError invalidInput(std::string operation, std::string message) {
  return makeWriteError(DBWriteErrorKind::invalidInput, std::move(operation), std::nullopt,
                        std::move(message));
}

// The stored number of a state that is no state, as it is shown in the error.
std::string storedValueText(sqlite3_stmt* statement, int column) {
  // An integer is shown as its digits, so a stored 42 gives "42"; other types are shown as text,
  // and a missing value as the word NULL.
  if (sqlite3_column_type(statement, column) == SQLITE_INTEGER) {
    return std::to_string(sqlite3_column_int64(statement, column));
  }
  return columnNullableText(statement, column).value_or("NULL");
}

}  // namespace

// ---- Evidence --------------------------------------------------------------------------------------

std::optional<NoContentDatabaseEvidence> ProcessingStateStore::noContentEvidenceForMutationStrict(
    std::int64_t itemId) {
  // The write connection also sees what the caller's open transaction has changed but not yet
  // committed, so the evidence matches the rows the later writes will meet.
  sqlite3* db = database_.internals().writeConnection("noContentEvidenceForMutationStrict(itemId:)");
  const std::string operation(writeunit::kPipelineNoContentEvidence);
  Statement statement(db, kEvidenceSql);
  if (!statement.ok()) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, operation + ".prepare", db);
  }
  database_.internals().withStrictBindingScope(
      statement, operation, [&] { database_.strictTrackedBindInt64(statement, 1, itemId); });
  const int code = statement.step();
  // A missing or soft-deleted item is an ordinary answer and gives nullopt. Only a result that is
  // neither a row nor the end is an error.
  if (code == SQLITE_DONE) return std::nullopt;
  if (code != SQLITE_ROW) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::stepFailed, operation + ".step", db);
  }

  std::optional<State> state;
  // The type is checked before the value because SQLite converts NULL or non-numeric text to 0
  // when asked for an integer, and 0 is a real state. Without the check a damaged state would pass
  // as that state.
  if (sqlite3_column_type(statement, kStateColumn) == SQLITE_INTEGER) {
    state = pipelineProcessingStateFromRawValue(sqlite3_column_int64(statement, kStateColumn));
  }
  if (!state) {
    throw invalidInput(operation + ".state",
                       "unknown processing_state " + storedValueText(statement, kStateColumn));
  }
  NoContentDatabaseEvidence evidence;
  // Decoding may throw, in which case no evidence is returned at all; a partly filled item does
  // not reach the caller.
  evidence.item = decodeItemForStrictMutation(statement, operation + ".item");
  evidence.processingState = *state;
  // A NULL count reads as 0, the same as an item that was not retried.
  evidence.embeddingRetryCount = sqlite3_column_int64(statement, kEmbeddingRetryCountColumn);
  evidence.hasChunks = sqlite3_column_int64(statement, kHasChunksColumn) != 0;
  // Comes after the last column read, because column values belong to the row the statement stands
  // on and are gone once it moves on.
  database_.finishStrictSingleRowSelect(statement, operation);
  return evidence;
}

// Expects a statement standing on a row laid out like kEvidenceSql and does not step it. Ids, the
// four text columns and the metadata are checked and throw invalidInput; times and word count are
// taken as SQLite converts them.
Item ProcessingStateStore::decodeItemForStrictMutation(sqlite3_stmt* statement, std::string_view operation) {
  const std::string op(operation);
  Item item;
  const std::int64_t id = sqlite3_column_int64(statement, 0);
  item.sourceId = sqlite3_column_int64(statement, 1);
  // A NULL id reads as 0, so the lower bound of 1 catches missing ids as well as zero and negative
  // ones.
  bool complete = id >= 1 && item.sourceId >= 1;
  // Covers item_id, display_name, title and content. NULL is refused but an empty string passes,
  // which matters here because an item without content is the normal case. The loop stops at the
  // first column that fails.
  for (int column = 2; column <= 5 && complete; ++column) {
    complete = sqlite3_column_type(statement, column) != SQLITE_NULL &&
               sqlite3_column_text(statement, column) != nullptr;
  }
  if (!complete) throw invalidInput(op + ".decode", "Strict item row is incomplete");
  item.id = id;
  item.itemId = columnText(statement, 2);
  item.displayName = columnText(statement, 3);
  item.title = columnText(statement, 4);
  item.content = columnText(statement, 5);

  // NULL metadata is allowed and leaves the item's metadata at its default; metadata that is
  // present must decode to a JSON object.
  if (sqlite3_column_type(statement, 9) != SQLITE_NULL) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 9));
    if (text == nullptr) throw invalidInput(op + ".metadata.read", "Item metadata could not be read");
    // The byte count is asked for after the text, so it is the length of the UTF-8 form just
    // fetched. The view points into SQLite's memory and is good only while the statement stays on
    // this row.
    const std::string_view json(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, 9)));
    nlohmann::json metadata = ItemStore::decodeJSONContainerThrowing(
        json, ItemStore::StrictJSONContainerShape::object, op + ".metadata");
    if (!metadata.is_object()) {
      throw invalidInput(op + ".metadata.shape", "Item metadata is not a JSON object");
    }
    item.metadata = std::move(metadata);
  }

  // A NULL time converts to 0 seconds, which is the start of 1970, and a NULL word count to 0.
  item.createdAt = dateFromSecondsSince1970(sqlite3_column_double(statement, 6));
  item.modifiedAt = dateFromSecondsSince1970(sqlite3_column_double(statement, 7));
  item.wordCount = sqlite3_column_int64(statement, 8);
  return item;
}

// ---- Bookkeeping -----------------------------------------------------------------------------------

void ProcessingStateStore::applyNoContentBookkeepingStrict(
    std::int64_t itemId, std::string_view languageCode, std::string_view inputsHash, std::string_view summary,
    std::string_view title, const std::vector<std::string>& tags, PipelineProcessingState startingState,
    std::optional<PipelineStage> failureStage, bool recordAsOCR, std::string_view failureReason,
    DbDate timestamp) {
  database_.debugAssertOnDBQueue(
      "applyNoContentBookkeepingStrict(itemId:languageCode:inputsHash:summary:title:tags:startingState:"
      "failureStage:recordAsOCR:failureReason:timestamp:)");
  // One time is used for the index mark, summary, title, tags and every state step, so all traces
  // of this completion carry the same moment.
  const double seconds = secondsSince1970(timestamp);

  // The number of changed rows is not looked at here or for the title; an item that does not exist
  // is caught by the failure mark further down.
  database_.executeUpdateThrowing(kLastIndexedSql, writeunit::kPipelineFinalizeNoContentLastIndexed,
                                  [&](sqlite3_stmt* statement) {
                                    database_.strictTrackedBindDouble(statement, 1, seconds);
                                    database_.strictTrackedBindInt64(statement, 2, itemId);
                                  });

  database_.executeUpdateThrowing(kUpsertSummarySql, writeunit::kPipelineFinalizeNoContentSummary,
                                  [&](sqlite3_stmt* statement) {
                                    database_.strictTrackedBindInt64(statement, 1, itemId);
                                    database_.strictBindText(languageCode, statement, 2);
                                    database_.strictBindText(inputsHash, statement, 3);
                                    database_.strictBindText(summary, statement, 4);
                                    database_.strictTrackedBindDouble(statement, 5, seconds);
                                  });

  database_.executeUpdateThrowing(kTitleSql, writeunit::kPipelineFinalizeNoContentTitle,
                                  [&](sqlite3_stmt* statement) {
                                    database_.strictBindText(title, statement, 1);
                                    database_.strictTrackedBindDouble(statement, 2, seconds);
                                    database_.strictTrackedBindInt64(statement, 3, itemId);
                                  });

  // Only the model's tags are replaced: tags the user gave the item stay.
  std::vector<KnowledgeStore::TagEntry> entries;
  entries.reserve(tags.size());
  for (const std::string& name : tags) {
    entries.push_back({name, std::string(kNoContentTagSource), kNoContentTagConfidence});
  }
  database_.knowledge().replaceLLMTagsThrowing(itemId, entries, timestamp,
                                               writeunit::kPipelineFinalizeNoContentTags);

  const std::string metadataOperation(writeunit::kPipelineFinalizeNoContentMetadata);
  // The count is 1 when the item exists in state 0, 1 or 2, and 0 when it is gone or further on.
  // The retry counters of all four stages are cleared by the same statement.
  const std::int64_t marked =
      database_.executeUpdateThrowing(kFailureMarkSql, metadataOperation, [&](sqlite3_stmt* statement) {
        // The OCR mark wins when a failure stage is passed as well. Otherwise the stage is stored
        // as the number of its ready state, which is what clearPipelineFailureStrict compares
        // with; with neither, the column becomes NULL.
        if (recordAsOCR) {
          database_.strictTrackedBindInt64(statement, 1, kOCRFailureStage);
        } else if (failureStage) {
          database_.strictTrackedBindInt64(statement, 1, rawValue(readyState(*failureStage)));
        } else {
          database_.strictTrackedBindNull(statement, 1);
        }
        // This kind together with the complete state is what keeps the sweep for missing chunks
        // from listing the item again, so the mark and the walk below belong together.
        database_.strictTrackedBindInt64(statement, 2, rawValue(FailureKind::noContent));
        database_.strictBindText(failureReason, statement, 3);
        database_.strictTrackedBindInt64(statement, 4, itemId);
      });
  if (marked != 1) {
    throw makeWriteError(DBWriteErrorKind::noRowReturned, metadataOperation, std::nullopt,
                         "item changed processing state before no-content completion");
  }

  // One compare-and-set per step, so another writer that moves the item in between makes the walk
  // fail instead of being overwritten. The guard above has just seen state 0, 1 or 2: a start at
  // complete would end the walk at once and leave the item unfinished while reporting success.
  const std::string walkOperation(writeunit::kPipelineFinalizeNoContentStateTransition);
  if (startingState == State::complete) {
    throw invalidInput(walkOperation,
                       "invalid no-content start state " + std::to_string(rawValue(startingState)));
  }
  // The caller's startingState must be the state the item is really in. If it says 0 while the row
  // holds 1, the first step matches no row and the whole completion fails.
  State current = startingState;
  while (current != State::complete) {
    // States are walked by number, one at a time: from 2 the next is 3, then 4, and so on up to
    // complete. The number rises on each turn, so the loop either reaches complete or throws.
    const std::optional<State> next = pipelineProcessingStateFromRawValue(rawValue(current) + 1);
    if (!next) {
      throw invalidInput(walkOperation,
                         "invalid no-content start state " + std::to_string(rawValue(current)));
    }
    if (!isValidTransition(current, *next)) {
      throw invalidInput(walkOperation, "invalid transition " + std::to_string(rawValue(current)) + " -> " +
                                            std::to_string(rawValue(*next)));
    }
    const std::int64_t changed =
        database_.executeUpdateThrowing(kStepStateSql, walkOperation, [&](sqlite3_stmt* statement) {
          database_.strictTrackedBindInt64(statement, 1, rawValue(*next));
          database_.strictTrackedBindDouble(statement, 2, seconds);
          database_.strictTrackedBindInt64(statement, 3, itemId);
          database_.strictTrackedBindInt64(statement, 4, rawValue(current));
        });
    if (changed != 1) {
      throw makeWriteError(DBWriteErrorKind::noRowReturned, walkOperation, std::nullopt,
                           "processing state changed during no-content completion");
    }
    current = *next;
  }

  // Runs after the summary, title and tags are written, so the refreshed search row can take in
  // the new texts.
  database_.searchIndex().refreshFTSRowStrict(itemId, languageCode,
                                              writeunit::kPipelineFinalizeNoContentSearchIndex);
}

}  // namespace quorvel
