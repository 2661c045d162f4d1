// A folder holding a one-page PDF of 64,000 scattered words, added through the Sources pane's flow
// across the whole program (the headless program, the fake online service). Its text layout takes
// poppler tens of seconds; it froze the window for as long, and a quit was not answered. Now the
// text is read off the main queue, in the PDF reader's own process, which is killed at the page's
// deadline: the main queue answers within 100 ms throughout, the PDF is stored as a scan waiting for
// text recognition and the note beside it with its text; and while another such PDF is read, a quit
// is answered at once and ends the reader's process. One program runs for the whole test program;
// the process ends without destructors.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/composition/AppEnvironment.h"
#include "app/delegate/AppDelegate.h"
#include "platform/HelperProcess.h"
#include "platform/MainQueue.h"
#include "sources/coordinator/SourcesCoordinating.h"
#include "sources/coordinator/SourcesCoordinatorObserver.h"
#include "sources/extraction/PdfTextProcess.h"
#include "support/ChildProcesses.h"
#include "support/FakeOpenRouterServer.h"
#include "support/HeadlessProgram.h"
#include "support/ScatteredWordsPdf.h"
#include "support/SystemRoadReplies.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FakeOpenRouterServer;
using testing_support::HeadlessProgram;
using testing_support::TempDir;

constexpr std::int64_t kWords = 64'000;
constexpr auto kLimit = std::chrono::minutes(3);
constexpr auto kPageDeadline = std::chrono::seconds(3);
constexpr const char* kOCRPending = "[Image - OCR pending]";

// Posts a job to the main queue, waits for it to run, and posts the next at once, keeping the
// longest wait: how long the queue, the window's thread in the desktop program, went without
// answering.
class MainQueueStalls {
 public:
  explicit MainQueueStalls(platform::MainQueue& queue) : queue_(queue) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!stopping_) {
        const auto posted = std::chrono::steady_clock::now();
        bool ran = false;
        queue_.post([this, &ran] {
          std::lock_guard answered(mutex_);
          ran = true;
          ranOrStopping_.notify_all();
        });
        ranOrStopping_.wait(lock, [&] { return ran || stopping_; });
        if (!ran) break;
        longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - posted));
        ++answered_;
      }
    });
  }
  ~MainQueueStalls() { stop(); }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ranOrStopping_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  std::chrono::milliseconds longest() {
    std::lock_guard lock(mutex_);
    return longest_;
  }
  std::int64_t answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }

 private:
  platform::MainQueue& queue_;
  std::mutex mutex_;
  std::condition_variable ranOrStopping_;
  bool stopping_ = false;
  std::chrono::milliseconds longest_{0};
  std::int64_t answered_ = 0;
  std::thread thread_;
};

// Whether an index run began and ended since it was made.
class IndexRuns final : public SourcesCoordinatorObserver {
 public:
  void sourcesCoordinatorDidUpdateActiveNamespaces(const std::vector<std::string>&, bool) override {}
  void sourcesCoordinatorDidUpdateActiveSourceList(const std::vector<std::string>&) override {}
  void sourcesCoordinatorIndexingDidChange(bool isIndexing) override {
    if (isIndexing) began = true;
    if (!isIndexing && began) ended = true;
  }
  // Main queue.
  bool began = false;
  bool ended = false;
};

struct Road {
  TempDir temp;
  fs::path folder = temp.path() / "Hostile";
  fs::path second = temp.path() / "Second";
  FakeOpenRouterServer server;
  std::unique_ptr<HeadlessProgram> program;
  bool launched = false;
  bool added = false;
  bool stored = false;
  std::shared_ptr<IndexRuns> indexRuns = std::make_shared<IndexRuns>();
  bool indexed = false;
  std::chrono::milliseconds longestStall{-1};
  std::int64_t stallsMeasured = 0;
  std::string pdfContent;
  std::string noteContent;
  bool readingWhenQuit = false;
  std::chrono::milliseconds quitAnsweredIn{-1};
  std::chrono::milliseconds readersEndedIn{-1};
  bool readersLeft = true;

