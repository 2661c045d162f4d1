// The timeline table's coordinator as the timeline pane's controller drives it: installation, the
// bootstrap and the active sources, the presentations (search, chat retrieval, summary view, help
// documents), the selection and keyboard moves, reloads, and the host's callbacks. The coordinator
// implements it; the controller's headless tests pass a recording one. Main queue only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "knowledge/ChatCitationLink.h"
#include "knowledge/SelectionModel.h"
#include "search/SearchResults.h"
#include "ui/timeline/table/FlatTimelineTableCoordinatorTypes.h"

namespace quorvel {

struct TimelineMenu;
class TimelineTableSurface;

class TimelineTableCoordinating {
 public:
  using Callbacks = FlatTimelineTableCoordinatorTypes::Callbacks;
  using SummaryViewContext = FlatTimelineTableCoordinatorTypes::SummaryViewContext;

  virtual ~TimelineTableCoordinating() = default;

  // The host's answers to the user's actions; set before the table shows anything.
  virtual Callbacks& callbacks() = 0;

  virtual void install(TimelineTableSurface& table) = 0;
  virtual void installLiveUpdateObservers() = 0;
  virtual void beginBootstrap() = 0;
  virtual void endBootstrap() = 0;
  virtual bool isBootstrappingState() const = 0;
  virtual void setActiveSources(std::vector<std::string> sources, std::optional<bool> hydrated,
                                std::optional<std::string> setId) = 0;
  virtual void setUseAiTitles(bool useAiTitles) = 0;

  virtual void scheduleReload(std::uint64_t debounceNanoseconds, bool coalesceIfPending,
                              bool invalidateCachedFullSnapshot, bool forceApply) = 0;
  virtual void triggerReload(bool immediate, bool coalesceIfPending) = 0;

  virtual void updateSearchResults(std::optional<SearchResults> results) = 0;
  virtual void updateChatRetrievalContext(
      const std::vector<std::int64_t>& itemIds, const std::vector<ChatSemanticCitation>& semanticCitations,
      const std::unordered_map<std::int64_t, std::int64_t>& citationNumbers, std::int64_t sessionId,
      const std::unordered_map<std::int64_t, double>& similarityScoresByItemId) = 0;
  virtual void restoreFromChatRetrievalMode() = 0;
  virtual void clearChatRetrievalPresentationForFreshChat() = 0;
  virtual std::optional<std::unordered_map<std::int64_t, double>> currentChatSimilarityScoresByItemId()
      const = 0;
  virtual void updateChatCitationHighlights(const std::vector<std::int64_t>& itemIds) = 0;
  virtual void updateSummaryCitationHighlights(const std::vector<std::int64_t>& itemIds) = 0;
  virtual bool enterSummaryViewMode(const SummaryViewContext& context) = 0;
  virtual void exitSummaryViewMode() = 0;
  virtual void enterHelpDocsMode(const std::string& sourceNamespace) = 0;
  virtual void exitHelpDocsMode() = 0;

  virtual std::vector<std::int64_t> currentFilteredItemIds() const = 0;
  // Whether currentFilteredItemIds() names any item, and whether it names this one; the timeline's
  // coordinator answers both without gathering the list, which every snapshot shown would ask for.
  virtual bool hasFilteredItems() const { return !currentFilteredItemIds().empty(); }
  virtual bool isFilteredItem(std::int64_t itemId) const {
    const std::vector<std::int64_t> ids = currentFilteredItemIds();
    return std::find(ids.begin(), ids.end(), itemId) != ids.end();
  }
  virtual std::vector<std::int64_t> filterFullSummaryItemIdsForOnlineMode(
      const std::vector<std::int64_t>& itemIds) = 0;
  virtual std::int64_t totalNotes() const = 0;

  virtual void applySelection(std::optional<TimelineSelection> selection) = 0;
  virtual std::optional<std::int64_t> selectedItemId() = 0;
  virtual void selectItemCentered(std::int64_t itemId) = 0;
  virtual void selectAllItems() = 0;
  virtual void collapseSelectionForKeyboardNavigation() = 0;
  virtual bool moveSelectionToNextItem(std::int64_t direction) = 0;
  virtual void jumpDay(std::int64_t offset) = 0;
  virtual void toggleStarForSelected() = 0;
  virtual std::shared_ptr<TimelineMenu> menuForRow(std::int64_t row) = 0;

  virtual void handleViewportWidthChange() = 0;
  virtual void windowDidResize() = 0;
};

}  // namespace quorvel
