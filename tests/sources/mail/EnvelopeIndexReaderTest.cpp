// The Envelope Index reader over Mail folders built in a temporary folder: several data versions,
// real SQLite files with messages and server_messages rows, and a broken layout.
#include "sources/mail/EnvelopeIndexReader.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;

// Fixture that builds a small Mail folder inside a temporary folder and points the reader at it. A
// test first writes an index with makeIndex(), then constructs an EnvelopeIndexReader on mail(),
// and asks about paths made by message(). GoogleTest constructs the fixture anew for each test, so
// dir_ is created again every time and indexes are not carried over.
class EnvelopeIndexReaderTest : public ::testing::Test {
 protected:
  fs::path mail() const { return dir_.path() / "Library" / "Mail"; }

  // An Envelope Index for the version with the given statements run on it.
  fs::path makeIndex(const std::string& version, const std::string& rows) {
    // The version folder and the file name together are the place the reader looks in; rows passed
    // for "V10" are visible only to lookups that settle on V10.
    const fs::path file = mail() / version / "MailData" / "Envelope Index";
    // SQLite creates a missing database file but not the folders above it, so these have to exist
    // before the open.
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error("cannot create index");
    }
    // The rows run after the CREATE TABLE statements in one batch. On a file that already holds
    // these tables the first CREATE fails and the helper throws, so a test that rebuilds an index
    // removes the old file first. A messages row reads (ROWID, sent, received, deleted, mailbox),
    // a server_messages row (message, mailbox, draft, deleted).
    const std::string sql =
        "CREATE TABLE messages (ROWID INTEGER PRIMARY KEY, date_sent INTEGER, date_received INTEGER, "
        "deleted INTEGER DEFAULT 0, mailbox INTEGER);"
        "CREATE TABLE server_messages (message INTEGER, mailbox INTEGER, draft INTEGER, deleted INTEGER);" +
        rows;
    char* error = nullptr;
    // The result code is kept while the message and the connection are released, so a bad
    // statement throws only after the database is closed. Closing here also means that no writer
    // of the helper's own still holds the file when a reader opens it.
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("cannot fill index");
    return file;
  }

  // Only composes a path; no test here creates the .emlx file. The reader's answers therefore come
  // from the version and the row id in the path's text, together with the index.
  fs::path message(const std::string& version, const std::string& name) const {
    return mail() / version / "Account" / "INBOX.mbox" / "Data" / "Messages" / name;
  }

  testing_support::TempDir dir_;
};

// Seconds since the Unix epoch, the unit in which the rows hold their dates: a date_sent of 900 is
// expected back as at(900).
system_clock::time_point at(std::int64_t s) { return system_clock::time_point(seconds(s)); }

TEST_F(EnvelopeIndexReaderTest, RowIdsAndVersionsComeFromThePath) {
  // The row id is the whole file name before ".emlx", read as a signed number. "123.partial" has
  // text left after its digits and so names no row, and a value of twenty nines does not fit 64
  // bits, which gives nothing rather than a clamped number.
  EXPECT_EQ(EnvelopeIndexReader::rowId("/x/123.emlx"), 123);
  EXPECT_EQ(EnvelopeIndexReader::rowId("/x/+7.emlx"), 7);
  EXPECT_EQ(EnvelopeIndexReader::rowId("/x/-7.emlx"), -7);
  EXPECT_EQ(EnvelopeIndexReader::rowId("/x/123.partial.emlx"), std::nullopt);
  EXPECT_EQ(EnvelopeIndexReader::rowId("/x/abc.emlx"), std::nullopt);
  EXPECT_EQ(EnvelopeIndexReader::rowId("/x/.emlx"), std::nullopt);
  EXPECT_EQ(EnvelopeIndexReader::rowId("/x/99999999999999999999.emlx"), std::nullopt);
  // The version is accepted in either case and returned with a capital V, so "v9" and "V9" lead to
  // one index. A "V" needs digits after it: "Vx" and a bare "V" are ordinary folders.
  EXPECT_EQ(EnvelopeIndexReader::mailVersion("/home/u/Library/Mail/v9/A/1.emlx"), "V9");
  EXPECT_EQ(EnvelopeIndexReader::mailVersion("/home/u/Library/Mail/Vx/A/1.emlx"), std::nullopt);
  EXPECT_EQ(EnvelopeIndexReader::mailVersion("/home/u/V/1.emlx"), std::nullopt);
}

