// A Mail store of our own making, for the Mail readers' tests and benchmarks: a fresh folder stands
// in as HOME while the fixture lives, holding
//   Library/Mail/V10/<account>/<Box>.mbox/<store>/Data/Messages/<ROWID>.emlx
//   Library/Mail/V10/MailData/Envelope Index   (tables messages, server_messages and mailboxes)
// Each .emlx is line 1 the message's byte count, then an RFC 822 message with example.com
// addresses (or one given whole), then a property list, XML or binary, with "date-sent" and
// "date-received". Broken layouts are written byte for byte with writeBytes. No real mail anywhere.
// FixtureMailParser reads these files back (plain header lines, the two property-list integers)
// and answers statuses from a table, in place of the real parser.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/Url.h"
#include "sources/mail/EnvelopeIndexReader.h"
#include "sources/mail/MailMessageParsing.h"
#include "support/PropertyListFixtures.h"
#include "support/TempDir.h"

namespace quorvel::testing_support {

class MailFixture {
 public:
  static constexpr const char* kAccount = "6F1C0E52-3A8B-4D2E-9C71-0B5A4E8D2F10";
  static constexpr const char* kVersion = "V10";

  enum class PlistFormat { xml, binary };
  // How the property list spells its dates: <integer>, <real> or a <string> holding the number.
  enum class PlistNumber { integer, real, string };

  struct Message {
    std::int64_t rowId = 0;
    // "Work/Projects" nests Projects.mbox inside Work.mbox.
    std::string mailbox = "INBOX";
    std::string account = kAccount;
    // The store folder between the mailbox and Data.
    std::string store = "0C2B6F4E-7A1D-4B8E-A3F5-9D6C1E2B7A40";
    // "<rowId>.emlx" when empty.
    std::string fileName;
    std::string subject = "Hello";
    std::string from = "Alice <alice@example.com>";
    std::string to = "Bob <bob@example.com>";
    std::string cc;
    // "<rowId@example.com>" when unset; an empty text writes an empty header.
    std::optional<std::string> messageId;
    std::string body = "Body text";
    // The whole Internet message (headers, blank line, body) in place of the one built from the
    // fields above.
    std::optional<std::string> rfc822;
    PlistFormat plistFormat = PlistFormat::xml;
    PlistNumber plistNumber = PlistNumber::integer;
    // Whether the property list has the dates (the row keeps them either way).
    bool plistDates = true;
    // Seconds since 1970, written to the property list and to the message's row.
    std::optional<std::int64_t> dateSent;
    std::optional<std::int64_t> dateReceived;
    // Whether the Envelope Index has a row for the message, and what it holds.
    bool listed = true;
    bool deleted = false;
    // A server_messages row for the message is written when either is set.
    bool draft = false;
    bool serverDeleted = false;
    // The file's modification time, seconds since 1970; the time of writing when unset.
    std::optional<std::int64_t> fileDate;
  };

