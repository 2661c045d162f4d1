/*
 * Builds the texts of database errors in three forms: a full one for what(), a short one for log
 * lines and a plain sentence for alerts. Each error composes its what() text once, at
 * construction, and also keeps the separate fields, from which the log and alert texts are put
 * together later. Kind names come from one table that serves both directions of conversion.
 */
#include "database/DBWriteError.h"

#include <array>

#include "core/diagnostics/ErrorDescription.h"

namespace quorvel {

namespace {

// Must follow the order of DBWriteErrorKind: toString() uses the enum value as the index, and the
// reverse lookup casts the index back to the enum. A new kind needs its name at the same position.
constexpr std::array<std::string_view, 7> kKindNames = {
    "invalidInput",     "prepareFailed", "bindFailed",        "stepFailed",
    "constraintFailed", "noRowReturned", "transactionFailed",
};

// The log form of a missing code is -1, while describe() writes "nil" for the same case.
std::string codeText(const std::optional<std::int32_t>& code) { return code ? std::to_string(*code) : "-1"; }

std::string describe(DBWriteErrorKind kind, const std::string& operation,
                     const std::optional<std::int32_t>& code, const std::string& message) {
  return "DBWriteError(kind: " + std::string(toString(kind)) + ", operation: " + operation +
         ", sqliteCode: " + (code ? std::to_string(*code) : std::string("nil")) + ", message: " + message +
         ")";
}

// Kinds other than unwritable take the version text, so a new kind would need its own branch here.
std::string refusalText(const DatabaseStartupRefusal& refusal) {
  if (refusal.kind == DatabaseStartupRefusal::Kind::unwritable) {
    return "DatabaseStartupRefusedError(refusal: unwritable(folder: " + refusal.folder +
           ", reason: " + refusal.reason + "))";
  }
  return "DatabaseStartupRefusedError(refusal: futureSchema(foundVersion: " +
         std::to_string(refusal.foundVersion) +
         ", supportedVersion: " + std::to_string(refusal.supportedVersion) + "))";
}

}  // namespace

std::string_view toString(DBWriteErrorKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::optional<DBWriteErrorKind> dbWriteErrorKindFromString(std::string_view raw) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == raw) return static_cast<DBWriteErrorKind>(i);
  }
  return std::nullopt;
}

// The base class is initialised before the members, so describe() reads operation and message
// before they are moved from. The fields are public, but changing one later does not alter what().
DBWriteError::DBWriteError(DBWriteErrorKind kind, std::string operation,
                           std::optional<std::int32_t> sqliteCode, std::string message)
    : std::runtime_error(describe(kind, operation, sqliteCode, message)),
      kind(kind),
      operation(std::move(operation)),
      sqliteCode(sqliteCode),
      message(std::move(message)) {}

DBWriteError makeWriteError(DBWriteErrorKind kind, std::string operation,
                            std::optional<std::int32_t> sqliteCode, std::string message) {
  return DBWriteError(kind, std::move(operation), sqliteCode, std::move(message));
}

// A bindFailed error of operation "notes.add.bind" with no code and message "bad value" gives
// "(notes.add.bind, kind=bindFailed, code=-1): bad value". formatWriteFailure() puts the owner and
// " failed " in front.
std::string describeWriteFailure(const DBWriteError& error) {
  return "(" + error.operation + ", kind=" + std::string(toString(error.kind)) +
         ", code=" + codeText(error.sqliteCode) + "): " + error.message;
}

std::string formatWriteFailure(std::string_view owner, const DBWriteError& error) {
  return std::string(owner) + " failed " + describeWriteFailure(error);
}

// As in DBWriteError, the text is made in the base initialiser, before refusal is moved into the
// member.
DatabaseStartupRefusedError::DatabaseStartupRefusedError(DatabaseStartupRefusal refusal)
    : std::runtime_error(refusalText(refusal)), refusal(std::move(refusal)) {}

std::string describeForAlert(const std::exception_ptr& error) {
  try {
    // Rethrowing is how the type behind an exception_ptr can be told apart. A null pointer must
    // not be rethrown, so it skips the handlers and goes to the last return.
    if (error) std::rethrow_exception(error);
  } catch (const DBWriteError& failure) {
    // Keeps the sentence from ending right after its colon when the error carries no message.
    const std::string message = failure.message.empty() ? std::string("unknown error") : failure.message;
    return "tessaro could not save this change to your library: " + message;
  } catch (const DatabaseStartupRefusedError& refused) {
    if (refused.refusal.kind == DatabaseStartupRefusal::Kind::unwritable) {
      return "tessaro cannot write to its library in the folder \"" + refused.refusal.folder +
             "\": " + refused.refusal.reason;
    }
    return "Your library was last opened by a newer version of tessaro (database version " +
           std::to_string(refused.refusal.foundVersion) + "; this version supports up to " +
           std::to_string(refused.refusal.supportedVersion) + ").";
  } catch (...) {
  }
  // Reached for a null pointer and for other exception types, which the empty catch-all absorbs so
  // that they do not escape to the caller.
  return describeException(error);
}

}  // namespace quorvel
