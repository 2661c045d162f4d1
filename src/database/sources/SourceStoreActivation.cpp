// Switching registered sources on and off, their folder bookmarks and their configuration objects.
// Exact writes take a SourceIdentity and change the row only while it still matches, so late work
// captured before a Set switch, a re-registration or a removal writes nothing and learns so from a
// false answer. Lenient writes are keyed by namespace and only log; readers answer nothing on any
// failure.
#include "database/sources/SourceStore.h"

#include <cmath>
#include <string>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "database/DBWriteError.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/WriteUnits.h"
#include "database/processing/ProcessingStateStore.h"
#include "platform/JsonNesting.h"

namespace quorvel {

namespace {

// The Set is compared with IS, so an identity without a Set (bound as NULL) matches only a row
// without one; for a Set id it is the same test as "=".
constexpr std::string_view kSetActiveExactSql =
    "    UPDATE sources\n    SET is_active = ?\n    WHERE id = ? AND namespace = ? AND set_id IS ? AND type "
    "= ?";
constexpr std::string_view kUpdateBookmarkExactSql =
    "UPDATE sources SET display_name = ?, bookmark = ?, last_active = strftime('%s','now')\n"
    "WHERE id = ? AND namespace = ? AND set_id IS ? AND type = ?";
constexpr std::string_view kSetActiveByNamespaceSql = "UPDATE sources SET is_active = ? WHERE namespace = ?";
constexpr std::string_view kIsActiveSql = "SELECT is_active FROM sources WHERE namespace = ? LIMIT 1";
constexpr std::string_view kBookmarkSql = "SELECT bookmark FROM sources WHERE namespace = ? LIMIT 1";
constexpr std::string_view kConfigByNamespaceSql = "SELECT config FROM sources WHERE namespace = ? LIMIT 1";
constexpr std::string_view kConfigByIdSql = "SELECT config, namespace FROM sources WHERE id = ? LIMIT 1";
constexpr std::string_view kUpdateConfigByNamespaceSql = "UPDATE sources SET config = ? WHERE namespace = ?";
constexpr std::string_view kUpdateConfigByIdSql = "UPDATE sources SET config = ? WHERE id = ?";

constexpr std::string_view kSetActiveExactOperation = "source.setActive.exact";
constexpr std::string_view kBookmarkUpdateExactOperation = "source.bookmark.updateExact";
constexpr std::string_view kReactivateResetOperation = "source.reactivateExact.resetInProgress";

using detail::bindTextCopy;

// Binds id, namespace, Set and type from the given parameter on.
void bindIdentity(SourcesDatabase& database, sqlite3_stmt* statement, int first,
                  const SourceIdentity& identity) {
  database.strictTrackedBindInt64(statement, first, identity.sourceId);
  database.bindText(identity.sourceNamespace, statement, first + 1);
  if (const std::optional<std::string> setId = identity.owningSetId()) {
    database.bindText(*setId, statement, first + 2);
  } else {
    database.strictTrackedBindNull(statement, first + 2);
  }
  database.bindText(identity.type, statement, first + 3);
}

// Why a configuration cannot be stored as it is: JSON has no place for NaN or infinities (the
// serialiser would silently write null), and a row's configuration is always an object.
std::optional<std::string> unstorableNumberReason(const nlohmann::json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    return "source configuration holds a number that is not finite";
  }
  if (value.is_structured()) {
    for (const nlohmann::json& element : value) {
      if (auto reason = unstorableNumberReason(element)) return reason;
    }
  }
  return std::nullopt;
}

// The stored text of a configuration, or the failure as the strict write reports it.
struct EncodedConfig {
  std::optional<std::string> text;
  std::string_view failedStep;  // ".serialize" or ".encode"
  std::string message;
};

EncodedConfig encodeConfiguration(const nlohmann::json& config) {
  if (!config.is_object()) return {std::nullopt, ".serialize", "source configuration is not a JSON object"};
  if (auto reason = unstorableNumberReason(config)) return {std::nullopt, ".serialize", std::move(*reason)};
  try {
    return {config.dump(), {}, {}};
  } catch (const nlohmann::json::type_error& error) {
    // 316: a text value or key that is not valid UTF-8.
    if (error.id == 316) return {std::nullopt, ".encode", "source configuration was not valid UTF-8"};
    return {std::nullopt, ".serialize", error.what()};
  } catch (const std::exception& error) {
    return {std::nullopt, ".serialize", error.what()};
  }
}

}  // namespace

