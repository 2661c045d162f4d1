// The guided walkthrough, headless: the coordinator, its tip engine, the main queue and the clock
// run on one manual executor that the test thread drives. The window's content controller is the
// real one over recording panes whose anchors are fake views; the cards are recording cards; the
// link opener is the real one over a recording launcher and analytics.
#include "app/window/QuorvelWalkthroughCoordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "analytics/AnalyticsService.h"
#include "app/RecordingWindowParts.h"
#include "app/deeplinks/ExternalLinkOpener.h"
#include "app/window/MainWindowContentController.h"
#include "core/net/ProductWebsite.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/ProcessLauncher.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"
#include "search/HistoryMode.h"
#include "support/RecordingLauncher.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Step = QuorvelWalkthroughStep;
using Strings = std::vector<std::string>;
using Selection = std::tuple<SidebarTab, bool, bool>;

// ---- Fake anchors and recording panes ---------------------------------------------------------------

struct FakeAnchorView : WalkthroughAnchorView {
  bool isShownInWindow() const override { return shown; }
  FrameRect rectOnScreen(const FrameRect& rect) const override { return rect; }
  // Clearing this makes every step of the pane answer with an anchor whose view is not on screen.
  // That is a different case from a step in FakeAnchors::missing, which answers with no anchor at
  // all.
  bool shown = true;
};

// A pane's anchors: its own view for its steps, except the steps told to have none.
struct FakeAnchors {
  std::optional<WalkthroughAnchor> answer(Step step, Step first, Step last,
                                          WalkthroughAnchorEdge edge) const {
    // A pane answers only for its own run of steps. The status bar, asked for a sidebar step,
    // gives nullopt even when nothing is missing.
    if (step < first || step > last || missing.contains(step)) return std::nullopt;
    // The rectangle's x carries the step's number, so a test can read from a card's anchor which
    // step was asked for; step 2 gives x = 2. The view pointer refers to this object's own member,
    // so the FakeAnchors has to stay where it is while an anchor is in use.
    return WalkthroughAnchor{&view, FrameRect{static_cast<int>(step), 0, 20, 10}, edge};
  }
  FakeAnchorView view;
  std::set<Step> missing;
};

struct RecordingToolbar : MainWindowToolbar {
  void setup() override {}
  std::optional<WalkthroughAnchor> walkthroughAnchor(Step step) const override {
    return anchors.answer(step, Step::chatWithKnowledgeBase, Step::chatWithAll,
                          WalkthroughAnchorEdge::bottom);
  }
  FakeAnchors anchors;
};

struct RecordingStatusBar : MainWindowStatusBar {
  void invalidate() override {}
  std::optional<WalkthroughAnchor> walkthroughAnchor(Step step) const override {
    return anchors.answer(step, Step::statusOpenRouter, Step::statusCost, WalkthroughAnchorEdge::top);
  }
  FakeAnchors anchors;
};

struct RecordingSidebar : SidebarPane {
  void applyTabSelection(SidebarTab tab, bool sync, bool persist) override {
    // Recorded in the order tab, sync, persist, and nothing is stored anywhere else, so a
    // Selection shows exactly what the pane was asked to do.
    selections.emplace_back(tab, sync, persist);
  }
  void setInteractionEnabled(bool) override {}
  asio::awaitable<void> startFreshChatFromToolbar(bool) override { co_return; }
  asio::awaitable<bool> loadHistorySessionFromDeepLink(std::int64_t) override { co_return false; }
  bool isTabEnabled(SidebarTab) const override { return true; }
  bool isRegenerateSummaryEnabled() const override { return false; }
  void triggerManualRegenerationFromMenu() override {}
  double viewWidth() const override { return 665; }
  std::optional<WalkthroughAnchor> walkthroughAnchor(Step step) const override {
    return anchors.answer(step, Step::sidebarSummary, Step::sidebarChat, WalkthroughAnchorEdge::bottom);
  }
  FakeAnchors anchors;
  std::vector<Selection> selections;
};

struct RecordingSplitView : MainWindowSplitView {
  bool isSidebarCollapsed() const override { return collapsed; }
  // The value is kept so that a test can begin with a collapsed sidebar and see whether a run
  // opened it.
  void setSidebarCollapsed(bool value) override { collapsed = value; }
  double width() const override { return 1600; }
  void setDividerPosition(double) override {}
  bool collapsed = false;
};

// ---- Recording cards ----------------------------------------------------------------------------------

// What happened to one card; it outlives the card, which the coordinator destroys when done with it.
struct CardRecord {
  WalkthroughCardContent content;
  WalkthroughStyle style = WalkthroughStyle::standard;
  // A copy that stays callable after the card is destroyed. Tests use it to press buttons and also
  // to send late calls to a run, or a coordinator, that is gone.
  WalkthroughCardView::Handlers handlers;
  // Empty until show() is called, so it has to be checked before it is read.
  std::optional<WalkthroughAnchor> anchor;
  bool shown = false;
  // Set by close() and by nothing else. A test that plays a close from outside clears shown by
  // hand and leaves this false, which keeps the two ways of closing apart.
  bool closedByOwner = false;
  bool fadedIn = false;
};

