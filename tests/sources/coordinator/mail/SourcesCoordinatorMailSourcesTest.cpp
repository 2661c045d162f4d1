// Adding a Mail account as a source and changing a Mail source's date range, on a coordinator in
// manual mode over a real database file, with the Mail folder below the test's HOME, a calendar in
// a fixed zone and the manual clock.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <nlohmann/json.hpp>

#include "core/settings/MailSourceConfig.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using std::chrono::system_clock;

// Berlin: the moments below fall in summer time (UTC+2) and winter time (UTC+1).
std::unique_ptr<icu::Calendar> berlinCalendar() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone("Europe/Berlin"));
  // The calendar constructor adopts the time zone it is given and deletes it later, so ownership
  // has to be released here. Passing get() would leave two owners and delete the zone twice.
  return std::make_unique<icu::GregorianCalendar>(zone.release(), status);
}

// The hour is counted from midnight UTC, not Berlin time: noon in Berlin is hour 10 in summer time
// and hour 11 in winter time.
system_clock::time_point utc(int year, unsigned month, unsigned day, int hour) {
  return std::chrono::sys_days(std::chrono::year(year) / month / day) + std::chrono::hours(hour);
}

// Actions go through the coordinator on the main thread, while stored results are read back from
// the database, so the expectations cover what was really written.
class MailSourcesTest : public testing_support::CoordinatorWatcherWorld {
 protected:
  MailSourcesTest() {
    // 2024-05-31 12:00 in Berlin.
    clock.setWallNow(utc(2024, 5, 31, 10));
    makeCoordinator(Mode::manual, [this](SourcesCoordinator::Options& o) {
      recordCatchUps(o);
      o.makeCalendar = berlinCalendar;
      // The Mail reconcile records whether the source's watcher was running when it began.
      o.mailReconcileRunBodyForTesting = [this](std::string ns, std::string reason, std::int64_t,
                                                std::string) -> asio::awaitable<void> {
        // Recorded before the first suspension, so the suffix tells the watcher's state at the
        // moment the reconcile begins, not when it ends.
        requests.push_back("mail " + ns + " | " + reason + (handle(ns) ? " | watching" : " | not watching"));
        const platform::TaskHandle run = reconcileTask();
        // The body stays open until the task completes, which lets a test hold a reconcile and
        // look at the state in between.
        co_await run.completion();
      };
    });
  }

  fs::path mailFolder() const { return files / "home" / "Library" / "Mail"; }
  std::optional<SourceStore::SourceInfo> row(const std::string& ns) {
    return db.onReadQueue([&] { return db->sources().getSourceInfo(ns); });
  }
  // The raw JSON of the column, for what the parsed config() can't show: the spelling of a value,
  // such as "30d", and whether a key is present at all.
  nlohmann::json storedConfig(const std::string& ns) {
    return nlohmann::json::parse(
        testing_support::queryText(db.file(), "SELECT config FROM sources WHERE namespace = '" + ns + "'"));
  }
  std::optional<MailSourceConfig> config(const std::string& ns) {
    return db.onReadQueue([&] { return db->sources().getMailConfig(ns); });
  }
  void create(const std::string& accountPath, MailDateRange range, const std::string& name = "Work") {
    onMain([&] { coordinator->createMailSource(accountPath, name, range); });
    // Drained here so that the work queued by the creation, such as the activation and the index
    // request, is done before the caller checks it.
    manual.runUntilIdle();
  }
};

TEST_F(MailSourcesTest, ARelativeAccountBecomesAnActiveMailSourceBelowTheMailFolder) {
  const fs::path account = mailFolder() / "V10" / "ABC";
  fs::create_directories(account);
  create("V10/ABC", MailDateRange::last30Days);

  // The namespace is the absolute path, although the configuration below keeps the account path
  // relative, as it was given.
  const std::string ns = account.string();
  const std::optional<SourceStore::SourceInfo> info = row(ns);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->type, "mail");
  EXPECT_EQ(info->displayName, "Mail - Work");
  EXPECT_EQ(info->setId, "S");
  EXPECT_TRUE(info->isActive);
  EXPECT_EQ(testing_support::queryText(db.file(),
                                       "SELECT bookmark IS NULL FROM sources WHERE namespace = '" + ns + "'"),
            "1");
  const nlohmann::json stored = storedConfig(ns);
  EXPECT_EQ(stored["accountPath"], "V10/ABC");
  EXPECT_EQ(stored["accountName"], "Work");
  EXPECT_EQ(stored["dateRange"], "30d");
  // A source that has not synced yet has no such key, rather than a null one.
  EXPECT_FALSE(stored.contains("lastSyncAt"));
  // 2024-05-01 12:00 in Berlin.
  EXPECT_EQ(config(ns)->initialCutoffDate, utc(2024, 5, 1, 10));
  // Activated: in the runtime, watched, and its first index asked for.
  EXPECT_TRUE(coordinator->activeSourceNamespaces().contains(ns));
  EXPECT_NE(handle(ns), nullptr);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "full " + ns), 1)
      << ::testing::PrintToString(requests);
}

