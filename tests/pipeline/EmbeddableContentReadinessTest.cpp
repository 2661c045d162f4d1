// The readiness of an item's content before its embeddings, through the program's stage work over a
// real library file: the counted waits of videos, images and pages with their delays, the hand-off
// to no-content finalisation, the shared file-read slots and the generations read around a file
// read, a saved page through the real extractor, a drawn image through the real recogniser, the
// overrides for the failure paths, and the OCR counts published to the processing queue manager.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/items/ItemStore.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineTask.h"
#include "pipeline/ProductionStageWorkTestSupport.h"
#include "pipeline/StageExecutionTestSupport.h"
#include "sources/extraction/DrawnFixtures.h"
#include "sources/extraction/HtmlParserProcess.h"
#include "sources/extraction/MinimalPdf.h"
#include "sources/extraction/PdfTextProcess.h"
#include "support/ChildProcesses.h"
#include "support/PrintedLines.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::anyLineContains;
using testing_support::PipelineItemSeed;
using testing_support::ProductionStageWorkWorld;
using Kind = EmbeddingReadiness::Kind;
using State = PipelineProcessingState;

// The SQL in this fixture and in the tests writes this id out as 5, so the two must be changed
// together.
constexpr std::int64_t kItem = 5;
// Must equal the 3 in the inserted source row below, and the sourceId=3 that the log test looks
// for.
constexpr std::int64_t kScansSource = 3;
// The third number is the one that bounds the file reads running at once, here a single one.
constexpr LaneLimits kLimits{8, 2, 1};
// This and the page placeholder must match the pipeline's texts exactly. With one letter changed
// the item would count as ordinary text and be ready at once.
constexpr const char* kOCRPending = "[Image - OCR pending]";
constexpr const char* kPagePending = "[HTML - Extraction pending]";

// Converts to floating seconds, so a fraction in a delay would show up in a comparison instead of
// being cut off.
double seconds(const EmbeddingReadiness& readiness) {
  return std::chrono::duration<double>(readiness.delay).count();
}

// The world is a base class, so its database and registry exist before the constructor body uses
// them. Tests store a seed, set an override if real recognition or extraction is not wanted, call
// readiness(), and then read the row back by SQL to see what was written.
class EmbeddableContentReadinessTest : public ::testing::Test, protected ProductionStageWorkWorld {
 protected:
  // The source row and the registered identity carry the same id, namespace and set. The token is
  // kept for the whole test, so a test that invalidates the source leaves readiness() working with
  // a stale one.
  EmbeddableContentReadinessTest() {
    exec(
        "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
        "(3, 'folder', 'folder:scans', 'work', 'Scans', 1, 0);");
    scansToken =
        registry
            .registerIdentity(SourceIdentity(kScansSource, "folder:scans",
                                             SourceLifecycleOwnership::set(kSetId), "folder", true, false))
            ->pipeline;
  }

  // The default state is embedding in progress, stored as 1, because readiness is asked for items
  // already taken up for embedding. Tests that count waiting images pass pending instead.
  PipelineItemSeed scan(std::string content, nlohmann::json metadata,
                        State state = State::embeddingInProgress) {
    PipelineItemSeed seed;
    seed.id = kItem;
    seed.source = kScansSource;
    seed.state = state;
    seed.content = std::move(content);
    seed.metadata = std::move(metadata);
    return seed;
  }
  // Only names the path; no file is written. A test that uses the real recogniser has to create
  // scan.png first.
  PipelineItemSeed image() { return scan(kOCRPending, {{"filepath", (dir / "scan.png").string()}}); }
  PipelineItemSeed page() { return scan(kPagePending, {{"filepath", (dir / "page.html").string()}}); }
  PipelineItemSeed video(std::string content, nlohmann::json extra = nlohmann::json::object()) {
    // Here a video is marked by a flag, not by a video id. Extra keys are merged over these two.
    nlohmann::json metadata = {{"isYouTubeVideo", true}, {"filepath", "/Clips/video.webloc"}};
    metadata.update(extra);
    return scan(std::move(content), std::move(metadata));
  }

