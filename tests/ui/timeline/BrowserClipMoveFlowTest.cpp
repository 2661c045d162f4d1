// Moving selected Browser Clips to another Set as the user does it, on a real database file with
// three Sets, the Sets' real safety folders and settings on a temp file: the candidates and the
// alerts that end a run early, the chooser, the reset confirmation and the pipeline hold around it
// (which falls again on every path), the result, the notice, and the switch to the destination.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/settings/LanguageSettings.h"
#include "database/ItemNotifications.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "database/sources/SetManager.h"
#include "database/sources/SetSwitchAwaiter.h"
#include "knowledge/SelectionModel.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "search/SearchNamespaceScoping.h"
#include "sources/SourceChangeNotices.h"
#include "support/BrowserClipMoveWorld.h"
#include "ui/UIModeController.h"
#include "ui/timeline/BrowserClipMoveFlow.h"
#include "ui/timeline/TimelineItemAIFakes.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::AnsweredAlerts;
using testing_support::BrowserClipMoveWorld;
using testing_support::RecordingPipeline;

// Reports the help documentation as ready on each query, which lets a test put the mode controller
// into help mode and then watch the flow leave it.
struct ReadyDocs final : HelpDocsReadinessProviding {
  HelpDocsReadiness helpDocsReadiness() const override { return HelpDocsReadiness::ready(1); }
};
// Drops the namespaces it is given. The mode controller takes a scoping object by reference, and
// these tests look at modes and selection, not at search.
struct NoScoping final : SearchNamespaceScoping {
  void setActiveNamespaces(std::vector<std::string>) override {}
};

// The main queue, the clock, the Set manager's queue and the safety copies share one manual
// executor, so a run advances when a test drains that executor and stops by itself at an open
// alert or a sleep. The database and the executor come from the base class, which C++ constructs
// before the members that refer to them.
class BrowserClipMoveFlowTest : public ::testing::Test, protected BrowserClipMoveWorld {
 protected:
  BrowserClipMoveFlowTest() {
    addSet("home", "Home");
    addSet("work", "Work");
    // A name of two blanks: the chooser and the result text are expected to fall back to the id,
    // set-3.
    addSet("set-3", "  ");
    // Home is the Set the user is in, so the chooser leaves it out and the change notice names it.
    db.defaults().setString("dataSets.currentSetId", "home");
    homeClips = addClipsSource("home");
    workClips = addClipsSource("work");
    mail = addSourceRow("mail", "mail:inbox", "home");
    // Collects the decoded notices in order; one that does not decode is passed over. The
    // observation is declared after the vector and is therefore destroyed before it, so no notice
    // can reach a dead vector.
    observation =
        center.addObserver(std::string(quorvelItemsMutated), [this](const platform::Notification& n) {
          if (auto event = decodeItemsMutatedEvent(n)) mutated.push_back(*event);
        });
    BrowserClipMoveFlow::Services s;
    s.mainQueue = &main;
    s.notificationCenter = &center;
    s.defaults = &db.defaults();
    s.database = &db.db();
    s.setManager = &sets;
    s.alerts = &alerts;
    s.setSwitchAwaiter = &awaiter;
    s.pipeline = &pipeline;
    // Stands in for stopping the local helper. The call is counted first, so a stop that then
    // throws is counted too, and a failure text takes precedence over a duration.
    s.stopLocalAIForHold = [this]() -> asio::awaitable<void> {
      ++helperStops;
      if (stopFailure) throw std::runtime_error(*stopFailure);
      // With the default of zero the stop ends at once and no test has to move the clock. A
      // positive duration suspends the run between the start of the hold and the write, which is
      // where two tests interrupt it.
      if (stopTakes.count() > 0) {
        auto sleeping = clock.sleep(main.executor(), stopTakes);
        co_await std::move(sleeping);
      }
    };
    s.clipsDirectory = [this] { return clipFolder.path(); };
    // Copies run on the same executor as the rest, so draining it once after an answer also
    // finishes the file work.
    s.safetyCopyExecutor = manual.executor();
    s.selectionModel = &selection;
    s.uiModeController = &modes;
    s.deselectAllRows = [this] { ++deselections; };
    // Kept so that a test can drop the flow, as a closed pane does, and build a second one on the
    // same world.
    servicesForRecreate = s;
    flow = std::make_shared<BrowserClipMoveFlow>(s);
  }
  // The flow goes first, then the clock moves 11 seconds, past the longest waits used here (10
  // seconds around a Set switch, 5 for the helper). The final drain lets suspended work end while
  // the members it refers to still exist.
  ~BrowserClipMoveFlowTest() override {
    flow.reset();
    clock.advance(std::chrono::seconds(11));
    manual.runUntilIdle();
  }

