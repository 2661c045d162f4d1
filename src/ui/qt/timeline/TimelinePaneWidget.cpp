/*
 * Builds the pane's child views once, back to front, then hands the finished widget to the
 * controller, which drives it through the surface methods. Many of those setters end in
 * placeFloatingViews(), which works out the geometry of the whole pane afresh from its size and
 * the size hints of its children. Mode buttons come in through addModeButton() and are found again
 * by kind in a map. The first show event passes a single viewDidAppear() on to the controller, and
 * the destructor lets the controller go before any view.
 */
#include "ui/qt/timeline/TimelinePaneWidget.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

#include "ui/qt/PlainText.h"
#include "ui/qt/settings/ElidedLabel.h"
#include "ui/qt/timeline/ProgressOverlayView.h"
#include "ui/qt/timeline/TimelineSourceLauncherEmptyStateView.h"
#include "ui/qt/timeline/TimelineTableView.h"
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

// Layout values can be fractions while widget geometry is in whole numbers. lround() takes halves
// away from zero, so 10.5 becomes 11, where a plain cast would cut it to 10.
int rounded(double value) { return static_cast<int>(std::lround(value)); }

}  // namespace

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
  // This setter takes a reference, so a null pointer has to be left out here rather than
  // dereferenced.
  if (collaborators.notificationCenter != nullptr)
    table_->setNotificationCenter(*collaborators.notificationCenter);

  emptyState_ = new TimelineSourceLauncherEmptyStateView(this);
  // An explicit hide() keeps the view from appearing together with the pane; it counts as detached
  // until attachSourceLauncherEmptyState() shows it.
  emptyState_->hide();

  auto* loading = new QFrame(this);
  loading->setObjectName("quorvel.timeline.loadingOverlay");
  loading->setFrameShape(QFrame::StyledPanel);
  loading->setAutoFillBackground(true);
  auto* loadingLayout = new QVBoxLayout(loading);
  loadingLayout->setContentsMargins(16, 12, 16, 12);
  auto* loadingBar = new QProgressBar(loading);
  // Equal minimum and maximum put a QProgressBar into its busy state, which shows movement but no
  // fraction.
  loadingBar->setRange(0, 0);
  loadingBar->setTextVisible(false);
  loadingBar->setFixedWidth(160);
  loadingLabel_ = plainTextLabel(new QLabel(QStringLiteral("Preparing timeline\u2026"), loading));
  loadingLabel_->setAlignment(Qt::AlignCenter);
  QFont loadingFont = loadingLabel_->font();
  loadingFont.setPointSize(14);
  loadingFont.setBold(true);
  loadingLabel_->setFont(loadingFont);
  loadingLayout->addWidget(loadingBar, 0, Qt::AlignHCenter);
  loadingLayout->addWidget(loadingLabel_);
  loadingOverlay_ = loading;

  progressOverlay_ = new ProgressOverlayView(this);

  buttonRow_ = new QWidget(this);
  buttonRow_->setObjectName("quorvel.timeline.modeButtons");
  buttonLayout_ = new QHBoxLayout(buttonRow_);
  buttonLayout_->setContentsMargins(0, 0, 0, 0);
  buttonLayout_->setSpacing(static_cast<int>(TimelinePaneLayout::kButtonSpacing));

  pill_ = new QFrame(this);
  pill_->setObjectName("quorvel.timeline.statusHeaderPill");
  // A bare dot in a style sheet selector would start a class name, so the dots of the object name
  // are escaped. Selecting by name also keeps the border and the fill off the label inside the
  // pill.
  pill_->setStyleSheet(
      "QFrame#quorvel\\.timeline\\.statusHeaderPill { border: 1px solid palette(mid); "
      "border-radius: 11px; background-color: palette(window); }");
  // Truncated at the tail when the buttons leave the pill too little room, the whole text in its
  // tooltip.
  pillLabel_ = new ElidedLabel(QString(), Qt::ElideRight, pill_);
  pillLabel_->setObjectName("quorvel.timeline.statusHeaderLabel");
  pillLabel_->setAlignment(Qt::AlignCenter);
  pill_->hide();

  chatEmptyLabel_ = new QLabel(
      QString::fromUtf8(kTimelineChatEmptyText.data(), static_cast<int>(kTimelineChatEmptyText.size())),
      this);
  chatEmptyLabel_->setObjectName("quorvel.timeline.chatEmptyLabel");
  // Disabling a label draws its text in the dimmer colours of the palette's disabled group;
  // nothing else about it changes, as it takes no input.
  chatEmptyLabel_->setEnabled(false);
  chatEmptyLabel_->hide();
  searchEmptyLabel_ = new QLabel(
      QString::fromUtf8(kTimelineSearchEmptyText.data(), static_cast<int>(kTimelineSearchEmptyText.size())),
      this);
  searchEmptyLabel_->setObjectName("quorvel.timeline.searchEmptyLabel");
  searchEmptyLabel_->setEnabled(false);
  searchEmptyLabel_->hide();

  // The controller gets the surface only now that the child pointers are set: many surface methods
  // run placeFloatingViews(), which dereferences nearly all of them. Views added later to that
  // method must be created above this line too.
  controller_->loadView(*this);
  controller_->viewDidLoad();
  placeFloatingViews();
}

