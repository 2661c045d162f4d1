// Feedbin batches end to end: the coordinator in manual mode on the one manual executor, a Feedbin
// source registered in a real database file and in the lifecycle registry, change records as the
// Feedbin watcher makes them, and the recording pipeline. Notices are kept in order, each with the
// number of pipeline calls made before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/Item.h"
#include "database/ItemNotifications.h"
#include "database/items/ItemStore.h"
#include "sources/SourceChange.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/watchers/WatcherBatchTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Json = nlohmann::json;
using Strings = std::vector<std::string>;
using std::chrono::system_clock;

// The namespace each batch here is processed under and the one expected back in notices, stored
// metadata and log lines. It is also spliced into SQL between single quotes, so it must hold no
// quote itself.
constexpr const char* kFeedbin = "feedbin:reader@example.com";

// The cast drops what is finer than the clock's tick, so expectations use fractions that binary
// floating point holds exactly: 1.5 and 1709284530.25 compare equal to the stored times without a
// tolerance.
system_clock::time_point at(double seconds) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::duration<double>(seconds)));
}
// When the watcher saw the entry: 2024-06-01 00:00 UTC.
const system_clock::time_point kSeen = at(1717200000);

// One handler records both kinds of notice into `notices`, so a test can compare their order as
// well as their text, while `pipeline.calls` holds what was asked of the pipeline. Both lists keep
// growing over a test; one that seeds rows through `process` clears them before the batch it
// examines.
class FeedbinChangesTest : public testing_support::CoordinatorWatcherWorld {
 protected:
  FeedbinChangesTest() {
    for (const std::string_view name : {quorvelItemsMutated, quorvelItemDeleted}) {
      observations.push_back(
          center.addObserver(std::string(name), [this](const platform::Notification& notice) {
            const Json* info = notice.payloadAs<Json>();
            // A key missing from the payload turns into "?", so it shows up as a readable mismatch
            // in the expected text.
            if (notice.name == quorvelItemDeleted) {
              notices.push_back("deleted " + info->value("itemId", "?") + " | " +
                                info->value("filepath", "?") + " | " + info->value("namespace", "?"));
              return;
            }
            const std::optional<ItemsMutatedEvent> event = decodeItemsMutatedEvent(notice);
            // The fatal check leaves only this callback, not the test that posted the notice. It
            // is needed before `event` is dereferenced below; the test then fails through this
            // check and through the line missing from `notices`.
            ASSERT_TRUE(event);
            EXPECT_EQ(event->reason, ItemsMutationReason::delta);
            EXPECT_TRUE(event->requiresSnapshotReload);
            EXPECT_EQ(event->sourceId, feedbin.identity.sourceId);
            // The number of calls is read while the notice is being delivered, which places the
            // notice among them: "mutated 2 after 1 pipeline calls" with a final list of kick and
            // enqueue means kick, notice, enqueue.
            notices.push_back("mutated " + std::to_string(event->changedCount) + " after " +
                              std::to_string(pipeline.calls.size()) + " pipeline calls");
          }));
    }
    makeCoordinator();
    // The callback above reads `feedbin` through `this` when a notice arrives, so it compares with
    // the source id assigned here although it was registered earlier.
    feedbin = testing_support::registerActiveSource(db, registry, "feedbin", kFeedbin, "S", "Feedbin");
  }

  // Awaits the batch on the main queue, as the watcher delegate does, and returns what it printed.
  Strings process(std::vector<SourceChange> changes, std::optional<SourceRunToken> token = std::nullopt) {
    // Capturing starts right before the batch, so the returned lines hold nothing of the setup and
    // a test may compare the whole list. Without `token` the batch runs under the source's own
    // token; the namespace stays `kFeedbin` even when a test passes another source's token.
    captureOutput();
    run(coordinator->processFeedbinChanges(std::move(changes), kFeedbin, token.value_or(feedbin.token)));
    return output();
  }

