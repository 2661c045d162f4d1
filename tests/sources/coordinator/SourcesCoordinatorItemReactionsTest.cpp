// The coordinator's reactions to title, tag and processing notices, to ended index sessions and
// landed items, to the answers to online cost warnings and to the items on screen; real database,
// manual clock, recording AI services, meter and pipeline.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/Item.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using Mode = SourcesCoordinator::StartupMode;
using SourceAction = CostWarningPresenting::SourceAction;

// Works on three rows of one bookmarked folder. Tests tell items apart by their ids 1 to 3 and set
// up further rows themselves; the recorders start empty, so whatever they hold at the end came
// from the test body.
class ItemReactions : public testing_support::CoordinatorWatcherWorld {
 protected:
  // The three rows differ in where a path can come from. Item 1 has no metadata, so its display
  // name one.md stands in; item 2 has a filepath padded with blanks; item 3 has neither name nor
  // metadata and so yields no path. Later expectations depend on exactly these differences and on
  // the count of three.
  void SetUp() override {
    sourceNamespace = addBookmarkedFolder("Notes");
    db.onWriteQueue([&] {
      db->executeSQLThrowing(
          "INSERT INTO items(id, source_id, item_id, display_name, title, content, metadata_json) VALUES"
          "  (1, 1, 'a', 'one.md', 'One', 'text', NULL),"
          "  (2, 1, 'b', 'two.md', 'Two', 'text', '{\"filepath\":\"  /notes/two.md \"}'),"
          "  (3, 1, 'c', '', 'Three', 'text', NULL);",
          "test.setup");
    });
    makeCoordinator(Mode::automatic);
    clock.advance(1s);  // past the start-up title task
    // Clearing comes after the clock step, because start-up work may itself record sweeps and AI
    // calls that would upset the exact comparisons in the tests.
    sweeps.clear();
    ai.calls.clear();
  }

  // The payload is wrapped as json itself, since std::any gives a value back only under the exact
  // type it was stored with, and the observers in these tests ask for json.
  void notify(std::string_view name, json userInfo) {
    post(name, std::any(std::move(userInfo)));
  }
  // Opt-in: a test that wants the title notices calls this before the step that posts them.
  void recordTitleNotices() {
    titleObservation = center.addObserver(std::string(quorvelDidUpdateModelTitle),
                                          [this](const platform::Notification& n) {
                                            if (const json* info = n.payloadAs<json>()) titleNotices.push_back(*info);
                                          });
  }
  void setStoredTitle(std::int64_t id, const std::string& title) {
    db.onWriteQueue([&] { db->knowledge().setModelTitle(id, title, clock.wallNow()); });
  }
  std::optional<std::string> storedTitle(std::int64_t id) {
    return db.onReadQueue([&] { return db->knowledge().getModelTitle(id); });
  }
  // The SQL is put together by plain concatenation, so neither the display name nor any metadata
  // text may hold a single quote. The row belongs to source 1 and gets item_id 'v' plus the id,
  // which keeps it apart from the set-up's 'a', 'b' and 'c'.
  std::int64_t addItem(std::int64_t id, const json& metadata, const std::string& displayName = "video") {
    db.onWriteQueue([&] {
      db->executeSQLThrowing("INSERT INTO items(id, source_id, item_id, display_name, title, content, metadata_json) "
                             "VALUES (" + std::to_string(id) + ", 1, 'v" + std::to_string(id) + "', '" + displayName +
                                 "', 't', 'text', '" + metadata.dump() + "');",
                             "test.setup");
    });
    return id;
  }

  // A message from "Jane Doe" with the subject "Subject" in an inactive Mail source: no watcher
  // runs for it, and its titles need no run token.
  std::int64_t addMailMessage(const std::string& name) {
    // The source row is made with the first message and shared by later ones, so a test can add
    // several messages without adding the same source twice.
    if (mailSourceId == 0) mailSourceId = addRow("mail", "mail:work", /*active=*/false).sourceId;
    Item message;
    message.sourceId = mailSourceId;
    message.itemId = "mail:" + name + "@x.org";
    message.displayName = name + ".emlx";
    message.title = "Subject";
    message.metadata = json{{"from", "\"Jane Doe\" <jane@x.org>"},
                            {"subject", "Subject"},
                            {"filepath", "/mail/" + name + ".emlx"}};
    return *db.onWriteQueue([&] { return db->items().upsertItem(message).rowId(); });
  }

