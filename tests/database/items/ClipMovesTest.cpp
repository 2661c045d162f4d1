// Moving a browser clip's row into another source: the row keeps its id and artefacts, takes the
// UUID it would have had in the destination (the old one kept as an alias), gets the destination's
// "namespace" in its metadata, and work in progress falls back to its ready state. Any failure
// leaves the row exactly as it was.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/identity/StableItemIdentity.h"
#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::queryText;
using testing_support::TestDatabase;

// Each expected operation or reason in these tests is this text, alone or with a step suffix such
// as ".select.step" or ".recoverInProgress". The tests spell the long forms out, so changing the
// value here means changing them too.
constexpr const char* kOperation = "browserClips.move.item";
// Written out rather than computed, so a change in how uuidString derives a UUID shows up here; an
// expectation that calls uuidString would change along with it.
constexpr const char* kUUIDInN = "4386fcb0-cc0b-597b-900f-dadc5b05e487";  // "abc" in namespace "n"
constexpr const char* kRefusal =
    "Browser Clip move requires exact item, destination source, stable ID, and namespace";

// Writes go through the write queue and checks read back through the database's file. gtest builds
// a new fixture for each test, so ids can be reused between tests.
class ClipMoves : public ::testing::Test {
 protected:
  // Clips start in source 1. Source 2 is the usual destination, and source 4 is the one whose
  // stored namespace is empty.
  void SetUp() override {
    exec(
        "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'chrome', 'old', 1), (2, 'chrome', "
        "'n', 1),"
        "  (4, 'chrome', '', 1);");
    // State 3 is work in progress, so a successful move of clip 5 ends in state 2 and leaves one
    // transition row.
    insertClip(5, "abc", StableItemIdentity::uuidString("abc", "old"), std::nullopt, 3);
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }
  // The row always goes into source 1. Texts are spliced into the SQL unescaped, so they must not
  // contain a single quote.
  void insertClip(std::int64_t id, const std::string& stableId, const std::optional<std::string>& uuid,
                  const std::optional<std::string>& metadata, int state) {
    // nullopt becomes an SQL NULL, while a blank string stays a quoted text; the alias test needs
    // both.
    auto quoted = [](const std::optional<std::string>& text) {
      return text ? "'" + *text + "'" : std::string("NULL");
    };
    exec(
        "INSERT INTO items(id, source_id, item_id, stable_uuid, display_name, metadata_json, "
        "processing_state) "
        "VALUES (" +
        std::to_string(id) + ", 1, '" + stableId + "', " + quoted(uuid) + ", 'clip', " + quoted(metadata) +
        ", " + std::to_string(state) + ")");
  }
  // The lambda captures the views by reference. That holds because onWriteQueue runs it before
  // returning, which moveError also relies on to catch what the move throws.
  void move(std::int64_t itemId, std::int64_t sourceId, std::string_view stableId,
            std::string_view sourceNamespace) {
    db.onWriteQueue([&] {
      db->items().moveBrowserClipItemThrowing(itemId, sourceId, stableId, sourceNamespace, kOperation);
    });
  }
  // Gives source, UUID, metadata and state in one line, so one comparison covers them all; clip 5
  // starts as "1|<old UUID>|null|3". Without COALESCE a single NULL would turn the whole SQL
  // concatenation into NULL.
  std::string clipRow(std::int64_t id) {
    return query(
        "SELECT source_id || '|' || COALESCE(stable_uuid, 'null') || '|' || COALESCE(metadata_json, 'null') "
        "|| '|' || processing_state FROM items WHERE id = " +
        std::to_string(id));
  }
  // Only DBWriteError is caught; an exception of another type still ends the test as a failure.
  DBWriteError moveError(std::int64_t itemId, std::int64_t sourceId, std::string_view stableId,
                         std::string_view sourceNamespace) {
    try {
      move(itemId, sourceId, stableId, sourceNamespace);
    } catch (const DBWriteError& error) {
      return error;
    }
    // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // and a filler error returned. No test here expects its kind, so the caller's checks fail as
    // well.
    ADD_FAILURE() << "the move did not fail";
    return makeWriteError(DBWriteErrorKind::transactionFailed, "", std::nullopt, "");
  }

