// The month's online spend: UTC month keys whatever the zone, additions, silent batches and
// replacements with their notices, the analytics and activity tasks, the micro-dollar snapshot and
// the throttled activity report, on a manual main queue and clock with settings in a temp folder.
#include "ai/online/OpenRouterCostTracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unicode/timezone.h>
#include <nlohmann/json.hpp>

#include "ai/AIRuntimeTestSupport.h"
#include "analytics/AnalyticsService.h"
#include "database/ItemNotifications.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono;
using Date = OpenRouterCostTracker::Date;

// The fields are read as UTC through sys_days, so a changed machine zone cannot move the instant.
// The default hour is noon, which keeps a bare date such as utc(2026, 3, 31) twelve hours clear of
// the month's edge.
Date utc(int year, unsigned month, unsigned day, int hour = 12, int minute = 0, int second = 0) {
  return sys_days{std::chrono::year{year} / month / day} + hours(hour) + minutes(minute) + seconds(second);
}

// Replaces the hook with a plain counter, so a test can tell how often the tracker asked for a
// profile snapshot without one being scheduled.
struct CountingAnalytics : AnalyticsService {
  void scheduleProfileSnapshotAfterCounterChange() override { ++snapshots; }
  int snapshots = 0;
};

// The machine's zone, in the environment and in ICU, for the test's lifetime.
class ScopedZone {
 public:
  // The old ICU default is fetched in the initializer list, before the body changes anything.
  // createDefault returns an object the caller owns, hence the unique_ptr.
  explicit ScopedZone(const char* zone) : previous_(icu::TimeZone::createDefault()) {
    const char* tz = std::getenv("TZ");
    // Copied into a string because setenv may invalidate the pointer getenv returned. An unset
    // variable leaves the optional empty, which the destructor tells apart from a variable set to
    // "".
    if (tz != nullptr) previousTZ_ = tz;
    ::setenv("TZ", zone, 1);
    ::tzset();
    // adoptDefault takes ownership of the zone it is given, so nothing here deletes it.
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(zone));
  }
  // Puts back both halves, the C library's and ICU's. tzset has to follow the change to TZ, since
  // that is what makes the C library read the variable again.
  ~ScopedZone() {
    if (previousTZ_) {
      ::setenv("TZ", previousTZ_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    // release() hands the zone over to ICU; if the unique_ptr kept it, it would be deleted twice.
    icu::TimeZone::adoptDefault(previous_.release());
  }

 private:
  std::unique_ptr<icu::TimeZone> previous_;
  std::optional<std::string> previousTZ_;
};

class OpenRouterCostTrackerTest : public testing::Test, protected testing_support::AIRuntimeWorld {
 protected:
  // The options carry plain pointers to fixture members, so these must outlive the tracker. The
  // analytics counter is declared before the tracker and the world is a base class, so both are
  // destroyed after it.
  OpenRouterCostTrackerTest() {
    clock.setWallNow(utc(2026, 3, 10));
    OpenRouterCostTracker::Options options;
    options.defaults = &defaults;
    options.notificationCenter = &center;
    options.mainQueue = &main;
    options.clock = &clock;
    options.analytics = &analytics;
    // An awaitable body starts only when it is awaited or spawned, so the counter shows reports
    // that really ran, not ones merely created.
    options.noteActivity = [this]() -> asio::awaitable<void> {
      ++activityNotes;
      co_return;
    };
    tracker = std::make_unique<OpenRouterCostTracker>(std::move(options));
  }

  // Every cost notice's user info, in order.
  std::vector<nlohmann::json> costNotices() const { return recorded; }

  CountingAnalytics analytics;
  int activityNotes = 0;
  std::unique_ptr<OpenRouterCostTracker> tracker;
  std::vector<nlohmann::json> recorded;
  // Declared after the vector its callback writes to, so it is built later and destroyed earlier.
  // Member initializers run before the constructor body, so the observer is already in place when
  // the tracker is made.
  platform::NotificationCenter::Observation costObservation =
      center.addObserver(std::string(quorvelOpenRouterCostUpdated), [this](const platform::Notification& n) {
        const nlohmann::json* info = n.payloadAs<nlohmann::json>();
        // A notice without a JSON payload is stored as null instead of being dropped, so the size
        // of the list still counts it.
        recorded.push_back(info != nullptr ? *info : nlohmann::json());
      });
};

TEST(OpenRouterCostTrackerMonthKey, MonthsRunInUtcWhateverTheMachineZone) {
  const icu::Calendar& calendar = OpenRouterCostTracker::openRouterMonthCalendar();
  // The two zones lie on opposite sides of UTC. At 23:59:59 UTC on 31 January it is already 1
  // February in Auckland, and at 00:00 UTC on 1 February it is still 31 January in Los Angeles, so
  // a key built from local time fails in either zone.
  for (const char* zone : {"Pacific/Auckland", "America/Los_Angeles"}) {
    ScopedZone scoped(zone);
    EXPECT_EQ(OpenRouterCostTracker::monthKey(utc(2026, 1, 31, 23, 59, 59), calendar),
              "openrouterCostV1:2026-01")
        << zone;
    EXPECT_EQ(OpenRouterCostTracker::monthKey(utc(2026, 2, 1, 0, 0, 0), calendar), "openrouterCostV1:2026-02")
        << zone;
  }
}

TEST_F(OpenRouterCostTrackerTest, AdditionsWriteTheMonthAnnounceWhenAskedAndIgnoreNonFiniteCosts) {
  onMain([&] {
    EXPECT_EQ(tracker->currentMonthCost(), 0);
    tracker->add(std::nan(""), true);
    tracker->add(std::numeric_limits<double>::infinity(), true);
  });
  // The key's absence is checked, not its value: a month written as 0 would read the same as one
  // never written.
  EXPECT_FALSE(defaults.contains("openrouterCostV1:2026-03"));
  EXPECT_TRUE(costNotices().empty());
  EXPECT_EQ(analytics.snapshots, 0);
  EXPECT_EQ(activityNotes, 0);

  onMain([&] {
    tracker->add(0.25, false);
    EXPECT_EQ(tracker->currentMonthCost(), 0.25);
    EXPECT_EQ(tracker->currentLastAddedCost(), 0.25);
  });
  EXPECT_TRUE(costNotices().empty());
  // Leaving out the notice does not leave out the analytics request; the two are independent.
  EXPECT_EQ(analytics.snapshots, 1);

  onMain([&] {
    // A finite negative cost is accepted as a correction: 0.25 - 0.05 leaves 0.2, compared
    // exactly. The notice carries the change, -0.05, and not the new total.
    tracker->add(-0.05, true);
    // The notice went out inside the call, with the new value already stored.
    ASSERT_EQ(costNotices().size(), 1u);
    EXPECT_EQ(tracker->currentMonthCost(), 0.2);
  });
  EXPECT_EQ(costNotices()[0], (nlohmann::json{{"delta", -0.05}}));
  EXPECT_EQ(defaults.doubleValue("openrouterCostV1:2026-03"), 0.2);
  EXPECT_EQ(analytics.snapshots, 2);

  // A new month starts from nothing and leaves the old one as it was.
  clock.setWallNow(utc(2026, 4, 1, 0, 0, 1));
  onMain([&] {
    EXPECT_EQ(tracker->currentMonthCost(), 0);
    tracker->add(0.1, true);
  });
  EXPECT_EQ(defaults.doubleValue("openrouterCostV1:2026-04"), 0.1);
  EXPECT_EQ(defaults.doubleValue("openrouterCostV1:2026-03"), 0.2);
}

TEST_F(OpenRouterCostTrackerTest, SilentBatchesAndReplacementsFollowTheirOwnRules) {
  // A batch of 0 is dropped whole even though its second argument is a valid cost: no key, no
  // activity report, no snapshot.
  onMain([&] { tracker->addBufferedSilentCost(0, 0.1); });
  EXPECT_FALSE(defaults.contains("openrouterCostV1:2026-03"));
  EXPECT_EQ(activityNotes, 0);
  EXPECT_EQ(analytics.snapshots, 0);

  onMain([&] {
    // The first argument goes into the month; the second concerns the last added cost, where -1
    // reads back as 0. A non-finite value in either place rejects the whole batch, so the 0.1
    // paired with infinity is not added and the month stays at 0.5.
    tracker->addBufferedSilentCost(0.5, -1);
    tracker->addBufferedSilentCost(std::nan(""), 0.1);
    tracker->addBufferedSilentCost(0.1, std::numeric_limits<double>::infinity());
    EXPECT_EQ(tracker->currentMonthCost(), 0.5);
    EXPECT_EQ(tracker->currentLastAddedCost(), 0);
  });
  EXPECT_TRUE(costNotices().empty());
  EXPECT_EQ(activityNotes, 1);
  EXPECT_EQ(analytics.snapshots, 1);

  onMain([&] {
    tracker->add(0.125, false);
    // A negative total is stored as 0 and announced as 0.0, not -3. Replacing the total leaves the
    // last added cost at 0.125.
    tracker->replaceCurrentMonthCost(-3, true);
    EXPECT_EQ(tracker->currentMonthCost(), 0);
    EXPECT_EQ(tracker->currentLastAddedCost(), 0.125);
    // Ignored entirely, although a notice was asked for: the single notice below belongs to the
    // replacement with -3.
    tracker->replaceCurrentMonthCost(std::nan(""), true);
    tracker->replaceCurrentMonthCost(1.25, false);
    EXPECT_EQ(tracker->currentMonthCost(), 1.25);
  });
  ASSERT_EQ(costNotices().size(), 1u);
  EXPECT_EQ(costNotices()[0], (nlohmann::json{{"syncedTotal", 0.0}}));
  // One from the accepted batch, one from the addition and one from each of the two accepted
  // replacements; the NaN adds none.
  EXPECT_EQ(analytics.snapshots, 4);
}

TEST_F(OpenRouterCostTrackerTest, TheActivityReportGoesOutAtMostOncePerInterval) {
  onMain([&] { tracker->add(0.01, false); });
  EXPECT_EQ(activityNotes, 1);
  clock.setWallNow(utc(2026, 3, 10, 12, 0, 10));
  onMain([&] { tracker->add(0.01, false); });
  EXPECT_EQ(activityNotes, 1);
  // A replacement never reports.
  clock.setWallNow(utc(2026, 3, 10, 12, 1, 0));
  onMain([&] { tracker->replaceCurrentMonthCost(1, false); });
  EXPECT_EQ(activityNotes, 1);
  // 299 seconds after the report at 12:00:00 it is still held back, and at 300 seconds it goes
  // out. The attempt at 12:00:10 must not restart the interval, or 12:05:00 would be only 290
  // seconds in.
  clock.setWallNow(utc(2026, 3, 10, 12, 4, 59));
  onMain([&] { tracker->addBufferedSilentCost(0.01, 0.01); });
  EXPECT_EQ(activityNotes, 1);
  clock.setWallNow(utc(2026, 3, 10, 12, 5, 0));
  onMain([&] { tracker->addBufferedSilentCost(0.01, 0.01); });
  EXPECT_EQ(activityNotes, 2);
}

TEST_F(OpenRouterCostTrackerTest, TheSnapshotReadsMicroDollarsOfThisMonthAndTheCalendarMonthBefore) {
  const icu::Calendar& calendar = OpenRouterCostTracker::openRouterMonthCalendar();
  struct Case {
    double stored;
    std::int64_t micros;
  };
  // Halves round away from zero: 0.0000025 is 2.5 micro-dollars and gives 3, where rounding to
  // even would give 2. A negative month reads as 0.
  for (const Case& c :
       {Case{0.0000005, 1}, Case{0.0000025, 3}, Case{0.0000004, 0}, Case{1.5, 1'500'000}, Case{-2.0, 0}}) {
    defaults.setDouble("openrouterCostV1:2026-03", c.stored);
    EXPECT_EQ(
        OpenRouterCostTracker::monthlyCostSnapshot(defaults, utc(2026, 3, 31), calendar).currentMonthMicros,
        c.micros)
        << c.stored;
  }
  // The March value is still -2.0 from the last case above, which is why the current month is 0 in
  // the first comparison below.
  defaults.setDouble("openrouterCostV1:2026-02", 0.75);
  defaults.setDouble("openrouterCostV1:2025-12", 2.0);
  defaults.setDouble("openrouterCostV1:2026-01", 0.5);
  // February has no 31st, and 30 days before 31 March is still March, so the previous month has to
  // come from calendar months and not from a count of days.
  EXPECT_EQ(OpenRouterCostTracker::monthlyCostSnapshot(defaults, utc(2026, 3, 31, 23, 59, 59), calendar),
            (OpenRouterCostTracker::MonthlyCostSnapshot{0, 750'000}));
  // January looks back across the year's end: 2025-12 holds 2.0, which gives 2,000,000.
  EXPECT_EQ(OpenRouterCostTracker::monthlyCostSnapshot(defaults, utc(2026, 1, 15), calendar),
            (OpenRouterCostTracker::MonthlyCostSnapshot{500'000, 2'000'000}));
  // Nothing stored for either month reads 0.
  EXPECT_EQ(OpenRouterCostTracker::monthlyCostSnapshot(defaults, utc(2027, 6, 1), calendar),
            (OpenRouterCostTracker::MonthlyCostSnapshot{0, 0}));
}

TEST_F(OpenRouterCostTrackerTest, ManyTinyAdditionsLeaveTheExactSumInTheMonth) {
  onMain([&] {
    // Each call reads and writes the stored month again, so a rounding error could build up over
    // the 1,000 steps. The comparison below is exact and allows no drift.
    for (int i = 0; i < 1'000; ++i) tracker->add(0.000001, false);
  });
  // Summed as doubles the month would read 0.0010000000000000152.
  EXPECT_EQ(defaults.doubleValue("openrouterCostV1:2026-03"), 0.001);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
