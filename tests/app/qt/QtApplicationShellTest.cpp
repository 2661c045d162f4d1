// The program's glue around the delegate under the offscreen platform: input and activation fed to
// UserActivity, the quit path, and SIGINT and SIGTERM taking it.
#include "app/qt/QtApplicationShell.h"

#include "database/ItemNotifications.h"
#include "platform/NotificationCenter.h"
#include "platform/UserActivity.h"

#include "QtLoopTestSupport.h"

#include <QApplication>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using platform::InputEventType;
using testing_support::runLoopUntil;

// The downcast is unchecked, so the object behind qtApplication() has to be a QApplication. A
// plain QGuiApplication would not do, since the tests below create widgets.
QApplication& guiApplication() { return static_cast<QApplication&>(testing_support::qtApplication()); }

// `button` is the one that caused the event and `buttons` those still held afterwards, as Qt fills
// them in. A release therefore passes NoButton as `buttons`, and a move passes NoButton as
// `button`.
std::unique_ptr<QEvent> mouse(QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons buttons) {
  return std::make_unique<QMouseEvent>(type, QPointF(5, 5), QPointF(5, 5), button, buttons, Qt::NoModifier);
}

std::unique_ptr<QEvent> key(QEvent::Type type, Qt::Key which) {
  return std::make_unique<QKeyEvent>(type, which, Qt::NoModifier);
}

// The gesture type is the one thing that varies between the gesture cases. Finger count, value and
// positions stay fixed, so a differing result can come from the type alone.
std::unique_ptr<QEvent> gesture(Qt::NativeGestureType type) {
  return std::make_unique<QNativeGestureEvent>(type, QPointingDevice::primaryPointingDevice(), 2, QPointF(),
                                               QPointF(), QPointF(), 0.1, QPointF(), 0);
}

// One row of the mapping table. An `expected` of nullopt stands for an event that must not count
// as input at all.
struct InputCase {
  const char* name;
  // A factory rather than a finished event: a braced list copies its elements into the vector, and
  // a struct holding a unique_ptr could not be copied.
  std::function<std::unique_ptr<QEvent>()> make;
  std::optional<InputEventType> expected;
};