  Road() {
    fs::create_directories(folder);
    fs::create_directories(second);
    testing_support::writeScatteredWordsPdf(folder / "scattered.pdf", kWords);
    std::ofstream(folder / "note.md") << "# Harbour\n\nThe lights of the harbour shine at night.\n";
    testing_support::writeScatteredWordsPdf(second / "scattered-again.pdf", kWords);
    testing_support::SystemRoadReplies::install(server);
    // The page's layout takes poppler from under twenty seconds to over a minute, by the machine: a
    // deadline well below the fastest keeps the road the same on every machine.
    PdfTextProcess::shared().setPageDeadlineForTesting(kPageDeadline);
    program = std::make_unique<HeadlessProgram>(HeadlessProgram::Options{server.baseURL()});
    launched = program->launch();
    if (!launched) return;

    program->onMain([&] { program->delegate().environment()->sourcesCoordinator().addObserver(indexRuns); });
    {
      MainQueueStalls stalls(program->mainQueue());
      added = program->addFolder(folder, kLimit);
      if (added) {
        const std::string source = std::to_string(*program->folderSourceId(folder));
        stored = program->waitUntil(
            [&] {
              return program->database().number(
                         "SELECT COUNT(*) FROM items WHERE deleted = 0 AND source_id = " + source) == 2;
            },
            kLimit);
        // The index run the new folder gets reads every file again: the scan that ran on the main
        // queue.
        indexed = program->waitUntil([&] { return indexRuns->ended; }, kLimit);
        pdfContent = text("SELECT content FROM items WHERE metadata_json LIKE '%scattered.pdf%'");
        noteContent = text("SELECT content FROM items WHERE metadata_json LIKE '%note.md%'");
      }
      stalls.stop();
      longestStall = stalls.longest();
      stallsMeasured = stalls.answered();
    }
    if (!stored) return;

    // Another such PDF, read while the program quits.
    std::thread([this] { program->addFolder(second, kLimit); }).detach();
    readingWhenQuit = program->waitUntil(
        [] { return !testing_support::childProcesses(PdfTextProcess::kProgramName).empty(); }, kLimit, 10ms);
    const auto quitting = std::chrono::steady_clock::now();
    program->onMain([&] {
      if (program->delegate().applicationShouldTerminate()) program->delegate().applicationWillTerminate();
    });
    quitAnsweredIn = sinceMilliseconds(quitting);
    // What the program's end does before its quick exit.
    const auto ending = std::chrono::steady_clock::now();
    platform::HelperProcess::endAll();
    readersEndedIn = sinceMilliseconds(ending);
    readersLeft = !testing_support::childProcesses(PdfTextProcess::kProgramName).empty();
  }

  static std::chrono::milliseconds sinceMilliseconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
  }

  std::string text(const std::string& sql) {
    const auto rows = program->database().rows(sql);
    if (rows.empty() || rows[0].empty() || !rows[0][0]) return "<none>";
    return *rows[0][0];
  }
};

Road& road() {
  static Road* const made = new Road;
  return *made;
}

class HostileFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(road().launched);
    ASSERT_TRUE(road().added);
    ASSERT_TRUE(road().stored);
    ASSERT_TRUE(road().indexed);
  }
};

TEST_F(HostileFolderTest, TheMainQueueAnswersWithin100MillisecondsWhileTheFolderIsAdded) {
  RecordProperty("answers", std::to_string(road().stallsMeasured));
  RecordProperty("longestWaitMs", std::to_string(road().longestStall.count()));
  EXPECT_GT(road().stallsMeasured, 100);
  EXPECT_LT(road().longestStall, 100ms);
}

TEST_F(HostileFolderTest, APdfWhoseLayoutRunsPastItsDeadlineIsStoredAsAScanAndTheNoteWithItsText) {
  // As a scan: waiting for text recognition, or already recognised from its drawn page.
  EXPECT_TRUE(road().pdfContent == kOCRPending || road().pdfContent.starts_with("--- Page 1 ---"))
      << road().pdfContent.substr(0, 200);
  EXPECT_NE(road().noteContent.find("The lights of the harbour shine at night."), std::string::npos)
      << road().noteContent;
}

TEST_F(HostileFolderTest, AQuitIsAnsweredWhileAPdfIsReadAndEndsTheReader) {
  EXPECT_TRUE(road().readingWhenQuit);
  EXPECT_LT(road().quitAnsweredIn, 1000ms);
  EXPECT_LT(road().readersEndedIn, 2000ms);
  EXPECT_FALSE(road().readersLeft);
}

}  // namespace
}  // namespace quorvel

// The program it ran is the process's and may still have work in flight: no destructor runs.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  quorvel::testing_support::HeadlessProgram::endProcess(RUN_ALL_TESTS());
}
