// The delegate's walkthrough, on a launched delegate over a real database (MenuWorld) whose main
// window is the real MainWindowController with the real walkthrough coordinator over recording
// panes with fake anchors and recording cards: "Show Walkthrough", the notices that start and stop
// a tour, Escape, and the tip store's set-up during the launch.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/MainMenuTestSupport.h"
#include "app/window/QuorvelWalkthroughCoordinator.h"
#include "app/window/TipEngine.h"
#include "core/diagnostics/LogManager.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::MenuWorld;
using Strings = std::vector<std::string>;

// Counts as shown in a window and gives every rectangle back unchanged, so a pane that hands it
// out can anchor a card without real view geometry.
struct VisibleAnchor : WalkthroughAnchorView {
  bool isShownInWindow() const override { return true; }
  FrameRect rectOnScreen(const FrameRect& rect) const override { return rect; }
};

struct AnchoredToolbar : testing_support::MenuTestToolbar {
  std::optional<WalkthroughAnchor> walkthroughAnchor(QuorvelWalkthroughStep step) const override {
    // The panes split the tour by the order of the step enum. The toolbar answers up to and
    // including chatWithAll, the sidebar from sidebarSummary to sidebarChat, and the status bar
    // from statusOpenRouter on. Reordering the enum changes which pane answers.
    if (step > QuorvelWalkthroughStep::chatWithAll) return std::nullopt;
    // The anchor points at a member of this pane, so the pane must outlive whatever still uses the
    // anchor.
    return WalkthroughAnchor{&view, FrameRect{0, 0, 30, 20}, WalkthroughAnchorEdge::bottom};
  }
  VisibleAnchor view;
};

struct AnchoredStatusBar : testing_support::MenuTestStatusBar {
  std::optional<WalkthroughAnchor> walkthroughAnchor(QuorvelWalkthroughStep step) const override {
    if (step < QuorvelWalkthroughStep::statusOpenRouter) return std::nullopt;
    return WalkthroughAnchor{&view, FrameRect{0, 0, 30, 20}, WalkthroughAnchorEdge::top};
  }
  VisibleAnchor view;
};

struct AnchoredSidebar : testing_support::MenuTestSidebar {
  std::optional<WalkthroughAnchor> walkthroughAnchor(QuorvelWalkthroughStep step) const override {
    if (step < QuorvelWalkthroughStep::sidebarSummary || step > QuorvelWalkthroughStep::sidebarChat)
      return std::nullopt;
    return WalkthroughAnchor{&view, FrameRect{0, 0, 30, 20}, WalkthroughAnchorEdge::bottom};
  }
  VisibleAnchor view;
};

// A card that keeps its title in the world's list while it is on screen.
struct ListedCard : WalkthroughCardView {
  // Only a reference to the list is kept, so the list must outlive every card.
  ListedCard(std::string title, Strings& shown) : title(std::move(title)), shown(shown) {}
  // A card dropped without being closed still takes its title off the list. During destruction the
  // call resolves to this class's close().
  ~ListedCard() override { close(); }
  void show(const WalkthroughAnchor&) override {
    // Each show adds an entry, so a card shown twice, or one left open behind the next, makes the
    // exact list comparisons in the tests fail.
    shown.push_back(title);
    isOnScreen = true;
  }
  bool isShown() const override { return isOnScreen; }
  void fadeIn() override {}
  void close() override {
    // std::erase removes every equal title. The flag keeps a second close, such as the one from
    // the destructor, from removing the entry of another card with the same title.
    if (isOnScreen) std::erase(shown, title);
    isOnScreen = false;
  }
  std::string title;
  Strings& shown;
  bool isOnScreen = false;
};

// The main window with the real coordinator, made by the launch.
struct WalkthroughWindow : testing_support::ControllerWindowHandle {
  WalkthroughWindow(AppEnvironment& environment, MenuWorld& world, TipEngine& tips, Strings& shownCards) {
    QuorvelWalkthroughCoordinator::Options walkthroughOptions;
    walkthroughOptions.notificationCenter = &world.center;
    walkthroughOptions.mainQueue = &world.main;
    walkthroughOptions.clock = &world.clock;
    walkthroughOptions.tipEngine = &tips;
    walkthroughOptions.linkOpener = &world.linkOpener;
    // The style and the handlers are ignored, so no card button can be pressed here. The tests
    // move a tour on with the clock, a notice or Escape.
    walkthroughOptions.makeCard = [&shownCards](const WalkthroughCardContent& content, WalkthroughStyle,
                                                WalkthroughCardView::Handlers) {
      return std::make_unique<ListedCard>(content.title, shownCards);
    };
    walkthrough = std::make_unique<QuorvelWalkthroughCoordinator>(toolbar, statusBar, walkthroughOptions);

    // The controller takes the coordinator as a plain pointer, which is why the coordinator is
    // made first.
    controller = std::make_unique<MainWindowController>(
        MainWindowServices::of(environment),
        MainWindowParts{&surface, &splitView, &timeline, &sidebar, &toolbar, &statusBar, walkthrough.get(),
                        &onboarding},
        world.alerts, pipeline, world.windowOptions());
    // The content controller exists only once the main controller is built, so this link is set
    // last. It is weak, so the coordinator does not keep the content controller alive.
    walkthrough->setContentController(controller->contentController().weak_from_this());
  }
  ~WalkthroughWindow() override {
    // The controller is an inherited member and would otherwise be destroyed after the panes and
    // the coordinator declared here, to which it holds pointers.
    controller.reset();
    walkthrough.reset();
  }

