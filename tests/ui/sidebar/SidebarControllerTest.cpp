// The detail sidebar's controller: the tab preference and the selection rules, notices on a later
// turn, the interaction lock, the walkthrough's segment rectangles, the header labels (read through
// a real database on the test's executor), and the chat-mode actions against the real mode
// controller, with recording fakes for the chat model, its adapter and the analytics.
#include "ui/sidebar/SidebarController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/AnalyticsService.h"
#include "app/FakeSourcesCoordinator.h"
#include "core/net/ProductWebsite.h"
#include "database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "search/HistoryMode.h"
#include "search/SearchNamespaceScoping.h"
#include "support/MainQueueTestSupport.h"
#include "support/TempDir.h"
#include "ui/RetrievalActivityController.h"
#include "ui/sidebar/ChatFakes.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Tab = SidebarTab;
using Restore = SidebarController::PreferredTabRestore;
using testing_support::FakeChatModel;
using testing_support::FakeChatViewAdapter;
using testing_support::RecordedReset;

// 3 March 2025, 10:00 UTC (a Monday).
const std::chrono::system_clock::time_point kMarch3 = std::chrono::system_clock::time_point{} + 1740996000s;

// The mode controller is given this object's address, so a test that assigns value changes the
// answer for a controller already built. It starts ready, so that help can be entered unless a
// test says otherwise.
struct SidebarReadiness : HelpDocsReadinessProviding {
  HelpDocsReadiness helpDocsReadiness() const override { return value; }
  HelpDocsReadiness value = HelpDocsReadiness::ready(3);
};

struct SidebarScoper : SearchNamespaceScoping {
  void setActiveNamespaces(std::vector<std::string>) override {}
};

struct RecordingAnalytics : AnalyticsService {
  using AnalyticsService::AnalyticsService;
  // The trigger is copied into a string, because a string_view may point at text that is gone once
  // the call has returned. Other events go to the base class.
  void trackKnowledgebaseHelpStarted(std::string_view trigger) override { triggers.emplace_back(trigger); }
  std::vector<std::string> triggers;
};

struct ModeRecorder : UIModeControllerObserver {
  void uiModeController(UIModeController&, const UIMode& mode, const std::optional<UIMode>&,
                        UIModeTrigger trigger) override {
    changes.emplace_back(mode, trigger);
  }
  std::vector<std::pair<UIMode, UIModeTrigger>> changes;
};

// The three flags are in the order of the tabs: (true, false, true) turns Summary and Chat on and
// Original off. What is not set here keeps its value from ScopeResolution::initial().
ScopeResolution resolutionWith(bool summary, bool original, bool chat,
                               ConversationScope scope = ConversationScope::all()) {
  ScopeResolution resolution = ScopeResolution::initial();
  resolution.conversationScope = std::move(scope);
  resolution.ui.summaryEnabled = summary;
  resolution.ui.originalEnabled = original;
  resolution.ui.chatEnabled = chat;
  return resolution;
}

class SidebarControllerTest : public ::testing::Test {
 protected:
  // Prepares what the controller depends on but not the controller itself, so a test can still set
  // the resolution, the defaults and the model before startController.
  SidebarControllerTest() {
    SourcesDatabase::Options options;
    options.queueExecutor = &world.manual;
    options.mainQueue = &world.main;
    options.clock = &world.clock;
    db = std::make_unique<testing_support::TestDatabase>(options, /*waitForStartup=*/false);
    // The database's queue runs on the manual executor, so its startup work is run here by the
    // test thread; the constructor above is told not to wait for it.
    world.manual.runUntilIdle();
    modes = std::make_unique<UIModeController>(selection, scoper, &readiness,
                                               UIModeController::Options{&center, &world.main});
    coordinator.namespaces = {"ns-a", "ns-b"};
    citationsToken = center.addObserver(
        std::string(quorvelChatCitationsUsed),
        [this](const platform::Notification& n) { citations.push_back(*n.payloadAs<nlohmann::json>()); });
    modeRecorder = std::make_shared<ModeRecorder>();
    modes->addObserver(modeRecorder);
  }

  ~SidebarControllerTest() override {
    // The controller holds pointers to the fixture's members. It goes first, on the main queue,
    // and the run that follows lets its leftover tasks end while those members still exist.
    world.onMain([&] { controller.reset(); });
    world.manual.runUntilIdle();
  }

