// Bulk pipeline resets on a real database file: what a re-embed and a language reprocess change and
// leave alone (Sets, demo, deleted, internal and inactive items), the advisory counts, the demo
// repair, the scope table (ids kept, batches, names, clean-up) and the all-or-nothing failure path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/settings/LanguageSettings.h"
#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/processing/ProcessingResetMutationResult.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/processing/ProcessingTestSupport.h"
#include "support/DeathTests.h"

namespace quorvel {

// Reaches the private scope-table steps: runs a scope of its own and reports what it held.
class BulkResetScopeTestPeer {
 public:
  // Copies of what the scope held, kept outside it so that a test can still check the name and the
  // ids after the table has been dropped.
  struct Held {
    std::string tableName;
    std::vector<std::int64_t> itemIds;
  };
  // Call it on the write queue, as the tests do. The first callback fills the new table from the
  // ids; the second gets the table name and the ids that really ended up in it, which may be fewer
  // than were passed in. If the second callback did not run, the result would stay empty and the
  // name check in the tests would fail.
  static Held materialize(ProcessingStateStore& store, const std::vector<std::int64_t>& ids) {
    Held held;
    store.withMaterializedResetScope(
        "test.scope", [&](const std::string& table) { store.materializeResetScope(ids, table, "test"); },
        [&](const std::string& table, const std::vector<std::int64_t>& itemIds) {
          // Both arguments are references handed to the callback, so they are copied here rather
          // than pointed to.
          held = Held{table, itemIds};
        });
    return held;
  }
};

namespace {
namespace QUORVEL_UNITY_ID {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing_support::CallSite;
using Ids = std::vector<std::int64_t>;
using Snapshot = std::map<std::string, std::string>;

// Sources: 1 folder of Set A, 2 folder of Set B, 3 inactive folder of A, 4 internal source of A,
// 5 the built-in help (internal, no Set).
constexpr std::string_view kSources =
    "INSERT INTO sets (id, name) VALUES ('A', 'Main'), ('B', 'Work');"
    "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
    "(1, 'folder', 'folder:a', 'A', 'a', 1, 0),"
    "(2, 'folder', 'folder:b', 'B', 'b', 1, 0),"
    "(3, 'folder', 'folder:off', 'A', 'off', 0, 0),"
    "(4, 'helpdocs', 'helpdocs://a', 'A', 'internal', 1, 1),"
    "(5, 'helpdocs', 'helpdocs://docs', NULL, 'Docs', 1, 1);";

// The key in metadata_json that makes an item a demo item. Re-embeds pass such items by, the demo
// repair picks them out, and the language reprocess treats them like other items.
constexpr std::string_view kDemoMetadata = R"({"bundled_demo_item":1})";
// Content that counts as no text yet: the language reprocess must skip an item that holds it. The
// space after \x87 matters, because a hex escape runs on for as long as hex digits follow it.
constexpr std::string_view kHtmlPlaceholder = "[HTML - Press \xE2\xAC\x87 to extract]";

// Item ids. The live item of A carries everything the pipeline writes; the others are the edges.
constexpr std::int64_t kLiveA = 10;
// Stored in state 4 rather than 8, so that a wrongly applied reset to 0 and a wrongly applied
// completion to 8 would both show.
constexpr std::int64_t kDeletedA = 11;
// Same source and state as the live item of A; the metadata is what should decide its treatment,
// the text differs only to tell them apart.
constexpr std::int64_t kDemoA = 12;
// The witness for Set scoping: a reset of Set A must leave it exactly as it was, while a reset of
// all items takes it.
constexpr std::int64_t kLiveB = 20;
// Belongs to source 5, which has no Set, so no Set id can reach it. A re-embed of all items does;
// the language counts leave it out because the source is internal.
constexpr std::int64_t kHelp = 30;

// The defaults describe a live, completed item of source 1, so a test spells out just what
// differs. Rows are written as positional lists, for example {kLiveB, 2} for id 20 in source 2, so
// changing the order of the fields would silently change what the tests insert.
struct ItemRow {
  std::int64_t id = 0;
  std::int64_t source = 1;
  // 8 is the completed state, the one the demo repair sets. 0 is pending, where a re-embed sends
  // an item, and 2 is where the language reprocess resumes an item that already has chunks.
  int state = 8;
  std::string content = "body text";
  int deleted = 0;
  std::string metadata = "{}";
};

// Common ground for the bulk reset tests: five items that all carry the full set of pipeline
// outputs, snapshots to compare them before and after a call, and helpers for time stamps, log
// output and leftover temporary tables.
class BulkResets : public ::testing::Test, protected testing_support::ProcessingRowsDatabase {
 protected:
  void SetUp() override {
    exec(std::string(kSources));
    add({kLiveA});
    add({kDeletedA, 1, 4, "body text", 1});
    add({kDemoA, 1, 8, "demo text", 0, std::string(kDemoMetadata)});
    add({kLiveB, 2});
    add({kHelp, 5});
    // The items that should be left alone get outputs as well. Without them "unchanged" would
    // prove nothing, since there would be nothing to lose.
    for (std::int64_t id : {kLiveA, kDeletedA, kDemoA, kLiveB, kHelp}) withOutputs(id);
  }

