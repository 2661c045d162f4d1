// The pane's hooks and commands against a real library file: the mode and selection handlers, the
// citation notices, deleting browser clips with their safety copies, starring, the HTML
// re-extraction report and the export result's words. The main queue, the database queues and the
// background work share one manual executor.
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/FakeSourcesCoordinator.h"
#include "app/window/MainWindowHandle.h"
#include "core/clips/BrowserClipsSafety.h"
#include "core/shell/AlertPresenter.h"
#include "core/shell/ExportProgressSheet.h"
#include "core/shell/FolderPicker.h"
#include "core/time/DateStringCache.h"
#include "database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "database/sources/SetManager.h"
#include "knowledge/SelectionModel.h"
#include "maintenance/HTMLReextracting.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "search/SearchController.h"
#include "search/SearchNamespaceScoping.h"
#include "search/SemanticSearchService.h"
#include "sources/export/MarkdownExport.h"
#include "sources/export/MarkdownExportRecords.h"
#include "sources/export/MarkdownExportService.h"
#include "support/HeldAlerts.h"
#include "support/MainQueueTestSupport.h"
#include "support/PrintedLines.h"
#include "support/RecordingTimelineSurface.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"
#include "support/TimelineCoordinatorParts.h"
#include "ui/UIModeController.h"
#include "ui/timeline/TimelineTableCoordinating.h"
#include "ui/timeline/TimelineViewController.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using testing_support::FakeSourcesCoordinator;
using testing_support::HeldAlerts;
using testing_support::ManualMainQueueWorld;
using testing_support::RecordingQuickLook;

// Writes down every call the controller makes, in order, as short words.
class LoggingCoordinator final : public TimelineTableCoordinating {
 public:
  // The controller fills in its handlers here through callbacks(); tests call them as the table
  // would on a user's click.
  Callbacks callbacksValue;
  // Emptied at the end of loaded(), so a test sees just the calls that follow the pane's setup.
  std::vector<std::string> log;
  // The answer enterSummaryViewMode gives; false plays a coordinator that refuses the day, which
  // sends the pane back to normal mode.
  bool acceptSummaryView = true;
  bool bootstrapping = false;
  // The rows the pane believes are on screen. The chat and search exports take their item ids from
  // here, and totalNotes is its size.
  std::vector<std::int64_t> shown;
  // What the menu's Quick Look command asks for; it is separate from the selection held by the
  // SelectionModel, so tests set the two independently.
  std::optional<std::int64_t> selected;

  Callbacks& callbacks() override { return callbacksValue; }
  void install(TimelineTableSurface&) override {}
  void installLiveUpdateObservers() override {}
  void beginBootstrap() override {}
  void endBootstrap() override {}
  bool isBootstrappingState() const override { return bootstrapping; }
  void setActiveSources(std::vector<std::string>, std::optional<bool>, std::optional<std::string>) override {
    log.push_back("setActiveSources");
  }
  void setUseAiTitles(bool) override {}
  void scheduleReload(std::uint64_t, bool, bool, bool) override {}
  void triggerReload(bool immediate, bool coalesce) override {
    // Both flags go into the text: "reload now" stands for immediate and not merged, so comparing
    // with it checks the two at once.
    log.push_back(std::string("reload ") + (immediate ? "now" : "later") + (coalesce ? " merged" : ""));
  }
  void updateSearchResults(std::optional<SearchResults>) override {}
  void updateChatRetrievalContext(const std::vector<std::int64_t>&, const std::vector<ChatSemanticCitation>&,
                                  const std::unordered_map<std::int64_t, std::int64_t>&, std::int64_t,
                                  const std::unordered_map<std::int64_t, double>&) override {
    log.push_back("chatContext");
  }
  void restoreFromChatRetrievalMode() override { log.push_back("restoreChat"); }
  void clearChatRetrievalPresentationForFreshChat() override { log.push_back("clearChat"); }
  std::optional<std::unordered_map<std::int64_t, double>> currentChatSimilarityScoresByItemId()
      const override {
    return std::nullopt;
  }
  void updateChatCitationHighlights(const std::vector<std::int64_t>& ids) override {
    // Just the number of ids is kept; "chatHighlights 0" therefore means the highlights were taken
    // away.
    log.push_back("chatHighlights " + std::to_string(ids.size()));
  }
  void updateSummaryCitationHighlights(const std::vector<std::int64_t>& ids) override {
    log.push_back("summaryHighlights " + std::to_string(ids.size()));
  }
  bool enterSummaryViewMode(const SummaryViewContext& context) override {
    // Written down before the answer is given, so a refused attempt shows up in the log as well.
    log.push_back("enterSummary " + context.dayKey);
    return acceptSummaryView;
  }
  void exitSummaryViewMode() override { log.push_back("exitSummary"); }
  void enterHelpDocsMode(const std::string& ns) override { log.push_back("enterHelp " + ns); }
  void exitHelpDocsMode() override { log.push_back("exitHelp"); }
  std::vector<std::int64_t> currentFilteredItemIds() const override { return shown; }
  std::vector<std::int64_t> filterFullSummaryItemIdsForOnlineMode(
      const std::vector<std::int64_t>& ids) override {
    return ids;
  }
  std::int64_t totalNotes() const override { return static_cast<std::int64_t>(shown.size()); }
  void applySelection(std::optional<TimelineSelection> selection) override {
    // A selection holds one of the three kinds, so at most one of the checks below matches; "none"
    // remains for a cleared selection.
    std::string kind = "none";
    if (selection) {
      if (selection->as<TimelineSelection::Day>()) kind = "day";
      if (selection->as<TimelineSelection::Item>()) kind = "item";
      if (selection->as<TimelineSelection::Items>()) kind = "items";
    }
    log.push_back("apply " + kind);
  }
  std::optional<std::int64_t> selectedItemId() override { return selected; }
  void selectItemCentered(std::int64_t itemId) override { log.push_back("centre " + std::to_string(itemId)); }
  void selectAllItems() override {}
  void collapseSelectionForKeyboardNavigation() override {}
  bool moveSelectionToNextItem(std::int64_t) override { return false; }
  void jumpDay(std::int64_t) override {}
  void toggleStarForSelected() override {}
  std::shared_ptr<TimelineMenu> menuForRow(std::int64_t) override { return nullptr; }
  void handleViewportWidthChange() override {}
  void windowDidResize() override {}
};

