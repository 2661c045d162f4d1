// The single-row writers of an item (star, metadata, last-indexed stamp, content, title, file path)
// and the refresh of a browser clip that arrives again, in their lenient and strict forms, on a real
// database file. Rows are written with plain SQL so every column starts from a known value.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::queryText;
using testing_support::TestDatabase;

// Item 5: visible, in source 1; item 6: soft-deleted; item 7: starred at 100.
constexpr const char* kFixture =
    "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'chrome', 'n', 1), (3, 'folder', 's3', "
    "1);"
    "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, deleted) VALUES"
    "  (5, 1, 'abc', '/old/path', 'Old title', 'old body', 10, 0),"
    "  (6, 1, 'gone', '/gone', 'Gone', 'gone body', 10, 1);"
    "INSERT INTO items(id, source_id, item_id, display_name, title, is_starred, starred_at) VALUES"
    "  (7, 3, 'x7', '/x7', 'Starred', 1, 100);";

// What both content writers must store for kContentWithImages: the Markdown image and the HTML
// tag, upper-case IMG included, each become "[image]", and the text around them stays.
constexpr const char* kStrippedContent = "A [image] B [image]";
// The expected content_hash of kStrippedContent, not of the text passed in. It is a literal, so a
// change in how the hash is made fails here even if the writer and computeContentHash change
// together.
constexpr const char* kStrippedHash = "5d9c11e75da63fec7fdfaa5b03668bbefca85e282ec1bcf0a5dca489646cf011";
constexpr const char* kContentWithImages =
    "A ![x](data:image/png;base64,AAA) B <IMG src='data:image/gif;base64,R0l'>";

// The fields of a DBWriteError that a test pins. Leaving out code is a check too: it defaults to
// nullopt, so the error must then carry no SQLite code.
struct ExpectedError {
  DBWriteErrorKind kind;
  std::string operation;
  std::string message;
  std::optional<std::int32_t> code = std::nullopt;
};

// Runs the call and compares the error field by field, with whole strings rather than parts of
// them. Only DBWriteError is caught; another exception type leaves the helper and fails the test
// in GoogleTest.
void expectWriteError(const std::function<void()>& call, const ExpectedError& expected) {
  try {
    call();
    ADD_FAILURE() << "no error thrown, expected " << expected.operation;
  } catch (const DBWriteError& error) {
    EXPECT_EQ(error.kind, expected.kind) << toString(error.kind) << " " << error.message;
    EXPECT_EQ(error.operation, expected.operation);
    EXPECT_EQ(error.message, expected.message);
    EXPECT_EQ(error.sqliteCode, expected.code);
  }
}

DbDate at(double seconds) { return dateFromSecondsSince1970(seconds); }

// GoogleTest makes a new fixture object for each test, so each one gets its own TestDatabase and
// starts from the three rows of kFixture.
class ItemUpdates : public ::testing::Test {
 protected:
  void SetUp() override { exec(kFixture); }

  // Uses the throwing form, so broken set-up SQL surfaces as an exception here instead of as a
  // puzzling mismatch later.
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  // Checks read plain SQL through db.file() and not through ItemStore, so a mistake in the store's
  // own readers can't hide one in its writers.
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }
  // The columns argument is pasted in as an SQL expression. In SQL, "||" with a NULL operand gives
  // NULL, so columns that may be NULL need COALESCE. A date held as a real prints with its
  // fraction (100 reads back as "100.0"), while modified_at prints as a whole number ("500").
  std::string row(std::int64_t id, const std::string& columns) {
    return query("SELECT " + columns + " FROM items WHERE id = " + std::to_string(id));
  }
  // Passes back what the callable returns, so a test can check the bool of a lenient writer. The
  // writers checked in the death test below stop the process when called outside this queue.
  template <class F>
  auto write(F&& fn) {
    return db.onWriteQueue(std::forward<F>(fn));
  }

  TestDatabase db;
};

// ---- Star -------------------------------------------------------------------------------------------

