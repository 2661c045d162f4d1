// The main window controller over recording panes, headless: the main queue, the database's queues
// and the clock run on one manual executor that the test thread drives; settings live in a
// temporary file; the search controller is the real one over a test database.
#include "app/window/MainWindowController.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "analytics/AnalyticsService.h"
#include "app/FakeSourcesCoordinator.h"
#include "app/composition/ProgramSourcesCoordinator.h"
#include "core/diagnostics/LogManager.h"
#include "core/shell/AlertPresenter.h"
#include "database/DatabaseTestSupport.h"
#include "database/sources/SetTestSupport.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Coroutines.h"
#include "platform/UserDefaults.h"
#include "search/HistoryMode.h"
#include "search/SearchController.h"
#include "search/SearchTestSupport.h"
#include "search/SemanticSearchService.h"
#include "sources/coordinator/SourcesCoordinatorObserver.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using Ids = std::vector<std::int64_t>;
using Strings = std::vector<std::string>;
using Selection = std::tuple<SidebarTab, bool, bool>;

// The frame is stored under this key as text, "x y width height", so "100 50 1000 700" is a window
// 1000 by 700 with its origin at 100, 50.
constexpr std::string_view kFrameKey = "NSWindow Frame MainWindowFrame";
constexpr std::string_view kMarkerKey = "MainWindowDefault80Applied_v2";

// ---- Recording parts ------------------------------------------------------------------------------

struct RecordingWindow : MainWindowSurface {
  FrameRect frame() const override { return current; }
  // The report is made within the call, so a frame set by the controller comes back to it before
  // its own setFrame call returns. It has to tell such changes from the user's.
  void setFrame(const FrameRect& frame) override {
    current = frame;
    reportChange();
  }
  std::optional<FrameRect> mainScreen() const override {
    // The first screen counts as the main one, and an empty list stands for a machine without a
    // screen.
    if (screenList.empty()) return std::nullopt;
    return screenList.front();
  }
  std::vector<FrameRect> screens() const override { return screenList; }
  // The content size is the same as the frame's, since this window has no title bar or borders to
  // subtract.
  FrameSize contentSize() const override { return {current.width, current.height}; }
  void setContentSize(const FrameSize& size) override {
    current.width = size.width;
    current.height = size.height;
    reportChange();
  }
  FrameSize minimumContentSize() const override { return minimum; }
  void setMinimumContentSize(const FrameSize& size) override { minimum = size; }
  void show() override {
    visible = true;
    // The move comes after the window is visible but before show() returns, so the controller is
    // told of it while it is still showing the window.
    if (frameAfterShow) setFrame(*frameAfterShow);
  }
  void hide() override { visible = false; }
  bool isVisible() const override { return visible; }
  void makeKeyAndOrderFront() override { ++keyAndFrontCount; }

  // As the Qt layer does, every change is reported, the controller's own ones included.
  void reportChange() {
    // The pointer is set only once the constructor has returned, so frame changes made during
    // construction are not reported.
    if (controller) controller->windowDidChangeFrame();
  }
  // The user drags or resizes the window.
  void userMoves(const FrameRect& frame) {
    // Does just what setFrame does. What marks the change as the user's is that it arrives while
    // no call of the controller is running.
    current = frame;
    reportChange();
  }

  MainWindowController* controller = nullptr;
  std::vector<FrameRect> screenList = {FrameRect{0, 0, 1440, 900}};
  FrameRect current{0, 0, 400, 300};
  FrameSize minimum{0, 0};
  // Where the window manager puts the window when it shows.
  std::optional<FrameRect> frameAfterShow;
  bool visible = false;
  int keyAndFrontCount = 0;
};

struct RecordingSplitView : MainWindowSplitView {
  bool isSidebarCollapsed() const override { return collapsed; }
  void setSidebarCollapsed(bool value) override { collapsed = value; }
  double width() const override { return 1600; }
  void setDividerPosition(double position) override { dividerPositions.push_back(position); }
  bool collapsed = false;
  std::vector<double> dividerPositions;
};

struct RecordingTimeline : TimelinePane {
  bool isInteractionEnabled() const override { return enabled; }
  void setInteractionEnabled(bool value) override { enabled = value; }
  asio::awaitable<void> confirmDelete(Ids ids) override {
    // A coroutine's body does not run when it is called but when it is awaited on the queue. This
    // call is therefore logged later than those of the plain methods, which shows in the order the
    // command test expects.
    calls.push_back("confirmDelete " + join(ids));
    co_return;
  }
  asio::awaitable<void> moveBrowserClipsToOtherSet(Ids ids) override {
    calls.push_back("moveBrowserClipsToOtherSet " + join(ids));
    co_return;
  }
  void exportMarkdownFromContextMenu(const Ids& ids) override { calls.push_back("export " + join(ids)); }
  void toggleQuickLookFromItemMenu() override { calls.push_back("quickLook"); }
  void toggleStarForSelected() override { calls.push_back("star"); }
  void regenerateTitleTagsAndSummaryFromItemMenu(const Ids& ids) override {
    calls.push_back("regenerate " + join(ids));
  }
  void generateFullSummaryForSelectionFromItemMenu(const Ids& ids) override {
    calls.push_back("fullSummary " + join(ids));
  }
  void reextractHTMLForSelectedItemFromDeveloperMenu() override { calls.push_back("reextract"); }

