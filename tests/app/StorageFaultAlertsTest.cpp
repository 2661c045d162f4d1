// The alerts of the stores under faults, on a real library file whose writes the engine's file
// layer refuses below its folder and on a settings file whose writer fails, all on one manual
// executor with a manual clock.
#include "app/delegate/StorageFaultAlerts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/sources/SetTestSupport.h"
#include "platform/AtomicFile.h"
#include "platform/UserDefaults.h"
#include "support/Eventually.h"
#include "support/HeldAlerts.h"
#include "support/OutsideProgram.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::HeldAlerts;
using testing_support::ManualSetQueues;
using testing_support::TestDatabase;

class StorageFaultAlertsTest : public ::testing::Test, protected ManualSetQueues {
 protected:
  StorageFaultAlertsTest() : db(databaseOptions()), alerts({&main, &clock, &held}) {
    db.onWriteQueue([&] {
      db->executeSQLThrowing("INSERT INTO sources(id, type, namespace) VALUES (1, 'folder', 'ns')",
                             "test.setup");
    });
  }

  // A write the stores make, failing or not.
  void write() {
    db.onWriteQueue([&] { db->executeSQL("UPDATE sources SET display_name = 'x' WHERE id = 1"); });
    manual.runUntilIdle();
  }
  // The library's disk refuses writes, then takes them again once the engine's probe finds it so.
  void refuseThenRecover(StorageFault fault) {
    db->failWritesBelowForTesting(db.folder(), fault);
    write();
    db->stopFailingWritesForTesting();
    clock.advance(LibraryStorageHealth::kLongestProbeDelay);
    ASSERT_FALSE(db->storageHealth().fault().has_value());
  }

  TestDatabase db;
  HeldAlerts held;
  StorageFaultAlerts alerts;
};

TEST_F(StorageFaultAlertsTest,
       ALibraryDiskThatRefusesWritesIsToldOnceInWordsAndAgainOnlyAfterTheQuietPeriod) {
  alerts.watchLibrary(db.db());
  db->failWritesBelowForTesting(db.folder(), StorageFault::diskFull);
  write();
  write();
  ASSERT_EQ(held.shown.size(), 1u);
  EXPECT_EQ(held.shown[0].style, Alert::Style::critical);
  EXPECT_EQ(held.shown[0].title, "tessaro cannot write to your library");
  EXPECT_EQ(held.shown[0].message.rfind("The disk that holds your library is full", 0), 0u);
  EXPECT_EQ(held.shown[0].buttons, (std::vector<std::string>{"OK"}));
  db->stopFailingWritesForTesting();
  clock.advance(LibraryStorageHealth::kLongestProbeDelay);
  // The alert may still be up: that the disk takes writes again is said as well.
  ASSERT_EQ(held.shown.size(), 2u);
  EXPECT_EQ(held.shown[1].style, Alert::Style::informational);
  EXPECT_EQ(held.shown[1].title, "tessaro can write to your library again");
  EXPECT_EQ(held.shown[1].message, StorageFaultAlerts::kLibraryRecoveredMessage);

  // The disk refuses again soon after: the user already knows, and is not told of its end either.
  refuseThenRecover(StorageFault::diskFull);
  EXPECT_EQ(held.shown.size(), 2u);
  clock.advance(StorageFaultAlerts::kLibraryQuietPeriod);
  refuseThenRecover(StorageFault::ioError);
  ASSERT_EQ(held.shown.size(), 4u);
  EXPECT_EQ(held.shown[2].message, StorageFaultAlerts::kIOErrorMessage);
  EXPECT_EQ(held.shown[3].title, "tessaro can write to your library again");
  // A library that refuses writes for its folder, file or file system is told as read-only, not
  // as a disk to check.
  clock.advance(StorageFaultAlerts::kLibraryQuietPeriod);
  refuseThenRecover(StorageFault::readOnly);
  ASSERT_EQ(held.shown.size(), 6u);
  EXPECT_EQ(
      held.shown[4].message,
      "Your library is read-only: its folder, its files or the disk that holds them no longer take "
      "writes. tessaro has stopped storing and processing, and goes on by itself once it can write "
      "there again; nothing it stored is lost. Make the library's folder and its files writable again.");
  EXPECT_EQ(held.shown[5].title, "tessaro can write to your library again");
}

