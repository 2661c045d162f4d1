// The local AI health record: its kinds, the sanitising of texts by user-perceived characters, and
// the monitor actor's coalesced notices in virtual time on the test world's manual executor.
#include "ai/LocalAIHealthMonitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/AIRuntimeTestSupport.h"
#include "database/ItemNotifications.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;

// Checks a table of predicates and a text clean-up function directly, then drives a real monitor
// on virtual time. The fixture wires the monitor to the test world's clock, main queue and
// notification center. A report goes in through a coroutine run to its end, and the stored event
// is read back the same way. Notices come later: a report opens a 100 ms window, and only
// advancing the clock past it lets the notice out to be counted.
TEST(LocalAIHealthKind, IssuesAndRetryOffers) {
  struct Case {
    LocalAIHealthKind kind;
    bool issue;
    bool retry;
  };
  // Retry is offered only for kinds that are issues, but not for every issue: hardwareUnavailable
  // counts as one and offers no retry. recovering, backingOff and killedForUI are no issues.
  const Case cases[] = {
      {LocalAIHealthKind::starting, false, false},     {LocalAIHealthKind::ready, false, false},
      {LocalAIHealthKind::recovering, false, false},   {LocalAIHealthKind::killedForUI, false, false},
      {LocalAIHealthKind::helperTimeout, true, true},  {LocalAIHealthKind::modelLoadTimeout, true, true},
      {LocalAIHealthKind::startupFailed, true, true},  {LocalAIHealthKind::backingOff, false, false},
      {LocalAIHealthKind::terminalPaused, true, true}, {LocalAIHealthKind::hardwareUnavailable, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isIssue(c.kind), c.issue) << toString(c.kind);
    EXPECT_EQ(allowsRetryAction(c.kind), c.retry) << toString(c.kind);
  }
}

TEST(LocalAIHealthMonitorSanitize, TrimsAndCutsByUserPerceivedCharacters) {
  const std::string a220(220, 'a');
  // "e" and a combining acute accent are one character of two code points and three bytes.
  const std::string accented = "e\xCC\x81";
  // A family of three joined by zero-width joiners: one character.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  struct Case {
    const char* name;
    std::string text;
    std::int64_t limit;
    std::string expected;
  };
  // The ellipsis comes on top of the limit: 221 letters at limit 220 give 220 letters plus "…".
  // White space goes before counting, no-break space and U+2028 included, so 220 letters with
  // padding stay whole. With accents, 219 letters and the accented one fill the 220 places, though
  // they take 222 bytes, and only "b" is cut.
  const Case cases[] = {
      {"exactly at the limit", a220, 220, a220},
      {"one over", a220 + "b", 220, a220 + "\u2026"},
      {"trimmed before counting", " \n\t" + a220 + "\u00A0\r\n", 220, a220},
      {"blank", " \n\t\u2028", 220, ""},
      {"empty", "", 600, ""},
      {"accents stay with their letter", std::string(219, 'a') + accented + "b", 220,
       std::string(219, 'a') + accented + "\u2026"},
      {"an accented letter counts once", std::string(219, 'a') + accented, 220,
       std::string(219, 'a') + accented},
      {"a joined emoji counts once", family + family + family, 2, family + family + "\u2026"},
      {"inner white space is kept", "  a \n b  ", 220, "a \n b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalAIHealthMonitor::sanitize(c.text, c.limit), c.expected) << c.name;
  }
}

class LocalAIHealthMonitorTest : public testing::Test, protected testing_support::AIRuntimeWorld {
 protected:
  LocalAIHealthMonitorTest() { monitor = makeMonitor(); }
  ~LocalAIHealthMonitorTest() override {
    // One second is ten times the coalescing window, so a notice still pending is posted here,
    // while the world it needs exists. Resetting the monitor alone would not stop it, as the last
    // test shows.
    clock.advance(1s);
    monitor.reset();
  }

  // The options hold plain pointers into the test world. The world is a base class, so it is built
  // before the monitor and outlives it.
  std::unique_ptr<LocalAIHealthMonitor> makeMonitor() {
    LocalAIHealthMonitor::Options options;
    options.mainQueue = &main;
    options.notificationCenter = &center;
    options.clock = &clock;
    options.queueExecutor = manual.executor();
    return std::make_unique<LocalAIHealthMonitor>(options);
  }

