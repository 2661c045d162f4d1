// Source rows the system keeps in place rather than the user: each Set's Browser Clips source, the
// global documentation source, the Obsidian row that stands in for a namespace nobody registered,
// and the rename of a Browser Clips namespace. Only the Browser Clips function is strict; the others
// answer nothing (or stay silent) on failure, because their callers can carry on without them.
#include "database/sources/SourceStore.h"

#include <nlohmann/json.hpp>

#include "core/text/TextUtils.h"
#include "database/DBWriteError.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/KnowledgeStore.h"

namespace quorvel {

namespace {

constexpr std::string_view kBrowserType = "chrome";
constexpr std::string_view kHelpDocsType = "helpdocs";

// {"clipFolder": <path>} as compact JSON; nothing when the path is not UTF-8 text.
std::optional<std::string> clipFolderConfig(const std::filesystem::path& clipFolder) {
  const std::string path = clipFolder.string();
  if (!isValidUtf8(path)) return std::nullopt;
  return nlohmann::json{{"clipFolder", path}}.dump();
}

DBWriteError browserError(DBWriteErrorKind kind, std::string_view operation, std::string_view message) {
  return makeWriteError(kind, std::string(operation), std::nullopt, std::string(message));
}

// The last component of the namespace read as a path: a vault's folder name; a namespace without a
// slash names itself.
std::string lastPathComponent(std::string_view sourceNamespace) {
  std::string_view trimmed = sourceNamespace;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == trimmed.size()) return std::string(trimmed);
  return std::string(trimmed.substr(slash + 1));
}

}  // namespace

SourceIdentity SourceStore::ensureBrowserSourcePreservingExistingActivation(
    std::string_view displayName, std::string_view sourceNamespace, std::string_view setId,
    const std::filesystem::path& clipFolder) {
  database_.debugAssertOnDBQueue(
      "ensureBrowserSourcePreservingExistingActivation(displayName:namespace:setId:clipFolder:)");
  const std::optional<std::string> config = clipFolderConfig(clipFolder);
  if (!config) {
    throw browserError(DBWriteErrorKind::invalidInput, "source.ensureBrowser.config",
                       "Browser configuration could not be encoded");
  }

  const std::optional<SourceIdentity> existing =
      sourceIdentityForNamespaceOnWriteQueueThrowing(sourceNamespace, "source.ensureBrowser.lookup");
  if (!existing) {
    SourceRegistrationRequest request;
    request.type = kBrowserType;
    request.sourceNamespace = sourceNamespace;
    request.setId = setId;
    request.displayName = displayName;
    request.config = config;
    request.isActive = true;
    const SourceRegistrationResult result = registerSource(request);
    if (const SourceIdentity* created = result.createdIdentity()) return *created;
    throw browserError(DBWriteErrorKind::constraintFailed, "source.ensureBrowser.race",
                       "Browser namespace was registered concurrently");
  }

  if (existing->type != kBrowserType || existing->owningSetId() != setId) {
    throw browserError(DBWriteErrorKind::constraintFailed, "source.ensureBrowser.owner",
                       "Browser namespace is owned by another source");
  }
  const std::int64_t changed = database_.executeUpdateThrowing(
      "UPDATE sources SET display_name = ?, config = ?, last_active = strftime('%s','now') "
      "WHERE id = ? AND namespace = ? AND set_id = ? AND type = 'chrome'",
      "source.ensureBrowser.update", [&](sqlite3_stmt* statement) {
        database_.bindText(displayName, statement, 1);
        database_.bindText(*config, statement, 2);
        database_.strictTrackedBindInt64(statement, 3, existing->sourceId);
        database_.bindText(sourceNamespace, statement, 4);
        database_.bindText(setId, statement, 5);
      });
  if (changed != 1) {
    throw browserError(DBWriteErrorKind::noRowReturned, "source.ensureBrowser.update.count",
                       "Browser source changed before update");
  }
  return *existing;
}

