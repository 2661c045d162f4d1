/*
 * Builds the pane's child widgets, passes the pane to the controller as its surface, and then
 * carries out the controller's calls by forwarding them to those children. The views overlap, so
 * no layout arranges them; placeFloatingViews works out their rectangles from the pane's size and
 * the children's size hints. It runs on construction, on resize, on show and after a change to an
 * overlay or mode button, so a new setter that alters a size or visibility needs it too. The first
 * show is also reported to the controller, once.
 */
#include "ui/qt/TimelinePaneWidget.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QShowEvent>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

#include "ui/qt/ProgressOverlayView.h"
#include "ui/qt/TimelineTableView.h"
#include "ui/timeline/TimelinePaneLayout.h"
#include "ui/timeline/TimelineViewController.h"

namespace quorvel {

namespace {

constexpr const char* kPlainButtonSheet =
    "QPushButton { border: 1px solid palette(mid); border-radius: 5px; "
    "padding: 3px 10px; background-color: palette(button); }";
constexpr const char* kProminentButtonSheet =
    "QPushButton { border: 1px solid palette(dark); border-radius: 5px; padding: 3px 10px; "
    "background-color: palette(highlight); color: palette(highlighted-text); }";

// Rounds to the nearest pixel with halves away from zero, so 10.5 becomes 11, where a bare cast
// would cut it to 10.
int rounded(double value) { return static_cast<int>(std::lround(value)); }

}  // namespace

// The controller must not be null, since it is dereferenced here at once. The widgets are parented
// to the pane or to one of its children, so Qt deletes them and the raw pointers own nothing.
TimelinePaneWidget::TimelinePaneWidget(std::shared_ptr<TimelineViewController> controller, QWidget* parent)
    : QWidget(parent), controller_(std::move(controller)) {
  setObjectName("quorvel.main.timeline");
  // Back to front: the list, the empty state, the loading overlay, the progress card, the buttons,
  // the pill, and the chat label over everything.
  table_ = new TimelineTableView(this);
  table_->setObjectName("quorvel.timeline.table");
  table_->setFrameShape(QFrame::NoFrame);
  table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table_->setFocusPolicy(Qt::StrongFocus);
  const TimelineViewController::Collaborators& collaborators = controller_->collaborators();
  table_->setItemOpening(collaborators.itemOpening);
  table_->setQuickLook(collaborators.quickLook);
  if (collaborators.notificationCenter != nullptr)
    table_->setNotificationCenter(*collaborators.notificationCenter);

  // Siblings stack in creation order, so moving a creation up or down changes which view covers
  // which.
  emptyStateSlot_ = new QWidget(this);
  emptyStateSlot_->setObjectName("quorvel.timeline.emptyState");
  emptyStateSlot_->hide();

  auto* loading = new QFrame(this);
  loading->setObjectName("quorvel.timeline.loadingOverlay");
  loading->setFrameShape(QFrame::StyledPanel);
  loading->setAutoFillBackground(true);
  auto* loadingLayout = new QVBoxLayout(loading);
  loadingLayout->setContentsMargins(16, 12, 16, 12);
  auto* loadingBar = new QProgressBar(loading);
  // An empty range turns the bar into a busy indicator with no percentage.
  loadingBar->setRange(0, 0);
  loadingBar->setTextVisible(false);
  loadingBar->setFixedWidth(160);
  auto* loadingLabel = new QLabel(QStringLiteral("Loading timeline\u2026"), loading);
  loadingLabel->setAlignment(Qt::AlignCenter);
  loadingLayout->addWidget(loadingBar, 0, Qt::AlignHCenter);
  loadingLayout->addWidget(loadingLabel);
  loadingOverlay_ = loading;

  progressOverlay_ = new ProgressOverlayView(this);

  buttonRow_ = new QWidget(this);
  buttonRow_->setObjectName("quorvel.timeline.modeButtons");
  buttonLayout_ = new QHBoxLayout(buttonRow_);
  buttonLayout_->setContentsMargins(0, 0, 0, 0);
  buttonLayout_->setSpacing(static_cast<int>(TimelinePaneLayout::kButtonSpacing));

  pill_ = new QFrame(this);
  pill_->setObjectName("quorvel.timeline.statusHeaderPill");
  // The dots of the object name are escaped because a bare dot in a selector starts a class name.
  // Selecting by name also keeps the border off pillLabel_, as QLabel is itself a QFrame.
  pill_->setStyleSheet(
      "QFrame#quorvel\\.timeline\\.statusHeaderPill { border: 1px solid palette(mid); "
      "border-radius: 11px; background-color: palette(window); }");
  pillLabel_ = new QLabel(pill_);
  pillLabel_->setObjectName("quorvel.timeline.statusHeaderLabel");
  pillLabel_->setAlignment(Qt::AlignCenter);

  chatEmptyLabel_ = new QLabel(this);
  chatEmptyLabel_->setObjectName("quorvel.timeline.chatEmptyLabel");
  chatEmptyLabel_->setEnabled(false);
  chatEmptyLabel_->hide();

  // Comes after all the children are created, because the surface methods use those pointers
  // unchecked.
  controller_->loadView(*this);
  controller_->viewDidLoad();
  placeFloatingViews();
}

// Members are destroyed in reverse order of declaration, so without the reset buttons_ would be
// gone before controller_. Dropping the share here ends the controller, unless someone else holds
// it, while the pane's overrides and map still work.
TimelinePaneWidget::~TimelinePaneWidget() {
  // The controller and its coordinator go while the views they drive still exist.
  controller_.reset();
}

QPushButton* TimelinePaneWidget::modeButton(TimelineModeButton button) const {
  const auto found = buttons_.find(button);
  return found != buttons_.end() ? found->second : nullptr;
}

TimelineTableSurface& TimelinePaneWidget::table() { return *table_; }

void TimelinePaneWidget::setLoadingOverlayHidden(bool hidden) {
  loadingOverlay_->setHidden(hidden);
  placeFloatingViews();
}

void TimelinePaneWidget::setProgressOverlayHidden(bool hidden) {
  progressOverlay_->setHidden(hidden);
  placeFloatingViews();
}

void TimelinePaneWidget::setProgressOverlayOnClose(std::function<void()> onClose) {
  progressOverlay_->onClose = std::move(onClose);
}

void TimelinePaneWidget::addModeButton(const TimelineModeButtonSpec& spec, std::function<void()> action) {
  auto* button =
      new QPushButton(QString::fromUtf8(spec.title.data(), static_cast<int>(spec.title.size())), buttonRow_);
  const bool prominent = spec.style == TimelineModeButtonStyle::prominent;
  button->setProperty(kButtonStyleProperty, prominent ? "prominent" : "plain");
  button->setStyleSheet(prominent ? kProminentButtonSheet : kPlainButtonSheet);
  button->setFocusPolicy(Qt::NoFocus);
  // A button starts hidden and takes no room in the row until setModeButtonHidden shows it.
  button->hide();
  connect(button, &QPushButton::clicked, this, [action = std::move(action)] {
    if (action) action();
  });
  buttonLayout_->addWidget(button);
  buttons_[spec.button] = button;
  placeFloatingViews();
}

void TimelinePaneWidget::setModeButtonHidden(TimelineModeButton button, bool hidden) {
  if (QPushButton* found = modeButton(button)) found->setHidden(hidden);
  placeFloatingViews();
}

bool TimelinePaneWidget::isTableEnabled() const { return table_->isEnabled(); }

void TimelinePaneWidget::setTableEnabled(bool enabled) { table_->setEnabled(enabled); }

bool TimelinePaneWidget::isTableFocused() const { return table_->hasFocus(); }

void TimelinePaneWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeFloatingViews();
}

