// The main window's detail sidebar as the window's controllers call it, forwarded to the sidebar's
// controller, with the walkthrough's sidebar steps pointing at the segments of its tab control.
// Once the sidebar's widget is gone it answers as an empty pane. Main thread only.
#pragma once

#include <QPointer>

#include <cstdint>
#include <optional>

#include "app/qt/QtWalkthroughCard.h"
#include "app/window/MainWindowPanes.h"
#include "ui/qt/sidebar/SidebarWidget.h"

namespace quorvel {

class QtSidebarPane final : public SidebarPane {
 public:
  explicit QtSidebarPane(SidebarWidget& widget);

  void applyTabSelection(SidebarTab tab, bool syncChatModeToTimeline, bool persistPreference) override;
  void setInteractionEnabled(bool enabled) override;
  asio::awaitable<void> startFreshChatFromToolbar(bool preservingContext) override;
  asio::awaitable<void> startHelpDocsChatFromToolbar() override;
  asio::awaitable<bool> loadHistorySessionFromDeepLink(std::int64_t sessionId) override;
  bool isTabEnabled(SidebarTab tab) const override;
  bool isRegenerateSummaryEnabled() const override;
  void triggerManualRegenerationFromMenu() override;
  double viewWidth() const override;
  // The tab control, the step's segment in it and the bottom edge for the three sidebar steps.
  std::optional<WalkthroughAnchor> walkthroughAnchor(QuorvelWalkthroughStep step) const override;

 private:
  QPointer<SidebarWidget> widget_;
  QtWidgetAnchorView tabControlAnchor_;
};

}  // namespace quorvel
