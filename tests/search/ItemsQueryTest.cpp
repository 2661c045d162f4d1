// The items query: the headers of its sources for a time window, read one source after another
// from a real database file and merged newest first with one stable sort.
#include "search/ItemsQuery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "database/ItemHeader.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemReadTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using RangeKind = ItemsQuery::RangeKind;
using testing_support::ItemReadTest;

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;

ItemsQuery::SourceRef note(std::string sourceNamespace) {
  return {ItemType::note, std::move(sourceNamespace)};
}

// A header without a row id becomes -1, an id none of these tests insert, so a missing id fails
// the comparison instead of silently shortening the list.
std::vector<std::int64_t> rowIds(const std::vector<ItemHeader>& headers) {
  std::vector<std::int64_t> ids;
  for (const ItemHeader& header : headers) ids.push_back(header.itemId.value_or(-1));
  return ids;
}

// Sources a (1) and b (2); no source has the namespace "nope".
class ItemsQueryTest : public ItemReadTest {
 protected:
  void SetUp() override {
    exec(
        "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'a', 1), (2, 'folder', "
        "'b', 1);");
  }

  // The clock's present in whole seconds since 1970, so stored times compare exactly with the cut-off.
  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(world.clock.wallNow().time_since_epoch()).count();
  }

  // Derives the texts and the word count from the row id, so expectHeadersOfSource can work out
  // what to expect from the id alone: row 7 gets 'd7.md', 'Title 7' and 70 words.
  void insertItem(std::int64_t rowId, std::int64_t sourceId, std::int64_t modifiedAt, bool deleted = false) {
    const std::string id = std::to_string(rowId);
    exec(
        "INSERT INTO items(id, source_id, item_id, display_name, title, modified_at, word_count, deleted) "
        "VALUES (" +
        id + ", " + std::to_string(sourceId) + ", 'stable" + id + "', 'd" + id + ".md', 'Title " + id +
        "', " + std::to_string(modifiedAt) + ", " + std::to_string(rowId * 10) + ", " +
        (deleted ? "1" : "0") + ");");
  }

  std::vector<ItemHeader> fetch(std::vector<ItemsQuery::SourceRef> sources, RangeKind range) {
    const ItemsQuery query{std::move(sources), range};
    return await(query.fetchItemHeadersAsync(db.db()));
  }
};

// Every header names a note of its source, with the row's values and "note:" plus the row id.
void expectHeadersOfSource(const std::vector<ItemHeader>& headers, const std::string& sourceNamespace) {
  // An empty list passes without a check, so the callers compare the row ids first. A failed
  // ASSERT_TRUE leaves this helper and not the calling test, which then goes on.
  for (const ItemHeader& header : headers) {
    ASSERT_TRUE(header.itemId.has_value());
    const std::string row = std::to_string(*header.itemId);
    EXPECT_EQ(header.id, "note:" + row);
    EXPECT_EQ(header.type, ItemType::note);
    EXPECT_EQ(header.sourceNamespace, sourceNamespace);
    EXPECT_EQ(header.filepath, "d" + row + ".md");
    EXPECT_EQ(header.wordCount, *header.itemId * 10);
  }
}

struct RangeCase {
  RangeKind range;
  std::vector<std::int64_t> expected;
};