  MailFixture() {
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
    // The program's reader keeps handles and failures of the Mail folder it saw last.
    EnvelopeIndexReader::shared().clearCaches();
    std::filesystem::create_directories(envelopeIndexFile().parent_path());
    if (sqlite3_open_v2(envelopeIndexFile().c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot create the Envelope Index");
    }
    exec(
        "CREATE TABLE mailboxes (ROWID INTEGER PRIMARY KEY, url TEXT);"
        "CREATE TABLE messages (ROWID INTEGER PRIMARY KEY, message_id TEXT, date_sent INTEGER, "
        "date_received INTEGER, deleted INTEGER NOT NULL DEFAULT 0, mailbox INTEGER);"
        "CREATE TABLE server_messages (message INTEGER, mailbox INTEGER, draft INTEGER, deleted INTEGER);");
  }
  ~MailFixture() {
    EnvelopeIndexReader::shared().clearCaches();
    sqlite3_close(db_);
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  MailFixture(const MailFixture&) = delete;
  MailFixture& operator=(const MailFixture&) = delete;

  std::filesystem::path home() const { return home_.path(); }
  std::filesystem::path mailFolder() const { return home() / "Library" / "Mail"; }
  std::filesystem::path accountFolder(const std::string& account = kAccount) const {
    return mailFolder() / kVersion / account;
  }
  std::filesystem::path envelopeIndexFile() const {
    return mailFolder() / kVersion / "MailData" / "Envelope Index";
  }

  // The mailbox's folder inside the account: each "/"-separated name with ".mbox" added.
  std::filesystem::path mailboxFolder(const std::string& mailbox,
                                      const std::string& account = kAccount) const {
    std::filesystem::path folder = accountFolder(account);
    for (const std::string& name : segments(mailbox)) folder /= name + ".mbox";
    return folder;
  }
  std::filesystem::path messagesFolder(const Message& message) const {
    return mailboxFolder(message.mailbox, message.account) / message.store / "Data" / "Messages";
  }

  // "imap://<account>/<Box>", each name percent-encoded.
  static std::string mailboxURL(const std::string& mailbox, const std::string& account = kAccount) {
    std::string url = "imap://" + account;
    for (const std::string& name : segments(mailbox))
      url += "/" + percentEncoded(name, UrlCharacters::unreserved);
    return url;
  }

  // Writes the file and, when listed, its row; returns the file's path.
  std::filesystem::path add(const Message& message) {
    const std::filesystem::path folder = messagesFolder(message);
    std::filesystem::create_directories(folder);
    const std::filesystem::path file =
        folder / (message.fileName.empty() ? std::to_string(message.rowId) + ".emlx" : message.fileName);
    writeBytes(file, emlx(message));
    if (message.fileDate) setModificationTime(file, *message.fileDate);
    if (message.listed) {
      const std::int64_t mailbox = mailboxRowId(message.mailbox, message.account);
      insertRow(message.rowId, message.messageId.value_or(defaultMessageId(message.rowId)), message.dateSent,
                message.dateReceived, message.deleted, mailbox);
      if (message.draft || message.serverDeleted)
        insertServerRow(message.rowId, mailbox, message.draft, message.serverDeleted);
    }
    return file;
  }
  // Many at once, the rows in one transaction.
  std::vector<std::filesystem::path> addAll(const std::vector<Message>& messages) {
    exec("BEGIN;");
    std::vector<std::filesystem::path> files;
    files.reserve(messages.size());
    for (const Message& message : messages) files.push_back(add(message));
    exec("COMMIT;");
    return files;
  }

  // A row of the mailbox's messages table without any file.
  void addRowOnly(std::int64_t rowId, const std::string& mailbox, std::int64_t dateReceived,
                  const std::string& account = kAccount) {
    insertRow(rowId, defaultMessageId(rowId), std::nullopt, dateReceived, false,
              mailboxRowId(mailbox, account));
  }

  static void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + file.string());
  }
  static void setModificationTime(const std::filesystem::path& file, std::int64_t seconds) {
    const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0)
      throw std::runtime_error("cannot date " + file.string());
  }

  static std::string defaultMessageId(std::int64_t rowId) {
    return "<" + std::to_string(rowId) + "@example.com>";
  }

  // The whole .emlx text of a message.
  static std::string emlx(const Message& message) {
    return emlxFile(message.rfc822 ? *message.rfc822 : rfc822Text(message), plistText(message));
  }
  // Line 1 the message's byte count, then the message, then the metadata.
  static std::string emlxFile(const std::string& rfc822, const std::string& metadata) {
    return std::to_string(rfc822.size()) + "\n" + rfc822 + metadata;
  }

