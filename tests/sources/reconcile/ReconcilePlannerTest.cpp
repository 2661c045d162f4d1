// The reconcile planner: files and rows paired by stable id into additions, modifications (by date
// beyond the tolerance, or forced for ids needing healing), deletions dated by the clock and
// renames; one record kept per duplicated stable id with its warning line; each list in path-key
// order. The planner runs on its own queue over a manual executor, with a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/ManualExecutor.h"
#include "sources/coordinator/CoordinatorWorld.h"
#include "sources/reconcile/ReconcilePlanner.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using Kind = ReconcilePlanner::PlannedChange::Kind;
using File = ReconcilePlanner::SnapshotFile;
using Row = ReconcilePlanner::DatabaseItem;
using Change = ReconcilePlanner::PlannedChange;
using Plan = ReconcilePlanner::ReconcilePlan;

// 2024-05-01 at the UTC time of day.
DbDate may1(int hour, int minute, double seconds = 0) {
  using namespace std::chrono;
  // sys_days counts from midnight UTC, so the result does not depend on the time zone of the
  // machine.
  const auto day = sys_days{year{2024} / May / 1};
  // Fractional seconds go through whole microseconds, since a floating-point duration does not
  // convert implicitly to the clock's integer one: may1(12, 0, 1.5) is 12:00:01.5.
  return time_point_cast<system_clock::duration>(day + hours(hour) + minutes(minute) +
                                                 duration_cast<microseconds>(duration<double>(seconds)));
}

Change planned(Kind kind, const std::string& stableId, const std::string& path, DbDate timestamp,
               bool forced = false) {
  // The rename paths stay at their defaults, so comparing whole changes also checks that other
  // kinds leave them unset.
  Change change;
  change.kind = kind;
  change.stableId = stableId;
  change.path = path;
  change.timestamp = timestamp;
  change.forced = forced;
  return change;
}

Change renamed(const std::string& stableId, const std::string& from, const std::string& to,
               DbDate timestamp) {
  // A rename's path is the new one, the same as its toPath.
  Change change = planned(Kind::renamed, stableId, to, timestamp);
  change.fromPath = from;
  change.toPath = to;
  return change;
}

std::vector<std::string> plannerLines(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // A last line without a newline still counts.
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    // Other components may write to the same output; only lines with the planner's tag are kept.
    if (line.find("[ReconcilePlanner]") != std::string::npos) lines.push_back(line);
    // Steps over the newline. After an unterminated last line this lies past the end and stops the
    // loop.
    start = end + 1;
  }
  return lines;
}

class ReconcilePlannerTest : public ::testing::Test {
 protected:
  // Runs one plan to its end on the manual executor, capturing what it writes.
  Plan plan(std::vector<File> files, std::vector<Row> rows, std::set<std::string> healing = {},
            double tolerance = 1.0) {
    // Empty until the coroutine finishes, which tells a plan that never completed from one that is
    // merely empty.
    std::optional<Plan> result;
    // Capturing starts before the coroutine is spawned and ends after the executor is idle, so no
    // line of the plan falls outside it.
    CaptureStdout();
    // The captures refer to this call's parameters and locals, so the plan has to run to its end
    // before the function returns.
    platform::coSpawn(manual.executor(), [&]() -> asio::awaitable<void> {
      // Named first: g++ 12 destroys temporaries inside a co_await expression twice.
      auto planning = planner.buildPlan(std::move(files), std::move(rows), std::move(healing), tolerance);
      result = co_await std::move(planning);
    });
    manual.runUntilIdle();
    output = GetCapturedStdout();
    if (!result) {
      ADD_FAILURE() << "the plan did not finish";
      // ASSERT macros work only in functions returning void, and there is no plan to return here,
      // so the test program stops.
      std::abort();
    }
    return *result;
  }

  testing_support::ScopedLogLevel level{LogLevel::focused};
  // Declared before the clock and the planner, which are built from it: members are constructed in
  // this order and destroyed in reverse.
  platform::ManualExecutor manual;
  platform::ManualClock clock{manual, may1(13, 0)};
  ReconcilePlanner planner{manual.executor(), clock};
  // What the latest plan() call wrote; each call replaces it, so check it before planning again.
  std::string output;
};

TEST_F(ReconcilePlannerTest, EmptyInputsGiveFourEmptyListsAndNoLine) {
  EXPECT_EQ(plan({}, {}), Plan{});
  // Compares the whole output and not just the planner's lines, so a line from anywhere would
  // fail.
  EXPECT_EQ(output, "");
}

