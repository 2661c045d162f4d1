// The frame the digest builds stand on, over a library file: the epochs and their log line, the
// demo library's cache day, hash bypass and English fallback, the supersession lines, the
// invalidation of stored daily digests and the two waiters on virtual time, cancelled tasks too.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/AggregateSummaryWorld.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"
#include "support/PrintedLines.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Kind = SummaryService::AggregateKind;
using Digest = std::optional<SummaryService::CachedDigest>;
using testing_support::printedLines;

// Runs the summary service on a manual executor and a virtual clock, so nothing here depends on
// real time. An ordinary operation goes through complete or value, which drive the queues until it
// has ended; the tests then judge return values, printed log lines, remaining rows or the traced
// read statements. Waiters are only started, since they pause between reads, and the test moves
// the clock itself. Rows are written on the database's write queue, and calls that touch the
// service's state directly go through onServiceQueue. The starting epochs reach the service
// through the fixture's constructor.
constexpr std::string_view kHash = "3f98d384c31acf9f6386fa3a78060e2ce60630c1dd75b825c3648d966ecd4694";

// Adds time to midnight UTC of day, so 21h + 30min on May 3 means 21:30 UTC whatever zone the
// service works in.
SummaryService::Date utc(std::chrono::year_month_day day, std::chrono::minutes time) {
  return std::chrono::sys_days(day) + time;
}
constexpr std::chrono::year_month_day kMay3 = std::chrono::year(2024) / 5 / 3;
constexpr std::chrono::year_month_day kMay4 = std::chrono::year(2024) / 5 / 4;

