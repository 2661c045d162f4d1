// Unix signals reaching the GUI thread: two notifiers at once each hear only their own signals, and
// a signal no one holds any more is handled as before.
#include "app/qt/QtSignalNotifier.h"

#include "QtLoopTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::runLoopUntil;

TEST(QtSignalNotifierTest, EachNotifierHearsOnlyItsOwnSignals) {
  testing_support::qtApplication();
  std::vector<char> heard;
  QtSignalNotifier quit({SIGINT, SIGTERM}, [&] { heard.push_back('q'); });
  QtSignalNotifier report({SIGUSR1}, [&] { heard.push_back('r'); });

  ::raise(SIGUSR1);
  EXPECT_TRUE(runLoopUntil([&] { return !heard.empty(); }, std::chrono::seconds(10)));
  ::raise(SIGTERM);
  EXPECT_TRUE(runLoopUntil([&] { return heard.size() == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(heard, (std::vector<char>{'r', 'q'}));
}

TEST(QtSignalNotifierTest, ASignalTakenAgainIsAFatalErrorAndComesBackWhenReleased) {
  testing_support::qtApplication();
  struct sigaction before {};
  ::sigaction(SIGUSR2, nullptr, &before);
  {
    QtSignalNotifier first({SIGUSR2}, [] {});
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(QtSignalNotifier second({SIGUSR2}, [] {}),
                 "Fatal error: The signal [0-9]+ is already taken");
  }
  struct sigaction after {};
  ::sigaction(SIGUSR2, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  // Released, it can be taken again.
  QtSignalNotifier again({SIGUSR2}, [] {});
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
