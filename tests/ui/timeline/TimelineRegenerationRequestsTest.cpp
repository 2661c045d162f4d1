// The timeline's regeneration requests on a real database file: which items are asked for (not the
// ones the pipeline holds, not the demo items, which the alert explains), the reprocessing reset
// with its notices and its front-of-queue request, and the summary commands of items, days and
// dayparts with the Summary-tab notice.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/FakeSourcesCoordinator.h"
#include "core/models/AIOperationalMode.h"
#include "core/time/DateStringCache.h"
#include "database/ItemNotifications.h"
#include "knowledge/SelectionModel.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "support/BrowserClipMoveWorld.h"
#include "support/PrintedLines.h"
#include "ui/timeline/TimelineItemAIFakes.h"
#include "ui/timeline/TimelineRegenerationRequests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::AnsweredAlerts;
using testing_support::BrowserClipMoveWorld;
using testing_support::FakeSourcesCoordinator;
using testing_support::RecordingOrchestrator;
using testing_support::RecordingPipeline;
using testing_support::StoredMoveClip;
using Source = ManualRegenerationSource;

// Built once and not deleted, so the returned reference holds for the whole process. Standard
// output is captured meanwhile to keep anything printed during construction out of the test's
// output. The days member calls this while the fixture is built, before a test body starts
// collecting printed lines.
const DateStringCache& utcCache() {
  static const DateStringCache* cache = [] {
    ::testing::internal::CaptureStdout();
    auto* made = new DateStringCache("UTC", "en_US");
    ::testing::internal::GetCapturedStdout();
    return made;
  }();
  return *cache;
}

// Midnight in UTC, matching the calendar's zone; tests add hours to place items in a daypart.
constexpr auto kDay = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1};

// Joins the requests under test to a real database and notification center, and to fakes that
// record alerts, pipeline requests and submitted commands. Tests choose ids, run a request to its
// end on the manual executor and then read the records.
class TimelineRegenerationRequestsTest : public ::testing::Test, protected BrowserClipMoveWorld {
 protected:
  TimelineRegenerationRequestsTest() {
    addSet("home", "Home");
    // The same set id is used for the source, the coordinator fake and the operational mode key,
    // so that all of them speak of one current set.
    db.defaults().setString("dataSets.currentSetId", "home");
    clips = addClipsSource("home");
    sources.namespaces = {"browser-clips:home"};
    sources.setId = "home";
    // Writes each notice down as its name and, if it has one, its JSON payload, in order of
    // arrival. Tests compare the whole list, so the general quorvelItemsMutated notice is left
    // out. The JSON library dumps object keys in alphabetical order, which keeps the strings
    // stable.
    observation = center.addObserver("", [this](const platform::Notification& notice) {
      if (notice.name == quorvelItemsMutated) return;
      const auto* payload = notice.payloadAs<nlohmann::json>();
      notices.push_back(notice.name + (payload != nullptr ? " " + payload->dump() : std::string()));
    });
    TimelineRegenerationRequests::Services s;
    s.mainQueue = &main;
    s.notificationCenter = &center;
    s.defaults = &db.defaults();
    s.clock = &clock;
    s.database = &db.db();
    s.alerts = &alerts;
    s.pipeline = &pipeline;
    s.orchestrator = &orchestrator;
    // Reads the flag at the time of the call, so a test can set blocked after the requests object
    // was made.
    s.blockIfMixedModeUnavailable = [this]() -> asio::awaitable<bool> { co_return blocked; };
    s.selectionModel = &selection;
    s.sourcesCoordinator = &sources;
    s.days = &days;
    // Stands in for the online filter: ids listed in youTube are dropped and the others keep their
    // order. The set is looked up on each call, so tests may fill it later.
    s.filterFullSummaryItemIdsForOnlineMode = [this](const std::vector<std::int64_t>& ids) {
      std::vector<std::int64_t> kept;
      for (std::int64_t id : ids)
        if (!youTube.contains(id)) kept.push_back(id);
      return kept;
    };
    // Held by a shared pointer that the last test lets go of while a request is still under way.
    requests = std::make_shared<TimelineRegenerationRequests>(s);
  }