// Members are destroyed in reverse order, so without the reset the controller, declared first,
// would go after the buttons_ map that the mode button methods search. The reset gives up this
// widget's share only; another owner keeps the controller alive.
TimelinePaneWidget::~TimelinePaneWidget() {
  // The controller and its coordinator go while the views they drive still exist.
  controller_.reset();
}

// A kind that was never added gives null. The setters built on this then do nothing, and the
// getters answer hidden, not enabled and an empty title.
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

void TimelinePaneWidget::setLoadingOverlayText(const std::string& text) {
  loadingLabel_->setText(QString::fromStdString(text));
  placeFloatingViews();
}

// isHidden() asks about the overlay itself; isVisible() would also be false whenever the pane
// around it is not shown.
bool TimelinePaneWidget::isProgressOverlayHidden() const { return progressOverlay_->isHidden(); }

void TimelinePaneWidget::updateProgressOverlay(const std::string& title,
                                               const std::optional<std::string>& detail,
                                               std::optional<double> percent) {
  progressOverlay_->update(title, detail, percent);
  placeFloatingViews();
}

void TimelinePaneWidget::setProgressOverlayDismissHidden(bool hidden) {
  progressOverlay_->setDismissHidden(hidden);
}

// The text is set before the placement because the pill's width comes from the label's size hint.
// It is set for a hidden pill as well.
void TimelinePaneWidget::setStatusHeader(const std::string& text, bool hidden) {
  pillLabel_->setText(QString::fromStdString(text));
  pill_->setHidden(hidden);
  placeFloatingViews();
}

void TimelinePaneWidget::setSearchEmptyLabelHidden(bool hidden) {
  searchEmptyLabel_->setHidden(hidden);
  placeFloatingViews();
}

void TimelinePaneWidget::setChatEmptyLabelHidden(bool hidden) {
  chatEmptyLabel_->setHidden(hidden);
  placeFloatingViews();
}

void TimelinePaneWidget::setSourceLauncherEmptyStateHandlers(
    std::function<void(SourceLaunchAction)> onSelectAction, std::function<void()> onOpenDemoSet) {
  emptyState_->onSelectAction = std::move(onSelectAction);
  emptyState_->onOpenDemoSet = std::move(onOpenDemoSet);
}

// The view is built once and stays a child of the pane, so attaching and detaching come down to
// showing and hiding it.
bool TimelinePaneWidget::isSourceLauncherEmptyStateAttached() const { return !emptyState_->isHidden(); }

void TimelinePaneWidget::attachSourceLauncherEmptyState() {
  // Directly above the list, so below every overlay.
  emptyState_->stackUnder(loadingOverlay_);
  emptyState_->show();
  placeFloatingViews();
}

