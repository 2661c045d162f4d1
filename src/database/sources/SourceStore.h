// The source registry's side of the database: the adapter of each source type, where a source's
// items live, the namespace of a source row with its cache, and the fence that keeps a stale run
// token from writing. Owned by the database engine and reached through SourcesDatabase::sources().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "database/Item.h"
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

  // ---- Source adapters --------------------------------------------------------------------------

  const SourceAdapter* adapterForSourceType(std::string_view sourceType) const;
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
};

}  // namespace quorvel