struct RecordingCard : WalkthroughCardView {
  // The parameter hides the member of the same name: the initializer moves the parameter into the
  // member, and nothing in the body may use the parameter afterwards.
  explicit RecordingCard(std::shared_ptr<CardRecord> record) : record(std::move(record)) {}
  void show(const WalkthroughAnchor& anchor) override {
    record->anchor = anchor;
    record->shown = true;
  }
  bool isShown() const override { return record->shown; }
  void fadeIn() override { record->fadedIn = true; }
  void close() override {
    record->shown = false;
    record->closedByOwner = true;
  }
  std::shared_ptr<CardRecord> record;
};

struct RecordingAnalytics : AnalyticsService {
  explicit RecordingAnalytics(platform::UserDefaults& defaults) : AnalyticsService(&defaults) {}
  // Replaces the service's own tracking without calling it, and keeps one string per link, such as
  // "sources_guide walkthrough_sources".
  void trackExternalLinkOpened(std::string_view linkID, std::string_view trigger) override {
    links.push_back(std::string(linkID) + " " + std::string(trigger));
  }
  Strings links;
};

using testing_support::RecordingLauncher;

// ---- The fixture ----------------------------------------------------------------------------------------

class QuorvelWalkthroughCoordinatorTest : public testing::Test {
 protected:
  QuorvelWalkthroughCoordinatorTest() {
    content = MainWindowContentController::create(historyMode, timeline, sidebar, splitView, defaults);
    // Counts the end notices for the whole life of the fixture, across restarts and new
    // coordinators. A test that needs a fresh count sets finishedNotices back to 0 itself.
    finishedObservation = center.addObserver(
        std::string(QuorvelWalkthroughCoordinator::quorvelOnboardingWalkthroughExcerptFinished),
        [this](const platform::Notification&) { ++finishedNotices; });
    makeCoordinator();
  }

  // Kept apart from the constructor so that a test can destroy the coordinator and make another
  // over the same engine, panes and settings, as a relaunch would.
  void makeCoordinator() {
    QuorvelWalkthroughCoordinator::Options options;
    options.notificationCenter = &center;
    options.mainQueue = &main;
    options.clock = &clock;
    options.tipEngine = &engine;
    options.linkOpener = &opener;
    options.makeCard = [this](const WalkthroughCardContent& cardContent, WalkthroughStyle style,
                              WalkthroughCardView::Handlers handlers) {
      // The record has two owners, the fixture's list and the card. When the coordinator destroys
      // the card, the list still holds what happened to it.
      auto record = std::make_shared<CardRecord>();
      record->content = cardContent;
      record->style = style;
      record->handlers = std::move(handlers);
      cards.push_back(record);
      return std::make_unique<RecordingCard>(record);
    };
    coordinator = std::make_unique<QuorvelWalkthroughCoordinator>(toolbar, statusBar, std::move(options));
    // The content controller comes in after construction, and a test may replace it with an empty
    // one to play the time before the window's content exists.
    coordinator->setContentController(content);
  }

  void start(WalkthroughMode mode) {
    coordinator->start(mode);
    // Starting only queues part of the work on the main queue. Without this run the first card
    // would not be up when start() returns.
    manual.runUntilIdle();
  }

  // The cards on screen now.
  std::vector<std::shared_ptr<CardRecord>> shownCards() const {
    std::vector<std::shared_ptr<CardRecord>> shown;
    for (const auto& card : cards) {
      if (card->shown) shown.push_back(card);
    }
    return shown;
  }
  // The one card on screen; fails the test when there is not exactly one.
  std::shared_ptr<CardRecord> shownCard() const {
    // EXPECT is used because ASSERT can't return from a function that has a result. With no card
    // on screen the caller gets an empty record instead of null, so reading it does not crash and
    // the test goes on to report its failures.
    const auto shown = shownCards();
    EXPECT_EQ(shown.size(), 1u);
    return shown.empty() ? std::make_shared<CardRecord>() : shown.front();
  }
  // A button of the card on screen, as a click does; then the queue runs.
  void press(std::string_view identifier) {
    // Holding the record by its own pointer keeps it valid while the handler closes this card and
    // makes the next one.
    const std::shared_ptr<CardRecord> card = shownCard();
    // The empty record from shownCard() has no handler, so a press with no card up stops here. The
    // ASSERT leaves only this function; the calling test continues.
    ASSERT_TRUE(card->handlers.actionPressed);
    card->handlers.actionPressed(std::string(identifier));
    manual.runUntilIdle();
  }
  std::string currentTipId() const {
    return coordinator->currentTip() ? coordinator->currentTip()->id : std::string("none");
  }
  // Builds the id from the token of the current run. Once a run has ended there is no token and
  // the id would end in "?", so a test that checks ids after the end must save the token
  // beforehand.
  std::string tipId(Step step) const {
    return std::string(walkthroughTipIdPrefix(step)) + coordinator->currentRunToken().value_or("?");
  }
  static Strings titles(const std::vector<Step>& steps) {
    Strings result;
    for (const Step step : steps) result.emplace_back(walkthroughTitle(step));
    return result;
  }
  // Lists every card made since the list was last cleared, closed ones included, in the order they
  // were made. It shows the course of a whole run, not what is on screen.
  Strings cardTitles() const {
    Strings result;
    for (const auto& card : cards) result.push_back(card->content.title);
    return result;
  }