// No new placement is needed, since no other view's position depends on this one.
void TimelinePaneWidget::detachSourceLauncherEmptyState() { emptyState_->hide(); }

void TimelinePaneWidget::setOpenDemoSetInProgress(bool inProgress) {
  emptyState_->setOpenDemoSetInProgress(inProgress);
}

void TimelinePaneWidget::setProgressOverlayOnClose(std::function<void()> onClose) {
  progressOverlay_->onClose = std::move(onClose);
}

// Buttons line up in the order of these calls. Call it once per kind: the map keeps one button for
// each, so an earlier one would stay in the row out of reach of the other methods. A new button is
// hidden until setModeButtonHidden() shows it.
void TimelinePaneWidget::addModeButton(const TimelineModeButtonSpec& spec, std::function<void()> action) {
  auto* button =
      new QPushButton(QString::fromUtf8(spec.title.data(), static_cast<int>(spec.title.size())), buttonRow_);
  const bool prominent = spec.style == TimelineModeButtonStyle::prominent;
  button->setProperty(kButtonStyleProperty, prominent ? "prominent" : "plain");
  button->setStyleSheet(prominent ? kProminentButtonSheet : kPlainButtonSheet);
  // A click on a button leaves the keyboard focus where it was, for instance in the table.
  button->setFocusPolicy(Qt::NoFocus);
  button->hide();
  connect(button, &QPushButton::clicked, this, [action = std::move(action)] {
    // Calling an empty std::function throws, so a button added without an action just does
    // nothing.
    if (action) action();
  });
  buttonLayout_->addWidget(button);
  buttons_[spec.button] = button;
  placeFloatingViews();
}

void TimelinePaneWidget::setModeButtonHidden(TimelineModeButton button, bool hidden) {
  if (QPushButton* found = modeButton(button)) found->setHidden(hidden);
  // Showing or hiding a button changes the width of the row, and with it the left edge that the
  // pill is placed against.
  placeFloatingViews();
}

bool TimelinePaneWidget::isModeButtonHidden(TimelineModeButton button) const {
  const QPushButton* found = modeButton(button);
  return found == nullptr || found->isHidden();
}

void TimelinePaneWidget::setModeButtonEnabled(TimelineModeButton button, bool enabled) {
  if (QPushButton* found = modeButton(button)) found->setEnabled(enabled);
}

bool TimelinePaneWidget::isModeButtonEnabled(TimelineModeButton button) const {
  const QPushButton* found = modeButton(button);
  // In Qt this is also false while the pane or another ancestor is disabled, whatever was set on
  // the button itself.
  return found != nullptr && found->isEnabled();
}

std::string TimelinePaneWidget::modeButtonTitle(TimelineModeButton button) const {
  const QPushButton* found = modeButton(button);
  return found == nullptr ? std::string() : found->text().toStdString();
}

void TimelinePaneWidget::setModeButtonTitle(TimelineModeButton button, const std::string& title) {
  if (QPushButton* found = modeButton(button)) found->setText(QString::fromStdString(title));
}

// window() returns the widget itself when nothing contains it, so a pane standing alone counts as
// having no window, even while it is on screen.
bool TimelinePaneWidget::hasWindow() const { return window() != nullptr && window() != this; }

void TimelinePaneWidget::focusTable() {
  // Without a window the request is dropped, not kept for later.
  if (hasWindow()) table_->setFocus(Qt::OtherFocusReason);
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
  // Placing comes before viewDidAppear(), so the controller finds the table at its real width.
  placeFloatingViews();
  if (didAppear_) return;
  // Set before the call, so a show event raised from within viewDidAppear() cannot run it a second
  // time. A pane hidden and shown again is only placed anew.
  didAppear_ = true;
  controller_->viewDidAppear();
}