  // Unless told otherwise, an item is a user's own, in state 8 and dated noon of kDay. State 8 is
  // not held by the pipeline, so such an item can be asked for again.
  std::int64_t item(const std::string& stableId, int state = 8, bool demo = false,
                    DbDate at = kDay + std::chrono::hours(12)) {
    return addItem(clips, {.stableId = stableId, .processingState = state, .modifiedAt = at, .demo = demo});
  }
  // Spawns the operation on the main queue and drives the manual executor until it has ended. The
  // second run lets work finish that the operation posted but did not wait for, so the records are
  // complete when this returns.
  void runOnMain(asio::awaitable<void> operation) {
    bool done = false;
    asio::co_spawn(main.executor(), std::move(operation), [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(manual.runUntil([&] { return done; }));
    manual.runUntilIdle();
  }
  // Takes item commands in the order of submission and passes over day and daypart commands.
  std::vector<std::int64_t> submittedItems() const {
    std::vector<std::int64_t> ids;
    for (const auto& command : orchestrator.submitted)
      if (const auto* target = command.target.as<ManualRegenerationTarget::Item>())
        ids.push_back(target->itemId);
    return ids;
  }

  // Queue and clock share the base class's manual executor, which exists before these members, so
  // no time passes and no task runs unless a test asks for it.
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  platform::NotificationCenter center;
  AnsweredAlerts alerts;
  RecordingPipeline pipeline;
  RecordingOrchestrator orchestrator;
  SelectionModel selection;
  FakeSourcesCoordinator sources;
  SummaryDayCalendar days{utcCache(), "UTC"};
  std::set<std::int64_t> youTube;
  bool blocked = false;
  std::int64_t clips = 0;
  std::vector<std::string> notices;
  // Declared after center and notices, and therefore destroyed before both.
  platform::NotificationCenter::Observation observation;
  std::shared_ptr<TimelineRegenerationRequests> requests;
};

TEST_F(TimelineRegenerationRequestsTest, AnItemThePipelineHoldsIsLeftOutWithoutAWord) {
  // A sample of the states in which the pipeline holds an item. Each gets a fresh item, and both
  // kinds of request are tried on it; neither may submit, queue, alert or notify.
  for (int state : {1, 3, 5, 7}) {
    const std::int64_t busy = item("busy" + std::to_string(state), state);
    runOnMain(requests->regenerateSummary({busy}, Source::timelineContextMenu));
    runOnMain(requests->regenerateTitleAndTags({busy}));
  }
  EXPECT_TRUE(orchestrator.submitted.empty());
  EXPECT_TRUE(alerts.shown.empty());
  EXPECT_TRUE(pipeline.enqueued.empty());
  EXPECT_TRUE(notices.empty());
}

TEST_F(TimelineRegenerationRequestsTest, DemoItemsAreSkippedAndTheAlertSaysHowMany) {
  const std::int64_t a = item("a"), b = item("b"), c = item("c");
  const std::int64_t d1 = item("d1", 8, true), d2 = item("d2", 8, true);
  // Six ids go in: two are demo items and a appears twice. The duplicate counts once, so the alert
  // speaks of 2 skipped and 3 continued, and the commands follow the order of first appearance.
  runOnMain(requests->regenerateSummary({a, d1, b, d2, c, a}, Source::timelineBatchAction));
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].alert.title, "Regeneration unavailable for bundled demo content");
  EXPECT_EQ(
      alerts.shown[0].alert.message,
      "Regeneration is disabled for bundled demo content. Skipped 2 bundled demo item(s) and continued with "
      "3 user item(s).");
  EXPECT_EQ(alerts.shown[0].alert.buttons, std::vector<std::string>{"OK"});
  EXPECT_EQ(alerts.shown[0].modality, AlertModality::window);
  EXPECT_EQ(submittedItems(), (std::vector<std::int64_t>{a, b, c}));
  EXPECT_EQ(orchestrator.submitted[0].source, Source::timelineBatchAction);

