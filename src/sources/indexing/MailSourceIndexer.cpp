#include "sources/indexing/MailSourceIndexer.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <nlohmann/json.hpp>

#include "core/clips/ChromeClipEnvelope.h"
#include "core/diagnostics/LogManager.h"
#include "core/net/Url.h"
#include "core/settings/MailSourceConfig.h"
#include "core/text/TextUtils.h"
#include "core/time/CurrentCalendar.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "platform/Clock.h"
#include "platform/SystemPaths.h"
#include "sources/mail/MailMessageParsing.h"
#include "sources/mail/MailSourceConfigResolver.h"

namespace quorvel {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr std::string_view kLogPrefix = "MailSourceIndexer: ";
constexpr std::int64_t kProgressEvery = 5000;

constexpr const char* kEnvelopeRowsSql =
    "SELECT messages.ROWID, messages.message_id, messages.date_received, messages.date_sent, mailboxes.url "
    "FROM messages JOIN mailboxes ON mailboxes.ROWID = messages.mailbox "
    "WHERE mailboxes.url LIKE ? AND messages.date_received IS NOT NULL "
    "AND (? IS NULL OR messages.date_received >= ?) "
    "ORDER BY messages.date_received DESC";

void logInfo(const std::string& message) { LogInfo(std::string(kLogPrefix) + message, LogCategory::mail); }
void logError(const std::string& message) { LogError(std::string(kLogPrefix) + message, LogCategory::mail); }

// Removes every ".mbox", in any letter case.
std::string withoutMboxSuffixes(std::string_view component) {
  static constexpr std::string_view kMbox = ".mbox";
  const std::string lowered = asciiLowercased(component);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = lowered.find(kMbox); at != std::string::npos; at = lowered.find(kMbox, from)) {
    out.append(component.substr(from, at - from));
    from = at + kMbox.size();
  }
  out.append(component.substr(from));
  return out;
}

bool isMailVersionFolderName(const std::string& name) {
  if (name.size() < 2 || (name[0] != 'V' && name[0] != 'v')) return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The version folder ("V10") and the account id right after it among the folder's components.
std::optional<std::pair<std::string, std::string>> versionAndAccountId(const fs::path& accountFolder) {
  std::vector<std::string> components;
  for (const fs::path& component : accountFolder) {
    std::string name = component.string();
    if (!name.empty() && name != "/") components.push_back(std::move(name));
  }
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (!isMailVersionFolderName(components[i])) continue;
    if (i + 1 >= components.size()) return std::nullopt;
    return std::pair(components[i], components[i + 1]);
  }
  return std::nullopt;
}

std::optional<system_clock::time_point> positiveDate(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  const double seconds = sqlite3_column_double(statement, column);
  if (!(seconds >= 1)) return std::nullopt;
  return dateFromSecondsSince1970(seconds);
}

// The last path component of a mailbox URL ("INBOX" of "imap://GUID/INBOX"), decoded.
std::optional<std::string> lastMailboxComponent(const std::optional<std::string>& mailboxURL) {
  if (!mailboxURL) return std::nullopt;
  const std::optional<Url> url = Url::parse(*mailboxURL);
  if (!url) return std::nullopt;
  std::vector<std::string> components = url->pathComponents();
  if (components.empty() || components.back().empty()) return std::nullopt;
  return std::move(components.back());
}

struct Candidate {
  fs::path file;
  std::optional<std::string> mailbox;
  // The file name without its last extension: the ROWID text of a complete message.
  std::string stem;
  system_clock::time_point fileDate;
};

struct ScanCounts {
  std::int64_t found = 0;
  std::int64_t mailbox = 0;
  std::int64_t draft = 0;
  std::int64_t deleted = 0;
  std::int64_t date = 0;
  std::int64_t errors = 0;
  // Messages whose Envelope Index could not be read: whether Mail deleted them is not known yet.
  std::int64_t waiting = 0;
};

// The walk's candidates in the order met, each key taken by the first file that has it.
class CandidateSet {
 public:
  void add(std::string key, Candidate candidate) {
    if (index_.contains(key)) return;
    index_.emplace(std::move(key), candidates_.size());
    candidates_.push_back(std::move(candidate));
    taken_.push_back(false);
  }
  // The candidate under key, once.
  std::optional<Candidate> take(const std::string& key) {
    const auto found = index_.find(key);
    if (found == index_.end() || taken_[found->second]) return std::nullopt;
    taken_[found->second] = true;
    return candidates_[found->second];
  }
  // The candidates not taken, in the order met.
  void appendRemaining(std::vector<Candidate>& out) {
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      if (!taken_[i]) out.push_back(std::move(candidates_[i]));
    }
  }
  std::size_t size() const { return candidates_.size(); }

 private:
  std::vector<Candidate> candidates_;
  std::vector<bool> taken_;
  std::unordered_map<std::string, std::size_t> index_;
};