  // An added change of entry `id` with these metadata besides "itemId" and "feedbin_entry_id".
  static SourceChange entry(std::int64_t id, Json metadata = Json::object()) {
    // Both keys are written after the caller's metadata and replace whatever it gave for them, so
    // path, "itemId" and entry number agree: `entry(7)` has "feedbin:7" twice and the integer 7.
    metadata["itemId"] = "feedbin:" + std::to_string(id);
    metadata["feedbin_entry_id"] = id;
    return SourceChange{SourceChangeType::added(), "feedbin:" + std::to_string(id), kSeen,
                        std::move(metadata)};
  }
  static SourceChange unstarred(std::int64_t id) {
    return SourceChange{SourceChangeType::deleted(), "feedbin:" + std::to_string(id), kSeen,
                        Json{{"itemId", "feedbin:" + std::to_string(id)}, {"feedbin_entry_id", id}}};
  }

  // The lookup is by stable id within this source, and an empty result is how the tests see that
  // an entry was never stored or has survived nowhere.
  std::optional<Item> itemOf(const std::string& stableId) {
    return db.onReadQueue([&] { return db->items().getItemByStableId(stableId, feedbin.identity.sourceId); });
  }
  // A function that returns a value cannot use a fatal assertion, so a missing row is recorded as
  // a failure and -1 handed back; the caller goes on, and its expected "enqueue" text then cannot
  // match a real row.
  std::int64_t rowIdOf(const std::string& stableId) {
    const std::optional<Item> item = itemOf(stableId);
    EXPECT_TRUE(item && item->id) << stableId;
    return item && item->id ? *item->id : -1;
  }
  // SQLite keeps a TEMP trigger private to the connection that created it. The statement therefore
  // goes through the write queue of `db`, so that the trigger meets the coordinator's own writes.
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  std::string query(const std::string& sql) { return testing_support::queryText(db.file(), sql); }
  static std::string totalLine(int count) {
    return info("sources", "SourcesCoordinator: Feedbin total items now " + std::to_string(count));
  }
  static bool contains(const Strings& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  testing_support::RegisteredSource feedbin;
  Strings notices;
  // Declared last and so destroyed first, before the `notices` and `feedbin` that the callback
  // reaches through `this`.
  std::vector<platform::NotificationCenter::Observation> observations;
};

// ---- The item of an entry --------------------------------------------------------------------------------

TEST_F(FeedbinChangesTest, AnEntryBecomesAnItemByItsNamesWordsAndDates) {
  struct Case {
    const char* label;
    Json metadata;
    std::string displayName;  // "<stable id>" stands for the entry's stable id
    std::string title;
    std::int64_t wordCount;
    system_clock::time_point createdAt;
    system_clock::time_point modifiedAt;
  };
  // Worked values: "a  b\nc" counts 3 words because a run of white space separates once; empty
  // content without a usable count gives 1, yet a reported 0 stays 0. Date text without a fraction
  // is not taken, so both dates fall back to `kSeen`, while the integer 0 is a real date. A
  // Boolean publication date is ignored and the modified date follows the created one, 1.5. With
  // both dates given, 10:00 at +01:00 is 09:00 UTC, 1709370000.
  const std::vector<Case> cases = {
      {"host as display name, empty title",
       {{"display_name", "example.com"}, {"title", ""}, {"content", "x y"}},
       "example.com",
       "example.com",
       2,
       kSeen,
       kSeen},
      {"title trimmed", {{"title", "  Word \n"}}, "Word", "Word", 1, kSeen, kSeen},
      {"blank names fall back to the address as given",
       {{"display_name", " "}, {"title", "\n"}, {"original_url", " https://example.com/a "}},
       " https://example.com/a ",
       " https://example.com/a ",
       1,
       kSeen,
       kSeen},
      {"no names and no address",
       {{"display_name", ""}, {"title", ""}},
       "<stable id>",
       "<stable id>",
       1,
       kSeen,
       kSeen},
      {"reported word count 0",
       {{"title", "T"}, {"word_count", 0}, {"content", ""}},
       "T",
       "T",
       0,
       kSeen,
       kSeen},
      {"no word count, no content", {{"title", "T"}, {"content", ""}}, "T", "T", 1, kSeen, kSeen},
      {"no word count, three words", {{"title", "T"}, {"content", "a  b\nc"}}, "T", "T", 3, kSeen, kSeen},
      {"a word count of another type counts as none",
       {{"title", "T"}, {"word_count", "7"}},
       "T",
       "T",
       1,
       kSeen,
       kSeen},
      {"date text without fractional seconds",
       {{"title", "T"}, {"created_at", "2024-03-01T09:15:30Z"}},
       "T",
       "T",
       1,
       kSeen,
       kSeen},
      {"integer 0", {{"title", "T"}, {"created_at", 0}}, "T", "T", 1, at(0), at(0)},
      {"double seconds and a Boolean publication date",
       {{"title", "T"}, {"created_at", 1.5}, {"published_at", true}},
       "T",
       "T",
       1,
       at(1.5),
       at(1.5)},
      {"both dates as text",
       {{"title", "T"},
        {"created_at", "2024-03-01T09:15:30.250Z"},
        {"published_at", "2024-03-02T10:00:00.000+01:00"}},
       "T",
       "T",
       1,
       at(1709284530.25),
       at(1709370000)},
  };
  std::vector<SourceChange> changes;
  // All cases travel in one batch, so each needs its own entry number: case 0 becomes "feedbin:1",
  // and the loop below derives the same id again.
  for (std::size_t i = 0; i < cases.size(); ++i)
    changes.push_back(entry(static_cast<std::int64_t>(i + 1), cases[i].metadata));

  process(std::move(changes));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string stableId = "feedbin:" + std::to_string(i + 1);
    const std::optional<Item> item = itemOf(stableId);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->displayName, c.displayName == "<stable id>" ? stableId : c.displayName);
    EXPECT_EQ(item->title, c.title == "<stable id>" ? stableId : c.title);
    EXPECT_EQ(item->wordCount, c.wordCount);
    EXPECT_EQ(item->createdAt, c.createdAt);
    EXPECT_EQ(item->modifiedAt, c.modifiedAt);
  }
}

