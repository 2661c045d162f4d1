/*
 * Runs the timeline pane's controller against recording fakes and checks what it does to its table
 * coordinator, its surface, the selection and the pending loading states. Tests reach it two ways:
 * they call it directly, or they fire the callbacks it stored in the fake coordinator, as the
 * table would. Steps run through onMain, and work left for a later turn shows its effect once the
 * manual executor is drained or the test clock is advanced. The first fixture mostly uses a
 * controller whose later operations are merely recorded. The second uses the plain controller with
 * a seeded database, so overlay texts, header counts and the empty state reach the surface. The
 * start-up readiness flag is shared by the whole process, so tests that render a first snapshot
 * affect the readiness test.
 */
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/FakeSourcesCoordinator.h"
#include "core/shell/AlertPresenter.h"
#include "core/shell/SourceLaunchAction.h"
#include "database/ItemNotifications.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "knowledge/SelectionModel.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "search/SearchNamespaceScoping.h"
#include "sources/SourceChangeNotices.h"
#include "support/HeldAlerts.h"
#include "support/MainQueueTestSupport.h"
#include "support/RecordingTimelineSurface.h"
#include "support/RecordingTimelineTableSurface.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"
#include "support/TimelineCoordinatorParts.h"
#include "ui/ItemOpening.h"
#include "ui/RetrievalActivityController.h"
#include "ui/SourceLaunchFlows.h"
#include "ui/UIModeController.h"
#include "ui/timeline/TimelineCoordinatorDatabase.h"
#include "ui/timeline/TimelineItemAIFakes.h"
#include "ui/timeline/TimelineLoadStates.h"
#include "ui/timeline/TimelineSurface.h"
#include "ui/timeline/TimelineTableCoordinating.h"
#include "ui/timeline/TimelineViewController.h"

namespace quorvel {
namespace {

using testing_support::FakeSourcesCoordinator;
using testing_support::ManualMainQueueWorld;
using testing_support::RecordingQuickLook;
using testing_support::RecordingTimelineTableSurface;

// Keeps the bootstrap as the table's coordinator does and counts the reloads it would start.
class RecordingCoordinator final : public TimelineTableCoordinating {
 public:
  // The controller fills this through callbacks(). Tests then call its members to play the part of
  // the table, so it holds usable functions once loadView has run.
  Callbacks callbacksValue;
  // Starts true, so a hydrated report ends the bootstrap even when nobody has called
  // beginBootstrap first.
  bool bootstrapping = true;
  // Latches once a hydrated source list has ended the bootstrap. Later hydrated reports are still
  // recorded in activeSources but start no second reload, until beginBootstrap clears the latch.
  bool bootstrapCompleted = false;
  bool useAiTitlesValue = false;
  int immediateReloads = 0;
  int debouncedReloads = 0;
  int installs = 0;
  int viewportFits = 0;
  std::vector<std::vector<std::string>> activeSources;
  // Stands for the content of the snapshot on screen. Both currentFilteredItemIds and totalNotes
  // read it, so changing it and then firing onSnapshotApplied simulates items appearing or going
  // away.
  std::vector<std::int64_t> shownItemIds;
  std::vector<std::optional<TimelineSelection>> appliedSelections;
  std::vector<std::optional<SearchResults>> searchResults;

  Callbacks& callbacks() override { return callbacksValue; }
  void install(TimelineTableSurface&) override { ++installs; }
  void installLiveUpdateObservers() override {}
  void beginBootstrap() override {
    bootstrapping = true;
    bootstrapCompleted = false;
  }
  // Counts one reload per bootstrap: the first call clears the flag and a repeated call returns
  // early. A test may also call it directly to leave the bootstrap without any source report.
  void endBootstrap() override {
    if (!bootstrapping) return;
    bootstrapping = false;
    ++immediateReloads;
  }
  bool isBootstrappingState() const override { return bootstrapping; }
  void setActiveSources(std::vector<std::string> sources, std::optional<bool> hydrated,
                        std::optional<std::string>) override {
    // Recorded before the hydration check, so lists that do not end the bootstrap are visible to
    // the tests too.
    activeSources.push_back(sources);
    // Comparing the optional with true treats an absent value like false, so only an explicit
    // hydrated report ends the bootstrap.
    if (bootstrapping && hydrated == true && !bootstrapCompleted) {
      bootstrapCompleted = true;
      endBootstrap();
    }
  }
  // An unchanged value is ignored. During the bootstrap a new value is stored without counting a
  // reload, because the reload at the end of the bootstrap comes later anyway. After it, a change
  // counts one debounced reload.
  void setUseAiTitles(bool value) override {
    if (value == useAiTitlesValue) return;
    useAiTitlesValue = value;
    if (!bootstrapping) ++debouncedReloads;
  }
  void scheduleReload(std::uint64_t, bool, bool, bool) override {}
  void triggerReload(bool, bool) override {}
  void updateSearchResults(std::optional<SearchResults> results) override {
    searchResults.push_back(results);
  }
  void updateChatRetrievalContext(const std::vector<std::int64_t>&, const std::vector<ChatSemanticCitation>&,
                                  const std::unordered_map<std::int64_t, std::int64_t>&, std::int64_t,
                                  const std::unordered_map<std::int64_t, double>&) override {}
  void restoreFromChatRetrievalMode() override {}
  void clearChatRetrievalPresentationForFreshChat() override {}
  std::optional<std::unordered_map<std::int64_t, double>> currentChatSimilarityScoresByItemId()
      const override {
    return std::nullopt;
  }
  void updateChatCitationHighlights(const std::vector<std::int64_t>&) override {}
  void updateSummaryCitationHighlights(const std::vector<std::int64_t>&) override {}
  bool enterSummaryViewMode(const SummaryViewContext&) override { return true; }
  void exitSummaryViewMode() override {}
  void enterHelpDocsMode(const std::string&) override {}
  void exitHelpDocsMode() override {}
  std::vector<std::int64_t> currentFilteredItemIds() const override { return shownItemIds; }
  std::vector<std::int64_t> filterFullSummaryItemIdsForOnlineMode(
      const std::vector<std::int64_t>& ids) override {
    return ids;
  }
  std::int64_t totalNotes() const override { return static_cast<std::int64_t>(shownItemIds.size()); }
  void applySelection(std::optional<TimelineSelection> selection) override {
    appliedSelections.push_back(selection);
  }
  std::optional<std::int64_t> selectedItemId() override { return std::nullopt; }
  void selectItemCentered(std::int64_t) override {}
  void selectAllItems() override {}
  void collapseSelectionForKeyboardNavigation() override {}
  bool moveSelectionToNextItem(std::int64_t) override { return false; }
  void jumpDay(std::int64_t) override {}
  void toggleStarForSelected() override {}
  std::shared_ptr<TimelineMenu> menuForRow(std::int64_t) override { return nullptr; }
  void handleViewportWidthChange() override { ++viewportFits; }
  void windowDidResize() override {}
};

using RecordingSurface = testing_support::RecordingTimelineSurface;

// Records item openings only. Web addresses are dropped and reported as not openable, so a test
// that sees an id in opened knows it came through openItem.
class RecordingOpening final : public ItemOpening {
 public:
  std::vector<std::int64_t> opened;
  void openItem(std::int64_t itemId) override { opened.push_back(itemId); }
  void openAddress(const Url&, std::string_view) override {}
  bool isOpenableWebAddress(const Url&) const override { return false; }
};

// Records the operations later parts of the pane fill in.
class ObservedController final : public TimelineViewController {
 public:
  using TimelineViewController::TimelineViewController;
  std::vector<std::int64_t> quickLooks;
  std::vector<std::pair<std::vector<std::int64_t>, bool>> stars;
  std::vector<std::vector<std::int64_t>> moves;
  // Counts calls in place of the base behaviour. With this class the loading text on the surface
  // therefore does not follow from these calls, and tests of that text need the plain controller.
  int overlayUpdates = 0;
  void triggerQuickLook(std::int64_t itemId) override { quickLooks.push_back(itemId); }
  // Keeps the target exactly as it arrives, so a test can tell whether the caller inverted the
  // state before passing it on.
  void toggleStar(const std::vector<std::int64_t>& ids, bool target) override {
    stars.emplace_back(ids, target);
  }
  // Takes the ids by value so they live in the coroutine frame. An awaitable does not start until
  // something runs it, so moves stays empty until the caller's work has been drained from the
  // executor.
  asio::awaitable<void> moveBrowserClipsToOtherSet(std::vector<std::int64_t> ids) override {
    moves.push_back(ids);
    co_return;
  }
  void updateLoadingOverlayVisibility(const std::optional<SearchResults>&) override { ++overlayUpdates; }
};

// Reports help docs as ready at all times, which lets the tests enter the help docs mode through
// the mode controller.
struct Readiness final : HelpDocsReadinessProviding {
  HelpDocsReadiness helpDocsReadiness() const override { return HelpDocsReadiness::ready(3); }
};

struct Scoper final : SearchNamespaceScoping {
  void setActiveNamespaces(std::vector<std::string>) override {}
};

// The queue world is a base class, so its executors and main queue are built before the members
// that point at them and are destroyed after those members.
class TimelineViewControllerTest : public ::testing::Test, protected ManualMainQueueWorld {
 protected:
  // Sets the active namespace and Set id before any controller exists, since the controller reads
  // them while loading. Tests that need another state change them before calling make or loaded.
  TimelineViewControllerTest() {
    sources->namespaces = {"folder:notes"};
    sources->setId = "set-1";
  }