TEST(QtApplicationShellInput, WindowSystemEventsMapToInputEventTypes) {
  guiApplication();
  // Moves are told apart by the buttons held: none gives mouseMoved, and with left and right both
  // held the left one wins and gives leftMouseDragged. Modifier keys and caps lock give
  // flagsChanged instead of keyDown or keyUp, for a press and a release alike.
  const std::vector<InputCase> cases = {
      {"left press", [] { return mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton); },
       InputEventType::leftMouseDown},
      {"double click counts as a press",
       [] { return mouse(QEvent::MouseButtonDblClick, Qt::LeftButton, Qt::LeftButton); },
       InputEventType::leftMouseDown},
      {"left release", [] { return mouse(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton); },
       InputEventType::leftMouseUp},
      {"right press", [] { return mouse(QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton); },
       InputEventType::rightMouseDown},
      {"right release", [] { return mouse(QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton); },
       InputEventType::rightMouseUp},
      {"middle press", [] { return mouse(QEvent::MouseButtonPress, Qt::MiddleButton, Qt::MiddleButton); },
       InputEventType::otherMouseDown},
      {"back release", [] { return mouse(QEvent::MouseButtonRelease, Qt::BackButton, Qt::NoButton); },
       InputEventType::otherMouseUp},
      {"move", [] { return mouse(QEvent::MouseMove, Qt::NoButton, Qt::NoButton); },
       InputEventType::mouseMoved},
      {"left drag", [] { return mouse(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton | Qt::RightButton); },
       InputEventType::leftMouseDragged},
      {"right drag", [] { return mouse(QEvent::MouseMove, Qt::NoButton, Qt::RightButton); },
       InputEventType::rightMouseDragged},
      {"middle drag", [] { return mouse(QEvent::MouseMove, Qt::NoButton, Qt::MiddleButton); },
       InputEventType::otherMouseDragged},
      {"key press", [] { return key(QEvent::KeyPress, Qt::Key_A); }, InputEventType::keyDown},
      {"key release", [] { return key(QEvent::KeyRelease, Qt::Key_Escape); }, InputEventType::keyUp},
      {"shift press", [] { return key(QEvent::KeyPress, Qt::Key_Shift); }, InputEventType::flagsChanged},
      {"control release", [] { return key(QEvent::KeyRelease, Qt::Key_Control); },
       InputEventType::flagsChanged},
      {"caps lock", [] { return key(QEvent::KeyPress, Qt::Key_CapsLock); }, InputEventType::flagsChanged},
      {"wheel",
       [] {
         // The pixel delta is empty and the angle delta is 120 eighths of a degree, 15 degrees or
         // one notch of an ordinary wheel. There is no scroll phase, and the event still has to
         // map to scrollWheel.
         return std::make_unique<QWheelEvent>(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120),
                                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
       },
       InputEventType::scrollWheel},
      {"enter", [] { return std::make_unique<QEnterEvent>(QPointF(), QPointF(), QPointF()); },
       InputEventType::mouseEntered},
      {"leave", [] { return std::make_unique<QEvent>(QEvent::Leave); }, InputEventType::mouseExited},
      {"pinch", [] { return gesture(Qt::ZoomNativeGesture); }, InputEventType::magnify},
      {"smart zoom", [] { return gesture(Qt::SmartZoomNativeGesture); }, InputEventType::smartMagnify},
      {"rotation", [] { return gesture(Qt::RotateNativeGesture); }, InputEventType::rotate},
      {"swipe", [] { return gesture(Qt::SwipeNativeGesture); }, InputEventType::swipe},
      {"gesture begins", [] { return gesture(Qt::BeginNativeGesture); }, InputEventType::gesture},
      {"paint is no input", [] { return std::make_unique<QEvent>(QEvent::UpdateRequest); }, std::nullopt},
      {"focus is no input", [] { return std::make_unique<QEvent>(QEvent::FocusIn); }, std::nullopt},
  };
  // The event is a temporary that lives until the mapping has returned, so the dereferenced
  // pointer stays valid for the call.
  for (const InputCase& c : cases)
    EXPECT_EQ(QtApplicationShell::inputEventType(*c.make()), c.expected) << c.name;
}

// googletest builds a new fixture for each test, so notifications and activity start fresh while
// the application object is shared. The tests create their shells as locals, which are destroyed
// before the members the shells refer to.
class QtApplicationShellTest : public testing::Test {
 protected:
  QApplication& application_ = guiApplication();
  platform::NotificationCenter center_;
  // Built over center_, so it has to stay declared after it; destruction then runs the other way
  // round.
  platform::UserActivity activity_{center_};
  std::vector<InputEventType> seen_;
};

TEST_F(QtApplicationShellTest, CountsEachInputOnceAtItsWindow) {
  QtApplicationShell shell(application_, activity_);
  // The inverted zero mask has every bit set, so the monitor asks for all input types and an
  // unexpected extra event would show up in `seen_` too.
  activity_.addLocalMonitor(~platform::InputEventMask{0},
                            [this](InputEventType type) { seen_.push_back(type); });
  QWidget window;
  auto* child = new QWidget(&window);
  // The child covers 0,0 to 50,50 and the mouse events are at 5,5, so Qt passes them on from the
  // window to the child. That second pass is what could lead to double counting.
  child->setGeometry(0, 0, 50, 50);
  window.resize(100, 100);
  window.show();
  // A widget has a window handle only once its native window exists, which show() brings about.
  // The handle receives the events below, so the test stops here without one.
  ASSERT_NE(window.windowHandle(), nullptr);
  // Showing the window may itself deliver input such as an enter event; the count starts after
  // that.
  seen_.clear();

  // Through the window, as the window system delivers them: the widgets' own passes are not counted.
  const std::vector<std::unique_ptr<QEvent>> events = [] {
    // A unique_ptr cannot be copied out of a braced list, so the events are pushed one by one; the
    // lambda around it lets the result be const.
    std::vector<std::unique_ptr<QEvent>> list;
    list.push_back(mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton));
    list.push_back(mouse(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton));
    list.push_back(key(QEvent::KeyPress, Qt::Key_B));
    return list;
  }();
  // sendEvent() delivers synchronously and does not take ownership. `seen_` is therefore complete
  // when the loop ends, and the list still owns its events.
  for (const auto& event : events) QCoreApplication::sendEvent(window.windowHandle(), event.get());
  EXPECT_EQ(seen_, (std::vector<InputEventType>{InputEventType::leftMouseDown, InputEventType::leftMouseUp,
                                                InputEventType::keyDown}));

  // Sent straight to a widget, an event did not come from the window system.
  seen_.clear();
  auto direct = key(QEvent::KeyPress, Qt::Key_C);
  QCoreApplication::sendEvent(child, direct.get());
  EXPECT_TRUE(seen_.empty());
}