TEST_F(FeedbinChangesTest, TheStoredMetadataLeaveOutTheContentAndDisplayNameAndNameTheSource) {
  SourceChange change = entry(7, Json{{"title", "Title"},
                                      {"display_name", "Title"},
                                      {"content", "Body text"},
                                      {"author", "Ann"},
                                      {"namespace", "elsewhere"},
                                      {"feed_title", "Feed"}});
  change.metadata->erase("itemId");  // the path stands in

  process({change});

  const std::optional<Item> item = itemOf("feedbin:7");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->content, "Body text");
  // The whole object is compared, so an extra key fails too. The entry's own "namespace" of
  // "elsewhere" gives way to the source's, and "itemId" is back although it was erased from the
  // change.
  EXPECT_EQ(item->metadata, (Json{{"title", "Title"},
                                  {"author", "Ann"},
                                  {"feed_title", "Feed"},
                                  {"feedbin_entry_id", 7},
                                  {"namespace", kFeedbin},
                                  {"itemId", "feedbin:7"}}));
}

// ---- Publication -----------------------------------------------------------------------------------------

TEST_F(FeedbinChangesTest, NewEntriesAreKickedAnnouncedAndQueuedAtTheFrontAndUnchangedOnesOnlyAnnounced) {
  const Strings lines = process({entry(1, {{"title", "One"}, {"content", "first"}}),
                                 entry(2, {{"title", "Two"}, {"content", "second"}})});
  const std::int64_t first = rowIdOf("feedbin:1");
  const std::int64_t second = rowIdOf("feedbin:2");

  // The queueing runs in a task of its own, after the notice.
  EXPECT_EQ(notices, Strings{"mutated 2 after 1 pipeline calls"});
  // Both rows go into a single call in batch order, which is why their ids are read from the
  // database after the batch has run.
  EXPECT_EQ(pipeline.calls, (Strings{"kick", "enqueue " + std::to_string(first) + " " +
                                                 std::to_string(second) + " force front"}));
  EXPECT_TRUE(contains(lines, info("sources", "SourcesCoordinator: Upserted Feedbin item feedbin:1 (dbId " +
                                                  std::to_string(first) + ")")));
  EXPECT_EQ(lines.back(), totalLine(2));

  notices.clear();
  pipeline.calls.clear();
  // The same title and content again: the notice still counts the entry, but there is no kick and
  // nothing is queued.
  process({entry(1, {{"title", "One"}, {"content", "first"}})});
  EXPECT_EQ(notices, Strings{"mutated 1 after 0 pipeline calls"});
  EXPECT_TRUE(pipeline.calls.empty());
}

