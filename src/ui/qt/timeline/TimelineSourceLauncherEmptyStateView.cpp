/*
 * Stacks the source launcher over the demo button and passes their clicks on to two callbacks the
 * owner may set, replace or leave empty at any time. The panel starts no work itself: whoever
 * handles onOpenDemoSet reports progress back through setOpenDemoSetInProgress.
 */
#include "ui/qt/timeline/TimelineSourceLauncherEmptyStateView.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/qt/SourceLauncherView.h"

namespace quorvel {

namespace {
constexpr const char* kOpenDemoSetTitle = "Open Demo Set";
constexpr const char* kOpeningDemoSetTitle = "Opening Demo Set...";
}  // namespace

TimelineSourceLauncherEmptyStateView::TimelineSourceLauncherEmptyStateView(QWidget* parent) : QFrame(parent) {
  setObjectName("quorvel.timeline.sourceLauncherEmptyState");
  // The selector has to match the object name set above. Its dots are escaped because a bare dot
  // in a style sheet starts a class selector.
  setStyleSheet(
      "QFrame#quorvel\\.timeline\\.sourceLauncherEmptyState { border-radius: 12px; "
      "background-color: palette(window); }");
  launcher_ = new SourceLauncherView(
      "Start Filling This Set",
      "Browser Clips are included automatically in every Set. Add a source, or open the bundled Demo.",
      SourceLauncherView::ContentAlignment::centered, this);
  // The tile goes to whatever handler is set at the time of the click.
  launcher_->onSelectAction = [this](SourceLaunchAction action) {
    // Calling an empty std::function throws, so a click without a handler is dropped here.
    if (onSelectAction) onSelectAction(action);
  };
  demoButton_ = new QPushButton(QString::fromUtf8(kOpenDemoSetTitle), this);
  demoButton_->setObjectName("quorvel.timeline.openDemoSet");
  demoButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(demoButton_, &QPushButton::clicked, this, [this] {
    if (onOpenDemoSet) onOpenDemoSet();
  });

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(18, 18, 18, 18);
  stack->setSpacing(14);
  stack->addWidget(launcher_, 0, Qt::AlignHCenter);
  auto* buttons = new QHBoxLayout();
  buttons->addWidget(demoButton_, 0, Qt::AlignVCenter);
  stack->addLayout(buttons);
  // Works only after addLayout, since setAlignment looks the row up among the stack's own items.
  stack->setAlignment(buttons, Qt::AlignHCenter);
}

void TimelineSourceLauncherEmptyStateView::setOpenDemoSetInProgress(bool inProgress) {
  // A disabled button emits no clicks, so a second request can't start until this is called with
  // false.
  demoButton_->setEnabled(!inProgress);
  demoButton_->setText(QString::fromUtf8(inProgress ? kOpeningDemoSetTitle : kOpenDemoSetTitle));
}

}  // namespace quorvel