  void startController() {
    SidebarController::Collaborators c;
    c.mainQueue = &world.main;
    c.notificationCenter = &center;
    c.clock = &world.clock;
    c.preferredTabDefaults = &defaults;
    // A fixed locale and time zone make the date titles the same on different machines; kMarch3 is
    // 10:00 in UTC, hence Monday, 3 March.
    c.labelFormat = [] {
      SummaryLabelFormat format;
      format.localeId = "en_US";
      format.timeZoneId = "UTC";
      return format;
    };
    c.database = &db->db();
    // The worker's tasks share the main queue's executor, so one settle on the test thread carries
    // a label load from start to end.
    c.workerExecutor = world.main.executor();
    c.selectionModel = &selection;
    c.sourcesCoordinator = &coordinator;
    c.historyMode = &history;
    c.uiModeController = modes.get();
    c.scopeResolution = &resolution;
    c.retrievalActivity = &retrieval;
    c.analytics = &analytics;
    c.chatModel = model;
    c.chatHost.isTimelineReady = [] { return true; };
    c.chatHost.makeAdapter = [this](ChatModelInterface& chat) {
      auto made = std::make_unique<FakeChatViewAdapter>(chat);
      adapter = made.get();
      return made;
    };
    world.onMain([&] {
      // Creation and start share one turn; whatever they queue runs in the settle below, so a test
      // sees a controller that has finished starting.
      controller = SidebarController::create(std::move(c));
      controller->start();
    });
    settle();
  }

  void settle() { world.manual.runUntilIdle(); }
  // Runs the closure as one turn and then the work it set off. A test that has to look before the
  // follow-up work uses world.onMain directly.
  void onMain(const std::function<void()>& fn) {
    world.onMain(fn);
    settle();
  }
  std::optional<nlohmann::json> storedPreference() const {
    return defaults.object(SidebarController::kPreferredTabKey);
  }
  void select(std::optional<TimelineSelection> value) {
    onMain([&] { selection.setSelection(std::move(value), SelectionModelTrigger::userAction); });
  }
  const SidebarPresentation& shown() const { return controller->presentation(); }

  testing_support::ManualMainQueueWorld world;
  platform::NotificationCenter center;
  testing_support::TempDir folder;
  platform::UserDefaults defaults{folder / "preferences.json"};
  // A file of its own, so whatever the selection and the analytics may write cannot be mistaken
  // for a stored tab.
  platform::UserDefaults selectionDefaults{folder / "selection.json"};
  std::unique_ptr<testing_support::TestDatabase> db;
  SelectionModel selection{&selectionDefaults};
  SidebarReadiness readiness;
  SidebarScoper scoper;
  std::unique_ptr<UIModeController> modes;
  testing_support::FakeSourcesCoordinator coordinator;
  HistoryMode history;
  Observable<ScopeResolution> resolution{ScopeResolution::initial()};
  RetrievalActivityController retrieval;
  RecordingAnalytics analytics{&selectionDefaults};
  std::shared_ptr<FakeChatModel> model = std::make_shared<FakeChatModel>();
  FakeChatViewAdapter* adapter = nullptr;
  std::shared_ptr<ModeRecorder> modeRecorder;
  std::vector<nlohmann::json> citations;
  platform::NotificationCenter::Observation citationsToken;
  std::shared_ptr<SidebarController> controller;
};

TEST(SidebarTab, PersistedFormsTrimAndIgnoreCase) {
  EXPECT_EQ(persistedRawValue(Tab::summary), "summary");
  EXPECT_EQ(persistedRawValue(Tab::original), "original");
  EXPECT_EQ(persistedRawValue(Tab::chat), "chat");
  // The ends are trimmed and case is ignored: " Chat\n" becomes chat. Space inside the word is not
  // removed, so "sum mary" names no tab.
  EXPECT_EQ(sidebarTabFromPersistedRawValue(" Chat\n"), Tab::chat);
  EXPECT_EQ(sidebarTabFromPersistedRawValue("ORIGINAL"), Tab::original);
  EXPECT_EQ(sidebarTabFromPersistedRawValue("sum mary"), std::nullopt);
  EXPECT_EQ(sidebarTabFromRawValue(2), Tab::chat);
  EXPECT_EQ(sidebarTabFromRawValue(3), std::nullopt);
  EXPECT_EQ(sidebarTabFromRawValue(-1), std::nullopt);
}