// Reports the help documents as ready, because the last search export test enters their mode and
// needs that to be accepted.
struct Readiness final : HelpDocsReadinessProviding {
  HelpDocsReadiness helpDocsReadiness() const override { return HelpDocsReadiness::ready(3); }
};
// Exists because UIModeController takes a scoper; the namespaces it is handed are dropped, as
// these tests do not look at them.
struct Scoper final : SearchNamespaceScoping {
  void setActiveNamespaces(std::vector<std::string>) override {}
};

class FakeReextractor final : public HTMLReextracting {
 public:
  HTMLReextractResult answer;
  std::vector<std::vector<std::int64_t>> requests;
  // An asio::awaitable starts when it is awaited, so a request is written down at that moment and
  // not when the call expression is evaluated. Taking the ids by value keeps them alive in the
  // coroutine's frame.
  asio::awaitable<HTMLReextractResult> reextractHTMLForItemIds(std::vector<std::int64_t> ids) override {
    requests.push_back(ids);
    // Returns a copy of whatever answer holds now, so a test can set another result between two
    // runs.
    co_return answer;
  }
};

// Answers every panel with the path set, after writing the request down.
class ScriptedPicker final : public FolderPicker {
 public:
  std::vector<FolderPickerRequest> folderRequests;
  std::vector<SaveFilePickerRequest> saveRequests;
  // No value plays a user who closes the panel. The path stays set for later panels until a test
  // changes or resets it.
  std::optional<fs::path> answer;
  asio::awaitable<std::optional<fs::path>> chooseFolder(FolderPickerRequest request) override {
    folderRequests.push_back(request);
    co_return answer;
  }
  asio::awaitable<std::optional<fs::path>> chooseSaveFile(SaveFilePickerRequest request) override {
    saveRequests.push_back(request);
    co_return answer;
  }
};

// Writes what each sheet is told into one shared list, named by the sheet's number.
class RecordingSheet final : public ExportProgressSheet {
 public:
  // The sheet holds references to the fixture's log and hook, so the fixture has to outlive it.
  // Because onUpdate is a reference too, a hook assigned after the sheet was made still takes
  // effect.
  RecordingSheet(std::vector<std::string>& log, int number, std::function<void(RecordingSheet&)>& onUpdate)
      : log_(log), prefix_(std::to_string(number) + " "), onUpdate_(onUpdate) {}
  // Public so that a test can press the sheet's Cancel button by calling it; it is empty until the
  // export sets it.
  std::function<void()> onCancel;
  void setOnCancel(std::function<void()> value) override { onCancel = std::move(value); }
  void beginSheet(MainWindowHandle&) override { log_.push_back(prefix_ + "begin"); }
  void endSheet() override { log_.push_back(prefix_ + "end"); }
  void update(std::optional<std::string>, std::int64_t completed, std::int64_t total,
              std::optional<std::string>) override {
    // Logged before the hook runs, so the hook finds its own line at the back of the list: the
    // first sheet after one of three files gives "1 1/3".
    log_.push_back(prefix_ + std::to_string(completed) + "/" + std::to_string(total));
    // The hook runs inside the export's own progress call, which lets a test cancel or start
    // another export in the middle of a run.
    if (onUpdate_) onUpdate_(*this);
  }

 private:
  std::vector<std::string>& log_;
  std::string prefix_;
  std::function<void(RecordingSheet&)>& onUpdate_;
};

struct Window final : MainWindowHandle {
  void showWindow() override {}
  bool isVisible() const override { return true; }
  void makeKeyAndOrderFront() override {}
  void saveMainWindowFrameIfAllowed() override {}
};

// Browser Clips of Set A (one with a namespace and a stable id of its own), a folder file and a mail.
constexpr const char* kLibrary =
    "INSERT INTO sources(id, type, namespace, set_id, is_active) VALUES"
    "  (1, 'chrome', 'browser-clips:A', 'A', 1), (2, 'folder', 'f', 'A', 1), (3, 'mail', 'm', 'A', 1);"
    "INSERT INTO items(id, source_id, item_id, stable_uuid, display_name, title, content, created_at, "
    "modified_at, processing_state, metadata_json) VALUES"
    "  (11, 1, 'c1', 'u11', 'c1.md', 'Clip One', 'x', 1735600000, 1735600000, 8,"
    "   '{\"filepath\":\"/clips/c1.md\",\"stable_id\":\"s1\"}'),"
    "  (12, 1, 'c2', 'u12', 'c2.md', 'Clip Two', 'x', 1735600000, 1735600000, 8,"
    "   '{\"namespace\":\" browser-clips:A \"}'),"
    "  (21, 2, 'f1', 'u21', 'f1', 'File', 'x', 1735600000, 1735600000, 8, NULL),"
    "  (31, 3, 'm1', 'u31', 'm1', 'Mail', 'x', 1735600000, 1735600000, 8, NULL);";

// ManualMainQueueWorld is a base and not a member because bases are built first: the members below
// already need its manual executor, main queue and clock in their initialisers.
class TimelineViewControllerCommandsTest : public ::testing::Test, protected ManualMainQueueWorld {
 protected:
  TimelineViewControllerCommandsTest() {
    // The sources, the settings and the rows of kLibrary have to name the same set, or the clips
    // would not belong to the current one.
    sources->namespaces = {"browser-clips:A"};
    sources->setId = "A";
    defaults.setString(SetManager::kCurrentSetIdKey, "A");
    db.onWriteQueue([&] { db->executeSQLThrowing(kLibrary, "test.setup"); });
    // The notices arrive through the main queue, so the counters move when the executor is run and
    // not inside the post itself.
    observation = center.addObserver(std::string(quorvelItemDeleted), main.executor(),
                                     [this](const platform::Notification& n) {
                                       // A payload of another type gives a null pointer and is
                                       // passed over.
                                       if (const auto* info = n.payloadAs<nlohmann::json>())
                                         deletedNotices.push_back(*info);
                                     });
    mutated = center.addObserver(std::string(quorvelItemsMutated), main.executor(),
                                 [this](const platform::Notification&) { ++mutatedNotices; });
  }

