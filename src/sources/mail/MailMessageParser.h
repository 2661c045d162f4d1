// Reads one message file of Mail's local store (.emlx: a byte-count line, the Internet message, then
// a property list) into a ParsedMailMessage. This is the program's MailMessageParsing: the Mail
// indexer, watcher, live changes and the pipeline's self-heal reach it through that interface. It
// is synchronous, touches no shared state but the Envelope Index reader (behind its lock) and never
// writes to Mail's folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sources/mail/EnvelopeIndexReader.h"
#include "sources/mail/MailMessageParsing.h"

namespace quorvel {

class PropertyList;

// A file whose layout is broken. Only `malformed` is ever thrown; read errors reach the caller as the
// file system reported them.
class MailParserError : public std::runtime_error {
 public:
  enum class Kind { unreadable, malformed };

  explicit MailParserError(Kind kind);
  Kind kind() const { return kind_; }
  bool operator==(const MailParserError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

class MailMessageParser final : public MailMessageParsing {
 public:
  // Lower-cased header name to unfolded value; the last occurrence of a name wins.
  using Headers = std::map<std::string, std::string>;

  // The program's instance; never destroyed.
  static const MailMessageParser& shared();

  ParsedMailMessage parseEmlx(const std::filesystem::path& at,
                              const std::optional<std::string>& mailbox) const override;
  // The same for the file's bytes; envelopeDates gives the Envelope Index's dates of the message
  // once the message itself has been read. A byte count that does not fit its message is logged
  // (with fileName) and the message read up to its property list instead.
  static ParsedMailMessage parseEmlxBytes(
      std::string_view bytes, const std::optional<std::string>& mailbox,
      const std::function<EnvelopeIndexReader::EnvelopeDates()>& envelopeDates,
      std::string_view fileName = {});
  // Both forward to the shared Envelope Index reader.
  std::optional<EnvelopeIndexMessageStatus> envelopeIndexMessageStatus(
      const std::filesystem::path& messageFile) const override;
  EnvelopeIndexLookup lookUpEnvelopeIndexStatus(const std::filesystem::path& messageFile) const override;

  // Closes the Envelope Index handles and forgets failed versions (before system sleep, so access
  // granted meanwhile takes effect).
  static void clearCaches();

  // The pieces below are public for their tests; the parser is their only caller.
  static Headers parseHeaders(std::string_view text);
  static std::optional<std::string> boundaryValue(std::string_view contentType);
  static std::optional<std::string> charsetValue(std::string_view contentType);
  static bool isSignaturePart(std::string_view loweredContentType);
  // The chosen plain text of a message body under its top-level content type.
  static std::string extractBody(std::string_view bodyData, std::string_view mimeType,
                                 const std::optional<std::string>& boundary,
                                 const std::optional<std::string>& charset,
                                 const std::optional<std::string>& transferEncoding);
  // "date-sent" and friends: seconds since 1970 as an integer, a real or a text holding a number.
  static std::optional<std::chrono::system_clock::time_point> parsePlistDateValue(const PropertyList* value);
  // A Date header value without its trailing comment: "\s*\([^)]*\)\s*$" removed, read in one pass.
  static std::string withoutTrailingComment(std::string_view value);
  // A Date header value, in the common Internet and Unix forms; logs a value it cannot read.
  static std::optional<std::chrono::system_clock::time_point> parseDate(
      const std::optional<std::string>& value, bool logOnFailure);
  static std::optional<std::string> normalizedMessageId(const std::optional<std::string>& value);
};

}  // namespace quorvel