// Hidden views are placed too, so one that is shown later is already in position. Nothing is read
// from earlier positions, which makes repeated calls harmless.
void TimelinePaneWidget::placeFloatingViews() {
  using L = TimelinePaneLayout;
  const int w = width();
  const int h = height();
  const int listTop = rounded(L::kListTopInset);
  // With the list starting at 44, a pane only 30 high would give the table a height of -14; the
  // lower bound makes it 0.
  table_->setGeometry(0, listTop, w, std::max(0, h - listTop));
  // Centred, at most 860 wide and 16 from either edge.
  const int emptyWidth =
      std::max(0, std::min(TimelineSourceLauncherEmptyStateView::kMaximumWidth,
                           w - 2 * TimelineSourceLauncherEmptyStateView::kHorizontalMargin));
  // heightForWidth() is -1 for a view whose height does not depend on its width, and the size hint
  // then serves instead. The cap at h keeps the top edge from going above the pane.
  const int emptyHeight =
      std::min(h, emptyState_->heightForWidth(emptyWidth) > 0 ? emptyState_->heightForWidth(emptyWidth)
                                                              : emptyState_->sizeHint().height());
  // In a pane 1000 wide the view is min(860, 968) = 860 wide and starts at 70; in one 500 wide it
  // is 468 wide and starts at 16.
  emptyState_->setGeometry((w - emptyWidth) / 2, (h - emptyHeight) / 2, emptyWidth, emptyHeight);

  const QSize loadingSize = loadingOverlay_->sizeHint();
  loadingOverlay_->setGeometry((w - loadingSize.width()) / 2, (h - loadingSize.height()) / 2,
                               loadingSize.width(), loadingSize.height());

  const int inset = rounded(L::kProgressOverlayHorizontalInset);
  progressOverlay_->setGeometry(inset, rounded(L::kProgressOverlayTop), std::max(0, w - 2 * inset),
                                progressOverlay_->sizeHint().height());

  // Hidden buttons leave the layout, so the row is as wide as the visible ones; none: no width.
  buttonLayout_->activate();
  bool anyShown = false;
  // isVisible() would not do here: once the row itself is hidden its buttons all count as
  // invisible, so the row could never come back.
  for (const auto& [kind, button] : buttons_) anyShown = anyShown || !button->isHidden();
  const QSize rowSize = anyShown ? buttonRow_->sizeHint() : QSize(0, 0);
  // The unrounded left edge is kept for placing the pill; only the geometry given to the widgets
  // is rounded.
  const double rowLeft = L::buttonRowLeft(w, rowSize.width());
  buttonRow_->setGeometry(rounded(rowLeft), rounded(L::kButtonRowTop), rowSize.width(), rowSize.height());
  buttonRow_->setVisible(anyShown);

  const QSize labelSize = pillLabel_->sizeHint();
  // The width the pill would like: the whole text plus an inset on either side. A text 120 wide
  // with insets of 10 would ask for 140; the width in the returned placement is the one used.
  const double preferred = labelSize.width() + 2 * L::kPillLabelHorizontalInset;
  const L::PillPlacement pill = L::placeStatusHeaderPill(w, preferred, rowLeft);
  const int pillHeight = labelSize.height() + rounded(2 * L::kPillLabelVerticalInset);
  pill_->setGeometry(rounded(pill.x), rounded(L::kPillTop), rounded(pill.width), pillHeight);
  // These coordinates are relative to the pill, the label's parent. The width comes from what the
  // pill was given, not from what it asked for, and that is what makes a long text elide.
  pillLabel_->setGeometry(rounded(L::kPillLabelHorizontalInset), rounded(L::kPillLabelVerticalInset),
                          std::max(0, rounded(pill.width - 2 * L::kPillLabelHorizontalInset)),
                          labelSize.height());

  const QSize chatSize = chatEmptyLabel_->sizeHint();
  chatEmptyLabel_->setGeometry((w - chatSize.width()) / 2, rounded(L::kChatEmptyLabelTop), chatSize.width(),
                               chatSize.height());
  const QSize searchSize = searchEmptyLabel_->sizeHint();
  searchEmptyLabel_->setGeometry((w - searchSize.width()) / 2, rounded(L::kChatEmptyLabelTop),
                                 searchSize.width(), searchSize.height());
}

}  // namespace quorvel
