// The filtered digests and their memory cache: eviction of the least recently stored or read key,
// expiry after 300 s of the service's clock, hits without a request, forced rebuilds, the missing
// key, nothing selected, failures, supersession, the wait for an identical build and the work
// notices. Items come from a library file; the router's online client is the recording fake; all on
// the manual executor and clock.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/DigestWorld.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Entry = SummaryService::FilteredAggregateCacheEntry;
using Result = std::optional<SummaryService::AggregateSummaryResult>;
using testing_support::countContaining;
using testing_support::kDigestDay;

// The service's cache is touched only in work run on its own queue, so a new test should reach it
// through onQueue, keys or platform::runOn, never directly.
class FilteredDigestTest : public testing_support::DigestWorld {
 protected:
  std::vector<Item> itemsOf(const std::string& ns) {
    std::vector<Item> items;
    db.onReadQueue([&] { items = db->items().getItemsForDay(ns, kDigestDay, "Europe/Berlin"); });
    return items;
  }
  // Asks for the digest of kDigestDay and drives it to its end. The sources default to a and b
  // whatever items are passed, so a test can vary the items while day, language and source list
  // stay the same.
  Result filteredDay(std::vector<Item> items, std::vector<std::string>* lines = nullptr, bool force = false,
                     bool suppress = false, std::vector<std::string> namespaces = {"a", "b"}) {
    return result(
        online->filteredDailySummary(kDigestDay, std::move(namespaces), std::move(items), force, suppress),
        lines);
  }
  // Runs the body on the service's queue and waits for its value. The lambdas passed here deduce a
  // plain return type, so the test gets a copy it can compare after the cache has changed.
  template <class F>
  auto onQueue(F body) {
    return value(platform::runOn(online->queue(), std::move(body)));
  }
  std::vector<std::string> keys() {
    return onQueue([this] { return online->filteredAggregateCacheOrder(); });
  }
};

TEST_F(FilteredDigestTest, TheCacheEvictsTheLeastRecentlyStoredOrReadAndExpiresAfterItsTTL) {
  complete(platform::runOn(online->queue(), [this] {
    const SummaryService::Date now = online->now();
    // 51 stores against a limit of 50 push out the first key, k0, and leave k1 to k50.
    for (int n = 0; n < 51; ++n)
      online->setFilteredAggregateCache("k" + std::to_string(n), Entry{"s", {}, false, {}, now});
    EXPECT_EQ(online->filteredAggregateCache().size(), 50u);
    EXPECT_FALSE(online->getFilteredAggregateCache("k0"));
    // Read, k1 moves to the end: k2 goes next.
    EXPECT_TRUE(online->getFilteredAggregateCache("k1"));
    online->setFilteredAggregateCache("k51", Entry{"s", {}, false, {}, now});
    EXPECT_TRUE(online->getFilteredAggregateCache("k1"));
    EXPECT_FALSE(online->getFilteredAggregateCache("k2"));
    // k1 was read again after k51 was stored, so it stands behind it. The lookup that missed k2
    // added no key.
    EXPECT_EQ(online->filteredAggregateCacheOrder().back(), "k1");
    EXPECT_EQ(online->filteredAggregateCacheOrder().size(), 50u);

    // The entries and their order are separate containers; emptying only one would leave the two
    // disagreeing.
    online->filteredAggregateCache().clear();
    online->filteredAggregateCacheOrder().clear();
    // An entry exactly 300 s old is still served and one of 301 s is not. One dated 60 s ahead of
    // the clock does not count as expired.
    online->setFilteredAggregateCache("edge", Entry{"s", {}, false, {}, now - 300s});
    online->setFilteredAggregateCache("old", Entry{"s", {}, false, {}, now - 301s});
    online->setFilteredAggregateCache("ahead", Entry{"s", {}, false, {}, now + 60s});
    EXPECT_TRUE(online->getFilteredAggregateCache("edge"));
    EXPECT_FALSE(online->getFilteredAggregateCache("old"));
    EXPECT_TRUE(online->getFilteredAggregateCache("ahead"));
    // The time is an argument here: at now + 301 s, "edge" is 601 s old and goes, while "ahead" is
    // 241 s old and stays.
    online->pruneExpiredFilteredAggregateCacheEntries(now + 301s);
    EXPECT_EQ(online->filteredAggregateCacheOrder(), (std::vector<std::string>{"ahead"}));
  }));
}

