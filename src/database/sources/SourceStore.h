// The source registry's side of the database: Set rows and the current Set, the adapter of each
// source type, the lookups of source rows with the namespace cache, and the fence that keeps a
// stale run token from writing. Owned by the database engine and reached through
// SourcesDatabase::sources().
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/Item.h"
#include "database/Statement.h"
#include "database/sources/SourceAdapter.h"
#include "database/sources/SourceLifecycle.h"

namespace quorvel {

class SourcesDatabase;

class SourceStore {
 public:
  // Registers the adapters of the six source types.
  explicit SourceStore(SourcesDatabase& database);
  ~SourceStore();
  SourceStore(const SourceStore&) = delete;
  SourceStore& operator=(const SourceStore&) = delete;

  // ---- Set rows and the current Set -------------------------------------------------------------

  // One row of sets; createdAt only when the stored value is a positive number.
  struct DataSetInfo {
    std::string id;
    std::string name;
    std::optional<DbDate> createdAt;
    bool operator==(const DataSetInfo&) const = default;
  };

  // Write queue: inserts the row (created now, in whole seconds) or renames an existing one; the
  // id and name are stored as given. Failures are ignored.
  void upsertDataSet(std::string_view id, std::string_view name);
  // Read queues: every Set, oldest first; rows with a NULL id or name are skipped.
  std::vector<DataSetInfo> listDataSets();
  // Read queues: the name of the Set with exactly that id.
  std::optional<std::string> getDataSetName(std::string_view id);
  // Write queue: gives every non-internal source without a Set (NULL or empty) the Set id.
  void assignDataSetIdToSourcesWhereMissing(std::string_view setId);

  // Any thread: the stored current Set id, trimmed; off the main thread checked against the table
  // on the calling queue's connection and, when stale or missing, replaced by the preferred Set
  // (the setting itself is rewritten or removed only with repair). Nothing when there is no Set.
  std::optional<std::string> currentDataSetIdFromDefaults(bool repairDefaultsIfNeeded);
  // Write queue: the current Set id after repair, creating the Set "Main" when no Set exists.
  std::string currentWritableDataSetIdOnDBQueue();
  // On the given connection: whether a Set has the trimmed id (false for an empty id).
  bool dataSetExists(std::string_view id, sqlite3* handle);
  // On the given connection: the oldest Set named exactly "Main", else the oldest Set.
  std::optional<std::string> preferredDataSetId(sqlite3* handle);
  // Runs inside the timed read of the current-Set setting, so tests can make the read slow.
  void setCurrentSetIdReadHookForTesting(std::function<void()> hook);

  // ---- Source adapters --------------------------------------------------------------------------

  // The adapter registered for the type (compared exactly); any thread, no database access.
  const SourceAdapter* adapter(std::string_view sourceType) const;
  // The adapter of the item's source type, the type read from its source row on the calling
  // queue's connection; nothing for a missing row or an unknown type. Any database queue.
  const SourceAdapter* adapter(const Item& item);
  // A source's type and the folder its items live in: the "path" of its configuration object, or
  // its namespace when the configuration has none. Nothing for a missing row. Any database queue.
  struct SourceLocation {
    std::string type;
    std::string path;
  };
  std::optional<SourceLocation> sourceLocation(std::int64_t sourceId);
  // Registers (or replaces) the adapter of a source type; before the engine is shared between
  // queues, as tests do.
  void registerSourceAdapter(std::string sourceType, std::unique_ptr<SourceAdapter> adapter);

  // ---- Source queries ---------------------------------------------------------------------------

  // One row of sources. setId is empty for a row without a Set; the flags are true only for 1.
  struct SourceInfo {
    std::int64_t id = 0;
    std::string type;
    std::string sourceNamespace;
    std::string displayName;
    std::string setId;
    bool isActive = false;
    bool isInternal = false;
    bool operator==(const SourceInfo&) const = default;
  };
  // An Obsidian vault source: its display name and its namespace (the vault's path).
  struct SourceRecord {
    std::int64_t id = 0;
    std::string name;
    std::string path;
    bool operator==(const SourceRecord&) const = default;
  };

