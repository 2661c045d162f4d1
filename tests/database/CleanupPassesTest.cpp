// The clean-up passes every start-up runs (purge of soft-deleted rows, prune of the transition log,
// the Grok duplicate-clip pass when switched on, orphan tags), each on its own and through a real
// start-up, on a database file with a clock that stands still.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "core/identity/StableItemIdentity.h"
#include "core/net/CanonicalURL.h"
#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "platform/UserDefaults.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::queryText;
using testing_support::ScopedLogLevel;
using testing_support::TestDatabase;

// Absent from the defaults counts as off, as the start-up test shows by restarting before it sets
// the key.
constexpr const char* kGrokSetting = "enableGrokDedupMaintenance";
constexpr double kDay = 86400;
// Thirty times kDay. A transition exactly this old is still kept; one second more and the prune
// drops it.
constexpr double kThirtyDays = 2592000;

// The result of canonicalize is dereferenced unchecked, so pass only URLs it accepts.
std::string canonicalStableId(const std::string& url) { return CanonicalURL::canonicalize(url)->stableId; }

// Member order matters: clock is built on manual, and db receives a pointer to clock, so both must
// exist before db and outlive it.
class CleanupPasses : public ::testing::Test {
 protected:
  // options() is called while the fixture is still being built. That works because it needs only
  // the address of clock, which is already initialised by then.
  CleanupPasses() : clock(manual), db(options()) {}

  SourcesDatabase::Options options() {
    SourcesDatabase::Options options;
    options.clock = &clock;
    return options;
  }
  // Opens the same file with the same clock, so the start-up passes run over the rows a test has
  // just put in.
  void restart() { db.reopen(options()); }

  // Uses the database's own write connection, so a TEMP trigger created here also acts on the
  // passes. SQL that fails throws instead of leaving a test half set up.
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  // Reads through a separate connection and therefore sees committed data only. Failing SQL gives
  // an empty string, not an error.
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }
  double now() const { return secondsSince1970(clock.wallNow()); }
  // Cuts off the fraction, so times go into the SQL as whole seconds.
  std::string number(double value) { return std::to_string(static_cast<std::int64_t>(value)); }

  platform::ManualExecutor manual;
  platform::ManualClock clock;
  TestDatabase db;
};

// ---- Start-up --------------------------------------------------------------------------------------------

TEST_F(CleanupPasses, StartupPurgesDeletedItemsAndOrphanTagsWithTheirLines) {
  // Items 1 and 2 are soft-deleted and item 3 is live. Tag 1 is held by item 3, while tags 2 to 4
  // have no item, which gives the counts of 2 and 3 in the log lines below.
  exec(
      "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'n', 1);"
      "INSERT INTO items(id, source_id, item_id, display_name, deleted) VALUES"
      "  (1, 1, 'a', 'a', 1), (2, 1, 'b', 'b', 1), (3, 1, 'c', 'c', 0);"
      "INSERT INTO search_index(rowid, item_id, title, ai_title, tags, summary) VALUES (1, 1, 'a', '', '', "
      "'');"
      "INSERT INTO tags(id, name) VALUES (1, 'used'), (2, 'x'), (3, 'y'), (4, 'z');"
      "INSERT INTO item_tags(item_id, tag_id) VALUES (3, 1);");
  const ScopedLogLevel full(LogLevel::full);
  CaptureStdout();
  restart();
  const std::string out = GetCapturedStdout();

  // The positions are kept, not just whether the text was found, because the order of the lines is
  // checked as well: purge announced, purge done, then orphan tags.
  const auto purging = out.find("[Maintenance] Purging 2 deleted items (hard delete)");
  const auto purged = out.find("[Maintenance] Purged 2 legacy deleted items");
  const auto orphans = out.find("[Maintenance] Cleaned up 3 orphaned tags from previous session");
  // These stop the test on a missing line, since comparing npos with a position would say nothing
  // about order.
  ASSERT_NE(purging, std::string::npos) << out;
  ASSERT_NE(purged, std::string::npos) << out;
  ASSERT_NE(orphans, std::string::npos) << out;
  EXPECT_LT(purging, purged);
  EXPECT_LT(purged, orphans);
  EXPECT_EQ(out.find("Grok dedup"), std::string::npos) << out;

  EXPECT_EQ(query("SELECT group_concat(id) FROM items"), "3");
  // The search row of item 1 has to go with its item.
  EXPECT_EQ(query("SELECT COUNT(*) FROM search_index"), "0");
  EXPECT_EQ(query("SELECT group_concat(name) FROM tags"), "used");
  // The purge leaves its count in the defaults. Both purged items are counted, although only item
  // 1 had a search row.
  EXPECT_EQ(db.defaults().integer("dbMaintenance.deletedEstimateSinceFTSOptimize"), 2);
}