  SourcesDatabase::Options databaseOptions() {
    SourcesDatabase::Options options;
    // Database work waits on the same executor as the main queue, so nothing overtakes anything by
    // chance and runUntilIdle finishes a whole chain of steps.
    options.queueExecutor = &manual;
    return options;
  }

  // Builds the pane over the fixture's parts and brings it to the state after viewDidLoad. Members
  // such as searchController are read at this moment, so a test that wants one sets it before
  // calling. The test receives the owning pointer and can end the pane by resetting it.
  std::shared_ptr<TimelineViewController> loaded() {
    TimelineViewController::Collaborators c;
    c.mainQueue = &main;
    c.notificationCenter = &center;
    c.defaults = &defaults;
    c.clock = &clock;
    c.database = &db.db();
    c.countExecutor = manual.executor();
    c.alerts = &alerts;
    c.sourcesCoordinator = sources.get();
    c.selectionModel = &selection;
    c.uiModeController = &modes;
    c.quickLook = &quickLook;
    c.searchController = searchController;
    c.htmlReextractor = &reextractor;
    c.folderPicker = &picker;
    c.markdownExport = &exportService;
    c.makeExportProgressSheet = [this](const std::string&) -> std::unique_ptr<ExportProgressSheet> {
      // Counts up before use, so the first sheet writes lines starting with "1 " and the second
      // with "2 ".
      return std::make_unique<RecordingSheet>(sheetLog, ++sheets, onSheetUpdate);
    };
    c.hostWindow = [this]() -> MainWindowHandle* { return &window; };
    // Hands out the fixture's coordinator, which is how a test can read the log and call the
    // handlers of the pane's own table.
    c.makeCoordinator = [this](const TimelineViewController::Collaborators&) { return coordinator; };
    auto controller = std::make_shared<TimelineViewController>(std::move(c));
    onMain([&] {
      controller->loadView(surface);
      controller->viewDidLoad();
    });
    // Setup makes calls of its own; dropping them here lets tests compare the log as a whole.
    coordinator->log.clear();
    return controller;
  }

  void post(std::string_view name, nlohmann::json info) {
    onMain([&] { center.post(name, std::move(info)); });
    // Runs the observer and whatever work it started, so a test can check the outcome right after
    // post returns.
    manual.runUntilIdle();
  }

  // Takes the way of the table's delete command. When it returns, either a question is held in
  // alerts and waits for answer(), or the request has ended without one.
  void deleteItems(std::vector<std::int64_t> ids) {
    onMain([&] { coordinator->callbacksValue.onDeleteItems(ids); });
    manual.runUntilIdle();
  }

  // Presses a button of the newest alert, counted from 0: for the delete question 0 is Delete and
  // 1 is Cancel. The confirmed work has run when this returns.
  void answer(std::size_t button) {
    // A failed ASSERT leaves just this helper, so the test goes on, but the call to back() on an
    // empty list is avoided.
    ASSERT_FALSE(alerts.handlers.empty());
    onMain([&] { alerts.handlers.back()(button); });
    manual.runUntilIdle();
  }

  std::vector<std::int64_t> liveItemIds() {
    std::vector<std::int64_t> ids;
    db.onReadQueue([&] {
      // Asks for the four items of kLibrary by id, in this order, so expected lists must be
      // ascending and an id from elsewhere would not show up.
      for (std::int64_t id : {11, 12, 21, 31})
        if (db->items().getItemById(id)) ids.push_back(id);
    });
    return ids;
  }

  bool starred(std::int64_t id) {
    bool value = false;
    // Reads through the lookup's result without a check, so the item must still have a row.
    db.onReadQueue([&] { value = db->items().getItemById(id)->starredAt.has_value(); });
    return value;
  }

  // Members are built in this order and destroyed in reverse, and later ones refer to earlier
  // ones: settings need the folder, selection the settings, modes the selection, scoper, readiness
  // and center, and exportService the database. Keep that order when adding one.
  testing_support::TempDir folder;
  platform::UserDefaults defaults{folder.path() / "settings.json"};
  testing_support::TestDatabase db{databaseOptions()};
  platform::NotificationCenter center;
  std::shared_ptr<FakeSourcesCoordinator> sources = std::make_shared<FakeSourcesCoordinator>();
  SelectionModel selection{&defaults};
  Scoper scoper;
  Readiness readiness;
  UIModeController modes{selection, scoper, &readiness, UIModeController::Options{&center, &main}};
  HeldAlerts alerts;
  RecordingQuickLook quickLook;
  FakeReextractor reextractor;
  // Shared with the pane, so the log stays readable after the pane has gone.
  std::shared_ptr<LoggingCoordinator> coordinator = std::make_shared<LoggingCoordinator>();
  testing_support::RecordingTimelineSurface surface;
  // Null unless a test sets it before loaded(), which gives a pane without search.
  SearchController* searchController = nullptr;
  ScriptedPicker picker;
  MarkdownExportService exportService{db.db(), main, manual.executor()};
  Window window;
  std::vector<std::string> sheetLog;
  int sheets = 0;
  // Empty by default; the sheets check for that before calling it.
  std::function<void(RecordingSheet&)> onSheetUpdate;
  testing_support::TempDir exportFolder;
  std::vector<nlohmann::json> deletedNotices;
  int mutatedNotices = 0;
  // The two observations come last so that they are destroyed first, before the center and the
  // list and counter their handlers write to.
  platform::NotificationCenter::Observation observation;
  platform::NotificationCenter::Observation mutated;
};

// Noon UTC on day 20000 after 1970-01-01, which is 2024-10-04. Tests get the day's key from
// DateStringCache instead of spelling it out, so the machine's time zone does not matter.
const auto kDay = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000 + 12));

// ---- Mode and selection ----

