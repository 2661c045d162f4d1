// What the desktop program adds around the application delegate on Qt: the user's input and the
// application's activation fed to platform::UserActivity, quorvelWindowDidBecomeMain whenever the
// window system moves the focus to one of the program's windows, a loop that outlives its last
// window, and one quit path for the program's own quit requests and for SIGINT and SIGTERM. One per
// process, on the GUI thread.
#pragma once

#include <QObject>

#include <functional>
#include <optional>

#include "platform/NotificationCenter.h"
#include "platform/UserActivity.h"

class QApplication;
class QEvent;

namespace quorvel {

class QtSignalNotifier;

class QtApplicationShell final : public QObject {
 public:
  // The delegate's life-cycle answers; main() wires them to the AppDelegate.
  struct Answers {
    std::function<bool()> shouldTerminate;
    std::function<void()> willTerminate;
    // Each time the application becomes active.
    std::function<void()> didBecomeActive;
  };

  // Installs the event filter, the activation link and the signal handlers; restores the
  // signals' previous handling when destroyed.
  explicit QtApplicationShell(
      QApplication& application, platform::UserActivity& activity = platform::UserActivity::shared(),
      platform::NotificationCenter& notifications = platform::NotificationCenter::shared());
  ~QtApplicationShell() override;
  QtApplicationShell(const QtApplicationShell&) = delete;
  QtApplicationShell& operator=(const QtApplicationShell&) = delete;

  void setAnswers(Answers answers) { answers_ = std::move(answers); }

  // The quit path: when the delegate agrees, it is told the application will terminate and the
  // loop ends with the exit status. Once the delegate has been told, later requests do nothing.
  void requestQuit(int exitStatus = 0);

  // After the launch has shown the main window: when the window system has not reported the
  // application's state by then, the application counts as active.
  void mainWindowShown();

  // The input event type an event of the window system counts as; nothing for other events.
  static std::optional<platform::InputEventType> inputEventType(const QEvent& event);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void applicationStateChanged(Qt::ApplicationState state);

  platform::UserActivity& activity_;
  Answers answers_;
  bool stateReported_ = false;
  bool terminating_ = false;
  QtSignalNotifier* signalNotifier_ = nullptr;
};

}  // namespace quorvel