  // Without an argument the row is read again, so each call sees the count and content that the
  // call before stored. This is what lets a loop of calls walk through the attempts.
  EmbeddingReadiness readiness(std::optional<Item> item = std::nullopt, LaneLimits limits = kLimits) {
    const Item given = item ? *item : storedItem(kItem);
    const PipelineStageAIContext context =
        PipelineStageAIContext::capture(std::string(kSetId), scansToken, registry, defaults);
    // The item, limits and context are captured by value, so the operation does not depend on
    // locals of this function.
    std::function<asio::awaitable<EmbeddingReadiness>()> operation = [this, given, limits, context] {
      return work->ensureEmbeddableContent(*orchestrator, given, limits, context);
    };
    // A drive that ends without a result is reported as a persistence failure. One test alone
    // expects that kind, so in the others a hanging operation fails the check instead of passing
    // unseen.
    return drive(std::move(operation)).value_or(EmbeddingReadiness::persistenceFailed());
  }
  // Returns the lines and hands the result out through the reference, so a test can check both for
  // the same call.
  std::vector<std::string> readinessPrinting(EmbeddingReadiness& result, LaneLimits limits = kLimits) {
    return testing_support::printedLines([&] { result = readiness(std::nullopt, limits); });
  }

  // The delays of the calls until one is not blocked, which is the last entry's result.
  std::vector<double> delaysUntilDone(int maximumCalls, EmbeddingReadiness& last) {
    // The entry for the call that ends the loop is left out: nine delays and a completed last
    // result mean ten calls. If each call is blocked, the list has maximumCalls entries and last
    // still holds a blocked result.
    std::vector<double> delays;
    for (int call = 0; call < maximumCalls; ++call) {
      last = readiness();
      if (last.kind != Kind::blocked) break;
      delays.push_back(seconds(last));
    }
    return delays;
  }

  void refreshOCRMetrics(std::chrono::system_clock::time_point now) {
    // The refresh yields no value, so it is wrapped to give a bool that the drive can return.
    std::function<asio::awaitable<bool>()> operation = [this, now] {
      return finished(work->refreshOCRMetrics(*orchestrator, now));
    };
    drive(std::move(operation));
  }
  ProcessingQueueManager::Progress queueProgress() {
    // Work still waiting in the manual executor is run first, as the published counts could
    // otherwise be read too early. The progress itself is read on the main queue.
    manual.runUntilIdle();
    return main.queue().sync([&] { return queueManager->progress(); });
  }

  std::int64_t retries() { return std::stoll(query("SELECT embedding_retry_count FROM items WHERE id = 5")); }
  int stateOf() { return std::stoi(query("SELECT processing_state FROM items WHERE id = 5")); }
  // Content and word count are read together. Seeds carry a fixed word count of 2 whatever their
  // text, so a 2 beside a longer text shows that the row was not rewritten.
  std::string contentOf() { return query("SELECT content || '|' || word_count FROM items WHERE id = 5"); }
  std::int64_t fileReads() {
    // The counter is read on the orchestrator's queue, where its state belongs, and not straight
    // from the test's thread.
    return onQueue([&] { return state().fileIOInFlight; });
  }

  // Recognition that finds nothing, and that runs the given step first.
  void recognitionFindsNothing(std::function<void()> during = {}) {
    // The attempt is counted before the step runs, so it is counted even when the step invalidates
    // the source. As with any coroutine lambda, the captures live in the closure and not in the
    // coroutine, so the closure must outlive a running recognition.
    state().ocrOperationOverrideForTesting = [this, during](Item) -> asio::awaitable<bool> {
      ++recognitions;
      if (during) during();
      co_return false;
    };
  }
  // An empty optional stands for an extraction that failed. The step runs while the file-read slot
  // is held, which lets a test change the state in the middle of a read.
  void extractionGives(std::optional<std::string> text, std::function<void()> during = {}) {
    state().htmlExtractionOverrideForTesting =
        [this, text, during](std::filesystem::path) -> asio::awaitable<std::optional<std::string>> {
      ++extractions;
      if (during) during();
      co_return text;
    };
  }

  // The operation is taken by value, so the coroutine's frame owns it. The shared result stays
  // empty until the operation ends, which is how the cancellation test knows that it has.
  static asio::awaitable<void> into(asio::awaitable<EmbeddingReadiness> operation,
                                    std::shared_ptr<std::optional<EmbeddingReadiness>> result) {
    result->emplace(co_await std::move(operation));
  }
  static asio::awaitable<bool> finished(asio::awaitable<void> operation) {
    co_await std::move(operation);
    co_return true;
  }

  SourceRunToken scansToken;
  // Each test gets a new fixture, so both counters start at zero.
  int recognitions = 0;
  int extractions = 0;
  // Held as a member so that it covers the whole of each test, since some of them look for lines
  // that the calls print.
  testing_support::ScopedLogLevel fullLog{LogLevel::full};
};

// ---- What needs no work --------------------------------------------------------------------------------

