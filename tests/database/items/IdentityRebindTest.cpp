// File-identity repair, store side: the identity reads on a read queue, and the rebind that moves a
// row to a file's new stable id, path and UUID while it keeps its id, artefacts and star, with the
// old UUID as an alias. Any failure leaves the row exactly as it was.
#include <gtest/gtest.h>

#include <chrono>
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

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::LenientFailure;
using testing_support::queryText;
using testing_support::TestDatabase;

// Operation name given to the throwing form. It comes back bare when the arguments are refused,
// with a suffix such as ".metadata.step" or ".metadata.shape" when the strict pre-check fails, and
// not at all for a conflict, which carries the rebind's own operation name.
constexpr const char* kRepairOperation = "identity-repair.rebind";

// Builds an SQL literal without escaping, so the text must hold no single quote. An absent value
// becomes the bare keyword NULL, while an empty string becomes '' and stays distinct from it.
std::string quoted(const std::optional<std::string>& text) { return text ? "'" + *text + "'" : "NULL"; }

// Each test starts from row 5 in source 1 with stable id A:1. Tests change that row with plain
// SQL, call a rebind on the write queue, then compare the row and the alias table with what they
// held before.
class IdentityRebind : public ::testing::Test {
 protected:
  void SetUp() override {
    // The namespaces matter because UUIDs are derived from them: source 1 gives "vault", and
    // source 3 has an empty one so that the fallback to the source's id can be tested.
    exec(
        "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'vault', 1), (2, 'folder', "
        "'other', 1), (3, 'folder', '', 1);");
    // The extra "keep" key shows whether a rebind merges into the metadata or replaces it.
    insertItem(5, 1, "A:1", oldUUID(), R"({"filepath":"old/a.md","keep":true})");
    // Star, content, title, state, chunk and summary are what a rebind must leave alone. They hang
    // on the row id 5, not on the stable id that moves.
    exec(
        "UPDATE items SET is_starred = 1, starred_at = 100, content = 'body', title = 'T', processing_state "
        "= 8 "
        "WHERE id = 5;"
        "INSERT INTO chunks(item_id, chunk_index, content) VALUES (5, 0, 'chunk');"
        "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES (5, 'en', 'h', 'kept');");
  }

  // Runs on the write queue, and the string may hold several statements separated by semicolons. A
  // failing statement throws out of the test instead of leaving half a setup unnoticed.
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  // Reads through the database file and not through the store, so expectations don't depend on the
  // store's own reads. Results are text: a count is "1" and a real column holding 100 is "100.0".
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }
  // Derived the same way as the store derives it for stable id A:1 in source 1, so a rebind back
  // to A:1 must arrive at this value again.
  static std::string oldUUID() { return StableItemIdentity::uuidString("A:1", "vault"); }
  // stableId goes into the item_id column, while id is the row's key. Every row gets the display
  // name 'display', which the reads fall back to when the metadata has no usable path. A deleted
  // value of 1 makes the row soft-deleted: still stored, but hidden from the reads.
  void insertItem(std::int64_t id, std::int64_t sourceId, const std::string& stableId,
                  const std::optional<std::string>& uuid, const std::optional<std::string>& metadata,
                  int deleted = 0) {
    exec(
        "INSERT INTO items(id, source_id, item_id, stable_uuid, display_name, metadata_json, deleted) VALUES "
        "(" +
        std::to_string(id) + ", " + std::to_string(sourceId) + ", '" + stableId + "', " + quoted(uuid) +
        ", 'display', " + quoted(metadata) + ", " + std::to_string(deleted) + ")");
  }
  // Every column the rebind may touch, and the aliases.
  std::string identityOf(std::int64_t id) {
    // COALESCE is needed because NULL joined with || makes the whole text NULL, and group_concat
    // over no rows is NULL too. The part after "#" lists the whole alias table, not just this
    // row's aliases, so an alias wrongly given to another item also shows up. In that table
    // item_id is the row id, unlike in items.
    return query(
               "SELECT item_id || '|' || COALESCE(stable_uuid, 'null') || '|' || display_name || '|' || "
               "COALESCE(metadata_json, 'null') FROM items WHERE id = " +
               std::to_string(id)) +
           "#" +
           query(
               "SELECT COALESCE(group_concat(alias_uuid || '>' || item_id, ','), '') FROM "
               "stable_uuid_aliases");
  }

  // Lenient form: a refusal is a false result, not an exception. The string views are only used
  // inside the queued call, whose result is returned here.
  bool rebind(std::int64_t sourceId, std::int64_t rowId, std::string_view expected, std::string_view newId,
              std::string_view path, std::string_view sourceNamespace,
              std::vector<DBWriteError>* failures = nullptr) {
    return db.onWriteQueue([&] {
      ItemStore::WriteFailureHandler handler;
      // The handler stays empty when the caller wants no errors collected. The vector must outlive
      // the call, because the handler holds a plain pointer to it.
      if (failures) handler = [failures](const DBWriteError& error) { failures->push_back(error); };
      return db->items().rebindFilesystemItemIdentity(sourceId, rowId, expected, newId, path, sourceNamespace,
                                                      handler);
    });
  }
  // Runs the strict form and hands back the error it threw. The catch sits outside onWriteQueue,
  // so this also relies on the queue passing an exception on to its caller with its type kept.
  DBWriteError rebindThrowingError(std::int64_t sourceId, std::int64_t rowId, std::string_view expected,
                                   std::string_view newId, std::string_view path,
                                   std::string_view sourceNamespace) {
    try {
      db.onWriteQueue([&] {
        return db->items().rebindFilesystemItemIdentityThrowing(sourceId, rowId, expected, newId, path,
                                                                sourceNamespace, kRepairOperation);
      });
    } catch (const DBWriteError& error) {
      return error;
    }
    // ADD_FAILURE records the failure without leaving the function, so a placeholder with empty
    // operation and message is returned and the caller's own checks can still run.
    ADD_FAILURE() << "the rebind did not fail";
    return makeWriteError(DBWriteErrorKind::transactionFailed, "", std::nullopt, "");
  }
  // Collects the three things a lenient refusal can show: the boolean result, the errors handed to
  // the handler, and the printed output.
  LenientFailure lenientFailure(std::int64_t sourceId, std::int64_t rowId, std::string_view expected,
                                std::string_view newId, std::string_view path,
                                std::string_view sourceNamespace) {
    return testing_support::captureLenientFailure([&](std::vector<DBWriteError>* received) {
      return rebind(sourceId, rowId, expected, newId, path, sourceNamespace, received);
    });
  }

  TestDatabase db;
};