TEST_F(TimelineViewControllerCommandsTest, ADayEntersItsSummaryViewAndOtherSelectionsLeaveIt) {
  auto controller = loaded();
  const std::string key = DateStringCache::shared().dayKey(kDay);
  onMain([&] { selection.setSelection(TimelineSelection::day(kDay), SelectionModelTrigger::userAction); });
  EXPECT_TRUE(modes.isSummaryViewMode());
  // The summary mode has to be entered before the selection is applied, since the rows it applies
  // to change with the mode.
  EXPECT_EQ(coordinator->log, (std::vector<std::string>{"enterSummary " + key, "apply day"}));

  coordinator->log.clear();
  onMain([&] { selection.setSelection(TimelineSelection::item(11), SelectionModelTrigger::userAction); });
  EXPECT_TRUE(modes.mode().isNormal());
  // The mode handler restores the rows and applies the selection; the selection handler does not.
  EXPECT_EQ(coordinator->log, (std::vector<std::string>{"exitSummary", "apply item"}));

  // Refused: back to normal at once, the nested leave finishing first.
  coordinator->acceptSummaryView = false;
  coordinator->log.clear();
  onMain([&] { selection.setSelection(TimelineSelection::day(kDay), SelectionModelTrigger::userAction); });
  EXPECT_TRUE(modes.mode().isNormal());
  // The leave caused by the refusal applies the day once, and the change that was under way
  // applies it again when it resumes.
  EXPECT_EQ(coordinator->log,
            (std::vector<std::string>{"enterSummary " + key, "exitSummary", "apply day", "apply day"}));

  // Chat retrieval: only the clear-selection button follows.
  onMain([&] { modes.enterChatRetrieval(ChatRetrievalState{{11}, {}, {}, {}, 7}, UIModeTrigger::chatSync); });
  coordinator->log.clear();
  onMain([&] { selection.setSelection(TimelineSelection::item(12), SelectionModelTrigger::userAction); });
  // Applying the selection here would disturb the rows that were retrieved for the chat.
  EXPECT_TRUE(coordinator->log.empty());
  EXPECT_FALSE(surface.hidden[TimelineModeButton::clearSelection]);
}

TEST_F(TimelineViewControllerCommandsTest, ChatCitationsFollowTheSessionAndTheClearFlag) {
  auto controller = loaded();
  post(quorvelChatCitationsUsed, {{"itemIds", {11}}});
  EXPECT_TRUE(coordinator->log.empty());  // outside chat retrieval
  // The clear flag is honoured in normal mode too, unlike the ids in the notice before it.
  post(quorvelChatCitationsUsed, {{"clearChatRetrievalPresentation", true}});
  EXPECT_EQ(coordinator->log, std::vector<std::string>{"clearChat"});
  EXPECT_TRUE(modes.mode().isNormal());

  onMain([&] {
    modes.enterChatRetrieval(ChatRetrievalState{{11, 12}, {}, {}, {}, 7}, UIModeTrigger::chatSync);
  });
  coordinator->log.clear();
  // The retrieval on screen belongs to session 7, so a notice from session 8 must not touch its
  // highlights.
  post(quorvelChatCitationsUsed, {{"sessionId", 8}, {"itemIds", {11}}});
  EXPECT_TRUE(coordinator->log.empty());
  // Session 0 passes although the current one is 7, just as a notice without a session does below.
  post(quorvelChatCitationsUsed, {{"sessionId", 0}, {"itemIds", {11}}});
  // Ids are read leniently: the session may be text, and 12.0 counts as an item id, which gives
  // two highlights.
  post(quorvelChatCitationsUsed, {{"sessionId", "7"}, {"itemIds", {11, 12.0}}});
  // Ids that are not a list count as none, so the notice still goes through and takes the
  // highlights away.
  post(quorvelChatCitationsUsed, {{"itemIds", "x"}});
  EXPECT_EQ(coordinator->log,
            (std::vector<std::string>{"chatHighlights 1", "chatHighlights 2", "chatHighlights 0"}));
  EXPECT_TRUE(modes.isChatRetrievalMode());
}

TEST_F(TimelineViewControllerCommandsTest, SelectNoticesCentreTheItemAndDecideQuickLook) {
  auto controller = loaded();
  // Quick Look starts open so that the false flag has something to close.
  quickLook.showing = true;
  post(quorvelChatSelectItemInTimeline, {{"itemId", 12}, {"openQuickLook", false}});
  EXPECT_FALSE(quickLook.showing);
  EXPECT_EQ(coordinator->log, std::vector<std::string>{"centre 12"});
  EXPECT_EQ(surface.tableFocusRequests, 1);
  post(quorvelChatSelectItemInTimeline, {{"openQuickLook", true}});  // no item: ignored
  EXPECT_TRUE(quickLook.shownItems.empty());

  // A summary citation opens Quick Look with a day selected, not with one item.
  onMain([&] { selection.setSelection(TimelineSelection::item(11), SelectionModelTrigger::userAction); });
  post(quorvelSummarySelectItemInTimeline, {{"itemId", 12}});
  // With one item selected the citation still reaches the handler, but Quick Look must stay as it
  // is.
  EXPECT_TRUE(quickLook.shownItems.empty());
  onMain([&] { selection.setSelection(TimelineSelection::day(kDay), SelectionModelTrigger::userAction); });
  // An item id given as text is read like a number.
  post(quorvelSummarySelectItemInTimeline, {{"itemId", "12"}});
  EXPECT_EQ(quickLook.shownItems, std::vector<std::int64_t>{12});

  coordinator->log.clear();
  post(quorvelSummaryCitationHighlightsUpdated, {{"itemIds", {11, 12}}});
  EXPECT_EQ(coordinator->log, std::vector<std::string>{"summaryHighlights 2"});
}

// ---- Deletion ----

TEST_F(TimelineViewControllerCommandsTest, TheConfirmationCountsClipsOnceAndNamesTheOthers) {
  struct Case {
    std::vector<std::int64_t> ids;
    // No text means that no question may appear at all: neither 21 nor 31 is a Browser Clip, so
    // there is nothing to confirm.
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {{21, 31}, std::nullopt},
      {{11}, "Delete 1 item? This cannot be undone."},
      {{11, 12}, "Delete 2 items? This cannot be undone."},
      {{11, 11}, "Delete 1 item? This cannot be undone."},
      {{11, 31},
       "Delete 1 Browser Clip items? (1 items from other sources cannot be removed and will be skipped.)"},
  };
  auto controller = loaded();
  // One pane serves every case, so each question must be answered before the next round or its
  // deletion would stay pending.
  for (const Case& c : cases) {
    alerts.shown.clear();
    alerts.handlers.clear();
    deleteItems(c.ids);
    if (!c.text) {
      EXPECT_TRUE(alerts.shown.empty());
      continue;
    }
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, *c.text);
    EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Delete", "Cancel"}));
    answer(1);  // Cancel
  }
  EXPECT_EQ(liveItemIds(), (std::vector<std::int64_t>{11, 12, 21, 31}));
  // Cancelling must also leave no row marked as being removed.
  EXPECT_EQ(controller->itemRemovalOverlayTracker().activeItemCount(), 0);
  EXPECT_TRUE(deletedNotices.empty());
}

