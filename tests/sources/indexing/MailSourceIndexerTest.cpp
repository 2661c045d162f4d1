#include "sources/indexing/MailSourceIndexer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include "core/settings/MailSourceConfig.h"
#include "database/DatabaseTestSupport.h"
#include "database/sources/SourceRecords.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "support/MailFixture.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testing_support::awaitResult;
using testing_support::FixtureMailParser;
using testing_support::MailFixture;
using testing_support::ScopedLogLevel;
using testing_support::TestDatabase;
using namespace std::chrono_literals;

using Message = MailFixture::Message;

// 2024-06-01 00:00:00 UTC and three quarters of a second: the 30-day cutoff has a fraction, which
// the Envelope Index query must cut off.
constexpr std::int64_t kNowSeconds = 1'717'200'000;
const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(kNowSeconds)) + 750ms;
constexpr std::int64_t kCutoffSeconds = kNowSeconds - 30 * 24 * 3600;  // 2024-05-02, whole seconds
constexpr const char* kCutoffText = "2024-05-02T00:00:00.750Z";
// How an information line of the Mail category starts.
const std::string kInfoLine = ".mail - \u2139\uFE0F ";

system_clock::time_point at(std::int64_t seconds) {
  return system_clock::time_point(std::chrono::seconds(seconds));
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The line holding text, as its position among the lines; -1 when none does.
std::ptrdiff_t lineIndex(const std::vector<std::string>& lines, const std::string& text) {
  const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  });
  return found == lines.end() ? -1 : found - lines.begin();
}

std::string summary(int found, int mailbox, int draft, int deleted, int date, int errors, int returning) {
  return "MailSourceIndexer: found " + std::to_string(found) + " .emlx, filtered " + std::to_string(mailbox) +
         " mailbox, " + std::to_string(draft) + " draft, " + std::to_string(deleted) + " deleted, " +
         std::to_string(date) + " date, " + std::to_string(errors) + " errors, returning " +
         std::to_string(returning);
}

std::string fileNameOf(const IndexedFile& record) { return fs::path(record.path).filename().string(); }

std::vector<std::string> fileNames(const std::vector<IndexedFile>& records) {
  std::vector<std::string> names;
  for (const IndexedFile& record : records) names.push_back(fileNameOf(record));
  return names;
}

struct ScanOutcome {
  std::vector<IndexedFile> result;
  std::vector<std::vector<IndexedFile>> batches;
  std::string log;
  std::vector<std::string> lines() const { return linesOf(log); }
  std::vector<IndexedFile> delivered() const {
    std::vector<IndexedFile> all;
    for (const auto& batch : batches) all.insert(all.end(), batch.begin(), batch.end());
    return all;
  }
};

class MailSourceIndexerTest : public ::testing::Test {
 protected:
  std::string accountNamespace() const { return mail.accountFolder().string(); }

  void addSource(MailDateRange range, std::optional<system_clock::time_point> cutoff = std::nullopt,
                 std::optional<std::string> accountPath = std::nullopt,
                 std::optional<std::string> sourceNamespace = std::nullopt) {
    MailSourceConfig config;
    config.accountPath = accountPath.value_or(accountNamespace());
    config.accountName = "Work";
    config.dateRange = range;
    config.initialCutoffDate = cutoff;
    SourceRegistrationRequest request;
    request.type = "mail";
    request.sourceNamespace = sourceNamespace.value_or(accountNamespace());
    request.setId = "A";
    request.displayName = "Work";
    request.config = config.toDictionary().dump();
    db.onWriteQueue([&] { db->sources().registerSource(request); });
  }

