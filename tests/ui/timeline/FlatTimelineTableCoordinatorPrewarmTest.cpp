// Render data made ahead of display: the window around the visible rows, which rows are sent, the
// prewarmer's citation and relevance rules, and which results reach the caches.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/settings/PerformanceFeatureFlags.h"
#include "ui/timeline/TimelineCachePrewarmer.h"
#include "ui/timeline/TimelineCoordinatorTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing_support;
using Coordinator = FlatTimelineTableCoordinator;
using Prewarmer = TimelineCachePrewarmer;

// Item n sits at row n - 1, since there are no headers, so row 85 is item 86. The uuid, colour and
// tags give the render data enough content for comparisons to mean something.
FlatTimelineSnapshot items(std::int64_t count) {
  std::vector<Row> rows;
  for (std::int64_t id = 1; id <= count; ++id) {
    Row row = itemRow(id);
    auto& item = std::get<FlatTimelineSnapshot::ItemRow>(row.value);
    item.stableUUID = "uuid-" + std::to_string(id);
    item.iconColor = {0.25, 0.5, 0.75, 1};
    item.tags = {{"mine", true, std::nullopt}, {"ai", false, 0.8}};
    item.hasLLMTags = true;
    rows.push_back(std::move(row));
  }
  return snapshotOf(std::move(rows));
}

class FlatTimelineTableCoordinatorPrewarmTest : public testing::Test, public TimelineCoordinatorWorld {
 protected:
  // 1,000 item rows of 20 points, 10 of them visible; shown shallow, without render data.
  FlatTimelineTableCoordinatorPrewarmTest() {
    // Ten rows of 20 points fill this height. The window sizes expected below all follow from
    // these ten.
    table.viewportHeight = 200;
    install();
    diff(items(1000));
    defaults.setBool(PerformanceFeatureFlags::kTimelinePrewarmKey, true);
  }

  void schedule() {
    onMain([&] { coordinator->schedulePrewarmIfNeeded(peer().snapshotGeneration()); });
  }
  // The rows that have render data.
  std::vector<std::int64_t> renderedRows() {
    // An entry in the render cache is empty until the row's data is made, either ahead by a
    // prewarm run or on demand, so this lists rows from both sources.
    std::vector<std::int64_t> rows;
    const auto& cache = peer().itemRenderCache();
    for (std::size_t row = 0; row < cache.size(); ++row) {
      if (cache[row]) rows.push_back(static_cast<std::int64_t>(row));
    }
    return rows;
  }
  static std::vector<std::int64_t> rowsFrom(std::int64_t first, std::int64_t end) {
    std::vector<std::int64_t> rows;
    for (std::int64_t row = first; row < end; ++row) rows.push_back(row);
    return rows;
  }
};

TEST_F(FlatTimelineTableCoordinatorPrewarmTest, TheWindowReachesTwoVisibleHeightsEachWay) {
  ASSERT_TRUE(renderedRows().empty());
  // Rows 100 to 109 are visible. Two heights are 20 rows, so the window runs from 80 up to, but
  // not including, 130, which is 50 rows.
  table.scrollTo(100 * 20);
  schedule();
  manual.runUntilIdle();
  EXPECT_EQ(renderedRows(), rowsFrom(80, 130));
  EXPECT_EQ(signpostEvents("SchedulePrewarm"), std::vector<std::string>{"50 rows"});

  // The filled data is what the on-demand build makes.
  const std::optional<Coordinator::ItemRenderData> prewarmed = peer().itemRenderCache()[85];
  // Clearing the entry first forces ensureItemCaches to build the data afresh; otherwise it could
  // simply return the prewarmed entry and the comparison would prove nothing.
  peer().clearItemRenderData(85);
  std::optional<Coordinator::ItemCaches> onDemand;
  onMain([&] { onDemand = coordinator->ensureItemCaches(85); });
  ASSERT_TRUE(onDemand);
  EXPECT_EQ(prewarmed, onDemand->render);

  table.scrollTo(5 * 20);
  schedule();
  manual.runUntilIdle();
  EXPECT_EQ(renderedRows().front(), 0) << "from row 5, the window starts at 0";
  table.scrollTo(1000 * 20);
  schedule();
  manual.runUntilIdle();
  EXPECT_EQ(renderedRows().back(), 999) << "and stops at the last row";
}

