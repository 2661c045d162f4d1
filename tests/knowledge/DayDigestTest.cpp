// The day and daypart digests over a library file: the plan's log line, generation and its stored
// row, cache hits and the links written back, the namespace-list rows, the missing key, missing
// micro summaries, failures, supersession, the in-flight wait on virtual time, the demo library's
// English fallback and hash bypass, the daypart's hours and part names, and a digest never creating
// a source. The router's online client is the recording fake; one digest goes end to end against
// the fake online service.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "knowledge/DigestWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Result = std::optional<SummaryService::AggregateSummaryResult>;
using testing_support::countContaining;
using testing_support::kDigestDay;

// Result tells two kinds of outcome apart. An empty optional means there is no digest at all, as
// for no namespaces, a bad hour range, a cancelled or a superseded build; an error digest is a
// value with isError set.
class DayDigestTest : public testing_support::DigestWorld {
 protected:
  // The order of the namespaces matters: it enters the inputs hash of a digest over several
  // sources. suppress silences the began and ended notices.
  Result daily(std::vector<std::string> namespaces, std::vector<std::string>* lines = nullptr,
               bool force = false, bool suppress = false) {
    return result(online->dailySummary(kDigestDay, std::move(namespaces), force, suppress), lines);
  }
  Result daypart(std::int64_t start, std::int64_t end, std::vector<std::string> namespaces,
                 std::vector<std::string>* lines = nullptr) {
    return result(online->daypartSummary(kDigestDay, start, end, std::move(namespaces), false, false), lines);
  }
  // Returns the number as text, so callers compare with "1", and adding two counts joins them, as
  // in "00". The default condition 1 is true for every row.
  std::string count(const std::string& table, const std::string& where = "1") {
    return query("SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }
};

TEST_F(DayDigestTest, NoNamespaceIsNothingWithoutAnyRead) {
  // The key is there, so its absence cannot be what stops the digest; the trace then shows that an
  // empty list is refused before the library is read.
  storeKey();
  testing_support::ReadQueueStatementTrace trace(db);
  EXPECT_FALSE(daily({}));
  EXPECT_FALSE(daypart(6, 11, {}));
  EXPECT_EQ(trace.runCount(), 0u);
  EXPECT_EQ(requests(), 0u);
}

TEST_F(DayDigestTest, ADayIsGeneratedStoredAndThenServedFromItsRow) {
  storeKey();
  // One reply for each request: the plan has one starred and one other item, and each group is
  // asked for on its own. Starred items are numbered first, so [#1] links to item 22 and [#2] to
  // item 21, and the two replies are joined by a line break.
  replies = {"## Starred\n- Two [#1]", "## Day\n- One [#2]"};
  std::vector<std::string> lines;
  const Result generated = daily({"ns"}, &lines);
  ASSERT_TRUE(generated);
  EXPECT_EQ(countContaining(lines,
                            "[Summaries] kind=day mode=single eligible=3 deduped=2 selected=2 starred=1 "
                            "nonStarred=1"),
            1u);
  EXPECT_EQ(generated->origin, AIActionResultOrigin::generated);
  EXPECT_EQ(generated->confidence, 1.0);
  EXPECT_FALSE(generated->isError);
  EXPECT_EQ(generated->summary, "## Starred\n- Two [#1](" + SummaryService::itemLink(22) +
                                    ")\n## Day\n- One [#2](" + SummaryService::itemLink(21) + ")");
  EXPECT_EQ(requests(), 2u);
  // One pair for the whole build, although it made two requests.
  EXPECT_EQ(notices, (std::vector<std::string>{"began", "ended"}));
  EXPECT_EQ(
      query("SELECT summary FROM daily_summaries WHERE source_id = 4 AND day = '2024-05-03' AND lang = 'en'"),
      generated->summary);
  EXPECT_EQ(query("SELECT confidence FROM daily_summaries WHERE source_id = 4"), "1.0");

  const Result cached = daily({"ns"}, &lines);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->origin, AIActionResultOrigin::cache);
  EXPECT_EQ(cached->summary, generated->summary);
  EXPECT_EQ(cached->confidence, 1.0);
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(notices.size(), 2u);
  EXPECT_EQ(countContaining(lines, "mode=single eligible=3"), 1u);

  // A stored text without links is linked, given references, written back once, then served as stored.
  exec("UPDATE daily_summaries SET summary = 'Plain [#1]' WHERE source_id = 4");
  // Started after the exec above, so that its write is not counted. That update left inputs_hash
  // alone, which is why the row still matches and is served.
  testing_support::WriteStatementTrace writes(db);
  const Result linked = daily({"ns"});
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->summary, "Plain [#1](" + SummaryService::itemLink(22) + ")");
  EXPECT_EQ(query("SELECT summary FROM daily_summaries WHERE source_id = 4"), linked->summary);
  const std::size_t written = writes.runCount();
  EXPECT_GT(written, 0u);
  EXPECT_EQ(daily({"ns"})->summary, linked->summary);
  EXPECT_EQ(writes.runCount(), written);