  // Hands out plain pointers to the fixture's members, so a controller must not be used after the
  // fixture is gone. No database or retrieval activity is set here; tests that need them add them
  // to the returned struct before building.
  TimelineViewController::Collaborators collaborators() {
    TimelineViewController::Collaborators c;
    c.mainQueue = &main;
    c.notificationCenter = &center;
    c.defaults = &defaults;
    c.sourcesCoordinator = sources.get();
    c.selectionModel = &selection;
    c.uiModeController = &modes;
    c.itemOpening = &opening;
    c.quickLook = &quickLook;
    // Returns the fixture's own coordinator instead of a new one, which is how the tests can read
    // its counters and fire the callbacks the controller installed.
    c.makeCoordinator = [this](const TimelineViewController::Collaborators&) { return coordinator; };
    return c;
  }

  // Builds the controller without loading its view, for tests that look at the effects of loadView
  // alone.
  std::shared_ptr<ObservedController> make() { return std::make_shared<ObservedController>(collaborators()); }

  // Runs loadView before viewDidLoad within one main-queue step. It does not drain the executor,
  // so work deferred to later turns is still waiting when it returns.
  std::shared_ptr<ObservedController> loaded() {
    auto controller = make();
    onMain([&] {
      controller->loadView(surface);
      controller->viewDidLoad();
    });
    return controller;
  }

  // Delivers the notification on the main queue and then drains the executor, so observers that
  // answer on a later turn have finished before the caller's checks. The lambda captures by
  // reference, which relies on onMain running it before it returns.
  void post(std::string_view name, std::any payload = {}) {
    onMain([&] { center.post(name, std::move(payload)); });
    manual.runUntilIdle();
  }

  // The members are declared in order of dependence: the settings need the folder's path, the
  // selection needs the settings, and the mode controller needs the selection, the notification
  // centre and the two fakes above it. Reordering them would pass references to members not yet
  // built.
  testing_support::TempDir folder;
  platform::UserDefaults defaults{folder.path() / "settings.json"};
  platform::NotificationCenter center;
  std::shared_ptr<FakeSourcesCoordinator> sources = std::make_shared<FakeSourcesCoordinator>();
  SelectionModel selection{&defaults};
  Scoper scoper;
  Readiness readiness;
  UIModeController modes{selection, scoper, &readiness, UIModeController::Options{&center, &main}};
  RecordingOpening opening;
  RecordingQuickLook quickLook;
  std::shared_ptr<RecordingCoordinator> coordinator = std::make_shared<RecordingCoordinator>();
  RecordingSurface surface;
};

TEST_F(TimelineViewControllerTest, SourcesNotHydratedAtLoadWaitForTheReportThenReloadOnce) {
  sources->hydrated = false;
  auto controller = loaded();
  // No hydrated list has arrived yet, so the bootstrap is still open and the loading overlay stays
  // up, while the progress card has nothing to show.
  EXPECT_EQ(coordinator->immediateReloads, 0);
  EXPECT_TRUE(coordinator->bootstrapping);
  EXPECT_FALSE(surface.loadingHidden);
  EXPECT_TRUE(surface.progressHidden);

  sources->hydrated = true;
  onMain([&] { sources->reportActiveNamespaces(); });
  EXPECT_EQ(coordinator->immediateReloads, 1);
  // A repeated report must not reload again. The fake coordinator's bootstrapping flag is already
  // false after the first one, so the count stays at 1.
  onMain([&] { sources->reportActiveNamespaces(); });
  EXPECT_EQ(coordinator->immediateReloads, 1);
}

TEST_F(TimelineViewControllerTest, SourcesHydratedAtLoadReloadInsideLoadViewAndTheReplayAddsNone) {
  // The replay is sent by hand below, to count the reloads before it.
  sources->replayOnAdd = false;
  // Uses make rather than loaded, so that the reload can be pinned to loadView before viewDidLoad
  // has run.
  auto controller = make();
  onMain([&] { controller->loadView(surface); });
  EXPECT_EQ(coordinator->immediateReloads, 1);
  onMain([&] { sources->reportActiveNamespaces(); });
  EXPECT_EQ(coordinator->immediateReloads, 1);
  // Stops here on an empty list, because front() on an empty vector is undefined.
  ASSERT_FALSE(coordinator->activeSources.empty());
  EXPECT_EQ(coordinator->activeSources.front(), std::vector<std::string>{"folder:notes"});
}

TEST_F(TimelineViewControllerTest, ButtonsComeInTheirOrderHiddenWithTheAccentOnTheWaysOut) {
  auto controller = loaded();
  ASSERT_EQ(surface.buttons.size(), 6u);
  std::vector<std::string> titles;
  std::vector<std::string> prominent;
  // Two buttons share the title Export, one for the chat view and one for the summary view, so the
  // hidden state is looked up by the button's identity and not by its title.
  for (const TimelineModeButtonSpec& spec : surface.buttons) {
    titles.emplace_back(spec.title);
    if (spec.style == TimelineModeButtonStyle::prominent) prominent.emplace_back(spec.title);
    EXPECT_TRUE(surface.hidden[spec.button]);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Export", "Clear Selection", "Exit Chat View", "Export",
                                              "Exit Summary View", "Back to my sources"}));
  EXPECT_EQ(prominent, (std::vector<std::string>{"Clear Selection", "Exit Chat View", "Back to my sources"}));
}

TEST_F(TimelineViewControllerTest, SelectionCallbacksFollowTheMode) {
  auto controller = loaded();
  auto& cb = coordinator->callbacksValue;
  // Midnight UTC, 20000 days after the epoch: 19723 days reach 2024-01-01 and the remaining 277
  // reach 2024-10-04, the same date the summary state below uses.
  const auto day = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000));

  // Normal: days and items select as the user's action, and an item asks for its transcript. A day
  // opens its summary view, left here to go on in normal mode.
  onMain([&] { cb.onSelectDay(day); });
  EXPECT_EQ(selection.selection(), TimelineSelection::day(day));
  EXPECT_TRUE(modes.isSummaryViewMode());
  onMain([&] { modes.exitSummaryView(UIModeTrigger::userAction); });
  onMain([&] { cb.onSelectItem(5); });
  EXPECT_EQ(selection.selection(), TimelineSelection::item(5));
  EXPECT_EQ(sources->transcriptUpgrades, std::vector<std::int64_t>{5});
  onMain([&] { cb.onClearSelection(); });
  EXPECT_FALSE(selection.selection().has_value());

  // Chat retrieval: headers leave the selection; an item selects and asks for the upgrade.
  onMain([&] {
    modes.enterChatRetrieval(ChatRetrievalState{{7}, {}, {}, {}, 1}, UIModeTrigger::userAction);
  });
  onMain([&] { cb.onSelectDay(day); });
  onMain([&] { cb.onSelectDaypart(day, 6, 11); });
  // Checks just that the header clicks did not select the day. Entering the mode may change the
  // selection itself, so no particular value is expected here.
  EXPECT_NE(selection.selection(), TimelineSelection::day(day));
  onMain([&] { cb.onSelectItem(7); });
  EXPECT_EQ(selection.selection(), TimelineSelection::item(7));
  EXPECT_EQ(sources->transcriptUpgrades, (std::vector<std::int64_t>{5, 7}));
  onMain([&] { cb.onOpen(7); });
  // In chat retrieval an open request becomes a quick look, so the id lands in quickLooks and the
  // opener receives nothing.
  EXPECT_EQ(controller->quickLooks, std::vector<std::int64_t>{7});
  EXPECT_TRUE(opening.opened.empty());
  onMain([&] { modes.exitChatRetrieval(UIModeTrigger::userAction); });

  // Summary view: an item click changes nothing.
  onMain([&] { modes.enterSummaryView(SummaryViewState{"2024-10-04", 18, 23}, UIModeTrigger::userAction); });
  // Taken after entering the summary view, so a change made by the mode switch itself is not
  // mistaken for an effect of the clicks that follow.
  const auto before = selection.selection();
  onMain([&] { cb.onSelectItem(9); });
  onMain([&] { cb.onSelectDay(day); });
  onMain([&] { cb.onClearSelection(); });
  EXPECT_EQ(selection.selection(), before);
  EXPECT_EQ(sources->transcriptUpgrades, (std::vector<std::int64_t>{5, 7}));
  onMain([&] { modes.exitSummaryView(UIModeTrigger::userAction); });

  // Normal again: opening opens.
  onMain([&] { cb.onOpen(3); });
  // The list holds 3 alone, which also proves that the earlier open of 7 in chat retrieval never
  // reached the opener.
  EXPECT_EQ(opening.opened, std::vector<std::int64_t>{3});
}