TEST_F(ItemUpdates, StarringADeletedRowChangesNothingInAnyForm) {
  // Row 6 exists but is soft-deleted, so the lenient form must answer false just as it does for an
  // id that was never stored.
  EXPECT_FALSE(write([&] { return db->items().setItemStarred(6, true, at(50)); }));
  expectWriteError(
      [&] {
        // The strict form reports the caller's operation name unchanged; a suffix appears only
        // when the star is one step of a larger refresh, as in the next case.
        write([&] { db->items().setItemStarredThrowing(6, true, at(50), "browser-clips.ingest.star"); });
      },
      {DBWriteErrorKind::noRowReturned, "browser-clips.ingest.star", "item 6 star state was not updated"});
  expectWriteError(
      [&] {
        // The error names the ".star" step and not ".filepath", so the path step accepts a deleted
        // row and the star is what refuses it. That makes this a case where earlier writes must be
        // undone.
        write([&] {
          db->items().refreshBrowserItemThrowing(6, "/new", nlohmann::json{{"url", "https://e.com"}}, "New",
                                                 at(60), true, "browser-clips.refresh");
        });
      },
      {DBWriteErrorKind::noRowReturned, "browser-clips.refresh.star", "item 6 star state was not updated"});
  // The refresh is one mutation: its path and title writes went back with the star.
  EXPECT_EQ(
      row(6, "is_starred || '|' || COALESCE(starred_at, 'null') || '|' || display_name || '|' || title"),
      "0|null|/gone|Gone");
}

TEST_F(ItemUpdates, StarringStoresTheDateAndUnstarringStoresNull) {
  // The half second shows that star dates keep their fraction.
  EXPECT_TRUE(write([&] { return db->items().setItemStarred(5, true, at(1234.5)); }));
  EXPECT_EQ(row(5, "is_starred || '|' || starred_at"), "1|1234.5");
  // The date passed while unstarring (99) is ignored: starred_at becomes NULL, so an unstarred row
  // never keeps a date in these checks.
  EXPECT_TRUE(write([&] { return db->items().setItemStarred(5, false, at(99)); }));
  EXPECT_EQ(row(5, "is_starred || '|' || COALESCE(starred_at, 'null')"), "0|null");

  write([&] { db->items().setItemStarredThrowing(5, true, at(77), "t.star"); });
  EXPECT_EQ(row(5, "is_starred || '|' || starred_at"), "1|77.0");
  write([&] { db->items().setItemStarredThrowing(5, false, at(78), "t.star"); });
  EXPECT_EQ(row(5, "is_starred || '|' || COALESCE(starred_at, 'null')"), "0|null");
  // A missing row gives false from the lenient form, with no exception.
  EXPECT_FALSE(write([&] { return db->items().setItemStarred(404, true, at(1)); }));
}

// ---- Browser-clip refresh ------------------------------------------------------------------------------

TEST_F(ItemUpdates, RefreshWithoutAStarRequestKeepsTheStarAsItWas) {
  // The false argument means "no star requested", not "remove the star". Row 7 was starred at 100
  // and the refresh is dated 500; if the flag were written as it stands, the user's star would be
  // lost each time the clip arrives.
  write([&] {
    db->items().refreshBrowserItemThrowing(7, "/clips/seven.html", nlohmann::json{{"url", "https://e.com/a"}},
                                           "Fresh title", at(500), false, "browser-clips.refresh");
  });
  EXPECT_EQ(row(7, "is_starred || '|' || starred_at"), "1|100.0");
  // The refresh date lands in modified_at (500) though it left starred_at alone. The doubled
  // backslashes in this literal stand for one backslash before each slash in the stored JSON.
  EXPECT_EQ(row(7, "display_name || '|' || metadata_json || '|' || title || '|' || modified_at"),
            "/clips/seven.html|{\"url\":\"https:\\/\\/e.com\\/a\"}|Fresh title|500");
  // The search row must follow the title within the same call, or a search would still match the
  // old one.
  EXPECT_EQ(query("SELECT title FROM search_index WHERE rowid = 7"), "Fresh title");

  // An unstarred clip asked for a star takes the refresh's date.
  write([&] {
    db->items().refreshBrowserItemThrowing(5, "/p", nlohmann::json::object(), "T", at(600), true,
                                           "browser-clips.refresh");
  });
  EXPECT_EQ(row(5, "is_starred || '|' || starred_at"), "1|600.0");
  // And an unstarred clip without a request stays unstarred.
  write([&] { db->items().setItemStarred(5, false, at(0)); });
  // Row 5 has just been unstarred, so this covers the other half of the rule: a refresh without a
  // request must not bring back the star set at 600.
  write([&] {
    db->items().refreshBrowserItemThrowing(5, "/p", nlohmann::json::object(), "T", at(700), false,
                                           "browser-clips.refresh");
  });
  EXPECT_EQ(row(5, "is_starred || '|' || COALESCE(starred_at, 'null')"), "0|null");
}

