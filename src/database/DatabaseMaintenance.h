// The values database upkeep exchanges with its callers: the report of one maintenance action, the
// size facts of the file, the checkpoint modes and the error of the online-backup export.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel {

enum class SQLiteCheckpointMode { passive, restart, truncate };

// "passive", "restart", "truncate": the case name, which forms the action name.
std::string_view toString(SQLiteCheckpointMode mode);
// "PASSIVE", "RESTART", "TRUNCATE": the text of the checkpoint statement.
std::string_view pragmaText(SQLiteCheckpointMode mode);

struct DatabaseMaintenanceActionResult {
  std::string action;
  std::chrono::system_clock::time_point startedAt;
  std::int64_t durationMs = 0;
  bool success = false;
  std::optional<std::string> details;
};

struct DatabaseMaintenanceMetrics {
  std::int64_t pageSize = 1;
  std::int64_t pageCount = 0;
  std::int64_t freelistCount = 0;
  std::int64_t dbBytes = 0;
  std::int64_t walBytes = 0;
  std::int64_t reclaimableBytes = 0;
  double freelistRatio = 0;
  std::int64_t autoVacuumMode = 0;
};

// The pragmas maintenance reads; a closed set, so no outside text reaches a PRAGMA statement.
enum class MaintenancePragma { pageSize, pageCount, freelistCount, autoVacuum };
std::string_view pragmaName(MaintenancePragma pragma);

// The error of the online-backup export; what() is the description shown to the user.
class DatabaseBackupError : public std::runtime_error {
 public:
  enum class Kind {
    checkpointFailed,
    openDestinationFailed,
    backupInitFailed,
    backupStepFailed,
    backupFinishFailed,
    moveFailed,
    databaseUnavailable,
  };

  static DatabaseBackupError checkpointFailed(std::string message);
  static DatabaseBackupError openDestinationFailed(std::string message);
  static DatabaseBackupError backupInitFailed(std::string message);
  static DatabaseBackupError backupStepFailed(std::int32_t code, std::string message);
  static DatabaseBackupError backupFinishFailed(std::int32_t code, std::string message);
  // The underlying error's description.
  static DatabaseBackupError moveFailed(std::string underlyingDescription);
  static DatabaseBackupError databaseUnavailable();

  Kind kind() const { return kind_; }
  std::optional<std::int32_t> code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  DatabaseBackupError(Kind kind, std::optional<std::int32_t> code, std::string message, const std::string& description)
      : std::runtime_error(description), kind_(kind), code_(code), message_(std::move(message)) {}

  Kind kind_;
  std::optional<std::int32_t> code_;
  std::string message_;
};

}  // namespace quorvel