  // Adds a clip with an AI title derived from its stable id, so "a" gets "AI a". Tests read that
  // title back to tell a move that kept the AI data from one that cleared it. The result is the
  // item's row id, not the stable id.
  std::int64_t clip(std::int64_t source, const std::string& stableId) {
    return addItem(source, {.stableId = stableId, .aiTitle = "AI " + stableId});
  }
  // Starts the move and runs until it waits for the user (or has ended).
  platform::TaskHandle start(std::vector<std::int64_t> ids) {
    // Most tests drop the returned handle and the run still goes on; the cancellation test keeps
    // it.
    platform::TaskHandle task =
        platform::coSpawn(main.executor(), flow->moveBrowserClipsToOtherSet(std::move(ids)));
    manual.runUntilIdle();
    return task;
  }
  // Both numbers count from zero in the order the alert lists them: answer(0, 1) presses Move with
  // the second destination chosen. Draining afterwards brings the run to its next alert or to its
  // end.
  void answer(std::size_t button, std::optional<std::size_t> choice = std::nullopt) {
    alerts.answer(button, choice);
    manual.runUntilIdle();
  }
  // Needs at least one alert, since back() on an empty vector is undefined. Answered alerts stay
  // in the list, so the counts in a test add up over its runs.
  const Alert& lastAlert() const { return alerts.shown.back().alert; }

  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  platform::NotificationCenter center;
  AnsweredAlerts alerts;
  RecordingPipeline pipeline;
  // The options point at the notification center, the main queue and the clock, so those members
  // have to be declared above this one.
  SetManager sets{db.db(), [this] {
                    SetManager::Options o;
                    o.defaults = &db.defaults();
                    o.notificationCenter = &center;
                    o.mainQueue = &main;
                    o.clock = &clock;
                    o.queueExecutor = manual.executor();
                    return o;
                  }()};
  SetSwitchAwaiter awaiter{main, center, clock};
  SelectionModel selection;
  NoScoping scoping;
  ReadyDocs docs;
  // Built from the selection, the scoping and the docs, which must therefore stay declared before
  // it.
  UIModeController modes{selection, scoping, &docs, UIModeController::Options{&center, &main}};
  testing_support::TempDir clipFolder;
  // When set, the helper stop throws with this text, which the flow is expected to show as the
  // alert's message.
  std::optional<std::string> stopFailure;
  std::chrono::nanoseconds stopTakes{0};
  int helperStops = 0;
  int deselections = 0;
  std::int64_t homeClips = 0, workClips = 0, mail = 0;
  std::vector<ItemsMutatedEvent> mutated;
  platform::NotificationCenter::Observation observation;
  std::optional<BrowserClipMoveFlow::Services> servicesForRecreate;
  // Declared last and so destroyed first, before the services it points to.
  std::shared_ptr<BrowserClipMoveFlow> flow;
};

TEST_F(BrowserClipMoveFlowTest, ASelectionThatCannotMoveEndsWithItsAlertOrSilently) {
  const std::int64_t home = clip(homeClips, "h");
  const std::int64_t work = clip(workClips, "w");
  const std::int64_t letter = addItem(mail, {.stableId = "m"});

  // A lone mail item leaves no clip to move, and the run ends without an alert.
  start({letter});
  EXPECT_TRUE(alerts.shown.empty()) << "no Browser Clip at all: nothing is said";

  // Clips of two Sets are refused as a whole; the clip of the current Set is not moved on its own.
  start({home, work});
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(lastAlert().title, "Can't move items");
  EXPECT_EQ(lastAlert().message,
            "The selection contains Browser Clips from multiple Sets. Please move items one Set at a time.");
  EXPECT_EQ(lastAlert().style, Alert::Style::warning);
  EXPECT_EQ(alerts.shown.back().modality, AlertModality::application);
  // Closes the alert so the run can finish; the check after it shows that the refusal wrote
  // nothing.
  answer(0);
  EXPECT_EQ(sourceOf(home), std::to_string(homeClips));
}