  testing_support::MenuTestSurface surface;
  testing_support::MenuTestSplitView splitView;
  testing_support::MenuTestTimeline timeline;
  AnchoredSidebar sidebar;
  AnchoredToolbar toolbar;
  AnchoredStatusBar statusBar;
  testing_support::MenuTestOnboarding onboarding;
  testing_support::MenuTestPipeline pipeline;
  std::unique_ptr<QuorvelWalkthroughCoordinator> walkthrough;
};

struct WalkthroughWorld : MenuWorld {
  // The delegate of MenuWorld, made again over the window with the real coordinator; configure
  // stands for the tip store's set-up.
  explicit WalkthroughWorld(std::function<void()> configure = nullptr) {
    // MenuWorld's constructor has already made a delegate. It goes first, on the main queue, so
    // that two delegates never share this world.
    onMain([&] { delegate.reset(); });
    AppDelegate::Options options = delegateOptions();
    // Runs during the launch, so walkthroughWindow stays null until then. The delegate owns the
    // window and the world keeps only a plain pointer.
    options.makeMainWindow = [this](AppEnvironment& environment) -> std::unique_ptr<MainWindowHandle> {
      auto made = std::make_unique<WalkthroughWindow>(environment, *this, tips, shownCards);
      walkthroughWindow = made.get();
      return made;
    };
    // A given function replaces the default entirely: neither the "tips" step is recorded nor the
    // engine configured unless that function does it.
    options.configureTips = configure ? std::move(configure) : [this] {
      steps.emplace_back("tips");
      tips.configure();
    };
    // Launch steps go into the same list as "tips", which lets a test read their relative order.
    options.recordStep = [this](std::string_view step) { steps.emplace_back(step); };
    delegate = std::make_unique<AppDelegate>(std::move(options));
    observations.push_back(center.addObserver("", [this](const platform::Notification& notice) {
      // Leaving out the W matches the word in either case. "quorvelStartWalkthrough" and
      // "quorvelStopWalkthrough" pass, while a "quorvel" notice about something else is dropped.
      if (notice.name.starts_with("quorvel") && notice.name.find("alkthrough") != std::string::npos)
        notices.push_back(notice.name);
    }));
  }

  // The window and its coordinator go before the tip engine they use.
  ~WalkthroughWorld() {
    // The delegate is a member of MenuWorld, so it would otherwise outlive this class's members,
    // and a card closing late would erase its title from a destroyed shownCards.
    onMain([&] { delegate.reset(); });
  }

  // Valid only after launch() has made the window.
  QuorvelWalkthroughCoordinator& walkthrough() const { return *walkthroughWindow->walkthrough; }

  TipEngine tips{&main};
  Strings shownCards;
  Strings steps;
  Strings notices;
  std::vector<platform::NotificationCenter::Observation> observations;
  WalkthroughWindow* walkthroughWindow = nullptr;
};

TEST(AppDelegateWalkthroughTest, ShowWalkthroughCountsTheStartShowsTheWindowAndStartsAManualTour) {
  WalkthroughWorld world;
  world.launch();
  ASSERT_NE(world.walkthroughWindow, nullptr);
  // Hidden first, so that a visible surface afterwards can only come from the command.
  world.walkthroughWindow->surface.hide();
  const int shows = world.walkthroughWindow->shows;
  platform::UserDefaults& defaults = world.db.defaults();
  // Taken as a baseline, because only the increase of one matters; the started counter is compared
  // with plain 0 and 1.
  const std::int64_t accessedBefore = defaults.integer("analytics_help_accessed_total");

  world.perform(MenuAction::showWalkthrough);
  // The command does not wait for its analytics.
  EXPECT_EQ(defaults.integer("analytics_help_walkthrough_started_total"), 0);
  EXPECT_EQ(world.walkthroughWindow->shows, shows + 1);
  EXPECT_TRUE(world.walkthroughWindow->surface.isVisible());
  EXPECT_EQ(world.events, (Strings{"activate"}));
  // The notice is already out before settle(), while the counters and the tour are checked only
  // after the queued work has run.
  EXPECT_EQ(world.notices, (Strings{"quorvelStartWalkthrough"}));

  world.settle();
  EXPECT_EQ(defaults.integer("analytics_help_walkthrough_started_total"), 1);
  EXPECT_EQ(defaults.integer("analytics_help_accessed_total"), accessedBefore + 1);
  EXPECT_TRUE(world.walkthrough().isRunning());
  EXPECT_EQ(world.walkthrough().runMode(), WalkthroughMode::manual);
  EXPECT_EQ(world.shownCards, (Strings{"Chat with Knowledge Base"}));
}

