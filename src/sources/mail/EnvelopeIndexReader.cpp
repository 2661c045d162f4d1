#include "sources/mail/EnvelopeIndexReader.h"

#include <charconv>
#include <system_error>

#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "platform/SystemPaths.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDatesStatement =
    "SELECT date_sent, date_received FROM messages WHERE ROWID = ? LIMIT 1";
constexpr const char* kStatusStatement =
    "    SELECT m.deleted,\n"
    "           COALESCE(sm.draft, 0) AS draft,\n"
    "           COALESCE(sm.deleted, 0) AS server_deleted\n"
    "    FROM messages m\n"
    "    LEFT JOIN server_messages sm\n"
    "      ON sm.message = m.ROWID AND sm.mailbox = m.mailbox\n"
    "    WHERE m.ROWID = ? LIMIT 1";

bool isAsciiDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "V" and digits once upper-cased; the upper-cased name.
std::optional<std::string> versionName(const std::string& component) {
  std::string upper = asciiUppercased(component);
  if (upper.size() < 2 || upper[0] != 'V' || !isAsciiDigits(std::string_view(upper).substr(1)))
    return std::nullopt;
  return upper;
}

std::optional<std::chrono::system_clock::time_point> positiveDate(std::int64_t seconds) {
  if (seconds <= 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using EnvelopeStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

EnvelopeStatement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  return EnvelopeStatement(statement);
}

}  // namespace

EnvelopeIndexReader::EnvelopeIndexReader(std::optional<fs::path> mailFolder)
    : mailFolder_(std::move(mailFolder)) {}

EnvelopeIndexReader::~EnvelopeIndexReader() { clearCaches(); }

EnvelopeIndexReader& EnvelopeIndexReader::shared() {
  static EnvelopeIndexReader* const reader = new EnvelopeIndexReader();
  return *reader;
}

fs::path EnvelopeIndexReader::mailFolder() const {
  if (mailFolder_) return *mailFolder_;
  return platform::homeDirectory().value_or(fs::path("/")) / "Library" / "Mail";
}

fs::path EnvelopeIndexReader::envelopeIndexFile(const std::string& version) const {
  return mailFolder() / version / "MailData" / "Envelope Index";
}

std::optional<std::int64_t> EnvelopeIndexReader::rowId(const fs::path& messageFile) {
  std::string stem = messageFile.filename().string();
  if (const auto dot = stem.rfind('.'); dot != std::string::npos && dot != 0) stem.resize(dot);
  std::string_view digits = stem;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::string> EnvelopeIndexReader::mailVersion(const fs::path& messageFile) {
  for (const fs::path& component : messageFile) {
    if (auto version = versionName(component.string())) return version;
  }
  return std::nullopt;
}

std::optional<std::string> EnvelopeIndexReader::highestAvailableMailVersion() {
  if (cachedHighestVersion_) return cachedHighestVersion_;
  std::error_code error;
  fs::directory_iterator entries(mailFolder(), error);
  if (error) return std::nullopt;
  std::optional<std::string> highest;
  std::int64_t highestNumber = -1;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) continue;
    const std::optional<std::string> version = versionName(name);
    if (!version) continue;
    std::int64_t number = 0;
    const auto [end, parseError] =
        std::from_chars(version->data() + 1, version->data() + version->size(), number);
    if (parseError != std::errc() || end != version->data() + version->size()) continue;
    std::error_code existsError;
    if (!fs::exists(entry.path() / "MailData" / "Envelope Index", existsError)) continue;
    if (failedMailVersions_.contains(*version)) continue;
    if (number > highestNumber) {
      highestNumber = number;
      highest = version;
    }
  }
  if (highest) cachedHighestVersion_ = highest;
  return highest;
}