TEST_F(CleanupPasses, AStartupWithNothingToCleanLogsNothing) {
  const ScopedLogLevel full(LogLevel::full);
  CaptureStdout();
  restart();
  const std::string out = GetCapturedStdout();
  // With full logging on, a pass that removes nothing must not even announce itself.
  EXPECT_EQ(out.find("[Maintenance]"), std::string::npos) << out;
  // Called directly, the passes return the number of rows they removed, here zero.
  EXPECT_EQ(db.onWriteQueue([&] { return db->purgeDeletedItemsLocked(); }), 0);
  EXPECT_EQ(db.onWriteQueue([&] { return db->cleanupOrphanTagsLocked(); }), 0);
}

TEST_F(CleanupPasses, TheGrokPassRunsAtStartupOnlyWhenSwitchedOn) {
  // Both URLs name one conversation, because utm_source drops out of the canonical form. Item 2 is
  // the newer one (20 against 10) and stays, but its id u2 is not canonical and has to be
  // rewritten.
  exec(
      "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'chrome', 'clips', 1);"
      "INSERT INTO items(id, source_id, item_id, display_name, modified_at, metadata_json) VALUES"
      "  (1, 1, 'u1', 'a', 10, '{\"url\":\"https://grok.com/c/abc\"}'),"
      "  (2, 1, 'u2', 'b', 20, '{\"url\":\"https://grok.com/c/abc?utm_source=x\"}');");
  restart();
  EXPECT_EQ(query("SELECT COUNT(*) FROM items"), "2");

  // The setting takes effect at a start-up, so a further restart is needed after switching it on.
  db.defaults().setBool(kGrokSetting, true);
  const ScopedLogLevel full(LogLevel::full);
  CaptureStdout();
  restart();
  const std::string out = GetCapturedStdout();
  // The removed row is item 1 and the normalised one is item 2; neither has a star to merge.
  EXPECT_NE(out.find("[Maintenance] Grok dedup: removed=1, normalizedStableIds=1, mergedStars=0"),
            std::string::npos)
      << out;
  EXPECT_EQ(query("SELECT id || '|' || item_id FROM items"),
            "2|" + canonicalStableId("https://grok.com/c/abc"));
}

// ---- Prune of the transition log --------------------------------------------------------------------------