TEST(AppDelegateWalkthroughTest, TheNoticesStartAnExcerptAndStopItWithoutItsFinishedNotice) {
  WalkthroughWorld world;
  world.launch();
  world.center.post(MainWindowController::quorvelStartOnboardingWalkthroughExcerpt);
  world.settle();
  EXPECT_EQ(world.shownCards, (Strings{"Sources"}));
  // Four seconds bring the second card. The list holds just one title, so the first card was
  // closed.
  world.clock.advance(4s);
  EXPECT_EQ(world.shownCards, (Strings{"Search Field"}));

  world.center.post(MainWindowController::quorvelStopWalkthrough);
  world.settle();
  EXPECT_FALSE(world.walkthrough().isRunning());
  EXPECT_TRUE(world.shownCards.empty());
  // Longer than the 18 seconds in which an undisturbed excerpt ends below, so a timer surviving
  // the stop would have had time to post the finished notice.
  world.clock.advance(30s);
  EXPECT_EQ(world.notices, (Strings{"quorvelStartOnboardingWalkthroughExcerpt", "quorvelStopWalkthrough"}));

  // Left alone, an excerpt reports its end once.
  world.center.post(MainWindowController::quorvelStartOnboardingWalkthroughExcerpt);
  world.settle();
  world.clock.advance(18s);
  EXPECT_FALSE(world.walkthrough().isRunning());
  EXPECT_EQ(world.notices.back(), QuorvelWalkthroughCoordinator::quorvelOnboardingWalkthroughExcerptFinished);
  // The list covers both runs, so a count of one also shows that the stopped run added none.
  EXPECT_EQ(
      std::count(world.notices.begin(), world.notices.end(),
                 std::string(QuorvelWalkthroughCoordinator::quorvelOnboardingWalkthroughExcerptFinished)),
      1);
}

TEST(AppDelegateWalkthroughTest, EscapeEndsARunningTourAndIsThenLeftToTheWindow) {
  WalkthroughWorld world;
  world.launch();
  world.center.post(MainWindowController::quorvelStartWalkthrough);
  world.settle();
  ASSERT_TRUE(world.walkthrough().isRunning());
  // Copied now, because the tour has no current tip to ask once it has ended.
  const std::string current = world.walkthrough().currentTip()->id;

  bool used = false;
  world.onMain([&] { used = world.walkthroughWindow->controller->handleEscapeKey(); });
  EXPECT_TRUE(used);
  EXPECT_FALSE(world.walkthrough().isRunning());
  EXPECT_TRUE(world.tips.isInvalidated(current));
  EXPECT_TRUE(world.shownCards.empty());
  // With no tour left to end, the same key is reported as unused.
  world.onMain([&] { used = world.walkthroughWindow->controller->handleEscapeKey(); });
  EXPECT_FALSE(used);
}

TEST(AppDelegateWalkthroughTest, TheLaunchSetsUpTheTipsOnceAtStepTwo) {
  WalkthroughWorld world;
  world.launch();
  EXPECT_TRUE(world.tips.isConfigured());
  const auto tips = std::find(world.steps.begin(), world.steps.end(), "tips");
  ASSERT_NE(tips, world.steps.end());
  // std::prev below needs an element before "tips".
  ASSERT_NE(tips, world.steps.begin());
  EXPECT_EQ(*std::prev(tips), "launch.2");
  EXPECT_EQ(std::count(world.steps.begin(), world.steps.end(), "tips"), 1);
  EXPECT_EQ(std::next(tips) != world.steps.end() ? *std::next(tips) : "", "launch.3");
}

TEST(AppDelegateWalkthroughTest, AFailedTipSetUpIsLoggedAndTheLaunchGoesOn) {
  testing_support::ScopedLogLevel level(LogLevel::full);
  // The world is built before the capture starts, so the captured text comes from the launch
  // alone.
  WalkthroughWorld world([] { throw std::runtime_error("the store is locked"); });
  CaptureStdout();
  world.launch();
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("TipKit initialization failed: the store is locked"), std::string::npos) << out;
  EXPECT_NE(out.find(".startup - "), std::string::npos) << out;
  ASSERT_NE(world.walkthroughWindow, nullptr) << "the launch went on to the main window";
  // The throwing function stood in for the default set-up, so nothing called configure() on the
  // engine.
  EXPECT_FALSE(world.tips.isConfigured());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