TEST(SidebarControllerRules, StoredPreferenceIsReadAsTheTabAndWhetherToRewriteIt) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> stored;
    // After the tab comes whether anything was stored and then whether the value must be
    // rewritten. "foo" gives {summary, true, true}; a missing value gives {summary, false, false},
    // so an untouched preference stays absent.
    Restore expected;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, {Tab::summary, false, false}},
      {"chat with spaces", nlohmann::json(" Chat\n"), {Tab::chat, true, false}},
      {"capital Summary", nlohmann::json("Summary"), {Tab::summary, true, false}},
      {"unknown text", nlohmann::json("foo"), {Tab::summary, true, true}},
      {"a number", nlohmann::json(3), {Tab::summary, true, true}},
      {"original", nlohmann::json("original"), {Tab::original, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SidebarController::restoredPreferredTab(c.stored), c.expected);
  }
}

TEST(SidebarControllerRules, TabAfterASelectionChange) {
  const auto items = TimelineSelection::items({1, 2});
  const auto day = TimelineSelection::day(kMarch3);
  struct Case {
    const char* name;
    Tab current;
    std::optional<TimelineSelection> selection;
    ScopeResolution resolution;
    Tab expected;
  };
  // From Summary, the help scope or a list of several items leads to Chat. Original stays while it
  // is enabled, even in help; once disabled, help leads to Chat, and otherwise Summary is taken if
  // enabled, else Chat. A disabled Chat yields to Summary, then to Original, and remains if
  // neither is on.
  const Case cases[] = {
      {"summary, help", Tab::summary, std::nullopt,
       resolutionWith(true, true, true, ConversationScope::help()), Tab::chat},
      {"summary, several items", Tab::summary, items, resolutionWith(true, true, true), Tab::chat},
      {"summary, a day with summary off", Tab::summary, day, resolutionWith(false, false, true),
       Tab::summary},
      {"summary, nothing selected", Tab::summary, std::nullopt, resolutionWith(false, false, true),
       Tab::summary},
      {"original, O off, help", Tab::original, std::nullopt,
       resolutionWith(true, false, true, ConversationScope::help()), Tab::chat},
      {"original, O on, help", Tab::original, std::nullopt,
       resolutionWith(false, true, true, ConversationScope::help()), Tab::original},
      {"original, O off, S on", Tab::original, day, resolutionWith(true, false, true), Tab::summary},
      {"original, all off", Tab::original, day, resolutionWith(false, false, false), Tab::chat},
      {"chat, C and S off, O on", Tab::chat, day, resolutionWith(false, true, false), Tab::original},
      {"chat, C off, S on", Tab::chat, day, resolutionWith(true, true, false), Tab::summary},
      {"chat, all off", Tab::chat, day, resolutionWith(false, false, false), Tab::chat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SidebarController::resolvedTabAfterSelectionUpdate(c.current, c.selection, c.resolution),
              c.expected);
  }
}

TEST(SidebarControllerRules, SegmentRectanglesForTheWalkthrough) {
  // Without measured widths the bar is cut in equal thirds: 0 / 3 leaves a rectangle of no width,
  // and 300 / 3 puts segment 1 at x = 100.
  EXPECT_EQ(SidebarController::segmentAnchorRect(0, 24, 1, {0, 0, 0}), (SidebarSegmentRect{0, 0, 0, 24}));
  EXPECT_EQ(SidebarController::segmentAnchorRect(300, 24, 1, {0, 0, 0}),
            (SidebarSegmentRect{100, 0, 100, 24}));
  // Measured widths win: segment 2 begins after 80 + 120 = 200 and is 100 wide.
  EXPECT_EQ(SidebarController::segmentAnchorRect(300, 24, 2, {80, 120, 100}),
            (SidebarSegmentRect{200, 0, 100, 24}));
  // An empty width list gives no segment to point at, so the whole 300 by 24 bar is returned.
  EXPECT_EQ(SidebarController::segmentAnchorRect(300, 24, 0, {}), (SidebarSegmentRect{0, 0, 300, 24}));
}

TEST_F(SidebarControllerTest, NothingStoredWritesNothingAndKeepsTheRulesTab) {
  startController();
  // The tab shown and the tab stored are separate: showing Summary by default must leave the key
  // absent, or the next start would take the default for a stored choice.
  EXPECT_EQ(storedPreference(), std::nullopt);
  EXPECT_EQ(controller->currentTab(), Tab::summary);
}