  TestDatabase db;
};

TEST_F(ClipMoves, MoveKeepsTheRowAndTakesTheDestinationIdentity) {
  const std::string oldUUID = StableItemIdentity::uuidString("abc", "old");
  // Both rows hang on item id 5. Finding them after the move shows that the row was kept with its
  // artefacts.
  exec(
      "INSERT INTO chunks(item_id, chunk_index, content) VALUES (5, 0, 'chunk');"
      "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES (5, 'en', 'h', 'kept');");
  move(5, 2, "abc", "n");

  // The metadata was NULL before, so the result is an object with the namespace as its only key.
  EXPECT_EQ(clipRow(5), std::string("2|") + kUUIDInN + "|{\"namespace\":\"n\"}|2");
  EXPECT_EQ(query("SELECT alias_uuid || '|' || item_id FROM stable_uuid_aliases"), oldUUID + "|5");
  // Summary work that was running in the old Set starts again from its ready state, on record.
  EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions"), "1");
  EXPECT_EQ(query("SELECT item_id || '|' || from_state || '|' || to_state || '|' || actor || '|' || reason "
                  "FROM pipeline_transitions"),
            "5|3|2|unknown|browserClips.move.item.recoverInProgress");
  EXPECT_EQ(query("SELECT COUNT(*) FROM chunks WHERE item_id = 5"), "1");
  EXPECT_EQ(query("SELECT summary FROM item_summaries WHERE item_id = 5"), "kept");
  // The item_id column of items holds the stable id, not the row id, and the move must leave it
  // alone.
  EXPECT_EQ(query("SELECT item_id FROM items WHERE id = 5"), "abc");
}

// States 0, 2, 6 and 8 stay as they are. 5 falls to 4 and 7 to 6 with one transition each, while 1
// falls to 0 without a transition row. State 3 is covered by the test above.
TEST_F(ClipMoves, OnlyInProgressStatesFallBack) {
  struct Case {
    int from;
    int to;
    int transitions;
  };
  const std::vector<Case> cases = {{0, 0, 0}, {1, 0, 0}, {2, 2, 0}, {5, 4, 1},
                                   {6, 6, 0}, {7, 6, 1}, {8, 8, 0}};
  std::int64_t id = 10;
  for (const Case& c : cases) {
    // Each clip needs its own stable id: two clips with the same one would get the same UUID in
    // source 2, and the second move would fail.
    const std::string stableId = "s" + std::to_string(id);
    insertClip(id, stableId, std::nullopt, std::nullopt, c.from);
    move(id, 2, stableId, "n");
    EXPECT_EQ(query("SELECT processing_state FROM items WHERE id = " + std::to_string(id)),
              std::to_string(c.to))
        << "state " << c.from;
    EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions WHERE item_id = " + std::to_string(id)),
              std::to_string(c.transitions))
        << "state " << c.from;
    ++id;
  }
}

// The first four cases have one bad argument each: a namespace or stable id that is blank once
// trimmed, or an id of zero. The last has all four bad at once, with negative ids.
TEST_F(ClipMoves, IncompleteArgumentsAreRefusedBeforeAnyRead) {
  struct Case {
    std::int64_t itemId;
    std::int64_t sourceId;
    const char* stableId;
    const char* sourceNamespace;
  };
  // Item 404 does not exist: a read would have answered "no longer matches" instead.
  for (const Case& c : std::vector<Case>{{404, 2, "abc", "  "},
                                         {404, 2, " \n", "n"},
                                         {0, 2, "abc", "n"},
                                         {404, 0, "abc", "n"},
                                         {-1, -1, "", ""}}) {
    const DBWriteError error = moveError(c.itemId, c.sourceId, c.stableId, c.sourceNamespace);
    EXPECT_EQ(error.kind, DBWriteErrorKind::invalidInput);
    // The operation comes back without a step suffix, because the refusal precedes the first step.
    EXPECT_EQ(error.operation, kOperation);
    EXPECT_EQ(error.message, kRefusal);
    EXPECT_FALSE(error.sqliteCode.has_value());
  }
}

