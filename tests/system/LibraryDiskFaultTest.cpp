// The library's disk refusing writes for a while in the middle of a user's first job, across the
// whole program (the headless program, the fake online service): a folder of 1,000 notes is added,
// and the engine's file layer refuses every write below the library's folder as a full disk does,
// once as soon as its first notes are stored, and again while stages are in flight (the
// service's replies held until the disk is full). Each time the disk takes writes again once the
// user has been told. Without a restart every file is then stored and every item processed,
// nothing is left in progress, and the user was told once. One program runs for the whole test
// program; the process ends without destructors.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/delegate/StorageFaultAlerts.h"
#include "database/LibraryStorageHealth.h"
#include "database/SourcesDatabase.h"
#include "support/FakeOpenRouterServer.h"
#include "support/HeadlessProgram.h"
#include "support/SystemRoadReplies.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FakeOpenRouterServer;
using testing_support::HeadlessProgram;
using testing_support::TempDir;

constexpr std::int64_t kNotes = 1000;
// The watched files changed while the disk refuses writes: edited, then deleted.
constexpr std::int64_t kEdited = 30;
constexpr std::int64_t kDeleted = 10;
constexpr auto kLimit = std::chrono::minutes(5);

// Holds the service's replies while closed, so that stages stay in flight.
class ReplyGate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      closed_ = false;
    }
    opened_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return !closed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool closed_ = false;
};

struct Road {
  TempDir temp;
  fs::path folder = temp.path() / "Notes";
  ReplyGate gate;
  FakeOpenRouterServer server;
  std::unique_ptr<HeadlessProgram> program;
  std::string source;
  bool launched = false;
  bool added = false;
  bool toldWhileStoring = false;
  std::int64_t storedWhenFull = 0;
  std::int64_t storedWhileFull = 0;
  bool allStored = false;
  std::int64_t storedOnceWritable = 0;
  std::int64_t inFlightWhenFullAgain = 0;
  bool faultWhileProcessing = false;
  bool settled = false;
  std::int64_t leftInProgress = -1;
  bool refusedWatchedChanges = false;
  std::int64_t editedWhileFull = -1;
  std::int64_t editsApplied = 0;
  std::int64_t deletionsApplied = 0;
  double secondsToApplyChanges = 0;
  std::string integrity;