  // Every item: an AI title with its time, a tags time, indexed at 5, a retry pair per stage and a
  // failure mark, all in its state since time 100.
  void add(const ItemRow& row) {
    // The values written as literals are all different from what a reset leaves behind: counts 1
    // to 4 against 0, times 11 to 14 against NULL, state time 100 against the current time. Each
    // column that a reset forgets therefore shows up in the snapshot.
    const bool done = db.onWriteQueue([&] {
      return db->executeUpdate(
          "INSERT INTO items (id, source_id, item_id, display_name, title, content, deleted, metadata_json, "
          "processing_state, processing_state_updated_at, last_indexed, title_model, title_model_ts, "
          "tags_llm_ts, embedding_retry_count, embedding_retry_not_before, summary_retry_count, "
          "summary_retry_not_before, title_retry_count, title_retry_not_before, tags_retry_count, "
          "tags_retry_not_before, failed_at_stage, failure_kind, failure_reason) VALUES (?, ?, ?, 'name', "
          "'Plain', ?, ?, ?, ?, 100, 5, 'Model Title', 50, 60, 1, 11, 2, 12, 3, 13, 4, 14, 2, 1, 'broke')",
          [&](sqlite3_stmt* statement) {
            // Indexes start at 1 and follow the placeholders, not the column list: display_name
            // and title are literals, so content is number 4, and the state comes last because its
            // column stands after metadata_json.
            sqlite3_bind_int64(statement, 1, row.id);
            sqlite3_bind_int64(statement, 2, row.source);
            // SQLITE_TRANSIENT makes SQLite take its own copy. The string built here is a
            // temporary that is gone at the end of this line, before the statement runs.
            sqlite3_bind_text(statement, 3, ("item-" + std::to_string(row.id)).c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(statement, 4, row.content.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(statement, 5, row.deleted);
            sqlite3_bind_text(statement, 6, row.metadata.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(statement, 7, row.state);
          });
    });
    ASSERT_TRUE(done) << row.id;
  }
  // A chunk, short summaries in "en" and "de", a full summary, a model tag and the user's own tag,
  // and the item's search row.
  void withOutputs(std::int64_t id) {
    // Two languages and two tag sources are the least that can show a selective delete: a language
    // reprocess to "de" must keep "en", and clearing AI output must keep the user's own tag.
    addChunk(id);
    addSummary(id, "en", "english summary");
    addSummary(id, "de", "deutsche zusammenfassung");
    exec("INSERT INTO item_full_summaries (item_id, lang, inputs_hash, summary) VALUES (" +
         std::to_string(id) + ", 'en', 'h', 'full')");
    addTag(id, "topic", "llm");
    addTag(id, "mine", "explicit");
    // Done last, so that the search row is built from the summaries and tags added above. It is
    // indexed in "en", which lets a later rebuild in "de" be told apart by the summary text.
    db.onWriteQueue([&] { db->searchIndex().refreshFTSRow(id, "en"); });
  }

  // Reads everything a reset may touch into named strings, so that whole items can be compared
  // with one equality check and a failure prints the values. A column that a reset newly touches
  // needs an entry here, or the "unchanged" checks will not notice it.
  Snapshot snapshot(std::int64_t id) {
    const std::string item = std::to_string(id);
    const std::string row = " FROM items WHERE id = " + item;
    // quote() turns NULL into the text NULL; without it one NULL would make the whole joined
    // string NULL. Lists are sorted in a subquery before group_concat, and an empty list reads
    // "none". A fresh item has summaries "de,en" and tags "mine:explicit,topic:llm".
    return {
        {"chunks", query("SELECT COUNT(*) FROM chunks WHERE item_id = " + item)},
        {"summaries", query("SELECT COALESCE(group_concat(lang, ','), 'none') FROM (SELECT lang FROM "
                            "item_summaries WHERE item_id = " +
                            item + " ORDER BY lang)")},
        {"fullSummaries", query("SELECT COUNT(*) FROM item_full_summaries WHERE item_id = " + item)},
        {"tags", query("SELECT COALESCE(group_concat(entry, ','), 'none') FROM (SELECT t.name || ':' || "
                       "it.source AS entry FROM item_tags it JOIN tags t ON t.id = it.tag_id WHERE "
                       "it.item_id = " +
                       item + " ORDER BY t.name)")},
        {"title",
         query("SELECT quote(title_model) || '|' || quote(title_model_ts) || '|' || quote(tags_llm_ts)" +
               row)},
        {"state", query("SELECT processing_state" + row)},
        {"lastIndexed", query("SELECT quote(last_indexed)" + row)},
        {"retry", query("SELECT embedding_retry_count || '/' || quote(embedding_retry_not_before) || ' ' || "
                        "summary_retry_count || '/' || quote(summary_retry_not_before) || ' ' || "
                        "title_retry_count || '/' || quote(title_retry_not_before) || ' ' || "
                        "tags_retry_count || '/' || quote(tags_retry_not_before)" +
                        row)},
        {"mark", query("SELECT quote(failed_at_stage) || '|' || quote(failure_kind) || '|' || "
                       "quote(failure_reason)" +
                       row)},
        {"stateTime", query("SELECT processing_state_updated_at" + row)},
    };
  }
  // Covers each row of items, including those a single test adds, so a comparison of two such maps
  // also catches items that were added or removed.
  std::map<std::int64_t, Snapshot> snapshotAll() {
    std::map<std::int64_t, Snapshot> all;
    const std::string ids = query("SELECT group_concat(id, ',') FROM (SELECT id FROM items ORDER BY id)");
    std::size_t start = 0;
    while (start < ids.size()) {
      // Splits the id list at its commas. For "10,11" the first round finds the comma at 2, reads
      // 10 and moves on to 3; the second finds none, takes the end of the text at 5, reads 11 and
      // sets start to 6, which ends the loop.
      std::size_t end = ids.find(',', start);
      if (end == std::string::npos) end = ids.size();
      const std::int64_t id = std::stoll(ids.substr(start, end - start));
      all[id] = snapshot(id);
      start = end + 1;
    }
    return all;
  }

  // What a reset of an item in whole seconds looks like, between the two wall-clock readings.
  // The clock SQLite's 'now' reads. time() may read a coarse clock a tick behind it, which at a
  // second's turn puts SQLite's stamp after an end taken with time().
  static std::time_t wallSecondsNow() {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  }

  // Both bounds are inclusive because the call can start and finish within the same second. The
  // lower bound also proves that the stamp was written at all, as the items start out with a state
  // time of 100.
  void expectStampedInWholeSeconds(std::int64_t id, std::time_t before, std::time_t after) {
    const double stamped =
        std::stod(query("SELECT processing_state_updated_at FROM items WHERE id = " + std::to_string(id)));
    // The cast to an integer drops any fraction, so a stamp of 1700.5 would be compared with 1700
    // and fail.
    EXPECT_EQ(stamped, static_cast<double>(static_cast<std::int64_t>(stamped))) << id;
    EXPECT_GE(stamped, static_cast<double>(before)) << id;
    EXPECT_LE(stamped, static_cast<double>(after)) << id;
  }

  // Runs a write-queue call, returning its answer and what it wrote to standard output.
  template <class F>
  auto capture(F&& call, std::string& output) {
    ::testing::internal::CaptureStdout();
    // The call's result comes back through the queue before the capture ends, so what the call
    // prints is in the output. googletest allows one stdout capture at a time, so calls to this
    // helper must not be nested.
    auto result = db.onWriteQueue(std::forward<F>(call));
    output = ::testing::internal::GetCapturedStdout();
    return result;
  }

  // Has to look through the write connection: temporary tables belong to the connection that made
  // them, and another one would report none even if the clean-up had failed.
  std::vector<std::string> scopeTablesLeft() {
    return db.onWriteQueue([&] {
      std::vector<std::string> names;
      Statement statement(db->internals().writeConnection("test"),
                          "SELECT name FROM sqlite_temp_master WHERE name LIKE 'temp_reset_scope_%'");
      while (statement.step() == SQLITE_ROW) names.push_back(columnText(statement, 0));
      return names;
    });
  }

  ProcessingStateStore& store() { return db->processing(); }
};

// Takes the snapshot by value, so the "before" state stays intact for further checks. Expectations
// built this way name just the differences and thereby demand that every other entry is the same.
// A misspelt key would be added as a new entry and make the comparison fail.
Snapshot with(Snapshot snapshot, const Snapshot& changes) {
  for (const auto& [key, value] : changes) snapshot[key] = value;
  return snapshot;
}

// ---- Re-embed --------------------------------------------------------------------------------------

TEST_F(BulkResets, ReembedOfASetWithoutClearingDropsChunksAndResetsOnlyLiveItemsOfThatSet) {
  const auto before = snapshotAll();
  const std::time_t start = wallSecondsNow();
  const ProcessingResetMutationResult result =
      db.onWriteQueue([&] { return store().resetItemsToPendingForReembed("A", false); });
  const std::time_t end = wallSecondsNow();

  // The deleted item is in the count and the ids because its chunks go, even though its state is
  // not reset. The demo item of the same Set is not in them.
  EXPECT_EQ(result, (ProcessingResetMutationResult{true, 2, {kLiveA, kDeletedA}}));
  const auto after = snapshotAll();
  Snapshot expectedLive = with(before.at(kLiveA), {{"chunks", "0"},
                                                   {"state", "0"},
                                                   {"lastIndexed", "NULL"},
                                                   {"retry", "0/NULL 0/NULL 0/NULL 0/NULL"},
                                                   {"mark", "NULL|NULL|NULL"}});
  // The exact second cannot be known beforehand, so it is taken from the result here and checked
  // against the clock readings further down.
  expectedLive["stateTime"] = after.at(kLiveA).at("stateTime");
  EXPECT_EQ(after.at(kLiveA), expectedLive);
  expectStampedInWholeSeconds(kLiveA, start, end);
  // The deleted item loses only its chunks.
  EXPECT_EQ(after.at(kDeletedA), with(before.at(kDeletedA), {{"chunks", "0"}}));
  for (std::int64_t untouched : {kDemoA, kLiveB, kHelp}) EXPECT_EQ(after.at(untouched), before.at(untouched));
  // A bulk reset writes the state without recording a transition for each item.
  EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions"), "0");
  // The search row is left as it was: nothing it holds has changed.
  EXPECT_EQ(query("SELECT ai_title FROM search_index WHERE rowid = 10"), "Model Title");
}

TEST_F(BulkResets, ReembedWithClearingRemovesAIOutputsAndRebuildsTheIndexInTheRememberedLanguage) {
  // Differs from the "en" the fixture indexed with, so a rebuild that ignored the remembered
  // language would be visible in both the log line and the summaries.
  db.onWriteQueue([&] { db->setSearchIndexLanguage("de"); });
  const auto before = snapshotAll();
  std::string output;
  const ProcessingResetMutationResult result =
      capture([&] { return store().resetItemsToPendingForReembed(" A\n", true); }, output);

  EXPECT_EQ(result, (ProcessingResetMutationResult{true, 2, {kLiveA, kDeletedA}}));
  const auto after = snapshotAll();
  // What clearing removes from live and deleted items alike: summaries in all languages, the full
  // summary, the model's tag and the model title with its two times. The user's own tag stays.
  const Snapshot cleared = {{"chunks", "0"},
                            {"summaries", "none"},
                            {"fullSummaries", "0"},
                            {"tags", "mine:explicit"},
                            {"title", "NULL|NULL|NULL"}};
  Snapshot expectedLive = with(before.at(kLiveA), cleared);
  expectedLive = with(expectedLive, {{"state", "0"},
                                     {"lastIndexed", "NULL"},
                                     {"retry", "0/NULL 0/NULL 0/NULL 0/NULL"},
                                     {"mark", "NULL|NULL|NULL"},
                                     {"stateTime", after.at(kLiveA).at("stateTime")}});
  EXPECT_EQ(after.at(kLiveA), expectedLive);
  // No state, retry or failure entries here: a deleted item loses its outputs but stays in state 4
  // with its retry counts and its failure mark.
  EXPECT_EQ(after.at(kDeletedA), with(before.at(kDeletedA), cleared));
  for (std::int64_t untouched : {kDemoA, kLiveB, kHelp}) EXPECT_EQ(after.at(untouched), before.at(untouched));

  EXPECT_THAT(output, HasSubstr("Rebuilding search index (language=de)"));
  // The empty part before the bar is the cleared model title, and "mine" is the one tag left, so
  // the row reflects the item after the clearing and not before it.
  EXPECT_EQ(query("SELECT ai_title || '|' || tags FROM search_index WHERE rowid = 10"), "|mine");
  // Items outside the scope keep what they have, now indexed with their "de" summary.
  EXPECT_EQ(query("SELECT ai_title || '|' || summary FROM search_index WHERE rowid = 20"),
            "Model Title|deutsche zusammenfassung");
  EXPECT_EQ(db.defaults().string("searchIndexLanguage").value_or(""), "de");
  EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions"), "0");
}

TEST_F(BulkResets, ReembedWithClearingAndNoRememberedLanguageTakesTheCurrentSetsLanguage) {
  // With nothing remembered, the rebuild has to fall back on a setting. The next two lines make A
  // the current Set and give it "fr", a language that no item has a summary in.
  db.onWriteQueue([&] { db->setSearchIndexLanguage(std::nullopt); });
  db.defaults().setString("dataSets.currentSetId", "A");
  LanguageSettings::set(AILanguage::fr, "A", db.defaults());
  std::string output;
  const ProcessingResetMutationResult result =
      capture([&] { return store().resetAllItemsToPendingForReembed(true); }, output);

  EXPECT_TRUE(result.succeeded);
  EXPECT_THAT(output, HasSubstr("Rebuilding search index (language=fr)"));
  // The language that was chosen for the rebuild is remembered afterwards, so the index and the
  // setting agree.
  EXPECT_EQ(db->searchIndexLanguage(), std::optional<std::string>("fr"));
}

TEST_F(BulkResets, ReembedOfAllItemsTakesEverySetAndInternalSourcesButNeverDemoItems) {
  const auto before = snapshotAll();
  const ProcessingResetMutationResult result =
      db.onWriteQueue([&] { return store().resetAllItemsToPendingForReembed(false); });

  // Ids come in ascending order. The four are the two live items of the Sets, the help item and
  // the deleted one; the demo item is missing.
  EXPECT_EQ(result, (ProcessingResetMutationResult{true, 4, {kLiveA, kDeletedA, kLiveB, kHelp}}));
  for (std::int64_t live : {kLiveA, kLiveB, kHelp}) {
    EXPECT_EQ(snapshot(live).at("state"), "0") << live;
    EXPECT_EQ(snapshot(live).at("chunks"), "0") << live;
  }
  // Taken into the reset for its chunks, yet its state stays at 4.
  EXPECT_EQ(snapshot(kDeletedA).at("state"), "4");
  EXPECT_EQ(snapshot(kDemoA), before.at(kDemoA));
}

TEST_F(BulkResets, ReembedOfABlankSetIdIsRefusedWithoutWritingAndWithOneErrorLine) {
  // A blank id must not be read as "all Sets" here, which would wipe far more than was asked for.
  // Clearing is switched on, so any write that slipped through would be plain to see in the
  // snapshots.
  for (const std::string setId : {"", "  ", " \n\t"}) {
    SCOPED_TRACE("[" + setId + "]");
    const auto before = snapshotAll();
    std::string output;
    const ProcessingResetMutationResult result =
        capture([&] { return store().resetItemsToPendingForReembed(setId, true); }, output);
    EXPECT_EQ(result, ProcessingResetMutationResult::failed());
    EXPECT_EQ(snapshotAll(), before);
    EXPECT_THAT(output, HasSubstr(".database - \u274C reembedReset.set"));
    // Each log line ends in one line break, so counting them shows that the refusal is reported
    // once.
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  }
}

TEST_F(BulkResets, ReembedOfASetWithNoItemsSucceedsWithNothingChanged) {
  const auto before = snapshotAll();
  // An unknown Set is not an error, in contrast to a blank id: the call succeeds with a count of 0
  // and no ids.
  const ProcessingResetMutationResult result =
      db.onWriteQueue([&] { return store().resetItemsToPendingForReembed("nope", true); });
  EXPECT_EQ(result, (ProcessingResetMutationResult{true, 0, {}}));
  EXPECT_EQ(snapshotAll(), before);
  EXPECT_THAT(scopeTablesLeft(), ::testing::IsEmpty());
}

TEST_F(BulkResets, ReembedAdvisoryCountCountsLiveNonDemoItemsOfTheSetOnEitherQueue) {
  // One Set id, possibly absent, and the count expected for it on each of the three queues.
  struct Case {
    std::optional<std::string> setId;
    std::int64_t count;
  };
  // No id or a blank one means all Sets, giving 3 for items 10, 20 and 30; the reset of a Set
  // refuses a blank id instead. " A\n" is trimmed and gives 1, although the reset of A reports 2,
  // because the count leaves out the deleted item. "a" gives 0, as ids are matched by case.
  const std::vector<Case> cases = {
      {std::nullopt, 3}, {"", 3}, {" \n", 3}, {" A\n", 1}, {"B", 1}, {"a", 0}, {"nope", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setId.value_or("<none>"));
    // The view points into the string held by the case list, which outlives the three calls below.
    const std::optional<std::string_view> setId =
        c.setId ? std::optional<std::string_view>(*c.setId) : std::nullopt;
    EXPECT_EQ(db.onReadQueue([&] { return store().reembedResetAdvisoryCount(setId); }), c.count);
    EXPECT_EQ(db.onWriteQueue([&] { return store().reembedResetAdvisoryCount(setId); }), c.count);
    EXPECT_EQ(db.onPipelineQueue([&] { return store().reembedResetAdvisoryCount(setId); }), c.count);
  }
}

// ---- Language reprocess ----------------------------------------------------------------------------

class LanguageReprocess : public BulkResets {
 protected:
  // Adds the edges of the language reprocess to the items of the base fixture, whose set-up has to
  // run first because it inserts the sources.
  void SetUp() override {
    BulkResets::SetUp();
    add({kPendingNoChunks, 1, 4});
    withOutputs(kPendingNoChunks);
    // Leaves the item with all outputs except chunks. It is the counterpart to the live item: the
    // missing chunks are what must send it back to state 0 instead of 2.
    exec("DELETE FROM chunks WHERE item_id = " + std::to_string(kPendingNoChunks));
    // Items the reprocess must not see: no text yet, blank or missing text, an inactive or
    // internal source of the Set.
    add({40, 1, 0, std::string(kHtmlPlaceholder)});
    add({41, 1, 0, "  \n"});
    // Sources 3 and 4 both belong to Set A, so it is the inactive and the internal flag, not the
    // Set, that must keep this item and the next one out.
    add({42, 3});
    add({43, 4});
    // Written by hand because the row type holds its content in a std::string and can express
    // empty text but not NULL.
    exec(
        "INSERT INTO items (id, source_id, item_id, display_name, content) VALUES (44, 1, 'item-44', 'n', "
        "NULL)");
    // They get summaries in "de", a model title and tags too, so a reprocess that took one of them
    // by mistake would change its snapshot.
    for (std::int64_t id : {40, 41, 42, 43, 44}) withOutputs(id);
  }
  // Sits in state 4 before the reset, so that its return to 0 is a visible change.
  static constexpr std::int64_t kPendingNoChunks = 13;
};

// Demo items are no exception here: the demo repair is what brings them back to complete.
TEST_F(LanguageReprocess, DropsSummariesOfTheNewLanguageAndAITitleAndTagsAndRestartsByChunks) {
  const auto before = snapshotAll();
  const std::time_t start = wallSecondsNow();
  const ProcessingResetMutationResult result =
      db.onWriteQueue([&] { return store().resetAllItemsForLanguageReprocess(" A ", "de"); });
  const std::time_t end = wallSecondsNow();

  // Items 10, 12 and 13. Unlike a re-embed, this reset passes over the deleted item altogether and
  // takes the demo item.
  EXPECT_EQ(result, (ProcessingResetMutationResult{true, 3, {kLiveA, kDemoA, kPendingNoChunks}}));
  const auto after = snapshotAll();
  // Just the "de" summary goes, since that is the language being produced anew; "en" stays. The
  // title and the model's tags are cleared whatever language they were in.
  const Snapshot reset = {{"summaries", "en"},
                          {"tags", "mine:explicit"},
                          {"title", "NULL|NULL|NULL"},
                          {"retry", "0/NULL 0/NULL 0/NULL 0/NULL"},
                          {"mark", "NULL|NULL|NULL"}};
  // Chunks, full summaries and last_indexed stay; the items with chunks resume after embedding.
  for (std::int64_t withChunks : {kLiveA, kDemoA}) {
    // These resume at 2 although they started at 8, because chunks are present and embedding need
    // not be repeated.
    EXPECT_EQ(after.at(withChunks),
              with(with(before.at(withChunks), reset),
                   {{"state", "2"}, {"stateTime", after.at(withChunks).at("stateTime")}}))
        << withChunks;
  }
  EXPECT_EQ(after.at(kPendingNoChunks),
            with(with(before.at(kPendingNoChunks), reset),
                 {{"state", "0"}, {"stateTime", after.at(kPendingNoChunks).at("stateTime")}}));
  expectStampedInWholeSeconds(kLiveA, start, end);
  expectStampedInWholeSeconds(kPendingNoChunks, start, end);
  // Walks through all remaining items, among them the five edge cases from the set-up, the deleted
  // item, Set B and the help.
  for (const auto& [id, row] : before) {
    if (id == kLiveA || id == kDemoA || id == kPendingNoChunks) continue;
    EXPECT_EQ(after.at(id), row) << id;
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions"), "0");
}

TEST_F(LanguageReprocess, AdvisoryCountsSeeExactlyTheItemsTheReprocessResets) {
  // The same three items that the reset of A reports: 10, 12 and 13. For this operation count and
  // reset agree, demo item included.
  EXPECT_EQ(db.onReadQueue([&] { return store().languageReprocessAdvisoryCount(" A\n"); }), 3);
  EXPECT_EQ(db.onWriteQueue([&] { return store().languageReprocessAdvisoryCount("A"); }), 3);
  EXPECT_EQ(db.onReadQueue([&] { return store().languageReprocessAdvisoryCount("B"); }), 1);
  // A blank id counts nothing here, in keeping with the reset that refuses it. The re-embed count
  // treats a blank id as all Sets.
  EXPECT_EQ(db.onReadQueue([&] { return store().languageReprocessAdvisoryCount("  "); }), 0);

  // This count takes no Set id; it reads the current Set from the settings, so the stored value
  // has to be changed between the calls.
  db.defaults().setString("dataSets.currentSetId", "A");
  EXPECT_EQ(db.onReadQueue([&] { return store().countItemsEligibleForLanguageReprocess(); }), 3);
  db.defaults().setString("dataSets.currentSetId", "B");
  EXPECT_EQ(db.onPipelineQueue([&] { return store().countItemsEligibleForLanguageReprocess(); }), 1);
  // Without a current Set: every active source that is not internal (the help is left out).
  noCurrentSet();
  // The three items of A plus item 20 of B make 4.
  EXPECT_EQ(db.onReadQueue([&] { return store().countItemsEligibleForLanguageReprocess(); }), 4);
}

TEST_F(LanguageReprocess, ABlankSetIdFailsWithoutWriting) {
  // One snapshot serves all three calls, since none of them may write anything.
  const auto before = snapshotAll();
  for (const std::string setId : {"", "  ", "\n"}) {
    const ProcessingResetMutationResult result =
        db.onWriteQueue([&] { return store().resetAllItemsForLanguageReprocess(setId, "de"); });
    EXPECT_EQ(result, ProcessingResetMutationResult::failed());
  }
  EXPECT_EQ(snapshotAll(), before);
}

// ---- Demo repair -----------------------------------------------------------------------------------

TEST_F(BulkResets, DemoRepairCompletesLiveDemoItemsOfTheSetOnce) {
  const std::string demo(kDemoMetadata);
  // Two states below completion, 0 and 5, show that the repair does not depend on one particular
  // starting state.
  add({50, 1, 0, "demo", 0, demo});
  add({51, 1, 5, "demo", 0, demo});
  add({52, 1, 0, "demo", 1, demo});  // deleted
  add({53, 2, 0, "demo", 0, demo});  // Set B
  const auto before = snapshotAll();
  const std::time_t start = wallSecondsNow();

  // Two and not three: the demo item from the set-up is already at 8, so it is neither counted nor
  // written and even keeps its retry counts and failure mark.
  EXPECT_EQ(db.onWriteQueue([&] { return store().repairBundledDemoItemsProcessingState(" A\n"); }), 2);
  const std::time_t end = wallSecondsNow();
  const auto after = snapshotAll();
  for (std::int64_t id : {50, 51}) {
    EXPECT_EQ(after.at(id), with(before.at(id), {{"state", "8"},
                                                 {"retry", "0/NULL 0/NULL 0/NULL 0/NULL"},
                                                 {"mark", "NULL|NULL|NULL"},
                                                 {"stateTime", after.at(id).at("stateTime")}}))
        << id;
    expectStampedInWholeSeconds(id, start, end);
  }
  for (const auto& [id, row] : before) {
    if (id == 50 || id == 51) continue;
    EXPECT_EQ(after.at(id), row) << id;
  }

  // Running the repair again finds nothing left to do, so repeated calls do not renew the time
  // stamps.
  EXPECT_EQ(db.onWriteQueue([&] { return store().repairBundledDemoItemsProcessingState("A"); }), 0);
  EXPECT_EQ(db.onWriteQueue([&] { return store().repairBundledDemoItemsProcessingState(" "); }), 0);
  // Checked after the call with a blank id: that call did not reach over to the demo item of Set
  // B.
  EXPECT_EQ(snapshot(53).at("state"), "0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions"), "0");
}

// ---- Scope table -----------------------------------------------------------------------------------

TEST_F(BulkResets, ScopeHoldsOnlyDistinctExistingPositiveIdsUnderARandomName) {
  exec("INSERT INTO items (id, source_id, item_id, display_name) VALUES (5, 1, 'five', 'n')");
  // Of the five values, 0 and -3 are not positive, the second 5 is a repeat and 99 has no row in
  // items, which leaves just 5.
  const auto first = db.onWriteQueue([&] {
    return BulkResetScopeTestPeer::materialize(store(), {0, -3, 5, 5, 99});
  });
  EXPECT_THAT(first.itemIds, ElementsAre(5));
  EXPECT_THAT(first.tableName, MatchesRegex("temp_reset_scope_[0-9A-F]{32}"));

  // An empty list still gets a table of its own under a new name, and the body runs with no ids.
  const auto empty = db.onWriteQueue([&] { return BulkResetScopeTestPeer::materialize(store(), {}); });
  EXPECT_THAT(empty.itemIds, ::testing::IsEmpty());
  EXPECT_NE(empty.tableName, first.tableName);
  EXPECT_THAT(scopeTablesLeft(), ::testing::IsEmpty());
}

// Trace callback for the write connection: for a statement event the third argument is the
// prepared statement, and the context is the vector that the test passed in. It records one number
// for each insert into a scope table.
int countScopeInsert(unsigned type, void* context, void* statement, void*) {
  if (type != SQLITE_TRACE_STMT) return 0;
  const std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  // The connection runs other statements while the scope is open, so they are filtered out by
  // their opening text. sqlite3_sql returns the text with its placeholders, so counting the
  // parameters gives the size of the batch.
  if (sql.starts_with("INSERT OR IGNORE INTO temp.temp_reset_scope_")) {
    static_cast<std::vector<int>*>(context)->push_back(
        sqlite3_bind_parameter_count(static_cast<sqlite3_stmt*>(statement)));
  }
  return 0;
}

TEST_F(BulkResets, ScopeInsertsIdsInBatchesOfNineHundred) {
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1001 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) INSERT INTO items "
      "(id, source_id, item_id, display_name) SELECT i, 1, 'bulk-' || i, 'n' FROM n");
  Ids ids;
  // Handed over from highest to lowest, so the ascending order checked at the end cannot simply
  // come from the input.
  for (std::int64_t id = 3000; id >= 1001; --id) ids.push_back(id);

  std::vector<int> batches;
  const auto held = db.onWriteQueue([&] {
    sqlite3* connection = db->internals().writeConnection("test");
    sqlite3_trace_v2(connection, SQLITE_TRACE_STMT, countScopeInsert, &batches);
    auto result = BulkResetScopeTestPeer::materialize(store(), ids);
    // Tracing is switched off again while the vector is still alive; the connection outlives this
    // test body's local variables and would otherwise go on writing to it.
    sqlite3_trace_v2(connection, 0, nullptr, nullptr);
    return result;
  });
  // 2000 ids make two full batches of 900 and a rest of 200.
  EXPECT_THAT(batches, ElementsAre(900, 900, 200));
  // An ASSERT, because front() and back() below must not be called on an empty vector.
  ASSERT_EQ(held.itemIds.size(), 2000u);
  EXPECT_EQ(held.itemIds.front(), 1001);
  EXPECT_EQ(held.itemIds.back(), 3000);
  EXPECT_TRUE(std::is_sorted(held.itemIds.begin(), held.itemIds.end()));
}

// ---- Failure: all or nothing -------------------------------------------------------------------------

struct FailureCase {
  std::string name;
  // A temporary trigger on the write connection that makes one step of the reset fail.
  std::string trigger;
  // A plain function pointer is enough because the lambdas in the table capture nothing; the store
  // is passed in when the case runs.
  ProcessingResetMutationResult (*reset)(ProcessingStateStore&);
  // The name the log line must carry, which tells a reset of one Set from a reset of all items.
  std::string transaction;
};

TEST_F(LanguageReprocess, AFailingStepRollsTheWholeResetBackLogsOnceAndLeavesNoScopeTable) {
  // RAISE(ABORT) undoes just the statement that hit the trigger and leaves the transaction open,
  // so bringing back the earlier steps is up to the reset itself. "UPDATE OF processing_state"
  // fires only for an update that sets that column, which lets the steps before it go through.
  const std::vector<FailureCase> cases = {
      {"first step",
       "CREATE TEMP TRIGGER fail_step BEFORE DELETE ON chunks BEGIN SELECT RAISE(ABORT, 'refused by "
       "test'); END",
       [](ProcessingStateStore& s) { return s.resetItemsToPendingForReembed("A", false); },
       "reembedReset.set"},
      // The last step fails after chunks, summaries, tags and titles are gone: all must come back.
      {"last step",
       "CREATE TEMP TRIGGER fail_step BEFORE UPDATE OF processing_state ON items BEGIN SELECT RAISE(ABORT, "
       "'refused by test'); END",
       [](ProcessingStateStore& s) { return s.resetAllItemsToPendingForReembed(true); }, "reembedReset.all"},
      {"language reprocess",
       "CREATE TEMP TRIGGER fail_step BEFORE UPDATE OF processing_state ON items BEGIN SELECT RAISE(ABORT, "
       "'refused by test'); END",
       [](ProcessingStateStore& s) { return s.resetAllItemsForLanguageReprocess("A", "de"); },
       "languageReprocessReset"},
      {"a middle step",
       "CREATE TEMP TRIGGER fail_step BEFORE DELETE ON item_summaries BEGIN SELECT RAISE(ABORT, 'refused "
       "by test'); END",
       [](ProcessingStateStore& s) { return s.resetItemsToPendingForReembed("A", true); },
       "reembedReset.set"},
  };
  // The cases share one database. That works because each of them must leave it as it found it;
  // one incomplete rollback would also alter the starting point of the next.
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.trigger);
    const auto before = snapshotAll();
    // The search index is compared as well, since it lies outside what the item snapshots read and
    // has to be rolled back together with them.
    const auto search = query("SELECT group_concat(ai_title, ',') FROM search_index");
    std::string output;
    const ProcessingResetMutationResult result = capture([&] { return c.reset(store()); }, output);
    // Removed before the next round, because every case creates its trigger under the same name.
    exec("DROP TRIGGER temp.fail_step");