  std::string sourceNamespace;
  // Zero means that no Mail source has been added yet.
  std::int64_t mailSourceId = 0;
  std::vector<json> titleNotices;
  // Declared after titleNotices, so it is destroyed first, while the vector that its callback
  // fills still exists.
  platform::NotificationCenter::Observation titleObservation;
};

// ---- Title and tag bookkeeping ----------------------------------------------------------------------

TEST_F(ItemReactions, TitleNoticeAdvancesRegenerationAndTheAutoTitleBatch) {
  onMain([&] {
    // One of four titles is already done and ids 1 and 7 are still awaited. After the notice for
    // id 1, two of four are done, which gives the progress 0.5 and leaves 7.
    coordinator->setTitleRegeneration({true, 0, "Regenerating", 4, 1, {1, 7}});
    SourcesCoordinator::SweepBookkeepingState sweep;
    sweep.pendingAutoTitleIds = {1, 2};
    sweep.autoTitlesBatchTotal = 2;
    coordinator->setSweepBookkeeping(sweep);
  });
  // An id in both sets advances both counts.
  notify(quorvelDidUpdateModelTitle, {{"itemId", 1}});
  EXPECT_EQ(coordinator->titleRegeneration(), (SourcesCoordinator::TitleRegenerationState{true, 0.5, "Regenerating", 4, 2, {7}}));
  EXPECT_EQ(coordinator->sweepBookkeeping().pendingAutoTitleIds, (std::set<std::int64_t>{2}));
  EXPECT_EQ(coordinator->sweepBookkeeping().autoTitlesBatchDone, 1);

  // Found by its path; the last pending id completes the batch.
  notify(quorvelDidUpdateModelTitle, {{"filepath", "  /notes/two.md "}});
  EXPECT_TRUE(coordinator->sweepBookkeeping().pendingAutoTitleIds.empty());
  EXPECT_EQ(coordinator->sweepBookkeeping().autoTitlesBatchDone, 2);

  // Unknown paths and ids of no set change nothing.
  notify(quorvelDidUpdateModelTitle, {{"filepath", "missing.md"}});
  // The id is text here, not an integer, and the count of finished titles stays at 2.
  notify(quorvelDidUpdateModelTitle, {{"itemId", "1"}});
  EXPECT_EQ(coordinator->titleRegeneration().done, 2);
}

TEST_F(ItemReactions, RegenerationWithoutATotalEndsAtTheFirstMatchingTitle) {
  // With a total of 0 there is no share to work out, so the first awaited title closes the run:
  // inactive, progress 1.0, one done.
  onMain([&] { coordinator->setTitleRegeneration({true, 0, "Regenerating", 0, 0, {3}}); });
  notify(quorvelDidUpdateModelTitle, {{"itemId", 3}});
  EXPECT_EQ(coordinator->titleRegeneration(), (SourcesCoordinator::TitleRegenerationState{false, 1.0, "Done", 0, 1, {}}));
}