// ---- Reads --------------------------------------------------------------------------------------------

TEST_F(IdentityRebind, IdentityRowsAreTheVisibleRowsOfTheSourceInIdOrderWithTheirArtefactCounts) {
  // Rows go in as 9, 7, 8, 6, so the ascending order expected below can't come from insertion
  // order. Row 8 is soft-deleted and row 6 belongs to source 2; both must be missing from the
  // list.
  insertItem(9, 1, "B:1", std::string("  "), R"({"filepath":"  "})");
  insertItem(7, 1, "C:1", std::string(" u-7 "), R"({"filepath":" spaced.md "})");
  insertItem(8, 1, "D:1", std::nullopt, std::nullopt, 1);
  insertItem(6, 2, "E:1", std::nullopt, std::nullopt);
  // The padded texts show which fields the read trims. The differing counts (two tags of which one
  // is 'llm', two full summaries, two chunks, no plain summary) make a mixed-up count visible.
  exec(
      "UPDATE items SET content_hash = ' h7 ', last_indexed = 300, modified_at = 200, title_model = ' AI ', "
      "title_model_ts = 5, tags_llm_ts = 6, processing_state = 4, title = NULL WHERE id = 7;"
      "INSERT INTO tags(id, name) VALUES (1, 'a'), (2, 'b');"
      "INSERT INTO item_tags(item_id, tag_id, source) VALUES (7, 1, 'llm'), (7, 2, 'user');"
      "INSERT INTO item_full_summaries(item_id, lang, inputs_hash, summary) VALUES (7, 'en', 'h', 'f'), (7, "
      "'de', 'h', 'g');"
      "INSERT INTO chunks(item_id, chunk_index, content) VALUES (7, 0, 'x'), (7, 1, 'y');");

  const auto rows = db.onReadQueue([&] { return db->items().listFilesystemIdentityRows(1); });
  // Asserted, not expected, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, 5);
  EXPECT_EQ(rows[1].id, 7);
  EXPECT_EQ(rows[2].id, 9);

  EXPECT_EQ(rows[0].filepath, "old/a.md");
  EXPECT_TRUE(rows[0].isStarred);
  ASSERT_TRUE(rows[0].starredAt.has_value());
  EXPECT_EQ(secondsSince1970(*rows[0].starredAt), 100);
  EXPECT_EQ(rows[0].stableUUID, oldUUID());
  EXPECT_EQ(rows[0].chunkCount, 1);
  EXPECT_EQ(rows[0].summaryCount, 1);
  EXPECT_EQ(rows[0].processingState, 8);

  const auto& seven = rows[1];
  EXPECT_EQ(seven.sourceId, 1);
  EXPECT_EQ(seven.itemId, "C:1");
  // UUID, content hash and title model come back trimmed, here from " u-7 ". The path and the
  // metadata text don't, since a path with spaces at its ends is a different path.
  EXPECT_EQ(seven.stableUUID, "u-7");
  EXPECT_EQ(seven.filepath, " spaced.md ");  // the stored text, untrimmed
  EXPECT_EQ(seven.metadataJSON, R"({"filepath":" spaced.md "})");
  EXPECT_EQ(seven.contentHash, "h7");
  // A NULL title reads as an empty string, not as an absent value.
  EXPECT_EQ(seven.title, "");
  EXPECT_EQ(seven.titleModel, "AI");
  EXPECT_EQ(secondsSince1970(seven.modifiedAt), 200);
  // The times are optional, so this stops the test before an empty one is dereferenced below.
  ASSERT_TRUE(seven.lastIndexed && seven.titleModelTS && seven.tagsLLMTS);
  EXPECT_EQ(secondsSince1970(*seven.lastIndexed), 300);
  EXPECT_EQ(secondsSince1970(*seven.titleModelTS), 5);
  EXPECT_EQ(secondsSince1970(*seven.tagsLLMTS), 6);
  EXPECT_EQ(seven.processingState, 4);
  EXPECT_FALSE(seven.isStarred);
  EXPECT_FALSE(seven.starredAt.has_value());
  EXPECT_EQ(seven.chunkCount, 2);
  // The two rows inserted for this item are full summaries, which have their own table and count,
  // so the plain count stays 0.
  EXPECT_EQ(seven.summaryCount, 0);
  EXPECT_EQ(seven.fullSummaryCount, 2);
  // Only the tag whose source is 'llm' counts here; the total on the next line takes in the 'user'
  // tag as well.
  EXPECT_EQ(seven.llmTagCount, 1);
  EXPECT_EQ(seven.totalTagCount, 2);

  // A blank path in the metadata falls back to the display name; a blank UUID is none.
  EXPECT_EQ(rows[2].filepath, "display");
  EXPECT_FALSE(rows[2].stableUUID.has_value());
  EXPECT_FALSE(rows[2].contentHash.has_value());
  EXPECT_FALSE(rows[2].lastIndexed.has_value());

  // An unknown source gives an empty list, not an error.
  EXPECT_TRUE(db.onReadQueue([&] { return db->items().listFilesystemIdentityRows(42); }).empty());
}