  ScanOutcome scan(std::optional<std::int64_t> batchSize = std::nullopt, bool withCallback = false,
                   std::optional<std::string> sourceNamespace = std::nullopt,
                   const MailMessageParsing* parsing = nullptr) {
    MailSourceIndexer::Options options;
    options.parser = parsing != nullptr ? parsing : &parser;
    options.clock = &clock;
    options.makeCalendar = [] {
      UErrorCode status = U_ZERO_ERROR;
      return std::unique_ptr<icu::Calendar>(new icu::GregorianCalendar(*icu::TimeZone::getGMT(), status));
    };
    MailSourceIndexer indexer(db.db(), std::move(options));
    ScanOutcome outcome;
    SourceIndexer::BatchHandler onBatch;
    if (withCallback)
      onBatch = [&](const std::vector<IndexedFile>& batch) { outcome.batches.push_back(batch); };
    ScopedLogLevel full(LogLevel::full);
    ::testing::internal::CaptureStdout();
    outcome.result = awaitResult(
        indexer.scan(sourceNamespace.value_or(accountNamespace()), std::nullopt, batchSize, onBatch));
    outcome.log = ::testing::internal::GetCapturedStdout();
    return outcome;
  }

  static Message message(std::int64_t rowId, std::string mailbox = "INBOX") {
    Message m;
    m.rowId = rowId;
    m.mailbox = std::move(mailbox);
    m.dateSent = kNowSeconds - 3600 * rowId;
    m.dateReceived = kNowSeconds - 3600 * rowId + 60;
    return m;
  }

  MailFixture mail;  // first: the HOME the indexer reads
  TestDatabase db;
  platform::ManualExecutor executor;
  platform::ManualClock clock{executor, kNow};
  FixtureMailParser parser;
};

TEST(MailSourceIndexerMailboxes, NameComesFromTheNearestMboxFolder) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/m/V10/A/INBOX.mbox/S/Data/Messages/1.emlx", "INBOX"},
      {"/m/V10/A/Work.mbox/Projects.mbox/S/Data/Messages/1.emlx", "Projects"},
      {"/m/V10/A/Deleted Messages.MBOX/S/Data/Messages/1.emlx", "Deleted Messages"},
      {"/m/V10/A/Old.mbox.Mbox/1.emlx", "Old"},
      {"/m/V10/A/Archive/Data/Messages/1.emlx", std::nullopt},
      {"/m/V10/A/INBOX.mboxes/1.emlx", std::nullopt},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(MailSourceIndexer::mailboxName(path), name) << path;
}

TEST(MailSourceIndexerMailboxes, BinsJunkSpamTrashAndDeletedAreExcluded) {
  const std::pair<const char*, bool> cases[] = {
      {"Deleted Messages", true},
      {"Bin", true},
      {"BIN", true},
      {"Junk E-mail", true},
      {"Spam", true},
      {"Trash", true},
      {"Bins", false},
      {"Archive", false},
      {"Drafts", false},
      {"INBOX", false},
  };
  for (const auto& [name, excluded] : cases)
    EXPECT_EQ(MailSourceIndexer::isExcludedMailbox(name), excluded) << name;
}

TEST_F(MailSourceIndexerTest, LeavesOutExcludedMailboxesDraftsDeletedAndHiddenFiles) {
  addSource(MailDateRange::all);
  const char* const mailboxes[] = {"INBOX",         "Archive",     "Bins", "Deleted Messages",
                                   "Bin",           "Junk E-mail", "Spam", "Drafts",
                                   "Work/Projects", "Trash",       "INBOX"};
  for (std::int64_t rowId = 1; rowId <= 11; ++rowId) mail.add(message(rowId, mailboxes[rowId - 1]));
  parser.statuses[1] = {true, false};
  parser.statuses[2] = {false, true};
  parser.statuses[3] = {true, true};  // counts as a draft
  Message hidden = message(12);
  hidden.fileName = "._12.emlx";
  mail.add(hidden);
  MailFixture::writeBytes(mail.mailboxFolder("INBOX") / ".cache" / "13.emlx", MailFixture::emlx(message(13)));

  const ScanOutcome outcome = scan();
  EXPECT_THAT(fileNames(outcome.result), ElementsAre("9.emlx", "11.emlx"));
  EXPECT_EQ(outcome.result[0].metadata->at("mailbox"), "Projects");
  EXPECT_EQ(outcome.lines().back(), kInfoLine + summary(11, 5, 3, 1, 0, 0, 2));
}

