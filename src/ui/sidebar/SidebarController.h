// The detail sidebar without its widgets: which of the Summary, Original and Chat tabs shows after
// every change of selection, scope and timeline mode, the tab the user last picked (kept in the
// settings), the tab-switch notices, the header's title and subtitle, the interaction lock of the
// history mode, and the chat pane's scope kept in step with the scope resolver through the chat
// host. It also starts fresh and documentation chats from the toolbar and keeps the timeline's
// chat-retrieval mode in step with the conversation the Chat tab shows. The Qt layer draws its
// presentation record. Main queue only; create() and then start() it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/shell/Observable.h"
#include "knowledge/ChatCitationLink.h"
#include "knowledge/ConversationScope.h"
#include "knowledge/ManualSummaryRegeneration.h"
#include "knowledge/SelectionModel.h"
#include "knowledge/chat/ChatModelInterface.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "search/HistoryMode.h"
#include "sources/coordinator/SourcesCoordinatorObserver.h"
#include "ui/UIModeController.h"
#include "ui/sidebar/ChatHost.h"
#include "ui/sidebar/SidebarTab.h"
#include "ui/sidebar/SummaryLabelBuilder.h"

namespace quorvel {

class AnalyticsService;
class RetrievalActivityController;
class SourcesCoordinating;
class SourcesDatabase;
class SummaryPaneModel;
namespace platform {
class Clock;
class MainQueue;
class UserDefaults;
}  // namespace platform

// What the sidebar shows; the Qt layer copies it onto its widgets.
struct SidebarPresentation {
  std::string title = "All Items";
  std::string subtitle;
  SidebarTab currentTab = SidebarTab::summary;
  // Per segment, in tab order; the initial resolution enables only Chat.
  std::array<bool, 3> tabEnabled = {false, false, true};
  // False shows the input-eating overlay and draws the panes at kDisabledPaneOpacity.
  bool interactionEnabled = true;
  double paneOpacity = 1.0;

  bool operator==(const SidebarPresentation&) const = default;
};

// A rectangle in the tab control's own coordinates.
struct SidebarSegmentRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const SidebarSegmentRect&) const = default;
};