TEST_F(EmbeddableContentReadinessTest, AnItemWithoutARowIdWaitsTenSeconds) {
  // The item is passed in directly because there is no row to load. Its OCR placeholder rules out
  // that it is held back or let through for ordinary text.
  Item item;
  item.sourceId = kScansSource;
  item.content = kOCRPending;
  const EmbeddingReadiness result = readiness(item);
  EXPECT_EQ(result.kind, Kind::blocked);
  EXPECT_EQ(seconds(result), 10);
}

TEST_F(EmbeddableContentReadinessTest, OrdinaryTextIsReadyAndNothingIsWritten) {
  addItem(scan("Some text worth embedding", {{"filepath", "/Scans/a.md"}}));
  EXPECT_EQ(readiness().kind, Kind::ready);
  EXPECT_EQ(retries(), 0);
  // The four words beside a stored count of 2 prove that the row was left as it was seeded.
  EXPECT_EQ(contentOf(), "Some text worth embedding|2");
  EXPECT_EQ(stateOf(), 1);
}

TEST_F(EmbeddableContentReadinessTest, AStaleTokenBeforeAnyWriteWaitsTenSecondsUncounted) {
  addItem(image());
  // The source goes stale before the call, so no recognition starts. If it goes stale during the
  // recognition, the result is of the kind stale instead of blocked, as a later test shows.
  registry.invalidateSource(kScansSource, "folder:scans", kSetId, {SourceRunDomain::pipeline}, "test");
  recognitionFindsNothing();
  const EmbeddingReadiness result = readiness();
  EXPECT_EQ(result.kind, Kind::blocked);
  EXPECT_EQ(seconds(result), 10);
  EXPECT_EQ(recognitions, 0);
  EXPECT_EQ(retries(), 0);
}

TEST_F(EmbeddableContentReadinessTest, AnotherVideoPlaceholderWaitsTwoMinutesUncounted) {
  // The text begins like a video placeholder, but with a description as its source the video is
  // neither awaiting a transcript nor known to lack one. Neither the counted wait nor finalisation
  // applies, which leaves the long wait.
  addItem(video("[YouTube pending]", {{"youtubeContentSource", "description"}}));
  const EmbeddingReadiness result = readiness();
  EXPECT_EQ(result.kind, Kind::blocked);
  EXPECT_EQ(seconds(result), 120);
  EXPECT_EQ(retries(), 0);
}

TEST_F(EmbeddableContentReadinessTest, APagePlaceholderWithoutAFilePathTextTakesNoSlot) {
  for (const nlohmann::json& metadata : {nlohmann::json::object(), nlohmann::json{{"filepath", 7}}}) {
    // Both rounds use the same row id, so the row of the first must go before the second is added.
    exec("DELETE FROM items");
    addItem(scan(kPagePending, metadata));
    // The override would count a call, so zero extractions proves that the missing path was
    // noticed before any read.
    extractionGives("Text");
    const EmbeddingReadiness result = readiness();
    EXPECT_EQ(result.kind, Kind::blocked) << metadata;
    EXPECT_EQ(seconds(result), 30) << metadata;
    EXPECT_EQ(extractions, 0) << metadata;
    EXPECT_EQ(retries(), 0) << metadata;
    EXPECT_EQ(fileReads(), 0) << metadata;
  }
}

// ---- Counted attempts ----------------------------------------------------------------------------------

TEST_F(EmbeddableContentReadinessTest, AVideoWaitsForItsTranscriptThenIsFinishedAtTheTenthCount) {
  // Empty content and a pending placeholder must go through the same wait.
  for (const std::string content : {"", "[YouTube transcript pending]"}) {
    exec("DELETE FROM items");
    addItem(video(content));
    EmbeddingReadiness last;
    const std::vector<double> delays = delaysUntilDone(12, last);
    // Five seconds for each count, capped at 30: count 3 gives 15, count 6 gives 30, and count 7
    // gives 30 instead of 35. The tenth call reaches the limit and finishes the item, so there are
    // nine delays.
    EXPECT_EQ(delays, (std::vector<double>{5, 10, 15, 20, 25, 30, 30, 30, 30})) << content;
    EXPECT_EQ(last.kind, Kind::completed) << content;
    // Finalisation sets the count back to zero, so the reason text, and not the count, tells that
    // the retries were used up.
    EXPECT_EQ(retries(), 0) << content;
    EXPECT_EQ(query("SELECT processing_state || '|' || failure_reason FROM items WHERE id = 5"),
              "8|Transcript unavailable after retries")
        << content;
  }
}