// Counts lines, not occurrences: a line that holds text twice still adds one.
std::size_t countContaining(const std::vector<std::string>& lines, std::string_view text) {
  std::size_t count = 0;
  for (const std::string& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// With default options both epochs start at 0, so the first bump or invalidation yields 1.
class AggregateFrameTest : public testing_support::AggregateSummaryWorld {
 protected:
  explicit AggregateFrameTest(const SummaryService::Options& epochs = {}) : AggregateSummaryWorld(epochs) {}

  // Runs body on the service's queue, where its state lives.
  template <class F>
  void onServiceQueue(F body) {
    // The operation is driven to its end before this returns, which lets body capture the caller's
    // locals by reference.
    complete(platform::runOn(summaries->queue(), std::move(body)));
  }

  // The caller picks the hash, so a test can store a stale row as well as a matching one. The 0.8
  // comes back beside the text in the digest a waiter returns.
  void storeDaily(const std::string& sourceNamespace, SummaryService::Date day, const std::string& lang,
                  std::string_view hash, const std::string& text) {
    db.onWriteQueue(
        [&] { db->knowledge().upsertDailySummary(sourceNamespace, day, lang, hash, text, 0.8, false); });
  }
};

class AggregateFrameNearTheWrap : public AggregateFrameTest {
 protected:
  // Static because its result is an argument of the base constructor, evaluated before this
  // object's own part exists.
  static SummaryService::Options nearTheWrap() {
    SummaryService::Options options;
    // Ten bumps reach the maximum exactly and the eleventh wraps to 0; the other epoch starts at
    // the maximum, so its first invalidation wraps.
    options.initialManualEpoch = std::numeric_limits<std::uint64_t>::max() - 10;
    options.initialAutoPrecomputeEpoch = std::numeric_limits<std::uint64_t>::max();
    return options;
  }
  AggregateFrameNearTheWrap() : AggregateFrameTest(nearTheWrap()) {}
};

TEST(AggregateKind, NamesTheDayAndTheHoursOfADaypart) {
  EXPECT_EQ(Kind::day().identifier(), "day");
  EXPECT_EQ(Kind::daypart(0, 5).identifier(), "daypart[0-5]");
  EXPECT_EQ(Kind::daypart(6, 11).identifier(), "daypart[6-11]");
}

TEST_F(AggregateFrameNearTheWrap, BothEpochsCountUpAndWrapAtTwoToTheSixtyFour) {
  for (int bump = 0; bump < 10; ++bump) complete(summaries->bumpManualEpoch());
  EXPECT_EQ(summaries->manualEpoch(), std::numeric_limits<std::uint64_t>::max());
  complete(summaries->bumpManualEpoch());
  EXPECT_EQ(summaries->manualEpoch(), 0u);

  // Starts at 1 so that the expected 0 has to come from the call and not from the initial value.
  std::uint64_t invalidated = 1;
  const auto lines =
      printedLines([&] { invalidated = value(summaries->invalidateAutoPrecomputeEpoch("x")); });
  EXPECT_EQ(invalidated, 0u);
  EXPECT_EQ(value(summaries->currentAutoPrecomputeEpoch()), 0u);
  EXPECT_EQ(countContaining(lines, "[AutoPrecomputeEpoch] invalidate epoch=0 reason=x"), 1u);
}

TEST_F(AggregateFrameTest, ASetSwitchInvalidationReturnsTheNewEpochAndLogsIt) {
  std::uint64_t invalidated = 0;
  const auto lines = printedLines(
      [&] { invalidated = value(summaries->invalidateAutoPrecomputeEpoch("set-switch-start:abc")); });
  EXPECT_EQ(invalidated, 1u);
  EXPECT_TRUE(testing_support::hasLine(
      lines,
      ".summaries - \u2139\uFE0F [AutoPrecomputeEpoch] invalidate epoch=1 reason=set-switch-start:abc"))
      << (lines.empty() ? "" : lines[0]);
  // Reading the epoch does not advance it.
  EXPECT_EQ(value(summaries->currentAutoPrecomputeEpoch()), 1u);
  // The manual epoch is another counter.
  EXPECT_EQ(summaries->manualEpoch(), 0u);
}

TEST_F(AggregateFrameTest, TheCacheDayIsNoonOfTheLocalDayOnlyInADemoScope) {
  const SummaryService::Date lateEvening = utc(kMay3, 21h + 30min);  // 23:30 in Berlin
  // Still May 2 in UTC but already May 3 in Berlin, two hours ahead. Both instants must therefore
  // give noon of May 3 in Berlin, which is 10:00 UTC; a day taken from the UTC date would fail
  // here.
  const SummaryService::Date pastMidnight = utc(std::chrono::year(2024) / 5 / 2, 22h + 10min);  // 00:10
  EXPECT_EQ(summaries->cacheDay(lateEvening, false), lateEvening);
  EXPECT_EQ(summaries->cacheDay(lateEvening, true), utc(kMay3, 10h));
  EXPECT_EQ(summaries->cacheDay(pastMidnight, true), utc(kMay3, 10h));
}

TEST_F(AggregateFrameTest, TheDemoScopeAndTheHashBypassAskTheLibrary) {
  EXPECT_TRUE(
      value(summaries->isPublicDemoNamespaceScope({"public-demo-folder:D", "public-demo-obsidian:D"})));
  // One namespace outside the demo set is enough to refuse the scope, and an empty list is no demo
  // scope either.
  EXPECT_FALSE(value(summaries->isPublicDemoNamespaceScope({"public-demo-folder:D", "ns-folder"})));
  EXPECT_FALSE(value(summaries->isPublicDemoNamespaceScope({})));

  // Created after the scope checks so that it counts only what the bypass reads. A false flag, an
  // empty list and a list without a positive id must each be answered without a statement.
  testing_support::ReadQueueStatementTrace trace(db);
  EXPECT_FALSE(value(summaries->shouldAllowDemoCacheHashBypass(false, {5, 7})));
  EXPECT_FALSE(value(summaries->shouldAllowDemoCacheHashBypass(true, {})));
  EXPECT_FALSE(value(summaries->shouldAllowDemoCacheHashBypass(true, {0, -3})));
  EXPECT_EQ(trace.runCount(), 0u);

  // The repeated 5 is dropped before the query: {5, 5, 7} becomes one statement with IN (5,7).
  EXPECT_TRUE(value(summaries->shouldAllowDemoCacheHashBypass(true, {5, 5, 7})));
  const std::vector<std::string> asked = trace.expandedContaining("bundled_demo_item");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("IN (5,7)"), std::string::npos) << asked[0];
  // Item 8 has no metadata, and a single item that is not bundled refuses the bypass for the whole
  // list.
  EXPECT_FALSE(value(summaries->shouldAllowDemoCacheHashBypass(true, {5, 8})));
}

// Each refused case differs from the accepted one in exactly one argument: the language, the key
// or the scope.
TEST(SummaryService, TheEnglishDemoFallbackIsForOtherLanguagesOfADemoScopeWithoutAKey) {
  EXPECT_FALSE(SummaryService::shouldUseDemoEnglishCacheFallback(true, AILanguage::en, false));
  EXPECT_FALSE(SummaryService::shouldUseDemoEnglishCacheFallback(true, AILanguage::de, true));
  EXPECT_FALSE(SummaryService::shouldUseDemoEnglishCacheFallback(false, AILanguage::de, false));
  EXPECT_TRUE(SummaryService::shouldUseDemoEnglishCacheFallback(true, AILanguage::de, false));
}

TEST_F(AggregateFrameTest, AnOnlineKeyMakesSummariesRemote) {
  EXPECT_FALSE(summaries->isSummariesRemoteAvailable());
  // The key arrives after the service was built and has already answered false, so the answer must
  // not be remembered.
  keychainStore.storePassword(openrouter_test::kKey, OpenRouterAPIKeyStore::kKeychainAccount);
  EXPECT_TRUE(summaries->isSummariesRemoteAvailable());
}

TEST_F(AggregateFrameTest, SupersessionLinesNameTheKindTheEpochsAndAHashPrefix) {
  for (int bump = 0; bump < 4; ++bump) complete(summaries->bumpManualEpoch());
  // The virtual clock stands still while the lines are logged, which makes durationMs exactly
  // 1500.
  const SummaryService::Date started = clock.wallNow() - 1500ms;
  const auto lines = printedLines([&] {
    onServiceQueue([&] {
      // Captured epoch 4 equals the current one, so nothing was superseded and nothing is printed:
      // four calls give three lines.
      summaries->logIncompleteSupersession(Kind::day(), "single", 4, kHash, started);
      summaries->logIncompleteSupersession(Kind::day(), "single", 3, kHash, started);
      // The prefix is the first 12 characters of the hash; a shorter one such as "abc" is printed
      // whole.
      summaries->logIncompleteSupersession(Kind::daypart(6, 11), "multi", 2, "abc", started);
    });
    // This one is awaited directly instead of being called on the service's queue. Its true
    // becomes cacheStored=true, while taskCancelled is not among the arguments.
    complete(summaries->logCompletedObsolete(Kind::day(), "filtered", 3, std::string(kHash), true, started));
  });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            ".summaries - event=incomplete_supersession kind=day mode=single capturedEpoch=3 currentEpoch=4 "
            "inputsHashPrefix=3f98d384c31a cacheStored=false durationMs=1500");
  EXPECT_EQ(lines[1],
            ".summaries - event=incomplete_supersession kind=daypart[6-11] mode=multi capturedEpoch=2 "
            "currentEpoch=4 inputsHashPrefix=abc cacheStored=false durationMs=1500");
  EXPECT_EQ(lines[2],
            ".summaries - event=completed_obsolete kind=day mode=filtered capturedEpoch=3 currentEpoch=4 "
            "taskCancelled=false inputsHashPrefix=3f98d384c31a cacheStored=true durationMs=1500");
}