TEST_F(ItemReactions, TagsNoticeMovesTheNamespacesPipelineSweepOn) {
  onMain([&] {
    SourcesCoordinator::SweepBookkeepingState sweep;
    // Id 1 is pending under /b alone, so its notice must leave /a untouched. Two of the five ids
    // then remain, hence 3 done of 5.
    sweep.aiPipelinePending = {{"/a", {10}}, {"/b", {1, 2, 3}}};
    sweep.aiPipelineTotal = {{"/a", 1}, {"/b", 5}};
    sweep.aiPipelineActive = {{"/a", true}, {"/b", true}};
    sweep.aiPipelinePaused = {{"/a", true}, {"/b", false}};
    coordinator->setSweepBookkeeping(sweep);
  });
  notify(quorvelNoteTagsUpdated, {{"itemId", 1}});
  const auto& sweep = coordinator->sweepBookkeeping();
  EXPECT_EQ(sweep.autoTitlesBatchDone, 3);
  EXPECT_EQ(sweep.autoTitlesBatchTotal, 5);
  EXPECT_TRUE(sweep.aiPipelineActive.at("/b"));

  // The namespace's last id ends its sweep: neither active nor paused.
  db.onWriteQueue([&] { db->executeSQLThrowing("UPDATE items SET id = 10 WHERE id = 3;", "test.setup"); });
  notify(quorvelNoteTagsUpdated, {{"itemId", 10}});
  // The batch counters now show /a, the namespace touched last: 1 done of 1, in place of /b's 3 of
  // 5.
  EXPECT_EQ(coordinator->sweepBookkeeping().autoTitlesBatchDone, 1);
  EXPECT_EQ(coordinator->sweepBookkeeping().autoTitlesBatchTotal, 1);
  EXPECT_FALSE(coordinator->sweepBookkeeping().aiPipelineActive.at("/a"));
  EXPECT_FALSE(coordinator->sweepBookkeeping().aiPipelinePaused.at("/a"));
}

// ---- Processed items --------------------------------------------------------------------------------

TEST_F(ItemReactions, AProcessedYouTubePageGetsItsTitleAtOnce) {
  recordTitleNotices();
  addItem(20, {{"isYouTubeVideo", true}, {"title", "  A Talk \n"}}, "talk.html");
  // Delivered on the posting thread, here the test's own; nothing runs before the main queue does.
  center.post(quorvelItemProcessingComplete, std::any(json{{"itemId", 20}}));
  EXPECT_FALSE(storedTitle(20).has_value());
  // Only draining the queue lets the posted work run, which is why the title is absent just before
  // this and present after it.
  manual.runUntilIdle();
  EXPECT_EQ(storedTitle(20), std::optional<std::string>("A Talk"));
  // The title is stored and announced without its outer blanks and line break. The metadata has no
  // filepath, so the notice gives the display name instead.
  EXPECT_EQ(titleNotices, (std::vector<json>{{{"itemId", 20}, {"filepath", "talk.html"}, {"title", "A Talk"}}}));

  // Not a Mail item: its window passes without another title or notice.
  clock.advance(100ms);
  EXPECT_EQ(storedTitle(20), std::optional<std::string>("A Talk"));
  EXPECT_EQ(titleNotices.size(), 1U);
}

TEST_F(ItemReactions, AProcessedMailItemGetsItsSenderTitleAWindowLaterWithOneNoticeOnTheMainQueue) {
  const std::int64_t id = addMailMessage("1");
  const std::int64_t namedByText = addMailMessage("2");
  std::vector<json> notices;
  std::vector<bool> postedOnMain;
  // Its own observer is used rather than the fixture's, because it must also note whether each
  // notice was delivered on the main queue.
  const platform::NotificationCenter::Observation observation =
      center.addObserver(std::string(quorvelDidUpdateModelTitle), [&](const platform::Notification& n) {
        if (const json* info = n.payloadAs<json>()) notices.push_back(*info);
        postedOnMain.push_back(main.isCurrent());
      });

  // An id that is not an integer starts nothing; the same item twice in a window is handled once.
  notify(quorvelItemProcessingComplete, {{"itemId", std::to_string(namedByText)}});
  notify(quorvelItemProcessingComplete, {{"itemId", id}, {"processingGeneration", 3}});
  clock.advance(50ms);
  // The window runs from the first notice and is not extended by this one: 50 + 49 ms is 99 ms and
  // nothing has happened, and 1 ms later the title is there. Had the window restarted, the title
  // would have come at 150 ms.
  notify(quorvelItemProcessingComplete, {{"itemId", id}, {"processingGeneration", 4}});
  clock.advance(49ms);
  EXPECT_FALSE(storedTitle(id).has_value());
  clock.advance(1ms);
  // The sender part is the display name from the From header, without its quotes and address,
  // joined to the subject.
  EXPECT_EQ(storedTitle(id), std::optional<std::string>("Jane Doe - Subject"));
  EXPECT_EQ(
      notices,
      (std::vector<json>{{{"itemId", id}, {"filepath", "/mail/1.emlx"}, {"title", "Jane Doe - Subject"}}}));
  EXPECT_EQ(postedOnMain, (std::vector<bool>{true}));
  EXPECT_FALSE(storedTitle(namedByText).has_value());

  // Processed again with its title in place: nothing is written or announced.
  notify(quorvelItemProcessingComplete, {{"itemId", id}});
  clock.advance(1s);
  EXPECT_EQ(notices.size(), 1U);
}