// The limit is reached by the count that this very call writes, so the tenth call still tries to
// recognise the image before it finishes the item.
TEST_F(EmbeddableContentReadinessTest, AnImageWithoutRecognisedTextBacksOffThenIsFinishedAtTheTenthCount) {
  addItem(image());
  recognitionFindsNothing();
  std::vector<double> delays;
  std::vector<std::string> thirdAttempt;
  EmbeddingReadiness last;
  for (int call = 1; call <= 10; ++call) {
    const std::vector<std::string> lines = readinessPrinting(last);
    if (call == 3) thirdAttempt = lines;
    if (last.kind != Kind::blocked) break;
    delays.push_back(seconds(last));
  }
  // The delay is two to the power of the count, capped at 300: count 8 gives 256 and count 9 gives
  // 300 instead of 512.
  EXPECT_EQ(delays, (std::vector<double>{2, 4, 8, 16, 32, 64, 128, 256, 300}));
  EXPECT_TRUE(anyLineContains(thirdAttempt, "OCR failed for item #5 (attempt 3)"));
  EXPECT_EQ(last.kind, Kind::completed);
  EXPECT_EQ(recognitions, 10);
  EXPECT_EQ(fileReads(), 0);
  EXPECT_EQ(query("SELECT processing_state || '|' || failed_at_stage || '|' || failure_reason FROM items"),
            "8|-1|OCR exhausted retries without text");
}

TEST_F(EmbeddableContentReadinessTest, AFinalisationThatChangesNothingDefersTheItemForThirtySeconds) {
  PipelineItemSeed seed = image();
  // One below the limit, so a single call brings the count to 10 and asks for finalisation.
  seed.embeddingRetryCount = 9;
  addItem(seed);
  // Chunks arrived meanwhile: the item no longer counts as one without text.
  addChunk(kItem);
  recognitionFindsNothing();
  const EmbeddingReadiness result = readiness();
  EXPECT_EQ(result.kind, Kind::blocked);
  EXPECT_EQ(seconds(result), 30);
  // The count stays at 10 and the state at 1: the refusal neither undoes the counted attempt nor
  // finishes the item. The short wait lets the item be looked at again now that it has chunks.
  EXPECT_EQ(retries(), 10);
  EXPECT_EQ(stateOf(), 1);
}

TEST_F(EmbeddableContentReadinessTest, APageWhoseExtractionFailsIsEmptiedAtTheThirdCountThenFinished) {
  addItem(page());
  extractionGives(std::nullopt);
  EmbeddingReadiness last;
  const std::vector<double> delays = delaysUntilDone(5, last);
  // The backoff starts like that of images, but the third count is the last one for a page, so
  // only 2 and 4 are seen.
  EXPECT_EQ(delays, (std::vector<double>{2, 4}));
  EXPECT_EQ(last.kind, Kind::completed);
  EXPECT_EQ(extractions, 3);
  // The placeholder is gone and the word count is 0. Finalisation needs this, as an item that
  // still holds text is not finished without it.
  EXPECT_EQ(contentOf(), "|0");
  const nlohmann::json metadata =
      nlohmann::json::parse(query("SELECT metadata_json FROM items WHERE id = 5"));
  // The page is marked as extracted although no text came out; the mode below is what tells the
  // two cases apart.
  EXPECT_EQ(metadata["htmlExtracted"], true);
  EXPECT_EQ(metadata["htmlExtractionMode"], "full_capture_empty");
  EXPECT_EQ(query("SELECT processing_state || '|' || failure_reason FROM items"),
            "8|HTML extraction exhausted retries without text");
}

// A failing disk: every read of the page's file fails with EIO, past the three attempts an empty
// extraction gets; then the disk reads again and the real extractor takes the page in.
TEST_F(EmbeddableContentReadinessTest, APageTheSystemWillNotReadIsReadAgainUntilItReadsNeverEmptied) {
  addItem(page());
  std::ofstream(dir / "page.html")
      << "<html><body><article><p>The lights of the harbour.</p></article></body></html>";
  bool failing = true;
  // Stands in for read(2) and follows its rules: -1 with errno set for a failure. The flag is
  // captured by reference, so clearing it later makes the same hook read the real file.
  state().pageReadForTesting = [&failing](int fd, void* buffer, std::size_t count) -> ssize_t {
    if (!failing) return ::read(fd, buffer, count);
    errno = EIO;
    return -1;
  };
  EmbeddingReadiness last;
  const std::vector<double> delays = delaysUntilDone(6, last);
  // Each of the six calls is blocked, twice as many as would empty the page. The delays double
  // although the row's retry count stays 0, so they do not come from that column.
  EXPECT_EQ(delays, (std::vector<double>{2, 4, 8, 16, 32, 64}));
  EXPECT_EQ(last.kind, Kind::blocked);
  EXPECT_EQ(query("SELECT content || '|' || embedding_retry_count FROM items WHERE id = 5"),
            std::string(kPagePending) + "|0");
  EXPECT_NE(stateOf(), 8);

  failing = false;
  last = readiness();
  ASSERT_EQ(last.kind, Kind::retrieved);
  EXPECT_NE(storedItem(kItem).content.find("The lights of the harbour."), std::string::npos);
}

