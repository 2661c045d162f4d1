// The main window's toolbar without its widgets: the Set switcher kept in step with the library's
// Sets, the titles control, the Sources button, the search group as a two-way view of the search
// controller, and the three chat buttons that start a conversation in the detail sidebar. It keeps
// what every control shows in one state record; the Qt layer copies it onto the widgets and reports
// the user's actions here. Collaborators come in one struct that the program fills. Main queue only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/shell/Observable.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "database/sources/SetManager.h"
#include "knowledge/ConversationScope.h"
#include "knowledge/SelectionModel.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "search/SearchQuery.h"
#include "search/SearchResults.h"
#include "ui/toolbar/TimelineSearchFieldController.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class UserDefaults;
}  // namespace platform

class SearchController;
class UIModeController;

// One Set as the switcher sees it.
struct SetSwitcherOption {
  std::string id;
  std::string name;
  bool operator==(const SetSwitcherOption&) const = default;
};

// The stored current Set id matched against the listed Sets.
struct SetSwitcherResolution {
  std::string preferredId;
  std::string resolvedId;
  std::string resolvedName;
  bool usedFallback = false;
  std::vector<std::string> availableIds;
  bool operator==(const SetSwitcherResolution&) const = default;
};

// One entry of the Set switcher's menu; the id is its represented object.
struct SetSwitcherMenuEntry {
  std::string title;
  std::optional<std::string> setId;
  bool enabled = true;
  bool checked = false;
  bool operator==(const SetSwitcherMenuEntry&) const = default;
};

// The controls a walkthrough step can point at.
enum class TimelineToolbarControl {
  sourcesButton,
  titlesControl,
  chatButton,
  chatSelectedButton,
  chatKnowledgeBaseButton,
  searchScopeControl,
  fuzzyToggleButton,
  searchField,
  searchExpandButton,
};

// What the toolbar's controls show.
struct TimelineToolbarState {
  std::string setSwitcherTitle{"Set"};
  std::vector<SetSwitcherMenuEntry> setSwitcherMenu{{"No Sets Available", std::nullopt, false, false}};
  // 0 "Original", 1 "AI".
  int titlesSelectedSegment = 0;
  // The search segment shown selected (titles, full, deep, semantic by position); none at first.
  std::optional<std::size_t> searchScopeSegment;
  bool fuzzyVisible = true;
  bool fuzzyEnabled = true;
  bool fuzzyOn = false;
  std::string fuzzyToolTip;
  // Orange when the fuzzy pass was skipped for a reason; the secondary label colour otherwise.
  bool fuzzyTintWarning = false;
  std::string chatButtonTitle{"Library"};
  std::string chatButtonToolTip{"Chat with Library"};
  bool chatSelectedEnabled = false;
  bool knowledgeBaseEnabled = false;
  std::string knowledgeBaseToolTip;
  bool operator==(const TimelineToolbarState&) const = default;
};

// The advanced search editor beside the toolbar, as the toolbar opens and closes it.
class SearchEditorPresenting {
 public:
  enum class Anchor { searchField, expandButton };
  virtual ~SearchEditorPresenting() = default;
  // Opens the editor; didClose runs once when it closes, whoever closed it.
  virtual void open(Anchor anchor, std::function<void(const std::string& text)> onApply,
                    std::function<void()> onClose, std::function<void()> didClose) = 0;
  virtual void close() = 0;
};

