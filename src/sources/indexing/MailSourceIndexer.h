// The source indexer of Apple Mail accounts: reads every message file of one account folder under
// the Mail data folder ($HOME/Library/Mail), leaves out excluded mailboxes, drafts, deleted and too
// old messages, and delivers the rest newest received first within the recent window, in batches
// or as one list. Its mailbox rules and account folder are shared with the Mail watcher and live
// Mail changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uversion.h>

#include "sources/indexing/SourceIndexer.h"

U_NAMESPACE_BEGIN
class Calendar;
U_NAMESPACE_END

namespace quorvel {

namespace platform {
class Clock;
}
class MailMessageParsing;
class SourcesDatabase;
struct ParsedMailMessage;
struct ResolvedMailSourceConfig;

class MailSourceIndexer final : public SourceIndexer {
 public:
  static constexpr std::string_view kType = "mail";

  struct Options {
    // The program's default parser when null.
    const MailMessageParsing* parser = nullptr;
    // The database's clock when null; gives the reference date of the cutoff.
    platform::Clock* clock = nullptr;
    // The user's current calendar (Gregorian, in the process's time zone) when empty.
    std::function<std::unique_ptr<icu::Calendar>()> makeCalendar;
  };

  explicit MailSourceIndexer(SourcesDatabase& database);
  MailSourceIndexer(SourcesDatabase& database, Options options);

  std::string_view type() const override { return kType; }

  // The bookmark is ignored; the folder walked comes from the namespace's stored Mail settings.
  // With onBatch and a batch size of at least 1 every record goes through onBatch and the result is
  // empty; otherwise onBatch is never called and every record is returned, newest first. Never
  // throws: problems are log lines (category mail) and the counts of the closing line. Blocks the
  // calling task while it reads; it suspends only to read the settings.
  asio::awaitable<std::vector<IndexedFile>> scan(std::string sourceNamespace,
                                                 std::optional<Bookmark> bookmark,
                                                 std::optional<std::int64_t> batchSize,
                                                 BatchHandler onBatch) override;

  // The name of the nearest enclosing ".mbox" folder (any letter case) with ".mbox" removed
  // wherever it occurs: a file below Work.mbox/Projects.mbox/ is in Projects. Nothing when no
  // component of the path ends in ".mbox".
  static std::optional<std::string> mailboxName(const std::filesystem::path& file);
  // Bin, and any name holding junk, spam, trash or deleted (letter case ignored).
  static bool isExcludedMailbox(std::string_view mailbox);

  // What every reader that stores a message (the indexer, live Mail changes) stores it under:
  // "mail:" and its message id when that is not empty, so a message moved to another file keeps its
  // item; else "path:" and the file's absolute path.
  static std::string itemStableId(const ParsedMailMessage& message, const std::filesystem::path& file);
  // The item's twelve text keys: subject (also as title and display_name), from, to, cc and
  // message_id ("" when absent), the date as internet date-time with milliseconds, filepath, the
  // mailbox the parser reports, namespace and itemId.
  static nlohmann::json itemMetadata(const ParsedMailMessage& message, const std::filesystem::path& file,
                                     std::chrono::system_clock::time_point date,
                                     const std::string& sourceNamespace, const std::string& stableId);

  // $HOME/Library/Mail.
  static std::filesystem::path mailFolder();
  // The account folder a Mail setting or namespace names: an absolute path as it is, anything else
  // inside the Mail folder. A relative name that is empty or steps out with ".." names no folder: it
  // would read every account, or messages outside the Mail folder, into this one source.
  static std::optional<std::filesystem::path> accountFolder(std::string_view accountPath);

 private:
  struct EnvelopeMessageRow {
    std::int64_t rowId = 0;
    std::optional<std::string> messageId;
    std::optional<std::string> mailboxURL;
    std::chrono::system_clock::time_point dateReceived;
    std::optional<std::chrono::system_clock::time_point> dateSent;
  };

  // The account's rows of Mail's Envelope Index, newest received first, read on a read-only
  // connection of their own; empty for every problem.
  std::vector<EnvelopeMessageRow> loadEnvelopeRows(
      std::string_view sourceNamespace, std::optional<std::chrono::system_clock::time_point> cutoff) const;
  std::vector<IndexedFile> scanAccount(const std::string& sourceNamespace,
                                       const ResolvedMailSourceConfig& resolved,
                                       std::optional<std::int64_t> batchSize, const BatchHandler& onBatch,
                                       std::chrono::system_clock::time_point now) const;

  SourcesDatabase& database_;
  const MailMessageParsing& parser_;
  platform::Clock& clock_;
  const std::function<std::unique_ptr<icu::Calendar>()> makeCalendar_;
};

}  // namespace quorvel