// The page's parser cannot be started (its program missing), or takes every page and answers none:
// no fault of the page, which waits, uncounted, 30 s at a time, and is never stored without text
// (the silent parser had it stored so after its attempts); the spell is told once, and once the
// program is back the page is read.
TEST_F(EmbeddableContentReadinessTest, APageWhoseParserIsUnavailableWaitsUncountedAndIsReadOnceItIsBack) {
  // The script takes in all its input and writes nothing, so the parser starts well but gives no
  // answer.
  const std::filesystem::path silent = dir / "silent-parser";
  std::ofstream(silent) << "#!/bin/sh\nexec cat >/dev/null\n";
  // Without the execute permission it could not be started, and the row would test the same case
  // as a missing program.
  std::filesystem::permissions(silent, std::filesystem::perms::owner_all);
  // The reason differs by row: a fixed text for the missing program, the parser's own check for
  // one that answers nothing.
  struct Row {
    std::string name;
    HelperProgram::Locator parser;
    std::function<bool(const std::string&)> toldWhy;
  };
  const std::vector<Row> rows = {
      {"missing", HelperProgram::installed("QuorvelNoSuchParser"),
       [](const std::string& why) { return why.find("QuorvelHtmlParser is missing") != std::string::npos; }},
      {"answering no page", HelperProgram::at(silent), &HtmlParserProcess::answersNoPage},
  };
  // The parser object is shared by the whole process, so the limits, handler and program set here
  // have to be put back before the test ends.
  HtmlParserProcess& parser = HtmlParserProcess::shared();
  HtmlParserProcess::Limits limits;
  // The silent parser is noticed only by its deadline, and it is asked several times, so a short
  // one keeps the test quick.
  limits.deadline = std::chrono::milliseconds(300);
  parser.setLimitsForTesting(limits);
  std::ofstream(dir / "page.html")
      << "<html><body><article><p>The lights of the harbour.</p></article></body></html>";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The parser of the row before waits for the next page; gone, the next page needs a start.
    for (const pid_t waiting : testing_support::childProcesses(HtmlParserProcess::kProgramName)) {
      // Killing is not enough: the test waits until the process is reaped, so that the next page
      // cannot still be given to it.
      ASSERT_EQ(::kill(waiting, SIGKILL), 0);
      ASSERT_TRUE(testing_support::reapedWithin(waiting, std::chrono::seconds(10)));
    }
    exec("DELETE FROM items");
    addItem(page());
    std::vector<std::optional<std::string>> told;
    // Guards the list, since the handler may be called from another thread than the one that
    // checks it.
    std::mutex toldMutex;
    parser.setAvailabilityHandler([&](const std::optional<std::string>& unavailability) {
      std::lock_guard lock(toldMutex);
      told.push_back(unavailability);
    });
    parser.setProgramLocatorForTesting(row.parser);
    // Five calls go past the three attempts after which a failed page is emptied, so the unchanged
    // placeholder and the count of 0 show that these waits are not taken for attempts.
    for (int call = 0; call < 5; ++call) {
      const EmbeddingReadiness waiting = readiness();
      EXPECT_EQ(waiting.kind, Kind::blocked);
      EXPECT_EQ(seconds(waiting), 30);
    }
    EXPECT_EQ(query("SELECT content || '|' || embedding_retry_count FROM items WHERE id = 5"),
              std::string(kPagePending) + "|0");
    EXPECT_EQ(fileReads(), 0);

    // An empty locator brings the usual program back.
    parser.setProgramLocatorForTesting({});
    const EmbeddingReadiness read = readiness();
    // The handler holds references to locals of this round, so it is removed before they go out of
    // scope and before a failed assertion can leave the test.
    parser.setAvailabilityHandler({});
    ASSERT_EQ(read.kind, Kind::retrieved);
    EXPECT_NE(storedItem(kItem).content.find("The lights of the harbour."), std::string::npos);
    std::lock_guard lock(toldMutex);
    // Five failed calls gave one message, and the recovery gave the second, which is empty because
    // nothing is unavailable any more.
    ASSERT_EQ(told.size(), 2u);
    ASSERT_TRUE(told[0].has_value());
    EXPECT_TRUE(row.toldWhy(*told[0])) << *told[0];
    EXPECT_FALSE(told[1].has_value());
  }
  parser.setLimitsForTesting({});
}

