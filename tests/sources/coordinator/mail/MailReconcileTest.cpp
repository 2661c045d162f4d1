// Mail reconcile requests and runs end to end: the coordinator in manual mode over a real database
// file, a Mail source whose items point at real files in a temporary Mail folder, the manual
// clock, and the start-up progress, trace marks, log lines and notices the runs produce. Requests
// are made on the main queue; the runs go on the utility side of the one manual executor.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/MailSourceConfig.h"
#include "database/Item.h"
#include "database/ItemNotifications.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/mail/MailPermissionProbe.h"
#include "support/MailFixture.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;
using std::chrono::system_clock;

constexpr const char* kMail = "mail:work";

// Records each report and hands it to a hook, which may change the world at that point of a run.
struct HookedProgressRecorder : testing_support::StartupProgressRecorder {
  void sourcesCoordinatorDidUpdateStartupProgress(const StartupProgressUpdate& update) override {
    StartupProgressRecorder::sourcesCoordinatorDidUpdateStartupProgress(update);
    if (onReport) onReport(update);
  }
  std::function<void(const StartupProgressUpdate&)> onReport;
};

class MailReconcileTest : public testing_support::CoordinatorWatcherWorld {
 public:
  using CoordinatorWatcherWorld::logLine;

  MailReconcileTest() {
    fs::create_directories(inbox());
    progress = std::make_shared<HookedProgressRecorder>();
    observer = progress;
    for (const std::string_view name : {quorvelItemsMutated, quorvelItemDeleted}) {
      observations.push_back(center.addObserver(std::string(name), [this](const platform::Notification& notice) {
        if (notice.name == quorvelItemDeleted) {
          ++deletedNotices;
          if (onDeleted) onDeleted();
          return;
        }
        const std::optional<ItemsMutatedEvent> event = decodeItemsMutatedEvent(notice);
        ASSERT_TRUE(event);
        mutated.push_back(*event);
      }));
    }
    makeCoordinator(Mode::manual, [this](SourcesCoordinator::Options& o) {
      o.mailPermissionProbe = [this](const std::string& path) {
        probed.push_back(path);
        return probeAnswer;
      };
    });
  }

  fs::path account() const { return files / "account"; }
  fs::path inbox() const { return account() / "INBOX.mbox" / "Messages"; }

  // The Mail source, active and registered for Set "S", taking in messages of any age.
  void addMail(bool active = true) {
    MailSourceConfig config;
    config.accountPath = account().string();
    config.accountName = "Work";
    config.dateRange = MailDateRange::all;
    source = addRow("mail", kMail, active, config.toDictionary());
    ASSERT_TRUE(registry.registerFresh(source).has_value());
    if (active) activate({kMail});
  }

  // Stores `count` items whose message files exist unless `present` is false.
  void storeMessages(int count, bool present, int firstNumber = 0) {
    db.onWriteQueue([&] {
      for (int n = firstNumber; n < firstNumber + count; ++n) {
        const fs::path file = inbox() / (std::to_string(n) + ".emlx");
        if (present) std::ofstream(file) << "message";
        Item item;
        item.sourceId = source.sourceId;
        item.itemId = "mail:" + std::to_string(n);
        item.displayName = "Message " + std::to_string(n);
        item.title = item.displayName;
        item.content = "content";
        item.modifiedAt = system_clock::time_point(std::chrono::seconds(1700000000 + n));
        item.metadata = Json{{"filepath", file.string()}, {"mailbox", "INBOX"}};
        EXPECT_TRUE(db->items().upsertItem(item).isSuccess());
      }
    });
  }

  platform::TaskHandle request(const std::string& reason, std::optional<std::string> setId = std::nullopt) {
    platform::TaskHandle task;
    onMain([&] { task = coordinator->requestMailReconcile(kMail, reason, std::move(setId)); });
    return task;
  }
  void await(const platform::TaskHandle& task) {
    bool finished = false;
    platform::coSpawn(manual.executor(), [&]() -> asio::awaitable<void> {
      co_await task.completion();
      finished = true;
    });
    runUntilFinished(finished, "the Mail reconcile");
  }
  // One run to its end; what it printed.
  Strings reconcile(const std::string& reason) {
    captureOutput();
    await(request(reason));
    return output();
  }