TEST_F(FlatTimelineTableCoordinatorPrewarmTest, AnEmptyVisibleRangeStillPreparesTwoRowsEachWay) {
  // No visible rows, the range starting at row 0: rows 0 - 2 to 0 + 2, clamped to the rows.
  table.viewportHeight = 0;
  schedule();
  manual.runUntilIdle();
  EXPECT_EQ(renderedRows(), rowsFrom(0, 3));
}

TEST_F(FlatTimelineTableCoordinatorPrewarmTest, RenderedRowsHeadersAndRowsPastTheEndAreNotSent) {
  onMain(
      [&] { coordinator->applySnapshotImmediate(dayOfItems("2025-03-14", rangeOfIds(1, 6)), std::nullopt); });
  // Rows 0 and 1 are headers and rows 2 to 7 hold items 1 to 6. Row 3 gets its data here, so it is
  // left out of the inputs, and the end of 50 is cut to the eight rows there are.
  onMain([&] { coordinator->ensureItemCaches(3); });
  const std::vector<Prewarmer::ItemInput> inputs = coordinator->buildPrewarmInputs(0, 50);
  std::vector<std::int64_t> rows;
  for (const auto& input : inputs) rows.push_back(input.rowIndex);
  EXPECT_EQ(rows, (std::vector<std::int64_t>{2, 4, 5, 6, 7}));
  EXPECT_EQ(inputs[0].filepath, "notes/1.md");
  EXPECT_EQ(inputs[0].time, "09:00");
}

TEST_F(FlatTimelineTableCoordinatorPrewarmTest, NothingToSendLeavesTheRunningRunAlone) {
  table.scrollTo(100 * 20);
  schedule();
  ASSERT_TRUE(peer().hasPrewarmTask());
  table.scrollTo(0);
  // From the top, the window covers the 10 visible rows and 20 more below, so filling rows 0 to 29
  // leaves nothing to send. The second scheduling must then not cancel the run still waiting for
  // rows 80 to 129.
  for (std::int64_t row = 0; row < 30; ++row) onMain([&] { coordinator->ensureItemCaches(row); });
  schedule();
  EXPECT_EQ(signpostEvents("SchedulePrewarm").size(), 1u);
  manual.runUntilIdle();
  EXPECT_TRUE(peer().itemRenderCache()[80]) << "the first run was applied";
}

TEST_F(FlatTimelineTableCoordinatorPrewarmTest, SwitchingTheSettingOffCancelsTheRunAtTheNextScheduling) {
  table.scrollTo(100 * 20);
  schedule();
  defaults.setBool(PerformanceFeatureFlags::kTimelinePrewarmKey, false);
  // The setting is read when a run is scheduled, and this call finds it off and cancels the
  // waiting run instead of starting one.
  schedule();
  EXPECT_FALSE(peer().hasPrewarmTask());
  manual.runUntilIdle();
  EXPECT_TRUE(renderedRows().empty());
}

TEST_F(FlatTimelineTableCoordinatorPrewarmTest, AResultAfterANewDiffIsDroppedWhole) {
  // The result is computed directly, so the test decides when it arrives. It carries the
  // generation of the snapshot shown now, which the next diff makes outdated.
  const Prewarmer::Result result = Prewarmer::compute(
      peer().snapshotGeneration(), coordinator->buildPrewarmInputs(80, 130), false, {}, {});
  // With the setting off, the new diff starts no run of its own. Its rows are the same as before,
  // so only the generation can tell that the result is too old.
  defaults.setBool(PerformanceFeatureFlags::kTimelinePrewarmKey, false);
  onMain([&] { coordinator->applySnapshotImmediate(items(1000), std::nullopt); });
  const std::vector<std::int64_t> afterDiff = renderedRows();
  onMain([&] { coordinator->applyPrewarmResult(result); });
  EXPECT_EQ(renderedRows(), afterDiff);
}