TEST_F(ItemReactions, YouTubeOverrideWritesOnlyANewTitleAndKeepsTheMetadataPath) {
  recordTitleNotices();
  addItem(21, {{"isYouTubeVideo", true}, {"title", "Same"}}, "same.html");
  // The stored title differs from the page's only by outer blanks. That counts as the same title,
  // so the stored text stays as it is, byte for byte.
  setStoredTitle(21, "  Same\n");
  run(coordinator->overrideYouTubeTitleIfNeeded(21));
  EXPECT_EQ(storedTitle(21), std::optional<std::string>("  Same\n"));

  addItem(22, {{"isYouTubeVideo", true}, {"title", "New"}, {"filepath", " /v/22 "}});
  setStoredTitle(22, "Old");
  run(coordinator->overrideYouTubeTitleIfNeeded(22));
  EXPECT_EQ(storedTitle(22), std::optional<std::string>("New"));

  // Not YouTube, or no title: nothing.
  addItem(23, {{"title", "Page"}});
  addItem(24, {{"isYouTubeVideo", true}, {"title", "  "}});
  run(coordinator->overrideYouTubeTitleIfNeeded(23));
  run(coordinator->overrideYouTubeTitleIfNeeded(24));
  // No row has the id 999; the call must simply end.
  run(coordinator->overrideYouTubeTitleIfNeeded(999));
  EXPECT_FALSE(storedTitle(23).has_value());
  // Lets any queued notice arrive before the comparison, so a wrong one for items 21, 23, 24 or
  // 999 would show up beside the one for item 22.
  manual.runUntilIdle();
  // The path is reported as the metadata holds it, blanks included, unlike the title, which is
  // trimmed.
  EXPECT_EQ(titleNotices, (std::vector<json>{{{"itemId", 22}, {"filepath", " /v/22 "}, {"title", "New"}}}));
}

TEST_F(ItemReactions, AMailItemStillInItsWindowWhenTheCoordinatorGoesGetsNoTitle) {
  recordTitleNotices();
  const std::int64_t id = addMailMessage("1");
  notify(quorvelItemProcessingComplete, {{"itemId", id}});
  clock.advance(50ms);
  // The coordinator goes 50 ms into the 100 ms window; the clock then passes well beyond its end
  // to show that no pending timer still writes.
  releaseCoordinator();
  clock.advance(1s);
  EXPECT_FALSE(storedTitle(id).has_value());
  EXPECT_TRUE(titleNotices.empty());
}

// ---- Index sessions and landed items ----------------------------------------------------------------