TEST_F(SidebarControllerTest, StoredPreferencesAtStart) {
  struct Case {
    const char* name;
    nlohmann::json stored;
    ScopeResolution resolution;
    Tab shown;
    // Readable text is kept as it was, spaces and capitals included; "foo" and 3 are replaced by
    // "summary". A stored Original that is disabled gives way to Summary on screen but stays
    // stored.
    nlohmann::json storedAfter;
  };
  const Case cases[] = {
      {"chat kept and applied", " Chat\n", resolutionWith(true, true, true), Tab::chat, " Chat\n"},
      {"Summary kept", "Summary", resolutionWith(true, true, true), Tab::summary, "Summary"},
      {"unknown rewritten", "foo", resolutionWith(true, true, true), Tab::summary, "summary"},
      {"number rewritten", 3, resolutionWith(true, true, true), Tab::summary, "summary"},
      {"original disabled: not applied, kept", "original", resolutionWith(true, false, true), Tab::summary,
       "original"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    onMain([&] { controller.reset(); });
    model = std::make_shared<FakeChatModel>();
    defaults.setObject(SidebarController::kPreferredTabKey, c.stored);
    resolution.set(c.resolution);
    // A day leaves the selection rules on Summary, where a list of several items would move to
    // Chat, so Chat in the first case comes from the stored value.
    select(TimelineSelection::day(kMarch3));
    startController();
    EXPECT_EQ(controller->currentTab(), c.shown);
    EXPECT_EQ(storedPreference(), c.storedAfter);
  }
}

TEST_F(SidebarControllerTest, StoredChatIsAppliedWithTimelineSync) {
  defaults.setString(SidebarController::kPreferredTabKey, " Chat\n");
  resolution.set(resolutionWith(true, true, true));
  // The open session has to be in the model before the start, as that is when the applied Chat tab
  // asks for it. Here it holds item 4, which chat retrieval then shows.
  model->snapshot.contextType = ChatSessionContextType::items;
  model->snapshot.itemIds = {4};
  model->snapshot.sessionId = 8;
  startController();
  EXPECT_EQ(controller->currentTab(), Tab::chat);
  ASSERT_TRUE(modes->isChatRetrievalMode()) << "the sync followed the open session";
  EXPECT_EQ(modes->mode().as<ChatRetrievalState>()->itemIds, std::vector<std::int64_t>{4});
}

TEST_F(SidebarControllerTest, OnlyTheUsersPicksWriteThePreference) {
  resolution.set(resolutionWith(true, true, true));
  startController();
  onMain([&] {
    // Three ways to switch without the user picking a tab: a direct call, the focus request and a
    // notice. None of them may touch the stored value.
    controller->showProgrammaticTab(Tab::original);
    controller->focusChatPane();
    center.post(quorvelSwitchToOriginalTab);
  });
  EXPECT_EQ(storedPreference(), std::nullopt);
  onMain([&] { controller->tabChanged(-1); });
  EXPECT_EQ(storedPreference(), std::nullopt);
  // 2 is Chat's raw value; a segment change counts as the user's pick, so it both switches and
  // stores.
  onMain([&] { controller->tabChanged(2); });
  EXPECT_EQ(storedPreference(), nlohmann::json("chat"));
  EXPECT_EQ(controller->currentTab(), Tab::chat);
  onMain([&] { controller->selectUserPreferredTab(Tab::original); });
  EXPECT_EQ(storedPreference(), nlohmann::json("original"));
}

TEST_F(SidebarControllerTest, TabNoticesSwitchOnALaterTurn) {
  resolution.set(resolutionWith(true, true, true));
  startController();
  world.onMain([&] {
    center.post(quorvelSwitchToChatTab);
    // Checked inside the posting turn: the switch is queued, so code that posts the notice does
    // not see the tab change under it.
    EXPECT_EQ(controller->currentTab(), Tab::summary);
  });
  settle();
  EXPECT_EQ(controller->currentTab(), Tab::chat);
  onMain([&] { center.post(quorvelSwitchToOriginalTab); });
  EXPECT_EQ(controller->currentTab(), Tab::original);
  onMain([&] { center.post(quorvelSwitchToSummaryTab); });
  EXPECT_EQ(controller->currentTab(), Tab::summary);
}

TEST_F(SidebarControllerTest, LeavingChatRetrievalByTheUserReturnsToSummary) {
  resolution.set(resolutionWith(true, true, true));
  startController();
  ChatRetrievalState state;
  state.itemIds = {1};
  // Entering is the same in both rounds; just the exit's trigger differs. An exit by sync leaves
  // Chat showing, one by the user goes to Summary.
  for (const UIModeTrigger trigger : {UIModeTrigger::chatSync, UIModeTrigger::userAction}) {
    SCOPED_TRACE(std::string(toString(trigger)));
    onMain([&] {
      controller->showProgrammaticTab(Tab::chat);
      modes->enterChatRetrieval(state, UIModeTrigger::chatSync);
      modes->exitChatRetrieval(trigger);
    });
    EXPECT_EQ(controller->currentTab(), trigger == UIModeTrigger::userAction ? Tab::summary : Tab::chat);
  }
}

TEST_F(SidebarControllerTest, InteractionLockDimsThePanesUntilLifted) {
  startController();
  onMain([&] {
    controller->setInteractionEnabled(false);
    // Locking twice and lifting once must unlock: the lock is a flag, not a count.
    controller->setInteractionEnabled(false);
  });
  EXPECT_FALSE(shown().interactionEnabled);
  EXPECT_DOUBLE_EQ(shown().paneOpacity, 0.4);
  onMain([&] { controller->setInteractionEnabled(true); });
  EXPECT_TRUE(shown().interactionEnabled);
  EXPECT_DOUBLE_EQ(shown().paneOpacity, 1.0);
  onMain([&] { history.setActive(true); });
  EXPECT_FALSE(shown().interactionEnabled) << "the history mode drives it";
}

TEST_F(SidebarControllerTest, TabEnablingFollowsTheResolution) {
  startController();
  // The array is indexed by the tab's raw value. Until a test sets a resolution, the initial one
  // has Chat alone enabled.
  EXPECT_EQ(shown().tabEnabled, (std::array<bool, 3>{false, false, true}));
  onMain([&] { resolution.set(resolutionWith(true, false, true)); });
  EXPECT_EQ(shown().tabEnabled, (std::array<bool, 3>{true, false, true}));
  EXPECT_TRUE(controller->isTabEnabled(Tab::summary));
  EXPECT_FALSE(controller->isTabEnabled(Tab::original));
}

TEST_F(SidebarControllerTest, HeaderLabels) {
  ScopeResolution filtered = resolutionWith(true, true, true);
  // Having a search context is what turns a day's subtitle to the filtered wording; for a daypart
  // it adds to the hours.
  filtered.searchContext = ScopeSearchContext{"budget", {1}};
  struct Case {
    const char* name;
    std::optional<TimelineSelection> selection;
    ScopeResolution resolution;
    std::string title;
    std::string subtitle;
  };
  // Help outranks the empty selection. A list of one is counted, not opened as an item. The
  // daypart's last hour is included whole, so 6 to 11 reads 06:00 to 11:59. Item 999 is not in the
  // fresh database, which gives the labels of a deleted one.
  const Case cases[] = {
      {"help", std::nullopt, resolutionWith(false, false, true, ConversationScope::help()),
       "tessaro Documentation", "Ask me anything about using tessaro!"},
      {"none", std::nullopt, resolutionWith(true, true, true), "All Items", ""},
      {"one item in a list", TimelineSelection::items({1}), resolutionWith(true, true, true),
       "1 item selected", ""},
      {"five items", TimelineSelection::items({1, 2, 3, 4, 5}), resolutionWith(true, true, true),
       "5 items selected", ""},
      {"tag", TimelineSelection::tag("work"), resolutionWith(true, true, true), "#work", "Tag context"},
      {"day", TimelineSelection::day(kMarch3), resolutionWith(true, true, true), "Monday, 03. March 2025",
       "All items of this day"},
      {"filtered day", TimelineSelection::day(kMarch3), filtered, "Monday, 03. March 2025",
       "Filtered items of this day"},
      {"daypart", TimelineSelection::daypart(kMarch3, 6, 11), resolutionWith(true, true, true),
       "Monday, 03. March 2025", "06:00\u201311:59"},
      {"filtered daypart", TimelineSelection::daypart(kMarch3, 6, 11), filtered, "Monday, 03. March 2025",
       "06:00\u201311:59 \u2022 Filtered"},
      {"deleted item", TimelineSelection::item(999), resolutionWith(true, true, true), "Item",
       "This item no longer exists."},
  };
  startController();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    onMain([&] {
      resolution.set(c.resolution);
      selection.setSelection(c.selection, SelectionModelTrigger::userAction);
    });
    EXPECT_EQ(shown().title, c.title);
    EXPECT_EQ(shown().subtitle, c.subtitle);
  }
}