TEST_F(TimelineViewControllerTest, HelpDocsItemClickSelectsWithoutTranscriptUpgrade) {
  auto controller = loaded();
  auto& cb = coordinator->callbacksValue;
  bool entered = false;
  // The result is kept because entering can be refused. Without the assertion that follows, a
  // refusal would leave the test running in normal mode and failing for a misleading reason.
  onMain([&] { entered = modes.enterHelpDocs("helpdocs:guide", UIModeTrigger::userAction); });
  ASSERT_TRUE(entered);
  const auto day = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000));
  onMain([&] { cb.onSelectDay(day); });
  EXPECT_FALSE(selection.selection() == TimelineSelection::day(day));
  onMain([&] { cb.onSelectItem(11); });
  EXPECT_EQ(selection.selection(), TimelineSelection::item(11));
  // The same click in normal mode or chat retrieval records a transcript upgrade, so an empty list
  // here sets help docs apart from those modes.
  EXPECT_TRUE(sources->transcriptUpgrades.empty());
}

TEST_F(TimelineViewControllerTest, StarCallbacksInvertOnlyTheSingleItemState) {
  auto controller = loaded();
  auto& cb = coordinator->callbacksValue;
  // The single-item callback passes the item's present state, so true for item 4 becomes the
  // target false. The callback for several items already passes the target, so true for items 1
  // and 2 stays true.
  onMain([&] { cb.onToggleStar(4, true); });
  onMain([&] { cb.onToggleStarMany({1, 2}, true); });
  EXPECT_EQ(controller->stars,
            (std::vector<std::pair<std::vector<std::int64_t>, bool>>{{{4}, false}, {{1, 2}, true}}));
}

TEST_F(TimelineViewControllerTest, MoveFromTheMenuDoesNothingWhileInteractionIsOff) {
  auto controller = loaded();
  auto& cb = coordinator->callbacksValue;
  onMain([&] { controller->setInteractionEnabled(false); });
  onMain([&] { cb.onMoveBrowserClipsToOtherSet({8}); });
  // Drained before the check, because a move that had been wrongly started would otherwise still
  // be waiting in the executor and the empty list would prove nothing.
  manual.runUntilIdle();
  EXPECT_TRUE(controller->moves.empty());
  onMain([&] { controller->setInteractionEnabled(true); });
  onMain([&] { cb.onMoveBrowserClipsToOtherSet({8}); });
  manual.runUntilIdle();
  EXPECT_EQ(controller->moves, std::vector<std::vector<std::int64_t>>{{8}});
}

TEST_F(TimelineViewControllerTest, RegenerationCallbacksAndTheItemMenuReachTheOrchestratorWithTheirSources) {
  SourcesDatabase::Options options;
  // Puts the database's queues on the manual executor, so its reads and writes advance when the
  // test drains them.
  options.queueExecutor = &manual;
  testing_support::TestDatabase db(options);
  db.onWriteQueue([&] {
    // Items 7 and 8 belong to a source in the namespace the fixture reports as active, so the
    // targets built below refer to rows that exist.
    db->executeSQLThrowing(
        "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'folder:notes', 1);"
        "INSERT INTO items(id, source_id, item_id, display_name, processing_state) VALUES "
        "(7, 1, 'n7', 'n7', 8), (8, 1, 'n8', 'n8', 8);",
        "test.setup");
  });
  testing_support::RecordingOrchestrator orchestrator;
  TimelineViewController::Collaborators c = collaborators();
  c.database = &db.db();
  // The source counts run on the manual executor too, so none is still running on a worker thread
  // when the test's executors are gone.
  c.countExecutor = manual.executor();
  c.manualSummaryRegenerationOrchestrator = &orchestrator;
  auto controller = std::make_shared<ObservedController>(c);
  onMain([&] {
    controller->loadView(surface);
    controller->viewDidLoad();
  });
  auto& cb = coordinator->callbacksValue;
  const auto day = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1};
  // Each request is drained before the next one is made, so the submitted list keeps the order of
  // the calls and the checks can go by index.
  onMain([&] { cb.onRegenerateSummary(7); });
  manual.runUntilIdle();
  onMain([&] { cb.onRegenerateSummaryMany({8}); });
  manual.runUntilIdle();
  onMain([&] { cb.onRegenerateDay(day); });
  manual.runUntilIdle();
  onMain([&] { controller->generateFullSummaryForSelectionFromItemMenu({7}); });
  manual.runUntilIdle();
  onMain([&] { controller->setInteractionEnabled(false); });
  // Sent with interaction off, so it must add nothing. Five requests are made in total and four
  // submissions are expected.
  onMain([&] { controller->generateFullSummaryForSelectionFromItemMenu({8}); });
  manual.runUntilIdle();

  using Source = ManualRegenerationSource;
  // Asserted rather than expected, since the checks below index the first four entries.
  ASSERT_EQ(orchestrator.submitted.size(), 4u);
  EXPECT_EQ(orchestrator.submitted[0].target, ManualRegenerationTarget::item(7));
  EXPECT_EQ(orchestrator.submitted[0].source, Source::timelineContextMenu);
  EXPECT_EQ(orchestrator.submitted[1].target, ManualRegenerationTarget::item(8));
  EXPECT_EQ(orchestrator.submitted[1].source, Source::timelineBatchAction);
  // The day's target carries the active namespaces as well as the day, here the single one the
  // fixture set.
  EXPECT_EQ(orchestrator.submitted[2].target, ManualRegenerationTarget::day(day, {"folder:notes"}));
  EXPECT_EQ(orchestrator.submitted[2].source, Source::timelineContextMenu);
  EXPECT_EQ(orchestrator.submitted[3].target, ManualRegenerationTarget::item(7));
  EXPECT_EQ(orchestrator.submitted[3].source, Source::timelineBatchAction);
}

TEST_F(TimelineViewControllerTest, CallbacksDoNothingOnceTheControllerIsGone) {
  auto controller = loaded();
  // A copy, taken while the controller is alive. The functions therefore outlive it, and calling
  // them afterwards tests that they notice the controller has gone instead of using it.
  auto callbacks = coordinator->callbacksValue;
  // Drops the test's reference. The checks below count on no other owner keeping the controller
  // alive.
  controller.reset();
  onMain([&] {
    callbacks.onSelectItem(5);
    callbacks.onInitialSnapshotRendered();
  });
  EXPECT_FALSE(selection.selection().has_value());
  EXPECT_TRUE(sources->transcriptUpgrades.empty());
}

TEST_F(TimelineViewControllerTest, TitleSwitchSetsItsFlagOnceAndTheSnapshotClearsIt) {
  sources->hydrated = false;
  auto controller = loaded();
  // During the bootstrap: the flag, but no extra reload.
  onMain([&] { controller->setUseAiTitles(true); });
  // The flag marks a title change whose snapshot is still to come. It is set during the bootstrap
  // too, although the coordinator counts no separate reload then.
  EXPECT_TRUE(controller->titleSwitchInFlight());
  EXPECT_EQ(coordinator->debouncedReloads, 0);
  // Read after the first switch, so the comparison below shows that setting the same value again
  // does not even re-evaluate the overlay.
  const int overlays = controller->overlayUpdates;
  onMain([&] { controller->setUseAiTitles(true); });
  EXPECT_EQ(controller->overlayUpdates, overlays);
  onMain([&] { coordinator->callbacksValue.onSnapshotApplied(); });
  EXPECT_FALSE(controller->titleSwitchInFlight());

  // After the bootstrap the coordinator reloads for a change.
  onMain([&] { coordinator->endBootstrap(); });
  onMain([&] { controller->setUseAiTitles(false); });
  EXPECT_EQ(coordinator->debouncedReloads, 1);
}

TEST_F(TimelineViewControllerTest, TheTitleModeStartsFromTheSetting) {
  // Written before the load, because the title mode is read while loading. The coordinator's own
  // value starts as false, so finding true there proves that the setting was passed on.
  defaults.setBool("useAiTitles", true);
  auto controller = loaded();
  EXPECT_TRUE(controller->useAiTitles());
  EXPECT_TRUE(coordinator->useAiTitlesValue);
}

TEST_F(TimelineViewControllerTest, DateFormatChangeCountsOnlyAfterTheFirstSnapshot) {
  auto controller = loaded();
  // Posted while no snapshot has been rendered, when there is nothing on screen to refresh. The
  // same notification after the first snapshot sets the flag, and the next applied snapshot clears
  // it.
  post(quorvelAppearanceDateTimeFormatChanged);
  EXPECT_FALSE(controller->appearanceDateTimeFormatRefreshInFlight());
  onMain([&] { coordinator->callbacksValue.onInitialSnapshotRendered(); });
  post(quorvelAppearanceDateTimeFormatChanged);
  EXPECT_TRUE(controller->appearanceDateTimeFormatRefreshInFlight());
  onMain([&] { coordinator->callbacksValue.onSnapshotApplied(); });
  EXPECT_FALSE(controller->appearanceDateTimeFormatRefreshInFlight());
}