TEST_F(IdentityRebind, PathLookupMatchesOnlyTheExactStoredPathOfAVisibleRow) {
  // This row's path is a perfect match for one of the lookups below, but its stable id is blank.
  // It must not be found, because a blank id is no identity to rebind from.
  insertItem(7, 1, "  ", std::nullopt, R"({"filepath":"blank-id.md"})");
  insertItem(8, 1, "D:1", std::nullopt, R"({"filepath":"gone.md"})", 1);
  // The name is stored with the single code point for the accented letter (bytes C3 A9). An
  // ordinary string is used because a raw one would not turn the escapes into bytes.
  insertItem(9, 1, "Caf\xC3\xA9:1", std::nullopt, "{\"filepath\":\"Caf\xC3\xA9.md\"}");
  exec("UPDATE items SET content_hash = ' hash ' WHERE id = 5");

  const auto found = db.onReadQueue([&] { return db->items().filesystemIdentityForPath(1, "old/a.md"); });
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->rowId, 5);
  EXPECT_EQ(found->stableId, "A:1");
  // The stored ' hash ' comes back trimmed, although the path has to match without any trimming.
  EXPECT_EQ(found->contentHash, "hash");

  // None of these may match: a space before or after, the row with a blank id, the soft-deleted
  // row, and the accented name spelt as "e" plus a combining accent (CC 81). The last looks the
  // same on screen but differs in bytes, so no Unicode normalisation may take place.
  for (const std::string path : {" old/a.md", "old/a.md ", "blank-id.md", "gone.md", "Cafe\xCC\x81.md"}) {
    EXPECT_FALSE(db.onReadQueue([&] { return db->items().filesystemIdentityForPath(1, path); }).has_value())
        << path;
  }
  // The same path under another source is not a match.
  EXPECT_FALSE(
      db.onReadQueue([&] { return db->items().filesystemIdentityForPath(2, "old/a.md"); }).has_value());
  // The byte-exact spelling does find row 9, so the miss above is due to the spelling and not to
  // the accent as such.
  EXPECT_EQ(db.onReadQueue([&] { return db->items().filesystemIdentityForPath(1, "Caf\xC3\xA9.md"); })->rowId,
            9);
}

TEST(IdentityRebindDeathTest, ReadsOnTheWriteQueueAndWritesOnAReadQueueStop) {
  // This style runs the test binary afresh for each death check. A bare fork would carry over only
  // the calling thread, which doesn't suit code that works with queues.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The database is opened inside the statement, so it belongs to the process that dies. It holds
  // no sources or items, so the stop can't depend on what is stored. The parentheses in the
  // pattern are escaped because it is a regular expression.
  EXPECT_DEATH(
      {
        TestDatabase db;
        db.onWriteQueue([&] { db->items().listFilesystemIdentityRows(1); });
      },
      "DB read off-queue access in listFilesystemIdentityRows\\(sourceId:\\)");
  EXPECT_DEATH(
      {
        TestDatabase db;
        db.onWriteQueue([&] { db->items().filesystemIdentityForPath(1, "a.md"); });
      },
      "DB read off-queue access in filesystemIdentityForPath\\(sourceId:filepath:\\)");
  // The opposite direction: a write on a read queue stops the process instead of returning false,
  // although this is the lenient form.
  EXPECT_DEATH(
      {
        TestDatabase db;
        db.onReadQueue(
            [&] { db->items().rebindFilesystemItemIdentity(1, 5, "A:1", "A:2", "b.md", "vault"); });
      },
      "DB write off-queue access in rebindFilesystemItemIdentity\\(sourceId:itemRowId:");
}

// ---- Rebind ---------------------------------------------------------------------------------------------

TEST_F(IdentityRebind, RebindMovesTheRowKeepingItsIdArtefactsAndStarWithTheOldUUIDAsAlias) {
  // All four texts are padded, one with a newline. The rebind trims its arguments before it
  // compares or stores them, so " A:1 " matches the stored A:1 and the path is stored as
  // "new/b.md".
  EXPECT_TRUE(db.onWriteQueue([&] {
    return db->items().rebindFilesystemItemIdentityThrowing(1, 5, " A:1 ", " A:9\n", " new/b.md ", " vault ",
                                                            kRepairOperation);
  }));
  const std::string newUUID = StableItemIdentity::uuidString("A:9", "vault");
  // The display name takes the whole new path, folder included, not just the file's name.
  EXPECT_EQ(query("SELECT item_id || '|' || stable_uuid || '|' || display_name FROM items WHERE id = 5"),
            "A:9|" + newUUID + "|new/b.md");
  // "keep" survives because the two keys are written into the existing object. json_extract turns
  // the JSON true into 1, hence the last part.
  EXPECT_EQ(query("SELECT json_extract(metadata_json, '$.filepath') || '|' || json_extract(metadata_json, "
                  "'$.namespace') || '|' || json_extract(metadata_json, '$.keep') FROM items WHERE id = 5"),
            "new/b.md|vault|1");
  // The metadata keeps the store's byte form.
  EXPECT_NE(query("SELECT metadata_json FROM items WHERE id = 5").find(R"("new\/b.md")"), std::string::npos);
  EXPECT_EQ(query("SELECT group_concat(alias_uuid || '>' || item_id) FROM stable_uuid_aliases"),
            oldUUID() + ">5");
  // Nothing outside the identity has changed, including the processing state, so the move does not
  // mark the item for fresh processing.
  EXPECT_EQ(query("SELECT is_starred || '|' || starred_at || '|' || content || '|' || title || '|' || "
                  "processing_state FROM items WHERE id = 5"),
            "1|100.0|body|T|8");
  EXPECT_EQ(query("SELECT COUNT(*) FROM chunks WHERE item_id = 5"), "1");
  EXPECT_EQ(query("SELECT summary FROM item_summaries WHERE item_id = 5"), "kept");
  // The new path must also work as a lookup key through the store's own read, and lead to the same
  // row id.
  const auto moved = db.onReadQueue([&] { return db->items().filesystemIdentityForPath(1, "new/b.md"); });
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->rowId, 5);
}