  // Forced, the matching row is ignored.
  EXPECT_EQ(daily({"ns"}, nullptr, true)->origin, AIActionResultOrigin::generated);
  EXPECT_EQ(requests(), 4u);
}

TEST_F(DayDigestTest, TwoOrdersOfTheSameSourcesShareTheRowButNotTheInputs) {
  storeKey();
  std::vector<std::string> lines;
  const Result first = daily({"b", "a"}, &lines);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->origin, AIActionResultOrigin::generated);
  EXPECT_EQ(countContaining(lines, "[Summaries] kind=day mode=multi eligible=2 deduped=2 selected=2"), 1u);
  const std::string hashOf =
      "SELECT inputs_hash FROM multi_source_daily_summaries WHERE source_namespaces_hash = "
      "'5860afe649adb70dbd4e82ed611eeb539fc9e786f85a2a4444847c0dd97bb359'";
  const std::string firstInputs = query(hashOf);
  // The row names its sources sorted and between bars, although they were asked for as b, a, so
  // both orders can share it.
  EXPECT_EQ(query("SELECT source_namespaces FROM multi_source_daily_summaries"), "|a|b|");

  // The order of sources is part of the inputs, so the row found does not match and is overwritten
  // with a new hash instead of a second row being added. A repeat in this same order is then a
  // hit.
  const Result second = daily({"a", "b"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->origin, AIActionResultOrigin::generated);
  EXPECT_EQ(count("multi_source_daily_summaries"), "1");
  EXPECT_NE(query(hashOf), firstInputs);
  EXPECT_EQ(daily({"a", "b"})->origin, AIActionResultOrigin::cache);
  // No per-source row was written for either.
  EXPECT_EQ(count("daily_summaries"), "0");
}

TEST_F(DayDigestTest, WithoutAKeyTheModelFreeDigestIsAnErrorAndNothingIsStored) {
  std::vector<std::string> lines;
  Result single = daily({"ns"}, &lines);
  ASSERT_TRUE(single);
  EXPECT_EQ(countContaining(lines, "Daily summary skipped: OpenRouter API key not set (source=ns)."), 1u);
  EXPECT_TRUE(single->isError);
  EXPECT_EQ(single->origin, AIActionResultOrigin::error);
  // 0.4 marks the digest made without a model, against 1.0 for the generated one; the fallback of
  // a failed build carries the same value.
  EXPECT_EQ(single->confidence, 0.4);
  // The model-free digest of the selected items, starred first.
  EXPECT_EQ(single->summary.rfind("- **Two**\n", 0), 0u) << single->summary;
  EXPECT_NE(single->summary.find("\n- **One**\n"), std::string::npos) << single->summary;
  const Result multi = daily({"b", "a"}, &lines);
  EXPECT_EQ(countContaining(
                lines, "Daily summary (multi-source) skipped: OpenRouter API key not set (sources=b,a)."),
            1u);
  EXPECT_TRUE(multi->isError);
  EXPECT_EQ(count("daily_summaries") + count("multi_source_daily_summaries"), "00");
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(requests(), 0u);

  // A row of the same inputs is served all the same.
  storeKey();
  ASSERT_TRUE(daily({"ns"}));
  // The row from the build just made is still there once the key is gone. Being served from it
  // shows that a missing key does not stop a cache hit.
  dropKey();
  single = daily({"ns"});
  EXPECT_EQ(single->origin, AIActionResultOrigin::cache);
  EXPECT_FALSE(single->isError);
}