// A flush the disk failed once, while the writes themselves went through: the alert that storing
// stopped is followed by the one that it goes on, at the next probe.
TEST_F(StorageFaultAlertsTest, AFlushThatFailedOnceIsFollowedByCanWriteAgain) {
  alerts.watchLibrary(db.db());
  write();
  db->failSyncsBelowForTesting(db.folder(), 1);
  db.onWriteQueue([&] { db->executeSQL("PRAGMA wal_checkpoint(TRUNCATE)"); });
  manual.runUntilIdle();
  write();
  clock.advance(LibraryStorageHealth::kFirstProbeDelay);
  ASSERT_EQ(held.shown.size(), 2u);
  EXPECT_EQ(held.shown[0].message, StorageFaultAlerts::kIOErrorMessage);
  EXPECT_EQ(held.shown[1].title, "tessaro can write to your library again");
}

// A disk that fails every flush while the writes themselves go through: the alert says what the
// program does then, which is to go on storing what the disk takes (a star, a note), kept in the log
// that the failing flushes keep from being folded in, while processing waits; never that storing
// stopped.
TEST_F(StorageFaultAlertsTest, AnIOErrorOfTheDiskIsToldAsWhatTheProgramDoesMeanwhile) {
  alerts.watchLibrary(db.db());
  db->failSyncsBelowForTesting(db.folder(), 1'000'000);
  write();
  db.onWriteQueue([&] { db->executeSQL("PRAGMA wal_checkpoint(TRUNCATE)"); });
  manual.runUntilIdle();
  ASSERT_EQ(db->storageHealth().fault(), StorageFault::ioError);
  ASSERT_EQ(held.shown.size(), 1u);
  EXPECT_EQ(
      held.shown[0].message,
      "The disk that holds your library reported an error while tessaro wrote to it. What the disk still "
      "takes is stored, and kept in the library's log beside it until the error ends; processing waits "
      "meanwhile. tessaro goes on by itself once the disk takes writes again. Check that disk.");
  for (int note = 0; note < 150; ++note) {
    EXPECT_NO_THROW(db.onWriteQueue([&] {
      db->executeSQLThrowing("INSERT INTO items(source_id, item_id, display_name, is_starred) VALUES (1, 'n" +
                                 std::to_string(note) + "', 'N', 1)",
                             "test.note");
    }));
  }
  EXPECT_EQ(testing_support::queryText(db.file(), "SELECT count(*) FROM items WHERE is_starred = 1"), "150");
  EXPECT_GT(std::filesystem::file_size(db.file().string() + "-wal"), 0u);
  db->failSyncsBelowForTesting(db.folder(), 0);
}

// A library file replaced under the program is told once in a critical alert whose answer ends the
// program (the delegate's presentAndQuit); a lost lock is the delegate's own to tell.
TEST_F(StorageFaultAlertsTest, AReplacedLibraryFileIsToldOnceWithTheProgramsEnd) {
  std::vector<Alert> quitting;
  StorageFaultAlerts ending({&main, &clock, &held, [&](const Alert& alert) { quitting.push_back(alert); }});
  ending.watchLibrary(db.db());
  db->storageHealth().noteRefusedWrite(StorageFault::lockLost);
  manual.runUntilIdle();
  EXPECT_TRUE(quitting.empty());
  EXPECT_TRUE(held.shown.empty());

  TestDatabase replaced(databaseOptions());
  StorageFaultAlerts told({&main, &clock, &held, [&](const Alert& alert) { quitting.push_back(alert); }});
  told.watchLibrary(replaced.db());
  replaced->storageHealth().noteRefusedWrite(StorageFault::replaced);
  replaced->storageHealth().noteRefusedWrite(StorageFault::replaced);
  manual.runUntilIdle();
  EXPECT_TRUE(held.shown.empty());
  ASSERT_EQ(quitting.size(), 1u);
  EXPECT_EQ(quitting[0].style, Alert::Style::critical);
  EXPECT_EQ(quitting[0].title, "Your library's file was replaced");
  EXPECT_EQ(quitting[0].buttons, (std::vector<std::string>{"Quit"}));
  EXPECT_EQ(quitting[0].message,
            "The file of your library \"" + replaced.file().string() +
                "\" was replaced by another file, or removed, while tessaro had it open. So that neither the "
                "file it had open nor the one now in its place is damaged, tessaro stopped writing to both: "
                "what you do now is not stored. Start tessaro again to open the library now in that place.");
}