  std::int64_t itemCount() {
    return db.onReadQueue([&] { return static_cast<std::int64_t>(db->items().getAllItems(kMail).size()); });
  }
  std::optional<std::string> lastScanCompleted() {
    return db.onReadQueue([&] { return db->getKV(kMail, SourceStore::kLastScanCompletedKey); });
  }
  std::optional<system_clock::time_point> lastSyncAt() {
    const auto config = db.onReadQueue([&] { return db->sources().getMailConfig(kMail); });
    return config ? config->lastSyncAt : std::nullopt;
  }
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  // The completion time as the store writes it, in seconds since 1970.
  std::optional<std::string> nowSeconds() {
    return std::to_string(
               std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count()) +
           ".0";
  }
  // Each report as "<percent> <detail>".
  Strings reports() const {
    Strings lines;
    for (const StartupProgressUpdate& update : progress->updates) {
      if (update.sourceNamespace != kMail || !update.percent) continue;
      char percent[16];
      std::snprintf(percent, sizeof percent, "%.3f", *update.percent);
      lines.push_back(std::string(percent) + " " + update.detail.value_or("-"));
    }
    return lines;
  }
  // On the main queue: the namespace leaves the coordinator's active list.
  void leaveActiveList() { coordinator->setActiveSourceNamespaces({}); }
  // Through a connection of its own: the hooks run while the run waits between two writes.
  std::string query(const std::string& sql) { return testing_support::queryText(db.file(), sql); }
  static bool hasLineStarting(const Strings& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(prefix); });
  }
  static bool hasLineContaining(const Strings& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  bool traced(const std::string& mark) const {
    return std::find(traceMarks.begin(), traceMarks.end(), mark) != traceMarks.end();
  }
  // Whether the token is the namespace's latest for Set "S" (the source is active throughout).
  bool isLatest(std::int64_t token) {
    bool current = false;
    onMain([&] { current = coordinator->isMailReconcileRunCurrent(kMail, token, "S"); });
    return current;
  }

  std::shared_ptr<HookedProgressRecorder> progress;
  std::vector<platform::NotificationCenter::Observation> observations;
  SourceIdentity source;
  MailPermissionProbeResult probeAnswer;
  Strings probed;
  std::int64_t deletedNotices = 0;
  std::function<void()> onDeleted;
  std::vector<ItemsMutatedEvent> mutated;
};

