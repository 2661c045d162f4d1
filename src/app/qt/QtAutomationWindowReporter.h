// The Qt side of the test-only window report (AutomationWindowReport): on each SIGUSR1, taken from
// its handler to the GUI thread through a pipe as the quit signals are, it reads the main window's
// widgets by their object names, grabs the window into PNGs with the sidebar's Summary tab shown and
// with its Chat tab shown (choosing each tab as a click does, then the one shown before again), and
// writes the report last, whole, so a test can wait for its file. The program makes one only in a
// run that names a report folder; it adds nothing to any other. One per process, on the GUI thread.
#pragma once

#include <QObject>

#include <filesystem>
#include <functional>
#include <vector>

#include "app/automation/AutomationWindowReport.h"

class QTabBar;
class QWidget;

namespace quorvel {

class QtSignalNotifier;

class QtAutomationWindowReporter final : public QObject {
 public:
  static constexpr const char* kSummaryGrabFile = "main-window-summary.png";
  static constexpr const char* kChatGrabFile = "main-window-chat.png";

  // The main window, or null while there is none.
  using FindWindow = std::function<QWidget*()>;

  // Takes SIGUSR1 from now on; gives it back its previous handling when destroyed.
  QtAutomationWindowReporter(std::filesystem::path folder, FindWindow findWindow);
  ~QtAutomationWindowReporter() override;
  QtAutomationWindowReporter(const QtAutomationWindowReporter&) = delete;
  QtAutomationWindowReporter& operator=(const QtAutomationWindowReporter&) = delete;

  // Starts a report, its steps on the loop; a request while one runs is answered by one more report
  // after it.
  void requestReport();
  // Told after each report file is written (or failed to be), for tests.
  void setReportFinished(std::function<void()> finished) { finished_ = std::move(finished); }

  // What the window's widgets show now, without the grabs; a null window is "not found".
  static AutomationWindowFacts readWindow(const QWidget* window);
  // Every window the program shows now, pop-up menus and tool tips aside, against its screen.
  static std::vector<AutomationWindowFacts::OpenWindow> readOpenWindows();

 private:
  void showTabForGrab(std::size_t grab);
  void grabShownTab(std::size_t grab, int tabIndex);
  void finish();
  QTabBar* sidebarTabs() const;
  // Takes a tab chosen by someone else since the report's own last choice as the one to leave.
  void keepTabChosenMeanwhile(const QTabBar& tabs);

  std::filesystem::path folder_;
  FindWindow findWindow_;
  QtSignalNotifier* signalNotifier_ = nullptr;
  bool running_ = false;
  bool requestedAgain_ = false;
  AutomationWindowFacts facts_;
  // The sidebar tab shown before the grabs, chosen again after them; -1 without a sidebar.
  int tabBefore_ = -1;
  // The tab the report itself left shown last; -1 before its first choice. A tab shown instead
  // was chosen by the program or the user between two grabs, and is the one the window keeps.
  int tabShownByReport_ = -1;
  std::function<void()> finished_;
};

}  // namespace quorvel