  static std::string join(const Ids& ids) {
    std::string text;
    for (const std::int64_t id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
    return text;
  }

  bool enabled = true;
  Strings calls;
};

struct RecordingSidebar : SidebarPane {
  void applyTabSelection(SidebarTab tab, bool sync, bool persist) override {
    selections.emplace_back(tab, sync, persist);
  }
  void setInteractionEnabled(bool value) override { enabled = value; }
  asio::awaitable<void> startFreshChatFromToolbar(bool preservingContext) override {
    freshChats.push_back(preservingContext);
    co_return;
  }
  asio::awaitable<bool> loadHistorySessionFromDeepLink(std::int64_t sessionId) override {
    // The id is noted before the outcome is known, so failed loads are listed as well.
    loadedSessions.push_back(sessionId);
    co_return sessionLoads;
  }
  // The original tab is refused even while the pane is enabled, so a test can get both answers
  // without rearranging anything.
  bool isTabEnabled(SidebarTab tab) const override { return enabled && tab != SidebarTab::original; }
  bool isRegenerateSummaryEnabled() const override { return regenerateEnabled; }
  void triggerManualRegenerationFromMenu() override { ++manualRegenerations; }
  double viewWidth() const override { return 665; }
  std::optional<WalkthroughAnchor> walkthroughAnchor(QuorvelWalkthroughStep) const override {
    return std::nullopt;
  }

  bool enabled = true;
  bool sessionLoads = true;
  bool regenerateEnabled = true;
  int manualRegenerations = 0;
  std::vector<bool> freshChats;
  Ids loadedSessions;
  std::vector<Selection> selections;
};

struct RecordingToolbar : MainWindowToolbar {
  void setup() override { ++setups; }
  std::optional<WalkthroughAnchor> walkthroughAnchor(QuorvelWalkthroughStep) const override {
    return std::nullopt;
  }
  int setups = 0;
};

struct RecordingStatusBar : MainWindowStatusBar {
  void invalidate() override { ++invalidations; }
  std::optional<WalkthroughAnchor> walkthroughAnchor(QuorvelWalkthroughStep) const override {
    return std::nullopt;
  }
  int invalidations = 0;
};

struct RecordingWalkthrough : WalkthroughCoordinating {
  bool isRunning() const override { return running; }
  void finishFromKeyboard() override {
    // Finishing ends the walkthrough as well as noting the call, so a second Escape finds none
    // running and goes on to the search.
    running = false;
    calls.push_back("finishFromKeyboard");
  }
  bool advanceFromKeyboard() override {
    calls.push_back("advanceFromKeyboard");
    return running;
  }
  void start(WalkthroughMode mode) override {
    calls.push_back(mode == WalkthroughMode::manual ? "start manual" : "start onboardingExcerpt");
  }
  void stop() override { calls.push_back("stop"); }
  bool running = false;
  Strings calls;
};

struct RecordingOnboarding : OnboardingPresenting {
  void present(MainWindowSurface& window, bool forceIntroReplay) override {
    // Demands a visible window, except for the first presentation in the list.
    EXPECT_TRUE(window.isVisible() || presentations.empty()) << "onboarding goes on the window";
    presentations.push_back(forceIntroReplay);
  }
  std::vector<bool> presentations;
};

struct RecordingPipeline : ProcessingPipelineControl {
  void kick() override { ++kicks; }
  int kicks = 0;
};

struct RecordingAlerts : AlertPresenter {
  void present(const Alert& alert, ChoiceHandler onChoice) override {
    shown.push_back(alert);
    // The handler is kept and not called, so the test gives the answer when it wants, by the index
    // of the button: 0 for the first one.
    handlers.push_back(std::move(onChoice));
  }
  std::vector<Alert> shown;
  std::vector<ChoiceHandler> handlers;
};

// ---- The fixture ---------------------------------------------------------------------------------

class MainWindowControllerTest : public testing::Test, protected testing_support::ManualSetQueues {
 protected:
  MainWindowControllerTest()
      : db(databaseOptions()),
        semantic(semanticOptions()),
        noticeObservation(center.addObserver(
            "", [this](const platform::Notification& notice) { notices.push_back(notice.name); })) {
    // As the launch registers them.
    defaults().registerDefaults({{"showDetailSidebar", true}, {"detailSidebarWidth", 665}});
    // The search controller is built on the main queue, and the settle() after it lets its
    // start-up work finish, so the tests begin with an idle queue.
    onMain([&] {
      search = testing_support::makeManualSearchController(db, defaults(), semantic, *this, &analytics);
    });
    settle();
  }