TEST_F(MailSourceIndexerTest, BatchesDeliverEverythingAndReturnNothing) {
  addSource(MailDateRange::all);
  std::vector<Message> messages;
  for (std::int64_t rowId = 1; rowId <= 120; ++rowId) messages.push_back(message(rowId));
  mail.addAll(messages);

  const ScanOutcome outcome = scan(50, true);
  std::vector<std::size_t> sizes;
  for (const auto& batch : outcome.batches) sizes.push_back(batch.size());
  EXPECT_THAT(sizes, ElementsAre(50u, 50u, 20u));
  EXPECT_TRUE(outcome.result.empty());
  std::set<std::string> distinct;
  for (const IndexedFile& record : outcome.delivered()) distinct.insert(record.path);
  EXPECT_EQ(distinct.size(), 120u);
  EXPECT_EQ(outcome.lines().back(), kInfoLine + summary(120, 0, 0, 0, 0, 0, 0));
}

TEST_F(MailSourceIndexerTest, WithoutAUsableBatchSizeTheCallbackIsNeverCalledAndAllIsReturnedNewestFirst) {
  addSource(MailDateRange::all);
  for (std::int64_t rowId : {3, 1, 5, 2, 4}) mail.add(message(rowId));
  for (const std::optional<std::int64_t> batchSize :
       {std::optional<std::int64_t>(), std::optional<std::int64_t>(0), std::optional<std::int64_t>(-1)}) {
    const ScanOutcome outcome = scan(batchSize, true);
    EXPECT_TRUE(outcome.batches.empty()) << batchSize.value_or(999);
    EXPECT_THAT(fileNames(outcome.result), ElementsAre("1.emlx", "2.emlx", "3.emlx", "4.emlx", "5.emlx"));
    EXPECT_THAT(outcome.lines().back(), HasSubstr("returning 5"));
  }
}

TEST_F(MailSourceIndexerTest, RecentWindowFollowsTheEnvelopeIndexAndJudgesUnlistedMessagesByTheirOwnDates) {
  addSource(MailDateRange::last30Days);
  std::vector<Message> messages;
  // Listed in the window, received in ROWID order, so the newest received is the highest ROWID.
  for (std::int64_t rowId = 1; rowId <= 8; ++rowId) {
    Message m = message(rowId);
    m.dateReceived = kCutoffSeconds + 1000 * rowId;
    m.dateSent = m.dateReceived;
    messages.push_back(m);
  }
  // The row's received date decides, though the message says it was sent long before the window.
  messages[0].dateSent = kCutoffSeconds - 5000;
  // Received at the cutoff's whole second: the query lists it, the fraction then leaves it out.
  Message atCutoff = message(9);
  atCutoff.dateReceived = kCutoffSeconds;
  atCutoff.dateSent = kCutoffSeconds;
  messages.push_back(atCutoff);
  Message before = message(10);
  before.dateReceived = kCutoffSeconds - 1;
  before.dateSent = kCutoffSeconds - 1;
  messages.push_back(before);
  // Not listed: their own date, else the file's, decides.
  Message unlistedRecent = message(20);
  unlistedRecent.listed = false;
  unlistedRecent.dateSent = kNowSeconds - 100;
  messages.push_back(unlistedRecent);
  Message unlistedOldFile = message(21);
  unlistedOldFile.listed = false;
  unlistedOldFile.dateSent.reset();
  unlistedOldFile.dateReceived.reset();
  unlistedOldFile.fileDate = kCutoffSeconds - 86400;
  messages.push_back(unlistedOldFile);
  Message unlistedNewFile = unlistedOldFile;
  unlistedNewFile.rowId = 22;
  unlistedNewFile.fileDate = kNowSeconds - 200;
  messages.push_back(unlistedNewFile);
  // Rows of other accounts, one whose id starts with ours, are not this account's.
  Message otherAccount = message(30);
  otherAccount.account = std::string(MailFixture::kAccount) + "0";
  otherAccount.dateReceived = kNowSeconds - 10;
  messages.push_back(otherAccount);
  mail.addAll(messages);

  const ScanOutcome outcome = scan(100, true);
  const std::vector<std::string> lines = outcome.lines();
  const auto rangeLine =
      lineIndex(lines, std::string("MailSourceIndexer: dateRange=30d, cutoff=") + kCutoffText);
  const auto windowLine =
      lineIndex(lines, "MailSourceIndexer: using Envelope Index ordering for recent window (9 rows)");
  ASSERT_GE(rangeLine, 0) << outcome.log;
  EXPECT_GT(windowLine, rangeLine) << outcome.log;

  ASSERT_EQ(outcome.batches.size(), 1u);
  const std::vector<IndexedFile>& delivered = outcome.batches[0];
  ASSERT_EQ(delivered.size(), 10u);
  const std::vector<IndexedFile> listed(delivered.begin(), delivered.begin() + 8);
  EXPECT_THAT(fileNames(listed),
              ElementsAre("8.emlx", "7.emlx", "6.emlx", "5.emlx", "4.emlx", "3.emlx", "2.emlx", "1.emlx"));
  for (const IndexedFile& record : listed) {
    EXPECT_EQ(record.modifiedDate, at(kCutoffSeconds + 1000 * std::stoll(fileNameOf(record)))) << record.path;
  }
  std::map<std::string, system_clock::time_point> unlisted;
  for (auto it = delivered.begin() + 8; it != delivered.end(); ++it)
    unlisted[fileNameOf(*it)] = it->modifiedDate;
  EXPECT_EQ(unlisted, (std::map<std::string, system_clock::time_point>{{"20.emlx", at(kNowSeconds - 100)},
                                                                       {"22.emlx", at(kNowSeconds - 200)}}));
  EXPECT_EQ(lines.back(), kInfoLine + summary(13, 0, 0, 0, 3, 0, 0));
}

