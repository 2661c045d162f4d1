// Files that cannot be read now, end to end: the coordinator in manual mode over a real database
// file and a folder of real files whose reads a stand-in for read(2) fails with EIO below one
// folder, as a failing disk does; the first index, watcher batches and the reads again later on
// the manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/WholeFile.h"
#include "sources/SourceChange.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/extraction/MinimalPdf.h"
#include "sources/watchers/WatcherBatchTestSupport.h"
#include "support/FailingFileReads.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Source = testing_support::RegisteredSource;
using Retries = std::map<std::pair<std::string, std::string>, std::int64_t>;

constexpr std::string_view kPaperText = "A paper with enough words on its only page to count as text.";

using testing_support::writeText;

class UnreadableFilesTest : public testing_support::CoordinatorWatcherWorld {
 protected:
  UnreadableFilesTest() {
    batchExecutor = manual.executor();
    fs::create_directories(locked());
    makeCoordinator(Mode::manual,
                    [this](SourcesCoordinator::Options& o) { o.readSourceFile = reads.reader(); });
    source = testing_support::registerActiveSource(db, registry, "folder", folder().string(), "S", "Docs");
    activate({ns()});
  }

  fs::path folder() const { return files / "Docs"; }
  fs::path locked() const { return folder() / "locked"; }
  const std::string& ns() const { return source.identity.sourceNamespace; }

  // Runs the queues, and the clock through the pauses between reading attempts (150 ms each), until
  // the condition holds. Every part runs on the manual executor, so the time it takes is the same
  // on every run: two pauses for each file whose three attempts fail.
  void settleUntil(const std::function<bool()>& done, std::string_view what) {
    for (int step = 0; step < 400; ++step) {
      manual.runUntilIdle();
      if (done()) return;
      clock.advance(150ms);
    }
    ADD_FAILURE() << what << " did not finish";
    std::abort();
  }
  Retries retries() const { return coordinator->unreadableFiles().waiting(); }
  Retries retriesOf(const std::vector<fs::path>& paths, std::int64_t failures) const {
    Retries expected;
    for (const fs::path& path : paths) expected[{ns(), path.string()}] = failures;
    return expected;
  }

  Strings process(std::vector<SourceChange> changes) {
    captureOutput();
    StepOutcome<bool> outcome;
    startOnMain(
        [](SourcesCoordinator& c, std::vector<SourceChange> batch, std::string ns) -> asio::awaitable<bool> {
          co_await c.processFileChanges(std::move(batch), std::move(ns), std::nullopt);
          co_return true;
        }(*coordinator, std::move(changes), ns()),
        outcome);
    settleUntil([&outcome] { return outcome.finished; }, "the batch");
    (void)outcome.take();
    return output();
  }
  static SourceChange change(SourceChangeType type, const fs::path& path) {
    return SourceChange{std::move(type), path.string(), {}, std::nullopt};
  }

  std::string query(const std::string& sql) { return testing_support::queryText(db.file(), sql); }
  std::string contentOf(const fs::path& path) {
    return query("SELECT content FROM items WHERE json_extract(metadata_json, '$.filepath') = '" +
                 path.string() + "'");
  }

  testing_support::FailingFileReads reads{files / "Docs" / "locked"};
  Source source;
};

TEST(UnreadableFileRetryDelay, ThirtySecondsDoubledAfterEachFailureAtMostHalfAnHour) {
  const std::vector<std::pair<std::int64_t, std::chrono::seconds>> rows = {
      {1, 30s}, {2, 60s}, {3, 120s}, {6, 960s}, {7, 1800s}, {8, 1800s}, {1000, 1800s}};
  for (const auto& [failures, delay] : rows) {
    EXPECT_EQ(UnreadableFileRetries::retryDelay(failures), delay) << failures;
  }
}

