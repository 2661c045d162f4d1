// The error of every strict database operation, and the refusal of a database file written by a
// newer schema. Strict writes throw these; lenient callers catch and log them with
// formatWriteFailure.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel {

enum class DBWriteErrorKind {
  invalidInput,
  prepareFailed,
  bindFailed,
  stepFailed,
  constraintFailed,
  noRowReturned,
  transactionFailed,
};

// The case name, which is also the raw value.
std::string_view toString(DBWriteErrorKind kind);
std::optional<DBWriteErrorKind> dbWriteErrorKindFromString(std::string_view raw);

// what() is the text form used inside combined messages: the type and all four fields.
struct DBWriteError : std::runtime_error {
  DBWriteError(DBWriteErrorKind kind, std::string operation, std::optional<std::int32_t> sqliteCode,
               std::string message);

  DBWriteErrorKind kind;
  // The caller's dotted operation name plus the suffix of the failing step (".prepare", ".bind" ...).
  std::string operation;
  // The connection's primary result code; nothing where no SQLite call failed.
  std::optional<std::int32_t> sqliteCode;
  std::string message;
};

DBWriteError makeWriteError(DBWriteErrorKind kind, std::string operation,
                            std::optional<std::int32_t> sqliteCode, std::string message);

// "(<operation>, kind=<kind>, code=<code or -1>): <message>", the common tail of failure lines.
std::string describeWriteFailure(const DBWriteError& error);

// "<owner> failed (<operation>, kind=<kind>, code=<code or -1>): <message>", the line lenient
// owners write when they catch a strict error.
std::string formatWriteFailure(std::string_view owner, const DBWriteError& error);

// Why the database refuses to start: its file's user_version is above what this program supports,
// or the file cannot be opened for writing (in folder, for reason), so nothing could be stored.
struct DatabaseStartupRefusal {
  enum class Kind { futureSchema, unwritable };
  static DatabaseStartupRefusal futureSchema(std::int32_t foundVersion, std::int32_t supportedVersion) {
    return {Kind::futureSchema, foundVersion, supportedVersion, {}, {}};
  }
  // file: the name of the library's file when it, not its folder, is what cannot be written.
  static DatabaseStartupRefusal unwritable(std::string folder, std::string reason, std::string file = {}) {
    return {Kind::unwritable, 0, 0, std::move(folder), std::move(reason), std::move(file)};
  }
  Kind kind = Kind::futureSchema;
  std::int32_t foundVersion = 0;
  std::int32_t supportedVersion = 0;
  std::string folder;
  std::string reason;
  std::string file;
  bool operator==(const DatabaseStartupRefusal&) const = default;
};

struct DatabaseStartupRefusedError : std::runtime_error {
  explicit DatabaseStartupRefusedError(DatabaseStartupRefusal refusal);
  bool operator==(const DatabaseStartupRefusedError& other) const { return refusal == other.refusal; }

  DatabaseStartupRefusal refusal;
};

// What an alert shows for a caught error, never an error's debug form: for a database write,
// "tessaro could not save this change to your library: " and SQLite's own message of it ("attempt
// to write a readonly database"); for a refused start-up, why the library cannot be used; what()
// for anything else (describeException). Logs keep describeException.
std::string describeForAlert(const std::exception_ptr& error);

}  // namespace quorvel
