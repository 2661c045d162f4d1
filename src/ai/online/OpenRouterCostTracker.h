// The installation's month-to-date online spend, one settings value per calendar month (US
// dollars under "openrouterCostV1:%04d-%02d", months of the UTC calendar), and the notice of its
// changes. Interactive requests add their cost at once and announce it; the background cost
// accumulator hands over silent batches; the usage sync overwrites the month with what the
// service reports for the key. Each addition also tells the usage sync that requests were made, at
// most once per activity interval. Lives on the main queue: every instance operation runs there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/calendar.h>
#include <asio/awaitable.hpp>

#include "core/models/UsdAmount.h"

namespace quorvel {

class AnalyticsService;

namespace platform {
class Clock;
class MainQueue;
class NotificationCenter;
class UserDefaults;
}  // namespace platform

class OpenRouterCostTracker {
 public:
  using Date = std::chrono::system_clock::time_point;

  static constexpr std::string_view kDeltaKey = "delta";
  static constexpr std::string_view kSyncedTotalKey = "syncedTotal";
  static constexpr std::chrono::seconds kActivityReportInterval{300};

  struct Options {
    platform::UserDefaults* defaults = nullptr;                  // the standard store when null
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
    platform::Clock* clock = nullptr;                            // the system clock when null
    const icu::Calendar* calendar = nullptr;                     // the month calendar when null
    AnalyticsService* analytics = nullptr;                       // the shared service when null
    bool schedulesAnalyticsProfileSnapshots = true;
    bool recordsActivityForSync = true;
    std::chrono::duration<double> activityReportInterval = kActivityReportInterval;
    // What the activity report runs in a main-queue task: the usage sync's note of activity.
    // Nothing is reported while it is empty.
    std::function<asio::awaitable<void>()> noteActivity;
  };

  // Millionths of a dollar of the current and the previous month.
  struct MonthlyCostSnapshot {
    std::int64_t currentMonthMicros = 0;
    std::int64_t lastMonthMicros = 0;
    bool operator==(const MonthlyCostSnapshot&) const = default;
  };

  // The program's tracker, made on first use and never released.
  static OpenRouterCostTracker& shared();
  // Gregorian in UTC, made once; month keys never follow the machine's zone.
  static const icu::Calendar& openRouterMonthCalendar();

  explicit OpenRouterCostTracker(Options options);
  OpenRouterCostTracker(const OpenRouterCostTracker&) = delete;
  OpenRouterCostTracker& operator=(const OpenRouterCostTracker&) = delete;

  // Main queue, all of them; none throws. A non-finite amount changes nothing.
  // One request's cost, of any sign, into the current month; announced with "delta" when notify.
  void add(double cost, bool notify);
  // A batch of background spend above 0, never announced; a negative lastAddedCost counts as 0.
  void addBufferedSilentCost(double total, double lastAddedCost);
  // The current month becomes max(value, 0), announced with "syncedTotal" when notify; no activity
  // report, and the last added cost stays.
  void replaceCurrentMonthCost(double value, bool notify);
  // The stored value of the current month, 0 when absent.
  double currentMonthCost() const;
  double currentLastAddedCost() const;

  // Any thread.
  static std::string monthKey(Date date, const icu::Calendar& calendar);
  // The month before is the calendar's one month back (31 March reads February).
  static MonthlyCostSnapshot monthlyCostSnapshot(const platform::UserDefaults& defaults, Date now,
                                                 const icu::Calendar& calendar);

 private:
  static UsdAmount storedAmount(const platform::UserDefaults& defaults, const std::string& key);
  std::string currentMonthKey() const;
  void addToCurrentMonth(UsdAmount amount);
  void scheduleAnalyticsSnapshot();
  void reportOpenRouterActivityForSyncIfNeeded();
  void assertOnMain(std::string_view operation) const;

  platform::UserDefaults* defaults_;
  platform::NotificationCenter* center_;
  platform::MainQueue* mainQueue_;
  platform::Clock* clock_;
  const icu::Calendar* calendar_;
  AnalyticsService* analytics_;
  const bool schedulesAnalyticsProfileSnapshots_;
  const bool recordsActivityForSync_;
  const std::chrono::duration<double> activityReportInterval_;
  std::function<asio::awaitable<void>()> noteActivity_;
  std::optional<Date> nextActivityReportAt_;
  double lastAddedCost_ = 0;
};

}  // namespace quorvel