  // The property list of the message's dates, in its format and number spelling.
  static std::string plistText(const Message& message) {
    const auto entry = [&](const char* key, std::int64_t seconds) {
      const std::string number = std::to_string(seconds);
      switch (message.plistNumber) {
        case PlistNumber::integer:
          return "\t<key>" + std::string(key) + "</key>\n\t<integer>" + number + "</integer>\n";
        case PlistNumber::real:
          return "\t<key>" + std::string(key) + "</key>\n\t<real>" + number + ".0</real>\n";
        case PlistNumber::string:
          return "\t<key>" + std::string(key) + "</key>\n\t<string>" + number + "</string>\n";
      }
      return std::string();
    };
    std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    if (message.plistDates && message.dateReceived) plist += entry("date-received", *message.dateReceived);
    if (message.plistDates && message.dateSent) plist += entry("date-sent", *message.dateSent);
    plist += "</dict>\n</plist>\n";
    return message.plistFormat == PlistFormat::binary ? binaryPropertyList(plist) : plist;
  }

  // The Internet message built from the fields.
  static std::string rfc822Text(const Message& message) {
    std::string headers;
    headers += "From: " + message.from + "\n";
    headers += "To: " + message.to + "\n";
    if (!message.cc.empty()) headers += "Cc: " + message.cc + "\n";
    headers += "Subject: " + message.subject + "\n";
    headers += "Message-ID: " + message.messageId.value_or(defaultMessageId(message.rowId)) + "\n";
    if (message.dateSent) headers += "Date: " + rfc822Date(*message.dateSent) + "\n";
    headers += "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n";
    return headers + "\n" + message.body + "\n";
  }

 private:
  static std::vector<std::string> segments(const std::string& mailbox) {
    std::vector<std::string> names;
    std::string::size_type from = 0;
    while (from <= mailbox.size()) {
      const auto slash = mailbox.find('/', from);
      const auto end = slash == std::string::npos ? mailbox.size() : slash;
      if (end > from) names.push_back(mailbox.substr(from, end - from));
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
    return names;
  }

  static std::string rfc822Date(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[parts.tm_wday],
                  parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min,
                  parts.tm_sec);
    return text;
  }

  void exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message ? message : "unknown error";
      sqlite3_free(message);
      throw std::runtime_error("Envelope Index: " + text);
    }
  }

  std::int64_t mailboxRowId(const std::string& mailbox, const std::string& account) {
    const std::string url = mailboxURL(mailbox, account);
    if (const auto known = mailboxes_.find(url); known != mailboxes_.end()) return known->second;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO mailboxes (url) VALUES (?)", -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, url.c_str(), -1, SQLITE_TRANSIENT);
    const int code = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (code != SQLITE_DONE) throw std::runtime_error("cannot add mailbox " + url);
    const std::int64_t rowId = sqlite3_last_insert_rowid(db_);
    mailboxes_.emplace(url, rowId);
    return rowId;
  }

  void insertRow(std::int64_t rowId, const std::string& messageId, std::optional<std::int64_t> dateSent,
                 std::optional<std::int64_t> dateReceived, bool deleted, std::int64_t mailbox) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_,
                       "INSERT INTO messages (ROWID, message_id, date_sent, date_received, deleted, mailbox) "
                       "VALUES (?, ?, ?, ?, ?, ?)",
                       -1, &statement, nullptr);
    sqlite3_bind_int64(statement, 1, rowId);
    sqlite3_bind_text(statement, 2, messageId.c_str(), -1, SQLITE_TRANSIENT);
    dateSent ? sqlite3_bind_int64(statement, 3, *dateSent) : sqlite3_bind_null(statement, 3);
    dateReceived ? sqlite3_bind_int64(statement, 4, *dateReceived) : sqlite3_bind_null(statement, 4);
    sqlite3_bind_int(statement, 5, deleted ? 1 : 0);
    sqlite3_bind_int64(statement, 6, mailbox);
    const int code = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (code != SQLITE_DONE) throw std::runtime_error("cannot add message row " + std::to_string(rowId));
  }

  void insertServerRow(std::int64_t rowId, std::int64_t mailbox, bool draft, bool deleted) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_,
                       "INSERT INTO server_messages (message, mailbox, draft, deleted) VALUES (?, ?, ?, ?)",
                       -1, &statement, nullptr);
    sqlite3_bind_int64(statement, 1, rowId);
    sqlite3_bind_int64(statement, 2, mailbox);
    sqlite3_bind_int(statement, 3, draft ? 1 : 0);
    sqlite3_bind_int(statement, 4, deleted ? 1 : 0);
    const int code = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (code != SQLITE_DONE) throw std::runtime_error("cannot add server row " + std::to_string(rowId));
  }

  TempDir home_;
  std::optional<std::string> savedHome_;
  sqlite3* db_ = nullptr;
  std::map<std::string, std::int64_t> mailboxes_;
};