  // Members are destroyed in reverse order, so the executor has to come first: the queues and the
  // clock below are built on it and must go before it does.
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  platform::NotificationCenter center;
  // Runs on the same manual executor as the main queue, so one runUntilIdle() also finishes the
  // link opener's work.
  platform::SerialQueue pool{"test.pool", manual.executor()};
  testing_support::TempDir temp;
  platform::UserDefaults defaults{temp / "settings.json"};
  RecordingAnalytics analytics{defaults};
  RecordingLauncher launcher;
  ExternalLinkOpener opener{analytics, launcher, pool.executor()};
  TipEngine engine{&main};
  HistoryMode historyMode;
  testing_support::MenuTestTimeline timeline;
  RecordingSidebar sidebar;
  RecordingSplitView splitView;
  RecordingToolbar toolbar;
  RecordingStatusBar statusBar;
  std::shared_ptr<MainWindowContentController> content;
  std::vector<std::shared_ptr<CardRecord>> cards;
  int finishedNotices = 0;
  platform::NotificationCenter::Observation finishedObservation;
  // Declared last so that it is destroyed first, while the engine, the panes and the queues it
  // points to still exist.
  std::unique_ptr<QuorvelWalkthroughCoordinator> coordinator;
};

// ---- The step table ------------------------------------------------------------------------------------

TEST(QuorvelWalkthroughStepTest, RawValuesRunFrom1To17InTourOrderAndNothingElseMakesAStep) {
  ASSERT_EQ(allWalkthroughSteps().size(), 17u);
  for (int raw = 1; raw <= 17; ++raw) {
    ASSERT_TRUE(walkthroughStepFromRawValue(raw)) << raw;
    // Raw values start at 1 and the list at 0, hence the shift: raw value 17 is found at index 16.
    EXPECT_EQ(*walkthroughStepFromRawValue(raw), allWalkthroughSteps()[raw - 1]) << raw;
  }
  for (const int raw : {0, -1, 18, 1000}) EXPECT_FALSE(walkthroughStepFromRawValue(raw)) << raw;
  EXPECT_EQ(allWalkthroughSteps().front(), Step::chatWithKnowledgeBase);
  EXPECT_EQ(allWalkthroughSteps().back(), Step::statusCost);
  EXPECT_EQ(onboardingExcerptSteps(),
            (std::vector<Step>{Step::sources, Step::searchField, Step::chatWithAll, Step::sidebarSummary,
                               Step::sidebarChat, Step::statusOpenRouter}));
}

TEST(QuorvelWalkthroughStepTest, MessagesAreThreeParagraphsJoinedByOneEmptyLine) {
  for (const Step step : allWalkthroughSteps()) {
    SCOPED_TRACE(std::string(toString(step)));
    const std::string message = walkthroughMessage(step);
    std::size_t separators = 0;
    // Searching goes on two characters after each match, so a pair of line breaks is counted once.
    // Two separators mean three paragraphs.
    for (std::size_t at = message.find("\n\n"); at != std::string::npos; at = message.find("\n\n", at + 2)) {
      ++separators;
    }
    EXPECT_EQ(separators, 2u);
    // The count alone would miss a third line break in a row: in "a\n\n\nb" the pair is found at
    // 1, the search resumes at 3 and finds nothing, which gives one separator, as in correct text.
    EXPECT_EQ(message.find("\n\n\n"), std::string::npos);
    EXPECT_FALSE(message.empty());
    EXPECT_NE(message.back(), '\n');
  }
  // The first step names the documentation site; its inner quotation marks are part of the text.
  EXPECT_EQ(walkthroughMessage(Step::chatWithKnowledgeBase),
            "Ask direct \"how do I...\" questions about tessaro, without leaving the app.\n\n"
            "This mode uses the built-in documentation snapshot (the same docs published on " +
                std::string(ProductWebsite::kHost) +
                "/doc) so you can quickly check workflows, settings, and feature behavior.\n\n"
                "Use this when you want guidance about tessaro itself, not your personal notes.");
  EXPECT_EQ(walkthroughTitle(Step::statusNetwork), "Network Indicator");
  EXPECT_EQ(walkthroughTitle(Step::chatWithAll), "Chat with Library / Filtered");
  EXPECT_EQ(walkthroughMessage(Step::searchField),
            "Type your query here, then press Return to run search.\n\n"
            "Search is explicit-commit (not live while typing), which keeps large libraries responsive.\n\n"
            "Shortcuts: Ctrl+K focuses search, Esc clears active search.");
}

TEST(QuorvelWalkthroughStepTest, IdPrefixesAreDistinctAndNoneIsTheStartOfAnotherStepsId) {
  // "quorvel.walkthrough.search." is a prefix of other prefixes: the run token keeps ids apart, and
  // the step of a tip is found by its whole id.
  std::set<std::string_view> prefixes;
  // The set drops equal prefixes, so a size of 17 shows that no two steps share one.
  for (const Step step : allWalkthroughSteps()) prefixes.insert(walkthroughTipIdPrefix(step));
  EXPECT_EQ(prefixes.size(), 17u);
  EXPECT_EQ(walkthroughTipIdPrefix(Step::sources), "quorvel.walkthrough.sources.");
  EXPECT_EQ(walkthroughTipIdPrefix(Step::statusPipelineInfo), "quorvel.walkthrough.status.pipeline.");
}