TEST_F(ItemUpdates, RefreshOfAMissingRowNamesTheFilepathStep) {
  // With no row at all, the refresh stops at its path step, the first to look for the row. Compare
  // the deleted row 6, which gets as far as ".star".
  expectWriteError(
      [&] {
        write([&] {
          db->items().refreshBrowserItemThrowing(404, "/p", nlohmann::json::object(), "T", at(1), false,
                                                 "browser-clips.refresh");
        });
      },
      {DBWriteErrorKind::noRowReturned, "browser-clips.refresh.filepath",
       "item 404 filepath was not updated"});
}

// ---- Metadata ------------------------------------------------------------------------------------------

TEST_F(ItemUpdates, MetadataIsStoredAsCompactJsonWithEscapedSlashes) {
  write([&] { db->items().updateItemMetadataJSON(5, nlohmann::json{{"url", "https://e.com/x"}}); });
  EXPECT_EQ(row(5, "metadata_json"), "{\"url\":\"https:\\/\\/e.com\\/x\"}");
  // The second write replaces the whole object. The url key stored above is gone afterwards, so a
  // caller that wants to keep other keys must pass them in again.
  write([&] {
    db->items().updateItemMetadataJSONThrowing(5, nlohmann::json{{"htmlExtracted", true}},
                                               "maintenance.html");
  });
  EXPECT_EQ(row(5, "metadata_json"), "{\"htmlExtracted\":true}");
  // The lenient form says nothing about a missing row.
  write([&] { db->items().updateItemMetadataJSON(404, nlohmann::json::object()); });
  // The strict form turns the same missing row into an error under the caller's bare operation
  // name.
  expectWriteError(
      [&] { write([&] { db->items().updateItemMetadataJSONThrowing(404, nlohmann::json::object(), "m"); }); },
      {DBWriteErrorKind::noRowReturned, "m", "item 404 metadata was not updated"});
}

TEST_F(ItemUpdates, UnwritableMetadataIsRefusedBeforeAnyWrite) {
  // The byte 0xff can't occur in UTF-8, so the JSON library refuses to serialise this string.
  const nlohmann::json notUtf8{{"title", std::string("bad \xff byte")}};
  // The JSON library would write a NaN as null without complaint, so the writer has to look for it
  // itself; otherwise the value would be lost silently.
  const nlohmann::json notFinite{{"score", std::numeric_limits<double>::quiet_NaN()}};

  // Bad text is reported under the operation plus ".encode". The wording depends on the writer:
  // "metadata JSON" here, "item metadata" from the file path writer below.
  expectWriteError([&] { write([&] { db->items().updateItemMetadataJSONThrowing(5, notUtf8, "m"); }); },
                   {DBWriteErrorKind::invalidInput, "m.encode", "metadata JSON was not valid UTF-8"});
  expectWriteError([&] { write([&] { db->items().updateItemFilepathThrowing(5, "/p", notUtf8, "f"); }); },
                   {DBWriteErrorKind::invalidInput, "f.encode", "item metadata was not valid UTF-8"});
  // A NaN is reported under ".serialize" instead. The message is left unchecked, which is why this
  // case doesn't go through expectWriteError.
  try {
    write([&] { db->items().updateItemMetadataJSONThrowing(5, notFinite, "m"); });
    ADD_FAILURE() << "a NaN must not be stored as null";
  } catch (const DBWriteError& error) {
    EXPECT_EQ(error.kind, DBWriteErrorKind::invalidInput);
    EXPECT_EQ(error.operation, "m.serialize");
  }
  // The lenient form drops both bad values without throwing.
  write([&] { db->items().updateItemMetadataJSON(5, notUtf8); });
  write([&] { db->items().updateItemMetadataJSON(5, notFinite); });
  // The metadata is still NULL after five refused writes, and display_name is still "/old/path":
  // the file path writer must check its metadata before it stores "/p".
  EXPECT_EQ(row(5, "COALESCE(metadata_json, 'null') || '|' || display_name"), "null|/old/path");
}

TEST_F(ItemUpdates, FilepathWriterSetsDisplayNameAndMetadata) {
  // The path goes into display_name. The metadata is stored as the caller built it, so a caller
  // that keeps the path there too has to put the new one in, as here.
  write([&] {
    db->items().updateItemFilepathThrowing(5, "/new/path.md", nlohmann::json{{"filepath", "/new/path.md"}},
                                           "rename");
  });
  EXPECT_EQ(row(5, "display_name || '|' || metadata_json"),
            "/new/path.md|{\"filepath\":\"\\/new\\/path.md\"}");
}