// Reads the fixture's files: the byte count, the plain header lines up to the first blank line, the
// body after it, and "date-sent" / "date-received" of the property list (the message's date is the
// sent date, else the received date). Throws on a broken layout. Statuses come from the table, by
// the ROWID the file name spells; any other name has none.
class FixtureMailParser final : public MailMessageParsing {
 public:
  std::map<std::int64_t, EnvelopeIndexMessageStatus> statuses;

  ParsedMailMessage parseEmlx(const std::filesystem::path& at,
                              const std::optional<std::string>& mailbox) const override {
    std::ifstream in(at, std::ios::binary);
    if (!in) throw std::runtime_error("unreadable");
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto newline = bytes.find('\n');
    if (newline == std::string::npos) throw std::runtime_error("malformed: no line feed");
    const std::optional<std::int64_t> count = wholeNumber(bytes.substr(0, newline));
    if (!count || *count <= 0) throw std::runtime_error("malformed: no byte count");
    const std::string message = bytes.substr(newline + 1, static_cast<std::size_t>(*count));
    const std::string plist = bytes.substr(std::min(bytes.size(), newline + 1 + message.size()));

    ParsedMailMessage parsed;
    parsed.subject = "(No Subject)";
    parsed.mailbox = mailbox;
    std::istringstream lines(message);
    std::string line;
    while (std::getline(lines, line) && !line.empty()) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = line.substr(0, colon);
      std::string value = trimmed(line.substr(colon + 1));
      if (name == "Subject" && !value.empty()) parsed.subject = value;
      if (name == "From") parsed.from = value;
      if (name == "To") parsed.to = value;
      if (name == "Cc") parsed.cc = value;
      if (name == "Message-ID") {
        while (!value.empty() && value.front() == '<') value.erase(0, 1);
        while (!value.empty() && value.back() == '>') value.pop_back();
        parsed.messageId = value;
      }
    }
    std::string body((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
    parsed.body = trimmed(body);
    parsed.sentDate = plistDate(plist, "date-sent");
    parsed.date = parsed.sentDate ? parsed.sentDate : plistDate(plist, "date-received");
    return parsed;
  }

  std::optional<EnvelopeIndexMessageStatus> envelopeIndexMessageStatus(
      const std::filesystem::path& messageFile) const override {
    const std::optional<std::int64_t> rowId = wholeNumber(messageFile.stem().string());
    if (!rowId) return std::nullopt;
    const auto found = statuses.find(*rowId);
    if (found == statuses.end()) return std::nullopt;
    return found->second;
  }

 private:
  static std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
  }
  static std::optional<std::int64_t> wholeNumber(const std::string& text) {
    const std::string digits = trimmed(text);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  }
  static std::optional<std::chrono::system_clock::time_point> plistDate(const std::string& plist,
                                                                        const std::string& key) {
    const auto at = plist.find("<key>" + key + "</key>");
    if (at == std::string::npos) return std::nullopt;
    const auto open = plist.find("<integer>", at);
    const auto close = plist.find("</integer>", open);
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    const auto start = open + std::string_view("<integer>").size();
    const std::optional<std::int64_t> seconds = wholeNumber(plist.substr(start, close - start));
    if (!seconds) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(*seconds));
  }
};

}  // namespace quorvel::testing_support