TEST_F(BrowserClipMoveFlowTest, WithoutAnotherSetTheUserIsToldToCreateOne) {
  // A world of one Set.
  db.onWriteQueue([&] { db->executeSQLThrowing("DELETE FROM sets WHERE id <> 'home'", "test.sets"); });
  // With home as the last row of the table, no destination remains once the clip's own Set is
  // taken out, so this alert comes in place of the chooser.
  start({clip(homeClips, "h")});
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(lastAlert().title, "No other Sets");
  EXPECT_EQ(lastAlert().message, "Create another Set in Settings \u2192 Sources to move Browser Clips.");
}

TEST_F(BrowserClipMoveFlowTest, AMoveReportsItsResultAnnouncesItAndShowsTheDestination) {
  const std::int64_t a = clip(homeClips, "a");
  const std::int64_t b = clip(homeClips, "b");
  const std::int64_t dup = clip(homeClips, "dup");
  // The same stable id already exists in Work, which makes the home clip "dup" a duplicate there.
  clip(workClips, "dup");
  const std::int64_t letter = addItem(mail, {.stableId = "m"});
  // Of the clips to be moved, "a" alone has a safety copy. The test can thus tell a copy that was
  // carried over from one that had to be written anew for "b".
  writeFile(safetyCopy("home", "a"), "copy of a");
  // The selection and the help mode are set up here so that clearing the one and leaving the other
  // can be observed later.
  selection.setSelection(TimelineSelection::items({a, b}), SelectionModelTrigger::userAction);
  ASSERT_TRUE(modes.enterHelpDocs("helpdocs://docs.quorvel.invalid", UIModeTrigger::programmatic));

  // Five ids, but "a" occurs twice and one is a mail item: the message counts 3 clips and 1
  // skipped item. The first id, b, is the one expected to be selected at the very end.
  start({b, a, letter, dup, a});
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(lastAlert().title, "Move Browser Clips");
  EXPECT_EQ(lastAlert().message,
            "Move 3 Browser Clip item(s) to another Set. 1 item(s) from other sources will be skipped.");
  EXPECT_EQ(lastAlert().buttons, (std::vector<std::string>{"Move", "Cancel"}));
  ASSERT_TRUE(lastAlert().choiceList.has_value());
  EXPECT_EQ(lastAlert().choiceList->label, "Destination Set");
  // Home is missing because the clips come from it, and the Set with the blank name is listed by
  // its id.
  EXPECT_EQ(lastAlert().choiceList->entries, (std::vector<std::string>{"Work", "set-3"}));
  EXPECT_EQ(alerts.shown.back().modality, AlertModality::window);

  answer(0, 0);
  // Equal AI settings: no confirmation, no hold.
  ASSERT_EQ(alerts.shown.size(), 2u);
  // Neither Set has AI settings of its own here, so nothing has to be reset, and the run goes from
  // the chooser straight to the write.
  EXPECT_EQ(pipeline.holdsBegun, 0);
  EXPECT_EQ(helperStops, 0);
  EXPECT_EQ(sourceOf(a), std::to_string(workClips));
  EXPECT_EQ(sourceOf(b), std::to_string(workClips));
  // The duplicate stays in its old Set; it is neither merged nor deleted.
  EXPECT_EQ(sourceOf(dup), std::to_string(homeClips));
  EXPECT_EQ(query("SELECT title_model FROM items WHERE id = " + std::to_string(a)), "AI a");
  EXPECT_EQ(fileText(safetyCopy("work", "a")), "copy of a");
  // There was no file for "b" in Home, so the text in Work was produced from the item and carries
  // its AI title.
  EXPECT_NE(fileText(safetyCopy("work", "b")).find("ai_title: \"AI b\""), std::string::npos);

  // Three clips less one duplicate gives the 2 in the title.
  EXPECT_EQ(lastAlert().title, "Moved 2 Browser Clip item(s) to Work.");
  EXPECT_EQ(
      lastAlert().message,
      "Clips keep their original date in the timeline. If you don\u2019t see them immediately, scroll to "
      "their original day/time in the destination Set.\n1 duplicate(s) were skipped.");
  EXPECT_EQ(lastAlert().buttons, (std::vector<std::string>{"Show in Work", "OK"}));
  // The moved clips have left the shown Set, so the selection is emptied and the rows are
  // deselected once.
  EXPECT_EQ(selection.selection(), std::nullopt);
  EXPECT_EQ(deselections, 1);
  // One notice covers both clips, with a count of 2, rather than one notice per clip.
  ASSERT_EQ(mutated.size(), 1u);
  EXPECT_EQ(mutated[0].sourceNamespace, "browser-clips:home")
      << "the current Set's namespace, as the timeline shows it";
  EXPECT_EQ(mutated[0].setId, "home");
  EXPECT_EQ(mutated[0].reason, ItemsMutationReason::manual);
  EXPECT_EQ(mutated[0].changedCount, 2);
  EXPECT_TRUE(mutated[0].requiresSnapshotReload);

  answer(0);
  EXPECT_FALSE(modes.isHelpDocsMode());
  // The new current Set is stored right away, while selecting the clip waits until the clock has
  // moved on.
  EXPECT_EQ(SetManager::currentSetId(db.defaults()), "work");
  EXPECT_EQ(selection.selection(), std::nullopt) << "the switch is awaited first";
  clock.advance(std::chrono::seconds(10));
  manual.runUntilIdle();
  EXPECT_EQ(selection.selection(), TimelineSelection::item(b));
}

