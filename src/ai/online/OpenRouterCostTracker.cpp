/*
 * Keeps each month's spend as a dollar value in the settings store, under a key worked out anew
 * from the clock at each operation, so a new month starts from an absent value without any reset.
 * Both ways of adding go through addToCurrentMonth, then queue an analytics snapshot and a
 * rate-limited activity report; replacing the total queues only the snapshot. Adding is a read
 * followed by a write with no lock, so the public instance operations first check that they run on
 * the main queue and end the program otherwise. The static month functions work only on the store,
 * time and calendar they are given.
 */
#include "ai/online/OpenRouterCostTracker.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <nlohmann/json.hpp>

#include "ai/online/OpenRouterUsageSyncService.h"
#include "analytics/AnalyticsService.h"
#include "database/ItemNotifications.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/FatalError.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

// ICU's UDate is a double of milliseconds since 1970, so the fraction is kept.
double millisecondsSince1970(OpenRouterCostTracker::Date date) {
  return std::chrono::duration<double, std::milli>(date.time_since_epoch()).count();
}

}  // namespace

OpenRouterCostTracker& OpenRouterCostTracker::shared() {
  static OpenRouterCostTracker* tracker = [] {
    Options options;
    // The sync service is looked up when activity is reported, not while the tracker is being
    // built.
    options.noteActivity = [] { return OpenRouterUsageSyncService::shared().noteOpenRouterActivity(); };
    return new OpenRouterCostTracker(std::move(options));
  }();
  return *tracker;
}

const icu::Calendar& OpenRouterCostTracker::openRouterMonthCalendar() {
  static const icu::Calendar* calendar = [] {
    UErrorCode status = U_ZERO_ERROR;
    auto* made = new icu::GregorianCalendar(*icu::TimeZone::getGMT(), status);
    if (U_FAILURE(status)) platform::fatalError("The UTC month calendar could not be made");
    return made;
  }();
  return *calendar;
}

// Objects passed in the options are held as plain pointers and not owned, so they must outlive the
// tracker, and the analytics service must also outlive the blocks already posted for it.
OpenRouterCostTracker::OpenRouterCostTracker(Options options)
    : defaults_(options.defaults != nullptr ? options.defaults : &platform::UserDefaults::standard()),
      center_(options.notificationCenter != nullptr ? options.notificationCenter
                                                    : &platform::NotificationCenter::shared()),
      mainQueue_(options.mainQueue != nullptr ? options.mainQueue : &platform::MainQueue::shared()),
      clock_(options.clock != nullptr ? options.clock : &platform::Clock::system()),
      calendar_(options.calendar != nullptr ? options.calendar : &openRouterMonthCalendar()),
      analytics_(options.analytics != nullptr ? options.analytics : &AnalyticsService::shared()),
      schedulesAnalyticsProfileSnapshots_(options.schedulesAnalyticsProfileSnapshots),
      recordsActivityForSync_(options.recordsActivityForSync),
      activityReportInterval_(options.activityReportInterval),
      noteActivity_(std::move(options.noteActivity)) {}

std::string OpenRouterCostTracker::monthKey(Date date, const icu::Calendar& calendar) {
  // A clone per call: ICU calendars carry their time as mutable state.
  const std::unique_ptr<icu::Calendar> moved(calendar.clone());
  UErrorCode status = U_ZERO_ERROR;
  moved->setTime(millisecondsSince1970(date), status);
  // The values that remain when ICU fails: if the time cannot be set, the key ends in 1970-01.
  int year = 1970;
  int month = 1;
  if (U_SUCCESS(status)) {
    const int readYear = moved->get(UCAL_YEAR, status);
    if (U_SUCCESS(status)) year = readYear;
    // ICU functions do nothing when handed a failed status, so without this reset a failed year
    // would also prevent reading the month.
    status = U_ZERO_ERROR;
    const int readMonth = moved->get(UCAL_MONTH, status);
    // ICU counts months from 0: March is read as 2 and written as 03.
    if (U_SUCCESS(status)) month = readMonth - UCAL_JANUARY + 1;
  }
  // Ample room: 17 characters of prefix, two ints of at most 11 characters, a dash and the
  // terminator make 41.
  char key[64];
  std::snprintf(key, sizeof key, "openrouterCostV1:%04d-%02d", year, month);
  return key;
}

OpenRouterCostTracker::MonthlyCostSnapshot OpenRouterCostTracker::monthlyCostSnapshot(
    const platform::UserDefaults& defaults, Date now, const icu::Calendar& calendar) {
  Date lastDate = now;
  const std::unique_ptr<icu::Calendar> moved(calendar.clone());
  // One status runs through all three calls, since ICU skips its work after a failure; the single
  // test at the end covers them.
  UErrorCode status = U_ZERO_ERROR;
  moved->setTime(millisecondsSince1970(now), status);
  moved->add(UCAL_MONTH, -1, status);
  const UDate last = moved->getTime(status);
  if (U_SUCCESS(status)) {
    lastDate =
        Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double, std::milli>(last)));
  }
  // Costs of negative sign can bring a stored month below zero. Here it reads as 0, while the
  // store keeps its value: -0.25 gives 0 and 1.5 gives 1500000.
  return {storedAmount(defaults, monthKey(now, calendar)).clampedAtZero().micros(),
          storedAmount(defaults, monthKey(lastDate, calendar)).clampedAtZero().micros()};
}