// ---- Activation ----------------------------------------------------------------------------------

bool SourceStore::setSourceActive(const SourceIdentity& identity, bool isActive) {
  database_.debugAssertOnDBQueue("setSourceActive(identity:isActive:)");
  const std::int64_t changed = database_.executeUpdateThrowing(
      kSetActiveExactSql, kSetActiveExactOperation, [&](sqlite3_stmt* statement) {
        database_.strictTrackedBindInt64(statement, 1, isActive ? 1 : 0);
        bindIdentity(database_, statement, 2, identity);
      });
  return changed == 1;
}

bool SourceStore::reactivateSourceAtomically(const SourceIdentity& identity) {
  database_.debugAssertOnDBQueue("reactivateSourceAtomically(identity:)");
  return writeunit::runAloneOrNested(database_, writeunit::kSourceReactivateExact, [&] {
    const bool reactivated = setSourceActive(identity, true);
    if (reactivated) {
      database_.processing().resetInProgressStatesThrowing(identity.sourceId, kReactivateResetOperation);
    }
    return reactivated;
  });
}

void SourceStore::setSourceActive(std::string_view sourceNamespace, bool isActive) {
  database_.debugAssertOnDBQueue("setSourceActive(namespace:isActive:)");
  sqlite3* db = database_.internals().writeHandle();
  Statement statement(db, kSetActiveByNamespaceSql);
  if (!statement.ok()) return;
  sqlite3_bind_int64(statement, 1, isActive ? 1 : 0);
  bindTextCopy(statement, 2, sourceNamespace);
  if (statement.step() != SQLITE_DONE) {
    LogError("Error setting source active state: " + SourcesDatabase::sqliteMessage(db),
             LogCategory::database);
  }
}

bool SourceStore::isSourceActive(std::string_view sourceNamespace) {
  database_.debugAssertOnReadQueue("isSourceActive(namespace:)");
  ReadLease lease = database_.internals().readLease();
  if (!lease) return false;
  Statement statement(lease.get(), kIsActiveSql);
  if (!statement.ok()) return false;
  bindTextCopy(statement, 1, sourceNamespace);
  return statement.step() == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL &&
         sqlite3_column_int64(statement, 0) == 1;
}

// ---- Bookmarks -----------------------------------------------------------------------------------

bool SourceStore::updateSourceBookmark(const SourceIdentity& identity, std::string_view displayName,
                                       const std::vector<std::uint8_t>& bookmark) {
  database_.debugAssertOnDBQueue("updateSourceBookmark(identity:displayName:bookmark:)");
  const std::int64_t changed = database_.executeUpdateThrowing(
      kUpdateBookmarkExactSql, kBookmarkUpdateExactOperation, [&](sqlite3_stmt* statement) {
        database_.bindText(displayName, statement, 1);
        // An empty buffer still binds a zero-length blob, never NULL; a buffer beyond SQLite's limit
        // is refused (SQLITE_TOOBIG) rather than cut.
        static constexpr std::uint8_t kNoBytes = 0;
        const void* bytes = bookmark.empty() ? &kNoBytes : bookmark.data();
        database_.internals().recordStrictBindResult(
            sqlite3_bind_blob64(statement, 2, bytes, bookmark.size(), SQLITE_TRANSIENT), statement, 2);
        bindIdentity(database_, statement, 3, identity);
      });
  return changed == 1;
}

std::optional<std::vector<std::uint8_t>> SourceStore::getSourceBookmark(std::string_view sourceNamespace) {
  database_.debugAssertOnDBOrReadQueue("getSourceBookmark(namespace:)");
  ReadLease lease = database_.internals().readHandleForCurrentQueue();
  if (!lease) return std::nullopt;
  Statement statement(lease.get(), kBookmarkSql);
  if (!statement.ok()) return std::nullopt;
  bindTextCopy(statement, 1, sourceNamespace);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 0));
  const int length = sqlite3_column_bytes(statement, 0);
  if (bytes == nullptr || length <= 0) return std::nullopt;
  return std::vector<std::uint8_t>(bytes, bytes + length);
}

// ---- Configuration -------------------------------------------------------------------------------

nlohmann::json SourceStore::sourceConfigOrFallback(const std::optional<std::string>& configText,
                                                   std::string_view sourceNamespace) {
  if (configText) {
    nlohmann::json parsed = platform::parseBoundedJson(*configText);
    if (parsed.is_object()) return parsed;
  }
  return nlohmann::json{{"path", std::string(sourceNamespace)}};
}