TEST_F(ItemReactions, IndexingEndedSweepsTellsTheOrchestratorAndKicksBackgroundWorkOnlyWhenOnline) {
  activate({"/a", "/b"});
  post(quorvelIndexingEnded);
  EXPECT_EQ(sweeps, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(ai.calls, (std::vector<std::string>{"onIndexingEnded"}));

  ai.calls.clear();
  // Remote summaries count as online; with them, and automatic AI not switched off, the end of
  // indexing also calls for background progress.
  ai.summariesRemote = true;
  post(quorvelIndexingEnded);
  EXPECT_EQ(ai.calls, (std::vector<std::string>{"onIndexingEnded", "ensureBackgroundProgress"}));

  ai.calls.clear();
  // Remote summaries are still on here, so the missing second call is due to this setting alone.
  db.defaults().setBool("autoAIEnabled", false);
  post(quorvelIndexingEnded);
  EXPECT_EQ(ai.calls, (std::vector<std::string>{"onIndexingEnded"}));
}

TEST_F(ItemReactions, NoContentFinalisationPrunesTheCompletedIdsFromTheSweepBookkeeping) {
  // Items 1 and 3 get the state that the pruning looks for. Item 2 keeps its own, so it must
  // survive in the pending titles.
  db.onWriteQueue([&] { db->executeSQLThrowing("UPDATE items SET processing_state = 8 WHERE id IN (1, 3);", "t"); });
  SourcesCoordinator::SweepBookkeepingState sweep;
  sweep.pendingAutoTitleIds = {1, 2};
  sweep.autoTitlesBatchTotal = 2;
  sweep.aiPipelinePending = {{"/a", {3}}};
  sweep.aiPipelineTotal = {{"/a", 4}};
  sweep.aiPipelineActive = {{"/a", true}};
  onMain([&] { coordinator->setSweepBookkeeping(sweep); });
  // The first event differs from the second in its reason alone, so the unchanged bookkeeping can
  // be put down to that.
  ItemsMutatedEvent event{sourceNamespace, "S", std::nullopt, std::nullopt, ItemsMutationReason::delta, 1, false};
  post(quorvelItemsMutated, std::any(event.userInfo()));
  EXPECT_EQ(coordinator->sweepBookkeeping(), sweep) << "only a no-content finalisation prunes";

  event.reason = ItemsMutationReason::noContentFinalized;
  post(quorvelItemsMutated, std::any(event.userInfo()));
  const SourcesCoordinator::SweepBookkeepingState& pruned = coordinator->sweepBookkeeping();
  // Comparing with the static function checks which ids were picked from the database; the lines
  // after it pin down the outcome itself: id 2 still pending, and /a without pending ids and so no
  // longer active.
  EXPECT_EQ(pruned, SourcesCoordinator::pruneSweepBookkeeping(sweep, {1, 3}));
  EXPECT_EQ(pruned.pendingAutoTitleIds, (std::set<std::int64_t>{2}));
  EXPECT_TRUE(pruned.aiPipelinePending.at("/a").empty());
  EXPECT_FALSE(pruned.aiPipelineActive.at("/a"));
}

// The set's threshold of 3 equals the number of rows from the base set-up, so a single landed item
// event is already at the limit.
class ThresholdWarning : public ItemReactions {
 protected:
  void SetUp() override {
    ItemReactions::SetUp();
    // The mode is stored under the lower-case set id, while the events name the set as " S ": the
    // id is trimmed and lowered for this key, but the mark for a shown warning keeps the capital
    // S.
    db.defaults().setString("set.s.aiOperationalMode", "mixed");
    db.defaults().setInteger("aiModeRecommendation.mixedModeItemThreshold", 3);
  }
  // Posts one mutation event for the fixture's source. The defaults describe an event that does
  // lead to a warning, so each test changes just the part it is about.
  void land(ItemsMutationReason reason = ItemsMutationReason::delta, std::int64_t changed = 1,
            const std::string& setId = " S ") {
    const ItemsMutatedEvent event{sourceNamespace, setId, std::nullopt, std::nullopt, reason, changed, false};
    post(quorvelItemsMutated, std::any(event.userInfo()));
  }
  std::int64_t warnings() {
    return std::count_if(ai.calls.begin(), ai.calls.end(),
                         [](const std::string& call) { return call.starts_with("thresholdWarning"); });
  }
};

TEST_F(ThresholdWarning, AMixedSetAtTheThresholdIsWarnedOnceAndTheMarkIsStored) {
  // These three must come before the event that warns, because the stored mark would otherwise
  // hide a wrong warning. They fail in turn on the reason, on the change count of zero and on a
  // set without the mixed mode.
  land(ItemsMutationReason::manual);
  land(ItemsMutationReason::delta, 0);
  land(ItemsMutationReason::delta, 1, "Other");
  EXPECT_EQ(warnings(), 0);

  land();
  EXPECT_EQ(ai.calls.back(), "thresholdWarning 3 3");
  EXPECT_TRUE(db.defaults().boolean("aiModeRecommendation.mixedModeThresholdWarningShown.S.3"));
  // Another reason that would count as landing, held back by the mark.
  land(ItemsMutationReason::reconcile);
  EXPECT_EQ(warnings(), 1);
}

TEST_F(ThresholdWarning, BelowTheThresholdOrOnlineOrAThresholdBelowOneMeansNoWarning) {
  db.defaults().setString("set.s.aiOperationalMode", "online");
  land();
  db.defaults().setString("set.s.aiOperationalMode", "mixed");
  // Three items against a threshold of 4: one short.
  db.defaults().setInteger("aiModeRecommendation.mixedModeItemThreshold", 4);
  land(ItemsMutationReason::import);
  // A stored value below one does not mean "warn at once": the default of 1000 applies instead,
  // and three items are far below it.
  for (const std::int64_t stored : {0, -5}) {
    db.defaults().setInteger("aiModeRecommendation.mixedModeItemThreshold", stored);
    land(ItemsMutationReason::safetySync);
  }
  EXPECT_EQ(warnings(), 0);
}

TEST_F(ThresholdWarning, ThousandItemsReachTheDefaultThreshold) {
  db.defaults().setInteger("aiModeRecommendation.mixedModeItemThreshold", 0);
  // Ids 100 to 1096 make 997 rows, which with the three from the set-up come to exactly 1000.
  // Starting at 100 keeps clear of the ids already taken.
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "WITH RECURSIVE n(x) AS (SELECT 100 UNION ALL SELECT x + 1 FROM n WHERE x < 1096) "
        "INSERT INTO items(id, source_id, item_id, display_name, title, content) "
        "SELECT x, 1, 'i' || x, 'd' || x, 't', 'c' FROM n;",
        "test.setup");
  });
  land();
  EXPECT_EQ(ai.calls.back(), "thresholdWarning 1000 1000");
  EXPECT_TRUE(db.defaults().boolean("aiModeRecommendation.mixedModeThresholdWarningShown.S.1000"));
}