  Road() {
    for (std::int64_t i = 0; i < kNotes; ++i) {
      const fs::path file = noteFile(i);
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "# Note " << i << "\n\nWhat the trip was like on day " << i % 30
                          << ", in a few sentences that a summary, a title and tags can be made of.\n";
    }
    testing_support::SystemRoadReplies::install(server);
    server.setRequestObserver([this](const testing_support::FakeRequest&) { gate.pass(); });
    program = std::make_unique<HeadlessProgram>(HeadlessProgram::Options{server.baseURL()});
    launched = program->launch();
    if (!launched) return;
    added = program->addFolder(folder);
    if (!added) return;
    source = std::to_string(*program->folderSourceId(folder));
    SourcesDatabase& database = SourcesDatabase::shared();
    LibraryStorageHealth& health = database.storageHealth();
    const fs::path library = program->databaseFile().parent_path();

    // While the files are stored: the disk refuses the index run's next write, and takes writes
    // again once the user has been told.
    if (!program->waitUntil([&] { return number(items()) > 0; }, kLimit, 1ms)) return;
    database.failWritesBelowForTesting(library, StorageFault::diskFull);
    if (!program->waitUntil([&] { return health.fault().has_value(); }, kLimit)) return;
    storedWhenFull = number(items());
    toldWhileStoring = program->waitUntil([&] { return alertsTold() == 1; }, kLimit);
    storedWhileFull = number(items()) - storedWhenFull;
    gate.close();
    database.stopFailingWritesForTesting();
    allStored = waitFor(items(), kNotes);
    storedOnceWritable = number(items());
    if (!allStored) return;

    // While stages are in flight: their results come once the disk refuses them.
    if (!waitFor(ofSource("processing_state IN (1, 3, 5, 7)"), 1)) return;
    if (!program->waitUntil([&] { return !health.fault().has_value(); }, kLimit)) return;
    database.failWritesBelowForTesting(library, StorageFault::diskFull);
    inFlightWhenFullAgain = number(ofSource("processing_state IN (1, 3, 5, 7)"));
    gate.open();
    faultWhileProcessing = program->waitUntil([&] { return health.fault().has_value(); }, kLimit);
    database.stopFailingWritesForTesting();
    settled = program->waitUntilSettled(std::stoll(source), kNotes, kLimit);
    leftInProgress = number(ofSource("processing_state IN (1, 3, 5, 7)"));

    // While watched files change: the disk refuses the watcher's writes of edits and deletions, then
    // takes writes again; each change is applied without a restart.
    if (!program->waitUntil([&] { return !health.fault().has_value(); }, kLimit)) return;
    database.failWritesBelowForTesting(library, StorageFault::diskFull);
    for (std::int64_t i = 0; i < kEdited; ++i) {
      std::ofstream(noteFile(i), std::ios::trunc)
          << "# Note " << i << "\n\nEdited while the disk was full.\n";
    }
    for (std::int64_t i = kEdited; i < kEdited + kDeleted; ++i) fs::remove(noteFile(i));
    refusedWatchedChanges = program->waitUntil([&] { return health.fault().has_value(); }, kLimit);
    editedWhileFull = number(ofSource("content LIKE '%Edited while the disk was full.%'"));
    database.stopFailingWritesForTesting();
    const auto returned = std::chrono::steady_clock::now();
    program->waitUntil(
        [&] {
          return number(ofSource("content LIKE '%Edited while the disk was full.%'")) >= kEdited &&
                 number(items()) <= kNotes - kDeleted;
        },
        kLimit, 50ms);
    secondsToApplyChanges =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - returned).count();
    editsApplied = number(ofSource("content LIKE '%Edited while the disk was full.%'"));
    deletionsApplied = kNotes - number(items());
    std::printf(
        "[figures] after the space returned: %lld of %lld edits and %lld of %lld deletions applied in %.1f "
        "s\n",
        static_cast<long long>(editsApplied), static_cast<long long>(kEdited),
        static_cast<long long>(deletionsApplied), static_cast<long long>(kDeleted), secondsToApplyChanges);
    const std::vector<testing_support::ProgramDatabaseReader::Row> rows =
        program->database().rows("PRAGMA integrity_check");
    integrity = rows.empty() ? "" : rows[0][0].value_or("");
  }

  fs::path noteFile(std::int64_t i) const {
    return folder / ("part-" + std::to_string(i % 10)) / ("note-" + std::to_string(i) + ".md");
  }

  std::string ofSource(const std::string& condition) const {
    return "SELECT COUNT(*) FROM items WHERE deleted = 0 AND source_id = " + source + " AND " + condition;
  }
  std::string items() const { return ofSource("1"); }
  std::int64_t number(const std::string& sql) { return program->database().number(sql); }
  bool waitFor(const std::string& count, std::int64_t atLeast) {
    return program->waitUntil([&] { return number(count) >= atLeast; }, kLimit, 5ms);
  }
  std::vector<Alert> told() {
    std::vector<Alert> found;
    for (const Alert& alert : program->alerts().alerts()) {
      if (alert.title == StorageFaultAlerts::kLibraryTitle) found.push_back(alert);
    }
    return found;
  }
  std::size_t alertsTold() { return told().size(); }
};

Road& road() {
  static Road* const made = new Road();
  return *made;
}

class LibraryDiskFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(road().launched) << "the program did not launch";
    ASSERT_TRUE(road().added) << "the folder was not added";
  }
};

TEST_F(LibraryDiskFaultTest, EveryFileIsStoredOnceTheDiskTakesWritesAgainWithoutARestart) {
  EXPECT_TRUE(road().toldWhileStoring);
  EXPECT_LT(road().storedWhenFull, kNotes);
  EXPECT_EQ(road().storedWhileFull, 0);
  EXPECT_TRUE(road().allStored);
  EXPECT_EQ(road().storedOnceWritable, kNotes);
}

TEST_F(LibraryDiskFaultTest, EveryItemIsProcessedAndNoneIsLeftInProgress) {
  EXPECT_GT(road().inFlightWhenFullAgain, 0) << "the second fault met no stage in flight";
  EXPECT_TRUE(road().faultWhileProcessing);
  EXPECT_TRUE(road().settled);
  EXPECT_EQ(road().leftInProgress, 0);
  EXPECT_EQ(road().integrity, "ok");
}

TEST_F(LibraryDiskFaultTest, WatchedEditsAndDeletionsTheDiskRefusedAreAppliedOnceItTakesWritesAgain) {
  EXPECT_TRUE(road().refusedWatchedChanges);
  EXPECT_EQ(road().editedWhileFull, 0);
  EXPECT_EQ(road().editsApplied, kEdited);
  EXPECT_EQ(road().deletionsApplied, kDeleted);
}

TEST_F(LibraryDiskFaultTest, TheUserIsToldOnceInWords) {
  const std::vector<Alert> told = road().told();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].message, StorageFaultAlerts::kDiskFullMessage);
}

}  // namespace
}  // namespace quorvel

// The program it ran is the process's and may still have work in flight: no destructor runs.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  quorvel::testing_support::HeadlessProgram::endProcess(RUN_ALL_TESTS());
}
