// Reads Mail's own "Envelope Index" database, read-only, for two facts about a message file: its
// sent and received dates, and whether it is a draft or deleted. Open handles (one per Mail data
// version such as "V10"), the versions that failed to open and the highest version found are kept
// behind one lock, since the parser, the indexer's scans, live Mail changes and the sleep handler
// all reach it from their own threads. A version that failed to open is not retried until
// clearCaches(), so a refused folder costs one warning, not one per message; a handle whose query
// failed is closed, so an index replaced meanwhile is opened afresh. Nothing is ever written to
// Mail's folder.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "sources/mail/MailMessageParsing.h"

namespace quorvel {

class EnvelopeIndexReader {
 public:
  struct EnvelopeDates {
    std::optional<std::chrono::system_clock::time_point> sent;
    std::optional<std::chrono::system_clock::time_point> received;
  };

  // Reads the Mail folder under the given one; without a folder, $HOME/Library/Mail as it is at
  // each query.
  explicit EnvelopeIndexReader(std::optional<std::filesystem::path> mailFolder = std::nullopt);
  ~EnvelopeIndexReader();
  EnvelopeIndexReader(const EnvelopeIndexReader&) = delete;
  EnvelopeIndexReader& operator=(const EnvelopeIndexReader&) = delete;

  // The program's reader of the current user's Mail folder; never destroyed.
  static EnvelopeIndexReader& shared();

  // Nothing without a row id in the file name, a database, a row, or on a failed query.
  std::optional<EnvelopeIndexMessageStatus> envelopeIndexMessageStatus(
      const std::filesystem::path& messageFile);
  // listed with the row's status; notListed without a row id in the file name, without an index
  // file for the message's Mail version, or without a row; unreadable for an index file that
  // cannot be opened or queried (locked by a writer, not a database, missing its tables).
  EnvelopeIndexLookup lookUpMessageStatus(const std::filesystem::path& messageFile);
  // Both dates absent on any failure; a zero or negative date is absent.
  EnvelopeDates envelopeIndexDates(const std::filesystem::path& messageFile);
  // Closes every handle (deferred until outstanding statements finish) and forgets the failed and
  // highest versions.
  void clearCaches();

  // "<digits>.emlx" names that row; a leading sign is allowed; "<digits>.partial.emlx" names none.
  static std::optional<std::int64_t> rowId(const std::filesystem::path& messageFile);
  // The first path component that, upper-cased, is "V" and digits.
  static std::optional<std::string> mailVersion(const std::filesystem::path& messageFile);

 private:
  std::filesystem::path mailFolder() const;
  std::filesystem::path envelopeIndexFile(const std::string& version) const;
  // The helpers below run with mutex_ held.
  std::optional<std::string> highestAvailableMailVersion();
  // The open handle of the message's version; none with unreadable set when its index file is
  // there but cannot be opened, none with unreadable clear when there is no index to open.
  sqlite3* envelopeDB(const std::filesystem::path& messageFile, bool& unreadable);
  // Closes the handle of the message's version after a failed query.
  void dropEnvelopeDB(const std::filesystem::path& messageFile);

  const std::optional<std::filesystem::path> mailFolder_;
  std::mutex mutex_;
  std::map<std::string, sqlite3*> envelopeDBs_;
  std::set<std::string> failedMailVersions_;
  std::optional<std::string> cachedHighestVersion_;
};

}  // namespace quorvel