  // The alerts are not cleared, so the next one is found at index 1.
  orchestrator.submitted.clear();
  // With no user item left, the message changes, nothing is queued and the demo item keeps its
  // state.
  runOnMain(requests->regenerateTitleAndTags({d1, d2}));
  ASSERT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(
      alerts.shown[1].alert.message,
      "Regeneration is disabled for bundled demo content. This selection only contains bundled demo items.");
  EXPECT_TRUE(pipeline.enqueued.empty());
  EXPECT_EQ(stateOf(d1), "8");
}

TEST_F(TimelineRegenerationRequestsTest, ReprocessingResetsTheItemsPostsTheirPlaceholdersAndQueuesThemFirst) {
  const std::int64_t a = item("a");
  const std::int64_t b = item("b");
  const std::int64_t gone = item("gone");
  // The id was valid once but has no row any more. It stands between a and b in the request to
  // show that a missing item is passed over and the ones after it are still handled.
  deleteItem(gone);
  // Gives a its own path and namespace in the metadata. b is left without them, so the two items
  // take different ways to the values in their notices.
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "UPDATE items SET metadata_json = json_set(metadata_json, '$.filepath', '/clips/a.md', "
        "'$.namespace', 'browser-clips:home') WHERE id = " +
            std::to_string(a),
        "test.meta");
  });
  runOnMain(requests->regenerateTitleAndTags({a, gone, b}));

  EXPECT_EQ(stateOf(a), "0");
  EXPECT_EQ(stateOf(b), "0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM chunks WHERE item_id IN (" + std::to_string(a) + "," +
                  std::to_string(b) + ")"),
            "0");
  // The reset also leaves a trace in the transitions table, naming the user as the actor.
  EXPECT_EQ(
      query("SELECT actor || '|' || reason FROM pipeline_transitions WHERE item_id = " + std::to_string(a)),
      "user_action|Timeline: regenerate summary/title/tags");
  const std::string ia = std::to_string(a), ib = std::to_string(b);
  // b has no "namespace" in its metadata: its source's namespace stands in; no "filepath": its name.
  const std::string pathB = "https://example.com/b";
  // Four notices go out per item, all of a's before b's: summary gone, tags emptied, placeholder
  // title, state 0. The list is compared as a whole, so an extra notice, a missing one or another
  // order fails the test, and the deleted item must not appear.
  EXPECT_EQ(
      notices,
      (std::vector<std::string>{
          "quorvelNoteSummaryUpdated {\"filepath\":\"/clips/a.md\",\"hasSummary\":false,\"itemId\":" + ia +
              ",\"lang\":\"en\",\"namespace\":\"browser-clips:home\"}",
          "quorvelNoteTagsUpdated {\"filepath\":\"/clips/a.md\",\"itemId\":" + ia + ",\"tags\":[]}",
          "quorvelDidUpdateModelTitle {\"itemId\":" + ia +
              ",\"title\":\"Regenerating summary, title and tags\u2026\"}",
          "quorvelItemProcessingStateChanged {\"filepath\":\"/clips/a.md\",\"itemId\":" + ia +
              ",\"processingState\":0}",
          "quorvelNoteSummaryUpdated {\"filepath\":\"" + pathB + "\",\"hasSummary\":false,\"itemId\":" + ib +
              ",\"lang\":\"en\",\"namespace\":\"browser-clips:home\"}",
          "quorvelNoteTagsUpdated {\"filepath\":\"" + pathB + "\",\"itemId\":" + ib + ",\"tags\":[]}",
          "quorvelDidUpdateModelTitle {\"itemId\":" + ib +
              ",\"title\":\"Regenerating summary, title and tags\u2026\"}",
          "quorvelItemProcessingStateChanged {\"filepath\":\"" + pathB + "\",\"itemId\":" + ib +
              ",\"processingState\":0}",
      }));
  // Both items travel in one request, forced and at the front of the queue. Their order within it
  // is left open by comparing sets.
  ASSERT_EQ(pipeline.enqueued.size(), 1u);
  EXPECT_EQ(pipeline.enqueued[0].force, true);
  EXPECT_EQ(pipeline.enqueued[0].front, true);
  EXPECT_EQ(std::set<std::int64_t>(pipeline.enqueued[0].ids.begin(), pipeline.enqueued[0].ids.end()),
            (std::set<std::int64_t>{a, b}));
}