TEST(QuorvelWalkthroughStepTest, ActionsOfBothStylesAndTheLastStepWithoutNext) {
  const std::vector<TipAction> all = {{"moreInfo", "More info"}, {"next", "Next"}, {"done", "Done"}};
  const std::vector<TipAction> last = {{"moreInfo", "More info"}, {"done", "Done"}};
  TipEngine engine;
  // Made over the engine, so it is declared after it and destroyed before it.
  TipParameter running(engine);
  for (const Step step : allWalkthroughSteps()) {
    SCOPED_TRACE(std::string(toString(step)));
    const Tip tip = walkthroughTip(step, "TOKEN", WalkthroughStyle::standard, running);
    EXPECT_EQ(tip.id, std::string(walkthroughTipIdPrefix(step)) + "TOKEN");
    // The last step has nothing to go on to, so its card offers no "next".
    EXPECT_EQ(tip.actions, step == Step::statusCost ? last : all);
    // The tip refers to the caller's parameter by address, so the parameter must live as long as
    // the tip is in use.
    EXPECT_EQ(tip.shownWhile, &running);
    // Excerpt cards have no buttons, because the clock moves them on.
    EXPECT_TRUE(walkthroughTip(step, "TOKEN", WalkthroughStyle::excerpt, running).actions.empty());
  }
}

TEST(QuorvelWalkthroughStepTest, EveryStepHasItsMoreInfoLinkOnTheDocumentationSite) {
  struct Case {
    Step step;
    const char* linkId;
    const char* path;
  };
  const Case cases[] = {
      {Step::chatWithKnowledgeBase, "integrated_help_guide", "/doc/get-familiar/integrated-help"},
      {Step::sources, "sources_guide", "/doc/your-content/sources"},
      {Step::titles, "timeline_and_summaries_guide", "/doc/get-familiar/timeline-and-summaries"},
      {Step::searchScope, "search_guide", "/doc/finding-content/search"},
      {Step::searchFuzzy, "search_guide", "/doc/finding-content/search"},
      {Step::searchField, "search_guide", "/doc/finding-content/search"},
      {Step::searchAdvanced, "search_guide", "/doc/finding-content/search"},
      {Step::chatWithSelection, "scope_and_context_guide", "/doc/finding-content/scope-and-context"},
      {Step::chatWithAll, "scope_and_context_guide", "/doc/finding-content/scope-and-context"},
      {Step::sidebarSummary, "timeline_and_summaries_guide", "/doc/get-familiar/timeline-and-summaries"},
      {Step::sidebarOriginal, "timeline_and_summaries_guide", "/doc/get-familiar/timeline-and-summaries"},
      {Step::sidebarChat, "chat_guide", "/doc/finding-content/chat"},
      {Step::statusOpenRouter, "open_router_byok_guide", "/doc/ai-openrouter-pricing/openrouter-and-byok"},
      {Step::statusNetwork, "web_access_introduction_guide",
       "/doc/web-server-and-remote-access/web-server-introduction"},
      {Step::statusRetry, "status_bar_guide", "/doc/get-familiar/status-bar"},
      {Step::statusPipelineInfo, "status_bar_guide", "/doc/get-familiar/status-bar"},
      {Step::statusCost, "llm_cost_guide", "/doc/ai-openrouter-pricing/llm-cost-openrouter"},
  };
  // A step added to the tour without a row in the table fails here, since the loop below would not
  // notice the gap.
  ASSERT_EQ(std::size(cases), allWalkthroughSteps().size());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(toString(c.step)));
    const ExternalLink link = QuorvelWalkthroughCoordinator::moreInfoLink(c.step);
    EXPECT_EQ(link.id, c.linkId);
    EXPECT_EQ(link.urlString, "https://" + std::string(ProductWebsite::kHost) + c.path);
    // Stops the test before the next line reads a URL that could not be parsed.
    ASSERT_TRUE(link.url());
    // Parsing and writing the address out again must give the same text, so no path in the table
    // is changed on its way to the launcher.
    EXPECT_EQ(link.url()->absoluteString(), link.urlString);
  }
}