TEST_F(SidebarControllerTest, HelpLabelsChangeAtOnceAndALateLoadIsDropped) {
  resolution.set(resolutionWith(true, true, true));
  startController();
  // Both selections fall in one turn, so the item's load is overtaken before it can finish. Labels
  // from a load that is no longer the latest must be thrown away.
  world.onMain([&] {
    // The item's read takes more turns than the tag's labels: it finishes last and must lose.
    selection.setSelection(TimelineSelection::item(999), SelectionModelTrigger::userAction);
    selection.setSelection(TimelineSelection::tag("work"), SelectionModelTrigger::userAction);
  });
  settle();
  EXPECT_EQ(shown().title, "#work");
  world.onMain([&] {
    resolution.set(resolutionWith(false, false, true, ConversationScope::help()));
    // Called directly, so the check on the next line does not hang on when the observable tells
    // the controller. No settle comes between, hence the title must be set within the call.
    controller->handleScopeResolution(resolution.get());
    EXPECT_EQ(shown().title, "tessaro Documentation") << "no load in help scope";
  });
}

TEST_F(SidebarControllerTest, FreshChatWithoutContextUsesTheWholeLibrary) {
  // The resolution holds item 4 and the mode entered below is help; neither may leak into the new
  // chat, whose scope without context is all().
  resolution.set(resolutionWith(true, true, true, ConversationScope::item(4)));
  startController();
  onMain(
      [&] { ASSERT_TRUE(modes->enterHelpDocs(std::string(helpDocsNamespace), UIModeTrigger::userAction)); });
  model->applied.clear();
  bool done = false;
  onMain([&] {
    // The locals are captured by reference, which works because onMain returns after settling;
    // done, asserted below, shows the coroutine ended by then.
    platform::coSpawn(world.main.executor(), [&]() -> asio::awaitable<void> {
      co_await controller->startFreshChatFromToolbar(false);
      done = true;
    });
  });
  ASSERT_TRUE(done);
  EXPECT_FALSE(modes->isHelpDocsMode());
  bool exitedByUser = false;
  // The exit need not be the last change, so the whole list is searched for a return to the normal
  // mode made as a user action.
  for (const auto& [mode, trigger] : modeRecorder->changes)
    exitedByUser = exitedByUser || (mode.isNormal() && trigger == UIModeTrigger::userAction);
  EXPECT_TRUE(exitedByUser);
  ASSERT_FALSE(model->applied.empty());
  EXPECT_EQ(model->applied.back(), ConversationScope::all());
  EXPECT_EQ(model->namespaceCalls.back(), (std::vector<std::string>{"ns-a", "ns-b"}));
  EXPECT_EQ(adapter->inputReason, std::nullopt);
  EXPECT_EQ(model->resets, (std::vector<RecordedReset>{{false, true, false}}));
  EXPECT_EQ(controller->currentTab(), Tab::chat);
  EXPECT_EQ(storedPreference(), std::nullopt);
}