  void report(LocalAIHealthKind kind, std::string message,
              std::optional<std::string> details = std::nullopt) {
    run(monitor->report(kind, std::move(message), std::move(details)));
  }
  std::optional<LocalAIHealthEvent> lastEvent() { return run(monitor->snapshot()).lastEvent; }
  int healthNotices() const { return noticeCount(quorvelLocalAIHealthChanged); }

  std::unique_ptr<LocalAIHealthMonitor> monitor;
};

TEST_F(LocalAIHealthMonitorTest, ReportsAreStoredSanitisedAndDated) {
  EXPECT_EQ(lastEvent(), std::nullopt);

  // The details hold nothing but white space. They come out as an empty string that is still
  // present, which differs from the missing details of the last report below.
  report(LocalAIHealthKind::backingOff, "\n  Local AI helper restart delayed.  \n", std::string(" \t\n "));
  std::optional<LocalAIHealthEvent> event = lastEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, LocalAIHealthKind::backingOff);
  EXPECT_EQ(event->message, "Local AI helper restart delayed.");
  EXPECT_EQ(event->details, std::optional<std::string>(""));
  EXPECT_EQ(event->at, clock.wallNow());

  // Moving the clock gives the second event another date, so a date left over from the first would
  // show.
  clock.advance(5s);
  const std::string longDetails(601, 'd');
  report(LocalAIHealthKind::recovering, std::string(221, 'm'), longDetails);
  event = lastEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->message, std::string(220, 'm') + "\u2026");
  EXPECT_EQ(event->details, std::string(600, 'd') + "\u2026");
  EXPECT_EQ(event->at, clock.wallNow());

  // A new report replaces the whole event: the 600 letters of details from the one before must not
  // linger.
  report(LocalAIHealthKind::recovering, "Retrying local AI helper.");
  EXPECT_EQ(lastEvent()->details, std::nullopt);
}

TEST_F(LocalAIHealthMonitorTest, ReportsWithinACoalescingWindowShareOneNotice) {
  report(LocalAIHealthKind::killedForUI, "first");
  clock.advance(40ms);
  report(LocalAIHealthKind::recovering, "second");
  clock.advance(40ms);
  report(LocalAIHealthKind::terminalPaused, "third", std::string("detail"));
  // The window runs from the first report and later ones do not extend it: 40 + 40 + 19 = 99 ms is
  // still silent, and the next millisecond brings the notice.
  clock.advance(19ms);
  EXPECT_EQ(healthNotices(), 0);

  clock.advance(1ms);
  EXPECT_EQ(healthNotices(), 1);
  EXPECT_TRUE(notices.back().onMainQueue);
  const std::optional<LocalAIHealthEvent> event = lastEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, LocalAIHealthKind::terminalPaused);
  EXPECT_EQ(event->message, "third");

  // The second and third reports must leave no notices of their own behind.
  clock.advance(1s);
  EXPECT_EQ(healthNotices(), 1);

  // A report after the notice starts a window of its own.
  report(LocalAIHealthKind::ready, "fourth");
  clock.advance(100ms);
  EXPECT_EQ(healthNotices(), 2);
}

TEST_F(LocalAIHealthMonitorTest, AReportMadeWhileTheNoticeIsDeliveredIsAnnouncedToo) {
  // An observer that reports in turn, as a status view refreshing itself might cause: its report
  // lands after the notice was posted, and must not be swallowed by it.
  bool reported = false;
  platform::NotificationCenter::Observation reportOnNotice =
      center.addObserver(std::string(quorvelLocalAIHealthChanged), [&](const platform::Notification&) {
        // Without this flag the observer would answer the notice of its own report with another
        // one, and the chain would never end.
        if (reported) return;
        reported = true;
        platform::coSpawn(main.executor(), monitor->report(LocalAIHealthKind::recovering, "later"));
      });
  report(LocalAIHealthKind::killedForUI, "first");
  clock.advance(100ms);
  ASSERT_TRUE(reported);
  EXPECT_EQ(healthNotices(), 1);
  EXPECT_EQ(lastEvent()->message, "later");

  // The nested report opened its window when the first notice went out at 100 ms, so its own
  // notice is due at 200 ms.
  clock.advance(100ms);
  EXPECT_EQ(healthNotices(), 2);
}

TEST_F(LocalAIHealthMonitorTest, APendingNoticeIsPostedEvenWhenTheMonitorIsGone) {
  report(LocalAIHealthKind::killedForUI, "first");
  // The monitor goes inside its window, so the pending post must not depend on the object being
  // alive.
  monitor.reset();
  clock.advance(100ms);
  EXPECT_EQ(healthNotices(), 1);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