// ---- Online cost warnings ---------------------------------------------------------------------------

class CostWarningAnswers : public ItemReactions {
 protected:
  void SetUp() override {
    ItemReactions::SetUp();
    identity = *db.onReadQueue([&] { return db->sources().getSourceLifecycleIdentity(sourceNamespace); });
    // The generation given out at registration is what a warning must carry to count as current,
    // so the tests build on this value instead of a fixed number.
    generation = registry.registerIdentity(identity)->pipeline.sourceGeneration;
  }
  // Describes a warning that matches the fixture's source in id, set and namespace. Without a
  // generation, that one check has nothing to compare and the others still apply.
  OnlineSourceCostWarningPending warning(std::optional<std::uint64_t> withGeneration) const {
    return {identity.sourceId, withGeneration, "S", sourceNamespace};
  }
  bool rowActive() {
    return db.onReadQueue([&] { return db->sources().getSourceInfo(identity.sourceId)->isActive; });
  }

  SourceIdentity identity;
  std::uint64_t generation = 0;
};

TEST_F(CostWarningAnswers, AbortOfACurrentWarningStopsTheSource) {
  // The source has to be on first, so that the inactive row afterwards is the work of the abort.
  activate({sourceNamespace});
  run(coordinator->handleCostWarningAction(SourceAction::abortProcessing(warning(generation))));
  EXPECT_EQ(meter.calls, (std::vector<std::string>{"abort " + std::to_string(identity.sourceId)}));
  EXPECT_FALSE(rowActive());
}

TEST_F(CostWarningAnswers, ContinueWithoutAGenerationReleasesTheSourceKeepsItOnAndKicks) {
  pipeline.calls.clear();
  run(coordinator->handleCostWarningAction(SourceAction::continueProcessing(warning(std::nullopt))));
  EXPECT_EQ(meter.calls, (std::vector<std::string>{"continue " + std::to_string(identity.sourceId)}));
  EXPECT_TRUE(rowActive());
  // Stops the test here when nothing was recorded, since back() on an empty vector is undefined.
  ASSERT_FALSE(pipeline.calls.empty());
  EXPECT_EQ(pipeline.calls.back(), "kick");
}