TEST_F(QtApplicationShellTest, AWindowTakingTheFocusBecomesMainWhicheverItIs) {
  QtApplicationShell shell(application_, activity_, center_);
  int becameMain = 0;
  const platform::NotificationCenter::Observation observation = center_.addObserver(
      std::string(quorvelWindowDidBecomeMain), [&](const platform::Notification&) { ++becameMain; });
  QWidget first;
  QWidget second;
  for (QWidget* window : {&first, &second}) {
    window->resize(100, 100);
    window->show();
  }
  // Shown windows may take the focus by themselves: start from the one that has not.
  runLoopUntil([] { return QGuiApplication::focusWindow() != nullptr; });
  // If no window took the focus in time, focusWindow() is null, the comparison fails and `first`
  // counts as the unfocused one.
  QWidget* unfocused = QGuiApplication::focusWindow() == first.windowHandle() ? &second : &first;
  QWidget* focused = unfocused == &first ? &second : &first;
  // Each step goes to the window that does not have the focus, so each is a real change. Beginning
  // with the focused one would change nothing and the count would not rise.
  for (QWidget* window : {unfocused, focused, unfocused}) {
    // Read anew at each step, because showing the windows may already have posted the
    // notification; the rise by one is what matters.
    const int before = becameMain;
    window->windowHandle()->requestActivate();
    EXPECT_TRUE(runLoopUntil([&] { return QGuiApplication::focusWindow() == window->windowHandle(); }));
    EXPECT_EQ(becameMain, before + 1);
  }
}

TEST_F(QtApplicationShellTest, TheLoopOutlivesTheLastWindow) {
  // Set to true first, so that the false read below can only come from the shell's constructor.
  QGuiApplication::setQuitOnLastWindowClosed(true);
  QtApplicationShell shell(application_, activity_);
  EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
}

TEST_F(QtApplicationShellTest, ApplicationStateDrivesUserActivityAndTheDelegatesActivation) {
  std::vector<std::string> notices;
  const auto observation =
      center_.addObserver("", [&](const platform::Notification& n) { notices.push_back(n.name); });
  int didBecomeActive = 0;
  {
    // The inner scope ends this shell before `silent` is constructed further down, as a second one
    // alive at the same time is a fatal error.
    QtApplicationShell shell(application_, activity_);
    shell.setAnswers({nullptr, nullptr, [&] { ++didBecomeActive; }});
    // The signal is emitted by hand, so the test decides which states are reported and when,
    // whatever the offscreen platform does.
    Q_EMIT application_.applicationStateChanged(Qt::ApplicationInactive);
    shell.mainWindowShown();
    EXPECT_FALSE(activity_.isActive()) << "the platform reported a state: it is not overridden";
    Q_EMIT application_.applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(activity_.isActive());
    Q_EMIT application_.applicationStateChanged(Qt::ApplicationHidden);
    EXPECT_FALSE(activity_.isActive());
  }
  EXPECT_EQ(didBecomeActive, 1);
  // Three reported states give two notices: Inactive changes nothing as the activity was not
  // active yet, Active posts the first and Hidden the second.
  EXPECT_EQ(notices,
            (std::vector<std::string>{std::string(platform::UserActivity::kDidBecomeActiveNotification),
                                      std::string(platform::UserActivity::kDidResignActiveNotification)}));

  // A platform that never reports a state: showing the main window makes the application active.
  QtApplicationShell silent(application_, activity_);
  silent.setAnswers({nullptr, nullptr, [&] { ++didBecomeActive; }});
  silent.mainWindowShown();
  EXPECT_TRUE(activity_.isActive());
  // The counter carries on from the 1 of the first shell, so 2 means one more call.
  EXPECT_EQ(didBecomeActive, 2);
}