TEST_F(TimelineViewControllerCommandsTest, ConfirmedDeletionRemovesSafetyCopiesRowsAndAnnouncesThem) {
  auto controller = loaded();
  const fs::path safety = *BrowserClipsSafety::safetyFolderURL("A", true);
  // The file name comes from the stable id in the item's metadata, "s1" for item 11, and not from
  // its display name.
  const fs::path copy = safety / BrowserClipsSafety::safetyFileName("s1");
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before the deletion looks for it.
  std::ofstream(copy) << "clip";
  // Item 12 has no safety copy: nothing is logged for it.
  deleteItems({11, 12, 31});
  std::vector<std::string> lines;
  lines = testing_support::printedLines([&] { answer(0); });
  EXPECT_EQ(lines, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::is_directory(safety));
  EXPECT_EQ(liveItemIds(), (std::vector<std::int64_t>{21, 31}));
  // Both clips are announced in one notice. Item 11 brings the path from its metadata, while item
  // 12 has none there and falls back to its display name c2.md.
  ASSERT_EQ(deletedNotices.size(), 1u);
  EXPECT_EQ(
      deletedNotices[0],
      (nlohmann::json{{"deletedItems",
                       {{{"itemId", 11}, {"filepath", "/clips/c1.md"}, {"namespace", "browser-clips:A"}},
                        {{"itemId", 12}, {"filepath", "c2.md"}, {"namespace", "browser-clips:A"}}}}}));
  // The overlay waits for the snapshot without those rows; the reload is asked for at once.
  EXPECT_EQ(controller->itemRemovalOverlayTracker().activeItemCount(), 2);
  EXPECT_EQ(coordinator->log, std::vector<std::string>{"reload now"});
}