  ~MainWindowControllerTest() override {
    // The order follows the references: the window lets go of the controller first, so no frame
    // report reaches it on its way out, and the controller goes before the search it was given by
    // reference. The settle() then runs what is still queued while the fixture's members exist.
    onMain([&] {
      window.controller = nullptr;
      controller.reset();
      search.reset();
    });
    settle();
  }

  SemanticSearchService::Options semanticOptions() {
    return testing_support::manualSemanticOptions(*this, db.defaults());
  }

  MainWindowParts parts() {
    return MainWindowParts{&window,  &splitView, &timeline,    &sidebar,
                           &toolbar, &statusBar, &walkthrough, &onboarding};
  }

  // Builds the controller as one main-queue job; what it queued is left for settle().
  void makeController(SourcesCoordinating* useCoordinator = nullptr) {
    onMain([&] { buildController(useCoordinator); });
  }
  // On the main queue.
  void buildController(SourcesCoordinating* useCoordinator = nullptr) {
    MainWindowController::Options options;
    options.defaults = &defaults();
    options.notificationCenter = &center;
    options.mainQueue = &main;
    options.clock = &clock;
    // The services are passed by reference, so a coordinator given by a test has to live until
    // destroyController() has run.
    MainWindowServices services{*search, useCoordinator ? *useCoordinator : coordinator, historyMode};
    controller = std::make_unique<MainWindowController>(services, parts(), alerts, pipeline, options);
    // Connected only after the constructor has returned, which is why the first frame's own
    // changes do not come back as reports.
    window.controller = controller.get();
  }
  void destroyController() {
    onMain([&] {
      window.controller = nullptr;
      controller.reset();
    });
  }

  template <class F>
  void onMain(F&& fn) {
    // The executor is driven only until this job has run, not until it is idle. Work the job
    // queued stays pending, which lets tests look at the state between the construction and the
    // next turn.
    bool done = false;
    main.post([&] {
      fn();
      done = true;
    });
    ASSERT_TRUE(manual.runUntil([&] { return done; }));
  }
  void settle() { manual.runUntilIdle(); }

  template <class T>
  T runOnMain(asio::awaitable<T> task) {
    // Stays empty unless the coroutine runs to its end during settle(). A task still waiting then
    // fails the check below, and the caller gets a default value instead of a hang.
    std::optional<T> result;
    platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> { result = co_await std::move(task); });
    settle();
    EXPECT_TRUE(result.has_value());
    return result.value_or(T{});
  }

  platform::UserDefaults& defaults() { return db.defaults(); }
  std::optional<std::string> storedFrame() { return defaults().string(kFrameKey); }

  // Declared before the semantic service and the search, because both are built on its settings
  // and must be destroyed before it.
  testing_support::TestDatabase db;
  SemanticSearchService semantic;
  AnalyticsService analytics;
  std::unique_ptr<SearchController> search;
  HistoryMode historyMode;
  RecordingWindow window;
  RecordingSplitView splitView;
  RecordingTimeline timeline;
  RecordingSidebar sidebar;
  RecordingToolbar toolbar;
  RecordingStatusBar statusBar;
  RecordingWalkthrough walkthrough;
  RecordingOnboarding onboarding;
  testing_support::FakeSourcesCoordinator coordinator{/*replayOnAdd=*/false};
  RecordingPipeline pipeline;
  RecordingAlerts alerts;
  Strings notices;
  // Declared after notices, so the observation ends before the list it writes to is destroyed.
  platform::NotificationCenter::Observation noticeObservation;
  std::unique_ptr<MainWindowController> controller;
};

// ---- Initial frame -------------------------------------------------------------------------------