TEST_F(CleanupPasses, PruneDropsOldRowsAtLaunchAndThenOnlyOnceADayUnlessForced) {
  exec(
      "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'n', 1);"
      "INSERT INTO items(id, source_id, item_id, display_name) VALUES (1, 1, 'a', 'a');");
  auto insert = [&](double ts) {
    exec(
        "INSERT INTO pipeline_transitions(item_id, from_state, to_state, actor, reason, ts) VALUES (1, 8, 0, "
        "'unknown', 'r', " +
        number(ts) + ")");
  };
  // One row just past the limit, one exactly on it and one new. Only the first may go, which fixes
  // the comparison as strictly older than thirty days.
  insert(now() - kThirtyDays - 1);
  insert(now() - kThirtyDays);
  insert(now());
  restart();  // every launch prunes once
  EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions"), "2");
  // ts comes back as a real number, hence the .0 after the whole seconds.
  EXPECT_EQ(query("SELECT MIN(ts) FROM pipeline_transitions"), number(now() - kThirtyDays) + ".0");

  // The clock stands still, so this is also the time at which the start-up prune ran.
  const DbDate launch = clock.wallNow();
  // The prune takes its now as an argument, so later moments are computed here and the clock is
  // never moved. The cast is needed because seconds held as a double do not convert implicitly to
  // an integral clock duration.
  const auto later = [&](double seconds) {
    return launch + std::chrono::duration_cast<DbDate::duration>(std::chrono::duration<double>(seconds));
  };
  // Old enough to be dropped, but the next call comes 86399 seconds after the launch prune, one
  // second short of a day, and must leave it.
  insert(now() - kThirtyDays - 5);
  db.onWriteQueue([&] { db->prunePipelineTransitionsIfNeededLocked(later(kDay - 1), false); });
  EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions"), "3");
  // Force skips the daily limit even though no time has passed since the launch prune.
  db.onWriteQueue([&] { db->prunePipelineTransitionsIfNeededLocked(launch, true); });
  EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions"), "2");

  // A forced run counts as the last one: a day after it an unforced run goes ahead again.
  insert(now() - kThirtyDays - 5);
  // Exactly 86400 seconds after the forced run is enough, so the daily limit includes its end
  // point.
  db.onWriteQueue([&] { db->prunePipelineTransitionsIfNeededLocked(later(kDay), false); });
  // The cut-off moved with the later now: the row at exactly thirty days is now old as well.
  EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions"), "1");
}

TEST_F(CleanupPasses, PruneKeepsTheNewestFiftyThousandRows) {
  // The recursive query makes 50001 rows dated from now - 1 back to now - 50001. That is less than
  // a day, so age removes none of them and only the limit on the number of rows is at work.
  exec(
      "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'n', 1);"
      "INSERT INTO items(id, source_id, item_id, display_name) VALUES (1, 1, 'a', 'a');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50001) "
      "INSERT INTO pipeline_transitions(item_id, from_state, to_state, actor, reason, ts) "
      "SELECT 1, 8, 0, 'unknown', 'r', " +
      number(now()) + " - i FROM n;");
  // Forced, because the start-up prune has already used up this day's run.
  db.onWriteQueue([&] { db->prunePipelineTransitionsIfNeededLocked(clock.wallNow(), true); });
  EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions"), "50000");
  // The one row that went is the oldest, now - 50001.
  EXPECT_EQ(query("SELECT MIN(ts) FROM pipeline_transitions"), number(now() - 50000) + ".0");

  // At the limit nothing more goes.
  db.onWriteQueue([&] { db->prunePipelineTransitionsIfNeededLocked(clock.wallNow(), true); });
  EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions"), "50000");
}

// ---- Orphan tags
// --------------------------------------------------------------------------------------------

TEST_F(CleanupPasses, OrphanTagFailuresAreLoggedAndCountNothing) {
  // RAISE(ABORT) makes the delete fail with the message 'kept'. A TEMP trigger exists only on the
  // connection that created it, so this depends on exec and the pass sharing the write connection.
  exec(
      "INSERT INTO tags(id, name) VALUES (1, 'x');"
      "CREATE TEMP TRIGGER refuse_tags BEFORE DELETE ON tags BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  // No log level is set here, unlike in the tests of the other passes: the error line has to
  // appear without one.
  CaptureStdout();
  // The failure stays inside the pass. No exception reaches the caller, and the tag that matched
  // but was not deleted is not counted.
  EXPECT_EQ(db.onWriteQueue([&] { return db->cleanupOrphanTagsLocked(); }), 0);
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("[Maintenance] Error cleaning orphaned tags: kept"), std::string::npos) << out;
  EXPECT_EQ(query("SELECT COUNT(*) FROM tags"), "1");
}

// ---- Grok conversation duplicates -------------------------------------------------------------------------