TEST_F(AggregateFrameTest, InvalidatingADayDropsTheSourcesDayAndTheMultiSourceRowsNamingIt) {
  const SummaryService::Date day = utc(kMay3, 10h);
  const SummaryService::Date nextDay = utc(kMay4, 10h);
  const auto ab = SummaryService::canonicalNamespaceSignature({"a", "b"});
  // "ab" begins with "a" but is another namespace. The rows of this list must survive, so members
  // have to be matched as whole names.
  const auto abc = SummaryService::canonicalNamespaceSignature({"ab", "c"});
  db.onWriteQueue([&] {
    KnowledgeStore& knowledge = db->knowledge();
    // Every kind of row is stored for both days, so the next day's rows show that the deletion
    // stops at the given day.
    for (const SummaryService::Date when : {day, nextDay}) {
      knowledge.upsertDailySummary("a", when, "en", "h", "a en", 0.8, false);
      knowledge.upsertDailySummary("a", when, "de", "h", "a de", 0.8, false);
      knowledge.upsertDaypartSummary("a", when, "morning", "en", "h", "a part", 0.8, false);
      knowledge.upsertMultiSourceDailySummary(ab.hash, ab.serialized, when, "en", "h", "ab", 0.8, false);
      knowledge.upsertMultiSourceDaypartSummary(ab.hash, ab.serialized, when, "morning", "de", "h", "ab part",
                                                0.8, false);
      knowledge.upsertMultiSourceDailySummary(abc.hash, abc.serialized, when, "en", "h", "abc", 0.8, false);
    }
  });

  complete(summaries->invalidateDailySummary("a", day));

  // Lists a table as summary@day, joined by commas; COALESCE turns an emptied table into an empty
  // string instead of NULL.
  const auto rows = [&](const std::string& table) {
    return query(
        "SELECT COALESCE(group_concat(summary || '@' || day, ','), '') FROM (SELECT summary, day FROM " +
        table + " ORDER BY day, summary)");
  };
  EXPECT_EQ(rows("daily_summaries"), "a de@2024-05-04,a en@2024-05-04");
  // The source's own daypart row of May 3 stays, although the multi-source daypart row of that day
  // is dropped below.
  EXPECT_EQ(rows("daypart_summaries"), "a part@2024-05-03,a part@2024-05-04");
  EXPECT_EQ(rows("multi_source_daily_summaries"), "abc@2024-05-03,ab@2024-05-04,abc@2024-05-04");
  EXPECT_EQ(rows("multi_source_daypart_summaries"), "ab part@2024-05-04");
}