TEST_F(DayDigestTest, ItemsWithoutMicroSummariesGiveOnlyTheNotice) {
  storeKey();
  // Item 31 is the one item that source a has on this day, so after this the plan has an item but
  // no text to work with.
  exec("DELETE FROM item_summaries WHERE item_id = 31");
  const Result missing = daily({"a"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->summary, "1 item has not been processed yet and was not included in this summary.");
  EXPECT_FALSE(missing->confidence);
  EXPECT_TRUE(missing->isError);
  EXPECT_EQ(missing->origin, AIActionResultOrigin::error);
  EXPECT_EQ(count("daily_summaries"), "0");
  EXPECT_TRUE(notices.empty());

  // A day without items: an empty error.
  const Result empty = result(online->dailySummary(kDigestDay + 24h, {"a"}, false, false));
  EXPECT_EQ(empty->summary, "");
  EXPECT_TRUE(empty->isError);
  EXPECT_EQ(requests(), 0u);
}

TEST_F(DayDigestTest, AFailedBuildStoresTheFallbackWhichIsThenServedAsACacheHit) {
  storeKey();
  // One scripted failure is enough, though this day takes two requests when all goes well: if one
  // group fails, the whole build falls back.
  replies = {std::string(kFail)};
  std::vector<std::string> lines;
  const Result failed = daily({"ns"}, &lines);
  ASSERT_TRUE(failed);
  EXPECT_EQ(countContaining(lines, "Daily summary pipeline failed for ns on 2024-05-03: provider down"), 1u);
  EXPECT_TRUE(failed->isError);
  EXPECT_EQ(failed->origin, AIActionResultOrigin::error);
  EXPECT_EQ(failed->confidence, 0.4);
  EXPECT_EQ(notices, (std::vector<std::string>{"began", "ended"}));
  const Result next = daily({"ns"});
  EXPECT_EQ(next->origin, AIActionResultOrigin::cache);
  // The error flag is not kept with the row. What still tells the stored fallback from a model's
  // digest is its confidence of 0.4.
  EXPECT_FALSE(next->isError);
  EXPECT_EQ(next->confidence, 0.4);

  replies = {std::string(kFail)};
  daily({"b", "a"}, &lines);
  EXPECT_EQ(countContaining(lines,
                            "Daily summary (multi-source) pipeline failed for day 2024-05-03 with "
                            "sources=b,a: provider down"),
            1u);
}

TEST_F(DayDigestTest, ACancelledPipelineIsNothingStoredAndTheWorkNoticesPair) {
  storeKey();
  // Unlike a failure, a cancellation gives no fallback: the result is empty and no row is written.
  // The ended notice is still sent, so the began notice has its partner.
  replies = {std::string(kCancelled)};
  std::vector<std::string> lines;
  EXPECT_FALSE(daily({"a"}, &lines, false, false));
  EXPECT_EQ(count("daily_summaries"), "0");
  EXPECT_EQ(notices, (std::vector<std::string>{"began", "ended"}));
  // The epoch did not move: only a cancelled build, no supersession line.
  EXPECT_EQ(countContaining(lines, "incomplete_supersession"), 0u);

  // Suppressed, no notice on any path.
  notices.clear();
  // The cancelled build left no row, so this call builds again instead of answering from the
  // cache, and the silence is that of a real build.
  daily({"a"}, nullptr, false, true);
  daily({"b"}, nullptr, false, true);
  EXPECT_TRUE(notices.empty());
}

TEST_F(DayDigestTest, ABuildSupersededWhileTheModelWorksIsNothingButStoredWhereNoOtherRowIs) {
  storeKey();
  recording.holdReplies = true;
  std::vector<std::string> lines;
  lines = testing_support::printedLines([&] {
    // begin() runs the digest until the fake client holds its reply, which the ASSERT confirms.
    // Only then may the epoch be raised: the build has captured 0 by now, and on its return it
    // finds 1.
    auto running = begin(online->dailySummary(kDigestDay, {"a"}, false, false));
    ASSERT_EQ(recording.heldReplyCount(), 1u);
    complete(online->bumpManualEpoch());
    recording.releaseHeldReply();
    const auto& done = finish(running);
    // Two layers: value says that the task finished, and the optional inside it is the digest,
    // which is empty for a superseded build.
    ASSERT_TRUE(done.value);
    EXPECT_FALSE(*done.value);
  });
  EXPECT_EQ(
      countContaining(lines, "event=completed_obsolete kind=day mode=single capturedEpoch=0 currentEpoch=1"),
      1u);
  EXPECT_EQ(countContaining(lines, "cacheStored=true"), 1u);
  EXPECT_EQ(count("daily_summaries", "source_id = 5"), "1");
  EXPECT_EQ(notices, (std::vector<std::string>{"began", "ended"}));

  // A row of other inputs stays as it was.
  exec("UPDATE daily_summaries SET inputs_hash = 'other', summary = 'kept'");
  // The changed hash has two effects: the row no longer answers the request, so the model is asked
  // again, and the late build finds a row of other inputs, which it must not overwrite.
  lines = testing_support::printedLines([&] {
    auto running = begin(online->dailySummary(kDigestDay, {"a"}, false, false));
    ASSERT_EQ(recording.heldReplyCount(), 1u);
    complete(online->bumpManualEpoch());
    recording.releaseHeldReply();
    EXPECT_FALSE(*finish(running).value);
  });
  EXPECT_EQ(countContaining(lines, "mode=single capturedEpoch=1 currentEpoch=2"), 1u);
  EXPECT_EQ(countContaining(lines, "cacheStored=false"), 1u);
  EXPECT_EQ(query("SELECT summary FROM daily_summaries WHERE source_id = 5"), "kept");
}

TEST_F(DayDigestTest, ASecondRequestJoinsTheBuildForTwoSecondsThenBuildsOnItsOwn) {
  storeKey();
  recording.holdReplies = true;
  auto first = begin(online->dailySummary(kDigestDay, {"a"}, false, false));
  // Asks for the same digest while the first build is waiting, so it joins that build; the count
  // of one held reply shows that it made no request of its own.
  auto second = begin(online->dailySummary(kDigestDay, {"a"}, false, false));
  ASSERT_EQ(recording.heldReplyCount(), 1u);
  clock.advance(1s);
  recording.releaseHeldReply();
  manual.runUntilIdle();
  // 1 s and 150 ms are still inside the 2 s wait, so the second request must have noticed the
  // finished build and not run out of time.
  clock.advance(150ms);
  ASSERT_TRUE(finish(first).value);
  ASSERT_TRUE(finish(second).value);
  EXPECT_EQ((*first->value)->origin, AIActionResultOrigin::generated);
  EXPECT_EQ((*second->value)->origin, AIActionResultOrigin::cache);
  EXPECT_EQ((*second->value)->summary, (*first->value)->summary);
  EXPECT_EQ(requests(), 1u);

  // Held past the 2 s, both reach the model.
  exec("DELETE FROM daily_summaries");
  first = begin(online->dailySummary(kDigestDay, {"a"}, false, false));
  second = begin(online->dailySummary(kDigestDay, {"a"}, false, false));
  EXPECT_EQ(recording.heldReplyCount(), 1u);
  // Past 2 s the second request stops waiting and sends its own, hence two held replies and one
  // release for each. With the one from before that makes 1 + 2 = 3 requests.
  clock.advance(2100ms);
  EXPECT_EQ(recording.heldReplyCount(), 2u);
  recording.releaseHeldReply();
  recording.releaseHeldReply();
  EXPECT_EQ((*finish(first).value)->origin, AIActionResultOrigin::generated);
  EXPECT_EQ((*finish(second).value)->origin, AIActionResultOrigin::generated);
  EXPECT_EQ(requests(), 3u);
  EXPECT_TRUE(value(platform::runOn(online->queue(), [this] { return online->inflightKeys().empty(); })));
}

TEST_F(DayDigestTest, TheDemoLibraryServesItsEnglishRowAndBypassesTheHash) {
  // Item 7 of the demo obsidian source is a bundled demo item of 3 May, 10:00 Berlin time; the
  // library's rows lie at noon of that day.
  const SummaryService::Date noon = kDigestDay;
  // Stored with a hash that does not match the current inputs, so a hit on this row can come only
  // from bypassing that comparison.
  db.onWriteQueue([&] {
    db->knowledge().upsertDailySummary("public-demo-obsidian:D", noon, "en", "old-hash", "Demo day [#1]", 0.9,
                                       false);
  });
  // There is no German row, so the English one stands in. It is served without any write: neither
  // a German copy nor the links for its [#1] are stored.
  defaults.setString("aiLanguage", "de");
  testing_support::WriteStatementTrace writes(db);
  const Result english = daily({"public-demo-obsidian:D"});
  ASSERT_TRUE(english);
  EXPECT_EQ(english->origin, AIActionResultOrigin::cache);
  EXPECT_EQ(english->confidence, 0.9);
  EXPECT_FALSE(english->isError);
  EXPECT_EQ(writes.runCount(), 0u);
  EXPECT_EQ(count("daily_summaries", "lang = 'de'"), "0");

  // In its own language, a row of other inputs is served and rewritten with the current hash.
  defaults.setString("aiLanguage", "en");
  const Result bypassed = daily({"public-demo-obsidian:D"});
  ASSERT_TRUE(bypassed);
  EXPECT_EQ(bypassed->origin, AIActionResultOrigin::cache);
  EXPECT_NE(query("SELECT inputs_hash FROM daily_summaries WHERE lang = 'en'"), "old-hash");
  // The new hash is that of an empty list of inputs, so the row is served even though this day
  // gives the digest nothing to work from.
  EXPECT_EQ(query("SELECT inputs_hash FROM daily_summaries WHERE lang = 'en'"),
            SummaryService::aggregateInputsHash({}));
}

TEST_F(DayDigestTest, DaypartsAreNamedByTheirHoursAndReadHalfOpenHours) {
  EXPECT_EQ(SummaryService::daypartName(0, 5), "night");
  EXPECT_EQ(SummaryService::daypartName(6, 11), "morning");
  EXPECT_EQ(SummaryService::daypartName(12, 17), "afternoon");
  EXPECT_EQ(SummaryService::daypartName(18, 23), "evening");
  EXPECT_EQ(SummaryService::daypartName(20, 23), "evening");

  storeKey();
  std::vector<std::string> lines;
  const Result morning = daypart(6, 11, {"h"}, &lines);
  ASSERT_TRUE(morning);
  EXPECT_EQ(
      countContaining(lines, "[Summaries] kind=daypart[6-11] mode=single eligible=2 deduped=2 selected=2"),
      1u);
  EXPECT_EQ(morning->origin, AIActionResultOrigin::generated);
  EXPECT_EQ(query("SELECT part FROM daypart_summaries WHERE source_id = 7"), "morning");
  daypart(0, 5, {"h"}, &lines);
  EXPECT_EQ(countContaining(lines, "kind=daypart[0-5] mode=single eligible=1 "), 1u);
  // The end hour is counted whole: 11 to 11 covers 11:00 up to but not including 12:00 and finds
  // an item. In the same way 6 to 11 ends just before 12:00.
  daypart(11, 11, {"h"}, &lines);
  EXPECT_EQ(countContaining(lines, "kind=daypart[11-11] mode=single eligible=1 "), 1u);
  daypart(6, 11, {"h", "ns"}, &lines);
  EXPECT_EQ(countContaining(lines, "kind=daypart[6-11] mode=multi eligible=4 deduped=4 "), 1u);
  EXPECT_EQ(query("SELECT part FROM multi_source_daypart_summaries"), "morning");

  // Ranges that are not ranges of a day read and store nothing.
  testing_support::ReadQueueStatementTrace trace(db);
  // In turn a start after the end, an hour below 0 and an hour above 23. The result is empty and
  // not an error digest.
  EXPECT_FALSE(daypart(12, 6, {"h"}));
  EXPECT_FALSE(daypart(-1, 5, {"h"}));
  EXPECT_FALSE(daypart(18, 24, {"h"}));
  EXPECT_EQ(trace.runCount(), 0u);
}

TEST_F(DayDigestTest, AnEmptyDaypartIsADigestForOneSourceAndAnErrorForSeveral) {
  storeKey();
  // For one source an empty range is a valid answer: empty text, no confidence, no error, and a
  // stored row that makes the next call a hit.
  const Result single = daypart(18, 23, {"h"});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->summary, "");
  EXPECT_FALSE(single->confidence);
  EXPECT_FALSE(single->isError);
  EXPECT_EQ(single->origin, AIActionResultOrigin::generated);
  // Joining NULL with || gives NULL in SQL, so COALESCE keeps the rest readable. The expected text
  // reads as an empty summary, a null confidence and the part evening.
  EXPECT_EQ(
      query("SELECT summary || '|' || COALESCE(confidence, 'null') || '|' || part FROM daypart_summaries"),
      "|null|evening");
  EXPECT_EQ(daypart(18, 23, {"h"})->origin, AIActionResultOrigin::cache);

  // Several sources with nothing in range give an error and no row, so a repeat finds nothing in
  // the cache.
  const Result several = daypart(18, 23, {"h", "a"});
  ASSERT_TRUE(several);
  EXPECT_EQ(several->summary, "");
  EXPECT_TRUE(several->isError);
  EXPECT_EQ(several->origin, AIActionResultOrigin::error);
  EXPECT_EQ(count("multi_source_daypart_summaries"), "0");
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(requests(), 0u);
}