TEST_F(MainWindowControllerTest, WithoutAStoredFrameTheDefaultIsShownMarkedAndSavedAtOnce) {
  // A missing value and one of blanks are treated alike: both mean that no frame was stored,
  // unlike the unreadable text in a later test, which is left unsaved.
  for (const std::optional<std::string>& stored :
       {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    if (stored) {
      defaults().setString(kFrameKey, *stored);
    } else {
      defaults().remove(kFrameKey);
    }
    // Removed in each round, so finding it set means that this construction wrote it.
    defaults().remove(kMarkerKey);
    toolbar.setups = 0;
    makeController();
    // Saved within the construction, before persistence is enabled on the next turn.
    EXPECT_EQ(storedFrame(), "144 90 1152 720") << stored.value_or("(missing)");
    EXPECT_TRUE(defaults().boolean(kMarkerKey));
    // The default is 80 percent of the screen, centred: 1440 by 900 gives 1152 by 720, and half of
    // the remaining 288 and 180 gives the origin 144, 90.
    EXPECT_EQ(window.current, (FrameRect{144, 90, 1152, 720}));
    EXPECT_EQ(window.minimum, (FrameSize{600, 600}));
    EXPECT_TRUE(window.visible);
    EXPECT_GE(window.keyAndFrontCount, 1);
    EXPECT_EQ(toolbar.setups, 1);
    settle();
    destroyController();
  }
}

TEST_F(MainWindowControllerTest, DefaultFrameFollowsTheMainScreenOrAssumes1200By800WithoutOne) {
  struct Case {
    std::vector<FrameRect> screens;
    FrameRect expected;
  };
  // On the 900 by 700 screen 80 percent would be 720 by 560, so the size is raised to 800 by 600
  // and centred at 50, 50. Without a screen, 1200 by 800 gives 960 by 640 at 120, 80.
  const std::vector<Case> cases = {
      {{FrameRect{0, 0, 900, 700}}, FrameRect{50, 50, 800, 600}},
      {{}, FrameRect{120, 80, 960, 640}},
  };
  for (const Case& c : cases) {
    window.screenList = c.screens;
    makeController();
    EXPECT_EQ(window.current, c.expected);
    destroyController();
  }
}

TEST_F(MainWindowControllerTest, AUsableStoredFrameIsRestoredAndSavedOnlyAfterTheFirstTurn) {
  defaults().setString(kFrameKey, "100 50 1000 700");
  makeController();
  EXPECT_EQ(window.current, (FrameRect{100, 50, 1000, 700}));
  EXPECT_TRUE(defaults().boolean(kMarkerKey));

  // Still in the construction's turn: a change is not saved, even by an explicit save.
  window.userMoves(FrameRect{110, 50, 1000, 700});
  // Saving is held back until the turn after the construction. Advancing the clock by a second
  // also shows that the move left no delayed write behind.
  controller->saveMainWindowFrameIfAllowed();
  clock.advance(1s);
  EXPECT_EQ(storedFrame(), "100 50 1000 700");

  // Runs that next turn. The explicit save then writes the frame the window has now, 110, and not
  // the restored 100.
  settle();
  controller->saveMainWindowFrameIfAllowed();
  EXPECT_EQ(storedFrame(), "110 50 1000 700");
}

TEST_F(MainWindowControllerTest, FrameChangesAreWrittenOnceAfter250MillisecondsAndFlushedOnHide) {
  defaults().setString(kFrameKey, "100 50 1000 700");
  makeController();
  settle();

  // The delay counts from the first change and is not restarted by the second: 100 and 149
  // milliseconds make 249, one short of the write. At 250 the write takes the frame as it is then,
  // so the later move is the one saved.
  window.userMoves(FrameRect{120, 50, 1000, 700});
  clock.advance(100ms);
  window.userMoves(FrameRect{140, 60, 1100, 700});
  clock.advance(149ms);
  EXPECT_EQ(storedFrame(), "100 50 1000 700");
  clock.advance(1ms);
  EXPECT_EQ(storedFrame(), "140 60 1100 700");

  // A pending write is done at once when the window hides, and not again later.
  window.userMoves(FrameRect{200, 60, 1100, 700});
  // Closing is answered with false because the window is only hidden; the controller stays and can
  // show it again.
  EXPECT_FALSE(controller->windowShouldClose());
  EXPECT_FALSE(window.visible);
  EXPECT_EQ(storedFrame(), "200 60 1100 700");
  // A marker value is put in place of the frame, so a second write by the timer that was pending
  // would overwrite it and be noticed.
  defaults().setString(kFrameKey, "sentinel");
  clock.advance(1s);
  EXPECT_EQ(storedFrame(), "sentinel");

  // Bringing it back and quitting.
  controller->showWindow();
  EXPECT_TRUE(controller->isVisible());
  // The delayed write for this move is still pending; the explicit save does not wait for it.
  window.userMoves(FrameRect{300, 60, 1100, 700});
  controller->saveMainWindowFrameIfAllowed();
  EXPECT_EQ(storedFrame(), "300 60 1100 700");
}

TEST_F(MainWindowControllerTest, AnUnusableStoredFrameShowsTheDefaultUnsavedUntilTheUserMovesAway) {
  // Four ways to be unusable: text that is no frame, a size of 700 by 500, a place far outside the
  // 1440 by 900 screen, and three numbers where four are needed.
  const Strings unusable = {"garbage", "100 100 700 500", "5000 5000 1000 700", "10 20 30"};
  for (const std::string& stored : unusable) {
    SCOPED_TRACE(stored);
    defaults().setString(kFrameKey, stored);
    makeController();
    settle();
    EXPECT_EQ(window.current, (FrameRect{144, 90, 1152, 720}));
    EXPECT_TRUE(defaults().boolean(kMarkerKey));

    // Changes while the controller shows the window, a user's move onto the same frame, hiding and
    // quitting save nothing.
    controller->makeKeyAndOrderFront();
    window.userMoves(FrameRect{144, 90, 1152, 720});
    controller->hideAndSaveMainWindow();
    // The window manager shifts the window down by 28 as it shows. That is a real change of frame,
    // but it arrives during showWindow(), so it must not be taken for the user moving away from
    // the default.
    window.frameAfterShow = FrameRect{144, 118, 1152, 720};
    controller->showWindow();
    window.frameAfterShow.reset();
    controller->saveMainWindowFrameIfAllowed();
    clock.advance(1s);
    // The stored text is left as it was, unreadable or not, because the default shown in its place
    // was not the user's choice.
    EXPECT_EQ(storedFrame(), stored);

    // The user moves it away: the fallback ends and the frame is kept from then on.
    window.userMoves(FrameRect{150, 90, 1152, 720});
    clock.advance(250ms);
    EXPECT_EQ(storedFrame(), "150 90 1152 720");
    // The default frame is saved this time. Once the user has moved away the frame is no longer
    // compared with the default, so coming back to it counts like any other position.
    window.userMoves(FrameRect{144, 90, 1152, 720});
    controller->saveMainWindowFrameIfAllowed();
    EXPECT_EQ(storedFrame(), "144 90 1152 720");

    destroyController();
  }
}

TEST_F(MainWindowControllerTest, APendingFrameWriteAfterTheControllerWentDoesNothing) {
  defaults().setString(kFrameKey, "100 50 1000 700");
  makeController();
  settle();
  // The write is due in 250 milliseconds, but the controller goes first. Its frame has to be saved
  // on the way out, and the timer that is left must then find nothing to do.
  window.userMoves(FrameRect{120, 50, 1000, 700});
  // Going away is a close: the pending change is saved then.
  destroyController();
  EXPECT_EQ(storedFrame(), "120 50 1000 700");
  // Replaces the saved frame so that a late write by the old timer would show.
  defaults().setString(kFrameKey, "sentinel");
  clock.advance(1s);
  EXPECT_EQ(storedFrame(), "sentinel");
}

// ---- Sidebar setting -------------------------------------------------------------------------------

TEST_F(MainWindowControllerTest, TheSidebarFollowsItsSettingFromTheFirstTurnOn) {
  defaults().setBool("showDetailSidebar", false);
  makeController();
  // The construction leaves the sidebar as it was; the setting is applied only in the next turn,
  // which settle() runs.
  EXPECT_FALSE(splitView.collapsed);
  settle();
  EXPECT_TRUE(splitView.collapsed);

  splitView.dividerPositions.clear();
  defaults().setBool("showDetailSidebar", true);
  settle();
  EXPECT_FALSE(splitView.collapsed);
  // The divider is restored along with the sidebar: 1600 less the registered 665 is 935.
  EXPECT_EQ(splitView.dividerPositions, std::vector<double>{935});

  // The observation ends with the window.
  controller->windowWillClose();
  defaults().setBool("showDetailSidebar", false);
  settle();
  EXPECT_FALSE(splitView.collapsed);
}

// ---- Notices -------------------------------------------------------------------------------------

TEST_F(MainWindowControllerTest, NoticesReachOnboardingAndTheWalkthroughUntilTheWindowCloses) {
  // Marked as completed so that the start presents nothing, and the one presentation recorded
  // below can only come from the notice. Its true means that the intro is replayed.
  defaults().setBool("onboardingCompleted", true);
  makeController();
  settle();
  center.post("quorvelShowOnboarding");
  center.post("quorvelStartWalkthrough");
  center.post("quorvelStartOnboardingWalkthroughExcerpt");
  center.post("quorvelStopWalkthrough");
  settle();
  EXPECT_EQ(onboarding.presentations, std::vector<bool>{true});
  EXPECT_EQ(walkthrough.calls, (Strings{"start manual", "start onboardingExcerpt", "stop"}));

  // Closing stops the walkthrough, invalidates the status bar and ends the observations, so the
  // notices posted afterwards reach nobody.
  controller->windowWillClose();
  EXPECT_EQ(walkthrough.calls.back(), "stop");
  EXPECT_EQ(statusBar.invalidations, 1);
  walkthrough.calls.clear();
  center.post("quorvelShowOnboarding");
  center.post("quorvelStartWalkthrough");
  settle();
  EXPECT_EQ(onboarding.presentations, std::vector<bool>{true});
  EXPECT_TRUE(walkthrough.calls.empty());

  // Tearing down runs once, also when the controller goes.
  destroyController();
  // The destructor of a closed window must not tear down again; a second invalidation would make
  // this 2.
  EXPECT_EQ(statusBar.invalidations, 1);
}

TEST_F(MainWindowControllerTest, TheEmbeddingMismatchAlertIsShownOncePerRunWhateverTheAnswer) {
  makeController();
  settle();
  // Both notices are posted before the queue runs, so the rule of one alert has to hold even when
  // the second comes before the first is answered.
  center.post(quorvelEmbeddingSpaceMismatchDetected);
  center.post(quorvelEmbeddingSpaceMismatchDetected);
  settle();
  ASSERT_EQ(alerts.shown.size(), 1u);
  const Alert& alert = alerts.shown.front();
  EXPECT_EQ(alert.title, "Embeddings need to be rebuilt");
  EXPECT_EQ(alert.message,
            "Your library\u2019s embeddings were generated with a different model. Re-embed all content to "
            "restore search and chat.");
  EXPECT_EQ(alert.buttons, (Strings{"Re-embed now", "Cancel"}));

  // Emptied because the fixture's observer records other notices too, and the comparison below
  // expects the answer's notice alone.
  notices.clear();
  // Index 0 is "Re-embed now". The request is posted within the handler, so no settle() is needed
  // before looking.
  alerts.handlers.front()(0);
  EXPECT_EQ(notices, Strings{"quorvelRequestReembedAll"});

  // The alert has been answered by now, and a new notice still brings no second one: the limit is
  // for the whole run, not for the time an alert is open.
  center.post(quorvelEmbeddingSpaceMismatchDetected);
  settle();
  EXPECT_EQ(alerts.shown.size(), 1u);
}

TEST_F(MainWindowControllerTest, CancellingTheMismatchAlertPostsNothing) {
  makeController();
  settle();
  center.post(quorvelEmbeddingSpaceMismatchDetected);
  settle();
  ASSERT_EQ(alerts.handlers.size(), 1u);
  notices.clear();
  // Index 1 is "Cancel".
  alerts.handlers.front()(1);
  EXPECT_TRUE(notices.empty());
}

// ---- Start-up work ---------------------------------------------------------------------------------

TEST_F(MainWindowControllerTest, OnboardingIsPresentedOnlyUntilCompletedAndThePipelineIsKickedEitherWay) {
  struct Case {
    std::optional<bool> completed;
    std::vector<bool> presentations;
  };
  // A setting that was never written counts as not completed. The false in the list is the
  // argument of the presentation: a first showing, not a forced replay.
  const std::vector<Case> cases = {{std::nullopt, {false}}, {false, {false}}, {true, {}}};
  for (const Case& c : cases) {
    if (c.completed) {
      defaults().setBool("onboardingCompleted", *c.completed);
    } else {
      defaults().remove("onboardingCompleted");
    }
    onboarding.presentations.clear();
    pipeline.kicks = 0;
    makeController();
    // Checked before settle(), so onboarding is presented within the construction itself, while
    // the pipeline's kick is looked for only after the queue has run.
    EXPECT_EQ(onboarding.presentations, c.presentations);
    settle();
    EXPECT_EQ(pipeline.kicks, 1);
    destroyController();
  }
}

TEST_F(MainWindowControllerTest, TheAutoAIKickComesTwoSecondsAfterThePipelineKick) {
  makeController();
  settle();
  EXPECT_EQ(pipeline.kicks, 1);
  // The wait starts with the pipeline's kick during settle(), so 1999 milliseconds are just short
  // of it and the next one completes it.
  clock.advance(1999ms);
  EXPECT_EQ(coordinator.autoAIKicks, 0);
  clock.advance(1ms);
  EXPECT_EQ(coordinator.autoAIKicks, 1);
  // Ten more seconds show that the kick happens once and does not repeat.
  clock.advance(10s);
  EXPECT_EQ(coordinator.autoAIKicks, 1);
  EXPECT_EQ(pipeline.kicks, 1);
}

TEST_F(MainWindowControllerTest, TheProgramsCoordinatorWritesTheSkipLineAfterTwoSeconds) {
  // The skip line is looked for on standard output, so the log level is raised for this test and
  // put back when the object goes.
  testing_support::ScopedLogLevel level(LogLevel::full);
  SourceLifecycleRegistry registry(clock);
  std::shared_ptr<SourcesCoordinator> program;
  SourcesCoordinator::Options base;
  base.defaults = &db.defaults();
  base.mainQueue = &main;
  base.clock = &clock;
  // Created in a main-queue job, as it takes that queue for its work; the coordinator is there
  // once settle() has run.
  main.post([&] {
    program = SourcesCoordinator::create(SourcesCoordinator::StartupMode::manual, db.db(), registry,
                                         ProgramSourcesCoordinator::options(std::move(base)));
  });
  settle();
  makeController(program.get());
  settle();
  // Output is captured in two parts, split exactly at two seconds, so the line has to be missing
  // from the first and present in the second.
  CaptureStdout();
  clock.advance(1999ms);
  const std::string early = GetCapturedStdout();
  CaptureStdout();
  clock.advance(1ms);
  const std::string late = GetCapturedStdout();
  EXPECT_THAT(early, testing::Not(HasSubstr("[AIOrchestrator]")));
  EXPECT_THAT(late, HasSubstr("[AIOrchestrator] skip: background summary precomputation disabled "
                              "(day/daypart now on-demand, items via AI pipeline)"));
  // The controller holds a reference to this coordinator, so it goes first. The coordinator is
  // then released on the main queue, where it was created.
  destroyController();
  main.post([&] { program.reset(); });
  settle();
}

TEST_F(MainWindowControllerTest, AControllerGoneBeforeTheTwoSecondsKicksNothingMore) {
  // Built and destroyed within a single job, so the start-up work queued for the next turn finds
  // the controller gone and not even the pipeline is kicked.
  onMain([&] {
    buildController();
    window.controller = nullptr;
    controller.reset();
  });
  settle();
  clock.advance(5s);
  EXPECT_EQ(pipeline.kicks, 0);
  EXPECT_EQ(coordinator.autoAIKicks, 0);

  // The second round lets that turn run, so the pipeline gets its one kick. The controller goes
  // during the two-second wait, and the later kick is dropped.
  makeController();
  settle();
  destroyController();
  clock.advance(5s);
  EXPECT_EQ(pipeline.kicks, 1);
  EXPECT_EQ(coordinator.autoAIKicks, 0);
}

// ---- Escape ------------------------------------------------------------------------------------------

TEST_F(MainWindowControllerTest, EscapeEndsTheWalkthroughFirstThenClearsAnActiveSearchWithADraft) {
  makeController();
  onMain([&] { search->setActiveNamespaces({"alpha"}); });
  settle();
  // The draft is changed only after the committed search has settled, so the search is active for
  // "budget" whatever text the draft is then given.
  const auto activeSearchWithDraft = [&](const std::string& draft) {
    onMain([&] { search->commit("budget"); });
    settle();
    onMain([&] { search->updateDraft(draft); });
  };
  const auto escape = [&] {
    bool used = false;
    onMain([&] { used = controller->handleEscapeKey(); });
    return used;
  };

  // The walkthrough takes the key and the search stays.
  activeSearchWithDraft("budget");
  walkthrough.running = true;
  // One key press does one thing: the walkthrough ends and the search keeps both its results and
  // its draft, which leaves it for the next press.
  EXPECT_TRUE(escape());
  EXPECT_EQ(walkthrough.calls, Strings{"finishFromKeyboard"});
  EXPECT_TRUE(search->isActive().get());
  EXPECT_EQ(search->draftQuery()->text, "budget");

  // Then the search is cleared with its draft.
  EXPECT_TRUE(escape());
  EXPECT_FALSE(search->isActive().get());
  EXPECT_EQ(search->draftQuery()->text, "");

  // A draft of white space, or no active search, passes the key on.
  activeSearchWithDraft(" \n\t ");
  // The search is active, but a draft of nothing but white space counts as empty, so the key is
  // reported as unused and the search stays.
  EXPECT_FALSE(escape());
  EXPECT_TRUE(search->isActive().get());
  onMain([&] { search->clear(false); });
  // The other half of the condition: there is a draft but no active search, so the key is passed
  // on and the text is kept.
  onMain([&] { search->updateDraft("budget"); });
  EXPECT_FALSE(escape());
  EXPECT_EQ(search->draftQuery()->text, "budget");
}

// ---- Deep links --------------------------------------------------------------------------------------

TEST_F(MainWindowControllerTest, ChatWithAllItemsShowsTheSidebarStartsAFreshChatAndBringsTheWindowForward) {
  defaults().setBool("showDetailSidebar", false);
  makeController();
  settle();
  ASSERT_TRUE(splitView.collapsed);
  // The construction has already brought the window forward, so the tests compare with the count
  // from here instead of an absolute one.
  const int before = window.keyAndFrontCount;
  bool done = false;
  platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    co_await controller->startChatWithAllItemsFromDeepLink();
    done = true;
  });
  settle();
  EXPECT_TRUE(done);
  EXPECT_FALSE(splitView.collapsed);
  // The link does more than unfold the split view: it also writes the setting, so the sidebar
  // stays visible afterwards.
  EXPECT_TRUE(defaults().boolean("showDetailSidebar"));
  // The chat starts without preserving the context.
  EXPECT_EQ(sidebar.freshChats, std::vector<bool>{false});
  EXPECT_EQ(window.keyAndFrontCount, before + 1);
}