UsdAmount OpenRouterCostTracker::storedAmount(const platform::UserDefaults& defaults,
                                              const std::string& key) {
  return UsdAmount::fromDollarsOrZero(defaults.doubleValue(key));
}

std::string OpenRouterCostTracker::currentMonthKey() const { return monthKey(clock_->wallNow(), *calendar_); }

void OpenRouterCostTracker::addToCurrentMonth(UsdAmount amount) {
  // The key is taken once, so the read and the write concern the same month even if the clock
  // passes into the next one between them.
  const std::string key = currentMonthKey();
  defaults_->setDouble(key, (storedAmount(*defaults_, key) + amount).dollars());
}

void OpenRouterCostTracker::add(double cost, bool notify) {
  assertOnMain("add(cost:notify:)");
  const std::optional<UsdAmount> amount = UsdAmount::fromDollars(cost);
  // A cost that cannot become an amount leaves early, before the store, the last cost, analytics
  // or observers are touched.
  if (!amount) return;
  addToCurrentMonth(*amount);
  lastAddedCost_ = cost;
  scheduleAnalyticsSnapshot();
  reportOpenRouterActivityForSyncIfNeeded();
  // Posted last, so an observer that reads the tracker finds this cost already included.
  if (notify) center_->post(quorvelOpenRouterCostUpdated, nlohmann::json{{std::string(kDeltaKey), cost}});
}

void OpenRouterCostTracker::addBufferedSilentCost(double total, double lastAddedCost) {
  assertOnMain("addBufferedSilentCost(total:lastAddedCost:)");
  if (!std::isfinite(total) || !std::isfinite(lastAddedCost)) return;
  // Zero and negative totals end here, so lastAddedCost_ changes only along with the stored month.
  if (!(total > 0)) return;
  addToCurrentMonth(UsdAmount::fromDollarsOrZero(total));
  lastAddedCost_ = lastAddedCost < 0 ? 0 : lastAddedCost;
  scheduleAnalyticsSnapshot();
  reportOpenRouterActivityForSyncIfNeeded();
}

void OpenRouterCostTracker::replaceCurrentMonthCost(double value, bool notify) {
  assertOnMain("replaceCurrentMonthCost(with:notify:)");
  if (!std::isfinite(value)) return;
  // The same clamped figure is stored and announced: a value of -3 writes 0 and posts 0.
  const double written = UsdAmount::fromDollarsOrZero(value).clampedAtZero().dollars();
  defaults_->setDouble(currentMonthKey(), written);
  scheduleAnalyticsSnapshot();
  if (notify) {
    center_->post(quorvelOpenRouterCostUpdated, nlohmann::json{{std::string(kSyncedTotalKey), written}});
  }
}

// Returns the stored dollars without clamping, so unlike monthlyCostSnapshot it can be negative.
double OpenRouterCostTracker::currentMonthCost() const {
  assertOnMain("currentMonthCost()");
  return defaults_->doubleValue(currentMonthKey());
}

double OpenRouterCostTracker::currentLastAddedCost() const {
  assertOnMain("currentLastAddedCost()");
  return lastAddedCost_;
}

void OpenRouterCostTracker::scheduleAnalyticsSnapshot() {
  if (!schedulesAnalyticsProfileSnapshots_) return;
  // The block captures the service pointer rather than this, so it does not depend on the tracker
  // when it runs.
  AnalyticsService* analytics = analytics_;
  mainQueue_->post([analytics] { analytics->scheduleProfileSnapshotAfterCounterChange(); });
}

void OpenRouterCostTracker::reportOpenRouterActivityForSyncIfNeeded() {
  if (!recordsActivityForSync_) return;
  const Date now = clock_->wallNow();
  // With an interval of 300 seconds, a report at second 0 suppresses those up to second 299, and
  // an addition at second 300 reports again. Suppressed reports are not made up later.
  if (nextActivityReportAt_ && now < *nextActivityReportAt_) return;
  // Set before the task is posted, so further additions made before it runs do not queue more
  // reports.
  nextActivityReportAt_ = now + std::chrono::duration_cast<Date::duration>(activityReportInterval_);
  if (!noteActivity_) return;
  // Posted first: a task spawned from the main queue would otherwise start inside this operation.
  mainQueue_->post([executor = mainQueue_->executor(), note = noteActivity_]() mutable {
    platform::coSpawn(executor, std::move(note));
  });
}

void OpenRouterCostTracker::assertOnMain(std::string_view operation) const {
  if (!mainQueue_->isCurrent()) {
    platform::fatalError("OpenRouterCostTracker." + std::string(operation) + " ran off the main queue");
  }
}

}  // namespace quorvel