TEST_F(DayDigestTest, DaypartFailuresAndTheMissingKeyNameThePart) {
  std::vector<std::string> lines;
  daypart(6, 11, {"h"}, &lines);
  EXPECT_EQ(countContaining(lines, "Daypart summary skipped: OpenRouter API key not set (source=h)."), 1u);
  daypart(6, 11, {"h", "ns"}, &lines);
  EXPECT_EQ(countContaining(lines,
                            "Daypart summary (multi-source) skipped: OpenRouter API key not set "
                            "(sources=h,ns)."),
            1u);
  storeKey();
  replies = {std::string(kFail)};
  const Result failed = daypart(6, 11, {"h"}, &lines);
  EXPECT_EQ(countContaining(
                lines, "Daypart summary pipeline failed for h on 2024-05-03 part=morning: provider down"),
            1u);
  EXPECT_EQ(failed->confidence, 0.4);
  EXPECT_TRUE(failed->isError);
  replies = {std::string(kFail)};
  daypart(6, 11, {"h", "a"}, &lines);
  EXPECT_EQ(countContaining(lines,
                            "Daypart summary (multi-source) pipeline failed for day 2024-05-03 part=morning "
                            "sources=h,a: provider down"),
            1u);
}

TEST_F(DayDigestTest, ADigestNeverCreatesASource) {
  storeKey();
  // An unknown namespace's empty daypart would otherwise store under a new inactive source.
  const Result ghost = daypart(6, 11, {"ghost"});
  ASSERT_TRUE(ghost);
  EXPECT_EQ(ghost->origin, AIActionResultOrigin::generated);
  EXPECT_EQ(count("sources", "namespace = 'ghost'"), "0");

  // A source removed while its digest is built.
  recording.holdReplies = true;
  auto running = begin(online->dailySummary(kDigestDay, {"a"}, false, false));
  ASSERT_EQ(recording.heldReplyCount(), 1u);
  // Rows go from the summaries to the items to the source, dependants first. The build already has
  // its inputs and is waiting for the reply, so it can still finish.
  exec(
      "DELETE FROM item_summaries WHERE item_id = 31; DELETE FROM items WHERE source_id = 5; "
      "DELETE FROM sources WHERE id = 5");
  recording.releaseHeldReply();
  const auto& done = finish(running);
  ASSERT_TRUE(done.value && *done.value);
  // The caller still gets the digest; only storing it is skipped, because the source it would
  // belong to is gone and must not be created again.
  EXPECT_EQ((*done.value)->origin, AIActionResultOrigin::generated);
  EXPECT_EQ(count("sources", "namespace = 'a'"), "0");
  EXPECT_EQ(count("daily_summaries"), "0");
}

// The world's own service, through the program's router and client, against the fake online
// service on 127.0.0.1.
TEST_F(DayDigestTest, ADailyDigestTravelsToTheFakeServiceAndBack) {
  storeKey();
  answer("## Day\n- Lorem [#1]");
  const Result digest = result(summaries->dailySummary(kDigestDay, {"a"}, false, false));
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->origin, AIActionResultOrigin::generated);
  EXPECT_EQ(digest->summary, "## Day\n- Lorem [#1](" + SummaryService::itemLink(31) + ")");
  ASSERT_EQ(chatBodies().size(), 1u);
  // The first message carries the numbered items. Item 31 appears under the same [#1] that the
  // reply cites, with its title and then its text, which is what lets the answer be linked back to
  // it.
  const std::string system = chatBodies()[0].at("messages").at(0).at("content").get<std::string>();
  EXPECT_NE(system.find("[#1] A one\n\nlorem ipsum dolor sit amet"), std::string::npos) << system;
  EXPECT_EQ(query("SELECT summary FROM daily_summaries WHERE source_id = 5"), digest->summary);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