TEST_F(ReconcilePlannerTest, FilesAndRowsWithoutStableIdTakeNoPart) {
  // Both lists repeat the empty id and healing names it too, yet it is neither reported as a
  // duplicate nor forced into a modification.
  const Plan result = plan({{"", "/n/a.md", may1(10, 0)}, {"", "/n/a.md", may1(10, 5)}},
                           {{"", "/n/b.md", may1(9, 0)}, {"", "/n/b.md", may1(9, 0)}}, {""});
  EXPECT_EQ(result, Plan{});
  EXPECT_EQ(output, "");
}

TEST_F(ReconcilePlannerTest, LaterOfTwoFilesWithOneIdIsKeptWithOneWarning) {
  // Both input orders have to give the same result, since the date decides and not the position.
  for (const bool laterFirst : {false, true}) {
    std::vector<File> files{{"v:1", "/n/early.md", may1(10, 0)}, {"v:1", "/n/late.md", may1(10, 5)}};
    if (laterFirst) std::swap(files[0], files[1]);
    const Plan result = plan(files, {});
    EXPECT_EQ(result.added, (std::vector<Change>{planned(Kind::added, "v:1", "/n/late.md", may1(10, 5))}));
    const std::vector<std::string> lines = plannerLines(output);
    // One line for the id, however many records it covers; the count in it includes the one kept.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              ".startup - ⚠️ [ReconcilePlanner] Duplicate snapshot stableId='v:1' count=2; keeping "
              "path='/n/late.md' modified='2024-05-01T10:05:00Z'.");
  }
}

TEST_F(ReconcilePlannerTest, EquallyDatedDuplicatesKeepTheSmallerKeyThenTheFirstGiven) {
  struct Case {
    std::vector<std::string> paths;
    std::string kept;
  };
  // The dates are all equal, so the path key decides first. "/n/./c.md" and "/n/c.md" share the
  // key "/n/c.md", and then the position decides; the kept record still shows its path as it was
  // written.
  const std::vector<Case> cases = {
      {{"/n/b.md", "/n/a.md"}, "/n/a.md"},
      {{"/n/a.md", "/n/b.md"}, "/n/a.md"},
      // Letter case is kept in the key, and "B" sorts before "a".
      {{"/n/a.md", "/n/B.md"}, "/n/B.md"},
      // One key for both spellings: the first given stays.
      {{"/n/./c.md", "/n/c.md"}, "/n/./c.md"},
      {{"/n/c.md", "/n/./c.md"}, "/n/c.md"},
  };
  for (const Case& c : cases) {
    std::vector<File> files;
    for (const std::string& path : c.paths) files.push_back({"v:1", path, may1(10, 0)});
    const Plan result = plan(files, {});
    ASSERT_EQ(result.added.size(), 1u);
    EXPECT_EQ(result.added[0].path, c.kept) << c.paths[0] << " then " << c.paths[1];
    EXPECT_EQ(plannerLines(output).size(), 1u);
  }
}

TEST_F(ReconcilePlannerTest, OnlyThePreferredOfDuplicateRowsTakesPart) {
  // Had the 10:00 row taken part, its path would have been renamed.
  const Plan result = plan(
      {{"v:1", "/n/b.md", may1(10, 5)}},
      {{"v:1", "/n/a.md", may1(10, 0)}, {"v:1", "/n/b.md", may1(10, 5)}, {"v:1", "/n/c.md", may1(9, 0)}});
  // The kept row matches the file in path and date, so nothing is planned. The dropped rows at
  // "/n/a.md" and "/n/c.md" do not become deletions either.
  EXPECT_EQ(result, Plan{});
  const std::vector<std::string> lines = plannerLines(output);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      ".startup - ⚠️ [ReconcilePlanner] Duplicate DB stableId='v:1' count=3; keeping path='/n/b.md' "
      "modified='2024-05-01T10:05:00Z'.");
}