TEST_F(ItemsQueryTest, RangesKeepItemsModifiedStrictlyAfterNowMinusTheirDays) {
  // Row id and age in seconds; row 10 is deleted and recent.
  const std::vector<std::pair<std::int64_t, std::int64_t>> ages = {
      {1, 23 * kHour}, {2, 25 * kHour}, {3, kDay},      {4, 7 * kDay - kHour}, {5, 7 * kDay},
      {6, 8 * kDay},   {7, 29 * kDay},  {8, 30 * kDay}, {9, 31 * kDay},        {11, 400 * kDay},
  };
  for (const auto& [rowId, age] : ages) insertItem(rowId, 1, now() - age);
  insertItem(10, 1, now() - kHour, /*deleted=*/true);

  // A time equal to the cut-off is out. Row 3 is exactly 86400 seconds old and misses today; row 5
  // at 7 days and row 8 at 30 days test the same edge, with rows 4 and 7 inside it. Ages of 23, 24
  // and 25 hours put row 3 between rows 1 and 2. Row 10, one hour old, would lead each list if
  // deleted rows were read.
  const std::vector<RangeCase> cases = {
      {RangeKind::today, {1}},
      {RangeKind::week, {1, 3, 2, 4}},
      {RangeKind::month, {1, 3, 2, 4, 5, 6, 7}},
      {RangeKind::all, {1, 3, 2, 4, 5, 6, 7, 8, 9, 11}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.range)));
    const auto headers = fetch({note("a")}, c.range);
    EXPECT_EQ(rowIds(headers), c.expected);
    expectHeadersOfSource(headers, "a");
    if (!headers.empty()) {
      // Row 1, at 23 hours, is the newest undeleted row and lies inside all four ranges, so it is
      // at the front each time.
      EXPECT_EQ(headers.front().modifiedAt,
                dateFromSecondsSince1970(static_cast<double>(now() - 23 * kHour)));
    }
  }
}

TEST_F(ItemsQueryTest, TodayTakesNowFromTheStoresClock) {
  insertItem(1, 1, now() - 23 * kHour);
  EXPECT_EQ(rowIds(fetch({note("a")}, RangeKind::today)), (std::vector<std::int64_t>{1}));
  // The stored time stays as it is; two more hours on the clock make the row 25 hours old, past
  // the one-day cut-off.
  world.clock.advance(std::chrono::hours(2));
  EXPECT_TRUE(fetch({note("a")}, RangeKind::today).empty());
}

TEST_F(ItemsQueryTest, EqualTimesKeepTheOrderOfTheSourcesThenOfEachRead) {
  // Row ids run against the expected order, so neither an id order nor an unstable sort passes.
  insertItem(12, 1, 100);
  insertItem(11, 1, 50);
  insertItem(5, 2, 100);

  struct OrderCase {
    std::vector<std::string> sources;
    std::vector<std::int64_t> expected;
  };
  // Rows 12 and 5 share the time 100 but belong to different sources, so the order of the sources
  // in the query decides between them: a before b gives 12, 5 and b before a gives 5, 12. Row 11,
  // at 50, comes last both ways.
  const std::vector<OrderCase> cases = {
      {{"a", "b"}, {12, 5, 11}},
      {{"b", "a"}, {5, 12, 11}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.sources.front());
    std::vector<ItemsQuery::SourceRef> sources;
    for (const std::string& name : c.sources) sources.push_back(note(name));
    const auto headers = fetch(sources, RangeKind::all);
    EXPECT_EQ(rowIds(headers), c.expected);
    for (const ItemHeader& header : headers)
      EXPECT_EQ(header.sourceNamespace, header.itemId == 5 ? "b" : "a");
  }
}

TEST_F(ItemsQueryTest, RepeatedUnknownAndDeletedSourcesAreTakenAsTheyAre) {
  insertItem(1, 1, now() - kHour);
  insertItem(2, 1, now() - 2 * kHour);
  insertItem(3, 1, now() - 30 * 60, /*deleted=*/true);
  insertItem(4, 2, now() - 3 * kHour, /*deleted=*/true);

  // The kind a reference carries plays no part in the read.
  const std::vector<ItemsQuery::SourceRef> sources = {
      note("a"), note("nope"), {ItemType::mail, "a"}, note("b"), note("")};
  for (RangeKind range : {RangeKind::today, RangeKind::all}) {
    SCOPED_TRACE(std::string(rawValue(range)));
    const auto headers = fetch(sources, range);
    // Source a is listed twice and read twice, each read giving 1, 2. The merge by time puts both
    // copies of row 1 (one hour old) before both copies of row 2 (two hours old). Source b holds
    // just a deleted row and adds nothing.
    EXPECT_EQ(rowIds(headers), (std::vector<std::int64_t>{1, 1, 2, 2}));
    expectHeadersOfSource(headers, "a");
  }
  EXPECT_TRUE(fetch({note("nope")}, RangeKind::all).empty());
}