class TimelineToolbarController : public SelectionModelObserver,
                                  public std::enable_shared_from_this<TimelineToolbarController> {
 public:
  struct ItemID {
    static constexpr std::string_view setSwitcher = "quorvel.toolbar.setSwitcher";
    static constexpr std::string_view sources = "quorvel.toolbar.sources";
    static constexpr std::string_view titles = "quorvel.toolbar.titles";
    static constexpr std::string_view search = "quorvel.toolbar.search";
    static constexpr std::string_view chatButtons = "quorvel.toolbar.chat.buttons";
  };

  static constexpr std::string_view kUseAiTitlesKey = "useAiTitles";
  static constexpr std::string_view kSearchGuideLinkID = "search_guide";
  static constexpr std::string_view kSearchMoreInfoTrigger = "timeline_toolbar_search_more_info";
  static constexpr std::string_view kKnowledgeBaseReadyToolTip = "Chat with Knowledge Base";
  static constexpr std::chrono::nanoseconds kCommittedSearchWait = std::chrono::seconds(3);
  static constexpr std::chrono::nanoseconds kCommittedSearchPoll = std::chrono::milliseconds(50);
  // The scope of each search segment, by position.
  static constexpr std::array<SearchScope, 4> kToolbarSearchScopes = {
      SearchScope::titles, SearchScope::full, SearchScope::deep, SearchScope::semantic};

  // Every pointer is required and outlives the controller; the functions may stay empty.
  struct Collaborators {
    platform::MainQueue* mainQueue = nullptr;
    platform::Clock* clock = nullptr;
    platform::NotificationCenter* notificationCenter = nullptr;
    platform::UserDefaults* defaults = nullptr;
    SearchController* searchController = nullptr;
    SetManager* setManager = nullptr;
    SelectionModel* selectionModel = nullptr;
    UIModeController* uiModeController = nullptr;
    HelpDocsReadinessProviding* helpDocsReadiness = nullptr;
    // The chat-scope resolver's published resolution.
    const Observable<ScopeResolution>* scopeResolution = nullptr;
    // The detail sidebar's toolbar-started chats.
    std::function<asio::awaitable<void>(bool preservingContext)> startFreshChatFromToolbar;
    std::function<asio::awaitable<void>()> startHelpDocsChatFromToolbar;
    // The timeline's original or AI titles.
    std::function<void(bool useAiTitles)> setUseAiTitles;
    // Opens the search guide page with the link id and the trigger.
    std::function<void(std::string_view linkID, std::string_view trigger)> openSearchGuide;
    // The advanced search editor; without one the editor is not shown.
    SearchEditorPresenting* searchEditor = nullptr;
    // Gives the search field the keyboard when it is in a window.
    std::function<void()> focusSearchField;
  };

  // Registers with the selection model (held weakly) and prepares the controls.
  static std::shared_ptr<TimelineToolbarController> create(Collaborators collaborators);
  // Cancels the Set refresh and removes the notice observers; running tasks find it gone.
  ~TimelineToolbarController() override;
  TimelineToolbarController(const TimelineToolbarController&) = delete;
  TimelineToolbarController& operator=(const TimelineToolbarController&) = delete;

  // Binds the search controller, follows the Set notices and refreshes the Sets; runs once.
  void setup();
  bool didSetup() const { return didSetup_; }

  void setChanged(std::function<void()> changed) { changed_ = std::move(changed); }
  const TimelineToolbarState& state() const { return state_; }
  TimelineSearchFieldController& searchFieldController() { return searchField_; }
  const TimelineSearchFieldController& searchFieldController() const { return searchField_; }
  bool useAiTitles() const { return useAiTitles_; }
  bool isSearchEditorOpen() const { return searchEditorOpen_; }

  // The six item identifiers in order; the empty one stands for the flexible space.
  static std::vector<std::string_view> defaultItemIdentifiers();
  // The control a toolbar step points at; nothing for the sidebar's and the status bar's steps.
  static std::optional<TimelineToolbarControl> walkthroughControl(int step);

  // ---- Set switcher ---------------------------------------------------------------------------------

  // The switcher's item was built: a refresh starts.
  void setSwitcherItemCreated();
  void refreshSetSwitcherMenu();
  void applySetSwitcherState(const std::vector<SetManager::DataSet>& sets, const std::string& currentSetId);
  void setSwitcherSelectionChanged(const std::optional<std::string>& representedId);
  std::string currentSetId() const;
  static std::vector<SetSwitcherMenuEntry> makeSetSwitcherMenu(const std::vector<SetManager::DataSet>& sets,
                                                               const std::string& currentSetId);
  static std::optional<SetSwitcherResolution> resolveSetSwitcher(
      std::string_view preferredSetId, const std::vector<SetSwitcherOption>& availableSets);
  static std::string setSwitcherTitle(std::string_view setName, std::string_view fallbackId);
  static std::string setSwitcherFallbackWarningMessage(const SetSwitcherResolution& resolution);

  // ---- Buttons and controls -------------------------------------------------------------------------

  void showSources();
  // 1 is "AI".
  void toggleTitles(int selectedSegment);
  void applyHelpDocsReadiness(const HelpDocsReadiness& readiness);
  void handleSearchScopeChanged(int selectedSegment);
  void handleFuzzyToggle(bool on);
  void handleSearchExpandTapped();
  void handleSearchMoreInfoTapped();
  void chatWithAllOrFiltered();
  void chatWithSelected();
  void chatWithKnowledgeBase();

  // ---- Search wiring --------------------------------------------------------------------------------

  void commitSearch();
  void focusSearchField();
  void executeMenuSearch(const std::string& text, std::optional<SearchScope> overrideScope);
  void insertTagIntoSearch(std::string_view tag);
  void presentSearchEditorPopover(SearchEditorPresenting::Anchor anchor);
  bool hasCommittedOrActiveSearch() const;
  bool hasResolvedCurrentCommittedSearchScope() const;
  // The draft with a tag filter added: the rule of insertTagIntoSearch, pure.
  static std::string textWithTagInserted(std::string_view draft, std::string_view tag);
  // The fuzzy toggle's tool tip and whether it is tinted orange, from the scope, the switch and the
  // last finished search.
  static std::pair<std::string, bool> fuzzyHint(SearchScope scope, bool fuzzyEnabled,
                                                const std::optional<SearchResults>& latestResults);

  void selectionModel(SelectionModel& model, const std::optional<TimelineSelection>& selection,
                      SelectionModelTrigger trigger) override;

 private:
  using Liveness = std::weak_ptr<TimelineToolbarController*>;

  explicit TimelineToolbarController(Collaborators collaborators);

  void bindSearchController();
  void bindSetSwitcher();
  void updateFieldDisplay();
  void endSearchInField();
  void updateSearchScopeControlSelection(SearchScope scope);
  void updateFuzzyControlVisibility(SearchScope scope);
  void updateFuzzyHintState();
  void updateChatButtons();
  void clearSearchAndSelectionForAllChat();
  void publish();
  // Runs the job on a later main-queue turn while the controller lives.
  void later(std::function<void(TimelineToolbarController&)> job);

  static asio::awaitable<void> refreshSets(Liveness liveness, SetManager* setManager);
  static asio::awaitable<void> switchSet(SetManager* setManager, std::string id);
  static asio::awaitable<void> runChatWithAll(Liveness liveness);
  static asio::awaitable<void> waitForCommittedSearchScopeForChatAction(Liveness liveness,
                                                                        std::chrono::nanoseconds maxWait);

  Collaborators c_;
  TimelineSearchFieldController searchField_;
  TimelineToolbarState state_;
  std::function<void()> changed_;
  bool didSetup_ = false;
  bool setSwitcherItemCreated_ = false;
  bool useAiTitles_ = false;
  bool searchEditorOpen_ = false;
  std::optional<platform::TaskHandle> setSwitcherRefreshTask_;
  std::vector<ObservationToken> cancellables_;
  std::vector<platform::NotificationCenter::Observation> notificationObservers_;
  std::shared_ptr<TimelineToolbarController*> liveness_;
};

}  // namespace quorvel