// A trigger is "walkthrough_" followed by the step's name in snake case. In "ABc" the first
// capital becomes "a" without an underscore and the second becomes "_b", which gives "a_bc".
// Digits take no underscore, so "step2Go" splits only before the G. An empty name becomes
// "unknown".
TEST(QuorvelWalkthroughStepTest, SnakeCaseAndTriggers) {
  struct Case {
    std::string name;
    std::string snake;
  };
  const std::vector<Case> cases = {
      {"", "unknown"},
      {"sources", "sources"},
      {"statusOpenRouter", "status_open_router"},
      {"chatWithKnowledgeBase", "chat_with_knowledge_base"},
      // An upper-case first character gets no underscore before it; each upper-case one its own.
      {"Sources", "sources"},
      {"ABc", "a_bc"},
      {"step2Go", "step2_go"},
      // Beyond ASCII: a precomposed and a decomposed capital with its accent count as one character
      // each; a title-case digraph is not upper case.
      {"\u00C9tatDu\u00C9t\u00E9", "\u00E9tat_du_\u00E9t\u00E9"},
      {"aE\u0301b", "a_e\u0301b"},
      {"a\u01C5b", "a\u01C5b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuorvelWalkthroughCoordinator::snakeCase(c.name), c.snake) << c.name;
  }
  EXPECT_EQ(QuorvelWalkthroughCoordinator::walkthroughTrigger(Step::sources), "walkthrough_sources");
  EXPECT_EQ(QuorvelWalkthroughCoordinator::walkthroughTrigger(Step::statusOpenRouter),
            "walkthrough_status_open_router");
  EXPECT_EQ(QuorvelWalkthroughCoordinator::walkthroughTrigger(Step::chatWithKnowledgeBase),
            "walkthrough_chat_with_knowledge_base");
}

// ---- Manual tour ---------------------------------------------------------------------------------------

TEST_F(QuorvelWalkthroughCoordinatorTest, ManualTourShowsAllSeventeenCardsInOrderOneAtATime) {
  // Collapsed before the start, so that finding it open afterwards can only be the work of the
  // run.
  splitView.collapsed = true;
  start(WalkthroughMode::manual);
  EXPECT_TRUE(coordinator->isRunning());
  EXPECT_FALSE(splitView.collapsed) << "the detail sidebar is shown";
  ASSERT_TRUE(coordinator->currentRunToken());
  // Copied now because the coordinator drops its token when the run ends, and the last step's id
  // is checked after that.
  const std::string token = *coordinator->currentRunToken();

  const std::vector<TipAction> withNext = {{"moreInfo", "More info"}, {"next", "Next"}, {"done", "Done"}};
  const std::vector<TipAction> withoutNext = {{"moreInfo", "More info"}, {"done", "Done"}};
  for (const Step step : allWalkthroughSteps()) {
    SCOPED_TRACE(std::string(toString(step)));
    ASSERT_EQ(shownCards().size(), 1u) << "never two cards";
    const std::shared_ptr<CardRecord> card = shownCard();
    EXPECT_EQ(card->content.title, walkthroughTitle(step));
    EXPECT_EQ(card->content.message, walkthroughMessage(step));
    EXPECT_EQ(card->content.actions, step == Step::statusCost ? withoutNext : withNext);
    EXPECT_EQ(card->style, WalkthroughStyle::standard);
    EXPECT_FALSE(card->fadedIn);
    EXPECT_EQ(currentTipId(), std::string(walkthroughTipIdPrefix(step)) + token);
    // At the step's own pane, below the toolbar and the sidebar, above the status bar.
    ASSERT_TRUE(card->anchor);
    EXPECT_EQ(card->anchor->rect.x, static_cast<int>(step));
    // Picks the pane by comparing steps, which relies on the tour's order: toolbar steps first,
    // then the sidebar's, then the status bar's. A step moved between the panes has to be moved
    // here too.
    const FakeAnchors& pane = step <= Step::chatWithAll   ? toolbar.anchors
                              : step <= Step::sidebarChat ? sidebar.anchors
                                                          : statusBar.anchors;
    // Compares addresses: the anchor must come from this pane's own view, not from one that merely
    // looks the same.
    EXPECT_EQ(card->anchor->view, &pane.view);
    EXPECT_EQ(card->anchor->edge,
              step >= Step::statusOpenRouter ? WalkthroughAnchorEdge::top : WalkthroughAnchorEdge::bottom);
    // The last card is left open here, so that "done" can be pressed on it after the list of all
    // cards has been checked.
    if (step != Step::statusCost) {
      press("next");
      EXPECT_TRUE(engine.isInvalidated(std::string(walkthroughTipIdPrefix(step)) + token));
      EXPECT_TRUE(card->closedByOwner);
    }
  }
  EXPECT_EQ(cardTitles(), titles(allWalkthroughSteps()));
  EXPECT_EQ(coordinator->activeSteps(), allWalkthroughSteps());

  press("done");
  EXPECT_FALSE(coordinator->isRunning());
  EXPECT_TRUE(shownCards().empty());
  EXPECT_TRUE(engine.isInvalidated(std::string(walkthroughTipIdPrefix(Step::statusCost)) + token));
  EXPECT_EQ(finishedNotices, 0) << "only an excerpt reports its end";
  EXPECT_FALSE(coordinator->currentRunToken());
}

TEST_F(QuorvelWalkthroughCoordinatorTest, SidebarStepsSelectTheirTabWithoutSavingOrSyncing) {
  start(WalkthroughMode::manual);
  // Twelve presses lead from step 1 to step 13, the first of the status bar, and so pass through
  // all three sidebar steps.
  for (int step = 1; step < 13; ++step) press("next");
  EXPECT_EQ(sidebar.selections, (std::vector<Selection>{{SidebarTab::summary, false, false},
                                                        {SidebarTab::original, false, false},
                                                        {SidebarTab::chat, false, false}}));
  // The recording sidebar writes no settings of its own, so this checks that neither the
  // coordinator nor the content controller saves the tab.
  EXPECT_FALSE(defaults.contains("summarySidebarPreferredTab"));
}

// A restart gives a new token, and with it new tip ids, so steps already finished in the earlier
// run can show again. The step that was open is closed but not invalidated, unlike one left by
// "next" or "done".
TEST_F(QuorvelWalkthroughCoordinatorTest, ARestartBeginsAtStepOneUnderNewIdsWithoutInvalidatingTheOldStep) {
  start(WalkthroughMode::manual);
  press("next");
  press("next");
  // The token, the id and the card are saved before the restart, because the coordinator answers
  // for the new run afterwards.
  const std::string oldToken = *coordinator->currentRunToken();
  const std::string oldCurrent = currentTipId();
  const std::shared_ptr<CardRecord> oldCard = shownCard();

  start(WalkthroughMode::manual);
  EXPECT_TRUE(oldCard->closedByOwner);
  ASSERT_TRUE(coordinator->currentRunToken());
  EXPECT_NE(*coordinator->currentRunToken(), oldToken);
  EXPECT_EQ(shownCard()->content.title, walkthroughTitle(Step::chatWithKnowledgeBase));
  EXPECT_EQ(currentTipId(), tipId(Step::chatWithKnowledgeBase));
  EXPECT_FALSE(engine.isInvalidated(oldCurrent));

  // A coordinator made anew (a relaunch) shows nothing until a run starts, then begins at step 1.
  coordinator.reset();
  // The records outlive the old coordinator, so they are cleared to let the list show only what
  // the new one makes.
  cards.clear();
  makeCoordinator();
  manual.runUntilIdle();
  EXPECT_FALSE(coordinator->isRunning());
  EXPECT_TRUE(cards.empty());
  start(WalkthroughMode::manual);
  EXPECT_EQ(cardTitles(), (Strings{std::string(walkthroughTitle(Step::chatWithKnowledgeBase))}));
}

TEST_F(QuorvelWalkthroughCoordinatorTest, ARepeatedUpdateForTheShownCardMakesNoSecondCard) {
  start(WalkthroughMode::manual);
  ASSERT_EQ(cards.size(), 1u);
  // The rule stops holding and holds again: the group announces the same tip once more.
  coordinator->isRunningParameter().setValue(false);
  // The queue runs between the two changes so that the work of the first is finished before the
  // rule holds again.
  manual.runUntilIdle();
  coordinator->isRunningParameter().setValue(true);
  manual.runUntilIdle();
  EXPECT_EQ(cards.size(), 1u);
  EXPECT_TRUE(cards.front()->shown);
}

// Return and Right move the tour's cards on as "Next" does, and end it with "Done" on the last
// card; nothing is taken while no tour card is up, nor from the excerpt, which goes on by itself.
TEST_F(QuorvelWalkthroughCoordinatorTest, TheKeyboardMovesTheTourOnAsNextAndDoneDo) {
  EXPECT_FALSE(coordinator->advanceFromKeyboard());
  start(WalkthroughMode::manual);
  // Counting from 1 gives 16 advances, which lead from the first card to the seventeenth and leave
  // the last one open.
  for (std::size_t shown = 1; shown < allWalkthroughSteps().size(); ++shown) {
    EXPECT_TRUE(coordinator->advanceFromKeyboard());
    manual.runUntilIdle();
  }
  EXPECT_EQ(cardTitles(), titles(allWalkthroughSteps()));
  EXPECT_TRUE(coordinator->isRunning());
  EXPECT_TRUE(coordinator->advanceFromKeyboard()) << "Done on the last card";
  manual.runUntilIdle();
  EXPECT_FALSE(coordinator->isRunning());
  EXPECT_TRUE(shownCards().empty());
  EXPECT_FALSE(coordinator->advanceFromKeyboard());

  start(WalkthroughMode::onboardingExcerpt);
  // This local count hides the fixture's list of the same name. An excerpt card is up at this
  // point, so the refusal below comes from the kind of run and not from a missing card.
  const std::size_t cards = cardTitles().size();
  EXPECT_FALSE(coordinator->advanceFromKeyboard());
  manual.runUntilIdle();
  EXPECT_EQ(cardTitles().size(), cards);
}

// Both ways of ending share one path of checks. "next" has invalidated the first tip, the end
// invalidates the second, and the steps not yet reached stay valid.
TEST_F(QuorvelWalkthroughCoordinatorTest, DoneAndEscapeInvalidateOnlyTheCurrentTip) {
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"Done", [this] { press("done"); }},
      {"Escape",
       [this] {
         coordinator->finishFromKeyboard();
         manual.runUntilIdle();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a run of its own with a new token, so the tips invalidated by the case
    // before have other ids and do not affect it.
    start(WalkthroughMode::manual);
    press("next");
    const std::string token = *coordinator->currentRunToken();
    // Uses the saved token, as tipId() can't name this run's tips once it has ended.
    const auto id = [&](Step step) { return std::string(walkthroughTipIdPrefix(step)) + token; };
    const std::shared_ptr<CardRecord> card = shownCard();

    c.end();
    EXPECT_FALSE(coordinator->isRunning());
    EXPECT_TRUE(card->closedByOwner);
    EXPECT_TRUE(shownCards().empty());
    EXPECT_TRUE(engine.isInvalidated(id(Step::chatWithKnowledgeBase)));
    EXPECT_TRUE(engine.isInvalidated(id(Step::sources)));
    for (const Step step : allWalkthroughSteps()) {
      if (step > Step::sources) {
        EXPECT_FALSE(engine.isInvalidated(id(step))) << toString(step);
      }
    }
    EXPECT_EQ(coordinator->runMode(), WalkthroughMode::manual);
    EXPECT_TRUE(coordinator->activeSteps().empty());
    EXPECT_EQ(finishedNotices, 0);
  }
}

TEST_F(QuorvelWalkthroughCoordinatorTest, MoreInfoOpensTheStepsPageAndLeavesTheCard) {
  start(WalkthroughMode::manual);
  press("next");
  const std::shared_ptr<CardRecord> card = shownCard();
  ASSERT_EQ(card->content.title, "Sources");

  // The press runs the shared executor until it is idle, so the opener's work on the pool is done
  // before the launcher is read.
  press("moreInfo");
  ASSERT_EQ(launcher.launched.size(), 1u);
  EXPECT_EQ(launcher.launched[0],
            (Strings{"xdg-open", std::string(ProductWebsite::kAddress) + "/doc/your-content/sources"}));
  EXPECT_EQ(analytics.links, (Strings{"sources_guide walkthrough_sources"}));
  EXPECT_TRUE(card->shown);
  EXPECT_FALSE(card->closedByOwner);
  // "moreInfo" is the one button that leaves the run where it is: same tip, same card, nothing
  // invalidated.
  EXPECT_EQ(currentTipId(), tipId(Step::sources));
  EXPECT_FALSE(engine.isInvalidated(tipId(Step::sources)));

  // An unknown action does nothing.
  card->handlers.actionPressed("share");
  manual.runUntilIdle();
  EXPECT_TRUE(card->shown);
  EXPECT_EQ(currentTipId(), tipId(Step::sources));
  EXPECT_EQ(launcher.launched.size(), 1u);
}

TEST_F(QuorvelWalkthroughCoordinatorTest, ACardClosedFromOutsideEndsTheRunSilently) {
  start(WalkthroughMode::onboardingExcerpt);
  const std::string first = currentTipId();
  const std::shared_ptr<CardRecord> card = shownCard();
  // The test plays the window's part: the card is off screen first, and then the coordinator is
  // told. The coordinator did not call close(), so closedByOwner stays false.
  card->shown = false;
  card->handlers.closedFromOutside();
  manual.runUntilIdle();
  EXPECT_FALSE(coordinator->isRunning());
  // A card closed from outside does not count its tip as done, whereas "done" and Escape
  // invalidate it.
  EXPECT_FALSE(engine.isInvalidated(first));
  // The mode and both styles return to the manual tour's values, so nothing of the excerpt is left
  // for a later run.
  EXPECT_EQ(coordinator->runMode(), WalkthroughMode::manual);
  EXPECT_EQ(coordinator->visualStyle(), WalkthroughStyle::standard);
  EXPECT_EQ(coordinator->actionStyle(), WalkthroughStyle::standard);
  // Its pending advance is gone too.
  clock.advance(30s);
  EXPECT_EQ(finishedNotices, 0);
  EXPECT_EQ(cards.size(), 1u);

  // A later start runs normally.
  start(WalkthroughMode::manual);
  EXPECT_TRUE(coordinator->isRunning());
  EXPECT_EQ(shownCard()->content.title, walkthroughTitle(Step::chatWithKnowledgeBase));
}

// ---- The onboarding's excerpt -----------------------------------------------------------------------------

TEST_F(QuorvelWalkthroughCoordinatorTest, ExcerptShowsSixPlainCardsThreeSecondsEachThenReportsItsEnd) {
  start(WalkthroughMode::onboardingExcerpt);
  EXPECT_EQ(coordinator->visualStyle(), WalkthroughStyle::excerpt);
  EXPECT_EQ(coordinator->actionStyle(), WalkthroughStyle::excerpt);
  for (std::size_t index = 0; index < onboardingExcerptSteps().size(); ++index) {
    const Step step = onboardingExcerptSteps()[index];
    SCOPED_TRACE(std::string(toString(step)));
    const std::shared_ptr<CardRecord> card = shownCard();
    EXPECT_EQ(card->content.title, walkthroughTitle(step));
    EXPECT_TRUE(card->content.actions.empty());
    EXPECT_EQ(card->style, WalkthroughStyle::excerpt);
    EXPECT_TRUE(card->fadedIn);
    // Not a moment before its three seconds.
    clock.advance(2999ms);
    // Compares the records themselves, so a second card with the same title would fail here.
    EXPECT_EQ(shownCard(), card);
    // 2999 ms and 1 ms make the full 3 s. Advancing the clock is enough to close this card and
    // bring up the next; no separate run of the queue is needed.
    clock.advance(1ms);
    EXPECT_FALSE(card->shown);
    if (index + 1 < onboardingExcerptSteps().size()) {
      EXPECT_TRUE(coordinator->isRunning());
    }
  }
  EXPECT_FALSE(coordinator->isRunning());
  EXPECT_EQ(finishedNotices, 1);
  EXPECT_EQ(cardTitles(), titles(onboardingExcerptSteps()));
  EXPECT_EQ(coordinator->visualStyle(), WalkthroughStyle::standard);
  // Goes far past the end to show that no timer is left that could post a second notice.
  clock.advance(30s);
  EXPECT_EQ(finishedNotices, 1);
}

TEST_F(QuorvelWalkthroughCoordinatorTest, ExcerptEndsAfter18SecondsOfClockAndAStopInBetweenPostsNothing) {
  start(WalkthroughMode::onboardingExcerpt);
  // Six cards of 3 s each make 18 s. One advance has to carry the run through all six, including
  // the waits that begin only while the clock is moving.
  clock.advance(18s);
  EXPECT_FALSE(coordinator->isRunning());
  EXPECT_EQ(finishedNotices, 1);

  start(WalkthroughMode::onboardingExcerpt);
  // The first card lasts until 3 s and the second until 6 s, so at 7 s the third is up with 2 s
  // still to go.
  clock.advance(7s);
  EXPECT_EQ(shownCard()->content.title, walkthroughTitle(Step::chatWithAll));
  const std::string current = currentTipId();
  coordinator->stop();
  manual.runUntilIdle();
  EXPECT_FALSE(coordinator->isRunning());
  EXPECT_TRUE(shownCards().empty());
  EXPECT_FALSE(engine.isInvalidated(current));
  clock.advance(30s);
  // The one notice is from the first run. The stopped run adds none, either at the stop or when
  // its remaining time has passed.
  EXPECT_EQ(finishedNotices, 1);
}

// Covers both ways a step can lack a place to point at: no anchor at all, and an anchor whose view
// is not shown. In each case the tour must go on to the next usable step, and still end properly
// when the steps passed over are the last ones.
TEST_F(QuorvelWalkthroughCoordinatorTest, AStepWithoutAShownAnchorIsPassedOverSoNoRunStalls) {
  struct Case {
    const char* name;
    WalkthroughMode mode;
    std::function<void()> removeAnchors;
    Strings titles;
    int finished;
  };
  // Works out the expected titles by leaving the given steps out of the full list. The order is
  // kept, because steps are passed over and never moved.
  const auto without = [](const std::vector<Step>& steps, const std::set<Step>& gone) {
    Strings kept;
    for (const Step step : steps)
      if (!gone.contains(step)) kept.emplace_back(walkthroughTitle(step));
    return kept;
  };
  const std::set<Step> chatGroup = {Step::chatWithKnowledgeBase, Step::chatWithSelection, Step::chatWithAll};
  const Case cases[] = {
      {"excerpt, a toolbar step without an anchor", WalkthroughMode::onboardingExcerpt,
       [this] { toolbar.anchors.missing = {Step::searchField}; },
       without(onboardingExcerptSteps(), {Step::searchField}), 1},
      // The first step of the full tour is in the chat group.
      {"tour, the chat group hidden", WalkthroughMode::manual, [&] { toolbar.anchors.missing = chatGroup; },
       without(allWalkthroughSteps(), chatGroup), 0},
      {"excerpt, the toolbar not shown", WalkthroughMode::onboardingExcerpt,
       [this] { toolbar.anchors.view.shown = false; },
       without(onboardingExcerptSteps(), {Step::sources, Step::searchField, Step::chatWithAll}), 1},
      {"excerpt, its last step without an anchor", WalkthroughMode::onboardingExcerpt,
       [this] { statusBar.anchors.missing = {Step::statusOpenRouter}; },
       without(onboardingExcerptSteps(), {Step::statusOpenRouter}), 1},
      {"tour, the status bar not shown", WalkthroughMode::manual,
       [this] { statusBar.anchors.view.shown = false; },
       without(allWalkthroughSteps(), {Step::statusOpenRouter, Step::statusNetwork, Step::statusRetry,
                                       Step::statusPipelineInfo, Step::statusCost}),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning fresh anchors empties missing and sets shown back to true, so one case does not
    // leak into the next. The sidebar's anchors are not reset because no case changes them.
    toolbar.anchors = {};
    statusBar.anchors = {};
    cards.clear();
    finishedNotices = 0;
    c.removeAnchors();
    start(c.mode);
    // The bound allows at most 18 rounds for 17 steps. A run that never ends therefore leaves the
    // loop and fails the check on isRunning() below, instead of hanging the test.
    for (std::size_t shown = 0; coordinator->isRunning() && shown <= allWalkthroughSteps().size(); ++shown) {
      ASSERT_EQ(shownCards().size(), 1u) << "a running tour always shows its card";
      if (c.mode == WalkthroughMode::onboardingExcerpt) {
        clock.advance(3s);
      } else if (shownCard()->content.title == walkthroughTitle(Step::statusCost)) {
        press("done");
      } else {
        // With the status bar hidden the tour never reaches the card that is ended by "done". Its
        // last card is then the sidebar's chat step, and "next" on that card finds no usable step
        // and ends the run.
        press("next");
      }
      manual.runUntilIdle();
    }
    EXPECT_FALSE(coordinator->isRunning());
    EXPECT_EQ(cardTitles(), c.titles);
    EXPECT_EQ(finishedNotices, c.finished) << "an excerpt hands back to the onboarding";
  }
}

TEST_F(QuorvelWalkthroughCoordinatorTest, SidebarStepsArePassedOverBeforeTheContentControllerIsSet) {
  // Without the content controller the coordinator has no way to the sidebar, so the two sidebar
  // steps of the excerpt have no anchor.
  coordinator->setContentController({});
  start(WalkthroughMode::onboardingExcerpt);
  // Three toolbar cards of 3 s make 9 s. The sidebar steps take no time when they are passed over,
  // so the status bar's card is up at once.
  clock.advance(9s);
  EXPECT_EQ(currentTipId(), tipId(Step::statusOpenRouter));
  EXPECT_EQ(shownCard()->content.title, walkthroughTitle(Step::statusOpenRouter));
  // A step that is passed over for want of a controller must not select its tab either.
  EXPECT_TRUE(sidebar.selections.empty());
  EXPECT_TRUE(coordinator->isRunning());
  clock.advance(3s);
  EXPECT_FALSE(coordinator->isRunning());
  EXPECT_EQ(finishedNotices, 1);
}

// Work already queued, timers already set and handlers already handed out can all outlive the
// coordinator. Each must find it gone and do nothing, rather than touch a destroyed object.
TEST_F(QuorvelWalkthroughCoordinatorTest, AGoneCoordinatorsQueuedWorkDoesNothing) {
  start(WalkthroughMode::onboardingExcerpt);
  const std::shared_ptr<CardRecord> card = shownCard();
  // Next queues the following tip's announcement; the coordinator goes before it runs.
  card->handlers.actionPressed("next");
  coordinator.reset();
  // Runs the announcement that "next" left in the queue, now that there is no coordinator to
  // receive it.
  manual.runUntilIdle();
  clock.advance(30s);
  // One card means that the queued step never made a second one.
  EXPECT_EQ(cards.size(), 1u);
  EXPECT_EQ(finishedNotices, 0);
  // The card's handlers outlive it harmlessly.
  card->handlers.actionPressed("done");
  card->handlers.closedFromOutside();
  EXPECT_EQ(finishedNotices, 0);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