TEST_F(TimelineViewControllerCommandsTest, ASafetyCopyThatCannotGoIsLoggedAndTheDeletionGoesOn) {
  auto controller = loaded();
  const fs::path safety = *BrowserClipsSafety::safetyFolderURL("A", true);
  // A folder with something in it where the copy belongs cannot be removed as a file.
  const std::string name = BrowserClipsSafety::safetyFileName("s1");
  fs::create_directories(safety / name / "inside");
  deleteItems({11});
  const std::vector<std::string> lines = testing_support::printedLines([&] { answer(0); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(".database"), std::string::npos) << lines[0];
  // The text is compared up to the colon, because the operating system's own words for the error
  // follow it.
  EXPECT_NE(lines[0].find("Failed to delete Browser Clips safety file " + name + ": "), std::string::npos)
      << lines[0];
  // The row goes even though its copy could not: a stuck file must not keep a clip the user has
  // confirmed for deletion.
  EXPECT_EQ(liveItemIds(), (std::vector<std::int64_t>{12, 21, 31}));
  EXPECT_EQ(deletedNotices.size(), 1u);
}

TEST_F(TimelineViewControllerCommandsTest, APaneClosedDuringTheConfirmationIsNotKeptAliveAndDeletesNothing) {
  auto controller = loaded();
  deleteItems({11});
  ASSERT_EQ(alerts.shown.size(), 1u);
  const std::weak_ptr<TimelineViewController> weak = controller;
  controller.reset();
  // The test held the last owning pointer. If the pending question kept one of its own, the pane
  // would live on behind a closed window.
  EXPECT_TRUE(weak.expired());
  // Delete is pressed for a pane that is gone, so the handler has to notice this before it touches
  // the pane or the database.
  answer(0);
  EXPECT_EQ(liveItemIds(), (std::vector<std::int64_t>{11, 12, 21, 31}));
  EXPECT_TRUE(deletedNotices.empty());
}

// ---- Starring, Quick Look and re-extraction ----

TEST_F(TimelineViewControllerCommandsTest, StarringWritesWhatItCanAndReloadsOnlyWhenAllWereWritten) {
  auto controller = loaded();
  // Takes the row away first, so that one of the three stars below has nothing to be written to.
  db.onWriteQueue([&] { db->items().deleteItem(12); });
  onMain([&] { coordinator->callbacksValue.onToggleStarMany({11, 12, 21}, true); });
  manual.runUntilIdle();
  EXPECT_TRUE(starred(11));
  EXPECT_TRUE(starred(21));
  // One of three was not written, so no reload is asked for, although 11 and 21 did get their
  // stars.
  EXPECT_TRUE(coordinator->log.empty());
  // Here true leads to the star being removed: item 11 was starred by the call before. For
  // onToggleStarMany the same value put stars on, so the two flags must not be mixed up.
  onMain([&] { coordinator->callbacksValue.onToggleStar(11, true); });
  manual.runUntilIdle();
  EXPECT_FALSE(starred(11));
  EXPECT_EQ(coordinator->log, std::vector<std::string>{"reload now"});

  // The stub's line is expected at the full level; the guard puts the former level back at the end
  // of the test.
  testing_support::ScopedLogLevel fullLog(LogLevel::full);
  const std::vector<std::string> lines =
      testing_support::printedLines([&] { onMain([&] { controller->triggerQuickLook(42); }); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Chat retrieval mode: QuickLook stub for item 42"), std::string::npos);
  EXPECT_TRUE(quickLook.shownItems.empty());
}

TEST_F(TimelineViewControllerCommandsTest, MenuCommandsActOnTheSelectedRowOnlyWhileTheTableTakesInput) {
  auto controller = loaded();
  onMain([&] { controller->toggleQuickLookFromItemMenu(); });  // no item row selected
  EXPECT_TRUE(quickLook.shownItems.empty());
  // Quick Look asks the coordinator for the selected row, while re-extraction below goes by the
  // SelectionModel, so this test sets both.
  coordinator->selected = 12;
  onMain([&] { controller->toggleQuickLookFromItemMenu(); });
  EXPECT_EQ(quickLook.shownItems, std::vector<std::int64_t>{12});
  onMain([&] { controller->toggleQuickLookFromItemMenu(); });
  EXPECT_FALSE(quickLook.showing);

  onMain([&] { controller->setInteractionEnabled(false); });
  onMain([&] { controller->toggleQuickLookFromItemMenu(); });
  onMain([&] { selection.setSelection(TimelineSelection::item(42), SelectionModelTrigger::userAction); });
  onMain([&] { controller->reextractHTMLForSelectedItemFromDeveloperMenu(); });
  // The command is a coroutine and does nothing until it is spawned; the run that follows gives it
  // the chance to show an alert it must not show.
  onMain([&] { platform::coSpawn(main.executor(), controller->deleteSelectionFromItemMenu({11})); });
  manual.runUntilIdle();
  // Still the single entry from before the table was switched off.
  EXPECT_EQ(quickLook.shownItems, std::vector<std::int64_t>{12});
  EXPECT_TRUE(reextractor.requests.empty());
  EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(TimelineViewControllerCommandsTest, ReextractionReportsItsResult) {
  struct Case {
    HTMLReextractResult result;
    std::string title;
    std::string message;
    // How many items-mutated notices the case must cause: one when something was updated, none
    // otherwise, since observers would reload for nothing.
    int mutated;
  };
  HTMLReextractResult failed;
  failed.error = "no_current_set";
  // A result with zero counts and no error means the item was passed over, which gets its own
  // title instead of a row of zeros.
  HTMLReextractResult none;
  HTMLReextractResult one;
  one.updated = 1;
  const std::vector<Case> cases = {
      {none, "No HTML re-extract performed", "Item #42 is not eligible for HTML re-extraction.", 0},
      {failed, "HTML re-extract failed", "Item #42\nError: no_current_set", 0},
      {one, "HTML re-extract complete", "Item #42\nUpdated: 1\nSkipped: 0\nFailed: 0", 1},
  };
  auto controller = loaded();
  // A day or several items: nothing.
  onMain([&] {
    // Re-extraction works on exactly one item; with two selected the command ends before it
    // reaches the re-extractor.
    selection.setSelection(TimelineSelection::items({42, 43}), SelectionModelTrigger::userAction);
  });
  onMain([&] { controller->reextractHTMLForSelectedItemFromDeveloperMenu(); });
  manual.runUntilIdle();
  EXPECT_TRUE(reextractor.requests.empty());
  onMain([&] { selection.setSelection(TimelineSelection::item(42), SelectionModelTrigger::userAction); });
  for (const Case& c : cases) {
    alerts.shown.clear();
    // The counter runs on across cases, so it starts from zero in each round.
    mutatedNotices = 0;
    reextractor.answer = c.result;
    onMain([&] { controller->reextractHTMLForSelectedItemFromDeveloperMenu(); });
    manual.runUntilIdle();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, c.title);
    EXPECT_EQ(alerts.shown[0].message, c.message);
    // A warning goes with an error alone; an item that was not eligible is reported as plain
    // information.
    EXPECT_EQ(alerts.shown[0].style, c.result.error ? Alert::Style::warning : Alert::Style::informational);
    EXPECT_EQ(mutatedNotices, c.mutated);
  }
  EXPECT_EQ(reextractor.requests.back(), std::vector<std::int64_t>{42});
  // The program's stand-in says it cannot.
  auto unavailable = HTMLReextracting::unavailable().reextractHTMLForItemIds({42});
  std::optional<HTMLReextractResult> result;
  // The awaitable was made above but has not begun. It can be awaited once, hence the move into
  // the coroutine that awaits it.
  platform::coSpawn(manual.executor(),
                    [&]() -> asio::awaitable<void> { result = co_await std::move(unavailable); });
  manual.runUntilIdle();
  // Shows that the coroutine ran to its end; otherwise the next line would read an empty optional.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error, std::string(HTMLReextracting::kUnavailableError));
}

// ---- Export ----

TEST_F(TimelineViewControllerCommandsTest, OneItemGoesThroughTheSavePanelWithoutASheet) {
  auto controller = loaded();
  const fs::path file = exportFolder.path() / "chosen.md";
  picker.answer = file;
  onMain([&] { coordinator->callbacksValue.onExportMarkdown({11}); });
  manual.runUntilIdle();
  ASSERT_EQ(picker.saveRequests.size(), 1u);
  const SaveFilePickerRequest& request = picker.saveRequests[0];
  EXPECT_EQ(request.title, "Export Markdown File");
  EXPECT_EQ(request.message, "Choose where to save the Markdown file.");
  EXPECT_EQ(request.prompt, "Export");
  EXPECT_EQ(request.allowedExtension, "md");
  // The day leads the name: 1735600000 is 2024-12-30 23:06:40 in UTC. The space in the title "Clip
  // One" becomes a hyphen.
  EXPECT_EQ(request.nameFieldValue, "2024-12-30-Clip-One.md");
  EXPECT_TRUE(fs::exists(file));
  // Saving a single file needs no progress, so no sheet is made.
  EXPECT_TRUE(sheetLog.empty());
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Export complete");

  // An item without a row has no suggested name.
  picker.answer.reset();
  onMain([&] { coordinator->callbacksValue.onExportMarkdown({999}); });
  manual.runUntilIdle();
  EXPECT_EQ(picker.saveRequests.back().nameFieldValue, "Untitled.md");
  // The panel was closed without a choice, so the count stays at the one alert of the first
  // export.
  EXPECT_EQ(alerts.shown.size(), 1u);
}

TEST_F(TimelineViewControllerCommandsTest, SeveralItemsGoIntoAFolderWithTheSheetFromNoneOfThem) {
  auto controller = loaded();
  picker.answer = exportFolder.path();
  onMain([&] { coordinator->callbacksValue.onExportMarkdown({11, 12, 21}); });
  manual.runUntilIdle();
  ASSERT_EQ(picker.folderRequests.size(), 1u);
  EXPECT_EQ(picker.folderRequests[0].title, "Export Markdown Files");
  EXPECT_EQ(picker.folderRequests[0].message, "Choose a folder where tessaro should write 3 Markdown files.");
  EXPECT_EQ(picker.folderRequests[0].prompt, "Export");
  ASSERT_FALSE(sheetLog.empty());
  // Progress is set before the sheet opens, so it appears with its total already in place.
  EXPECT_EQ(sheetLog.front(), "1 0/3");
  EXPECT_EQ(sheetLog[1], "1 begin");
  EXPECT_EQ(sheetLog.back(), "1 end");
  std::int64_t written = 0;
  // is_regular_file gives a bool, which adds 1 for a file and 0 for a folder.
  for (const auto& entry : fs::directory_iterator(exportFolder.path())) written += entry.is_regular_file();
  EXPECT_EQ(written, 3);
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].message, "Exported 3 Markdown file(s).");
  EXPECT_FALSE(controller->isMarkdownFolderExportRunning());

  // No folder chosen: nothing.
  picker.answer.reset();
  onMain([&] { coordinator->callbacksValue.onExportMarkdown({11, 12}); });
  manual.runUntilIdle();
  // Closing the folder panel ends the command before a second sheet is made.
  EXPECT_EQ(sheets, 1);
}

TEST_F(TimelineViewControllerCommandsTest, ChatExportIsScoredAndCancellingGivesTheButtonBack) {
  auto controller = loaded();
  picker.answer = exportFolder.path();
  // The export takes the rows on show, here three, so that there is work left to cancel after the
  // first file.
  coordinator->shown = {11, 12, 21};
  onMain([&] { controller->chatExportTapped(); });  // not in chat retrieval: nothing
  EXPECT_TRUE(picker.folderRequests.empty());
  onMain([&] {
    modes.enterChatRetrieval(ChatRetrievalState{{11, 12, 21}, {}, {}, {}, 7}, UIModeTrigger::chatSync);
  });
  onSheetUpdate = [&](RecordingSheet& sheet) {
    // Cancel once the first file is written: the export stops before one of the next.
    if (sheetLog.back() == "1 1/3" && sheet.onCancel) sheet.onCancel();
    if (sheetLog.back() == "1 1/3") {
      // Checked after the cancel call: the button stays busy until the run has really stopped, not
      // just until it has been asked to.
      EXPECT_EQ(surface.titles[TimelineModeButton::chatExport], "Exporting\u2026");
      EXPECT_FALSE(surface.buttonEnabled[TimelineModeButton::chatExport]);
    }
  };
  onMain([&] { controller->chatExportTapped(); });
  manual.runUntilIdle();
  ASSERT_EQ(picker.folderRequests.size(), 1u);
  EXPECT_EQ(picker.folderRequests[0].title, "Export Chat Items");
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Export canceled");
  // Whether the run stops before the second or the third file is left open; it must not reach the
  // end.
  EXPECT_EQ(std::count(sheetLog.begin(), sheetLog.end(), "1 3/3"), 0);
  EXPECT_EQ(surface.titles[TimelineModeButton::chatExport], "Export");
  EXPECT_TRUE(surface.buttonEnabled[TimelineModeButton::chatExport]);
  EXPECT_FALSE(controller->isMarkdownFolderExportRunning());
  // Without scores every name carries the zero score's prefix.
  const std::string prefix = MarkdownExport::markdownExportScorePrefix(0.0);
  for (const auto& entry : fs::directory_iterator(exportFolder.path()))
    EXPECT_TRUE(entry.path().filename().string().starts_with(prefix)) << entry.path();
}

TEST_F(TimelineViewControllerCommandsTest, ASecondFolderExportCancelsTheFirstWhichEndsOnlyItsOwnSheet) {
  auto controller = loaded();
  picker.answer = exportFolder.path();
  coordinator->shown = {11, 12, 21};
  onMain([&] {
    modes.enterChatRetrieval(ChatRetrievalState{{11, 12, 21}, {}, {}, {}, 7}, UIModeTrigger::chatSync);
  });
  bool restarted = false;
  onSheetUpdate = [&](RecordingSheet&) {
    // The flag lets the hook act once. The line also has to come from sheet 1, so progress of the
    // second export does not start a third.
    if (restarted || sheetLog.back() != "1 1/3") return;
    restarted = true;
    // Starts the second export from inside the first one's progress call, so the first is certain
    // to be still running.
    controller->chatExportTapped();
  };
  onMain([&] { controller->chatExportTapped(); });
  manual.runUntilIdle();
  ASSERT_EQ(sheets, 2);
  // The first run ends its sheet once; the second ends its own after its work.
  EXPECT_EQ(std::count(sheetLog.begin(), sheetLog.end(), "1 end"), 1);
  // The run that was cancelled must leave the newer sheet alone; that one closes after its own
  // work.
  EXPECT_EQ(sheetLog.back(), "2 end");
  ASSERT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(alerts.shown[0].title, "Export canceled");
  EXPECT_EQ(alerts.shown[1].title, "Export complete");
  // Both runs use the same button, so it has to end up free again whichever of them finished
  // first.
  EXPECT_EQ(surface.titles[TimelineModeButton::chatExport], "Export");
  EXPECT_TRUE(surface.buttonEnabled[TimelineModeButton::chatExport]);
  EXPECT_FALSE(controller->isMarkdownFolderExportRunning());
}

// The pane over a real search controller: a title search publishes results (none match here).
class TimelineSearchExportTest : public TimelineViewControllerCommandsTest {
 protected:
  // The search controller is built on the main queue it will publish on. The fixture's
  // searchController pointer stays null, so each test hands it over itself before calling
  // loaded().
  TimelineSearchExportTest() {
    onMain([&] {
      SearchController::Options options;
      options.mainQueue = &main;
      options.notificationCenter = &center;
      options.clock = &clock;
      options.workerExecutor = manual.executor();
      search = std::make_unique<SearchController>(db.db(), defaults, semantic, false, false, options);
    });
  }
  ~TimelineSearchExportTest() override {
    // Also taken down on the main queue, and before the settings and the database it refers to,
    // which belong to the base fixture and go later.
    onMain([&] { search.reset(); });
  }
  void titleSearch() {
    onMain([&] {
      search->setActiveNamespaces({"browser-clips:A", "f", "m"});
      // Scope and namespaces are set before the commit, so the search that starts there runs with
      // them.
      search->selectUserScope(SearchScope::titles, false);
      search->commit("Clip");
    });
    // The query runs on the worker executor and its results come back through the main queue; one
    // run covers both.
    manual.runUntilIdle();
  }
  // Declared before search, which keeps a reference to it, so it is built earlier and destroyed
  // later.
  SemanticSearchService semantic{
      SemanticSearchService::Options{{}, &clock, {}, &defaults, manual.executor()}};
  std::unique_ptr<SearchController> search;
};

// A search that finds nothing says so over the empty list, and the sidebar lets go of a selected
// item the results do not hold; an item they hold stays selected, and a cleared search takes the
// sentence away.
TEST_F(TimelineSearchExportTest, ASearchThatFindsNothingSaysSoAndTheSidebarLetsGoOfItemsItDoesNotHold) {
  searchController = search.get();
  auto controller = loaded();
  EXPECT_TRUE(surface.searchEmptyHidden);
  // Results that hold the selected item: it stays, and nothing is said.
  onMain([&] { selection.setSelection(TimelineSelection::item(11), SelectionModelTrigger::userAction); });
  // Made by hand and passed straight to the pane, because a real search over this library returns
  // no item.
  SearchResults holding;
  holding.headers.push_back(ItemHeader{});
  holding.headers.back().itemId = 11;
  onMain([&] { controller->reflectSearchResults(holding); });
  EXPECT_EQ(selection.selection(), TimelineSelection::item(11));
  EXPECT_TRUE(surface.searchEmptyHidden);

  // No item here matches the title search.
  titleSearch();
  // Results that exist but are empty differ from no results at all: they mean a search ran, and
  // just that brings up the sentence.
  ASSERT_TRUE(search->latestResults().get().has_value());
  EXPECT_TRUE(search->latestResults().get()->headers.empty());
  EXPECT_FALSE(surface.searchEmptyHidden);
  EXPECT_EQ(selection.selection(), std::nullopt);

  onMain([&] { search->clear(true); });
  manual.runUntilIdle();
  EXPECT_TRUE(surface.searchEmptyHidden);
}

TEST_F(TimelineSearchExportTest, TheButtonShowsWithResultsInNormalModeOnlyAndExportsTheShownRows) {
  searchController = search.get();
  auto controller = loaded();
  // The search finds nothing here, yet one row is on show; the export goes by the rows, which the
  // single file below confirms.
  coordinator->shown = {11};
  EXPECT_TRUE(surface.hidden[TimelineModeButton::searchExport]);
  titleSearch();
  ASSERT_TRUE(search->latestResults().get().has_value());
  EXPECT_FALSE(surface.hidden[TimelineModeButton::searchExport]);
  EXPECT_TRUE(surface.buttonEnabled[TimelineModeButton::searchExport]);

  picker.answer = exportFolder.path();
  onMain([&] { controller->searchExportTapped(); });
  manual.runUntilIdle();
  ASSERT_EQ(picker.folderRequests.size(), 1u);
  EXPECT_EQ(picker.folderRequests[0].title, "Export Search Results");
  EXPECT_EQ(picker.folderRequests[0].message, "Choose a folder where tessaro should write 1 Markdown file.");
  // After a title search files are named by date and title, with no score in front.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(exportFolder.path()))
    names.push_back(entry.path().filename());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_FALSE(names[0].starts_with(MarkdownExport::markdownExportScorePrefix(0.0))) << names[0];
  EXPECT_EQ(names[0], "2024-12-30-Clip-One.md");
  EXPECT_EQ(surface.titles[TimelineModeButton::searchExport], "Export");
  EXPECT_TRUE(surface.buttonEnabled[TimelineModeButton::searchExport]);

  // The rows of a search come with its snapshot, after its results: the button follows them, not
  // the rows of the search before.
  const auto searchShowing = [&](std::vector<std::int64_t> rows) {
    onMain([&] { search->commit(rows.empty() ? "Nothing like this" : "Clip"); });
    manual.runUntilIdle();
    onMain([&] {
      coordinator->shown = rows;
      coordinator->callbacksValue.onSnapshotApplied();
    });
    manual.runUntilIdle();
  };
  searchShowing({});
  // Results are present but no row is, so there would be nothing to write.
  EXPECT_FALSE(surface.buttonEnabled[TimelineModeButton::searchExport]);
  searchShowing({11, 12});
  EXPECT_TRUE(surface.buttonEnabled[TimelineModeButton::searchExport]);

  // Hidden in the help documents even with results.
  bool entered = false;
  onMain([&] { entered = modes.enterHelpDocs("helpdocs:guide", UIModeTrigger::userAction); });
  // Checked outside the lambda, because an ASSERT inside it would leave just the lambda and let
  // the test run on.
  ASSERT_TRUE(entered);
  EXPECT_TRUE(surface.hidden[TimelineModeButton::searchExport]);
}

// ---- Export words ----

TEST(MarkdownExportResultTextTest, CountsAndDetailsLineByLine) {
  // In order: 5 files written, 2 empty items left out, 1 failure, the failure's detail line, and
  // not cancelled.
  MarkdownExportResult result{5, 2, 1, {"x.md: denied"}, false};
  const MarkdownExportResultText text = markdownExportResultText(result);
  EXPECT_EQ(text.title, "Export completed with errors");
  EXPECT_EQ(text.message,
            "Exported 5 Markdown file(s).\n2 empty item(s) were not exported.\n1 file(s) failed to "
            "write.\n\nx.md: denied");
  EXPECT_TRUE(text.isWarning);
  result.canceled = true;
  // Cancelling outranks failures in the title: the result still has one failed file, but the
  // user's own stop is named first.
  EXPECT_EQ(markdownExportResultText(result).title, "Export canceled");
  EXPECT_EQ(markdownExportResultText(MarkdownExportResult{3, 0, 0, {}, false}).title, "Export complete");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