// A scanned PDF whose reader cannot be started (its program missing) is no image that failed: it
// waits, uncounted, 30 s at a time, and never goes without its text; once the reader is back it is
// recognised (its text layer, which recognition does not read at 4 points, kept beside it).
TEST_F(EmbeddableContentReadinessTest, AScannedPdfWhoseReaderIsMissingWaitsUncountedAndIsReadOnceItIsBack) {
  testing_support::writeMinimalPdf(dir / "scan.pdf", {"harbour lights", "night"});
  addItem(scan(kOCRPending, {{"filepath", (dir / "scan.pdf").string()}}));
  PdfTextProcess& reader = PdfTextProcess::shared();
  // Puts the reader back in a destructor, so the shared object is restored even when an assertion
  // ends the test early.
  struct InstalledReaderAgain {
    ~InstalledReaderAgain() { PdfTextProcess::shared().setProgramLocatorForTesting({}); }
  } installedAgain;
  reader.setProgramLocatorForTesting(HelperProgram::installed("QuorvelNoSuchReader"));
  // Kept with its word count and compared after the waits, so any rewriting of the row would show.
  const std::string pending = contentOf();
  for (int call = 0; call < 3; ++call) {
    const EmbeddingReadiness waiting = readiness();
    EXPECT_EQ(waiting.kind, Kind::blocked);
    EXPECT_EQ(seconds(waiting), 30);
  }
  EXPECT_EQ(retries(), 0);
  EXPECT_EQ(contentOf(), pending);
  EXPECT_EQ(stateOf(), 1);
  EXPECT_EQ(fileReads(), 0);

  reader.setProgramLocatorForTesting({});
  const EmbeddingReadiness read = readiness();
  ASSERT_EQ(read.kind, Kind::retrieved);
  const std::string content = storedItem(kItem).content;
  EXPECT_NE(content.find("harbour lights"), std::string::npos) << content;
  EXPECT_NE(content.find("night"), std::string::npos) << content;
}

// Text was recognised, but it holds no letter, mark or digit. More attempts would not change that,
// so the item is finished on the first call, with the reason for an image whose retries were not
// used up.
TEST_F(EmbeddableContentReadinessTest, RecognisedTextWithoutLettersIsFinishedAtOnceUncounted) {
  addItem(image());
  // The lane stores what it recognised and puts the item back to pending.
  state().ocrOperationOverrideForTesting = [this](Item) -> asio::awaitable<bool> {
    // The override writes through the database's own write path, as a lane that stores its result
    // would, and returns true only after the write has ended.
    auto writing = db.db().performWrite([this] {
      db->executeSQLThrowing("UPDATE items SET content = '... !', processing_state = 0 WHERE id = 5",
                             "test.ocr");
    });
    co_await std::move(writing);
    co_return true;
  };
  EXPECT_EQ(readiness().kind, Kind::completed);
  EXPECT_EQ(retries(), 0);
  EXPECT_EQ(query("SELECT processing_state || '|' || failure_reason FROM items"), "8|OCR returned no text");
}

// ---- The file-read slots and the generations -----------------------------------------------------------

TEST_F(EmbeddableContentReadinessTest, ALaneLimitOfZeroStillAllowsOneFileReadAndNoSecond) {
  addItem(image());
  recognitionFindsNothing();
  const LaneLimits closed{8, 2, 0};
  // Pretends that another read is running. The call is then turned away before any recognition and
  // without a count.
  onQueue([&] { state().fileIOInFlight = 1; });
  EmbeddingReadiness second;
  second = readiness(std::nullopt, closed);
  EXPECT_EQ(second.kind, Kind::blocked);
  EXPECT_EQ(seconds(second), 2);
  EXPECT_EQ(recognitions, 0);
  EXPECT_EQ(retries(), 0);
  // The refused call took no slot, so it must not give one back; the pretended read is still
  // there.
  EXPECT_EQ(fileReads(), 1);

  onQueue([&] { state().fileIOInFlight = 0; });
  // Both calls answer with 2 seconds, but for different reasons: the first time the slot was
  // taken, now it is the delay of the first counted attempt. The counts below tell them apart.
  const EmbeddingReadiness first = readiness(std::nullopt, closed);
  EXPECT_EQ(first.kind, Kind::blocked);
  EXPECT_EQ(seconds(first), 2);
  EXPECT_EQ(recognitions, 1);
  EXPECT_EQ(retries(), 1);
  EXPECT_EQ(fileReads(), 0);
}