TEST_F(ItemsQueryTest, AnItemWithoutATitleGivesAnEmptyTitle) {
  insertItem(7, 1, 100);
  // insertItem fills both columns, so the NULLs have to be written afterwards. They read back as
  // an empty title and a count of 0, while row 8 shows a stored title passing through.
  exec("UPDATE items SET title = NULL, word_count = NULL WHERE id = 7;");
  insertItem(8, 1, 90);
  const auto headers = fetch({note("a")}, RangeKind::all);
  ASSERT_EQ(rowIds(headers), (std::vector<std::int64_t>{7, 8}));
  EXPECT_EQ(headers[0].title, "");
  EXPECT_EQ(headers[0].wordCount, 0);
  EXPECT_EQ(headers[0].modifiedAt, dateFromSecondsSince1970(100));
  EXPECT_EQ(headers[1].title, "Title 8");
}

// Start-up is held until the test releases it.
class ItemsQueryBeforeStartUp : public ItemReadTest {
 protected:
  ItemsQueryBeforeStartUp() : ItemReadTest(/*holdStartup=*/true) {}
  void TearDown() override {
    // A test may end with start-up still held. Releasing it here and running the executor until
    // idle lets waiting work finish before the fixture is torn down; the check avoids a second
    // release.
    if (!db->hasStartupEnded()) db->releaseStartupForTesting();
    world.manual.runUntilIdle();
  }
};

TEST_F(ItemsQueryBeforeStartUp, NoSourcesAnswerWithoutWaitingForStartUp) {
  const ItemsQuery query{{}, RangeKind::all};
  const auto headers = startAndRun(query.fetchItemHeadersAsync(db.db()));
  // A value here means the awaitable ended while start-up was still held, which the last check
  // confirms.
  ASSERT_TRUE(headers.has_value());
  EXPECT_TRUE(headers->empty());
  EXPECT_FALSE(db->hasStartupEnded());
}

TEST_F(ItemsQueryBeforeStartUp, SourcesWaitForStartUpAndTheQueryMayGoFirst) {
  // The query is a temporary that is gone before its awaitable runs.
  auto pending = start(ItemsQuery{{note("a"), note("b")}, RangeKind::today}.fetchItemHeadersAsync(db.db()));
  // The executor runs out of work with the query still waiting, so there is no value yet. After
  // the release the same pending read completes without being started again; nothing was inserted,
  // so its answer is an empty list.
  world.manual.runUntilIdle();
  EXPECT_FALSE(pending->has_value());

  db->releaseStartupForTesting();
  world.manual.runUntilIdle();
  ASSERT_TRUE(pending->has_value());
  EXPECT_TRUE((*pending)->empty());
}

TEST(ItemsQueryValues, RangeRawValuesAndSourceRefEquality) {
  for (RangeKind range : {RangeKind::today, RangeKind::week, RangeKind::month, RangeKind::all}) {
    EXPECT_EQ(rangeKindFromRawValue(rawValue(range)), range);
    EXPECT_EQ(toString(range), rawValue(range));
  }
  EXPECT_EQ(rawValue(RangeKind::today), "today");
  // Raw values are matched exactly: a capital letter is enough to be refused.
  EXPECT_EQ(rangeKindFromRawValue("Week"), std::nullopt);
  EXPECT_EQ(rangeKindFromRawValue(""), std::nullopt);

  const ItemsQuery::SourceRef a{ItemType::note, "a"};
  EXPECT_EQ(a, (ItemsQuery::SourceRef{ItemType::note, "a"}));
  EXPECT_NE(a, (ItemsQuery::SourceRef{ItemType::file, "a"}));
  EXPECT_NE(a, (ItemsQuery::SourceRef{ItemType::note, "b"}));
  // Kind and namespace both count for equality, so the repeated note collapses and the file with
  // the same namespace stays: three entries, two kept.
  const std::unordered_set<ItemsQuery::SourceRef> refs = {a, {ItemType::note, "a"}, {ItemType::file, "a"}};
  EXPECT_EQ(refs.size(), 2u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