TEST_F(IdentityRebind, RebindToTheHeldStableIdStillRewritesPathAndUUID) {
  // A UUID that doesn't follow from A:1 lets the test see that the rebind derives it anew even
  // though the stable id stays the same. The row must not count as a conflict with itself.
  exec("UPDATE items SET stable_uuid = 'stale' WHERE id = 5");
  EXPECT_TRUE(rebind(1, 5, "A:1", "A:1", "renamed.md", "vault"));
  // The metadata part is read from the same row, so this line checks only the other fields and the
  // alias 'stale'; the path inside the metadata is checked on its own below.
  EXPECT_EQ(identityOf(5), "A:1|" + oldUUID() + "|renamed.md|" +
                               query("SELECT metadata_json FROM items WHERE id = 5") + "#stale>5");
  EXPECT_EQ(query("SELECT json_extract(metadata_json, '$.filepath') FROM items WHERE id = 5"), "renamed.md");
}

TEST_F(IdentityRebind, RepeatedRebindsChainTheirAliases) {
  // Each call must expect the id the one before it set, so the second starts from A:2. Both
  // earlier UUIDs end up as aliases, so links made at any stage still lead to row 5.
  EXPECT_TRUE(rebind(1, 5, "A:1", "A:2", "b.md", "vault"));
  EXPECT_TRUE(rebind(1, 5, "A:2", "A:3", "c.md", "vault"));
  // The row id settles the order when both aliases were made at the same moment.
  EXPECT_EQ(query("SELECT group_concat(alias_uuid, ',') FROM (SELECT alias_uuid FROM stable_uuid_aliases "
                  "ORDER BY created_at, rowid)"),
            oldUUID() + "," + StableItemIdentity::uuidString("A:2", "vault"));
  EXPECT_EQ(query("SELECT stable_uuid FROM items WHERE id = 5"),
            StableItemIdentity::uuidString("A:3", "vault"));
}

TEST_F(IdentityRebind, ANewStableIdHeldByAnotherRowVisibleOrDeletedChangesNothing) {
  // A soft-deleted row still owns its stable id, so both rounds must end in the same conflict.
  for (const int deleted : {0, 1}) {
    // Clears the first round's row so that id 7 can be inserted again; in the first round it
    // deletes nothing.
    exec("DELETE FROM items WHERE id = 7");
    insertItem(7, 1, "A:7", std::nullopt, std::nullopt, deleted);
    const std::string before = identityOf(5);

    const LenientFailure failure = lenientFailure(1, 5, "A:1", "A:7", "b.md", "vault");
    EXPECT_FALSE(failure.result);
    // Asserted because the next line takes the first element; it also shows that one refusal is
    // reported once, not again by an outer step.
    ASSERT_EQ(failure.received.size(), 1u);
    const DBWriteError& error = failure.received[0];
    EXPECT_EQ(error.kind, DBWriteErrorKind::constraintFailed);
    EXPECT_EQ(error.operation, "rebindFilesystemItemIdentity.conflict");
    // 19 is SQLite's SQLITE_CONSTRAINT.
    EXPECT_EQ(error.sqliteCode, 19);
    EXPECT_EQ(error.message, "Stable ID already owned by row 7");
    EXPECT_NE(
        failure.output.find("rebindFilesystemItemIdentity failed (rebindFilesystemItemIdentity.conflict, "
                            "kind=constraintFailed, code=19): Stable ID already owned by row 7"),
        std::string::npos)
        << failure.output;
    EXPECT_EQ(identityOf(5), before);

    // The strict form's pre-check passes here, since row 5 still matches A:1. The conflict is
    // found later, in the shared rebind, so the error carries that operation name and not the
    // caller's.
    const DBWriteError thrown = rebindThrowingError(1, 5, "A:1", "A:7", "b.md", "vault");
    EXPECT_EQ(thrown.operation, "rebindFilesystemItemIdentity.conflict");
    EXPECT_EQ(thrown.message, "Stable ID already owned by row 7");
    EXPECT_EQ(identityOf(5), before);
  }
}

TEST_F(IdentityRebind, AStoredStableIdOtherThanTheExpectedOneIsRefused) {
  // Stands for a row that has moved on since the caller read it: the caller still expects A:1, the
  // row holds A:2.
  exec("UPDATE items SET item_id = 'A:2' WHERE id = 5");
  const std::string before = identityOf(5);

  const LenientFailure failure = lenientFailure(1, 5, "A:1", "A:9", "b.md", "vault");
  EXPECT_FALSE(failure.result);
  ASSERT_EQ(failure.received.size(), 1u);
  EXPECT_EQ(failure.received[0].kind, DBWriteErrorKind::constraintFailed);
  EXPECT_EQ(failure.received[0].operation, "rebindFilesystemItemIdentity.currentStableId");
  EXPECT_EQ(failure.received[0].sqliteCode, 19);
  EXPECT_EQ(failure.received[0].message, "Expected A:1, found A:2");
  EXPECT_EQ(identityOf(5), before);

  // The strict form's pre-check refuses the row before the rebind starts.
  const DBWriteError thrown = rebindThrowingError(1, 5, "A:1", "A:9", "b.md", "vault");
  // The two forms report the same mismatch differently: constraintFailed with both ids from the
  // lenient form, noRowReturned from the strict one, whose pre-check simply finds no matching row.
  // A caller that tells failures apart by kind has to know which form it called.
  EXPECT_EQ(thrown.kind, DBWriteErrorKind::noRowReturned);
  EXPECT_EQ(thrown.operation, "identity-repair.rebind.metadata.step");
  EXPECT_EQ(thrown.message, "Filesystem item no longer matches its exact identity");
  EXPECT_EQ(identityOf(5), before);

  // Only the expected id is trimmed; a stored id with spaces does not match.
  exec("UPDATE items SET item_id = ' A:1' WHERE id = 5");
  std::vector<DBWriteError> received;
  EXPECT_FALSE(rebind(1, 5, "A:1", "A:9", "b.md", "vault", &received));
  ASSERT_EQ(received.size(), 1u);
  // The two spaces are meant: one belongs to the message, the other is the first character of the
  // stored id.
  EXPECT_EQ(received[0].message, "Expected A:1, found  A:1");
}

