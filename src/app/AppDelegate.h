// The spine of the program: the fixed order in which one launch brings every subsystem up, the
// alerts after a refused database or a restore, and the life-cycle answers (activation, quit).
// One instance per process, created by the program's entry point; main queue only.
#pragma once

#include <functional>
#include <memory>

#include "app/AppEnvironment.h"
#include "app/MainWindowHandle.h"
#include "core/AlertPresenter.h"

namespace quorvel {

class AppDelegate {
 public:
  // What the program (the Qt layer) gives the delegate. Tests pass recording fakes.
  struct Options {
    // Creates the main window for the environment (it is shown by the delegate).
    std::function<std::unique_ptr<MainWindowHandle>(AppEnvironment&)> makeMainWindow;
    // Presents alerts without waiting for the user.
    AlertPresenter* alertPresenter = nullptr;
    // Asks the application to quit through its normal path (which calls applicationShouldTerminate
    // and applicationWillTerminate).
    std::function<void()> terminate;
    // Brings the application to the front, ignoring other applications.
    std::function<void()> activateApplication;
  };

  explicit AppDelegate(Options options);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The platform's callback once the event loop is ready: start steps, then the launch.
  void applicationDidFinishLaunching();
  // The launch; runs at most once per process.
  void launchNormalApplication();

  // Always true: terminate now.
  bool applicationShouldTerminate();
  void applicationWillTerminate();
  bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
  void applicationDidBecomeActive();

  // Set once by the launch; null before.
  AppEnvironment* environment() const { return environment_.get(); }
  MainWindowHandle* mainWindowController() const { return mainWindowController_.get(); }

 private:
  Options options_;
  bool didStartNormalApplication_ = false;
  std::unique_ptr<AppEnvironment> environment_;
  std::unique_ptr<MainWindowHandle> mainWindowController_;
};

}  // namespace quorvel