TEST_F(MailSourceIndexerTest, RangeAllQueriesNothingAndFiltersNoDate) {
  addSource(MailDateRange::all, at(kNowSeconds - 86400));
  Message old = message(1);
  old.dateSent = 978'307'200;  // 2001: the row's recent received date is not read without a window
  old.dateReceived = kNowSeconds - 10;
  mail.add(old);
  mail.add(message(2));

  const ScanOutcome outcome = scan();
  EXPECT_GE(lineIndex(outcome.lines(), "MailSourceIndexer: dateRange=all, cutoff=nil"), 0) << outcome.log;
  EXPECT_EQ(lineIndex(outcome.lines(), "using Envelope Index ordering"), -1) << outcome.log;
  ASSERT_THAT(fileNames(outcome.result), ElementsAre("2.emlx", "1.emlx"));
  EXPECT_EQ(outcome.result[1].modifiedDate, at(978'307'200));
}

TEST_F(MailSourceIndexerTest, PartialFilesEmptyIdsEmptyFilesAndDuplicateKeys) {
  addSource(MailDateRange::last30Days);
  Message complete = message(1234);
  complete.dateReceived = kNowSeconds - 50;
  mail.add(complete);
  parser.statuses[1234] = {false, true};
  Message partial = message(1234);
  partial.fileName = "1234.partial.emlx";
  partial.listed = false;
  partial.messageId = "<partial@example.com>";
  partial.cc = "Carol <carol@example.com>";
  partial.dateSent = kNowSeconds - 7200;
  const fs::path partialFile = mail.add(partial);
  Message emptyId = message(5);
  emptyId.messageId = "";
  const fs::path emptyIdFile = mail.add(emptyId);
  MailFixture::writeBytes(mail.mailboxFolder("INBOX") / "S" / "Data" / "Messages" / "7.emlx", "");
  Message first = message(8);
  mail.add(first);
  Message again = message(8);
  again.store = "1D3C7A5F-8B2E-4C9F-B4A6-0E7D2F3C8B51";
  again.listed = false;
  mail.add(again);

  const ScanOutcome outcome = scan();
  EXPECT_EQ(outcome.lines().back(), kInfoLine + summary(6, 0, 0, 1, 0, 0, 3));
  ASSERT_THAT(fileNames(outcome.result), ElementsAre("1234.partial.emlx", "5.emlx", "8.emlx"));

  // Its own date, not that of row 1234, and no status: the deleted mark is 1234.emlx's alone.
  const IndexedFile& taken = outcome.result[0];
  EXPECT_EQ(taken.modifiedDate, at(kNowSeconds - 7200));
  EXPECT_EQ(taken.stableId, "mail:partial@example.com");
  EXPECT_EQ(taken.content, "Body text");
  EXPECT_EQ(taken.metadata, (nlohmann::json{
                                {"subject", "Hello"},
                                {"title", "Hello"},
                                {"display_name", "Hello"},
                                {"from", "Alice <alice@example.com>"},
                                {"to", "Bob <bob@example.com>"},
                                {"cc", "Carol <carol@example.com>"},
                                {"date", "2024-05-31T22:00:00.000Z"},
                                {"message_id", "partial@example.com"},
                                {"filepath", partialFile.string()},
                                {"mailbox", "INBOX"},
                                {"namespace", accountNamespace()},
                                {"itemId", "mail:partial@example.com"},
                            }));
  EXPECT_EQ(outcome.result[1].stableId, "path:" + emptyIdFile.string());
  for (const IndexedFile& record : outcome.result) {
    ASSERT_TRUE(record.metadata) << record.path;
    EXPECT_EQ(record.metadata->size(), 12u) << record.path;
    EXPECT_EQ(record.metadata->at("cc"),
              record.path == partialFile.string() ? "Carol <carol@example.com>" : "");
    EXPECT_EQ(record.metadata->at("itemId"), *record.stableId);
  }
}