TEST_F(TimelineRegenerationRequestsTest, AFailedResetIsLoggedAndNothingElseHappens) {
  const std::int64_t a = item("a");
  // The reset writes a transition row, so refusing that insert makes it fail midway. SQLite's
  // ABORT undoes just the failing statement, so the state of 8 checked at the end means that no
  // other part of the reset was left behind.
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "CREATE TRIGGER refuse BEFORE INSERT ON pipeline_transitions BEGIN "
        "SELECT RAISE(ABORT, 'refused'); END;",
        "test.trigger");
  });
  const std::vector<std::string> lines =
      testing_support::printedLines([&] { runOnMain(requests->regenerateTitleAndTags({a})); });
  bool logged = false;
  // Both conditions must hold for the same line: the text with the item count and the database
  // category at its start.
  for (const std::string& line : lines)
    logged = logged || (line.find("Timeline regeneration: resetting 1 item(s)") != std::string::npos &&
                        line.starts_with(".database - "));
  EXPECT_TRUE(logged) << testing::PrintToString(lines);
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(pipeline.enqueued.empty());
  EXPECT_EQ(stateOf(a), "8");
}

TEST_F(TimelineRegenerationRequestsTest, TheGuardStopsReprocessingBeforeAnythingIsReset) {
  const std::int64_t a = item("a");
  // The guard answers that regeneration is blocked. It has to be asked before the reset, since the
  // state must still be 8 afterwards.
  blocked = true;
  runOnMain(requests->regenerateTitleAndTags({a}));
  EXPECT_EQ(stateOf(a), "8");
  EXPECT_TRUE(pipeline.enqueued.empty());
}

TEST_F(TimelineRegenerationRequestsTest, OnlyTheSingleSelectedItemSwitchesToTheSummaryTab) {
  const std::int64_t a = item("a"), b = item("b");
  // The notice depends on the selection as well as on the request: the one requested item must
  // also be the one selected.
  selection.setSelection(TimelineSelection::item(a), SelectionModelTrigger::userAction);
  runOnMain(requests->regenerateSummary({a}, Source::timelineContextMenu));
  EXPECT_EQ(notices, std::vector<std::string>{"quorvelSwitchToSummaryTab"});
  ASSERT_EQ(orchestrator.submitted.size(), 1u);
  EXPECT_EQ(orchestrator.submitted[0].target, ManualRegenerationTarget::item(a));
  // The clock is virtual and stands still during the request, so the time can be compared exactly.
  EXPECT_EQ(orchestrator.submitted[0].requestedAt, clock.wallNow());
  EXPECT_FALSE(orchestrator.submitted[0].filterContext.has_value());
  // The id is not known in advance, so the test asks that it can be parsed as a command id.
  EXPECT_TRUE(parseManualRegenerationCommandId(orchestrator.submitted[0].id).has_value());

  notices.clear();
  selection.setSelection(TimelineSelection::items({a, b}), SelectionModelTrigger::userAction);
  // The request matches the selection again, but two items are no reason to switch tabs.
  runOnMain(requests->regenerateSummary({a, b}, Source::timelineBatchAction));
  EXPECT_TRUE(notices.empty());
  // A rejected item is not reported here.
  orchestrator.answer = ManualRegenerationResult::rejected("no");
  // Selection and request are the same as in the first part, so the rejected answer alone accounts
  // for the missing notice.
  selection.setSelection(TimelineSelection::item(a), SelectionModelTrigger::userAction);
  runOnMain(requests->regenerateSummary({a}, Source::timelineContextMenu));
  EXPECT_TRUE(notices.empty());
}