TEST_F(IdentityRebind, ASoftDeletedOrForeignRowIsNotFound) {
  // A soft-deleted row is hidden from the load step, so the refusal comes before the stable ids
  // are compared.
  exec("UPDATE items SET deleted = 1 WHERE id = 5");
  const std::string before = identityOf(5);
  const LenientFailure failure = lenientFailure(1, 5, "A:1", "A:9", "b.md", "vault");
  EXPECT_FALSE(failure.result);
  ASSERT_EQ(failure.received.size(), 1u);
  EXPECT_EQ(failure.received[0].kind, DBWriteErrorKind::noRowReturned);
  EXPECT_EQ(failure.received[0].operation, "rebindFilesystemItemIdentity.load.step");
  // Only the presence of a code is checked, and the output check below likewise stops at "code=".
  EXPECT_TRUE(failure.received[0].sqliteCode.has_value());
  EXPECT_EQ(failure.received[0].message, "Item row 5 not found");
  EXPECT_NE(
      failure.output.find("rebindFilesystemItemIdentity failed (rebindFilesystemItemIdentity.load.step, "
                          "kind=noRowReturned, code="),
      std::string::npos);
  EXPECT_EQ(identityOf(5), before);

  exec("UPDATE items SET deleted = 0 WHERE id = 5");
  std::vector<DBWriteError> received;
  // Row 5 exists and is visible again, but belongs to source 1. Asked for under source 2 it gives
  // the same error as a missing row.
  EXPECT_FALSE(rebind(2, 5, "A:1", "A:9", "b.md", "vault", &received));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].message, "Item row 5 not found");
}

TEST_F(IdentityRebind, IncompleteArgumentsAreRefusedWithoutALine) {
  struct Case {
    std::int64_t sourceId;
    std::int64_t rowId;
    const char* expected;
    const char* newId;
    const char* path;
    const char* sourceNamespace;
  };
  const std::string before = identityOf(5);
  // Each case spoils one argument of an otherwise valid call: a text that is blank after trimming,
  // an empty namespace, or an id that is zero or negative.
  for (const Case& c : std::vector<Case>{{1, 5, " ", "A:9", "b.md", "vault"},
                                         {1, 5, "A:1", "\n", "b.md", "vault"},
                                         {1, 5, "A:1", "A:9", " \t", "vault"},
                                         {1, 5, "A:1", "A:9", "b.md", ""},
                                         {0, 5, "A:1", "A:9", "b.md", "vault"},
                                         {1, 0, "A:1", "A:9", "b.md", "vault"},
                                         {1, -5, "A:1", "A:9", "b.md", "vault"}}) {
    const LenientFailure failure =
        lenientFailure(c.sourceId, c.rowId, c.expected, c.newId, c.path, c.sourceNamespace);
    EXPECT_FALSE(failure.result);
    // The lenient form returns false without calling the handler or printing, so a caller that
    // waits for an error to learn of the refusal gets none.
    EXPECT_TRUE(failure.received.empty());
    EXPECT_EQ(failure.output, "");

    // The strict form does report it, under the caller's bare operation name and without an SQLite
    // code, as no statement had failed.
    const DBWriteError thrown =
        rebindThrowingError(c.sourceId, c.rowId, c.expected, c.newId, c.path, c.sourceNamespace);
    EXPECT_EQ(thrown.kind, DBWriteErrorKind::invalidInput);
    EXPECT_EQ(thrown.operation, kRepairOperation);
    EXPECT_FALSE(thrown.sqliteCode.has_value());
    EXPECT_EQ(thrown.message, "filesystem identity arguments must be complete");
  }
  EXPECT_EQ(identityOf(5), before);
}

TEST_F(IdentityRebind, TheStrictFormRefusesMetadataThatIsNotAnObject) {
  // Valid JSON, but an array has no keys to set a path in.
  exec(R"(UPDATE items SET metadata_json = '["a"]' WHERE id = 5)");
  const std::string before = identityOf(5);
  const DBWriteError thrown = rebindThrowingError(1, 5, "A:1", "A:9", "b.md", "vault");
  EXPECT_EQ(thrown.kind, DBWriteErrorKind::invalidInput);
  EXPECT_EQ(thrown.operation, "identity-repair.rebind.metadata.shape");
  EXPECT_EQ(thrown.message, "Expected a JSON object");
  EXPECT_EQ(identityOf(5), before);

  // The lenient form on its own replaces it by an object of the two keys.
  EXPECT_TRUE(rebind(1, 5, "A:1", "A:9", "b.md", "vault"));
  // What the array held is gone after this, which is why the choice between the two forms matters
  // for such rows.
  EXPECT_EQ(query("SELECT metadata_json FROM items WHERE id = 5"),
            R"({"filepath":"b.md","namespace":"vault"})");
}

TEST_F(IdentityRebind, NullMetadataBecomesAnObjectOfPathAndNamespace) {
  exec("UPDATE items SET metadata_json = NULL WHERE id = 5");
  EXPECT_TRUE(db.onWriteQueue([&] {
    return db->items().rebindFilesystemItemIdentityThrowing(1, 5, "A:1", "A:9", "dir/b.md", "vault-ns",
                                                            kRepairOperation);
  }));
  // Slashes are stored escaped as \/, and this compares the exact bytes, so the key order and the
  // lack of spaces count too.
  EXPECT_EQ(query("SELECT metadata_json FROM items WHERE id = 5"),
            R"({"filepath":"dir\/b.md","namespace":"vault-ns"})");
  // The caller's namespace goes into the metadata only; the UUID follows the source row.
  EXPECT_EQ(query("SELECT stable_uuid FROM items WHERE id = 5"),
            StableItemIdentity::uuidString("A:9", "vault"));
}