TEST_F(FeedbinChangesTest, AFailingUpsertAnnouncesWhatWasAppliedAndEndsTheBatchBeforeItsDeletes) {
  // Entry 9 is stored before the trigger exists, so the batch below has a row to delete; that the
  // row is still there afterwards shows the deletes were not reached.
  process({entry(9, {{"title", "Kept"}})});
  notices.clear();
  pipeline.calls.clear();
  exec(
      "CREATE TEMP TRIGGER refuse_third BEFORE INSERT ON items WHEN NEW.item_id = 'feedbin:3' "
      "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");

  const Strings lines = process({entry(1, {{"title", "One"}}), entry(2, {{"title", "Two"}}),
                                 entry(3, {{"title", "Three"}}), unstarred(9)});

  const std::int64_t first = rowIdOf("feedbin:1");
  const std::int64_t second = rowIdOf("feedbin:2");
  EXPECT_EQ(notices, Strings{"mutated 2 after 1 pipeline calls"});
  EXPECT_EQ(pipeline.calls, (Strings{"kick", "enqueue " + std::to_string(first) + " " +
                                                 std::to_string(second) + " force front"}));
  EXPECT_TRUE(itemOf("feedbin:9"));
  EXPECT_FALSE(itemOf("feedbin:3"));
  // Only the start of the line is compared, since the database's own error text follows it.
  const std::string failure = error("database", std::string("Feedbin upsert persistence failed namespace=") +
                                                    kFeedbin + " stableId=feedbin:3: ");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.starts_with(failure); }));
  // Three rows do exist at this point, entries 9, 1 and 2, so this is the line the batch would
  // have ended with had it run through.
  EXPECT_FALSE(contains(lines, totalLine(3)));
}

TEST_F(FeedbinChangesTest, AnUnstarredEntryLosesItsRowAndIsAnnouncedByItsDisplayName) {
  process({entry(1, {{"title", "One"}}), entry(2, {{"display_name", "example.com"}, {"title", ""}})});
  // Taken before the delete, because the stable id no longer leads to a row afterwards. Counting
  // by row id, whatever the row's state, tells a removed row from one merely marked.
  const std::int64_t second = rowIdOf("feedbin:2");
  notices.clear();
  pipeline.calls.clear();

  const Strings lines = process({unstarred(5), unstarred(2)});

  // Gone, not marked deleted.
  EXPECT_EQ(query("SELECT count(*) FROM items WHERE id = " + std::to_string(second)), "0");
  // The unknown entry 5 comes first and does not stop the batch; it adds nothing to the count, so
  // two changes give "mutated 1". The deletion notice precedes the summary.
  EXPECT_EQ(notices, (Strings{std::string("deleted feedbin:2 | example.com | ") + kFeedbin,
                              "mutated 1 after 0 pipeline calls"}));
  EXPECT_TRUE(pipeline.calls.empty());
  EXPECT_EQ(lines,
            (Strings{warning("deletion", "Feedbin deletion: item not found for feedbin:5"), totalLine(1)}));
}

// ---- Refusals ---------------------------------------------------------------------------------------------