TEST_F(TimelineViewControllerTest, FirstSnapshotIsAnnouncedOnceWithAnEmptyPayload) {
  auto controller = loaded();
  std::vector<bool> payloadsEmpty;
  auto observation = center.addObserver(
      std::string(quorvelTimelineFirstSnapshotRendered),
      [&](const platform::Notification& n) { payloadsEmpty.push_back(!n.payload.has_value()); });
  // Both callbacks arrive for the first snapshot, and another applied snapshot follows later. One
  // entry in the list means that none of the repeats announced it again.
  onMain([&] {
    coordinator->callbacksValue.onInitialSnapshotRendered();
    coordinator->callbacksValue.onSnapshotApplied();
  });
  EXPECT_TRUE(controller->hasRenderedInitialTimelineSnapshot());
  // The readiness functions are static and the flag outlives this test, so other tests in the same
  // process may find it already set.
  EXPECT_TRUE(TimelineStartupReadiness::canOpenChatHistory());
  EXPECT_EQ(TimelineStartupReadiness::chatHistoryDisabledReason(), std::nullopt);
  onMain([&] { coordinator->callbacksValue.onSnapshotApplied(); });
  EXPECT_EQ(payloadsEmpty, std::vector<bool>{true});
}

TEST_F(TimelineViewControllerTest, PendingLoadAwaitsOnlyAMatchingEventAndLeavesWithTheNextSnapshot) {
  auto controller = loaded();
  SourceTimelineLoadUpdate update{4, "folder:notes", "set-1",
                                  2, "Notes",        SourceTimelineLoadUpdate::Phase::began};
  SourceTimelineLoadUpdate other{6, "folder:other", "set-1",
                                 1, "Other",        SourceTimelineLoadUpdate::Phase::began};
  // The map is keyed by source id, and the second value is the awaiting-snapshot mark, false at
  // the start. Source 4 will get its event; source 6 never does and serves as the control.
  controller->pendingSourceTimelineLoads()[4] = {update, false};
  controller->pendingSourceTimelineLoads()[6] = {other, false};

  // Builds an event for the namespace and Set of source 4's load, so a case differs from the
  // accepted one just in the values passed here.
  auto event = [](std::optional<std::int64_t> sourceId, std::uint64_t generation, std::int64_t count,
                  bool reload) {
    ItemsMutatedEvent e;
    e.sourceNamespace = "folder:notes";
    e.setId = "set-1";
    e.sourceId = sourceId;
    e.sourceLifecycleGeneration = generation;
    e.changedCount = count;
    e.requiresSnapshotReload = reload;
    return e.userInfo();
  };
  struct Case {
    std::optional<std::int64_t> sourceId;
    std::uint64_t generation;
    std::int64_t count;
    bool reload;
  };
  // The accepted event is source 4, generation 2, 5 changes, reload required. The cases break one
  // of these at a time: generation 3, no changes, no source id, no reload. A single mismatch must
  // be enough to leave the load unmarked.
  for (const Case& c :
       {Case{4, 3, 5, true}, Case{4, 2, 0, true}, Case{std::nullopt, 2, 5, true}, Case{4, 2, 5, false}}) {
    post(quorvelItemsMutated, event(c.sourceId, c.generation, c.count, c.reload));
    // at() throws when the entry is absent, so this also checks that a rejected event does not
    // remove the pending load.
    EXPECT_FALSE(controller->pendingSourceTimelineLoads().at(4).isAwaitingSnapshot);
  }
  post(quorvelItemsMutated, event(4, 2, 5, true));
  EXPECT_TRUE(controller->pendingSourceTimelineLoads().at(4).isAwaitingSnapshot);

  // The snapshot ends the load that was marked as awaiting it. The load of source 6 was never
  // marked, so it has to stay for its own event.
  onMain([&] { coordinator->callbacksValue.onSnapshotApplied(); });
  EXPECT_EQ(controller->pendingSourceTimelineLoads().count(4), 0u);
  EXPECT_EQ(controller->pendingSourceTimelineLoads().count(6), 1u);
}

TEST_F(TimelineViewControllerTest, SnapshotsDropFinishedRemovalsWhoseItemsAreGone) {
  auto controller = loaded();
  controller->itemRemovalOverlayTracker().begin({1, 2}, "op-1");
  controller->itemRemovalOverlayTracker().markAwaitingSnapshot("op-1");
  // Item 2 is still shown, so the whole operation stays and the count remains 2, not 1. Once the
  // shown items are just 3, neither of its items is left and the count drops to 0.
  coordinator->shownItemIds = {2, 3};
  onMain([&] { coordinator->callbacksValue.onSnapshotApplied(); });
  EXPECT_EQ(controller->itemRemovalOverlayTracker().activeItemCount(), 2);
  coordinator->shownItemIds = {3};
  onMain([&] { coordinator->callbacksValue.onSnapshotApplied(); });
  EXPECT_EQ(controller->itemRemovalOverlayTracker().activeItemCount(), 0);
}

TEST_F(TimelineViewControllerTest, IndexingEndEmptiesTheProgressAndTheCloseButtonHidesTheOverlay) {
  auto controller = loaded();
  // Set by hand, since no progress has been reported in this test and the card would already be
  // hidden.
  surface.progressHidden = false;
  onMain([&] { surface.onClose(); });
  EXPECT_TRUE(surface.progressHidden);
}

TEST_F(TimelineViewControllerTest, AppearingFitsTheColumnAndTheCurrentSelectionIsAppliedOnLoad) {
  onMain([&] { selection.setSelection(TimelineSelection::item(12), SelectionModelTrigger::userAction); });
  auto controller = loaded();
  // One entry means that loadView and viewDidLoad together applied the selection once, not once
  // each.
  ASSERT_EQ(coordinator->appliedSelections.size(), 1u);
  EXPECT_EQ(coordinator->appliedSelections.front(), TimelineSelection::item(12));
  onMain([&] { controller->viewDidAppear(); });
  EXPECT_EQ(coordinator->viewportFits, 1);
}

TEST_F(TimelineViewControllerTest, RetrievalActivityReachesTheOverlayOnALaterTurnOncePerChange) {
  // Declared before the controller, so it is destroyed after it; the controller holds a pointer to
  // it.
  RetrievalActivityController activity;
  TimelineViewController::Collaborators c = collaborators();
  c.retrievalActivity = &activity;
  auto controller = std::make_shared<ObservedController>(std::move(c));
  onMain([&] { controller->loadView(surface); });
  manual.runUntilIdle();
  // The baseline is read after draining, so overlay updates caused by the load itself are not
  // counted as activity changes.
  const int afterLoad = controller->overlayUpdates;

  int duringTurn = -1;
  onMain([&] {
    activity.setActive(true, RetrievalActivitySource::chatContext);
    // Read in the same turn as the change, which is what separates a deferred update from an
    // immediate one. The check after the drain then expects exactly one more.
    duringTurn = controller->overlayUpdates;
  });
  EXPECT_EQ(duringTurn, afterLoad) << "delivered on a later turn";
  manual.runUntilIdle();
  EXPECT_EQ(controller->overlayUpdates, afterLoad + 1);

  // Another source keeps the activity on: no change, no update.
  onMain([&] { activity.setActive(true, RetrievalActivitySource::semanticSearch); });
  manual.runUntilIdle();
  EXPECT_EQ(controller->overlayUpdates, afterLoad + 1);
  // Two sources are active, so the first of these calls leaves the activity on and the second
  // turns it off. That is one change, which gives afterLoad + 2 overall.
  onMain([&] {
    activity.deactivate(RetrievalActivitySource::chatContext);
    activity.deactivate(RetrievalActivitySource::semanticSearch);
  });
  manual.runUntilIdle();
  EXPECT_EQ(controller->overlayUpdates, afterLoad + 2);
}

// ---- The removal tracker and the start-up readiness ----

TEST(TimelineItemRemovalOverlayTrackerTest, CountsDistinctItemsAndKeepsRunningDeletions) {
  TimelineItemRemovalOverlayTracker tracker;
  // An operation without items must not count, or an overlay for it would show with nothing to
  // remove.
  tracker.begin({}, "empty");
  EXPECT_EQ(tracker.activeItemCount(), 0);
  tracker.begin({1, 2}, "a");
  EXPECT_EQ(tracker.activeItemCount(), 2);
  // The snapshot shown names the items it holds.
  const auto showing = [](std::set<std::int64_t> shown) {
    return [shown](std::int64_t itemId) { return shown.contains(itemId); };
  };
  tracker.snapshotDidApply(showing({}));
  EXPECT_EQ(tracker.activeItemCount(), 2) << "a running deletion survives every snapshot";
  // Marking an operation that was never begun has no effect on the others; the count for operation
  // a is still 2 after the next snapshot.
  tracker.markAwaitingSnapshot("unknown");
  tracker.markAwaitingSnapshot("a");
  // With item 2 still shown, operation a keeps both of its items. The following snapshot shows
  // just 5, so neither 1 nor 2 is left and the operation goes.
  tracker.snapshotDidApply(showing({2}));
  EXPECT_EQ(tracker.activeItemCount(), 2);
  tracker.snapshotDidApply(showing({5}));
  EXPECT_EQ(tracker.activeItemCount(), 0);

  // Two operations name the same item. The count goes by distinct items, so the result is 1.
  tracker.begin({7}, "b");
  tracker.begin({7}, "c");
  EXPECT_EQ(tracker.activeItemCount(), 1);
}