// The file number the row's file has now named another item's file before: the UUID derived from it
// names that item (as its own, or as an alias it kept), so the row keeps the UUID it has.
TEST_F(IdentityRebind, ANewUUIDThatNamesAnotherItemIsNotTakenAndTheRowKeepsItsOwn) {
  for (const bool asAlias : {false, true}) {
    SCOPED_TRACE(asAlias ? "an alias of the other item" : "the other item's own");
    // Puts row 5 back to its starting identity, since the first round leaves it at A:9, and
    // empties the alias table.
    exec(
        "DELETE FROM items WHERE id = 9; DELETE FROM stable_uuid_aliases;"
        "UPDATE items SET item_id = 'A:1', stable_uuid = '" +
        oldUUID() + "' WHERE id = 5");
    const std::string taken = StableItemIdentity::uuidString("A:9", "vault");
    // The other item is in source 2 under stable id X:1, so A:9 itself is free and only the UUID
    // clashes. In the alias round it has no UUID of its own, so the alias row alone has to be
    // enough.
    insertItem(9, 2, "X:1", asAlias ? std::nullopt : std::optional(taken), std::nullopt);
    if (asAlias) exec("INSERT INTO stable_uuid_aliases(alias_uuid, item_id) VALUES ('" + taken + "', 9)");
    EXPECT_TRUE(rebind(1, 5, "A:1", "A:9", "b.md", "vault"));
    // The rebind still succeeds: the stable id moves to A:9 while the UUID stays. As no UUID was
    // given up, there is no alias to make either.
    EXPECT_EQ(query("SELECT item_id || '|' || stable_uuid FROM items WHERE id = 5"), "A:9|" + oldUUID());
    EXPECT_EQ(query("SELECT COUNT(*) FROM stable_uuid_aliases WHERE item_id = 5"), "0");
    // The other item must not lose or gain a UUID. COALESCE lets the alias round, where that
    // column is NULL, be compared with an empty text.
    EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE id = 9 AND COALESCE(stable_uuid, '') = '" +
                    std::string(asAlias ? "" : taken) + "'"),
              "1");
  }
}

TEST_F(IdentityRebind, NoAliasWithoutAnOldUUIDAndASourceWithoutNamespaceDerivesFromItsId) {
  // An absent UUID and a blank one count alike as none.
  for (const std::optional<std::string>& uuid :
       {std::optional<std::string>(), std::optional<std::string>(" ")}) {
    // Each round a row new to the library: the last round's row leaves no retired UUID behind.
    exec("DELETE FROM items WHERE id = 6; DELETE FROM retired_stable_uuids");
    insertItem(6, 3, "N:1", uuid, std::nullopt);
    // The caller's namespace "fallback" must not enter the UUID; the source's own is empty, so
    // "source:3" is used in its place, as expected below.
    EXPECT_TRUE(rebind(3, 6, "N:1", "N:2", "n.md", "fallback"));
    EXPECT_EQ(query("SELECT stable_uuid FROM items WHERE id = 6"),
              StableItemIdentity::uuidString("N:2", "source:3"));
    EXPECT_EQ(query("SELECT COUNT(*) FROM stable_uuid_aliases"), "0");
  }
}

// An alias is only ever made of a UUID its item held as its own: an alias row of the row's UUID that
// another item holds says that item had it first and the row came by it later. It stays with that
// item, which the links made before name, and the row leaves it.
TEST_F(IdentityRebind, AnAliasOfTheRowsUUIDThatAnotherItemHoldsStaysWithThatItem) {
  insertItem(9, 2, "X:1", std::nullopt, std::nullopt);
  // The same UUID is now row 5's own and also an alias of row 9, which is the clash under test.
  exec("INSERT INTO stable_uuid_aliases(alias_uuid, item_id) VALUES ('" + oldUUID() + "', 9)");
  EXPECT_TRUE(rebind(1, 5, "A:1", "A:9", "b.md", "vault"));
  EXPECT_EQ(query("SELECT stable_uuid FROM items WHERE id = 5"),
            StableItemIdentity::uuidString("A:9", "vault"));
  // The alias still points to 9 and there is no second one for row 5, so the rebind neither takes
  // over an existing alias nor fails because of it.
  EXPECT_EQ(query("SELECT group_concat(alias_uuid || '>' || item_id) FROM stable_uuid_aliases"),
            oldUUID() + ">9");
}

// The row's file has the number a deleted note's file had: the UUID derived from it named that note,
// whose links must find nothing, so the row keeps the UUID it has.
TEST_F(IdentityRebind, ANewUUIDThatNamedADeletedItemIsNotTaken) {
  insertItem(9, 1, "A:9", StableItemIdentity::uuidString("A:9", "vault"), R"({"filepath":"gone.md"})");
  // Deleted through the store and not by setting the deleted flag: a soft-deleted row would still
  // own A:9, and the rebind would fail with a conflict instead of reaching the UUID question.
  db.onWriteQueue([&] { db->items().deleteItem(9); });
  EXPECT_TRUE(rebind(1, 5, "A:1", "A:9", "b.md", "vault"));
  EXPECT_EQ(query("SELECT item_id || '|' || stable_uuid FROM items WHERE id = 5"), "A:9|" + oldUUID());
  EXPECT_EQ(query("SELECT COUNT(*) FROM stable_uuid_aliases"), "0");
  // The deleted item's UUID must lead nowhere, neither as a row's own UUID nor as an alias.
  EXPECT_FALSE(db.onReadQueue([&] {
    return db->items().getItemByStableUUIDOrAlias(StableItemIdentity::uuidString("A:9", "vault"));
  }));
}

