/*
 * Builds the sidebar's widgets once and redraws them from the controller's presentation record
 * whenever the controller reports a change. A user's tab click goes to the controller, and the
 * pane stack follows only when render() runs. A tab's raw value is its index in the tab bar and in
 * the stack alike, so both must be filled in that order. The controller is shared and may outlive
 * the widget, so the destructor first takes back the callback, then detaches the panes.
 */
#include "ui/qt/sidebar/SidebarWidget.h"

#include <QEvent>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

#include <utility>
#include <vector>

#include "ui/qt/settings/ElidedLabel.h"
#include "ui/qt/timeline/TimelineRowStyle.h"

namespace quorvel {

namespace {

// The length is passed along because a string_view need not end in a null character.
QString sidebarText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Takes every mouse, wheel and key event over the panes while it shows, so nothing below reacts.
class SidebarInputEatingOverlay final : public QWidget {
 public:
  explicit SidebarInputEatingOverlay(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  bool event(QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
      case QEvent::Wheel:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::ContextMenu:
        // Accepting the event keeps Qt from offering it to the parent widget. Types not listed
        // here, painting among them, take the normal path.
        event->accept();
        return true;
      default:
        return QWidget::event(event);
    }
  }
};

ElidedLabel* sidebarLabel(QWidget* parent, int pointSize, bool semibold) {
  auto* label = new ElidedLabel(QString(), Qt::ElideRight, parent);
  QFont font = label->font();
  font.setPointSize(pointSize);
  if (semibold) font.setWeight(QFont::DemiBold);
  label->setFont(font);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

SidebarWidget::SidebarWidget(std::shared_ptr<SidebarController> controller, QWidget* summaryPane,
                             QWidget* originalPane, QWidget* parent)
    : SidebarWidget(std::move(controller), summaryPane, originalPane, nullptr, parent) {}

SidebarWidget::SidebarWidget(std::shared_ptr<SidebarController> controller, QWidget* summaryPane,
                             QWidget* originalPane, QWidget* chatPane, QWidget* parent)
    : QWidget(parent), controller_(std::move(controller)) {
  setObjectName("quorvel.sidebar");
  // The layout comes first, since render() dereferences the widgets made there. The callback
  // reports later changes only, so the present state is drawn by hand afterwards.
  buildLayout(summaryPane, originalPane, chatPane);
  controller_->setPresentationChanged([this] { render(); });
  render();
}

SidebarWidget::~SidebarWidget() {
  // The callback captures this, so it is cleared before any widget is deleted.
  controller_->setPresentationChanged({});
  // The chat pane observes the adapter the controller's chat host owns, so it goes first.
  delete chatPane_;
  // Deleting the pane also removes it from the stack and from its parent's children, so it is not
  // deleted a second time with the others.
  chatPane_ = nullptr;
  // The panes are child widgets, deleted after this body.
  controller_->detachPanes();
}

void SidebarWidget::buildLayout(QWidget* summaryPane, QWidget* originalPane, QWidget* chatPane) {
  titleLabel_ = sidebarLabel(this, kTitlePointSize, /*semibold=*/true);
  titleLabel_->setObjectName("quorvel.sidebar.title");
  subtitleLabel_ = sidebarLabel(this, kSubtitlePointSize, /*semibold=*/false);
  subtitleLabel_->setObjectName("quorvel.sidebar.subtitle");
  QPalette palette = subtitleLabel_->palette();
  palette.setColor(QPalette::WindowText, TimelineRowStyle::secondaryLabelColor().resolve(palette));
  subtitleLabel_->setPalette(palette);

  auto* labels = new QVBoxLayout();
  labels->setSpacing(2);
  labels->setContentsMargins(0, 0, 0, 0);
  labels->addWidget(titleLabel_);
  labels->addWidget(subtitleLabel_);

  tabBar_ = new QTabBar(this);
  tabBar_->setObjectName("quorvel.sidebar.tabs");
  tabBar_->setExpanding(false);
  tabBar_->setDrawBase(false);
  tabBar_->addTab(QStringLiteral("Summary"));
  tabBar_->addTab(QStringLiteral("Original"));
  tabBar_->addTab(QStringLiteral("Chat"));
  connect(tabBar_, &QTabBar::currentChanged, this, [this](int index) {
    // Without the guard, a tab change made by render() would come back to the controller as a
    // click.
    if (!rendering_) controller_->tabChanged(index);
  });

  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  header->setContentsMargins(0, 0, 0, 0);
  header->addLayout(labels, 1);
  header->addWidget(tabBar_, 0, Qt::AlignVCenter);

  separator_ = new QFrame(this);
  separator_->setObjectName("quorvel.sidebar.separator");
  separator_->setFrameShape(QFrame::HLine);
  separator_->setFrameShadow(QFrame::Sunken);
  separator_->setFixedHeight(1);

  paneStack_ = new QStackedWidget(this);
  paneStack_->setObjectName("quorvel.sidebar.panes");
  // An empty widget takes the place of a missing pane, so the accessors have something to
  // dereference and the later panes keep their stack indexes.
  summaryPane_ = summaryPane ? summaryPane : new QWidget();
  originalPane_ = originalPane ? originalPane : new QWidget();
  if (chatPane != nullptr) {
    chatPane_ = chatPane;
  } else {
    // A stand-in where no chat views are given.
    auto* chat = new QLabel(QStringLiteral("Chat"));
    chat->setAlignment(Qt::AlignCenter);
    chatPane_ = chat;
  }
  chatPane_->setObjectName("quorvel.sidebar.chatPane");
  paneStack_->addWidget(summaryPane_);
  paneStack_->addWidget(originalPane_);
  paneStack_->addWidget(chatPane_);
  // The stack owns the effect once it is set. While disabled, the effect leaves the panes to be
  // painted directly.
  paneOpacityEffect_ = new QGraphicsOpacityEffect(paneStack_);
  paneOpacityEffect_->setOpacity(1.0);
  paneOpacityEffect_->setEnabled(false);
  paneStack_->setGraphicsEffect(paneOpacityEffect_);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, kMargin, 0, 0);
  root->setSpacing(0);
  auto* headerBox = new QWidget(this);
  auto* headerLayout = new QVBoxLayout(headerBox);
  headerLayout->setContentsMargins(kMargin, 0, kMargin, 0);
  headerLayout->setSpacing(6);
  headerLayout->addLayout(header);
  root->addWidget(headerBox);
  root->addSpacing(8);
  root->addWidget(separator_);
  root->addSpacing(8);
  root->addWidget(paneStack_, 1);

  // The overlay is in no layout, so placeOverlay() sets its geometry by hand. It starts hidden and
  // render() decides when it shows.
  overlay_ = new SidebarInputEatingOverlay(this);
  overlay_->setObjectName("quorvel.sidebar.overlay");
  overlay_->hide();
}

void SidebarWidget::render() {
  const SidebarPresentation& shown = controller_->presentation();
  titleLabel_->setText(sidebarText(shown.title));
  subtitleLabel_->setText(sidebarText(shown.subtitle));
  // The guard covers the enabling loop too: disabling the current tab makes QTabBar move to
  // another one and emit currentChanged.
  rendering_ = true;
  for (const SidebarTab tab : kAllSidebarTabs)
    tabBar_->setTabEnabled(rawValue(tab), shown.tabEnabled[rawValue(tab)]);
  tabBar_->setCurrentIndex(rawValue(shown.currentTab));
  rendering_ = false;
  paneStack_->setCurrentIndex(rawValue(shown.currentTab));
  paneOpacityEffect_->setOpacity(shown.paneOpacity);
  // At an opacity of 0.4 the effect is on and dims the panes; at 1.0 it is off.
  paneOpacityEffect_->setEnabled(shown.paneOpacity < 1.0);
  overlay_->setVisible(!shown.interactionEnabled);
  if (!shown.interactionEnabled) {
    // The overlay takes the stack's present geometry and goes above its siblings. It covers the
    // panes alone, so the header stays reachable while they are blocked.
    placeOverlay();
    overlay_->raise();
  }
}

double SidebarWidget::paneOpacity() const {
  // A disabled effect draws nothing differently, so the panes then count as fully opaque whatever
  // value it holds.
  return paneOpacityEffect_->isEnabled() ? paneOpacityEffect_->opacity() : 1.0;
}

void SidebarWidget::placeOverlay() { overlay_->setGeometry(paneStack_->geometry()); }

void SidebarWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeOverlay();
}

SidebarSegmentRect SidebarWidget::segmentRect(SidebarTab tab) const {
  std::vector<double> widths;
  // The widths are collected in tab order, so the tab's raw value is also its index in them. The
  // controller works out the rectangle from these and the bar's size.
  for (int index = 0; index < tabBar_->count(); ++index) widths.push_back(tabBar_->tabRect(index).width());
  return SidebarController::segmentAnchorRect(tabBar_->width(), tabBar_->height(), rawValue(tab), widths);
}

}  // namespace quorvel