// The lookup needs the row id and the stable id to agree. Row 5 still exists, but it now holds
// 'abd' while the call asks for "abc".
TEST_F(ClipMoves, AStableIdChangedMeanwhileChangesNothing) {
  exec("UPDATE items SET item_id = 'abd' WHERE id = 5");
  const std::string before = clipRow(5);
  const DBWriteError error = moveError(5, 2, "abc", "n");
  EXPECT_EQ(error.kind, DBWriteErrorKind::noRowReturned);
  EXPECT_EQ(error.operation, "browserClips.move.item.select.step");
  EXPECT_EQ(error.message, "Browser Clip 5/abc no longer matches");
  // Here a statement did run and found no row, so the error carries a SQLite code, unlike a
  // refusal of the arguments.
  EXPECT_TRUE(error.sqliteCode.has_value());
  EXPECT_EQ(clipRow(5), before);
  EXPECT_EQ(query("SELECT COUNT(*) FROM stable_uuid_aliases"), "0");
}

// The UUID is derived from the stable id and namespace, so a space or newline left in either would
// give something other than kUUIDInN.
TEST_F(ClipMoves, TrimmedArgumentsAreUsed) {
  move(5, 2, "  abc\n", " n ");
  EXPECT_EQ(clipRow(5), std::string("2|") + kUUIDInN + "|{\"namespace\":\"n\"}|2");
}

// Source 4 stores an empty namespace, so the UUID is derived from "source:4" and not from the "n"
// that the caller passes.
TEST_F(ClipMoves, ADestinationWithoutNamespaceDerivesTheUuidFromItsId) {
  move(5, 4, "abc", "n");
  EXPECT_EQ(query("SELECT stable_uuid FROM items WHERE id = 5"),
            StableItemIdentity::uuidString("abc", "source:4"));
}

// Clip 20 already has the UUID that source 2 would give it, 21 has NULL and 22 only spaces. None
// of them leaves an old UUID worth an alias.
TEST_F(ClipMoves, NoAliasWithoutAnOldUuidOrWhenItIsUnchanged) {
  insertClip(20, "same", StableItemIdentity::uuidString("same", "n"), std::nullopt, 0);
  insertClip(21, "none", std::nullopt, std::nullopt, 0);
  insertClip(22, "blank", std::string("  "), std::nullopt, 0);
  move(20, 2, "same", "n");
  move(21, 2, "none", "n");
  move(22, 2, "blank", "n");
  EXPECT_EQ(query("SELECT COUNT(*) FROM stable_uuid_aliases"), "0");
  EXPECT_EQ(query("SELECT stable_uuid FROM items WHERE id = 21"),
            StableItemIdentity::uuidString("none", "n"));
}

TEST_F(ClipMoves, OtherMetadataKeysStay) {
  insertClip(30, "m", std::nullopt, std::string(R"({"url":"https:\/\/e.com\/c","namespace":"old"})"), 0);
  move(30, 2, "m", "n");
  // Comparing parsed JSON keeps key order and the escaped slashes of the stored text out of the
  // result.
  const auto stored = nlohmann::json::parse(query("SELECT metadata_json FROM items WHERE id = 30"));
  EXPECT_EQ(stored, (nlohmann::json{{"url", "https://e.com/c"}, {"namespace", "n"}}));
}