class GrokPass : public CleanupPasses {
 protected:
  // Two browser sources and a folder source, so that a test can put one conversation in separate
  // sources or in a source the pass must ignore.
  void SetUp() override {
    exec(
        "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'chrome', 'clips', 1),"
        "  (2, 'chrome', 'clips-2', 1), (3, 'folder', 'files', 1);");
  }

  // A clip whose stable id is already the canonical one of its URL unless one is given.
  void clip(std::int64_t id, std::int64_t sourceId, const std::string& url, double modifiedAt,
            std::string stableId = "", int starred = 0, const std::string& starredAt = "NULL") {
    // Two clips of one conversation in the same source cannot both take this default, as the id
    // may occur only once per source; give one of them a legacy id.
    if (stableId.empty()) stableId = canonicalStableId(url);
    // The UUID is 'uuid-' plus the row id, which the alias tests rely on. The URL goes into the
    // SQL and the JSON unescaped, so it must not contain quotes.
    exec(
        "INSERT INTO items(id, source_id, item_id, stable_uuid, display_name, modified_at, is_starred, "
        "starred_at, "
        "metadata_json) VALUES (" +
        std::to_string(id) + ", " + std::to_string(sourceId) + ", '" + stableId + "', 'uuid-" +
        std::to_string(id) + "', 'clip', " + number(modifiedAt) + ", " + std::to_string(starred) + ", " +
        starredAt + ", '{\"url\":\"" + url + "\"}')");
  }
  std::string runPass() {
    CaptureStdout();
    // The summary line is the pass's only result here, so the output is captured around this call
    // alone.
    db.onWriteQueue([&] { db->cleanupGrokConversationDuplicatesLocked(); });
    return GetCapturedStdout();
  }
  std::string ids() {
    // The inner query fixes the order before group_concat joins the ids, and COALESCE turns the
    // NULL of an empty table into an empty string.
    return query("SELECT COALESCE(group_concat(id), '') FROM (SELECT id FROM items ORDER BY id)");
  }

  ScopedLogLevel full{LogLevel::full};
};

TEST_F(GrokPass, TheNewerClipStaysAndTakesTheDuplicatesStar) {
  // Both clips name one conversation; the older one is starred. Only one may keep the canonical id,
  // so the older one holds a legacy id.
  clip(1, 1, "https://grok.com/c/abc?utm_source=share", 10, "legacy-1", 1, "50");
  // Newer than clip 1 (20 against 10) and already under its canonical id, so the pass has nothing
  // to normalise.
  clip(2, 1, "https://grok.com/c/abc", 20);
  const std::string out = runPass();
  EXPECT_NE(out.find("[Maintenance] Grok dedup: removed=1, normalizedStableIds=0, mergedStars=1"),
            std::string::npos)
      << out;
  EXPECT_EQ(ids(), "2");
  // The date 50 belonged to the deleted clip; star and date move over together.
  EXPECT_EQ(query("SELECT is_starred || '|' || starred_at FROM items WHERE id = 2"), "1|50.0");

  // A second run finds one member with its canonical id and changes nothing.
  const std::string again = runPass();
  // The summary line is written only when the pass changed something.
  EXPECT_EQ(again.find("Grok dedup"), std::string::npos) << again;
}

TEST_F(GrokPass, EqualDatesKeepTheLargerIdAndAStarWithoutDateTakesNow) {
  clip(1, 1, "https://grok.com/c/same", 10, "legacy-1", 1);
  // A fragment does not make another conversation, so both clips fall into one group. Their dates
  // tie at 10 and the id decides.
  clip(2, 1, "https://grok.com/c/same#part", 10, "legacy-2");
  runPass();
  EXPECT_EQ(ids(), "2");
  // Clip 1 was starred with a NULL date, so the time of the pass is used; the still clock makes it
  // an exact value.
  EXPECT_EQ(query("SELECT is_starred || '|' || starred_at FROM items WHERE id = 2"),
            "1|" + number(now()) + ".0");
}