TEST_F(TimelineRegenerationRequestsTest, DaysAndDaypartsOfOnlyDemoItemsAreRefusedAndOthersSubmitted) {
  // The demo item lies at 07:00 and the user's at 20:00, so the dayparts 6 to 11 and 18 to 23 each
  // hold one of them, while the day as a whole is mixed.
  item("d1", 8, true, kDay + std::chrono::hours(7));
  item("user", 8, false, kDay + std::chrono::hours(20));
  const auto demoDay = kDay;
  // The morning holds only the demo item.
  runOnMain(requests->regenerateDaypartSummary(demoDay + std::chrono::hours(9), 6, 11,
                                               Source::timelineContextMenu));
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(
      alerts.shown[0].alert.message,
      "Regeneration is disabled for bundled demo content. Day and daypart regeneration is unavailable when "
      "the current scope only contains bundled demo items.");
  EXPECT_TRUE(orchestrator.submitted.empty());

  // The evening holds a user item: the daypart of the day's start goes out.
  runOnMain(requests->regenerateDaypartSummary(demoDay + std::chrono::hours(21), 18, 23,
                                               Source::timelineContextMenu));
  ASSERT_EQ(orchestrator.submitted.size(), 1u);
  // Asked for at 21:00, the command carries the start of the day; its namespaces are those of the
  // coordinator fake.
  EXPECT_EQ(orchestrator.submitted[0].target,
            ManualRegenerationTarget::daypart(demoDay, 18, 23, {"browser-clips:home"}));

  // A day without any items is submitted as it came.
  const auto empty = kDay + std::chrono::days(3) + std::chrono::hours(5);
  runOnMain(requests->regenerateDaySummary(empty, Source::timelineContextMenu));
  ASSERT_EQ(orchestrator.submitted.size(), 2u);
  // Unlike the daypart, the day command keeps the moment it was given, here 05:00. Having no items
  // is different from having demo items only, so there is no refusal.
  EXPECT_EQ(orchestrator.submitted[1].target, ManualRegenerationTarget::day(empty, {"browser-clips:home"}));
  // Still the one alert from the morning.
  EXPECT_EQ(alerts.shown.size(), 1u);
}

TEST_F(TimelineRegenerationRequestsTest, FullSummariesOfYouTubeItemsOnlyAreExplainedInOnlineModeOnly) {
  const std::int64_t video = item("video");
  youTube = {video};
  // This entry point is called directly and starts its own work, so the executor is run until idle
  // instead of waiting for an operation to end.
  requests->generateFullSummaryForSelectionFromItemMenu({video});
  manual.runUntilIdle();
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].alert.title, "Full summary not available");
  EXPECT_EQ(alerts.shown[0].alert.message,
            "YouTube items are skipped in Online mode (micro summary already acts as a full summary).");
  EXPECT_TRUE(orchestrator.submitted.empty());

  // In mixed mode the same request raises no alert, and the count stays at 1.
  db.defaults().setString(AIOperationalModeSettings::userDefaultsKey("home"), "mixed");
  requests->generateFullSummaryForSelectionFromItemMenu({video});
  manual.runUntilIdle();
  EXPECT_EQ(alerts.shown.size(), 1u);

  const std::int64_t page = item("page");
  requests->generateFullSummaryForSelectionFromItemMenu({page, video});
  manual.runUntilIdle();
  // The commands were not cleared since the start of the test, so this also shows that the video
  // was not submitted by the earlier calls. In the mixed selection the page goes out and the video
  // is dropped.
  EXPECT_EQ(submittedItems(), std::vector<std::int64_t>{page});
  EXPECT_EQ(orchestrator.submitted[0].source, Source::timelineBatchAction);
}

TEST_F(TimelineRegenerationRequestsTest, ARequestWhoseOwnerIsGoneEndsWhenItResumes) {
  const std::int64_t a = item("a");
  bool done = false;
  // Spawned here, but the executor is not run before the reset below, so the owner is already gone
  // when the request goes on.
  asio::co_spawn(main.executor(), requests->regenerateSummary({a}, Source::timelineContextMenu),
                 [&](std::exception_ptr) { done = true; });
  requests.reset();
  // The request must still come to its end instead of hanging, and it must do so without
  // submitting a command.
  ASSERT_TRUE(manual.runUntil([&] { return done; }));
  EXPECT_TRUE(orchestrator.submitted.empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