TEST_F(MainWindowControllerTest, LoadingAChatSessionShowsTheChatTabOnlyWhenItLoaded) {
  defaults().setBool("showDetailSidebar", false);
  makeController();
  settle();
  const int before = window.keyAndFrontCount;

  sidebar.sessionLoads = false;
  // A failed load still shows the sidebar and brings the window forward; only the switch to the
  // chat tab is left out.
  EXPECT_FALSE(runOnMain(controller->loadChatSessionFromDeepLink(41)));
  EXPECT_FALSE(splitView.collapsed);
  EXPECT_TRUE(sidebar.selections.empty());
  EXPECT_EQ(window.keyAndFrontCount, before + 1);

  sidebar.sessionLoads = true;
  EXPECT_TRUE(runOnMain(controller->loadChatSessionFromDeepLink(42)));
  // Both flags are false, as with a transient tab, so opening a link does not change the user's
  // preferred tab.
  EXPECT_EQ(sidebar.selections, (std::vector<Selection>{{SidebarTab::chat, false, false}}));
  EXPECT_EQ(sidebar.loadedSessions, (Ids{41, 42}));
  EXPECT_EQ(window.keyAndFrontCount, before + 2);
}

// ---- Item commands -----------------------------------------------------------------------------------

TEST_F(MainWindowControllerTest, ItemCommandsThatNeedTheTimelineWaitForItsInteraction) {
  const auto runAll = [&] {
    controller->deleteSelectionFromItemMenu({1, 2});
    controller->moveBrowserClipsToOtherSetFromItemMenu({3});
    controller->toggleStarSelectionFromItemMenu();
    controller->exportSelectionAsMarkdownFromItemMenu({4});
    controller->toggleQuickLookFromItemMenu();
    controller->regenerateTitleTagsAndSummaryFromItemMenu({5});
    controller->generateFullSummaryForSelectionFromItemMenu({6});
    controller->reextractHTMLForSelectedItemFromDeveloperMenu();
    settle();
  };
  historyMode.setActive(true);
  makeController();
  settle();
  EXPECT_FALSE(controller->isTimelineInteractionEnabled());
  runAll();
  // Deleting, moving, starring and exporting are held back while the timeline is disabled. The
  // other four are forwarded regardless, so any limit on them has to be applied elsewhere.
  EXPECT_EQ(timeline.calls, (Strings{"quickLook", "regenerate 5", "fullSummary 6", "reextract"}));

  historyMode.setActive(false);
  EXPECT_TRUE(controller->isTimelineInteractionEnabled());
  timeline.calls.clear();
  runAll();
  // The order is not that of the commands: deleting and moving were asked for first, but they are
  // coroutines and run only in settle(), after the direct calls have been logged.
  EXPECT_EQ(timeline.calls, (Strings{"star", "export 4", "quickLook", "regenerate 5", "fullSummary 6",
                                     "reextract", "confirmDelete 1,2", "moveBrowserClipsToOtherSet 3"}));
}

TEST_F(MainWindowControllerTest, SidebarCommandsForwardAndTabRequestsBringTheWindowForward) {
  makeController();
  settle();
  EXPECT_TRUE(controller->isSidebarTabEnabled(SidebarTab::chat));
  EXPECT_FALSE(controller->isSidebarTabEnabled(SidebarTab::original));
  sidebar.regenerateEnabled = false;
  EXPECT_FALSE(controller->isRegenerateSummaryEnabled());
  controller->triggerManualRegenerationFromMenu();
  EXPECT_EQ(sidebar.manualRegenerations, 1);

  const int before = window.keyAndFrontCount;
  // Both requests bring the window forward once each, hence the 2 below. They differ only in the
  // flags passed on: false for the transient tab, true for the user's choice.
  controller->openTransientSidebarTab(SidebarTab::summary);
  controller->selectUserPreferredSidebarTab(SidebarTab::original);
  EXPECT_EQ(sidebar.selections, (std::vector<Selection>{{SidebarTab::summary, false, false},
                                                        {SidebarTab::original, true, true}}));
  EXPECT_EQ(window.keyAndFrontCount, before + 2);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
