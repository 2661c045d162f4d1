// The source registry's reads on the database: adapters by source type, source locations and the
// namespace lookup with its cache.
#include "database/sources/SourceStore.h"

#include <initializer_list>

#include <nlohmann/json.hpp>

#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"

namespace quorvel {

// Each built-in adapter is stored under the type it reports itself, so key and adapter agree;
// registerSourceAdapter takes the key from its caller instead.
SourceStore::SourceStore(SourcesDatabase& database) : database_(database) {
  for (auto adapter : std::initializer_list<SourceAdapter*>{
           new ObsidianSourceAdapter, new FolderSourceAdapter, new ChromeSourceAdapter,
           new FeedbinSourceAdapter, new MailSourceAdapter, new HelpDocsSourceAdapter}) {
    const std::string type(adapter->sourceType());
    sourceAdapters_.emplace(type, std::unique_ptr<SourceAdapter>(adapter));
  }
}

SourceStore::~SourceStore() = default;

// ---- Source adapters -----------------------------------------------------------------------------

const SourceAdapter* SourceStore::adapter(std::string_view sourceType) const {
  // The map's transparent comparison lets the view be searched without building a string. The
  // pointer returned stays owned by the map.
  auto it = sourceAdapters_.find(sourceType);
  return it == sourceAdapters_.end() ? nullptr : it->second.get();
}

const SourceAdapter* SourceStore::adapter(const Item& item) {
  database_.debugAssertOnDBOrReadQueue("adapter(for:)");
  // Declared before the statement, because locals are destroyed in reverse order and the statement
  // has to end while the connection is still leased.
  ReadLease lease = database_.internals().readHandleForCurrentQueue();
  Statement statement(lease.get(), "SELECT type FROM sources WHERE id = ? LIMIT 1");
  if (!statement.ok()) return nullptr;
  sqlite3_bind_int64(statement, 1, item.sourceId);
  // A missing row and a type that is NULL or not stored as text both end here, so the copy below
  // starts from real text.
  if (statement.step() != SQLITE_ROW || sqlite3_column_type(statement, 0) != SQLITE_TEXT) return nullptr;
  // Copied by byte count, since SQLite's pointer is good only until the statement moves on or is
  // finalized.
  const std::string type(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
  return adapter(type);
}

std::optional<SourceStore::SourceLocation> SourceStore::sourceLocation(std::int64_t sourceId) {
  database_.debugAssertOnDBOrReadQueue("sourceLocation(sourceId:)");
  ReadLease lease = database_.internals().readHandleForCurrentQueue();
  if (!lease) return std::nullopt;
  Statement statement(lease.get(), "SELECT type, namespace, config FROM sources WHERE id = ? LIMIT 1");
  if (!statement.ok()) return std::nullopt;
  sqlite3_bind_int64(statement, 1, sourceId);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  // The path starts as the namespace and is replaced below only by a usable configured one.
  SourceLocation location{columnText(statement, 0), columnText(statement, 1)};
  // The configuration as every reader of it sees it, so a row without a usable object points at its
  // namespace.
  const nlohmann::json config = sourceConfigOrFallback(columnNullableText(statement, 2), location.path);
  // Only a text value counts: for namespace "/a", {"path": "/b"} gives "/b", while {"path": 5} or
  // an object without the key leaves "/a".
  if (auto path = config.find("path"); path != config.end() && path->is_string()) {
    location.path = path->get<std::string>();
  }
  return location;
}

void SourceStore::registerSourceAdapter(std::string sourceType, std::unique_ptr<SourceAdapter> adapter) {
  // Assignment replaces an existing entry and destroys its adapter, so pointers handed out earlier
  // for that type dangle. The map has no lock, hence the need to register before queues share the
  // store.
  sourceAdapters_[std::move(sourceType)] = std::move(adapter);
}

// ---- Source queries ------------------------------------------------------------------------------

std::optional<std::string> SourceStore::cachedSourceNamespace(std::int64_t sourceId) const {
  std::lock_guard lock(sourceNamespaceCacheMutex_);
  auto it = sourceNamespaceCache_.find(sourceId);
  // No entry means the id has not been remembered, which differs from an empty entry.
  if (it == sourceNamespaceCache_.end()) return std::nullopt;
  // Returns a copy made under the lock, so a later clear cannot invalidate it.
  return it->second;
}

void SourceStore::cacheSourceNamespace(std::int64_t sourceId, std::string sourceNamespace) {
  std::lock_guard lock(sourceNamespaceCacheMutex_);
  // Overwrites an earlier entry, a remembered miss included.
  sourceNamespaceCache_[sourceId] = std::move(sourceNamespace);
}

void SourceStore::clearSourceNamespaceCache() {
  std::lock_guard lock(sourceNamespaceCacheMutex_);
  // Misses go as well; otherwise an id remembered as absent would keep answering nothing after its
  // row is registered.
  sourceNamespaceCache_.clear();
}

// Answers from the cache when it can, else reads the row on the calling queue's connection.
std::optional<std::string> SourceStore::lookupSourceNamespace(std::int64_t sourceId) {
  database_.debugAssertOnDBOrReadQueue("lookupSourceNamespace(sourceId:)");
  // An empty entry records a known miss.
  if (auto cached = cachedSourceNamespace(sourceId)) {
    if (cached->empty()) return std::nullopt;
    return cached;
  }
  ReadLease lease = database_.internals().readHandleForCurrentQueue();
  // Returns before anything is cached, so having no connection is not remembered as a missing row.
  if (!lease) return std::nullopt;
  // Stays empty when no row is found, which is the form in which the cache keeps a miss.
  std::string sourceNamespace;
  {
    Statement statement(lease.get(), "SELECT namespace FROM sources WHERE id = ? LIMIT 1");
    if (statement.ok()) {
      sqlite3_bind_int64(statement, 1, sourceId);
      if (statement.step() == SQLITE_ROW) sourceNamespace = columnText(statement, 0);
    }
  }
  // A read queue's snapshot may lag the write connection (a source row registered in a write not
  // yet committed), so only the write queue's answers are remembered.
  if (database_.isOnDBQueue()) cacheSourceNamespace(sourceId, sourceNamespace);
  if (sourceNamespace.empty()) return std::nullopt;
  return sourceNamespace;
}

}  // namespace quorvel