TEST_F(FilteredDigestTest, AnIdenticalRequestIsServedFromMemoryUntilItsEntryExpires) {
  storeKey();
  std::vector<Item> items = itemsOf("a");
  const std::vector<Item> more = itemsOf("b");
  items.insert(items.end(), more.begin(), more.end());
  std::vector<std::string> lines;
  const Result first = filteredDay(items, &lines);
  ASSERT_TRUE(first);
  EXPECT_EQ(countContaining(lines,
                            "[Summaries] kind=day mode=filtered eligible=2 deduped=2 selected=2 starred=0 "
                            "nonStarred=2"),
            1u);
  EXPECT_EQ(first->origin, AIActionResultOrigin::generated);
  EXPECT_EQ(first->confidence, 1.0);
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(notices, (std::vector<std::string>{"began", "ended"}));
  const Entry stored = onQueue([this] { return online->filteredAggregateCache().begin()->second; });

  // A hit hands back the stored result with its origin still "generated", so the number of
  // requests, not the origin, tells a hit from a new build.
  clock.advance(10s);
  EXPECT_EQ(filteredDay(items), first);
  EXPECT_EQ(onQueue([this] { return online->filteredAggregateCache().begin()->second; }), stored);
  EXPECT_EQ(requests(), 1u);
  // Nothing is written to the database.
  EXPECT_EQ(query("SELECT COUNT(*) FROM daily_summaries") +
                query("SELECT COUNT(*) FROM multi_source_daily_summaries"),
            "00");

  // Another day, language or list of sources is another entry.
  exec(
      "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES (31, 'de', 'h', 'eins'), "
      "(41, 'de', 'h', 'zwei')");
  defaults.setString("aiLanguage", "de");
  filteredDay(items);
  defaults.setString("aiLanguage", "en");
  filteredDay(items, nullptr, false, false, {"a"});
  // The digest takes the items as given, although they belong to the day before; the changed day
  // alone makes the fourth key.
  result(online->filteredDailySummary(kDigestDay + 24h, {"a", "b"}, items, false, false));
  EXPECT_EQ(keys().size(), 4u);
  EXPECT_EQ(requests(), 4u);

  // 10 s + 291 s puts the first entry at 301 s, just past its life. The hit at 10 s did not renew
  // it: counted from there it would be 291 s old and still be served.
  clock.advance(291s);
  EXPECT_EQ(filteredDay(items)->origin, AIActionResultOrigin::generated);
  EXPECT_EQ(requests(), 5u);
  EXPECT_EQ(filteredDay(items)->origin, AIActionResultOrigin::generated);
  EXPECT_EQ(requests(), 5u);

  // Forced, the entry is replaced by a new build.
  filteredDay(items, nullptr, true);
  EXPECT_EQ(requests(), 6u);
}

// The hours label the digest but do not sift the items: all four of "h" count as eligible, those
// at 05:59:59 and 12:00:00 included. Passing items of the right hours is up to the caller.
TEST_F(FilteredDigestTest, ADaypartNamesItsHoursInTheLogAndTheKey) {
  storeKey();
  std::vector<std::string> lines;
  const Result morning =
      result(online->filteredDaypartSummary(kDigestDay, 6, 11, {"h"}, itemsOf("h"), false, false), &lines);
  ASSERT_TRUE(morning);
  EXPECT_EQ(countContaining(lines, "[Summaries] kind=daypart[6-11] mode=filtered eligible=4 "), 1u);
  ASSERT_EQ(keys().size(), 1u);
  EXPECT_EQ(keys()[0].rfind("filtered|daypart[6-11]|", 0), 0u) << keys()[0];
  // The language stands right before the key's last 64 characters, so its 4 characters "|en|"
  // start 68 from the end.
  EXPECT_EQ(keys()[0].substr(keys()[0].size() - 64 - 4, 4), "|en|");
}

TEST_F(FilteredDigestTest, WithoutAKeyOrSelectionTheResultIsAnUncachedError) {
  std::vector<std::string> lines;
  std::vector<Item> items = itemsOf("a");
  const std::vector<Item> more = itemsOf("b");
  items.insert(items.end(), more.begin(), more.end());
  const Result noKey = filteredDay(items, &lines);
  ASSERT_TRUE(noKey);
  EXPECT_EQ(countContaining(lines, "Filtered day summary skipped: OpenRouter API key not set (sources=a,b)."),
            1u);
  EXPECT_EQ(noKey->confidence, 0.4);
  EXPECT_TRUE(noKey->isError);
  EXPECT_EQ(noKey->origin, AIActionResultOrigin::error);
  EXPECT_NE(noKey->summary.find("- **A one**"), std::string::npos);

  // With the key stored, a missing key cannot explain this second error. The three items of "ns"
  // lose their micro summaries, so none can be selected and the text only counts them.
  storeKey();
  exec("DELETE FROM item_summaries WHERE item_id IN (21, 22, 23)");
  const Result none = filteredDay(itemsOf("ns"), &lines);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->summary, "3 items have not been processed yet and were not included in this summary.");
  EXPECT_FALSE(none->confidence);
  EXPECT_TRUE(none->isError);
  EXPECT_TRUE(keys().empty());
  EXPECT_EQ(requests(), 0u);
  EXPECT_TRUE(notices.empty());
}

