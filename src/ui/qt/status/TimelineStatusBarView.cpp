#include "ui/qt/status/TimelineStatusBarView.h"

#include "ui/qt/BundledIcons.h"
#include "ui/qt/MenuTitle.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/settings/ElidedLabel.h"

#include <QAction>
#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPalette>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

namespace {

QString statusQString(const std::string& text) { return QString::fromStdString(text); }

QColor statusSecondaryLabelColor(const QPalette& palette) { return palette.color(QPalette::PlaceholderText); }

QColor statusTertiaryLabelColor(const QPalette& palette) {
  QColor color = palette.color(QPalette::PlaceholderText);
  color.setAlphaF(color.alphaF() * 0.6);
  return color;
}

QFont statusSmallFont(QWidget* widget, bool semibold = false) {
  QFont font = widget->font();
  font.setPointSizeF(11);
  if (semibold) font.setWeight(QFont::DemiBold);
  return font;
}

// A text of the bar that does not fit ends in "…" (never cut inside a word); the whole text is its
// tooltip. It keeps its natural width while the bar has room.
QLabel* statusLabel(QWidget* parent, const char* name) {
  auto* label = new ElidedLabel(QString(), Qt::ElideRight, parent);
  label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setFont(statusSmallFont(label));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, statusSecondaryLabelColor(palette));
  label->setPalette(palette);
  return label;
}

// A symbol drawn in one colour: the icon's shape filled with the tint.
QIcon statusTintedIcon(const QIcon& icon, const QColor& tint, int size) {
  if (icon.isNull()) return QIcon();
  QPixmap pixmap = icon.pixmap(size, size);
  QPainter painter(&pixmap);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(pixmap.rect(), tint);
  painter.end();
  return QIcon(pixmap);
}

}  // namespace

// ---- Indicators -----------------------------------------------------------------------------------------

OpenRouterStatusIndicatorButton::OpenRouterStatusIndicatorButton(QWidget* parent) : QAbstractButton(parent) {
  setObjectName(QStringLiteral("ui.status.openrouter"));
  setAccessibleName(QStringLiteral("OpenRouter status"));
  setFocusPolicy(Qt::NoFocus);
  setFixedSize(22, 22);
  setToolTip(plainTextToolTip(TimelineStatusController::openRouterToolTip(state_, retryPending_)));
}

void OpenRouterStatusIndicatorButton::setIndicator(const OpenRouterIndicatorState& state, bool retryPending,
                                                   const std::string& toolTip) {
  state_ = state;
  retryPending_ = retryPending;
  setToolTip(plainTextToolTip(toolTip));
  update();
}

void OpenRouterStatusIndicatorButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPalette& colors = palette();
  // A 10-point square centred in the bounds, inset by 1 on every side.
  const QRectF square((width() - 10) * 0.5, (height() - 10) * 0.5, 10, 10);
  const QRectF dot = square.adjusted(1, 1, -1, -1);
  switch (TimelineStatusController::openRouterDotFill(state_)) {
    case StatusDotFill::red:
      painter.setBrush(QColor(Qt::red));
      break;
    case StatusDotFill::green:
      painter.setBrush(QColor(0, 170, 0));
      break;
    case StatusDotFill::orange:
      painter.setBrush(QColor(255, 149, 0));
      break;
    case StatusDotFill::none:
      painter.setBrush(Qt::NoBrush);
      break;
  }
  painter.setPen(QPen(statusTertiaryLabelColor(colors), 1));
  painter.drawEllipse(dot);
  if (TimelineStatusController::drawsRetryPendingDot(state_, retryPending_)) {
    QColor grey = statusTertiaryLabelColor(colors);
    grey.setAlphaF(0.7);
    painter.setPen(Qt::NoPen);
    painter.setBrush(grey);
    painter.drawEllipse(QRectF(width() - 4 - 3, 3, 4, 4));
  }
}

WebAccessStatusIndicatorButton::WebAccessStatusIndicatorButton(QWidget* parent) : QPushButton(parent) {
  setObjectName(QStringLiteral("ui.status.network"));
  setAccessibleName(QStringLiteral("Web Server"));
  setFlat(true);
  setFocusPolicy(Qt::NoFocus);
  setFixedSize(22, 22);
  setIconSize(QSize(14, 14));
  setIndicator(WebAccessIndicatorState::inactive, "Web Server off");
}