TEST_F(EnvelopeIndexReaderTest, TheVersionInThePathWinsElseTheHighestWithAnIndex) {
  // The same row id 1 stands in both versions with different dates, so the date shows which index
  // answered. V10 must win by number, since as plain text "V10" sorts before "V9".
  makeIndex("V9", "INSERT INTO messages VALUES (1, 900, 901, 0, 1);");
  makeIndex("V10", "INSERT INTO messages VALUES (1, 1000, 1001, 0, 1);");
  // Two higher numbers that must not be chosen: V11 has a MailData folder but no index in it, and
  // .V12 is a hidden folder without one.
  fs::create_directories(mail() / "V11" / "MailData");
  fs::create_directories(mail() / ".V12" / "MailData");
  EnvelopeIndexReader reader(mail());

  const auto fromV9 = reader.envelopeIndexDates(message("V9", "1.emlx"));
  EXPECT_EQ(fromV9.sent, at(900));
  EXPECT_EQ(fromV9.received, at(901));
  const auto highest = reader.envelopeIndexDates(dir_.path() / "elsewhere" / "1.emlx");
  EXPECT_EQ(highest.sent, at(1000));
  EXPECT_EQ(highest.received, at(1001));
  // V11 has no index: a message under it finds none rather than borrowing another version's.
  EXPECT_EQ(reader.envelopeIndexDates(message("V11", "1.emlx")).sent, std::nullopt);
  // Looking for a missing index must not create it; an empty database left here would make V11
  // look like a version that has an index.
  EXPECT_FALSE(fs::exists(mail() / "V11" / "MailData" / "Envelope Index"));
}

TEST_F(EnvelopeIndexReaderTest, DatesOfZeroAreAbsentAndPartialFilesNameNoRow) {
  // Only positive values count as dates: row 5 loses its sent date of 0 but keeps the received
  // one, and row 6 loses both -3 and 0.
  makeIndex("V10",
            "INSERT INTO messages VALUES (5, 0, 1700000000, 0, 1);"
            "INSERT INTO messages VALUES (6, -3, 0, 0, 1);");
  EnvelopeIndexReader reader(mail());
  const auto dates = reader.envelopeIndexDates(message("V10", "5.emlx"));
  EXPECT_EQ(dates.sent, std::nullopt);
  EXPECT_EQ(dates.received, at(1700000000));
  const auto none = reader.envelopeIndexDates(message("V10", "6.emlx"));
  EXPECT_FALSE(none.sent || none.received);
  const auto partial = reader.envelopeIndexDates(message("V10", "5.partial.emlx"));
  EXPECT_FALSE(partial.sent || partial.received);
  EXPECT_EQ(reader.envelopeIndexMessageStatus(message("V10", "5.partial.emlx")), std::nullopt);
  // A row id that the index does not hold gives no status at all, which differs from a listed
  // message whose two flags are false.
  EXPECT_EQ(reader.envelopeIndexMessageStatus(message("V10", "404.emlx")), std::nullopt);
}