TEST_F(GrokPass, TheSameConversationInTwoSourcesDeletesNothing) {
  // Both clips hold the same canonical id, each in its own source. Duplicates count only within
  // one source, so the older one is not dropped.
  clip(1, 1, "https://grok.com/c/two", 10);
  clip(2, 2, "https://grok.com/c/two", 20);
  const std::string out = runPass();
  EXPECT_EQ(ids(), "1,2");
  EXPECT_EQ(out.find("Grok dedup"), std::string::npos) << out;
}

TEST_F(GrokPass, OnlyBrowserClipsWithGrokConversationUrlsAreCandidates) {
  // Clips 1 and 2 qualify, since http counts too and case does not matter. Clip 3 lies in a folder
  // source, clip 4 is not under /c/, and the host of clip 5 merely ends in the same letters.
  clip(1, 1, "https://grok.com/c/x", 10);
  clip(2, 1, "HTTP://GROK.COM/c/x", 20, "legacy-2");
  clip(3, 3, "https://grok.com/c/x", 30, "files-3");
  clip(4, 1, "https://grok.com/share/x", 40, "share-4");
  clip(5, 1, "https://notgrok.com/c/x", 50, "other-5");
  // The metadata expression indexes refuse malformed JSON; a file written before them can hold it,
  // and such a row must not end the candidate query.
  exec(
      "DROP INDEX idx_items_metadata_filepath; DROP INDEX idx_items_metadata_url; "
      "DROP INDEX idx_items_metadata_original_url; DROP INDEX idx_items_metadata_message_id;");
  // Row 6 holds the broken JSON. Row 7 has a fitting URL but is soft-deleted, so it is no
  // candidate either.
  exec(
      "INSERT INTO items(id, source_id, item_id, display_name, metadata_json) VALUES (6, 1, 'broken', 'b', "
      "'{oops');"
      "INSERT INTO items(id, source_id, item_id, display_name, metadata_json, deleted) VALUES"
      "  (7, 1, 'gone', 'g', '{\"url\":\"https://grok.com/c/x\"}', 1);");
  const auto candidates = db.onWriteQueue([&] { return db->loadGrokClipCandidatesLocked(); });
  std::vector<std::int64_t> candidateIds;
  for (const auto& candidate : candidates) candidateIds.push_back(candidate.id);
  // Sorted because the order in which candidates are loaded is not under test.
  std::sort(candidateIds.begin(), candidateIds.end());
  EXPECT_EQ(candidateIds, (std::vector<std::int64_t>{1, 2}));
  const auto& second = candidates[candidates[0].id == 2 ? 0 : 1];
  EXPECT_EQ(second.itemId, "legacy-2");
  // The URL is handed over as stored, not in lower case or canonical form.
  EXPECT_EQ(second.urlString, "HTTP://GROK.COM/c/x");
  EXPECT_EQ(second.modifiedAt, 20);
  EXPECT_FALSE(second.isStarred);
  EXPECT_FALSE(second.starredAt.has_value());
  EXPECT_EQ(second.metadataJSON, std::string("{\"url\":\"HTTP://GROK.COM/c/x\"}"));
}

TEST_F(GrokPass, NormalisationRewritesIdUuidAndMetadataAndKeepsTheOldUuidAsAlias) {
  const std::string url = "https://grok.com/c/norm?utm_medium=x";
  const std::string canonical = canonicalStableId(url);
  clip(1, 1, url, 10, "legacy-1");
  const std::string out = runPass();
  // A clip without duplicates is still worked on: nothing is removed, but its legacy id is
  // replaced.
  EXPECT_NE(out.find("[Maintenance] Grok dedup: removed=0, normalizedStableIds=1, mergedStars=0"),
            std::string::npos)
      << out;
  // The new UUID is derived from the canonical id and the namespace of the source, so it can be
  // computed again here.
  EXPECT_EQ(query("SELECT item_id || '|' || stable_uuid FROM items WHERE id = 1"),
            canonical + "|" + StableItemIdentity::uuidString(canonical, "clips"));
  // Compared as parsed JSON, so the order of the keys in the stored text does not matter.
  const auto metadata = nlohmann::json::parse(query("SELECT metadata_json FROM items WHERE id = 1"));
  // url keeps its utm_medium parameter; only the added canonical_url is without it.
  EXPECT_EQ(metadata, (nlohmann::json{{"url", url},
                                      {"stable_id", canonical},
                                      {"itemId", canonical},
                                      {"canonical_url", "https://grok.com/c/norm"}}));
  // The alias lets the old UUID still lead to item 1.
  EXPECT_EQ(query("SELECT alias_uuid || '|' || item_id FROM stable_uuid_aliases"), "uuid-1|1");
}

