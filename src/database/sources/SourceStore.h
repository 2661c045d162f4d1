// The source registry's side of the database: Set rows and the current Set, the adapter of each
// source type, the lookups of source rows with the namespace cache, and the fence that keeps a
// stale run token from writing. Owned by the database engine and reached through
// SourcesDatabase::sources().
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/FeedbinSourceConfig.h"
#include "core/settings/MailSourceConfig.h"
#include "database/Item.h"
#include "database/Statement.h"
#include "database/sources/SourceAdapter.h"
#include "database/sources/SourceLifecycle.h"
#include "database/sources/SourceRecords.h"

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
  // A source's type and the folder its items live in: the text "path" of its configuration as
  // getSourceConfig reads it (so a row without a usable object gives its namespace), else its
  // namespace. Nothing for a missing row. Any database queue.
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
    // Owned by its Set; a row without a Set is a global internal one.
    SourceIdentity identity() const {
      return SourceIdentity(
          id, sourceNamespace,
          setId.empty() ? SourceLifecycleOwnership::globalInternal() : SourceLifecycleOwnership::set(setId),
          type, isActive, isInternal);
    }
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

  // The lifecycle identity of a row: its Set id trimmed (a blank one gives none), a row without a Set
  // only when internal (globalInternal); none for a row whose columns have the wrong storage class.
  // Lenient, any database queue on the calling queue's connection: nothing on any failure, after a
  // refused start-up, and for an id below 1 (without a query). The namespace is matched unchanged.
  std::optional<SourceIdentity> getSourceLifecycleIdentity(std::string_view sourceNamespace);
  std::optional<SourceIdentity> getSourceLifecycleIdentity(std::int64_t sourceId);
  // Read queues: the active sources of the trimmed Set plus the active global-internal ones, by id;
  // rows without a valid identity are skipped. A blank Set id gives the empty list without a query.
  std::vector<SourceIdentity> listActiveLifecycleIdentities(std::string_view setId);
  // Any database queue: true only for an existing row whose is_internal is 1.
  bool isSourceInternal(std::int64_t sourceId);
  // Write queue, strict: the identity of the row holding exactly this namespace, Set-owned by its raw
  // set_id; nothing when no row holds it. A blank namespace, a row with a NULL column (the global
  // documentation row among them) and a second row throw under the operation and its step suffixes.
  std::optional<SourceIdentity> sourceIdentityForNamespaceOnWriteQueueThrowing(
      std::string_view sourceNamespace, std::string_view operation);
  // Write queue, strict ("source.registrationOwnership"): who holds the namespace, for a registration
  // that found it taken; a row without a Set is owned by the empty Set id and has no Set name.
  std::optional<SourceOwnership> sourceOwnershipForNamespaceOnWriteQueue(std::string_view sourceNamespace);

  // ---- Source registration ----------------------------------------------------------------------

  // Write queue, strict ("source.register"): one INSERT of the row with type, namespace, Set id and
  // display name trimmed (each required), configuration and bookmark stored as given (an empty
  // bookmark as a zero-length blob), last_active now. A namespace already held by any row gives
  // duplicate with that row's ownership and writes nothing. A new row empties the namespace cache.
  SourceRegistrationResult registerSource(const SourceRegistrationRequest& request);
  // Write queue, strict: an active, non-internal "feedbin" row whose configuration is the JSON object
  // of config.toDictionary(); the registration's result unchanged.
  SourceRegistrationResult registerFeedbinSource(std::string_view displayName,
                                                 std::string_view sourceNamespace, std::string_view setId,
                                                 const FeedbinSourceConfig& config);
  // Write queue: moves the row holding the namespace to the Set, both bound unchanged; a namespace no
  // row holds changes nothing, and failures are ignored.
  void setSourceDataSetId(std::string_view sourceNamespace, std::string_view setId);
  // Compact JSON text of a configuration object; nothing for a value that is not an object or holds
  // text that is not valid UTF-8.
  static std::optional<std::string> encodeConfig(const nlohmann::json& dictionary);

  // ---- Browser, Obsidian and documentation source rows --------------------------------------------

  // Write queue, strict: the Browser Clips ("chrome") row of the Set for the namespace. A new row is
  // registered active; an existing row of this Set gets the display name, the clip-folder
  // configuration and last_active now, and keeps whether it is active. The identity is the row's as
  // it was read before the update. A namespace held by another type or Set is refused
  // ("source.ensureBrowser.owner") and nothing is written.
  SourceIdentity ensureBrowserSourcePreservingExistingActivation(std::string_view displayName,
                                                                 std::string_view sourceNamespace,
                                                                 std::string_view setId,
                                                                 const std::filesystem::path& clipFolder);
  // Write queue, lenient: the one global, internal, always-active documentation row; whatever row
  // holds the namespace becomes it. Nothing for an empty namespace or when no row could be written.
  std::optional<std::int64_t> ensureHelpDocsSource(std::string_view sourceNamespace,
                                                   std::string_view displayName);
  // Write queue, lenient: the id of the row holding the namespace, unchanged, else a new inactive
  // "obsidian" row in the current writable Set, named after the namespace's last path component when
  // no display name is given. Nothing for an empty namespace or a failed insert.
  std::optional<std::int64_t> ensureObsidianSource(
      std::string_view sourceNamespace, std::optional<std::string_view> displayName = std::nullopt,
      const std::optional<std::vector<std::uint8_t>>& bookmark = std::nullopt);
  // Write queue, lenient: renames a Browser Clips row's namespace and rewrites its clip-folder
  // configuration; when a row changed, drops the multi-source summaries naming the old namespace.
  // A new namespace another row holds changes nothing. The namespace cache is emptied either way.
  void updateChromeSourceNamespace(std::string_view from, std::string_view to,
                                   const std::filesystem::path& clipFolder);

  // ---- Activation, bookmarks and configuration ---------------------------------------------------

  // Exact writes, write queue, strict (DBWriteError under the operation and its step suffixes): the
  // row changes only while its id, namespace, Set and type all still match the identity (an identity
  // without a Set matches only a row without one). True when exactly one row changed, so a stale
  // identity answers false rather than failing; writing the value already stored counts as a change.
  // "source.setActive.exact".
  bool setSourceActive(const SourceIdentity& identity, bool isActive);
  // Switches the source on and returns its items caught in an in-progress stage to the ready state
  // before it, as one unit: its own IMMEDIATE transaction ("source.reactivateExact"), or a savepoint
  // ("source.reactivateExact.nested") inside a write already open. A stale identity resets nothing
  // and answers false; a failure undoes the flag and the reset together.
  bool reactivateSourceAtomically(const SourceIdentity& identity);
  // Replaces display name and bookmark together and sets last_active to now in whole seconds
  // ("source.bookmark.updateExact"). The bookmark bytes are stored as given, opaque to the store.
  bool updateSourceBookmark(const SourceIdentity& identity, std::string_view displayName,
                            const std::vector<std::uint8_t>& bookmark);

  // Lenient, keyed by the namespace, write queue: a failed step is logged, a namespace no row holds
  // changes nothing and logs nothing.
  void setSourceActive(std::string_view sourceNamespace, bool isActive);
  // Read queues: true only for an existing row whose is_active is exactly 1.
  bool isSourceActive(std::string_view sourceNamespace);
  // Any database queue: the stored bytes; nothing for no row, NULL or a zero-length blob.
  std::optional<std::vector<std::uint8_t>> getSourceBookmark(std::string_view sourceNamespace);

  // Configuration: one JSON object per row, always written whole. Readers, any database queue: the
  // row's object, or {"path": namespace} when the stored text is NULL, not JSON or not an object;
  // nothing for no row (or, by id, a row without a namespace).
  std::optional<nlohmann::json> getSourceConfig(std::string_view sourceNamespace);
  std::optional<nlohmann::json> getSourceConfig(std::int64_t sourceId);
  // How a row's configuration text reads; the one reading every reader of the column shares.
  static nlohmann::json sourceConfigOrFallback(const std::optional<std::string>& configText,
                                               std::string_view sourceNamespace);
  // Write queue, lenient: a value that cannot be stored (not an object, text that is not UTF-8, a
  // number that is not finite) or a failed step is logged and leaves the row as it was.
  void updateSourceConfig(std::string_view sourceNamespace, const nlohmann::json& config);
  // Write queue, strict under the caller's operation: invalidInput (".serialize" for a value that
  // cannot be stored, ".encode" for text that is not UTF-8), the runner's step errors, and
  // noRowReturned "source <id> configuration was not updated" unless exactly one row changed.
  void updateSourceConfigThrowing(std::int64_t sourceId, const nlohmann::json& config,
                                  std::string_view operation);
  // Any database queue: the typed form of the configuration; nothing when there is no configuration
  // or it lacks the type's required keys (as the {"path": namespace} fallback does).
  std::optional<FeedbinSourceConfig> getFeedbinConfig(std::string_view sourceNamespace);
  std::optional<FeedbinSourceConfig> getFeedbinConfig(std::int64_t sourceId);
  std::optional<MailSourceConfig> getMailConfig(std::string_view sourceNamespace);

  // ---- Index-session finalisation and sync completion --------------------------------------------

  // The key-value row holding when a source last finished a scan or sync.
  static constexpr std::string_view kLastScanCompletedKey = "last_scan_completed";
  // The stored form of a completion time: seconds since 1970 as the shortest decimal text that reads
  // back to the same double, in fixed notation with at least one digit after the point
  // ("1700000000.0", "1700000000.25"); never an exponent, whatever the locale.
  static std::string lastScanCompletedText(DbDate completedAt);

  // Write queue, strict: records the end of an index session as one strict mutation savepoint named
  // by the operation (its own transaction when none is open, nested in the caller's otherwise).
  // Drops the source's daily and daypart summaries and the multi-source summaries naming the
  // namespace as a whole entry, of every language and part, for the local day of each affected time;
  // with a completion time, writes "last_scan_completed" (".completion") and then, when given, the
  // Mail configuration (".mailConfig"). A Mail configuration without a completion time is not
  // stored. Any failure (a source row that is gone among them) undoes the whole call.
  void finalizeIndexSessionAtomically(std::int64_t sourceId, std::string_view sourceNamespace,
                                      const std::vector<DbDate>& affectedDays,
                                      std::optional<DbDate> completedAt,
                                      const std::optional<MailSourceConfig>& mailConfig,
                                      std::string_view operation);
  // Write queue, strict: the completion half of the above, touching no summary.
  void recordSourceSyncCompletionAtomically(std::int64_t sourceId, DbDate completedAt,
                                            const std::optional<MailSourceConfig>& mailConfig,
                                            std::string_view operation);

  // ---- Source removal -----------------------------------------------------------------------------

  // A chat that goes with a source when the source is removed: one that belongs to it, as its scope
  // held the source alone, or named only items of the source (of those still stored: the item of
  // a chat about one, the items of a selection or a search). The items its answers drew on do not
  // decide it.
  struct ChatRemovedWithSource {
    std::int64_t sessionId = 0;
    std::string title;
    // The content of its first message; empty without messages.
    std::string firstMessage;
    bool operator==(const ChatRemovedWithSource&) const = default;
  };
  // Read queue, lenient: the chats removeSourceAtomically deletes with the source, newest first;
  // empty when the statement fails.
  std::vector<ChatRemovedWithSource> chatsRemovedWithSource(std::int64_t sourceId);

  // Write queue, strict, outside any open transaction: removes the exact user source the target
  // names (id, namespace, Set with a row without one read as the empty text, type) with its items,
  // their full-text rows, the chats that belong to it (chatsRemovedWithSource), the multi-source
  // summaries that name it, and every row that cascades from them, in one IMMEDIATE transaction
  // ("source.delete"); every other chat that names the source stays, with the source taken out of
  // its scope (and its signature) and the source's items out of its context. A row that is gone or no
  // longer matches answers alreadyAbsent (whether any row holds the namespace now) and writes
  // nothing; an internal or Browser Clips row is refused ("source.delete.protected"). After the
  // commit the deleted-rows estimate grows by the item count and the namespace cache is emptied.
  SourceDeletionOutcome removeSourceAtomically(const SourceDeletionTarget& target);

  // ---- Set deletion -------------------------------------------------------------------------------

  // Write queue, strict: deletes the Set with the trimmed id, its ordinary sources with their items
  // and full-text rows, its chat sessions, the multi-source summaries naming those sources and its
  // demo record, in one IMMEDIATE transaction ("set.delete"); internal sources of the Set stay and
  // lose their Set. A blank id is refused ("set.delete"); an id no Set has answers alreadyAbsent
  // without opening a transaction. After the commit the deleted-rows estimate grows by the item
  // count and the namespace cache is emptied. The caller guards which Set is current.
  SetDeletionOutcome deleteSetAtomically(std::string_view id);

  // ---- Demo Sets and demo items -------------------------------------------------------------------

  // The demo kind of the shipped demo library.
  static constexpr std::string_view kPublicDemoKind = "public";

  // Lenient reads, read queues: a blank Set id (trimmed; the trimmed id is what is matched) gives the
  // empty answer without a query; a failed statement gives it too, a failing step ends the rows.
  // Kinds are matched unchanged.

  // The demo Sets of the kind (of every kind without one), oldest installation first.
  std::vector<std::string> listDemoSetIds(std::optional<std::string_view> kind);
  // Whether the Set has a demo row (of that kind, when given).
  bool isDemoSet(std::string_view setId, std::optional<std::string_view> kind);
  // The installed content version; nothing when the Set has no demo row.
  std::optional<std::int64_t> demoSetContentVersion(std::string_view setId);
  // Write queue, lenient: records an installation (trimmed Set id and kind, installed now in whole
  // seconds), replacing kind, version and time of an existing row, which moves it last in
  // listDemoSetIds. A blank Set id or kind writes nothing; a failure leaves the table as it was and
  // reports nothing.
  void upsertDemoSet(std::string_view setId, std::string_view kind, std::int64_t contentVersion);
  // The Set's items not deleted whose metadata marks them as shipped demo content
  // ("bundled_demo_item" 1 or true).
  std::int64_t bundledDemoItemCount(std::string_view setId);
  // The Set's items not deleted in its sources that are not internal, demo items included.
  std::int64_t countNonDeletedNonInternalItems(std::string_view setId);

 private:
  SourcesDatabase& database_;
  std::map<std::string, std::unique_ptr<SourceAdapter>, std::less<>> sourceAdapters_;
  mutable std::mutex sourceNamespaceCacheMutex_;
  std::map<std::int64_t, std::string> sourceNamespaceCache_;
  std::function<void()> currentSetIdReadHookForTesting_;
};

}  // namespace quorvel