TEST_F(BrowserClipMoveFlowTest, ASetWithABlankNameIsNamedByItsIdAndCancellingChangesNothing) {
  const std::int64_t a = clip(homeClips, "a");
  start({a});
  // Cancel with a destination already picked: the choice is ignored and no further alert follows.
  answer(1, 1);
  EXPECT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(sourceOf(a), std::to_string(homeClips));

  start({a});
  answer(0, 1);
  // Three alerts over both runs: the cancelled chooser, the second chooser and the result.
  ASSERT_EQ(alerts.shown.size(), 3u);
  EXPECT_EQ(lastAlert().title, "Moved 1 Browser Clip item(s) to set-3.");
  EXPECT_EQ(lastAlert().buttons.front(), "Show in set-3");
  answer(1);
}

TEST_F(BrowserClipMoveFlowTest, OnlyDuplicatesMoveNothing) {
  const std::int64_t a = clip(homeClips, "a");
  clip(workClips, "a");
  start({a});
  answer(0, 0);
  EXPECT_EQ(lastAlert().title, "No items moved");
  EXPECT_EQ(lastAlert().message, "All selected Browser Clips already exist in the destination Set.");
  // Nothing changed, so no notice goes out and the timeline has no reason to reload.
  EXPECT_TRUE(mutated.empty());
}

TEST_F(BrowserClipMoveFlowTest, AResetIsConfirmedAndRunsInsideTheHold) {
  // German is set for Work alone, so the two Sets differ in an AI setting and the clip's AI data
  // would not fit its new Set.
  LanguageSettings::set(AILanguage::de, "work", db.defaults());
  const std::int64_t a = clip(homeClips, "a");
  start({a});
  answer(0, 0);
  ASSERT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(lastAlert().title, "Move Browser Clips and reset AI data?");
  EXPECT_EQ(lastAlert().style, Alert::Style::warning);
  EXPECT_EQ(alerts.shown.back().modality, AlertModality::application);
  EXPECT_EQ(lastAlert().buttons, (std::vector<std::string>{"Move and Reset", "Cancel"}));
  EXPECT_NE(lastAlert().message.find("Embeddings are kept."), std::string::npos);
  EXPECT_EQ(pipeline.holdsBegun, 0) << "nothing is held before the user agreed";

  answer(0);
  // holdsBegun counts the holds started, holds those still in force: 1 and 0 mean that one was
  // raised and lowered again.
  EXPECT_EQ(pipeline.holdsBegun, 1);
  EXPECT_EQ(pipeline.holds, 0);
  EXPECT_EQ(helperStops, 1);
  // The cleared title is NULL in the database; COALESCE turns it into a text the query can return.
  EXPECT_EQ(query("SELECT COALESCE(title_model, 'none') FROM items WHERE id = " + std::to_string(a)), "none");
  EXPECT_NE(lastAlert().message.find("\nAI data was cleared for 1 item(s) so it can be regenerated."),
            std::string::npos);
  // The safety copy is written without the cleared title, in contrast to the copy of "b" in the
  // move without a reset.
  EXPECT_EQ(fileText(safetyCopy("work", "a")).find("ai_title"), std::string::npos);
}

