// Decides what the sidebar's chat talks about: from the timeline selection, the committed search,
// the timeline's mode and whether the item in scope is being processed, it derives one
// ScopeResolution and publishes it when it changes. The detail sidebar and the toolbar's chat
// buttons observe it. One per process, created by the application environment. Main queue only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/shell/Observable.h"
#include "knowledge/ConversationScope.h"
#include "knowledge/SelectionModel.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "search/SearchResults.h"
#include "ui/UIModeController.h"

namespace quorvel {

namespace platform {
class MainQueue;
}

class SearchController;
class SourcesDatabase;

class ScopeResolverController final : public SelectionModelObserver,
                                      public UIModeControllerObserver,
                                      public std::enable_shared_from_this<ScopeResolverController> {
 public:
  using Inputs = ScopeResolverInputs;

  static constexpr std::string_view kItemProcessingReason =
      "Item is being processed. Wait for it to finish before you chat with it.";

  struct Options {
    SourcesDatabase* database = nullptr;                         // the shared database when null
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
    // Where the read of an item's processing state runs: the global queue when empty.
    asio::any_io_executor workerExecutor;
  };

  // On the main queue: takes the current selection, results and mode, registers with the selection
  // model and the mode controller (which hold it weakly), applies the current mode, subscribes to
  // the search results and the pipeline's notices and resolves once. The three inputs are kept for
  // the controller's life; the search controller must outlive it.
  static std::shared_ptr<ScopeResolverController> create(std::shared_ptr<SelectionModel> selectionModel,
                                                         SearchController& searchController,
                                                         std::shared_ptr<UIModeController> uiModeController,
                                                         Options options);
  // Cancels the item's state read; its answer, if it still comes, is dropped.
  ~ScopeResolverController() override;
  ScopeResolverController(const ScopeResolverController&) = delete;
  ScopeResolverController& operator=(const ScopeResolverController&) = delete;

  // The current value, ScopeResolution::initial() before the first change; observers get it at
  // once and then every change.
  const Observable<ScopeResolution>& resolution() const { return resolution_; }

  void selectionModel(SelectionModel& model, const std::optional<TimelineSelection>& selection,
                      SelectionModelTrigger trigger) override;
  void uiModeController(UIModeController& controller, const UIMode& mode,
                        const std::optional<UIMode>& previousMode, UIModeTrigger trigger) override;

  // The textual form of a mode in the "ui-mode:" trigger: "normal", "summaryView(\"2025-01-01\")"
  // or "summaryView(\"2025-01-01\",9,12)" (a missing hour as "-"),
  // "chatRetrieval(session=7,items=3)", "helpDocs(\"<namespace>\")".
  static std::string describe(const UIMode& mode);
  // The search context of a search controller's latest results: none without results, otherwise the
  // trimmed query text and the row ids of the rows that have one, in order.
  static std::optional<ScopeSearchContext> searchContext(const std::optional<SearchResults>& results);

 private:
  ScopeResolverController(std::shared_ptr<SelectionModel> selectionModel, SearchController& searchController,
                          std::shared_ptr<UIModeController> uiModeController, Options options);

  void start();
  void applyCurrentMode();
  void rebuild(const std::string& trigger);
  ConversationScope resolveConversationScopeWithoutFreeze() const;
  void cancelItemReasonRead();
  void refreshItemDisabledReason(std::int64_t itemId);
  void applyItemDisabledReason(std::int64_t itemId, std::uint64_t generation,
                               std::optional<std::string> reason);
  void handleItemProcessingNotification(const platform::Notification& notification);
  void handleSearchResults(std::optional<ScopeSearchContext> context);
  void assertOnMainQueue(std::string_view operation) const;

  static asio::awaitable<void> readItemDisabledReason(SourcesDatabase& database,
                                                      platform::MainQueue& mainQueue,
                                                      std::weak_ptr<ScopeResolverController> controller,
                                                      std::int64_t itemId, std::uint64_t generation);

  Observable<ScopeResolution> resolution_;
  std::shared_ptr<SelectionModel> selectionModel_;
  SearchController& searchController_;
  std::shared_ptr<UIModeController> uiModeController_;
  SourcesDatabase* database_;
  platform::NotificationCenter* center_;
  platform::MainQueue* mainQueue_;
  asio::any_io_executor workerExecutor_;

  ObservationToken searchResultsToken_;
  std::vector<platform::NotificationCenter::Observation> notificationTokens_;

  std::optional<TimelineSelection> currentSelection_;
  std::optional<ScopeSearchContext> currentSearchContext_;
  bool isHelpDocsMode_ = false;
  bool isChatRetrievalMode_ = false;
  std::optional<ConversationScope> frozenConversationScope_;

  std::optional<std::string> itemInputDisabledReason_;
  std::optional<std::int64_t> itemReasonItemId_;
  platform::TaskHandle itemReasonTask_;
  // Only the newest read may apply its answer, even one that finished before it saw its cancel.
  std::uint64_t itemReasonGeneration_ = 0;
};

}  // namespace quorvel
