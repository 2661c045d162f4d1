// The demo Set rows and the demo item counts on a real database file: the order of installations and
// how re-recording moves a Set last, lookups by padded and blank Set ids, content versions, and which
// items count as marked demo content or as ordinary items of a Set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceStore.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::CallSite;
using testing_support::fatalMessage;
using testing_support::queryText;
using testing_support::TestDatabase;

// Sets A to D. Demo rows: A ("public", installed at 100), B ("public", 200), C ("tour", 150).
constexpr std::string_view kSeed =
    "INSERT INTO sets (id, name, created_at) VALUES ('A', 'Demo', 1), ('B', 'Demo 2', 2), ('C', 'Tour', 3),"
    "('D', 'Main', 4);"
    "INSERT INTO demo_sets (set_id, kind, content_version, installed_at) VALUES "
    "('B', 'public', 2, 200), ('A', 'public', 3, 100), ('C', 'tour', 1, 150);";

// Set A: the clip source 1 and the demo folder 2, the Set's internal source 3; Set B: source 4.
// Items of A: marked with 1 (10), with true (11), with 0 (12), with the text "1" (13), without
// metadata (14), with an empty object (15), a marked item marked deleted (16), a marked
// item of the demo folder (17), a marked item of the internal source (18), an unmarked item of the
// demo folder (19); a marked item of B (20).
constexpr std::string_view kItemSeed =
    "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
    "(1, 'chrome', 'browser-clips:A', 'A', 'Clips', 1, 0), (2, 'folder', 'public-demo-folder:A', 'A', "
    "'Docs', 1, 0),"
    "(3, 'helpdocs', 'helpdocs://a', 'A', 'Help', 1, 1), (4, 'chrome', 'browser-clips:B', 'B', 'Clips', 1, "
    "0);"
    "INSERT INTO items (id, source_id, item_id, display_name, metadata_json, deleted) VALUES "
    "(10, 1, 'i10', 'n', '{\"bundled_demo_item\":1}', 0), (11, 1, 'i11', 'n', "
    "'{\"bundled_demo_item\":true}', 0),"
    "(12, 1, 'i12', 'n', '{\"bundled_demo_item\":0}', 0), (13, 1, 'i13', 'n', "
    "'{\"bundled_demo_item\":\"1\"}', 0),"
    "(14, 1, 'i14', 'n', NULL, 0), (15, 1, 'i15', 'n', '{}', 0),"
    "(16, 1, 'i16', 'n', '{\"bundled_demo_item\":1}', 1), (17, 2, 'i17', 'n', '{\"bundled_demo_item\":1}', "
    "0),"
    "(18, 3, 'i18', 'n', '{\"bundled_demo_item\":1}', 0), (19, 2, 'i19', 'n', '{}', 0),"
    "(20, 4, 'i20', 'n', '{\"bundled_demo_item\":1}', 0);";

class DemoSetRowsTest : public ::testing::Test {
 protected:
  void SetUp() override { exec(std::string(kSeed)); }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }
  SourceStore& sources() { return db->sources(); }

  std::vector<std::string> demoSets(std::optional<std::string_view> kind) {
    return db.onReadQueue([&] { return sources().listDemoSetIds(kind); });
  }
  bool isDemo(std::string_view setId, std::optional<std::string_view> kind) {
    return db.onReadQueue([&] { return sources().isDemoSet(setId, kind); });
  }
  std::optional<std::int64_t> version(std::string_view setId) {
    return db.onReadQueue([&] { return sources().demoSetContentVersion(setId); });
  }
  void upsert(std::string_view setId, std::string_view kind, std::int64_t contentVersion) {
    db.onWriteQueue([&] { sources().upsertDemoSet(setId, kind, contentVersion); });
  }
  std::string demoRows() {
    return query(
        "SELECT group_concat(set_id || ':' || kind || ':' || content_version, ' ') FROM "
        "(SELECT * FROM demo_sets ORDER BY set_id)");
  }

  TestDatabase db;
};

// ---- Listing and lookups -----------------------------------------------------------------------------