// A file born after that moment on the same number is another file: the reconcile tells a moved file
// from a new one by it.
TEST_F(IdentityRebind, ARebindRecordsTheMomentTheRowWasBoundToItsFile) {
  // A time far in the past, so a rebind that left the column alone would fall outside the window
  // below.
  exec("UPDATE items SET last_indexed = 100 WHERE id = 5");
  const double before = secondsSince1970(std::chrono::system_clock::now());
  EXPECT_TRUE(rebind(1, 5, "A:1", "A:9", "b.md", "vault"));
  const double after = secondsSince1970(std::chrono::system_clock::now());
  const double bound = std::stod(query("SELECT last_indexed FROM items WHERE id = 5"));
  // One second of slack on each side allows for rounding, as the stored time comes back as text.
  EXPECT_GE(bound, before - 1);
  EXPECT_LE(bound, after + 1);
}

TEST_F(IdentityRebind, ARebindInsideACallersStrictMutationRollsBackWithIt) {
  const std::string before = identityOf(5);
  EXPECT_THROW(db.onWriteQueue([&] {
    // The rebind succeeds inside the outer savepoint, then a later step throws. A finished rebind
    // must not be final on its own: the caller's rollback has to undo the row, its metadata and
    // the new alias together.
    db->withStrictMutationSavepoint("identity-repair.composite", [&] {
      EXPECT_TRUE(db->items().rebindFilesystemItemIdentityThrowing(1, 5, "A:1", "A:9", "b.md", "vault",
                                                                   kRepairOperation));
      throw makeWriteError(DBWriteErrorKind::stepFailed, "identity-repair.later", std::nullopt, "later step");
    });
  }),
               DBWriteError);
  EXPECT_EQ(identityOf(5), before);
}

// ---- Rebinds of several rows ------------------------------------------------------------------------------

class IdentityRebinds : public IdentityRebind {
 protected:
  using Rebind = ItemStore::FilesystemIdentityRebind;

  // The base setup must run first, as it creates source 1 for these rows. Each of them holds the
  // UUID derived from its own stable id, which is what lets rows() name UUIDs by stable id. Row 7
  // is left without a star, so a star that followed the file instead of the row would show.
  void SetUp() override {
    IdentityRebind::SetUp();
    insertItem(6, 1, "B:1", uuid("B:1"), R"({"filepath":"b.md"})");
    insertItem(7, 1, "C:1", uuid("C:1"), R"({"filepath":"c.md"})");
    exec("UPDATE items SET is_starred = 1, starred_at = 200 WHERE id = 6");
  }
  static std::string uuid(const std::string& stableId) {
    return StableItemIdentity::uuidString(stableId, "vault");
  }

  // All rebinds of one call share the source and the namespace, which is padded here and gets
  // trimmed. Any failure comes out as a DBWriteError, not as false.
  bool rebindAll(const std::vector<Rebind>& rebinds) {
    return db.onWriteQueue([&] {
      return db->items().rebindFilesystemItemIdentitiesThrowing(1, rebinds, " vault ", kRepairOperation);
    });
  }
  // Each row as "id=stable id|UUID's stable id|path|star", and the aliases.
  std::string rows() {
    // Row 5 starts out as "5=A:1|A:1|old/a.md|1 ". The first id is the one it holds now, the
    // second the one its UUID was derived from; they differ once a row has kept its UUID through a
    // move.
    std::string text;
    for (const std::int64_t id : {5, 6, 7}) {
      const std::string uuidText = query("SELECT stable_uuid FROM items WHERE id = " + std::to_string(id));
      std::string uuidOf = "?";
      // A UUID can't be turned back into its stable id, so each known id is derived and compared.
      // Any other UUID, or none, stays "?".
      for (const char* stableId : {"A:1", "B:1", "C:1", "D:1"}) {
        if (uuid(stableId) == uuidText) uuidOf = stableId;
      }
      text +=
          std::to_string(id) + "=" +
          query("SELECT item_id || '|' FROM items WHERE id = " + std::to_string(id)) + uuidOf + "|" +
          query(
              "SELECT json_extract(metadata_json, '$.filepath') || '|' || is_starred FROM items WHERE id = " +
              std::to_string(id)) +
          " ";
    }
    return text + "#" +
           query(
               "SELECT COALESCE(group_concat(alias_uuid || '>' || item_id, ','), '') FROM "
               "stable_uuid_aliases");
  }
};

// The UUIDs stay with the rows: a UUID derived from a number another row's file had names that row,
// and links holding it must not change items when the numbers change hands.
TEST_F(IdentityRebinds, RowsSwapOrPassRoundTheirStableIdsKeepingTheirIdsStarsAndUUIDs) {
  // a.md and b.md traded file numbers.
  EXPECT_TRUE(rebindAll({{5, "A:1", "B:1", "a.md"}, {6, "B:1", "A:1", "b.md"}}));
  // Row 5 now holds B:1, but the UUID derived from B:1 is row 6's own, so row 5 keeps the one from
  // A:1, and row 6 likewise keeps its own. No UUID was given up, hence no alias.
  EXPECT_EQ(rows(), "5=B:1|A:1|a.md|1 6=A:1|B:1|b.md|1 7=C:1|C:1|c.md|0 #");
  // Then the three of them passed theirs round; a row whose number comes back takes its own again.
  EXPECT_TRUE(rebindAll({{7, "C:1", "B:1", "c.md"}, {5, "B:1", "A:1", "a.md"}, {6, "A:1", "C:1", "b.md"}}));
  // Row 5 is back at A:1, whose derived UUID is the one it kept. Rows 6 and 7 hold each other's
  // former ids with their own UUIDs. The calls name the rows in mixed order, which must not
  // matter.
  EXPECT_EQ(rows(), "5=A:1|A:1|a.md|1 6=C:1|B:1|b.md|1 7=B:1|C:1|c.md|0 #");
  EXPECT_EQ(query("SELECT COUNT(*) FROM chunks WHERE item_id = 5"), "1");
  EXPECT_EQ(query("SELECT summary FROM item_summaries WHERE item_id = 5"), "kept");

  // With a row that moves to a fresh id alongside, only that row's UUID changes, its old one kept as
  // its alias.
  EXPECT_TRUE(rebindAll({{5, "A:1", "C:1", "a.md"}, {6, "C:1", "A:1", "b.md"}, {7, "B:1", "D:1", "d.md"}}));
  // The UUID of D:1 names no item, so row 7 takes it and its old one becomes an alias. Row 5 moves
  // to C:1 but can't take that UUID, which still leads to row 7.
  EXPECT_EQ(rows(), "5=C:1|A:1|a.md|1 6=A:1|B:1|b.md|1 7=D:1|D:1|d.md|0 #" + uuid("C:1") + ">7");
  // An empty list is a success with nothing to do, not an incomplete call.
  EXPECT_TRUE(rebindAll({}));
}