sqlite3* EnvelopeIndexReader::envelopeDB(const fs::path& messageFile, bool& unreadable) {
  unreadable = false;
  std::optional<std::string> version = mailVersion(messageFile);
  if (!version) version = highestAvailableMailVersion();
  if (!version) return nullptr;
  if (failedMailVersions_.contains(*version)) {
    unreadable = true;
    return nullptr;
  }
  if (const auto found = envelopeDBs_.find(*version); found != envelopeDBs_.end()) return found->second;
  const fs::path file = envelopeIndexFile(*version);
  std::error_code missing;
  if (!fs::exists(file, missing) && !missing) return nullptr;
  unreadable = true;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) ==
      SQLITE_OK) {
    unreadable = false;
    envelopeDBs_.emplace(*version, db);
    return db;
  }
  sqlite3_close_v2(db);
  failedMailVersions_.insert(*version);
  if (cachedHighestVersion_ == version) cachedHighestVersion_.reset();
  LogWarning("MailMessageParser: failed to open Envelope Index for " + *version + " at " + file.string(),
             LogCategory::mail);
  return nullptr;
}

void EnvelopeIndexReader::dropEnvelopeDB(const fs::path& messageFile) {
  std::optional<std::string> version = mailVersion(messageFile);
  if (!version) version = cachedHighestVersion_;
  if (!version) return;
  const auto found = envelopeDBs_.find(*version);
  if (found == envelopeDBs_.end()) return;
  sqlite3_close_v2(found->second);
  envelopeDBs_.erase(found);
}

EnvelopeIndexReader::EnvelopeDates EnvelopeIndexReader::envelopeIndexDates(const fs::path& messageFile) {
  const std::optional<std::int64_t> row = rowId(messageFile);
  if (!row) return {};
  const std::lock_guard lock(mutex_);
  bool unreadable = false;
  sqlite3* db = envelopeDB(messageFile, unreadable);
  if (db == nullptr) return {};
  const EnvelopeStatement statement = prepare(db, kDatesStatement);
  if (!statement) return {};
  sqlite3_bind_int64(statement.get(), 1, *row);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return {};
  return EnvelopeDates{positiveDate(sqlite3_column_int64(statement.get(), 0)),
                       positiveDate(sqlite3_column_int64(statement.get(), 1))};
}

std::optional<EnvelopeIndexMessageStatus> EnvelopeIndexReader::envelopeIndexMessageStatus(
    const fs::path& messageFile) {
  const EnvelopeIndexLookup lookup = lookUpMessageStatus(messageFile);
  if (lookup.outcome != EnvelopeIndexLookup::Outcome::listed) return std::nullopt;
  return lookup.status;
}

EnvelopeIndexLookup EnvelopeIndexReader::lookUpMessageStatus(const fs::path& messageFile) {
  using Outcome = EnvelopeIndexLookup::Outcome;
  const std::optional<std::int64_t> row = rowId(messageFile);
  if (!row) return {};
  const std::lock_guard lock(mutex_);
  bool unreadable = false;
  sqlite3* db = envelopeDB(messageFile, unreadable);
  if (db == nullptr) return {unreadable ? Outcome::unreadable : Outcome::notListed, {}};
  int stepped = SQLITE_ERROR;
  EnvelopeIndexMessageStatus status;
  {
    const EnvelopeStatement statement = prepare(db, kStatusStatement);
    if (statement) {
      sqlite3_bind_int64(statement.get(), 1, *row);
      stepped = sqlite3_step(statement.get());
      if (stepped == SQLITE_ROW) {
        status.isDeleted =
            sqlite3_column_int(statement.get(), 0) == 1 || sqlite3_column_int(statement.get(), 2) == 1;
        status.isDraft = sqlite3_column_int(statement.get(), 1) == 1;
      }
    }
  }
  if (stepped == SQLITE_ROW) return {Outcome::listed, status};
  if (stepped == SQLITE_DONE) return {};
  // Locked, damaged or replaced: the next question opens the file again.
  dropEnvelopeDB(messageFile);
  return {Outcome::unreadable, {}};
}

void EnvelopeIndexReader::clearCaches() {
  const std::lock_guard lock(mutex_);
  for (auto& [version, db] : envelopeDBs_) sqlite3_close_v2(db);
  envelopeDBs_.clear();
  failedMailVersions_.clear();
  cachedHighestVersion_.reset();
}

}  // namespace quorvel
