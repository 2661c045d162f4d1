// The scroll state controller in virtual time: one began and one ended notice around overlapping
// leases, lease expiry with its warning, refreshes that never revive, end from another thread
// acting on the main queue, begin off the main queue stopping the program, and the tokens' raw
// values and hash. The main queue and the clock run on one manual executor; the warning goes
// through a logger on settings in a temp file.
#include "ui/timeline/ScrollStateController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "database/ItemNotifications.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/DeathTests.h"
#include "support/MainQueueTestSupport.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Kind = ScrollStateController::Kind;
using Source = ScrollStateController::Source;
using Token = ScrollStateController::Token;

// Holds the line without its newline, which the test adds when it compares the captured output.
constexpr std::string_view kStaleUserScrollWarning =
    ".governor - \u26A0\uFE0F [ScrollState] auto-ending stale userScroll token source=timeline";

// Records each scroll notice with its virtual time and queue, and wraps the controller's calls so
// that they run on the main queue, as begin requires.
class ScrollStateControllerTest : public testing::Test, public testing_support::ManualMainQueueWorld {
 protected:
  struct Notice {
    std::string name;
    std::chrono::milliseconds at;
    bool onMainQueue = false;
  };

  ScrollStateControllerTest() {
    logger.setLogLevel(LogLevel::full);
    for (std::string_view name : {quorvelScrollingBegan, quorvelScrollingEnded}) {
      // The observations are kept in a member so that they last for the whole test. The queue is
      // checked inside the callback, since the notice may be delivered elsewhere than where end
      // was called.
      observations.push_back(
          center.addObserver(std::string(name), [this](const platform::Notification& notice) {
            notices.push_back({notice.name, elapsed(), main.isCurrent()});
          }));
    }
  }

  // The token is made inside the closure and read right after it, which relies on onMain having
  // run the closure before it returns.
  Token begin(Kind kind, Source source = Source::timeline) {
    std::optional<Token> token;
    onMain([&] { token = controller.begin(kind, source); });
    return *token;
  }
  void refresh(const std::optional<Token>& token) {
    onMain([&] { controller.refresh(token); });
  }
  void end(const std::optional<Token>& token) {
    onMain([&] { controller.end(token); });
  }
  std::vector<std::string> noticeNames() const {
    std::vector<std::string> names;
    for (const Notice& notice : notices) names.push_back(notice.name);
    return names;
  }
  // What the logger printed while the clock moved on by duration.
  std::string printedWhileAdvancing(std::chrono::nanoseconds duration) {
    // The capture takes everything written to standard output, so comparing with an empty string
    // also shows that no other line was printed.
    testing::internal::CaptureStdout();
    clock.advance(duration);
    return testing::internal::GetCapturedStdout();
  }

  testing_support::TempDir folder;
  platform::UserDefaults defaults{folder / "settings.json"};
  LogManager logger{defaults};
  platform::NotificationCenter center;
  // The controller holds pointers to its parts, so they are declared above it: they are built
  // before it and destroyed after it.
  ScrollStateController controller{{&main, &center, &clock, &logger}};
  std::vector<platform::NotificationCenter::Observation> observations;
  std::vector<Notice> notices;
};

TEST_F(ScrollStateControllerTest, OverlappingLeasesPostOneBeganAndOneEndedNotice) {
  const Token timeline = begin(Kind::userScroll, Source::timeline);
  EXPECT_TRUE(controller.isClampingActive());
  const Token preview = begin(Kind::userScroll, Source::originalPreviewScrollView);
  // The second lease overlaps the first and must not post a second began notice.
  EXPECT_EQ(noticeNames(), std::vector<std::string>{"quorvelScrollingBegan"});

  end(timeline);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_TRUE(controller.isClampingActive());
  end(preview);
  EXPECT_EQ(noticeNames(), (std::vector<std::string>{"quorvelScrollingBegan", "quorvelScrollingEnded"}));
  EXPECT_FALSE(controller.isClampingActive());
  EXPECT_TRUE(notices[0].onMainQueue && notices[1].onMainQueue);

  // Again, and absent tokens: nothing.
  end(preview);
  // Ending a token twice or passing none must leave the notices alone; otherwise a second ended
  // notice would appear without a began before it.
  end(std::nullopt);
  refresh(std::nullopt);
  EXPECT_EQ(notices.size(), 2u);
  EXPECT_EQ(clock.pendingTimers(), 0u) << "each lease's timer goes with it";
}