class SidebarController final : public SelectionModelObserver,
                                public SourcesCoordinatorObserver,
                                public HistoryModeObserver,
                                public UIModeControllerObserver,
                                public ChatModelObserver,
                                public std::enable_shared_from_this<SidebarController> {
 public:
  using Tab = SidebarTab;

  static constexpr std::string_view kPreferredTabKey = "summarySidebarPreferredTab";
  static constexpr std::string_view kAllItemsTitle = "All Items";
  static constexpr std::string_view kHelpTitle = "tessaro Documentation";
  static constexpr std::string_view kHelpSubtitle = "Ask me anything about using tessaro!";
  static constexpr std::string_view kItemFallbackTitle = "Item";
  // Under kItemFallbackTitle for a selected item that was deleted meanwhile.
  static constexpr std::string_view kItemGoneSubtitle = "This item no longer exists.";
  static constexpr std::string_view kDaySubtitle = "All items of this day";
  static constexpr std::string_view kFilteredDaySubtitle = "Filtered items of this day";
  static constexpr std::string_view kFilteredSuffix = " \u2022 Filtered";
  static constexpr std::string_view kFiltered = "Filtered";
  static constexpr std::string_view kTagSubtitle = "Tag context";
  static constexpr std::string_view kHelpChatTrigger = "summary_toolbar";
  static constexpr double kDisabledPaneOpacity = 0.4;

  struct HeaderLabels {
    std::string title;
    std::string subtitle;
    bool operator==(const HeaderLabels&) const = default;
  };

  // The stored preference as read: the tab, whether anything was stored, and whether the stored
  // value must be replaced by the tab's canonical text.
  struct PreferredTabRestore {
    Tab tab = Tab::summary;
    bool hasStoredValue = false;
    bool needsRewrite = false;
    bool operator==(const PreferredTabRestore&) const = default;
  };

  // The shared models are required and outlive the controller; the rest fall back as noted.
  struct Collaborators {
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    platform::Clock* clock = nullptr;                            // the system clock when null
    // Where the tab preference is kept: the standard store when null.
    platform::UserDefaults* preferredTabDefaults = nullptr;
    // The header's date and time formats and place: SummaryLabelFormat::current() when empty.
    std::function<SummaryLabelFormat()> labelFormat;
    // Where the item header is read: the shared database when null.
    SourcesDatabase* database = nullptr;
    // Where the header labels are made: the global queue when empty.
    asio::any_io_executor workerExecutor;
    SelectionModel* selectionModel = nullptr;
    SourcesCoordinating* sourcesCoordinator = nullptr;
    HistoryMode* historyMode = nullptr;
    UIModeController* uiModeController = nullptr;
    // The chat scope resolver's published resolution.
    const Observable<ScopeResolution>* scopeResolution = nullptr;
    RetrievalActivityController* retrievalActivity = nullptr;
    AnalyticsService* analytics = nullptr;  // the shared service when null
    std::shared_ptr<ChatModelInterface> chatModel;
    // The chat host's adapter factory and readiness; its queue, centre and clock are the
    // controller's.
    ChatHost::Collaborators chatHost;
    // Optional: the Summary pane; without it nothing is summarised or regenerated.
    SummaryPaneModel* summaryPane = nullptr;
    // Optional: hands the selection to the Original pane.
    std::function<void(const std::optional<TimelineSelection>&)> updateOriginalPane;
  };

  static std::shared_ptr<SidebarController> create(Collaborators collaborators);
  // Cancels the label load, ends the observations and marks chat-context retrieval inactive.
  ~SidebarController() override;
  SidebarController(const SidebarController&) = delete;
  SidebarController& operator=(const SidebarController&) = delete;

  // Registers with the models, takes the current selection, resolution and mode, observes the
  // notices and the resolver, and applies the stored tab preference. Once.
  void start();

  // The pane views are going: the controller, which a waiting task may keep alive longer, no
  // longer reaches the Summary and Original panes.
  void detachPanes() {
    collaborators_.summaryPane = nullptr;
    collaborators_.updateOriginalPane = {};
  }

  // Called after every change of the presentation record.
  void setPresentationChanged(std::function<void()> changed) { presentationChanged_ = std::move(changed); }
  const SidebarPresentation& presentation() const { return presentation_; }
  ChatHost& chatHost() const { return *chatHost_; }
  ChatModelInterface& chatModel() const { return *chatModel_; }

  // ---- Called from outside the sidebar ---------------------------------------------------------

  // No preference write, no timeline sync.
  void showProgrammaticTab(Tab tab) { applyTabSelection(tab, false, false); }
  void focusSummaryPane() { showProgrammaticTab(Tab::summary); }
  void focusOriginalPane() { showProgrammaticTab(Tab::original); }
  void focusChatPane() { showProgrammaticTab(Tab::chat); }
  // The user's choice: saved, with timeline sync.
  void selectUserPreferredTab(Tab tab) { applyTabSelection(tab, true, true); }
  // The tab control's action: a segment index; anything outside 0 to 2 is ignored.
  void tabChanged(std::int64_t selectedSegment);
  bool isTabEnabled(Tab tab) const { return presentation_.tabEnabled[rawValue(tab)]; }
  // True when the session was loaded; the Chat tab then shows (not saved, no timeline sync).
  asio::awaitable<bool> loadChatSessionFromDeepLink(std::int64_t sessionId);
  void triggerManualRegenerationFromMenu();
  bool isRegenerateSummaryEnabled() const;
  void setInteractionEnabled(bool enabled);
  // The segment's rectangle in a tab control of the given size, from the widths it reports (0 for
  // an automatically sized segment): the whole bounds for a control of no width.
  static SidebarSegmentRect segmentAnchorRect(double boundsWidth, double boundsHeight, int segment,
                                              const std::vector<double>& reportedWidths);

  asio::awaitable<void> startFreshChatFromToolbar(bool preservingContext);
  asio::awaitable<void> startHelpDocsChatFromToolbar();

  // ---- The shared state, for the chat actions and tests ----------------------------------------

  void applyTabSelection(Tab tab, bool syncChatModeToTimeline, bool persistPreference);
  void persistPreferredTab(Tab tab);
  void restorePreferredTabFromDefaults();
  static PreferredTabRestore restoredPreferredTab(const std::optional<nlohmann::json>& storedObject);
  static Tab resolvedTabAfterSelectionUpdate(Tab currentTab,
                                             const std::optional<TimelineSelection>& selection,
                                             const ScopeResolution& resolution);
  void updateForSelection();
  void updateTabAvailability();
  void handleScopeResolution(const ScopeResolution& resolution);
  void refreshChatView(const std::optional<std::vector<std::string>>& activeSources);
  asio::awaitable<void> applyResolvedConversationScopeToChatView();
  bool isHelpDocsMode() const;

  void updateLabels();
  static asio::awaitable<HeaderLabels> makeHeaderLabels(SourcesDatabase& database,
                                                        TimelineSelection selection,
                                                        SummaryLabelFormat format);
  void syncChatRetrievalModeToTimeline();
  asio::awaitable<void> restoreExplicitHistoryTimelineContext(SessionRestoreSnapshot snapshot);

  Tab currentTab() const { return presentation_.currentTab; }
  const std::optional<TimelineSelection>& currentSelection() const { return currentSelection_; }
  const ScopeResolution& currentScopeResolution() const { return currentScopeResolution_; }
  const std::vector<std::int64_t>& latestChatContextItems() const { return latestChatContextItems_; }
  std::int64_t latestChatSessionId() const { return latestChatSessionId_; }

  // ---- Observers -------------------------------------------------------------------------------

  void selectionModel(SelectionModel& model, const std::optional<TimelineSelection>& selection,
                      SelectionModelTrigger trigger) override;
  void sourcesCoordinatorDidUpdateActiveNamespaces(const std::vector<std::string>& namespaces,
                                                   bool isHydrated) override;
  void sourcesCoordinatorDidUpdateActiveSourceList(const std::vector<std::string>& namespaces) override;
  void historyMode(HistoryMode& mode, bool didActivate) override;
  void uiModeController(UIModeController& controller, const UIMode& mode,
                        const std::optional<UIMode>& previousMode, UIModeTrigger trigger) override;
  void chatModelDidRestoreContext(ChatModelInterface& model, const RestoredContextState& state) override;
  void chatModelDidChangeRetrievalActive(ChatModelInterface& model, bool active) override;
  void chatModelDidUpdateContextItems(ChatModelInterface& model, const std::vector<std::int64_t>& itemIds,
                                      const std::vector<std::int64_t>& newlyAdded,
                                      const std::vector<ChatSemanticCitation>& semanticCitations,
                                      const std::map<std::int64_t, std::int64_t>& citationNumbers,
                                      std::int64_t sessionId) override;

 private:
  using Liveness = std::weak_ptr<SidebarController*>;

  explicit SidebarController(Collaborators collaborators);
  static SidebarController* alive(const Liveness& liveness);
  static asio::awaitable<void> runLabelUpdate(Liveness liveness, TimelineSelection selection,
                                              std::uint64_t generation);
  static asio::awaitable<void> runChatRetrievalSync(Liveness liveness);

  void setCurrentTab(Tab tab);
  void updateSummaryPane(const std::vector<std::string>& activeSources, SelectionModelTrigger trigger);
  void updateOriginalPane();
  void updateFromActiveSources(const std::vector<std::string>& namespaces);
  void registerNotifications();
  void postChatCitationsUsed(std::int64_t sessionId);
  void setLabels(std::string title, std::string subtitle);
  void publish();
  std::vector<std::string> activeSourceList() const;
  static std::vector<std::string> documentationNamespaces();

  Collaborators collaborators_;
  platform::MainQueue& mainQueue_;
  platform::NotificationCenter& center_;
  platform::UserDefaults& preferredTabDefaults_;
  SourcesDatabase& database_;
  AnalyticsService& analytics_;
  asio::any_io_executor workerExecutor_;
  std::shared_ptr<ChatModelInterface> chatModel_;
  std::unique_ptr<ChatHost> chatHost_;
  std::function<void()> presentationChanged_;
  SidebarPresentation presentation_;
  bool started_ = false;

  std::optional<TimelineSelection> currentSelection_;
  std::vector<platform::NotificationCenter::Observation> notificationObservers_;
  ScopeResolution currentScopeResolution_ = ScopeResolution::initial();
  ObservationToken resolutionToken_;
  std::vector<std::int64_t> latestChatContextItems_;
  std::vector<ChatSemanticCitation> latestChatSemanticCitations_;
  std::map<std::int64_t, std::int64_t> latestChatCitationNumbers_;
  std::int64_t latestChatSessionId_ = 0;
  std::optional<platform::TaskHandle> labelUpdateTask_;
  // Only the newest label load may apply its result, even one that finished before its cancel.
  std::uint64_t labelGeneration_ = 0;

  // Dropped first in the destructor: queued work that holds it weakly then finds nothing.
  std::shared_ptr<SidebarController*> liveness_;
};

}  // namespace quorvel