TEST_F(EmbeddableContentReadinessTest, ASetSwitchDuringAPageReadWritesNothing) {
  addItem(page());
  extractionGives("Fresh text", [this] {
    // Checked from inside the extraction, which proves that the slot is held during the read and
    // not merely counted afterwards.
    EXPECT_EQ(state().fileIOInFlight, 1);
    // The generation is read before the file and compared after it. Raising it in between makes
    // the extracted text belong to a set that is no longer active, so it is dropped.
    ++state().setSwitchGeneration;
  });
  const EmbeddingReadiness result = readiness();
  EXPECT_EQ(result.kind, Kind::blocked);
  EXPECT_EQ(seconds(result), 1);
  // The 2 is the seeded word count, so neither the content nor the count was rewritten.
  EXPECT_EQ(contentOf(), std::string(kPagePending) + "|2");
  EXPECT_EQ(retries(), 0);
  EXPECT_EQ(fileReads(), 0);
}

TEST_F(EmbeddableContentReadinessTest, ATokenThatGoesStaleBeforeTheCountIsStaleAndGivesItsSlotBack) {
  addItem(image());
  // The token is still valid when the recognition starts and stale when its failure would be
  // counted. That count must not be written, and the slot must be returned on this way out too.
  recognitionFindsNothing([this] {
    registry.invalidateSource(kScansSource, "folder:scans", kSetId, {SourceRunDomain::pipeline}, "test");
  });
  EXPECT_EQ(readiness().kind, Kind::stale);
  EXPECT_EQ(retries(), 0);
  EXPECT_EQ(fileReads(), 0);
}

TEST_F(EmbeddableContentReadinessTest, ACancelledRecognitionGivesItsSlotBackOnce) {
  addItem(image());
  // A recognition that takes a minute, ended early by the task's cancellation.
  state().ocrOperationOverrideForTesting = [this](Item) -> asio::awaitable<bool> {
    // The sleep gives the cancellation a point at which it can end the recognition; the minute
    // itself need not pass.
    auto sleeping = clock.sleep(std::chrono::minutes(1));
    co_await std::move(sleeping);
    co_return true;
  };
  const PipelineStageAIContext context =
      PipelineStageAIContext::capture(std::string(kSetId), scansToken, registry, defaults);
  const Item item = storedItem(kItem);
  // Shared with the coroutine, so the place for the result stays valid however long the task runs.
  auto result = std::make_shared<std::optional<EmbeddingReadiness>>();
  PipelineTask task = PipelineTask::start(orchestrator->queue().executor(), [&](const PipelineTask::Mark&) {
    return into(work->ensureEmbeddableContent(*orchestrator, item, kLimits, context), result);
  });
  // The cancellation has to fall into the recognition. Cancelling before the slot is taken would
  // not test its return.
  ASSERT_TRUE(driveUntil([&] { return state().fileIOInFlight == 1; }));
  task.cancel();
  ASSERT_TRUE(driveUntil([&] { return result->has_value(); }));
  manual.runUntilIdle();
  // Exactly zero is needed: a slot given back twice would leave -1 and let one read too many start
  // later.
  EXPECT_EQ(fileReads(), 0);
  // A cancellation is no failed attempt.
  EXPECT_EQ((*result)->kind, Kind::blocked);
  EXPECT_EQ(seconds(**result), 10);
  EXPECT_EQ(retries(), 0);
}

TEST_F(EmbeddableContentReadinessTest, AFailingCountWriteIsLoggedAsAPersistenceFailure) {
  addItem(image());
  // Fires for updates that name the retry count, so the seed stored just before is not affected.
  // The abort makes the counting write fail while reads go on working.
  exec(
      "CREATE TRIGGER refuse_count BEFORE UPDATE OF embedding_retry_count ON items BEGIN "
      "SELECT RAISE(ABORT, 'count refused'); END");
  recognitionFindsNothing();
  EmbeddingReadiness result;
  const std::vector<std::string> lines = readinessPrinting(result);
  EXPECT_EQ(result.kind, Kind::persistenceFailed);
  // The line names the source and the operation, and ends with the database's own message, which
  // the next check looks for.
  EXPECT_TRUE(anyLineContains(lines,
                              "Embeddable-content persistence failed sourceId=3 "
                              "operation=pipeline.ocr-retry: "));
  EXPECT_TRUE(anyLineContains(lines, "count refused"));
  EXPECT_EQ(fileReads(), 0);
}

// ---- Real extraction and recognition ------------------------------------------------------------------

