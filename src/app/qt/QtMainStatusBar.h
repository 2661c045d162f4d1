// The main window's status bar as the window's controllers see it: the TimelineStatusBarView below
// the split view, its invalidation when the window closes and the walkthrough's anchors at its
// views. The view is a child of the window's content and goes with it; this adapter may outlive
// it. Main thread only.
#pragma once

#include <QPointer>

#include <array>
#include <memory>
#include <optional>

#include "app/qt/QtWalkthroughCard.h"
#include "app/window/MainWindowPanes.h"
#include "ui/qt/status/TimelineStatusBarView.h"

namespace quorvel {

class AlertPresenter;
class AppEnvironment;
class Pasteboard;
class WebAccessStatusSource;

class QtMainStatusBar final : public MainWindowStatusBar {
 public:
  QtMainStatusBar(TimelineStatusController::Collaborators collaborators, QWidget* parent);

  TimelineStatusBarView* view() const { return view_; }

  void invalidate() override;
  // The step's view, its own rectangle and the top edge; nothing for the toolbar's and the
  // sidebar's steps.
  std::optional<WalkthroughAnchor> walkthroughAnchor(QuorvelWalkthroughStep step) const override;

 private:
  QPointer<TimelineStatusBarView> view_;
  // One per anchor view, so an anchor handed out stays on its view.
  std::array<QtWidgetAnchorView, 6> anchorViews_;
};

// The status bar's collaborators over the program's environment and shared services; the web
// server is read through the given source, which must outlive the bar.
TimelineStatusController::Collaborators mainStatusBarCollaborators(AppEnvironment& environment,
                                                                   AlertPresenter& alerts,
                                                                   Pasteboard& pasteboard,
                                                                   WebAccessStatusSource& webServer);

}  // namespace quorvel
