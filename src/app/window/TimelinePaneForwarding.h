// The main window's timeline pane as the window's controllers call it, forwarded to the timeline's
// view controller, and the controller's collaborators taken from the program's environment. Main
// queue only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/window/MainWindowPanes.h"
#include "ui/timeline/TimelineViewController.h"

namespace quorvel {

class AppEnvironment;

// Once the controller is gone the pane has no table: nothing is enabled or focused, and the item
// commands do nothing.
class TimelinePaneForwarding final : public TimelinePane {
 public:
  explicit TimelinePaneForwarding(std::weak_ptr<TimelineViewController> controller)
      : controller_(std::move(controller)) {}

  bool isInteractionEnabled() const override;
  void setInteractionEnabled(bool enabled) override;
  asio::awaitable<void> confirmDelete(std::vector<std::int64_t> itemIds) override;
  asio::awaitable<void> moveBrowserClipsToOtherSet(std::vector<std::int64_t> itemIds) override;
  void exportMarkdownFromContextMenu(const std::vector<std::int64_t>& itemIds) override;
  void toggleQuickLookFromItemMenu() override;
  void toggleStarForSelected() override;
  void regenerateTitleTagsAndSummaryFromItemMenu(const std::vector<std::int64_t>& itemIds) override;
  void generateFullSummaryForSelectionFromItemMenu(const std::vector<std::int64_t>& itemIds) override;
  void reextractHTMLForSelectedItemFromDeveloperMenu() override;
  bool isTableFocused() const override;
  bool isQuickLookShowing() const override;
  std::optional<bool> shouldStarSelectedItems() const override;
  std::optional<std::vector<std::int64_t>> filterFullSummaryItemIdsForOnlineMode(
      const std::vector<std::int64_t>& itemIds) const override;

 private:
  std::weak_ptr<TimelineViewController> controller_;
};

// The environment's source coordinator, selection, mode, search, retrieval activity and summary
// regeneration orchestrator with the given opener, Quick Look window and pasteboard; the
// coordinator made is the program's timeline table coordinator, keeping the Quick Look window on
// the selected item and writing "Copy Link" to the pasteboard.
TimelineViewController::Collaborators timelineCollaborators(AppEnvironment& environment,
                                                            ItemOpening* itemOpening,
                                                            QuickLookPresenting* quickLook,
                                                            Pasteboard* pasteboard);

}  // namespace quorvel