void TimelinePaneWidget::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  placeFloatingViews();
  // Later shows stop here. The flag is set before the call, so a show nested in viewDidAppear does
  // not report twice.
  if (didAppear_) return;
  didAppear_ = true;
  controller_->viewDidAppear();
}

void TimelinePaneWidget::placeFloatingViews() {
  using L = TimelinePaneLayout;
  const int w = width();
  const int h = height();
  const int listTop = rounded(L::kListTopInset);
  // A pane shorter than the strip gets a list of no height: with an inset of 44 and h = 30, max(0,
  // -14) is 0.
  table_->setGeometry(0, listTop, w, std::max(0, h - listTop));
  emptyStateSlot_->setGeometry(0, listTop, w, std::max(0, h - listTop));

  const QSize loadingSize = loadingOverlay_->sizeHint();
  loadingOverlay_->setGeometry((w - loadingSize.width()) / 2, (h - loadingSize.height()) / 2,
                               loadingSize.width(), loadingSize.height());

  const int inset = rounded(L::kProgressOverlayHorizontalInset);
  progressOverlay_->setGeometry(inset, rounded(L::kProgressOverlayTop), std::max(0, w - 2 * inset),
                                progressOverlay_->sizeHint().height());

  // Hidden buttons leave the layout, so the row is as wide as the visible ones; none: no width.
  buttonLayout_->activate();
  bool anyShown = false;
  // isHidden is the button's own state. isVisible is false as long as the row or the pane is
  // hidden, so with it a row hidden for want of buttons could not come back.
  for (const auto& [kind, button] : buttons_) anyShown = anyShown || !button->isHidden();
  const QSize rowSize = anyShown ? buttonRow_->sizeHint() : QSize(0, 0);
  // Computed before the pill, whose placement needs the row's left edge, and passed on to it
  // unrounded.
  const double rowLeft = L::buttonRowLeft(w, rowSize.width());
  buttonRow_->setGeometry(rounded(rowLeft), rounded(L::kButtonRowTop), rowSize.width(), rowSize.height());
  buttonRow_->setVisible(anyShown);

  const QSize labelSize = pillLabel_->sizeHint();
  const double preferred = labelSize.width() + 2 * L::kPillLabelHorizontalInset;
  const L::PillPlacement pill = L::placeStatusHeaderPill(w, preferred, rowLeft);
  const int pillHeight = labelSize.height() + rounded(2 * L::kPillLabelVerticalInset);
  pill_->setGeometry(rounded(pill.x), rounded(L::kPillTop), rounded(pill.width), pillHeight);
  // The label takes its width from the pill as placed, not from its own hint, so it stays within a
  // pill narrower than preferred.
  pillLabel_->setGeometry(rounded(L::kPillLabelHorizontalInset), rounded(L::kPillLabelVerticalInset),
                          std::max(0, rounded(pill.width - 2 * L::kPillLabelHorizontalInset)),
                          labelSize.height());

  const QSize chatSize = chatEmptyLabel_->sizeHint();
  chatEmptyLabel_->setGeometry((w - chatSize.width()) / 2, rounded(L::kChatEmptyLabelTop), chatSize.width(),
                               chatSize.height());
}

}  // namespace quorvel
