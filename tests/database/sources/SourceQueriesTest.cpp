/*
 * Tests the read side of the source store against small seeded databases: listing, single-row
 * lookups, counts, Set fallback, the namespace cache and the strict lookups. Rows are inserted
 * with plain SQL on the write queue, and each query then runs on a queue it accepts, since a call
 * from the wrong one ends the process. Lenient lookups answer empty for rows or tables they cannot
 * use, while strict ones throw an error naming the operation and the step that failed. The current
 * Set comes from the user defaults, so some results depend on that stored value as well as on the
 * tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceStore.h"
#include "platform/UserDefaults.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::CallSite;

using testing_support::fatalMessage;
using testing_support::TestDatabase;
using SourceInfo = SourceStore::SourceInfo;
using SourceRecord = SourceStore::SourceRecord;

// Key in the user defaults under which the current Set id is stored; the fallback test writes and
// removes it directly.
constexpr std::string_view kCurrentSetKey = "dataSets.currentSetId";

// Sets A and B with sources of several types, one inactive, and the Set-less documentation row.
void seedSources(TestDatabase& db) {
  // Ids are given explicitly so tests can name rows by number. Row 3 is the inactive one, and row
  // 5 is both internal and without a Set.
  db.onWriteQueue([&] {
    db->executeSQL(
        "INSERT INTO sets (id, name, created_at) VALUES ('A', 'Main', 10), ('B', 'Work', 20);"
        "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
        "(1, 'folder', 'folder:a', 'A', 'alpha', 1, 0),"
        "(2, 'folder', 'folder:z', 'A', 'Zeta', 1, 0),"
        "(3, 'obsidian', 'vault:a', 'A', 'Notes', 0, 0),"
        "(4, 'obsidian', 'vault:b', 'B', 'Work notes', 1, 0),"
        "(5, 'helpdocs', 'helpdocs://docs', NULL, 'Documentation', 1, 1),"
        "(6, 'chrome', 'browser-clips:A', 'A', 'Browser Clips', 1, 0);");
  });
}

// Keeps the order of the rows, so comparing the result also checks the sorting.
std::vector<std::int64_t> ids(const std::vector<SourceInfo>& rows) {
  std::vector<std::int64_t> result;
  for (const SourceInfo& row : rows) result.push_back(row.id);
  return result;
}

TEST(SourceQueries, ListSourcesFiltersBySetAndInternalRowsAndOrdersByTypeThenNameBytewise) {
  TestDatabase db;
  seedSources(db);
  // A missing Set id means no Set filter here; this listing does not fall back to the current Set.
  auto list = [&](bool includeInternal, std::optional<std::string_view> setId) {
    return ids(db.onReadQueue([&] { return db->sources().listSources(includeInternal, setId); }));
  };
  // "Zeta" sorts before "alpha": capitals come first in SQLite's byte order.
  EXPECT_EQ(list(true, " A\n"), (std::vector<std::int64_t>{6, 2, 1, 3}));
  // Types sort first: chrome (6), folder (2, 1), helpdocs (5), obsidian (3, 4). Inactive row 3 is
  // listed as well, since activity is reported in the row and not used as a filter.
  EXPECT_EQ(list(true, std::nullopt), (std::vector<std::int64_t>{6, 2, 1, 5, 3, 4}));
  EXPECT_EQ(list(false, std::nullopt), (std::vector<std::int64_t>{6, 2, 1, 3, 4}));
  // A blank Set id counts as no filter, but an unknown one matches nothing.
  EXPECT_EQ(list(false, "  "), list(false, std::nullopt));
  EXPECT_TRUE(list(true, "missing").empty());

  const auto rows = db.onReadQueue([&] { return db->sources().listSources(true, "B"); });
  // Stops the test when the count is wrong, because rows[0] would then be out of range.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (SourceInfo{4, "obsidian", "vault:b", "Work notes", "B", true, false}));
}

// A flag is true just for the stored value 1: both 2 and NULL read as false. A row with a NULL
// name is hidden from the list and from the lookup by id.
TEST(SourceQueries, RowsWithoutADisplayNameAreLeftOutAndFlagsReadTrueOnlyForOne) {
  TestDatabase db;
  db.onWriteQueue([&] {
    db->executeSQL(
        "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
        "(1, 'folder', 'f:1', 'A', NULL, 1, 0),"
        "(2, 'folder', 'f:2', NULL, 'Two', 2, 0),"
        "(3, 'folder', 'f:3', '', 'Three', NULL, 1);");
  });
  // Row 1 has no name and drops out; "Three" sorts before "Two", hence 3 and then 2.
  EXPECT_EQ(ids(db.onReadQueue([&] { return db->sources().listSources(true, std::nullopt); })),
            (std::vector<std::int64_t>{3, 2}));
  EXPECT_FALSE(db.onReadQueue([&] { return db->sources().getSourceInfo(std::int64_t{1}); }));
  const auto two = db.onReadQueue([&] { return db->sources().getSourceInfo(std::int64_t{2}); });
  ASSERT_TRUE(two);
  EXPECT_FALSE(two->isActive);
  // A NULL set_id is reported as an empty string.
  EXPECT_EQ(two->setId, "");
  const auto three = db.onReadQueue([&] { return db->sources().getSourceInfo("f:3"); });
  ASSERT_TRUE(three);
  EXPECT_FALSE(three->isActive);
  EXPECT_TRUE(three->isInternal);
}

// Namespaces are matched by exact bytes, so "Vault:a" does not find "vault:a". getSourceInfo gives
// the same row on the read, pipeline and write queues.
TEST(SourceQueries, SingleRowLookupsCompareNamespacesExactlyAndRunOnEveryDatabaseQueue) {
  TestDatabase db;
  seedSources(db);
  SourceStore& sources = db->sources();
  const SourceInfo vault{3, "obsidian", "vault:a", "Notes", "A", false, false};
  // The explicit std::int64_t selects the overload that takes a row id; a text argument selects
  // the one that takes a namespace.
  EXPECT_EQ(db.onReadQueue([&] { return sources.getSourceInfo(std::int64_t{3}); }), vault);
  EXPECT_EQ(db.onPipelineQueue([&] { return sources.getSourceInfo("vault:a"); }), vault);
  EXPECT_EQ(db.onWriteQueue([&] { return sources.getSourceInfo("vault:a"); }), vault);
  EXPECT_FALSE(db.onReadQueue([&] { return sources.getSourceInfo("Vault:a"); }));
  EXPECT_EQ(db.onWriteQueue([&] { return sources.getSourceType("vault:b"); }), "obsidian");
  EXPECT_FALSE(db.onReadQueue([&] { return sources.getSourceType("nope"); }));
  // Rows 3 and 4 are both of this type. Row 3 is expected although it is inactive, so the lookup
  // does not skip inactive sources.
  EXPECT_EQ(db.onReadQueue([&] { return sources.getFirstSourceInfo("obsidian"); })->id, 3);
  EXPECT_EQ(db.onReadQueue([&] { return sources.getFirstSourceInfo("helpdocs"); })->id, 5);
  EXPECT_FALSE(db.onReadQueue([&] { return sources.getFirstSourceInfo("mail"); }));
  // The lookups from namespace to id run on the write queue; the read queue is refused, as the
  // death test at the end shows.
  EXPECT_EQ(db.onWriteQueue([&] { return sources.getSourceIdByNamespace("browser-clips:A"); }), 6);
  EXPECT_EQ(db.onWriteQueue([&] { return sources.sourceId("folder:z"); }), 2);
  EXPECT_FALSE(db.onWriteQueue([&] { return sources.getSourceIdByNamespace("nope"); }));
}

TEST(SourceQueries, SetIdOfANamespaceIsTrimmedAndBlankReadsAsNone) {
  TestDatabase db;
  db.onWriteQueue([&] {
    // The compiler turns \n into a real newline inside the SQL text; SQLite itself has no
    // backslash escapes in string literals.
    db->executeSQL(
        "INSERT INTO sources (type, namespace, set_id, display_name) VALUES "
        "('folder', 'padded', '  S1\n', 'p'), ('folder', 'blank', '   ', 'b'), ('folder', 'null', NULL, "
        "'n');");
  });
  EXPECT_EQ(db.onReadQueue([&] { return db->sources().getSourceSetId("padded"); }), "S1");
  // Blank, NULL and a missing row give the same empty answer, so a caller cannot tell an unknown
  // namespace from a source without a Set.
  EXPECT_FALSE(db.onReadQueue([&] { return db->sources().getSourceSetId("blank"); }));
  EXPECT_FALSE(db.onReadQueue([&] { return db->sources().getSourceSetId("null"); }));
  EXPECT_FALSE(db.onReadQueue([&] { return db->sources().getSourceSetId("missing"); }));
}

// The scope is chosen in steps: a non-blank argument wins, then the stored current Set, then the
// preferred existing Set. If none of these is there, the reads are not filtered.
TEST(SourceQueries, ObsidianSourcesAndActiveNamespacesFallBackToTheCurrentSet) {
  TestDatabase db;
  seedSources(db);
  SourceStore& sources = db->sources();
  auto vaults = [&](std::optional<std::string_view> setId) {
    return db.onReadQueue([&] { return sources.listObsidianSources(setId); });
  };
  auto active = [&](bool includeInternal, std::optional<std::string_view> setId) {
    auto namespaces =
        db.onReadQueue([&] { return sources.getActiveSourceNamespaces(includeInternal, setId); });
    // The order of the namespaces is not under test, so they are sorted to make the comparison
    // stable.
    std::sort(namespaces.begin(), namespaces.end());
    return namespaces;
  };

  // No current Set stored and Sets that exist: the preferred Set ("Main") scopes the reads.
  EXPECT_EQ(vaults(std::nullopt), (std::vector<SourceRecord>{{3, "Notes", "vault:a"}}));
  EXPECT_EQ(vaults(" B "), (std::vector<SourceRecord>{{4, "Work notes", "vault:b"}}));
  EXPECT_EQ(vaults(""), vaults(std::nullopt));

  // Storing "B" moves the unscoped reads from Set A to Set B, so the vault changes from row 3 to
  // row 4.
  db.defaults().setString(kCurrentSetKey, "B");
  EXPECT_EQ(vaults(std::nullopt), (std::vector<SourceRecord>{{4, "Work notes", "vault:b"}}));
  EXPECT_EQ(active(false, std::nullopt), (std::vector<std::string>{"vault:b"}));
  // The explicit "A" overrides the stored "B". The namespace "vault:a" is absent because row 3 is
  // inactive.
  EXPECT_EQ(active(true, "A"), (std::vector<std::string>{"browser-clips:A", "folder:a", "folder:z"}));

  // With no Set at all nothing is filtered, and the Set-less documentation row shows up.
  db.onWriteQueue([&] { db->executeSQL("DELETE FROM sets;"); });
  // The stored id has to go too, so that neither a stored choice nor an existing Set is left to
  // narrow the reads. The source rows outlive the deleted Sets, as the lists below show.
  db.defaults().remove(kCurrentSetKey);
  EXPECT_EQ(active(true, std::nullopt), (std::vector<std::string>{"browser-clips:A", "folder:a", "folder:z",
                                                                  "helpdocs://docs", "vault:b"}));
  // Without internal sources the documentation row disappears again.
  EXPECT_EQ(active(false, std::nullopt),
            (std::vector<std::string>{"browser-clips:A", "folder:a", "folder:z", "vault:b"}));
  // Both vaults are listed, inactive row 3 included: unlike the active namespaces, this list does
  // not look at activity.
  EXPECT_EQ(vaults(std::nullopt).size(), 2u);
}

// Source 1 has items 10 and 11, and item 11 is soft-deleted, yet the count is 2. The total of 6
// likewise includes the inactive and the internal source.
TEST(SourceQueries, CountsIncludeSoftDeletedItemsAndInternalSources) {
  TestDatabase db;
  seedSources(db);
  db.onWriteQueue([&] {
    db->executeSQL(
        "INSERT INTO items (id, source_id, item_id, display_name, deleted) VALUES "
        "(10, 1, 'a', 'a', 0), (11, 1, 'b', 'b', 1), (12, 2, 'c', 'c', 0);");
  });
  EXPECT_EQ(db.onReadQueue([&] { return db->sources().getItemCountForSource(1); }), 2);
  EXPECT_EQ(db.onReadQueue([&] { return db->sources().getItemCountForSource(99); }), 0);
  EXPECT_EQ(db.onPipelineQueue([&] { return db->sources().totalSourceCount(); }), 6);
  // The lookup goes by the item's row id and still works for a soft-deleted item: 11 belongs to
  // source 1, whose namespace is "folder:a".
  EXPECT_EQ(db.onReadQueue([&] { return db->sources().getSourceNamespaceForNoteId(11); }), "folder:a");
  EXPECT_FALSE(db.onReadQueue([&] { return db->sources().getSourceNamespaceForNoteId(99); }));
}

// 5000000000 does not fit in 32 bits; cut down it would become 705032704 and match no row. Each
// lookup below either binds such an id, reads one back or does both, so a narrow type at either
// end shows up.
TEST(SourceQueries, RowIdsBeyondThirtyTwoBitsAreFoundAndListed) {
  TestDatabase db;
  db.onWriteQueue([&] {
    db->executeSQL(
        "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active) VALUES "
        "(5000000000, 'obsidian', 'big', 'S', 'Big', 1);"
        "INSERT INTO items (id, source_id, item_id, display_name) VALUES (6000000000, 5000000000, 'x', "
        "'x');");
  });
  SourceStore& sources = db->sources();
  EXPECT_EQ(db.onReadQueue([&] { return sources.getSourceInfo(std::int64_t{5000000000}); })->id, 5000000000);
  EXPECT_EQ(ids(db.onReadQueue([&] { return sources.listSources(false, "S"); })),
            (std::vector<std::int64_t>{5000000000}));
  EXPECT_EQ(db.onReadQueue([&] { return sources.listObsidianSources("S"); })[0].id, 5000000000);
  EXPECT_EQ(db.onReadQueue([&] { return sources.getFirstSourceInfo("obsidian"); })->id, 5000000000);
  EXPECT_EQ(db.onReadQueue([&] { return sources.getItemCountForSource(5000000000); }), 1);
  EXPECT_EQ(db.onReadQueue([&] { return sources.getSourceNamespaceForNoteId(6000000000); }), "big");
  EXPECT_EQ(db.onWriteQueue([&] { return sources.lookupSourceNamespace(5000000000); }), "big");
  EXPECT_EQ(db.onWriteQueue([&] { return sources.getSourceInfoExactThrowing(5000000000, "t.op"); })->id,
            5000000000);
}

// The adapter is found in two steps: the item's source id gives the stored type, and the type
// gives the adapter. A type that differs in case ("Folder") or a missing source row ends in null.
TEST(SourceQueries, AdapterOfAnItemComparesTheStoredTypeExactly) {
  TestDatabase db;
  db.onWriteQueue([&] {
    db->executeSQL(
        "INSERT INTO sources (id, type, namespace, display_name) VALUES (1, 'folder', 'a', 'a'), (2, "
        "'Folder', "
        "'b', 'b');");
  });
  Item item;
  item.sourceId = 1;
  // Looking up by type name is called straight from the test, with no queue around it; the form
  // that takes an item has to read the database.
  EXPECT_EQ(db.onReadQueue([&] { return db->sources().adapter(item); }), db->sources().adapter("folder"));
  item.sourceId = 2;
  EXPECT_EQ(db.onReadQueue([&] { return db->sources().adapter(item); }), nullptr);
  item.sourceId = 3;
  EXPECT_EQ(db.onWriteQueue([&] { return db->sources().adapter(item); }), nullptr);
  EXPECT_EQ(db->sources().adapter("Folder"), nullptr);
}

// On the write queue a lookup stores its answer, even when that answer is "no such source". Code
// that adds a source behind the cache's back must therefore clear it, or the old miss keeps being
// returned.
TEST(SourceQueries, NamespaceCacheRemembersMissesUntilEmptiedAndOnlyTheWriteQueueFillsIt) {
  TestDatabase db;
  SourceStore& sources = db->sources();
  // Plain SQL bypasses the store, so the cached miss for 77 stays in place after the insert.
  auto insert77 = [&] {
    db.onWriteQueue([&] {
      db->executeSQL(
          "INSERT INTO sources (id, type, namespace, display_name) VALUES (77, 'folder', 'n77', 'x');");
    });
  };
  EXPECT_FALSE(db.onWriteQueue([&] { return sources.lookupSourceNamespace(77); }));
  insert77();
  // The row exists by now, but the remembered miss still answers.
  EXPECT_FALSE(db.onWriteQueue([&] { return sources.lookupSourceNamespace(77); }));
  sources.clearSourceNamespaceCache();
  EXPECT_EQ(db.onWriteQueue([&] { return sources.lookupSourceNamespace(77); }), "n77");

  // A second database is needed because the first has already cached 77. Here the miss happens on
  // the read queue, which does not record it, so the later lookup finds the row without any
  // clearing.
  TestDatabase readOnly;
  EXPECT_FALSE(readOnly.onReadQueue([&] { return readOnly->sources().lookupSourceNamespace(77); }));
  readOnly.onWriteQueue([&] {
    readOnly->executeSQL(
        "INSERT INTO sources (id, type, namespace, display_name) VALUES (77, 'folder', 'n77', 'x');");
  });
  EXPECT_EQ(readOnly.onReadQueue([&] { return readOnly->sources().lookupSourceNamespace(77); }), "n77");
}

// ---- Strict lookups --------------------------------------------------------------------------------

struct StrictFailure {
  // The fields are copied out of the caught error so they can be compared after the queue block
  // has ended.
  DBWriteErrorKind kind;
  // The caller's operation name, extended with a suffix such as ".decode" or ".prepare" when a
  // particular step failed.
  std::string operation;
  // Empty when the store itself rejects the input or the row, as opposed to an error reported by
  // SQLite.
  std::optional<std::int32_t> code;
  std::string message;
};

// Runs the lookup on the write queue, which the strict lookups require, and turns the expected
// DBWriteError into a plain value. Catching inside the block means the error does not have to
// cross the queue boundary.
template <class F>
StrictFailure strictFailure(TestDatabase& db, F&& lookup) {
  return db.onWriteQueue([&] {
    try {
      lookup();
    } catch (const DBWriteError& error) {
      return StrictFailure{error.kind, error.operation, error.sqliteCode, error.message};
    }
    // ADD_FAILURE marks the test as failed but does not leave the function, so a value still has
    // to be returned.
    ADD_FAILURE() << "no error";
    return StrictFailure{};
  });
}

// Strict lookups separate three outcomes: a missing row is an empty result, a bad id is an error
// under the plain operation name, and a malformed row is an error under ".decode".
TEST(SourceQueries, ExactLookupRefusesBadIdsAndRowsOfTheWrongShape) {
  TestDatabase db;
  db.onWriteQueue([&] {
    // Row 4 casts raw bytes to TEXT, which SQLite does without checking them. The byte ff can
    // never occur in UTF-8, so the row stores and selects normally and fails on decoding.
    db->executeSQL(
        "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
        "(1, 'folder', 'ok', 'S', 'Ok', 1, 0),"
        "(2, 'folder', 'active2', 'S', 'x', 2, 0),"
        "(3, 'folder', 'noname', 'S', NULL, 1, 0),"
        "(4, 'folder', CAST(x'66ff' AS TEXT), 'S', 'x', 1, 0),"
        "(5, 'folder', 'activeNull', 'S', 'x', NULL, 0);");
  });
  SourceStore& sources = db->sources();
  EXPECT_EQ(db.onWriteQueue([&] { return sources.getSourceInfoExactThrowing(1, "t.op"); }),
            (SourceInfo{1, "folder", "ok", "Ok", "S", true, false}));
  // Id 9 is valid but unused, so the answer is empty and nothing is thrown.
  EXPECT_FALSE(db.onWriteQueue([&] { return sources.getSourceInfoExactThrowing(9, "t.op"); }));

  const StrictFailure zero = strictFailure(db, [&] { sources.getSourceInfoExactThrowing(0, "t.op"); });
  EXPECT_EQ(zero.kind, DBWriteErrorKind::invalidInput);
  EXPECT_EQ(zero.operation, "t.op");
  EXPECT_FALSE(zero.code);
  EXPECT_EQ(zero.message, "Source ID must be positive");

  struct Case {
    std::int64_t id;
    std::string message;
  };
  // Rows 2 and 5 both have a bad is_active but fail differently: 2 is an integer outside 0 and 1,
  // whereas NULL is already the wrong column type.
  for (const Case& c : {Case{2, "Exact source row has invalid Boolean values"},
                        Case{3, "Exact source row is incomplete or has invalid column types"},
                        Case{4, "Exact source row contains invalid UTF-8 text"},
                        Case{5, "Exact source row is incomplete or has invalid column types"}}) {
    const StrictFailure failure =
        strictFailure(db, [&] { sources.getSourceInfoExactThrowing(c.id, "t.op"); });
    EXPECT_EQ(failure.kind, DBWriteErrorKind::invalidInput) << c.id;
    EXPECT_EQ(failure.operation, "t.op.decode") << c.id;
    EXPECT_FALSE(failure.code) << c.id;
    EXPECT_EQ(failure.message, c.message) << c.id;
  }
  // The lenient lookup reads the same row as inactive.
  EXPECT_FALSE(db.onReadQueue([&] { return sources.getSourceInfo(std::int64_t{2}); })->isActive);
}

// Unlike Set ids, namespaces are not trimmed here. A single space is a legal name that simply has
// no row, so it gives false, and just the empty text throws.
TEST(SourceQueries, NamespacePresenceRefusesOnlyTheEmptyText) {
  TestDatabase db;
  db.onWriteQueue([&] {
    db->executeSQL("INSERT INTO sources (type, namespace, display_name) VALUES ('folder', 'n', 'x');");
  });
  SourceStore& sources = db->sources();
  EXPECT_TRUE(db.onWriteQueue([&] { return sources.sourceNamespaceExistsThrowing("n", "t.op"); }));
  EXPECT_FALSE(db.onWriteQueue([&] { return sources.sourceNamespaceExistsThrowing(" ", "t.op"); }));
  const StrictFailure empty = strictFailure(db, [&] { sources.sourceNamespaceExistsThrowing("", "t.op"); });
  EXPECT_EQ(empty.kind, DBWriteErrorKind::invalidInput);
  EXPECT_EQ(empty.operation, "t.op");
  EXPECT_EQ(empty.message, "Source namespace must not be empty");
}

// With the table gone, SQLite rejects the statement while compiling it. The error then carries
// SQLite's code and message, and ".prepare" tells it apart from a decoding failure.
TEST(SourceQueries, StrictLookupsReportAFailedPrepareUnderTheirOperation) {
  TestDatabase db;
  db.onWriteQueue([&] { db->executeSQL("DROP TABLE sources;"); });
  SourceStore& sources = db->sources();
  for (const StrictFailure& failure :
       {strictFailure(db, [&] { sources.getSourceInfoExactThrowing(1, "t.op"); }),
        strictFailure(db, [&] { sources.sourceNamespaceExistsThrowing("n", "t.op"); })}) {
    EXPECT_EQ(failure.kind, DBWriteErrorKind::prepareFailed);
    EXPECT_EQ(failure.operation, "t.op.prepare");
    EXPECT_EQ(failure.code, SQLITE_ERROR);
    EXPECT_EQ(failure.message, "no such table: sources");
  }
  // The lenient lookups answer empty instead.
  EXPECT_TRUE(db.onReadQueue([&] { return sources.listSources(true, std::nullopt); }).empty());
  // To a lenient caller a missing table looks the same as an empty one; telling them apart takes a
  // strict lookup.
  EXPECT_EQ(db.onReadQueue([&] { return sources.totalSourceCount(); }), 0);
}

// The "threadsafe" style starts the test program again for each death check instead of continuing
// in a bare fork, which matters when other threads may be running.
TEST(SourceQueriesDeathTest, EachLookupAssertsItsQueueUnderItsOwnName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    // Where the call is made from, chosen so that the lookup does not accept it.
    CallSite queue;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*call)(SourceStore&);
    std::string message;
  };
  // The wording shows which rule was broken: "read" for lookups refused on the write queue,
  // "write" for those bound to the write queue, and neither word for getSourceInfo, which accepts
  // several queues but not a foreign thread. The name in the message must be that of the lookup
  // called.
  const Case cases[] = {
      {CallSite::writeQueue, [](SourceStore& s) { s.listSources(true, std::nullopt); },
       "DB read off-queue access in listSources(includeInternal:setId:)"},
      {CallSite::writeQueue, [](SourceStore& s) { s.totalSourceCount(); },
       "DB read off-queue access in totalSourceCount()"},
      {CallSite::readQueue, [](SourceStore& s) { s.getSourceIdByNamespace("n"); },
       "DB write off-queue access in getSourceIdByNamespace(_:)"},
      {CallSite::readQueue, [](SourceStore& s) { s.getSourceInfoExactThrowing(1, "t.op"); },
       "DB write off-queue access in getSourceInfoExactThrowing(sourceId:operation:)"},
      {CallSite::foreignThread, [](SourceStore& s) { s.getSourceInfo(std::int64_t{1}); },
       "DB off-queue access in getSourceInfo(sourceId:)"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        testing_support::callOnFreshDatabase(c.queue, [&](SourcesDatabase& d) { c.call(d.sources()); }),
        fatalMessage(c.message));
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
