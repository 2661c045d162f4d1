// Gives Apple Mail items a fixed title in place of the one a model writes: the sender's name, " - "
// and the subject, or for a sent or draft message the first recipient's name with the count of
// further recipients. Stores the title as the item's model title when it differs from the stored
// one. An actor owned by the source coordinator: its work runs on its own queue, reading on the
// database's read queue and writing on its write queue. Items of other sources pass untouched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/SerialQueue.h"

namespace quorvel {

namespace platform {
class Clock;
}

class SourcesDatabase;

class MailTitleOverrideWorker {
 public:
  static constexpr std::string_view kQueueLabel = "qiv.quorvel.mail-title-override";

  // One stored title: the item's row id, its file path (else its display name) and the title.
  struct Row {
    std::int64_t id = 0;
    std::string filepath;
    std::string title;
    bool operator==(const Row&) const = default;
  };

  // The queue is a strand over executor; titles are dated by the clock's wall time.
  MailTitleOverrideWorker(SourcesDatabase& database, asio::any_io_executor executor, platform::Clock& clock);
  MailTitleOverrideWorker(const MailTitleOverrideWorker&) = delete;
  MailTitleOverrideWorker& operator=(const MailTitleOverrideWorker&) = delete;

  SourcesDatabase& database() const { return database_; }

  // Titles the Mail items among the ids (duplicates count once) and returns a row for each title it
  // stored, in ascending id order. An item that is missing, of a source that is not a listed Mail
  // source, without subject or title, without an address or whose title is already stored is
  // skipped without a word. The title write is lenient: a failed one is logged by the store and its
  // row is returned all the same. Never throws; resumes on the caller's executor. The worker must
  // outlive the call.
  asio::awaitable<std::vector<Row>> process(std::vector<std::int64_t> ids);

  // The addresses of a header value: split at every comma and semicolon (no quoting rules, so a
  // quoted name holding a comma is split too), each piece trimmed, empty pieces dropped.
  static std::vector<std::string> parseAddressList(std::string_view text);
  // The name to show for one address: the display name before "<...>" without its quotes, else the
  // local part of the address, else the trimmed text itself.
  static std::string extractDisplayName(std::string_view from);
  // The text before the first "@" when that is not the first character, else the trimmed text.
  static std::string displayNameFromEmail(std::string_view text);
  // The trimmed name when it has fewer than 16 user-perceived characters, else its first 12 and
  // "...".
  static std::string truncateName(std::string_view name);

 private:
  asio::awaitable<std::vector<Row>> processOnQueue(std::vector<std::int64_t> ids);

  SourcesDatabase& database_;
  platform::SerialQueue queue_;
  platform::Clock& clock_;
};

}  // namespace quorvel