TEST_F(FilteredDigestTest, AFailedBuildCachesItsFallback) {
  storeKey();
  // One failure is scripted, and a second request would get the default answer. The same fallback
  // coming back therefore shows that it was served from memory.
  replies = {std::string(kFail)};
  std::vector<std::string> lines;
  const std::vector<Item> items = itemsOf("a");
  const Result failed = filteredDay(items, &lines);
  ASSERT_TRUE(failed);
  EXPECT_EQ(countContaining(lines,
                            "Filtered day summary pipeline failed for day 2024-05-03 sources=a,b: provider "
                            "down"),
            1u);
  EXPECT_EQ(failed->confidence, 0.4);
  EXPECT_TRUE(failed->isError);
  EXPECT_EQ(failed->origin, AIActionResultOrigin::error);
  EXPECT_EQ(filteredDay(items), failed);
  EXPECT_EQ(requests(), 1u);

  // Cancelled: nothing, nothing cached, the notices still pair.
  notices.clear();
  replies = {std::string(kCancelled)};
  // Day, language and sources equal those of the failed digest, but the item is 41 instead of 31.
  // The cached fallback is not served, so the items take part in the key. A cancelled build gives
  // an empty Result, not an error text.
  EXPECT_FALSE(filteredDay(itemsOf("b")));
  EXPECT_EQ(keys().size(), 1u);
  EXPECT_EQ(notices, (std::vector<std::string>{"began", "ended"}));

  // Suppressed, no notice on any path.
  notices.clear();
  filteredDay(itemsOf("b"), nullptr, false, true);
  replies = {std::string(kFail)};
  filteredDay(itemsOf("ns"), nullptr, false, true);
  EXPECT_TRUE(notices.empty());
}

TEST_F(FilteredDigestTest, ASupersededBuildIsNothingButItsEntryServesTheNextRequest) {
  storeKey();
  recording.holdReplies = true;
  const std::vector<Item> items = itemsOf("a");
  std::vector<std::string> lines = testing_support::printedLines([&] {
    auto running = begin(online->filteredDailySummary(kDigestDay, {"a", "b"}, items, false, false));
    ASSERT_EQ(recording.heldReplyCount(), 1u);
    // The epoch must move while the reply is still held; released first, the build could finish as
    // the current one.
    complete(online->bumpManualEpoch());
    recording.releaseHeldReply();
    const auto& done = finish(running);
    // Two layers of optional: the outer one says that the operation ended with a value, the inner
    // one that this value is no digest.
    ASSERT_TRUE(done.value);
    EXPECT_FALSE(*done.value);
  });
  EXPECT_EQ(countContaining(lines, "event=completed_obsolete kind=day mode=filtered"), 1u);
  EXPECT_EQ(countContaining(lines, "cacheStored=true"), 1u);
  const Result next = filteredDay(items);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->origin, AIActionResultOrigin::generated);
  EXPECT_EQ(requests(), 1u);
}

TEST_F(FilteredDigestTest, AnIdenticalRequestWaitsForTheBuildUnderWay) {
  storeKey();
  recording.holdReplies = true;
  const std::vector<Item> items = itemsOf("a");
  auto first = begin(online->filteredDailySummary(kDigestDay, {"a"}, items, false, false));
  auto second = begin(online->filteredDailySummary(kDigestDay, {"a"}, items, false, false));
  ASSERT_EQ(recording.heldReplyCount(), 1u);
  // Time passes once while the reply is held and once after the build has run, so a waiter that
  // pauses between looks gets a turn in both states.
  clock.advance(300ms);
  recording.releaseHeldReply();
  manual.runUntilIdle();
  clock.advance(150ms);
  EXPECT_EQ(*finish(second).value, *finish(first).value);
  EXPECT_EQ(requests(), 1u);

  // A forced request never waits.
  auto waiting = begin(online->filteredDailySummary(kDigestDay, {"b"}, itemsOf("b"), false, false));
  // The forced request sends its own beside the build already running for the same key, hence two
  // held replies, each released separately, and 1 + 2 = 3 requests in the end.
  auto forced = begin(online->filteredDailySummary(kDigestDay, {"b"}, itemsOf("b"), true, false));
  EXPECT_EQ(recording.heldReplyCount(), 2u);
  recording.releaseHeldReply();
  recording.releaseHeldReply();
  EXPECT_TRUE(*finish(waiting).value);
  EXPECT_TRUE(*finish(forced).value);
  EXPECT_EQ(requests(), 3u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
