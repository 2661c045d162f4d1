// The panel the timeline shows in place of rows while the current Set holds no items and no source
// but Browser Clips: the launcher tiles under "Start Filling This Set" and the button that installs
// and opens the bundled demo Set. Main thread only.
#pragma once

#include <QFrame>

#include <functional>

#include "core/shell/SourceLaunchAction.h"

class QPushButton;

namespace quorvel {

class SourceLauncherView;

class TimelineSourceLauncherEmptyStateView final : public QFrame {
 public:
  static constexpr int kMaximumWidth = 860;
  // Kept from each edge of the pane.
  static constexpr int kHorizontalMargin = 16;

  explicit TimelineSourceLauncherEmptyStateView(QWidget* parent = nullptr);

  // Called with the tile the user chose.
  std::function<void(SourceLaunchAction)> onSelectAction;
  // Called by the demo button.
  std::function<void()> onOpenDemoSet;

  void setOpenDemoSetInProgress(bool inProgress);

  SourceLauncherView& sourceLauncherView() const { return *launcher_; }
  QPushButton& openDemoSetButton() const { return *demoButton_; }

 private:
  SourceLauncherView* launcher_;
  QPushButton* demoButton_;
};

}  // namespace quorvel