TEST_F(MailReconcileTest, NothingToDeleteRecordsTheSyncWithoutANotice) {
  addMail();
  storeMessages(3, /*present=*/true);
  const Strings lines = reconcile("manual repair");

  EXPECT_EQ(count(lines, logLine("mail", "", std::string("[MailReconcile] No deletions for ") + kMail +
                                                   " (manual repair)")),
            1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(itemCount(), 3);
  EXPECT_EQ(lastScanCompleted(), nowSeconds());
  EXPECT_EQ(lastSyncAt(), std::chrono::time_point_cast<std::chrono::milliseconds>(clock.wallNow()));
  EXPECT_EQ(reports(), (Strings{"0.000 Preparing…", "1.000 No changes detected"}));
  EXPECT_TRUE(mutated.empty());
  EXPECT_EQ(probed, Strings{account().string()});
  const std::string span = "MailReconcile." + std::to_string(source.sourceId) + " | Source — manual repair";
  EXPECT_TRUE(traced("begin " + span));
  EXPECT_TRUE(traced("end " + span));
}

TEST_F(MailReconcileTest, VanishedMessagesAreRemovedInChunksOfAHundred) {
  addMail();
  storeMessages(250, /*present=*/false);
  storeMessages(2, /*present=*/true, 1000);
  const Strings lines = reconcile("date range changed");

  EXPECT_EQ(itemCount(), 2);
  EXPECT_EQ(reports(), (Strings{"0.000 Preparing…", "0.936 Removing 100/250 items…", "0.972 Removing 200/250 items…",
                                "0.990 Removing 250/250 items…", "1.000 Removed 250 items"}));
  EXPECT_EQ(deletedNotices, 250);
  ASSERT_EQ(mutated.size(), 1U);
  EXPECT_EQ(mutated[0].reason, ItemsMutationReason::reconcile);
  EXPECT_EQ(mutated[0].changedCount, 250);
  EXPECT_EQ(count(lines, logLine("mail", "", std::string("[MailReconcile] Removed 250 items for ") + kMail +
                                                   " (date range changed)")),
            1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(lastScanCompleted(), nowSeconds());
  EXPECT_TRUE(lastSyncAt().has_value());
}

TEST_F(MailReconcileTest, ExactlyAHundredIsOneChunk) {
  addMail();
  storeMessages(100, /*present=*/false);
  (void)reconcile("manual repair");
  EXPECT_EQ(reports(), (Strings{"0.000 Preparing…", "0.990 Removing 100/100 items…", "1.000 Removed 100 items"}));
}

TEST_F(MailReconcileTest, RowsGoneBeforeTheirChunkAreSkippedAndNotCounted) {
  addMail();
  storeMessages(3, /*present=*/false);
  // The first notice comes after the first chunk; the watcher then removes rows of the later chunks.
  storeMessages(100, /*present=*/false, 100);
  onDeleted = [this, done = false]() mutable {
    if (std::exchange(done, true)) return;
    // Its own connection: the run's write queue is between two chunks here.
    (void)testing_support::queryText(db.file(), "UPDATE items SET deleted = 1 WHERE item_id IN ('mail:0', 'mail:1')");
  };
  const Strings lines = reconcile("manual repair");
  EXPECT_EQ(itemCount(), 0);
  // The details count the planned entries; the final report and notice the rows deleted.
  EXPECT_EQ(reports(), (Strings{"0.000 Preparing…", "0.987 Removing 100/103 items…", "0.990 Removing 103/103 items…",
                                "1.000 Removed 101 items"}));
  ASSERT_EQ(mutated.size(), 1U);
  EXPECT_EQ(mutated[0].changedCount, 101);
}

TEST_F(MailReconcileTest, RequestsIssueTokensAndTheNewestWins) {
  addMail();
  storeMessages(2, /*present=*/false);
  captureOutput();
  platform::TaskHandle first;
  platform::TaskHandle second;
  onMain([&] {
    first = coordinator->requestMailReconcile(kMail, "startup catch-up", std::nullopt);
    EXPECT_TRUE(coordinator->isMailReconcileRunCurrent(kMail, 1, "S"));
    // A snapshot with white space around it names the same Set.
    second = coordinator->requestMailReconcile(kMail, "manual repair", std::string(" S\n"));
    EXPECT_TRUE(coordinator->isMailReconcileRunCurrent(kMail, 2, "S"));
  });
  await(first);
  await(second);
  const Strings lines = output();
  EXPECT_EQ(count(lines, info("mail", std::string("[MailReconcile] dropped stale run before start for ") + kMail)), 1)
      << ::testing::PrintToString(lines);
  ASSERT_EQ(mutated.size(), 1U);
  EXPECT_EQ(mutated[0].changedCount, 2);
  EXPECT_EQ(itemCount(), 0);

  // After its run ended the token stays current until a newer request, a deactivation or a switch.
  bool current = false;
  onMain([&] { current = coordinator->isMailReconcileRunCurrent(kMail, 2, "S"); });
  EXPECT_TRUE(current);
  onMain([&] { current = coordinator->isMailReconcileRunCurrent(kMail, 1, "S"); });
  EXPECT_FALSE(current);
  onMain([&] { current = coordinator->isMailReconcileRunCurrent(kMail, 2, "T"); });
  EXPECT_FALSE(current);
  activate({});
  onMain([&] { current = coordinator->isMailReconcileRunCurrent(kMail, 2, "S"); });
  EXPECT_FALSE(current);
}

TEST_F(MailReconcileTest, ASourceNotRegisteredForTheSetIsRefusedSilently) {
  addMail();
  storeMessages(1, /*present=*/false);
  const platform::TaskHandle refused = request("manual repair", "other-set");
  await(refused);
  EXPECT_FALSE(isLatest(1));
  // No token was used up: the next accepted request still gets 1.
  const platform::TaskHandle accepted = request("manual repair");
  EXPECT_TRUE(isLatest(1));
  await(accepted);
  EXPECT_EQ(itemCount(), 0);
}

TEST_F(MailReconcileTest, ANewerRequestDuringTheLoopStopsTheOlderRun) {
  addMail();
  storeMessages(250, /*present=*/false);
  std::optional<platform::TaskHandle> newer;
  onDeleted = [this, &newer] {
    if (!newer) newer = coordinator->requestMailReconcile(kMail, "manual repair", std::nullopt);
  };
  captureOutput();
  await(request("startup catch-up"));
  ASSERT_TRUE(newer);
  await(*newer);
  const Strings lines = output();
  EXPECT_EQ(count(lines, logLine("mail", "", std::string("[MailReconcile] Removed 150 items for ") + kMail +
                                                   " (manual repair)")),
            1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(itemCount(), 0);
  EXPECT_EQ(deletedNotices, 250);
  // Only the newer run announces its count: the 150 rows the older one left.
  ASSERT_EQ(mutated.size(), 1U);
  EXPECT_EQ(mutated[0].changedCount, 150);
}

TEST_F(MailReconcileTest, AChunkThatFailsIsRolledBackWholeAndEndsTheRunAfterAnnouncingTheEarlierOnes) {
  addMail();
  storeMessages(250, /*present=*/false);
  // Newest first: the second chunk holds messages 149 down to 50.
  exec(
      "CREATE TEMP TRIGGER refuse BEFORE DELETE ON items WHEN OLD.item_id = 'mail:100' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  const Strings lines = reconcile("manual repair");

  EXPECT_EQ(itemCount(), 150);
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE item_id IN ('mail:149', 'mail:50')"), "2");
  const std::string failure =
      error("database", std::string("Mail reconcile deletion persistence failed namespace=") + kMail + ": ");
  EXPECT_TRUE(hasLineStarting(lines, failure)) << ::testing::PrintToString(lines);
  EXPECT_TRUE(hasLineContaining(lines, "refused by test")) << ::testing::PrintToString(lines);
  EXPECT_EQ(deletedNotices, 100);
  ASSERT_EQ(mutated.size(), 1U);
  EXPECT_EQ(mutated[0].changedCount, 100);
  EXPECT_EQ(reports(), (Strings{"0.000 Preparing…", "0.936 Removing 100/250 items…"}));
  EXPECT_EQ(lastScanCompleted(), std::nullopt);
  EXPECT_EQ(lastSyncAt(), std::nullopt);
  const std::string span = "MailReconcile." + std::to_string(source.sourceId) + " | Source — manual repair";
  EXPECT_EQ(std::count(traceMarks.begin(), traceMarks.end(), "end " + span), 1);
}

// A completion write that fails: the time and the configuration stay as they were, and only the
// rows the run removed are announced.
struct CompletionFailure {
  const char* name;
  bool filesPresent;
  std::int64_t announced;  // the items-mutated count, 0 for none
};

void PrintTo(const CompletionFailure& failure, std::ostream* out) { *out << failure.name; }

class MailReconcileCompletionFailureTest : public MailReconcileTest,
                                           public ::testing::WithParamInterface<CompletionFailure> {};

TEST_P(MailReconcileCompletionFailureTest, LeavesTheLastSyncAsItWas) {
  addMail();
  storeMessages(3, GetParam().filesPresent);
  // The configuration is written after "last_scan_completed", in the same savepoint.
  exec(
      "CREATE TEMP TRIGGER refuse BEFORE UPDATE OF config ON sources "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  const Strings lines = reconcile("manual repair");

  const std::string failure = error(
      "database", std::string("Mail reconcile completion persistence failed namespace=") + kMail + ": ");
  EXPECT_TRUE(hasLineStarting(lines, failure)) << ::testing::PrintToString(lines);
  EXPECT_TRUE(hasLineContaining(lines, "refused by test")) << ::testing::PrintToString(lines);
  EXPECT_FALSE(hasLineContaining(lines, "[MailReconcile] Removed ")) << ::testing::PrintToString(lines);
  EXPECT_EQ(lastScanCompleted(), std::nullopt);
  EXPECT_EQ(lastSyncAt(), std::nullopt);
  EXPECT_EQ(itemCount(), GetParam().filesPresent ? 3 : 0);
  if (GetParam().announced == 0) {
    EXPECT_TRUE(mutated.empty());
  } else {
    ASSERT_EQ(mutated.size(), 1U);
    EXPECT_EQ(mutated[0].changedCount, GetParam().announced);
  }
  for (const std::string& report : reports()) {
    EXPECT_NE(report.rfind("1.000", 0), 0U) << report;
  }
}

INSTANTIATE_TEST_SUITE_P(Completions, MailReconcileCompletionFailureTest,
                         ::testing::Values(CompletionFailure{"NoChange", true, 0},
                                           CompletionFailure{"AfterDeletions", false, 3}),
                         [](const ::testing::TestParamInfo<CompletionFailure>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(MailReconcileTest, AConfigurationUnreadableAtCompletionLeavesItAloneAndStillRecordsTheScan) {
  addMail();
  storeMessages(3, /*present=*/false);
  // After the first chunk: the resolver found the configuration long before.
  onDeleted = [this, done = false]() mutable {
    if (!std::exchange(done, true))
      (void)query("UPDATE sources SET config = NULL WHERE namespace = 'mail:work'");
  };
  (void)reconcile("manual repair");

  EXPECT_EQ(itemCount(), 0);
  EXPECT_EQ(lastScanCompleted(), nowSeconds());
  EXPECT_EQ(query("SELECT COUNT(*) FROM sources WHERE namespace = 'mail:work' AND config IS NULL"), "1");
  EXPECT_EQ(reports().back(), "1.000 Removed 3 items");
  ASSERT_EQ(mutated.size(), 1U);
  EXPECT_EQ(mutated[0].changedCount, 3);
}

// A source deactivated after the run started and before its first chunk: the row turned inactive
// before anything in memory knew (only the write's own check of the row can refuse the chunk), or
// the namespace left the coordinator's active list (the run's check stops it).
struct Deactivation {
  const char* name;
  std::function<void(MailReconcileTest&)> deactivate;
  bool refusedByTheWrite;
};

void PrintTo(const Deactivation& deactivation, std::ostream* out) { *out << deactivation.name; }

class MailReconcileDeactivationTest : public MailReconcileTest,
                                      public ::testing::WithParamInterface<Deactivation> {};

TEST_P(MailReconcileDeactivationTest, DeletesNothingAndRecordsNoCompletion) {
  addMail();
  storeMessages(3, /*present=*/false);
  progress->onReport = [this](const StartupProgressUpdate& update) {
    if (update.detail == "Preparing…") GetParam().deactivate(*this);
  };
  const Strings lines = reconcile("manual repair");

  EXPECT_EQ(itemCount(), 3);
  EXPECT_EQ(deletedNotices, 0);
  EXPECT_TRUE(mutated.empty());
  EXPECT_EQ(reports(), Strings{"0.000 Preparing…"});
  EXPECT_EQ(lastScanCompleted(), std::nullopt);
  EXPECT_EQ(lastSyncAt(), std::nullopt);
  EXPECT_EQ(hasLineContaining(lines, "operation=mail-reconcile.delete-chunk"), GetParam().refusedByTheWrite)
      << ::testing::PrintToString(lines);
  const std::string span = "MailReconcile." + std::to_string(source.sourceId) + " | Source — manual repair";
  EXPECT_EQ(std::count(traceMarks.begin(), traceMarks.end(), "end " + span), 1);
}

void deactivateRow(MailReconcileTest& t);
void deactivateNamespace(MailReconcileTest& t);

INSTANTIATE_TEST_SUITE_P(Ways, MailReconcileDeactivationTest,
                         ::testing::Values(Deactivation{"RowOnly", deactivateRow, true},
                                           Deactivation{"ActiveList", deactivateNamespace, false}),
                         [](const ::testing::TestParamInfo<Deactivation>& info) {
                           return std::string(info.param.name);
                         });

// What ends a run before it deletes anything, the line it leaves and its trace event.
struct EarlyEnd {
  const char* name;
  std::function<void(MailReconcileTest&)> arrange;
  std::string line;  // none for an error whose text is the database's own
  std::string traceEvent;
};

void PrintTo(const EarlyEnd& cause, std::ostream* out) { *out << cause.name; }

class MailReconcileEarlyEndTest : public MailReconcileTest, public ::testing::WithParamInterface<EarlyEnd> {};

TEST_P(MailReconcileEarlyEndTest, NothingIsDeletedOrRecorded) {
  addMail();
  storeMessages(2, /*present=*/false);
  GetParam().arrange(*this);
  const Strings lines = reconcile("manual repair");
  if (!GetParam().line.empty()) {
    EXPECT_EQ(count(lines, GetParam().line), 1) << ::testing::PrintToString(lines);
  }
  EXPECT_TRUE(traced(GetParam().traceEvent)) << ::testing::PrintToString(traceMarks);
  EXPECT_EQ(lastScanCompleted(), std::nullopt);
  EXPECT_EQ(lastSyncAt(), std::nullopt);
  EXPECT_TRUE(mutated.empty());
  EXPECT_EQ(deletedNotices, 0);
  for (const std::string& report : reports()) {
    EXPECT_NE(report.rfind("1.000", 0), 0U) << report;
  }
}

std::string unreadableLine() {
  return MailReconcileTest::logLine(
      "mail", "⚠️ ",
      std::string("[MailReconcile] Skipping reconcile for ") + kMail + ": Mail data is not readable (" +
          MailPermissionProbeResult::fromErrno(EACCES).logDescription() + ")");
}

void execute(MailReconcileTest& t, const std::string& sql);

INSTANTIATE_TEST_SUITE_P(
    Causes, MailReconcileEarlyEndTest,
    ::testing::Values(
        EarlyEnd{"UnreadableMailData",
                 [](MailReconcileTest& t) { t.probeAnswer = MailPermissionProbeResult::fromErrno(EACCES); },
                 unreadableLine(), std::string("event MailReconcileFailed | mail data unreadable — ") + kMail},
        EarlyEnd{"ItemsThatCannotBeRead",
                 [](MailReconcileTest& t) { execute(t, "ALTER TABLE items RENAME COLUMN word_count TO gone"); }, "",
                 std::string("event MailReconcileFailed | item read failed — ") + kMail},
        EarlyEnd{"RowOfAnotherSet",
                 [](MailReconcileTest& t) { execute(t, "UPDATE sources SET set_id = 'T' WHERE namespace = 'mail:work'"); },
                 MailReconcileTest::logLine(
                     "mail", "❌ ", std::string("[MailReconcile] Source not found for namespace: ") + kMail),
                 std::string("event MailReconcileFailed | missing source — ") + kMail}),
    [](const ::testing::TestParamInfo<EarlyEnd>& info) { return std::string(info.param.name); });

void execute(MailReconcileTest& t, const std::string& sql) { t.exec(sql); }
void deactivateRow(MailReconcileTest& t) {
  (void)t.query("UPDATE sources SET is_active = 0 WHERE namespace = 'mail:work'");
}
void deactivateNamespace(MailReconcileTest& t) { t.leaveActiveList(); }

TEST_F(MailReconcileTest, MessagesTheEnvelopeIndexMarksDeletedOrDraftGoOnceItCanBeRead) {
  // The program's reader answers from this store's index.
  testing_support::MailFixture mail;
  addMail();
  using Message = testing_support::MailFixture::Message;
  const auto storeFor = [&](std::int64_t rowId, bool deleted, bool draft) {
    Message message;
    message.rowId = rowId;
    message.deleted = deleted;
    message.draft = draft;
    const std::string file = mail.add(message).string();
    db.onWriteQueue([&] {
      Item item;
      item.sourceId = source.sourceId;
      item.itemId = "mail:" + std::to_string(rowId) + "@example.com";
      item.displayName = "Message";
      item.title = item.displayName;
      item.content = "content";
      item.modifiedAt = system_clock::time_point(std::chrono::seconds(1700000000));
      item.metadata = Json{{"filepath", file}, {"mailbox", "INBOX"}};
      EXPECT_TRUE(db->items().upsertItem(item).isSuccess());
    });
  };
  storeFor(31, /*deleted=*/true, false);
  storeFor(32, false, /*draft=*/true);
  storeFor(33, false, false);

  // While the index is held locked it cannot say: everything stays.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(mail.envelopeIndexFile().c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  reconcile("startup catch-up");
  EXPECT_EQ(itemCount(), 3);
  ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);

  reconcile("startup catch-up");
  const std::vector<Item> left = db.onReadQueue([&] { return db->items().getAllItems(kMail); });
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].itemId, "mail:33@example.com");
  EXPECT_EQ(deletedNotices, 2);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