    EXPECT_EQ(result, ProcessingResetMutationResult::failed());
    EXPECT_EQ(snapshotAll(), before);
    EXPECT_EQ(query("SELECT group_concat(ai_title, ',') FROM search_index"), search);
    EXPECT_THAT(output, HasSubstr(".database - \u274C " + c.transaction + " failed"));
    EXPECT_THAT(output, HasSubstr("refused by test"));
    // One line in all: the failing step and the surrounding transaction must not both report the
    // error.
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    // The temporary table has to go on the failure path too, not just after a reset that worked.
    EXPECT_THAT(scopeTablesLeft(), ::testing::IsEmpty());
    // The write connection is usable again: no transaction was left open.
    EXPECT_TRUE(db.onWriteQueue([&] { return db->isWriteConnectionInAutocommit(); }));
  }
}

// ---- Queues ----------------------------------------------------------------------------------------

TEST(BulkResetsDeathTest, EachCallAssertsItsQueueUnderItsOwnName) {
  // This style starts the test program afresh for each death test instead of continuing in a
  // forked copy, which matters when other threads are running, as a fork carries over just the
  // calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each entry names the place to call from, the call and the message it must die with. The
  // wording follows the kind of guard: the resets and the repair demand the write queue, the two
  // counts by Set id also run on the read queue, and the count for the current Set refuses even
  // the write queue. Blank ids in some calls show that the guard fires before the argument is
  // checked.
  testing_support::expectGuardDeaths({
      {CallSite::readQueue, [](ProcessingStateStore& s) { s.resetAllItemsToPendingForReembed(true); },
       "DB write off-queue access in resetAllItemsToPendingForReembed(clearAIPipelineContent:)"},
      {CallSite::mainThread, [](ProcessingStateStore& s) { s.resetItemsToPendingForReembed("A", false); },
       "DB write access on main thread in resetItemsToPendingForReembed(setId:clearAIPipelineContent:)"},
      // The guard comes before the Set id is looked at.
      {CallSite::pipelineQueue,
       [](ProcessingStateStore& s) { s.resetAllItemsForLanguageReprocess("", "de"); },
       "DB write off-queue access in resetAllItemsForLanguageReprocess(setId:lang:)"},
      {CallSite::foreignThread, [](ProcessingStateStore& s) { s.repairBundledDemoItemsProcessingState(""); },
       "DB write off-queue access in repairBundledDemoItemsProcessingState(setId:)"},
      {CallSite::mainThread, [](ProcessingStateStore& s) { s.reembedResetAdvisoryCount(std::nullopt); },
       "DB access on main thread in reembedResetAdvisoryCount(setId:)"},
      {CallSite::foreignThread, [](ProcessingStateStore& s) { s.languageReprocessAdvisoryCount(""); },
       "DB off-queue access in languageReprocessAdvisoryCount(setId:)"},
      {CallSite::writeQueue, [](ProcessingStateStore& s) { s.countItemsEligibleForLanguageReprocess(); },
       "DB read off-queue access in countItemsEligibleForLanguageReprocess()"},
  });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
