// The main window's toolbar as the window's controllers see it: the TimelineToolbarView on the
// window's QToolBar, its set-up and the walkthrough's anchors at its controls. The view is a child
// of the toolbar and goes with it; this adapter may outlive it. Main thread only.
#pragma once

#include <QPointer>

#include <array>
#include <optional>

#include "app/qt/QtWalkthroughCard.h"
#include "app/window/MainWindowPanes.h"
#include "ui/qt/toolbar/TimelineToolbarView.h"

class QToolBar;

namespace quorvel {

class AppEnvironment;

class QtMainToolbar final : public MainWindowToolbar {
 public:
  QtMainToolbar(QToolBar& toolbar, TimelineToolbarController::Collaborators collaborators);

  TimelineToolbarView* view() const { return view_; }

  void setup() override;
  // The step's control, its own rectangle and the bottom edge; the overflow button "››" instead
  // while the control's item is behind it; nothing for the sidebar's and the status bar's steps.
  std::optional<WalkthroughAnchor> walkthroughAnchor(QuorvelWalkthroughStep step) const override;

 private:
  QPointer<TimelineToolbarView> view_;
  // One per toolbar step, so an anchor handed out stays on its control.
  std::array<QtWidgetAnchorView, 9> anchorViews_;
  QtWidgetAnchorView overflowAnchorView_;
};

// The toolbar's collaborators over the program's environment and shared services; the sidebar's
// chats go to the given pane, the titles to the given function.
TimelineToolbarController::Collaborators mainToolbarCollaborators(AppEnvironment& environment,
                                                                  SidebarPane& sidebar,
                                                                  std::function<void(bool)> setUseAiTitles);

}  // namespace quorvel
