/*
 * Exercises the SourceStore functions that create, adopt or rename browser, help docs and Obsidian
 * source rows. The tests seed rows with raw SQL, make the call on the write queue, then read the
 * database file back as one flat string, so a single comparison covers several columns. Refusals
 * are checked in two ways: by the error or empty result, and by proof that no row changed. The
 * death tests at the end cover the queue rule that the other tests follow by wrapping their calls
 * in onWriteQueue.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SetManager.h"
#include "database/sources/SourceStore.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::fatalMessage;
using testing_support::queryText;
using testing_support::TestDatabase;

// Holds copies of the error's fields, so a test can compare them after the exception itself is
// gone.
struct Failure {
  DBWriteErrorKind kind;
  std::string operation;
  std::string message;
};

// Catches inside the queued closure and hands the result back as a plain value. Only DBWriteError
// is turned into a Failure. A call that does not throw is reported with ADD_FAILURE, because
// FAIL() needs a void function and this closure must return a Failure.
template <class F>
Failure failureOf(TestDatabase& db, F&& call) {
  return db.onWriteQueue([&] {
    try {
      call();
    } catch (const DBWriteError& error) {
      return Failure{error.kind, error.operation, error.message};
    }
    ADD_FAILURE() << "no error";
    return Failure{};
  });
}

// In SQL, joining NULL to text gives NULL, so one empty column would blank the whole string;
// COALESCE prints the word NULL instead. Columns left out here, such as last_active and bookmark,
// need their own query.
std::string row(TestDatabase& db, std::int64_t id) {
  return queryText(
      db.file(),
      "SELECT type || '|' || namespace || '|' || COALESCE(set_id, 'NULL') || '|' || "
      "COALESCE(display_name, 'NULL') || '|' || COALESCE(config, 'NULL') || '|' || is_active || '|' "
      "|| is_internal FROM sources WHERE id = " +
          std::to_string(id));
}

// Gives id:namespace pairs in id order, as in "1:browser-clips:A 2:/docs", so an added or deleted
// row shows up. The inner SELECT sorts before group_concat joins.
std::string sourceRows(TestDatabase& db) {
  return queryText(
      db.file(), "SELECT group_concat(id || ':' || namespace, ' ') FROM (SELECT * FROM sources ORDER BY id)");
}

class BrowserSourceRows : public ::testing::Test {
 protected:
  void SetUp() override {
    db.onWriteQueue([&] {
      // Row 1 is an inactive chrome row of set A, and row 2 is a folder row of set B. Set B
      // therefore has no browser row yet, which leaves it free for the first-call test.
      db->executeSQL(
          "INSERT INTO sets (id, name) VALUES ('A', 'Main'), ('B', 'Work');"
          "INSERT INTO sources (id, type, namespace, set_id, display_name, config, is_active, last_active) "
          "VALUES "
          "(1, 'chrome', 'browser-clips:A', 'A', 'Old name', '{}', 0, 5),"
          "(2, 'folder', '/docs', 'B', 'Docs', NULL, 1, 5);");
    });
  }

  // On the write queue already.
  SourceIdentity ensureLocked(std::string_view setId, std::string_view sourceNamespace) {
    // The clip folder follows from the set id: "A" gives "/clips/A", the value the config
    // expectations look for.
    return db->sources().ensureBrowserSourcePreservingExistingActivation(
        "Browser Clips", sourceNamespace, setId, "/clips/" + std::string(setId));
  }
  SourceIdentity ensure(std::string_view setId, std::string_view sourceNamespace) {
    return db.onWriteQueue([&] { return ensureLocked(setId, sourceNamespace); });
  }

  // GoogleTest builds a new fixture object for each test, so rows written by one test do not reach
  // the next.
  TestDatabase db;
};

TEST_F(BrowserSourceRows, AnExistingRowOfTheSetIsUpdatedAndKeepsItsActivation) {
  const SourceIdentity identity = ensure("A", "browser-clips:A");
  EXPECT_EQ(identity.sourceId, 1);
  EXPECT_FALSE(identity.isActive);
  EXPECT_EQ(identity.type, "chrome");
  EXPECT_EQ(row(db, 1), R"(chrome|browser-clips:A|A|Browser Clips|{"clipFolder":"/clips/A"}|0|0)");
  // The seeded last_active of 5 must be replaced even though the row stays inactive; row() does
  // not show this column.
  EXPECT_NE(queryText(db.file(), "SELECT last_active FROM sources WHERE id = 1"), "5.0");
}

TEST_F(BrowserSourceRows, AFirstCallRegistersAnActiveRow) {
  const SourceIdentity identity = ensure("B", "browser-clips:B");
  EXPECT_TRUE(identity.isActive);
  EXPECT_FALSE(identity.isInternal);
  EXPECT_EQ(row(db, identity.sourceId),
            R"(chrome|browser-clips:B|B|Browser Clips|{"clipFolder":"/clips/B"}|1|0)");
}

// A match needs both the set and the type. For set B, "browser-clips:A" has the right type but
// belongs to set A, while "/docs" belongs to set B but is a folder.
TEST_F(BrowserSourceRows, ANamespaceOfAnotherSetOrTypeIsRefusedAndNothingIsWritten) {
  const std::string before = row(db, 1) + row(db, 2) + sourceRows(db);
  for (const std::string_view sourceNamespace : {"browser-clips:A", "/docs"}) {
    const Failure failure = failureOf(db, [&] { ensureLocked("B", sourceNamespace); });
    EXPECT_EQ(failure.kind, DBWriteErrorKind::constraintFailed) << sourceNamespace;
    EXPECT_EQ(failure.operation, "source.ensureBrowser.owner");
    EXPECT_EQ(failure.message, "Browser namespace is owned by another source");
  }
  EXPECT_EQ(row(db, 1) + row(db, 2) + sourceRows(db), before);
}

TEST_F(BrowserSourceRows, ABlankNamespaceFailsInTheLookup) {
  // Two spaces, not an empty string: whitespace alone counts as empty, and the operation name
  // shows that the lookup step rejects it.
  const Failure failure = failureOf(db, [&] { ensureLocked("A", "  "); });
  EXPECT_EQ(failure.kind, DBWriteErrorKind::invalidInput);
  EXPECT_EQ(failure.operation, "source.ensureBrowser.lookup");
  EXPECT_EQ(failure.message, "Source namespace must not be empty");
}

TEST_F(BrowserSourceRows, AClipFolderThatIsNotTextIsRefusedBeforeAnyWrite) {
  const Failure failure = failureOf(db, [&] {
    // The byte 0xff never occurs in valid UTF-8, so the folder cannot be encoded. Namespace and
    // set are the pair that registers a new row in the first-call test, which leaves the folder as
    // the only cause.
    db->sources().ensureBrowserSourcePreservingExistingActivation("x", "browser-clips:B", "B", "/clips/\xff");
  });
  EXPECT_EQ(failure.kind, DBWriteErrorKind::invalidInput);
  EXPECT_EQ(failure.operation, "source.ensureBrowser.config");
  EXPECT_EQ(failure.message, "Browser configuration could not be encoded");
  EXPECT_EQ(sourceRows(db), "1:browser-clips:A 2:/docs");
}

TEST(HelpDocsSourceRow, TheRowHoldingTheNamespaceBecomesTheGlobalDocumentationRow) {
  TestDatabase db;
  db.onWriteQueue([&] {
    db->executeSQL(
        "INSERT INTO sources (id, type, namespace, set_id, display_name, config, is_active) VALUES "
        "(7, 'folder', 'helpdocs://docs', 'A', 'Folder', '{\"path\":\"/x\"}', 0);");
  });
  EXPECT_EQ(db.onWriteQueue([&] { return db->sources().ensureHelpDocsSource("helpdocs://docs", "Help"); }),
            7);
  // Adoption keeps id 7 and its config but rewrites the type and name, clears the set, and turns
  // on both the active and internal flags.
  EXPECT_EQ(row(db, 7), R"(helpdocs|helpdocs://docs|NULL|Help|{"path":"/x"}|1|1)");

  const auto created =
      db.onWriteQueue([&] { return db->sources().ensureHelpDocsSource("helpdocs://other", "Docs"); });
  ASSERT_TRUE(created);
  EXPECT_EQ(row(db, *created), "helpdocs|helpdocs://other|NULL|Docs|NULL|1|1");

  // An empty namespace gives an empty result here, where the browser function throws for a blank
  // one.
  EXPECT_FALSE(db.onWriteQueue([&] { return db->sources().ensureHelpDocsSource("", "Docs"); }));
  EXPECT_EQ(sourceRows(db), "7:helpdocs://docs " + std::to_string(*created) + ":helpdocs://other");
}

TEST(ObsidianFallbackRow, AnyRowHoldingTheNamespaceAnswersElseAnInactiveVaultRowIsMade) {
  TestDatabase db;
  db.onWriteQueue([&] {
    db->executeSQL(
        "INSERT INTO sets (id, name, created_at) VALUES ('M', 'Main', 1);"
        "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active) VALUES "
        "(3, 'folder', '/held', 'X', 'Held', 1);");
  });
  db.defaults().setString(SetManager::kCurrentSetIdKey, "M");
  SourceStore& sources = db->sources();
  // Unlike the help docs function, this one returns the holder's id and leaves the row as it was,
  // even though its type is folder.
  EXPECT_EQ(db.onWriteQueue([&] { return sources.ensureObsidianSource("/held"); }), 3);
  EXPECT_EQ(row(db, 3), "folder|/held|X|Held|NULL|1|0");

  const auto vault = db.onWriteQueue([&] { return sources.ensureObsidianSource("/notes/My Vault"); });
  ASSERT_TRUE(vault);
  // With no name given, the last path component is used: "/notes/My Vault" becomes "My Vault". The
  // new row joins current set M and starts inactive.
  EXPECT_EQ(row(db, *vault), "obsidian|/notes/My Vault|M|My Vault|NULL|0|0");
  EXPECT_EQ(queryText(db.file(), "SELECT bookmark IS NULL FROM sources WHERE id = " + std::to_string(*vault)),
            "1");

  const auto named = db.onWriteQueue(
      [&] { return sources.ensureObsidianSource("plain", "Named", std::vector<std::uint8_t>{}); });
  ASSERT_TRUE(named);
  EXPECT_EQ(row(db, *named), "obsidian|plain|M|Named|NULL|0|0");
  // An empty bookmark is stored as a zero-length value, distinct from the NULL of an omitted one;
  // length() of NULL would not give 0.
  EXPECT_EQ(queryText(db.file(), "SELECT length(bookmark) FROM sources WHERE id = " + std::to_string(*named)),
            "0");
  EXPECT_FALSE(db.onWriteQueue([&] { return sources.ensureObsidianSource(""); }));
}

class ChromeNamespaceRename : public ::testing::Test {
 protected:
  void SetUp() override {
    db.onWriteQueue([&] {
      // Each summary table gets one list naming "old" and one naming "oldx". The second must
      // survive, so matching has to respect the bars around a name; "|a|old|" also puts the name
      // in a later position.
      db->executeSQL(
          "INSERT INTO sources (id, type, namespace, set_id, display_name, config) VALUES "
          "(1, 'chrome', 'old', 'A', 'Clips', '{}'), (2, 'folder', 'taken', 'A', 'Taken', NULL);"
          "INSERT INTO multi_source_daily_summaries (source_namespaces_hash, source_namespaces, day, lang, "
          "inputs_hash, summary) VALUES ('h1', '|old|', 'd', 'en', 'i', 's'), ('h2', '|oldx|', 'd', 'en', "
          "'i', 's');"
          "INSERT INTO multi_source_daypart_summaries (source_namespaces_hash, source_namespaces, day, part, "
          "lang, "
          "inputs_hash, summary) VALUES ('h1', '|a|old|', 'd', 'p', 'en', 'i', 's'), ('h2', '|oldx|', 'd', "
          "'p', "
          "'en', 'i', 's');");
    });
    // Looks up row 1 after it exists and before any rename, since both tests then expect no cached
    // namespace for that id.
    db.onWriteQueue([&] { db->sources().lookupSourceNamespace(1); });
  }

  // An empty table would make its group_concat NULL and with it the whole result, so the surviving
  // "|oldx|" rows also keep this string readable.
  std::string summaryLists() {
    return queryText(
        db.file(),
        "SELECT (SELECT group_concat(source_namespaces, ' ') FROM multi_source_daily_summaries) || ' / "
        "' || (SELECT group_concat(source_namespaces, ' ') FROM multi_source_daypart_summaries)");
  }

  TestDatabase db;
};

TEST_F(ChromeNamespaceRename, ARenameMovesTheRowAndDropsTheSummariesNamingTheOldNamespace) {
  db.onWriteQueue([&] { db->sources().updateChromeSourceNamespace("old", "new", "/clips"); });
  EXPECT_EQ(row(db, 1), R"(chrome|new|A|Clips|{"clipFolder":"/clips"}|0|0)");
  EXPECT_EQ(summaryLists(), "|oldx| / |oldx|");
  EXPECT_FALSE(db->sources().cachedSourceNamespace(1));
}

TEST_F(ChromeNamespaceRename, ATakenNamespaceOrAMissingRowChangesAndDeletesNothing) {
  const std::string lists = summaryLists();
  db.onWriteQueue([&] { db->sources().updateChromeSourceNamespace("old", "taken", "/clips"); });
  // Row 2 does hold "taken", but as a folder, so for this function there is no chrome row to
  // rename.
  db.onWriteQueue([&] { db->sources().updateChromeSourceNamespace("taken", "elsewhere", "/clips"); });
  EXPECT_EQ(row(db, 1), "chrome|old|A|Clips|{}|0|0");
  EXPECT_EQ(row(db, 2), "folder|taken|A|Taken|NULL|0|0");
  EXPECT_EQ(summaryLists(), lists);
  // The cached entry is expected to be gone even though neither call changed a row.
  EXPECT_FALSE(db->sources().cachedSourceNamespace(1));
}

TEST(SystemSourceRowsDeathTest, EachFunctionRunsOnlyOnTheWriteQueue) {
  // The threadsafe style runs the test binary afresh for each death check instead of continuing in
  // a forked copy, which matters when queues bring their own threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using testing_support::callOnFreshDatabase;
  using testing_support::CallSite;
  EXPECT_DEATH(callOnFreshDatabase(CallSite::readQueue,
                                   [](SourcesDatabase& d) { d.sources().ensureHelpDocsSource("n", "d"); }),
               fatalMessage("DB write off-queue access in ensureHelpDocsSource(namespace:displayName:)"));
  // The main thread has its own wording, "on main thread", while the read and pipeline queues both
  // report "off-queue access".
  EXPECT_DEATH(
      callOnFreshDatabase(
          CallSite::mainThread,
          [](SourcesDatabase& d) { d.sources().updateChromeSourceNamespace("a", "b", "/c"); }),
      fatalMessage("DB write access on main thread in updateChromeSourceNamespace(from:to:clipFolder:)"));
  EXPECT_DEATH(
      callOnFreshDatabase(CallSite::pipelineQueue,
                          [](SourcesDatabase& d) { d.sources().ensureObsidianSource("n"); }),
      fatalMessage("DB write off-queue access in ensureObsidianSource(namespace:displayName:bookmark:)"));
  EXPECT_DEATH(
      callOnFreshDatabase(CallSite::readQueue,
                          [](SourcesDatabase& d) {
                            d.sources().ensureBrowserSourcePreservingExistingActivation("d", "n", "A", "/c");
                          }),
      fatalMessage(
          "DB write off-queue access in "
          "ensureBrowserSourcePreservingExistingActivation(displayName:namespace:setId:clipFolder:)"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