TEST_F(BrowserClipMoveFlowTest, AFailedMoveIsReportedAndTheHoldFallsOnEveryPath) {
  LanguageSettings::set(AILanguage::de, "work", db.defaults());
  const std::int64_t a = clip(homeClips, "a");
  // The trigger makes each insert into pipeline_transitions fail, so the reset breaks off inside
  // the move. The clip still being in Home afterwards shows that the move and the reset stand or
  // fall together.
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "CREATE TRIGGER refuse BEFORE INSERT ON pipeline_transitions BEGIN "
        "SELECT RAISE(ABORT, 'refused'); END;",
        "test.trigger");
  });
  ::testing::internal::CaptureStdout();
  start({a});
  answer(0, 0);
  answer(0);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(lastAlert().title, "Move failed");
  EXPECT_EQ(lastAlert().message, "AI reset failed; no Browser Clips were moved.");
  EXPECT_EQ(pipeline.holds, 0);
  EXPECT_EQ(sourceOf(a), std::to_string(homeClips));

  // Stopping the local helper fails: nothing is written and the hold falls.
  stopFailure = "helper stuck";
  start({a});
  answer(0, 0);
  answer(0);
  EXPECT_EQ(lastAlert().title, "Move failed");
  EXPECT_EQ(lastAlert().message, "helper stuck");
  // The second run raised its hold before it tried to stop the helper, so the count grows to 2
  // although that run wrote nothing.
  EXPECT_EQ(pipeline.holdsBegun, 2);
  EXPECT_EQ(pipeline.holds, 0);
  EXPECT_EQ(sourceOf(a), std::to_string(homeClips));
}

TEST_F(BrowserClipMoveFlowTest, ACancelledRunLowersItsHoldAndShowsNothingMore) {
  LanguageSettings::set(AILanguage::de, "work", db.defaults());
  const std::int64_t a = clip(homeClips, "a");
  // Five seconds on a clock this test does not advance: the run stays suspended in the helper stop
  // until it is cancelled.
  stopTakes = std::chrono::seconds(5);
  platform::TaskHandle task = start({a});
  answer(0, 0);
  answer(0);
  ASSERT_EQ(pipeline.holds, 1) << "held while the helper stops";
  task.cancel();
  manual.runUntilIdle();
  EXPECT_TRUE(task.isFinished());
  EXPECT_EQ(pipeline.holds, 0);
  // The chooser and the confirmation. Cancelling is not reported as a failed move.
  EXPECT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(sourceOf(a), std::to_string(homeClips));
}

TEST_F(BrowserClipMoveFlowTest, APaneClosedBeforeTheWriteMovesNothingButACommittedMoveCarriesItsCopies) {
  const std::int64_t a = clip(homeClips, "a");
  writeFile(safetyCopy("home", "a"), "copy");
  start({a});
  std::shared_ptr<BrowserClipMoveFlow> kept = flow;
  // Both references are dropped while the chooser is open, so the answer below reaches a run whose
  // flow is gone.
  flow.reset();
  kept.reset();
  answer(0, 0);
  EXPECT_EQ(sourceOf(a), std::to_string(homeClips));
  EXPECT_EQ(alerts.shown.size(), 1u);

  // Closed while the move is under way (the helper stops before the write): the write and the
  // safety copies still happen, the result is shown to nobody.
  flow = std::make_shared<BrowserClipMoveFlow>(*servicesForRecreate);
  // The differing language forces the reset path, whose helper stop gives the test a pause between
  // the user's consent and the write.
  LanguageSettings::set(AILanguage::de, "work", db.defaults());
  stopTakes = std::chrono::seconds(5);
  start({a});
  answer(0, 0);
  answer(0);
  // The pane closes after the user agreed and before the write. Five seconds later the stop ends
  // and the move goes through without the flow's owner.
  flow.reset();
  clock.advance(std::chrono::seconds(5));
  manual.runUntilIdle();
  EXPECT_EQ(sourceOf(a), std::to_string(workClips));
  EXPECT_EQ(fileText(safetyCopy("work", "a")), "copy");
  // One chooser from the first run, then a chooser and a confirmation from the second.
  EXPECT_EQ(alerts.shown.size(), 3u) << "no result for a closed pane";
  EXPECT_TRUE(mutated.empty());
  EXPECT_EQ(pipeline.holds, 0);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