void WebAccessStatusIndicatorButton::setIndicator(WebAccessIndicatorState state, const std::string& toolTip) {
  const QString tip = plainTextToolTip(toolTip);
  if (tip != this->toolTip()) setToolTip(tip);
  const char* symbol = "network-offline";
  QColor tint = statusSecondaryLabelColor(palette());
  switch (state) {
    case WebAccessIndicatorState::inactive:
      break;
    case WebAccessIndicatorState::limited:
      symbol = "network-wired";
      tint = QColor(255, 204, 0);
      break;
    case WebAccessIndicatorState::remote:
      symbol = "network-vpn";
      tint = QColor(0, 170, 0);
      break;
  }
  // The bar passes its state on at every change of any of its texts, many times a minute while the
  // web server is used: a new icon each time would leave its scaled pixmaps behind in the caches.
  if (shownTint_ && state == state_ && *shownTint_ == tint.rgba()) return;
  state_ = state;
  shownTint_ = tint.rgba();
  CachedIcon& cached = icons_[static_cast<std::size_t>(state)];
  if (cached.icon.isNull() || cached.tint != tint.rgba())
    cached = CachedIcon{tint.rgba(), statusTintedIcon(bundledThemeIcon(symbol), tint, 14)};
  setIcon(cached.icon);
  QPalette colors = palette();
  colors.setColor(QPalette::ButtonText, tint);
  setPalette(colors);
}

// ---- The bar ----------------------------------------------------------------------------------------------

TimelineStatusBarView::TimelineStatusBarView(TimelineStatusController::Collaborators collaborators,
                                             QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("quorvel.main.status"));
  setFixedHeight(kHeight);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Window);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(12, 0, 12, 0);
  layout->setSpacing(12);
  auto* stack = new QHBoxLayout;
  stack->setSpacing(16);
  stack->setAlignment(Qt::AlignVCenter);
  auto* trailing = new QHBoxLayout;
  trailing->setSpacing(4);
  layout->addLayout(stack);
  layout->addStretch(1);
  layout->addLayout(trailing);

  openRouterIndicator_ = new OpenRouterStatusIndicatorButton(this);
  webAccessIndicator_ = new WebAccessStatusIndicatorButton(this);
  gateLabel_ = statusLabel(this, "ui.status.gate");
  gateLabel_->hide();
  totalsLabel_ = statusLabel(this, "ui.status.totals");
  // The count and the selection are short: the long texts give way first.
  totalsLabel_->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
  retryButton_ = new QPushButton(QStringLiteral("Retry\u2026"), this);
  retryButton_->setObjectName(QStringLiteral("ui.status.retry"));
  retryButton_->setFont(statusSmallFont(retryButton_));
  retryButton_->hide();
  processingLabel_ = statusLabel(this, "ui.status.processing");
  costLabel_ = statusLabel(this, "ui.status.cost");
  selectionLabel_ = statusLabel(this, "ui.status.selection");
  selectionLabel_->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
  for (QWidget* widget :
       std::vector<QWidget*>{openRouterIndicator_, webAccessIndicator_, gateLabel_, totalsLabel_,
                             retryButton_, processingLabel_, costLabel_, selectionLabel_})
    stack->addWidget(widget, 0, Qt::AlignVCenter);

  walkthroughButton_ = new QPushButton(this);
  walkthroughButton_->setObjectName(QStringLiteral("ui.status.walkthrough"));
  walkthroughButton_->setFlat(true);
  walkthroughButton_->setFixedSize(44, 44);
  walkthroughButton_->setIconSize(QSize(16, 16));
  walkthroughButton_->setIcon(
      statusTintedIcon(bundledThemeIcon("help-about"), statusSecondaryLabelColor(palette()), 16));
  walkthroughButton_->setToolTip(QStringLiteral("Walkthrough"));
  walkthroughButton_->setAccessibleName(QStringLiteral("Walkthrough"));
  feedbackButton_ = new QPushButton(QStringLiteral("Feedback"), this);
  feedbackButton_->setObjectName(QStringLiteral("ui.status.feedback"));
  feedbackButton_->setFont(statusSmallFont(feedbackButton_, true));
  feedbackButton_->setToolTip(QStringLiteral("Send feedback"));
  feedbackButton_->setAccessibleName(QStringLiteral("Feedback"));
  feedbackButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  {
    QPalette colors = feedbackButton_->palette();
    colors.setColor(QPalette::Button, colors.color(QPalette::Highlight));
    colors.setColor(QPalette::ButtonText, colors.color(QPalette::HighlightedText));
    feedbackButton_->setPalette(colors);
  }
  trailing->addWidget(walkthroughButton_, 0, Qt::AlignVCenter);
  trailing->addWidget(feedbackButton_, 0, Qt::AlignVCenter);

  controller_ = TimelineStatusController::create(std::move(collaborators));
  // A form at an address that does not exist in this build is not offered.
  feedbackButton_->setVisible(controller_->offersFeedback());
  controller_->setChanged([this] { apply(); });
  apply();

  connect(openRouterIndicator_, &QAbstractButton::clicked, this,
          [this] { controller_->handleOpenRouterTapped(); });
  connect(webAccessIndicator_, &QAbstractButton::clicked, this,
          [this] { controller_->handleWebAccessTapped(); });
  connect(retryButton_, &QAbstractButton::clicked, this, [this] { showRetryMenu(); });
  connect(walkthroughButton_, &QAbstractButton::clicked, this,
          [this] { controller_->handleWalkthroughButtonTapped(); });
  connect(feedbackButton_, &QAbstractButton::clicked, this,
          [this] { controller_->handleFeedbackButtonTapped(); });
}

