// One message of Apple Mail's local store as its readers see it, and the narrow interface through
// which the Mail indexer reaches the message parser and the Envelope Index status look-up. The
// program's default is MailMessageParser; tests put a parser of their own in its place.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel {

struct ParsedMailMessage {
  // The decoded Subject, or "(No Subject)" when absent or blank.
  std::string subject;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> cc;
  // The message's main date and its sending date.
  std::optional<std::chrono::system_clock::time_point> date;
  std::optional<std::chrono::system_clock::time_point> sentDate;
  // Without surrounding white space and angle brackets.
  std::optional<std::string> messageId;
  // The mailbox the caller named, unchanged.
  std::optional<std::string> mailbox;
  // Plain text; may be empty.
  std::string body;

  bool operator==(const ParsedMailMessage&) const = default;
};

// What the Envelope Index says of one message file.
struct EnvelopeIndexMessageStatus {
  bool isDraft = false;
  bool isDeleted = false;

  bool operator==(const EnvelopeIndexMessageStatus&) const = default;
};

// What the Envelope Index answers for one message file: its row's status, that it lists no such
// message (or there is no index to ask), or that the index is there but cannot be read now (held
// locked, damaged): then nobody knows whether the message was deleted.
struct EnvelopeIndexLookup {
  enum class Outcome { listed, notListed, unreadable };
  Outcome outcome = Outcome::notListed;
  // listed only.
  EnvelopeIndexMessageStatus status;

  bool operator==(const EnvelopeIndexLookup&) const = default;
};

class MailMessageParsing {
 public:
  virtual ~MailMessageParsing() = default;

  // Reads one .emlx file; throws when it cannot be read or parsed.
  virtual ParsedMailMessage parseEmlx(const std::filesystem::path& at,
                                      const std::optional<std::string>& mailbox) const = 0;
  // Nothing when the file names no row (its name without the extension is not a whole number),
  // or there is no database, no row or a failed query.
  virtual std::optional<EnvelopeIndexMessageStatus> envelopeIndexMessageStatus(
      const std::filesystem::path& messageFile) const = 0;
  // The same question, telling an index that lists no such message from one that cannot be read.
  // By default every failure to answer counts as not listed.
  virtual EnvelopeIndexLookup lookUpEnvelopeIndexStatus(const std::filesystem::path& messageFile) const {
    if (const std::optional<EnvelopeIndexMessageStatus> status = envelopeIndexMessageStatus(messageFile))
      return {EnvelopeIndexLookup::Outcome::listed, *status};
    return {};
  }

  // The program's instance (the real parser over the user's Mail folder); never destroyed.
  static const MailMessageParsing& programDefault();
};

}  // namespace quorvel