class AggregateWaiterTest : public AggregateFrameTest {
 protected:
  const SummaryService::Date day = utc(kMay3, 10h);

  // Only starts the waiter. The shared result fills in as the test runs the executor and advances
  // the clock.
  std::shared_ptr<openrouter_test::Running<Digest>> waitDaily(const std::string& lang = "en") {
    return start(summaries->waitForDailyCache("ns-folder", day, lang, std::string(kHash)));
  }
  // The leading FROM keeps multi_source_daily_summaries out of the count.
  std::size_t dailyReads(const testing_support::ReadQueueStatementTrace& trace) const {
    return trace.expandedContaining("FROM daily_summaries").size();
  }
};

TEST_F(AggregateWaiterTest, ARowStoredWithTheRightHashIsReturnedByTheNextRead) {
  // A row with a stale hash is there from the start, so finding a row is not enough to end the
  // wait.
  storeDaily("ns-folder", day, "en", "older", "old text");
  testing_support::ReadQueueStatementTrace trace(db);
  auto waiting = waitDaily();
  clock.advance(500ms);
  EXPECT_FALSE(waiting->finished);
  storeDaily("ns-folder", day, "en", kHash, "Fresh digest");
  clock.advance(100ms);
  ASSERT_TRUE(waiting->finished);
  EXPECT_EQ(waiting->value, Digest(SummaryService::CachedDigest{"Fresh digest", 0.8}));
  // The count fits reads 150 ms apart: at 0, 150, 300 and 450 ms they see the old hash, and the
  // one at 600 ms finds the new row.
  EXPECT_EQ(dailyReads(trace), 5u);
}