// The last refresh comes at 10 s and a user lease lasts 5 s, so it ends at 15 s. Without refreshes
// it would have ended at 5 s.
TEST_F(ScrollStateControllerTest, AUserLeaseRefreshedEverySecondEndsFiveSecondsAfterTheLastRefresh) {
  const Token token = begin(Kind::userScroll);
  for (int second = 1; second <= 10; ++second) {
    clock.advance(1s);
    refresh(token);
  }
  // Stops 1 ms short of the expiry, at 14.999 s, so the next millisecond pins the exact boundary.
  EXPECT_EQ(printedWhileAdvancing(4999ms), "");
  EXPECT_TRUE(controller.isClampingActive());

  EXPECT_EQ(printedWhileAdvancing(1ms), std::string(kStaleUserScrollWarning) + "\n");
  EXPECT_FALSE(controller.isClampingActive());
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].name, "quorvelScrollingEnded");
  EXPECT_EQ(notices[1].at, 15s);
}

TEST_F(ScrollStateControllerTest, ASwapLeaseNobodyEndsExpiresAfterFifteenSeconds) {
  // The token is dropped on purpose: only the expiry can end this lease.
  begin(Kind::programmaticSwap);
  EXPECT_EQ(printedWhileAdvancing(14999ms), "");
  EXPECT_EQ(
      printedWhileAdvancing(1ms),
      ".governor - \u26A0\uFE0F [ScrollState] auto-ending stale programmaticSwap token source=timeline\n");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].at, 15s);
}

TEST_F(ScrollStateControllerTest, AnExpiredLeaseIsNeitherRevivedNorEndedTwice) {
  const Token stale = begin(Kind::userScroll);
  const Token other = begin(Kind::programmaticSwap, Source::summarySidebarDeclarativeScrollView);
  clock.advance(5s);
  EXPECT_TRUE(controller.isClampingActive()) << "the swap lease still holds";

  // The user lease expired at 5 s. Refreshing it must not start it again, and ending it must not
  // take away the swap lease that still holds.
  refresh(stale);
  end(stale);
  clock.advance(9s);
  EXPECT_EQ(notices.size(), 1u);
  end(other);
  EXPECT_EQ(noticeNames(), (std::vector<std::string>{"quorvelScrollingBegan", "quorvelScrollingEnded"}));
  // 5 s and 9 s make 14 s, one second before the swap lease would expire, so this notice comes
  // from the explicit end.
  EXPECT_EQ(notices[1].at, 14s);
}

TEST_F(ScrollStateControllerTest, EndFromAnotherThreadActsOnTheMainQueue) {
  const Token token = begin(Kind::userScroll);
  std::thread([&] {
    // Both calls are made off the main queue and are only queued there; the join rules out that
    // they were simply not made yet when the state is checked.
    controller.refresh(token);
    controller.end(token);
  }).join();
  EXPECT_TRUE(controller.isClampingActive()) << "nothing yet: the calls wait for the main queue";
  EXPECT_EQ(notices.size(), 1u);

  manual.runUntilIdle();
  EXPECT_FALSE(controller.isClampingActive());
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_TRUE(notices[1].onMainQueue);
}

TEST_F(ScrollStateControllerTest, TokensAreEqualByAllFieldsAndHashedOverThem) {
  const Token first = begin(Kind::userScroll);
  const Token second = begin(Kind::userScroll);
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_NE(first, second);
  const Token copy = first;
  EXPECT_EQ(copy, first);
  // Three tokens go in and two remain, because the copy has to hash and compare equal to first.
  const std::unordered_set<Token> tokens{first, second, copy};
  EXPECT_EQ(tokens.size(), 2u);

  EXPECT_EQ(ScrollStateController::leaseInterval(Kind::userScroll), 5s);
  EXPECT_EQ(ScrollStateController::leaseInterval(Kind::programmaticSwap), 15s);
  std::vector<std::string> sources;
  // Compares the names in the order of kAllSources, so adding, renaming or reordering a source
  // shows up here.
  for (Source source : ScrollStateController::kAllSources) sources.emplace_back(toString(source));
  EXPECT_EQ(sources, (std::vector<std::string>{"timeline", "originalPreviewScrollView",
                                               "originalPreviewDeclarativeScrollView",
                                               "summarySidebarDeclarativeScrollView"}));
}

TEST(ScrollStateControllerDeathTest, BeginOffTheMainQueueStopsTheProgram) {
  // The threadsafe style runs the test program anew for the child process instead of continuing
  // from a plain fork, which suits code that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The world is built inside the statement, so it exists in the dying child. beginUserScroll is
  // called without onMain, and the expected message shows that it is held to the same check as
  // begin.
  EXPECT_DEATH(
      {
        testing_support::ManualMainQueueWorld world;
        platform::NotificationCenter center;
        ScrollStateController controller({&world.main, &center, &world.clock, nullptr});
        controller.beginUserScroll(ScrollStateController::Source::timeline);
      },
      testing_support::fatalMessage(
          "ScrollStateController.begin(kind:source:) must be called on the main thread"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