TEST_F(CostWarningAnswers, AStaleWarningOnlyClearsTheMetersState) {
  captureOutput();
  // Each of the four warnings is wrong in a single field, so each check is shown to be enough by
  // itself to make the answer stale.
  OnlineSourceCostWarningPending otherGeneration = warning(generation + 1);
  OnlineSourceCostWarningPending otherSet = warning(generation);
  otherSet.setId = "T";
  OnlineSourceCostWarningPending otherNamespace = warning(generation);
  otherNamespace.sourceNamespace = "/elsewhere";
  OnlineSourceCostWarningPending deleted = warning(generation);
  deleted.sourceId = 999;
  run(coordinator->handleCostWarningAction(SourceAction::continueProcessing(otherGeneration)));
  run(coordinator->handleCostWarningAction(SourceAction::abortProcessing(otherSet)));
  run(coordinator->handleCostWarningAction(SourceAction::continueProcessing(otherNamespace)));
  run(coordinator->handleCostWarningAction(SourceAction::continueProcessing(deleted)));

  const std::string id = std::to_string(identity.sourceId);
  EXPECT_EQ(meter.calls, (std::vector<std::string>{"clear " + id, "clear " + id, "clear " + id, "clear 999"}));
  // One of the stale answers was an abort; the source must still be on.
  EXPECT_TRUE(rowActive());
  const std::vector<std::string> lines = output();
  // The two are the wrong generation and the wrong namespace. The wrong set was answered with
  // Abort, and the deleted source is logged under its own id, 999.
  EXPECT_EQ(count(lines, info("sources", "Ignored stale cost-warning Continue sourceId=" + id)), 2);
  EXPECT_EQ(count(lines, info("sources", "Ignored stale cost-warning Abort sourceId=" + id)), 1);
  EXPECT_EQ(count(lines, info("sources", "Ignored stale cost-warning Continue sourceId=999")), 1);
}

// ---- Items on screen --------------------------------------------------------------------------------

TEST_F(ItemReactions, VisibleTitlesClearTheRetryTimesAndMoveTheItemsPathsForward) {
  // Every stage of item 1 is held back until an hour from now, so the times are still in force
  // when the notice arrives and cannot merely have run out.
  db.onWriteQueue([&] {
    for (const PipelineStage stage : kPipelineStages) {
      db->processing().setRetryNotBefore(1, stage, clock.wallNow() + 1h);
    }
  });
  pipeline.calls.clear();
  notify("quorvelEnqueueVisibleTitles", {{"itemIds", {1, 2, 99}}});
  const auto info = db.onReadQueue([&] { return db->processing().pipelineControlInfo(1); });
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->embeddingRetryNotBefore || info->summaryRetryNotBefore || info->titleRetryNotBefore ||
               info->tagsRetryNotBefore);
  // Id 99 has no row and drops out. Item 2 is given by its trimmed filepath and item 1 by its
  // display name, in sorted order, not in the order of the ids.
  EXPECT_EQ(ai.calls, (std::vector<std::string>{"updateVisibleItems /notes/two.md one.md"}));
  EXPECT_EQ(pipeline.calls, (std::vector<std::string>{"promoteVisible /notes/two.md one.md"}));
}

TEST_F(ItemReactions, VisibleTitlesTakeNoteIdsAndPassAnEmptySetWhenNoItemHasAPath) {
  pipeline.calls.clear();
  // The text under itemIds is not a list, so noteIds is read. Item 3 has no path and 98 has no
  // row, yet both services are still called, with nothing in the set.
  notify("quorvelEnqueueVisibleTitles", {{"itemIds", "1"}, {"noteIds", {3, 98}}});
  EXPECT_EQ(ai.calls, (std::vector<std::string>{"updateVisibleItems"}));
  EXPECT_EQ(pipeline.calls, (std::vector<std::string>{"promoteVisible"}));

  // No ids at all: nothing.
  notify("quorvelEnqueueVisibleTitles", {{"itemIds", json::array()}});
  // One entry that is not an integer spoils the whole list: id 1 alone would have led to a call.
  notify("quorvelEnqueueVisibleTitles", {{"noteIds", {1, "2"}}});
  EXPECT_EQ(ai.calls.size(), 1U);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