TEST_F(AggregateWaiterTest, ARowKeepingAnOlderHashOrInAnotherLanguageMakesItGiveUpAfterFourteenReads) {
  storeDaily("ns-folder", day, "en", "older", "old text");
  storeDaily("ns-folder", day, "de", kHash, "Deutsch");
  for (const std::string lang : {"en", "fr"}) {
    // A new trace for each language restarts the count. "en" meets a stale hash, while "fr" has no
    // row at all and must not accept the German one, whose hash matches.
    testing_support::ReadQueueStatementTrace trace(db);
    auto waiting = waitDaily(lang);
    // At 150 ms apart the fourteenth read falls at 1950 ms. The waiter is still unfinished at 1990
    // ms, so it pauses once more after the last read before giving up.
    clock.advance(1990ms);
    EXPECT_FALSE(waiting->finished) << lang;
    clock.advance(200ms);
    ASSERT_TRUE(waiting->finished) << lang;
    EXPECT_FALSE(waiting->error);
    // The outer optional says that the coroutine returned, the inner one whether it found a
    // digest. Giving up is an empty digest, not an error.
    ASSERT_TRUE(waiting->value);
    EXPECT_EQ(*waiting->value, Digest()) << lang;
    EXPECT_EQ(dailyReads(trace), 14u) << lang;
  }
}

TEST_F(AggregateWaiterTest, ACancelledTaskStillPausesBetweenReads) {
  storeDaily("ns-folder", day, "en", "older", "old text");
  testing_support::ReadQueueStatementTrace trace(db);
  auto waiting = std::make_shared<openrouter_test::Running<Digest>>();
  // Spawned by hand because the test needs the task's handle to cancel it; capture puts the
  // outcome into waiting.
  const platform::TaskHandle task = platform::coSpawn(
      main.executor(),
      openrouter_test::capture(summaries->waitForDailyCache("ns-folder", day, "en", std::string(kHash)),
                               waiting));
  task.cancel();
  manual.runUntilIdle();
  clock.advance(1000ms);
  EXPECT_FALSE(waiting->finished);
  // Seven reads fit 0 to 900 ms in steps of 150. If cancellation cut the pauses short, the reads
  // would be used up at once and the wait would end far too early.
  EXPECT_EQ(dailyReads(trace), 7u);
  clock.advance(1200ms);
  ASSERT_TRUE(waiting->finished);
  EXPECT_FALSE(waiting->error);
  ASSERT_TRUE(waiting->value);
  EXPECT_EQ(*waiting->value, Digest());
  EXPECT_EQ(dailyReads(trace), 14u);
}

TEST_F(AggregateWaiterTest, TheMultiSourceWaiterReadsTheRowOfTheNamespaceList) {
  const auto signature = SummaryService::canonicalNamespaceSignature({"ns-folder", "public-demo-folder:D"});
  db.onWriteQueue([&] {
    db->knowledge().upsertMultiSourceDailySummary(signature.hash, signature.serialized, day, "en", kHash,
                                                  "Both sources", std::nullopt, false);
  });
  auto waiting =
      start(summaries->waitForMultiSourceDailyCache(signature.hash, day, "en", std::string(kHash)));
  // The matching row was stored beforehand, so the first read finds it and the clock need not
  // move.
  manual.runUntilIdle();
  ASSERT_TRUE(waiting->finished);
  EXPECT_EQ(waiting->value, Digest(SummaryService::CachedDigest{"Both sources", std::nullopt}));
}

// A reporter has to return an awaitable. The lambda below is no coroutine itself: it records when
// called and hands back this empty one.
asio::awaitable<void> noReport() { co_return; }

TEST_F(AggregateFrameTest, LocalHelperFailuresGoToTheInstalledReporter) {
  std::vector<std::string> reported;
  SummaryService::installLocalHelperFailureReporter(
      [&reported](AISubprocessError error, std::string context, AIOperationalMode mode) {
        reported.push_back(error.text() + "|" + context + "|" + std::string(rawValue(mode)));
        return noReport();
      });
  complete(summaries->reportLocalHelperFailure(AISubprocessError::operationFailed("rc=22"), "micro summary",
                                               AIOperationalMode::mixed));
  // The reporter is installed on the class, not on one service, and it refers to the local vector.
  // It has to be removed before the test ends; a later failure then completes without being
  // recorded.
  SummaryService::installLocalHelperFailureReporter({});
  complete(summaries->reportLocalHelperFailure(AISubprocessError::operationFailed("rc=23"), "later",
                                               AIOperationalMode::mixed));
  EXPECT_EQ(reported, (std::vector<std::string>{"rc=22|micro summary|mixed"}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
