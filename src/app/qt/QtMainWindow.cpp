#include "app/qt/QtMainWindow.h"

#include "app/qt/QtFrameRect.h"
#include "app/qt/QtWalkthroughCard.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QSplitter>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace quorvel {

// The window as the controller sees it. Its frame is the client-area geometry in global
// coordinates, which setGeometry() gives back unchanged, whatever the window manager's decorations.
class QtMainWindow::Surface final : public MainWindowSurface {
 public:
  explicit Surface(QtMainWindow& window) : window_(window) {}

  FrameRect frame() const override { return frameRectOf(window_.geometry()); }
  void setFrame(const FrameRect& frame) override {
    window_.setGeometry(QRect(frame.x, frame.y, frame.width, frame.height));
  }
  std::optional<FrameRect> mainScreen() const override {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return std::nullopt;
    return frameRectOf(screen->geometry());
  }
  std::vector<FrameRect> screens() const override {
    std::vector<FrameRect> frames;
    for (const QScreen* screen : QGuiApplication::screens())
      frames.push_back(frameRectOf(screen->geometry()));
    return frames;
  }
  FrameSize contentSize() const override { return FrameSize{window_.width(), window_.height()}; }
  void setContentSize(const FrameSize& size) override { window_.resize(size.width, size.height); }
  FrameSize minimumContentSize() const override {
    return FrameSize{window_.minimumWidth(), window_.minimumHeight()};
  }
  void setMinimumContentSize(const FrameSize& size) override {
    window_.setMinimumSize(size.width, size.height);
  }
  void show() override { window_.show(); }
  void hide() override { window_.hide(); }
  bool isVisible() const override { return window_.isVisible(); }
  // Ordering a window front shows it too: a closed (hidden) or minimised window comes back. A modal
  // window open over it (the onboarding, an alert) comes above it and takes the focus, as the
  // window below takes no input meanwhile.
  void makeKeyAndOrderFront() override {
    if (window_.isMinimized()) {
      window_.showNormal();
    } else {
      window_.show();
    }
    window_.raise();
    QWidget* modal = QApplication::activeModalWidget();
    QWidget* focused = modal != nullptr && modal->isVisible() ? modal->window() : &window_;
    if (focused != &window_) focused->raise();
    focused->activateWindow();
  }

 private:
  QtMainWindow& window_;
};

// The splitter as the content controller sees it: hiding the sidebar leaves the window's size and
// gives the room to the timeline.
class QtMainWindow::SplitView final : public MainWindowSplitView {
 public:
  SplitView(QSplitter& splitter, QWidget& sidebar) : splitter_(splitter), sidebar_(sidebar) {}

  bool isSidebarCollapsed() const override { return sidebar_.isHidden(); }
  void setSidebarCollapsed(bool collapsed) override { sidebar_.setVisible(!collapsed); }
  double width() const override { return splitter_.width(); }
  void setDividerPosition(double position) override {
    const int total = splitter_.width();
    const int left = std::clamp(static_cast<int>(std::lround(position)), 0, std::max(total, 0));
    const int right = std::max(0, total - left - splitter_.handleWidth());
    splitter_.setSizes({left, right});
  }

 private:
  QSplitter& splitter_;
  QWidget& sidebar_;
};

QtMainWindow::QtMainWindow(QuorvelWalkthroughCoordinator::Options walkthroughOptions,
                           const MakeTimeline& makeTimeline, const MakeSidebar& makeSidebar,
                           const MakeToolbar& makeToolbar, const MakeStatusBar& makeStatusBar) {
  setWindowTitle(kTitle);
  setObjectName(kObjectName);

  toolbar_ = addToolBar(QStringLiteral("Toolbar"));
  toolbar_->setObjectName(kToolbarIdentifier);
  toolbar_->setMovable(false);
  toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);

  auto* content = new QWidget(this);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  splitter_ = new QSplitter(Qt::Horizontal, content);
  splitter_->setObjectName("quorvel.main.split");
  const TimelineSlot timeline = makeTimeline(splitter_);
  timeline_ = timeline.widget;
  timelinePane_ = timeline.pane;
  const SidebarSlot sidebar = makeSidebar(splitter_);
  sidebar_ = sidebar.widget;
  sidebarPane_ = sidebar.pane;
  sidebar_->setMinimumWidth(kMinimumSidebarWidth);
  splitter_->addWidget(timeline_);
  splitter_->addWidget(sidebar_);
  // The timeline takes what the window gains or loses; the sidebar keeps its width.
  splitter_->setStretchFactor(0, 1);
  splitter_->setStretchFactor(1, 0);
  // Only the setting hides the sidebar; a drag cannot collapse either pane.
  splitter_->setCollapsible(0, false);
  splitter_->setCollapsible(1, false);
  splitter_->setSizes({67, 33});

  toolbarPane_ = makeToolbar(*toolbar_, *sidebarPane_);

  const StatusBarSlot statusBar = makeStatusBar(content);
  statusStrip_ = statusBar.widget;
  statusBarPane_ = statusBar.pane;
  layout->addWidget(splitter_, 1);
  layout->addWidget(statusStrip_);
  setCentralWidget(content);

  surface_ = std::make_unique<Surface>(*this);
  splitView_ = std::make_unique<SplitView>(*splitter_, *sidebar_);
  if (!walkthroughOptions.makeCard) walkthroughOptions.makeCard = qtWalkthroughCardFactory(this);
  walkthrough_ = std::make_unique<QuorvelWalkthroughCoordinator>(*toolbarPane_, *statusBarPane_,
                                                                 std::move(walkthroughOptions));

  // Only a drag of the handle reports a move: setSizes() and window resizes do not.
  connect(splitter_, &QSplitter::splitterMoved, this, [this] {
    if (controller_ != nullptr)
      controller_->contentController().splitViewDidResizeSubviews(/*isUserDrag=*/true);
  });

  // Key events reach the native window before any widget: Escape is offered to the controller there.
  winId();
  if (QWindow* handle = windowHandle()) {
    handle->installEventFilter(this);
    connect(handle, &QWindow::screenChanged, this, [this] { frameChanged(); });
  }
}

QtMainWindow::~QtMainWindow() {
  controller_ = nullptr;
  // Its card goes while this window and the panes it points at are still whole.
  walkthrough_.reset();
}

void QtMainWindow::attachController(MainWindowController* controller) {
  controller_ = controller;
  walkthrough_->setContentController(controller != nullptr ? controller->contentController().weak_from_this()
                                                           : std::weak_ptr<MainWindowContentController>());
}

MainWindowParts QtMainWindow::parts() {
  return MainWindowParts{surface_.get(), splitView_.get(), timelinePane_,      sidebarPane_,
                         toolbarPane_,   statusBarPane_,   walkthrough_.get(), onboardingPresenting_};
}

void QtMainWindow::closeEvent(QCloseEvent* event) {
  if (controller_ != nullptr && !controller_->windowShouldClose()) {
    event->ignore();
    return;
  }
  QMainWindow::closeEvent(event);
}

void QtMainWindow::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  frameChanged();
}

void QtMainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  frameChanged();
}

bool QtMainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (controller_ != nullptr && watched == windowHandle() && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape && controller_->handleEscapeKey()) return true;
    // The tour's card takes no keyboard of its own: the window moves it on, as the onboarding's
    // Return does.
    const bool advances =
        key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Right;
    if (advances && key->modifiers() == Qt::NoModifier && controller_->handleWalkthroughAdvanceKey())
      return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

void QtMainWindow::frameChanged() {
  if (controller_ != nullptr) controller_->windowDidChangeFrame();
}

}  // namespace quorvel