TEST_F(MailSourceIndexerTest, AnUnusableEnvelopeIndexFallsBackToTheWalk) {
  struct Case {
    const char* name;
    bool removeDatabase;
    std::string sourceNamespace;
  };
  const std::string versionless = (mail.home() / "Elsewhere" / MailFixture::kAccount).string();
  const Case cases[] = {
      {"no version folder in the namespace", false, versionless},
      {"no database", true, accountNamespace()},
  };
  Message recent = message(1);
  mail.add(recent);
  Message old = message(2);
  old.dateSent = kCutoffSeconds - 10;  // only a row could have kept it
  mail.add(old);
  addSource(MailDateRange::last30Days, std::nullopt, accountNamespace(), versionless);
  addSource(MailDateRange::last30Days);
  for (const Case& c : cases) {
    if (c.removeDatabase) fs::remove(mail.envelopeIndexFile());
    const ScanOutcome outcome = scan(std::nullopt, false, c.sourceNamespace);
    EXPECT_EQ(lineIndex(outcome.lines(), "using Envelope Index ordering"), -1) << c.name;
    EXPECT_THAT(fileNames(outcome.result), ElementsAre("1.emlx")) << c.name;
    EXPECT_EQ(outcome.lines().back(), kInfoLine + summary(2, 0, 0, 0, 1, 0, 1)) << c.name;
  }
}

TEST_F(MailSourceIndexerTest, AnAccountInsideTheMailFolderIsNamedRelatively) {
  const std::string relative = std::string(MailFixture::kVersion) + "/" + MailFixture::kAccount;
  addSource(MailDateRange::last30Days, std::nullopt, relative, relative);
  mail.add(message(1));
  mail.add(message(2));
  const ScanOutcome outcome = scan(std::nullopt, false, relative);
  EXPECT_GE(lineIndex(outcome.lines(), "MailSourceIndexer: scanning " + accountNamespace()), 0)
      << outcome.log;
  EXPECT_GE(lineIndex(outcome.lines(), "recent window (2 rows)"), 0) << outcome.log;
  EXPECT_THAT(fileNames(outcome.result), ElementsAre("1.emlx", "2.emlx"));
}