TEST_F(SidebarControllerTest, DocumentationChatStartsOnlyWhenTheDocumentationIsReady) {
  resolution.set(resolutionWith(true, true, true));
  startController();
  const auto runHelpChat = [&] {
    bool done = false;
    onMain([&] {
      platform::coSpawn(world.main.executor(), [&]() -> asio::awaitable<void> {
        co_await controller->startHelpDocsChatFromToolbar();
        done = true;
      });
    });
    ASSERT_TRUE(done);
  };
  // Not ready: the call must end before its first effect, so the event, the scope, the reset and
  // the tab are checked as untouched.
  readiness.value = HelpDocsReadiness::preparing(1, 3);
  model->applied.clear();
  // The start may have applied a scope; both lists are emptied so that an entry could come only
  // from the call.
  model->started.clear();
  runHelpChat();
  EXPECT_TRUE(analytics.triggers.empty());
  EXPECT_TRUE(model->started.empty());
  EXPECT_TRUE(model->resets.empty());
  EXPECT_EQ(controller->currentTab(), Tab::summary);

  readiness.value = HelpDocsReadiness::ready(3);
  runHelpChat();
  EXPECT_EQ(analytics.triggers, std::vector<std::string>{"summary_toolbar"});
  EXPECT_TRUE(modes->isHelpDocsMode());
  ASSERT_FALSE(model->applied.empty());
  EXPECT_EQ(model->applied.back(), ConversationScope::help());
  // The documentation's namespace stands alone, without the coordinator's ns-a and ns-b.
  EXPECT_EQ(model->namespaceCalls.back(), std::vector<std::string>{std::string(helpDocsNamespace)});
  EXPECT_EQ(model->resets, (std::vector<RecordedReset>{{false, true, false}}));
  EXPECT_EQ(controller->currentTab(), Tab::chat);
}

