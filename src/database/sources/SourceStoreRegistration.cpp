// Source registration: the one INSERT that gives a folder, vault, Mail account, Feedbin account,
// Browser Clips or demo source its row, the report of who holds a namespace already taken, and the
// move of a row to another Set. A single statement writes the row, so a failed registration leaves
// nothing behind and needs no savepoint of its own.
#include "database/sources/SourceStore.h"

#include <climits>
#include <cmath>
#include <string>

#include "core/text/TextUtils.h"
#include "database/DBWriteError.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"

namespace quorvel {

namespace {

constexpr std::string_view kRegisterOperation = "source.register";
constexpr std::string_view kRegisterSql =
    "INSERT INTO sources (type, namespace, set_id, display_name, config, bookmark, is_active, is_internal, "
    "last_active) VALUES (?, ?, ?, ?, ?, ?, ?, ?, strftime('%s','now'))";
constexpr std::string_view kRequiredFieldsMessage = "type, namespace, Set id, and display name are required";
constexpr std::string_view kFeedbinType = "feedbin";
constexpr std::string_view kFeedbinConfigOperation = "source.register.feedbin.config";
constexpr std::string_view kFeedbinConfigMessage = "Feedbin configuration could not be encoded";

// What a JSON writer could not write faithfully: numbers that are not finite (written as null),
// binary values and discarded values.
bool isSerializableJson(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      for (const auto& element : value) {
        if (!isSerializableJson(element)) return false;
      }
      return true;
    case nlohmann::json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      return false;
    default:
      return true;
  }
}

// Text is bound up to its first NUL, so the texts are cut there before they are checked: the check
// then judges what is stored, and the returned identity is the row's.
std::string requiredText(std::string_view text) {
  return trimWhitespaceAndNewlines(text.substr(0, text.find('\0')));
}

int bindBookmark(SourcesDatabase& database, sqlite3_stmt* statement, int index,
                 const std::optional<std::vector<std::uint8_t>>& bookmark) {
  if (!bookmark) return database.strictTrackedBindNull(statement, index);
  // SQLite binds a null pointer as NULL, and an empty vector may have none; an empty bookmark is a
  // zero-length blob, so it gets a pointer that is never null.
  static constexpr std::uint8_t kNoBytes = 0;
  const void* bytes = bookmark->empty() ? &kNoBytes : bookmark->data();
  return database.internals().recordStrictBindResult(
      sqlite3_bind_blob64(statement, index, bytes, static_cast<sqlite3_uint64>(bookmark->size()),
                          SQLITE_TRANSIENT),
      statement, index);
}

}  // namespace

SourceRegistrationResult SourceStore::registerSource(const SourceRegistrationRequest& request) {
  sqlite3* db = database_.internals().writeConnection("registerSource(_:)");
  const std::string op(kRegisterOperation);
  std::string type = requiredText(request.type);
  std::string sourceNamespace = requiredText(request.sourceNamespace);
  std::string setId = requiredText(request.setId);
  const std::string displayName = requiredText(request.displayName);
  if (type.empty() || sourceNamespace.empty() || setId.empty() || displayName.empty()) {
    throw makeWriteError(DBWriteErrorKind::invalidInput, op, std::nullopt,
                         std::string(kRequiredFieldsMessage));
  }

  Statement statement(db, kRegisterSql);
  if (!statement.ok()) {
    throw SourcesDatabase::connectionError(DBWriteErrorKind::prepareFailed, op + ".prepare", db);
  }
  database_.internals().withStrictBindingScope(statement, op, [&] {
    database_.bindText(type, statement, 1);
    database_.bindText(sourceNamespace, statement, 2);
    database_.bindText(setId, statement, 3);
    database_.bindText(displayName, statement, 4);
    if (request.config) {
      database_.bindText(*request.config, statement, 5);
    } else {
      database_.strictTrackedBindNull(statement, 5);
    }
    bindBookmark(database_, statement, 6, request.bookmark);
    database_.strictTrackedBindInt64(statement, 7, request.isActive ? 1 : 0);
    database_.strictTrackedBindInt64(statement, 8, request.isInternal ? 1 : 0);
  });

  const int code = statement.step();
  if (code == SQLITE_DONE) {
    const std::int64_t sourceId = sqlite3_last_insert_rowid(db);
    clearSourceNamespaceCache();
    return SourceRegistrationResult::created(
        SourceIdentity(sourceId, std::move(sourceNamespace), SourceLifecycleOwnership::set(std::move(setId)),
                       std::move(type), request.isActive, request.isInternal));
  }
  // Kept before the ownership look-up, which runs statements of its own on this connection.
  const int extendedCode = sqlite3_extended_errcode(db);
  const std::string message = SourcesDatabase::sqliteMessage(db);
  // The primary code, so that an extended code from the step (SQLITE_CONSTRAINT_UNIQUE) is one too.
  if ((code & 0xff) == SQLITE_CONSTRAINT) {
    statement.reset();
    if (auto ownership = sourceOwnershipForNamespaceOnWriteQueue(sourceNamespace)) {
      return SourceRegistrationResult::duplicate(std::move(*ownership));
    }
    throw makeWriteError(DBWriteErrorKind::constraintFailed, op + ".step", extendedCode, message);
  }
  throw makeWriteError(DBWriteErrorKind::stepFailed, op + ".step", extendedCode, message);
}

SourceRegistrationResult SourceStore::registerFeedbinSource(std::string_view displayName,
                                                            std::string_view sourceNamespace,
                                                            std::string_view setId,
                                                            const FeedbinSourceConfig& config) {
  database_.debugAssertOnDBQueue("registerFeedbinSource(displayName:namespace:setId:config:)");
  std::optional<std::string> configText = encodeConfig(config.toDictionary());
  if (!configText) {
    throw makeWriteError(DBWriteErrorKind::invalidInput, std::string(kFeedbinConfigOperation), std::nullopt,
                         std::string(kFeedbinConfigMessage));
  }
  SourceRegistrationRequest request;
  request.type = std::string(kFeedbinType);
  request.sourceNamespace = std::string(sourceNamespace);
  request.setId = std::string(setId);
  request.displayName = std::string(displayName);
  request.config = std::move(configText);
  request.isActive = true;
  request.isInternal = false;
  return registerSource(request);
}

void SourceStore::setSourceDataSetId(std::string_view sourceNamespace, std::string_view setId) {
  sqlite3* db = database_.internals().writeConnection("setSourceDataSetId(namespace:setId:)");
  Statement statement(db, "UPDATE sources SET set_id = ? WHERE namespace = ?");
  if (!statement.ok()) return;
  detail::bindTextCopy(statement, 1, setId);
  detail::bindTextCopy(statement, 2, sourceNamespace);
  statement.step();
}

std::optional<std::string> SourceStore::encodeConfig(const nlohmann::json& dictionary) {
  if (!dictionary.is_object() || !isSerializableJson(dictionary)) return std::nullopt;
  try {
    // The strict writer refuses text that is not valid UTF-8 instead of writing it.
    return dictionary.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace quorvel