// One entry of the walk: counts, filters and remembers a message file.
void considerEntry(const fs::path& file, ScanCounts& counts, CandidateSet& candidates,
                   system_clock::time_point now) {
  const std::string name = file.filename().string();
  if (!asciiLowercased(name).ends_with(".emlx")) return;
  ++counts.found;
  if (counts.found % kProgressEvery == 0) {
    logInfo("progress " + std::to_string(counts.found) + " .emlx files scanned...");
  }
  std::optional<std::string> mailbox = MailSourceIndexer::mailboxName(file);
  if (mailbox && MailSourceIndexer::isExcludedMailbox(*mailbox)) {
    ++counts.mailbox;
    return;
  }
  if (mailbox && lowercasedIgnoringLocale(*mailbox).find("draft") != std::string::npos) {
    ++counts.draft;
    return;
  }
  struct stat attributes {};
  if (::lstat(file.c_str(), &attributes) != 0) {
    const std::error_code error(errno, std::generic_category());
    logError("failed to read attributes for " + name + ": " + error.message());
    return;
  }
  if (attributes.st_size == 0) return;
  system_clock::time_point fileDate = now;
  if (attributes.st_mtim.tv_sec != 0 || attributes.st_mtim.tv_nsec != 0) {
    fileDate = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(attributes.st_mtim.tv_sec) +
        std::chrono::nanoseconds(attributes.st_mtim.tv_nsec)));
  }
  std::string stem = file.stem().string();
  std::string key = mailbox ? *mailbox + "|" + stem : stem;
  candidates.add(std::move(key), Candidate{file, std::move(mailbox), std::move(stem), fileDate});
}

}  // namespace

MailSourceIndexer::MailSourceIndexer(SourcesDatabase& database) : MailSourceIndexer(database, Options{}) {}

MailSourceIndexer::MailSourceIndexer(SourcesDatabase& database, Options options)
    : database_(database),
      parser_(options.parser != nullptr ? *options.parser : MailMessageParsing::programDefault()),
      clock_(options.clock != nullptr ? *options.clock : database.clock()),
      makeCalendar_(std::move(options.makeCalendar)) {}

fs::path MailSourceIndexer::mailFolder() {
  // Without any home folder the path names nothing, and every relative account is not found.
  return platform::homeDirectory().value_or(fs::path("/")) / "Library" / "Mail";
}

std::optional<fs::path> MailSourceIndexer::accountFolder(std::string_view accountPath) {
  if (!accountPath.empty() && accountPath.front() == '/') return fs::path(accountPath);
  const fs::path relative(accountPath);
  if (relative.empty()) return std::nullopt;
  for (const fs::path& component : relative) {
    if (component == "..") return std::nullopt;
  }
  return mailFolder() / relative;
}

std::optional<std::string> MailSourceIndexer::mailboxName(const fs::path& file) {
  std::vector<std::string> components;
  for (const fs::path& component : file) components.push_back(component.string());
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    if (asciiLowercased(*it).ends_with(".mbox")) return withoutMboxSuffixes(*it);
  }
  return std::nullopt;
}