TEST_F(MailSourceIndexerTest, ScansThatCannotStartLogOneErrorAndReturnNothing) {
  const fs::path aFile = mail.home() / "not-a-folder";
  MailFixture::writeBytes(aFile, "x");
  struct Case {
    const char* name;
    std::optional<std::string> accountPath;  // no source at all when unset
    std::string errorLine;
  };
  const Case cases[] = {
      {"no settings", std::nullopt, "MailSourceIndexer: missing config for mail:none"},
      {"missing folder", "/nonexistent/V10/X",
       "MailSourceIndexer: account path not found /nonexistent/V10/X"},
      {"a relative path stepping out", "../V10/X", "MailSourceIndexer: account path not found ../V10/X"},
      {"an empty path", "", "MailSourceIndexer: account path not found "},
      {"a file", aFile.string(),
       "MailSourceIndexer: enumerator is nil - TCC permission denied for " + aFile.string()},
  };
  mail.add(message(1));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string sourceNamespace = "mail:" + (c.accountPath ? std::to_string(i) : std::string("none"));
    if (c.accountPath) addSource(MailDateRange::all, std::nullopt, *c.accountPath, sourceNamespace);
    const ScanOutcome outcome = scan(50, true, sourceNamespace);
    EXPECT_TRUE(outcome.result.empty()) << c.name;
    EXPECT_TRUE(outcome.batches.empty()) << c.name;
    const std::vector<std::string> lines = outcome.lines();
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_THAT(lines.back(), HasSubstr(c.errorLine)) << c.name;
    EXPECT_EQ(lineIndex(lines, "MailSourceIndexer: found"), -1) << c.name;
  }
}

TEST_F(MailSourceIndexerTest, ParseFailuresAreCountedAndTheScanGoesOn) {
  addSource(MailDateRange::all);
  mail.add(message(1));
  MailFixture::writeBytes(mail.mailboxFolder("INBOX") / "S" / "Data" / "Messages" / "2.emlx", "no line feed");

  const ScanOutcome fixtureParser = scan();
  EXPECT_THAT(fileNames(fixtureParser.result), ElementsAre("1.emlx"));
  EXPECT_GE(
      lineIndex(fixtureParser.lines(), "MailSourceIndexer: failed to parse 2.emlx: malformed: no line feed"),
      0)
      << fixtureParser.log;
  EXPECT_EQ(fixtureParser.lines().back(), kInfoLine + summary(2, 0, 0, 0, 0, 1, 1));

  // The program's parser reads the good file and refuses the broken one the same way.
  const ScanOutcome programDefault =
      scan(std::nullopt, false, std::nullopt, &MailMessageParsing::programDefault());
  EXPECT_THAT(fileNames(programDefault.result), ElementsAre("1.emlx"));
  EXPECT_GE(lineIndex(programDefault.lines(), "MailSourceIndexer: failed to parse 2.emlx: malformed"), 0)
      << programDefault.log;
  EXPECT_EQ(programDefault.lines().back(), kInfoLine + summary(2, 0, 0, 0, 0, 1, 1));
  EXPECT_EQ(MailMessageParsing::programDefault().envelopeIndexMessageStatus(mail.accountFolder() / "1.emlx"),
            EnvelopeIndexMessageStatus{});
}

TEST_F(MailSourceIndexerTest, ProgressIsLoggedEveryFiveThousandFilesFound) {
  addSource(MailDateRange::all);
  const fs::path folder = mail.mailboxFolder("INBOX") / "S" / "Data" / "Messages";
  fs::create_directories(folder);
  // Empty files count only as found, which is all this needs.
  for (int i = 1; i <= 5001; ++i) std::ofstream(folder / (std::to_string(i) + ".emlx"));

  const ScanOutcome outcome = scan();
  const std::vector<std::string> lines = outcome.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("progress") != std::string::npos; }),
            1);
  EXPECT_GE(lineIndex(lines, "MailSourceIndexer: progress 5000 .emlx files scanned..."), 0);
  EXPECT_EQ(lines.back(), kInfoLine + summary(5001, 0, 0, 0, 0, 0, 0));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