  // The lenient lookups give their empty answer on any failure and log nothing. "Read queues":
  // either read queue, on its read connection or else the write connection; "any database queue":
  // the connection of the calling queue; "write queue": the write connection.

  // Read queues. Ordered by type, then display name (bytewise); a blank Set id filters nothing.
  std::vector<SourceInfo> listSources(bool includeInternal, std::optional<std::string_view> setId);
  // Any database queue; nothing for a row whose type, namespace or display name is NULL.
  std::optional<SourceInfo> getSourceInfo(std::int64_t sourceId);
  std::optional<SourceInfo> getSourceInfo(std::string_view sourceNamespace);
  // Read queues: the oldest row of the type in any Set, internal rows included.
  std::optional<SourceInfo> getFirstSourceInfo(std::string_view ofType);
  // Read queues. A blank Set id falls back to the current Set (without repair); with no Set at all
  // nothing is filtered.
  std::vector<SourceRecord> listObsidianSources(std::optional<std::string_view> setId);
  std::vector<std::string> getActiveSourceNamespaces(bool includeInternal,
                                                     std::optional<std::string_view> setId);
  // Any database queue.
  std::optional<std::string> getSourceType(std::string_view sourceNamespace);
  // Any database queue: trimmed; nothing when NULL or blank.
  std::optional<std::string> getSourceSetId(std::string_view sourceNamespace);
  // Read queues: the namespace of the item's source; soft-deleted items answer too.
  std::optional<std::string> getSourceNamespaceForNoteId(std::int64_t itemId);
  // Write connection, no queue check of its own (its callers run on the write queue).
  std::optional<std::int64_t> sourceId(std::string_view forNamespace);
  // Write queue.
  std::optional<std::int64_t> getSourceIdByNamespace(std::string_view sourceNamespace);
  // Read queues: soft-deleted items counted.
  std::int64_t getItemCountForSource(std::int64_t sourceId);
  // Read queues: every row of every Set, internal rows included.
  std::int64_t totalSourceCount();

  // Write queue, strict (DBWriteError under the operation and its step suffixes): the row with
  // that id, refusing an id below 1, a row of the wrong shape, invalid UTF-8 or a flag other than
  // 0 or 1; nothing when there is no row.
  std::optional<SourceInfo> getSourceInfoExactThrowing(std::int64_t sourceId, std::string_view operation);
  // Write queue, strict: whether a row has exactly that namespace; the empty text is refused.
  bool sourceNamespaceExistsThrowing(std::string_view sourceNamespace, std::string_view operation);

  // Any database queue: the namespace of the source row, cached per id (misses too) until the
  // cache is emptied; nothing for no row, an empty namespace or a refused start-up. Only the write
  // queue fills the cache, so a read snapshot never hides a row the write connection already sees.
  std::optional<std::string> lookupSourceNamespace(std::int64_t sourceId);

  // Cache of source namespaces by source row id, used from all three queues.
  std::optional<std::string> cachedSourceNamespace(std::int64_t sourceId) const;
  void cacheSourceNamespace(std::int64_t sourceId, std::string sourceNamespace);
  void clearSourceNamespaceCache();

  // ---- Run-token checks -------------------------------------------------------------------------

  // Write queue, strict: whether the token's source row still exists and matches it (and is
  // active, when asked). It reads through the write connection, so it sees the uncommitted changes
  // of the write it guards.
  bool sourceRowMatchesLifecycleToken(const SourceRunToken& token, bool requireActive,
                                      std::string_view operation);

 private:
  SourcesDatabase& database_;
  std::map<std::string, std::unique_ptr<SourceAdapter>, std::less<>> sourceAdapters_;
  mutable std::mutex sourceNamespaceCacheMutex_;
  std::map<std::int64_t, std::string> sourceNamespaceCache_;
  std::function<void()> currentSetIdReadHookForTesting_;
};

}  // namespace quorvel