// Another program's doing to the library's files, told in words that name the file and what came of
// it: the log's index removed (what the log held was folded into the library first, so nothing is
// lost), and a copy written over the library's file.
TEST_F(StorageFaultAlertsTest, AChangeOfTheLibrarysFilesIsToldNamingTheFile) {
  for (const bool logIndexRemoved : {true, false}) {
    SCOPED_TRACE(logIndexRemoved ? "rm sources.db-shm" : "cp copy.db sources.db");
    TestDatabase library(databaseOptions());
    const std::string file = library.file().string();
    const std::string copy = (library.dir().path() / "copy.db").string();
    library.onWriteQueue([&] { library->executeSQLThrowing("VACUUM INTO '" + copy + "'", "test.copy"); });
    std::vector<Alert> quitting;
    StorageFaultAlerts told({&main, &clock, &held, [&](const Alert& alert) { quitting.push_back(alert); }});
    told.watchLibrary(library.db());
    ASSERT_EQ(
        testing_support::runOutsideProgram(logIndexRemoved ? std::vector<std::string>{"rm", file + "-shm"}
                                                           : std::vector<std::string>{"cp", copy, file}),
        0);
    ASSERT_TRUE(testing_support::eventually([&] {
      manual.runUntilIdle();
      return !quitting.empty();
    }));
    EXPECT_EQ(quitting[0].style, Alert::Style::critical);
    EXPECT_EQ(quitting[0].buttons, (std::vector<std::string>{"Quit"}));
    if (logIndexRemoved) {
      EXPECT_EQ(quitting[0].title, "A file of your library was removed");
      EXPECT_EQ(
          quitting[0].message,
          "The file \"" + file +
              "-shm\", which belongs to your library, was removed or replaced by another file while tessaro "
              "had the library open. tessaro first wrote everything it had stored into the library's own "
              "file, so nothing is lost, then stopped writing to it: what you do now is not stored. Start "
              "tessaro again to go on with your library.");
    } else {
      EXPECT_EQ(quitting[0].title, "Your library's file was replaced");
      EXPECT_EQ(
          quitting[0].message,
          "The file of your library \"" + file +
              "\" was written by another program while tessaro had it open (a copy put over it, say). So "
              "that the file as that program left it is not damaged, tessaro stopped writing to it, and "
              "nothing tessaro kept beside it will be applied to it: what you do now is not stored. Start "
              "tessaro again to open the library as it is now in that place.");
    }
  }
}

TEST_F(StorageFaultAlertsTest, WorkThatWaitsForRoomOnTheLibrarysDiskIsToldWithTheRoomItNeeds) {
  alerts.watchLibrary(db.db());
  db->storageHealth().noteRoomShortage({"Rebuilding the search index", 250 * 1024 * 1024, 40 * 1024 * 1024});
  manual.runUntilIdle();
  ASSERT_EQ(held.shown.size(), 1u);
  EXPECT_EQ(held.shown[0].title, "tessaro needs more room on your library's disk");
  EXPECT_EQ(held.shown[0].message,
            "Rebuilding the search index needs about 250 MB free on the disk that holds your library, which "
            "has 40 MB free. It waits, and starts by itself once there is room; meanwhile search goes on "
            "with the index it has. Free some space on that disk.");
}

TEST_F(StorageFaultAlertsTest, SettingsThatCannotBeSavedAreToldOncePerSpellOfFailures) {
  platform::UserDefaults settings(db.dir().path() / "prefs" / "settings.json", clock, manual.executor());
  bool refusing = true;
  settings.setFileWriterForTesting([&](const std::filesystem::path& file, const std::string& text) {
    if (refusing) throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "write");
    std::filesystem::create_directories(file.parent_path());
    platform::writeFileAtomically(file, text);
  });
  // Made after the store, so that it ends first: the store outlives what watches it.
  StorageFaultAlerts settingsAlerts({&main, &clock, &held});
  settingsAlerts.watchSettings(settings);

  settings.setBool("showTips", false);
  clock.advance(platform::UserDefaults::kWriteDelay + 1s + 2s);
  ASSERT_EQ(held.shown.size(), 1u);
  EXPECT_EQ(held.shown[0].title, "tessaro cannot save its settings");
  EXPECT_EQ(held.shown[0].message,
            StorageFaultAlerts::settingsMessage(settings.filePath().string(), "No space left on device"));
  EXPECT_EQ(held.shown[0].message,
            "Your settings could not be written to \"" + settings.filePath().string() +
                "\": No space left on device. The changes you make apply while tessaro runs; it keeps trying "
                "and writes them as soon as it can.");

  refusing = false;
  clock.advance(4s);
  EXPECT_FALSE(platform::UserDefaults(settings.filePath()).boolean("showTips"));
  EXPECT_TRUE(platform::UserDefaults(settings.filePath()).contains("showTips"));
  refusing = true;
  settings.setBool("showTips", true);
  clock.advance(platform::UserDefaults::kWriteDelay);
  EXPECT_EQ(held.shown.size(), 2u) << "a new spell of failures is told again";
  refusing = false;
  clock.advance(1s);
}