TEST_F(EnvelopeIndexReaderTest, StatusJoinsTheServerCopyOfTheSameMailbox) {
  // One message per case. Row 1 is deleted only by its server copy, row 3 only by its own flag,
  // and row 4 is a draft by its server copy. Row 2 has no server copy and still gets a status, so
  // the join must keep messages without a match. Row 5's copy is in mailbox 2 while the message is
  // in mailbox 1, and row 6 holds 2 as its flag, which does not count as deleted.
  makeIndex("V10",
            "INSERT INTO messages VALUES (1, 1, 1, 0, 1);"
            "INSERT INTO server_messages VALUES (1, 1, 0, 1);"
            "INSERT INTO messages VALUES (2, 1, 1, 0, 1);"
            "INSERT INTO messages VALUES (3, 1, 1, 1, 1);"
            "INSERT INTO messages VALUES (4, 1, 1, 0, 1);"
            "INSERT INTO server_messages VALUES (4, 1, 1, 0);"
            "INSERT INTO messages VALUES (5, 1, 1, 0, 1);"
            "INSERT INTO server_messages VALUES (5, 2, 1, 1);"
            "INSERT INTO messages VALUES (6, 1, 1, 2, 1);");
  EnvelopeIndexReader reader(mail());
  struct Case {
    std::string file;
    EnvelopeIndexMessageStatus expected;
  };
  const Case cases[] = {
      {"1.emlx", {.isDraft = false, .isDeleted = true}},
      {"2.emlx", {.isDraft = false, .isDeleted = false}},
      {"3.emlx", {.isDraft = false, .isDeleted = true}},
      {"4.emlx", {.isDraft = true, .isDeleted = false}},
      // The server row of another mailbox is not this message's.
      {"5.emlx", {.isDraft = false, .isDeleted = false}},
      {"6.emlx", {.isDraft = false, .isDeleted = false}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reader.envelopeIndexMessageStatus(message("V10", c.file)), c.expected) << c.file;
}

TEST_F(EnvelopeIndexReaderTest, AFailedOpenIsLoggedOnceAndRetriedOnlyAfterClearingCaches) {
  const fs::path broken = mail() / "V10" / "MailData" / "Envelope Index";
  // A folder standing where the database file belongs makes the open itself fail, without
  // depending on the user's file rights.
  fs::create_directories(broken);
  EnvelopeIndexReader reader(mail());
  testing_support::ScopedLogLevel level(LogLevel::full);
  ::testing::internal::CaptureStdout();
  // Three lookups through two different methods meet the one failure, so the remembered failure
  // has to be shared between the status and the date queries for the warning to appear once.
  EXPECT_EQ(reader.envelopeIndexMessageStatus(message("V10", "1.emlx")), std::nullopt);
  EXPECT_EQ(reader.envelopeIndexMessageStatus(message("V10", "1.emlx")), std::nullopt);
  EXPECT_FALSE(reader.envelopeIndexDates(message("V10", "1.emlx")).sent);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const std::string warning =
      "MailMessageParser: failed to open Envelope Index for V10 at " + broken.string();
  // Counts the occurrences by searching again from one character past each hit; a plain check that
  // the text is present would also pass with the warning printed three times.
  std::size_t count = 0;
  for (std::size_t at = printed.find(warning); at != std::string::npos; at = printed.find(warning, at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << printed;

  // Access granted later: the folder becomes a database, which counts only after clearCaches().
  fs::remove(broken);
  makeIndex("V10", "INSERT INTO messages VALUES (1, 1, 1, 1, 1);");
  // The index is readable by now, yet the remembered failure still answers until the caches are
  // cleared.
  EXPECT_EQ(reader.envelopeIndexMessageStatus(message("V10", "1.emlx")), std::nullopt);
  reader.clearCaches();
  EXPECT_EQ(reader.envelopeIndexMessageStatus(message("V10", "1.emlx")),
            (EnvelopeIndexMessageStatus{.isDraft = false, .isDeleted = true}));
}

TEST_F(EnvelopeIndexReaderTest, AnIndexHeldLockedOrDamagedIsUnreadableUntilItCanBeReadAgain) {
  using Outcome = EnvelopeIndexLookup::Outcome;
  const fs::path file = makeIndex("V10", "INSERT INTO messages VALUES (1, 1, 1, 1, 1);");
  EnvelopeIndexReader reader(mail());
  const EnvelopeIndexLookup deleted{Outcome::listed, {.isDraft = false, .isDeleted = true}};
  // This first lookup succeeds, so the later failures strike a reader that has already read the
  // index, unlike a failed first open, which is remembered.
  EXPECT_EQ(reader.lookUpMessageStatus(message("V10", "1.emlx")), deleted);
  EXPECT_EQ(reader.lookUpMessageStatus(message("V10", "2.emlx")).outcome, Outcome::notListed);
  // No index for the version, or no row id in the name: nothing to ask, which is not a failure.
  EXPECT_EQ(reader.lookUpMessageStatus(message("V11", "1.emlx")).outcome, Outcome::notListed);
  EXPECT_EQ(reader.lookUpMessageStatus(message("V10", "1.partial.emlx")).outcome, Outcome::notListed);

  // Mail writing: another connection holds the file's exclusive lock.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &writer), SQLITE_OK);
  // With SQLite's default rollback journal an exclusive transaction keeps other connections from
  // reading. Row 2, which is simply not listed otherwise, must turn unreadable too: while the lock
  // is held the reader cannot know that the row is missing.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(reader.lookUpMessageStatus(message("V10", "1.emlx")).outcome, Outcome::unreadable);
  EXPECT_EQ(reader.lookUpMessageStatus(message("V10", "2.emlx")).outcome, Outcome::unreadable);
  // The optional-returning method has no separate value for this case: unreadable and not listed
  // both come out as nothing, and only lookUpMessageStatus() tells them apart.
  EXPECT_EQ(reader.envelopeIndexMessageStatus(message("V10", "1.emlx")), std::nullopt);
  ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
  // Answered again without clearCaches(), so a lock must not be remembered the way a failed open
  // is.
  EXPECT_EQ(reader.lookUpMessageStatus(message("V10", "1.emlx")), deleted);

  // Overwritten with junk in place, then rebuilt as a new file.
  {
    // Truncating rewrites the same file, so its path stays while the SQLite header is gone.
    std::ofstream junk(file, std::ios::binary | std::ios::trunc);
    junk << std::string(8192, 'j');
  }
  EXPECT_EQ(reader.lookUpMessageStatus(message("V10", "1.emlx")).outcome, Outcome::unreadable);
  fs::remove(file);
  // The rebuilt index is another file at the old path. A connection kept on the removed file would
  // not see it, so the reader has to open the path anew, again without clearCaches().
  makeIndex("V10", "INSERT INTO messages VALUES (1, 1, 1, 1, 1);");
  EXPECT_EQ(reader.lookUpMessageStatus(message("V10", "1.emlx")), deleted);

  // An index that lacks the tables asked about cannot say either.
  EnvelopeIndexReader fresh(mail());
  fs::remove(file);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  // A valid database that opens without trouble but has no messages table; the failure comes only
  // from the query, and it must not be reported as "not listed".
  sqlite3_exec(other, "CREATE TABLE unrelated (x)", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(fresh.lookUpMessageStatus(message("V10", "1.emlx")).outcome, Outcome::unreadable);
}

TEST_F(EnvelopeIndexReaderTest, ReadingLeavesMailsFilesUnchanged) {
  const fs::path file = makeIndex("V10", "INSERT INTO messages VALUES (1, 1, 1, 0, 1);");
  const auto before = fs::last_write_time(file);
  const auto sizeBefore = fs::file_size(file);
  {
    // The reader lives in a block of its own, so it is already destroyed when the file is
    // compared.
    EnvelopeIndexReader reader(mail());
    reader.envelopeIndexDates(message("V10", "1.emlx"));
    reader.envelopeIndexMessageStatus(message("V10", "1.emlx"));
  }
  EXPECT_EQ(fs::last_write_time(file), before);
  EXPECT_EQ(fs::file_size(file), sizeBefore);
  // The index must be the only entry in its folder: a journal, WAL or shared-memory file left
  // beside it would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(EnvelopeIndexReaderTest, TheSharedReaderLooksUnderHome) {
  makeIndex("V10", "INSERT INTO messages VALUES (1, 42, 43, 0, 1);");
  const char* saved = std::getenv("HOME");
  // The value is copied before HOME changes, because setenv may invalidate the pointer that getenv
  // returned.
  const std::string savedHome = saved ? saved : "";
  ::setenv("HOME", dir_.path().c_str(), 1);
  // The shared reader outlives a single test. Clearing before the lookup drops what it remembered
  // from an earlier home, and clearing after it drops what it learned from this temporary one.
  EnvelopeIndexReader::shared().clearCaches();
  EXPECT_EQ(EnvelopeIndexReader::shared().envelopeIndexDates(message("V10", "1.emlx")).sent, at(42));
  EnvelopeIndexReader::shared().clearCaches();
  ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