TEST_F(ReconcilePlannerTest, FileNewerThanItsRowBeyondTheToleranceIsModified) {
  struct Case {
    DbDate fileDate;
    bool modified;
  };
  const DbDate rowDate = may1(12, 0, 0.0);
  // The difference has to exceed the tolerance of 1.0 second that plan() passes by default: 0.9
  // and 1.0 give nothing, 1.5 gives a modification. Only a newer file counts; one an hour older
  // than its row is left alone.
  const std::vector<Case> cases = {
      {may1(12, 0, 0.9), false},
      {may1(12, 0, 1.0), false},  // exactly the tolerance newer is unchanged
      {may1(12, 0, 1.5), true},
      {may1(11, 0), false},  // older than its row
  };
  for (const Case& c : cases) {
    const Plan result = plan({{"v:1", "/n/a.md", c.fileDate}}, {{"v:1", "/n/a.md", rowDate}});
    const std::vector<Change> expected =
        c.modified ? std::vector<Change>{planned(Kind::modified, "v:1", "/n/a.md", c.fileDate)}
                   : std::vector<Change>{};
    EXPECT_EQ(result.modified, expected);
    // The path is the same on both sides, so no other list may get an entry.
    EXPECT_TRUE(result.added.empty() && result.deleted.empty() && result.renamed.empty());
  }
}

TEST_F(ReconcilePlannerTest, IdsNeedingHealingGetOneModificationForcedOnlyWhenUnchanged) {
  // One id with both a file and a row, one with a row only and one with a file only.
  const std::set<std::string> healing{"v:1", "v:gone", "v:new"};
  const Plan unchanged = plan({{"v:1", "/n/a.md", may1(12, 0)}, {"v:new", "/n/n.md", may1(12, 0)}},
                              {{"v:1", "/n/a.md", may1(12, 0)}, {"v:gone", "/n/g.md", may1(12, 0)}}, healing);
  // The dates are equal, so only the healing set brings this entry about, and it is marked forced.
  EXPECT_EQ(unchanged.modified,
            (std::vector<Change>{planned(Kind::modified, "v:1", "/n/a.md", may1(12, 0), true)}));
  // A healing id without a file is deleted, one without a row is added: nothing forced for them.
  EXPECT_EQ(unchanged.deleted,
            (std::vector<Change>{planned(Kind::deleted, "v:gone", "/n/g.md", clock.wallNow())}));
  EXPECT_EQ(unchanged.added, (std::vector<Change>{planned(Kind::added, "v:new", "/n/n.md", may1(12, 0))}));

  // Five minutes newer is already a modification by date. The healing id adds no second entry and
  // does not set the forced mark.
  const Plan newer = plan({{"v:1", "/n/a.md", may1(12, 5)}}, {{"v:1", "/n/a.md", may1(12, 0)}}, healing);
  EXPECT_EQ(newer.modified, (std::vector<Change>{planned(Kind::modified, "v:1", "/n/a.md", may1(12, 5))}));
}

TEST_F(ReconcilePlannerTest, RowWithoutFileIsDeletedAtItsStoredPathAtThePlanningTime) {
  // Moves the clock from 13:00 to 13:07, so the deletion's date can be told from both the row's
  // 9:00 and the starting time.
  clock.advance(std::chrono::minutes(7));
  const Plan result = plan({{"v:2", "/n/b.md", may1(9, 0)}},
                           {{"v:1", "/n/a.md", may1(9, 0)}, {"v:2", "/n/b.md", may1(9, 0)}});
  EXPECT_EQ(result.deleted, (std::vector<Change>{planned(Kind::deleted, "v:1", "/n/a.md", may1(13, 7))}));
  EXPECT_TRUE(result.added.empty() && result.modified.empty() && result.renamed.empty());
}

TEST_F(ReconcilePlannerTest, FileUnderAnotherNameIsARenameAndAlsoModifiedWhenNewer) {
  // Linux names differ by case: a change of letter case alone is a rename.
  const Plan sameDate = plan({{"v:1", "/n/note.md", may1(12, 0)}}, {{"v:1", "/n/Note.md", may1(12, 0)}});
  // Paths are compared with their letter case, so "Note.md" and "note.md" differ although the id
  // and the date agree.
  EXPECT_EQ(sameDate.renamed, (std::vector<Change>{renamed("v:1", "/n/Note.md", "/n/note.md", may1(12, 0))}));
  EXPECT_TRUE(sameDate.modified.empty() && sameDate.added.empty() && sameDate.deleted.empty());

  const Plan newer = plan({{"v:1", "/n/sub/note.md", may1(12, 5)}}, {{"v:1", "/n/Note.md", may1(12, 0)}});
  // The rename carries the file's date, 12:05, and not the row's 12:00.
  EXPECT_EQ(newer.renamed,
            (std::vector<Change>{renamed("v:1", "/n/Note.md", "/n/sub/note.md", may1(12, 5))}));
  // The same file appears in both lists, and the modification names the new path.
  EXPECT_EQ(newer.modified,
            (std::vector<Change>{planned(Kind::modified, "v:1", "/n/sub/note.md", may1(12, 5))}));
}