bool MailSourceIndexer::isExcludedMailbox(std::string_view mailbox) {
  const std::string lowered = lowercasedIgnoringLocale(mailbox);
  if (lowered == "bin") return true;
  for (std::string_view word : {"junk", "spam", "trash", "deleted"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string MailSourceIndexer::itemStableId(const ParsedMailMessage& message, const fs::path& file) {
  if (message.messageId && !message.messageId->empty()) return "mail:" + *message.messageId;
  return "path:" + file.string();
}

nlohmann::json MailSourceIndexer::itemMetadata(const ParsedMailMessage& message, const fs::path& file,
                                               system_clock::time_point date,
                                               const std::string& sourceNamespace,
                                               const std::string& stableId) {
  return nlohmann::json{
      {"subject", message.subject},
      {"title", message.subject},
      {"display_name", message.subject},
      {"from", message.from.value_or("")},
      {"to", message.to.value_or("")},
      {"cc", message.cc.value_or("")},
      {"date", formatInternetDateTimeWithFractionalSeconds(date)},
      {"message_id", message.messageId.value_or("")},
      {"filepath", file.string()},
      {"mailbox", message.mailbox.value_or("")},
      {"namespace", sourceNamespace},
      {"itemId", stableId},
  };
}

std::vector<MailSourceIndexer::EnvelopeMessageRow> MailSourceIndexer::loadEnvelopeRows(
    std::string_view sourceNamespace, std::optional<system_clock::time_point> cutoff) const {
  const std::optional<fs::path> folder = accountFolder(sourceNamespace);
  if (!folder) return {};
  const auto versionAndAccount = versionAndAccountId(*folder);
  if (!versionAndAccount) return {};
  const auto& [version, accountId] = *versionAndAccount;
  const fs::path databaseFile = mailFolder() / version / "MailData" / "Envelope Index";

  // A connection of our own, read-only: the file is Mail's, never ours to change or create.
  sqlite3* connection = nullptr;
  if (sqlite3_open_v2(databaseFile.c_str(), &connection, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close(connection);
    return {};
  }
  std::vector<EnvelopeMessageRow> rows;
  {
    Statement statement(connection, kEnvelopeRowsSql);
    if (statement.ok()) {
      const std::string pattern = "imap://" + accountId + "/%";
      sqlite3_bind_text(statement, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
      if (cutoff) {
        // Whole seconds, the fraction cut off, as Mail stores its dates.
        const std::int64_t seconds =
            std::chrono::duration_cast<std::chrono::seconds>(cutoff->time_since_epoch()).count();
        sqlite3_bind_int64(statement, 2, seconds);
        sqlite3_bind_int64(statement, 3, seconds);
      } else {
        sqlite3_bind_null(statement, 2);
        sqlite3_bind_null(statement, 3);
      }
      while (statement.step() == SQLITE_ROW) {
        EnvelopeMessageRow row;
        row.rowId = sqlite3_column_int64(statement, 0);
        row.messageId = columnNullableText(statement, 1);
        row.dateReceived = dateFromSecondsSince1970(sqlite3_column_double(statement, 2));
        row.dateSent = positiveDate(statement, 3);
        row.mailboxURL = columnNullableText(statement, 4);
        rows.push_back(std::move(row));
      }
    }
  }
  sqlite3_close(connection);
  return rows;
}

asio::awaitable<std::vector<IndexedFile>> MailSourceIndexer::scan(std::string sourceNamespace,
                                                                  std::optional<Bookmark> /*bookmark*/,
                                                                  std::optional<std::int64_t> batchSize,
                                                                  BatchHandler onBatch) {
  const system_clock::time_point now = clock_.wallNow();
  std::unique_ptr<icu::Calendar> calendar = makeCalendar_ ? makeCalendar_() : nullptr;
  if (!calendar) calendar = makeCurrentCalendar();
  auto resolving = MailSourceConfigResolver::resolve(sourceNamespace, database_, now, *calendar);
  const std::optional<ResolvedMailSourceConfig> resolved = co_await std::move(resolving);
  if (!resolved) {
    logError("missing config for " + sourceNamespace);
    co_return std::vector<IndexedFile>{};
  }
  co_return scanAccount(sourceNamespace, *resolved, batchSize, onBatch, now);
}

std::vector<IndexedFile> MailSourceIndexer::scanAccount(const std::string& sourceNamespace,
                                                        const ResolvedMailSourceConfig& resolved,
                                                        std::optional<std::int64_t> batchSize,
                                                        const BatchHandler& onBatch,
                                                        system_clock::time_point now) const {
  const std::optional<system_clock::time_point> cutoff = resolved.cutoffDate;
  const std::optional<fs::path> folder = accountFolder(resolved.config.accountPath);
  const std::string accountText = folder ? folder->string() : resolved.config.accountPath;
  logInfo("scanning " + accountText);
  logInfo("dateRange=" + std::string(rawValue(resolved.config.dateRange)) +
          ", cutoff=" + (cutoff ? formatInternetDateTimeWithFractionalSeconds(*cutoff) : std::string("nil")));

  std::error_code error;
  if (!folder || !fs::exists(*folder, error)) {
    logError("account path not found " + accountText);
    return {};
  }
  fs::recursive_directory_iterator walk(*folder, fs::directory_options::skip_permission_denied, error);
  if (error) {
    logError("enumerator is nil - TCC permission denied for " + accountText);
    return {};
  }

  std::vector<EnvelopeMessageRow> rows;
  if (cutoff) {
    rows = loadEnvelopeRows(sourceNamespace, cutoff);
    if (!rows.empty()) {
      logInfo("using Envelope Index ordering for recent window (" + std::to_string(rows.size()) + " rows)");
    }
  }

  ScanCounts counts;
  CandidateSet candidates;
  for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
    if (error) break;
    const fs::path& entry = walk->path();
    if (entry.filename().string().starts_with('.')) {
      // Hidden files are skipped, hidden folders not entered.
      walk.disable_recursion_pending();
      continue;
    }
    considerEntry(entry, counts, candidates, now);
  }

  std::vector<Candidate> ordered;
  ordered.reserve(candidates.size());
  std::unordered_map<std::string, system_clock::time_point> receivedByRowId;
  for (const EnvelopeMessageRow& row : rows) {
    const std::string rowIdText = std::to_string(row.rowId);
    const std::optional<std::string> box = lastMailboxComponent(row.mailboxURL);
    if (std::optional<Candidate> candidate = candidates.take(box ? *box + "|" + rowIdText : rowIdText)) {
      ordered.push_back(std::move(*candidate));
    }
    receivedByRowId.emplace(rowIdText, row.dateReceived);
  }
  candidates.appendRemaining(ordered);

  const bool batching = onBatch && batchSize && *batchSize >= 1;
  std::vector<IndexedFile> batch;
  std::vector<IndexedFile> result;
  for (const Candidate& candidate : ordered) {
    const std::string name = candidate.file.filename().string();
    const EnvelopeIndexLookup lookup = parser_.lookUpEnvelopeIndexStatus(candidate.file);
    if (lookup.outcome == EnvelopeIndexLookup::Outcome::unreadable) {
      // Left for the next index run rather than taken in unchecked.
      ++counts.waiting;
      continue;
    }
    if (lookup.outcome == EnvelopeIndexLookup::Outcome::listed) {
      if (lookup.status.isDraft) {
        ++counts.draft;
        continue;
      }
      if (lookup.status.isDeleted) {
        ++counts.deleted;
        continue;
      }
    }
    std::optional<ParsedMailMessage> parsed;
    try {
      parsed = parser_.parseEmlx(candidate.file, candidate.mailbox);
    } catch (const std::exception& failure) {
      logError("failed to parse " + name + ": " + failure.what());
    } catch (...) {
      logError("failed to parse " + name + ": unknown error");
    }
    if (!parsed) {
      ++counts.errors;
      continue;
    }
    const auto received = receivedByRowId.find(candidate.stem);
    const system_clock::time_point date = received != receivedByRowId.end() ? received->second
                                          : parsed->date                    ? *parsed->date
                                                                            : candidate.fileDate;
    if (cutoff && date < *cutoff) {
      ++counts.date;
      continue;
    }
    const std::string path = candidate.file.string();
    std::string stableId = itemStableId(*parsed, candidate.file);
    nlohmann::json metadata = itemMetadata(*parsed, candidate.file, date, sourceNamespace, stableId);
    IndexedFile record{path, date, std::move(parsed->body), std::move(metadata), std::move(stableId)};
    if (!batching) {
      result.push_back(std::move(record));
      continue;
    }
    batch.push_back(std::move(record));
    if (static_cast<std::int64_t>(batch.size()) >= *batchSize) {
      onBatch(batch);
      batch.clear();  // keeps its capacity
    }
  }
  if (batching && !batch.empty()) onBatch(batch);

  logInfo("found " + std::to_string(counts.found) + " .emlx, filtered " + std::to_string(counts.mailbox) +
          " mailbox, " + std::to_string(counts.draft) + " draft, " + std::to_string(counts.deleted) +
          " deleted, " + std::to_string(counts.date) + " date, " + std::to_string(counts.errors) +
          " errors, returning " + std::to_string(result.size()) +
          (counts.waiting > 0
               ? ", " + std::to_string(counts.waiting) + " waiting for a readable Envelope Index"
               : std::string()));
  std::stable_sort(result.begin(), result.end(), [](const IndexedFile& a, const IndexedFile& b) {
    return a.modifiedDate > b.modifiedDate;
  });
  return result;
}

}  // namespace quorvel