class TimelineStartupReadinessTest : public ::testing::Test, protected ManualMainQueueWorld {};

TEST_F(TimelineStartupReadinessTest, WaitEndsFalseAfterItsTimeoutThenTrueOnceMarked) {
  // Nothing here resets the flag. If an earlier test in this process has rendered a first
  // snapshot, the unready half of this test cannot be observed.
  if (TimelineStartupReadiness::canOpenChatHistory()) GTEST_SKIP() << "the flag is process-wide; run alone";
  EXPECT_EQ(TimelineStartupReadiness::chatHistoryDisabledReason(), std::string("Preparing timeline\u2026"));
  std::optional<bool> answer;
  platform::coSpawn(manual.executor(), [&]() -> asio::awaitable<void> {
    auto wait = TimelineStartupReadiness::waitUntilReady(20'000'000'000ULL, clock);
    answer = co_await std::move(wait);
  });
  manual.runUntilIdle();
  // The timeout is 20,000,000,000 ns, which is 20 s. At 19.9 s no answer may exist yet, and the
  // further 100 ms reach the limit exactly.
  clock.advance(std::chrono::milliseconds(19'900));
  EXPECT_FALSE(answer.has_value());
  clock.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(*answer);

  // The longest timeout waits rather than ending at once, and the mark ends it at the next poll.
  std::optional<bool> patient;
  platform::coSpawn(manual.executor(), [&]() -> asio::awaitable<void> {
    // This value does not fit a signed 64-bit nanosecond count. Converted without a limit it would
    // become -1, a deadline already in the past, and the wait would end immediately with false.
    auto wait = TimelineStartupReadiness::waitUntilReady(UINT64_MAX, clock);
    patient = co_await std::move(wait);
  });
  manual.runUntilIdle();
  clock.advance(std::chrono::seconds(30));
  EXPECT_FALSE(patient.has_value());

  // A cancelled wait answers at once with the flag.
  std::optional<bool> cancelled;
  platform::TaskHandle handle = platform::coSpawn(manual.executor(), [&]() -> asio::awaitable<void> {
    auto wait = TimelineStartupReadiness::waitUntilReady(20'000'000'000ULL, clock);
    cancelled = co_await std::move(wait);
  });
  manual.runUntilIdle();
  // The clock is not advanced between the cancel and the answer, so the result comes from the
  // cancellation and not from the 20 s timeout.
  handle.cancel();
  manual.runUntilIdle();
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_FALSE(*cancelled);

  // The patient wait is still polling. The flag alone does not wake it, so the clock moves 100 ms
  // to bring about its next look.
  TimelineStartupReadiness::markTimelineFirstSnapshotRendered();
  clock.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(patient, true);

  std::optional<bool> ready;
  platform::coSpawn(manual.executor(), [&]() -> asio::awaitable<void> {
    auto wait = TimelineStartupReadiness::waitUntilReady(20'000'000'000ULL, clock);
    ready = co_await std::move(wait);
  });
  manual.runUntilIdle();
  // With the flag set the wait answers without any clock movement.
  EXPECT_EQ(ready, true);
  // None of the four waits, including the cancelled one, may leave a timer behind.
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(SourceTimelineLoadUpdateTest, MatchesEventsAndLoadsOfTheSameSourceGeneration) {
  const SourceTimelineLoadUpdate load{4, "folder:notes", "set-1",
                                      2, "Notes",        SourceTimelineLoadUpdate::Phase::began};
  ItemsMutatedEvent event;
  event.sourceNamespace = "folder:notes";
  event.setId = "set-1";
  event.sourceId = 4;
  event.sourceLifecycleGeneration = 2;
  EXPECT_TRUE(load.matches(event));
  // Each change alters one field of an event that matched. An absent source id or generation must
  // fail like a wrong one, since such an event cannot be tied to this load.
  for (auto change : std::vector<std::function<void(ItemsMutatedEvent&)>>{
           [](ItemsMutatedEvent& e) { e.sourceLifecycleGeneration.reset(); },
           [](ItemsMutatedEvent& e) { e.sourceId.reset(); },
           [](ItemsMutatedEvent& e) { e.sourceLifecycleGeneration = 1; },
           [](ItemsMutatedEvent& e) { e.setId = "set-2"; },
           [](ItemsMutatedEvent& e) { e.sourceNamespace = "folder:other"; }}) {
    // Works on a fresh copy, so the changes do not add up and a failure points to a single field.
    ItemsMutatedEvent changed = event;
    change(changed);
    EXPECT_FALSE(load.matches(changed));
  }
  SourceTimelineLoadUpdate finished = load;
  // Two updates count as the same load whatever their phase and display name. This is what lets a
  // finish find its beginning, while generation 3 against 2 still keeps a stale finish apart.
  finished.phase = SourceTimelineLoadUpdate::Phase::finished;
  finished.displayName.reset();
  EXPECT_TRUE(load.matches(finished));
  finished.sourceLifecycleGeneration = 3;
  EXPECT_FALSE(load.matches(finished));
}

// ---- The header, the overlays and the empty state, on the controller's own rules ----

using RecordingAlerts = testing_support::HeldAlerts;

class RecordingFlows final : public SourceLaunchFlows {
 public:
  // One list for the different flows, so their relative order can be checked. The two flows that
  // take a trigger store it after a prefix.
  std::vector<std::string> calls;
  void presentMailPanel() override { calls.emplace_back("mail"); }
  void presentFeedbinPanelIfAllowed() override { calls.emplace_back("feedbin"); }
  void showSafariExtensionInstructions(std::string_view trigger) override {
    calls.push_back("safari:" + std::string(trigger));
  }
  void runChromeExtensionInstallFlow(std::string_view trigger) override {
    calls.push_back("chrome:" + std::string(trigger));
  }
};

// Set "S": Browser Clips only. Set "T": three listed sources, two of them active, beside the
// documentation source (which is never counted). Set "U": a folder source.
constexpr std::string_view kSets =
    "INSERT INTO sets(id, name) VALUES('S', 'Clips'), ('T', 'Three'), ('U', 'Folder');"
    "INSERT INTO sources(id, type, namespace, display_name, set_id, is_active, is_internal) VALUES"
    "  (1, 'chrome', 'chrome:S', 'Browser Clips', 'S', 1, 0),"
    "  (2, 'chrome', 'chrome:T', 'Browser Clips', 'T', 1, 0), (3, 'folder', 'folder:a', 'A', 'T', 1, 0),"
    "  (4, 'mail', 'mail:b', 'B', 'T', 0, 0),"
    "  (5, 'helpdocs', 'helpdocs://docs.quorvel.invalid', 'Help', 'T', 1, 0),"
    "  (6, 'folder', 'folder:u', 'U', 'U', 1, 0);";

// Builds the plain controller, so its real overlay, header and empty-state rules act on the
// recording surface.
class TimelinePaneRulesTest : public TimelineViewControllerTest {
 protected:
  // Runs after the base constructor and replaces its Set and namespaces. The Set is given twice
  // because two readers use it: the header count reads the setting, while the empty state goes by
  // the sources coordinator. A test that changes one of them affects just that reader.
  TimelinePaneRulesTest() : database(kSets) {
    sources->setId = "T";
    sources->namespaces = {"chrome:T", "folder:a", "helpdocs://docs.quorvel.invalid"};
    defaults.setString("dataSets.currentSetId", "T");
  }
  // The reads still in flight finish before the library goes: the main queue's executor, a base,
  // outlives this member and would otherwise destroy their frames over a freed database queue.
  ~TimelinePaneRulesTest() override {
    while (manual.runUntilIdle() + database.dbQueues.runUntilIdle() > 0) {
    }
  }

  // Adds the test clock, the database, the alerts and the launch flows to the basic collaborators.
  // The source counts run on the manual executor, so a count stays in flight until the test drains
  // it.
  std::shared_ptr<TimelineViewController> makePlain(bool withDatabase = true) {
    TimelineViewController::Collaborators c = collaborators();
    c.clock = &clock;
    c.retrievalActivity = &retrieval;
    c.database = withDatabase ? &database.db.db() : nullptr;
    c.countExecutor = manual.executor();
    c.alerts = &alerts;
    c.launchFlows = &flows;
    c.installDemoSet = [this]() -> asio::awaitable<std::optional<std::string>> {
      ++installs;
      // The one-second sleep holds the installation open, so a test can see the button in progress
      // before advancing the clock. demoSetId is read after the sleep, and an empty value plays a
      // failed installation.
      auto wait = clock.sleep(main.executor(), std::chrono::seconds(1));
      co_await std::move(wait);
      co_return demoSetId;
    };
    c.switchToSet = [this](std::string setId) -> asio::awaitable<void> {
      switches.push_back(setId);
      co_return;
    };
    return std::make_shared<TimelineViewController>(std::move(c));
  }

  std::shared_ptr<TimelineViewController> loadedPlain(bool withDatabase = true) {
    auto controller = makePlain(withDatabase);
    onMain([&] {
      controller->loadView(surface);
      controller->viewDidLoad();
    });
    settle();
    return controller;
  }

  // Work on either executor can queue work on the other, so one pass is not enough. The loop ends
  // after a pass in which neither ran anything.
  void settle() {
    while (manual.runUntilIdle() + database.dbQueues.runUntilIdle() > 0) {
    }
  }

  void snapshotRendered() {
    onMain([&] { coordinator->callbacksValue.onInitialSnapshotRendered(); });
    settle();
  }

  // The namespace and the name are always those of folder source A, whatever id is passed. Loads
  // made here therefore differ by source id, Set, generation and phase.
  SourceTimelineLoadUpdate load(std::int64_t sourceId, std::string setId, std::uint64_t generation,
                                SourceTimelineLoadUpdate::Phase phase) {
    return SourceTimelineLoadUpdate{sourceId, "folder:a", std::move(setId), generation, "A", phase};
  }

  // The name is the same for both kinds and the phase text tells them apart. Passing no percentage
  // gives a title without one.
  static StartupProgressUpdate progress(StartupProgressUpdate::Kind kind, std::optional<double> percent) {
    StartupProgressUpdate update;
    update.kind = kind;
    update.phase = kind == StartupProgressUpdate::Kind::reconciliation ? "Reconciling sources\u2026"
                                                                       : "Loading helpers\u2026";
    update.displayName = "Mail";
    update.percent = percent;
    return update;
  }

  testing_support::TimelineCoordinatorDatabase database;
  RetrievalActivityController retrieval;
  RecordingAlerts alerts;
  RecordingFlows flows;
  std::optional<std::string> demoSetId = "demo";
  int installs = 0;
  std::vector<std::string> switches;
};

TEST_F(TimelinePaneRulesTest, LoadingOverlayNamesTheRunningOperationInItsOrder) {
  auto controller = loadedPlain();
  EXPECT_EQ(surface.loading(), "Preparing timeline\u2026");
  snapshotRendered();
  EXPECT_EQ(surface.loading(), std::nullopt) << "hydrated and the first snapshot on screen";

  using Phase = SourceTimelineLoadUpdate::Phase;
  onMain([&] { controller->sourcesCoordinatorDidUpdateSourceTimelineLoad(load(3, "T", 1, Phase::began)); });
  EXPECT_EQ(surface.loading(), "Adding source\u2026");

  onMain([&] { controller->itemRemovalOverlayTracker().begin({11}, "op-1"); });
  // The tracker was changed directly and does not refresh the overlay itself, so the test asks for
  // a new evaluation after each change.
  onMain([&] { controller->updateLoadingOverlayVisibility(std::nullopt); });
  EXPECT_EQ(surface.loading(), "Removing item\u2026") << "also while a source is added";
  onMain([&] { controller->itemRemovalOverlayTracker().begin({12}, "op-2"); });
  onMain([&] { controller->updateLoadingOverlayVisibility(std::nullopt); });
  EXPECT_EQ(surface.loading(), "Removing items\u2026");

  onMain([&] { retrieval.activate(RetrievalActivitySource::chatContext); });
  onMain([&] { controller->updateLoadingOverlayVisibility(std::nullopt); });
  EXPECT_EQ(surface.loading(), "Retrieving") << "even while items are removed and a source added";
  onMain([&] { retrieval.deactivate(RetrievalActivitySource::chatContext); });

  // The item removals end with a snapshot without their items; a source removal then wins over the
  // pending load.
  onMain([&] {
    // Both operations await a snapshot and the fake shows no items, so the next applied snapshot
    // ends them. The load of source 3 has had no item event, so it is still pending behind them.
    controller->itemRemovalOverlayTracker().markAwaitingSnapshot("op-1");
    controller->itemRemovalOverlayTracker().markAwaitingSnapshot("op-2");
  });
  onMain([&] { coordinator->callbacksValue.onSnapshotApplied(); });
  SourceTimelineRemovalUpdate removal{"5b0c0c8e-0000-4000-8000-000000000001",   4, "mail:b", "T", true,
                                      SourceTimelineRemovalUpdate::Phase::began};
  onMain([&] { controller->sourcesCoordinatorDidUpdateSourceTimelineRemoval(removal); });
  EXPECT_EQ(surface.loading(), "Removing source\u2026");

  // A removal of an inactive source, or of another Set, is ignored; an unknown finish still re-evaluates.
  removal.phase = SourceTimelineRemovalUpdate::Phase::finished;
  // With the removal finished, the load that began earlier and never ended supplies the text
  // again.
  onMain([&] { controller->sourcesCoordinatorDidUpdateSourceTimelineRemoval(removal); });
  EXPECT_EQ(surface.loading(), "Adding source\u2026");
  SourceTimelineRemovalUpdate inactive{"5b0c0c8e-0000-4000-8000-000000000002",   4, "mail:b", "T", false,
                                       SourceTimelineRemovalUpdate::Phase::began};
  SourceTimelineRemovalUpdate elsewhere{"5b0c0c8e-0000-4000-8000-000000000003",   6, "folder:u", "U", true,
                                        SourceTimelineRemovalUpdate::Phase::began};
  onMain([&] {
    controller->sourcesCoordinatorDidUpdateSourceTimelineRemoval(inactive);
    controller->sourcesCoordinatorDidUpdateSourceTimelineRemoval(elsewhere);
  });
  EXPECT_EQ(surface.loading(), "Adding source\u2026");
}

TEST_F(TimelinePaneRulesTest, PendingLoadsEndWithTheirFinishOrTheSnapshotAfterTheirItems) {
  using Phase = SourceTimelineLoadUpdate::Phase;
  auto controller = loadedPlain();
  snapshotRendered();

  // The load names Set U while the current Set is T, so it is neither stored nor shown.
  onMain([&] { controller->sourcesCoordinatorDidUpdateSourceTimelineLoad(load(6, "U", 1, Phase::began)); });
  EXPECT_TRUE(controller->pendingSourceTimelineLoads().empty()) << "a load of another Set";
  EXPECT_EQ(surface.loading(), std::nullopt);

  // began, finished: the finish ends it.
  onMain([&] { controller->sourcesCoordinatorDidUpdateSourceTimelineLoad(load(3, "T", 1, Phase::began)); });
  EXPECT_EQ(surface.loading(), "Adding source\u2026");
  onMain(
      [&] { controller->sourcesCoordinatorDidUpdateSourceTimelineLoad(load(3, "T", 1, Phase::finished)); });
  EXPECT_EQ(surface.loading(), std::nullopt);

  // began, items announced, finished, snapshot: it lasts until the snapshot.
  onMain([&] { controller->sourcesCoordinatorDidUpdateSourceTimelineLoad(load(3, "T", 2, Phase::began)); });
  ItemsMutatedEvent event;
  event.sourceNamespace = "folder:a";
  event.setId = "T";
  event.sourceId = 3;
  event.sourceLifecycleGeneration = 2;
  event.changedCount = 5;
  event.requiresSnapshotReload = true;
  // This event matches the load's source, Set and generation and carries changes, so the load now
  // awaits a snapshot. The finish that follows must not end it, or the overlay would go before the
  // new items are on screen.
  post(quorvelItemsMutated, event.userInfo());
  onMain(
      [&] { controller->sourcesCoordinatorDidUpdateSourceTimelineLoad(load(3, "T", 2, Phase::finished)); });
  EXPECT_EQ(surface.loading(), "Adding source\u2026");
  onMain([&] { coordinator->callbacksValue.onSnapshotApplied(); });
  EXPECT_EQ(surface.loading(), std::nullopt);
  EXPECT_TRUE(controller->pendingSourceTimelineLoads().empty());

  // A finish of another generation leaves the load in place.
  onMain([&] { controller->sourcesCoordinatorDidUpdateSourceTimelineLoad(load(3, "T", 4, Phase::began)); });
  // The finish is for generation 3 while generation 4 is pending, so it belongs to an earlier life
  // of the source and must not end the newer load.
  onMain(
      [&] { controller->sourcesCoordinatorDidUpdateSourceTimelineLoad(load(3, "T", 3, Phase::finished)); });
  EXPECT_EQ(surface.loading(), "Adding source\u2026");

  // A hydrated report keeps the loads of the current Set's active sources; an unhydrated one, none.
  sources->namespaces = {"chrome:T"};
  // The report no longer lists folder:a, so the generation 4 load left over from above is dropped.
  onMain([&] { sources->reportActiveNamespaces(); });
  EXPECT_TRUE(controller->pendingSourceTimelineLoads().empty()) << "its source is no longer active";
  sources->namespaces = {"chrome:T", "folder:a"};
  onMain([&] { controller->sourcesCoordinatorDidUpdateSourceTimelineLoad(load(3, "T", 5, Phase::began)); });
  onMain([&] { sources->reportActiveNamespaces(); });
  EXPECT_EQ(controller->pendingSourceTimelineLoads().size(), 1u);
  sources->hydrated = false;
  onMain([&] { sources->reportActiveNamespaces(); });
  EXPECT_TRUE(controller->pendingSourceTimelineLoads().empty());
}

TEST_F(TimelinePaneRulesTest, ActiveSourceListChangeAfterTheFirstSnapshotWaitsForTheNext) {
  auto controller = loadedPlain();
  // Raises no flag before the first snapshot, yet the list is remembered: the same list sent after
  // the snapshot counts as unchanged.
  onMain([&] { controller->sourcesCoordinatorDidUpdateActiveSourceList({"chrome:T"}); });
  EXPECT_FALSE(controller->activeSourcesRefreshInFlight()) << "before the first snapshot";
  snapshotRendered();
  onMain([&] { controller->sourcesCoordinatorDidUpdateActiveSourceList({"chrome:T"}); });
  EXPECT_FALSE(controller->activeSourcesRefreshInFlight()) << "the same list";
  onMain([&] { controller->sourcesCoordinatorDidUpdateActiveSourceList({"chrome:T", "folder:a"}); });
  EXPECT_TRUE(controller->activeSourcesRefreshInFlight());
  EXPECT_EQ(surface.loading(), "Updating timeline\u2026");
  onMain([&] { coordinator->callbacksValue.onSnapshotApplied(); });
  EXPECT_EQ(surface.loading(), std::nullopt);
}

TEST_F(TimelinePaneRulesTest, ProgressCardStaysItsShortestTimeAndANewUpdateCancelsTheHide) {
  using Kind = StartupProgressUpdate::Kind;
  auto controller = loadedPlain();
  EXPECT_TRUE(surface.progressHidden);
  EXPECT_FALSE(surface.headerHidden);

  onMain([&] { controller->sourcesCoordinatorDidUpdateStartupProgress(progress(Kind::helper, 0.5)); });
  // Both kinds are now stored, and reconciliation wins although the helper update came first. Its
  // 0.426 is shown rounded, as 43%.
  onMain(
      [&] { controller->sourcesCoordinatorDidUpdateStartupProgress(progress(Kind::reconciliation, 0.426)); });
  EXPECT_FALSE(surface.progressHidden);
  ASSERT_TRUE(surface.progress.has_value());
  EXPECT_EQ(surface.progress->title, "Reconciling sources\u2026 (43% \u00B7 Mail)") << "reconciliation first";
  EXPECT_TRUE(surface.headerHidden) << "the pill gives way to the card";

  // 0.999 stores, 1.0 removes its kind only.
  onMain(
      [&] { controller->sourcesCoordinatorDidUpdateStartupProgress(progress(Kind::reconciliation, 0.999)); });
  EXPECT_EQ(controller->startupProgress().size(), 2u);
  onMain(
      [&] { controller->sourcesCoordinatorDidUpdateStartupProgress(progress(Kind::reconciliation, 1.0)); });
  EXPECT_EQ(controller->startupProgress().size(), 1u);
  EXPECT_EQ(surface.progress->title, "Loading helpers\u2026 (50% \u00B7 Mail)");

  // Removed 0.3 s after it was last shown: it hides 0.5 s later.
  clock.advance(std::chrono::milliseconds(300));
  onMain([&] { controller->sourcesCoordinatorDidUpdateStartupProgress(progress(Kind::helper, 1.0)); });
  EXPECT_FALSE(surface.progressHidden);
  clock.advance(std::chrono::milliseconds(499));
  EXPECT_FALSE(surface.progressHidden);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(surface.progressHidden);
  EXPECT_FALSE(surface.headerHidden);

  // A new update within that time cancels the hide.
  onMain([&] { controller->sourcesCoordinatorDidUpdateStartupProgress(progress(Kind::helper, 0.2)); });
  clock.advance(std::chrono::milliseconds(300));
  onMain([&] { controller->sourcesCoordinatorDidUpdateStartupProgress(progress(Kind::helper, 1.0)); });
  // The hide was due 0.5 s after the removal. The new update arrives 0.2 s into that wait, so
  // after two more seconds the card must still be there.
  clock.advance(std::chrono::milliseconds(200));
  onMain([&] { controller->sourcesCoordinatorDidUpdateStartupProgress(progress(Kind::helper, 0.3)); });
  clock.advance(std::chrono::seconds(2));
  EXPECT_FALSE(surface.progressHidden) << "the later update holds it";

  // Shown long enough: it hides at once. Closing empties it.
  onMain([&] { controller->sourcesCoordinatorDidUpdateStartupProgress(progress(Kind::helper, 1.0)); });
  EXPECT_TRUE(surface.progressHidden);
  onMain(
      [&] { controller->sourcesCoordinatorDidUpdateStartupProgress(progress(Kind::helper, std::nullopt)); });
  EXPECT_EQ(surface.progress->title, "Loading helpers\u2026 (Mail)");
  onMain([&] { surface.onClose(); });
  EXPECT_TRUE(surface.progressHidden);
  EXPECT_TRUE(controller->startupProgress().empty());
  EXPECT_FALSE(surface.headerHidden);
}

TEST_F(TimelinePaneRulesTest, WallClockSetBackDoesNotHoldTheCard) {
  using Kind = StartupProgressUpdate::Kind;
  auto controller = loadedPlain();
  onMain([&] { controller->sourcesCoordinatorDidUpdateStartupProgress(progress(Kind::helper, 0.5)); });
  clock.advance(std::chrono::seconds(1));
  // The card has been up for 1 s, longer than its 0.8 s minimum. Measured by the wall clock the
  // time shown would come out as about minus one hour and the card would be held, so the elapsed
  // time must come from a clock that does not go back.
  clock.setWallNow(clock.wallNow() - std::chrono::hours(1));
  onMain([&] { controller->sourcesCoordinatorDidUpdateStartupProgress(progress(Kind::helper, 1.0)); });
  EXPECT_TRUE(surface.progressHidden);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(TimelinePaneRulesTest, ChatRetrievalWithNothingShowsTheLabelAndADisabledExport) {
  auto controller = loadedPlain();
  EXPECT_TRUE(surface.chatEmptyHidden);
  // Enters chat retrieval with no item ids, so there is nothing to list or to export. The export
  // button still shows but is disabled.
  onMain([&] { modes.enterChatRetrieval(ChatRetrievalState{{}, {}, {}, {}, 1}, UIModeTrigger::userAction); });
  EXPECT_FALSE(surface.chatEmptyHidden);
  EXPECT_FALSE(surface.isModeButtonHidden(TimelineModeButton::chatExport));
  EXPECT_FALSE(surface.buttonEnabled[TimelineModeButton::chatExport]);
  EXPECT_FALSE(surface.isModeButtonHidden(TimelineModeButton::chatExit));
  EXPECT_TRUE(surface.progressDismissHidden) << "a top-right button shows";
  EXPECT_NE(surface.headerText.find("Chat View"), std::string::npos);

  onMain([&] { modes.exitChatRetrieval(UIModeTrigger::userAction); });
  EXPECT_TRUE(surface.chatEmptyHidden);
  EXPECT_TRUE(surface.isModeButtonHidden(TimelineModeButton::chatExport));
  EXPECT_FALSE(surface.progressDismissHidden);

  bool entered = false;
  onMain([&] { entered = modes.enterHelpDocs("helpdocs:guide", UIModeTrigger::userAction); });
  ASSERT_TRUE(entered);
  EXPECT_FALSE(surface.isModeButtonHidden(TimelineModeButton::helpExit));
  // rfind with position 0 can match just at the beginning, so this tests that the header starts
  // with the text.
  EXPECT_EQ(surface.headerText.rfind("Help Docs", 0), 0u);
  onMain([&] { selection.setSelection(TimelineSelection::item(3), SelectionModelTrigger::userAction); });
  EXPECT_TRUE(surface.isModeButtonHidden(TimelineModeButton::clearSelection)) << "not in help docs";
}

TEST_F(TimelinePaneRulesTest, HeaderCountsTheSetsListedAndActiveSourcesAndTheLatestRequestWins) {
  auto controller = loadedPlain();
  EXPECT_EQ(controller->cachedActiveSourceCount(), 2);
  EXPECT_EQ(controller->cachedTotalSourceCount(), 3) << "the documentation source is never counted";
  // Set T lists sources 2, 3 and 4 besides the documentation source. Two of the reported
  // namespaces belong to them, and the fake shows no items.
  EXPECT_EQ(surface.headerText, "2 of 3 Sources \u00B7 0 items");

  // Two requests in quick succession: only the second reaches the header.
  onMain([&] {
    controller->refreshSourcesCounts({"chrome:T"});
    controller->refreshSourcesCounts({});
  });
  settle();
  EXPECT_EQ(surface.headerText, "0 of 3 Sources \u00B7 0 items");

  // The setting is read at the time of the count.
  defaults.setString("dataSets.currentSetId", "  U\n");
  onMain([&] { controller->refreshSourcesCounts({"folder:u"}); });
  settle();
  EXPECT_EQ(surface.headerText, "1 of 1 Sources \u00B7 0 items");
}

// The header follows every addition and removal of a source: a removal's end counts again (the
// active sources changed before its row went; an inactive source's none), and so does an addition's
// first load.
TEST_F(TimelinePaneRulesTest, TheHeaderCountsAgainWhenASourceIsRemovedOrAdded) {
  auto controller = loadedPlain();
  ASSERT_EQ(surface.headerText, "2 of 3 Sources \u00B7 0 items");
  SourceTimelineRemovalUpdate removal{"5b0c0c8e-0000-4000-8000-000000000004",   4, "mail:b", "T", false,
                                      SourceTimelineRemovalUpdate::Phase::began};
  onMain([&] { controller->sourcesCoordinatorDidUpdateSourceTimelineRemoval(removal); });
  // The row is deleted between the beginning and the finish, so the count made at the finish sees
  // two listed sources. Source 4 was inactive, so the active count stays 2.
  database.db.onWriteQueue(
      [&] { database.db->executeSQLThrowing("DELETE FROM sources WHERE id = 4", "test"); });
  removal.phase = SourceTimelineRemovalUpdate::Phase::finished;
  onMain([&] { controller->sourcesCoordinatorDidUpdateSourceTimelineRemoval(removal); });
  settle();
  EXPECT_EQ(surface.headerText, "2 of 2 Sources \u00B7 0 items");

  database.db.onWriteQueue([&] {
    database.db->executeSQLThrowing(
        "INSERT INTO sources(id, type, namespace, display_name, set_id, is_active, is_internal) VALUES"
        "  (7, 'folder', 'folder:c', 'C', 'T', 1, 0)",
        "test");
  });
  // Starting the load is enough to count again. The total rises to 3, but the active count stays 2
  // despite the new row's is_active value, because it follows the namespaces reported as active.
  onMain([&] {
    controller->sourcesCoordinatorDidUpdateSourceTimelineLoad(
        SourceTimelineLoadUpdate{7, "folder:c", "T", 1, "C", SourceTimelineLoadUpdate::Phase::began});
  });
  settle();
  EXPECT_EQ(surface.headerText, "2 of 3 Sources \u00B7 0 items");
}

TEST_F(TimelinePaneRulesTest, CountsThatReturnAfterTheControllerIsGoneTouchNothing) {
  auto controller = loadedPlain();
  onMain([&] { surface.headerText = "before"; });
  // Both counts are started and left in flight; the controller is released before settle lets them
  // return.
  onMain([&] {
    controller->refreshSourcesCounts({"chrome:T"});
    controller->refreshEmptyStateSourceComposition("active-source-list");
  });
  std::weak_ptr<TimelineViewController> weak = controller;
  controller.reset();
  settle();
  // Checked after settling: once the counts have returned, none of them may still hold the
  // controller.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(surface.headerText, "before");
}

TEST_F(TimelinePaneRulesTest, EmptyStateShowsForASetWithOnlyBrowserClipsOnceCounted) {
  sources->setId = "S";
  sources->namespaces = {"chrome:S"};
  defaults.setString("dataSets.currentSetId", "S");
  testing_support::ScopedLogLevel fullLog(LogLevel::full);
  testing::internal::CaptureStdout();
  auto controller = makePlain();
  onMain([&] {
    controller->loadView(surface);
    controller->viewDidLoad();
  });
  // The view is loaded but the count has not been drained. Until its result is known, the
  // controller cannot tell that the Set holds nothing but Browser Clips.
  EXPECT_FALSE(surface.emptyStateAttached) << "not before the count";
  settle();
  // The capture is ended before the checks, so that their own messages are printed normally and
  // the log text can be searched.
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(surface.emptyStateAttached);
  EXPECT_NE(output.find("Timeline empty-state source composition refreshed reason=active-namespaces-hydrated "
                        "setId=S nonChromeSources=0"),
            std::string::npos)
      << output;
  EXPECT_EQ(surface.loading(), std::nullopt) << "the empty state takes the overlay's place";

  // A mode hides it; back to normal it returns.
  onMain([&] { modes.enterSummaryView(SummaryViewState{"2024-10-04", 18, 23}, UIModeTrigger::userAction); });
  EXPECT_FALSE(surface.emptyStateAttached);
  onMain([&] { modes.exitSummaryView(UIModeTrigger::userAction); });
  EXPECT_TRUE(surface.emptyStateAttached);

  // A first item hides it.
  coordinator->shownItemIds = {11};
  onMain([&] { coordinator->callbacksValue.onSnapshotApplied(); });
  settle();
  EXPECT_FALSE(surface.emptyStateAttached);
  coordinator->shownItemIds.clear();
  onMain([&] { coordinator->callbacksValue.onSnapshotApplied(); });
  settle();
  EXPECT_TRUE(surface.emptyStateAttached);

  // A switch to a Set with a folder source: the cache of "S" no longer applies; the new count hides it.
  sources->setId = "U";
  sources->namespaces = {"folder:u"};
  // Asks for a new evaluation without a new report. The cached count belongs to S while the
  // current Set is U, so it must not be used, even though its zero would show the empty state.
  onMain([&] { controller->updateSourceLauncherEmptyStateVisibility(); });
  EXPECT_FALSE(surface.emptyStateAttached) << "the count of another Set";
  onMain([&] { sources->reportActiveNamespaces(); });
  settle();
  EXPECT_FALSE(surface.emptyStateAttached);
  EXPECT_EQ(controller->cachedEmptyStateSetId(), "U");
  EXPECT_EQ(controller->cachedEmptyStateNonChromeSourceCount(), 1);
}

TEST_F(TimelinePaneRulesTest, ABlankSetClearsTheCacheAndACountOfAnEarlierSetIsDropped) {
  sources->setId = "S";
  sources->namespaces = {"chrome:S"};
  auto controller = loadedPlain();
  ASSERT_TRUE(surface.emptyStateAttached);

  sources->setId = "  ";
  onMain([&] { controller->refreshEmptyStateSourceComposition("active-source-list"); });
  EXPECT_EQ(controller->cachedEmptyStateSetId(), std::nullopt);
  EXPECT_EQ(controller->cachedEmptyStateNonChromeSourceCount(), std::nullopt);
  EXPECT_FALSE(surface.emptyStateAttached);
  // The drain returns how much work it ran, so a sum of 0 proves that the blank Set led to no
  // query at all.
  EXPECT_EQ(manual.runUntilIdle() + database.dbQueues.runUntilIdle(), 0u) << "no count started";

  // A count that finds the Set changed when it returns leaves the cache alone.
  sources->setId = "S";
  onMain([&] { controller->refreshEmptyStateSourceComposition("active-source-list"); });
  // Changes the Set while the count for S is in flight. When it returns, its Set is no longer the
  // current one, so the cache stays empty.
  sources->setId = "U";
  settle();
  EXPECT_EQ(controller->cachedEmptyStateSetId(), std::nullopt);
}

TEST_F(TimelinePaneRulesTest, TilesStartTheirFlowAndANewCountAtOnce) {
  sources->setId = "S";
  sources->namespaces = {"chrome:S"};
  auto controller = loadedPlain();
  ASSERT_TRUE(surface.onSelectAction);
  testing_support::ScopedLogLevel fullLog(LogLevel::full);
  testing::internal::CaptureStdout();
  onMain([&] {
    // The tiles are pressed in one turn. The two pickers are counted by the sources fake and the
    // other flows by the recording flows, in the order of the action list.
    for (SourceLaunchAction action : kAllSourceLaunchActions) surface.onSelectAction(action);
  });
  EXPECT_EQ(sources->folderPickers, 1);
  EXPECT_EQ(sources->vaultPickers, 1);
  EXPECT_EQ(flows.calls, (std::vector<std::string>{"mail", "feedbin", "safari:timeline_empty_state",
                                                   "chrome:timeline_empty_state_chrome"}));
  settle();
  const std::string output = testing::internal::GetCapturedStdout();
  // The reason in the log shows that a tile press itself starts a new count, without waiting for a
  // change in the list of sources.
  EXPECT_NE(output.find("reason=empty-state-action setId=S nonChromeSources=0"), std::string::npos) << output;
}

TEST_F(TimelinePaneRulesTest, DemoButtonRunsUntilTheSwitchOrTheDismissedFailure) {
  sources->setId = "S";
  auto controller = loadedPlain();
  ASSERT_TRUE(surface.onOpenDemoSet);
  onMain([&] { surface.onOpenDemoSet(); });
  EXPECT_TRUE(surface.demoInProgress);
  // Ends the one-second installation. The returned id is passed to the switch, and the button
  // leaves its progress state without any alert.
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(switches, std::vector<std::string>{"demo"});
  EXPECT_FALSE(surface.demoInProgress);

  // Makes the next installation return no id, which is the failing path.
  demoSetId.reset();
  onMain([&] { surface.onOpenDemoSet(); });
  clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].style, Alert::Style::warning);
  EXPECT_EQ(alerts.shown[0].title, "Could Not Open Demo Set");
  EXPECT_EQ(alerts.shown[0].message,
            "The bundled Demo set could not be installed. Try again from Settings -> Sources.");
  EXPECT_EQ(alerts.shown[0].buttons, std::vector<std::string>{"OK"});
  EXPECT_TRUE(surface.demoInProgress) << "until the alert is dismissed";
  // Answers the first alert with button 0, its only button. The flow was waiting for this answer,
  // so the progress state ends after the drain.
  onMain([&] { alerts.handlers[0](0); });
  settle();
  EXPECT_FALSE(surface.demoInProgress);
  // Still the single switch from the first run, so the failed installation switched to nothing.
  EXPECT_EQ(switches.size(), 1u);
}

}  // namespace
}  // namespace quorvel