TEST_F(EmbeddableContentReadinessTest, AnExtractedPageIsStoredAndTheReReadItemHandedOn) {
  {
    // The stream lives in a block of its own, so the file is closed and its text written out
    // before the extractor opens it.
    std::ofstream file(dir / "page.html");
    file << "<html><head><title>Harbour</title></head><body><article><h1>Harbour lights</h1>"
            "<p>The lights of the harbour shine at night.</p></article></body></html>";
  }
  PipelineItemSeed seed = page();
  // A count and a waiting time are seeded so that the reset to 0 and NULL below can be seen. The
  // waiting time lies far ahead and does not hold back a direct call.
  seed.embeddingRetryCount = 2;
  seed.embeddingNotBefore = 1'900'000'000;
  addItem(seed);

  const EmbeddingReadiness result = readiness();
  ASSERT_EQ(result.kind, Kind::retrieved);
  ASSERT_TRUE(result.item.has_value());
  const Item stored = storedItem(kItem);
  // The item handed on must equal the stored row, since the next stage goes on with it and not
  // with the placeholder it was given.
  EXPECT_EQ(result.item->content, stored.content);
  EXPECT_NE(stored.content.find("The lights of the harbour shine at night."), std::string::npos);
  // Unlike a seeded row, this one must have its words counted from the stored text.
  EXPECT_EQ(contentOf(), stored.content + "|" + std::to_string(wordCount(stored.content)));
  ASSERT_TRUE(stored.metadata.has_value());
  EXPECT_EQ((*stored.metadata)["htmlExtracted"], true);
  EXPECT_EQ((*stored.metadata)["htmlExtractionVersion"], 4);
  EXPECT_EQ(query("SELECT processing_state || '|' || embedding_retry_count || '|' || "
                  "quote(embedding_retry_not_before) FROM items"),
            "0|0|NULL");
  EXPECT_EQ(fileReads(), 0);
}

TEST_F(EmbeddableContentReadinessTest, ADrawnImageIsRecognisedAndTheNextRefreshPublishesAtOnce) {
  testing_support::writeTextPng(dir / "scan.png", {"Harbour lights", "shine at night"});
  addItem(image());
  // One moment is kept for both refreshes, so no time passes between them. The second would fall
  // inside the pause between reads if the recognition had not asked for a fresh one.
  const auto now = clock.wallNow();
  refreshOCRMetrics(now);
  EXPECT_EQ(queueProgress().ocrInProgress, 1);

  const EmbeddingReadiness result = readiness();
  ASSERT_EQ(result.kind, Kind::retrieved);
  EXPECT_EQ(result.item->content, "Harbour lights\nshine at night");
  // The two drawn lines are joined by a line break and counted as five words: two from the first
  // and three from the second.
  EXPECT_EQ(contentOf(), "Harbour lights\nshine at night|5");
  EXPECT_EQ(retries(), 0);
  const ProcessingQueueManager::Progress recognised = queueProgress();
  EXPECT_EQ(recognised.ocrProgress, (ProcessingProgressPair{1, 1}));
  EXPECT_TRUE(recognised.isOCRProcessing);

  // The same moment again: published all the same, and no image waits any more.
  refreshOCRMetrics(now);
  const ProcessingQueueManager::Progress after = queueProgress();
  EXPECT_EQ(after.ocrInProgress, 0);
  EXPECT_EQ(after.ocrPendingCount, 0);
}

// ---- OCR counts ---------------------------------------------------------------------------------------

TEST_F(EmbeddableContentReadinessTest, TheOCRCountsAreReadAtMostEveryThreeQuartersOfASecond) {
  // The pending state puts the image into the waiting count and not into the one in progress.
  addItem(scan(kOCRPending, {{"filepath", "/Scans/a.png"}}, State::pending));
  const auto start = clock.wallNow();
  refreshOCRMetrics(start);
  EXPECT_EQ(queueProgress().ocrPendingCount, 1);

  PipelineItemSeed second = scan(kOCRPending, {{"filepath", "/Scans/b.png"}}, State::pending);
  second.id = 6;
  addItem(second);
  // 500 ms is under the pause of 750 ms, so the old count of 1 stays although a second image is
  // stored.
  refreshOCRMetrics(start + std::chrono::milliseconds(500));
  EXPECT_EQ(queueProgress().ocrPendingCount, 1);
  // 800 ms is measured from the first refresh. If the skipped one at 500 ms had restarted the
  // pause, only 300 ms would have passed and the count would still be 1.
  refreshOCRMetrics(start + std::chrono::milliseconds(800));
  EXPECT_EQ(queueProgress().ocrPendingCount, 2);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