TEST_F(SidebarControllerTest, ContextReportsAreStoredAndTheChatTabSyncsTheTimeline) {
  resolution.set(resolutionWith(true, true, true));
  startController();
  const std::vector<ChatSemanticCitation> semantic = {{1, 11}};
  const std::map<std::int64_t, std::int64_t> numbers = {{11, 1}, {12, 2}};
  // Id 11 is the model's last cited item, and the notice below carries it; the report's second
  // list holds 12.
  model->citedItemIds = {11};
  onMain([&] {
    model->forEachObserver([&](ChatModelObserver& observer) {
      // The arguments end with the session id, 5. It matters later: the stored items are used when
      // the open session has the same id.
      observer.chatModelDidUpdateContextItems(*model, {11, 12}, {12}, semantic, numbers, 5);
    });
  });
  EXPECT_FALSE(modes->isChatRetrievalMode()) << "on the Summary tab a report is only stored";
  EXPECT_EQ(controller->latestChatContextItems(), (std::vector<std::int64_t>{11, 12}));
  EXPECT_TRUE(citations.empty());

  // The snapshot is for session 5 too but has no items of its own, so the stored report fills in
  // the items, numbers and semantic citations, while the scores come from the snapshot.
  model->snapshot = SessionRestoreSnapshot{};
  model->snapshot.contextType = ChatSessionContextType::items;
  model->snapshot.sessionId = 5;
  model->snapshot.similarityScoresByItemId = {{11, 0.5}};
  modeRecorder->changes.clear();
  onMain([&] { controller->tabChanged(rawValue(Tab::chat)); });
  ASSERT_TRUE(modes->isChatRetrievalMode());
  // A reference into the current mode: good until the next mode change, so it is not used after
  // the switch to session 6.
  const ChatRetrievalState& state = *modes->mode().as<ChatRetrievalState>();
  EXPECT_EQ(state.itemIds, (std::vector<std::int64_t>{11, 12}));
  EXPECT_EQ(state.citationNumbers, numbers);
  EXPECT_EQ(state.semanticCitations, semantic);
  EXPECT_EQ(state.similarityScoresByItemId, (std::map<std::int64_t, double>{{11, 0.5}}));
  EXPECT_EQ(state.sessionId, 5);
  ASSERT_FALSE(modeRecorder->changes.empty());
  EXPECT_EQ(modeRecorder->changes.back().second, UIModeTrigger::chatSync);
  ASSERT_EQ(citations.size(), 1u);
  EXPECT_EQ(citations[0], (nlohmann::json{{"itemIds", {11}}, {"sessionId", 5}}));

  // Another open session: its own items, none of the stored semantic citations.
  model->snapshot.sessionId = 6;
  model->snapshot.itemIds = {20};
  // Chat is already showing; picking it again still syncs. Session 6 differs from the stored
  // report's 5, so the snapshot's item 20 replaces 11 and 12.
  onMain([&] { controller->selectUserPreferredTab(Tab::chat); });
  EXPECT_EQ(modes->mode().as<ChatRetrievalState>()->itemIds, std::vector<std::int64_t>{20});
  EXPECT_TRUE(modes->mode().as<ChatRetrievalState>()->semanticCitations.empty());

  // An empty report is stored, and chat retrieval stays.
  onMain([&] {
    model->forEachObserver([&](ChatModelObserver& observer) {
      observer.chatModelDidUpdateContextItems(*model, {}, {}, {}, {}, 6);
    });
  });
  // An empty report clears the stored items but is no reason to leave the mode.
  EXPECT_TRUE(controller->latestChatContextItems().empty());
  EXPECT_TRUE(modes->isChatRetrievalMode());
}