// Three calendar months back from 31 May would be 31 February, which is pinned to the 29th in a
// leap year. The local time stays 12:00 while the offset drops from two hours to one, hence 11
// UTC. A flat 90 days would give 2 March instead.
TEST_F(MailSourcesTest, TheCutoffFollowsTheRangeAndAnAbsolutePathIsTheNamespaceUnchanged) {
  struct Case {
    std::string accountPath;
    MailDateRange range;
    std::optional<system_clock::time_point> cutoff;
  };
  const std::vector<Case> cases = {
      // 2024-02-29 12:00 in Berlin, in winter time.
      {(files / "acct-3m").string(), MailDateRange::last3Months, utc(2024, 2, 29, 11)},
      {(files / "acct-all").string(), MailDateRange::all, std::nullopt},
      {(files / "acct-now").string(), MailDateRange::fromNow, utc(2024, 5, 31, 10)},
  };
  for (const Case& c : cases) {
    fs::create_directories(c.accountPath);
    create(c.accountPath, c.range);
    const std::optional<MailSourceConfig> stored = config(c.accountPath);
    ASSERT_TRUE(stored.has_value()) << c.accountPath;
    EXPECT_EQ(stored->accountPath, c.accountPath);
    EXPECT_EQ(stored->initialCutoffDate, c.cutoff) << c.accountPath;
    // This can fail only for the range without a cutoff, where the key must be left out; with a
    // cutoff the condition is false whatever is stored.
    EXPECT_FALSE(storedConfig(c.accountPath).contains("initialCutoffDate") && !c.cutoff) << c.accountPath;
  }
}

// The source is written directly as a row instead of through createMailSource, so requests holds
// just what the range change causes.
class MailDateRangeTest : public MailSourcesTest {
 protected:
  // A Mail source synced once, with a range of a year.
  std::string addMail(bool active) {
    const fs::path account = files / "account";
    fs::create_directories(account);
    // No initial cutoff is set, so one found later must come from the change; the last sync is set
    // so that a test can see it survive.
    MailSourceConfig stored;
    stored.accountPath = account.string();
    stored.accountName = "Work";
    stored.dateRange = MailDateRange::lastYear;
    stored.lastSyncAt = utc(2024, 5, 30, 8);
    const SourceIdentity identity = addRow("mail", account.string(), active, stored.toDictionary());
    // The watcher has to be running before the change, or "not watching" would prove nothing about
    // the change stopping it.
    if (active) {
      EXPECT_TRUE(registry.registerFresh(identity).has_value());
      activate({account.string()});
      EXPECT_EQ(start(account.string()), Result::started);
    }
    return account.string();
  }
  // Unlike create(), this leaves the queued work undone, so a test can look at the state straight
  // after the call.
  void change(const std::string& ns, MailDateRange range) {
    onMain([&] { coordinator->updateMailDateRange(ns, range); });
  }
};

TEST_F(MailDateRangeTest, AnActiveSourceStopsWatchingReconcilesReindexesAndWatchesAgainInThatOrder) {
  const std::string ns = addMail(true);
  // Set before the change, because the reconcile starts as soon as the loop is drained.
  holdReconciles = true;
  change(ns, MailDateRange::fromNow);
  manual.runUntilIdle();

  // The range is stored first; the watcher is down while the reconcile runs.
  EXPECT_EQ(config(ns)->dateRange, MailDateRange::fromNow);
  EXPECT_EQ(config(ns)->initialCutoffDate, utc(2024, 5, 31, 10));
  EXPECT_EQ(config(ns)->lastSyncAt, utc(2024, 5, 30, 8));
  // The whole list is compared, so this also shows that no full index is asked for while the
  // reconcile is still open.
  EXPECT_EQ(requests, Strings{"mail " + ns + " | date range changed | not watching"});
  EXPECT_EQ(handle(ns), nullptr);
  EXPECT_TRUE(coordinator->sourceConvergenceTasks().empty());

  captureOutput();
  // Moving the clock on lets the held reconcile finish; draining the loop then runs the reindex
  // request and the watcher's restart.
  clock.advance(1h);
  manual.runUntilIdle();
  const Strings lines = output();
  EXPECT_EQ(count(lines, info("indexing", "queueFullReindex for " + ns)), 1)
      << ::testing::PrintToString(lines);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(requests, (Strings{"mail " + ns + " | date range changed | not watching", "full " + ns}));
  // The watcher-only convergence brings the watcher back.
  EXPECT_NE(handle(ns), nullptr);
}

TEST_F(MailDateRangeTest, AnInactiveSourceOnlyStoresTheRangeAndRequestsAConvergence) {
  const std::string ns = addMail(false);
  change(ns, MailDateRange::last30Days);
  // Checked before the loop is drained, so the token comes from the call itself and not from later
  // work.
  EXPECT_EQ(coordinator->sourceConvergenceTokens().count(ns), 1u);
  manual.runUntilIdle();
  EXPECT_EQ(config(ns)->dateRange, MailDateRange::last30Days);
  EXPECT_EQ(config(ns)->initialCutoffDate, utc(2024, 5, 1, 10));
  EXPECT_EQ(config(ns)->lastSyncAt, utc(2024, 5, 30, 8));
  EXPECT_TRUE(requests.empty()) << ::testing::PrintToString(requests);
  EXPECT_EQ(handle(ns), nullptr);
}

TEST_F(MailDateRangeTest, ANamespaceWithoutAConfigurationIsLeftAlone) {
  addRow("mail", "mail:bare", true);
  // The source is active, so it is the absent configuration, not inactivity, that stops the
  // change.
  activate({"mail:bare"});
  change("mail:bare", MailDateRange::fromNow);
  manual.runUntilIdle();
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(coordinator->sourceConvergenceTokens().empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