// ---- Last-indexed stamps --------------------------------------------------------------------------------

TEST_F(ItemUpdates, LastIndexedStampsByRowIdAndByTrimmedStableId) {
  write([&] { db->items().setLastIndexedThrowing(5, at(321), "pipeline.embed"); });
  EXPECT_EQ(row(5, "last_indexed"), "321.0");
  // This overload finds the row by source and item id. " abc\n" is trimmed to "abc", which is item
  // 5 in source 1, so the stamp of 321 is replaced by 654.
  write([&] { db->items().setLastIndexedThrowing(1, " abc\n", at(654), "ingestion.lastIndexed"); });
  EXPECT_EQ(row(5, "last_indexed"), "654.0");

  expectWriteError([&] { write([&] { db->items().setLastIndexedThrowing(404, at(1), "pipeline.embed"); }); },
                   {DBWriteErrorKind::noRowReturned, "pipeline.embed", "item 404 was not updated"});
  // Source 3 holds "x7", so "x" must match whole ids and not prefixes. The message names the row
  // as source/id, since no row id is known.
  expectWriteError(
      [&] { write([&] { db->items().setLastIndexedThrowing(3, "x", at(1), "ingestion.lastIndexed"); }); },
      {DBWriteErrorKind::noRowReturned, "ingestion.lastIndexed", "source item 3/x was not updated"});
}

// ---- Content -------------------------------------------------------------------------------------------

TEST_F(ItemUpdates, ContentIsStoredWithImagesReplacedAndHashedAsStored) {
  // The content index has to be switched on for content_index to follow the writes; the test that
  // leaves out this call sees its index row untouched.
  db.onWriteQueue([&] { db->setContentIndexEnabled(true); });
  // The word count is stored as given: 7 goes in although the stored text has only four words.
  // Counting is the caller's task.
  write([&] { db->items().updateItemContent(5, kContentWithImages, 7); });
  EXPECT_EQ(row(5, "content || '|' || content_hash || '|' || word_count"),
            std::string(kStrippedContent) + "|" + kStrippedHash + "|7");
  EXPECT_EQ(query("SELECT content FROM content_index WHERE rowid = 5"), kStrippedContent);

  write([&] {
    db->items().updateItemContentThrowing(7, kContentWithImages, 4, "pipeline.html-extraction.content");
  });
  EXPECT_EQ(row(7, "content || '|' || content_hash || '|' || word_count"),
            std::string(kStrippedContent) + "|" + kStrippedHash + "|4");
  EXPECT_EQ(query("SELECT content FROM content_index WHERE rowid = 7"), kStrippedContent);

  // Text without "data:" is stored byte for byte.
  write([&] { db->items().updateItemContent(5, "plain <img src='x.png'>", 2); });
  EXPECT_EQ(row(5, "content"), "plain <img src='x.png'>");
  // The hash covers the text as stored, which here equals the text passed in because nothing was
  // replaced.
  EXPECT_EQ(row(5, "content_hash"), ItemStore::computeContentHash("plain <img src='x.png'>"));

  expectWriteError([&] { write([&] { db->items().updateItemContentThrowing(404, "x", 1, "ocr.content"); }); },
                   {DBWriteErrorKind::noRowReturned, "ocr.content", "item 404 was not updated"});
}

TEST_F(ItemUpdates, LenientContentWriteRefreshesTheIndexRowEvenWhenItsUpdateFails) {
  db.onWriteQueue([&] { db->setContentIndexEnabled(true); });
  // The stale index row makes a refresh visible, and the trigger makes each update of
  // items.content fail. A TEMP trigger exists only on the connection that created it, so it has to
  // be made through the same database object that does the write.
  exec(
      "INSERT INTO content_index(rowid, item_id, content) VALUES (5, 5, 'stale');"
      "CREATE TEMP TRIGGER refuse_content BEFORE UPDATE OF content ON items BEGIN SELECT RAISE(ABORT, 'no'); "
      "END;");
  // The failed update must not throw from the lenient form.
  write([&] { db->items().updateItemContent(5, "new body", 2); });
  EXPECT_EQ(row(5, "content"), "old body");
  // The index row is rebuilt from what items holds, not from the argument. It therefore reads "old
  // body", neither "stale" nor "new body", and index and table agree again.
  EXPECT_EQ(query("SELECT content FROM content_index WHERE rowid = 5"), "old body");
}