// Each row takes the birth time of the file it is bound to now, or none where none is given: the
// one of the file it left would make that file's successor look like a new file.
TEST_F(IdentityRebinds, EachRowTakesTheBirthTimeOfItsNewFile) {
  // All three rows start with the same birth time, so each of the outcomes below (replaced,
  // cleared, untouched) can be told apart.
  exec("UPDATE items SET file_born_at = 50 WHERE id IN (5, 6, 7)");
  EXPECT_TRUE(
      rebindAll({{5, "A:1", "B:1", "a.md", dateFromSecondsSince1970(1234.5)}, {6, "B:1", "A:1", "b.md"}}));
  // Row 5 takes the given time, row 6 was given none and loses its 50, and row 7, not part of the
  // call, keeps it.
  EXPECT_EQ(query("SELECT group_concat(id || '=' || COALESCE(file_born_at, 'none'), ' ') FROM items"),
            "5=1234.5 6=none 7=50.0");
  // The single form has no parameter for a birth time, so it clears the column.
  EXPECT_TRUE(rebind(1, 7, "C:1", "C:2", "c.md", "vault"));
  EXPECT_EQ(query("SELECT COALESCE(file_born_at, 'none') FROM items WHERE id = 7"), "none");
}

TEST_F(IdentityRebinds, ARebindThatCannotAllHappenChangesNoRow) {
  // Owns D:1 but is in none of the rebinds below, so its id is not about to become free.
  insertItem(9, 1, "D:1", uuid("D:1"), std::nullopt);
  struct Case {
    const char* name;
    std::vector<Rebind> rebinds;
    DBWriteErrorKind kind;
    std::string operation;
    std::string message;
  };
  // A held id is a conflict only if its holder isn't moving away in the same call. Half a swap
  // thus fails on row 6, while the full swap in the second case passes and only D:1, held by row
  // 9, stops it. Several cases pair a valid swap with one bad entry, to show that the valid part
  // is not kept.
  const std::vector<Case> cases = {
      {"half a swap",
       {{5, "A:1", "B:1", "a.md"}},
       DBWriteErrorKind::constraintFailed,
       "rebindFilesystemItemIdentity.conflict",
       "Stable ID already owned by row 6"},
      {"a swap and an id held by a row not rebound",
       {{5, "A:1", "B:1", "a.md"}, {6, "B:1", "A:1", "b.md"}, {7, "C:1", "D:1", "c.md"}},
       DBWriteErrorKind::constraintFailed,
       "rebindFilesystemItemIdentity.conflict",
       "Stable ID already owned by row 9"},
      {"a swap and a row no longer at its expected id",
       {{5, "A:1", "B:1", "a.md"}, {6, "B:2", "A:1", "b.md"}},
       DBWriteErrorKind::noRowReturned,
       "identity-repair.rebind.metadata.step",
       "Filesystem item no longer matches its exact identity"},
      {"a row named twice",
       {{5, "A:1", "B:1", "a.md"}, {6, "B:1", "A:1", "b.md"}, {5, "A:1", "C:1", "a.md"}},
       DBWriteErrorKind::invalidInput,
       kRepairOperation,
       "filesystem identity rebinds must name distinct rows"},
      {"a blank path",
       {{5, "A:1", "B:1", "a.md"}, {6, "B:1", "A:1", " "}},
       DBWriteErrorKind::invalidInput,
       kRepairOperation,
       "filesystem identity arguments must be complete"},
  };
  const std::string before = rows();
  for (const Case& c : cases) {
    // Keeps whatever the failing calls print out of the test's own output; the text itself is not
    // checked.
    CaptureStdout();
    try {
      rebindAll(c.rebinds);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const DBWriteError& error) {
      EXPECT_EQ(error.kind, c.kind) << c.name;
      EXPECT_EQ(error.operation, c.operation) << c.name;
      EXPECT_EQ(error.message, c.message) << c.name;
    }
    // Has to run in every round, whether or not an error came, because GoogleTest allows only one
    // capture of stdout at a time.
    GetCapturedStdout();
    EXPECT_EQ(rows(), before) << c.name;
  }

  // Two rows onto one id: the second update fails and takes the first back with it.
  CaptureStdout();
  // Row 7 leaves C:1 in the same call, so no row outside the call holds it and the clash is
  // between rows 5 and 6 themselves. Only the error's type is checked, together with the unchanged
  // rows.
  EXPECT_THROW(rebindAll({{5, "A:1", "C:1", "a.md"}, {6, "B:1", "C:1", "b.md"}, {7, "C:1", "A:1", "c.md"}}),
               DBWriteError);
  GetCapturedStdout();
  EXPECT_EQ(rows(), before);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