TEST_F(DemoSetRowsTest, ListsOldestInstallationFirstAndReRecordingMovesASetLast) {
  EXPECT_THAT(demoSets("public"), ElementsAre("A", "B"));
  EXPECT_THAT(demoSets(std::nullopt), ElementsAre("A", "C", "B"));
  EXPECT_THAT(demoSets("tour"), ElementsAre("C"));
  // The kind is matched as given.
  EXPECT_THAT(demoSets(" public"), IsEmpty());
  EXPECT_THAT(demoSets("Public"), IsEmpty());

  upsert("A", "public", 3);
  EXPECT_THAT(demoSets("public"), ElementsAre("B", "A"));
  // Installed now, in whole seconds.
  const double installedAt = std::stod(query("SELECT installed_at FROM demo_sets WHERE set_id = 'A'"));
  EXPECT_GT(installedAt, 1'700'000'000.0);
  EXPECT_EQ(installedAt, static_cast<double>(static_cast<std::int64_t>(installedAt)));
}

TEST_F(DemoSetRowsTest, LooksUpTheTrimmedSetIdAndTheKindAsGiven) {
  struct Case {
    std::string setId;
    std::optional<std::string> kind;
    bool expected;
  };
  const Case cases[] = {
      {"A", "public", true},        {" A ", "public", true},    {"\tA\n", std::nullopt, true},
      {"C", std::nullopt, true},    {"A", "tour", false},       {"A", " public", false},
      {"D", "public", false},       {"D", std::nullopt, false}, {"", "public", false},
      {" \n", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isDemo(c.setId, c.kind ? std::optional<std::string_view>(*c.kind) : std::nullopt), c.expected)
        << "'" << c.setId << "' " << c.kind.value_or("(any kind)");
  }

  // Deleting the Set takes its demo row along.
  exec("DELETE FROM sets WHERE id = 'A'");
  EXPECT_FALSE(isDemo("A", "public"));
  EXPECT_THAT(demoSets("public"), ElementsAre("B"));
}

TEST_F(DemoSetRowsTest, ABlankSetIdIsAnsweredWithoutAQuery) {
  int statements = 0;
  const auto counted = [&](const std::function<void()>& reads) {
    statements = 0;
    db.onReadQueue([&] {
      ReadLease lease = db->internals().readLease();
      sqlite3_trace_v2(
          lease.get(), SQLITE_TRACE_STMT,
          [](unsigned, void* count, void*, void*) {
            ++*static_cast<int*>(count);
            return 0;
          },
          &statements);
      reads();
      sqlite3_trace_v2(lease.get(), 0, nullptr, nullptr);
    });
    return statements;
  };
  EXPECT_EQ(counted([&] {
              EXPECT_FALSE(sources().isDemoSet(" ", "public"));
              EXPECT_EQ(sources().demoSetContentVersion("\n"), std::nullopt);
              EXPECT_EQ(sources().bundledDemoItemCount(""), 0);
              EXPECT_EQ(sources().countNonDeletedNonInternalItems(" \t"), 0);
            }),
            0);
  // The same reads with a Set id each run their one statement.
  EXPECT_EQ(counted([&] {
              EXPECT_TRUE(sources().isDemoSet("A", "public"));
              EXPECT_EQ(sources().demoSetContentVersion("A"), 3);
              sources().bundledDemoItemCount("A");
              sources().countNonDeletedNonInternalItems("A");
            }),
            4);
}

// ---- Content versions and recording -----------------------------------------------------------------

TEST_F(DemoSetRowsTest, ContentVersionIsNothingWithoutARow) {
  EXPECT_EQ(version("A"), 3);
  EXPECT_EQ(version(" B\n"), 2);
  EXPECT_EQ(version("D"), std::nullopt);
  EXPECT_EQ(version("nowhere"), std::nullopt);
  EXPECT_EQ(version(""), std::nullopt);
}

TEST_F(DemoSetRowsTest, RecordingReplacesKindVersionAndTimeOfTheOneRow) {
  upsert(" C\n", " public ", 5'000'000'000);
  EXPECT_EQ(demoRows(), "A:public:3 B:public:2 C:public:5000000000");
  EXPECT_EQ(version("C"), 5'000'000'000);
  EXPECT_THAT(demoSets("public"), ElementsAre("A", "B", "C"));
  EXPECT_THAT(demoSets("tour"), IsEmpty());

  upsert("D", "public", 1);
  EXPECT_EQ(demoRows(), "A:public:3 B:public:2 C:public:5000000000 D:public:1");
}

TEST_F(DemoSetRowsTest, RecordingWithABlankIdOrKindOrWithoutASetWritesNothing) {
  const std::string before = demoRows();
  upsert("D", "", 1);
  upsert("D", " \n", 1);
  upsert("", "public", 1);
  upsert("A", "\t", 9);
  // The Set row is missing: the foreign key refuses the row, and nothing is reported.
  upsert("nowhere", "public", 1);
  EXPECT_EQ(demoRows(), before);
}

// ---- Item counts ------------------------------------------------------------------------------------

TEST_F(DemoSetRowsTest, CountsMarkedDemoItemsAndOrdinaryItemsOfASet) {
  exec(std::string(kItemSeed));
  struct Case {
    std::string setId;
    std::int64_t bundled;
    std::int64_t ordinary;
  };
  // A: marked 10, 11, 17 and the internal 18 (not 16, deleted; not 15, no marker; not 13, the text
  // "1"); ordinary 10 to 15, 17 and 19 (not 16, deleted; not 18, internal).
  const Case cases[] = {{"A", 4, 8}, {" A\n", 4, 8}, {"B", 1, 1}, {"C", 0, 0}, {"nowhere", 0, 0}, {"", 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(db.onReadQueue([&] { return sources().bundledDemoItemCount(c.setId); }), c.bundled) << c.setId;
    EXPECT_EQ(db.onReadQueue([&] { return sources().countNonDeletedNonInternalItems(c.setId); }), c.ordinary)
        << c.setId;
  }

  // A demo Set whose marked items were all marked deleted holds no demo content.
  exec("UPDATE items SET deleted = 1 WHERE source_id = 4");
  EXPECT_EQ(db.onReadQueue([&] { return sources().bundledDemoItemCount("B"); }), 0);
  EXPECT_EQ(db.onReadQueue([&] { return sources().countNonDeletedNonInternalItems("B"); }), 0);
}

TEST_F(DemoSetRowsTest, AfterARefusedStartUpEveryReadGivesItsEmptyAnswer) {
  exec(std::string(kItemSeed));
  const auto file = db.file();
  db.close();
  queryText(file, "PRAGMA user_version = 6;");
  db.reopen();
  ASSERT_TRUE(db->startupRefusalState());
  EXPECT_THAT(demoSets("public"), IsEmpty());
  EXPECT_FALSE(isDemo("A", "public"));
  EXPECT_EQ(version("A"), std::nullopt);
  EXPECT_EQ(db.onReadQueue([&] { return sources().bundledDemoItemCount("A"); }), 0);
  EXPECT_EQ(db.onReadQueue([&] { return sources().countNonDeletedNonInternalItems("A"); }), 0);
  upsert("A", "public", 7);
  db.close();
  EXPECT_EQ(queryText(file, "SELECT content_version FROM demo_sets WHERE set_id = 'A'"), "3");
}

// ---- Queue checks ----------------------------------------------------------------------------------

TEST(DemoSetRowsDeathTest, EachOperationAssertsItsQueueUnderItsOwnName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    CallSite site;
    void (*call)(SourceStore&);
    std::string message;
  };
  const Case cases[] = {
      {CallSite::writeQueue, [](SourceStore& s) { s.listDemoSetIds("public"); },
       "DB read off-queue access in listDemoSetIds(kind:)"},
      {CallSite::mainThread, [](SourceStore& s) { s.listDemoSetIds(std::nullopt); },
       "DB read access on main thread in listDemoSetIds(kind:)"},
      // The guard comes before the blank-id answer.
      {CallSite::writeQueue, [](SourceStore& s) { s.isDemoSet(" ", "public"); },
       "DB read off-queue access in isDemoSet(setId:kind:)"},
      {CallSite::writeQueue, [](SourceStore& s) { s.demoSetContentVersion("A"); },
       "DB read off-queue access in demoSetContentVersion(setId:)"},
      {CallSite::readQueue, [](SourceStore& s) { s.upsertDemoSet("A", "public", 1); },
       "DB write off-queue access in upsertDemoSet(setId:kind:contentVersion:)"},
      {CallSite::mainThread, [](SourceStore& s) { s.upsertDemoSet("A", "public", 1); },
       "DB write access on main thread in upsertDemoSet(setId:kind:contentVersion:)"},
      {CallSite::foreignThread, [](SourceStore& s) { s.bundledDemoItemCount("A"); },
       "DB read off-queue access in bundledDemoItemCount(setId:)"},
      {CallSite::writeQueue, [](SourceStore& s) { s.countNonDeletedNonInternalItems("A"); },
       "DB read off-queue access in countNonDeletedNonInternalItems(setId:)"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        testing_support::callOnFreshDatabase(c.site, [&](SourcesDatabase& d) { c.call(d.sources()); }),
        fatalMessage(c.message));
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