TEST_F(GrokPass, NormalisingOntoAnIdAnotherRowHoldsDeletesThatRowFirst) {
  const std::string url = "https://grok.com/c/taken";
  clip(1, 1, url, 10, "legacy-1");
  // A soft-deleted row of the source already holds the canonical id; it is no candidate itself.
  exec("INSERT INTO items(id, source_id, item_id, display_name, deleted) VALUES (9, 1, '" +
       canonicalStableId(url) + "', 'old', 1)");
  runPass();
  // Row 9 had to make way, because the canonical id cannot be held twice within source 1.
  EXPECT_EQ(ids(), "1");
  EXPECT_EQ(query("SELECT item_id FROM items WHERE id = 1"), canonicalStableId(url));
}

TEST_F(GrokPass, AFailedNormalisationChangesNothing) {
  clip(1, 1, "https://grok.com/c/fail", 10, "legacy-1");
  clip(2, 1, "https://grok.com/c/other", 10);
  // The old UUID is already another item's alias, so it cannot be recorded for this one.
  exec("INSERT INTO stable_uuid_aliases(alias_uuid, item_id) VALUES ('uuid-1', 2)");
  // Calls the step for clip 1 alone to see its return value. If clip 1 were not among the
  // candidates, the final true would fail the test.
  const bool rewritten = db.onWriteQueue([&] {
    for (const auto& candidate : db->loadGrokClipCandidatesLocked()) {
      if (candidate.id == 1) return db->normalizeGrokStableIdIfNeeded(candidate);
    }
    return true;
  });
  EXPECT_FALSE(rewritten);
  // Id, UUID and metadata change together with the alias or not at all.
  EXPECT_EQ(query("SELECT item_id || '|' || stable_uuid || '|' || metadata_json FROM items WHERE id = 1"),
            "legacy-1|uuid-1|{\"url\":\"https://grok.com/c/fail\"}");
  // A transaction left open by the failure would swallow the next writes on this connection.
  EXPECT_TRUE(db.onWriteQueue([&] { return db->isWriteConnectionInAutocommit(); }));
}

TEST(CleanupPassesDeathTest, PassesStopOffTheWriteQueueWithTheirNames) {
  // This style starts the test program afresh for each death check, because a plain fork would
  // carry over only the calling thread and not those of the queues.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestDatabase db;
  // The test thread is not the write queue, so the call must end the process. The expected text is
  // a regular expression, hence the escaped brackets.
  EXPECT_DEATH(db->purgeDeletedItemsLocked(), "DB write off-queue access in purgeDeletedItemsLocked\\(\\)");
  EXPECT_DEATH(db->prunePipelineTransitionsIfNeededLocked(DbDate{}, true),
               "DB write off-queue access in prunePipelineTransitionsIfNeededLocked\\(now:force:\\)");
  EXPECT_DEATH(db->cleanupGrokConversationDuplicatesLocked(),
               "DB write off-queue access in cleanupGrokConversationDuplicatesLocked\\(\\)");
  EXPECT_DEATH(db->loadGrokClipCandidatesLocked(),
               "DB write off-queue access in loadGrokClipCandidatesLocked\\(\\)");
  EXPECT_DEATH(db->cleanupOrphanTagsLocked(), "DB write off-queue access in cleanupOrphanTagsLocked\\(\\)");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
