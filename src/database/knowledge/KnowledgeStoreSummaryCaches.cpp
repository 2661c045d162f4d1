// The cached aggregate summaries. A multi-source summary is keyed by the list of namespaces it
// covers, stored as "|a|b|"; when a namespace stops meaning what it meant (its source was renamed
// or a day's items changed), every summary that names it is dropped and made again on demand.
#include "database/knowledge/KnowledgeStore.h"

#include <string>

#include "core/diagnostics/LogManager.h"
#include "core/time/DateStringCache.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/sources/SourceStore.h"

namespace quorvel {

namespace {

// ---- Statements -------------------------------------------------------------------------------------

// Every write stamps updated_at itself, so a replaced row never keeps the time of the row it replaced.
constexpr std::string_view kUpsertDailySql =
    "INSERT INTO daily_summaries (source_id, day, lang, inputs_hash, summary, confidence, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, strftime('%s','now')) "
    "ON CONFLICT(source_id, day, lang) DO UPDATE SET inputs_hash = excluded.inputs_hash, "
    "summary = excluded.summary, confidence = excluded.confidence, updated_at = excluded.updated_at";
// Appended to the upsert above, so the leading space is needed to separate it from the SET list.
// It restricts only the update: a missing row is still inserted. With "h1" stored, an incoming
// "h1" refreshes the row, while an incoming "h2" leaves every column as it was, updated_at
// included, and SQLite still reports the statement as done.
constexpr std::string_view kPreserveDailySql = " WHERE daily_summaries.inputs_hash = excluded.inputs_hash";

// The part of the day joins the conflict key, so the summaries of one day's parts sit side by side
// and replace only their own kind. The time is computed in SQL and takes no placeholder, which
// leaves seven values to bind.
constexpr std::string_view kUpsertDaypartSql =
    "INSERT INTO daypart_summaries (source_id, day, part, lang, inputs_hash, summary, confidence, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, strftime('%s','now')) "
    "ON CONFLICT(source_id, day, part, lang) DO UPDATE SET inputs_hash = excluded.inputs_hash, "
    "summary = excluded.summary, confidence = excluded.confidence, updated_at = excluded.updated_at";
constexpr std::string_view kPreserveDaypartSql =
    " WHERE daypart_summaries.inputs_hash = excluded.inputs_hash";

// The hash identifies the row; the list text beside it is what the deletes search. Both are
// written together, and the list is refreshed on conflict, so a row stays findable by the
// namespaces it was last written with.
constexpr std::string_view kUpsertMultiDailySql =
    "INSERT INTO multi_source_daily_summaries (source_namespaces_hash, source_namespaces, day, lang, "
    "inputs_hash, summary, confidence, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, strftime('%s','now')) "
    "ON CONFLICT(source_namespaces_hash, day, lang) DO UPDATE SET "
    "source_namespaces = excluded.source_namespaces, inputs_hash = excluded.inputs_hash, "
    "summary = excluded.summary, confidence = excluded.confidence, updated_at = excluded.updated_at";
constexpr std::string_view kPreserveMultiDailySql =
    " WHERE multi_source_daily_summaries.inputs_hash = excluded.inputs_hash";

constexpr std::string_view kUpsertMultiDaypartSql =
    "INSERT INTO multi_source_daypart_summaries (source_namespaces_hash, source_namespaces, day, part, "
    "lang, inputs_hash, summary, confidence, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, strftime('%s','now')) "
    "ON CONFLICT(source_namespaces_hash, day, part, lang) DO UPDATE SET "
    "source_namespaces = excluded.source_namespaces, inputs_hash = excluded.inputs_hash, "
    "summary = excluded.summary, confidence = excluded.confidence, updated_at = excluded.updated_at";
constexpr std::string_view kPreserveMultiDaypartSql =
    " WHERE multi_source_daypart_summaries.inputs_hash = excluded.inputs_hash";

// This upsert has no guard counterpart: a later write replaces the stored row whatever its inputs
// hash. The three text columns are taken over as they come, so a NULL erases the text stored
// before.
constexpr std::string_view kUpsertTagSql =
    "INSERT INTO tag_summaries (source_id, tag_id, lang, inputs_hash, status, chronology, open_questions, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, strftime('%s','now')) "
    "ON CONFLICT(source_id, tag_id, lang) DO UPDATE SET inputs_hash = excluded.inputs_hash, "
    "status = excluded.status, chronology = excluded.chronology, "
    "open_questions = excluded.open_questions, updated_at = excluded.updated_at";

// The column order is a contract with readSummary, which reads hash, summary and confidence by
// position. The WHERE columns are the conflict key of the matching upsert, so at most one row can
// qualify.
constexpr std::string_view kSelectDailySql =
    "SELECT inputs_hash, summary, confidence FROM daily_summaries WHERE source_id = ? AND day = ? AND "
    "lang = ? LIMIT 1";
constexpr std::string_view kSelectDaypartSql =
    "SELECT inputs_hash, summary, confidence FROM daypart_summaries WHERE source_id = ? AND day = ? AND "
    "part = ? AND lang = ? LIMIT 1";
// The lookup goes by the hash alone; the stored namespace list is neither compared nor returned.
constexpr std::string_view kSelectMultiDailySql =
    "SELECT inputs_hash, summary, confidence FROM multi_source_daily_summaries WHERE "
    "source_namespaces_hash = ? AND day = ? AND lang = ? LIMIT 1";
constexpr std::string_view kSelectMultiDaypartSql =
    "SELECT inputs_hash, summary, confidence FROM multi_source_daypart_summaries WHERE "
    "source_namespaces_hash = ? AND day = ? AND part = ? AND lang = ? LIMIT 1";
// Four columns instead of three, which is why getTagSummary steps this statement itself and does
// not go through readSummary.
constexpr std::string_view kSelectTagSql =
    "SELECT inputs_hash, status, chronology, open_questions FROM tag_summaries WHERE source_id = ? AND "
    "tag_id = ? AND lang = ? LIMIT 1";

// An optional condition is appended as constant text with its own placeholder, so the parameters
// after it move up by one when it is absent.
constexpr std::string_view kAndLang = " AND lang = ?";
constexpr std::string_view kAndPart = " AND part = ?";
// Unlike the two conditions above, this one carries no leading AND, so the caller supplies it.
// instr compares literally, so a "%" or "_" in a namespace is an ordinary character here, as it
// would not be with LIKE.
constexpr std::string_view kNamesNamespace = "instr(source_namespaces, ?) > 0";

// ---- Binding ------------------------------------------------------------------------------------------

// Binds parameters in order from 1. Texts are cut at their first NUL as every writer of the store
// binds them, so a key read back matches the key written; absent values bind NULL.
class Binder {
 public:
  // Keeps only the raw handle and does not own it, so the statement must outlive the binder. A new
  // binder starts again at parameter 1.
  explicit Binder(sqlite3_stmt* statement) : statement_(statement) {}
  // Returning the binder allows chained calls, and the order of the chain is the order of the
  // placeholders: swapping two calls swaps two columns without any error from the compiler.
  Binder& text(std::string_view value) {
    detail::bindTextCopy(statement_, next_++, value);
    return *this;
  }
  // The whole text, NULs included: a namespace pattern cut short would lose its closing "|" and
  // match entries that merely begin with the namespace.
  Binder& wholeText(std::string_view value) {
    // An empty view may hold a null pointer, which SQLite would bind as NULL instead of an empty
    // text, hence the literal. SQLITE_TRANSIENT makes SQLite take its own copy before the call
    // returns, so the caller may pass a temporary.
    sqlite3_bind_text64(statement_, next_++, value.empty() ? "" : value.data(), value.size(),
                        SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
  }
  // An absent value still uses up its placeholder, so the values after it keep their positions.
  // This suits columns that are always in the statement; a condition left out of the SQL must be
  // left out of the binding as well.
  Binder& optionalText(std::optional<std::string_view> value) {
    if (value) return text(*value);
    sqlite3_bind_null(statement_, next_++);
    return *this;
  }
  Binder& int64(std::int64_t value) {
    sqlite3_bind_int64(statement_, next_++, value);
    return *this;
  }
  // An absent confidence is stored as NULL and so remains distinct from a confidence of 0.0.
  Binder& optionalDouble(std::optional<double> value) {
    if (value) {
      sqlite3_bind_double(statement_, next_++, *value);
    } else {
      sqlite3_bind_null(statement_, next_++);
    }
    return *this;
  }

 private:
  sqlite3_stmt* statement_;
  int next_ = 1;
};

// ---- Running ----------------------------------------------------------------------------------------

// One write statement: skipped silently when it does not prepare, logged with SQLite's message when
// it does not complete. True when it completed and changed a row (a guarded upsert that kept the
// stored row changes none).
template <class Bind>
bool runWrite(sqlite3* db, std::string_view sql, std::string_view failureMessage, Bind&& bind) {
  // The callback receives a binder positioned at parameter 1 and must fill the placeholders of
  // exactly this SQL text, including any condition the caller appended. It runs before the step
  // and is not called when the statement did not prepare.
  Statement statement(db, sql);
  if (!statement.ok()) return false;
  Binder binder(statement);
  bind(binder);
  // These statements return no rows, so one step runs them to the end and SQLITE_DONE is the only
  // success. The message is fetched at once, because a later call on the same connection could
  // replace it.
  if (statement.step() != SQLITE_DONE) {
    LogError(std::string(failureMessage) + SourcesDatabase::sqliteMessage(db), LogCategory::database);
    return false;
  }
  // The count belongs to the last completed INSERT, UPDATE or DELETE of the connection, so it is
  // read only after this statement has finished and before anything else runs on it. A delete that
  // matches nothing gives 0 and therefore false.
  return sqlite3_changes64(db) > 0;
}

// The first row of a summary read; nothing when it does not prepare, fails or finds no row.
template <class Bind>
std::optional<KnowledgeStore::StoredSummary> readSummary(sqlite3* db, std::string_view sql, Bind&& bind) {
  // A failure and a cache miss look the same to the caller and nothing is logged here: either way
  // there is no summary to use.
  Statement statement(db, sql);
  if (!statement.ok()) return std::nullopt;
  Binder binder(statement);
  bind(binder);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  // The fields are filled by position, so any SQL passed in must select the inputs hash, the
  // summary and the confidence in that order.
  return KnowledgeStore::StoredSummary{columnText(statement, 0), columnText(statement, 1),
                                       detail::columnOptionalDouble(statement, 2)};
}

// Without the flag the upsert is returned unchanged and replaces the stored row unconditionally.
// The guard adds no placeholder, so the same binding code serves both forms.
std::string withGuard(std::string_view upsert, std::string_view guard, bool preserveDifferentInputs) {
  std::string sql(upsert);
  if (preserveDifferentInputs) sql += guard;
  return sql;
}

// For "notes" the pattern is "|notes|", which instr finds at position 6 of "|mail|notes|".
// Neighbouring entries share one separator, so the first, middle and last entry of a list are all
// matched the same way.
std::string namespacePattern(std::string_view sourceNamespace) {
  return "|" + std::string(sourceNamespace) + "|";
}

// Deletes the rows whose namespace list holds the namespace as one whole entry: the pattern
// carries the list's separators, so "a" never matches inside "ab". Logs a failed step.
void deleteRowsNaming(sqlite3* db, std::string_view sql, std::string_view sourceNamespace,
                      std::string_view failureMessage) {
  // The SQL must have exactly one placeholder, the pattern. A statement that does not prepare ends
  // the call without a log entry, as in runWrite.
  Statement statement(db, sql);
  if (!statement.ok()) return;
  // Both the binder and the pattern string are temporaries that are gone before the step below;
  // this works because wholeText has SQLite copy the text.
  Binder(statement).wholeText(namespacePattern(sourceNamespace));
  if (statement.step() != SQLITE_DONE) {
    LogError(std::string(failureMessage) + SourcesDatabase::sqliteMessage(db), LogCategory::database);
  }
}

// The source of a per-source write: the row holding the namespace, else a new inactive Obsidian
// row for it, so that a digest of a source the registry has not seen yet still has a home.
std::optional<std::int64_t> sourceIdCreatingIfMissing(SourcesDatabase& database,
                                                      std::string_view sourceNamespace) {
  // The lookup comes first, so an existing row is used as it stands. If no row can be obtained
  // either, the empty result makes the calling upsert give up before it runs its own statement.
  if (const std::optional<std::int64_t> id = database.sources().sourceId(sourceNamespace)) return id;
  return database.sources().ensureObsidianSource(sourceNamespace, std::nullopt, std::nullopt);
}

}  // namespace

// The reads, upserts and deletes that take a day all build their key here. The key is compared as
// text, so a second way of formatting days would make stored rows unreachable.
std::string KnowledgeStore::dayKey(DbDate from) { return DateStringCache::shared().dayKey(from); }

// ---- Reads ------------------------------------------------------------------------------------------

std::optional<KnowledgeStore::StoredSummary> KnowledgeStore::getDailySummary(std::string_view sourceNamespace,
                                                                             DbDate day,
                                                                             std::string_view lang) {
  // The stored inputs hash is handed back with the summary and is not checked here: whether the
  // summary still fits the current inputs is for the caller to decide by comparing hashes.
  database_.debugAssertOnReadQueue("getDailySummary(sourceNamespace:day:lang:)");
  const std::optional<std::int64_t> sourceId = database_.getSourceIdByNamespaceRead(sourceNamespace);
  // A read never registers a source, unlike the upserts: an unknown namespace simply has no
  // summary.
  if (!sourceId) return std::nullopt;
  const std::string key = dayKey(day);
  // Taken only once the source id and the day key are known, and held as a local so that the
  // connection stays leased until the row has been copied into the result.
  ReadLease lease = database_.internals().readLease();
  return readSummary(lease.get(), kSelectDailySql,
                     [&](Binder& bind) { bind.int64(*sourceId).text(key).text(lang); });
}

std::optional<KnowledgeStore::StoredSummary> KnowledgeStore::getDaypartSummary(
    std::string_view sourceNamespace, DbDate day, std::string_view part, std::string_view lang) {
  database_.debugAssertOnReadQueue("getDaypartSummary(sourceNamespace:day:part:lang:)");
  const std::optional<std::int64_t> sourceId = database_.getSourceIdByNamespaceRead(sourceNamespace);
  if (!sourceId) return std::nullopt;
  const std::string key = dayKey(day);
  ReadLease lease = database_.internals().readLease();
  // The binding follows the WHERE clause: source, day, part, language. Part and language are both
  // texts, so exchanging them would raise no error and would just find no row.
  return readSummary(lease.get(), kSelectDaypartSql,
                     [&](Binder& bind) { bind.int64(*sourceId).text(key).text(part).text(lang); });
}

// No source is looked up, since the row belongs to a set of namespaces. The hash must be the one
// given to the upsert; a set hashed in another way is a miss.
std::optional<KnowledgeStore::StoredSummary> KnowledgeStore::getMultiSourceDailySummary(
    std::string_view namespacesHash, DbDate day, std::string_view lang) {
  database_.debugAssertOnReadQueue("getMultiSourceDailySummary(namespacesHash:day:lang:)");
  const std::string key = dayKey(day);
  ReadLease lease = database_.internals().readLease();
  return readSummary(lease.get(), kSelectMultiDailySql,
                     [&](Binder& bind) { bind.text(namespacesHash).text(key).text(lang); });
}

std::optional<KnowledgeStore::StoredSummary> KnowledgeStore::getMultiSourceDaypartSummary(
    std::string_view namespacesHash, DbDate day, std::string_view part, std::string_view lang) {
  database_.debugAssertOnReadQueue("getMultiSourceDaypartSummary(namespacesHash:day:part:lang:)");
  const std::string key = dayKey(day);
  ReadLease lease = database_.internals().readLease();
  return readSummary(lease.get(), kSelectMultiDaypartSql,
                     [&](Binder& bind) { bind.text(namespacesHash).text(key).text(part).text(lang); });
}

// Tag summaries are kept per source, tag and language and have no day, so there is no day key to
// build.
std::optional<KnowledgeStore::StoredTagSummary> KnowledgeStore::getTagSummary(
    std::string_view sourceNamespace, std::int64_t tagId, std::string_view lang) {
  database_.debugAssertOnReadQueue("getTagSummary(sourceNamespace:tagId:lang:)");
  const std::optional<std::int64_t> sourceId = database_.getSourceIdByNamespaceRead(sourceNamespace);
  if (!sourceId) return std::nullopt;
  ReadLease lease = database_.internals().readLease();
  // Declared after the lease and therefore destroyed before it, so the statement is finished while
  // its connection is still held.
  Statement statement(lease.get(), kSelectTagSql);
  if (!statement.ok()) return std::nullopt;
  Binder(statement).int64(*sourceId).int64(tagId).text(lang);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  // The three texts keep NULL apart from an empty text, matching the optional values
  // upsertTagSummary accepts; only the inputs hash is read as a plain text.
  return StoredTagSummary{columnText(statement, 0), columnNullableText(statement, 1),
                          columnNullableText(statement, 2), columnNullableText(statement, 3)};
}

// ---- Upserts ----------------------------------------------------------------------------------------

bool KnowledgeStore::upsertDailySummary(std::string_view sourceNamespace, DbDate day, std::string_view lang,
                                        std::string_view inputsHash, std::string_view summary,
                                        std::optional<double> confidence, bool preserveDifferentInputs) {
  // False covers several outcomes: no source row, a statement that did not prepare, a failed step,
  // or a guard that kept the stored row. With preserveDifferentInputs set, a stored "h1" and an
  // incoming "h2" give false although nothing failed.
  sqlite3* db = database_.internals().writeConnection(
      "upsertDailySummary(sourceNamespace:day:lang:inputsHash:summary:confidence:preserveDifferentInputs:)");
  const std::string key = dayKey(day);
  // Resolved before runWrite starts, because the id is the first value bound and because a source
  // row inserted here must not be the change that runWrite counts.
  const std::optional<std::int64_t> sourceId = sourceIdCreatingIfMissing(database_, sourceNamespace);
  if (!sourceId) return false;
  return runWrite(
      db, withGuard(kUpsertDailySql, kPreserveDailySql, preserveDifferentInputs),
      "Error upserting daily_summary: ", [&](Binder& bind) {
        bind.int64(*sourceId).text(key).text(lang).text(inputsHash).text(summary).optionalDouble(confidence);
      });
}

// Follows upsertDailySummary with the part as an extra key column. The guard also works per part:
// a differing hash stored for one part does not hold back the write of another.
bool KnowledgeStore::upsertDaypartSummary(std::string_view sourceNamespace, DbDate day, std::string_view part,
                                          std::string_view lang, std::string_view inputsHash,
                                          std::string_view summary, std::optional<double> confidence,
                                          bool preserveDifferentInputs) {
  sqlite3* db = database_.internals().writeConnection(
      "upsertDaypartSummary(sourceNamespace:day:part:lang:inputsHash:summary:confidence:"
      "preserveDifferentInputs:)");
  const std::string key = dayKey(day);
  const std::optional<std::int64_t> sourceId = sourceIdCreatingIfMissing(database_, sourceNamespace);
  if (!sourceId) return false;
  return runWrite(db, withGuard(kUpsertDaypartSql, kPreserveDaypartSql, preserveDifferentInputs),
                  "Error upserting daypart_summary: ", [&](Binder& bind) {
                    bind.int64(*sourceId)
                        .text(key)
                        .text(part)
                        .text(lang)
                        .text(inputsHash)
                        .text(summary)
                        .optionalDouble(confidence);
                  });
}

// The serialized list must have a separator on both sides of each entry, as in "|a|b|". It is
// stored as given, and a list written as "a|b" would be missed by the deletes for "a" and for "b",
// whose patterns are "|a|" and "|b|". No source row is created for the namespaces.
bool KnowledgeStore::upsertMultiSourceDailySummary(std::string_view namespacesHash,
                                                   std::string_view namespacesSerialized, DbDate day,
                                                   std::string_view lang, std::string_view inputsHash,
                                                   std::string_view summary, std::optional<double> confidence,
                                                   bool preserveDifferentInputs) {
  sqlite3* db = database_.internals().writeConnection(
      "upsertMultiSourceDailySummary(namespacesHash:namespacesSerialized:day:lang:inputsHash:summary:"
      "confidence:preserveDifferentInputs:)");
  const std::string key = dayKey(day);
  return runWrite(db, withGuard(kUpsertMultiDailySql, kPreserveMultiDailySql, preserveDifferentInputs),
                  "Error upserting multi_source_daily_summary: ", [&](Binder& bind) {
                    bind.text(namespacesHash)
                        .text(namespacesSerialized)
                        .text(key)
                        .text(lang)
                        .text(inputsHash)
                        .text(summary)
                        .optionalDouble(confidence);
                  });
}

// Eight values are bound: the hash and the list first, then day, part and language, then the
// inputs hash, the summary and the confidence. The list has to follow the same separator rule as
// for the daily summary.
bool KnowledgeStore::upsertMultiSourceDaypartSummary(std::string_view namespacesHash,
                                                     std::string_view namespacesSerialized, DbDate day,
                                                     std::string_view part, std::string_view lang,
                                                     std::string_view inputsHash, std::string_view summary,
                                                     std::optional<double> confidence,
                                                     bool preserveDifferentInputs) {
  sqlite3* db = database_.internals().writeConnection(
      "upsertMultiSourceDaypartSummary(namespacesHash:namespacesSerialized:day:part:lang:inputsHash:summary:"
      "confidence:preserveDifferentInputs:)");
  const std::string key = dayKey(day);
  return runWrite(db, withGuard(kUpsertMultiDaypartSql, kPreserveMultiDaypartSql, preserveDifferentInputs),
                  "Error upserting multi_source_daypart_summary: ", [&](Binder& bind) {
                    bind.text(namespacesHash)
                        .text(namespacesSerialized)
                        .text(key)
                        .text(part)
                        .text(lang)
                        .text(inputsHash)
                        .text(summary)
                        .optionalDouble(confidence);
                  });
}

// Each call rewrites the whole row: passing only a status clears a stored chronology and stored
// open questions. No result is returned, so a failed step shows up only in the log.
void KnowledgeStore::upsertTagSummary(std::string_view sourceNamespace, std::int64_t tagId,
                                      std::string_view lang, std::string_view inputsHash,
                                      std::optional<std::string_view> status,
                                      std::optional<std::string_view> chronology,
                                      std::optional<std::string_view> open) {
  sqlite3* db = database_.internals().writeConnection(
      "upsertTagSummary(sourceNamespace:tagId:lang:inputsHash:status:chronology:open:)");
  const std::optional<std::int64_t> sourceId = sourceIdCreatingIfMissing(database_, sourceNamespace);
  if (!sourceId) return;
  runWrite(db, kUpsertTagSql, "Error upserting tag_summary: ", [&](Binder& bind) {
    bind.int64(*sourceId)
        .int64(tagId)
        .text(lang)
        .text(inputsHash)
        .optionalText(status)
        .optionalText(chronology)
        .optionalText(open);
  });
}

// ---- Deletes ----------------------------------------------------------------------------------------

void KnowledgeStore::deleteDailySummary(std::string_view sourceNamespace, DbDate day,
                                        std::optional<std::string_view> lang) {
  sqlite3* db = database_.internals().writeConnection("deleteDailySummary(sourceNamespace:day:lang:)");
  const std::string key = dayKey(day);
  // Only looks the source up. Creating a row, as the upserts do, would register a source merely to
  // delete nothing from it.
  const std::optional<std::int64_t> sourceId = database_.sources().sourceId(sourceNamespace);
  if (!sourceId) return;
  std::string sql = "DELETE FROM daily_summaries WHERE source_id = ? AND day = ?";
  // The same test of lang decides here whether the placeholder exists and below whether a value is
  // bound, so the two must stay in step. Without a language there are two parameters and the day's
  // summaries go in every language; with one there are three.
  if (lang) sql += kAndLang;
  runWrite(db, sql, "Error deleting daily_summary: ", [&](Binder& bind) {
    bind.int64(*sourceId).text(key);
    if (lang) bind.text(*lang);
  });
}

void KnowledgeStore::deleteDaypartSummary(std::string_view sourceNamespace, DbDate day, std::string_view part,
                                          std::optional<std::string_view> lang) {
  sqlite3* db = database_.internals().writeConnection("deleteDaypartSummary(sourceNamespace:day:part:lang:)");
  const std::string key = dayKey(day);
  const std::optional<std::int64_t> sourceId = database_.sources().sourceId(sourceNamespace);
  if (!sourceId) return;
  // The part is always required here; only the language can be left open, which then removes that
  // part's summary in every language.
  std::string sql = "DELETE FROM daypart_summaries WHERE source_id = ? AND day = ? AND part = ?";
  if (lang) sql += kAndLang;
  runWrite(db, sql, "Error deleting daypart_summary: ", [&](Binder& bind) {
    bind.int64(*sourceId).text(key).text(part);
    if (lang) bind.text(*lang);
  });
}

// Removes one tag's summary within one source. Summaries of the same tag under other sources stay,
// because the source id is part of the condition.
void KnowledgeStore::deleteTagSummary(std::string_view sourceNamespace, std::int64_t tagId,
                                      std::optional<std::string_view> lang) {
  sqlite3* db = database_.internals().writeConnection("deleteTagSummary(sourceNamespace:tagId:lang:)");
  const std::optional<std::int64_t> sourceId = database_.sources().sourceId(sourceNamespace);
  if (!sourceId) return;
  std::string sql = "DELETE FROM tag_summaries WHERE source_id = ? AND tag_id = ?";
  if (lang) sql += kAndLang;
  runWrite(db, sql, "Error deleting tag_summary: ", [&](Binder& bind) {
    bind.int64(*sourceId).int64(tagId);
    if (lang) bind.text(*lang);
  });
}

// Removes the day's summaries that name the namespace, whatever other namespaces they cover: for
// "a", both "|a|b|" and "|c|a|" go, while "|b|c|" stays.
void KnowledgeStore::deleteMultiSourceDailySummaries(std::string_view containing, DbDate day,
                                                     std::optional<std::string_view> lang) {
  sqlite3* db =
      database_.internals().writeConnection("deleteMultiSourceDailySummaries(containing:day:lang:)");
  const std::string key = dayKey(day);
  const std::string pattern = namespacePattern(containing);
  std::string sql = "DELETE FROM multi_source_daily_summaries WHERE day = ?";
  // The optional language comes before the namespace condition, so the pattern is parameter 3 when
  // a language is given and parameter 2 when it is not. The binding below repeats that order.
  if (lang) sql += kAndLang;
  sql += " AND ";
  sql += kNamesNamespace;
  runWrite(db, sql, "Error deleting multi_source_daily_summary: ", [&](Binder& bind) {
    bind.text(key);
    if (lang) bind.text(*lang);
    bind.wholeText(pattern);
  });
}

// An absent part or language widens the delete to all parts or all languages. With both absent,
// every daypart summary of that day naming the namespace is removed.
void KnowledgeStore::deleteMultiSourceDaypartSummaries(std::string_view containing, DbDate day,
                                                       std::optional<std::string_view> part,
                                                       std::optional<std::string_view> lang) {
  sqlite3* db =
      database_.internals().writeConnection("deleteMultiSourceDaypartSummaries(containing:day:part:lang:)");
  const std::string key = dayKey(day);
  const std::string pattern = namespacePattern(containing);
  std::string sql = "DELETE FROM multi_source_daypart_summaries WHERE day = ? AND ";
  // Here the namespace condition comes before the optional ones, the reverse of the daily delete,
  // so the pattern is always parameter 2. The language is parameter 4 when a part is given and
  // parameter 3 otherwise.
  sql += kNamesNamespace;
  if (part) sql += kAndPart;
  if (lang) sql += kAndLang;
  runWrite(db, sql, "Error deleting multi_source_daypart_summary: ", [&](Binder& bind) {
    // The pattern is bound whole, whereas the day, the part and the language go through the
    // NUL-cutting binding with which the upserts wrote them.
    bind.text(key).wholeText(pattern);
    if (part) bind.text(*part);
    if (lang) bind.text(*lang);
  });
}

// Has no day or language condition, so it reaches every stored day; it suits a change to the
// namespace itself, where the day-bound delete above suits a change to one day's items.
void KnowledgeStore::deleteAllMultiSourceDailySummaries(std::string_view containing) {
  sqlite3* db = database_.internals().writeConnection("deleteAllMultiSourceDailySummaries(containing:)");
  deleteRowsNaming(db, "DELETE FROM multi_source_daily_summaries WHERE instr(source_namespaces, ?) > 0",
                   containing, "Error deleting all multi_source_daily_summaries for namespace: ");
}

// Covers only the daypart table. Dropping every aggregate that names a namespace takes this call
// and the daily one, and each logs its own failure without affecting the other.
void KnowledgeStore::deleteAllMultiSourceDaypartSummaries(std::string_view containing) {
  sqlite3* db = database_.internals().writeConnection("deleteAllMultiSourceDaypartSummaries(containing:)");
  deleteRowsNaming(db, "DELETE FROM multi_source_daypart_summaries WHERE instr(source_namespaces, ?) > 0",
                   containing, "Error deleting all multi_source_daypart_summaries for namespace: ");
}

}  // namespace quorvel