TimelineStatusBarView::~TimelineStatusBarView() {
  controller_->setChanged({});
  controller_->invalidate();
}

void TimelineStatusBarView::apply() {
  const TimelineStatusState& state = controller_->state();
  const auto setText = [](QLabel* label, const std::string& text) {
    label->setText(statusQString(text));
    label->setToolTip(plainTextToolTip(text));
  };
  setText(totalsLabel_, state.totalsText);
  setText(processingLabel_, state.processingText);
  setText(costLabel_, state.costText);
  setText(selectionLabel_, state.selectionText);
  setText(gateLabel_, state.gateText);
  gateLabel_->setVisible(state.gateVisible);
  retryButton_->setVisible(state.retryVisible);
  retryButton_->setEnabled(state.retryEnabled);
  openRouterIndicator_->setIndicator(state.openRouter, state.openRouterRetryPending, state.openRouterToolTip);
  webAccessIndicator_->setIndicator(state.webAccess, state.webAccessToolTip);
}

QMenu* TimelineStatusBarView::makeRetryMenu(QWidget* parent) const {
  const std::optional<std::vector<RetryMenuEntry>> entries = controller_->buildRetryMenu();
  if (!entries) return nullptr;
  auto* menu = new QMenu(parent);
  menu->setObjectName(QStringLiteral("ui.status.retryMenu"));
  for (const RetryMenuEntry& entry : *entries) {
    if (entry.isSeparator()) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(menuTitleFromData(statusQString(entry.title)));
    action->setData(statusQString(entry.representedObject));
    std::weak_ptr<TimelineStatusController> weak = controller_;
    connect(action, &QAction::triggered, menu, [weak, action] {
      const QVariant data = action->data();
      const std::shared_ptr<TimelineStatusController> controller = weak.lock();
      if (!controller) return;
      controller->handleRetryMenuSelection(data.typeId() == QMetaType::QString
                                               ? std::optional<std::string>(data.toString().toStdString())
                                               : std::nullopt);
    });
  }
  return menu;
}

void TimelineStatusBarView::showRetryMenu() {
  QMenu* menu = makeRetryMenu(this);
  if (menu == nullptr) return;
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(retryButton_->mapToGlobal(QPoint(0, 0)));
}

QWidget* TimelineStatusBarView::anchorWidget(StatusBarAnchorView view) const {
  switch (view) {
    case StatusBarAnchorView::openRouterIndicator:
      return openRouterIndicator_;
    case StatusBarAnchorView::webAccessIndicator:
      return webAccessIndicator_;
    case StatusBarAnchorView::retryButton:
      return retryButton_;
    case StatusBarAnchorView::processingLabel:
      return processingLabel_;
    case StatusBarAnchorView::gateLabel:
      return gateLabel_;
    case StatusBarAnchorView::costLabel:
      return costLabel_;
  }
  return nullptr;
}

QWidget* TimelineStatusBarView::walkthroughWidget(int step) const {
  TimelineStatusController::AnchorFacts facts;
  facts.retryButtonUnavailable = retryButton_->isHidden() || retryButton_->parentWidget() == nullptr;
  facts.costLabelFittingWidth = costLabel_->text().isEmpty() ? 0 : costLabel_->sizeHint().width();
  const std::optional<StatusBarAnchorView> view = controller_->walkthroughAnchorView(step, facts);
  return view ? anchorWidget(*view) : nullptr;
}

}  // namespace quorvel