TEST_F(FeedbinChangesTest, AStaleTokenOrATokenOfAnotherSourceEndsTheBatchAtItsGuard) {
  // A valid token of a source with the same adapter and Set: only its identity differs from the
  // namespace the batch is processed under.
  const testing_support::RegisteredSource other = testing_support::registerActiveSource(
      db, registry, "feedbin", "feedbin:other@example.com", "S", "Other");
  const std::string guardLine =
      error("sources", std::string("Feedbin processing: source not found for ") + kFeedbin);

  EXPECT_EQ(process({entry(1, {{"title", "One"}})}, other.token), Strings{guardLine});
  // `feedbin.token` keeps its earlier value, so the next batch presents a token that has just been
  // invalidated. The assertion makes sure the invalidation took place, or that batch would prove
  // nothing.
  ASSERT_TRUE(registry.invalidateSource(feedbin.identity.sourceId, kFeedbin, "S",
                                        {SourceRunDomain::ingestion}, "test"));
  EXPECT_EQ(process({entry(1, {{"title", "One"}})}), Strings{guardLine});
  EXPECT_EQ(query("SELECT count(*) FROM items"), "0");
  EXPECT_TRUE(notices.empty());
}

TEST_F(FeedbinChangesTest, ABatchWithNothingToApplyOnlyLogsTheCount) {
  // Three ways to have nothing to apply: no changes, a rename, and an added entry without
  // metadata. None of them prints a complaint, stores a row or counts towards the total.
  for (const std::vector<SourceChange>& changes :
       {std::vector<SourceChange>{},
        std::vector<SourceChange>{SourceChange{SourceChangeType::renamed("feedbin:1", "feedbin:2"),
                                               "feedbin:2", kSeen, Json{{"itemId", "feedbin:2"}}}},
        std::vector<SourceChange>{
            SourceChange{SourceChangeType::added(), "feedbin:3", kSeen, std::nullopt}}}) {
    EXPECT_EQ(process(changes), Strings{totalLine(0)});
  }
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(pipeline.calls.empty());
}

TEST_F(FeedbinChangesTest, ARefusalWhileTheTokenStandsAnnouncesWhatWasAppliedBeforeIt) {
  // The first entry's row turns the source inactive: the token stays current, the row refuses.
  exec(
      std::string("CREATE TEMP TRIGGER deactivate AFTER INSERT ON items WHEN NEW.item_id = 'feedbin:1' BEGIN "
                  "UPDATE sources SET is_active = 0 WHERE namespace = '") +
      kFeedbin + "'; END");

  const Strings upserts = process({entry(1, {{"title", "One"}}), entry(2, {{"title", "Two"}})});

  EXPECT_EQ(notices, Strings{"mutated 1 after 1 pipeline calls"});
  EXPECT_FALSE(itemOf("feedbin:2"));
  // As the last line printed, this also shows that a refused batch does not reach its line with
  // the total.
  EXPECT_EQ(upserts.back(), error("sources", "SourcesCoordinator: Failed to upsert Feedbin item feedbin:2"));

  // A refused delete says nothing of its own.
  exec("DROP TRIGGER deactivate");
  // The first trigger left the source inactive, so it is switched on again by hand; otherwise the
  // seeding of entry 3 would be refused as well. The token was never invalidated and still serves.
  exec(std::string("UPDATE sources SET is_active = 1 WHERE namespace = '") + kFeedbin + "'");
  process({entry(3, {{"title", "Three"}})});
  // Now the delete of entry 1 switches the source off, so the refusal falls on entry 3, whose row
  // exists and could have been removed.
  exec(
      std::string("CREATE TEMP TRIGGER deactivate AFTER DELETE ON items WHEN OLD.item_id = 'feedbin:1' BEGIN "
                  "UPDATE sources SET is_active = 0 WHERE namespace = '") +
      kFeedbin + "'; END");
  notices.clear();
  pipeline.calls.clear();

  const Strings deletes = process({unstarred(1), unstarred(3)});

  EXPECT_EQ(notices, (Strings{std::string("deleted feedbin:1 | One | ") + kFeedbin,
                              "mutated 1 after 0 pipeline calls"}));
  EXPECT_TRUE(itemOf("feedbin:3"));
  // The search is case-sensitive and covers the total line as well as the "item not found"
  // warning, since both contain "Feedbin"; the lower-case namespace alone would not match.
  EXPECT_TRUE(std::none_of(deletes.begin(), deletes.end(), [](const std::string& line) {
    return line.find("Feedbin") != std::string::npos;
  })) << ::testing::PrintToString(deletes);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