TEST_F(UnreadableFilesTest, FilesTheFirstIndexCouldNotReadComeInWithTheirTextOnceTheyRead) {
  const fs::path text = locked() / "plain.txt";
  const fs::path note = locked() / "note.md";
  const fs::path paper = locked() / "paper.pdf";
  writeText(text, "plain words");
  writeText(note, "# A note");
  testing_support::writeMinimalPdf(paper, {std::string(kPaperText)});
  writeText(folder() / "open.txt", "open words");

  StepOutcome<IndexSessionPreparationResult> indexed;
  captureOutput();
  startOnMain(coordinator->prepareIndexSession(ns()), indexed);
  settleUntil([&indexed] { return indexed.finished; }, "the first index");
  const Strings lines = output();
  ASSERT_EQ(indexed.take().kind, IndexSessionPreparationResult::Kind::prepared);

  // Only the readable file has an item; the others wait, with no placeholder stored for them.
  EXPECT_EQ(query("SELECT group_concat(content, '|') FROM items"), "open words");
  EXPECT_EQ(retries(), retriesOf({text, note, paper}, 1));
  EXPECT_EQ(
      count(lines, warning("fileWatcher", "Could not read " + paper.string() + "; reading it again in 30 s")),
      1);

  // Still failing after 30 s: the next read waits twice as long. The three reads again fail side by
  // side, through their two pauses.
  clock.advance(29s);
  manual.runUntilIdle();
  EXPECT_EQ(retries(), retriesOf({text, note, paper}, 1)) << "not before its time";
  clock.advance(1s);
  settleUntil([&] { return retries() == retriesOf({text, note, paper}, 2); }, "the first reads again");
  EXPECT_EQ(query("SELECT count(*) FROM items"), "1");

  reads.failing->store(false);
  clock.advance(59s);
  manual.runUntilIdle();
  EXPECT_EQ(query("SELECT count(*) FROM items"), "1") << "not before its time";
  clock.advance(1s);
  settleUntil([&] { return retries().empty(); }, "the second reads again");
  EXPECT_EQ(contentOf(text), "plain words");
  EXPECT_EQ(contentOf(note), "# A note");
  EXPECT_EQ(contentOf(paper), kPaperText);
  EXPECT_EQ(query("SELECT count(*) FROM items WHERE content LIKE '[PDF%'"), "0");
}

TEST_F(UnreadableFilesTest, AStoredFileThatCannotBeReadKeepsItsItemUntilItReadsAgain) {
  const fs::path paper = locked() / "paper.pdf";
  testing_support::writeMinimalPdf(paper, {std::string(kPaperText)});
  reads.failing->store(false);
  process({change(SourceChangeType::added(), paper)});
  ASSERT_EQ(contentOf(paper), kPaperText);
  const std::string row = query("SELECT id FROM items");

  // Edited while its reads fail: the item keeps its text, and is neither summarised nor replaced.
  reads.failing->store(true);
  testing_support::writeMinimalPdf(paper, {"The edited paper, with its words on its only page as text."});
  pipeline.calls.clear();
  const Strings lines = process({change(SourceChangeType::modified(), paper)});
  EXPECT_EQ(contentOf(paper), kPaperText);
  EXPECT_TRUE(pipeline.calls.empty());
  EXPECT_EQ(retries(), retriesOf({paper}, 1));
  EXPECT_EQ(count(lines, info("fileWatcher", "[WatcherPipeline] namespace=" + ns() +
                                                 " sourceType=folder extraction={read_failed=1} "
                                                 "materialization={noop=1}")),
            1);

  reads.failing->store(false);
  clock.advance(30s);
  settleUntil([&] { return retries().empty(); }, "the read again");
  EXPECT_EQ(contentOf(paper), "The edited paper, with its words on its only page as text.");
  EXPECT_EQ(query("SELECT id FROM items"), row) << "the same item, with the new text";
}

TEST_F(UnreadableFilesTest, AFileThatGoesOrAFileThatReadsEndsItsRetries) {
  const fs::path gone = locked() / "gone.txt";
  const fs::path read = locked() / "read.txt";
  writeText(gone, "soon gone");
  writeText(read, "read at last");
  process({change(SourceChangeType::added(), gone), change(SourceChangeType::added(), read)});
  ASSERT_EQ(retries(), retriesOf({gone, read}, 1));

  fs::remove(gone);
  process({change(SourceChangeType::deleted(), gone)});
  reads.failing->store(false);
  process({change(SourceChangeType::modified(), read)});

  EXPECT_TRUE(retries().empty());
  EXPECT_EQ(contentOf(read), "read at last");
  // Nothing is left to wake.
  clock.advance(1h);
  manual.runUntilIdle();
  EXPECT_EQ(query("SELECT count(*) FROM items"), "1");
}

TEST_F(UnreadableFilesTest, TheRetriesOfASourceNoLongerActiveEndWithoutARead) {
  const fs::path text = locked() / "plain.txt";
  writeText(text, "plain words");
  process({change(SourceChangeType::added(), text)});
  ASSERT_EQ(retries(), retriesOf({text}, 1));

  activate({});
  reads.failing->store(false);
  clock.advance(30s);
  manual.runUntilIdle();

  EXPECT_TRUE(retries().empty());
  EXPECT_EQ(query("SELECT count(*) FROM items"), "0");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
