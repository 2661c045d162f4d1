// The main window in Qt: the title "tessaro", the toolbar "quorvel.main.toolbar", and below it the
// timeline and the detail sidebar in a splitter above the 44-point status strip. It draws and
// measures; every decision is the MainWindowController's, which receives the window's events
// (close, move, resize, screen change, Escape first, a user's drag of the divider). It also holds
// the window's walkthrough coordinator, whose cards open above it. Main thread only.
#pragma once

#include "app/window/MainWindowController.h"
#include "app/window/MainWindowPanes.h"
#include "app/window/QuorvelWalkthroughCoordinator.h"

#include <QMainWindow>

#include <functional>
#include <memory>

class QSplitter;
class QToolBar;

namespace quorvel {

class QtMainWindow final : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr const char* kTitle = "tessaro";
  static constexpr const char* kObjectName = "quorvel.main.window";
  static constexpr const char* kToolbarIdentifier = "quorvel.main.toolbar";
  static constexpr int kMinimumSidebarWidth = 450;

  // The timeline pane's widget, made as a child of the splitter, and the pane the controllers call;
  // both live as long as the window.
  struct TimelineSlot {
    QWidget* widget = nullptr;
    TimelinePane* pane = nullptr;
  };
  using MakeTimeline = std::function<TimelineSlot(QWidget* parent)>;
  // The same for the detail sidebar.
  struct SidebarSlot {
    QWidget* widget = nullptr;
    SidebarPane* pane = nullptr;
  };
  using MakeSidebar = std::function<SidebarSlot(QWidget* parent)>;
  // The toolbar's controller over the window's QToolBar and sidebar; it must outlive the window.
  using MakeToolbar = std::function<MainWindowToolbar*(QToolBar& toolbar, SidebarPane& sidebar)>;
  // The status bar's widget, made as a child of the window's content below the split view, and the
  // pane the controllers call.
  struct StatusBarSlot {
    QWidget* widget = nullptr;
    MainWindowStatusBar* pane = nullptr;
  };
  using MakeStatusBar = std::function<StatusBarSlot(QWidget* parent)>;

  // The walkthrough runs on the given queues and clock (the shared ones and the system clock when
  // null) and shows Qt cards above this window unless the options make other cards. Every maker
  // must be given: a window is made only with its panes.
  QtMainWindow(QuorvelWalkthroughCoordinator::Options walkthroughOptions, const MakeTimeline& makeTimeline,
               const MakeSidebar& makeSidebar, const MakeToolbar& makeToolbar,
               const MakeStatusBar& makeStatusBar);
  ~QtMainWindow() override;

  // Events go to the controller from now on, and the walkthrough reaches the window's content
  // through it; null stops them (before the controller goes).
  void attachController(MainWindowController* controller);

  // What the controller drives; the parts live as long as this window.
  MainWindowParts parts();
  // The onboarding the controller presents; it outlives the controller. Set before the controller
  // is made: a window without one has no onboarding to show.
  void setOnboarding(OnboardingPresenting* onboarding) { onboardingPresenting_ = onboarding; }

  QToolBar& toolbar() const { return *toolbar_; }
  QSplitter& splitter() const { return *splitter_; }
  QWidget& timeline() const { return *timeline_; }
  QWidget& sidebar() const { return *sidebar_; }
  QWidget& statusStrip() const { return *statusStrip_; }
  QuorvelWalkthroughCoordinator& walkthrough() const { return *walkthrough_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Surface;
  class SplitView;

  void frameChanged();

  QToolBar* toolbar_ = nullptr;
  QSplitter* splitter_ = nullptr;
  QWidget* timeline_ = nullptr;
  TimelinePane* timelinePane_ = nullptr;
  QWidget* sidebar_ = nullptr;
  SidebarPane* sidebarPane_ = nullptr;
  QWidget* statusStrip_ = nullptr;
  MainWindowStatusBar* statusBarPane_ = nullptr;
  std::unique_ptr<Surface> surface_;
  std::unique_ptr<SplitView> splitView_;
  MainWindowToolbar* toolbarPane_ = nullptr;
  // After the panes it reads: it goes first.
  std::unique_ptr<QuorvelWalkthroughCoordinator> walkthrough_;
  OnboardingPresenting* onboardingPresenting_ = nullptr;
  MainWindowController* controller_ = nullptr;
};

}  // namespace quorvel