TEST_F(ClipMoves, UnreadableRowsAreRefusedAndNothingChanges) {
  // The metadata expression indexes refuse malformed JSON; a file written before them can hold it.
  exec(
      "DROP INDEX idx_items_metadata_filepath; DROP INDEX idx_items_metadata_url; "
      "DROP INDEX idx_items_metadata_original_url; DROP INDEX idx_items_metadata_message_id;");
  insertClip(40, "bad", std::nullopt, std::string("{not json"), 0);
  // This text is valid JSON but not an object, so it cannot take a namespace key; it gets the same
  // error as malformed text.
  insertClip(41, "list", std::nullopt, std::string("[1,2]"), 0);
  // The checks are off for this one insert only, since state 99 would otherwise be refused, and
  // are switched on again for the writes that follow.
  exec(
      "PRAGMA ignore_check_constraints = ON;"
      "INSERT INTO items(id, source_id, item_id, display_name, processing_state) VALUES (42, 1, 'st', 'c', "
      "99);"
      "PRAGMA ignore_check_constraints = OFF;");

  for (const auto& [id, stableId] :
       std::vector<std::pair<std::int64_t, std::string>>{{40, "bad"}, {41, "list"}}) {
    const DBWriteError error = moveError(id, 2, stableId, "n");
    EXPECT_EQ(error.kind, DBWriteErrorKind::invalidInput);
    EXPECT_EQ(error.operation, "browserClips.move.item.metadata.decode");
    EXPECT_EQ(error.message, "Browser Clip " + std::to_string(id) + " has invalid metadata JSON");
    EXPECT_EQ(query("SELECT source_id FROM items WHERE id = " + std::to_string(id)), "1");
  }
  // Row 42 has no metadata, so its state is the only thing left to refuse.
  const DBWriteError state = moveError(42, 2, "st", "n");
  EXPECT_EQ(state.kind, DBWriteErrorKind::invalidInput);
  EXPECT_EQ(state.operation, "browserClips.move.item.processingState.read");
  EXPECT_EQ(state.message, "Browser Clip 42 has invalid processing state 99");
  EXPECT_EQ(query("SELECT source_id FROM items WHERE id = 42"), "1");
}

// Item 50 already holds clip 5's old UUID as an alias, so the move cannot add its own. Clip 5 is
// in state 3 and would have gained a transition; the count of 0 shows that this was undone too.
TEST_F(ClipMoves, AFailingAliasRollsTheWholeMoveBack) {
  const std::string oldUUID = StableItemIdentity::uuidString("abc", "old");
  insertClip(50, "other", std::nullopt, std::nullopt, 0);
  exec("INSERT INTO stable_uuid_aliases(alias_uuid, item_id) VALUES ('" + oldUUID + "', 50)");
  const std::string before = clipRow(5);
  const DBWriteError error = moveError(5, 2, "abc", "n");
  EXPECT_EQ(error.kind, DBWriteErrorKind::constraintFailed);
  EXPECT_EQ(clipRow(5), before);
  EXPECT_EQ(query("SELECT COUNT(*) FROM pipeline_transitions"), "0");
}

// Two items cannot share a stable UUID, so the update of the source fails. The kind is stepFailed
// here, where the alias collision above gives constraintFailed.
TEST_F(ClipMoves, AMoveOntoATakenUuidFailsAtTheSourceStep) {
  // The destination already holds this clip under the same stable id.
  exec("INSERT INTO items(id, source_id, item_id, stable_uuid, display_name) VALUES (60, 2, 'abc', '" +
       std::string(kUUIDInN) + "', 'c')");
  const DBWriteError error = moveError(5, 2, "abc", "n");
  EXPECT_EQ(error.kind, DBWriteErrorKind::stepFailed);
  EXPECT_EQ(error.operation, "browserClips.move.item.source.step");
  EXPECT_EQ(query("SELECT source_id FROM items WHERE id = 5"), "1");
}

TEST(ClipMovesDeathTest, TheMoveStopsOffTheWriteQueue) {
  // The threadsafe style starts the test binary anew for the child process, instead of forking one
  // in which other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestDatabase db;
  EXPECT_DEATH(db->items().moveBrowserClipItemThrowing(1, 2, "a", "n", kOperation),
               "DB write off-queue access in "
               "moveBrowserClipItemThrowing\\(itemId:newSourceId:stableId:namespace:operation:\\)");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