TEST_F(ItemUpdates, StrictContentWriteWithTheIndexOffLeavesContentIndexAlone) {
  // The index is left off in this test, so the planted row shows whether the writer touches it.
  exec("INSERT INTO content_index(rowid, item_id, content) VALUES (5, 5, 'stale');");
  write([&] { db->items().updateItemContentThrowing(5, "new body", 2, "t.content"); });
  EXPECT_EQ(row(5, "content"), "new body");
  EXPECT_EQ(query("SELECT content FROM content_index WHERE rowid = 5"), "stale");
}

// ---- Title and modification date --------------------------------------------------------------------------

TEST_F(ItemUpdates, TitleUpdateRefreshesTheSearchRowInOneMutation) {
  // Despite its name, this writer is checked here for the title and modified_at; the JSON column
  // has writers of its own.
  write([&] { db->items().updateItemMetadataThrowing(5, "Renamed", at(900), "watcher.rename"); });
  EXPECT_EQ(row(5, "title || '|' || modified_at"), "Renamed|900");
  EXPECT_EQ(query("SELECT title FROM search_index WHERE rowid = 5"), "Renamed");
  // The fuzzy title index is a second copy of the title and has to move with the first.
  EXPECT_EQ(query("SELECT title FROM title_fuzzy_index WHERE rowid = 5"), "Renamed");

  expectWriteError(
      [&] { write([&] { db->items().updateItemMetadataThrowing(404, "T", at(1), "watcher.rename"); }); },
      {DBWriteErrorKind::noRowReturned, "watcher.rename", "item 404 metadata was not updated"});

  // A search index that is not ready rolls the title back with it.
  exec("DROP TABLE search_index; CREATE VIRTUAL TABLE search_index USING fts5(item_id UNINDEXED, title);");
  // The table just recreated has only item_id and title. The refusal carries the suffix
  // ".searchIndex.schema", which sets it apart from a failed title update.
  try {
    write([&] { db->items().updateItemMetadataThrowing(5, "Again", at(901), "watcher.rename"); });
    ADD_FAILURE() << "expected the schema refusal";
  } catch (const DBWriteError& error) {
    EXPECT_EQ(error.operation, "watcher.rename.searchIndex.schema");
  }
  // Still the values of the first rename. "Again" and 901 must not survive the refusal, or items
  // and search would disagree.
  EXPECT_EQ(row(5, "title || '|' || modified_at"), "Renamed|900");
}

// ---- Queue checks --------------------------------------------------------------------------------------

TEST(ItemUpdatesDeathTest, CheckedWritersStopOffTheWriteQueueWithTheirNames) {
  // The threadsafe style runs the test anew in a fresh process for each death check instead of
  // going on from a bare fork, which is risky once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestDatabase db;
  // The name is used as a regular expression, hence the escaped parentheses. The two
  // setLastIndexedThrowing overloads carry different labels, so the message tells which one was
  // called.
  struct Case {
    std::function<void()> call;
    const char* name;
  };
  const std::vector<Case> cases = {
      {[&] { db->items().setItemStarred(1, true, at(1)); }, "setItemStarred\\(itemId:starred:at:\\)"},
      {[&] { db->items().updateItemMetadataJSON(1, nlohmann::json::object()); },
       "updateItemMetadataJSON\\(itemId:metadata:\\)"},
      {[&] { db->items().updateItemMetadataJSONThrowing(1, nlohmann::json::object(), "o"); },
       "updateItemMetadataJSONThrowing\\(itemId:metadata:operation:\\)"},
      {[&] { db->items().setLastIndexedThrowing(1, at(1), "o"); },
       "setLastIndexedThrowing\\(itemId:date:operation:\\)"},
      {[&] { db->items().setLastIndexedThrowing(1, "x", at(1), "o"); },
       "setLastIndexedThrowing\\(sourceId:stableId:date:operation:\\)"},
      {[&] { db->items().updateItemContent(1, "x", 1); }, "updateItemContent\\(itemId:content:wordCount:\\)"},
      {[&] { db->items().updateItemContentThrowing(1, "x", 1, "o"); },
       "updateItemContentThrowing\\(itemId:content:wordCount:operation:\\)"},
  };
  // The calls run directly on the test's thread, without onWriteQueue. No rows are set up, since
  // the process has to end at the queue check.
  for (const Case& c : cases) {
    EXPECT_DEATH(c.call(), std::string("DB write off-queue access in ") + c.name);
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