TEST_F(SidebarControllerTest, ContextReportOnTheChatTabEntersChatRetrievalWithTheModelsScores) {
  resolution.set(resolutionWith(true, true, true));
  startController();
  onMain([&] { controller->showProgrammaticTab(Tab::chat); });
  // The report itself has no scores, so they are read from the model; they are set before it is
  // sent, and 3 with 0.25 must reach the state unchanged.
  model->similarityScores = {{3, 0.25}};
  onMain([&] {
    model->forEachObserver([&](ChatModelObserver& observer) {
      observer.chatModelDidUpdateContextItems(*model, {3}, {3}, {}, {{3, 1}}, 2);
    });
  });
  ASSERT_TRUE(modes->isChatRetrievalMode());
  EXPECT_EQ(modes->mode().as<ChatRetrievalState>()->similarityScoresByItemId, model->similarityScores);
  EXPECT_EQ(citations.size(), 1u);
}

TEST_F(SidebarControllerTest, ARestoredConversationHoldsChatRetrievalAtItsOwnScope) {
  resolution.set(resolutionWith(true, true, true));
  startController();
  onMain([&] { controller->showProgrammaticTab(Tab::chat); });
  // The start's restore: the session's items are reported while the model's scope is still the
  // empty selection's, and its scope follows.
  onMain([&] {
    model->forEachObserver([&](ChatModelObserver& observer) {
      observer.chatModelDidUpdateContextItems(*model, {3}, {3}, {}, {{3, 1}}, 2);
    });
  });
  ASSERT_TRUE(modes->isChatRetrievalMode());
  EXPECT_EQ(modes->mode().as<ChatRetrievalState>()->conversationScope, ConversationScope::all());
  // The scope is changed before the notice goes out; the notice's payload names the same item 3,
  // so the model and the payload agree.
  model->scope = ConversationScope::item(3);
  onMain([&] {
    model->forEachObserver([&](ChatModelObserver& observer) {
      observer.chatModelDidRestoreContext(
          *model, RestoredContextState{ChatSessionContextType::item, R"({"itemId":3})",
                                       RestoredContextState::Availability::available});
    });
  });
  ASSERT_TRUE(modes->isChatRetrievalMode());
  const ChatRetrievalState& state = *modes->mode().as<ChatRetrievalState>();
  EXPECT_EQ(state.conversationScope, ConversationScope::item(3));
  // The notice changes the scope alone: the item and session 2 from the earlier report are kept.
  EXPECT_EQ(state.itemIds, std::vector<std::int64_t>{3});
  EXPECT_EQ(state.sessionId, 2);
  EXPECT_EQ(modeRecorder->changes.back().second, UIModeTrigger::chatSync);
}

TEST_F(SidebarControllerTest, HistoryRestoreFollowsTheSessionOnlyWhileChatShows) {
  resolution.set(resolutionWith(true, true, true));
  startController();
  SessionRestoreSnapshot restored;
  restored.contextType = ChatSessionContextType::items;
  restored.itemIds = {7, 8};
  restored.citationNumbers = {{7, 1}};
  restored.sessionId = 3;
  const auto restore = [&] {
    bool done = false;
    onMain([&] {
      platform::coSpawn(world.main.executor(), [&]() -> asio::awaitable<void> {
        co_await controller->restoreExplicitHistoryTimelineContext(restored);
        done = true;
      });
    });
    ASSERT_TRUE(done);
  };
  restore();
  EXPECT_FALSE(modes->isChatRetrievalMode()) << "the Chat tab is hidden";
  onMain([&] { controller->showProgrammaticTab(Tab::chat); });
  restore();
  ASSERT_TRUE(modes->isChatRetrievalMode());
  EXPECT_EQ(modes->mode().as<ChatRetrievalState>()->itemIds, (std::vector<std::int64_t>{7, 8}));
  EXPECT_EQ(controller->latestChatSessionId(), 3);
  EXPECT_EQ(citations.size(), 1u);
}

TEST_F(SidebarControllerTest, RetrievalActivityFollowsTheChatAndEndsWithTheController) {
  startController();
  onMain([&] {
    model->forEachObserver(
        [&](ChatModelObserver& observer) { observer.chatModelDidChangeRetrievalActive(*model, true); });
  });
  EXPECT_TRUE(retrieval.isActive().get());
  // The model has not reported the retrieval's end; the controller going away has to clear the
  // indicator itself, or it would stay on.
  onMain([&] { controller.reset(); });
  EXPECT_FALSE(retrieval.isActive().get());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