// A restore told not complete because its settings could not be written: once they are written
// again, the restore's part (which drops the settings it kept) says whether they were its, and the
// restore is then told complete, once. Settings written again with no restore waiting tell nothing.
TEST_F(StorageFaultAlertsTest, ARestoreWhoseSettingsAreWrittenAgainIsToldComplete) {
  for (const bool restoreWaited : {true, false}) {
    SCOPED_TRACE(restoreWaited ? "a restore's settings waited" : "no restore waited");
    held.shown.clear();
    platform::UserDefaults settings(db.dir().path() / "prefs" / "settings.json", clock, manual.executor());
    bool refusing = true;
    settings.setFileWriterForTesting([&](const std::filesystem::path& file, const std::string& text) {
      if (refusing) throw std::system_error(std::make_error_code(std::errc::permission_denied), "write");
      std::filesystem::create_directories(file.parent_path());
      platform::writeFileAtomically(file, text);
    });
    int asked = 0;
    bool waiting = restoreWaited;
    StorageFaultAlerts settingsAlerts({&main, &clock, &held, nullptr, [&] {
                                         ++asked;
                                         return std::exchange(waiting, false);
                                       }});
    settingsAlerts.watchSettings(settings);
    settings.setString("custom", "the backup's");
    clock.advance(platform::UserDefaults::kWriteDelay + 1s);
    ASSERT_EQ(held.shown.size(), 1u);
    EXPECT_EQ(asked, 0);

    refusing = false;
    clock.advance(4s);
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(held.shown.size(), restoreWaited ? 2u : 1u);
    if (restoreWaited) {
      EXPECT_EQ(held.shown[1].style, Alert::Style::informational);
      EXPECT_EQ(held.shown[1].title, "Restore complete");
      EXPECT_EQ(held.shown[1].message,
                "The settings of the backup you restored are written now: the restore is complete.");
    }
    // Later writes that never failed ask nothing.
    settings.setString("custom", "later");
    clock.advance(platform::UserDefaults::kWriteDelay);
    EXPECT_EQ(asked, 1);
  }
}

// A settings file nested a hundred thousand levels deep crashed the program at every start; now it is
// set aside like any broken file, and the user hears that the defaults stand in for it.
TEST_F(StorageFaultAlertsTest, ASettingsFileThatCannotBeReadIsToldOnceWithWhereItWasKept) {
  const std::filesystem::path file = db.dir().path() / "prefs" / "settings.json";
  std::filesystem::create_directories(file.parent_path());
  platform::writeFileAtomically(file,
                                "{\"a\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}");
  platform::UserDefaults settings(file, clock, manual.executor());
  StorageFaultAlerts settingsAlerts({&main, &clock, &held});
  settingsAlerts.watchSettings(settings);
  ASSERT_EQ(held.shown.size(), 1u);
  EXPECT_EQ(held.shown[0].style, Alert::Style::warning);
  EXPECT_EQ(held.shown[0].title, "tessaro could not read its settings");
  EXPECT_EQ(held.shown[0].message, "Your settings file \"" + file.string() +
                                       "\" could not be read, so tessaro started with its default settings. "
                                       "The file was kept as \"" +
                                       file.string() + ".unreadable\".");
  EXPECT_FALSE(settings.contains("a"));

  // A store that read its file says nothing.
  settings.setBool("showTips", true);
  settings.synchronize();
  platform::UserDefaults readable(file, clock, manual.executor());
  StorageFaultAlerts quiet({&main, &clock, &held});
  quiet.watchSettings(readable);
  EXPECT_EQ(held.shown.size(), 1u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