std::optional<std::int64_t> SourceStore::ensureHelpDocsSource(std::string_view sourceNamespace,
                                                              std::string_view displayName) {
  sqlite3* db = database_.internals().writeConnection("ensureHelpDocsSource(namespace:displayName:)");
  if (sourceNamespace.empty()) return std::nullopt;
  if (const std::optional<std::int64_t> id = sourceId(sourceNamespace)) {
    // Whatever row holds the documentation namespace becomes the documentation row.
    Statement update(
        db,
        "UPDATE sources SET type = ?, display_name = ?, is_active = 1, is_internal = 1, set_id = "
        "NULL WHERE id = ?");
    if (update.ok()) {
      database_.bindText(kHelpDocsType, update, 1);
      database_.bindText(displayName, update, 2);
      sqlite3_bind_int64(update, 3, *id);
      update.step();
    }
    return id;
  }
  Statement insert(
      db, "INSERT INTO sources(type, namespace, display_name, is_active, is_internal) VALUES(?, ?, ?, 1, 1)");
  if (insert.ok()) {
    database_.bindText(kHelpDocsType, insert, 1);
    database_.bindText(sourceNamespace, insert, 2);
    database_.bindText(displayName, insert, 3);
    if (insert.step() == SQLITE_DONE) return sqlite3_last_insert_rowid(db);
  }
  // Another path may have written the row meanwhile.
  return sourceId(sourceNamespace);
}

std::optional<std::int64_t> SourceStore::ensureObsidianSource(
    std::string_view sourceNamespace, std::optional<std::string_view> displayName,
    const std::optional<std::vector<std::uint8_t>>& bookmark) {
  sqlite3* db =
      database_.internals().writeConnection("ensureObsidianSource(namespace:displayName:bookmark:)");
  if (sourceNamespace.empty()) return std::nullopt;
  const std::string setId = currentWritableDataSetIdOnDBQueue();
  if (const std::optional<std::int64_t> id = sourceId(sourceNamespace)) return id;

  Statement insert(
      db,
      "INSERT INTO sources(type, namespace, set_id, display_name, bookmark) VALUES('obsidian', ?, "
      "?, ?, ?)");
  if (!insert.ok()) return std::nullopt;
  database_.bindText(sourceNamespace, insert, 1);
  if (setId.empty()) {
    sqlite3_bind_null(insert, 2);
  } else {
    database_.bindText(setId, insert, 2);
  }
  database_.bindText(displayName ? std::string(*displayName) : lastPathComponent(sourceNamespace), insert, 3);
  if (bookmark) {
    // A zero-length blob, not NULL, for an empty bookmark: data() of an empty vector may be null.
    static const std::uint8_t kNoBytes = 0;
    sqlite3_bind_blob64(insert, 4, bookmark->empty() ? &kNoBytes : bookmark->data(), bookmark->size(),
                        SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(insert, 4);
  }
  if (insert.step() != SQLITE_DONE) return std::nullopt;
  return sqlite3_last_insert_rowid(db);
}

void SourceStore::updateChromeSourceNamespace(std::string_view from, std::string_view to,
                                              const std::filesystem::path& clipFolder) {
  sqlite3* db = database_.internals().writeConnection("updateChromeSourceNamespace(from:to:clipFolder:)");
  const std::string config = clipFolderConfig(clipFolder).value_or("{}");
  {
    Statement statement(db,
                        "UPDATE sources SET namespace = ?, config = ?, last_active = strftime('%s','now') "
                        "WHERE type = 'chrome' AND namespace = ?");
    if (statement.ok()) {
      database_.bindText(to, statement, 1);
      database_.bindText(config, statement, 2);
      database_.bindText(from, statement, 3);
      // A new namespace that another row holds fails the unique constraint: nothing moved, so
      // nothing cached under the old name is dropped.
      if (statement.step() == SQLITE_DONE && sqlite3_changes64(db) > 0) {
        database_.knowledge().deleteAllMultiSourceDailySummaries(from);
        database_.knowledge().deleteAllMultiSourceDaypartSummaries(from);
      }
    }
  }
  clearSourceNamespaceCache();
}

}  // namespace quorvel