// Writes down the order in which the shell asks its questions. The answers capture `this`, so a
// recorder must outlive its shell; the tests declare it first for that reason.
struct Recorder {
  QtApplicationShell::Answers answers(bool agree) {
    return {[this, agree] {
              calls.push_back("shouldTerminate");
              return agree;
            },
            [this] { calls.push_back("willTerminate"); }, nullptr};
  }
  std::vector<std::string> calls;
};

// Runs the loop until it ends, or for at most the limit; the loop's exit status, 1 at the limit.
int runLoop(std::chrono::milliseconds limit) {
  // The timer is local, so it goes when the loop returns and a leftover deadline cannot end a
  // later test's loop.
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  deadline.start(limit);
  return QCoreApplication::exec();
}

TEST_F(QtApplicationShellTest, AQuitRequestTellsTheDelegateAndEndsTheLoopOnce) {
  Recorder recorder;
  QtApplicationShell shell(application_, activity_);
  shell.setAnswers(recorder.answers(true));
  // Posted so that it runs inside the loop: Qt ignores a request to exit made before exec(). The
  // second request comes while the first is already ending the loop, and must not ask the delegate
  // again.
  QTimer::singleShot(0, &shell, [&] {
    shell.requestQuit();
    shell.requestQuit();
  });
  EXPECT_EQ(runLoop(std::chrono::seconds(10)), 0);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"shouldTerminate", "willTerminate"}));
}

// The status a quit asks for is the loop's, which the program's process ends with (1 for a start
// that could not go on; 3 here, apart from the deadline's); a later request changes nothing.
TEST_F(QtApplicationShellTest, AQuitRequestEndsTheLoopWithItsStatus) {
  Recorder recorder;
  QtApplicationShell shell(application_, activity_);
  shell.setAnswers(recorder.answers(true));
  QTimer::singleShot(0, &shell, [&] {
    shell.requestQuit(3);
    shell.requestQuit(0);
  });
  EXPECT_EQ(runLoop(std::chrono::seconds(10)), 3);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"shouldTerminate", "willTerminate"}));
}

TEST_F(QtApplicationShellTest, ADelegateThatRefusesKeepsTheLoopRunning) {
  Recorder recorder;
  QtApplicationShell shell(application_, activity_);
  shell.setAnswers(recorder.answers(false));
  QTimer::singleShot(0, &shell, [&] { shell.requestQuit(); });
  // This test waits out its whole limit because nothing else ends the loop, hence 200 milliseconds
  // rather than 10 seconds.
  EXPECT_EQ(runLoop(std::chrono::milliseconds(200)), 1) << "only the test's deadline ended it";
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"shouldTerminate"}));
}

TEST_F(QtApplicationShellTest, SigintAndSigtermTakeTheQuitPath) {
  // A new shell for each signal also shows that the quit path works again after an earlier loop
  // has ended.
  for (const int signal : {SIGINT, SIGTERM}) {
    Recorder recorder;
    QtApplicationShell shell(application_, activity_);
    shell.setAnswers(recorder.answers(true));
    // Runs inside the loop, with the shell's handlers in place. Without a handler the default
    // action of either signal would end the test process.
    QTimer::singleShot(0, &shell, [signal] { ::raise(signal); });
    EXPECT_EQ(runLoop(std::chrono::seconds(10)), 0) << signal;
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"shouldTerminate", "willTerminate"})) << signal;
  }
}

TEST_F(QtApplicationShellTest, TheSignalsHandlingBeforeComesBackWhenTheShellGoes) {
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  {
    QtApplicationShell shell(application_, activity_);
    struct sigaction during {};
    ::sigaction(SIGTERM, nullptr, &during);
    // Passing a null new action to sigaction only reads the present one, so the comparison sees
    // what the shell's constructor installed.
    EXPECT_NE(during.sa_handler, before.sa_handler);
  }
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST_F(QtApplicationShellTest, ASecondShellIsAFatalError) {
  // The threadsafe style runs the test binary again for the child process instead of only forking,
  // which avoids trouble with threads already running. Both shells exist in that child alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        QtApplicationShell first(application_, activity_);
        QtApplicationShell second(application_, activity_);
      },
      "Fatal error: A second QtApplicationShell in one process");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