std::optional<nlohmann::json> SourceStore::getSourceConfig(std::string_view sourceNamespace) {
  database_.debugAssertOnDBOrReadQueue("getSourceConfig(namespace:)");
  ReadLease lease = database_.internals().readHandleForCurrentQueue();
  if (!lease) return std::nullopt;
  Statement statement(lease.get(), kConfigByNamespaceSql);
  if (!statement.ok()) return std::nullopt;
  bindTextCopy(statement, 1, sourceNamespace);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return sourceConfigOrFallback(columnNullableText(statement, 0), sourceNamespace);
}

std::optional<nlohmann::json> SourceStore::getSourceConfig(std::int64_t sourceId) {
  database_.debugAssertOnDBOrReadQueue("getSourceConfig(sourceId:)");
  ReadLease lease = database_.internals().readHandleForCurrentQueue();
  if (!lease) return std::nullopt;
  Statement statement(lease.get(), kConfigByIdSql);
  if (!statement.ok()) return std::nullopt;
  sqlite3_bind_int64(statement, 1, sourceId);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  const std::optional<std::string> sourceNamespace = columnNullableText(statement, 1);
  if (!sourceNamespace) return std::nullopt;
  return sourceConfigOrFallback(columnNullableText(statement, 0), *sourceNamespace);
}

void SourceStore::updateSourceConfig(std::string_view sourceNamespace, const nlohmann::json& config) {
  database_.debugAssertOnDBQueue("updateSourceConfig(namespace:config:)");
  const EncodedConfig encoded = encodeConfiguration(config);
  if (!encoded.text) {
    LogError("Failed to serialize config for " + std::string(sourceNamespace), LogCategory::database);
    return;
  }
  sqlite3* db = database_.internals().writeHandle();
  Statement statement(db, kUpdateConfigByNamespaceSql);
  if (!statement.ok()) return;
  bindTextCopy(statement, 1, *encoded.text);
  bindTextCopy(statement, 2, sourceNamespace);
  if (statement.step() != SQLITE_DONE) {
    LogError("Error updating config for " + std::string(sourceNamespace) + ": " +
                 SourcesDatabase::sqliteMessage(db),
             LogCategory::database);
  }
}

void SourceStore::updateSourceConfigThrowing(std::int64_t sourceId, const nlohmann::json& config,
                                             std::string_view operation) {
  database_.debugAssertOnDBQueue("updateSourceConfigThrowing(sourceId:config:operation:)");
  const std::string name(operation);
  const EncodedConfig encoded = encodeConfiguration(config);
  if (!encoded.text) {
    throw makeWriteError(DBWriteErrorKind::invalidInput, name + std::string(encoded.failedStep), std::nullopt,
                         encoded.message);
  }
  const std::int64_t changed =
      database_.executeUpdateThrowing(kUpdateConfigByIdSql, operation, [&](sqlite3_stmt* statement) {
        database_.bindText(*encoded.text, statement, 1);
        database_.strictTrackedBindInt64(statement, 2, sourceId);
      });
  if (changed != 1) {
    throw makeWriteError(DBWriteErrorKind::noRowReturned, name, std::nullopt,
                         "source " + std::to_string(sourceId) + " configuration was not updated");
  }
}

// ---- Typed configuration -------------------------------------------------------------------------

std::optional<FeedbinSourceConfig> SourceStore::getFeedbinConfig(std::string_view sourceNamespace) {
  database_.debugAssertOnDBOrReadQueue("getFeedbinConfig(namespace:)");
  const std::optional<nlohmann::json> config = getSourceConfig(sourceNamespace);
  if (!config) return std::nullopt;
  return FeedbinSourceConfig::from(*config);
}

std::optional<FeedbinSourceConfig> SourceStore::getFeedbinConfig(std::int64_t sourceId) {
  database_.debugAssertOnDBOrReadQueue("getFeedbinConfig(sourceId:)");
  const std::optional<nlohmann::json> config = getSourceConfig(sourceId);
  if (!config) return std::nullopt;
  return FeedbinSourceConfig::from(*config);
}

std::optional<MailSourceConfig> SourceStore::getMailConfig(std::string_view sourceNamespace) {
  database_.debugAssertOnDBOrReadQueue("getMailConfig(namespace:)");
  const std::optional<nlohmann::json> config = getSourceConfig(sourceNamespace);
  if (!config) return std::nullopt;
  return MailSourceConfig::from(*config);
}

}  // namespace quorvel