TEST_F(ReconcilePlannerTest, ListsAreOrderedByCaseKeptPathKeyThenTimestampThenStableId) {
  // Among the files with the key "/n/a.md", v:2 and v:3 share 10:01 and go by id, then come v:4 at
  // 10:02 and v:0 at 10:03. By its raw text "/n/./a.md" would come before "/n/a.md", since "."
  // sorts before "a"; by key it takes its place by date.
  const Plan result = plan(
      {
          {"v:5", "/n/b.md", may1(10, 0)},
          {"v:4", "/n/a.md", may1(10, 2)},
          {"v:3", "/n/a.md", may1(10, 1)},
          {"v:2", "/n/a.md", may1(10, 1)},
          {"v:1", "/n/B.md", may1(10, 9)},
          {"v:0", "/n/./a.md", may1(10, 3)},
      },
      {});
  std::vector<std::string> order;
  for (const Change& change : result.added) order.push_back(change.stableId);
  // "/n/B.md" sorts before "/n/a.md" although it is the latest: keys keep letter case.
  EXPECT_EQ(order, (std::vector<std::string>{"v:1", "v:2", "v:3", "v:4", "v:0", "v:5"}));
}

TEST(ReconcilePlannerKind, RawValuesRoundTripAndOthersGiveNoKind) {
  for (const Kind kind : {Kind::added, Kind::modified, Kind::deleted, Kind::renamed}) {
    EXPECT_EQ(plannedChangeKindFromString(toString(kind)), kind);
  }
  EXPECT_EQ(toString(Kind::renamed), "renamed");
  // The match is exact: neither letter case nor a trailing space is forgiven.
  for (const std::string raw : {"", "Added", "moved", "deleted "}) {
    EXPECT_EQ(plannedChangeKindFromString(raw), std::nullopt) << raw;
  }
}

class CoordinatorReconcilePlannerTest : public testing_support::CoordinatorWorld {};

TEST_F(CoordinatorReconcilePlannerTest, CoordinatorPlansOnItsOnePlannerWithItsClock) {
  // Set ahead of make(), so that it is in place when the coordinator is made.
  utilityExecutor = manual.executor();
  make(Mode::manual);
  // Advanced after the coordinator exists, so a time remembered from its construction would not
  // match the deletion's date below.
  clock.advance(std::chrono::seconds(90));

  std::vector<Plan> plans;
  bool samePlanner = false;
  bool finished = false;
  platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    ReconcilePlanner& planner = coordinator->reconcilePlanner();
    // Two calls have to return the same object, not just equal ones.
    samePlanner = &planner == &coordinator->reconcilePlanner();
    // Two sources' plans in flight at once on the one planner.
    auto first = platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
      // A row without a file, which gives one deletion; the other plan has a file without a row
      // and gives one addition. The call is named before it is awaited, as in the fixture above.
      auto planning = planner.buildPlan({}, {{"a:1", "/a/x.md", may1(9, 0)}}, {}, 1.0);
      plans.push_back(co_await std::move(planning));
    });
    auto planning = planner.buildPlan({{"b:1", "/b/y.md", may1(9, 0)}}, {}, {}, 1.0);
    plans.push_back(co_await std::move(planning));
    // Waits for the other coroutine too, so the finished flag means that both plans are in the
    // list.
    co_await first.completion();
    finished = true;
  });
  manual.runUntilIdle();
  // Stops the test here if either plan is still waiting, before the list is read.
  ASSERT_TRUE(finished);
  EXPECT_TRUE(samePlanner);
  ASSERT_EQ(plans.size(), 2u);
  std::size_t deletions = 0;
  std::size_t additions = 0;
  // The two plans may finish in either order, so the counts are summed over both and no position
  // is assumed.
  for (const Plan& p : plans) {
    for (const Change& change : p.deleted) {
      ++deletions;
      // The clock has not moved since planning, so its present time is still the time of the
      // deletion.
      EXPECT_EQ(change.timestamp, clock.wallNow());
    }
    additions += p.added.size();
  }
  EXPECT_EQ(deletions, 1u);
  EXPECT_EQ(additions, 1u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