TEST_F(FlatTimelineTableCoordinatorPrewarmTest, DataMadeOnDemandAndExistingMetaStay) {
  const std::vector<Prewarmer::ItemInput> inputs = coordinator->buildPrewarmInputs(10, 13);
  ASSERT_EQ(inputs.size(), 3u);
  Prewarmer::Result result = Prewarmer::compute(peer().snapshotGeneration(), inputs, false, {}, {});
  // The texts and scores are altered so that each value found in the caches later reveals whether
  // it came from the run or from the row.
  for (auto& output : result.outputs) {
    output.title = "prewarmed";
    output.filepath = "prewarmed.md";
    output.chatRelevanceScore = 0.25;
  }
  std::optional<Coordinator::ItemCaches> onDemand;
  // Three rows, three cases: row 10 already has render data and must keep it, row 11 has only
  // meta, and row 12 has lost its meta and needs it again.
  onMain([&] { onDemand = coordinator->ensureItemCaches(10); });
  const Coordinator::ItemMeta existing = *peer().itemMetaCache()[11];
  peer().clearItemMeta(12);
  onMain([&] { coordinator->applyPrewarmResult(result); });
  EXPECT_EQ(peer().itemRenderCache()[10], onDemand->render);
  // The run's marks land; the texts shown stay the row's own.
  EXPECT_EQ(peer().itemRenderCache()[11]->chatRelevanceScore, 0.25);
  EXPECT_EQ(peer().itemRenderCache()[11]->title, coordinator->snapshot().rows[11].item()->title);
  EXPECT_EQ(peer().itemMetaCache()[11], existing);
  // A missing meta is known again, and it is the row's.
  EXPECT_EQ(peer().itemMetaCache()[12],
            (Coordinator::ItemMeta{13, "notes/13.md", std::optional<std::string>("uuid-13")}));
}

TEST_F(FlatTimelineTableCoordinatorPrewarmTest, CitationNumbersOnlyInChatAndRelevanceFromTheShownScores) {
  std::vector<Prewarmer::ItemInput> inputs = coordinator->buildPrewarmInputs(0, 2);
  // Without an id there is nothing to look up in either map, so the input still gives an output,
  // in its place, but no number.
  inputs.push_back({});  // no item id
  const std::unordered_map<std::int64_t, std::int64_t> citations{{1, 3}, {2, 4}};
  const std::unordered_map<std::int64_t, double> relevance{{1, 0.9}};

  const Prewarmer::Result outsideChat = Prewarmer::compute(7, inputs, false, citations, relevance);
  EXPECT_EQ(outsideChat.generation, 7);
  ASSERT_EQ(outsideChat.outputs.size(), 3u);
  EXPECT_EQ(outsideChat.outputs[0].chatCitationNumber, std::nullopt);
  EXPECT_EQ(outsideChat.outputs[0].chatRelevanceScore, 0.9);
  // An output extends its input, so the comparison is made on the input part alone and shows that
  // compute passes it on unchanged.
  EXPECT_EQ(static_cast<const Prewarmer::ItemInput&>(outsideChat.outputs[1]), inputs[1]);

  const Prewarmer::Result inChat = Prewarmer::compute(7, inputs, true, citations, relevance);
  EXPECT_EQ(inChat.outputs[0].chatCitationNumber, 3);
  EXPECT_EQ(inChat.outputs[1].chatCitationNumber, 4);
  // Item 2 has a citation number but no score. A missing score stays absent and does not become 0,
  // which would read as a real relevance.
  EXPECT_EQ(inChat.outputs[1].chatRelevanceScore, std::nullopt);
  EXPECT_EQ(inChat.outputs[2].chatCitationNumber, std::nullopt);

  // The scores sent: a semantic search's, no other search's.
  Coordinator::SearchContext search;
  // The same scores are stored under both scopes, so the differing answers come from the scope
  // alone.
  search.query.scope = SearchScope::semantic;
  search.similarityScoresByItemId = relevance;
  peer().setSearchContext(search);
  EXPECT_EQ(coordinator->relevanceScoresSnapshot(), relevance);
  search.query.scope = SearchScope::titles;
  peer().setSearchContext(search);
  EXPECT_TRUE(coordinator->relevanceScoresSnapshot().empty());
}

TEST(TimelineCachePrewarmerTest, ColoursAndTagsTravelUnchanged) {
  const TimelineColor color{0.1, 0.2, 0.3, 0.4};
  // Colours and tags are turned into the prewarmer's own forms and back again. A field lost in
  // either direction, such as the missing value of the first tag, would make the round trip
  // unequal.
  EXPECT_EQ(Prewarmer::colorComponents(color).makeColor(), color);
  const std::vector<FlatTimelineSnapshot::TagInfo> tags{{"mine", true, std::nullopt}, {"ai", false, 0.8}};
  std::vector<FlatTimelineSnapshot::TagInfo> back;
  for (const Prewarmer::TagSeed& seed : Prewarmer::tagSeeds(tags)) back.push_back(seed.makeTagInfo());
  EXPECT_EQ(back, tags);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
